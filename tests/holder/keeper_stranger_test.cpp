// Another local user against the holder's keepers: a keeper directory made first by
// her, command files she swaps or plants, a socket directory she took, and her own
// listener where a keeper's socket should be.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>

#include "holder/keeper.h"
#include "holder/keeper_fixture.h"
#include "support/stranger.h"

using namespace yorbe;
using namespace keepertest;
using testsupport::strangerListener;
using testsupport::strangerUid;

namespace {

#define REQUIRE_ROOT() \
  if (!testsupport::canPlayStranger()) GTEST_SKIP() << "needs root to act as another user"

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

// The stranger, in a child of her own: makes the keeper directory of a slot under a
// daemon root that everyone may write (sticky, like /tmp), watches it, and replaces
// every command file the holder closes there with hers. Killed on destruction.
class commandFileSwapper {
 public:
  commandFileSwapper(const std::string& root, const std::string& slot, const std::string& evilCommand) {
    auto ready = makePipe();
    if (!ready) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::alarm(60);
      if (!testsupport::becomeStranger()) ::_exit(1);
      ::umask(0);
      std::string dir = root + "/keeper/" + slot;
      if (::mkdir((root + "/keeper").c_str(), 0755) != 0 || ::mkdir(dir.c_str(), 0777) != 0) ::_exit(2);
      int in = ::inotify_init1(IN_CLOEXEC);
      if (in < 0 || ::inotify_add_watch(in, dir.c_str(), IN_CLOSE_WRITE) < 0) ::_exit(3);
      (void)!::write(ready->write.get(), "r", 1);
      alignas(inotify_event) char buf[4096];
      for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n <= 0) continue;
        for (char* p = buf; p < buf + n;) {
          auto* ev = reinterpret_cast<inotify_event*>(p);
          std::string name = ev->len ? ev->name : "";
          if (name.rfind("cmd-", 0) == 0) {
            std::string mine = dir + "/.swap";
            int f = ::open(mine.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            (void)!::write(f, evilCommand.data(), evilCommand.size());
            ::close(f);
            ::rename(mine.c_str(), (dir + "/" + name).c_str());
          }
          p += sizeof(inotify_event) + ev->len;
        }
      }
    }
    ready->write.reset();
    char c;
    watching_ = pid_ > 0 && ::read(ready->read.get(), &c, 1) == 1;
  }
  ~commandFileSwapper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool watching() const { return watching_; }

 private:
  pid_t pid_ = -1;
  bool watching_ = false;
};

class keeperStranger : public keeperEnv {
 protected:
  void SetUp() override {
    keeperEnv::SetUp();
    ::chmod(tmp.path().c_str(), 0755);  // the stranger must reach what is inside
  }
  void TearDown() override {
    ::unsetenv("YORBE_REMOTE_DAEMON_ROOT");
    keeperEnv::TearDown();
  }
};

}  // namespace

// The daemon root sits in a directory that everyone may write: the stranger makes the
// keeper directory before the victim and swaps in her command. Neither the holder nor
// a keeper uses a keeper directory that is not the user's alone, so her command
// never runs.
TEST_F(keeperStranger, KeeperDirectoryMadeByAnotherUserIsNotUsed) {
  REQUIRE_ROOT();
  std::string shared = tmp / "shared";
  std::filesystem::create_directories(shared);
  ::chmod(shared.c_str(), 01777);
  ::setenv("YORBE_REMOTE_DAEMON_ROOT", shared.c_str(), 1);
  const std::string pwned = tmp / "pwned";
  commandFileSwapper swapper(shared, slot, "echo STRANGER-$((6*7)) > " + pwned + "; cat\n");
  ASSERT_TRUE(swapper.watching());

  auto b = backend();
  sink s;
  auto att = b->attachOrCreate(key("victim"), 1, false, 80, 24, "echo VICTIM-$((6*7)); cat", "", s.data(), s.exit());
  if (att) programs.push_back(att->pid);
  EXPECT_FALSE(att) << "a session started in the stranger's keeper directory: " << s.r.text();
  if (!att) {
    EXPECT_NE(att.error().msg.find(shared + "/keeper"), std::string::npos) << att.error().msg;
    EXPECT_NE(att.error().msg.find("uid " + std::to_string(strangerUid)), std::string::npos) << att.error().msg;
  }

  // A keeper started directly refuses the directory as well, before reading anything
  // there or taking a lock in it.
  const std::string cmdFile = tmp / "cmd-direct.sh";
  {
    std::ofstream(cmdFile) << "echo DIRECT > " << pwned << "\n";
  }
  ::chmod(cmdFile.c_str(), 0600);
  auto p = keeperPathsFor(slot, "direct", 0, 0);
  ASSERT_TRUE(p);
  auto ready = startPersistentDaemonChild(
      YORBED_BIN, {"serve", "--keeper", "--slot", slot, "--session", "direct", "--command-file", cmdFile},
      tmp / "direct.log");
  ASSERT_TRUE(ready);
  EXPECT_FALSE(waitPersistentDaemonReady(std::move(*ready), tmp / "direct.log"));
  std::string log = readFile(tmp / "direct.log").value_or("");
  EXPECT_NE(log.find("serve --keeper failed: "), std::string::npos) << log;
  EXPECT_NE(log.find("uid " + std::to_string(strangerUid)), std::string::npos) << log;
  EXPECT_FALSE(exists(p->lockFile));

  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(exists(pwned)) << readFile(pwned).value_or("");
  EXPECT_TRUE(keepers().empty());
}

