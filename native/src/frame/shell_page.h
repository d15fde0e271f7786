#pragma once
#include <QDateTime>
#include <QWebEnginePage>

namespace qox::frame {

// The main window's page: the page's alert, confirm and prompt asked in Russian under the program's
// name (the engine's own boxes are in English and titled with the page's internal address), and a
// page whose renderer ended (crashed, killed) loaded again instead of leaving the window blank.
class ShellPage : public QWebEnginePage {
  Q_OBJECT
 public:
  ShellPage(QWebEngineProfile* profile, QObject* parent);

 protected:
  void javaScriptAlert(const QUrl& origin, const QString& text) override;
  bool javaScriptConfirm(const QUrl& origin, const QString& text) override;
  bool javaScriptPrompt(const QUrl& origin, const QString& text, const QString& value, QString* result) override;

 private:
  void on_renderer_ended(RenderProcessTerminationStatus status, int code);
  // a renderer that ends again right after a reload is given a pause, not a tight loop of reloads
  QDateTime last_reload_;
};

}  // namespace qox::frame
