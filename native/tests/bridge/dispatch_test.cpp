/*
 * Tests how a named call with a JSON payload turns into one answer. The command table is consulted
 * first, for the name and for the keys the command requires, and only a call that passes reaches
 * the body registered under that name. Tests that wait for an answer share one helper, which turns
 * the reply callback into a returned value and leaves time for a wrong second reply to show. The
 * thread test calls the handler directly, since it needs to see whether the reply came before the
 * call returned. The last test covers the depth check, which works on raw payload text and needs
 * no handler.
 */
#include "app/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

using namespace qox::app;
using nlohmann::json;

namespace {

// Runs one call and waits for its answer; counts answers to catch double replies.
struct Answer {
    Outcome outcome;
    // Stays 0 when no answer came in time; 2 or more means the reply was called again.
    int count = 0;
    // The thread the reply callback ran on, which can differ from the caller's.
    std::thread::id thread;
};

Answer call(CommandHandler& h, Call c) {
    std::mutex m;
    std::condition_variable cv;
    Answer a;
    // A reply that runs inside dispatch on this same thread must be able to take m, so the waiting
    // lock is taken only after dispatch has returned.
    h.dispatch(std::move(c), [&](Outcome o) {
        std::lock_guard lk(m);
        a.outcome = std::move(o);
        a.thread = std::this_thread::get_id();
        ++a.count;
        cv.notify_all();
    });
    std::unique_lock lk(m);
    // The predicate also covers an answer that arrived before the wait began. After five seconds
    // without one the function goes on with count still 0, which the checks on count then report.
    cv.wait_for(lk, std::chrono::seconds(5), [&] { return a.count > 0; });
    // Released before the pause, because a second reply needs m to raise the count.
    lk.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a second answer would land here
    return a;
}

// Gives each command in the table a body that echoes its own name and the arguments it received,
// so a test can tell which body ran. The bodies hold a reference to runs, so it must outlive the
// last call made on h.
void add_all(CommandHandler& h, std::atomic<int>& runs) {
    for (const auto& c : command_table())
        h.add(c.name, [&runs, name = c.name](const json& args) {
            ++runs;
            return Outcome::success(json{{"name", name}, {"args", args}});
        });
}

}  // namespace

TEST(Dispatch, TwelveCommands) {
    EXPECT_EQ(command_table().size(), 12u);
    int sync = 0;
    // The flag adds up as 0 or 1. With a sum of 3, the three lookups below name the whole set of
    // main-thread commands, so a new one has to be added here too.
    for (const auto& c : command_table()) sync += c.main_thread;
    EXPECT_EQ(sync, 3);
    EXPECT_TRUE(find_command("screen_stats")->main_thread);
    EXPECT_TRUE(find_command("screen_apply")->main_thread);
    EXPECT_TRUE(find_command("steam_game")->main_thread);
}

// One call and the answer it must get. When bytes is set, payload is not passed on, whatever it
// holds.
struct TextCase {
    const char* name;
    json payload;
    bool bytes;
    bool ok;
    const char* text;  // rejection text, or nullptr when ok
};

class DispatchTexts : public ::testing::TestWithParam<TextCase> {};

TEST_P(DispatchTexts, Answer) {
    const auto& c = GetParam();
    CommandHandler h(2);
    std::atomic<int> runs{0};
    add_all(h, runs);
    // An empty optional stands for a payload that came as bytes instead of JSON. This is why
    // screen_apply gets one text for an empty object and another for bytes.
    Answer a = call(h, Call{c.name, c.bytes ? std::optional<json>() : std::optional<json>(c.payload)});
    EXPECT_EQ(a.count, 1);
    EXPECT_EQ(a.outcome.ok, c.ok) << a.outcome.value.dump();
    if (c.ok) {
        EXPECT_EQ(runs.load(), 1);
        EXPECT_EQ(a.outcome.value["name"], c.name);
    } else {
        EXPECT_EQ(runs.load(), 0);  // the body never runs on a refused call
        // A refusal is a bare JSON string, compared in full, so any change of wording in the
        // argument checks shows up here.
        EXPECT_EQ(a.outcome.value, json(c.text));
    }
}

