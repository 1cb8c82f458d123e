// Lenient reading of peers' JSON: member lookups by kind and the coercions of
// numbers, booleans and decimal texts.
#include <gtest/gtest.h>

#include "common/json_read.h"

namespace yorbe {
namespace {

TEST(jsonRead, Coercions) {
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
}

// A member of the wrong kind reads as absent, so a peer that sends a number where a
// text belongs cannot make a caller use it as one.
TEST(jsonRead, MembersByKind) {
  json::object o = parseJSON(R"({"s":"x","n":7,"o":{"k":1},"a":[{"id":"1"},2,"t",{"id":"2"}],"z":null})")->as_object();
  EXPECT_EQ(stringMember(o, "s"), "x");
  EXPECT_EQ(stringMember(o, "n"), "");
  EXPECT_EQ(stringMember(o, "missing"), "");
  EXPECT_NE(member(o, "z"), nullptr);
  EXPECT_EQ(member(o, "missing"), nullptr);
  ASSERT_NE(objectMember(o, "o"), nullptr);
  EXPECT_EQ(intFromAny(member(*objectMember(o, "o"), "k")), 1);
  EXPECT_EQ(objectMember(o, "a"), nullptr);
  EXPECT_EQ(arrayMember(o, "o"), nullptr);
  ASSERT_NE(arrayMember(o, "a"), nullptr);
  auto objects = objectElements(o, "a");
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(stringMember(*objects[0], "id"), "1");
  EXPECT_EQ(stringMember(*objects[1], "id"), "2");
  EXPECT_TRUE(objectElements(o, "o").empty());
}

}  // namespace
}  // namespace yorbe
