/*
 * Checks the bracket count against strings and stray closers, the refusal of deep input exactly at
 * the bound, and the reporting of syntax errors and key order.
 */
#include "base/json_read.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kolu::base {
namespace {

TEST(JsonRead, DepthCountsBracketsOutsideStrings) {
  struct Case {
    std::string_view text;
    size_t depth;
  } cases[] = {
      {"1", 0},     {"[]", 1}, {R"({"a":[{"b":[]}]})", 4}, {R"(["[[[[", "\"[[", {}])", 2}, {R"(["\\", [1]])", 2},
      {"]]]][", 1},
  };
  // In the fourth case the brackets inside both strings, one of them after an escaped quote, are
  // skipped, leaving the outer array and {} for depth 2; in the fifth an escaped backslash does
  // not hide the closing quote.
  for (const auto& c : cases) EXPECT_EQ(JSONNestingDepth(c.text), c.depth) << c.text;
}

TEST(JsonRead, RefusesDeepNestingWithoutRecursing) {
  // Deep enough to overflow any stack when encoded or walked recursively.
  std::string deep(60'000, '[');
  deep += std::string(60'000, ']');
  nlohmann::json out;
  std::string why;
  EXPECT_FALSE(ParseJSONBounded(deep, out, &why));
  EXPECT_TRUE(out.is_discarded());
  EXPECT_EQ(why, "nesting deeper than 512 levels");

  // 512 opening brackets give depth exactly 512, which passes the default bound but fails with a
  // bound of 511.
  std::string at_limit = std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']');
  EXPECT_TRUE(ParseJSONBounded(at_limit, out, &why)) << why;
  EXPECT_FALSE(ParseJSONBounded(at_limit, out, &why, kMaxJSONDepth - 1));
}

TEST(JsonRead, SyntaxErrorsAreReportedAndKeyOrderKept) {
  nlohmann::json out;
  std::string why;
  EXPECT_FALSE(ParseJSONBounded(R"({"a":)", out, &why));
  EXPECT_TRUE(out.is_discarded());
  EXPECT_FALSE(why.empty());

  nlohmann::ordered_json ordered;
  ASSERT_TRUE(ParseJSONBounded(R"({"z":1,"a":2})", ordered));
  // "z" stays first only because ordered_json keeps the order keys were read in.
  EXPECT_EQ(ordered.begin().key(), "z");
}

}  // namespace
}  // namespace kolu::base
