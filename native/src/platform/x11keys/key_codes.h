#pragma once
// Accelerator texts ("CTRL+SHIFT+KeyM") to physical keys. KeyboardEvent.code names a key position,
// so the keycode comes from the evdev scancode (X keycode = evdev code + 8), not from the layout.
#include <optional>
#include <string>
#include <string_view>

namespace qox::platform::x11keys {

enum Modifier : unsigned { kShift = 1u << 0, kCtrl = 1u << 2, kAlt = 1u << 3, kSuper = 1u << 6 };

struct Accelerator {
    unsigned modifiers = 0;  // X modifier mask (ShiftMask, ControlMask, Mod1Mask, Mod4Mask)
    unsigned keycode = 0;    // X keycode
    bool operator==(const Accelerator&) const = default;
};

// evdev scancode of a KeyboardEvent.code value, 0 when unknown.
unsigned evdev_code(std::string_view dom_code);
// The KeyboardEvent.code value of an evdev scancode, empty when unknown.
std::string_view dom_code(unsigned evdev);

// Parses "CTRL+ALT+SHIFT+SUPER+<code>" (modifier words case-insensitive, any order). On failure
// returns nullopt and puts the reason in *error.
std::optional<Accelerator> parse_accelerator(std::string_view text, std::string* error = nullptr);

}  // namespace qox::platform::x11keys
