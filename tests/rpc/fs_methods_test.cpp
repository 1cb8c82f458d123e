// Home directory, listings and watches on real temporary directories.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "rpc_fixture.h"
#include "support/process.h"

using rpctest::jsonStr;
using rpctest::rpcFixture;

namespace {

namespace fs = std::filesystem;

// Opening truncates, so touching an existing file replaces its content. The stream closes on
// return, so the file is complete before the next step.
void touch(const std::string& p, std::string_view content = "") {
  std::ofstream f(p, std::ios::binary);
  f << content;
}

class FsMethods : public rpcFixture {
 protected:
  testsupport::tempDir dir;

  // Returns name and directory flag in the order of the reply, so comparing the vectors checks the
  // sorting too. A failed call is recorded as a test failure and gives an empty list.
  std::vector<std::pair<std::string, bool>> listing(const std::string& path) {
    auto r = call("fs.listdir", "{\"path\":" + jsonStr(path) + "}");
    EXPECT_TRUE(r.ok()) << r.message();
    std::vector<std::pair<std::string, bool>> out;
    if (!r.ok()) return out;
    for (auto& e : r.result().at("entries").as_array()) {
      // A result of 0 from rfind with start 0 means the text begins with this prefix: "name" must
      // be the first key of each entry.
      EXPECT_EQ(yorbe::encodeJSON(e, yorbe::keyOrder::stored).rfind("{\"name\":", 0), 0u);
      out.emplace_back(std::string(e.at("name").as_string()), e.at("is_dir").as_bool());
    }
    return out;
  }
};

TEST_F(FsMethods, HomedirFollowsHOME) {
  const char* old = std::getenv("HOME");
  // Copied before setenv runs, because the pointer from getenv may no longer be valid once the
  // environment changes.
  std::string saved = old ? old : "";
  ::setenv("HOME", dir.path().c_str(), 1);
  auto r = call("fs.homedir", R"({"ignored":true})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.str("path"), dir.path());
  ::setenv("HOME", "", 1);
  // An empty HOME counts as no home directory, just like an unset one; no other source for the
  // path is consulted.
  EXPECT_EQ(call("fs.homedir").code(), "homedir_failed");
  ::unsetenv("HOME");
  auto un = call("fs.homedir");
  EXPECT_EQ(un.code(), "homedir_failed");
  EXPECT_NE(un.message().find("HOME"), std::string::npos);
  if (old) ::setenv("HOME", saved.c_str(), 1);
}

TEST_F(FsMethods, ListingOrderDirectoriesFirstThenLowerCase) {
  std::string d = dir / "order";
  fs::create_directory(d);
  fs::create_directory(d + "/A");
  touch(d + "/b");
  touch(d + "/a");
  touch(d + "/C");
  // By plain bytes "C" (0x43) would come before "a" (0x61); comparing in lower case puts it after
  // "b".
  EXPECT_EQ(listing(d), (std::vector<std::pair<std::string, bool>>{{"A", true}, {"a", false}, {"b", false}, {"C", false}}));

  // Lower-casing is Unicode-wide: É sorts as é (after "éa"), not by its upper-case byte.
  std::string u = dir / "unicode";
  fs::create_directory(u);
  // The literals are split after the escapes because a hex escape takes in every hex digit that
  // follows, so "b" or "a" would otherwise become part of it.
  for (const char* n : {"\xC3\x89" "b", "\xC3\xA9" "a", "Zeta", ".hidden", "zz", "Sub"}) touch(u + "/" + n);
  // The plain file "Sub" makes way for the directories "sub" and "Sub2", which must sort ahead of
  // the files whatever their names.
  fs::remove(u + "/Sub");
  fs::create_directory(u + "/sub");
  fs::create_directory(u + "/Sub2");
  // Among the files "." (0x2E) precedes "z", "zeta" precedes "zz", and é starts with byte 0xC3, so
  // both accented names follow the ASCII ones.
  EXPECT_EQ(listing(u), (std::vector<std::pair<std::string, bool>>{{"sub", true},
                                                                   {"Sub2", true},
                                                                   {".hidden", false},
                                                                   {"Zeta", false},
                                                                   {"zz", false},
                                                                   {"\xC3\xA9" "a", false},
                                                                   {"\xC3\x89" "b", false}}));
  // Equal in lower case: byte order decides.
  std::string e = dir / "equal";
  fs::create_directory(e);
  // In bytes "E" (0x45) is below "e" (0x65), which puts README before ReadMe, and "R" (0x52) is
  // below "r" (0x72), which puts readme last.
  for (const char* n : {"readme", "README", "ReadMe"}) touch(e + "/" + n);
  EXPECT_EQ(listing(e),
            (std::vector<std::pair<std::string, bool>>{{"README", false}, {"ReadMe", false}, {"readme", false}}));

  fs::create_directory(dir / "empty");
  auto r = call("fs.listdir", "{\"path\":" + jsonStr(dir / "empty") + "}");
  ASSERT_TRUE(r.ok());
  // An empty directory still answers with an entries array, not with null or a missing key.
  EXPECT_EQ(yorbe::encodeJSON(r.result()), R"({"entries":[]})");
}

TEST_F(FsMethods, SymlinksCountAsDirectoriesOnlyWhenTheyReachOne) {
  std::string d = dir / "links";
  fs::create_directory(d);
  fs::create_directory(d + "/real");
  touch(d + "/file");
  fs::create_directory_symlink(d + "/real", d + "/to-dir");
  // A relative target is resolved from the directory that holds the link, not from the working
  // directory of the process.
  fs::create_symlink("real", d + "/to-dir-relative");
  fs::create_symlink(d + "/file", d + "/to-file");
  // A link to nothing does not make the listing fail; it shows up as an entry that is no
  // directory.
  fs::create_symlink(d + "/nowhere", d + "/dangling");
  // Two links have to be followed here, chain to to-dir and to-dir to real, before a directory is
  // reached.
  fs::create_symlink("to-dir", d + "/chain");
  EXPECT_EQ(listing(d), (std::vector<std::pair<std::string, bool>>{{"chain", true},
                                                                   {"real", true},
                                                                   {"to-dir", true},
                                                                   {"to-dir-relative", true},
                                                                   {"dangling", false},
                                                                   {"file", false},
                                                                   {"to-file", false}}));
}

TEST_F(FsMethods, ListingFailures) {
  touch(dir / "plain");
  struct tc {
    std::string params;
    const char* code;
  };
  const tc cases[] = {
      {"{}", "invalid_params"},
      {R"({"path":""})", "invalid_params"},
      {R"({"path":["x"]})", "invalid_params"},
      {"{\"path\":" + jsonStr(dir / "plain") + "}", "read_failed"},
      {"{\"path\":" + jsonStr(dir / "missing") + "}", "read_failed"},
  };
  for (const auto& c : cases) {
    auto r = call("fs.listdir", c.params);
    EXPECT_EQ(r.code(), c.code) << c.params;
    // The text for bad parameters is fixed, while the one for a failed read depends on the system,
    // so there it only has to be present.
    if (std::string(c.code) == "invalid_params") {
      EXPECT_EQ(r.message(), "fs.listdir requires path");
    }
    else EXPECT_FALSE(r.message().empty());
  }
}

class FsWatches : public FsMethods {
 protected:
  // Counts over everything the writer has recorded so far, so the numbers expected by the tests
  // are running totals. Each event may hold only its name and the watch id.
  size_t eventsFor(const std::string& wid) {
    size_t n = 0;
    for (auto& e : writer.eventsNamed("fs.watch.event")) {
      EXPECT_EQ(e.size(), 2u);
      if (e.at("watch_id").as_string() == wid) ++n;
    }
    return n;
  }
  // Waits for the count of wid's events to reach want, then a little longer so that
  // extra events would show; returns the count.
  size_t settle(const std::string& wid, size_t want) {
    // The result of the wait is ignored on purpose: after a timeout the returned count makes the
    // caller's comparison fail and shows the actual number. With want at 0 the wait ends at once
    // and only the pause below checks for silence.
    writer.waitUntil([&](auto&) { return eventsFor(wid) >= want; }, std::chrono::seconds(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return eventsFor(wid);
  }
  std::string start(const std::string& path) {
    auto r = call("fs.watch.start", "{\"path\":" + jsonStr(path) + "}");
    EXPECT_TRUE(r.ok()) << r.message();
    return r.ok() ? r.str("watch_id") : "";
  }
};

TEST_F(FsWatches, DirectoryEntriesCreateRemoveRenameOnly) {
  std::string d = dir / "w";
  fs::create_directory(d);
  touch(d + "/existing", "x");
  auto missing = call("fs.watch.start", "{\"path\":" + jsonStr(dir / "missing") + "}");
  EXPECT_EQ(missing.code(), "watch_failed");
  std::string wid = start(d);
  EXPECT_EQ(wid, "w-0");  // a failed start consumes no id

  touch(d + "/new");
  EXPECT_EQ(settle(wid, 1), 1u);
  // Writes and attribute changes say nothing.
  {
    std::ofstream f(d + "/existing", std::ios::app);
    f << "more";
  }
  ::chmod((d + "/existing").c_str(), 0600);
  // The total is already 1, so this call only gives unwanted events 150 ms to appear.
  EXPECT_EQ(settle(wid, 1), 1u);
  fs::remove(d + "/new");
  EXPECT_EQ(settle(wid, 2), 2u);
  // A rename inside the directory: one event for the old name, one for the new.
  fs::rename(d + "/existing", d + "/renamed");
  // The two events of the rename bring the total from 2 to 4.
  EXPECT_EQ(settle(wid, 4), 4u);
  // Not recursive: changes inside a subdirectory are not its direct entries.
  fs::create_directory(d + "/sub");
  EXPECT_EQ(settle(wid, 5), 5u);
  touch(d + "/sub/deep");
  EXPECT_EQ(settle(wid, 5), 5u);

  auto stop = call("fs.watch.stop", "{\"watch_id\":" + jsonStr(wid) + "}");
  ASSERT_TRUE(stop.ok());
  EXPECT_EQ(yorbe::encodeJSON(stop.result()), R"({"stopped":true})");
  touch(d + "/after-stop");
  EXPECT_EQ(settle(wid, 5), 5u);
  // Stopping an id that was never handed out also answers with success, so a client may stop a
  // watch without knowing whether it still exists.
  EXPECT_TRUE(call("fs.watch.stop", R"({"watch_id":"w-77"})").result().at("stopped").as_bool());
  EXPECT_EQ(call("fs.watch.stop", "{}").message(), "fs.watch.stop requires watch_id");
  EXPECT_EQ(call("fs.watch.start", R"({"path":""})").message(), "fs.watch.start requires path");
}

TEST_F(FsWatches, WatchedFileAndVanishingDirectory) {
  std::string f = dir / "file.txt";
  touch(f, "a");
  std::string fileWatch = start(f);
  std::string d = dir / "gone";
  fs::create_directory(d);
  std::string dirWatch = start(d);
  EXPECT_EQ(fileWatch, "w-0");
  EXPECT_EQ(dirWatch, "w-1");

  {
    std::ofstream o(f, std::ios::app);
    o << "b";
  }
  EXPECT_EQ(settle(fileWatch, 0), 0u);
  fs::rename(f, dir / "moved.txt");
  EXPECT_EQ(settle(fileWatch, 1), 1u);
  // The file now lives elsewhere: the watch keeps its id but reports no more.
  fs::remove(dir / "moved.txt");
  EXPECT_EQ(settle(fileWatch, 1), 1u);

  touch(d + "/inside");
  EXPECT_EQ(settle(dirWatch, 1), 1u);
  fs::remove_all(d);  // the entry's removal and the directory's own
  size_t afterDelete = settle(dirWatch, 3);
  // One event for creating "inside", one for its removal and one for the removal of the directory
  // itself.
  EXPECT_EQ(afterDelete, 3u);
  fs::create_directory(d);  // same path, new directory: not watched
  touch(d + "/again");
  EXPECT_EQ(settle(dirWatch, afterDelete), afterDelete);

  {
    // The map of watches is read under the server's mutex. Both entries are still there although
    // the watched file and directory are gone; a vanished target does not unregister its watch.
    std::lock_guard lk(srv.mu);
    EXPECT_EQ(srv.fsWatches.size(), 2u);
  }
  EXPECT_TRUE(call("fs.watch.stop", R"({"watch_id":"w-1"})").ok());
}

TEST_F(FsWatches, TeardownStopsEveryWatch) {
  std::string d = dir / "t";
  fs::create_directory(d);
  std::string a = start(d);
  // A second watch on the same directory is not merged with the first; it gets its own id and its
  // own events.
  std::string b = start(d);
  touch(d + "/one");
  EXPECT_EQ(settle(b, 1), 1u);
  EXPECT_EQ(eventsFor(a), 1u);  // every watch reports on its own
  srv.closeAll();
  touch(d + "/two");
  // Silence can only be shown by waiting; this is the same margin that settle uses.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(eventsFor(a), 1u);
  EXPECT_EQ(eventsFor(b), 1u);
  // The ids start again only on a new connection; this one keeps counting.
  EXPECT_EQ(start(d), "w-2");
}

}  // namespace
