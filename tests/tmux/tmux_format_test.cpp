// Format rendering against a map of variables, as tmux renders: no trimming,
// unknown variables empty, inserted values never expanded again.
#include <gtest/gtest.h>

#include "tmux/tmux_format.h"

namespace yorbe {
namespace {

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

}  // namespace
}  // namespace yorbe
