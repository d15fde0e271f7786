#include "frame/user_folders.h"

#include <QDir>
#include <QTemporaryFile>

namespace qox::frame {

QString with_home_as_tilde(const QString& path, const QString& home) {
  const QString p = QDir::cleanPath(path), h = QDir::cleanPath(home);
  if (!h.isEmpty() && h != "/" && (p == h || p.startsWith(h + "/"))) return "~" + p.mid(h.size());
  return p;
}

QStringList unwritable_folders(const QStringList& folders, const QString& home) {
  QStringList out;
  for (const QString& f : folders) {
    // Permission bits say nothing for root or on a read-only mount: only a written file is proof.
    bool ok = QDir().mkpath(f);
    if (ok) {
      QTemporaryFile probe(QDir(f).filePath(QStringLiteral(".qox-write-XXXXXX")));
      ok = probe.open() && probe.write("1", 1) == 1;
    }
    if (!ok) out << with_home_as_tilde(f, home);
  }
  return out;
}

}  // namespace qox::frame
