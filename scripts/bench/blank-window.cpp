// The start-up floor qox is compared with: a bare Qt WebEngine window loading a blank qox:// page
// from a scheme handler, with nothing else of the program (no profile on disk, bridge or assets).
#include <QApplication>
#include <QBuffer>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

namespace {
class BlankPage : public QWebEngineUrlSchemeHandler {
 public:
  void requestStarted(QWebEngineUrlRequestJob* job) override {
    auto* body = new QBuffer(job);
    // One word of text, so that the page has a first contentful paint to compare with.
    body->setData("<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\"><title>Qox</title></head>"
                  "<body style=\"background:#161616;color:#eee\"><p>Qox</p></body></html>");
    body->open(QIODevice::ReadOnly);
    job->reply("text/html", body);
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
  BlankPage handler;
  QWebEngineProfile::defaultProfile()->installUrlSchemeHandler("qox", &handler);
  QWebEngineView view;
  view.resize(1280, 800);
  view.load(QUrl("qox://localhost/"));
  view.show();
  return app.exec();
}
