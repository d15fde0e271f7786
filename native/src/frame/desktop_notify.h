#pragma once
// The desktop's own notifications (org.freedesktop.Notifications) and file manager
// (org.freedesktop.FileManager1) on the session bus, for what the shell tells by itself.
#include <QObject>
#include <QString>
#include <functional>
#include <map>

namespace qox::frame {

class DesktopNotifier : public QObject {
  Q_OBJECT
 public:
  explicit DesktopNotifier(QObject* parent = nullptr);

  // Shows a notification whose activation (a click, or its one action) runs on_activate; false when
  // the session has no notification service.
  bool notify(const QString& title, const QString& body, const QString& action, std::function<void()> on_activate);

 private slots:
  void action_invoked(uint id, const QString& action);
  void closed(uint id, uint reason);

 private:
  std::map<uint, std::function<void()>> pending_;
  bool subscribed_ = false;
};

// Shows the file selected in the file manager (FileManager1.ShowItems); without that service the
// folder holding it is opened. open_folder does the opening (QDesktopServices by default).
void reveal_in_file_manager(const QString& path, const std::function<bool(const QString& folder)>& open_folder = nullptr);

// The text of the notification for a saved download: the file's name and the folder it is in
// (the home folder written as "~").
struct SavedNotice {
  QString title, body;
};
SavedNotice saved_notice(const QString& path, const QString& home);

}  // namespace qox::frame
