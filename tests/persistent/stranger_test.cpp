// Another local user against the persistent daemon family: a listener planted where
// the token would go, and directories planted under places others can write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "persistent/daemon_auth.h"
#include "persistent/slot_paths.h"
#include "support/daemon_env.h"
#include "support/rpc_client.h"
#include "support/stranger.h"

using namespace yorbe;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::daemonEnv;
using testsupport::strangerListener;

namespace {

#define REQUIRE_ROOT() \
  if (!testsupport::canPlayStranger()) GTEST_SKIP() << "needs root to act as another user"

TEST(PersistentDial, ListenerOfAnotherUserNeverSeesTheToken) {
  REQUIRE_ROOT();
  testsupport::tempDir tmp;
  ::chmod(tmp.path().c_str(), 01777);
  std::string dir = tmp / "planted";
  strangerListener fake(dir, dir + "/router.sock");
  ASSERT_TRUE(fake.listening());

  auto conn = dialPersistentDaemon(dir + "/router.sock", "0123456789abcdef-secret");
  ASSERT_FALSE(conn);
  EXPECT_TRUE(isDaemonPeerRefused(conn.error())) << conn.error().msg;
  EXPECT_NE(conn.error().msg.find("uid " + std::to_string(testsupport::strangerUid)), std::string::npos)
      << conn.error().msg;
  EXPECT_FALSE(shouldRemovePersistentSocketAfterDialError(conn.error()));
  EXPECT_EQ(fake.received(), 0);
}

// The stranger creates the default socket directory (as after a reboot or a tmp
// cleaner) and listens on the router's predictable socket name.
TEST(PersistentProxy, PlantedSocketDirectoryReceivesNothing) {
  REQUIRE_ROOT();
  daemonEnv d;
  ::chmod(d.tmp.path().c_str(), 0755);
  fs::create_directories(d.tmp / "sock");
  ::chmod((d.tmp / "sock").c_str(), 01777);  // like /tmp

  // A first run learns the socket name; then the victim's directory vanishes.
  std::string socketName;
  {
    testsupport::rpcClient first(YORBED_BIN, d.proxyArgs(), d.env);
    ASSERT_TRUE(first.call(1, "ping"));
    socketName = fs::path(d.routerSocket()).filename();
  }
  d.killDaemons();
  std::string preferred = d.tmp / "sock" + "/yorbed-" + std::to_string(::getuid());
  fs::remove_all(preferred);
  strangerListener fake(preferred, preferred + "/" + socketName);
  ASSERT_TRUE(fake.listening());

  testsupport::runOptions o;
  o.env = d.env;
  o.input = "{\"id\":1,\"method\":\"ping\"}\n";
  auto noSpawn = d.proxyArgs();
  noSpawn.push_back("--no-spawn");

  // Nothing is started and nothing is created: the foreign directory is an error.
  auto r = testsupport::runProgram(YORBED_BIN, noSpawn, o);
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err << fs::exists(d.routerDir() + "/auth.token");
  EXPECT_NE(r.err.find("not owned by uid"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");

  // The normal path moves to a private fallback directory and records it ...
  r = testsupport::runProgram(YORBED_BIN, d.proxyArgs(), o);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << r.out << r.err;
  ASSERT_TRUE(fs::exists(d.routerDir() + "/socket-dir"));

  // ... which --no-spawn then honours, reaching the real router.
  r = testsupport::runProgram(YORBED_BIN, noSpawn, o);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << r.out << r.err;

  EXPECT_EQ(fake.received(), 0);
}

// Directories under a place that others can write and that lacks the sticky bit, or
// under a directory of another user (sticky or not: its owner may rename what is in
// it), could be renamed away and replaced after they were checked.
TEST(PersistentDirectories, ParentThatOthersCanRenameInIsRefused) {
  REQUIRE_ROOT();
  testsupport::tempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  std::string open = tmp / "open";  // like /tmp: where the stranger makes hers
  fs::create_directories(open);
  ::chmod(open.c_str(), 01777);
  struct row {
    const char* name;
    mode_t parentMode;
    bool strangers;       // made by the other user
    const char* refusal;  // nullptr: accepted
  };
  const row rows[] = {
      {"world-writable", 0777, false, "which other users can write"},
      {"world-writable two levels up", 0777, false, "which other users can write"},
      {"sticky like /tmp", 01777, false, nullptr},
      {"owner-only", 0755, false, nullptr},
      {"sticky, the other user's", 01777, true, "which is owned by uid 54321"},
      {"owner-only, the other user's", 0755, true, "which is owned by uid 54321"},
      {"the other user's two levels up", 01777, true, "which is owned by uid 54321"},
  };
  int i = 0;
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    std::string parent = (c.strangers ? open : tmp.path()) + "/p" + std::to_string(i++);
    bool deep = std::string(c.name).find("two levels") != std::string::npos;
    std::string base = deep ? parent + "/mid" : parent;
    if (c.strangers) {
      // Hers, with a directory of ours inside for the deep case (as after the
      // victim made its own directories in there).
      ASSERT_EQ(testsupport::runAsStranger([&] {
                  return ::mkdir(parent.c_str(), 0700) == 0 && ::chmod(parent.c_str(), c.parentMode) == 0 ? 0 : 1;
                }),
                0);
      if (deep) fs::create_directories(base);
    } else {
      fs::create_directories(base);
      ::chmod(parent.c_str(), c.parentMode);
    }
    std::string dir = base + "/yorbed-0";

    auto st = ensurePrivateDaemonLeafDirectory(dir);
    EXPECT_EQ(!st, c.refusal != nullptr) << (st ? "" : st.error().msg);
    if (c.refusal) {
      EXPECT_NE(st.error().msg.find(c.refusal), std::string::npos) << st.error().msg;
      EXPECT_NE(st.error().msg.find(parent), std::string::npos) << st.error().msg;
    }
    EXPECT_EQ(!verifyDaemonDirectoryParents(dir), c.refusal != nullptr);
  }
}

// The daemon root, or the socket directories (preferred and fallback), placed under
// such a directory: the proxy refuses to start, naming the directory.
TEST(PersistentDirectories, WritableParentStopsTheProxy) {
  REQUIRE_ROOT();
  struct row {
    const char* name;
    std::vector<std::string> vars;  // names set to paths under the shared directory
  };
  const row rows[] = {
      {"daemon root", {"YORBE_REMOTE_DAEMON_ROOT"}},
      {"socket and temporary directories", {"YORBE_REMOTE_DAEMON_SOCKET_DIR", "TMPDIR"}},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    daemonEnv d;
    ::chmod(d.tmp.path().c_str(), 0755);
    std::string shared = d.tmp / "shared";
    fs::create_directories(shared + "/tmp");
    ::chmod(shared.c_str(), 0777);
    std::vector<std::string> env;
    for (const auto& kv : d.env) {
      bool replaced = false;
      for (const auto& v : c.vars) replaced = replaced || kv.rfind(v + "=", 0) == 0;
      if (!replaced) env.push_back(kv);
    }
    for (const auto& v : c.vars) env.push_back(v + "=" + shared + "/" + (v == "TMPDIR" ? "tmp" : "x"));
    testsupport::runOptions o;
    o.env = env;
    o.input = "{\"id\":1,\"method\":\"ping\"}\n";
    auto r = testsupport::runProgram(YORBED_BIN, d.proxyArgs(), o);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("which other users can write"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(shared), std::string::npos) << r.err;
    EXPECT_TRUE(d.routers().empty());
  }
}

}  // namespace
