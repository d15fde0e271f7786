/*
 * Decides whether a page may run a command and whether a URL may go to the system opener. The
 * lists in sources are flattened once by resolve into a sorted table of keys and grants, which
 * check_command searches on each call and tests against the window label and origin of the caller.
 * glob_match serves both window labels and opener URLs. Both decisions refuse by default: a key
 * without a table entry or a URL without a matching pattern is turned down.
 */
#include "config/permissions.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace qox::config {
namespace {

// One row of the source lists. Several rows may name the same plugin, because resolve merges them
// by key.
struct PluginGrants {
    const char* plugin;  // nullptr for the program's own commands
    std::vector<const char*> commands;
};

// Resolved from the one capability of the main window: own allow permissions, the nine core
// default sets, the extra window and global-shortcut commands, the opener and updater defaults.
const std::vector<PluginGrants>& sources() {
    static const std::vector<PluginGrants> s = {
        {nullptr,
         {"allow_mic_permission", "gsi_setup", "screen_apply", "screen_codecs", "screen_highlight_hide",
          "screen_highlight_show", "screen_monitors", "screen_start", "screen_stats", "screen_stop",
          "spotify_begin_auth", "steam_game"}},
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
          "supports_multiple_windows", "version", "frame_version"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
          "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
          "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
          "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
          "resolve_directory"}},
        {"resources", {"close"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
          "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
          "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"webview",
         {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        // window default set
        {"window",
         {"activity_name", "available_monitors", "current_monitor", "cursor_position",
          "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
          "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
          "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
          "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
          "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
        // named in the capability (is_fullscreen / is_maximized a second time)
        {"window",
         {"hide", "minimize", "maximize", "unmaximize", "toggle_maximize", "start_dragging",
          "set_fullscreen", "is_fullscreen", "is_maximized"}},
        {"global-shortcut", {"register", "unregister", "is_registered", "record_start", "record_stop"}},
        {"opener", {"open_url", "reveal_item_in_dir"}},
        {"updater", {"check", "download", "download_and_install", "install"}},
    };
    return s;
}

// Flattens the rows into one entry per key. A command listed twice, such as is_fullscreen of the
// window plugin, keeps one entry with two grants.
std::vector<GrantEntry> resolve() {
    std::vector<GrantEntry> out;
    for (const auto& src : sources()) {
        for (const char* c : src.commands) {
            std::string key = src.plugin ? command_key(src.plugin, c) : std::string(c);
            // The search is linear because out stays unsorted until all rows are in.
            auto it = std::find_if(out.begin(), out.end(),
                                   [&](const GrantEntry& e) { return e.key == key; });
            if (it == out.end()) {
                out.push_back({key, {}});
                // push_back may reallocate and invalidate the old iterator, so it is taken again
                // from the end.
                it = out.end() - 1;
            }
            // Each grant is for local pages in the window labelled "main"; the label is a pattern,
            // but without wildcards it matches only itself.
            it->grants.push_back(Grant{true, {"main"}});
        }
    }
    // check_command searches by binary search, so the table must be in key order before it is
    // handed out.
    std::sort(out.begin(), out.end(),
              [](const GrantEntry& a, const GrantEntry& b) { return a.key < b.key; });
    return out;
}

// The schemes are written in lower case because opener_url_allowed lower-cases the scheme before
// matching.
constexpr std::array<std::string_view, 4> kOpenerScope = {"mailto:*", "tel:*", "http://*",
                                                          "https://*"};

}  // namespace

// The prefix and the '|' keep plugin commands apart from the program's own: "name" of the app
// plugin becomes "plugin:app|name".
std::string command_key(std::string_view plugin, std::string_view command) {
    std::string k = "plugin:";
    k += plugin;
    k += '|';
    k += command;
    return k;
}

const std::vector<GrantEntry>& command_grants() {
    // Built on the first call and then shared; C++ makes this initialisation run once even when
    // threads race for it.
    static const std::vector<GrantEntry> table = resolve();
    return table;
}

// Matches without recursion by remembering the latest star and the text position it has reached.
// On a mismatch the star takes in one more character and matching restarts just after it. With
// "*ab" and "aab", the first 'a' matches, the second fails against 'b', the star then takes in the
// first 'a' and "ab" matches the rest.
bool glob_match(std::string_view p, std::string_view t) {
    size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
    while (ti < t.size()) {
        if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
            ++pi;
            ++ti;
        } else if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = ti;
        } else if (star != std::string_view::npos) {
            pi = star + 1;
            ti = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    // Once the text is used up, leftover stars may stand for nothing, so "tel:*" also accepts
    // "tel:"; other leftover pattern characters mean no match.
    return pi == p.size();
}

std::string not_allowed_text(std::string_view key) {
    std::string s = "Command ";
    s += key;
    s += " not allowed by ACL";
    return s;
}

std::optional<std::string> check_command(std::string_view key, const CallSite& site) {
    const auto& table = command_grants();
    auto it = std::lower_bound(table.begin(), table.end(), key,
                               [](const GrantEntry& e, std::string_view k) { return e.key < k; });
    // An unknown key gets the same text as a refused one, so the page cannot tell them apart.
    if (it == table.end() || it->key != key) return not_allowed_text(key);
    // One fitting grant is enough; a grant that fails on origin or label just passes the decision
    // to the next.
    for (const auto& g : it->grants) {
        if (g.local_only && !site.local_origin) continue;
        bool window_ok = std::any_of(g.windows.begin(), g.windows.end(), [&](const std::string& w) {
            return glob_match(w, site.window_label);
        });
        if (window_ok) return std::nullopt;  // the capability carries no deny entries
    }
    return not_allowed_text(key);
}

bool opener_url_allowed(std::string_view url) {
    // Schemes are case-insensitive; compare on a lower-cased scheme, the rest as given.
    std::string u(url);
    // The first colon ends the scheme. Without one, or with nothing before it, no scheme exists to
    // check and the URL is refused.
    auto colon = u.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    for (size_t i = 0; i < colon; ++i) {
        unsigned char ch = static_cast<unsigned char>(u[i]);
        if (!std::isalnum(ch) && ch != '+' && ch != '-' && ch != '.') return false;
        u[i] = static_cast<char>(std::tolower(ch));
    }
    // Control characters and spaces never belong in a URL handed to the system opener.
    if (std::any_of(u.begin(), u.end(), [](unsigned char ch) { return ch < 0x21 || ch == 0x7f; }))
        return false;
    return std::any_of(kOpenerScope.begin(), kOpenerScope.end(),
                       [&](std::string_view p) { return glob_match(p, u); });
}

}  // namespace qox::config
