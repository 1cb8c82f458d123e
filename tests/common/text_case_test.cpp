#include <gtest/gtest.h>

#include "common/text_case.h"

TEST(TextCase, UnicodeLowerCase) {
  struct tc {
    const char* in;
    const char* want;
  };
  const tc cases[] = {
      {"ReadMe.TXT", "readme.txt"},
      {"\xC3\x80\xC3\x89\xC3\x8E", "\xC3\xA0\xC3\xA9\xC3\xAE"},                  // ÀÉÎ -> àéî
      {"\xC3\x97\xC3\x9F", "\xC3\x97\xC3\x9F"},                                  // × and ß have no lower form
      {"\xC4\x80\xC4\x81\xC4\x82", "\xC4\x81\xC4\x81\xC4\x83"},                  // Ā ā Ă (alternating pairs)
      {"\xC4\xB0", "i"},                                                         // İ -> i
      {"\xCE\x91\xCE\xA3\xCE\xA9", "\xCE\xB1\xCF\x83\xCF\x89"},                  // ΑΣΩ -> ασω
      {"\xD0\x96\xD0\x81", "\xD0\xB6\xD1\x91"},                                  // ЖЁ -> жё
      {"\xE1\xBA\x9E", "\xC3\x9F"},                                              // ẞ -> ß
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                                  // Deseret 𐐀 -> 𐐨
      {"A\xFF" "B", "a\xEF\xBF\xBD" "b"},                                        // invalid byte -> U+FFFD
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // truncated sequence
  };
  for (const auto& c : cases) EXPECT_EQ(yorbe::toLowerUnicode(c.in), c.want) << c.in;
}
