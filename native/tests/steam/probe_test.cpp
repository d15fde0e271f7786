// The running-game probe over typed values (an in-memory table standing in for the Steam
// client's store) and over a fixture registry.vdf.
#include "steam/probe.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <map>

using namespace qox::steam;
using namespace qox::platform::vdf;
using namespace std::chrono_literals;

namespace {
// The map compares both strings byte for byte, so a test has to insert paths and names in the
// spelling the probe asks for, such as "RunningAppID" and "Name". The VDF reader used in the last
// test below is looser about case.
struct TableValues : SteamValues {
    std::map<std::pair<std::string, std::string>, Value> values;
    // A missing entry gives nullopt, which is how a row stands for a value that the store does not
    // have at all.
    std::optional<Value> read(std::string_view key, std::string_view name) const override {
        auto it = values.find({std::string(key), std::string(name)});
        if (it == values.end()) return std::nullopt;
        return it->second;
    }
};
const std::string kSteam = "Software\\Valve\\Steam";
}  // namespace

// A row passes when both the id and the name are usable, otherwise no game at all is expected;
// there is no half-filled result. The id must be a 4-byte number other than zero, so text, 3 bytes
// and 8 bytes are all refused even where they spell 730.
TEST(ProbeSteamGame, TypedValueTable) {
    struct Case {
        const char* name;
        // 730 is 0x2DA: little endian it is DA 02 00 00, big endian 00 00 02 DA, and 2 * 256 + 218
        // gives 730 again.
        std::optional<Value> running;
        std::optional<Value> app_name;  // under Apps\730 and Apps\570 alike
        std::optional<std::uint32_t> want_id;
        // Trailing NULs are cut but spaces stay: the four bytes of "CS\0\0" become "CS", while "
        // CS 2 " comes back unchanged. The explicit length 4 in that row keeps the NULs, which a
        // plain literal conversion would drop.
        std::string want_name;
    } cases[] = {
        {"dword 730", Value::dword(730), Value::text("Counter-Strike 2"), 730, "Counter-Strike 2"},
        {"big endian 00 00 02 DA", Value{ValueType::DwordBigEndian, {0, 0, 2, 0xDA}}, Value::text("CS"), 730, "CS"},
        {"zero", Value::dword(0), Value::text("CS"), std::nullopt, ""},
        {"stored as text", Value::text("730"), Value::text("CS"), std::nullopt, ""},
        {"dword of 3 bytes", Value{ValueType::Dword, {0xDA, 2, 0}}, Value::text("CS"), std::nullopt, ""},
        {"qword", Value{ValueType::Qword, {0xDA, 2, 0, 0, 0, 0, 0, 0}}, Value::text("CS"), std::nullopt, ""},
        {"missing", std::nullopt, Value::text("CS"), std::nullopt, ""},
        {"name only spaces", Value::dword(730), Value::text("  \t "), std::nullopt, ""},
        {"name kept with spaces", Value::dword(730), Value::text(" CS 2 "), 730, " CS 2 "},
        {"name with trailing NULs", Value::dword(730), Value::text(std::string("CS\0\0", 4)), 730, "CS"},
        {"expand sz name", Value::dword(730), Value::text("CS", ValueType::ExpandSz), 730, "CS"},
        {"name as dword", Value::dword(730), Value::dword(5), std::nullopt, ""},
        {"name missing", Value::dword(730), std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        TableValues v;
        // An empty optional leaves the key out of the table, so "missing" differs from a value
        // that is there with unusable data.
        if (c.running) v.values.insert({{kSteam, "RunningAppID"}, *c.running});
        if (c.app_name) v.values.insert({{kSteam + "\\Apps\\730", "Name"}, *c.app_name});
        GsiState state;
        auto got = probe_steam_game(v, state, Clock::now());
        // The refused rows also pin the JSON side: no game turns into JSON null. The loop must go
        // on here, since got holds nothing to look into.
        if (!c.want_id) {
            EXPECT_FALSE(got) << c.name;
            EXPECT_EQ(steam_game_json(got), nullptr) << c.name;
            continue;
        }
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(got->app_id, *c.want_id) << c.name;
        EXPECT_EQ(got->name, c.want_name) << c.name;
        EXPECT_FALSE(got->details) << c.name << ": no payload yet";
    }
}

TEST(ProbeSteamGame, DetailsFromGsiStateAndKeyOrder) {
    TableValues v;
    v.values.insert({{kSteam, "RunningAppID"}, Value::dword(570)});
    v.values.insert({{kSteam + "\\Apps\\570", "Name"}, Value::text("Dota 2")});
    GsiState state;
    auto now = Clock::now();
    // One fixed now is used for storing and for probing, so the payload is exactly 5 seconds old
    // however slowly the test runs.
    store_gsi_payload(state,
                      {{"provider", {{"appid", 570}}}, {"hero", {{"localized_name", "Axe"}}}, {"map", {{"game_mode", 1}}}},
                      now - 5s);
    auto got = probe_steam_game(v, state, now);
    ASSERT_TRUE(got);
    // Comparing text pins the key order appId, name, details. A plain nlohmann::json object sorts
    // its keys and would print details before name; the comparison below checks the content alone.
    EXPECT_EQ(serialize_steam_game(got), R"({"appId":570,"name":"Dota 2","details":"Axe · All Pick"})");
    EXPECT_EQ(steam_game_json(got), (nlohmann::json{{"appId", 570}, {"name", "Dota 2"}, {"details", "Axe · All Pick"}}));

    v.values.insert({{kSteam, "RunningAppID"}, Value::dword(440)});
    // Assignment overwrites the 570 stored above, which insert would keep.
    v.values[{kSteam, "RunningAppID"}] = Value::dword(440);
    v.values.insert({{kSteam + "\\Apps\\440", "Name"}, Value::text("Team Fortress 2")});
    // The state still holds the payload for 570. With 440 running it must not be shown, so details
    // is null rather than left out.
    EXPECT_EQ(serialize_steam_game(probe_steam_game(v, state, now)),
              R"({"appId":440,"name":"Team Fortress 2","details":null})");
    EXPECT_EQ(serialize_steam_game(std::nullopt), "null");
}

// The number is quoted text in the file and still has to arrive as 570. The file also spells
// "name" in lower case, while the table tests store "Name", so the lookup has to ignore case.
TEST(ProbeSteamGame, FromRegistryVdfFixture) {
    qox::test::TempDir home;
    qox::test::write_text(home.path / ".steam/registry.vdf", R"("Registry"
{
	"HKCU"
	{
		"Software"
		{
			"Valve"
			{
				"Steam"
				{
					"RunningAppID"		"570"
					"Apps"
					{
						"570"
						{
							"name"		"Dota 2"
						}
					}
				}
			}
		}
	}
})");
    VdfSteamValues v(SteamHome{home.path});
    GsiState state;
    auto got = probe_steam_game(v, state, Clock::now());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->app_id, 570u);
    EXPECT_EQ(got->name, "Dota 2");

    qox::test::write_text(home.path / ".steam/registry.vdf",
                          "\"Registry\" { \"HKCU\" { \"Software\" { \"Valve\" { \"Steam\" { \"RunningAppID\" \"0\" } } } } }");
    EXPECT_FALSE(probe_steam_game(v, state, Clock::now())) << "the file is read again at every call";

    // With no .steam folder under the home the answer is JSON null, not an error.
    qox::test::TempDir empty;
    EXPECT_EQ(steam_game(VdfSteamValues(SteamHome{empty.path})), nullptr);
}
