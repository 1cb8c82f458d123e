// Splitting, the flag grammar and numbers read from flag values: pure functions,
// checked by tables of cases.
#include <gtest/gtest.h>

#include "tmux/tmux_args.h"

namespace yorbe {
namespace {

using words = std::vector<std::string>;

// A row with an empty name is one that must fail; in the others the name and the words left after
// it are compared separately, so a global option that leaked into the arguments would show.
TEST(tmuxSplit, GlobalOptionsAndCommandName) {
  struct row {
    words in;
    std::string name;
    words args;
  };
  // -L, -f and -S take the next word with them while -2 and -u stand alone, so the first row drops
  // four words and stops at new. -V and -v become the command name themselves, and the ls after -v
  // is dropped.
  const row rows[] = {
      {{"-L", "x", "-f", "/dev/null", "new", "-d"}, "new", {"-d"}},
      {{"-2", "ls"}, "ls", {}},
      {{"-S", "/tmp/sock", "NEW-WINDOW", "-P"}, "new-window", {"-P"}},
      {{"-V"}, "-V", {}},
      {{"-v", "ls"}, "-v", {}},
      {{"-", "x"}, "-", {"x"}},
      {{"-u", "-2", "send-keys", "-t", "%1", "Enter"}, "send-keys", {"-t", "%1", "Enter"}},
      {{"-f"}, "", {}},
  };
  for (const auto& r : rows) {
    auto got = splitTmuxCmd(r.in);
    if (r.name.empty()) {
      ASSERT_FALSE(got) << ::testing::PrintToString(r.in);
      EXPECT_EQ(got.error().msg, "tmux shim requires a command");
      continue;
    }
    ASSERT_TRUE(got) << ::testing::PrintToString(r.in);
    EXPECT_EQ(got->name, r.name) << ::testing::PrintToString(r.in);
    EXPECT_EQ(got->args, r.args) << ::testing::PrintToString(r.in);
  }
  // A leading -- is not skipped to reach ls, and -L x uses up both words, so these inputs end in
  // the same error as no words at all.
  for (const words& none : {words{}, words{"--", "ls"}, words{"-L", "x"}}) {
    auto got = splitTmuxCmd(none);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().msg, "tmux shim requires a command");
  }
}

TEST(tmuxParse, FlagGrammar) {
  const std::vector<std::string_view> values = {"-t", "-F", "--timeout"};
  const std::vector<std::string_view> switches = {"-d", "-P", "-S"};
  struct row {
    words in;
    std::map<std::string, bool> flags;
    std::map<std::string, std::vector<std::string>> options;
    words positional;
  };
  // A cluster is read letter by letter: -dPt X sets -d and -P, then -t takes X. With an unknown
  // letter, as in -dx, the flag -d still counts but the whole word also stays positional. A value
  // option takes whatever follows, even -d, and gets one empty value at the end of the line.
  const row rows[] = {
      {{"-dP"}, {{"-d", true}, {"-P", true}}, {}, {}},
      {{"-tX"}, {}, {{"-t", {"X"}}}, {}},
      {{"-t", "X"}, {}, {{"-t", {"X"}}}, {}},
      {{"-dt", "X", "rest"}, {{"-d", true}}, {{"-t", {"X"}}}, {"rest"}},
      {{"-dPt", "X"}, {{"-d", true}, {"-P", true}}, {{"-t", {"X"}}}, {}},
      {{"-t", "a", "-t", "b"}, {}, {{"-t", {"a", "b"}}}, {}},
      {{"-dx", "y"}, {{"-d", true}}, {}, {"-dx", "y"}},
      {{"-t"}, {}, {{"-t", {""}}}, {}},
      {{"-", "x"}, {}, {}, {"-", "x"}},
      {{"--", "-d", "-t", "x"}, {}, {}, {"-d", "-t", "x"}},
      {{"--timeout", "2", "chan"}, {}, {{"--timeout", {"2"}}}, {"chan"}},
      {{"--timeout"}, {}, {{"--timeout", {""}}}, {}},
      {{"--other", "x"}, {}, {}, {"--other", "x"}},
      {{"-t", "-d"}, {}, {{"-t", {"-d"}}}, {}},
      {{"-F", "#{pane_id}", "cmd", "-d"}, {{"-d", true}}, {{"-F", {"#{pane_id}"}}}, {"cmd"}},
  };
  for (const auto& r : rows) {
    auto p = parseTmuxArgs(r.in, values, switches);
    EXPECT_EQ(p.flags, r.flags) << ::testing::PrintToString(r.in);
    EXPECT_EQ(p.options, r.options) << ::testing::PrintToString(r.in);
    EXPECT_EQ(p.positional, r.positional) << ::testing::PrintToString(r.in);
  }
  // A repeated option keeps its values in order, and value() gives the last one. For an absent
  // option value() gives an empty string, just as for -t without a value; values() tells the two
  // apart.
  auto p = parseTmuxArgs({"-t", "a", "-t", "b"}, values, switches);
  EXPECT_EQ(p.value("-t"), "b");
  EXPECT_EQ(p.values("-t"), (words{"a", "b"}));
  EXPECT_EQ(p.value("-F"), "");
  EXPECT_EQ(p.values("-F"), words{});
  EXPECT_FALSE(p.hasFlag("-d"));
}

TEST(tmuxParse, NumbersInFlagValues) {
  struct prow {
    std::string text;
    long long i;
    double f;
  };
  // Reading stops at the first character that does not fit, so 0x10 gives 0 and 2.5s gives 2 or
  // 2.5. Text without a leading number gives 0 and no error.
  const prow prows[] = {{" 42abc", 42, 42}, {"-7", -7, -7}, {"+3", 3, 3}, {"abc", 0, 0}, {"", 0, 0},
                        {"2.5s", 2, 2.5},   {"-0.5", 0, -0.5}, {"0x10", 0, 0}, {"-", 0, 0}};
  for (const auto& r : prows) {
    EXPECT_EQ(parseInt(r.text), r.i) << r.text;
    EXPECT_DOUBLE_EQ(parseFloat(r.text), r.f) << r.text;
  }
}

}  // namespace
}  // namespace yorbe
