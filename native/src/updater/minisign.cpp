/*
 * Decodes minisign keys and signatures into fixed-size structs and verifies them with libsodium.
 * The parsers split text into lines, decode the base64 ones and check their exact sizes before
 * copying. Verification takes either a finished hash or the whole message, and both ways end in
 * one routine that checks the file signature and then the one over the trusted comment.
 */
#include "updater/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace qox::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
    // sodium_init gives 1 when the library was already initialised, which is fine too. The static
    // runs it once, even with several threads.
    static const bool ok = sodium_init() >= 0;
    return ok;
}

// Blank lines at the end are dropped but those in between are kept, so callers can demand an exact
// line count. The views point into text, which has to outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    if (!sodium_ready()) return std::nullopt;
    // An upper bound for the decoded size: 56 characters reserve 45 bytes, of which a key line
    // uses 42.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    // No characters are ignored, so callers trim first. Because end is passed, libsodium stops at
    // a foreign character without an error; comparing end with the end of the text refuses such
    // input.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

Parsed<PublicKey> parse_public_key(std::string_view text) {
    auto lines = lines_of(text);
    // Two lines are accepted only if the first is the comment; otherwise the count test below
    // fails.
    if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) lines.erase(lines.begin());
    if (lines.size() != 1) return std::string("public key: expected a comment line and a key line");
    auto raw = base64_decode(trim(lines[0]));
    // 42 bytes are 2 of algorithm, 8 of key id and 32 of key.
    if (!raw || raw->size() != 42) return std::string("public key: the key line is not a minisign key");
    if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return std::string("public key: not an Ed25519 key");
    PublicKey k;
    std::copy_n(raw->begin() + 2, 8, k.key_id.begin());
    std::copy_n(raw->begin() + 10, 32, k.key.begin());
    return k;
}

Parsed<PublicKey> parse_public_key_setting(std::string_view b64) {
    if (trim(b64).empty()) return std::string("public key: the build has no update key");
    auto file = base64_decode(trim(b64));
    if (!file) return std::string("public key: the setting is not base64");
    // The view borrows from file, which lives until the parser has copied the key out.
    return parse_public_key(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

Parsed<Signature> parse_signature(std::string_view text) {
    const auto lines = lines_of(text);
    if (lines.size() != 4) return std::string("signature: expected 4 lines");
    if (!lines[0].starts_with(kUntrusted)) return std::string("signature: no untrusted comment line");
    if (!lines[2].starts_with(kTrusted)) return std::string("signature: no trusted comment line");
    auto sig = base64_decode(trim(lines[1]));
    // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
    if (!sig || sig->size() != 74) return std::string("signature: the signature line is malformed");
    auto global = base64_decode(trim(lines[3]));
    if (!global || global->size() != 64) return std::string("signature: the global signature line is malformed");
    Signature s;
    if ((*sig)[0] == 'E' && (*sig)[1] == 'D') s.prehashed = true;
    else if ((*sig)[0] == 'E' && (*sig)[1] == 'd') s.prehashed = false;
    else return std::string("signature: unknown algorithm");
    std::copy_n(sig->begin() + 2, 8, s.key_id.begin());
    std::copy_n(sig->begin() + 10, 64, s.signature.begin());
    // Kept untrimmed, because the global signature covers these bytes and a dropped space would
    // make it fail.
    s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    std::copy(global->begin(), global->end(), s.global_signature.begin());
    return s;
}

Prehash::Prehash() {
    // The header hides libsodium's state type behind a byte array; this stops the build if the
    // array is too small for it.
    static_assert(sizeof(crypto_generichash_state) <= sizeof(state_));
    sodium_ready();
    // BLAKE2b mixes the output length into its start state, so the 64 here must match the length
    // finish() asks for.
    crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_.data()), nullptr, 0, 64);
}

void Prehash::update(const void* data, std::size_t size) {
    crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_.data()),
                              static_cast<const unsigned char*>(data), size);
}

// Ends the hash: the state cannot take more data or be finished again.
std::array<std::uint8_t, 64> Prehash::finish() {
    std::array<std::uint8_t, 64> out{};
    crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_.data()), out.data(), out.size());
    return out;
}

namespace {

std::optional<std::string> verify_common(const PublicKey& key, const Signature& sig,
                                         const unsigned char* signed_data, std::size_t size) {
    if (!sodium_ready()) return std::string("signature: libsodium did not start");
    // Compared first to give a clearer error; the id itself proves nothing.
    if (sig.key_id != key.key_id) return std::string("signature: made with another key");
    if (crypto_sign_verify_detached(sig.signature.data(), signed_data, size, key.key.data()) != 0)
        return std::string("signature: the file does not match its signature");
    // The second signature covers the 64 signature bytes followed by the comment: "qox 0.7.0" has
    // 9 bytes, making 73. Until this check passes, the trusted comment is unproven.
    std::vector<unsigned char> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
        return std::string("signature: the trusted comment does not match its signature");
    return std::nullopt;
}

}  // namespace

std::optional<std::string> verify_prehashed(const PublicKey& key, const Signature& sig,
                                            const std::array<std::uint8_t, 64>& file_hash) {
    // The hash alone cannot check a signature made over the file's own bytes.
    if (!sig.prehashed) return std::string("signature: a legacy signature needs the whole file");
    return verify_common(key, sig, file_hash.data(), file_hash.size());
}

std::optional<std::string> verify_message(const PublicKey& key, const Signature& sig, std::string_view message) {
    if (sig.prehashed) {
        Prehash h;
        h.update(message.data(), message.size());
        return verify_prehashed(key, sig, h.finish());
    }
    return verify_common(key, sig, reinterpret_cast<const unsigned char*>(message.data()), message.size());
}

}  // namespace qox::updater
