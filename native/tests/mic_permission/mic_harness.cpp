// A window with a web view, the bridge and the microphone grant, serving one blank page from
// qox://localhost/, for driving the grant over the remote-debugging port without the whole client.
//   mic_harness <profile folder> [page URL]   (another page, e.g. a local http one, instead of the blank one)
#include "app/commands.h"
#include "app/dispatch.h"
#include "bridge/bridge.h"
#include "mic_permission/qt_grant.h"

#include <QApplication>
#include <QBuffer>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <cstdio>

namespace {
class PageHandler : public QWebEngineUrlSchemeHandler {
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    // The requested path is not looked at, so every address under the scheme gets the same page.
    void requestStarted(QWebEngineUrlRequestJob* job) override {
        // The reply is read after this function returns, so the buffer belongs to the job and is
        // freed with it.
        auto* buf = new QBuffer(job);
        buf->setData("<!doctype html><html><head><title>mic harness</title></head><body>mic</body></html>");
        job->reply("text/html", buf);
    }
};
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: mic_harness <profile folder> [page URL]\n");
        return 2;
    }
    QWebEngineUrlScheme scheme("qox");
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalAccessAllowed |
                    QWebEngineUrlScheme::CorsEnabled);
    // Qt WebEngine needs custom schemes registered before the application object exists.
    // SecureScheme matters here because pages can ask for the microphone only in a secure context.
    QWebEngineUrlScheme::registerScheme(scheme);
    QApplication app(argc, argv);

    // The application owns the profile, and `window`, declared later, is destroyed first together
    // with its view and page. That order is needed, since a page must not outlive its profile.
    auto* profile = new QWebEngineProfile(QStringLiteral("mic-harness"), &app);
    // Set before record_path below is given the profile.
    profile->setPersistentStoragePath(QString::fromLocal8Bit(argv[1]));
    profile->installUrlSchemeHandler("qox", new PageHandler(&app));

    QWidget window;
    window.setObjectName("main");
    window.resize(640, 480);
    auto* view = new QWebEngineView(&window);
    auto* lay = new QVBoxLayout(&window);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->addWidget(view);
    // The page has to be in place before the bridge and the grant are handed the view and its
    // page.
    view->setPage(new QWebEnginePage(profile, view));

    qox::app::CommandHandler handler(2);
    const QUrl page_url(argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("qox://localhost/"));
    qox::bridge::BridgeOptions options;
    options.local_origin = page_url;
    // The lambda holds `handler` by reference, so the handler is declared first and outlives the
    // bridge.
    qox::bridge::Bridge bridge(&window, view, [&](qox::app::Call c, qox::app::Reply r) {
        handler.dispatch(std::move(c), std::move(r));
    }, options);
    qox::mic_permission::QtMicGrant grant(qox::mic_permission::record_path(*profile));
    grant.attach(&window, view->page());
    qox::app::add_mic_commands(handler, grant);

    // Loaded last, so the commands and the grant are ready before page script can call them.
    view->load(page_url);
    QTimer::singleShot(100, [&] { window.show(); });
    return app.exec();
}
