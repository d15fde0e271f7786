/*
 * Grabs key combinations on the root window and reports their presses and releases from one key
 * thread. While that thread runs, it alone works with the connection, the grabs and the capture
 * state: the public methods hand it a job through run, wake its poll through a pipe and wait for
 * the result. Each pass of the loop runs the queued jobs, then the X events, then checks the
 * capture deadline, and then polls. A running capture takes over the key events, so on_key sees
 * none until it ends.
 */
#include "platform/x11keys/global_keys.h"

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace qox::platform::x11keys {
namespace {

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Lock and NumLock must not change whether a combination fires.
constexpr unsigned kIgnored[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
// Applied to an event's state before comparing: with Ctrl and NumLock held, 4 | 16 = 20 becomes 4,
// which equals kCtrl.
constexpr unsigned kRelevant = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

class X11GlobalKeys final : public GlobalKeys {
public:
    X11GlobalKeys(Display* d, Callback cb) : dpy_(d), cb_(std::move(cb)) {
        conn_ = XGetXCBConnection(dpy_.get());
        root_ = DefaultRootWindow(dpy_.get());
        Bool supported = False;
        // Where supported, a held key then sends repeated presses without releases in between;
        // otherwise each repeat would look like a release and a new press.
        XkbSetDetectableAutoRepeat(dpy_.get(), True, &supported);  // per connection: ours
        int p[2];
        if (pipe(p) == 0) {
            wake_r_.fd = p[0];
            wake_w_.fd = p[1];
        }
        thread_ = std::thread([this] { loop(); });
    }

    ~X11GlobalKeys() override {
        // stop_ is set before the wake so that the woken loop sees it, and the join comes before
        // the members the loop uses are destroyed.
        stop_ = true;
        wake();
        if (thread_.joinable()) thread_.join();
    }

    std::optional<std::string> grab(int id, const Accelerator& a) override {
        return run<std::optional<std::string>>([this, id, a]() -> std::optional<std::string> {
            // The id's former combination is given up first, and stays given up when the new grab
            // fails.
            ungrab_now(id);
            std::vector<unsigned> done;
            // The server matches modifiers exactly, so Ctrl (4) needs grabs for 4, 6, 20 and 22.
            // The checked xcb call returns the error here instead of sending it to Xlib's error
            // handler.
            for (unsigned extra : kIgnored) {
                auto ck = xcb_grab_key_checked(conn_, 1, root_, static_cast<uint16_t>(a.modifiers | extra),
                                               static_cast<xcb_keycode_t>(a.keycode),
                                               XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
                if (xcb_generic_error_t* err = xcb_request_check(conn_, ck)) {
                    int code = err->error_code;
                    free(err);
                    for (unsigned m : done)
                        xcb_ungrab_key(conn_, static_cast<xcb_keycode_t>(a.keycode), root_,
                                       static_cast<uint16_t>(a.modifiers | m));
                    xcb_flush(conn_);
                    if (code == XCB_ACCESS) return std::string("the key combination is taken by another program");
                    return "XGrabKey failed with X error " + std::to_string(code);
                }
                done.push_back(extra);
            }
            grabs_[id] = {a, false};
            return std::nullopt;
        });
    }

    void ungrab(int id) override {
        run<int>([this, id] {
            ungrab_now(id);
            return 0;
        });
    }

    bool start_capture(CaptureCallback cb, int limit_ms) override {
        return run<bool>([this, cb = std::move(cb), limit_ms]() mutable {
            stop_capture_now();
            if (XGrabKeyboard(dpy_.get(), root_, False, GrabModeAsync, GrabModeAsync, CurrentTime) != GrabSuccess)
                return false;
            capture_ = std::move(cb);
            capture_end_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
            return true;
        });
    }

    void stop_capture() override {
        run<int>([this] {
            stop_capture_now();
            return 0;
        });
    }

private:
    void stop_capture_now() {
        if (!capture_) return;
        XUngrabKeyboard(dpy_.get(), CurrentTime);
        XFlush(dpy_.get());
        capture_ = nullptr;
    }

    struct Grab {
        Accelerator accel;
        bool down;
    };

    template <class R, class F>
    R run(F f) {
        // A job queued from the key thread would make that thread wait for itself, so it runs in
        // place.
        if (std::this_thread::get_id() == thread_.get_id()) return f();
        // std::function needs a copyable target and packaged_task is move-only, hence the
        // shared_ptr.
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
        auto fut = task->get_future();
        {
            std::lock_guard lk(mu_);
            jobs_.push_back([task] { (*task)(); });
        }
        wake();
        return fut.get();
    }

    void wake() {
        if (wake_w_.fd >= 0) {
            char c = 1;
            (void)!::write(wake_w_.fd, &c, 1);
        }
    }

    void ungrab_now(int id) {
        auto it = grabs_.find(id);
        if (it == grabs_.end()) return;
        for (unsigned extra : kIgnored)
            xcb_ungrab_key(conn_, static_cast<xcb_keycode_t>(it->second.accel.keycode), root_,
                           static_cast<uint16_t>(it->second.accel.modifiers | extra));
        xcb_flush(conn_);
        grabs_.erase(it);
    }

    void on_key(const XKeyEvent& e, bool press) {
        unsigned mods = e.state & kRelevant;
        for (auto& [id, g] : grabs_) {
            if (g.accel.keycode != e.keycode) continue;
            if (press) {
                if (g.accel.modifiers != mods || g.down) continue;  // held key repeats: one press
                g.down = true;
                cb_(id, true);
            } else if (g.down) {
                // the last release may carry no modifier state: match by keycode
                g.down = false;
                cb_(id, false);
            }
        }
    }

    void loop() {
        int xfd = ConnectionNumber(dpy_.get());
        while (!stop_) {
            std::vector<std::function<void()>> jobs;
            {
                // The jobs are swapped out and run without the lock, so other threads can queue
                // more meanwhile.
                std::lock_guard lk(mu_);
                jobs.swap(jobs_);
            }
            for (auto& j : jobs) j();
            // XPending also finds events Xlib has already queued, for example while a job waited
            // for a reply; poll would not report those.
            while (XPending(dpy_.get())) {
                XEvent ev;
                XNextEvent(dpy_.get(), &ev);
                // The state is the one just before the event: pressing Ctrl alone reports its
                // keycode with modifiers 0.
                if (capture_) {
                    // a capture sees presses only; the grabs of grab() cannot fire under it
                    if (ev.type == KeyPress) capture_(ev.xkey.keycode, ev.xkey.state & kRelevant);
                } else if (ev.type == KeyPress) {
                    on_key(ev.xkey, true);
                } else if (ev.type == KeyRelease) {
                    on_key(ev.xkey, false);
                }
            }
            if (capture_ && std::chrono::steady_clock::now() >= capture_end_) {
                // The copy is needed because stop_capture_now clears capture_. The callback runs
                // last, with the keyboard released, so a capture it starts is not wiped.
                auto told = capture_;
                stop_capture_now();
                told(0, 0);
            }
            pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_r_.fd, POLLIN, 0}};
            // The timeout bounds how late the deadline is noticed, about 100 ms during a capture.
            // It also lets jobs and stop_ be seen when pipe() failed, since poll skips a negative
            // fd.
            if (poll(fds, 2, capture_ ? 100 : 500) > 0 && (fds[1].revents & POLLIN)) {
                char buf[64];
                (void)!::read(wake_r_.fd, buf, sizeof buf);
            }
        }
        std::lock_guard lk(mu_);
        for (auto& j : jobs_) j();  // nobody waits forever on a stopped thread
        jobs_.clear();
    }

    // Declared first and so destroyed last; closing the connection also ends its grabs on the
    // server.
    std::unique_ptr<Display, DisplayCloser> dpy_;
    xcb_connection_t* conn_ = nullptr;
    Window root_ = 0;
    Callback cb_;
    Fd wake_r_, wake_w_;
    std::mutex mu_;
    std::vector<std::function<void()>> jobs_;
    std::map<int, Grab> grabs_;  // touched on the key thread only
    CaptureCallback capture_;    // so are these
    std::chrono::steady_clock::time_point capture_end_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

std::unique_ptr<GlobalKeys> GlobalKeys::open(const char* display, Callback cb, std::string* error) {
    static std::once_flag threads_once;
    std::call_once(threads_once, [] { XInitThreads(); });
    Display* d = XOpenDisplay(display);
    if (!d) {
        if (error) *error = "cannot open X display";
        return nullptr;
    }
    return std::make_unique<X11GlobalKeys>(d, std::move(cb));
}

}  // namespace qox::platform::x11keys
