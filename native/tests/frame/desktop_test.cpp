// What the shell tells the desktop by itself: a saved download's notification and the file shown in
// the file manager. Runs on a private session bus (dbus-run-session) where this test stands in for
// the desktop's notification service and file manager (the boundary: no such daemon runs here).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include <atomic>
#include <mutex>

#include "frame/desktop_notify.h"
#include "frame/downloads.h"

using namespace qox::frame;

namespace {

// Runs this thread's event loop in slices of at most 20 ms until ready() holds, and returns false
// once ms have passed. The condition is tested before the clock, so one that already holds
// succeeds without handling events.
bool wait_until(const std::function<bool()>& ready, int ms = 15000) {
  QElapsedTimer t;
  t.start();
  while (!ready()) {
    if (t.elapsed() > ms) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// The stand-in desktop services, on a connection and a thread of their own (the shell's calls block).
class StubDesktop : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  // Guards both lists: the service thread appends to them while the test thread reads them.
  std::mutex m;
  QStringList notified;  // "title|body|actions"
  QStringList shown;     // uris of ShowItems
  // A named connection, separate from the shared session connection, so the stub is another peer
  // on the bus to the code under test.
  QDBusConnection bus{QDBusConnection::connectToBus(QDBusConnection::SessionBus, "stub-desktop")};

 public slots:
  // The parameter types form the D-Bus signature and must stay as they are. Q_SCRIPTABLE matters
  // because only scriptable slots are exported. The id is the list's length after the append, so
  // the first notification gets 1.
  Q_SCRIPTABLE uint Notify(const QString&, uint, const QString&, const QString& summary, const QString& body,
                           const QStringList& actions, const QVariantMap&, int) {
    std::lock_guard l(m);
    notified << summary + "|" + body + "|" + actions.join(",");
    return uint(notified.size());
  }
  // Sends the signal a desktop emits when a notification's action is chosen. It is not scriptable,
  // so it stays off the bus; the tests queue it onto the service thread.
  void click(uint id, const QString& action) {
    auto sig = QDBusMessage::createSignal("/org/freedesktop/Notifications", "org.freedesktop.Notifications", "ActionInvoked");
    sig << id << action;
    bus.send(sig);
  }
};

// A class of its own because the interface name is set per class. Its calls are recorded in the
// StubDesktop's list, under that object's mutex.
class StubFileManager : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
 public:
  explicit StubFileManager(StubDesktop* d) : d_(d) {}
 public slots:
  Q_SCRIPTABLE void ShowItems(const QStringList& uris, const QString&) {
    std::lock_guard l(d_->m);
    d_->shown << uris;
  }

 private:
  // Borrowed, not owned; Desktop deletes this object before the one it points to.
  StubDesktop* d_;
};

// Owns the service thread and both stubs. Call start() before using the stubs, which are null
// until then.
struct Desktop {
  QThread thread;
  StubDesktop* notifications = nullptr;
  StubFileManager* files = nullptr;
  // with_file_manager false: only the notification service is there
  void start(bool with_file_manager) {
    thread.start();
    notifications = new StubDesktop;
    files = new StubFileManager(notifications);
    // From here on, queued calls to the stubs run on the service thread. Only an object without a
    // parent can be moved, so neither is given one.
    notifications->moveToThread(&thread);
    files->moveToThread(&thread);
    // The blocking call returns after registration, so the names are on the bus when start() ends.
    // Each object is registered before its service name, so a caller that sees the name also finds
    // the object.
    QMetaObject::invokeMethod(notifications, [this, with_file_manager] {
      auto& bus = notifications->bus;
      bus.registerObject("/org/freedesktop/Notifications", notifications, QDBusConnection::ExportScriptableSlots);
      bus.registerService("org.freedesktop.Notifications");
      if (with_file_manager) {
        bus.registerObject("/org/freedesktop/FileManager1", files, QDBusConnection::ExportScriptableSlots);
        bus.registerService("org.freedesktop.FileManager1");
      }
    }, Qt::BlockingQueuedConnection);
  }
  ~Desktop() {
    if (notifications) {
      // The stubs are deleted on the thread they live in, which needs its event loop still
      // running; this therefore comes before quit(). If start() was never called, the whole step
      // is skipped.
      QMetaObject::invokeMethod(notifications, [this] {
        notifications->bus.unregisterService("org.freedesktop.Notifications");
        notifications->bus.unregisterService("org.freedesktop.FileManager1");
        delete files;
        delete notifications;
      }, Qt::BlockingQueuedConnection);
      QDBusConnection::disconnectFromBus("stub-desktop");
    }
    thread.quit();
    thread.wait();
  }
};

// Records what QDesktopServices would open.
class Opened : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> urls;
 public slots:
  // QDesktopServices finds this slot by its name and passes it the URL instead of starting a
  // program.
  void open(const QUrl& u) { urls << u; }
};

}  // namespace

