// git.exec against real repositories made here.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "rpc/git_exec.h"
#include "rpc_fixture.h"
#include "support/process.h"

using rpctest::jsonStr;
using rpctest::rpcFixture;

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Every argument goes through jsonStr, so quotes and backslashes in it cannot break the array. A
// comma precedes each element but the first: a and b give ["a","b"], and an empty list gives [].
std::string argsJSON(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ',';
    out += jsonStr(args[i]);
  }
  return out + "]";
}

// Each test starts with a fresh repository on which one commit, "first", has been made. The
// environment is changed for the whole process, so TearDown has to put it back.
class GitExec : public rpcFixture {
 protected:
  testsupport::tempDir home;
  std::string repo;
  std::string savedHome;
  // Tells an unset HOME from an empty one; TearDown sets the variable again only if it was there
  // before.
  bool hadHome = false;

  void SetUp() override {
    // git reads its configuration from HOME: a private one keeps the machine's out.
    if (const char* h = std::getenv("HOME")) {
      hadHome = true;
      savedHome = h;
    }
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    {
      // Must be in place before the first git call: the commit below needs a user name and
      // address, and init takes its branch name from here. The block closes the stream, so git
      // reads a complete file.
      std::ofstream cfg(home / ".gitconfig");
      cfg << "[user]\n\tname = Test\n\temail = test@example.invalid\n[init]\n\tdefaultBranch = main\n";
    }
    repo = home / "repo";
    fs::create_directory(repo);
    ASSERT_EQ(git({"init", "-q"}).at("exit_code").as_int64(), 0);
    {
      std::ofstream f(repo + "/hello.txt");
      f << "hello\n";
    }
    ASSERT_EQ(git({"add", "hello.txt"}).at("exit_code").as_int64(), 0);
    ASSERT_EQ(git({"commit", "-q", "-m", "first"}).at("exit_code").as_int64(), 0);
  }
  void TearDown() override {
    if (hadHome) ::setenv("HOME", savedHome.c_str(), 1);
    ::unsetenv("GIT_CONFIG_NOSYSTEM");
  }
  // extra is raw JSON pasted in before the closing brace, so it has to begin with a comma, as in
  // ,"timeout_ms":400. If the call itself fails, the returned object holds only an exit code of
  // -999, which equals none of the codes the tests expect.
  json::object git(const std::vector<std::string>& args, const std::string& extra = "") {
    auto r = call("git.exec", "{\"cwd\":" + jsonStr(repo) + ",\"args\":" + argsJSON(args) + extra + "}");
    EXPECT_TRUE(r.ok()) << r.message();
    return r.ok() ? r.result() : json::object{{"exit_code", -999}};
  }
};

