#pragma once
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

class QLocalServer;

namespace qox::frame {

// One instance per user: a second start hands its command line over and ends.
class SingleInstance : public QObject {
  Q_OBJECT
 public:
  using Callback = std::function<void(const QStringList& args, const QString& cwd)>;
  SingleInstance(const QString& identifier, Callback on_second_instance, QObject* parent = nullptr);

  // True when another instance answered (it has been told); this process should exit 0.
  bool hand_over_to_running(const QStringList& args, const QString& cwd);
  // Starts listening for later starts; false with a reason when the name cannot be claimed.
  bool listen(QString* error);

  // "$XDG_RUNTIME_DIR/<identifier>-si-<uid>" when that folder is private, else a bare name in the
  // temporary folder.
  static QString server_name(const QString& identifier);

 private:
  QString name_;
  Callback callback_;
  QLocalServer* server_ = nullptr;
  bool squatted_ = false;  // the name answered, but from another user's process
};

}  // namespace qox::frame
