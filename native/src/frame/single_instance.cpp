#include "frame/single_instance.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace qox::frame {

SingleInstance::SingleInstance(const QString& identifier, Callback cb, QObject* parent)
    : QObject(parent), name_(server_name(identifier)), callback_(std::move(cb)) {}

namespace {

// The user's runtime folder when it is really private (ours, no access for anyone else).
QString private_runtime_dir() {
  const QByteArray dir = qgetenv("XDG_RUNTIME_DIR");
  struct stat st {};
  if (dir.isEmpty() || dir.front() != '/' || ::stat(dir.constData(), &st) != 0) return {};
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) return {};
  return QString::fromLocal8Bit(dir);
}

// The uid of the process at the other end of a connected local socket, or -1.
long peer_uid(qintptr fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (fd < 0 || ::getsockopt(int(fd), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  return long(cred.uid);
}

}  // namespace

QString SingleInstance::server_name(const QString& identifier) {
  // In the private runtime folder nobody else can take the name first; the shared temporary
  // folder is the fallback, where the peer's uid is checked before anything is sent.
  const QString dir = private_runtime_dir();
  const QString name = identifier + "-si-" + QString::number(getuid());
  return dir.isEmpty() ? name : dir + "/" + name;
}

bool SingleInstance::hand_over_to_running(const QStringList& args, const QString& cwd) {
  QLocalSocket sock;
  sock.connectToServer(name_);
  if (!sock.waitForConnected(1000)) return false;
  if (peer_uid(sock.socketDescriptor()) != long(getuid())) {
    // Someone else listens on our name: tell them nothing, and do not take it as our instance.
    std::fprintf(stderr, "[instance] %s is held by another user's process\n", qPrintable(name_));
    sock.abort();
    squatted_ = true;
    return false;
  }
  const QJsonObject msg{{"args", QJsonArray::fromStringList(args)}, {"cwd", cwd}};
  sock.write(QJsonDocument(msg).toJson(QJsonDocument::Compact) + "\n");
  sock.waitForBytesWritten(1000);
  sock.disconnectFromServer();
  if (sock.state() != QLocalSocket::UnconnectedState) sock.waitForDisconnected(500);
  return true;
}

bool SingleInstance::listen(QString* error) {
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (squatted_) {
    if (error) *error = name_ + " is held by another user";
    return false;
  }
  if (!server_->listen(name_)) {
    // A socket left by a crashed instance: nobody answered on it, so it can go.
    QLocalServer::removeServer(name_);
    if (!server_->listen(name_)) {
      if (error) *error = server_->errorString();
      return false;
    }
  }
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* s = server_->nextPendingConnection()) {
      connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
      if (peer_uid(s->socketDescriptor()) != long(getuid())) {
        s->abort();
        continue;
      }
      connect(s, &QLocalSocket::readyRead, s, [this, s] {
        if (!s->canReadLine()) {
          if (s->bytesAvailable() > 65536) s->abort();
          return;
        }
        const auto doc = QJsonDocument::fromJson(s->readLine(65536));
        QStringList args;
        for (const auto& a : doc.object().value("args").toArray()) args << a.toString();
        callback_(args, doc.object().value("cwd").toString());
      });
    }
  });
  return true;
}

}  // namespace qox::frame
