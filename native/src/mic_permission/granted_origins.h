#pragma once
// The origins the page's microphone requests are granted to, kept in a file of the web view's profile
// so that a grant holds for later page loads and later starts. Qt-free.
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qox::mic_permission {

// "scheme://host[:port]" in lower case, without a default port; nullopt for anything that is not a
// bare origin (a path, query, fragment, user info, an empty host or a bad port).
std::optional<std::string> canonical_origin(std::string_view text);

class GrantedOrigins {
public:
    // Reads the file; a missing or unreadable one is an empty record (nothing is granted).
    explicit GrantedOrigins(std::filesystem::path file);

    bool contains(std::string_view origin) const;
    // Adds the origin and writes the file (through a temporary and a rename, so a crash leaves the
    // old record whole). On failure the record is unchanged and the system's error text returned.
    std::optional<std::string> grant(std::string_view origin);
    std::vector<std::string> origins() const;
    const std::filesystem::path& file() const { return file_; }

private:
    std::optional<std::string> write(const std::set<std::string>& all) const;

    std::filesystem::path file_;
    mutable std::mutex mu_;
    std::set<std::string> origins_;
};

}  // namespace qox::mic_permission
