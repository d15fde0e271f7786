/*
 * Connects the web page to native code over a web channel. A call enters through on_invoke, which
 * checks the grant, the nesting depth and the JSON in that order, then hands it to a registered
 * plugin, to one of the built-in window, shortcut, opener and app handlers, or to the command
 * sink. Built-in handlers answer directly, while answers and events that may start on other
 * threads are queued to the thread of object_. Shortcuts and a running key capture belong to the
 * current document and are dropped when the next one boots, whereas published states are kept and
 * sent again.
 */
#include "bridge/bridge.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QMouseEvent>
#include <QWebChannel>
#include <QWebEngineNavigationRequest>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <QWidget>
#include <QWindow>

#include "bridge/boot_js.h"
#include "config/permissions.h"
#include "platform/x11keys/global_keys.h"

namespace qox::bridge {
namespace {

using app::Json;
using app::Outcome;

constexpr const char* kResizedEvent = "qox://window-resized";

QString to_qstring(const Json& j) { return QString::fromStdString(j.dump()); }

std::string origin_of(const QUrl& u) {
    std::string o = u.scheme().toLower().toStdString() + "://" + u.host().toLower().toStdString();
    if (u.port() != -1) o += ":" + std::to_string(u.port());
    return o;
}

// Reads an argument of a frame command; error text in the same form the command handler uses.
template <class T>
std::optional<T> arg(const std::string& cmd, const Json& args, const char* key, const char* want,
                     std::string& err) {
    // Arguments that are not an object take the same path as an absent key, so the caller gets an
    // error text instead of an exception.
    auto it = args.is_object() ? args.find(key) : args.end();
    if (it == args.end()) {
        err = app::arg_error_text(cmd, key, "command " + cmd + " missing required key " + key);
        return std::nullopt;
    }
    try {
        // The JSON library throws on a type mismatch; that becomes an error text here and does not
        // leave the handler.
        return it->get<T>();
    } catch (const std::exception&) {
        err = app::arg_error_text(cmd, key, std::string("invalid type: expected ") + want);
        return std::nullopt;
    }
}

}  // namespace

Bridge::Bridge(QWidget* window, QWebEngineView* view, CommandSink commands, BridgeOptions options)
    : QObject(window), window_(window), view_(view), commands_(std::move(commands)), opt_(std::move(options)) {
    QWebEnginePage* page = view->page();
    object_ = new BridgeObject([this](int id, const QString& c, const QString& a) { on_invoke(id, c, a); }, this);
    // The old document's shortcuts go first, then the kept states are sent, so a reloaded page
    // starts without earlier grabs but with the current states.
    object_->booted = [this] {
        release_shortcuts();
        for (const auto& [name, payload] : states_) emit_event(name, payload);
    };
    object_->painted = [this] {
        if (opt_.painted) opt_.painted();
    };
    channel_ = new QWebChannel(this);
    // The object is registered before the page gets the channel, because a client learns the
    // published objects when it connects.
    channel_->registerObject(QStringLiteral("qox"), object_);
    page->setWebChannel(channel_);

    // Qt's client library plus our boot code, before any page script runs, main frame only.
    QFile lib(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    QString src;
    if (lib.open(QIODevice::ReadOnly)) src = QString::fromUtf8(lib.readAll());
    src += QStringLiteral("\n") + QString::fromUtf8(kBootJs);
    QWebEngineScript script;
    script.setName(QStringLiteral("qox-bridge"));
    script.setSourceCode(src);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    page->scripts().insert(script);

    // The bridge survives a top-level navigation, so the window never leaves its own origin;
    // a followed link to the web opens in the system browser instead.
    connect(page, &QWebEnginePage::navigationRequested, this, [this](QWebEngineNavigationRequest& req) {
        // Subframes may load other origins: they do not get the script, and the caller check in
        // on_invoke looks at the main page's address.
        if (!req.isMainFrame() || is_local_origin(req.url())) return;
        req.reject();
        // Only a clicked link may reach the system browser. A redirect or a navigation started by
        // script is just refused, so a page cannot open browser windows that way.
        if (req.navigationType() == QWebEngineNavigationRequest::LinkClickedNavigation &&
            config::opener_url_allowed(req.url().toString(QUrl::FullyEncoded).toStdString()))
            QDesktopServices::openUrl(req.url());
    });

    window->installEventFilter(this);
    // This filter sees the events of every object in the application, so eventFilter has to sort
    // out foreign ones itself.
    qApp->installEventFilter(this);  // mouse events of the view's render widget, for edge resizing
}

Bridge::~Bridge() {
    // The application object may already be gone when the bridge is destroyed during shutdown.
    if (qApp) qApp->removeEventFilter(this);
}

bool Bridge::is_local_origin(const QUrl& url) const {
    return url.isValid() && origin_of(url) == origin_of(opt_.local_origin);
}

app::Emit Bridge::emitter() {
    // The returned function can be kept longer than the bridge; once the bridge is destroyed,
    // calling it does nothing.
    QPointer<Bridge> self(this);
    return [self](const std::string& name, const Json& payload) {
        if (self) self->emit_event(name, payload);
    };
}

void Bridge::add_plugin(const std::string& name, PluginHandler handler) { plugins_[name] = std::move(handler); }

std::function<void(int, const Json&)> Bridge::channel_sender() {
    QPointer<BridgeObject> obj(object_);
    return [obj](int channel, const Json& message) {
        // Converted to text before queuing, so the queued step does not depend on the caller's
        // message still existing.
        QString m = to_qstring(message);
        QMetaObject::invokeMethod(
            obj, [obj, channel, m] { if (obj) emit obj->channelMessage(channel, m); }, Qt::QueuedConnection);
    };
}

// Delivery is queued even when the caller is already on the main thread, so the page hears the
// event after the current handler has returned.
void Bridge::emit_event(const std::string& name, const Json& payload) {
    QString n = QString::fromStdString(name), p = to_qstring(payload);
    QPointer<BridgeObject> obj(object_);
    QMetaObject::invokeMethod(
        object_, [obj, n, p] { if (obj) emit obj->event(n, p); }, Qt::QueuedConnection);
}

void Bridge::publish_state(const std::string& name, const Json& payload) {
    auto it = states_.find(name);
    // Publishing an equal value again sends nothing, so callers may publish on every refresh
    // without flooding the page.
    if (it != states_.end() && it->second == payload) return;
    // Stored before it is sent, so a document that boots later still receives it from the booted
    // callback.
    states_[name] = payload;
    emit_event(name, payload);
}

// Emits at once without queuing, so it may be called only on the bridge's own thread. Answers that
// can come later or from elsewhere use the queued form in on_invoke.
void Bridge::reply(int id, const Outcome& o) {
    emit object_->answer(id, o.ok, to_qstring(o.value));
}

void Bridge::on_invoke(int id, const QString& qcmd, const QString& qargs) {
    const std::string cmd = qcmd.toStdString();
    // The slot gets no caller: the page's current URL is who is calling.
    config::CallSite site{opt_.window_label.toStdString(), view_ && is_local_origin(view_->page()->url())};
    // The grant is checked before the arguments are looked at, so a refused caller does not get
    // its text parsed.
    if (auto refused = config::check_command(cmd, site)) {
        reply(id, Outcome::failure(*refused));
        return;
    }

    const std::string text = qargs.toStdString();
    // Depth is checked on the raw text because parsing already builds the nested value.
    if (auto deep = app::payload_depth_error(cmd, text)) {
        reply(id, Outcome::failure(*deep));
        return;
    }
    // Text that is not valid JSON leaves this empty. The command sink receives it empty and can
    // tell that from an empty object, while plugins get an empty object in its place.
    std::optional<Json> args;
    Json parsed = Json::parse(text, nullptr, false);
    if (!parsed.is_discarded()) args = std::move(parsed);

    if (cmd.rfind("plugin:", 0) == 0) {
        // For "plugin:window|hide" the bar is at 13, so the plugin is the 6 characters from 7,
        // "window", and the name is "hide". Without a bar the rest is the plugin and the name is
        // empty, which no built-in handler knows.
        const auto bar = cmd.find('|');
        const std::string plugin = cmd.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
        const std::string name = bar == std::string::npos ? "" : cmd.substr(bar + 1);
        const Json a = args ? *args : Json::object();
        // Registered plugins are looked up before the built-in ones, so one added as "window"
        // would replace the handler below.
        if (auto h = plugins_.find(plugin); h != plugins_.end()) {
            QPointer<BridgeObject> obj(object_);
            // The handler may keep this and answer long after on_invoke has returned. It holds a
            // guarded pointer, so an answer that runs after the object is gone is dropped.
            auto answer = [obj, id](Outcome o) {
                QString json = to_qstring(o.value);
                bool ok = o.ok;
                QMetaObject::invokeMethod(
                    obj, [obj, id, ok, json] { if (obj) emit obj->answer(id, ok, json); }, Qt::QueuedConnection);
            };
            // False means the handler has not answered and will not, so the answer is given here.
            // A handler that returned false and also answered would send two answers for one id.
            if (!h->second(name, a, answer)) reply(id, Outcome::failure(app::not_found_text(cmd)));
            return;
        }
        // Stays false when no branch matches the plugin, which then gets the same not-found answer
        // as an unknown command name.
        bool known = false;
        Outcome o;
        if (plugin == "window") o = window_command(name, a, known);
        else if (plugin == "global-shortcut") o = shortcut_command(name, a, known);
        else if (plugin == "opener") o = opener_command(name, a, known);
        else if (plugin == "app") o = app_command(name, known);
        // granted but unused by the program: answered like a name nobody knows
        reply(id, known ? o : Outcome::failure(app::not_found_text(cmd)));
        return;
    }

    QPointer<BridgeObject> obj(object_);
    // The id travels with the reply, so commands may finish in a different order from the one they
    // were called in.
    commands_(app::Call{cmd, std::move(args)}, [obj, id](Outcome o) {
        QString json = to_qstring(o.value);
        bool ok = o.ok;
        QMetaObject::invokeMethod(
            obj, [obj, id, ok, json] { if (obj) emit obj->answer(id, ok, json); }, Qt::QueuedConnection);
    });
}

// Sets known to false only in the last branch; a command that failed is still known, so its own
// error reaches the page. Commands that just act fall through to the empty success at the end,
// while queries return their value directly.
Outcome Bridge::window_command(const std::string& cmd, const Json& args, bool& known) {
    known = true;
    QWidget* w = window_;
    if (!w) return Outcome::failure("нет главного окна");
    if (cmd == "minimize") w->showMinimized();
    else if (cmd == "maximize") w->showMaximized();
    else if (cmd == "unmaximize") { if (w->isMaximized()) w->showNormal(); }
    else if (cmd == "toggle_maximize" || cmd == "internal_toggle_maximize") {
        if (w->isMaximized()) w->showNormal();
        else w->showMaximized();
    } else if (cmd == "hide") {
        // The callback replaces the plain hide entirely, so it must hide the window itself.
        if (opt_.hide_window) opt_.hide_window();
        else w->hide();
    }
    else if (cmd == "is_maximized") return Outcome::success(w->isMaximized());
    else if (cmd == "is_fullscreen") return Outcome::success(w->isFullScreen());
    else if (cmd == "is_minimized") return Outcome::success(w->isMinimized());
    else if (cmd == "is_visible") return Outcome::success(w->isVisible());
    else if (cmd == "is_focused") return Outcome::success(w->isActiveWindow());
    else if (cmd == "set_fullscreen") {
        std::string err;
        auto on = arg<bool>("plugin:window|set_fullscreen", args, "value", "a boolean", err);
        if (!on) return Outcome::failure(err);
        if (*on) w->showFullScreen();
        else if (w->isFullScreen()) w->showNormal();
    } else if (cmd == "start_dragging") {
        // The native window exists only once the widget has been created on screen. From here the
        // window manager moves the window, and it may decline.
        QWindow* h = w->windowHandle();
        if (!h || !h->startSystemMove()) return Outcome::failure("start_dragging: the window manager refused the move");
    } else if (cmd == "inner_size" || cmd == "outer_size") {
        // Qt measures in logical pixels and the page is told device pixels: a width of 1001 at a
        // ratio of 1.25 gives 1251.25, cut to 1251. The outer size includes the window manager's
        // frame.
        const qreal r = w->devicePixelRatioF();
        const QSize s = cmd == "inner_size" ? w->size() : w->frameGeometry().size();
        return Outcome::success(Json{{"width", int(s.width() * r)}, {"height", int(s.height() * r)}});
    } else if (cmd == "title") return Outcome::success(w->windowTitle().toStdString());
    else known = false;
    return Outcome::success();
}

// Serves the registration of global shortcuts and the recording of a new one. shortcuts_ maps the
// accelerator text to its grab id and page channel, and the text is compared exactly as the page
// wrote it.
Outcome Bridge::shortcut_command(const std::string& cmd, const Json& args, bool& known) {
    known = true;
    const std::string full = "plugin:global-shortcut|" + cmd;
    std::string err;
    if (cmd == "is_registered") {
        auto s = arg<std::string>(full, args, "shortcut", "a string", err);
        if (!s) return Outcome::failure(err);
        return Outcome::success(shortcuts_.count(*s) > 0);
    }
    if (cmd == "record_start") return record_start(full, args);
    if (cmd == "record_stop") {
        // Stopping when no key service was ever opened counts as success and does not open one.
        if (keys_) keys_->stop_capture();
        return Outcome::success();
    }
    if (cmd != "register" && cmd != "unregister") {
        known = false;
        return Outcome::success();
    }
    auto list = arg<std::vector<std::string>>(full, args, "shortcuts", "a list of strings", err);
    if (!list) return Outcome::failure(err);

    if (cmd == "unregister") {
        for (const auto& s : *list) {
            auto it = shortcuts_.find(s);
            // Unknown names are skipped, so unregistering twice is harmless and the rest of the
            // list is still processed.
            if (it == shortcuts_.end()) continue;
            // The grab id is read from the entry, so the grab must be released before the entry is
            // erased.
            if (keys_) keys_->ungrab(it->second.grab_id);
            shortcuts_.erase(it);
        }
        return Outcome::success();
    }

    int channel = 0;
    auto h = args.find("handler");
    // A channel argument is an object holding an integer, such as {"__qoxChannel": 7}.
    if (h == args.end() || !h->is_object() || !h->contains("__qoxChannel") || !(*h)["__qoxChannel"].is_number_integer())
        return Outcome::failure(app::arg_error_text(full, "handler", "expected a channel"));
    channel = (*h)["__qoxChannel"].get<int>();

    // The whole list is parsed before the first grab, so a bad accelerator fails the call with
    // nothing to undo.
    std::vector<std::pair<std::string, platform::x11keys::Accelerator>> parsed;
    for (const auto& s : *list) {
        std::string why;
        auto a = platform::x11keys::parse_accelerator(s, &why);
        if (!a) return Outcome::failure("Couldn't parse shortcut: " + why);
        // A shortcut keeps its first channel; the page has to unregister it before giving it
        // another.
        if (shortcuts_.count(s)) return Outcome::failure("shortcut " + s + " is already registered");
        parsed.emplace_back(s, *a);
    }
    if (!keys(err)) return Outcome::failure("global shortcuts: " + err);
    std::vector<std::string> done;
    for (const auto& [s, a] : parsed) {
        // Ids are not reused, even after a failed grab, so a late key event cannot be taken for a
        // newer shortcut.
        int id = next_grab_++;
        if (auto e = keys_->grab(id, a)) {
            // The list is registered as a whole or not at all: if the third of three fails, the
            // first two are released and removed before the error is returned.
            for (const auto& d : done) {
                keys_->ungrab(shortcuts_[d].grab_id);
                shortcuts_.erase(d);
            }
            return Outcome::failure("Failed to register shortcut " + s + ": " + *e);
        }
        shortcuts_[s] = Shortcut{id, channel};
        done.push_back(s);
    }
    return Outcome::success();
}

platform::x11keys::GlobalKeys* Bridge::keys(std::string& err) {
    // One key service is shared by shortcuts and recording. A failed open leaves keys_ null, so
    // the next call tries again.
    if (keys_) return keys_.get();
    QPointer<BridgeObject> obj(object_);
    // The key thread reports (grab id, pressed); the page hears (accelerator, state) on its channel.
    auto* self = this;
    keys_ = platform::x11keys::GlobalKeys::open(
        nullptr,
        [obj, self](int grab_id, bool pressed) {
            // Moved to the main thread because shortcuts_ is read and changed there without a
            // lock.
            QMetaObject::invokeMethod(
                obj,
                [obj, self, grab_id, pressed] {
                    if (!obj) return;
                    for (const auto& [accel, sc] : self->shortcuts_) {
                        // The lookup happens at delivery, so a press that was queued before its
                        // shortcut was unregistered finds no entry and is dropped.
                        if (sc.grab_id != grab_id) continue;
                        Json m{{"shortcut", accel}, {"id", grab_id}, {"state", pressed ? "Pressed" : "Released"}};
                        emit obj->channelMessage(sc.channel, to_qstring(m));
                    }
                },
                Qt::QueuedConnection);
        },
        &err);
    return keys_.get();
}

// Recording a combination for the settings: the page would not see a press that another program (or
// one of our own shortcuts) takes, so the whole keyboard is taken while it records. Every press goes
// to the page's channel as {code, ctrl, shift, alt, meta}; {ended: true} when the capture ended by
// itself. Answers whether the keyboard could be taken.
Outcome Bridge::record_start(const std::string& full, const Json& args) {
    auto h = args.find("handler");
    if (h == args.end() || !h->is_object() || !h->contains("__qoxChannel") || !(*h)["__qoxChannel"].is_number_integer())
        return Outcome::failure(app::arg_error_text(full, "handler", "expected a channel"));
    const int channel = (*h)["__qoxChannel"].get<int>();
    std::string err;
    // May open the key service, so recording works before any shortcut has been registered.
    auto* k = keys(err);
    if (!k) return Outcome::failure("global shortcuts: " + err);
    QPointer<BridgeObject> obj(object_);
    using namespace platform::x11keys;
    // a page that stopped answering must not keep the user's keyboard
    constexpr int kLimitMs = 30000;
    const bool taken = k->start_capture(
        [obj, channel](unsigned keycode, unsigned mods) {
            // Keycode 0 reports the end of the capture and is sorted out first, since subtracting
            // 8 from an unsigned 0 would wrap round. X keycodes lie 8 above the kernel's, so 38,
            // the A key, becomes 30.
            Json m = keycode == 0 ? Json{{"ended", true}}
                                  : Json{{"code", std::string(dom_code(keycode - 8))},
                                         {"ctrl", (mods & kCtrl) != 0},
                                         {"shift", (mods & kShift) != 0},
                                         {"alt", (mods & kAlt) != 0},
                                         {"meta", (mods & kSuper) != 0}};
            QString text = to_qstring(m);
            QMetaObject::invokeMethod(
                obj, [obj, channel, text] { if (obj) emit obj->channelMessage(channel, text); }, Qt::QueuedConnection);
        },
        kLimitMs);
    // A keyboard that could not be taken is a successful answer of false; failure is kept for bad
    // arguments and an unreachable key service.
    return Outcome::success(taken);
}

// Runs at each document boot, as the stored channels belong to the document that registered them.
// The key service stays open for the next one.
void Bridge::release_shortcuts() {
    if (keys_) keys_->stop_capture();
    for (const auto& [accel, sc] : shortcuts_)
        if (keys_) keys_->ungrab(sc.grab_id);
    shortcuts_.clear();
}

Outcome Bridge::opener_command(const std::string& cmd, const Json& args, bool& known) {
    known = cmd == "open_url" || cmd == "reveal_item_in_dir";
    if (!known) return Outcome::success();
    std::string err;
    if (cmd == "reveal_item_in_dir") {
        auto path = arg<std::string>("plugin:opener|reveal_item_in_dir", args, "path", "a string", err);
        if (!path) return Outcome::failure(err);
        // The callback both decides whether the path may be shown and shows it, so one refusal
        // text covers either outcome.
        if (!opt_.reveal_item || !opt_.reveal_item(QString::fromStdString(*path)))
            return Outcome::failure("Not allowed to reveal " + *path);
        return Outcome::success();
    }
    auto url = arg<std::string>("plugin:opener|open_url", args, "url", "a string", err);
    if (!url) return Outcome::failure(err);
    // The rule is applied to the text as the page sent it, before it is parsed.
    if (!config::opener_url_allowed(*url)) return Outcome::failure("Not allowed to open url " + *url);
    // Strict mode rejects malformed text, where Qt's tolerant mode would repair it into an address
    // other than the one just checked.
    QUrl u(QString::fromStdString(*url), QUrl::StrictMode);
    if (!u.isValid()) return Outcome::failure("Not allowed to open url " + *url);
    if (!QDesktopServices::openUrl(u)) return Outcome::failure("Failed to open url " + *url);
    return Outcome::success();
}

Outcome Bridge::app_command(const std::string& cmd, bool& known) {
    known = true;
    if (cmd == "version") return Outcome::success(QCoreApplication::applicationVersion().toStdString());
    if (cmd == "name") return Outcome::success(QCoreApplication::applicationName().toStdString());
    if (cmd == "identifier") return Outcome::success(opt_.identifier.toStdString());
    // The version of the Qt library loaded at run time, which may be newer than the one compiled
    // against.
    if (cmd == "frame_version") return Outcome::success(std::string(qVersion()));
    known = false;
    return Outcome::success();
}

// Takes a point in window coordinates and gives the edges whose border holds it, two at a corner
// and none in the middle. With a border of 6 and a width of 800, x from 0 to 5 is left and 794 to
// 799 is right. A maximized or full-screen window has no resizing border.
Qt::Edges Bridge::edges_at(const QPoint& p) const {
    Qt::Edges e;
    QWidget* w = window_;
    if (!w || w->isMaximized() || w->isFullScreen()) return e;
    const int b = opt_.resize_border;
    if (p.x() < b) e |= Qt::LeftEdge;
    if (p.x() >= w->width() - b) e |= Qt::RightEdge;
    if (p.y() < b) e |= Qt::TopEdge;
    if (p.y() >= w->height() - b) e |= Qt::BottomEdge;
    return e;
}

// Serves two filters: the window's own events, which are reported and passed on, and
// application-wide mouse events, which are swallowed on the border. Returning true keeps an event
// from its target.
bool Bridge::eventFilter(QObject* obj, QEvent* ev) {
    QWidget* w = window_;
    if (!w) return false;
    if (obj == w) {
        if (ev->type() == QEvent::Resize || ev->type() == QEvent::WindowStateChange) {
            const qreal r = w->devicePixelRatioF();
            // Sent for state changes too, so the page hears of a maximize or restore through the
            // same event, in device pixels.
            emit_event(kResizedEvent, Json{{"width", int(w->width() * r)}, {"height", int(w->height() * r)}});
        } else if (ev->type() == QEvent::Leave && edge_cursor_) {
            // Qt stacks override cursors. edge_cursor_ is true while exactly one entry is ours, so
            // each set is matched by one restore.
            QApplication::restoreOverrideCursor();  // the pointer left straight from the border
            edge_cursor_ = false;
        }
        return false;
    }
    const auto t = ev->type();
    if (t != QEvent::MouseMove && t != QEvent::MouseButtonPress) return false;
    auto* target = qobject_cast<QWidget*>(obj);
    // Other top-level windows, such as dialogs, and objects that are not widgets keep their events
    // untouched.
    if (!target || target->window() != w) return false;
    auto* me = static_cast<QMouseEvent*>(ev);
    // The event's own position is relative to the child widget that got it, so the global one is
    // mapped into the window.
    const Qt::Edges edges = edges_at(w->mapFromGlobal(me->globalPosition().toPoint()));
    // A move with the left button held is left alone, so a drag begun inside the page, such as a
    // text selection, can cross the border.
    if (t == QEvent::MouseMove && !(me->buttons() & Qt::LeftButton)) {
        if (edges) {
            // The two diagonals need different shapes: top left and bottom right share one, the
            // other two corners the other.
            Qt::CursorShape shape = Qt::SizeAllCursor;
            if (edges == Qt::LeftEdge || edges == Qt::RightEdge) shape = Qt::SizeHorCursor;
            else if (edges == Qt::TopEdge || edges == Qt::BottomEdge) shape = Qt::SizeVerCursor;
            else if (edges == (Qt::TopEdge | Qt::LeftEdge) || edges == (Qt::BottomEdge | Qt::RightEdge)) shape = Qt::SizeFDiagCursor;
            else shape = Qt::SizeBDiagCursor;
            // The first move onto the border pushes a cursor; later ones replace it, or moving
            // from an edge to a corner would pile up entries that a single restore cannot remove.
            if (!edge_cursor_) QApplication::setOverrideCursor(shape);
            else QApplication::changeOverrideCursor(shape);
            edge_cursor_ = true;
            return true;  // the page does not see moves on the border
        }
        // The pointer has moved from the border into the page, so the page's own cursor shows
        // again.
        if (edge_cursor_) {
            QApplication::restoreOverrideCursor();
            edge_cursor_ = false;
        }
        return false;
    }
    if (t == QEvent::MouseButtonPress && me->button() == Qt::LeftButton && edges) {
        // The window manager takes over the resize, with the edges telling it which sides follow
        // the pointer.
        if (QWindow* h = w->windowHandle()) h->startSystemResize(edges);
        // The press is swallowed, so content under the border does not react to the start of a
        // resize.
        return true;
    }
    return false;
}

}  // namespace qox::bridge
