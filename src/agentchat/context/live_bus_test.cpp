/*
 * Drives LiveContextBus with a lambda returning a captured time point, so expiry and the
 * FirstSeen/LastSeen gap are exact.
 */
#include "agentchat/context/live_bus.h"

#include <gtest/gtest.h>

namespace kolu::agentchat::context {
namespace {

using namespace std::chrono_literals;

TEST(LiveBus, MergesBoundsAndExpires) {
  auto t = std::chrono::system_clock::time_point{} + 1000s;
  LiveContextBus bus(3, 60s, [&] { return t; });
  bus.Publish("review", " WARN ", "m1", "  ");  // blank: nothing
  EXPECT_EQ(bus.FormatPromptContext(0), "");
  const std::string long_msg(401, 'x');
  std::string stored(400, 'x');
  stored += "…";
  bus.Publish("review", " WARN ", "m1", long_msg);
  // Ten seconds pass between the first and second publish of the long message, so the merged
  // signal spans 10s.
  t += 10s;
  bus.Publish("review", "info", "m2", "other");
  bus.Publish("review", "warn", "m1", long_msg);  // merges, becomes newest, keeps FirstSeen
  auto snap = bus.Snapshot(0);
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].Message, stored);
  EXPECT_EQ(snap[0].Count, 2);
  EXPECT_EQ(snap[0].Severity, "warn");
  EXPECT_EQ(snap[0].LastSeen - snap[0].FirstSeen, 10s);
  // "info" is not "warn", so the m2 signal was stored as error.
  EXPECT_EQ(snap[1].Severity, "error");
  bus.Publish("review", "error", "m1", long_msg);
  bus.Publish("review", "warn", "m1", long_msg);
  EXPECT_EQ(bus.Snapshot(1)[0].Severity, "error");  // never lowered

  bus.Publish("review ", "warn", "m2", "other");  // another source: a new signal
  bus.Publish("review", "warn", "", "fourth");    // at capacity: the oldest ("other" of m2) goes
  // The long message was published four times, giving x4 at severity error. The trailing space of
  // "review " appears in its line.
  EXPECT_EQ(bus.FormatPromptContext(0),
            "<live_workspace_signals>\n- [review/warn] fourth\n- [review /warn] (m2) other\n"
            "- [review/error] (m1) " +
                stored + " (x4)\n</live_workspace_signals>");
  // Every signal was last seen at 1010s. At 1071s the cutoff is 1011s, so all are pruned.
  t += 61s;
  EXPECT_TRUE(bus.Snapshot(0).empty());
  bus.Publish("review", "warn", "", "again");
  bus.Clear();
  EXPECT_TRUE(bus.Snapshot(0).empty());
}

TEST(LiveBus, LimitsAndNoExpiry) {
  auto t = std::chrono::system_clock::time_point{};
  LiveContextBus bus(20, 0s, [&] { return t; });
  for (int i = 0; i < 12; ++i) bus.Publish("review", "warn", "", "s" + std::to_string(i));
  // With a ttl of 0 nothing is pruned, so all twelve remain after 1000 hours.
  t += 1000h;
  EXPECT_EQ(bus.FormatPromptContext(3),
            "<live_workspace_signals>\n- [review/warn] s11\n- [review/warn] s10\n- [review/warn] s9\n"
            "</live_workspace_signals>");
  EXPECT_EQ(bus.Snapshot(0).size(), 12u);
  std::string eight = bus.FormatPromptContext(0);
  // A limit of 0 gives eight signals. The header's newline plus eight line endings make 9, and the
  // closing tag has none.
  EXPECT_EQ(std::count(eight.begin(), eight.end(), '\n'), 9);
}

}  // namespace
}  // namespace kolu::agentchat::context
