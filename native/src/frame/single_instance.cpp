#include "frame/single_instance.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <unistd.h>

namespace qox::frame {

SingleInstance::SingleInstance(const QString& identifier, Callback cb, QObject* parent)
    : QObject(parent), name_(server_name(identifier)), callback_(std::move(cb)) {}

QString SingleInstance::server_name(const QString& identifier) {
  return identifier + "-si-" + QString::number(getuid());
}

bool SingleInstance::hand_over_to_running(const QStringList& args, const QString& cwd) {
  QLocalSocket sock;
  sock.connectToServer(name_);
  if (!sock.waitForConnected(1000)) return false;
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
