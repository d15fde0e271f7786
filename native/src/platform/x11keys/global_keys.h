#pragma once
// System-wide key combinations over X11: passive grabs on the root window, served by a thread with
// its own display connection. Reports presses and releases (push-to-talk needs the release).
#include "platform/x11keys/key_codes.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qox::platform::x11keys {

class GlobalKeys {
public:
    // Called on the key thread: the id given to grab(), true on press, false on release.
    using Callback = std::function<void(int id, bool pressed)>;

    // display: nullptr for $DISPLAY. nullptr result with *error set when X is unreachable.
    static std::unique_ptr<GlobalKeys> open(const char* display, Callback cb, std::string* error);
    virtual ~GlobalKeys() = default;

    // Grabs the combination (with every Lock/NumLock variant). Fails, grabbing nothing, when
    // another client holds it. Blocks until the X server has answered.
    virtual std::optional<std::string> grab(int id, const Accelerator& accel) = 0;
    virtual void ungrab(int id) = 0;

    // Called on the key thread for each key pressed during a capture: X keycode and modifier mask
    // (kShift, kCtrl, kAlt, kSuper); keycode 0 once the capture ended by itself.
    using CaptureCallback = std::function<void(unsigned keycode, unsigned modifiers)>;
    // Takes the whole keyboard (an active grab) so that every press comes here: also one of a
    // combination another program holds, which would otherwise go to that program; the grabs of
    // grab() do not fire meanwhile. False when another program has the keyboard. Ends with
    // stop_capture, or by itself after limit_ms (the keyboard is never kept from the user for long).
    virtual bool start_capture(CaptureCallback cb, int limit_ms) = 0;
    virtual void stop_capture() = 0;
};

}  // namespace qox::platform::x11keys
