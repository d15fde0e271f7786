#include "app/run.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatch.h"
#include "app/commands.h"
#include "bridge/bridge.h"
#include "config/application_config.h"
#include "frame/asset_scheme.h"
#include "frame/desktop_notify.h"
#include "frame/downloads.h"
#include "frame/graphics.h"
#include "frame/main_window.h"
#include "frame/notifications.h"
#include "frame/single_instance.h"
#include "frame/start_trace.h"
#include "frame/tray.h"
#include "frame/user_folders.h"
#include "frame/window_state.h"
#include "mic_permission/qt_grant.h"
#include "app/share/share_api.h"
#include "updater/install.h"
#include "updater/attach.h"

namespace qox::app {
namespace {

[[noreturn]] void stop(const std::string& message, int code = 101) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(code);
}

struct ContextJob {
  std::optional<config::Context> result;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  static const config::AssetTable table(config::embedded_asset_entries());
  job->result = config::build_context(table);
  return nullptr;
}

// The manifest is built on a thread of its own with an 8 MiB stack, joined before the app exists.
config::Context build_context_on_big_stack() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  ContextJob job;
  pthread_t t;
  if (pthread_create(&t, &attr, &build_context_thread, &job) != 0) stop("unable to create thread with 8MiB stack");
  pthread_attr_destroy(&attr);
  pthread_join(t, nullptr);
  if (!job.result) stop("the generated application context failed during creation");
  return std::move(*job.result);
}

// The engine's command line: the configured browser arguments, ours, then whatever the caller set.
void prepare_engine_flags(const config::WindowConfig& wc) {
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", QByteArray::fromStdString(config::engine_flags(wc, qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").toStdString())));
  // Chromium's sandbox refuses to run as root (containers, CI).
  if (geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
}

int g_signal_pipe[2] = {-1, -1};

void on_term_signal(int) {
  char c = 1;
  [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &c, 1);
}

// SIGTERM and SIGINT (session logout, Ctrl+C) take the same exit path as "Выход".
void route_term_signals_to_exit(QObject* parent) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signal_pipe) != 0) return;
  auto* n = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, parent);
  QObject::connect(n, &QSocketNotifier::activated, parent, [] {
    char c;
    [[maybe_unused]] auto r = ::read(g_signal_pipe[0], &c, 1);
    QCoreApplication::exit(0);
  });
  struct sigaction sa {};
  sa.sa_handler = on_term_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

// The engine writes the page's local storage a few seconds after the page changes it and flushes the
// rest only when it is shut down with the application; a shut-down that hangs must not keep the
// process from ending, so a watchdog ends it after a while.
void shut_down_engine(std::unique_ptr<QApplication> application, int code) {
  std::thread([code] {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    std::fprintf(stderr, "[exit] the engine did not shut down in 10 s; ending without it\n");
    std::fflush(stderr);
    std::_Exit(code);
  }).detach();
  application.reset();
}

}  // namespace

