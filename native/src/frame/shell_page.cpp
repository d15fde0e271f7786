/*
 * Replaces the engine's script dialogs with the program's own and brings the page back after its
 * renderer dies. The dialogs are modal and answer the page's script directly through their return
 * values. Renderer recovery runs through a timer and last_reload_, which spaces out repeated
 * reloads.
 */
#include "frame/shell_page.h"

#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWebEngineView>
#include <cstdio>

namespace qox::frame {

namespace {

const QString kTitle = QStringLiteral("Qox");

// Asks with the given buttons; true when the first one (the yes) was taken. Escape and the window's
// close are the second.
bool ask(QWidget* parent, QMessageBox::Icon icon, const QString& text, bool with_cancel) {
  QMessageBox box(icon, kTitle, text, QMessageBox::NoButton, parent);
  QPushButton* yes = box.addButton(QStringLiteral("ОК"), QMessageBox::AcceptRole);
  // With a single button, Escape has to count as that button, since an alert has nothing to
  // refuse.
  if (with_cancel) box.setEscapeButton(box.addButton(QStringLiteral("Отмена"), QMessageBox::RejectRole));
  else box.setEscapeButton(yes);
  box.setDefaultButton(yes);
  box.exec();
  return box.clickedButton() == yes;
}

}  // namespace

ShellPage::ShellPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
  connect(this, &QWebEnginePage::renderProcessTerminated, this, &ShellPage::on_renderer_ended);
}

void ShellPage::javaScriptAlert(const QUrl&, const QString& text) {
  ask(QWebEngineView::forPage(this), QMessageBox::Information, text, false);
}

bool ShellPage::javaScriptConfirm(const QUrl&, const QString& text) {
  return ask(QWebEngineView::forPage(this), QMessageBox::Question, text, true);
}

bool ShellPage::javaScriptPrompt(const QUrl&, const QString& text, const QString& value, QString* result) {
  QInputDialog dialog(QWebEngineView::forPage(this));
  dialog.setWindowTitle(kTitle);
  dialog.setLabelText(text);
  dialog.setTextValue(value);
  dialog.setOkButtonText(QStringLiteral("ОК"));
  dialog.setCancelButtonText(QStringLiteral("Отмена"));
  // On cancel, result is left untouched and false tells the engine that there was no answer.
  if (dialog.exec() != QDialog::Accepted) return false;
  if (result) *result = dialog.textValue();
  return true;
}

void ShellPage::on_renderer_ended(RenderProcessTerminationStatus status, int code) {
  if (status == NormalTerminationStatus) return;
  std::fprintf(stderr, "[frame] the page's renderer ended (status %d, code %d): the page is loaded again\n", int(status), code);
  const QDateTime now = QDateTime::currentDateTimeUtc();
  const qint64 since = last_reload_.isValid() ? last_reload_.msecsTo(now) : -1;
  // The first failure reloads without a pause. If the renderer ends 3 seconds after a reload, the
  // next waits a full 10 seconds, not the remaining 7. A negative difference, as after the clock
  // was set back, also means no pause.
  const int wait = since >= 0 && since < 10000 ? 10000 : 0;
  // The time is recorded when the reload happens, not when it is scheduled. With this as context,
  // the timer does nothing once the page is destroyed.
  QTimer::singleShot(wait, this, [this] {
    last_reload_ = QDateTime::currentDateTimeUtc();
    triggerAction(QWebEnginePage::Reload);
  });
}

}  // namespace qox::frame
