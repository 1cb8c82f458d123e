// The small units under the hub: ring, output hold, child environment, URL-open shim,
// priority, process introspection and the PTY allocation error text.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "hub_fixture.h"
#include "pty/keeper_ring.h"
#include "pty/nice_unix.h"
#include "pty/open_shim.h"
#include "pty/output_hold.h"
#include "pty/proc_info.h"

using namespace yorbe;
using namespace hubtest;

TEST(KeeperRing, AppendsWrapsAndKeepsTheNewestBytes) {
  struct step {
    size_t size;
    std::vector<std::string> appends;
    std::string want;
  } cases[] = {
      {10, {"abcdefgh", "ijkl"}, "cdefghijkl"},
      {10, {"abcdefghijklmnopqrstuvwxy"}, "pqrstuvwxy"},
      {10, {"abc", "", "de"}, "abcde"},
      {10, {"0123456789"}, "0123456789"},
      {8, {"abcdefgh", "ij", "klmnop", "qrstuvwxyz0123"}, "wxyz0123"},
      {8, {"abcdefgh", "ij", "klm"}, "fghijklm"},
  };
  for (auto& c : cases) {
    keeperRing r(c.size);
    for (auto& a : c.appends) r.append(a);
    EXPECT_EQ(r.snapshot(), c.want);
    EXPECT_EQ(r.held(), c.want.size());
  }
  // A ring that wrapped many times still hands out its bytes oldest first.
  keeperRing r(7);
  std::string all;
  for (int i = 0; i < 100; ++i) {
    std::string piece = std::to_string(i);
    r.append(piece);
    all += piece;
  }
  EXPECT_EQ(r.snapshot(), all.substr(all.size() - 7));
}

