// The compat store file: its JSON form, damaged files, pruning, concurrent
// read-modify-write from many writers, and paste buffers kept from other users.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "../cli/fake_app.h"
#include "support/stranger.h"
#include "tmux/tmux_store.h"

namespace yorbe::testing {
namespace {

TEST(tmuxStore, FileFormatLeavesOutEmptyMaps) {
  tmuxCompatStore s;
  EXPECT_EQ(encodeTmuxCompatStore(s), "{}");
  s.Buffers["default"] = "text";
  s.MainVerticalLayouts["ws"] = {"main", ""};
  s.MainVerticalLayouts["ws2"] = {"m2", "last"};
  s.LastSplitSurface["ws"] = "s1";
  EXPECT_EQ(encodeTmuxCompatStore(s),
            R"({"buffers":{"default":"text"},"lastSplitSurface":{"ws":"s1"},"mainVerticalLayouts":{"ws":{"mainSurfaceId":"main"},"ws2":{"lastColumnSurfaceId":"last","mainSurfaceId":"m2"}}})");
  auto back = decodeTmuxCompatStore(encodeTmuxCompatStore(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  // Hooks are kept as they are.
  auto hooks = decodeTmuxCompatStore(R"({"hooks":{"after-new-window":"x"}})");
  ASSERT_TRUE(hooks);
  EXPECT_EQ(hooks->Hooks.at("after-new-window"), "x");
}

TEST(tmuxStore, DamagedFilesGiveAnEmptyStore) {
  tempDir dir;
  std::string path = tmuxCompatStoreURL(dir.path());
  EXPECT_EQ(path, dir.path() + "/.yorbeterm/tmux-compat-store.json");
  EXPECT_EQ(loadTmuxCompatStore(path), tmuxCompatStore{});  // missing
  const char* damaged[] = {
      R"({"buffers":{"default":"te)",  // truncated
      "\x00\x01garbage",
      "[]",
      R"({"buffers":{"a":1}})",
      R"({"mainVerticalLayouts":{"ws":"flat"}})",
      R"({"lastSplitSurface":["x"]})",
  };
  for (const char* d : damaged) {
    writeTextFile(path, d);
    EXPECT_EQ(loadTmuxCompatStore(path), tmuxCompatStore{}) << d;
  }
  // The next update replaces a damaged file with a good one.
  ASSERT_TRUE(updateTmuxCompatStore(path, [](tmuxCompatStore& s) {
    s.Buffers["default"] = "fresh";
    return true;
  }));
  EXPECT_EQ(loadTmuxCompatStore(path).Buffers.at("default"), "fresh");
}

TEST(tmuxStore, SavePublishesWholeFilesWithTheirModes) {
  tempDir dir;
  std::string path = tmuxCompatStoreURL(dir.path());
  mode_t old = ::umask(022);
  tmuxCompatStore s;
  s.Buffers["b"] = std::string(100000, 'x');
  ASSERT_TRUE(saveTmuxCompatStore(path, s));
  ::umask(old);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() + "/.yorbeterm").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // No temporary file is left beside it.
  for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/.yorbeterm"))
    EXPECT_TRUE(e.path().filename() == "tmux-compat-store.json" || e.path().filename() == "tmux-compat-store.json.lock")
        << e.path();
  EXPECT_EQ(loadTmuxCompatStore(path), s);
}

// Paste buffers hold captured pane text, scrollback and whatever secrets were on
// screen. Another user on the machine tries to read them, also where an older build
// left the directory 0755 and the files 0644.
TEST(tmuxStore, AnotherUserCannotReadThePasteBuffers) {
  if (!testsupport::canPlayStranger()) GTEST_SKIP() << "needs root to act as another user";
  struct row {
    std::string name;
    bool leftByOlderBuild;
  } rows[] = {{"fresh", false}, {"left open by an older build", true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    tempDir home;
    ::chmod(home.path().c_str(), 0755);  // an ordinary home that others may enter
    const std::string dir = home / ".yorbeterm", path = tmuxCompatStoreURL(home.path());
    if (r.leftByOlderBuild) {
      ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
      ::chmod(dir.c_str(), 0755);
      writeTextFile(path, R"({"buffers":{"old":"API_TOKEN=older"}})");
      writeTextFile(path + ".lock", "");
      ::chmod(path.c_str(), 0644);
      ::chmod((path + ".lock").c_str(), 0644);
    }
    ASSERT_TRUE(updateTmuxCompatStore(path, [](tmuxCompatStore& s) {
      s.Buffers["default"] = "export API_TOKEN=sk-live-1234\n";
      return true;
    }));
    ASSERT_EQ(loadTmuxCompatStore(path).Buffers.at("default"), "export API_TOKEN=sk-live-1234\n");
    for (const auto& [file, mode] : {std::pair<std::string, mode_t>{dir, 0700}, {path, 0600}, {path + ".lock", 0600}}) {
      struct stat st{};
      ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
      EXPECT_EQ(st.st_mode & 0777, mode) << file;
    }
    // The stranger: read the store, list the directory, or take the lock.
    int got = testsupport::runAsStranger([&] {
      int found = 0;
      if (int fd = ::open(path.c_str(), O_RDONLY); fd >= 0) {
        char buf[256];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0 && std::string_view(buf, static_cast<size_t>(n)).find("API_TOKEN") != std::string_view::npos)
          found |= 1;
        ::close(fd);
      }
      if (::access(dir.c_str(), R_OK | X_OK) == 0) found |= 2;
      if (int fd = ::open((path + ".lock").c_str(), O_RDONLY); fd >= 0) {
        found |= 4;
        ::close(fd);
      }
      return found;
    });
    EXPECT_EQ(got, 0) << "1: read the buffers, 2: entered the directory, 4: opened the lock";
  }
}

TEST(tmuxStore, ConcurrentUpdatesLoseNothing) {
  tempDir dir;
  std::string path = tmuxCompatStoreURL(dir.path());
  constexpr int kWriters = 6, kEach = 20;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i)
        (void)updateTmuxCompatStore(path, [&](tmuxCompatStore& s) {
          s.Buffers["w" + std::to_string(w) + "-" + std::to_string(i)] = "x";
          return true;
        });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(loadTmuxCompatStore(path).Buffers.size(), static_cast<size_t>(kWriters * kEach));
}

TEST(tmuxStore, Pruning) {
  struct row {
    std::string name;
    std::string surface;  // prune this surface of "ws"; empty: prune the workspace
    bool changed;
    tmuxCompatStore want;
  };
  tmuxCompatStore base;
  base.MainVerticalLayouts["ws"] = {"main", "last"};
  base.MainVerticalLayouts["other"] = {"m", "l"};
  base.LastSplitSurface["ws"] = "last";
  base.LastSplitSurface["other"] = "l";

  auto without = [&](auto f) {
    tmuxCompatStore s = base;
    f(s);
    return s;
  };
  const row rows[] = {
      {"workspace", "", true, without([](tmuxCompatStore& s) {
         s.MainVerticalLayouts.erase("ws");
         s.LastSplitSurface.erase("ws");
       })},
      {"main surface", "main", true, without([](tmuxCompatStore& s) {
         s.MainVerticalLayouts.erase("ws");
         s.LastSplitSurface.erase("ws");
       })},
      {"last column", "last", true, without([](tmuxCompatStore& s) {
         s.MainVerticalLayouts["ws"].LastColumnSurfaceId.clear();
         s.LastSplitSurface.erase("ws");
       })},
      {"unrelated surface", "zzz", false, base},
  };
  for (const auto& r : rows) {
    tmuxCompatStore s = base;
    bool changed = r.surface.empty() ? tmuxPruneWorkspaceEntries(s, "ws") : tmuxPruneSurfaceEntries(s, "ws", r.surface);
    EXPECT_EQ(changed, r.changed) << r.name;
    EXPECT_EQ(s, r.want) << r.name;
  }
}

}  // namespace
}  // namespace yorbe::testing

