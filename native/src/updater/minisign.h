#pragma once
// Checks minisign signatures (Ed25519) with libsodium: "ED" signatures sign the BLAKE2b-512 hash
// of the file, legacy "Ed" ones the file itself; the trusted comment carries a second, global
// signature over the file signature and the comment, so the comment cannot be swapped either.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qox::updater {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = true;  // "ED": the signature covers BLAKE2b-512 of the file
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // without the "trusted comment: " prefix
    std::array<std::uint8_t, 64> global_signature{};
};

// An error text, or the parsed value.
template <class T>
using Parsed = std::variant<T, std::string>;

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// The text of a minisign public-key file (comment line + key line), or just its key line.
Parsed<PublicKey> parse_public_key(std::string_view text);
// The build setting: the base64 of a public-key file.
Parsed<PublicKey> parse_public_key_setting(std::string_view base64_of_file);
// The four lines of a .minisig file.
Parsed<Signature> parse_signature(std::string_view text);

// BLAKE2b-512 of a file fed in pieces (what "ED" signatures sign).
class Prehash {
public:
    Prehash();
    void update(const void* data, std::size_t size);
    std::array<std::uint8_t, 64> finish();

private:
    alignas(64) std::array<std::uint8_t, 384> state_{};
};

// nullopt when the signature is good for the file and the key; otherwise why not.
// For "ED" signatures pass the prehash; legacy "Ed" signatures need the whole file.
std::optional<std::string> verify_prehashed(const PublicKey& key, const Signature& sig,
                                            const std::array<std::uint8_t, 64>& file_hash);
std::optional<std::string> verify_message(const PublicKey& key, const Signature& sig,
                                          std::string_view message);

}  // namespace qox::updater
