/*
 * Checks the base64 encoder and decoder against fixed vectors, random round trips and input the
 * decoder must refuse. Decoding returns an optional, so a refusal stays distinct from a valid
 * empty result.
 */
#include <gtest/gtest.h>

#include <random>

#include "common/base64.h"

using namespace yorbe;

TEST(Base64, KnownVectors) {
  // The last row gives its length of 3, because a bare literal would end at the NUL byte.
  const std::pair<std::string, std::string> rows[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [plain, enc] : rows) {
    EXPECT_EQ(base64Encode(plain), enc);
    EXPECT_EQ(base64Decode(enc), plain);
    // Appended after what the string holds, which stays as it was.
    std::string framed = "{\"data_base64\":\"";
    base64AppendEncode(framed, plain);
    EXPECT_EQ(framed, "{\"data_base64\":\"" + enc);
  }
}

TEST(Base64, RoundTripsRandomData) {
  std::mt19937 rng(7);
  // Lengths 0 to 299 meet each remainder modulo 3, and so each padding form; the fixed seed makes
  // a failing length repeatable.
  for (size_t n = 0; n < 300; ++n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    EXPECT_EQ(base64Decode(base64Encode(s)), s) << n;
  }
}

TEST(Base64, RejectsMalformedInput) {
  for (const char* bad : {"Zg", "Zg=", "Zm9", "Z===", "=Zg=", "Zg==Zg==", "Zm9v\n", "Zm-v", "Zm_v", "Zm9v YmFy"}) {
    EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
  }
}