void run(int argc, char** argv) {
  // QApplication strips its own options from argv; a restart after an update gets them all back.
  std::vector<std::string> launch_args(argv, argv + argc);
  std::string restart_from;  // set once an update is installed
  frame::start_mark_exec();
  frame::start_mark("run");

  config::Context ctx = build_context_on_big_stack();
  frame::start_mark("context");
  const auto& wc = ctx.config.main_window();
  const QString identifier = QString::fromStdString(ctx.config.identifier);

  prepare_engine_flags(wc);
  frame::register_asset_scheme();
  frame::choose_scene_graph_backend();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // Held so that it can be destroyed before the process ends: its destruction shuts the engine down,
  // which writes what the page stored last (a session signed in a moment ago) to the profile.
  auto application = std::make_unique<QApplication>(argc, argv);
  QApplication& app = *application;
  frame::start_mark("application");
  QApplication::setApplicationName(QString::fromStdString(ctx.package.name));
  QApplication::setApplicationVersion(QString::fromStdString(ctx.package.version.to_string()));
  QApplication::setQuitOnLastWindowClosed(false);

  // Plugin 1, single instance: a second start hands over and ends before any window exists.
  frame::MainWindow* window = nullptr;
  frame::SingleInstance single(identifier, [&](const QStringList&, const QString&) {
    if (window) window->show_main_window();
  });
  if (single.hand_over_to_running(QApplication::arguments(), QDir::currentPath())) std::_Exit(0);
  QString err;
  if (!single.listen(&err)) stop("error while building application: single instance: " + err.toStdString());
  frame::start_mark("single-instance");

  // Plugins 2–4 (updater, global shortcuts, opener) join through the bridge.

  QWebEngineProfile* profile = frame::make_profile(identifier, &app);
  frame::start_mark("profile");
  auto* handler = new frame::AssetSchemeHandler(ctx.assets, &app);
  profile->installUrlSchemeHandler(frame::kScheme, handler);
  if (!ctx.config.dev_url) handler->warm_up();  // while the engine starts
  frame::start_mark("scheme");

  auto main_window = std::make_unique<frame::MainWindow>(ctx, profile);
  window = main_window.get();
  frame::start_mark("window");
  if (frame::start_trace_on()) {
    QObject::connect(window->page(), &QWebEnginePage::loadStarted, [] { frame::start_mark("load-started"); });
    QObject::connect(window->page(), &QWebEnginePage::loadFinished, [](bool ok) {
      frame::start_mark(ok ? "load-finished" : "load-failed");
    });
  }
  // The tray comes after the first paint: its menu and the tray host's handshake would hold the main
  // thread while the first frame goes to the screen. Whatever needs it earlier makes it then.
  std::unique_ptr<frame::Tray> tray;
  bridge::Bridge* desktop_bridge = nullptr;
  // What the page was last told: its close button is titled after it and does what it says.
  std::optional<bool> page_told_tray;
  const auto tell_page_about_tray = [&tray, &desktop_bridge, &page_told_tray] {
    if (!tray || !desktop_bridge) return;
    const bool shown = tray->shown();
    if (page_told_tray && *page_told_tray == shown) return;
    if (!shown)
      std::fprintf(stderr, "[tray] no tray host found: the window's close button and the system close end Qox\n");
    page_told_tray = shown;
    desktop_bridge->publish_state("qox://state/tray", Json{{"shown", shown}});
  };
  const std::function<frame::Tray*()> tray_icon = [&tray, window, &tell_page_about_tray] {
    if (!tray) {
      tray = std::make_unique<frame::Tray>(window->windowIcon(), [window] { window->show_main_window(); },
                                           [] { QCoreApplication::exit(0); }, nullptr);
      frame::start_mark("tray");
      tell_page_about_tray();
    }
    return tray.get();
  };
  // a page that never paints (hidden window, failed load) still gets its tray a second after loading
  QObject::connect(window->page(), &QWebEnginePage::loadFinished, &app,
                   [&tray_icon] { QTimer::singleShot(1000, [&tray_icon] { tray_icon(); }); });
  // A tray host started or gone later is seen when the user comes back to the window.
  QObject::connect(&app, &QGuiApplication::applicationStateChanged, &app, [&tell_page_about_tray](Qt::ApplicationState st) {
    if (st == Qt::ApplicationActive) tell_page_about_tray();
  });
  // With a tray icon the window hides into it; without a tray host it could never come back, so a
  // close ends the program (the page's close button then says so).
  window->on_close_requested = [window, &tray_icon] {
    if (tray_icon()->shown())
      window->hide();
    else
      QCoreApplication::exit(0);
  };
  // A window hidden into a tray whose host then goes away could never be brought back: it comes back
  // by itself. A host that comes or goes while the window stays in front (a panel started after qox at
  // login) is told to the page as well, so that its close button keeps saying what it does.
  auto* tray_watch = new QTimer(&app);
  tray_watch->setInterval(2000);
  QObject::connect(tray_watch, &QTimer::timeout, &app, [window, &tray, &tell_page_about_tray] {
    if (!tray) return;
    if (window->isHidden() && !tray->shown()) window->show_main_window();
    tell_page_about_tray();
  });
  tray_watch->start();

  // bridge: attach here
  CommandHandler commands;  // own commands; modules add their bodies with commands.add(name, body)
  bridge::BridgeOptions bridge_options;
  bridge_options.identifier = identifier;
  bridge_options.hide_window = [window, &tray_icon, &page_told_tray] {
    const bool shown = tray_icon()->shown();
    if (page_told_tray && !*page_told_tray)
      QCoreApplication::exit(0);  // the button said «Закрыть Qox»
    else if (shown)
      window->hide();
    else
      window->showMinimized();  // the tray went away since the page was told: never strand the window
  };
  bridge_options.painted = [&tray_icon] { tray_icon(); };
  // the page's notice of a saved download shows it in the file manager; nothing outside the folder
  bridge_options.reveal_item = [](const QString& path) {
    if (!frame::is_in_download_folder(path)) return false;
    frame::reveal_in_file_manager(path);
    return true;
  };
  if (ctx.config.dev_url) bridge_options.local_origin = QUrl(QString::fromStdString(*ctx.config.dev_url));
  desktop_bridge = new bridge::Bridge(  // owned by the window
      window, window->view(), [&commands](Call c, Reply r) { commands.dispatch(std::move(c), std::move(r)); },
      bridge_options);
  frame::start_mark("bridge");
  const Emit send_event = desktop_bridge->emitter();  // native -> page events
  // Plugin 2, updater: found, downloaded, verified and swapped in by the page's calls.
  updater::attach_updater(*desktop_bridge, updater::options_from(ctx), [&restart_from](const std::string& exe) {
    restart_from = exe;
    QCoreApplication::exit(0);
  });
  add_activity_commands(commands, send_event);
  add_screen_commands(commands, send_event);
  // The microphone grant: its record lives in the profile's data folder and holds for later loads.
  auto* mic_grant = new mic_permission::QtMicGrant(mic_permission::record_path(*profile), &app);
  mic_grant->attach(window, window->page());
  add_mic_commands(commands, *mic_grant);
  frame::start_mark("commands");

  // Plugin 5, window state: restore before the window is first shown.
  const QString state_file = frame::window_state_path(identifier);
  if (auto placement = frame::read_placement(state_file, window->label()))
    frame::restore_placement(*window, *placement);
  else  // a first start or a rejected file: the default size may not fit a small screen either
    frame::fit_default_placement(*window);
  frame::track_normal_geometry(*window);
  frame::keep_on_monitors(*window);
  frame::start_mark("placement");
  // Folders that cannot be written lose the placement, the session and the settings at exit: the
  // page says so once instead of a line in a log nobody reads.
  const QStringList unwritable = frame::unwritable_folders(
      {QFileInfo(state_file).absolutePath(), profile->persistentStoragePath()}, QDir::homePath());
  if (!unwritable.isEmpty()) {
    std::fprintf(stderr, "[storage] cannot write in %s: nothing is kept after exit\n", qPrintable(unwritable.join(", ")));
    Json folders = Json::array();
    for (const QString& f : unwritable) folders.push_back(f.toStdString());
    desktop_bridge->publish_state("qox://state/storage", Json{{"unwritable", folders}});
  }

  // Set-up hook: the main window is shown (the tray follows its first paint).
  frame::install_notifications(profile, window->page(),
                                ctx.config.dev_url ? QUrl(QString::fromStdString(*ctx.config.dev_url))
                                                   : QUrl(frame::kLocalOrigin),
                                tray_icon, window);
  frame::start_mark("notifications");
  // a file the page downloads lands in the download folder; a failed save reaches the page's store, a
  // saved one is told the desktop's way (the shell has no download bar): a notification that shows the
  // file in the file manager, or the tray's balloon where the session has no notification service
  auto* notifier = new frame::DesktopNotifier(&app);
  frame::install_downloads(
      profile, window,
      [send_event](const QString& name, const QString& reason) {
        send_event("download://failed", Json{{"name", name.toStdString()}, {"error", reason.toStdString()}});
      },
      [notifier, &tray_icon, send_event](const QString& path) {
        const auto notice = frame::saved_notice(path, QDir::homePath());
        const auto reveal = [path] { frame::reveal_in_file_manager(path); };
        if (notifier->notify(notice.title, notice.body, QStringLiteral("Показать в папке"), reveal)) return;
        if (tray_icon()->shown()) return tray_icon()->show_message(notice.title, notice.body, reveal);
        // neither a notification service nor a tray: the page says it
        send_event("download://saved", Json{{"path", path.toStdString()}, {"name", QFileInfo(path).fileName().toStdString()},
                                            {"folder", frame::with_home_as_tilde(QFileInfo(path).absolutePath(), QDir::homePath()).toStdString()}});
      });
  frame::start_mark("downloads");
  window->show_main_window();
  frame::start_mark("shown");
  route_term_signals_to_exit(&app);
  if (frame::start_trace_on()) QTimer::singleShot(0, [] { frame::start_mark("loop"); });

  const int code = app.exec();

  // Exit: the plugins first (placement written), then the share is stopped, then clean-up.
  frame::write_placement(state_file, window->label(), frame::capture_placement(*window));
  share_stop_on_exit();
  main_window.reset();
  delete profile;
  tray.reset();
  shut_down_engine(std::move(application), code);
  std::fflush(nullptr);
  if (!restart_from.empty()) {
    std::vector<char*> args;
    for (auto& a : launch_args) args.push_back(a.data());
    args.push_back(nullptr);
    const std::string err = updater::restart_into(restart_from, args.data());
    std::fprintf(stderr, "[updater] не удалось перезапуститься: %s\n", err.c_str());
    std::fflush(stderr);
  }
  std::_Exit(code);
}

}  // namespace qox::app
