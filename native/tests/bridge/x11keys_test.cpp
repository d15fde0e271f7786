// Runs under a private Xvfb (with-env.sh --x); keys are sent with xdotool (XTEST).
#include "platform/x11keys/global_keys.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace qox::platform::x11keys;

TEST(Accelerator, Parses) {
    struct C {
        const char* text;
        unsigned mods;
        // An X keycode, which is the evdev code plus 8: KeyM is 50 there and 58 here.
        unsigned keycode;
    } ok[] = {
        {"CTRL+SHIFT+KeyM", kCtrl | kShift, 58},
        {"CTRL+Space", kCtrl, 65},
        {"ALT+SUPER+F5", kAlt | kSuper, 71},
        {"KeyA", 0, 38},
        {"shift+Digit1", kShift, 10},
    };
    for (const auto& c : ok) {
        auto a = parse_accelerator(c.text);
        ASSERT_TRUE(a) << c.text;
        EXPECT_EQ(a->modifiers, c.mods) << c.text;
        EXPECT_EQ(a->keycode, c.keycode) << c.text;
    }
    // Refused are an empty text, an empty part, modifiers without a key, an unknown key and a key
    // placed before its modifier. A bare m fails too, since keys go by code names such as KeyM.
    for (const char* bad : {"", "CTRL+", "CTRL", "CTRL+Nope", "KeyA+CTRL", "CTRL++KeyA", "m"}) {
        // Fresh for each text, so a reason left over from the last one cannot satisfy the check.
        std::string why;
        EXPECT_FALSE(parse_accelerator(bad, &why)) << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
}

namespace {
// Collects what the key callback reports, as id and pressed. The test thread is blocked while it
// waits, so events come in from another thread and the mutex guards the list.
struct Events {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<int, bool>> seen;
    void add(int id, bool pressed) {
        std::lock_guard lk(m);
        seen.emplace_back(id, pressed);
        cv.notify_all();
    }
    // Waits for a total of n events since the start, as the list is never cleared. False after
    // three seconds, which some checks want: they pass only when nothing more arrives.
    bool wait_for(size_t n) {
        std::unique_lock lk(m);
        return cv.wait_for(lk, std::chrono::seconds(3), [&] { return seen.size() >= n; });
    }
};
}  // namespace

TEST(GlobalKeysX11, PressAndReleaseOfAGrabbedCombination) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server";
    // Declared before keys, so it is destroyed after it and the callback does not outlive the list
    // it writes to.
    Events ev;
    std::string err;
    auto keys = GlobalKeys::open(nullptr, [&](int id, bool p) { ev.add(id, p); }, &err);
    ASSERT_TRUE(keys) << err;
    // grab returns an error text on failure and nothing on success, hence the inverted check.
    ASSERT_FALSE(keys->grab(7, *parse_accelerator("CTRL+SHIFT+KeyM")));
    ASSERT_FALSE(keys->grab(8, *parse_accelerator("CTRL+Space")));
    ASSERT_EQ(std::system("xdotool key ctrl+shift+m"), 0);
    ASSERT_TRUE(ev.wait_for(2));
    // Space goes up while Ctrl is still down, and the release of combination 8 must still be
    // reported once.
    ASSERT_EQ(std::system("xdotool keydown ctrl+space sleep 0.2 keyup space keyup ctrl"), 0);
    ASSERT_TRUE(ev.wait_for(4));
    std::vector<std::pair<int, bool>> want = {{7, true}, {7, false}, {8, true}, {8, false}};
    EXPECT_EQ(ev.seen, want);

    // a key without the modifiers does not fire; an ungrabbed combination does not either
    keys->ungrab(7);
    ASSERT_EQ(std::system("xdotool key space ctrl+shift+m"), 0);
    // Four events are already in, so a fifth would mean that one of these keys fired; the passing
    // run takes the full three seconds.
    EXPECT_FALSE(ev.wait_for(5));
}

TEST(GlobalKeysX11, TakenCombinationFailsAndOthersStillWork) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server";
    // Two instances play two programs. Ids belong to each instance, so both can use 1.
    Events a_ev, b_ev;
    std::string err;
    auto a = GlobalKeys::open(nullptr, [&](int id, bool p) { a_ev.add(id, p); }, &err);
    auto b = GlobalKeys::open(nullptr, [&](int id, bool p) { b_ev.add(id, p); }, &err);
    ASSERT_TRUE(a && b) << err;
    ASSERT_FALSE(a->grab(1, *parse_accelerator("ALT+KeyK")));
    auto taken = b->grab(1, *parse_accelerator("ALT+KeyK"));
    ASSERT_TRUE(taken);
    EXPECT_NE(taken->find("taken"), std::string::npos);
    // The refused grab must leave b usable for other combinations.
    ASSERT_FALSE(b->grab(2, *parse_accelerator("ALT+KeyL")));
    ASSERT_EQ(std::system("xdotool key alt+k alt+l"), 0);
    ASSERT_TRUE(a_ev.wait_for(2));
    ASSERT_TRUE(b_ev.wait_for(2));
    EXPECT_EQ(a_ev.seen, (std::vector<std::pair<int, bool>>{{1, true}, {1, false}}));
    EXPECT_EQ(b_ev.seen, (std::vector<std::pair<int, bool>>{{2, true}, {2, false}}));
    // once the holder lets go, the combination can be taken; the release travels on the holder's
    // own connection, so it reaches the server a little later
    a->ungrab(1);
    std::optional<std::string> again;
    for (int i = 0; i < 600; ++i) {  // up to half a minute on a loaded machine
      again = b->grab(1, *parse_accelerator("ALT+KeyK"));
      if (!again) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(again) << *again;
}

