/*
 * Checks how process records are read from a proc-style directory and how a capture target is
 * chosen from them. Stat lines are first parsed on their own. Then FakeProc writes a small process
 * table to a temporary directory, snapshot reads it, and in_tree, find_engine_children and
 * choose_target work on the result. The last test asks the same tree questions about this process
 * and its real parent.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/proc/proc.h"

namespace fs = std::filesystem;
using namespace qox::platform::proc;

TEST(ParseStat, NamesWithSpacesAndParentheses) {
  struct Case { const char* line; bool ok; pid_t pid, parent; const char* name; } cases[] = {
      {"42 (bash) S 7 42 42 0 -1", true, 42, 7, "bash"},
      {"100 (QtWebEngineProc) S 99 1 1", true, 100, 99, "QtWebEngineProc"},
      {"5 (a b) c)) R 3 0", true, 5, 3, "a b) c)"},
      {"5 (x", false, 0, 0, ""},
      {"junk", false, 0, 0, ""},
      {"5 (x) S", false, 0, 0, ""},
  };
  for (auto& c : cases) {
    auto e = parse_stat(c.line);
    ASSERT_EQ(e.has_value(), c.ok) << c.line;
    if (!e) continue;
    EXPECT_EQ(e->pid, c.pid);
    EXPECT_EQ(e->parent, c.parent);
    EXPECT_EQ(e->name, c.name);
  }
}

class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid in the name keeps test processes that run side by side apart; leftovers of an
    // earlier run with the same pid are removed next.
    root_ = fs::temp_directory_path() / ("qox-proc-" + std::to_string(getpid()));
    fs::remove_all(root_);
    // 1 init; 10 us; 20, 21, 30 engine helpers of 10 (21 plays sound); 22 a renderer under
    // the zygote 20; 40 another program; 50 an engine helper that is not ours.
    add(1, 0, "init");
    add(10, 1, "qox");
    add(30, 10, "QtWebEngineProc");
    add(20, 10, "QtWebEngineProc");
    // The lower-case name must match too. Linux cuts a process name at 15 characters, so the
    // searched "QtWebEngineProcess" (18) has to match this shortened form.
    add(21, 10, "qtwebengineproc");
    add(22, 20, "QtWebEngineProc");
    add(23, 10, "sh");
    add(40, 1, "mpv");
    add(50, 40, "QtWebEngineProc");
    fs::create_directories(root_ / "self");  // not a number: skipped
  }
  void TearDown() override { fs::remove_all(root_); }
  void add(pid_t pid, pid_t parent, const std::string& name) {
    fs::create_directories(root_ / std::to_string(pid));
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // snapshot reads it.
    std::ofstream(root_ / std::to_string(pid) / "stat")
        << pid << " (" << name << ") S " << parent << " 1 1 0 -1 4194560\n";
  }
  fs::path root_;
};

TEST_F(FakeProc, SnapshotInPidOrder) {
  auto snap = snapshot(root_.string());
  ASSERT_EQ(snap.size(), 9u);
  for (size_t i = 1; i < snap.size(); ++i) EXPECT_LT(snap[i - 1].pid, snap[i].pid);
}

TEST_F(FakeProc, TreeMembership) {
  auto snap = snapshot(root_.string());
  struct Case { pid_t pid, ancestor; bool in; } cases[] = {
      {10, 10, true}, {22, 10, true}, {22, 20, true}, {21, 20, false},
      {40, 10, false}, {50, 10, false}, {999, 10, false}, {10, 1, true},
  };
  for (auto& c : cases) {
    EXPECT_EQ(in_tree(c.pid, c.ancestor, snap), c.in) << c.pid << " under " << c.ancestor;
    // The overload that reads the directory itself must agree with the one that takes a snapshot.
    EXPECT_EQ(in_tree(c.pid, c.ancestor, root_.string()), c.in) << c.pid << " under " << c.ancestor;
  }
}

TEST_F(FakeProc, EngineChildrenAndTarget) {
  auto snap = snapshot(root_.string());
  // Only direct children count: 22 has the right name but sits under 20, 50 sits under 40, and 23
  // is a child named sh.
  EXPECT_EQ(find_engine_children(10, snap, "QtWebEngineProcess"), (std::vector<pid_t>{20, 21, 30}));

  struct Case { std::vector<pid_t> owners; pid_t self; pid_t pid; bool engine, audio; } cases[] = {
      {{21, 40}, 10, 21, true, true},    // the helper that plays sound
      {{30, 21}, 10, 21, true, true},    // first in snapshot order, not in owner order
      {{22, 40}, 10, 10, true, false},   // a grandchild does not count: the engine (us)
      {{}, 10, 10, true, false},
      {{50}, 23, 23, false, false},      // no helper under this process: ourselves, no reference
  };
  for (auto& c : cases) {
    auto t = choose_target(c.self, snap, c.owners, "QtWebEngineProcess");
    EXPECT_EQ(t.pid, c.pid);
    EXPECT_EQ(t.engine_found, c.engine);
    EXPECT_EQ(t.audio_child, c.audio);
  }
}

TEST(RealProc, OwnProcessIsInItsParentsTree) {
  EXPECT_TRUE(in_tree(getpid(), getppid()));
  EXPECT_EQ(parent_of(getpid()), getppid());
  EXPECT_FALSE(in_tree(getppid(), getpid()));
}
