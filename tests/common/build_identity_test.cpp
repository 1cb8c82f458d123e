/*
 * Checks how a timeout text is parsed, with 24 hours as the fallback, and that concurrent callers
 * all get the same build digest.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/build_identity.h"

using namespace yorbe;
using namespace std::chrono_literals;

TEST(KeeperIdleTimeout, ParsesPositiveMillisecondsElseOneDay) {
  // The whole text must be a number: "15x" and " 15" fall back although they contain one, and the
  // run of nines does so because it overflows 64 bits.
  struct row {
    const char* in;
    std::chrono::milliseconds want;
  } rows[] = {
      {nullptr, 24h}, {"", 24h}, {"0", 24h}, {"-5", 24h}, {"abc", 24h}, {"15x", 24h}, {" 15", 24h},
      {"99999999999999999999", 24h}, {"1500", 1500ms}, {"1", 1ms}, {"+7", 7ms},
  };
  for (const auto& r : rows) EXPECT_EQ(parseKeeperIdleTimeout(r.in), r.want) << (r.in ? r.in : "(unset)");
}

TEST(BuildFingerprint, ComputedOnceAndSharedByConcurrentCallers) {
  std::vector<std::string> got(6);
  std::vector<std::thread> ts;
  // Each thread writes only its own element and the vector keeps its size, so no lock is needed
  // before the joins.
  for (size_t i = 0; i < got.size(); ++i) ts.emplace_back([&, i] { got[i] = selfBuildSha256(); });
  for (auto& t : ts) t.join();
  ASSERT_EQ(got[0].size(), 64u);
  EXPECT_EQ(got[0].find_first_not_of("0123456789abcdef"), std::string::npos);
  for (auto& g : got) EXPECT_EQ(g, got[0]);
}
