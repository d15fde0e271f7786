// gsi_setup over a fixture Steam tree in a temp folder: files written, counts, log records,
// the started flag, and the receiver it starts.
#include "log/log.h"
#include "steam/gsi.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

using namespace qox::steam;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qox::platform::vdf::SteamHome;
using qox::platform::vdf::VdfSteamValues;

namespace {

// Collects log records for as long as it lives. The sink is shared by the whole process and points
// to this object, so two captures must not overlap.
struct LogCapture {
    // Needed because the sink can be called from several threads, as in the test with concurrent
    // calls.
    std::mutex mu;
    std::vector<qox::log::Record> records;
    LogCapture() {
        qox::log::set_sink([this](const qox::log::Record& r) {
            std::lock_guard lock(mu);
            records.push_back(r);
        });
    }
    // Removes the sink before the members go, or a later record would be written into a destroyed
    // vector.
    ~LogCapture() { qox::log::set_sink({}); }
    std::vector<std::string> texts(qox::log::Level level) {
        std::lock_guard lock(mu);
        std::vector<std::string> out;
        for (auto& r : records) {
            // Checked for records of every level, not just the one asked for, so each call also
            // verifies the target of all that was logged so far.
            EXPECT_EQ(r.target, "qox_lib::steam::gsi");
            if (r.level == level) out.push_back(r.text);
        }
        return out;
    }
};

// 16 consecutive free ports for one test, away from the real range.
std::uint16_t free_port_block() {
    std::random_device rd;
    for (int tries = 0; tries < 50; ++tries) {
        // Gives 20000 to 49999, so the last port of a block is at most 50014 and fits in 16 bits.
        auto base = static_cast<std::uint16_t>(20000 + rd() % 30000);
        // Keeps the ports bound until the whole block is proved free. Leaving the iteration
        // releases them, so the caller gets ports that were free a moment ago, not reserved ones.
        std::vector<Fd> held;
        for (int i = 0; i < PORT_ATTEMPTS; ++i) {
            auto b = bind_gsi_listener(static_cast<std::uint16_t>(base + i), 1);
            if (!std::holds_alternative<Fd>(b)) break;
            held.push_back(std::move(std::get<Fd>(b)));
        }
        if (held.size() == PORT_ATTEMPTS) return base;
    }
    ADD_FAILURE() << "no free port block";
    return 0;
}

const char* kDotaCfg = "steamapps/common/dota 2 beta/game/dota/cfg";
const char* kCsCfg = "steamapps/common/Counter-Strike Global Offensive/game/csgo/cfg";
// Where each game reads its config.
const char* kDotaFile = "gamestate_integration/gamestate_integration_qox.cfg";
// This file lies directly in the cfg folder, whereas the Dota one needs a subfolder that the
// fixture does not create and the code under test must.
const char* kCsFile = "gamestate_integration_qox.cfg";

// tmp has to stay the first member: the paths below are initialised from it, and members are
// initialised in the order of declaration.
struct SteamTree {
    qox::test::TempDir tmp;
    fs::path home = tmp.path / "home";
    fs::path root = home / ".local/share/Steam";
    fs::path lib2 = tmp.path / "Games Library";