namespace yorbe::testing {
namespace {

// The id tables and options came later: a store written before them reads as it
// did, the new keys survive a save, an entry of the wrong shape is skipped without
// costing the rest, and a number is never issued twice.
TEST(tmuxStore, IdTablesAndOptionsKeepOldStoresReadable) {
  auto old = decodeTmuxCompatStore(R"({"buffers":{"default":"b"},"lastSplitSurface":{"ws":"s"}})");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->Buffers.at("default"), "b");
  EXPECT_TRUE(old->Panes.empty());
  EXPECT_EQ(old->NextPaneNumber, 0);

  tmuxCompatStore s = *old;
  EXPECT_TRUE(tmuxIssuePaneNumber(s, "pane-a", "ws", 4242));
  EXPECT_TRUE(tmuxIssuePaneNumber(s, "pane-b", "ws", 4242));
  EXPECT_FALSE(tmuxIssuePaneNumber(s, "pane-a", "ws", 1));
  EXPECT_TRUE(tmuxIssueWorkspaceNumber(s, "ws", 1700000000));
  s.Panes["pane-b"].StartCommand = "exec sh 'x'";
  s.Options["pane:pane-a"]["@owner"] = "team:x";
  auto back = decodeTmuxCompatStore(encodeTmuxCompatStore(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  EXPECT_EQ(back->Panes.at("pane-a").Number, 0);
  EXPECT_EQ(back->Panes.at("pane-b").Number, 1);
  EXPECT_EQ(back->Panes.at("pane-a").Pid, 4242);
  EXPECT_EQ(back->Workspaces.at("ws").Created, 1700000000);

  // A damaged entry is skipped; the counter never falls below an issued number.
  auto damaged = decodeTmuxCompatStore(
      R"({"panes":{"a":{"id":7},"b":"flat","c":{"id":"x"},"d":{"id":1e300}},"nextPaneId":2,"options":{"global":{"@k":"v","n":5}}})");
  ASSERT_TRUE(damaged);
  EXPECT_EQ(damaged->Panes.size(), 1u);
  EXPECT_EQ(damaged->NextPaneNumber, 8);
  EXPECT_EQ(damaged->Options.at("global").size(), 1u);
  tmuxCompatStore d = *damaged;
  tmuxIssuePaneNumber(d, "new", "ws", 1);
  EXPECT_EQ(d.Panes.at("new").Number, 8);
}

}  // namespace
}  // namespace yorbe::testing
