#pragma once
#include <QIcon>
#include <QObject>
#include <QString>
#include <functional>

class QSystemTrayIcon;
class QMenu;

namespace qox::frame {

// Tray icon with the menu "Открыть Qox" / "Выход"; the left click shows the window.
class Tray : public QObject {
  Q_OBJECT
 public:
  Tray(const QIcon& icon, std::function<void()> show_window, std::function<void()> quit, QObject* parent);
  ~Tray() override;

  // Menu handler by item id: "show", "quit"; other ids do nothing.
  void on_tray_menu_event(const QString& id);

  // True while the icon sits in a tray host; without one (a default GNOME desktop) a hidden window
  // could not be brought back.
  bool shown() const;
  QSystemTrayIcon* icon() const { return icon_; }

  // A balloon from the tray; a click on it runs on_click (once, for the latest message only).
  void show_message(const QString& title, const QString& body, std::function<void()> on_click);

 private:
  std::function<void()> show_window_, quit_, message_click_;
  QSystemTrayIcon* icon_ = nullptr;
  QMenu* menu_ = nullptr;
};

}  // namespace qox::frame
