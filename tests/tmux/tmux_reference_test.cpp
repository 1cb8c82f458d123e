// Real tmux 3.3a as the reference where its semantics and ours overlap: argument
// lines (clustered switches, glued values, repeated options, "--"), format
// rendering of known and unknown variables, and the bytes of key names. Each test
// starts its own tmux server on a private socket directory.
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "../cli/fake_app.h"
#include "tmux/tmux_args.h"
#include "tmux/tmux_commands.h"
#include "tmux/tmux_compat.h"
#include "tmux/tmux_format.h"
#include "common/strings.h"

namespace yorbe::testing {
namespace {

class tmuxReferenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
    auto r = tmux({"new-session", "-d", "-x", "80", "-y", "24", "-s", "ref", "-n", "first"});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  void TearDown() override { (void)tmux({"kill-server"}); }

  runResult tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"-L", "ref", "-f", "/dev/null"});
    return runYorbe(args, {"HOME=" + dir.path(), "PATH=/usr/bin:/bin", "TMUX_TMPDIR=" + dir.path(), "TERM=xterm", "LANG=C.UTF-8"},
                    30000ms, "/usr/bin/tmux", "tmux");
  }

  tempDir dir;
};

// new-window with -P prints its -F format for the window it made: its name shows
// which -n value tmux took, window_active whether -d was set.
TEST_F(tmuxReferenceTest, ArgumentLinesAgree) {
  const std::string F = "#{window_name}/#{window_active}";
  const std::vector<std::vector<std::string>> lines = {
      {"-dPn", "alpha", "-F", F},
      {"-P", "-n", "a", "-n", "b", "-F", F},
      {"-dPF", F, "-nglued"},
      {"-dP", "-F", F, "-n", "-x"},
      {"-Pd", "-n", "sp ace", "-F", F},
      {"-P", "-F", F, "-n", "c", "--", "sleep 5"},
      {"-d", "-P", "-F", F, "-n", "tail"},
  };
  const tmuxCommandEntry* entry = findTmuxCommand("new-window");
  ASSERT_NE(entry, nullptr);
  for (const auto& line : lines) {
    std::vector<std::string> words = {"new-window"};
    words.insert(words.end(), line.begin(), line.end());
    auto real = tmux(words);
    ASSERT_EQ(real.code, 0) << real.err;

    // Ours, through the same global options as the tmux client got.
    std::vector<std::string> full = {"-L", "ref", "-f", "/dev/null"};
    full.insert(full.end(), words.begin(), words.end());
    auto cmd = splitTmuxCmd(full);
    ASSERT_TRUE(cmd);
    ASSERT_EQ(cmd->name, "new-window");
    tmuxParsed p = parseTmuxArgs(cmd->args, entry->valueOptions, entry->switches);
    EXPECT_EQ(p.value("-F"), F) << ::testing::PrintToString(line);
    EXPECT_EQ(real.out, p.value("-n") + "/" + (p.hasFlag("-d") ? "0" : "1") + "\n") << ::testing::PrintToString(line);
  }
}

// Formats render as tmux renders them, given the same variables: no trimming
// (empty trailing fields of a record stay), unknown variables empty, short forms,
// escapes, conditionals, comparisons and logic, nested as the agents nest them.
TEST_F(tmuxReferenceTest, FormatRenderingAgrees) {
  const char* vars[] = {"pane_id", "session_name", "window_index", "pane_index", "window_name", "window_active",
                        "pane_width", "pane_height", "window_flags", "pane_dead", "pane_in_mode", "session_id",
                        "window_id", "pane_title"};
  tmuxFormatVars ctx;
  for (const char* v : vars) {
    auto r = tmux({"display-message", "-p", "-t", "ref:first", std::string("#{") + v + "}"});
    ASSERT_EQ(r.code, 0) << r.err;
    ctx[v] = r.out.substr(0, r.out.size() - 1);
  }
  ASSERT_TRUE(ctx["pane_id"].starts_with("%"));
  const std::string pane = ctx["pane_id"];
  const std::vector<std::string> formats = {
      "#{pane_id}",
      "#{pane_id} #{nosuch}",
      "#{pane_id}\t#{nosuch}\t#{nosuch_either}",
      "  #{pane_id}  ",
      "[#{window_index}.#{pane_index}]",
      "#{session_name}:#{window_name}",
      "#S:#I #D #P #W #F",
      "a#{nosuch_var}b",
      "a##b #,",
      "#{pane_width}x#{pane_height}",
      "#{window_active}#{window_flags}",
      "#{?window_active,yes,no}",
      "#{?nosuch,yes,no}",
      "#{?#{==:#{pane_width},80},wide,narrow}",
      "#{?window_active,#{pane_id},none}",
      "#{==:#{pane_dead},0}",
      "#{!=:#{pane_id}," + pane + "}",
      "#{&&:#{==:#{pane_dead},0},#{==:#{session_name},ref}}",
      "#{||:0,#{pane_in_mode}}",
      "#{&&:#{&&:#{&&:#{==:#{pane_dead},0},#{==:#{pane_id}," + pane + "}},#{==:#{session_id},#{session_id}}},#{==:#{window_id},#{window_id}}}",
      "#{&&:1,#{==:#{nosuch},}}",
      "#{=3:session_name}|#{=-2:session_name}",
      "#{l:#{pane_id}}",
      "plain text",
      "",
  };
  for (const auto& f : formats) {
    auto r = tmux({"display-message", "-p", "-t", "ref:first", f});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(tmuxRenderFormat(f, ctx, ""), r.out.substr(0, r.out.size() - 1)) << f;
  }
  // The variables a format reads, conditionals' both branches included.
  auto needs = tmuxFormatVariables("#{?#{==:#{pane_dead},0},#S,#{@opt}}#{pane_pid}");
  EXPECT_EQ(needs, (std::set<std::string>{"pane_dead", "session_name", "@opt", "pane_pid"}));
}

// The bytes a pane receives for key names, read by a raw-mode reader in the pane.
TEST_F(tmuxReferenceTest, KeyNamesSendTheSameBytes) {
  const std::vector<std::string> keys = {"echo", "Enter", "Tab", "Space", "Escape", "BSpace", "C-c",
                                         "C-d",  "C-l",   "C-z", "C-m",   "C-i",    "C-["};
  std::string want = tmuxSendKeysText(keys, false);
  std::string literal = tmuxSendKeysText({"Enter", "C-c"}, true);
  EXPECT_EQ(want, "echo\r\t \x1b\x7f\x03\x04\x0c\x1a\r\t\x1b");
  EXPECT_EQ(literal, "Enter C-c");
  std::string out = dir / "keys.out";
  std::string ready = dir / "ready";
  auto total = want.size() + literal.size();
  auto r = tmux({"new-window", "-d", "-n", "keys",
                 "stty raw -echo && touch " + ready + " && head -c " + std::to_string(total) + " > " + out});
  ASSERT_EQ(r.code, 0) << r.err;
  for (int i = 0; i < 500 && ::access(ready.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(::access(ready.c_str(), F_OK), 0) << "the reader did not start";
  std::vector<std::string> send = {"send-keys", "-t", "ref:keys"};
  send.insert(send.end(), keys.begin(), keys.end());
  ASSERT_EQ(tmux(send).code, 0);
  ASSERT_EQ(tmux({"send-keys", "-t", "ref:keys", "-l", "Enter C-c"}).code, 0);
  std::string got;
  for (int i = 0; i < 500; ++i) {
    got = readFile(out).value_or("");
    if (got.size() >= total) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(got, want + literal);
}

}  // namespace
}  // namespace yorbe::testing
