// Splitting, the flag grammar, format rendering, coercions, stable ids and paths:
// pure functions, checked by tables of cases.
#include <gtest/gtest.h>

#include "tmux/tmux_args.h"

namespace yorbe {
namespace {

using words = std::vector<std::string>;

TEST(tmuxSplit, GlobalOptionsAndCommandName) {
  struct row {
    words in;
    std::string name;
    words args;
  };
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
  auto p = parseTmuxArgs({"-t", "a", "-t", "b"}, values, switches);
  EXPECT_EQ(p.value("-t"), "b");
  EXPECT_EQ(p.value("-F"), "");
  EXPECT_FALSE(p.hasFlag("-d"));
}

TEST(tmuxFormat, Rendering) {
  tmuxFormatVars ctx = {{"pane_id", "%12"}, {"window_name", "a #{pane_id} b"}, {"empty", ""}, {"evil", "#{nope}x"}};
  struct row {
    std::string format, fallback, want;
  };
  // As tmux: nothing is trimmed, an empty rendering stays empty (only an empty
  // format gives the fallback), and inserted values are never expanded again.
  const row rows[] = {
      {"#{pane_id} #{unknown}", "fb", "%12 "},
      {"", "fb", "fb"},
      {"   ", "fb", "   "},
      {"#{unknown}", "fb", ""},
      {"#{empty}\t#{empty}", "fb", "\t"},
      {"[#{pane_id}]", "", "[%12]"},
      {"#{evil}", "", "#{nope}x"},
      {"#{window_name}", "", "a #{pane_id} b"},
      {"#{?pane_active,yes,no}", "fb", "no"},
      {"#{?pane_id,yes,no}", "", "yes"},
      {"#{?empty,yes,}", "", ""},
      {"#{pane_id}#{pane_id}", "", "%12%12"},
      {"#D", "", "%12"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(tmuxRenderFormat(r.format, ctx, r.fallback), r.want) << r.format;
}

TEST(tmuxCoercions, FromJSON) {
  auto j = [](std::string_view t) { return *parseJSON(t); };
  struct row {
    std::string json;
    double f;
    long long i;
    std::optional<bool> b;
  };
  const row rows[] = {
      {"3.9", 3.9, 3, std::nullopt},     {"-3.9", -3.9, -3, std::nullopt}, {"1", 1, 1, true},
      {"0", 0, 0, false},                {"1.0", 1, 1, true},              {"\"12\"", 12, 12, std::nullopt},
      {"\"1.5\"", 1.5, -1, std::nullopt}, {"\" yes \"", 0, -1, true},       {"\"OFF\"", 0, -1, false},
      {"true", 0, -1, true},             {"null", 0, -1, std::nullopt},    {"\"x\"", 0, -1, std::nullopt},
      {"[1]", 0, -1, std::nullopt},      {"1e300", 1e300, INT64_MAX, std::nullopt},
  };
  for (const auto& r : rows) {
    auto v = j(r.json);
    EXPECT_DOUBLE_EQ(floatFromAny(&v), r.f) << r.json;
    EXPECT_EQ(intFromAny(&v), r.i) << r.json;
    EXPECT_EQ(boolFromAny(&v), r.b) << r.json;
  }
  EXPECT_EQ(intFromAny(nullptr), -1);
  EXPECT_EQ(floatFromAny(nullptr), 0);
  EXPECT_EQ(boolFromAny(nullptr), std::nullopt);

  struct prow {
    std::string text;
    long long i;
    double f;
  };
  const prow prows[] = {{" 42abc", 42, 42}, {"-7", -7, -7}, {"+3", 3, 3}, {"abc", 0, 0}, {"", 0, 0},
                        {"2.5s", 2, 2.5},   {"-0.5", 0, -0.5}, {"0x10", 0, 0}, {"-", 0, 0}};
  for (const auto& r : prows) {
    EXPECT_EQ(parseInt(r.text), r.i) << r.text;
    EXPECT_DOUBLE_EQ(parseFloat(r.text), r.f) << r.text;
  }
}

TEST(tmuxIds, StableNumericIdsAndSelectors) {
  // FNV-1a 64 of "a" is 0xaf63dc4c8601ec8c; with the top bit cleared 0x2f63dc4c8601ec8c.
  EXPECT_EQ(tmuxStableNumericId("a"), std::to_string(0x2f63dc4c8601ec8cULL));
  EXPECT_EQ(tmuxStableNumericId(" a "), tmuxStableNumericId("a"));
  EXPECT_EQ(tmuxStableNumericId(""), tmuxStableNumericId("yorbe"));
  EXPECT_NE(tmuxStableNumericId("a"), tmuxStableNumericId("b"));
  EXPECT_NE(tmuxStableNumericId("x"), "0");

  EXPECT_EQ(tmuxTrimIdSigil(" %@ $ 12 "), "12");
  EXPECT_EQ(tmuxSelectorToken("%5"), std::make_pair(std::string("5"), true));
  EXPECT_EQ(tmuxSelectorToken("5"), std::make_pair(std::string("5"), false));
  std::string n = tmuxStableNumericId("ws-1");
  EXPECT_TRUE(tmuxNumericIdMatches("@" + n, {"", "ws-1"}));
  EXPECT_FALSE(tmuxNumericIdMatches("@", {"ws-1"}));
  EXPECT_FALSE(tmuxNumericIdMatches(tmuxStableNumericId(""), {"  "}));
  EXPECT_TRUE(tmuxIndexMatches("%3", 3));
  EXPECT_FALSE(tmuxIndexMatches("-1", -1));

  EXPECT_TRUE(tmuxIsUUID("0123abcd-ABCD-4000-8000-0123456789ab"));
  EXPECT_FALSE(tmuxIsUUID("0123abcd-ABCD-4000-8000-0123456789ag"));
  EXPECT_FALSE(tmuxIsUUID("0123abcd0ABCD-4000-8000-0123456789ab"));
}

TEST(tmuxPaths, NormalizeAndFallback) {
  tmuxEnv env;
  env.useProcess = false;
  env.vars = {{"HOME", "/home/u"}};
  env.cwd = "/work/dir";
  struct row {
    std::string in, want;
  };
  const row rows[] = {
      {"~", "/home/u"},        {"~/x", "/home/u/x"}, {"relative/dir", "/work/dir/relative/dir"},
      {"/a//b/./c/../d/", "/a/b/d"}, {"  ", ""},     {"/..", "/"}, {"~user", "/work/dir/~user"},
  };
  for (const auto& r : rows) EXPECT_EQ(tmuxNormalizePath(r.in, env), r.want) << r.in;

  auto obj = [](std::string_view t) { return parseJSON(t)->get_object(); };
  EXPECT_EQ(tmuxPathFromObject(obj(R"({"pane_current_path":" ","cwd":"/c"})"), env), "/c");
  EXPECT_EQ(tmuxPathFromObject(obj(R"({"current_directory":"/a","cwd":"/c"})"), env), "/a");
  EXPECT_EQ(tmuxPathFromObject(obj(R"({"resume_binding":{"cwd":"~/r"}})"), env), "/home/u/r");
  EXPECT_EQ(tmuxPathFromObject(obj(R"({"cwd":7})"), env), "");

  EXPECT_EQ(tmuxFallbackCurrentPath(env), "/work/dir");
  env.vars["PWD"] = "/from/pwd/";
  EXPECT_EQ(tmuxFallbackCurrentPath(env), "/from/pwd");
}

}  // namespace
}  // namespace yorbe
