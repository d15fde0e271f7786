#include "frame/notifications.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QWebEngineNotification>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <memory>

#include "frame/main_window.h"
#include "frame/tray.h"

namespace qox::frame {

namespace {

bool same_origin(const QUrl& a, const QUrl& b) {
  return a.scheme() == b.scheme() && a.host() == b.host() && a.port() == b.port();
}

// The engine forgets a granted permission at exit: the origin that was granted notifications is kept
// in a file of the profile's folder and granted again at the next start (none for a profile that keeps
// nothing on disk).
QString grant_file(const QWebEngineProfile* profile) {
  if (profile->isOffTheRecord() || profile->persistentStoragePath().isEmpty()) return {};
  return profile->persistentStoragePath() + "/notification-permission";
}

}  // namespace

void install_notifications(QWebEngineProfile* profile, QWebEnginePage* page, const QUrl& local_origin,
                           std::function<Tray*()> tray, MainWindow* window) {
  const QString record = grant_file(profile);
  if (QFile f(record); !record.isEmpty() && f.open(QIODevice::ReadOnly)) {
    const QUrl granted(QString::fromUtf8(f.readAll()).trimmed());
    if (same_origin(granted, local_origin))
      page->setFeaturePermission(granted, QWebEnginePage::Notifications, QWebEnginePage::PermissionGrantedByUser);
  }
  QObject::connect(page, &QWebEnginePage::featurePermissionRequested, page,
                   [page, local_origin, record](const QUrl& origin, QWebEnginePage::Feature feature) {
                     if (feature != QWebEnginePage::Notifications) return;
                     const bool ours = same_origin(origin, local_origin);
                     page->setFeaturePermission(origin, feature,
                                                ours ? QWebEnginePage::PermissionGrantedByUser
                                                     : QWebEnginePage::PermissionDeniedByUser);
                     if (!ours || record.isEmpty()) return;
                     QDir().mkpath(QFileInfo(record).absolutePath());
                     QSaveFile f(record);
                     // a grant that cannot be kept still holds until exit
                     if (f.open(QIODevice::WriteOnly)) {
                       f.write(origin.toString().toUtf8());
                       f.commit();
                     }
                   });
  profile->setNotificationPresenter([tray, window](std::unique_ptr<QWebEngineNotification> n) {
    // Shared so the click handler can still reach it; the page's object lives as long as we hold it.
    std::shared_ptr<QWebEngineNotification> held(n.release());
    held->show();
    tray()->show_message(held->title(), held->message(), [held, window] {
      held->click();
      window->show_main_window();
    });
  });
}

}  // namespace qox::frame
