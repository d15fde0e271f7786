/*
 * Pins down which commands a page may call and which addresses may be opened outside. A command
 * check takes the command's key and the place the call comes from, and returns nothing when it is
 * allowed or the refusal text when it is not. The grant table behind it is tested for size, order
 * and number of grants, so adding a command means updating these counts along with the cases. The
 * address check and the pattern matcher are tested by themselves.
 */
#include "config/permissions.h"

#include <gtest/gtest.h>

using namespace qox::config;

namespace {
// The main window showing a local page; with false as second value the same window counts as
// showing a remote one.
const CallSite kMain{"main", true};
}

// the capability's 120, and the two commands that record a combination under a keyboard grab
TEST(Permissions, TableHas122KeysSorted) {
    const auto& t = command_grants();
    EXPECT_EQ(t.size(), 122u);
    // Strictly less, so a key that appears twice fails as well as one out of order.
    for (size_t i = 1; i < t.size(); ++i) EXPECT_LT(t[i - 1].key, t[i].key);
}

TEST(Permissions, OnlyIsFullscreenAndIsMaximizedHaveTwoGrants) {
    for (const auto& e : command_grants()) {
        bool twice = e.key == "plugin:window|is_fullscreen" || e.key == "plugin:window|is_maximized";
        EXPECT_EQ(e.grants.size(), twice ? 2u : 1u) << e.key;
    }
}

struct Case {
    const char* key;
    CallSite site;
    bool allowed;
};

class PermissionCheck : public ::testing::TestWithParam<Case> {};

TEST_P(PermissionCheck, Outcome) {
    const auto& c = GetParam();
    auto r = check_command(c.key, c.site);
    if (c.allowed) {
        EXPECT_FALSE(r.has_value()) << c.key << ": " << r.value_or("");
    } else {
        // Must stop the test here, since the next line reads the optional.
        ASSERT_TRUE(r.has_value()) << c.key;
        // A command that exists but is not granted and a misspelt one get the same text.
        EXPECT_EQ(*r, std::string("Command ") + c.key + " not allowed by ACL");
    }
}

// Both parts of the call site have to fit: the right window with a remote page is refused, and so
// is a local page in another window. The label is compared as a whole, so mainx does not pass for
// main.
INSTANTIATE_TEST_SUITE_P(
    Table, PermissionCheck,
    ::testing::Values(
        Case{"screen_start", kMain, true},
        Case{"screen_start", {"main", false}, false},  // remote page in the main window
        Case{"screen_start", {"other", true}, false},  // another window
        Case{"screen_start", {"mainx", true}, false},
        Case{"allow_mic_permission", kMain, true},
        Case{"steam_game", kMain, true},
        Case{"screen_startx", kMain, false},           // misspelt own command
        Case{"Screen_start", kMain, false},
        Case{"plugin:window|close", kMain, false},
        Case{"plugin:window|show", kMain, false},
        Case{"plugin:window|start_resize_dragging", kMain, false},
        Case{"plugin:window|hide", kMain, true},
        Case{"plugin:window|start_dragging", kMain, true},
        Case{"plugin:window|internal_toggle_maximize", kMain, true},
        Case{"plugin:window|is_maximized", kMain, true},
        Case{"plugin:window|is_fullscreen", {"main", false}, false},
        Case{"plugin:window|set_fullscreen", kMain, true},
        Case{"plugin:opener|open_url", kMain, true},
        Case{"plugin:opener|open_path", kMain, false},
        Case{"plugin:global-shortcut|register", kMain, true},
        Case{"plugin:global-shortcut|unregister", kMain, true},
        Case{"plugin:global-shortcut|is_registered", kMain, true},
        Case{"plugin:global-shortcut|record_start", kMain, true},
        Case{"plugin:global-shortcut|record_stop", kMain, true},
        Case{"plugin:global-shortcut|unregister_all", kMain, false},
        Case{"plugin:global-shortcut|register_all", kMain, false},
        Case{"plugin:window-state|save_window_state", kMain, false},
        Case{"plugin:log|log", kMain, false},
        Case{"plugin:app|app_hide", kMain, false},
        Case{"plugin:app|version", kMain, true},
        Case{"plugin:updater|check", kMain, true},
        Case{"plugin:event|listen", kMain, true},
        Case{"", kMain, false}));

// The scheme decides, in either letter case. Web addresses also need the two slashes, so
// https:example.com is refused, while mailto and tel go without them. A line break is refused even
// after a valid start.
TEST(Opener, Scope) {
    struct U {
        const char* url;
        bool ok;
    } cases[] = {
        {"https://example.com/a?b=c", true},
        {"http://127.0.0.1:8080/", true},
        {"HTTPS://example.com/", true},
        {"mailto:someone@example.com", true},
        {"tel:+123456", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://example.com/", false},
        {"qox://localhost/", false},
        {"https:example.com", false},
        {"/etc/passwd", false},
        {"", false},
        {"https://example.com/\nfile:///x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(opener_url_allowed(c.url), c.ok) << c.url;
}

TEST(Glob, Patterns) {
    EXPECT_TRUE(glob_match("main", "main"));
    EXPECT_FALSE(glob_match("main", "main2"));
    EXPECT_TRUE(glob_match("http://*", "http://"));
    EXPECT_TRUE(glob_match("a*b*c", "axxbyyc"));
    EXPECT_FALSE(glob_match("a*b*c", "axxbyy"));
    EXPECT_TRUE(glob_match("m?in", "main"));
}
