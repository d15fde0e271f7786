// The window pieces on a real X server with openbox and a tray host (run under with-env.sh --wm --tray).
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QIcon>
#include <QImage>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <csignal>
#include <QPixmap>
#include <QProcess>
#include <QRegularExpression>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWidget>

#include "config/application_config.h"
#include "frame/context_menu.h"
#include "frame/asset_scheme.h"
#include "frame/main_window.h"
#include "frame/notifications.h"
#include "frame/shell_page.h"
#include "frame/tray.h"
#include "frame/window_state.h"

using namespace qox::frame;

namespace {

bool wait_until(const std::function<bool()>& ready, int ms = 30000) {
  QElapsedTimer t;
  t.start();
  while (!ready()) {
    if (t.elapsed() > ms) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

}  // namespace

TEST(WindowX, MaximisedWindowRemembersItsNormalSize) {
  QWidget w;
  w.setMinimumSize(400, 300);
  w.setGeometry(150, 120, 900, 600);
  track_normal_geometry(w);
  w.show();
  ASSERT_TRUE(wait_until([&] { return w.isVisible() && w.width() == 900; }));
  w.showMaximized();
  ASSERT_TRUE(wait_until([&] { return w.isMaximized() && w.width() > 1200; })) << w.width();
  const WindowPlacement p = capture_placement(w);
  EXPECT_TRUE(p.maximized);
  EXPECT_EQ(p.width, 900u);
  EXPECT_EQ(p.height, 600u);

  // The next start: the normal size under the maximised window, maximised again.
  QWidget again;
  again.setMinimumSize(400, 300);
  restore_placement(again, p);
  track_normal_geometry(again);
  again.show();
  ASSERT_TRUE(wait_until([&] { return again.isMaximized() && again.width() > 1200; }));
  again.showNormal();
  ASSERT_TRUE(wait_until([&] { return !again.isMaximized() && again.width() == 900; })) << again.width();
  EXPECT_EQ(again.height(), 600);
}

// The program's own window has children (its layout, the web view): the placement must still be the
// normal rectangle after maximise, quit, start and un-maximise.
TEST(WindowX, MainWindowMaximisedQuitAndStartedAgainKeepsItsNormalPlacement) {
  const qox::config::AssetTable no_assets({});
  const auto ctx = qox::config::build_context(no_assets);
  ASSERT_TRUE(ctx);
  QWebEngineProfile profile;
  QTemporaryDir dir;
  const QString file = dir.path() + "/.window-state.json";
  {
    MainWindow w(*ctx, &profile);
    ASSERT_FALSE(w.children().isEmpty());
    w.setGeometry(300, 200, 900, 600);
    track_normal_geometry(w);
    w.show_main_window();
    ASSERT_TRUE(wait_until([&] { return w.isVisible() && w.geometry() == QRect(300, 200, 900, 600); })) << w.geometry().x();
    w.showMaximized();
    ASSERT_TRUE(wait_until([&] { return w.isMaximized() && w.width() > 1200; })) << w.width();
    // quit: what the exit path writes
    ASSERT_TRUE(write_placement(file, w.label(), capture_placement(w)));
  }
  const auto saved = read_placement(file, "main");
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->maximized);
  EXPECT_EQ(QRect(saved->x, saved->y, int(saved->width), int(saved->height)), QRect(300, 200, 900, 600));

  MainWindow again(*ctx, &profile);
  restore_placement(again, *saved);
  track_normal_geometry(again);
  again.show_main_window();
  ASSERT_TRUE(wait_until([&] { return again.isMaximized() && again.width() > 1200; })) << again.width();
  again.showNormal();
  ASSERT_TRUE(wait_until([&] { return !again.isMaximized() && again.width() == 900; })) << again.width();
  EXPECT_EQ(again.geometry(), QRect(300, 200, 900, 600));
}

namespace {

QString wmctrl(const QStringList& args) {
  QProcess p;
  p.start("wmctrl", args);
  p.waitForFinished(10000);
  return QString::fromUtf8(p.readAllStandardOutput());
}

// The virtual desktop openbox keeps the window on ("-1": on none yet).
QString desktop_of(const QWidget& w) {
  for (const QString& line : wmctrl({"-l"}).split('\n')) {
    const QStringList f = line.split(' ', Qt::SkipEmptyParts);
    if (f.size() > 1 && f[0].toULongLong(nullptr, 16) == w.winId()) return f[1];
  }
  return "-1";
}

}  // namespace

// The window shows its own icon: the page's favicon is not fetched and decoded at start-up.
TEST(WindowX, MainWindowLoadsNoPageIcon) {
  const qox::config::AssetTable no_assets({});
  const auto ctx = qox::config::build_context(no_assets);
  ASSERT_TRUE(ctx);
  QWebEngineProfile profile;
  MainWindow w(*ctx, &profile);
  EXPECT_FALSE(w.page()->settings()->testAttribute(QWebEngineSettings::AutoLoadIconsForPage));
  EXPECT_FALSE(w.windowIcon().isNull());
}

// A tray click or a second start while the window sits on another virtual desktop (where the window
// manager keeps it unmapped) brings it to the desktop the user is on, shown and focused.
TEST(WindowX, ShowMainWindowBringsItFromAnotherDesktop) {
  ASSERT_GE(wmctrl({"-d"}).count('\n'), 2) << "openbox has several desktops";
  const qox::config::AssetTable no_assets({});
  const auto ctx = qox::config::build_context(no_assets);
  ASSERT_TRUE(ctx);
  QWebEngineProfile profile;
  MainWindow w(*ctx, &profile);
  w.show_main_window();
  ASSERT_TRUE(wait_until([&] { return w.isActiveWindow() && desktop_of(w) == "0"; })) << desktop_of(w).toStdString();
  const struct {
    const char* what;
    bool minimised;
  } cases[] = {{"on another desktop", false}, {"minimised on another desktop", true}};
  for (const auto& c : cases) {
    if (c.minimised) {
      w.showMinimized();
      ASSERT_TRUE(wait_until([&] { return w.isMinimized(); })) << c.what;
    }
    const QString id = QString::number(w.winId());
    wmctrl({"-i", "-r", id, "-t", "1"});
    ASSERT_TRUE(wait_until([&] { return desktop_of(w) == "1"; })) << c.what;
    wmctrl({"-s", "0"});
    w.show_main_window();
    EXPECT_TRUE(wait_until([&] { return desktop_of(w) == "0" && w.isActiveWindow() && !w.isMinimized(); }, 15000))
        << c.what << ": on desktop " << desktop_of(w).toStdString() << ", active " << w.isActiveWindow();
  }
}

TEST(WindowX, TrayLeftClickShowsTheWindowOtherClicksDoNot) {
  QImage img(32, 32, QImage::Format_RGBA8888);
  img.fill(Qt::blue);
  int shows = 0, quits = 0;
  Tray tray(QIcon(QPixmap::fromImage(img)), [&] { ++shows; }, [&] { ++quits; }, nullptr);
  ASSERT_TRUE(wait_until([&] { return tray.shown(); })) << "trayer is running";
  const struct {
    QSystemTrayIcon::ActivationReason reason;
    int shows;
  } cases[] = {{QSystemTrayIcon::Context, 0},
               {QSystemTrayIcon::DoubleClick, 0},
               {QSystemTrayIcon::MiddleClick, 0},
               {QSystemTrayIcon::Trigger, 1}};
  for (const auto& c : cases) {
    shows = 0;
    emit tray.icon()->activated(c.reason);
    EXPECT_EQ(shows, c.shows) << c.reason;
  }
  tray.on_tray_menu_event("show");
  EXPECT_EQ(shows, 2);
  tray.on_tray_menu_event("other");
  EXPECT_EQ(quits, 0);
  tray.on_tray_menu_event("quit");
  EXPECT_EQ(quits, 1);
}

// The balloon of a saved download (where there is no notification service) stays the 6 s asked.
TEST(WindowX, TrayBalloonStaysTheTimeAsked) {
  QImage img(32, 32, QImage::Format_RGBA8888);
  img.fill(Qt::blue);
  Tray tray(QIcon(QPixmap::fromImage(img)), [] {}, [] {}, nullptr);
  ASSERT_TRUE(wait_until([&] { return tray.shown(); })) << "trayer is running";
  auto balloon = [] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible() && QString(w->metaObject()->className()) == "QBalloonTip") return w;
    return static_cast<QWidget*>(nullptr);
  };
  // timed from the call, where the balloon's own clock starts; a slow machine only makes it last
  // longer, so the least it must last is what is checked: 6 s less the 5 % a coarse Qt timer may
  // fire early
  QElapsedTimer shown;
  shown.start();
  tray.show_message("Файл сохранён", "report.pdf в ~/Загрузки", [] {});
  ASSERT_TRUE(wait_until([&] { return balloon() != nullptr; })) << "no balloon shown";
  ASSERT_TRUE(wait_until([&] { return balloon() == nullptr; }, 60000)) << "the balloon never went";
  EXPECT_GE(shown.elapsed(), 5700) << "the balloon went after " << shown.elapsed() << " ms";
}

