#pragma once
// The per-user folders the shell keeps its files in (placement, the web view's storage).
#include <QString>
#include <QStringList>

namespace qox::frame {

// path with the home folder written as "~" (only a whole leading folder of it).
QString with_home_as_tilde(const QString& path, const QString& home);

// Of folders, those nothing can be written in (each is created when missing), written with the
// home folder as "~".
QStringList unwritable_folders(const QStringList& folders, const QString& home);

}  // namespace qox::frame
