#pragma once
#include <functional>

class QWebEngineProfile;
class QWebEnginePage;
class QUrl;

namespace qox::frame {

class Tray;
class MainWindow;

// The page's notifications (granted to the local origin only, the grant kept across starts) appear as
// tray messages; a click on one fires the page's click handler and brings the window back. tray gives
// the icon, made on first use.
void install_notifications(QWebEngineProfile* profile, QWebEnginePage* page, const QUrl& local_origin,
                           std::function<Tray*()> tray, MainWindow* window);

}  // namespace qox::frame
