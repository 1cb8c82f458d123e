/*
 * Checks how a daemon slot name becomes directories, sockets, logs, locks and tokens on disk. The
 * string rules are tested alone, while the fixture tests first point the environment at a
 * temporary tree, because the path functions look at it again on later calls. Paths are derived
 * first, then ensurePersistentDaemonDirectory prepares the directories and may return a different
 * socket path, so later steps use its result. Errors are compared by full text, so rewording a
 * message breaks these tests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "persistent/slot_paths.h"
#include "support/process.h"

using namespace yorbe;
namespace fs = std::filesystem;

namespace {

// A private HOME, daemon root and socket directory for one test.
class slotEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", tmp.path().c_str(), 1);
    // With no root override the daemon root falls back to HOME/.yorbe/daemon, which PathDerivation
    // expects.
    unsetenv("YORBE_REMOTE_DAEMON_ROOT");
    setenv("YORBE_REMOTE_DAEMON_SOCKET_DIR", (tmp / "sock").c_str(), 1);
    setenv("TMPDIR", (tmp / "tmpdir").c_str(), 1);
    // Only the TMPDIR target is made here. The socket directory is left absent so that a test can
    // put something else in its place.
    fs::create_directories(tmp / "tmpdir");
  }
  void TearDown() override {
    for (const char* v : {"TMPDIR", "YORBE_REMOTE_DAEMON_SOCKET_DIR", "YORBE_REMOTE_DAEMON_ROOT"}) unsetenv(v);
  }
  // gtest builds a new fixture object for each test, so this directory exists before SetUp and is
  // not shared between tests.
  testsupport::tempDir tmp;
};

// Uses lstat, so a symlink reports its own mode and not its target's. The mask keeps the setuid,
// setgid and sticky bits, so 01700 does not pass for 0700, and a missing path gives -1, which
// equals no mode.
int modeOf(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Looks only at direct entries of dir, which must exist because directory_iterator throws
// otherwise.
std::vector<std::string> tempLeftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().ends_with(".tmp")) out.push_back(e.path());
  return out;
}

}  // namespace

// Outer blanks are trimmed before the rules apply, yet the error quotes the input untrimmed, as
// the " .. " row shows. The longest accepted slot has 128 characters; 129 is refused.
TEST(SlotNames, Validation) {
  struct row {
    std::string in;
    std::string want;  // trimmed slot, or the error
  } rows[] = {
      {"t", "t"},
      {"  a-b_c.9  ", "a-b_c.9"},
      {std::string(128, 's'), std::string(128, 's')},
      {std::string(129, 's'), "invalid persistent daemon slot \"" + std::string(129, 's') + "\""},
      {"", "persistent daemon slot is required"},
      {" \t", "persistent daemon slot is required"},
      {".", "invalid persistent daemon slot \".\""},
      {" .. ", "invalid persistent daemon slot \" .. \""},
      {"a/b", "invalid persistent daemon slot \"a/b\""},
      {"caf\xc3\xa9", "invalid persistent daemon slot \"caf\xc3\xa9\""},
  };
  for (const auto& r : rows) {
    auto got = validatePersistentDaemonSlot(r.in);
    // One column holds either outcome, so a slot accepted by mistake fails the comparison just as
    // a wrong message does.
    EXPECT_EQ(got ? *got : got.error().msg, r.want) << r.in;
  }
}

TEST(SlotNames, VersionComponent) {
  EXPECT_EQ(persistentDaemonVersionComponent("1.2.3+build"), "1.2.3_build");
  EXPECT_EQ(persistentDaemonVersionComponent("  "), "dev");
  // As a path component ".." would climb out of the daemon root, so it gets the same fallback as a
  // blank version.
  EXPECT_EQ(persistentDaemonVersionComponent(".."), "dev");
  EXPECT_EQ(persistentDaemonVersionComponent("v\xc3\xa9x"), "v_x");  // one character, one replacement
  std::string longV(70, 'v');
  std::string c = persistentDaemonVersionComponent(longV);
  // A 70-character version is cut to 48, then a dash and 8 digest characters follow, 57 in all.
  // The digest covers the full version, so long versions that share their first 48 characters
  // still get different directories.
  ASSERT_EQ(c.size(), 48u + 1 + 8);
  EXPECT_EQ(c.substr(0, 49), std::string(48, 'v') + "-");
  EXPECT_EQ(c.substr(49), shortDigest(longV).substr(0, 8));
}

TEST_F(slotEnv, PathDerivation) {
  auto r = persistentDaemonPathsForSlot(" t ");
  ASSERT_TRUE(r) << r.error().msg;
  std::string root = tmp.path() + "/.yorbe/daemon";
  EXPECT_EQ(r->slot, "t");
  EXPECT_EQ(r->dir, root + "/" + persistentDaemonRouterDirComponent() + "/t");
  // rfind with position 0 is a prefix test. The version is written out here, so a version change
  // must be made here too.
  EXPECT_EQ(persistentDaemonRouterDirComponent().rfind("0.5.12-", 0), 0u);
  EXPECT_EQ(persistentDaemonRouterDirComponent().size(), std::string("0.5.12-").size() + 12);
  std::string uidDir = tmp / "sock" + "/yorbed-" + std::to_string(getuid());
  // The digest covers the directory, a NUL and the slot. A path cannot contain a NUL, so the two
  // parts cannot run into each other. It is built with std::string(1, '\0') because a "\0" literal
  // would append nothing.
  EXPECT_EQ(r->socketPath, uidDir + "/yorbed-" + shortDigest(r->dir + std::string(1, '\0') + "t") + ".sock");
  EXPECT_EQ(r->tokenPath, r->dir + "/auth.token");
  EXPECT_EQ(r->logPath, r->dir + "/daemon.log");
  EXPECT_EQ(r->lockPath, r->dir + "/daemon.lock");

  auto h = holderPathsForSlot("t");
  ASSERT_TRUE(h);
  // Unlike the router directory, this one has no version component, so the holder's paths, socket
  // name included, stay the same across versions.
  EXPECT_EQ(h->dir, root + "/holder/t");
  EXPECT_EQ(h->socketPath,
            uidDir + "/yorbed-holder-" + shortDigest(std::string("holder") + '\0' + h->dir + '\0' + "t") + ".sock");
  EXPECT_EQ(h->logPath, h->dir + "/holder.log");
  EXPECT_EQ(h->lockPath, h->dir + "/holder.lock");

  auto k = keeperPathsFor("t", " s1", 1, 42);
  ASSERT_TRUE(k);
  // The session id is hashed with its leading blank, so " s1" and "s1" get different keepers. The
  // NULs between the decimal numbers keep 1 and 42 apart from 14 and 2.
  std::string key = std::string("keeper") + '\0' + root + "/keeper/t" + '\0' + " s1" + '\0' + "1" + '\0' + "42";
  std::string hk = shortDigest(key);
  EXPECT_EQ(k->socket, uidDir + "/yorbed-keeper-" + hk + ".sock");
  EXPECT_EQ(k->metaFile, root + "/keeper/t/k-" + hk + ".meta");
  EXPECT_EQ(keeperPathsFor("t", "  ", 0, 0).error().msg, "keeper: empty session id");

  setenv("YORBE_REMOTE_DAEMON_ROOT", " /custom/root ", 1);
  EXPECT_EQ(holderPathsForSlot("t")->dir, "/custom/root/holder/t");
  // The override has to go before HOME is emptied, so that the root depends on HOME again and each
  // family reports its own error.
  unsetenv("YORBE_REMOTE_DAEMON_ROOT");
  setenv("HOME", "", 1);
  EXPECT_EQ(persistentDaemonPathsForSlot("t").error().msg, "cannot resolve remote home directory");
  EXPECT_EQ(holderPathsForSlot("t").error().msg, "cannot resolve home directory for holder");
  EXPECT_EQ(keeperPathsFor("t", "s", 0, 0).error().msg, "cannot resolve home directory for keeper");
  unsetenv("YORBE_REMOTE_DAEMON_SOCKET_DIR");
  // The default base lies under /tmp even though the fixture has set TMPDIR.
  EXPECT_EQ(persistentDaemonSocketBase(), "/tmp/yorbed-" + std::to_string(getuid()));
}

TEST_F(slotEnv, PrivateDirectoryChecks) {
  std::string d = tmp / "d";
  fs::create_directory(d);
  // Set explicitly because the umask affects the mode of a new directory. Loose permissions are
  // tightened to 0700, not refused.
  chmod(d.c_str(), 0755);
  EXPECT_TRUE(verifyPrivateDaemonDirectory(d));
  EXPECT_EQ(modeOf(d), 0700);

  std::string link = tmp / "link";
  // The link points to the directory that has just passed, so only the link itself can cause the
  // refusal.
  fs::create_directory_symlink(d, link);
  EXPECT_EQ(verifyPrivateDaemonDirectory(link).error().msg, "persistent daemon directory \"" + link + "\" is a symlink");
  std::string file = tmp / "file";
  std::ofstream(file) << "x";
  EXPECT_EQ(verifyPrivateDaemonDirectory(file).error().msg,
            "persistent daemon directory \"" + file + "\" is not a directory");
  // Giving a directory to another uid needs root, so other users skip this part. The mode is
  // already 0700, which leaves the owner as the only reason to refuse.
  if (getuid() == 0) {
    std::string foreign = tmp / "foreign";
    fs::create_directory(foreign);
    chmod(foreign.c_str(), 0700);
    ASSERT_EQ(chown(foreign.c_str(), 12345, 12345), 0);
    EXPECT_EQ(verifyPrivateDaemonDirectory(foreign).error().msg,
              "persistent daemon directory \"" + foreign + "\" is not owned by uid 0");
  }
}

TEST_F(slotEnv, SocketDirectoryFallsBackWhenPreferredIsALinkAndIsReused) {
  auto p = persistentDaemonPathsForSlot("t");
  ASSERT_TRUE(p);
  // Someone planted a link where our socket directory would go.
  std::string preferred = fs::path(p->socketPath).parent_path();
  fs::create_directories(fs::path(preferred).parent_path());
  fs::create_directory(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", preferred);

  auto first = ensurePersistentDaemonDirectory(*p);
  ASSERT_TRUE(first) << first.error().msg;
  std::string chosen = fs::path(first->socketPath).parent_path();
  EXPECT_EQ(chosen.rfind(tmp / "tmpdir" + "/yorbed-" + std::to_string(getuid()) + "-", 0), 0u) << chosen;
  EXPECT_EQ(modeOf(chosen), 0700);
  EXPECT_EQ(modeOf(p->dir), 0700);
  EXPECT_EQ(*readPersistentDaemonSocketDir(p->dir), chosen);
  // The file name depends on the daemon directory and slot, not on the socket directory, so it
  // survives the move.
  EXPECT_EQ(fs::path(first->socketPath).filename(), fs::path(p->socketPath).filename());

  // The argument still holds the preferred path, so getting the same random-looking fallback again
  // relies on the recorded choice.
  auto second = ensurePersistentDaemonDirectory(*p);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->socketPath, first->socketPath);
  EXPECT_TRUE(tempLeftovers(p->dir).empty());

  // A record that goes bad is replaced.
  fs::remove_all(chosen);
  // The record now names a plain file, so it can no longer be used and a new directory must be
  // chosen.
  std::ofstream(chosen) << "not a dir";
  auto third = ensurePersistentDaemonDirectory(*p);
  ASSERT_TRUE(third) << third.error().msg;
  EXPECT_NE(third->socketPath, first->socketPath);

  // An empty record is an error, not a missing one.
  std::ofstream(p->dir + "/socket-dir", std::ios::trunc) << " \n";
  EXPECT_EQ(ensurePersistentDaemonDirectory(*p).error().msg, "persistent daemon socket directory file is empty");
}

TEST_F(slotEnv, TokenIsCreatedOnceEvenWhenRacing) {
  auto p = ensurePersistentDaemonDirectory(*persistentDaemonPathsForSlot("t"));
  ASSERT_TRUE(p);
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed.
  std::vector<std::string> got(8);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      auto t = persistentDaemonToken(*p);
      got[i] = t ? *t : "error: " + t.error().msg;
    });
  for (auto& t : ts) t.join();
  std::set<std::string> distinct(got.begin(), got.end());
  // Eight identical errors would also count as one value; the length and hex checks below rule
  // that out.
  ASSERT_EQ(distinct.size(), 1u) << got[0];
  EXPECT_EQ(got[0].size(), 64u);
  EXPECT_EQ(got[0].find_first_not_of("0123456789abcdef"), std::string::npos);
  // The file ends in a newline that the returned token lacks.
  EXPECT_EQ(*readFile(p->tokenPath), got[0] + "\n");
  EXPECT_EQ(modeOf(p->tokenPath), 0600);
  EXPECT_TRUE(tempLeftovers(p->dir).empty());

  // A blank token file is reported and not filled with a new token.
  std::ofstream(p->tokenPath, std::ios::trunc) << "\n";
  EXPECT_EQ(persistentDaemonToken(*p).error().msg, "persistent daemon token file is empty");
}

TEST(SlotToken, ComparisonAndFileVerifier) {
  struct row {
    const char* a;
    const char* b;
    bool eq;
  } rows[] = {{"abc", " abc", true}, {"abc\n", "abc", true}, {"abc", "abd", false},
              {"abc", "abcd", false}, {"", "", false},         {"abc", "", false}};
  // Surrounding whitespace is ignored, but two empty tokens do not match, so an unset token cannot
  // admit an empty one.
  for (const auto& r : rows) EXPECT_EQ(persistentDaemonTokensEqual(r.a, r.b), r.eq) << r.a << "|" << r.b;

  testsupport::tempDir tmp;
  std::string path = tmp / "auth.token";
  std::ofstream(path) << "first\n";
  auto verify = persistentDaemonFileTokenVerifier("start", path);
  EXPECT_TRUE(verify("first"));
  // While the file can be read, its token replaces the start-up one entirely.
  EXPECT_FALSE(verify("start"));
  std::ofstream(path, std::ios::trunc) << "second\n";  // replaced while running: takes effect
  EXPECT_TRUE(verify("second"));
  fs::remove(path);  // unreadable: the token from start-up applies
  EXPECT_TRUE(verify("start"));
  EXPECT_FALSE(verify(""));
}
