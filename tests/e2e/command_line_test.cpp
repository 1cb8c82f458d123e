// The daemon command line as a user or the app meets it: the built executable.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/base64.h"
#include "support/process.h"

using testsupport::runProgram;
using testsupport::runOptions;
using testsupport::tempDir;

namespace {

const std::string kUsage =
    "Usage:\n"
    "  yorbed version\n"
    "  yorbed serve --stdio\n"
    "  yorbed serve --stdio --persistent --slot <slot>\n"
    "  yorbed serve --holder --slot <slot>\n"
    "  yorbed serve --ws --auth-lease-file <path> [--rpc-auth-lease-file <path>] [--listen 127.0.0.1:7777]\n"
    "  yorbed cli <command> [args...]\n";

}  // namespace

TEST(CommandLine, VersionAndUsage) {
  auto r = runProgram(YORBED_BIN, {"version"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "0.5.12\n");
  EXPECT_EQ(r.err, "");

  r = runProgram(YORBED_BIN, {"version", "extra"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "0.5.12\n");

  r = runProgram(YORBED_BIN, {});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, kUsage);
  EXPECT_EQ(r.out, "");
}

TEST(CommandLine, RoleFollowsInvokedName) {
  tempDir dir;
  // Copies under other names: the role depends only on the last path element.
  for (const char* name : {"yorbed-0.5.12", "other-name", "yorbe"})
    std::filesystem::copy_file(YORBED_BIN, dir / name);

  // A daemon-prefixed name with an unknown first word runs the CLI with all words.
  auto viaDaemonName = runProgram(dir / "yorbed-0.5.12", {"frobnicate"});
  EXPECT_NE(viaDaemonName.err, kUsage);
  // The same word under a name without the daemon prefix is a usage error.
  auto viaOther = runProgram(dir / "other-name", {"frobnicate"});
  EXPECT_EQ(viaOther.exitCode, 2);
  EXPECT_EQ(viaOther.err, kUsage);
  // Daemon words still work under the longer daemon name and under any name.
  EXPECT_EQ(runProgram(dir / "yorbed-0.5.12", {"version"}).out, "0.5.12\n");
  EXPECT_EQ(runProgram(dir / "other-name", {"version"}).out, "0.5.12\n");
  // Invoked as yorbe, even "serve --stdio" belongs to the CLI: no RPC answer appears.
  runOptions o;
  o.input = "{\"id\":1,\"method\":\"ping\"}\n";
  auto asCLI = runProgram(dir / "yorbe", {"serve", "--stdio"}, o);
  EXPECT_EQ(asCLI.out.find("pong"), std::string::npos);
  EXPECT_NE(asCLI.exitCode, 0);
  // The CLI name in the build tree is the same file under another name.
  EXPECT_EQ(std::filesystem::read_symlink(YORBE_BIN), "yorbed");
}

TEST(CommandLine, ServeValidation) {
  struct row {
    std::vector<std::string> args;
    std::string err;
  } rows[] = {
      {{"serve"}, "serve requires exactly one of --stdio or --ws\n"},
      {{"serve", "--stdio", "--ws"}, "serve requires exactly one of --stdio or --ws\n"},
      {{"serve", "--ws", "--slot", "a", "--auth-lease-file", "f"}, "serve --persistent requires --stdio\n"},
      {{"serve", "--ws", "--persistent"}, "serve --persistent requires --stdio\n"},
      {{"serve", "--stdio", "--slot", "a"}, "serve --slot requires --persistent\n"},
      {{"serve", "--stdio", "--persistent", "--slot", "  "}, "serve --persistent requires --slot\n"},
      {{"serve", "--ws"}, "serve --ws requires --auth-lease-file\n"},
      {{"serve", "--ws", "--auth-lease-file", " \t"}, "serve --ws requires --auth-lease-file\n"},
      {{"serve", "--keeper", "--holder", "--slot", "a", "--session", "b"},
       "serve --keeper cannot be combined with --stdio, --ws, --persistent, --persistent-server, or --holder\n"},
      {{"serve", "--keeper", "--session", "b"}, "serve --keeper requires --slot\n"},
      {{"serve", "--keeper", "--slot", "a", "--session", " "}, "serve --keeper requires --session\n"},
      {{"serve", "--holder", "--stdio", "--slot", "a"},
       "serve --holder cannot be combined with --stdio, --ws, --persistent, or --persistent-server\n"},
      {{"serve", "--holder"}, "serve --holder requires --slot\n"},
      {{"serve", "--persistent-server", "--ws", "--slot", "a"},
       "serve --persistent-server cannot be combined with --stdio, --ws, or --persistent\n"},
      {{"serve", "--persistent-server", "--slot="}, "serve --persistent-server requires --slot\n"},
      // One or two dashes, name=value, the last value wins.
      {{"serve", "-stdio", "--slot=a", "-slot="}, ""},
      {{"serve", "--stdio=false", "--ws=true"}, "serve --ws requires --auth-lease-file\n"},
      // Parsing stops at the first non-flag and after "--": the rest is ignored.
      {{"serve", "--stdio", "extra", "--ws"}, ""},
      {{"serve", "--stdio", "--", "--ws"}, ""},
  };
  for (const auto& r : rows) {
    auto res = runProgram(YORBED_BIN, r.args);
    std::string joined;
    for (auto& a : r.args) joined += a + " ";
    if (r.err.empty()) {
      // Valid plain stdio: with empty input it serves nothing and ends cleanly.
      EXPECT_EQ(res.exitCode, 0) << joined << res.err;
      EXPECT_EQ(res.err, "") << joined;
    } else {
      EXPECT_EQ(res.exitCode, 2) << joined;
      EXPECT_EQ(res.err, r.err) << joined;
    }
    EXPECT_EQ(res.out, "") << joined;
  }
}

TEST(CommandLine, FlagParserErrorsExitTwoWithListing) {
  struct row {
    std::vector<std::string> args;
    std::string firstLine;  // empty: help, no error line
  } rows[] = {
      {{"serve", "--stdio", "--bogus"}, "flag provided but not defined: -bogus"},
      {{"serve", "-h"}, ""},
      {{"serve", "--help"}, ""},
      {{"serve", "--slot"}, "flag needs an argument: -slot"},
      {{"serve", "--cols", "abc"}, "invalid value \"abc\" for flag -cols: parse error"},
      {{"serve", "--kind=-1"}, "invalid value \"-1\" for flag -kind: parse error"},
      {{"serve", "--stdio=maybe"}, "invalid boolean value \"maybe\" for -stdio: parse error"},
      {{"serve", "---stdio"}, "bad flag syntax: ---stdio"},
      {{"serve", "-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& r : rows) {
    auto res = runProgram(YORBED_BIN, r.args);
    EXPECT_EQ(res.exitCode, 2) << r.args.back();
    if (!r.firstLine.empty()) {
      EXPECT_EQ(res.err.rfind(r.firstLine + "\n", 0), 0u) << res.err;
    }
    // The listing names every flag, sorted, with its help text.
    auto listing = res.err.find("  -anon uint");
    ASSERT_NE(listing, std::string::npos) << res.err;
    EXPECT_LT(listing, res.err.find("  -auth-lease-file string"));
    EXPECT_LT(res.err.find("  -stdio\n"), res.err.find("  -ws\n"));
    EXPECT_NE(res.err.find("keeper initial columns (for --keeper) (default 80)"), std::string::npos);
    EXPECT_NE(res.err.find("address for --ws (default \"127.0.0.1:7777\")"), std::string::npos);
  }
}

TEST(CommandLine, NumericFlagsAcceptBasePrefixes) {
  // A mode that is not part of this build still proves the flags parsed.
  for (const char* v : {"0x10", "0o17", "0b101", "017", "1_0"}) {
    auto res = runProgram(YORBED_BIN, {"serve", "--cols", v, "--stdio"});
    if (std::string(v) == "1_0") {
      EXPECT_EQ(res.exitCode, 2) << v;  // underscores need a base prefix
    } else {
      EXPECT_EQ(res.exitCode, 0) << v << res.err;
    }
  }
}

TEST(CommandLine, KeeperCommandFile) {
  tempDir dir;
  auto missing = runProgram(YORBED_BIN, {"serve", "--keeper", "--slot", "s", "--session", "x", "--command-file",
                                         dir / "missing"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.err.rfind("serve --keeper: read --command-file: ", 0), 0u) << missing.err;
  EXPECT_NE(missing.err.find("no such file or directory"), std::string::npos) << missing.err;

  std::string file = dir / "cmd";
  std::ofstream(file) << "echo hi\n";
  ::chmod(file.c_str(), 0600);  // as the holder writes it
  // A keeper of its own: private HOME and sockets; its program ends at once, and
  // with nobody attached the keeper ends with it.
  runOptions o;
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + (dir / "home"), "SHELL=/bin/sh",
                                   "YORBE_REMOTE_DAEMON_SOCKET_DIR=" + (dir / "sock"), "TMPDIR=" + dir.path()};
  auto r = runProgram(YORBED_BIN, {"serve", "--keeper", "--slot", "s", "--session", "x", "--command-file",
                                   " " + file + " "}, o);
  // The file is consumed (deleted) once read.
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST(CommandLine, RawReplayFlagReachesChildren) {
  // The switch is handed on through the environment, so the session's shell sees it.
  for (bool raw : {false, true}) {
    runOptions o;
    o.input =
        R"({"id":1,"method":"pty.attach","params":{"session_id":"s","client_attachment_token":"t","cols":80,"rows":24,)"
        R"("command":"echo RAW=${YORBED_RAW_REPLAY:-unset}; exit 0"}})"
        "\n";
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/tmp", "SHELL=/bin/sh"};
    std::vector<std::string> args = {"serve", "--stdio"};
    if (raw) args.push_back("--raw-replay");
    // Keep the input open until the session has ended, then stop.
    auto res = runProgram("/bin/sh", {"-c", "(cat; sleep 1) | " + std::string(YORBED_BIN) + " " + args[0] + " " +
                                                args[1] + (raw ? " --raw-replay" : "")},
                          o);
    EXPECT_EQ(res.exitCode, 0) << res.err;
    std::string decoded;
    size_t pos = 0;
    while ((pos = res.out.find("\"data_base64\":\"", pos)) != std::string::npos) {
      pos += 15;
      auto end = res.out.find('"', pos);
      decoded += yorbe::base64Decode(res.out.substr(pos, end - pos)).value_or("");
    }
    EXPECT_NE(decoded.find(raw ? "RAW=1" : "RAW=unset"), std::string::npos) << decoded;
  }
}