TEST(ChildEnv, ForcesAndDefaultsTerminalVariables) {
  struct row {
    const char* name;
    std::vector<std::string> base;
    std::map<std::string, std::string> want;  // "" value: must be absent
  } rows[] = {
      {"forced and defaulted",
       {"TERM=dumb", "PATH=/usr/bin", "YORBE_REMOTE_TRANSPORT=ssh", "LANG=en_US.UTF-8"},
       {{"TERM", "xterm-256color"},
        {"COLORTERM", "truecolor"},
        {"TERM_PROGRAM", "ghostty"},
        {"SHELL", "/bin/zsh"},
        {"YORBE_REMOTE_TRANSPORT", "ws"},
        {"LANG", "en_US.UTF-8"},
        {"LC_ALL", ""},
        {"PATH", "/shim:/usr/bin"},
        {"BROWSER", "/shim/xdg-open"}}},
      {"inherited values kept",
       {"COLORTERM=24bit", "TERM_PROGRAM=iTerm", "SHELL=/bin/fish", "BROWSER=firefox", "LC_CTYPE=C.utf8"},
       {{"COLORTERM", "24bit"}, {"TERM_PROGRAM", "iTerm"}, {"SHELL", "/bin/fish"}, {"BROWSER", "firefox"},
        {"LC_CTYPE", "C.utf8"}, {"LANG", ""}}},
      {"non-UTF-8 LC_ALL wins over LANG",
       {"LANG=en_US.UTF-8", "LC_ALL=C"},
       {{"LANG", "C.UTF-8"}, {"LC_CTYPE", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}}},
      {"blank values count as absent",
       {"COLORTERM=  ", "LANG= ", "LC_ALL="},
       {{"COLORTERM", "truecolor"}, {"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}}},
      {"PATH already holding the shim",
       {"PATH=/usr/bin:/shim", "LANG=C.UTF-8"},
       {{"PATH", "/usr/bin:/shim"}}},
  };
  for (auto& r : rows) {
    auto env = envMapWithOrder(buildPTYEnv(r.base, "/bin/zsh", "/shim"));
    for (auto& [k, v] : r.want) {
      const std::string* got = env.get(k);
      if (v.empty()) {
        EXPECT_EQ(got, nullptr) << r.name << " " << k;
      } else {
        EXPECT_TRUE(got && *got == v) << r.name << " " << k << "=" << (got ? *got : "<absent>");
      }
    }
  }
  // Order: inherited names keep their first position, added ones follow; the last
  // value of a repeated name wins; entries without "=" are dropped.
  auto list = buildPTYEnv({"B=1", "junk", "A=2", "B=3"}, "/bin/sh", "");
  ASSERT_GE(list.size(), 3u);
  EXPECT_EQ(list[0], "B=3");
  EXPECT_EQ(list[1], "A=2");
  EXPECT_EQ(list[2], "TERM=xterm-256color");
  // Without a shim directory there is no BROWSER default and PATH stays absent.
  auto noShim = envMapWithOrder(list);
  EXPECT_EQ(noShim.get("BROWSER"), nullptr);
  EXPECT_EQ(noShim.get("PATH"), nullptr);
  // An absent PATH becomes the shim directory alone, added at the end.
  auto withShim = buildPTYEnv({"LANG=C.UTF-8"}, "/bin/sh", "/shim");
  EXPECT_EQ(withShim.back(), "PATH=/shim");
}

TEST(ChildEnv, PrependPathList) {
  struct row {
    std::string list, want;
  } rows[] = {
      {"", "/s"}, {"/s", "/s"}, {"/s:/usr/bin", "/s:/usr/bin"}, {"/usr/bin:/s", "/usr/bin:/s"},
      {"/a:/s:/b", "/a:/s:/b"}, {"/usr/bin", "/s:/usr/bin"}, {"/s/x:/bin", "/s:/s/x:/bin"},
  };
  for (auto& r : rows) EXPECT_EQ(prependPathList(r.list, "/s"), r.want) << r.list;
}

TEST(OpenShim, ForwardsTheURLAsAnEscapeSequence) {
  testsupport::tempDir home;
  std::string dir = installOpenShimAt(home.path());
  ASSERT_EQ(dir, home.path() + "/.yorbe/bin");
  std::string shim = dir + "/xdg-open";
  struct stat st;
  ASSERT_EQ(::stat(shim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(std::filesystem::exists(shim + ".staged"));
  auto script = readFile(shim);
  ASSERT_TRUE(script);
  EXPECT_EQ(std::count(script->begin(), script->end(), '\n'), 10);

  // No display and no controlling terminal (setsid): the sequence goes to stdout.
  testsupport::runOptions o;
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  auto r = testsupport::runProgram("/usr/bin/setsid", {shim, "https://example.com/a?b=c d"}, o);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "\x1b]1339;open;https://example.com/a?b=c d\x1b\\");
  auto none = testsupport::runProgram("/usr/bin/setsid", {shim}, o);
  EXPECT_EQ(none.exitCode, 2);
  EXPECT_EQ(none.out, "");

  // A current shim is left alone; an old or foreign one is replaced.
  ASSERT_EQ(::chmod(shim.c_str(), 0700), 0);
  EXPECT_EQ(installOpenShimAt(home.path()), dir);
  ASSERT_EQ(::stat(shim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  { std::ofstream(shim) << "#!/bin/sh\necho foreign\n"; }
  EXPECT_EQ(installOpenShimAt(home.path()), dir);
  EXPECT_EQ(*readFile(shim), openShimScript());
  // A home that cannot hold the directory gives no shim.
  EXPECT_EQ(installOpenShimAt(shim), "");
}

TEST(OpenShim, InstalledOncePerProcess) {
  std::string dir = ensureOpenShim();
  ASSERT_EQ(dir, testHome().path() + "/.yorbe/bin");
  ASSERT_EQ(::unlink((dir + "/xdg-open").c_str()), 0);
  EXPECT_EQ(ensureOpenShim(), dir);
  EXPECT_FALSE(std::filesystem::exists(dir + "/xdg-open"));
  auto env = envMapWithOrder(defaultWebSocketPTYEnv("/bin/sh"));
  ASSERT_TRUE(env.get("BROWSER"));
  EXPECT_EQ(*env.get("BROWSER"), dir + "/xdg-open");
  EXPECT_TRUE(env.get("PATH")->starts_with(dir));
  EXPECT_TRUE(installOpenShimAt(testHome().path()) == dir);  // restore for later tests
}

TEST(PaneNice, ParsesTheRequestedPriority) {
  struct row {
    const char* in;
    std::optional<int> want;
  } rows[] = {{"25", 19}, {" 5 ", 5}, {"19", 19}, {"1", 1}, {"0", {}}, {"-3", {}}, {"abc", {}},
              {"", {}},   {"5x", {}}, {"99999999999999999999", {}}};
  for (auto& r : rows) EXPECT_EQ(paneNiceFromEnv(r.in), r.want) << r.in;

  // Applied to a real child.
  spawnOptions so;
  so.path = "/bin/sleep";
  so.argv = {"sleep", "10"};
  auto pid = spawnProcess(so);
  ASSERT_TRUE(pid);
  ::setenv("YORBE_PANE_NICE", "25", 1);
  applyWorkloadNice(*pid);
  ::unsetenv("YORBE_PANE_NICE");
  errno = 0;
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(*pid)), 19);
  ::kill(*pid, SIGKILL);
  (void)waitProcess(*pid);
}

TEST(ProcInfo, FollowsTheNewestChild) {
  // sh -> (sleep, sh -> sleep): the walk takes the highest pid at each level.
  spawnOptions so;
  so.path = "/bin/sh";
  testsupport::tempDir d;
  so.argv = {"sh", "-c", "sleep 30 & sh -c 'sleep 31 & echo x > " + d.path() + "/go; wait' & wait"};
  auto pid = spawnProcess(so);
  ASSERT_TRUE(pid);
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(d / "go"); }));
  ASSERT_TRUE(waitFor([&] { return readChildren(*pid).size() == 2; }));
  auto kids = readChildren(*pid);
  int newest = std::max(kids[0], kids[1]);
  EXPECT_EQ(readComm(newest), "sh");
  ASSERT_TRUE(waitFor([&] { return readChildren(newest).size() == 1; }));
  int leaf = readChildren(newest)[0];
  EXPECT_EQ(deepestForeground(*pid), leaf);
  // The forked child is named after its parent until it has run exec.
  EXPECT_TRUE(waitFor([&] { return foregroundName(*pid) == "sleep"; }));
  EXPECT_EQ(foregroundName(leaf), "");  // no children: empty
  EXPECT_EQ(readShellCwd(*pid), std::filesystem::current_path().string());
  ::kill(-*pid, SIGKILL);
  ::kill(*pid, SIGKILL);
  for (int k : kids) ::kill(k, SIGKILL);
  ::kill(leaf, SIGKILL);
  (void)waitProcess(*pid);
  // Gone or never there: empty, never an error.
  for (int p : {*pid, 0, -1}) {
    EXPECT_EQ(readShellCwd(p), "");
    EXPECT_EQ(readComm(p), "");
    EXPECT_TRUE(readChildren(p).empty());
    EXPECT_EQ(foregroundName(p), "");
  }
}

TEST(ProcInfo, DeepChainStopsAfter64Steps) {
  // A chain of 70 nested shells; the walk stops 64 levels below the top.
  testsupport::tempDir d;
  std::string script = d / "nest.sh";
  {
    std::ofstream f(script);
    f << "#!/bin/sh\nif [ \"$1\" -gt 0 ]; then exec_level=$(($1 - 1)); /bin/sh " << script
      << " $exec_level; else echo done > " << d.path() << "/bottom; sleep 30; fi\n";
  }
  spawnOptions so;
  so.path = "/bin/sh";
  so.argv = {"sh", script, "70"};
  auto pid = spawnProcess(so);
  ASSERT_TRUE(pid);
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(d / "bottom"); }));
  // The bottom shell starts its sleep just after writing the file.
  std::vector<int> chain;
  auto walk = [&] {
    chain = {*pid};
    while (chain.size() < 80) {
      auto k = readChildren(chain.back());
      if (k.empty()) break;
      chain.push_back(k[0]);
    }
    return chain.size() == 72u;
  };
  ASSERT_TRUE(waitFor(walk)) << chain.size();  // 71 shells and the sleep
  EXPECT_EQ(deepestForeground(*pid), chain[64]);
  for (int p : chain) ::kill(p, SIGKILL);
  (void)waitProcess(*pid);
}

