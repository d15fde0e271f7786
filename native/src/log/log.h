#pragma once
// A tiny logging facade: records with a level and a target go to whichever sink is installed.
// Without an installed sink records go to standard error; tests install one to see them.
#include <functional>
#include <string>
#include <string_view>

namespace qox::log {

enum class Level { Info, Warn };

struct Record {
    Level level;
    std::string target;
    std::string text;
};

using Sink = std::function<void(const Record&)>;

// Replaces the sink (an empty function removes it). Safe from any thread.
void set_sink(Sink sink);

void write(Level level, std::string_view target, std::string_view text);
inline void info(std::string_view target, std::string_view text) { write(Level::Info, target, text); }
inline void warn(std::string_view target, std::string_view text) { write(Level::Warn, target, text); }

}  // namespace qox::log
