// The holder's backend over keeper processes: starting and finding keepers, sharing
// one connection per key, and letting go of them.
#include <gtest/gtest.h>

#include "holder/keeper_fixture.h"

using namespace yorbe;
using namespace keepertest;

namespace {

wsPTYSessionKey key(const std::string& id) { return {wsPTYSessionPersistent, id, 0}; }

struct sink {
  received r;
  std::function<void(std::string_view)> data() {
    return [this](std::string_view b) { r.add(b); };
  }
  std::function<void(int)> exit() {
    return [this](int code) { r.exited(code); };
  }
};

std::vector<std::string> commandFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().rfind("cmd-", 0) == 0) out.push_back(e.path());
  return out;
}

}  // namespace

TEST_F(keeperEnv, MultiLineCommandTravelsInAFileThatIsGoneOnceTheKeeperRuns) {
  auto b = backend();
  sink s;
  const std::string cmd = "printf 'first line\\n'\nx=$((6*7)); echo \"second $x\"\n  echo '  indented  third'\ncat\n";
  auto att = b->attachOrCreate(key("multi"), 1, false, 80, 24, cmd, "", s.data(), s.exit());
  ASSERT_TRUE(att) << att.error().msg;
  programs.push_back(att->pid);
  EXPECT_TRUE(s.r.waitFor("  indented  third")) << s.r.text();
  EXPECT_NE(s.r.text().find("first line"), std::string::npos);
  EXPECT_NE(s.r.text().find("second 42"), std::string::npos);
  EXPECT_TRUE(commandFiles(paths("multi").root).empty());
  // Never on a command line; the keeper's log is private.
  auto ks = keepers();
  ASSERT_EQ(ks.size(), 1u);
  std::string cmdline = readFile("/proc/" + std::to_string(ks[0]) + "/cmdline").value_or("");
  EXPECT_EQ(cmdline.find("second"), std::string::npos);
  EXPECT_NE(cmdline.find("--command-file"), std::string::npos);
  EXPECT_EQ(modeOf(paths("multi").logFile), 0600);
  // Input reaches the program through the stream.
  ASSERT_TRUE(b->input(1, "echo-me\n"));
  EXPECT_TRUE(s.r.waitFor("echo-me"));
}

TEST_F(keeperEnv, ANewBackendFindsTheRunningKeeperAndGetsItsRing) {
  pid_t program;
  {
    auto first = backend();
    sink s;
    auto att = first->attachOrCreate(key("adopt"), 1, false, 80, 24, "echo BEFORE-RESTART; cat", "", s.data(),
                                     s.exit());
    ASSERT_TRUE(att) << att.error().msg;
    program = att->pid;
    programs.push_back(program);
    ASSERT_TRUE(s.r.waitFor("BEFORE-RESTART"));
    ASSERT_TRUE(first->close());
  }
  auto second = backend();
  sink s;
  // requireExisting: found, not started again.
  auto att = second->attachOrCreate(key("adopt"), 7, true, 80, 24, "", "", s.data(), s.exit());
  ASSERT_TRUE(att) << att.error().msg;
  EXPECT_EQ(att->pid, program);
  EXPECT_TRUE(s.r.waitFor("BEFORE-RESTART"));
  ASSERT_TRUE(second->input(7, "after\n"));
  EXPECT_TRUE(s.r.waitFor("after\r\nafter"));
  EXPECT_EQ(keepers().size(), 1u);
}

TEST_F(keeperEnv, TwoStreamsShareOneConnectionUntilBothAreDetached) {
  ::setenv("YORBE_KEEPER_IDLE_MS", "700", 1);
  auto b = backend();
  sink first, second;
  auto a1 = b->attachOrCreate(key("shared"), 1, false, 80, 24, "cat", "", first.data(), first.exit());
  ASSERT_TRUE(a1) << a1.error().msg;
  programs.push_back(a1->pid);
  auto a2 = b->attachOrCreate(key("shared"), 2, false, 80, 24, "cat", "", second.data(), second.exit());
  ASSERT_TRUE(a2) << a2.error().msg;
  EXPECT_EQ(a1->pid, a2->pid);
  // The sinks were swapped: output now goes to the second receiver only.
  ASSERT_TRUE(b->input(1, "via-one\n"));
  EXPECT_TRUE(second.r.waitFor("via-one\r\nvia-one"));
  EXPECT_EQ(first.r.text().find("via-one"), std::string::npos);

  ASSERT_TRUE(b->detach(1));
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(keepers().size(), 1u) << "the connection went with the first stream";
  ASSERT_TRUE(b->input(2, "via-two\n"));
  EXPECT_TRUE(second.r.waitFor("via-two\r\nvia-two"));
  // Input and resize for streams and keys that are not there are ignored.
  EXPECT_TRUE(b->input(99, "x"));
  EXPECT_TRUE(b->resize(key("nothing"), 100, 30));
  EXPECT_TRUE(b->detach(99));

  ASSERT_TRUE(b->detach(2));
  EXPECT_TRUE(eventually([&] { return keepers().empty(); }, 20s)) << "no idle exit after the last detach";
}

TEST_F(keeperEnv, CloseSessionReachesAKeeperThisBackendHasNoConnectionTo) {
  ASSERT_EQ(startKeeper("orphan", "sleep 120"), "");
  auto b = backend();
  EXPECT_TRUE(b->closeSession(key("orphan")));
  EXPECT_TRUE(eventually([&] { return keepers().empty(); }));
  // Without a keeper there is nothing to close.
  EXPECT_TRUE(b->closeSession(key("never-there")));
}

