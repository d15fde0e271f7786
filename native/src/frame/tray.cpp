/*
 * Puts an icon with a two-item menu in the system tray and routes clicks to the constructor's
 * callbacks. A menu choice travels as the action's object name to on_tray_menu_event. A message's
 * click callback waits in one slot until clicked or replaced.
 */
#include "frame/tray.h"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>
#include <utility>

namespace qox::frame {

Tray::Tray(const QIcon& icon, std::function<void()> show_window, std::function<void()> quit, QObject* parent)
    : QObject(parent), show_window_(std::move(show_window)), quit_(std::move(quit)) {
  // Has no parent, as a QMenu accepts only a widget, and setContextMenu takes no ownership: the
  // destructor must delete it.
  menu_ = new QMenu();
  QAction* show = menu_->addAction(QStringLiteral("Открыть Qox"));
  show->setObjectName("show");
  QAction* exit = menu_->addAction(QStringLiteral("Выход"));
  exit->setObjectName("quit");
  connect(menu_, &QMenu::triggered, this, [this](QAction* a) { on_tray_menu_event(a->objectName()); });

  icon_ = new QSystemTrayIcon(icon, this);
  icon_->setToolTip(QStringLiteral("Qox"));
  icon_->setContextMenu(menu_);  // opens on the right button only
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    // Trigger is the left button's click; double, middle and context clicks do nothing here.
    if (r == QSystemTrayIcon::Trigger) show_window_();
  });
  // The slot is emptied before the call, so a callback that shows another message does not lose
  // the new one's callback.
  connect(icon_, &QSystemTrayIcon::messageClicked, this, [this] {
    if (auto f = std::exchange(message_click_, nullptr)) f();
  });
  icon_->show();
}

void Tray::show_message(const QString& title, const QString& body, std::function<void()> on_click) {
  message_click_ = std::move(on_click);
  icon_->showMessage(title, body, icon_->icon(), 6000);
}

// isVisible only reflects show() and hide(), so the tray host is checked separately.
bool Tray::shown() const { return icon_->isVisible() && QSystemTrayIcon::isSystemTrayAvailable(); }

Tray::~Tray() { delete menu_; }

void Tray::on_tray_menu_event(const QString& id) {
  if (id == "show")
    show_window_();
  else if (id == "quit")
    quit_();
}

}  // namespace qox::frame