TEST(WindowX, ContextMenuKeepsEditingAndDropsBrowsing) {
  QWebEnginePage page;
  QAction suggestion("исправление");
  struct Case {
    const char* name;
    std::vector<QAction*> in;  // nullptr: a separator
    std::vector<QAction*> out;
  } cases[] = {
      {"navigation page menu",
       {page.action(QWebEnginePage::Back), page.action(QWebEnginePage::Forward), page.action(QWebEnginePage::Reload),
        nullptr, page.action(QWebEnginePage::SavePage), page.action(QWebEnginePage::ViewSource)},
       {}},
      {"editable field",
       {&suggestion, nullptr, page.action(QWebEnginePage::Undo), nullptr, page.action(QWebEnginePage::Cut),
        page.action(QWebEnginePage::Copy), page.action(QWebEnginePage::Paste), nullptr,
        page.action(QWebEnginePage::ViewSource)},
       {&suggestion, nullptr, page.action(QWebEnginePage::Undo), nullptr, page.action(QWebEnginePage::Cut),
        page.action(QWebEnginePage::Copy), page.action(QWebEnginePage::Paste)}},
      {"link",
       {page.action(QWebEnginePage::OpenLinkInNewWindow), page.action(QWebEnginePage::OpenLinkInNewTab), nullptr,
        page.action(QWebEnginePage::CopyLinkToClipboard), nullptr, page.action(QWebEnginePage::InspectElement)},
       {page.action(QWebEnginePage::CopyLinkToClipboard)}},
  };
  for (const auto& c : cases) {
    QMenu menu;
    for (QAction* a : c.in) {
      if (a)
        menu.addAction(a);
      else
        menu.addSeparator();
    }
    EXPECT_EQ(prune_context_menu(menu, page), !c.out.empty()) << c.name;
    const auto got = menu.actions();
    ASSERT_EQ(got.size(), qsizetype(c.out.size())) << c.name;
    for (std::size_t i = 0; i < c.out.size(); ++i) {
      if (c.out[i])
        EXPECT_EQ(got[i], c.out[i]) << c.name << " #" << i;
      else
        EXPECT_TRUE(got[i]->isSeparator()) << c.name << " #" << i;
    }
  }
}

