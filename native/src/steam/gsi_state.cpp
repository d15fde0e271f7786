#include "steam/gsi_state.h"

namespace qox::steam {
namespace {

using nlohmann::json;

const json* member(const json& v, const char* name) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(name);
    return it == v.end() ? nullptr : &*it;
}

const json* member(const json& v, const char* a, const char* b) {
    const json* x = member(v, a);
    return x ? member(*x, b) : nullptr;
}

std::optional<std::uint64_t> non_negative_int(const json* v) {
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer()) {
        auto i = v->get<std::int64_t>();
        if (i >= 0) return static_cast<std::uint64_t>(i);
    }
    return std::nullopt;
}

}  // namespace

GsiState& gsi_state() {
    static GsiState state;
    return state;
}

bool is_fresh(Clock::time_point at, Clock::time_point now) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - at).count() <= 59;
}

void store_gsi_payload(GsiState& state, const json& payload, Clock::time_point now) {
    auto app = non_negative_int(member(payload, "provider", "appid"));
    if (!app || (*app != 570 && *app != 730)) return;

    std::lock_guard lock(state.mu);
    if (*app == 570) {
        if (!state.dota) state.dota.emplace();
        DotaPart& d = *state.dota;
        if (const json* map = member(payload, "map")) {
            std::optional<std::string> id;
            if (const json* m = member(*map, "matchid"); m && m->is_string()) id = m->get<std::string>();
            if (d.match_id && d.match_id != id) d.hero.reset();
            d.match_id = std::move(id);
            if (auto mode = non_negative_int(member(*map, "game_mode")))
                d.game_mode = Stamped<std::uint32_t>{static_cast<std::uint32_t>(*mode & 0xffffffffu), now};
        }
        if (member(payload, "hero")) {
            const json* name = member(payload, "hero", "localized_name");
            if (name && name->is_string() && !name->get_ref<const std::string&>().empty())
                d.hero = Stamped<std::string>{name->get<std::string>(), now};
        }
        return;
    }

    const json* map = member(payload, "map");
    if (!map) return;
    if (!state.cs) state.cs.emplace();
    CsPart& c = *state.cs;
    if (const json* mode = member(*map, "mode"); mode && mode->is_string())
        c.mode = Stamped<std::string>{mode->get<std::string>(), now};
    if (auto ct = non_negative_int(member(*map, "team_ct") ? member(*member(*map, "team_ct"), "score") : nullptr))
        c.score_ct = Stamped<std::uint64_t>{*ct, now};
    if (auto t = non_negative_int(member(*map, "team_t") ? member(*member(*map, "team_t"), "score") : nullptr))
        c.score_t = Stamped<std::uint64_t>{*t, now};
}

}  // namespace qox::steam
