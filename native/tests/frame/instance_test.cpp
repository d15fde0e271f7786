// The single-instance guard: hand-over between two guards of this user, and a name taken first by
// another local user (needs root to become that user; skipped otherwise).
#include "frame/single_instance.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

using namespace qox::frame;

namespace {

// Handles this thread's events until ready() holds or ms have passed. A guard answers from the
// event loop, so a plain sleep would never let it reply.
bool wait_until(const std::function<bool()>& ready, int ms = 30000) {
  QElapsedTimer t;
  t.start();
  while (!ready()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Points the runtime folder and the temporary folder at dirs of the test.
struct Env {
  QTemporaryDir base;
  QString runtime, tmp;
  Env(mode_t runtime_mode = 0700) {
    runtime = base.path() + "/run";
    tmp = base.path() + "/tmp";
    mkdir(runtime.toLocal8Bit().constData(), 0700);
    // The mode given to mkdir is reduced by the umask; chmod then sets exactly the bits the test
    // asks for.
    chmod(runtime.toLocal8Bit().constData(), runtime_mode);
    mkdir(tmp.toLocal8Bit().constData(), 0700);
    // World-writable with the sticky bit, like a usual shared temporary folder.
    chmod(tmp.toLocal8Bit().constData(), 01777);
    // QTemporaryDir creates its folder for the owner alone; another user has to pass through it to
    // reach tmp.
    chmod(base.path().toLocal8Bit().constData(), 0755);
    setenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit().constData(), 1);
    setenv("TMPDIR", tmp.toLocal8Bit().constData(), 1);
  }
  ~Env() {
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("TMPDIR");
  }
};

}  // namespace

// With a private runtime folder the name is a full path inside it. Otherwise it is a bare name,
// still ending in the user id.
TEST(SingleInstance, NameLivesInAPrivateRuntimeFolderOnly) {
  const QString id = "app.qox.test";
  const QString uid = QString::number(getuid());
  {
    Env env(0700);
    EXPECT_EQ(SingleInstance::server_name(id), env.runtime + "/app.qox.test-si-" + uid);
  }
  // Each of these modes gives the group or others some access, and a single bit, as in 0701, is
  // enough to rule the folder out.
  for (mode_t open_mode : {0755, 0770, 0701}) {
    Env env(open_mode);
    EXPECT_EQ(SingleInstance::server_name(id), "app.qox.test-si-" + uid) << std::oct << open_mode;
  }
  {
    Env env;
    // A relative runtime path is ignored even though the variable is set.
    setenv("XDG_RUNTIME_DIR", "relative/run", 1);
    EXPECT_EQ(SingleInstance::server_name(id), "app.qox.test-si-" + uid);
  }
}

TEST(SingleInstance, SecondStartHandsOverToTheFirst) {
  Env env;
  QStringList got_args;
  QString got_cwd;
  SingleInstance first("app.qox.test", [&](const QStringList& a, const QString& cwd) { got_args = a, got_cwd = cwd; });
  QString err;
  ASSERT_TRUE(first.listen(&err)) << err.toStdString();
  SingleInstance second("app.qox.test", [](const QStringList&, const QString&) {});
  bool handed = false;
  // The first guard answers from this thread's event loop, so the hand-over runs on another one.
  std::thread t([&] { handed = second.hand_over_to_running({"qox", "--x"}, "/w"); });
  // The callback stores the arguments before the folder, so a non-empty got_cwd means both have
  // arrived.
  ASSERT_TRUE(wait_until([&] { return !got_cwd.isEmpty(); }));
  // The thread writes handed, so it must have ended before the value is read.
  t.join();
  EXPECT_TRUE(handed);
  EXPECT_EQ(got_args, (QStringList{"qox", "--x"}));
  EXPECT_EQ(got_cwd, "/w");
}

TEST(SingleInstance, NameTakenByAnotherUserGetsNothing) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  Env env(0755);  // no private runtime folder: the shared temporary one
  // A bare server name is placed in the temporary folder, so this is the path the guard will try.
  const QString path = env.tmp + "/" + SingleInstance::server_name("app.qox.test");
  // The child writes one byte here once it is listening. The parent blocks on the read until then,
  // so it cannot try the name too early.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const std::string received = (env.base.path() + "/received").toStdString();
  pid_t child = fork();
  // The group is dropped before the user, because after setuid the child could no longer change
  // it. Each failing step has its own exit code, which the final check on the status shows.
  if (child == 0) {
    // nobody listens first and records whatever it is sent
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.toLocal8Bit().constData());
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 4) != 0) _exit(3);
    if (write(ready[1], "x", 1) != 1) _exit(4);
    // Blocks until the guard connects. If the guard closes without sending anything, the read
    // returns 0.
    int c = accept(s, nullptr, nullptr);
    char buf[4096];
    ssize_t n = read(c, buf, sizeof buf);
    int out = open(received.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out >= 0 && n > 0 && write(out, buf, size_t(n)) < 0) _exit(5);
    // _exit leaves without running the parent's exit handlers or flushing its copied buffers a
    // second time.
    _exit(0);
  }
  char x;
  ASSERT_EQ(read(ready[0], &x, 1), 1);
  SingleInstance guard("app.qox.test", [](const QStringList&, const QString&) {});
  // Something is listening, yet the hand-over must report failure, because the listener belongs to
  // another user.
  EXPECT_FALSE(guard.hand_over_to_running({"qox", "secret-arg"}, "/home/me"));
  QString err;
  EXPECT_FALSE(guard.listen(&err)) << "the name is another user's";
  EXPECT_NE(err.indexOf("another user"), -1) << err.toStdString();
  int status = 0;
  // Reaps the child and waits until it has finished with its file before that is looked at.
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  QFile f(QString::fromStdString(received));
  if (f.open(QIODevice::ReadOnly)) EXPECT_EQ(f.readAll(), QByteArray()) << "the arguments reached the other user";
}

// Local sockets and processEvents need an application object, so it is created before the tests
// run.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
