/*
 * Pins down the JSON text the program writes, what it accepts as input, and how typed parameters
 * are read from a parsed object. Writer cases append to a string or encode a whole value and
 * compare exact bytes; reader and parameter cases start from parseJSON, whose result is tested
 * before use. The last test covers quoting for display, which escapes by other rules than JSON
 * output.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "common/json.h"
#include "common/strings.h"

using namespace yorbe;

TEST(JSONWriter, DoublesUseShortestRoundTripForm) {
  // Plain decimals are used from 1e-6 up to below 1e21, and exponents outside that range.
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal is already
  // 9007199254740992 when the writer gets it. For 2^64 the shortest digits that read back the same
  // are 18446744073709552, and zeros fill the rest.
  struct row {
    double in;
    const char* want;
  } rows[] = {
      {1.0, "1"},
      {-0.5, "-0.5"},
      {0.1, "0.1"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789e15, "1.23456789e+23"},
      {9007199254740993.0, "9007199254740992"},
      {0.0, "0"},
      {-0.0, "-0"},
      {18446744073709551616.0, "18446744073709552000"},
      {12345678901234567890.0, "12345678901234567000"},
      {123.456, "123.456"},
      {0.000123, "0.000123"},
  };
  for (const auto& r : rows) {
    std::string out;
    appendJSONDouble(out, r.in);
    EXPECT_EQ(out, r.want) << r.in;
  }
}

TEST(JSONWriter, StringsEscapeControlsAndRepairInvalidUTF8) {
  // Repair works per offending byte, not per sequence: the three bytes of the surrogate half give
  // three U+FFFD characters. Literals such as "\xff" "b" are split because a hex escape would
  // otherwise take in the b as another digit.
  struct row {
    std::string in;
    std::string want;
  } rows[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\r\t\x01\x1f", "\"\\n\\r\\t\\u0001\\u001f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
      {"\xc3", "\"\xef\xbf\xbd\""},                  // truncated sequence
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // surrogate half
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},  // overlong
  };
  for (const auto& r : rows) {
    std::string out;
    appendJSONString(out, r.in);
    EXPECT_EQ(out, r.want);
  }
}

TEST(JSONWriter, SortsKeysRecursivelyOrKeepsStoredOrder) {
  auto v = parseJSON(R"({"b":1,"a":{"z":true,"y":null},"c":[{"k":2,"j":1}]})");
  ASSERT_TRUE(v);
  // Sorting is the default and reaches objects nested in arrays, while array elements keep their
  // places.
  EXPECT_EQ(encodeJSON(*v), R"({"a":{"y":null,"z":true},"b":1,"c":[{"j":1,"k":2}]})");
  EXPECT_EQ(encodeJSON(*v, keyOrder::stored), R"({"b":1,"a":{"z":true,"y":null},"c":[{"k":2,"j":1}]})");
  EXPECT_EQ(encodeJSONIndent(*v), "{\n  \"a\": {\n    \"y\": null,\n    \"z\": true\n  },\n  \"b\": 1,\n"
                                  "  \"c\": [\n    {\n      \"j\": 1,\n      \"k\": 2\n    }\n  ]\n}");
}

TEST(JSONReader, ParsesOneValueOnly) {
  EXPECT_TRUE(parseJSON("  {\"a\":1}  "));
  EXPECT_FALSE(parseJSON("{\"a\":1} x"));
  EXPECT_FALSE(parseJSON("   "));
  EXPECT_FALSE(parseJSON("{\"a\":1}{}"));
  // Invalid UTF-8 inside strings is kept and repaired on output.
  auto v = parseJSON("\"a\xff\"");
  ASSERT_TRUE(v);
  EXPECT_EQ(encodeJSON(*v), "\"a\xef\xbf\xbd\"");
}

TEST(JSONParams, IntegerRule) {
  auto v = parseJSON(R"({"a":80,"b":80.0,"c":80.5,"d":"80","e":true,"f":null,"g":-3,"h":1e300,"i":18446744073709551615})");
  ASSERT_TRUE(v);
  // The pointer refers into v, which has to stay alive and unchanged while p is used.
  const auto* p = &v->get_object();
  EXPECT_EQ(getIntParam(p, "a"), 80);
  EXPECT_EQ(getIntParam(p, "b"), 80);
  EXPECT_EQ(getIntParam(p, "c"), std::nullopt);
  EXPECT_EQ(getIntParam(p, "d"), std::nullopt);
  EXPECT_EQ(getIntParam(p, "e"), std::nullopt);
  EXPECT_EQ(getIntParam(p, "f"), std::nullopt);
  EXPECT_EQ(getIntParam(p, "g"), -3);
  EXPECT_EQ(getIntParam(p, "missing"), std::nullopt);
  // Integral values beyond the signed range saturate; callers' range checks reject them.
  EXPECT_EQ(getIntParam(p, "h"), INT64_MAX);
  EXPECT_EQ(getIntParam(p, "i"), INT64_MAX);
  // A null object reads like one without the key, so callers can pass on absent parameters.
  EXPECT_EQ(getIntParam(nullptr, "a"), std::nullopt);
}

TEST(JSONParams, StringsAndBooleansOnlyOfTheirKind) {
  auto v = parseJSON(R"({"s":"x","n":1,"t":true,"ts":"true"})");
  ASSERT_TRUE(v);
  const auto* p = &v->get_object();
  EXPECT_EQ(getStringParam(p, "s"), "x");
  EXPECT_EQ(getStringParam(p, "n"), std::nullopt);
  EXPECT_TRUE(getBoolParam(p, "t"));
  // The text "true" is not coerced; it tests false just as a missing key does.
  EXPECT_FALSE(getBoolParam(p, "ts"));
  EXPECT_FALSE(getBoolParam(p, "missing"));
}

TEST(Quoting, EscapesWhatCannotBeShown) {
  struct row {
    std::string in, want;
  } rows[] = {
      {"Ping", "\"Ping\""},
      {"a\"b\\\x07", "\"a\\\"b\\\\\\a\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"zero\xe2\x80\x8bwidth", "\"zero\\u200bwidth\""},
      {"\xc2\x85", "\"\\u0085\""},
      {"bad\xff", "\"bad\\xff\""},
  };
  for (const auto& r : rows) EXPECT_EQ(quoteString(r.in), r.want) << r.in;
}
