#pragma once
// The command grant table checked on every call from a page, and the opener's URL scope.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qox::config {

// Where a call comes from, as the frame sees it.
struct CallSite {
    std::string window_label;  // label of the window that hosts the calling page
    bool local_origin = false; // the page is of the frame's own origin
};

struct Grant {
    bool local_only = true;                 // execution context: local pages only
    std::vector<std::string> windows;       // window label patterns
};

struct GrantEntry {
    std::string key;                        // "screen_start" or "plugin:window|hide"
    std::vector<Grant> grants;
};

// Sorted by key. Constant for the life of the process.
const std::vector<GrantEntry>& command_grants();

// Key of a command as the table names it: bare for own commands, "plugin:<p>|<c>" for plugins.
std::string command_key(std::string_view plugin, std::string_view command);

// nullopt when the call is allowed; otherwise the refusal text for the page.
std::optional<std::string> check_command(std::string_view key, const CallSite& site);

std::string not_allowed_text(std::string_view key);

// The opener opens only URLs inside its scope ("mailto:*", "tel:*", "http://*", "https://*").
bool opener_url_allowed(std::string_view url);

// Glob with '*' (any run) and '?' (one char); used for window labels and scopes.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace qox::config
