#pragma once
class QWebEngineProfile;
class QWebEnginePage;
class QUrl;

namespace qox::frame {

class Tray;
class MainWindow;

// The page's notifications (granted to the local origin only) appear as tray messages; a click on
// one fires the page's click handler and brings the window back.
void install_notifications(QWebEngineProfile* profile, QWebEnginePage* page, const QUrl& local_origin, Tray* tray,
                           MainWindow* window);

}  // namespace qox::frame
