// Files shaped as a real Steam install (both libraryfolders.vdf forms, appmanifests, a
// registry.vdf with a name that is not UTF-8) and whole payloads as the games send them, through
// the VDF reader, gsi_setup's files, the receiver and the status line.
#include "steam/gsi.h"
#include "platform/vdf/vdf.h"
#include "steam/probe.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <regex>

using namespace qox::steam;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qox::platform::vdf::SteamHome;
using qox::platform::vdf::VdfSteamValues;

namespace {

const fs::path kFixtures = QOX_STEAM_FIXTURES;
// The same token goes into the written configs, the payloads and the listener, so a mismatch
// anywhere would show as a failed comparison.
const std::string kToken = "0123456789abcdef0123456789abcdef";

// Loads a fixture and fills in its placeholders. Pairs are applied in order, each to the result of
// the ones before, so a later pair can also rewrite text that an earlier one put in. A file that
// cannot be read fails the test but goes on with an empty string.
std::string fixture(const std::string& name, const std::vector<std::pair<std::string, std::string>>& subs = {}) {
    auto text = qox::test::read_text(kFixtures / name);
    EXPECT_TRUE(text) << name;
    std::string s = text.value_or("");
    // The search resumes behind the inserted text, so a replacement that contains its own
    // placeholder does not loop forever.
    for (const auto& [from, to] : subs)
        for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
    return s;
}

// A home with Steam in ~/.local/share/Steam (Dota 2 there) and a second library (CS there).
struct Install {
    // Declared first because the paths below are built from it in declaration order; moving it
    // down would use a folder that is not constructed yet. Its destructor removes the whole tree.
    qox::test::TempDir tmp;
    fs::path home = tmp.path / "home";
    fs::path steam = home / ".local/share/Steam";
    // The space in the folder name makes the tests cover library paths that need careful quoting
    // and reading.
    fs::path lib = tmp.path / "Steam Library";
    fs::path dota_cfg = steam / "steamapps/common/dota 2 beta/game/dota/cfg";
    fs::path cs_cfg = lib / "steamapps/common/Counter-Strike Global Offensive/game/csgo/cfg";

    // The running id is passed as text and also sets the per-game flags: "2215430" gives "1" for
    // @RUNNING2215430@ and "0" for the other two. The default "0" means that no game runs.
    explicit Install(const std::string& library_file, const std::string& running = "0") {
        const std::vector<std::pair<std::string, std::string>> subs{
            {"@STEAM@", steam.string()}, {"@LIB@", lib.string()}, {"@RUNNING@", running},
            {"@RUNNING570@", running == "570" ? "1" : "0"}, {"@RUNNING730@", running == "730" ? "1" : "0"},
            {"@RUNNING2215430@", running == "2215430" ? "1" : "0"}};
        qox::test::write_text(home / ".steam/registry.vdf", fixture("registry.vdf", subs));
        qox::test::write_text(steam / "steamapps/libraryfolders.vdf", fixture(library_file, subs));
        // Each manifest lies in the library that holds its game, so 570 is found under the Steam
        // folder and 730 under the second library.
        qox::test::write_text(steam / "steamapps/appmanifest_570.acf", fixture("appmanifest_570.acf", subs));
        qox::test::write_text(lib / "steamapps/appmanifest_730.acf", fixture("appmanifest_730.acf", subs));
        fs::create_directories(dota_cfg);
        fs::create_directories(cs_cfg);
        // Dota 2 reads its config from this subfolder, while the CS config lies directly in cfg.
        // That is why CS gets no such folder here.
        fs::create_directories(dota_cfg / "gamestate_integration");
    }
};

// Content-Length counts bytes, as size() does, so a body with UTF-8 text beyond ASCII is framed
// correctly.
std::string post(const std::string& body) {
    return "POST / HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nHost: 127.0.0.1:3000\r\nUser-Agent: Valve/Steam HTTP Client 1.0 (570)\r\n\r\n" + body;
}

}  // namespace

