// yorbed-attach over real OpenSSH on loopback: the user's ssh (found on PATH, with its
// own config) runs `yorbed serve --stdio --persistent` on the server, and failures
// of ssh or of the remote PATH come back in words.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/ssh_server.h"
#include "tmux_terminal.h"

using namespace std::chrono_literals;
using attachtest::tmuxTerminals;
using testsupport::daemonEnv;
using testsupport::sshServer;

namespace {

// sshd whose sessions get the test's private daemon environment, PATH included.
std::string sessionEnv(const daemonEnv& d, const std::string& path) {
  // Builds one SetEnv line from d.env, with its PATH entry swapped for the given one. ENV names
  // the file an interactive POSIX shell reads at startup, which is how the session gets the "in$"
  // prompt the test waits for.
  std::string line = "SetEnv";
  for (auto& e : d.env) line += " " + (e.rfind("PATH=", 0) == 0 ? "PATH=" + path : e);
  line += " ENV=" + d.tmp / "inner.rc";
  return line + "\n";
}

class attachOverSSH : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/sbin/sshd", X_OK) != 0 || ::access("/usr/bin/tmux", X_OK) != 0)
      GTEST_SKIP() << "sshd or tmux is not installed";
    std::ofstream(d.tmp / "inner.rc") << "PS1='in$ '\n";
    // The two servers differ only in PATH: the second one's leaves out the build directory.
    withYorbed = std::make_unique<sshServer>(d.tmp / "sshd1", sessionEnv(d, attachtest::buildDir() + ":/usr/bin:/bin"));
    withoutYorbed = std::make_unique<sshServer>(d.tmp / "sshd2", sessionEnv(d, "/usr/bin:/bin"));
    ASSERT_TRUE(withYorbed->up() && withoutYorbed->up()) << "sshd did not start";
    // The user's ssh: the real client, reading the user's config.
    std::filesystem::create_directories(d.tmp / "bin");
    // yorbe-closed points at a loopback port where no server was started, so ssh is refused;
    // BatchMode keeps it from asking for a password.
    std::ofstream(d.tmp / "ssh_config") << withYorbed->clientConfig("yorbe-test") << withoutYorbed->clientConfig("yorbe-nopath")
                                        << "Host yorbe-closed\n  HostName 127.0.0.1\n  Port "
                                        << testsupport::freeLoopbackPort() << "\n  BatchMode yes\n";
    // With -F, ssh reads this file instead of the user's and the system's config, and the quoted
    // "$@" passes the client's arguments on unsplit.
    std::ofstream(d.tmp / "bin/ssh") << "#!/bin/sh\nexec /usr/bin/ssh -F " << d.tmp / "ssh_config" << " \"$@\"\n";
    std::filesystem::permissions(d.tmp / "bin/ssh", std::filesystem::perms::owner_all);
  }
  // Runs the client outside tmux. The test's bin directory comes first in PATH, so the wrapper
  // written in SetUp is found before /usr/bin/ssh.
  testsupport::runResult attach(const std::vector<std::string>& args) {
    testsupport::runOptions o;
    o.env = std::vector<std::string>{"HOME=" + d.home(), "PATH=" + d.tmp / "bin" + ":/usr/bin:/bin"};
    o.timeout = 60s;
    return testsupport::runProgram(YORBED_ATTACH_BIN, args, o);
  }

  // Declared before the servers, so it is destroyed after them; their directories lie under d.tmp.
  daemonEnv d;
  std::unique_ptr<sshServer> withYorbed, withoutYorbed;
};

TEST_F(attachOverSSH, AttachesToARemoteSession) {
  tmuxTerminals t(d, d.tmp / "bin");
  t.open("a", 90, 25);
  std::string before = t.stty("a");
  t.type("a", "yorbed-attach --ssh yorbe-test --slot " + d.slot + " remote");
  ASSERT_TRUE(t.waitFor("a", "in$")) << t.screen("a");
  // The shell computes the 42, so the echoed command line cannot satisfy the wait. stty prints
  // rows first: the 90x25 pane reads "25 90".
  t.type("a", "echo over-$((6*7)); stty size");
  EXPECT_TRUE(t.waitFor("a", "over-42\n25 90")) << t.screen("a");
  t.keys("a", {"Enter", "~", "."});
  ASSERT_TRUE(t.waitFor("a", "out$")) << t.screen("a");
  EXPECT_EQ(t.stty("a"), before);

  auto listed = attach({"--ssh", "yorbe-test", "--slot", d.slot, "--list"});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  // The idle column counts from the detach.
  EXPECT_EQ(listed.out.rfind("SESSION  SIZE   CLIENTS  IDLE\nremote   90x25  0        ", 0), 0u) << listed.out;
  // The idle time varies between runs, so only the text before it and the closing "s" are
  // compared.
  EXPECT_TRUE(listed.out.ends_with("s\n")) << listed.out;
}

TEST_F(attachOverSSH, FailuresSayWhatToDo) {
  struct tc {
    std::string host;
    std::vector<std::string> words;  // each must be in the message
  };
  const tc cases[] = {
      {"yorbe-nopath", {"yorbed is not on the PATH of yorbe-nopath", "not found", "install it there",
                        "scp build/yorbed yorbe-nopath:"}},
      {"yorbe-closed", {"ssh yorbe-closed failed: ", "Connection refused"}},
  };
  for (const auto& c : cases) {
    // Attaching and listing must fail alike, so each host is tried with both.
    for (std::vector<std::string> extra : {std::vector<std::string>{"s1"}, std::vector<std::string>{"--list"}}) {
      std::vector<std::string> args = {"--ssh", c.host, "--slot", d.slot};
      args.insert(args.end(), extra.begin(), extra.end());
      auto r = attach(args);
      // ssh itself ends with 255 when it cannot connect, and a shell reports 127 for a missing
      // command; the client must end with 1 for both.
      EXPECT_EQ(r.exitCode, 1) << c.host;
      EXPECT_EQ(r.err.rfind("yorbed-attach: ", 0), 0u) << r.err;
      for (auto& w : c.words) EXPECT_NE(r.err.find(w), std::string::npos) << c.host << ": " << r.err;
    }
  }
}

}  // namespace
