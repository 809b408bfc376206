/*
 * Unit tests for SummarizeUIStateDiff that cover key choice, output order, frame sanitizing, the
 * item cap, duplicate keys and the JSON form of items.
 */
#include "sdk/uidiff/uidiff.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace kolu::sdk::uidiff {
namespace {

// Arguments follow the member order of UIElementSnapshot (Role, Title, Ref, Value, Frame), so
// brace-initializing the return value fills each member in turn.
UIElementSnapshot El(std::string role, std::string title, std::string ref = "", std::string value = "",
                     UIElementFrame f = {}) {
  return {std::move(role), std::move(title), std::move(ref), std::move(value), f};
}

TEST(UIDiffTest, AddedRemovedAndIdentical) {
  std::vector<UIElementSnapshot> list = {El("sidebar", "S"), El("workspace", "W", "w1")};
  auto added = SummarizeUIStateDiff({}, list);
  EXPECT_EQ(added.Added, 2);
  EXPECT_EQ(added.Items[0].Ref, "w1");  // "ref:" keys sort before "rt:" keys
  auto removed = SummarizeUIStateDiff(list, {});
  EXPECT_EQ(removed.Removed, 2);
  auto same = SummarizeUIStateDiff(list, list);
  EXPECT_EQ(same.Added + same.Removed + same.Changed, 0);
  EXPECT_EQ(nlohmann::json(same)["items"], nlohmann::json::array());
}

TEST(UIDiffTest, ChangesByKeyAndFrames) {
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  // Element a differs only in non-finite values, which both sanitize to 0, so it is unchanged.
  // Element b differs by 1e-7 in X, which exact comparison catches.
  auto frames =
      SummarizeUIStateDiff({El("r", "t", "a", "", {nan, 0, 0, 0}), El("r", "t", "b", "", {1, 0, 0, 0})},
                           {El("r", "t", "a", "", {0, inf, 0, 0}), El("r", "t", "b", "", {1.0000001, 0, 0, 0})});
  EXPECT_EQ(frames.Changed, 1);
  EXPECT_EQ(frames.Items[0].Ref, "b");
  // A referenced element whose title changes is changed; without a ref it is removed + added.
  auto titled = SummarizeUIStateDiff({El("r", "old", "x"), El("r", "old")}, {El("r", "new", "x"), El("r", "new")});
  EXPECT_EQ(titled.Changed, 1);
  EXPECT_EQ(titled.Added, 1);
  EXPECT_EQ(titled.Removed, 1);
  // Items[0] is the ref-keyed change because "ref:x" sorts before the added "rt:" key. Both values
  // are empty, so the item has no "from" or "to".
  nlohmann::json item = nlohmann::json(titled)["items"][0];
  EXPECT_EQ(item, (nlohmann::json{{"kind", "changed"}, {"ref", "x"}, {"role", "r"}}));
  auto valued = SummarizeUIStateDiff({El("input", "q", "i", "a")}, {El("input", "q", "i", "b")});
  EXPECT_EQ(valued.Items[0].From, "a");
  EXPECT_EQ(valued.Items[0].To, "b");
}

TEST(UIDiffTest, ItemCapAndDuplicateKeys) {
  std::vector<UIElementSnapshot> many;
  // The refs k10 through k34 all have two digits, so byte order matches numeric order and the
  // first ten items are k10 to k19.
  for (int i = 0; i < 25; ++i) many.push_back(El("r", "t", "k" + std::to_string(10 + i)));
  auto d = SummarizeUIStateDiff({}, many);
  EXPECT_EQ(d.Added, 25);
  ASSERT_EQ(d.Items.size(), 10u);
  EXPECT_EQ(d.Items[9].Ref, "k19");
  // Current holds two elements keyed "ref:a". The second, with Value "1", replaces the first in
  // the index and matches previous, so nothing counts as changed.
  auto dup = SummarizeUIStateDiff({El("r", "t", "a", "1")}, {El("r", "t", "a", "0"), El("r", "t", "a", "1")});
  EXPECT_EQ(dup.Changed, 0);  // the later element of a key wins
}

}  // namespace
}  // namespace kolu::sdk::uidiff
