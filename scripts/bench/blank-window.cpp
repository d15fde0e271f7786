// The start-up floor qox is compared with: a bare Qt WebEngine window loading a blank qox:// page
// from a scheme handler, with nothing else of the program (no profile on disk, bridge or assets).
#include <QApplication>
#include <QBuffer>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

// the same start-up marks as qox (QOX_TRACE_START=1), for a phase by phase comparison
#include "../../native/src/frame/start_trace.h"
#include "frame/graphics.h"

using qox::frame::start_mark;

namespace {
class BlankPage : public QWebEngineUrlSchemeHandler {
 public:
  void requestStarted(QWebEngineUrlRequestJob* job) override {
    start_mark("document-asked");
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
  qox::frame::start_mark_exec();
  start_mark("run");
  QWebEngineUrlScheme scheme("qox");
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalAccessAllowed |
                  QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
  qox::frame::choose_scene_graph_backend();
  QApplication app(argc, argv);
  start_mark("application");
  BlankPage handler;
  QWebEngineProfile::defaultProfile()->installUrlSchemeHandler("qox", &handler);
  start_mark("profile");
  QWebEngineView view;
  start_mark("view");
  view.resize(1280, 800);
  view.load(QUrl("qox://localhost/"));
  start_mark("load");
  QObject::connect(view.page(), &QWebEnginePage::loadStarted, [] { start_mark("load-started"); });
  QObject::connect(view.page(), &QWebEnginePage::loadFinished, [](bool ok) { start_mark(ok ? "load-finished" : "load-failed"); });
  view.show();
  start_mark("shown");
  QTimer::singleShot(0, [] { start_mark("loop"); });
  return app.exec();
}
