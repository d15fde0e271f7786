/*
 * Two text helpers that share no state: one copies bytes into a new string while repairing broken
 * UTF-8, the other narrows a view past surrounding ASCII whitespace. The narrowed view still
 * points into the caller's storage.
 */
#include "steam/text.h"

#include <cstdint>

namespace qox::steam {

std::string utf8_lossy(std::string_view in) {
    static constexpr std::string_view kRepl = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    const std::size_t n = in.size();
    while (i < n) {
        auto c = static_cast<std::uint8_t>(in[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        std::size_t len = 0;
        // lo and hi bound the second byte only. The tighter ranges refuse overlong forms (E0, F0),
        // surrogates (ED) and values above U+10FFFF (F4).
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        if (len == 0) {
            out += kRepl;
            ++i;
            continue;
        }
        // Maximal valid prefix is replaced by one U+FFFD, as the usual decoders do.
        std::size_t j = 1;
        bool ok = true;
        for (; j < len; ++j) {
            if (i + j >= n) { ok = false; break; }
            auto cc = static_cast<std::uint8_t>(in[i + j]);
            std::uint8_t l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
            if (cc < l || cc > h) { ok = false; break; }
        }
        if (ok) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out += kRepl;
            // Only the j accepted bytes are skipped, so the offending byte is read again as a
            // possible start: E2 82 41 gives one U+FFFD and then "A".
            i += j;
        }
    }
    return out;
}

std::string_view trim(std::string_view s) {
    auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && sp(s.front())) s.remove_prefix(1);
    while (!s.empty() && sp(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace qox::steam
