/*
 * Routes a named call to its registered body and turns whatever happens into one Outcome.
 * dispatch() wraps handle(), which looks the name up in the static table, copies the body out
 * under the mutex, then checks the arguments and runs the body, either inline or in a pool task.
 * Exceptions from a body become failures, and answers are made valid UTF-8 before they reach the
 * reply. Bodies may be added while calls are running, since the mutex guards the map and is not
 * held during a body.
 */
#include "app/dispatch.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <exception>

namespace qox::app {
namespace {

// Wraps a reply so that a second answer is dropped and a lost one still answers.
class OnceReply {
public:
    explicit OnceReply(Reply r) : reply_(std::move(r)) {}
    // Runs when the last shared owner goes away, so a task destroyed before it ran, or one that
    // left by an exception, still settles the page's promise.
    ~OnceReply() {
        if (!done_.exchange(true)) reply_(Outcome::failure("command dropped without an answer"));
    }
    void operator()(Outcome o) {
        // exchange returns the previous value, so of two racing answers just the one that saw
        // false calls reply_.
        if (!done_.exchange(true)) reply_(std::move(o));
    }

private:
    Reply reply_;
    std::atomic<bool> done_{false};
};

const char* type_word(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "boolean";
        case Json::value_t::string: return "string";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer";
        case Json::value_t::number_float: return "floating point";
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

// Completes the type word in an argument error: the number 5 where text is expected gives "invalid
// type: integer `5`, expected a string", while null, arrays and objects add nothing.
std::string value_text(const Json& v) {
    switch (v.type()) {
        case Json::value_t::boolean:
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return " `" + v.dump() + "`";
        case Json::value_t::string: return " " + v.dump();
        default: return "";
    }
}

// Answers carry outside text (Steam's files, payloads, file names): the bridge serialises them, and
// a string that is not UTF-8 would make that throw where nothing catches it.
Json valid_utf8(Json v) {
    // dump() serves purely as a test here: it throws type_error on a string that is not UTF-8. The
    // fallback dumps again with replacement characters and parses that text back into a clean
    // value.
    try {
        (void)v.dump();
        return v;
    } catch (const Json::type_error&) {
        return Json::parse(v.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
}

Outcome run_body(const Body& body, const Json& args) {
    Outcome o;
    try {
        o = body(args);
    } catch (const std::exception& e) {
        o = Outcome::failure(std::string("command failed: ") + e.what());
    } catch (...) {
        o = Outcome::failure("command failed");
    }
    // A second try is needed because the clean-up itself can throw, for instance when memory runs
    // out; the fixed text that replaces the answer is plain ASCII.
    try {
        o.value = valid_utf8(std::move(o.value));
    } catch (...) {
        return Outcome::failure("command failed: its answer could not be serialised");
    }
    return o;
}

}  // namespace

const std::vector<CommandSpec>& command_table() {
    // Static storage keeps the entries at fixed addresses, so the pointers find_command returns
    // stay valid inside queued pool tasks.
    static const std::vector<CommandSpec> t = {
        {"allow_mic_permission", {{"origin", ArgType::Text}}, false},
        {"gsi_setup", {}, false},
        {"screen_apply", {{"settings", ArgType::Object}}, true},
        {"screen_codecs", {}, false},
        {"screen_highlight_hide", {}, false},
        {"screen_highlight_show", {{"monitorId", ArgType::Text}}, false},
        {"screen_monitors", {}, false},
        {"screen_start",
         {{"url", ArgType::Text},
          {"token", ArgType::Text},
          {"monitorId", ArgType::Text},
          {"settings", ArgType::Object}},
         false},
        {"screen_stats", {}, true},
        {"screen_stop", {}, false},
        {"spotify_begin_auth", {}, false},
        {"steam_game", {}, true},
    };
    return t;
}

const CommandSpec* find_command(std::string_view name) {
    for (const auto& c : command_table())
        if (c.name == name) return &c;
    return nullptr;
}

std::string not_found_text(std::string_view name) {
    return "Command " + std::string(name) + " not found";
}

std::string arg_error_text(std::string_view command, std::string_view key, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
           std::string(reason);
}

std::optional<std::string> check_args(const CommandSpec& spec, const std::optional<Json>& payload) {
    for (const auto& a : spec.args) {
        // A raw bytes payload fails at the first declared argument; a command that declares none
        // never enters the loop and accepts it.
        if (!payload) {
            return arg_error_text(spec.name, a.key,
                                  "command " + spec.name + " expected a value for key " + a.key +
                                      " but the IPC call used a bytes payload");
        }
        const Json* v = nullptr;
        // An array or scalar payload has no keys, so it is reported as a missing key. A key that
        // is present with null is found and fails the type check below instead.
        if (payload->is_object()) {
            auto it = payload->find(a.key);
            if (it != payload->end()) v = &*it;
        }
        if (!v) {
            return arg_error_text(spec.name, a.key,
                                  "command " + spec.name + " missing required key " + a.key);
        }
        bool ok = a.type == ArgType::Text ? v->is_string() : v->is_object();
        if (!ok) {
            std::string want = a.type == ArgType::Text ? "a string" : "a map";
            return arg_error_text(spec.name, a.key,
                                  std::string("invalid type: ") + type_word(*v) + value_text(*v) +
                                      ", expected " + want);
        }
    }
    return std::nullopt;
}

std::optional<std::string> payload_depth_error(std::string_view command, std::string_view text) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Skips the escaped character, so the \" in "a\"[" does not end the string and the
            // bracket after it is not counted.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            // With the limit at 128, the 128th open bracket passes and the 129th is refused.
            // Siblings do not add up, because each closing bracket lowers depth again.
            if (++depth > kMaxPayloadDepth)
                return "invalid args for command `" + std::string(command) + "`: nested deeper than " +
                       std::to_string(kMaxPayloadDepth) + " levels";
        } else if ((c == ']' || c == '}') && depth > 0) --depth;
    }
    return std::nullopt;
}

CommandHandler::CommandHandler(unsigned worker_threads)
    : pool_(std::make_unique<asio::thread_pool>(worker_threads ? worker_threads : 1)) {}

// join() waits for queued tasks as well as running ones, so everything the bodies capture by
// reference must still be alive here.
CommandHandler::~CommandHandler() { pool_->join(); }

bool CommandHandler::add(const std::string& name, Body body) {
    // An empty body is refused because handle() reads an empty Body as "not added". Adding a name
    // twice replaces the earlier body.
    if (!find_command(name) || !body) return false;
    std::lock_guard lk(mu_);
    bodies_[name] = std::move(body);
    return true;
}

bool CommandHandler::has(std::string_view name) const {
    std::lock_guard lk(mu_);
    return bodies_.find(name) != bodies_.end();
}

Body CommandHandler::body_of(std::string_view name) const {
    std::lock_guard lk(mu_);
    auto it = bodies_.find(name);
    // Returns a copy, so the body runs without the lock and a replacement made meanwhile does not
    // disturb it.
    return it == bodies_.end() ? Body{} : it->second;
}

bool CommandHandler::handle(Call call, Reply reply) {
    const CommandSpec* spec = find_command(call.name);
    if (!spec) return false;
    Body body = body_of(call.name);
    if (!body) return false;  // its module has not joined yet

    // Here the reply is called before handle() returns, on the caller's thread.
    if (spec->main_thread) {
        if (auto err = check_args(*spec, call.payload)) {
            reply(Outcome::failure(valid_utf8(*err)));
        } else {
            reply(run_body(body, call.payload ? *call.payload : Json::object()));
        }
        return true;
    }

    // Both declining returns lie above this point, so a declined call has never had its reply
    // invoked. From here on the task owns the answer, and its argument check also runs on the
    // pool.
    auto once = std::make_shared<OnceReply>(std::move(reply));
    asio::post(*pool_, [spec, body = std::move(body), payload = std::move(call.payload), once]() {
        if (auto err = check_args(*spec, payload)) {
            (*once)(Outcome::failure(valid_utf8(*err)));
            return;
        }
        (*once)(run_body(body, payload ? *payload : Json::object()));
    });
    return true;
}

void CommandHandler::dispatch(Call call, Reply reply) {
    // Copied first, because call is moved into handle() and its name is still needed for the
    // not-found text.
    std::string name = call.name;
    // handle() consumes reply only when it takes the call
    auto shared = std::make_shared<Reply>(std::move(reply));
    if (!handle(std::move(call), [shared](Outcome o) { (*shared)(std::move(o)); }))
        (*shared)(Outcome::failure(not_found_text(name)));
}

}  // namespace qox::app