// Names match exactly, including case. Bytes are refused only where a key is required:
// screen_apply fails on them, while screen_stop and gsi_setup still run. The second screen_start
// case has a numeric monitorId and no settings, yet the answer names monitorId, because that key
// is read earlier.
INSTANTIATE_TEST_SUITE_P(
    Table, DispatchTexts,
    ::testing::Values(
        TextCase{"screen_nope", json::object(), false, false, "Command screen_nope not found"},
        TextCase{"Screen_stats", json::object(), false, false, "Command Screen_stats not found"},
        TextCase{"plugin:window|hide", json::object(), false, false,
                 "Command plugin:window|hide not found"},
        TextCase{"screen_apply", json::object(), false, false,
                 "invalid args `settings` for command `screen_apply`: command screen_apply missing "
                 "required key settings"},
        TextCase{"screen_apply", json::object(), true, false,
                 "invalid args `settings` for command `screen_apply`: command screen_apply expected a "
                 "value for key settings but the IPC call used a bytes payload"},
        TextCase{"screen_highlight_show", json{{"monitorId", 5}}, false, false,
                 "invalid args `monitorId` for command `screen_highlight_show`: invalid type: integer "
                 "`5`, expected a string"},
        TextCase{"screen_highlight_show", json{{"monitorId", "abc"}}, false, true, nullptr},
        TextCase{"allow_mic_permission", json{{"origin", nullptr}}, false, false,
                 "invalid args `origin` for command `allow_mic_permission`: invalid type: null, "
                 "expected a string"},
        // keys are read in table order: the first failing one is named
        TextCase{"screen_start", json{{"token", "t"}, {"monitorId", 1}}, false, false,
                 "invalid args `url` for command `screen_start`: command screen_start missing "
                 "required key url"},
        TextCase{"screen_start", json{{"url", "u"}, {"token", "t"}, {"monitorId", 1}}, false, false,
                 "invalid args `monitorId` for command `screen_start`: invalid type: integer `1`, "
                 "expected a string"},
        TextCase{"screen_start",
                 json{{"url", "u"}, {"token", "t"}, {"monitorId", "1"}, {"settings", "x"}}, false,
                 false,
                 "invalid args `settings` for command `screen_start`: invalid type: string \"x\", "
                 "expected a map"},
        // extra keys are ignored
        TextCase{"screen_stats", json{{"extra", 1}}, false, true, nullptr},
        TextCase{"screen_stop", json{{"a", "b"}}, true, true, nullptr},
        TextCase{"gsi_setup", json::object(), true, true, nullptr},
        TextCase{"screen_apply", json{{"settings", json::object()}, {"x", 1}}, false, true, nullptr}));

TEST(Dispatch, UnregisteredCommandAnswersUnknown) {
    CommandHandler h(1);
    // The name is in the table but has no body yet, and the answer reads the same as for a name
    // the table lacks.
    Answer a = call(h, Call{"screen_monitors"});
    EXPECT_FALSE(a.outcome.ok);
    EXPECT_EQ(a.outcome.value, json("Command screen_monitors not found"));
    // add refuses a name outside the table, so a body cannot be registered under a misspelt
    // command. A valid name can still be added after calls have been made.
    EXPECT_FALSE(h.add("not_a_command", [](const json&) { return Outcome::success(); }));
    EXPECT_TRUE(h.add("screen_monitors", [](const json&) { return Outcome::success(json::array()); }));
    a = call(h, Call{"screen_monitors"});
    EXPECT_TRUE(a.outcome.ok);
    EXPECT_EQ(a.outcome.value, json::array());
}

TEST(Dispatch, SyncCommandsAnswerOnCallingThreadBeforeReturning) {
    CommandHandler h(2);
    std::atomic<int> runs{0};
    add_all(h, runs);
    for (const char* name : {"screen_stats", "steam_game", "screen_apply"}) {
        // A plain bool is enough only because the reply must run on this thread before handle
        // returns; a reply from a worker would make this a data race.
        bool answered = false;
        std::thread::id where;
        // screen_apply requires settings; without it the call would be refused and its body would
        // not be exercised.
        json payload = std::string(name) == "screen_apply" ? json{{"settings", json::object()}} : json::object();
        EXPECT_TRUE(h.handle(Call{name, payload}, [&](Outcome) {
            answered = true;
            where = std::this_thread::get_id();
        }));
        EXPECT_TRUE(answered) << name;
        EXPECT_EQ(where, std::this_thread::get_id()) << name;
    }
}

// Two calls of one command meet inside its body. If the handler ran them one after the other, the
// first body would wait out its five seconds alone and answer false.
TEST(Dispatch, TasksRunOnWorkersAndConcurrently) {
    CommandHandler h(4);
    std::promise<void> both;
    std::atomic<int> inside{0};
    // Shared, because both bodies wait on the same result and each works through the one captured
    // object.
    std::shared_future<void> gate = both.get_future().share();
    h.add("screen_monitors", [&](const json&) {
        // The atomic increment yields 2 for just one of the two bodies, so the promise is set
        // once; setting it again would throw.
        if (++inside == 2) both.set_value();
        // each call waits until the other one is running too
        bool ok = gate.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        return Outcome::success(ok);
    });
    std::promise<Answer> p1, p2;
    auto main_id = std::this_thread::get_id();
    // call blocks until its answer is there, so each call needs its own thread. The explicit
    // launch policy matters: deferred calls would run in turn at get() and the bodies would never
    // meet.
    auto f1 = std::async(std::launch::async, [&] { return call(h, Call{"screen_monitors"}); });
    auto f2 = std::async(std::launch::async, [&] { return call(h, Call{"screen_monitors"}); });
    Answer a1 = f1.get(), a2 = f2.get();
    EXPECT_EQ(a1.outcome.value, json(true));
    EXPECT_EQ(a2.outcome.value, json(true));
    EXPECT_NE(a1.thread, main_id);
    EXPECT_EQ(a1.count, 1);
    EXPECT_EQ(a2.count, 1);
}

