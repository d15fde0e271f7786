#pragma once
// The page's context menu: the engine's own, without what a browser offers and a desktop program
// does not (going back and forward, reloading, the page source, saving or opening new windows).
#include <QString>

class QMenu;
class QWebEnginePage;
class QWebEngineView;

namespace qox::frame {

// The Russian title of an engine action (QWebEnginePage::WebAction); empty for an unknown one.
QString russian_action_text(int action);

// Takes the browser-only actions out of a standard menu of page, tidies its separators and titles
// what is left in Russian; true when anything is left to show.
bool prune_context_menu(QMenu& menu, QWebEnginePage& page);

// Shows the pruned menu on the view's context-menu requests.
void install_context_menu(QWebEngineView* view);

}  // namespace qox::frame