TEST(WindowX, ContextMenuIsInRussian) {
  QWebEnginePage page;
  QMenu menu;
  const QWebEnginePage::WebAction kept[] = {QWebEnginePage::Undo, QWebEnginePage::Redo, QWebEnginePage::Cut,
                                            QWebEnginePage::Copy, QWebEnginePage::Paste,
                                            QWebEnginePage::PasteAndMatchStyle, QWebEnginePage::SelectAll,
                                            QWebEnginePage::CopyLinkToClipboard, QWebEnginePage::CopyImageToClipboard,
                                            QWebEnginePage::CopyImageUrlToClipboard, QWebEnginePage::DownloadImageToDisk};
  for (auto a : kept) menu.addAction(page.action(a));
  ASSERT_TRUE(prune_context_menu(menu, page));
  QStringList titles;
  for (QAction* a : menu.actions()) titles << a->text();
  EXPECT_EQ(titles, (QStringList{"Отменить", "Повторить", "Вырезать", "Копировать", "Вставить",
                                 "Вставить без форматирования", "Выделить всё", "Копировать адрес ссылки",
                                 "Копировать изображение", "Копировать адрес изображения", "Скачать изображение"}));
  // every engine action has a Russian title: no letter of the Latin alphabet in any
  for (int a = 0; a < QWebEnginePage::WebActionCount; ++a) {
    const QString t = russian_action_text(a);
    EXPECT_FALSE(t.isEmpty()) << a;
    EXPECT_FALSE(t.contains(QRegularExpression("[A-Za-z]"))) << t.toStdString();
  }
}

