/*
 * Reads process entries from a /proc-like directory and answers questions about ancestry from
 * them. parse_stat is the one parser behind both the single reads and snapshot. The in_tree that
 * takes a root rereads each link and so sees processes come and go, while the one that takes a
 * snapshot works on a fixed picture. choose_target combines such a snapshot with the list of sound
 * owners.
 */
#include "platform/proc/proc.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <unordered_map>

namespace qox::platform::proc {
namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::optional<ProcessEntry> read_entry(pid_t pid, const std::string& root) {
  std::ifstream f(root + "/" + std::to_string(pid) + "/stat");
  if (!f) return std::nullopt;
  std::string line;
  std::getline(f, line);
  return parse_stat(line);
}

}  // namespace

// For "42 (a (b) c) S 7" the number before the parenthesis gives pid 42, the outer pair the name
// "a (b) c", and the text after it the state and parent 7. Parent 0 is accepted, as the first
// process has it.
std::optional<ProcessEntry> parse_stat(const std::string& line) {
  auto open = line.find('(');
  auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessEntry e;
  char* end = nullptr;
  long pid = std::strtol(line.c_str(), &end, 10);
  if (end == line.c_str() || pid <= 0) return std::nullopt;
  e.pid = static_cast<pid_t>(pid);
  e.name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  long ppid = -1;
  if (!(rest >> state >> ppid) || ppid < 0) return std::nullopt;
  e.parent = static_cast<pid_t>(ppid);
  return e;
}

std::vector<ProcessEntry> snapshot(const std::string& root) {
  std::vector<ProcessEntry> out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(root.c_str()), closedir);
  if (!dir) return out;
  while (dirent* d = readdir(dir.get())) {
    char* end = nullptr;
    long pid = std::strtol(d->d_name, &end, 10);
    // Only names that are a number to the last character are processes; "self" or "12x" is passed
    // over.
    if (*d->d_name == '\0' || *end != '\0' || pid <= 0) continue;
    if (auto e = read_entry(static_cast<pid_t>(pid), root)) out.push_back(*e);
  }
  // readdir promises no order. Sorting makes the "first" child in choose_target the one with the
  // lowest pid.
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.pid < b.pid; });
  return out;
}

std::optional<pid_t> parent_of(pid_t pid, const std::string& root) {
  auto e = read_entry(pid, root);
  if (!e) return std::nullopt;
  return e->parent;
}

bool in_tree(pid_t pid, pid_t ancestor, const std::string& root) {
  // Bounded walk: a parent chain longer than this is a corrupt fixture, not a real system.
  for (int i = 0; i < 4096 && pid > 0; ++i) {
    if (pid == ancestor) return true;
    auto p = parent_of(pid, root);
    // An entry that is its own parent would repeat until the bound, so it ends the walk at once.
    if (!p || *p == pid) return false;
    pid = *p;
  }
  return false;
}

bool in_tree(pid_t pid, pid_t ancestor, const std::vector<ProcessEntry>& snap) {
  std::unordered_map<pid_t, pid_t> parent;
  for (auto& e : snap) parent[e.pid] = e.parent;
  // A loop such as 5 -> 6 -> 5 ends at the bound with false; a normal chain ends when it reaches
  // parent 0 or a pid absent from the snapshot.
  for (int i = 0; i < 4096 && pid > 0; ++i) {
    if (pid == ancestor) return true;
    auto it = parent.find(pid);
    if (it == parent.end() || it->second == pid) return false;
    pid = it->second;
  }
  return false;
}

std::vector<pid_t> find_engine_children(pid_t parent, const std::vector<ProcessEntry>& snap,
                                        const std::string& exe_name) {
  // Cut like the kernel's name, or a longer name could not match: "QtWebEngineProcess" becomes
  // "qtwebengineproc".
  const std::string want = lower(exe_name.substr(0, 15));
  std::vector<pid_t> out;
  for (auto& e : snap)
    if (e.parent == parent && lower(e.name) == want) out.push_back(e.pid);
  return out;
}

// The order of children decides, not that of sound_owners: with children 20 and 30 and owners {30,
// 20} the result is 20.
Target choose_target(pid_t self, const std::vector<ProcessEntry>& snap,
                     const std::vector<pid_t>& sound_owners, const std::string& exe_name) {
  auto children = find_engine_children(self, snap, exe_name);
  if (children.empty()) return Target{self, false, false};
  for (pid_t c : children)
    if (std::find(sound_owners.begin(), sound_owners.end(), c) != sound_owners.end())
      return Target{c, true, true};
  return Target{self, true, false};
}

}  // namespace qox::platform::proc
