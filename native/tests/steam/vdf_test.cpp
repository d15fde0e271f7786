// The VDF reader and the typed values over a fixture ~/.steam tree.
#include "platform/vdf/steam_values.h"
#include "platform/vdf/vdf.h"
#include "test_util.h"

#include <gtest/gtest.h>

using namespace qox::platform::vdf;

// One text mixes quoted and bare keys, comments, escapes and a trailing [$LINUX] condition,
// because the reader has to get past each of them without losing the following pairs.
TEST(VdfParse, NestedBlocksCommentsEscapesAndCase) {
    auto root = parse(
        "// header comment\n"
        "\"Registry\"\n{\n  \"HKCU\" {\n    Software { \"Valve\" { \"Steam\" {\n"
        "      \"RunningAppID\"  \"570\"\n"
        "      \"Quote\" \"say \\\"hi\\\"\\\\now\"  // trailing\n"
        "      \"Cond\" \"1\" [$LINUX]\n"
        "    } } }\n  }\n}\n");
    ASSERT_TRUE(root);
    // The path is asked for in other cases than the file uses, such as "SOFTWARE" for Software,
    // and must still match.
    const Node* steam = find_path(*root, {"registry", "hkcu", "SOFTWARE", "valve", "steam"});
    ASSERT_TRUE(steam);
    ASSERT_TRUE(steam->block);
    EXPECT_EQ(find_child(*steam, "runningappid")->value, "570");
    EXPECT_EQ(find_child(*steam, "Quote")->value, "say \"hi\"\\now");
    EXPECT_EQ(find_child(*steam, "Cond")->value, "1");
    EXPECT_EQ(find_path(*root, {"Registry", "Nope"}), nullptr);
    // RunningAppID is a plain value, so a step below it gives nullptr, just as an unknown key
    // does.
    EXPECT_EQ(find_path(*root, {"Registry", "HKCU", "Software", "Valve", "Steam", "RunningAppID", "x"}), nullptr);
}

// Unclosed or surplus braces, an unterminated string, a block without a key and a key without a
// value all reject the whole text; no partial tree is returned.
TEST(VdfParse, MalformedTextIsRefused) {
    for (const char* bad : {"\"a\" {", "\"a\" { } }", "\"a\" \"unterminated", "{ }", "\"lonely\""}) {
        EXPECT_FALSE(parse(bad)) << bad;
    }
    // Empty text is valid and gives a root without children, which callers must tell apart from a
    // failed parse.
    EXPECT_TRUE(parse(""));
    std::string deep;
    // At 100000 levels, a reader that recursed without a limit would crash the test program
    // instead of returning a refusal.
    for (int i = 0; i < 100000; ++i) deep += "a {";
    EXPECT_FALSE(parse(deep));  // no stack overflow
}

namespace {
const char* kRegistry = R"("Registry"
{
	"HKCU"
	{
		"Software"
		{
			"Valve"
			{
				"Steam"
				{
					"RunningAppID"		"730"
					"language"		"russian"
					"Apps"
					{
						"730"
						{
							"Running"		"1"
							"name"		"Counter-Strike 2"
						}
					}
				}
			}
		}
	}
}
)";
}

// The file holds text alone, so the types come from the reader: RunningAppID turns into a number,
// while language and Name remain strings.
TEST(VdfSteamValues, TypesFromRegistryFile) {
    qox::test::TempDir home;
    qox::test::write_text(home.path / ".steam/registry.vdf", kRegistry);
    VdfSteamValues v(SteamHome{home.path});

    auto id = v.read("Software\\Valve\\Steam", "RunningAppID");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->type, ValueType::Dword);
    // 730 is 0x02DA, stored as four bytes with the lowest first: DA 02 00 00.
    EXPECT_EQ(id->data, (std::vector<std::uint8_t>{0xDA, 0x02, 0, 0}));

    auto lang = v.read("Software\\Valve\\Steam", "language");
    ASSERT_TRUE(lang);
    EXPECT_EQ(value_text(*lang), "russian");

    auto name = v.read("Software\\Valve\\Steam\\Apps\\730", "Name");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->type, ValueType::Sz);
    EXPECT_EQ(value_text(*name), "Counter-Strike 2");

    EXPECT_FALSE(v.read("Software\\Valve\\Steam\\Apps\\570", "Name"));
    EXPECT_FALSE(v.read("Software\\Valve\\Steam", "Missing"));
    EXPECT_FALSE(v.read("Software\\Valve\\Steam\\Apps", "730"));  // a key is not a value
}

TEST(VdfSteamValues, SteamPathFromFileElseLocatedFolder) {
    qox::test::TempDir home;
    // Built before any file exists and used throughout, so the later reads show that nothing found
    // or missed earlier is remembered.
    VdfSteamValues v(SteamHome{home.path});
    EXPECT_FALSE(v.read("Software\\Valve\\Steam", "SteamPath")) << "no Steam at all";

    std::filesystem::create_directories(home.path / ".local/share/Steam/steamapps");
    auto located = v.read("Software\\Valve\\Steam", "SteamPath");
    ASSERT_TRUE(located);
    // The reader answers with the resolved path, so the expected one is made canonical too;
    // otherwise a temp folder behind a symlink would fail the test.
    EXPECT_EQ(value_text(*located), std::filesystem::canonical(home.path / ".local/share/Steam").string());

    qox::test::write_text(home.path / ".steam/registry.vdf",
                          "\"Registry\" { \"HKCU\" { \"Software\" { \"Valve\" { \"Steam\" { \"SteamPath\" \"/opt/steam\" } } } } }");
    // The value in the file wins over the located folder, even though /opt/steam is not created
    // here.
    EXPECT_EQ(value_text(*v.read("Software\\Valve\\Steam", "SteamPath")), "/opt/steam");
}

// A numeric name with text that is no number falls back to a string instead of being dropped. The
// probe then refuses it, as it does any id stored as text.
TEST(VdfSteamValues, NonNumericDwordIsText) {
    qox::test::TempDir home;
    qox::test::write_text(home.path / ".steam/registry.vdf",
                          "\"Registry\" { \"HKCU\" { \"Software\" { \"Valve\" { \"Steam\" { \"RunningAppID\" \"abc\" } } } } }");
    VdfSteamValues v(SteamHome{home.path});
    auto id = v.read("Software\\Valve\\Steam", "RunningAppID");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->type, ValueType::Sz);
}

TEST(VdfSteamValues, UnreadableOrBrokenFileGivesNothing) {
    qox::test::TempDir home;
    qox::test::write_text(home.path / ".steam/registry.vdf", "\"Registry\" { \"HKCU\" {");
    VdfSteamValues v(SteamHome{home.path});
    // A file cut off in the middle reads like a missing value, so callers have one case to handle.
    EXPECT_FALSE(v.read("Software\\Valve\\Steam", "RunningAppID"));
}