namespace {

// The page's script result, waited for.
QVariant run_js(QWebEnginePage* page, const QString& code) {
  QVariant out;
  bool done = false;
  page->runJavaScript(code, [&](const QVariant& v) { out = v; done = true; });
  EXPECT_TRUE(wait_until([&] { return done; })) << code.toStdString();
  return out;
}

// The program's context without assets: these tests load the page's content themselves.
const qox::config::Context& bare_context() {
  static const qox::config::AssetTable no_assets({});
  static const auto ctx = qox::config::build_context(no_assets);
  EXPECT_TRUE(ctx);
  return *ctx;
}

// Loads a small page into the main window's page and waits for it.
void load_html(QWebEnginePage* page, const QString& html) {
  bool loaded = false;
  auto c = QObject::connect(page, &QWebEnginePage::loadFinished, [&](bool ok) { loaded = ok; });
  page->setHtml(html, QUrl("qox://localhost/"));
  EXPECT_TRUE(wait_until([&] { return loaded; }));
  QObject::disconnect(c);
}

}  // namespace

// The page's confirm and prompt (deleting a message, a ban's reason) are asked in Russian under the
// program's name, not in the engine's English box titled with the page's internal address.
TEST(WindowX, PageDialogsAreInRussianUnderTheProgramsName) {
  QWebEngineProfile profile;
  MainWindow w(bare_context(), &profile);
  w.show_main_window();
  load_html(w.page(), "<body>x</body>");

  // whatever box comes up is read and answered by `answer` (it runs inside the box's own event loop)
  QString title, text;
  QStringList buttons;
  std::function<void(QDialog*)> answer;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!d || !answer) return;
    title = d->windowTitle();
    buttons.clear();
    for (auto* b : d->findChildren<QPushButton*>()) buttons << b->text();
    if (auto* m = qobject_cast<QMessageBox*>(d)) text = m->text();
    if (auto* i = qobject_cast<QInputDialog*>(d)) text = i->labelText();
    auto f = std::exchange(answer, nullptr);
    f(d);
  });
  poll.start(20);
  const auto click = [](QDialog* d, const QString& label) {
    for (auto* b : d->findChildren<QPushButton*>())
      if (b->text() == label) return b->click();
    ADD_FAILURE() << "no button " << label.toStdString();
    d->reject();
  };

  answer = [&](QDialog* d) { click(d, "Отмена"); };
  EXPECT_EQ(run_js(w.page(), "confirm('Удалить сообщение?')"), QVariant(false));
  EXPECT_EQ(title, "Qox");
  EXPECT_EQ(text, "Удалить сообщение?");
  buttons.sort();
  EXPECT_EQ(buttons, (QStringList{"ОК", "Отмена"}));

  answer = [&](QDialog* d) { click(d, "ОК"); };
  EXPECT_EQ(run_js(w.page(), "confirm('Выйти?')"), QVariant(true));

  answer = [&](QDialog* d) {
    d->findChild<QLineEdit*>()->setText("спам");
    click(d, "ОК");
  };
  EXPECT_EQ(run_js(w.page(), "prompt('Причина бана:')"), QVariant("спам"));
  EXPECT_EQ(title, "Qox");
  EXPECT_EQ(text, "Причина бана:");
  buttons.sort();
  EXPECT_EQ(buttons, (QStringList{"ОК", "Отмена"}));

  answer = [&](QDialog* d) { click(d, "ОК"); };
  run_js(w.page(), "alert('Готово'), 1");
  EXPECT_EQ(title, "Qox");
  EXPECT_EQ(text, "Готово");
  EXPECT_EQ(buttons, (QStringList{"ОК"}));
}