TEST(Dispatch, FailureValueIsPassedThroughAndThrowingBodyStillAnswersOnce) {
    CommandHandler h(1);
    h.add("screen_start", [](const json&) {
        return Outcome::failure(json{{"code", "unknown"}, {"message", "x"}});
    });
    // The return type is spelled out because a body that only throws would otherwise be deduced as
    // void.
    h.add("gsi_setup", [](const json&) -> Outcome { throw std::runtime_error("boom"); });
    Answer a = call(h, Call{"screen_start",
                            json{{"url", "u"}, {"token", "t"}, {"monitorId", "1"}, {"settings", json::object()}}});
    EXPECT_FALSE(a.outcome.ok);
    // The outer parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(a.outcome.value, (json{{"code", "unknown"}, {"message", "x"}}));
    a = call(h, Call{"gsi_setup"});
    EXPECT_EQ(a.count, 1);
    EXPECT_FALSE(a.outcome.ok);
    // The exception's what() text follows a fixed prefix, and the failure is a string, unlike the
    // object that a body returns by itself above.
    EXPECT_EQ(a.outcome.value, json("command failed: boom"));
}

// Answers built from outside text: the bridge serialises every answer, so each one must dump.
TEST(Dispatch, AnswersWithBytesThatAreNotUtf8ComeOutValid) {
    CommandHandler h(1);
    // Each of the two faults becomes one U+FFFD, the bytes EF BF BD: the lone b2 gives one, and
    // the cut pair e2 82 also gives one, not two.
    const std::string bad = "Caf\xb2 \xe2\x82";  // a lone byte of a code page, a cut sequence
    h.add("steam_game", [&](const json&) {
        return Outcome::success(json{{"appId", 1}, {"name", bad}, {"details", json::array({bad})}});
    });
    h.add("gsi_setup", [&](const json&) -> Outcome { throw std::runtime_error("no folder " + bad); });
    // Here the bad bytes are an object key, so cleaning the values alone would not be enough.
    h.add("screen_monitors", [&](const json&) { return Outcome::success(json{{bad, 1}}); });
    struct Case {
        const char* name;
        bool ok;
        json want;
    } cases[] = {
        {"steam_game", true, json{{"appId", 1}, {"name", "Caf\xEF\xBF\xBD \xEF\xBF\xBD"}, {"details", json::array({"Caf\xEF\xBF\xBD \xEF\xBF\xBD"})}}},
        {"gsi_setup", false, json("command failed: no folder Caf\xEF\xBF\xBD \xEF\xBF\xBD")},
        {"screen_monitors", true, json{{"Caf\xEF\xBF\xBD \xEF\xBF\xBD", 1}}},
    };
    for (const auto& c : cases) {
        Answer a = call(h, Call{c.name});
        EXPECT_EQ(a.count, 1) << c.name;
        EXPECT_EQ(a.outcome.ok, c.ok) << c.name;
        // dump() in its default mode throws on a string that is not valid UTF-8, so this fails if
        // any bad byte is left in a key or value.
        EXPECT_NO_THROW((void)a.outcome.value.dump()) << c.name;
        EXPECT_EQ(a.outcome.value, c.want) << c.name;
    }
}

TEST(Payload, NestingDepthIsCappedBeforeParsing) {
    // Writes all openers, then all closers. For objects the innermost level has no value, so that
    // text is not valid JSON and must be refused on depth alone.
    auto nested = [](int depth, const std::string& open, const std::string& close) {
        std::string s;
        for (int i = 0; i < depth; ++i) s += open;
        for (int i = 0; i < depth; ++i) s += close;
        return s;
    };
    struct Case {
        const char* name;
        std::string text;
        bool refused;
    } cases[] = {
        {"plain arguments", R"({"url":"wss://x","settings":{"fps":30,"list":[1,[2,[3]]]}})", false},
        {"at the cap", nested(kMaxPayloadDepth, "[", "]"), false},
        {"one over", nested(kMaxPayloadDepth + 1, "[", "]"), true},
        {"250000 arrays", nested(250000, "[", "]"), true},
        {"250000 objects", nested(250000, "{\"a\":", "}"), true},
        {"unclosed", std::string(250000, '['), true},
        {"brackets inside strings", "{\"s\":\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"}", false},
        {"closers first", std::string(1000, ']') + nested(kMaxPayloadDepth, "[", "]"), false},
    };
    // In the string case an escaped quote sits between the two runs of brackets. A scan that took
    // it for the end of the string would count the 1000 braces after it and refuse the text.
    // Surplus closers are no depth error either, and must not disturb the count of the 128 openers
    // that follow.
    for (const auto& c : cases) {
        const auto e = payload_depth_error("screen_apply", c.text);
        EXPECT_EQ(e.has_value(), c.refused) << c.name;
        if (e) {
            // The limit is written out in this text, while the cases use kMaxPayloadDepth; a new
            // limit has to be changed here as well.
            EXPECT_EQ(*e, "invalid args for command `screen_apply`: nested deeper than 128 levels");
        }
    }
}
