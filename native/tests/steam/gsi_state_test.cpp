// Table tests of what a payload stores and which status text the stored values give.
#include "steam/gsi_state.h"
#include "steam/probe.h"

#include <gtest/gtest.h>

using namespace qox::steam;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {
// A fixed time in place of the real clock makes ages exact. The offset from the epoch leaves room
// to subtract from it.
const Clock::time_point T0 = Clock::time_point{} + 1000s;

// update replaces whole top-level keys, so an extra with its own provider would lose the appid set
// here.
json dota(json extra) {
    json j = {{"provider", {{"appid", 570}}}};
    j.update(extra);
    return j;
}
json cs(json extra) {
    json j = {{"provider", {{"appid", 730}}}};
    j.update(extra);
    return j;
}
}  // namespace

TEST(StoreGsiPayload, IgnoresOtherOrBadApplicationIds) {
    // The id has to be an integer in JSON: the string "570" and the number 570.0 are refused like
    // the id of another game.
    for (json appid : {json(440), json(-570), json("570"), json(570.0), json(nullptr)}) {
        GsiState s;
        store_gsi_payload(s, {{"provider", {{"appid", appid}}}, {"map", {{"mode", "casual"}}}}, T0);
        EXPECT_FALSE(s.dota) << appid;
        EXPECT_FALSE(s.cs) << appid;
    }
    GsiState s;
    // Neither an array nor an object without provider may throw or create a part.
    store_gsi_payload(s, json::array({1, 2}), T0);
    store_gsi_payload(s, {{"map", {{"mode", "casual"}}}}, T0);
    EXPECT_FALSE(s.dota);
    EXPECT_FALSE(s.cs);
}

// A payload with a map clears the hero when its match id differs from the stored one, and a
// missing or non-string id counts as different. Without a map the hero stays. Clearing comes
// before the new hero is stored, so a payload with both, such as match 44 with Lion, ends with
// Lion.
TEST(StoreGsiPayload, DotaHeroFollowsMatchId) {
    struct Case {
        const char* name;
        json second;
        std::optional<std::string> hero;
    } cases[] = {
        {"same match keeps hero", dota({{"map", {{"matchid", "42"}}}}), "Axe"},
        {"other match clears hero", dota({{"map", {{"matchid", "43"}}}}), std::nullopt},
        {"match id gone clears hero", dota({{"map", json::object()}}), std::nullopt},
        {"non-string match id clears hero", dota({{"map", {{"matchid", 42}}}}), std::nullopt},
        {"no map keeps hero", dota({{"hero", {{"id", 2}}}}), "Axe"},
        {"empty name keeps hero", dota({{"hero", {{"localized_name", ""}}}}), "Axe"},
        {"new name replaces", dota({{"hero", {{"localized_name", "Lina"}}}}), "Lina"},
        {"internal name as the game sends it", dota({{"hero", {{"id", 5}, {"name", "npc_dota_hero_crystal_maiden"}}}}),
         "Crystal Maiden"},
        {"internal name unlike the shown one", dota({{"hero", {{"id", 11}, {"name", "npc_dota_hero_nevermore"}}}}),
         "Shadow Fiend"},
        {"words of and the", dota({{"hero", {{"name", "npc_dota_hero_keeper_of_the_light"}}}}), "Keeper of the Light"},
        {"no hero picked yet keeps hero", dota({{"hero", {{"id", 0}, {"name", ""}}}}), "Axe"},
        {"internal name of another form keeps hero", dota({{"hero", {{"name", "npc_dota_hero_<b>"}}}}), "Axe"},
        {"new match and new hero", dota({{"map", {{"matchid", "44"}}}, {"hero", {{"localized_name", "Lion"}}}}),
         "Lion"},
    };
    for (const auto& c : cases) {
        GsiState s;
        // Each row starts from match 42 with Axe and then applies its own payload one second
        // later.
        store_gsi_payload(s, dota({{"map", {{"matchid", "42"}}}, {"hero", {{"localized_name", "Axe"}}}}), T0);
        store_gsi_payload(s, c.second, T0 + 1s);
        ASSERT_TRUE(s.dota) << c.name;
        if (c.hero) {
            ASSERT_TRUE(s.dota->hero) << c.name;
            EXPECT_EQ(s.dota->hero->value, *c.hero) << c.name;
        } else {
            EXPECT_FALSE(s.dota->hero) << c.name;
        }
    }
}

// No match id was stored here and the second payload has none either, so nothing differs and the
// hero stays. Once an id such as 42 is stored, a map without one does clear it.
TEST(StoreGsiPayload, DotaWithoutMatchIdNeverClearsHero) {
    GsiState s;
    store_gsi_payload(s, dota({{"hero", {{"localized_name", "Axe"}}}}), T0);
    store_gsi_payload(s, dota({{"map", {{"game_mode", 22}}}}), T0);
    ASSERT_TRUE(s.dota->hero);
    EXPECT_EQ(s.dota->hero->value, "Axe");
    ASSERT_TRUE(s.dota->game_mode);
    EXPECT_EQ(s.dota->game_mode->value, 22u);
}

TEST(StoreGsiPayload, DotaGameModeKeepsLow32Bits) {
    GsiState s;
    // 4294967296 + 23 is cut to its low 32 bits, which leaves 23.
    store_gsi_payload(s, dota({{"map", {{"game_mode", (1ull << 32) + 23}}}}), T0);
    EXPECT_EQ(s.dota->game_mode->value, 23u);
    store_gsi_payload(s, dota({{"map", {{"game_mode", -1}}}}), T0 + 5s);
    EXPECT_EQ(s.dota->game_mode->value, 23u);
    // The negative mode is ignored as a whole: a kept value must not get a new time, or old data
    // would look fresh.
    EXPECT_EQ(s.dota->game_mode->at, T0);
}

