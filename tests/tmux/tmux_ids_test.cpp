// The hash ids that stand for app ids, and the sigils and forms of id selectors.
#include <gtest/gtest.h>

#include "tmux/tmux_ids.h"

namespace yorbe {
namespace {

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

}  // namespace
}  // namespace yorbe
