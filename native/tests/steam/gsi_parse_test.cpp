// Table tests of the receiver's request parsing and the configuration file pieces.
#include "steam/gsi.h"
#include "steam/text.h"

#include <gtest/gtest.h>

using namespace qox::steam;

// The header name matches in any case but must start its line and touch the colon. The value may
// have spaces around it, one plus sign and leading zeros: "+0009" gives 9. The first of two
// headers wins. The largest value is 18446744073709551615, the top of 64 bits; one more gives no
// value instead of wrapping round to 0.
TEST(ParseContentLength, Table) {
    struct Case {
        std::string head;
        std::optional<std::uint64_t> want;
    } cases[] = {
        {"POST /gsi HTTP/1.1\r\nContent-Length: 12", 12},
        {"POST /gsi HTTP/1.1\r\ncontent-length:7\r\nHost: x", 7},
        {"POST /gsi HTTP/1.1\r\nCONTENT-LENGTH:   +0009  ", 9},
        {"POST /gsi HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 5", 3},
        {"POST /gsi HTTP/1.1\nContent-Length: 4", 4},
        {"POST /gsi HTTP/1.1\r\nContent-Length: 18446744073709551615", 18446744073709551615ull},
        {"POST /gsi HTTP/1.1\r\nContent-Length: 18446744073709551616", std::nullopt},
        {"POST /gsi HTTP/1.1\r\nContent-Length: -1", std::nullopt},
        {"POST /gsi HTTP/1.1\r\nContent-Length: +", std::nullopt},
        {"POST /gsi HTTP/1.1\r\nContent-Length: ", std::nullopt},
        {"POST /gsi HTTP/1.1\r\nContent-Length: 1 2", std::nullopt},
        {"POST /gsi HTTP/1.1\r\nContent-Length: 0x10", std::nullopt},
        {"POST /gsi HTTP/1.1\r\nContent-Length : 5", std::nullopt},
        {"POST /gsi HTTP/1.1\r\n Content-Length: 5", std::nullopt},
        {"POST /gsi HTTP/1.1\r\nX-Content-Length: 5", std::nullopt},
        {"POST /gsi HTTP/1.1\r\nHost: x", std::nullopt},
        {"Content-Length: 6", 6},  // the request line is not looked at
        {"POST /gsi HTTP/1.1\r\nContent-Length: \xff" "5", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_content_length(c.head), c.want) << c.head;
}

TEST(FindHeadEnd, FirstBlankLineFromStart) {
    EXPECT_EQ(find_head_end("ab"), std::string_view::npos);
    EXPECT_EQ(find_head_end("\r\n\r\n"), 0u);
    // The result is the offset of the first \r\n\r\n, so the head is the three bytes before it.
    // The later blank line belongs to the body.
    EXPECT_EQ(find_head_end("GET\r\n\r\nx\r\n\r\n"), 3u);
    // Bare line feeds do not end a head, although parse_content_length accepts them between lines.
    EXPECT_EQ(find_head_end("GET\n\nx"), std::string_view::npos);
}

TEST(TokenMatches, Table) {
    using nlohmann::json;
    const std::string tok = "00112233445566778899aabbccddeeff";
    // The token must sit at auth.token, as a string, and be equal byte for byte.
    EXPECT_TRUE(token_matches({{"auth", {{"token", tok}}}}, tok));
    // No trimming and no folding of case: a trailing space or upper-case hex digits are a
    // mismatch.
    EXPECT_FALSE(token_matches({{"auth", {{"token", tok + " "}}}}, tok));
    EXPECT_FALSE(token_matches({{"auth", {{"token", "00112233445566778899AABBCCDDEEFF"}}}}, tok));
    EXPECT_FALSE(token_matches({{"auth", {{"token", 12}}}}, tok));
    // Here auth is itself a string. This shape and the two below must give false, not an
    // exception, since the body's shape is up to the sender.
    EXPECT_FALSE(token_matches({{"auth", tok}}, tok));
    EXPECT_FALSE(token_matches({{"token", tok}}, tok));
    EXPECT_FALSE(token_matches(json::array({tok}), tok));
}

// A file the KeyValues reader refuses (here: blocks never closed) is read line by line.
TEST(LibraryPaths, LineRule) {
    // Only the exact lower-case quoted key followed by a quoted, non-empty value counts. A value
    // without its closing quote runs to the end of the line. Backslash pairs are halved from left
    // to right and an odd one stays: the last line holds three backslashes between a and b, and
    // two remain.
    const std::string text =
        "\"libraryfolders\"\r\n{\r\n\t\"0\"\r\n\t{\r\n\t\t\"path\"\t\t\"/home/u/.local/share/Steam\"\r\n"
        "\t\t\"label\"\t\t\"\"\r\n\t}\r\n"
        "\t\t\"path\"   \"D:\\\\Games\\\\Steam\"\n"
        "\"path\"\n"
        "\"path\" novalue\n"
        "\"path\" \"\"\n"
        "\"PATH\" \"/upper\"\n"
        "path \"/unquoted-key\"\n"
        "\"path\" \"/no/closing/quote\n"
        "\"pathx\" \"/glued\"\n"
        "\"path\" \"/a\\\\\\b\"";
    // "D:\Games\Steam" is no absolute folder here: skipped.
    std::vector<std::string> want{"/home/u/.local/share/Steam", "/no/closing/quote", "/a\\\\b"};
    // "pathx" starts with the quoted key? No: the seventh character is x, not a quote.
    EXPECT_EQ(library_paths_from_text(text), want);
}

TEST(GsiConfigText, ExactBytes) {
    // Head and tail are common to both configurations; only the entries of the data block between
    // them depend on the first argument. The comparison is exact, so indentation and line ends
    // count too.
    const std::string head =
        "\"Qox\"\n{\n  \"uri\" \"http://127.0.0.1:48191/gsi\"\n  \"timeout\" \"5.0\"\n  \"buffer\" \"0.5\"\n"
        "  \"throttle\" \"1.0\"\n  \"heartbeat\" \"30.0\"\n  \"data\"\n  {\n";
    const std::string tail = "  }\n  \"auth\"\n  {\n    \"token\" \"0123456789abcdef0123456789abcdef\"\n  }\n}\n";
    EXPECT_EQ(gsi_config_text(570, 48191, "0123456789abcdef0123456789abcdef"),
              head + "    \"provider\" \"1\"\n    \"map\" \"1\"\n    \"player\" \"1\"\n    \"hero\" \"1\"\n" + tail);
    EXPECT_EQ(gsi_config_text(730, 48191, "0123456789abcdef0123456789abcdef"),
              head + "    \"provider\" \"1\"\n    \"map\" \"1\"\n    \"round\" \"1\"\n    \"player_id\" \"1\"\n"
                     "    \"player_state\" \"1\"\n" + tail);
}

TEST(MakeGsiToken, ThirtyTwoLowerHexAndFresh) {
    auto a = make_gsi_token(), b = make_gsi_token();
    EXPECT_EQ(a.size(), 32u);
    // The find gives npos only when no character lies outside the set. Lower case matters because
    // token_matches compares case exactly.
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
    EXPECT_NE(a, b);
}

TEST(Utf8Lossy, ReplacesInvalid) {
    EXPECT_EQ(utf8_lossy("ok Ж"), "ok Ж");
    // The literal is split because a hex escape takes in every hex digit that follows, and b would
    // become part of it.
    EXPECT_EQ(utf8_lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
    // A three-byte sequence cut off after two valid bytes is replaced as a whole, by one U+FFFD.
    // In the surrogate below the second byte is already not allowed, so each of its three bytes is
    // replaced separately.
    EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}