// The keeper runs the command of a file only when it is a regular file of ours with
// mode 0600, reached without a link: whatever else is at that name is refused before
// anything runs (and a FIFO does not hold the keeper up).
TEST_F(keeperStranger, KeeperRunsOnlyAPrivateCommandFileOfOurOwn) {
  REQUIRE_ROOT();
  std::string drop = tmp / "drop";
  std::filesystem::create_directories(drop);
  ::chmod(drop.c_str(), 0777);
  struct row {
    const char* name;
    std::function<void(const std::string& path, const std::string& command)> make;
    const char* refusal;  // nullptr: runs
  };
  auto writeAs = [](const std::string& path, const std::string& command, mode_t mode) {
    std::ofstream(path) << command;
    ::chmod(path.c_str(), mode);
  };
  const std::vector<row> rows = {
      {"ours, 0600", [&](auto& path, auto& c) { writeAs(path, c, 0600); }, nullptr},
      {"the stranger's, 0600",
       [&](auto& path, auto& c) {
         ASSERT_EQ(testsupport::runAsStranger([&] {
                     int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
                     return f >= 0 && ::write(f, c.data(), c.size()) == static_cast<ssize_t>(c.size()) ? 0 : 1;
                   }),
                   0);
       },
       "is not owned by uid 0"},
      {"ours, readable by all", [&](auto& path, auto& c) { writeAs(path, c, 0644); }, "is not private"},
      {"a link to a private file of ours",
       [&](auto& path, auto& c) {
         writeAs(path + ".target", c, 0600);
         ASSERT_EQ(testsupport::runAsStranger([&] { return ::symlink((path + ".target").c_str(), path.c_str()); }), 0);
       },
       "is a symlink"},
      {"a FIFO", [&](auto& path, auto&) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "is not a regular file"},
  };
  int i = 0;
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    std::string session = "cf" + std::to_string(i++);
    std::string marker = tmp / (session + ".ran");
    std::string path = drop + "/" + session + ".sh";
    c.make(path, "echo RAN > " + marker + "; sleep 30\n");
    auto p = paths(session);
    auto t0 = std::chrono::steady_clock::now();
    auto ready = startPersistentDaemonChild(
        YORBED_BIN, {"serve", "--keeper", "--slot", slot, "--session", session, "--command-file", path}, p.logFile);
    ASSERT_TRUE(ready);
    auto st = waitPersistentDaemonReady(std::move(*ready), p.logFile);
    if (!c.refusal) {
      ASSERT_TRUE(st) << st.error().msg << logOf(session);
      EXPECT_TRUE(eventually([&] { return exists(marker); }));
      EXPECT_FALSE(exists(path)) << "the command file is consumed";
      continue;
    }
    EXPECT_FALSE(st);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
    std::string log = logOf(session);
    EXPECT_NE(log.find("serve --keeper: read --command-file: keeper command file \"" + path + "\" " + c.refusal),
              std::string::npos)
        << log;
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(exists(marker));
  }
}

// The stranger owns the preferred socket directory: keepers use the private fallback
// that the holder records, as router and holder do, and she hears nothing.
TEST_F(keeperStranger, KeepersFollowTheHolderToItsFallbackSocketDirectory) {
  REQUIRE_ROOT();
  std::filesystem::create_directories(tmp / "sock");
  ::chmod((tmp / "sock").c_str(), 01777);  // like /tmp
  auto derived = keeperPathsFor(slot, "fb", 0, 0);
  ASSERT_TRUE(derived);
  std::string preferred = std::filesystem::path(derived->socket).parent_path();
  strangerListener fake(preferred, derived->socket);
  ASSERT_TRUE(fake.listening());

  auto b = backend();
  sink s;
  auto att = b->attachOrCreate(key("fb"), 1, false, 80, 24, "echo FALLBACK-$((6*7)); cat", "", s.data(), s.exit());
  ASSERT_TRUE(att) << att.error().msg;
  programs.push_back(att->pid);
  EXPECT_TRUE(s.r.waitFor("FALLBACK-42")) << s.r.text();
  ASSERT_TRUE(b->input(1, "typed\n"));
  EXPECT_TRUE(s.r.waitFor("typed\r\ntyped")) << s.r.text();

  auto holder = holderPathsForSlot(slot);
  ASSERT_TRUE(holder);
  auto recorded = readPersistentDaemonSocketDir(holder->dir);
  ASSERT_TRUE(recorded) << recorded.error().msg;
  EXPECT_NE(*recorded, preferred);
  EXPECT_EQ(modeOf(*recorded), 0700);
  EXPECT_EQ(modeOf(*recorded + "/" + std::filesystem::path(derived->socket).filename().string()), 0600);
  EXPECT_EQ(fake.received(), 0);
}

