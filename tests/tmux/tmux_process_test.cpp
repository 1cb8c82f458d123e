// `yorbe __tmux-compat` as a process: the built executable against the stateful fake
// app on a real unix socket, exit codes and streams, and wait-for between two
// processes.
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "tmux/tmux_commands.h"
#include "tmux_fake_app.h"

namespace yorbe::testing {
namespace {

class tmuxProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = std::make_unique<tmuxFakeApp>(dir / "app.sock");
    ws = app->addWorkspace("lead");
    std::tie(pane, surface) = app->firstPaneSurface(ws);
  }
  std::vector<std::string> env(bool caller = true) {
    auto e = baseEnv(dir.path());
    e.push_back("YORBE_SOCKET_PATH=" + app->addr());
    if (caller) {
      e.push_back("YORBE_WORKSPACE_ID=" + ws);
      e.push_back("YORBE_SURFACE_ID=" + surface);
    }
    return e;
  }
  runResult tmux(std::vector<std::string> args, bool caller = true) {
    args.insert(args.begin(), "__tmux-compat");
    return runYorbe(args, env(caller));
  }

  tempDir dir;
  std::unique_ptr<tmuxFakeApp> app;
  std::string ws, pane, surface;
};

TEST_F(tmuxProcessTest, VersionFailuresAndStreams) {
  auto v = tmux({"-V"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, "tmux 3.3a\n");
  EXPECT_EQ(v.err, "");

  auto ls = tmux({"-2", "choose-tree"});
  EXPECT_EQ(ls.code, 1);
  EXPECT_EQ(ls.out, "");
  EXPECT_EQ(ls.err, "yorbe __tmux-compat: unsupported tmux command: choose-tree\n");

  auto none = tmux({});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "yorbe __tmux-compat: tmux shim requires a command\n");

  // Without an address the CLI front end refuses before the tmux layer runs.
  auto noAddr = runYorbe({"__tmux-compat", "-V"}, baseEnv(dir.path()));
  EXPECT_EQ(noAddr.code, 1);
  EXPECT_EQ(noAddr.err, "yorbe: YORBE_SOCKET_PATH not set and --socket not provided\n");

  // An app that is not there.
  auto gone = runYorbe({"--socket", dir / "nothing.sock", "__tmux-compat", "display-message", "-p", "x"},
                       baseEnv(dir.path()));
  EXPECT_EQ(gone.code, 1);
  EXPECT_TRUE(gone.err.starts_with("yorbe __tmux-compat: no workspace selected: failed to connect to ")) << gone.err;
}

TEST_F(tmuxProcessTest, TeammateScriptThroughTheExecutable) {
  // An agent asks for its own pane first: it is the first this layer numbers.
  auto self = tmux({"display-message", "-p", "#{pane_id}"});
  EXPECT_EQ(self.out, "%0\n");
  auto split = tmux({"split-window", "-d", "-P", "-F", "#{pane_id}"});
  ASSERT_EQ(split.code, 0) << split.err;
  ASSERT_TRUE(split.out.starts_with("%")) << split.out;
  std::string newPane = split.out.substr(0, split.out.size() - 1);
  ASSERT_EQ(tmux({"send-keys", "-t", newPane, "claude --resume", "Enter"}).code, 0);
  auto cap = tmux({"capture-pane", "-p", "-t", newPane, "-S", "-50"});
  ASSERT_EQ(cap.code, 0) << cap.err;
  EXPECT_EQ(cap.out, "claude --resume\r");
  auto lsp = tmux({"list-panes", "-F", "#{pane_id}"});
  EXPECT_EQ(newPane, "%1");
  EXPECT_EQ(lsp.out, "%0\n%1\n");
}

TEST_F(tmuxProcessTest, WaitForSignalFromAnotherProcess) {
  std::string chan = "yorbe-proc-" + std::to_string(::getpid());
  const std::string path = tmuxWaitForSignalPath(tmuxWaitForDirectory(dir.path()), chan);
  runResult waiter;
  std::thread t([&] { waiter = tmux({"wait-for", "--timeout", "60", chan}); });
  // Give the waiter a moment to start looking; the signal is kept even if it has not.
  std::this_thread::sleep_for(200ms);
  auto sig = tmux({"wait-for", "-S", chan});
  t.join();
  EXPECT_EQ(sig.code, 0) << sig.err;
  EXPECT_EQ(sig.out, "OK\n");
  EXPECT_EQ(waiter.code, 0) << waiter.err;
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace yorbe::testing
