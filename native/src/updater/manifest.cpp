/*
 * Turns the server's JSON into a Manifest for one platform and decides whether a version may
 * replace the running one. Parsing stops at the first unusable field with a text saying why. The
 * version rules are separate functions, because the version in a signature's trusted comment is
 * compared with both the manifest's and the running one.
 */
#include "updater/manifest.h"

#include <nlohmann/json.hpp>

#include "updater/minisign.h"

namespace qox::updater {

std::string_view platform_key() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#else
    return "linux-unknown";
#endif
}

namespace {

// A value of the wrong type counts as missing, so required fields are tested for emptiness and
// optional ones simply stay empty.
std::string text_or_empty(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::variant<Manifest, std::string> parse_manifest(std::string_view json_text, std::string_view platform) {
    // With exceptions turned off, malformed JSON comes back as a discarded value.
    const auto j = nlohmann::json::parse(json_text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::string("manifest: not a JSON object");
    Manifest m;
    m.version_text = text_or_empty(j, "version");
    if (m.version_text.empty()) return std::string("manifest: no version");
    std::string v = m.version_text;
    // "v0.7.0" is parsed as "0.7.0", while version_text keeps the "v". front() is valid because an
    // empty version was refused above.
    if (v.front() == 'v') v.erase(0, 1);
    auto sv = config::SemVer::parse(v);
    if (!sv) return "manifest: version " + m.version_text + " is not a semantic version";
    m.version = *sv;
    m.notes = text_or_empty(j, "notes");
    m.date = text_or_empty(j, "pub_date");

    auto platforms = j.find("platforms");
    if (platforms == j.end() || !platforms->is_object()) return std::string("manifest: no platforms");
    auto entry = platforms->find(std::string(platform));
    if (entry == platforms->end() || !entry->is_object()) return "manifest: no package for " + std::string(platform);
    m.url = text_or_empty(*entry, "url");
    if (!m.url.starts_with("https://") || m.url.size() <= 8) return std::string("manifest: the package URL is not HTTPS");
    const std::string sig_b64 = text_or_empty(*entry, "signature");
    auto sig = base64_decode(sig_b64);
    // Empty text decodes successfully to no bytes, hence the separate test.
    if (sig_b64.empty() || !sig) return std::string("manifest: the signature is not base64");
    m.signature.assign(sig->begin(), sig->end());
    // Parsed only to refuse a malformed signature early; the Manifest keeps the text, which is
    // parsed again when needed. Nothing is verified here.
    if (auto parsed = parse_signature(m.signature); std::holds_alternative<std::string>(parsed))
        return "manifest: " + std::get<std::string>(parsed);
    return m;
}

std::optional<config::SemVer> signed_version(std::string_view comment) {
    // "qox <version>", optionally followed by more words.
    constexpr std::string_view kProduct = "qox ";
    // The space belongs to the prefix, so a longer product name starting with "qox" does not
    // match. "qox v0.7.0 stable" yields 0.7.0.
    if (!comment.starts_with(kProduct)) return std::nullopt;
    std::string_view v = comment.substr(kProduct.size());
    if (auto sp = v.find_first_of(" \t"); sp != std::string_view::npos) v = v.substr(0, sp);
    if (v.starts_with('v')) v.remove_prefix(1);
    return config::SemVer::parse(std::string(v));
}

std::optional<std::string> signed_version_error(std::string_view comment, const config::SemVer& manifest,
                                                const config::SemVer& current) {
    const auto v = signed_version(comment);
    if (!v) return "the signature names no version (trusted comment \"" + std::string(comment) + "\")";
    // A package signed as 0.6.0 under a manifest for 0.8.0 stops here. If both say 0.6.0 and 0.7.0
    // is running, the next test refuses it.
    if (!(*v == manifest))
        return "the package is signed as " + v->to_string() + ", the manifest says " + manifest.to_string();
    if (!is_newer(current, *v))
        return "the package is signed as " + v->to_string() + ", not newer than " + current.to_string();
    return std::nullopt;
}

bool is_newer(const config::SemVer& current, const config::SemVer& candidate) { return candidate > current; }

}  // namespace qox::updater
