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
    for (const char* bad : {"", "CTRL+", "CTRL", "CTRL+Nope", "KeyA+CTRL", "CTRL++KeyA", "m"}) {
        std::string why;
        EXPECT_FALSE(parse_accelerator(bad, &why)) << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
}

namespace {
struct Events {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<int, bool>> seen;
    void add(int id, bool pressed) {
        std::lock_guard lk(m);
        seen.emplace_back(id, pressed);
        cv.notify_all();
    }
    bool wait_for(size_t n) {
        std::unique_lock lk(m);
        return cv.wait_for(lk, std::chrono::seconds(3), [&] { return seen.size() >= n; });
    }
};
}  // namespace

TEST(GlobalKeysX11, PressAndReleaseOfAGrabbedCombination) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server";
    Events ev;
    std::string err;
    auto keys = GlobalKeys::open(nullptr, [&](int id, bool p) { ev.add(id, p); }, &err);
    ASSERT_TRUE(keys) << err;
    ASSERT_FALSE(keys->grab(7, *parse_accelerator("CTRL+SHIFT+KeyM")));
    ASSERT_FALSE(keys->grab(8, *parse_accelerator("CTRL+Space")));
    ASSERT_EQ(std::system("xdotool key ctrl+shift+m"), 0);
    ASSERT_TRUE(ev.wait_for(2));
    ASSERT_EQ(std::system("xdotool keydown ctrl+space sleep 0.2 keyup space keyup ctrl"), 0);
    ASSERT_TRUE(ev.wait_for(4));
    std::vector<std::pair<int, bool>> want = {{7, true}, {7, false}, {8, true}, {8, false}};
    EXPECT_EQ(ev.seen, want);

    // a key without the modifiers does not fire; an ungrabbed combination does not either
    keys->ungrab(7);
    ASSERT_EQ(std::system("xdotool key space ctrl+shift+m"), 0);
    EXPECT_FALSE(ev.wait_for(5));
}

TEST(GlobalKeysX11, TakenCombinationFailsAndOthersStillWork) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server";
    Events a_ev, b_ev;
    std::string err;
    auto a = GlobalKeys::open(nullptr, [&](int id, bool p) { a_ev.add(id, p); }, &err);
    auto b = GlobalKeys::open(nullptr, [&](int id, bool p) { b_ev.add(id, p); }, &err);
    ASSERT_TRUE(a && b) << err;
    ASSERT_FALSE(a->grab(1, *parse_accelerator("ALT+KeyK")));
    auto taken = b->grab(1, *parse_accelerator("ALT+KeyK"));
    ASSERT_TRUE(taken);
    EXPECT_NE(taken->find("taken"), std::string::npos);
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
