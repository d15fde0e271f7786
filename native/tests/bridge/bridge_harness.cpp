// A frameless window with a web view and the bridge attached, serving one blank page from
// qox://localhost/, for driving the bridge over the remote-debugging port without the whole client.
#include "app/dispatch.h"
#include "bridge/bridge.h"

#include <QApplication>
#include <QBuffer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>
#include <QVBoxLayout>
#include <QTimer>

namespace {
class PageHandler : public QWebEngineUrlSchemeHandler {
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override {
        auto* buf = new QBuffer(job);
        buf->setData("<!doctype html><html><head><title>harness</title></head>"
                     "<body style='margin:0;background:#223'>harness</body></html>");
        job->reply("text/html", buf);
    }
};
}  // namespace

int main(int argc, char** argv) {
    QWebEngineUrlScheme scheme("qox");
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalAccessAllowed |
                    QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
    QApplication app(argc, argv);
    QApplication::setApplicationVersion("9.8.7");

    qox::app::CommandHandler handler(2);
    handler.add("screen_stats", [](const nlohmann::json&) { return qox::app::Outcome::success(nullptr); });
    handler.add("screen_monitors", [](const nlohmann::json&) {
        return qox::app::Outcome::success(nlohmann::json::array({{{"id", "1"}}}));
    });

    QWidget window;
    window.setObjectName("main");
    window.setWindowFlag(Qt::FramelessWindowHint, true);
    window.setMinimumSize(400, 300);
    window.resize(800, 600);
    auto* view = new QWebEngineView(&window);
    auto* lay = new QVBoxLayout(&window);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->addWidget(view);
    auto* profile = new QWebEngineProfile(&app);
    profile->installUrlSchemeHandler("qox", new PageHandler(&app));
    view->setPage(new QWebEnginePage(profile, view));

    // the page's first paints, counted in the window title for the script to read
    int paints = 0;
    qox::bridge::BridgeOptions options;
    options.painted = [&] { window.setWindowTitle(QStringLiteral("harness painted %1").arg(++paints)); };
    qox::bridge::Bridge bridge(&window, view, [&](qox::app::Call c, qox::app::Reply r) {
        handler.dispatch(std::move(c), std::move(r));
    }, options);
    auto send_event = bridge.emitter();
    // A native event a test can wait for: sent every second from a worker-like timer.
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { send_event("spotify://auth", "code=x&state=y"); });
    tick.start(1000);

    view->load(QUrl("qox://localhost/"));
    QTimer::singleShot(200, [&] { window.show(); });
    return app.exec();
}
