/*
 * Keeps the latest match details the games post and turns their internal names into text fit to
 * show. store_gsi_payload picks the Dota 2 or Counter-Strike part by provider.appid and merges the
 * payload into it under the record's mutex, stamping values with the caller's instant. Nothing is
 * erased for being old: a reader takes the same mutex and asks is_fresh about each stamp. Hero
 * names are translated while storing, whereas mode codes and mode strings are stored as they are
 * and get their label when read.
 */
#include "steam/gsi_state.h"

namespace qox::steam {
namespace {

using nlohmann::json;

// Gives nullptr for a missing key and also when v is not an object, so lookups can be chained over
// a payload of unexpected shape without throwing. The pointer leads into v and lives only as long
// as it does.
const json* member(const json& v, const char* name) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(name);
    return it == v.end() ? nullptr : &*it;
}

const json* member(const json& v, const char* a, const char* b) {
    const json* x = member(v, a);
    return x ? member(*x, b) : nullptr;
}

// Negative numbers, fractions such as 5.0 and digits inside a string all give nullopt. The
// unsigned test comes first because is_number_integer is true for unsigned values too, and reading
// a large one as int64 would turn it negative.
std::optional<std::uint64_t> non_negative_int(const json* v) {
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer()) {
        auto i = v->get<std::int64_t>();
        if (i >= 0) return static_cast<std::uint64_t>(i);
    }
    return std::nullopt;
}

struct ModeEntry {
    std::uint32_t code;
    const char* name;   // as payloads spell it
    const char* label;  // nullptr: not shown
};
// The game's own numbering of DOTA_GameMode.
constexpr ModeEntry kDotaModes[] = {
    {1, "DOTA_GAMEMODE_AP", "All Pick"},
    {2, "DOTA_GAMEMODE_CM", "Captains Mode"},
    {3, "DOTA_GAMEMODE_RD", "Random Draft"},
    {4, "DOTA_GAMEMODE_SD", "Single Draft"},
    {5, "DOTA_GAMEMODE_AR", "All Random"},
    {6, "DOTA_GAMEMODE_INTRO", nullptr},
    {7, "DOTA_GAMEMODE_HW", "Diretide"},
    {8, "DOTA_GAMEMODE_REVERSE_CM", "Reverse Captains Mode"},
    {9, "DOTA_GAMEMODE_XMAS", "Frostivus"},
    {10, "DOTA_GAMEMODE_TUTORIAL", "Tutorial"},
    {11, "DOTA_GAMEMODE_MO", "Mid Only"},
    {12, "DOTA_GAMEMODE_LP", "Least Played"},
    {13, "DOTA_GAMEMODE_POOL1", "New Player Mode"},
    {14, "DOTA_GAMEMODE_FH", nullptr},
    {15, "DOTA_GAMEMODE_CUSTOM", "Custom Game"},
    {16, "DOTA_GAMEMODE_CD", "Captains Draft"},
    {17, "DOTA_GAMEMODE_BD", "Balanced Draft"},
    {18, "DOTA_GAMEMODE_ABILITY_DRAFT", "Ability Draft"},
    {19, "DOTA_GAMEMODE_EVENT", nullptr},
    {20, "DOTA_GAMEMODE_ARDM", "All Random Deathmatch"},
    {21, "DOTA_GAMEMODE_1V1MID", "1v1 Solo Mid"},
    {22, "DOTA_GAMEMODE_ALL_DRAFT", "Ranked All Pick"},
    {23, "DOTA_GAMEMODE_TURBO", "Turbo"},
    {24, "DOTA_GAMEMODE_MUTATION", "Mutation"},
};

struct HeroEntry {
    const char* internal;  // after "npc_dota_hero_"
    const char* shown;
};
// Heroes whose internal name is not their shown name in other letters.
constexpr HeroEntry kHeroNames[] = {
    {"abyssal_underlord", "Underlord"},   {"antimage", "Anti-Mage"},
    {"centaur", "Centaur Warrunner"},     {"doom_bringer", "Doom"},
    {"furion", "Nature's Prophet"},       {"life_stealer", "Lifestealer"},
    {"magnataur", "Magnus"},              {"necrolyte", "Necrophos"},
    {"nevermore", "Shadow Fiend"},        {"obsidian_destroyer", "Outworld Destroyer"},
    {"queenofpain", "Queen of Pain"},     {"rattletrap", "Clockwerk"},
    {"shredder", "Timbersaw"},            {"skeleton_king", "Wraith King"},
    {"treant", "Treant Protector"},       {"vengefulspirit", "Vengeful Spirit"},
    {"windrunner", "Windranger"},         {"wisp", "Io"},
    {"zuus", "Zeus"},                     {"keeper_of_the_light", "Keeper of the Light"},
};

}  // namespace

