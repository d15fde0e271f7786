/*
 * Talks to the desktop over the session bus and remembers what to run when a notification is
 * clicked. notify() files the callback under the id the server returned; the ActionInvoked signal
 * later takes it out and runs it, while NotificationClosed discards it unrun. Revealing a file
 * shares none of that state: it asks the file manager first and falls back to opening the folder.
 */
#include "frame/desktop_notify.h"

#include "frame/user_folders.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QUrl>
#include <QVariantMap>

namespace qox::frame {
namespace {

constexpr const char* kNotifyService = "org.freedesktop.Notifications";
constexpr const char* kNotifyPath = "/org/freedesktop/Notifications";
constexpr const char* kFileManagerService = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";

// Registered now, or started on the first call by the bus.
bool service_available(const QDBusConnection& bus, const QString& name) {
  QDBusConnectionInterface* i = bus.interface();
  if (!i) return false;
  if (i->isServiceRegistered(name)) return true;
  const QDBusReply<QStringList> activatable = i->call(QStringLiteral("ListActivatableNames"));
  return activatable.isValid() && activatable.value().contains(name);
}

}  // namespace

DesktopNotifier::DesktopNotifier(QObject* parent) : QObject(parent) {}

bool DesktopNotifier::notify(const QString& title, const QString& body, const QString& action,
                             std::function<void()> on_activate) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !service_available(bus, kNotifyService)) return false;
  // Done once per object, and before the Notify call, so that a click on the very first
  // notification already has a receiver.
  if (!subscribed_) {
    bus.connect(kNotifyService, kNotifyPath, kNotifyService, QStringLiteral("ActionInvoked"), this,
                SLOT(action_invoked(uint, QString)));
    bus.connect(kNotifyService, kNotifyPath, kNotifyService, QStringLiteral("NotificationClosed"), this,
                SLOT(closed(uint, uint)));
    subscribed_ = true;
  }
  QDBusMessage m = QDBusMessage::createMethodCall(kNotifyService, kNotifyPath, kNotifyService, QStringLiteral("Notify"));
  // "default" is the click on the notification itself
  const QStringList actions{QStringLiteral("default"), action, QStringLiteral("reveal"), action};
  // The 0 means no earlier notification is replaced, and the -1 leaves the time on screen to the
  // server.
  m << QStringLiteral("Qox") << uint(0) << QStringLiteral("folder-download") << title << body << actions
    << QVariantMap{{QStringLiteral("category"), QStringLiteral("transfer.complete")}} << int(-1);
  // Blocks the calling thread for up to 3 seconds. An error or a timeout gives an invalid reply;
  // on_activate is then dropped without being run.
  const QDBusReply<uint> id = bus.call(m, QDBus::Block, 3000);
  if (!id.isValid()) return false;
  pending_[id.value()] = std::move(on_activate);
  return true;
}

// The action key is ignored, so "default" and "reveal" lead to the same callback. An id that is
// not in pending_ is passed over.
void DesktopNotifier::action_invoked(uint id, const QString&) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  // The entry is erased before the callback runs, so the callback may itself call notify() and
  // change pending_, and a repeated signal for this id finds nothing.
  auto f = std::move(it->second);
  pending_.erase(it);
  if (f) f();
}

void DesktopNotifier::closed(uint id, uint) { pending_.erase(id); }

void reveal_in_file_manager(const QString& path, const std::function<bool(const QString&)>& open_folder) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected() && service_available(bus, kFileManagerService)) {
    QDBusMessage m = QDBusMessage::createMethodCall(kFileManagerService, kFileManagerPath, kFileManagerService,
                                                    QStringLiteral("ShowItems"));
    m << QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)} << QString();
    // Only a proper reply ends the work here; an error or a timeout goes on to opening the folder.
    if (bus.call(m, QDBus::Block, 3000).type() == QDBusMessage::ReplyMessage) return;
  }
  const QString folder = QFileInfo(path).absolutePath();
  if (open_folder)
    open_folder(folder);
  else
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

SavedNotice saved_notice(const QString& path, const QString& home) {
  const QFileInfo f(path);
  return {QStringLiteral("Файл сохранён"), f.fileName() + QStringLiteral("\nв папке ") + with_home_as_tilde(f.absolutePath(), home)};
}

}  // namespace qox::frame
