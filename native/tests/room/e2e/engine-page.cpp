// The desktop shell's web engine (Qt WebEngine) with nothing else: opens the page given on the command
// line, so the media drivers can run the probe page in the engine qox ships (over the debugging port).
#include <QApplication>
#include <QWebEnginePage>
#include <QWebEngineView>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) return 2;
  QWebEngineView view;
  QObject::connect(view.page(), &QWebEnginePage::featurePermissionRequested, view.page(),
                   [&view](const QUrl& origin, QWebEnginePage::Feature f) {
                     view.page()->setFeaturePermission(origin, f, QWebEnginePage::PermissionGrantedByUser);
                   });
  view.resize(800, 600);
  view.load(QUrl(QString::fromLocal8Bit(argv[1])));
  view.show();
  return app.exec();
}