    void make_library_file(const std::string& text) { qox::test::write_text(root / "steamapps/libraryfolders.vdf", text); }
    // Dota exists in both libraries and Counter-Strike only in lib2. The library file lists the
    // Steam folder itself, lib2 and a folder that does not exist. That makes 4 writes: Dota in
    // root twice, once as the Steam folder and once as a listed one, then both games in lib2.
    void standard() {
        fs::create_directories(root / kDotaCfg);
        fs::create_directories(lib2 / kDotaCfg);
        fs::create_directories(lib2 / kCsCfg);
        make_library_file("\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + root.string() +
                          "\"\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" + lib2.string() +
                          "\"\n\t}\n\t\"2\"\n\t{\n\t\t\"path\"\t\t\"" + (tmp.path / "gone").string() + "\"\n\t}\n}\n");
    }
};

struct Env {
    std::atomic<bool> started{false};
    GsiState* state = new GsiState;  // the detached receiver may outlive the test body
    // Shared with the detached receiver, so the flag stays valid after this object is gone.
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    GsiSetupEnv make(const qox::platform::vdf::SteamValues& steam, std::uint16_t first) {
        // steam and started are handed over as plain pointers, so both must outlive the gsi_setup
        // call. Each Env has its own started flag, which lets every test begin as a first run.
        GsiSetupEnv e;
        e.steam = &steam;
        e.started = &started;
        e.state = state;
        e.stop = stop;
        e.first_port = first;
        e.receiver.read_timeout = 500ms;
        e.receiver.stop_check = 20ms;
        return e;
    }
    // Only asks the receiver to stop and does not wait for it, which is why the state is not
    // deleted here.
    ~Env() { *stop = true; }
};

std::uint16_t port_of_log(const std::string& text) {
    std::smatch m;
    std::regex re("^\\[gsi\\] приёмник на 127\\.0\\.0\\.1:(\\d+), cfg записаны: (\\d+)$");
    // The whole line must match, so a changed wording or address also gives 0, which no bound port
    // can be. A line ending in ":20000, cfg записаны: 4" gives 20000.
    if (!std::regex_match(text, m, re)) return 0;
    return static_cast<std::uint16_t>(std::stoi(m[1]));
}

}  // namespace

