#include "frame/notifications.h"

#include <QWebEngineNotification>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <memory>

#include "frame/main_window.h"
#include "frame/tray.h"

namespace qox::frame {

void install_notifications(QWebEngineProfile* profile, QWebEnginePage* page, const QUrl& local_origin,
                           std::function<Tray*()> tray, MainWindow* window) {
  QObject::connect(page, &QWebEnginePage::featurePermissionRequested, page,
                   [page, local_origin](const QUrl& origin, QWebEnginePage::Feature feature) {
                     if (feature != QWebEnginePage::Notifications) return;
                     const bool ours = origin.scheme() == local_origin.scheme() && origin.host() == local_origin.host() &&
                                       origin.port() == local_origin.port();
                     page->setFeaturePermission(origin, feature,
                                                ours ? QWebEnginePage::PermissionGrantedByUser
                                                     : QWebEnginePage::PermissionDeniedByUser);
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
