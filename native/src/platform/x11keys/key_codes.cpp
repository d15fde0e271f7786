/*
 * Turns accelerator texts into an X modifier mask and keycode by way of one constant table that
 * pairs KeyboardEvent.code names with evdev codes. parse_accelerator splits the text at each plus
 * sign, collects the modifier words and looks up the remaining part with evdev_code. dom_code
 * reads the same table in the other direction.
 */
#include "platform/x11keys/key_codes.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace qox::platform::x11keys {
namespace {

// 0 must stay out of the evdev column, since evdev_code returns it for an unknown name. Names and
// codes each occur once, which keeps the two lookups inverse to each other.
struct Entry {
    std::string_view code;
    unsigned evdev;
};

// KeyboardEvent.code -> linux/input-event-codes.h
constexpr Entry kTable[] = {
    {"Escape", 1}, {"Digit1", 2}, {"Digit2", 3}, {"Digit3", 4}, {"Digit4", 5}, {"Digit5", 6},
    {"Digit6", 7}, {"Digit7", 8}, {"Digit8", 9}, {"Digit9", 10}, {"Digit0", 11}, {"Minus", 12},
    {"Equal", 13}, {"Backspace", 14}, {"Tab", 15}, {"KeyQ", 16}, {"KeyW", 17}, {"KeyE", 18},
    {"KeyR", 19}, {"KeyT", 20}, {"KeyY", 21}, {"KeyU", 22}, {"KeyI", 23}, {"KeyO", 24},
    {"KeyP", 25}, {"BracketLeft", 26}, {"BracketRight", 27}, {"Enter", 28}, {"ControlLeft", 29},
    {"KeyA", 30}, {"KeyS", 31}, {"KeyD", 32}, {"KeyF", 33}, {"KeyG", 34}, {"KeyH", 35},
    {"KeyJ", 36}, {"KeyK", 37}, {"KeyL", 38}, {"Semicolon", 39}, {"Quote", 40}, {"Backquote", 41},
    {"ShiftLeft", 42}, {"Backslash", 43}, {"KeyZ", 44}, {"KeyX", 45}, {"KeyC", 46}, {"KeyV", 47},
    {"KeyB", 48}, {"KeyN", 49}, {"KeyM", 50}, {"Comma", 51}, {"Period", 52}, {"Slash", 53},
    {"ShiftRight", 54}, {"NumpadMultiply", 55}, {"AltLeft", 56}, {"Space", 57}, {"CapsLock", 58},
    {"F1", 59}, {"F2", 60}, {"F3", 61}, {"F4", 62}, {"F5", 63}, {"F6", 64}, {"F7", 65}, {"F8", 66},
    {"F9", 67}, {"F10", 68}, {"NumLock", 69}, {"ScrollLock", 70}, {"Numpad7", 71}, {"Numpad8", 72},
    {"Numpad9", 73}, {"NumpadSubtract", 74}, {"Numpad4", 75}, {"Numpad5", 76}, {"Numpad6", 77},
    {"NumpadAdd", 78}, {"Numpad1", 79}, {"Numpad2", 80}, {"Numpad3", 81}, {"Numpad0", 82},
    {"NumpadDecimal", 83}, {"IntlBackslash", 86}, {"F11", 87}, {"F12", 88}, {"IntlRo", 89},
    {"NumpadEnter", 96}, {"ControlRight", 97}, {"NumpadDivide", 98}, {"PrintScreen", 99},
    {"AltRight", 100}, {"Home", 102}, {"ArrowUp", 103}, {"PageUp", 104}, {"ArrowLeft", 105},
    {"ArrowRight", 106}, {"End", 107}, {"ArrowDown", 108}, {"PageDown", 109}, {"Insert", 110},
    {"Delete", 111}, {"AudioVolumeMute", 113}, {"AudioVolumeDown", 114}, {"AudioVolumeUp", 115},
    {"NumpadEqual", 117}, {"Pause", 119}, {"NumpadComma", 121}, {"IntlYen", 124},
    {"MetaLeft", 125}, {"MetaRight", 126}, {"ContextMenu", 127}, {"MediaTrackNext", 163},
    {"MediaPlayPause", 164}, {"MediaTrackPrevious", 165}, {"MediaStop", 166}, {"F13", 183},
    {"F14", 184}, {"F15", 185}, {"F16", 186}, {"F17", 187}, {"F18", 188}, {"F19", 189},
    {"F20", 190}, {"F21", 191}, {"F22", 192}, {"F23", 193}, {"F24", 194},
};

std::string upper(std::string_view s) {
    std::string u(s);
    // toupper is undefined for most negative values, which a plain char can hold, hence the cast
    // to unsigned char.
    for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

}  // namespace

// Compares exactly, case included: KeyM gives 50, keym gives 0.
unsigned evdev_code(std::string_view dom_code) {
    for (const auto& e : kTable)
        if (e.code == dom_code) return e.evdev;
    return 0;
}

// The view points at a string literal of the table, so it stays valid for the whole run.
std::string_view dom_code(unsigned evdev) {
    for (const auto& e : kTable)
        if (e.evdev == evdev) return e.code;
    return {};
}

// CTRL+SHIFT+KeyM gives modifiers 4 | 1 = 5 and keycode 50 + 8 = 58. *error is written on failure
// only.
std::optional<Accelerator> parse_accelerator(std::string_view text, std::string* error) {
    auto fail = [&](std::string why) -> std::optional<Accelerator> {
        if (error) *error = std::move(why);
        return std::nullopt;
    };
    Accelerator a;
    bool have_key = false;
    size_t pos = 0;
    // With <= an empty text, or the end after a trailing plus, still gets a pass, in which the
    // empty part is rejected. After the last part pos is size + 1, which ends the loop.
    while (pos <= text.size()) {
        size_t plus = text.find('+', pos);
        std::string_view part = text.substr(pos, plus == std::string_view::npos ? text.npos : plus - pos);
        pos = plus == std::string_view::npos ? text.size() + 1 : plus + 1;
        if (part.empty()) return fail("empty part in shortcut " + std::string(text));
        if (have_key) return fail("key must come last in shortcut " + std::string(text));
        // The upper-case copy serves the modifier words only; the key is looked up as written. A
        // modifier given twice just sets the same bit again.
        std::string u = upper(part);
        if (u == "CTRL" || u == "CONTROL") a.modifiers |= kCtrl;
        else if (u == "ALT" || u == "OPTION") a.modifiers |= kAlt;
        else if (u == "SHIFT") a.modifiers |= kShift;
        else if (u == "SUPER" || u == "META" || u == "CMD" || u == "COMMAND") a.modifiers |= kSuper;
        else {
            // ShiftLeft is not a modifier word, so it counts as a key: 42 + 8 = 50.
            unsigned ev = evdev_code(part);
            if (!ev) return fail("unknown key " + std::string(part) + " in shortcut " + std::string(text));
            a.keycode = ev + 8;
            have_key = true;
        }
    }
    // Reached with modifiers alone, such as CTRL+ALT.
    if (!have_key) return fail("no key in shortcut " + std::string(text));
    return a;
}

}  // namespace qox::platform::x11keys