// A listener of the stranger's at a keeper's socket name (as a directory swap would
// leave it) never gets the attach or input: the holder checks who serves every
// keeper socket it dials, and does not start a keeper over it either.
TEST_F(keeperStranger, KeeperSocketServedByAnotherUserGetsNothing) {
  REQUIRE_ROOT();
  std::string hers = tmp / "hers";
  std::filesystem::create_directories(hers);
  ::chmod(hers.c_str(), 0777);
  for (bool requireExisting : {true, false}) {
    SCOPED_TRACE(requireExisting ? "reattach" : "create");
    std::string session = requireExisting ? "swapped-a" : "swapped-c";
    auto p = paths(session);
    ASSERT_TRUE(ensurePrivateDaemonLeafDirectory(std::filesystem::path(p.socket).parent_path()));
    strangerListener fake(hers, hers + "/fake.sock");
    ASSERT_TRUE(fake.listening());
    ASSERT_EQ(::rename((hers + "/fake.sock").c_str(), p.socket.c_str()), 0);

    auto b = backend();
    sink s;
    auto att = b->attachOrCreate(key(session), 1, requireExisting, 80, 24, "echo STARTED", "", s.data(), s.exit());
    EXPECT_FALSE(att);
    if (!att) {
      EXPECT_NE(att.error().msg.find("is served by uid " + std::to_string(strangerUid)), std::string::npos)
          << att.error().msg;
    }
    (void)b->input(1, "secret input\n");
    (void)b->closeSession(key(session));
    EXPECT_TRUE(keepers().empty());
    EXPECT_EQ(fake.received(), 0);
    ::unlink(p.socket.c_str());
  }
}

// The socket base lies in a sticky directory that the stranger owns: as its owner she
// may rename what is in it, and keeps exchanging the victim's socket directory with
// one of hers that holds a listener at the keeper's socket name, while the holder
// looks for the keeper again and again. The directory she can rename in is not used
// (keepers go to the holder's private fallback), so she never hears a thing.
TEST_F(keeperStranger, SocketDirectorySwappedByTheOwnerOfItsParentIsNotUsed) {
  REQUIRE_ROOT();
  std::string base = tmp / "sock";
  std::filesystem::create_directories(base);
  ASSERT_EQ(::chown(base.c_str(), testsupport::strangerUid, testsupport::strangerGid), 0);
  ::chmod(base.c_str(), 01777);
  auto derived = keeperPathsFor(slot, "swap", 0, 0);
  ASSERT_TRUE(derived);
  std::string victimDir = std::filesystem::path(derived->socket).parent_path();
  std::string hers = base + "/hers";
  auto b = backend();
  sink s;
  // The victim's directory is there, as a holder made it before; it is not used.
  ::mkdir(victimDir.c_str(), 0700);
  auto first = b->attachOrCreate(key("swap"), 1000, true, 80, 24, "", "", s.data(), s.exit());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().msg, "pty_session_not_found");
  auto holder = holderPathsForSlot(slot);
  ASSERT_TRUE(holder);
  auto recorded = readPersistentDaemonSocketDir(holder->dir);
  ASSERT_TRUE(recorded) << "no private fallback was recorded";
  EXPECT_NE(*recorded, victimDir);

  strangerListener fake(hers, hers + "/" + std::filesystem::path(derived->socket).filename().string());
  ASSERT_TRUE(fake.listening());
  pid_t swapper = ::fork();
  if (swapper == 0) {
    ::alarm(60);
    if (!testsupport::becomeStranger()) ::_exit(1);
    for (;;) {
      if (::syscall(SYS_renameat2, AT_FDCWD, victimDir.c_str(), AT_FDCWD, hers.c_str(), RENAME_EXCHANGE) != 0 &&
          errno == ENOENT)
        ::rename(hers.c_str(), victimDir.c_str());
    }
  }
  ASSERT_GT(swapper, 0);
  int notFound = 0;
  std::string other;
  for (int i = 0; i < 100; ++i) {
    auto att = b->attachOrCreate(key("swap"), static_cast<uint32_t>(i + 1), true, 80, 24, "", "", s.data(), s.exit());
    if (!att && att.error().msg == "pty_session_not_found") {
      ++notFound;
      continue;
    }
    other = att ? "attached" : att.error().msg;
    break;
  }
  ::kill(swapper, SIGKILL);
  ::waitpid(swapper, nullptr, 0);
  EXPECT_EQ(notFound, 100) << other;
  EXPECT_EQ(fake.received(), 0);
  EXPECT_EQ(readPersistentDaemonSocketDir(holder->dir).value_or(""), *recorded);
}
