#pragma once
// The page's one way into native code. Every call is checked against the grant table and the page's
// origin before anything runs; own commands go to the command handler, frame commands (window,
// global shortcuts, opener, app) are served here on the main thread.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/dispatch.h"

class QWidget;
class QWebEngineView;
class QWebEnginePage;
class QWebChannel;

namespace qox::platform::x11keys {
class GlobalKeys;
}

namespace qox::bridge {

// Hands an own command to the command handler (CommandHandler::dispatch); the reply may come from
// any thread.
using CommandSink = std::function<void(app::Call, app::Reply)>;

// A plugin served outside the bridge ("updater"): takes the command and answers later through the
// reply (from the main thread), or returns false when the command is not one of its own.
using PluginHandler = std::function<bool(const std::string& cmd, const app::Json& args, app::Reply reply)>;

struct BridgeOptions {
    QString window_label = "main";
    QUrl local_origin = QUrl("qox://localhost/");  // pages of this origin only get grants
    QString identifier;                             // answered by plugin:app|identifier
    int resize_border = 6;                          // px of the frameless window's edges that resize
    std::function<void()> hide_window;              // plugin:window|hide; the window's own hide() when unset
    std::function<void()> painted;                  // each document's first contentful paint, on the main thread
    // plugin:opener|reveal_item_in_dir: shows the file in the file manager; false when the path is
    // not one the page may reveal (refused when unset)
    std::function<bool(const QString& path)> reveal_item;
};

// The object the page sees as `qox` on the web channel.
class BridgeObject : public QObject {
    Q_OBJECT
public:
    using Invoke = std::function<void(int id, const QString& cmd, const QString& args)>;
    explicit BridgeObject(Invoke f, QObject* parent) : QObject(parent), invoke_(std::move(f)) {}
    Q_INVOKABLE void invoke(int id, const QString& cmd, const QString& argsJson) { invoke_(id, cmd, argsJson); }
    // Sent by the boot code of every new document before its first call: whatever an earlier
    // document of the window registered (a reload) is released.
    Q_INVOKABLE void pageBooted() {
        if (booted) booted();
    }
    // Sent by the boot code once the document's first contentful paint is on screen.
    Q_INVOKABLE void pagePainted() {
        if (painted) painted();
    }
    std::function<void()> booted;
    std::function<void()> painted;

signals:
    void answer(int id, bool ok, const QString& json);
    void event(const QString& name, const QString& json);
    void channelMessage(int channel, const QString& json);

private:
    Invoke invoke_;
};

class Bridge : public QObject {
    Q_OBJECT
public:
    // window: the top-level window showing view. Installs the channel, the page script, the
    // navigation guard and the edge-resize filter.
    Bridge(QWidget* window, QWebEngineView* view, CommandSink commands, BridgeOptions options = {});
    ~Bridge() override;

    // Sends a native event to the page ("screen://ended", "spotify://auth"). Any thread.
    void emit_event(const std::string& name, const app::Json& payload);
    app::Emit emitter();
    // A state of the shell the page reads whenever it looks ("qox://state/tray"): kept, sent now and
    // again to every new document; a listener that comes late gets the last one at once. Main thread.
    void publish_state(const std::string& name, const app::Json& payload);

    // Routes "plugin:<name>|…" calls to handler (after the grant check).
    void add_plugin(const std::string& name, PluginHandler handler);
    // Sends a message to a channel the page passed as an argument. Any thread.
    std::function<void(int channel, const app::Json& message)> channel_sender();

    bool is_local_origin(const QUrl& url) const;

protected:
    bool eventFilter(QObject* obj, QEvent* ev) override;

private:
    void on_invoke(int id, const QString& cmd, const QString& args);
    void reply(int id, const app::Outcome& o);
    app::Outcome window_command(const std::string& cmd, const app::Json& args, bool& known);
    app::Outcome shortcut_command(const std::string& cmd, const app::Json& args, bool& known);
    void release_shortcuts();
    // The key service, opened on first use; nullptr (and *err) when X is unreachable.
    platform::x11keys::GlobalKeys* keys(std::string& err);
    app::Outcome record_start(const std::string& full, const app::Json& args);
    app::Outcome opener_command(const std::string& cmd, const app::Json& args, bool& known);
    app::Outcome app_command(const std::string& cmd, bool& known);
    Qt::Edges edges_at(const QPoint& window_pos) const;

    QPointer<QWidget> window_;
    QPointer<QWebEngineView> view_;
    CommandSink commands_;
    BridgeOptions opt_;
    QWebChannel* channel_ = nullptr;
    BridgeObject* object_ = nullptr;

    struct Shortcut {
        int grab_id;
        int channel;
    };
    std::map<std::string, PluginHandler> plugins_;
    std::map<std::string, app::Json> states_;
    std::unique_ptr<platform::x11keys::GlobalKeys> keys_;
    std::map<std::string, Shortcut> shortcuts_;  // by accelerator text
    int next_grab_ = 1;
    bool edge_cursor_ = false;
};

}  // namespace qox::bridge
