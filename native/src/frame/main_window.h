#pragma once
#include <QWidget>
#include <functional>

class QWebEngineView;
class QWebEnginePage;
class QWebEngineProfile;

namespace qox::config {
struct Context;
}

namespace qox::frame {

// The one window, labelled "main": undecorated, created hidden, hosting the web view.
class MainWindow : public QWidget {
  Q_OBJECT
 public:
  MainWindow(const config::Context& ctx, QWebEngineProfile* profile);
  ~MainWindow() override;

  QWebEngineView* view() const { return view_; }
  QWebEnginePage* page() const;
  QString label() const { return "main"; }

  // Un-minimise, show, focus; each step's failure is ignored.
  void show_main_window();

  // The window-event hook: a close request is refused and the window hidden.
  std::function<void()> on_close_requested;

 signals:
  void resized();

 protected:
  void closeEvent(QCloseEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void changeEvent(QEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;

 private:
  // A hidden or minimised window counts as not visible to the page (document.visibilityState).
  void update_page_visibility();

 public:

 private:
  QWebEngineView* view_ = nullptr;
};

// A persistent, named profile in the per-user data folder (the default one forgets at exit).
QWebEngineProfile* make_profile(const QString& identifier, QObject* parent);

}  // namespace qox::frame
