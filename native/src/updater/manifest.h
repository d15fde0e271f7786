#pragma once
// The update manifest the server publishes under /updates/latest.json:
//   {"version": "0.7.0", "notes": "...", "pub_date": "2026-12-15T06:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://.../qox", "signature": "<base64 of the .minisig file>"}}}
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/application_config.h"

namespace qox::updater {

struct Manifest {
    config::SemVer version;
    std::string version_text;  // as the server wrote it
    std::string notes;
    std::string date;
    std::string url;            // of this platform's package, HTTPS only
    std::string signature;      // text of the package's .minisig file
};

// "linux-x86_64" on this build.
std::string_view platform_key();

// The manifest for one platform, or why it cannot be used.
std::variant<Manifest, std::string> parse_manifest(std::string_view json_text, std::string_view platform);

// The version a signature's trusted comment names ("qox 0.7.0"): signed with the package, so a
// package of an older build cannot be served under a newer manifest version. nullopt when the
// comment names none.
std::optional<config::SemVer> signed_version(std::string_view trusted_comment);

// Why the package may not be installed over `current`: the signed version is missing, differs
// from the manifest's, or is not newer than the running one. nullopt when it may.
std::optional<std::string> signed_version_error(std::string_view trusted_comment, const config::SemVer& manifest,
                                                const config::SemVer& current);

// A manifest version is an update only when it is strictly newer than the running one.
bool is_newer(const config::SemVer& current, const config::SemVer& candidate);

}  // namespace qox::updater
