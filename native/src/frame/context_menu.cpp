#include "frame/context_menu.h"

#include <QAction>
#include <QMenu>
#include <QWebEnginePage>
#include <QWebEngineView>

namespace qox::frame {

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
  for (auto a : kBrowserOnly)
    if (QAction* act = page.action(a)) menu.removeAction(act);
  // No separator first, last or twice in a row.
  QAction* previous = nullptr;
  for (QAction* act : menu.actions()) {
    if (act->isSeparator() && (!previous || previous->isSeparator())) {
      menu.removeAction(act);
      continue;
    }
    previous = act;
  }
  if (previous && previous->isSeparator()) menu.removeAction(previous);
  return !menu.actions().isEmpty();
}

void install_context_menu(QWebEngineView* view) {
  view->setContextMenuPolicy(Qt::CustomContextMenu);
  QObject::connect(view, &QWidget::customContextMenuRequested, view, [view](const QPoint& pos) {
    QMenu* menu = view->createStandardContextMenu();
    if (!menu) return;
    if (!prune_context_menu(*menu, *view->page())) {
      delete menu;
      return;
    }
    menu->setAttribute(Qt::WA_DeleteOnClose, true);
    menu->popup(view->mapToGlobal(pos));
  });
}

}  // namespace qox::frame
