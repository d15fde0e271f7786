// Precompiled for the Qt layer (frame, app, bridge and their test programs): the widgets and
// WebEngine headers take most of each file's compile time there.
#pragma once
#include "std.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QObject>
#include <QStandardPaths>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineView>
#include <QWidget>
