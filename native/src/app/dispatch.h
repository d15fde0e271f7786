#pragma once
// The one command handler: picks the command by name, reads and checks its arguments, and runs it
// either at once on the calling (main) thread or as a task on a worker pool. Every call is answered
// exactly once. Qt-free so it can be tested on its own.
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace asio {
class thread_pool;
}

namespace qox::app {

using Json = nlohmann::json;

// A command's answer: ok -> the page's promise resolves with value; otherwise it rejects with value
// (an error text as a JSON string, or an error object such as the one of screen_start).
struct Outcome {
    bool ok = true;
    Json value;
    static Outcome success(Json v = nullptr) { return {true, std::move(v)}; }
    static Outcome failure(Json v) { return {false, std::move(v)}; }
};

// Called exactly once per call, from whichever thread finished it.
using Reply = std::function<void(Outcome)>;

// A call as the bridge hands it over. payload == nullopt means the page sent raw bytes.
struct Call {
    std::string name;
    std::optional<Json> payload = Json::object();
};

// A command body. It gets the checked payload (declared keys present with the right JSON type,
// other keys untouched). Runs on the main thread for sync commands, on a pool thread otherwise.
using Body = std::function<Outcome(const Json& args)>;

// Emits a native event to the page ("screen://ended", "spotify://auth"). Safe from any thread.
using Emit = std::function<void(const std::string& event, const Json& payload)>;

enum class ArgType { Text, Object };
struct ArgSpec {
    std::string key;
    ArgType type;
};

struct CommandSpec {
    std::string name;
    std::vector<ArgSpec> args;
    bool main_thread;  // answered at once on the calling thread
};

// The 11 commands, their argument keys and types, and where they run.
const std::vector<CommandSpec>& command_table();
const CommandSpec* find_command(std::string_view name);

// Texts the page receives.
std::string not_found_text(std::string_view name);
std::string arg_error_text(std::string_view command, std::string_view key, std::string_view reason);
// nullopt when every declared argument reads; otherwise the argument-error text of the first that fails.
std::optional<std::string> check_args(const CommandSpec& spec, const std::optional<Json>& payload);

// Arguments nest at most this deep; the JSON copies on the way to a command are recursive, so a
// deeper payload would overflow the stack instead of being refused.
constexpr int kMaxPayloadDepth = 128;
// The refusal text when the raw JSON text nests deeper than kMaxPayloadDepth; nullopt otherwise.
// Scans the text without building anything.
std::optional<std::string> payload_depth_error(std::string_view command, std::string_view json_text);

class CommandHandler {
public:
    explicit CommandHandler(unsigned worker_threads = 4);
    ~CommandHandler();  // waits for running tasks
    CommandHandler(const CommandHandler&) = delete;
    CommandHandler& operator=(const CommandHandler&) = delete;

    // Adds the body of one of the 11 commands. Returns false for a name outside the table.
    // Until a body is added its command answers as unknown ("Command X not found").
    bool add(const std::string& name, Body body);
    bool has(std::string_view name) const;

    // Takes the call and returns true, or declines it (unknown or not yet added) and returns false
    // without answering; the caller then rejects with not_found_text().
    bool handle(Call call, Reply reply);

    // handle(), answering a declined call with the not-found text.
    void dispatch(Call call, Reply reply);

private:
    Body body_of(std::string_view name) const;

    mutable std::mutex mu_;
    std::map<std::string, Body, std::less<>> bodies_;
    std::unique_ptr<asio::thread_pool> pool_;
};

}  // namespace qox::app