TEST_F(keeperEnv, ProgramThatEndsWhileDetachedEndsItsKeeper) {
  auto b = backend();
  {
    sink s;
    auto att = b->attachOrCreate(key("short"), 1, false, 80, 24, "read line; echo got-$line", "", s.data(), s.exit());
    ASSERT_TRUE(att) << att.error().msg;
    ASSERT_TRUE(b->detach(1));
  }
  // Nobody attached; the program ends and so does its keeper.
  received r;
  auto c = connect("short", r);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Input(0, "bye\n"));
  c.reset();
  EXPECT_TRUE(eventually([&] { return keepers().empty(); }));
  sink s;
  auto again = b->attachOrCreate(key("short"), 2, true, 80, 24, "", "", s.data(), s.exit());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().msg, "pty_session_not_found");

  // Attached when it ends: output, then the exit, and the key is free for a new keeper.
  sink t;
  auto att = b->attachOrCreate(key("short"), 3, false, 80, 24, "echo last-words; exit 3", "", t.data(), t.exit());
  ASSERT_TRUE(att) << att.error().msg;
  ASSERT_TRUE(eventually([&] { return t.r.exitCount() == 1; }));
  EXPECT_NE(t.r.text().find("last-words"), std::string::npos);
  EXPECT_EQ(t.r.exits.front(), 3);
  sink u;
  auto fresh = b->attachOrCreate(key("short"), 4, false, 80, 24, "echo born-again; cat", "", u.data(), u.exit());
  ASSERT_TRUE(fresh) << fresh.error().msg;
  programs.push_back(fresh->pid);
  EXPECT_TRUE(u.r.waitFor("born-again"));
}

// A keeper that ends takes its lock file and its log, when nothing was written to
// it, along: the keeper directory of a slot does not fill up with one pair per
// session ever run. A log with something in it stays; the key is free again at once.
TEST_F(keeperEnv, EndedKeepersLeaveNoLockAndNoEmptyLog) {
  std::string dir = paths("probe").root;
  {
    auto b = backend();
    std::vector<std::unique_ptr<sink>> sinks;
    for (int i = 0; i < 5; ++i) {
      sinks.push_back(std::make_unique<sink>());
      auto& s = *sinks.back();
      std::string id = "gone" + std::to_string(i);
      auto att = b->attachOrCreate(key(id), static_cast<uint32_t>(i + 1), false, 80, 24, "echo bye-" + id, "",
                                   s.data(), s.exit());
      ASSERT_TRUE(att) << att.error().msg;
      EXPECT_TRUE(eventually([&] { return s.r.exitCount() == 1; })) << id << ": " << s.r.text();
    }
    EXPECT_TRUE(eventually([&] { return keepers().empty(); }));
  }
  auto left = [&] {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    return names;
  };
  EXPECT_TRUE(eventually([&] { return left().empty(); }, 5s)) << ::testing::PrintToString(left());

  // Something was logged (the missing working directory): the log stays, the lock goes.
  auto p = paths("noisy");
  ASSERT_EQ(startKeeper("noisy", "sleep 0.3", 80, 24, "/nonexistent/dir"), "");
  {
    received r;
    auto c = connect("noisy", r);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Attach("noisy", 0, 0, 1));
    EXPECT_TRUE(eventually([&] { return r.exitCount() == 1; }));
  }
  EXPECT_TRUE(eventually([&] { return keepers().empty(); }));
  EXPECT_NE(readFile(p.logFile).value_or("").find("keeper: cwd \"/nonexistent/dir\" unavailable"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return !exists(p.lockFile); }, 5s));
  EXPECT_FALSE(exists(p.metaFile));

  // A new keeper for the key takes a new lock and holds it against a second one.
  ASSERT_EQ(startKeeper("noisy", "sleep 30"), "");
  EXPECT_TRUE(exists(p.lockFile));
  EXPECT_NE(startKeeper("noisy", "sleep 30"), "");
  EXPECT_EQ(keepers().size(), 1u);
}

// Keepers that were killed cannot tidy up: before it starts its first keeper, a
// holder removes their unheld locks, their meta files, their empty logs and their
// sockets, and leaves the files of live keepers alone.
TEST_F(keeperEnv, TheFirstStartSweepsWhatKilledKeepersLeft) {
  ASSERT_EQ(startKeeper("killed", "sleep 30"), "");
  auto dead = paths("killed");
  for (pid_t k : keepers()) ::kill(k, SIGKILL);
  ASSERT_TRUE(eventually([&] { return keepers().empty(); }));
  ASSERT_TRUE(exists(dead.lockFile));
  ASSERT_TRUE(exists(dead.metaFile));
  ASSERT_TRUE(exists(dead.logFile));
  ASSERT_TRUE(exists(dead.socket));
  ASSERT_EQ(startKeeper("alive", "sleep 30"), "");
  auto live = paths("alive");

  auto b = backend();
  sink s;
  auto att = b->attachOrCreate(key("fresh"), 1, false, 80, 24, "echo FRESH-$((6*7)); cat", "", s.data(), s.exit());
  ASSERT_TRUE(att) << att.error().msg;
  programs.push_back(att->pid);
  EXPECT_TRUE(s.r.waitFor("FRESH-42"));
  EXPECT_FALSE(exists(dead.lockFile));
  EXPECT_FALSE(exists(dead.metaFile));
  EXPECT_FALSE(exists(dead.logFile));
  EXPECT_FALSE(exists(dead.socket));
  EXPECT_TRUE(exists(live.lockFile));
  EXPECT_TRUE(exists(live.metaFile));
  EXPECT_TRUE(exists(live.socket));
  // The live keeper keeps its key.
  EXPECT_NE(startKeeper("alive", "sleep 30"), "");
  sink again;
  auto reach = b->attachOrCreate(key("alive"), 2, true, 80, 24, "", "", again.data(), again.exit());
  EXPECT_TRUE(reach) << reach.error().msg;
}