TEST(GsiSetup, WritesEveryLibraryAndStartsTheReceiver) {
    SteamTree t;
    t.standard();
    VdfSteamValues steam(SteamHome{t.home});
    LogCapture logs;
    Env env;
    const auto first = free_port_block();

    ASSERT_EQ(gsi_setup(env.make(steam, first)), std::nullopt);

    // The Steam folder itself, listed again in the file, counts twice.
    auto infos = logs.texts(qox::log::Level::Info);
    ASSERT_EQ(infos.size(), 1u);
    const auto port = port_of_log(infos[0]);
    // The whole block was free, so the first port tried has to be the one taken.
    EXPECT_EQ(port, first);
    EXPECT_TRUE(infos[0].ends_with(", cfg записаны: 4")) << infos[0];
    EXPECT_TRUE(logs.texts(qox::log::Level::Warn).empty());

    auto cfg = qox::test::read_text(t.lib2 / kCsCfg / kCsFile);
    ASSERT_TRUE(cfg);
    std::smatch m;
    // The token is made at run time, so it is read from one file and then expected in the others:
    // all games must share it, as there is one receiver.
    ASSERT_TRUE(std::regex_search(*cfg, m, std::regex("\"token\" \"([0-9a-f]{32})\"\n")));
    const std::string token = m[1];
    EXPECT_EQ(*cfg, gsi_config_text(730, port, token));
    EXPECT_EQ(qox::test::read_text(t.lib2 / kDotaCfg / kDotaFile), gsi_config_text(570, port, token));
    EXPECT_EQ(qox::test::read_text(t.root / kDotaCfg / kDotaFile), gsi_config_text(570, port, token));
    EXPECT_FALSE(fs::exists(t.root / kCsCfg)) << "a game folder that does not exist is not created";
    // The file holds the token, so only its owner may read or write it.
    EXPECT_EQ(fs::status(t.lib2 / kCsCfg / kCsFile).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // The receiver takes the token from the files and nothing else.
    auto send = [&](const std::string& tok, const std::string& hero) {
        std::string body = nlohmann::json{{"provider", {{"appid", 570}}},
                                          {"hero", {{"localized_name", hero}}},
                                          {"auth", {{"token", tok}}}}
                               .dump();
        qox::test::Client c(port);
        c.send("POST /gsi HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        return c.read_all(20s);
    };
    // A wrong token gets the usual answer too, so the answer alone does not show what was stored.
    EXPECT_EQ(send(std::string(32, '0'), "Wrong"), std::string(kGsiAnswer));
    EXPECT_EQ(send(token, "Axe"), std::string(kGsiAnswer));
    {
        std::lock_guard lock(env.state->mu);
        ASSERT_TRUE(env.state->dota && env.state->dota->hero);
        EXPECT_EQ(env.state->dota->hero->value, "Axe");
    }

    // A second call of the run resolves null and touches nothing.
    fs::remove(t.lib2 / kCsCfg / kCsFile);
    EXPECT_EQ(gsi_setup(env.make(steam, first)), std::nullopt);
    EXPECT_FALSE(fs::exists(t.lib2 / kCsCfg / kCsFile));
    EXPECT_EQ(logs.texts(qox::log::Level::Info).size(), 1u);
}

TEST(GsiSetup, RewritesAnExistingFile) {
    SteamTree t;
    t.standard();
    // Longer than the new text, so a write that did not truncate the file would leave a tail and
    // fail the comparison.
    qox::test::write_text(t.lib2 / kCsCfg / kCsFile, "old content that is much longer than the new one" + std::string(2000, 'x'));
    VdfSteamValues steam(SteamHome{t.home});
    EXPECT_EQ(write_gsi_configs(steam, 1234, std::string(32, 'a')), 4);
    EXPECT_EQ(qox::test::read_text(t.lib2 / kCsCfg / kCsFile), gsi_config_text(730, 1234, std::string(32, 'a')));
}

TEST(GsiSetup, NothingWrittenWithoutSteamOrLibraryFile) {
    struct Case {
        const char* name;
        bool steam_folder;
        bool library_file;
    } cases[] = {{"no Steam folder", false, false}, {"no libraryfolders.vdf", true, false}};
    for (const auto& c : cases) {
        SteamTree t;
        fs::create_directories(t.home);
        // The game folder exists here but no library list does, and that alone must keep the file
        // from being written.
        if (c.steam_folder) fs::create_directories(t.root / kDotaCfg);
        VdfSteamValues steam(SteamHome{t.home});
        LogCapture logs;
        Env env;
        // Each case takes a new port block, because the detached receiver of the case before may
        // still hold its port.
        ASSERT_EQ(gsi_setup(env.make(steam, free_port_block())), std::nullopt) << c.name;
        EXPECT_FALSE(fs::exists(t.root / kDotaCfg / "gamestate_integration")) << c.name;
        auto infos = logs.texts(qox::log::Level::Info);
        ASSERT_EQ(infos.size(), 2u) << c.name;
        EXPECT_EQ(infos[0], "[gsi] игр с cfg не найдено — приёмник поднят впустую") << c.name;
        const auto port = port_of_log(infos[1]);
        ASSERT_NE(port, 0) << infos[1];
        EXPECT_TRUE(infos[1].ends_with(", cfg записаны: 0"));
        qox::test::Client cl(port);  // the receiver runs anyway
        // Without a Content-Length the request stores nothing, but it is answered, which is enough
        // to show that the receiver runs.
        cl.send("POST /gsi HTTP/1.1\r\n\r\n");
        EXPECT_EQ(cl.read_all(20s), std::string(kGsiAnswer)) << c.name;
    }
}

TEST(GsiSetup, SteamPathFromRegistryFile) {
    SteamTree t;
    fs::path elsewhere = t.tmp.path / "opt steam";
    fs::create_directories(elsewhere / kCsCfg);
    // An empty list: the Steam folder itself still counts as a library, hence the single write
    // expected below.
    qox::test::write_text(elsewhere / "steamapps/libraryfolders.vdf", "\"libraryfolders\" { }");
    qox::test::write_text(t.home / ".steam/registry.vdf",
                          "\"Registry\" { \"HKCU\" { \"Software\" { \"Valve\" { \"Steam\" { \"SteamPath\" \"" +
                              elsewhere.string() + "\" } } } } }");
    VdfSteamValues steam(SteamHome{t.home});
    EXPECT_EQ(steam_path(steam), elsewhere.string());
    EXPECT_EQ(write_gsi_configs(steam, 1, "t"), 1);
    EXPECT_TRUE(fs::exists(elsewhere / kCsCfg / kCsFile));
}

TEST(GsiSetup, WarnsAndSkipsFoldersThatCannotBeWritten) {
    SteamTree t;
    t.standard();
    // A file where the folder should be, and a folder where the file should be.
    qox::test::write_text(t.lib2 / kDotaCfg / "gamestate_integration", "not a folder");
    // Opening a folder for writing fails with EISDIR, whose text ends the second warning. Of the
    // usual 4 writes the two in root succeed, so one bad folder does not stop the others.
    fs::create_directories(t.lib2 / kCsCfg / kCsFile);
    VdfSteamValues steam(SteamHome{t.home});
    LogCapture logs;
    EXPECT_EQ(write_gsi_configs(steam, 1, "t"), 2);
    auto warns = logs.texts(qox::log::Level::Warn);
    ASSERT_EQ(warns.size(), 2u);
    EXPECT_EQ(warns[0], "[gsi] не создать " + (t.lib2 / kDotaCfg / "gamestate_integration").string() + ": пропускаю");
    EXPECT_EQ(warns[1], "[gsi] не записать " + (t.lib2 / kCsCfg / kCsFile).string() + ": Is a directory");
}

TEST(GsiSetup, NoFreePortFailsOnceThenResolvesNull) {
    const auto first = free_port_block();
    std::vector<Fd> held;
    // Takes every port the setup would try, so that its bind has to fail.
    for (int i = 0; i < PORT_ATTEMPTS; ++i)
        held.push_back(std::move(std::get<Fd>(bind_gsi_listener(static_cast<std::uint16_t>(first + i), 1))));
    SteamTree t;
    t.standard();
    VdfSteamValues steam(SteamHome{t.home});
    LogCapture logs;
    Env env;
    EXPECT_EQ(gsi_setup(env.make(steam, first)), "gsi: нет свободного порта: Address already in use");
    // The port is part of the config text, so binding comes before writing and a failed bind
    // leaves the files alone.
    EXPECT_FALSE(fs::exists(t.lib2 / kCsCfg / kCsFile)) << "nothing written after a failed bind";
    // Frees the ports, so the second call could succeed if it tried. Its nullopt and the missing
    // file show that the started flag stays set after a failure.
    held.clear();
    EXPECT_EQ(gsi_setup(env.make(steam, first)), std::nullopt) << "a failed start is not tried again";
    EXPECT_FALSE(fs::exists(t.lib2 / kCsCfg / kCsFile));
    EXPECT_TRUE(logs.texts(qox::log::Level::Info).empty());
}

TEST(GsiSetup, ConcurrentCallsStartOneReceiver) {
    SteamTree t;
    t.standard();
    VdfSteamValues steam(SteamHome{t.home});
    LogCapture logs;
    Env env;
    const auto first = free_port_block();
    std::vector<std::thread> ts;
    // All eight share one started flag, and only the call that sets it may go on. The others
    // return nullopt at once, like any later call.
    for (int i = 0; i < 8; ++i) ts.emplace_back([&] { EXPECT_EQ(gsi_setup(env.make(steam, first)), std::nullopt); });
    for (auto& th : ts) th.join();
    EXPECT_EQ(logs.texts(qox::log::Level::Info).size(), 1u);
    // The next port of the block is still free: only one listener was bound.
    EXPECT_TRUE(std::holds_alternative<Fd>(bind_gsi_listener(static_cast<std::uint16_t>(first + 1), 1)));
}

TEST(GsiSetup, LogLinesReachStandardErrorWithoutASink) {
    // No sink may be left from elsewhere, or the records would go there and not to standard error.
    qox::log::set_sink({});
    SteamTree t;
    t.standard();
    VdfSteamValues steam(SteamHome{t.home});
    Env env;
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(gsi_setup(env.make(steam, free_port_block())), std::nullopt);
    qox::log::warn(kGsiLogTarget, "[gsi] проверка");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_search(err, std::regex("^INFO qox_lib::steam::gsi: \\[gsi\\] приёмник на 127\\.0\\.0\\.1:\\d+, cfg записаны: 4\n")))
        << err;
    EXPECT_NE(err.find("WARN qox_lib::steam::gsi: [gsi] проверка\n"), std::string::npos) << err;
}