TEST_F(GitExec, RunsGitAndReportsExitStatus) {
  auto log = git({"log", "--format=%s"});
  EXPECT_EQ(log.at("exit_code").as_int64(), 0);
  EXPECT_EQ(log.at("stdout").as_string(), "first\n");
  EXPECT_EQ(log.at("stderr").as_string(), "");
  // Pins the order of the keys in the encoded reply as well as the values of the first two.
  EXPECT_EQ(yorbe::encodeJSON(log).rfind("{\"exit_code\":0,\"stderr\":\"\",\"stdout\":", 0), 0u);

  // A failing git run is still a successful call.
  auto bad = git({"checkout", "no-such-branch"});
  EXPECT_NE(bad.at("exit_code").as_int64(), 0);
  EXPECT_NE(std::string(bad.at("stderr").as_string()).find("no-such-branch"), std::string::npos);
  // Git's own exit code comes through unchanged, not just as zero or non-zero.
  EXPECT_EQ(git({"rev-parse", "--verify", "-q", "nothing"}).at("exit_code").as_int64(), 1);

  // Standard input is the null device: reading it ends at once.
  auto hash = git({"hash-object", "--stdin"});
  // This is git's well-known id of the empty blob, so nothing was read from standard input.
  EXPECT_EQ(hash.at("stdout").as_string(), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\n");
}

TEST_F(GitExec, ArgumentsNeverReachAShell) {
  std::string marker = home / "pwned";
  // Each of these would create the marker file if a shell saw it. Passed as a plain argument, it
  // is an unknown revision to git, which quotes it unchanged in its complaint.
  for (const std::string& evil : {"; touch " + marker, "$(touch " + marker + ")", "`touch " + marker + "`",
                                  "| touch " + marker, "&& touch " + marker}) {
    auto r = git({"log", evil});
    EXPECT_NE(r.at("exit_code").as_int64(), 0) << evil;
    EXPECT_NE(std::string(r.at("stderr").as_string()).find(evil), std::string::npos) << r.at("stderr");
  }
  EXPECT_FALSE(fs::exists(marker));
  // An argument with spaces arrives as one argument.
  auto msg = git({"commit", "--allow-empty", "-q", "-m", "two words; echo no"});
  ASSERT_EQ(msg.at("exit_code").as_int64(), 0);
  EXPECT_EQ(git({"log", "-1", "--format=%s"}).at("stdout").as_string(), "two words; echo no\n");
}

TEST_F(GitExec, OutputCappedAtEightMiBWithoutBlockingGit) {
  // 10 MiB of text in a blob, printed back by git.
  std::string big;
  // Each line is 64 bytes with its newline, so the loop stops at exactly 10 MiB, 2 MiB above the
  // cap.
  big.reserve(10 << 20);
  while (big.size() < (10u << 20)) big += "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde\n";
  {
    std::ofstream f(repo + "/big.txt", std::ios::binary);
    f << big;
  }
  ASSERT_EQ(git({"add", "big.txt"}).at("exit_code").as_int64(), 0);
  ASSERT_EQ(git({"commit", "-q", "-m", "big"}).at("exit_code").as_int64(), 0);
  auto r = git({"cat-file", "-p", "HEAD:big.txt"});
  // Exit code 0 means git could write all of its output: what lies beyond the cap is still read
  // and then dropped, or git would block on a full pipe.
  EXPECT_EQ(r.at("exit_code").as_int64(), 0);
  const auto& out = r.at("stdout").as_string();
  ASSERT_EQ(out.size(), 8388608u);
  // What is kept is the beginning of the output, not its end.
  EXPECT_EQ(std::string_view(out.data(), out.size()), std::string_view(big).substr(0, 8388608));
}

TEST_F(GitExec, TimeoutKillsGitAndWhatItStarted) {
  // An alias run through a shell: git's child outlives git unless the whole group goes.
  auto start = std::chrono::steady_clock::now();
  // The leading "!" makes git hand the alias to a shell. The sleep started there inherits standard
  // output, so if it survived it could hold the pipe open for 30 seconds.
  auto r = git({"-c", "alias.slow=!echo early; sleep 30; echo late", "slow"}, ",\"timeout_ms\":400");
  auto took = std::chrono::steady_clock::now() - start;
  // A run that hits its limit is still a successful call: -1 stands in for the exit code, and
  // output written before the kill is kept.
  EXPECT_EQ(r.at("exit_code").as_int64(), -1);
  EXPECT_EQ(r.at("stdout").as_string(), "early\n");
  EXPECT_LT(took, std::chrono::seconds(10));

  // Fractions below one millisecond fall back to the 5 s default, so a one-second run
  // completes; a string is not a number and also means the default.
  for (const char* t : {"0.5", "\"100\"", "-3"}) {
    // Taken literally, 0.5 or 100 ms would kill the one-second sleep, so the word "woke" proves
    // that a longer limit was in force.
    auto ok = git({"-c", "alias.nap=!sleep 1; echo woke", "nap"}, std::string(",\"timeout_ms\":") + t);
    EXPECT_EQ(ok.at("exit_code").as_int64(), 0) << t;
    EXPECT_EQ(ok.at("stdout").as_string(), "woke\n") << t;
  }
}

TEST_F(GitExec, ParameterChecksAndStartFailures) {
  struct tc {
    std::string params;
    const char* code;
    const char* message;
  };
  std::string cwd = jsonStr(repo);
  const tc cases[] = {
      {R"({"args":["status"]})", "invalid_params", "git.exec requires cwd"},
      {R"({"cwd":"","args":["status"]})", "invalid_params", "git.exec requires cwd"},
      {"{\"cwd\":" + cwd + "}", "invalid_params", "git.exec requires args"},
      {"{\"cwd\":" + cwd + ",\"args\":[]}", "invalid_params", "git.exec requires args"},
      {"{\"cwd\":" + cwd + ",\"args\":\"status\"}", "invalid_params", "git.exec requires args"},
      {"{\"cwd\":" + cwd + ",\"args\":[\"status\",1]}", "invalid_params", "git.exec args must be strings"},
      {"{\"cwd\":" + cwd + ",\"args\":[null]}", "invalid_params", "git.exec args must be strings"},
  };
  // One element of the wrong type refuses the whole call, even when the others are strings.
  for (const auto& c : cases) {
    auto r = call("git.exec", c.params);
    EXPECT_EQ(r.code(), c.code) << c.params;
    EXPECT_EQ(r.message(), c.message) << c.params;
  }
  auto noDir = call("git.exec", "{\"cwd\":" + jsonStr(home / "absent") + ",\"args\":[\"status\"]}");
  // A missing working directory is a failure to start, reported as an error and not as an exit
  // code.
  EXPECT_EQ(noDir.code(), "git_exec_failed");
  EXPECT_NE(noDir.message().find("no such file"), std::string::npos) << noDir.message();
  std::string file = home / "afile";
  { std::ofstream(file) << "x"; }
  EXPECT_EQ(call("git.exec", "{\"cwd\":" + jsonStr(file) + ",\"args\":[\"status\"]}").code(), "git_exec_failed");
}

// git found through an empty or relative PATH entry is the one next to the daemon's
// own working directory; a git planted in the repository at the same relative place
// never runs, even though the program starts inside the repository.
TEST_F(GitExec, PlantedRelativeGitNeverRuns) {
  struct row {
    const char* pathEntry;  // put first in PATH
    const char* sub;        // where the found git lies, relative to the working directory
  };
  // An empty PATH entry means the current directory, so the first two rows look in the same place.
  const row rows[] = {{"", ""}, {".", ""}, {"bin", "bin"}, {"./tools", "tools"}};
  std::string daemonDir = home / "daemon-cwd";
  std::string marker = home / "planted-ran";
  auto script = [](const std::string& dir, const std::string& body) {
    fs::create_directories(dir);
    { std::ofstream(dir + "/git") << "#!/bin/sh\n" << body << "\n"; }
    ::chmod((dir + "/git").c_str(), 0755);
  };
  char saved[PATH_MAX];
  // The working directory belongs to the whole process, so it is saved here and restored in every
  // round.
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  for (const auto& c : rows) {
    SCOPED_TRACE(std::string("PATH entry '") + c.pathEntry + "'");
    std::string sub = *c.sub ? std::string("/") + c.sub : "";
    script(daemonDir + sub, "echo daemon-side git");
    script(repo + sub, "touch " + marker + "; echo planted git");
    ASSERT_EQ(::chdir(daemonDir.c_str()), 0);
    ::setenv("PATH", (std::string(c.pathEntry) + ":/usr/bin:/bin").c_str(), 1);
    // The reply is checked only after PATH and the working directory are restored, so a failing
    // assertion does not leave the later tests in a changed environment. The system directories in
    // PATH let a planted script find touch.
    auto r = call("git.exec", "{\"cwd\":" + jsonStr(repo) + ",\"args\":[\"status\"]}");
    ::setenv("PATH", savedPath.c_str(), 1);
    ASSERT_EQ(::chdir(saved), 0);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r.result().at("stdout").as_string(), "daemon-side git\n");
    EXPECT_FALSE(fs::exists(marker));
    // Removing a file that does not exist is no error; this keeps one round from influencing the
    // next.
    fs::remove(marker);
  }
}

// n is the room left, not the fixed cap: 6 bytes leave 4, the next write stores 4 of its 9, and
// the last stores none. Each still reports its full length, so the sender sees no short write.
TEST(LimitedWriter, KeepsTheCapAndAcceptsEverything) {
  yorbe::limitedWriter w;
  w.n = 10;
  EXPECT_EQ(w.write("123456"), 6u);
  EXPECT_EQ(w.write("789012345"), 9u);
  EXPECT_EQ(w.write("x"), 1u);
  EXPECT_EQ(w.w, "1234567890");
  EXPECT_EQ(w.n, 0u);
}

// A program that cannot be found gives an error result, not a result with an exit code.
TEST(CapturedProgram, MissingProgramIsAStartFailure) {
  auto r = yorbe::runCapturedProgram("yorbe-no-such-program", {"x"}, "/", std::chrono::seconds(1));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().msg.find("not found"), std::string::npos) << r.error().msg;
}

}  // namespace
