// Process snapshots from /proc: parent links and process-tree membership.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace qox::platform::proc {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string name;  // the kernel's comm (at most 15 characters)
};

// Parses one /proc/<pid>/stat line. The name sits in parentheses and may itself hold spaces
// and parentheses, so the last ')' ends it.
std::optional<ProcessEntry> parse_stat(const std::string& line);

// Every process under `root` (normally "/proc"), in ascending pid order. Unreadable entries
// (processes that ended meanwhile) are skipped.
std::vector<ProcessEntry> snapshot(const std::string& root = "/proc");

// The parent of one process, read fresh.
std::optional<pid_t> parent_of(pid_t pid, const std::string& root = "/proc");

// True when `pid` is `ancestor` or one of its descendants, following parent links read fresh.
bool in_tree(pid_t pid, pid_t ancestor, const std::string& root = "/proc");

// True when `pid` is `ancestor` or a descendant within a snapshot.
bool in_tree(pid_t pid, pid_t ancestor, const std::vector<ProcessEntry>& snap);

// Children of `parent` in the snapshot whose name matches the engine helper's executable
// name (compared case-insensitively, against the name cut to the kernel's 15 characters).
std::vector<pid_t> find_engine_children(pid_t parent, const std::vector<ProcessEntry>& snap,
                                        const std::string& exe_name);

struct Target {
  pid_t pid = 0;               // the tree whose sound is ours
  bool engine_found = false;   // false: no engine helper, so no reference capture
  bool audio_child = false;    // true: pid is the helper that plays the page's sound
};

// The web engine's sound process: the first engine helper child of `self` that owns a sound
// stream; else, when there are helpers, `self` (the engine runs its browser side inside our
// process); else `self` without a reference.
Target choose_target(pid_t self, const std::vector<ProcessEntry>& snap,
                     const std::vector<pid_t>& sound_owners, const std::string& exe_name);

}  // namespace qox::platform::proc