TEST(SteamFixtures, LibraryFoldersInBothForms) {
    struct Case {
        const char* file;
        std::vector<std::string> want;
    } cases[] = {
        // "SteamLibrary" (relative) is skipped, never taken under the working folder.
        {"libraryfolders_new.vdf", {"/S", "/L"}},
        {"libraryfolders_old.vdf", {"/L", "/mnt/second drive/Steam Library"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(library_paths_from_text(fixture(c.file, {{"@STEAM@", "/S"}, {"@LIB@", "/L"}})), c.want) << c.file;
}

TEST(SteamFixtures, ConfigsGoWhereEachGameReadsThem) {
    for (const char* form : {"libraryfolders_new.vdf", "libraryfolders_old.vdf"}) {
        // A fresh install for each form, so files written in the first pass cannot make the second
        // one succeed.
        Install in(form);
        // What an earlier version left behind, under a name the games never read.
        qox::test::write_text(in.dota_cfg / "gamestate_integration/qox.cfg", "old");
        // Install leaves this folder out for CS, so the test creates it in order to place the old
        // file there.
        fs::create_directories(in.cs_cfg / "gamestate_integration");
        qox::test::write_text(in.cs_cfg / "gamestate_integration/qox.cfg", "old");
        VdfSteamValues steam(SteamHome{in.home});
        // Old form: the Steam folder is not listed, so the library with CS is the only other one.
        EXPECT_EQ(write_gsi_configs(steam, 48191, kToken), std::string(form) == "libraryfolders_new.vdf" ? 3 : 2) << form;

        auto dota = qox::test::read_text(in.dota_cfg / "gamestate_integration/gamestate_integration_qox.cfg");
        auto cs = qox::test::read_text(in.cs_cfg / "gamestate_integration_qox.cfg");
        // Both texts are dereferenced from here on, so a missing file has to end the test.
        ASSERT_TRUE(dota && cs) << form;
        // The file must match the generated text byte for byte, with the app id choosing the
        // contents: 570 for one, 730 for the other.
        EXPECT_EQ(*dota, gsi_config_text(570, 48191, kToken));
        EXPECT_EQ(*cs, gsi_config_text(730, 48191, kToken));
        EXPECT_FALSE(fs::exists(in.dota_cfg / "gamestate_integration/qox.cfg")) << form;
        EXPECT_FALSE(fs::exists(in.cs_cfg / "gamestate_integration/qox.cfg")) << form;
        EXPECT_FALSE(fs::exists(fs::current_path() / "SteamLibrary")) << "a relative library is not written";

        // The configs read back with the reader the games' format shares, with the blocks the receiver uses.
        for (auto& [text, blocks] : {std::pair{*dota, std::vector<std::string>{"provider", "map", "player", "hero"}},
                                     std::pair{*cs, std::vector<std::string>{"provider", "map", "round", "player_id"}}}) {
            // Parsing the text again shows that it is well formed, which the byte comparison above
            // cannot tell. The root has to stay alive while the nodes found in it are used.
            auto root = qox::platform::vdf::parse(text);
            ASSERT_TRUE(root);
            const auto* data = qox::platform::vdf::find_path(*root, {"Qox", "data"});
            // The block check separates a nested "data" section from a plain value of the same
            // name, which would have no children to look up.
            ASSERT_TRUE(data && data->block);
            for (const auto& b : blocks) {
                const auto* v = qox::platform::vdf::find_child(*data, b);
                ASSERT_TRUE(v) << b;
                EXPECT_EQ(v->value, "1") << b;
            }
            EXPECT_EQ(qox::platform::vdf::find_path(*root, {"Qox", "auth", "token"})->value, kToken);
            // The port given to write_gsi_configs must reach the address that the game will post
            // to.
            EXPECT_EQ(qox::platform::vdf::find_path(*root, {"Qox", "uri"})->value, "http://127.0.0.1:48191/gsi");
        }
    }
}

// The install folder comes from the manifest when it is a plain folder name, and from the game's
// usual name otherwise. Both outcomes are checked on one install by rewriting its manifest.
TEST(SteamFixtures, ManifestInstallFolderIsFollowed) {
    Install in("libraryfolders_new.vdf");
    // A game installed under another folder name, as its manifest says.
    auto manifest = fixture("appmanifest_730.acf");
    // 33 is the 31 characters of the name plus its two quotes. If the fixture lost that name, find
    // would give npos and replace would throw, so the test cannot pass by accident.
    manifest.replace(manifest.find("\"Counter-Strike Global Offensive\""), 33, "\"CS2\"");
    qox::test::write_text(in.lib / "steamapps/appmanifest_730.acf", manifest);
    fs::create_directories(in.lib / "steamapps/common/CS2/game/csgo/cfg");
    EXPECT_EQ(gsi_config_path(in.lib, 730), in.lib / "steamapps/common/CS2/game/csgo/cfg/gamestate_integration_qox.cfg");
    // A manifest naming a path instead of a folder is not followed.
    manifest.replace(manifest.find("\"CS2\""), 5, "\"../../../etc\"");
    qox::test::write_text(in.lib / "steamapps/appmanifest_730.acf", manifest);
    // With "../../../etc" in the manifest the usual folder is used, which Install has created. The
    // path therefore stays inside the library.
    EXPECT_EQ(gsi_config_path(in.lib, 730),
              in.lib / "steamapps/common/Counter-Strike Global Offensive/game/csgo/cfg/gamestate_integration_qox.cfg");
}

// A name with broken bytes must not cost the user the running game: the id is still reported and
// the name is repaired.
TEST(SteamFixtures, RunningGameWithNonUtf8NameAnswersValidUtf8) {
    Install in("libraryfolders_new.vdf", "2215430");
    VdfSteamValues steam(SteamHome{in.home});
    GsiState state;
    auto game = probe_steam_game(steam, state, Clock::now());
    ASSERT_TRUE(game);
    EXPECT_EQ(game->app_id, 2215430u);
    // EF BF BD is U+FFFD, the replacement character, in UTF-8. It stands where the fixture's name
    // could not be decoded.
    EXPECT_EQ(game->name, "Ghost of Tsushima\xEF\xBF\xBD");
    // By default nlohmann::json throws from dump() on invalid UTF-8, so an unrepaired name would
    // fail here rather than on the way to the page.
    EXPECT_NO_THROW((void)steam_game_json(game).dump());
    EXPECT_EQ(serialize_steam_game(game), "{\"appId\":2215430,\"name\":\"Ghost of Tsushima\xEF\xBF\xBD\",\"details\":null}");
}

// Runs the full path for each row: the payload goes over a real socket into the state, the
// registry file names the running app, and the probe joins the two.
TEST(SteamFixtures, WholePayloadsGiveTheStatusLine) {
    struct Case {
        const char* name;
        std::string running;
        // Variants reuse one fixture with further substitutions: changing "scrimcomp2v2" to
        // "gungameprogressive" is enough to turn Wingman into Arms Race, and swapping the internal
        // hero name turns Axe into Shadow Fiend.
        std::string payload;
        std::string want;
    } cases[] = {
        {"dota 2 in a match", "570", fixture("dota2_playing.json", {{"@TOKEN@", kToken}}), "Dota 2 — Axe"},
        {"dota 2 with a named mode", "570",
         fixture("dota2_playing.json", {{"@TOKEN@", kToken}, {"\"customgamename\": \"\"", "\"game_mode\": \"DOTA_GAMEMODE_TURBO\""}}),
         "Dota 2 — Axe · Turbo"},
        {"dota 2 hero with another internal name", "570",
         fixture("dota2_playing.json", {{"@TOKEN@", kToken}, {"npc_dota_hero_axe", "npc_dota_hero_nevermore"}}),
         "Dota 2 — Shadow Fiend"},
        {"cs wingman", "730", fixture("cs2_wingman.json", {{"@TOKEN@", kToken}}), "Counter-Strike 2 — Счёт 7:4 · Wingman"},
        {"cs arms race", "730", fixture("cs2_wingman.json", {{"@TOKEN@", kToken}, {"scrimcomp2v2", "gungameprogressive"}}),
         "Counter-Strike 2 — Счёт 7:4 · Arms Race"},
    };
    for (const auto& c : cases) {
        Install in("libraryfolders_new.vdf", c.running);
        // Port 0 lets the kernel pick a free port, so parallel runs do not collide. The port
        // actually chosen is read back with getsockname below.
        auto bound = bind_gsi_listener(0, 1);
        ASSERT_TRUE(std::holds_alternative<Fd>(bound));
        Fd listener = std::move(std::get<Fd>(bound));
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len);
        GsiState state;
        std::atomic<bool> stop{false};
        GsiReceiverOptions opt;
        opt.stop_check = 20ms;
        // The thread borrows these locals by reference, so it has to be joined before the scope
        // ends. For that reason the checks up to the join are EXPECT: an ASSERT would return with
        // the thread still joinable, and its destructor would terminate the program.
        std::thread t([&] { gsi_listener_loop(listener, kToken, state, stop, opt); });
        {
            qox::test::Client cl(ntohs(a.sin_port));
            cl.send(post(c.payload));
            // read_all returns when the receiver closes the connection, so this compares the
            // complete answer and also fails if extra bytes follow it.
            EXPECT_EQ(cl.read_all(20s), std::string(kGsiAnswer)) << c.name;
        }
        // The flag is set before the join; in the other order the join would wait for a loop that
        // has not been told to end.
        stop = true;
        t.join();
        VdfSteamValues steam(SteamHome{in.home});
        // From here the listener thread is gone, so the state is read without any concurrent
        // writer.
        auto game = probe_steam_game(steam, state, Clock::now());
        ASSERT_TRUE(game) << c.name;
        // Asserted apart from the game, because a lost or refused payload shows up as missing
        // details while the registry still names the game.
        ASSERT_TRUE(game->details) << c.name;
        EXPECT_EQ(game->name + " — " + *game->details, c.want) << c.name;
    }
}