// A renderer that ends under the page (a crash, a kill) leaves no blank window: the page loads again.
TEST(WindowX, PageWhoseRendererEndsIsLoadedAgain) {
  QWebEngineProfile profile;
  MainWindow w(bare_context(), &profile);
  w.show_main_window();
  load_html(w.page(), "<body>живой</body>");
  const qint64 first = w.page()->renderProcessPid();
  ASSERT_GT(first, 0);
  ::kill(pid_t(first), SIGKILL);
  ASSERT_TRUE(wait_until([&] { return w.page()->renderProcessPid() > 0 && w.page()->renderProcessPid() != first; }))
      << w.page()->renderProcessPid();
  EXPECT_TRUE(wait_until([&] { return run_js(w.page(), "document.body && document.body.textContent") == QVariant("живой"); }));
}

// Notifications allowed once stay allowed: the engine forgets a permission at exit, and the page
// would otherwise read "default" again at every start and show none.
TEST(WindowX, NotificationGrantOutlivesARestart) {
  QTemporaryDir dir;
  const auto permission = [](QWebEnginePage* page) { return run_js(page, "Notification.permission").toString().toStdString(); };
  for (const char* run : {"first", "second"}) {
    // each start its own profile object over the same folder, as two runs of the program
    auto* profile = new QWebEngineProfile(QString("notify-") + run);
    profile->setPersistentStoragePath(dir.path() + "/webview");
    {
      MainWindow w(bare_context(), profile);
      install_notifications(profile, w.page(), QUrl(kLocalOrigin), [] { return nullptr; }, &w);
      load_html(w.page(), "<body>x</body>");
      if (std::string(run) == "first") {
        ASSERT_EQ(permission(w.page()), "default");
        run_js(w.page(), "Notification.requestPermission().then((p) => (window.asked = p)), 1");
        EXPECT_TRUE(wait_until([&] { return run_js(w.page(), "window.asked || ''").toString() == "granted"; }));
      } else {
        EXPECT_EQ(permission(w.page()), "granted") << "the grant of the first start";
      }
    }
    delete profile;
  }
  // another origin is never granted from the record
  auto* profile = new QWebEngineProfile("notify-other");
  profile->setPersistentStoragePath(dir.path() + "/webview");
  {
    MainWindow w(bare_context(), profile);
    install_notifications(profile, w.page(), QUrl("https://example.org"), [] { return nullptr; }, &w);
    load_html(w.page(), "<body>x</body>");
    EXPECT_EQ(permission(w.page()), "default");
  }
  delete profile;
}

int main(int argc, char** argv) {
  // the page's own scheme, as the program registers it (a secure origin, where notifications exist)
  register_asset_scheme();
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
