// An X drag source for the desktop flows: a small window that starts a file drag (XDND, as a file
// manager does) when the mouse is pressed on it, so the drop reaches qox through its window.
//   desktop-drag-source <file>   prints "ready" once shown, "dropped <action>" when the drag ends
#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QUrl>
#include <QWidget>
#include <cstdio>

class Source : public QWidget {
 public:
  explicit Source(QString path) : path_(std::move(path)) {}

 protected:
  void mousePressEvent(QMouseEvent*) override {
    auto* data = new QMimeData;
    data->setUrls({QUrl::fromLocalFile(path_)});
    auto* drag = new QDrag(this);
    drag->setMimeData(data);
    // 0 = refused; 1 = copied
    const Qt::DropAction action = drag->exec(Qt::CopyAction);
    std::printf("dropped %d\n", int(action));
    std::fflush(stdout);
  }

 private:
  QString path_;
};

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: desktop-drag-source <file>\n");
    return 2;
  }
  Source w(QString::fromLocal8Bit(argv[1]));
  w.setWindowTitle("drag-source");
  w.setGeometry(20, 20, 120, 120);
  w.show();
  std::printf("ready\n");
  std::fflush(stdout);
  return app.exec();
}