TEST(StoreGsiPayload, CounterStrike) {
    GsiState s;
    store_gsi_payload(s, cs({{"player", {{"name", "x"}}}}), T0);
    EXPECT_FALSE(s.cs) << "a payload without map does not create the part";

    store_gsi_payload(s, cs({{"map", {{"mode", "competitive"}, {"team_ct", {{"score", 3}}}, {"team_t", {{"score", 4}}}}}}),
                      T0);
    // Has only the CT score. Each field carries its own time, so score_ct moves to T0 + 10s while
    // score_t keeps 4 and T0.
    store_gsi_payload(s, cs({{"map", {{"team_ct", {{"score", 5}}}}}}), T0 + 10s);
    EXPECT_EQ(s.cs->score_ct->value, 5u);
    EXPECT_EQ(s.cs->score_ct->at, T0 + 10s);
    EXPECT_EQ(s.cs->score_t->value, 4u);
    EXPECT_EQ(s.cs->score_t->at, T0);
    EXPECT_EQ(s.cs->mode->value, "competitive");

    // An empty mode is a valid string and replaces "competitive", while the negative score is
    // dropped and leaves 4 in place.
    store_gsi_payload(s, cs({{"map", {{"mode", ""}, {"team_t", {{"score", -2}}}}}}), T0 + 20s);
    EXPECT_EQ(s.cs->mode->value, "");
    EXPECT_EQ(s.cs->score_t->value, 4u);
}

// A value is shown while it is younger than 60 s: 59 s is fresh, 60 s is not. Each Dota value is
// judged alone, so a stale hero still leaves the mode. A score needs both teams fresh, CT first:
// with T at 70 s only the mode remains. Unknown modes are left out, and with nothing to show the
// result is nullopt.
TEST(SteamStatusText, Table) {
    struct Case {
        const char* name;
        std::uint32_t app;
        // Listed oldest first, because they are stored in this order and a later one may replace
        // values of an earlier one.
        std::vector<std::pair<json, std::chrono::seconds>> payloads;  // payload, age at read time
        std::optional<std::string> want;
    } cases[] = {
        {"dota before any payload", 570, {}, std::nullopt},
        {"other game", 440, {{dota({{"hero", {{"localized_name", "Axe"}}}}), 0s}}, std::nullopt},
        {"dota hero and mode", 570,
         {{dota({{"hero", {{"localized_name", "Axe"}}}, {"map", {{"game_mode", 23}}}}), 3s}}, "Axe · Turbo"},
        {"dota code without name", 570,
         {{dota({{"hero", {{"localized_name", "Axe"}}}, {"map", {{"game_mode", 99}}}}), 0s}}, "Axe"},
        {"dota stale hero fresh mode", 570,
         {{dota({{"hero", {{"localized_name", "Axe"}}}}), 60s}, {dota({{"map", {{"game_mode", 22}}}}), 0s}},
         "Ranked All Pick"},
        {"dota 59s still fresh", 570, {{dota({{"hero", {{"localized_name", "Axe"}}}}), 59s}}, "Axe"},
        {"dota all stale", 570, {{dota({{"hero", {{"localized_name", "Axe"}}}, {"map", {{"game_mode", 1}}}}), 61s}},
         std::nullopt},
        {"cs before any payload", 730, {}, std::nullopt},
        {"cs score and mode", 730,
         {{cs({{"map", {{"mode", "competitive"}, {"team_ct", {{"score", 7}}}, {"team_t", {{"score", 5}}}}}}), 1s}},
         "Счёт 7:5 · Competitive"},
        {"cs only ct fresh", 730,
         {{cs({{"map", {{"team_t", {{"score", 5}}}}}}), 70s},
          {cs({{"map", {{"mode", "competitive"}, {"team_ct", {{"score", 7}}}}}}), 0s}},
         "Competitive"},
        {"cs mode case-sensitive", 730,
         {{cs({{"map", {{"mode", "Competitive"}, {"team_ct", {{"score", 7}}}, {"team_t", {{"score", 5}}}}}}), 0s}},
         "Счёт 7:5"},
        {"dota mode by its name", 570,
         {{dota({{"hero", {{"name", "npc_dota_hero_axe"}}}, {"map", {{"game_mode", "DOTA_GAMEMODE_AP"}}}}), 0s}},
         "Axe · All Pick"},
        {"dota unknown mode name", 570,
         {{dota({{"hero", {{"name", "npc_dota_hero_axe"}}}, {"map", {{"game_mode", "DOTA_GAMEMODE_NEW"}}}}), 0s}}, "Axe"},
        {"cs wingman as payloads name it", 730,
         {{cs({{"map", {{"mode", "scrimcomp2v2"}, {"team_ct", {{"score", 7}}}, {"team_t", {{"score", 5}}}}}}), 0s}},
         "Счёт 7:5 · Wingman"},
        {"cs demolition", 730, {{cs({{"map", {{"mode", "gungametrbomb"}}}}), 0s}}, "Demolition"},
        {"cs nothing usable", 730, {{cs({{"map", {{"mode", "gungame"}}}}), 0s}}, std::nullopt},
    };
    for (const auto& c : cases) {
        GsiState s;
        // Later than T0 by more than the greatest age in the table, so 70 s of age means T0 + 30s.
        const Clock::time_point now = T0 + 100s;
        for (const auto& [p, age] : c.payloads) store_gsi_payload(s, p, now - age);
        // The application is passed in apart from the payloads, so stored Dota data must not show
        // for app 440.
        EXPECT_EQ(steam_status_text(s, c.app, now), c.want) << c.name;
    }
}