TEST(PTYAllocation, ErrorTextExplainsDevpts) {
  testsupport::tempDir d;
  std::string mi = d / "mountinfo";
  {
    std::ofstream f(mi);
    f << "22 1 0:5 / /dev rw - devtmpfs udev rw,size=1k\n"
      << "bogus line\n"
      << "25 22 0:23 / /dev/pts rw,nosuid - tmpfs x rw\n"
      << "26 22 0:24 / /dev/pts rw,nosuid,noexec shared:3 - devpts devpts rw,gid=5,mode=620,ptmxmode=000\n";
  }
  EXPECT_EQ(devptsMountOptions(mi), "rw,gid=5,mode=620,ptmxmode=000");
  EXPECT_EQ(devptsMountOptions(d / "missing"), "");

  auto denied = newPTYAllocationError(sysError("open /dev/ptmx", EACCES));
  EXPECT_TRUE(denied.msg.starts_with("could not allocate a remote PTY: open /dev/ptmx: ")) << denied.msg;
  EXPECT_NE(denied.msg.find("; /dev/ptmx mode=0"), std::string::npos) << denied.msg;
  EXPECT_NE(denied.msg.find("ptmxmode=0666 /dev/pts` or expose a writable /dev/ptmx so the yorbe daemon"),
            std::string::npos);
  auto other = newPTYAllocationError(sysError("open /dev/ptmx", EIO));
  EXPECT_EQ(other.msg.find("remount"), std::string::npos);

  // A hub whose allocation fails returns that text and leaves nothing behind.
  auto hub = makeHub();
  wsPTYHubTesting::setPTYOpener(
      *hub, [] { return result<std::pair<uniqueFd, uniqueFd>>(std::unexpected(sysError("open /dev/ptmx", EPERM))); });
  int fds = openFdCount();
  auto r = attachTo(hub, "s", "", 80, 24, std::string(130000, 'x'));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().msg.starts_with("could not allocate a remote PTY: ")) << r.error().msg;
  EXPECT_NE(r.error().msg.find("remount"), std::string::npos);
  EXPECT_EQ(hub->activeSessionCount(), 0);
  EXPECT_EQ(openFdCount(), fds);
  for (auto& e : std::filesystem::directory_iterator(testHome() / "tmp"))
    EXPECT_FALSE(e.path().filename().string().starts_with("yorbed-startup-")) << e.path();
}