namespace {
struct Captured {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<unsigned, unsigned>> presses;  // keycode, modifiers
    void add(unsigned keycode, unsigned mods) {
        std::lock_guard lk(m);
        presses.emplace_back(keycode, mods);
        cv.notify_all();
    }
    // Looks for the wanted pair anywhere in the list, so order and other presses in between do not
    // matter. The limit is 30 seconds.
    bool wait_for(std::pair<unsigned, unsigned> want) {
        std::unique_lock lk(m);
        return cv.wait_for(lk, std::chrono::seconds(30), [&] {
            for (const auto& p : presses)
                if (p == want) return true;
            return false;
        });
    }
};
}  // namespace

TEST(GlobalKeysX11, CaptureSeesCombinationsHeldByAnyone) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server";
    Events other_ev, own_ev;
    std::string err;
    // another program holds Alt+K; this one holds Ctrl+Shift+M
    auto other = GlobalKeys::open(nullptr, [&](int id, bool p) { other_ev.add(id, p); }, &err);
    auto own = GlobalKeys::open(nullptr, [&](int id, bool p) { own_ev.add(id, p); }, &err);
    ASSERT_TRUE(other && own) << err;
    const Accelerator alt_k = *parse_accelerator("ALT+KeyK"), ctrl_shift_m = *parse_accelerator("CTRL+SHIFT+KeyM");
    ASSERT_FALSE(other->grab(1, alt_k));
    ASSERT_FALSE(own->grab(2, ctrl_shift_m));

    Captured cap;
    // The 60000 ms leave room for both waits of up to 30 seconds below, so the capture does not
    // end by itself in between.
    ASSERT_TRUE(own->start_capture([&](unsigned k, unsigned m) { cap.add(k, m); }, 60000));
    ASSERT_EQ(std::system("xdotool key alt+k ctrl+shift+m"), 0);
    EXPECT_TRUE(cap.wait_for({alt_k.keycode, alt_k.modifiers})) << "the press of a combination another program holds";
    EXPECT_TRUE(cap.wait_for({ctrl_shift_m.keycode, ctrl_shift_m.modifiers})) << "the press of its own combination";
    // dom_code takes the evdev code, so the X offset of 8 comes off first.
    EXPECT_EQ(dom_code(alt_k.keycode - 8), "KeyK");
    own->stop_capture();
    // neither grab fired under the capture; afterwards both do again
    ASSERT_EQ(std::system("xdotool key alt+k ctrl+shift+m"), 0);
    // Both lists should have been empty until now. An event that leaked through during the capture
    // would add to them and break the exact comparisons below.
    ASSERT_TRUE(other_ev.wait_for(2));
    ASSERT_TRUE(own_ev.wait_for(2));
    EXPECT_EQ(other_ev.seen, (std::vector<std::pair<int, bool>>{{1, true}, {1, false}}));
    EXPECT_EQ(own_ev.seen, (std::vector<std::pair<int, bool>>{{2, true}, {2, false}}));

    // while one capture has the keyboard, another program's capture is refused
    Captured refused;
    ASSERT_TRUE(own->start_capture([&](unsigned k, unsigned m) { cap.add(k, m); }, 60000));
    EXPECT_FALSE(other->start_capture([&](unsigned k, unsigned m) { refused.add(k, m); }, 60000));
    own->stop_capture();

    // a capture nobody ends lets the keyboard go by itself, and says so
    Captured ended;
    ASSERT_TRUE(own->start_capture([&](unsigned k, unsigned m) { ended.add(k, m); }, 200));
    // The end of the time limit is reported as the pair 0, 0, which no key press can produce, as X
    // keycodes start at 8.
    EXPECT_TRUE(ended.wait_for({0, 0}));
    ASSERT_EQ(std::system("xdotool key alt+k"), 0);
    // Two events are left from before; this press and release bring the total to four.
    EXPECT_TRUE(other_ev.wait_for(4)) << "the other program's key after the capture ended by itself";
}
