/*
 * Builds the program's window around a web view and keeps the page informed of whether it can be
 * seen. The constructor applies the configured look, creates the page on the given profile,
 * injects the fetch script and only then loads the address, so the first document already has it.
 * Closing does not destroy the window but runs a hook or hides it. Show, hide and window-state
 * events all end in update_page_visibility().
 */
#include "frame/main_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QStandardPaths>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineSettings>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include "config/application_config.h"
#include "frame/asset_scheme.h"
#include "frame/context_menu.h"
#include "frame/shell_page.h"
#include "frame/start_trace.h"
#include "platform/x11/desktop.h"

namespace qox::frame {

// Storage and cache live apart: by default on Linux, identifier "app" gives
// ~/.local/share/app/webview and ~/.cache/app. Another identifier means starting with empty
// storage.
QWebEngineProfile* make_profile(const QString& identifier, QObject* parent) {
  auto* profile = new QWebEngineProfile(QStringLiteral("qox"), parent);
  const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/" + identifier;
  profile->setPersistentStoragePath(base + "/webview");
  profile->setCachePath(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + "/" + identifier);
  profile->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
  return profile;
}

namespace {

// Qt 6.4 cannot let fetch() reach a custom scheme (XMLHttpRequest can): same-origin fetches of
// the page's own files go through XHR so wasm modules, JSON and sounds load as in a browser.
constexpr const char* kLocalFetchShim = R"JS((() => {
  const nativeFetch = window.fetch.bind(window)
  window.fetch = function (input, init) {
    const req = input instanceof Request ? input : null
    const url = new URL(req ? req.url : String(input), location.href)
    if (url.protocol !== 'qox:') return nativeFetch(input, init)
    const method = (init && init.method) || (req && req.method) || 'GET'
    return new Promise((resolve, reject) => {
      const x = new XMLHttpRequest()
      x.open(method, url.href)
      x.responseType = 'arraybuffer'
      x.onload = () => {
        const headers = new Headers()
        const type = x.getResponseHeader('content-type')
        if (type) headers.set('content-type', type)
        resolve(new Response(x.response, { status: x.status || 200, statusText: x.statusText, headers }))
      }
      x.onerror = () => reject(new TypeError('Failed to fetch'))
      x.onabort = () => reject(new DOMException('The user aborted a request.', 'AbortError'))
      const signal = (init && init.signal) || (req && req.signal)
      if (signal) {
        if (signal.aborted) return x.onabort()
        signal.addEventListener('abort', () => x.abort(), { once: true })
      }
      x.send()
    })
  }
})())JS";

}  // namespace

QIcon icon_from(const config::Icon& icon) {
  // This QImage only borrows the bytes of icon.rgba; copy() gives the pixmap an image with pixels
  // of its own. Rows are taken as tightly packed, 4 bytes a pixel.
  QImage img(icon.rgba.data(), icon.width, icon.height, icon.width * 4, QImage::Format_RGBA8888);
  return QIcon(QPixmap::fromImage(img.copy()));
}

MainWindow::MainWindow(const config::Context& ctx, QWebEngineProfile* profile) {
  const auto& wc = ctx.config.main_window();
  setObjectName(QString::fromStdString(wc.label));
  setWindowTitle(QString::fromStdString(wc.title));
  setWindowIcon(icon_from(ctx.default_icon));
  if (!wc.decorations) setWindowFlag(Qt::FramelessWindowHint, true);
  setMinimumSize(wc.min_width, wc.min_height);
  resize(wc.width, wc.height);
  if (wc.center) {
    if (QScreen* s = QGuiApplication::primaryScreen()) {
      // The available area leaves out panels and docks. On one of 1920x1040 at the origin, a
      // 1000x700 window is placed at (460, 170).
      QRect r(QPoint(0, 0), size());
      r.moveCenter(s->availableGeometry().center());
      move(r.topLeft());
    }
  }
  // File drops are left to the page (HTML drag and drop), not taken by the window.
  setAcceptDrops(false);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  view_ = new QWebEngineView(this);
  auto* page = new ShellPage(profile, view_);
  view_->setPage(page);
  // The window has its own icon: the page's would be fetched, decoded and handed to this thread while
  // the first frame goes out, for nothing.
  page->settings()->setAttribute(QWebEngineSettings::AutoLoadIconsForPage, false);
  start_mark("view");
  // The script must run in the page's own world, because a replaced window.fetch in an isolated
  // world would not be seen by the page's code. Document creation puts it ahead of the page's
  // scripts, and it is inserted before load() for the same reason.
  QWebEngineScript shim;
  shim.setName("qox-local-fetch");
  shim.setInjectionPoint(QWebEngineScript::DocumentCreation);
  shim.setWorldId(QWebEngineScript::MainWorld);
  shim.setRunsOnSubFrames(false);
  shim.setSourceCode(QString::fromUtf8(kLocalFetchShim));
  page->scripts().insert(shim);
  layout->addWidget(view_);
  install_context_menu(view_);

  // A configured dev_url wins; otherwise wc.url is taken as a path under the local origin.
  QUrl url;
  if (ctx.config.dev_url)
    url = QUrl(QString::fromStdString(*ctx.config.dev_url));
  else
    url = QUrl(QString(kLocalOrigin) + "/" + QString::fromStdString(wc.url));
  view_->load(url);
  start_mark("load");
}

MainWindow::~MainWindow() = default;

QWebEnginePage* MainWindow::page() const { return view_->page(); }

// windowHandle() is null until the native window exists, so the desktop move is skipped for a
// window not yet created. The move is made on X11 only.
void MainWindow::show_main_window() {
  // On another virtual desktop the window counts as minimised and nothing below would bring it here.
  if (windowHandle() && QGuiApplication::platformName() == QLatin1String("xcb")) x11::move_to_current_desktop(winId());
  // Clears just the minimised bit, so a maximised window comes back maximised.
  if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* e) {
  // Close means hide: the program lives in the tray until "Выход".
  e->ignore();
  // A hook that is set replaces the hiding: the window stays on screen unless the hook hides it.
  if (on_close_requested)
    on_close_requested();
  else
    hide();
}

// Minimising leaves isVisible() true and is noticed through the state change, which is why show
// and hide events alone are not enough.
void MainWindow::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  if (e->type() == QEvent::WindowStateChange) update_page_visibility();
}

void MainWindow::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  update_page_visibility();
}

void MainWindow::hideEvent(QHideEvent* e) {
  QWidget::hideEvent(e);
  update_page_visibility();
}

void MainWindow::update_page_visibility() {
  // Events can arrive before the constructor has made the view, hence the null check.
  if (view_ && view_->page()) view_->page()->setVisible(isVisible() && !isMinimized());
}

void MainWindow::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  emit resized();
}

}  // namespace qox::frame