std::optional<std::string> dota_hero_display_name(std::string_view internal) {
    static constexpr std::string_view kPrefix = "npc_dota_hero_";
    // substr clamps its length, so a name shorter than the prefix simply compares unequal. The
    // second substr is reached only once the prefix is known to be there.
    if (internal.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
    std::string_view rest = internal.substr(kPrefix.size());
    if (rest.empty()) return std::nullopt;
    // The table goes before the word rule, which would give a wrong result for these names:
    // "keeper_of_the_light" would become "Keeper Of The Light".
    for (const auto& h : kHeroNames)
        if (rest == h.internal) return std::string(h.shown);
    // Otherwise words of the internal name: "crystal_maiden" -> "Crystal Maiden".
    std::string out;
    bool start = true;
    for (char c : rest) {
        if (c == '_') {
            out += ' ';
            start = true;
            continue;
        }
        // One character outside ASCII letters, digits and '_' rejects the whole name, and
        // store_gsi_payload then tries localized_name.
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return std::nullopt;
        out += start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        start = false;
    }
    return out;
}

std::optional<std::uint32_t> dota_mode_code(std::string_view name) {
    for (const auto& m : kDotaModes)
        if (name == m.name) return m.code;
    return std::nullopt;
}

// nullptr has two meanings here: a code not in the table, and a listed one without a label, such
// as 6 or 19. Callers must test for it before building a string.
const char* dota_mode_label(std::uint32_t code) {
    for (const auto& m : kDotaModes)
        if (code == m.code) return m.label;
    return nullptr;
}

const char* cs_mode_label(std::string_view mode) {
    struct Entry {
        const char* mode;
        const char* label;
    };
    static constexpr Entry kModes[] = {
        {"casual", "Casual"},          {"competitive", "Competitive"},
        {"premier", "Premier"},        {"scrimcomp2v2", "Wingman"},
        {"wingman", "Wingman"},        {"deathmatch", "Deathmatch"},
        {"gungameprogressive", "Arms Race"}, {"gungametrbomb", "Demolition"},
        {"skirmish", "War Games"},     {"cooperative", "Guardian"},
        {"coopmission", "Co-op Strike"}, {"survival", "Danger Zone"},
        {"training", "Training"},      {"custom", "Custom"},
    };
    for (const auto& m : kModes)
        if (mode == m.mode) return m.label;
    return nullptr;
}

// The language makes the first call's initialisation thread-safe. Callers get a reference because
// the record holds a mutex and cannot be copied.
GsiState& gsi_state() {
    static GsiState state;
    return state;
}

// duration_cast drops the fraction, so an age of 59.9 s counts as 59 and is fresh, while 60.0 s is
// not. An instant later than now gives a negative age and is fresh too.
bool is_fresh(Clock::time_point at, Clock::time_point now) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - at).count() <= 59;
}

void store_gsi_payload(GsiState& state, const json& payload, Clock::time_point now) {
    auto app = non_negative_int(member(payload, "provider", "appid"));
    if (!app || (*app != 570 && *app != 730)) return;

    // Held until return, so a reader that locks the same mutex sees a payload's values either all
    // stored or not at all.
    std::lock_guard lock(state.mu);
    if (*app == 570) {
        if (!state.dota) state.dota.emplace();
        DotaPart& d = *state.dota;
        if (const json* map = member(payload, "map")) {
            std::optional<std::string> id;
            if (const json* m = member(*map, "matchid"); m && m->is_string()) id = m->get<std::string>();
            // A hero belongs to one match, so a changed id drops it: "71" then "72" clears it, and
            // so does a map without a string matchid. The first id ever seen clears nothing, and a
            // payload without a map leaves both id and hero alone.
            if (d.match_id && d.match_id != id) d.hero.reset();
            d.match_id = std::move(id);
            // Only some payloads carry a mode, as a number or as its DOTA_GAMEMODE_* name.
            const json* gm = member(*map, "game_mode");
            // A number is taken directly, cut to its low 32 bits. A name missing from kDotaModes
            // leaves the earlier mode and its stamp untouched.
            if (auto mode = non_negative_int(gm))
                d.game_mode = Stamped<std::uint32_t>{static_cast<std::uint32_t>(*mode & 0xffffffffu), now};
            else if (gm && gm->is_string())
                if (auto code = dota_mode_code(gm->get_ref<const std::string&>()))
                    d.game_mode = Stamped<std::uint32_t>{*code, now};
        }
        // Must stay after the map step: that step may reset the hero for a new match, and would
        // otherwise wipe the one this same payload brings.
        if (member(payload, "hero")) {
            // The game sends the internal name ("npc_dota_hero_axe"); "localized_name" where a sender has it.
            std::optional<std::string> shown;
            if (const json* name = member(payload, "hero", "name"); name && name->is_string())
                shown = dota_hero_display_name(name->get_ref<const std::string&>());
            if (!shown)
                if (const json* name = member(payload, "hero", "localized_name");
                    name && name->is_string() && !name->get_ref<const std::string&>().empty())
                    shown = name->get<std::string>();
            // With no usable name the earlier hero keeps its old stamp and so ages out by itself.
            if (shown) d.hero = Stamped<std::string>{std::move(*shown), now};
        }
        return;
    }

    const json* map = member(payload, "map");
    // Without a map there is nothing to store, so the Counter-Strike part is not even created.
    if (!map) return;
    if (!state.cs) state.cs.emplace();
    CsPart& c = *state.cs;
    if (const json* mode = member(*map, "mode"); mode && mode->is_string())
        c.mode = Stamped<std::string>{mode->get<std::string>(), now};
    // The outer test guards the dereference when team_ct is absent. Each score has its own stamp,
    // so a payload with only one of them refreshes only that one.
    if (auto ct = non_negative_int(member(*map, "team_ct") ? member(*member(*map, "team_ct"), "score") : nullptr))
        c.score_ct = Stamped<std::uint64_t>{*ct, now};
    if (auto t = non_negative_int(member(*map, "team_t") ? member(*member(*map, "team_t"), "score") : nullptr))
        c.score_t = Stamped<std::uint64_t>{*t, now};
}

}  // namespace qox::steam
