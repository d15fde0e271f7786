/*
 * Replaces the web view's default context menu with a trimmed one in Russian. On each request
 * install_context_menu has the engine build its standard menu, passes it through
 * prune_context_menu, and shows it only if something is left. Pruning removes browser commands
 * first, then stray separators, and last renames what remains through russian_action_text.
 */
#include "frame/context_menu.h"

#include <QAction>
#include <QMenu>
#include <QWebEnginePage>
#include <QWebEngineView>

namespace qox::frame {

// Maps an engine action number to its menu title; a number without a case gives a null string.
// prune_context_menu sets whatever comes back, so an action that may stay in the menu needs a case
// here.
QString russian_action_text(int action) {
  switch (QWebEnginePage::WebAction(action)) {
    case QWebEnginePage::Back: return QStringLiteral("Назад");
    case QWebEnginePage::Forward: return QStringLiteral("Вперёд");
    case QWebEnginePage::Stop: return QStringLiteral("Остановить");
    case QWebEnginePage::Reload: return QStringLiteral("Перезагрузить");
    case QWebEnginePage::ReloadAndBypassCache: return QStringLiteral("Перезагрузить без кэша");
    case QWebEnginePage::Cut: return QStringLiteral("Вырезать");
    case QWebEnginePage::Copy: return QStringLiteral("Копировать");
    case QWebEnginePage::Paste: return QStringLiteral("Вставить");
    case QWebEnginePage::Undo: return QStringLiteral("Отменить");
    case QWebEnginePage::Redo: return QStringLiteral("Повторить");
    case QWebEnginePage::SelectAll: return QStringLiteral("Выделить всё");
    case QWebEnginePage::PasteAndMatchStyle: return QStringLiteral("Вставить без форматирования");
    case QWebEnginePage::OpenLinkInThisWindow: return QStringLiteral("Открыть ссылку здесь");
    case QWebEnginePage::OpenLinkInNewWindow: return QStringLiteral("Открыть ссылку в новом окне");
    case QWebEnginePage::OpenLinkInNewTab: return QStringLiteral("Открыть ссылку в новой вкладке");
    case QWebEnginePage::OpenLinkInNewBackgroundTab: return QStringLiteral("Открыть ссылку в фоновой вкладке");
    case QWebEnginePage::CopyLinkToClipboard: return QStringLiteral("Копировать адрес ссылки");
    case QWebEnginePage::DownloadLinkToDisk: return QStringLiteral("Скачать по ссылке");
    case QWebEnginePage::CopyImageToClipboard: return QStringLiteral("Копировать изображение");
    case QWebEnginePage::CopyImageUrlToClipboard: return QStringLiteral("Копировать адрес изображения");
    case QWebEnginePage::DownloadImageToDisk: return QStringLiteral("Скачать изображение");
    case QWebEnginePage::CopyMediaUrlToClipboard: return QStringLiteral("Копировать адрес медиафайла");
    case QWebEnginePage::ToggleMediaControls: return QStringLiteral("Элементы управления");
    case QWebEnginePage::ToggleMediaLoop: return QStringLiteral("Повторять");
    case QWebEnginePage::ToggleMediaPlayPause: return QStringLiteral("Воспроизведение / пауза");
    case QWebEnginePage::ToggleMediaMute: return QStringLiteral("Звук вкл. / выкл.");
    case QWebEnginePage::DownloadMediaToDisk: return QStringLiteral("Скачать медиафайл");
    case QWebEnginePage::InspectElement: return QStringLiteral("Просмотреть код элемента");
    case QWebEnginePage::ExitFullScreen: return QStringLiteral("Выйти из полноэкранного режима");
    case QWebEnginePage::RequestClose: return QStringLiteral("Закрыть");
    case QWebEnginePage::Unselect: return QStringLiteral("Снять выделение");
    case QWebEnginePage::SavePage: return QStringLiteral("Сохранить страницу");
    case QWebEnginePage::ViewSource: return QStringLiteral("Исходный код страницы");
    case QWebEnginePage::ToggleBold: return QStringLiteral("Полужирный");
    case QWebEnginePage::ToggleItalic: return QStringLiteral("Курсив");
    case QWebEnginePage::ToggleUnderline: return QStringLiteral("Подчёркнутый");
    case QWebEnginePage::ToggleStrikethrough: return QStringLiteral("Зачёркнутый");
    case QWebEnginePage::AlignLeft: return QStringLiteral("По левому краю");
    case QWebEnginePage::AlignCenter: return QStringLiteral("По центру");
    case QWebEnginePage::AlignRight: return QStringLiteral("По правому краю");
    case QWebEnginePage::AlignJustified: return QStringLiteral("По ширине");
    case QWebEnginePage::Indent: return QStringLiteral("Увеличить отступ");
    case QWebEnginePage::Outdent: return QStringLiteral("Уменьшить отступ");
    case QWebEnginePage::InsertOrderedList: return QStringLiteral("Нумерованный список");
    case QWebEnginePage::InsertUnorderedList: return QStringLiteral("Маркированный список");
    default: return {};
  }
}

// Changes the menu in place and returns whether any action is left. The steps depend on their
// order: removing commands can leave separators side by side or at the edges, so separators are
// tidied only afterwards.
bool prune_context_menu(QMenu& menu, QWebEnginePage& page) {
  // A reload starts the page over behind the program's back (its shortcuts, calls and sessions).
  static const QWebEnginePage::WebAction kBrowserOnly[] = {
      QWebEnginePage::Back,          QWebEnginePage::Forward,
      QWebEnginePage::Stop,          QWebEnginePage::Reload,
      QWebEnginePage::ReloadAndBypassCache, QWebEnginePage::ViewSource,
      QWebEnginePage::SavePage,      QWebEnginePage::OpenLinkInThisWindow,
      QWebEnginePage::OpenLinkInNewWindow, QWebEnginePage::OpenLinkInNewTab,
      QWebEnginePage::OpenLinkInNewBackgroundTab, QWebEnginePage::InspectElement,
  };
  // page.action gives the page's own action object, so entries are found by identity and not by
  // title. removeAction only takes the action out of the menu without deleting it, and does
  // nothing if the menu does not hold it.
  for (auto a : kBrowserOnly)
    if (QAction* act = page.action(a)) menu.removeAction(act);
  // No separator first, last or twice in a row.
  QAction* previous = nullptr;
  // actions() returns a list by value, so removing from the menu does not disturb the loop.
  for (QAction* act : menu.actions()) {
    // previous is the last action kept, and null until one is. If Back and Reload are gone from
    // "Back, separator, Reload, separator, Copy", both separators are met while previous is null
    // and are dropped, leaving only Copy.
    if (act->isSeparator() && (!previous || previous->isSeparator())) {
      menu.removeAction(act);
      continue;
    }
    previous = act;
  }
  // The loop cannot know that a separator is the last entry. At most one can be left at the end,
  // because doubled ones are already gone.
  if (previous && previous->isSeparator()) menu.removeAction(previous);
  // The engine titles its actions in English; the interface is Russian.
  for (int a = 0; a < QWebEnginePage::WebActionCount; ++a) {
    // The loop covers the engine's whole action range but renames only what the menu still holds.
    // The actions belong to the page, so a new title outlasts this menu.
    QAction* act = page.action(QWebEnginePage::WebAction(a));
    if (act && menu.actions().contains(act)) act->setText(russian_action_text(a));
  }
  // A menu that held nothing but separators is empty by now, so false also covers that case.
  return !menu.actions().isEmpty();
}

void install_context_menu(QWebEngineView* view) {
  // With this policy Qt emits customContextMenuRequested instead of showing a menu of its own;
  // without it the handler below would not run.
  view->setContextMenuPolicy(Qt::CustomContextMenu);
  // The view is also the context object of the connection, so the handler is disconnected when the
  // view is destroyed and the captured pointer stays valid.
  QObject::connect(view, &QWidget::customContextMenuRequested, view, [view](const QPoint& pos) {
    QMenu* menu = view->createStandardContextMenu();
    if (!menu) return;
    // An empty menu is deleted here, since it is never shown and so would not reach the
    // delete-on-close path below.
    if (!prune_context_menu(*menu, *view->page())) {
      delete menu;
      return;
    }
    // popup returns at once while the menu is still open, so the menu must live on the heap and
    // delete itself when it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose, true);
    // The signal gives the position in the view's coordinates, but popup expects screen
    // coordinates.
    menu->popup(view->mapToGlobal(pos));
  });
}

}  // namespace qox::frame
