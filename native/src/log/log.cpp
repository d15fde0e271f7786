#include "log/log.h"

#include <cstdio>
#include <memory>
#include <mutex>

namespace qox::log {
namespace {
std::mutex& sink_mutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<Sink>& sink_slot() {
    static std::shared_ptr<Sink> s;
    return s;
}
}  // namespace

void set_sink(Sink sink) {
    std::lock_guard lock(sink_mutex());
    sink_slot() = sink ? std::make_shared<Sink>(std::move(sink)) : nullptr;
}

void write(Level level, std::string_view target, std::string_view text) {
    std::shared_ptr<Sink> s;
    {
        std::lock_guard lock(sink_mutex());
        s = sink_slot();
    }
    // Call outside the lock so a sink may log or swap sinks itself.
    if (s) {
        (*s)(Record{level, std::string(target), std::string(text)});
        return;
    }
    // Without a sink the record goes to standard error, one line each.
    std::string line = std::string(level == Level::Warn ? "WARN " : "INFO ") + std::string(target) + ": " +
                       std::string(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace qox::log