TEST(Desktop, SavedDownloadIsReportedWithItsPath) {
  QTemporaryDir src;
  const QString file = src.path() + "/отчёт.txt";
  {
    // The inner scope closes the file, so its content is on disk before the download reads it.
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("hello");
  }
  QWebEngineProfile profile;
  QObject owner;
  QStringList saved, failed;
  install_downloads(&profile, &owner, [&](const QString& n, const QString&) { failed << n; },
                    [&](const QString& path) { saved << path; });
  // The page is declared after its profile and so destroyed first; a profile must outlive its
  // pages.
  QWebEnginePage page(&profile);
  page.download(QUrl::fromLocalFile(file), "отчёт.txt");
  // Waits for either callback, so a failed download ends the wait at once instead of using up the
  // 15 seconds.
  ASSERT_TRUE(wait_until([&] { return !saved.isEmpty() || !failed.isEmpty(); }));
  ASSERT_EQ(saved.size(), 1) << failed.join(",").toStdString();
  EXPECT_EQ(saved[0], QDir(download_folder()).filePath("отчёт.txt"));
  QFile back(saved[0]);
  ASSERT_TRUE(back.open(QIODevice::ReadOnly));
  EXPECT_EQ(back.readAll(), "hello");
}

// A path is allowed when, once resolved, it is an existing file directly in the download folder.
// So inner/../a.pdf passes, while a file in a subfolder, a link leading out, the folder itself and
// a relative name are refused.
TEST(Desktop, OnlySavedDownloadsMayBeRevealedFromThePage) {
  const QDir folder(download_folder());
  ASSERT_TRUE(QDir().mkpath(folder.path()));
  // Creates an empty file; the temporary QFile closes it at the end of the statement.
  QFile(folder.filePath("a.pdf")).open(QIODevice::WriteOnly);
  ASSERT_TRUE(QDir().mkpath(folder.filePath("inner")));
  QFile(folder.filePath("inner/b.pdf")).open(QIODevice::WriteOnly);
  QFile::link("/etc/hostname", folder.filePath("link.txt"));
  const struct {
    QString path;
    bool allowed;
  } cases[] = {
      {folder.filePath("a.pdf"), true},
      {folder.filePath("missing.pdf"), false},
      {folder.filePath("inner/b.pdf"), false},
      {folder.filePath("inner/../a.pdf"), true},
      {folder.filePath("../Downloads/a.pdf"), true},
      {folder.filePath("link.txt"), false},
      {folder.path(), false},
      {"/etc/hostname", false},
      {"a.pdf", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_in_download_folder(c.path), c.allowed) << c.path.toStdString();
}

// The home folder is shortened to ~ only at a path boundary: /home/annex does not count as lying
// under /home/ann. A trailing slash on the home path makes no difference, and a home of / shortens
// nothing.
TEST(Desktop, SavedNoticeNamesTheFileAndItsFolder) {
  const struct {
    const char* path;
    const char* home;
    const char* body;
  } cases[] = {
      {"/home/ann/Downloads/a.pdf", "/home/ann", "a.pdf\nв папке ~/Downloads"},
      {"/home/ann/Загрузки/отчёт (1).docx", "/home/ann/", "отчёт (1).docx\nв папке ~/Загрузки"},
      {"/home/annex/a.pdf", "/home/ann", "a.pdf\nв папке /home/annex"},
      {"/srv/files/a.pdf", "/", "a.pdf\nв папке /srv/files"},
  };
  for (const auto& c : cases) {
    const auto n = saved_notice(QString::fromUtf8(c.path), QString::fromUtf8(c.home));
    EXPECT_EQ(n.title, QString::fromUtf8("Файл сохранён"));
    EXPECT_EQ(n.body, QString::fromUtf8(c.body)) << c.path;
  }
}

// Follows one notification from the bus call through a click to the file manager's ShowItems, with
// the stub answering on its own thread.
TEST(Desktop, NotificationActivationShowsTheFileInTheFileManager) {
  Desktop desktop;
  desktop.start(true);
  DesktopNotifier notifier;
  int activated = 0;
  ASSERT_TRUE(notifier.notify("Файл сохранён", "a.pdf", "Показать в папке", [&] {
    ++activated;
    reveal_in_file_manager("/tmp/dl/a b.pdf");
  }));
  {
    // The lock is held for this block only, because the stub needs the same mutex later to record
    // ShowItems.
    std::lock_guard l(desktop.notifications->m);
    ASSERT_EQ(desktop.notifications->notified.size(), 1);
    EXPECT_EQ(desktop.notifications->notified[0],
              QString::fromUtf8("Файл сохранён|a.pdf|default,Показать в папке,reveal,Показать в папке"));
  }
  // a click on another notification does nothing; on ours, once
  QMetaObject::invokeMethod(desktop.notifications, [&] { desktop.notifications->click(7, "default"); });
  // Id 1 is the one the stub gave to the first notification; 7 was never handed out.
  QMetaObject::invokeMethod(desktop.notifications, [&] { desktop.notifications->click(1, "reveal"); });
  ASSERT_TRUE(wait_until([&] { return activated > 0; }));
  // Sent after the first activation has been counted, so a notifier still listening for this id
  // would raise the count to 2.
  QMetaObject::invokeMethod(desktop.notifications, [&] { desktop.notifications->click(1, "default"); });
  // The lock is taken afresh for each check and released before events are handled, which leaves
  // the service thread free to append.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard l(desktop.notifications->m);
    return !desktop.notifications->shown.isEmpty();
  }));
  // Gives a second activation the chance to arrive before the count is read.
  QApplication::processEvents(QEventLoop::AllEvents, 200);
  EXPECT_EQ(activated, 1);
  std::lock_guard l(desktop.notifications->m);
  EXPECT_EQ(desktop.notifications->shown, QStringList{"file:///tmp/dl/a%20b.pdf"});
}