// The output path waits while a hold is on: until it is released, for at most the
// limit per hold (then not again until the next hold), and never once stopped.
TEST(OutputHold, WaitsUntilReleasedOrForTheLimitOnce) {
  using namespace std::chrono_literals;
  using clk = std::chrono::steady_clock;
  enum class ending { release, none, stop };
  struct row {
    const char* name;
    bool held;
    ending end;
    std::chrono::milliseconds limit;
    outputHold::waited want;
    std::chrono::milliseconds atLeast;
  } cases[] = {
      // The release and the stop come after 500 ms, well within a limit of 5 s.
      {"not held", false, ending::none, 5000ms, outputHold::waited::no, 0ms},
      {"released", true, ending::release, 5000ms, outputHold::waited::released, 400ms},
      {"runs out", true, ending::none, 300ms, outputHold::waited::ranOut, 300ms},
      {"stopped", true, ending::stop, 5000ms, outputHold::waited::released, 400ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    outputHold h(c.limit);
    if (c.held) h.set(true);
    std::jthread ender([&] {
      std::this_thread::sleep_for(500ms);
      if (c.end == ending::release) h.set(false);
      if (c.end == ending::stop) h.stop();
    });
    auto t0 = clk::now();
    EXPECT_EQ(h.waitWhileHeld(), c.want);
    EXPECT_GE(clk::now() - t0, c.atLeast);
    ender.join();
    // A hold that ran out is not waited on again; a new hold is.
    if (c.want == outputHold::waited::ranOut) {
      EXPECT_EQ(h.waitWhileHeld(), outputHold::waited::no);
      h.set(false);
      h.set(true);
      auto t1 = clk::now();
      EXPECT_EQ(h.waitWhileHeld(), outputHold::waited::ranOut);
      EXPECT_GE(clk::now() - t1, c.limit);
    }
    if (c.end == ending::stop) {
      h.set(true);
      EXPECT_EQ(h.waitWhileHeld(), outputHold::waited::no) << "a stopped hold never waits again";
    }
  }
}
