// The paths pane_current_path shows: normalized against the command's environment,
// read from app objects, and the fallback chain.
#include <gtest/gtest.h>

#include "common/json.h"
#include "tmux/tmux_format_context.h"

namespace yorbe {
namespace {

// Checks path normalization, lookup in JSON objects and the fallback against one shared
// environment; the fallback to cwd has to be checked before PWD is added.
TEST(tmuxPaths, NormalizeAndFallback) {
  tmuxEnv env;
  env.useProcess = false;
  env.vars = {{"HOME", "/home/u"}};
  env.cwd = "/work/dir";
  struct row {
    std::string in, want;
  };
  // Only a bare ~ or a leading ~/ becomes HOME, so ~user is joined to cwd like a relative name.
  const row rows[] = {
      {"~", "/home/u"},        {"~/x", "/home/u/x"}, {"relative/dir", "/work/dir/relative/dir"},
      {"/a//b/./c/../d/", "/a/b/d"}, {"  ", ""},     {"/..", "/"}, {"~user", "/work/dir/~user"},
  };
  for (const auto& r : rows) EXPECT_EQ(tmuxNormalizePath(r.in, env), r.want) << r.in;

  auto obj = [](std::string_view t) { return parseJSON(t)->get_object(); };
  // A blank value counts as missing, so the lookup moves on to cwd.
  EXPECT_EQ(tmuxPathFromObject(obj(R"({"pane_current_path":" ","cwd":"/c"})"), env), "/c");
  EXPECT_EQ(tmuxPathFromObject(obj(R"({"current_directory":"/a","cwd":"/c"})"), env), "/a");
  EXPECT_EQ(tmuxPathFromObject(obj(R"({"resume_binding":{"cwd":"~/r"}})"), env), "/home/u/r");
  // A number is no path, and the result is empty, not env.cwd.
  EXPECT_EQ(tmuxPathFromObject(obj(R"({"cwd":7})"), env), "");

  EXPECT_EQ(tmuxFallbackCurrentPath(env), "/work/dir");
  // Once set, PWD wins over env.cwd.
  env.vars["PWD"] = "/from/pwd/";
  EXPECT_EQ(tmuxFallbackCurrentPath(env), "/from/pwd");
}

}  // namespace
}  // namespace yorbe