TEST(Desktop, WithoutAFileManagerServiceTheFolderIsOpened) {
  Desktop desktop;
  desktop.start(false);
  Opened opened;
  // Routes file: URLs to the recorder. The handler is removed before the recorder is destroyed, so
  // no later open can reach it.
  QDesktopServices::setUrlHandler("file", &opened, "open");
  reveal_in_file_manager("/tmp/dl/a.pdf");
  QDesktopServices::unsetUrlHandler("file");
  EXPECT_EQ(opened.urls, QList<QUrl>{QUrl::fromLocalFile("/tmp/dl")});
}

// The first check makes sure that no earlier test's stub still holds the name, without which a
// false result from notify() would prove nothing.
TEST(Desktop, WithoutANotificationServiceNotifyFailsSoTheTrayTakesOver) {
  ASSERT_FALSE(QDBusConnection::sessionBus().interface()->isServiceRegistered("org.freedesktop.Notifications"));
  DesktopNotifier notifier;
  EXPECT_FALSE(notifier.notify("Файл сохранён", "a.pdf", "Показать в папке", [] {}));
}

// The environment is set before the application object exists, so folder lookups already see the
// temporary home. That folder is declared first and so removed last, after the application is
// gone.
int main(int argc, char** argv) {
  // downloads land in this run's own home
  QTemporaryDir home;
  qputenv("HOME", home.path().toUtf8());
  qunsetenv("XDG_DOWNLOAD_DIR");
  qputenv("XDG_CONFIG_HOME", (home.path() + "/.config").toUtf8());
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

#include "desktop_test.moc"
