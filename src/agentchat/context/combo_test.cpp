/*
 * Checks the option map, the plan-hop verdicts and the four-step plan against fixed
 * configurations, then builds symbol maps over a temporary workspace with a fake clock to check
 * filtering, caps, ranking, budget and cache expiry.
 */
#include "agentchat/context/combo.h"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"

namespace kolu::agentchat::context {
namespace {

TEST(Combo, OptionsAndPlanHop) {
  ComboRouterConfig c;
  c.MainModel = "main-m";
  // Padded and upper-case: the options trim it, and the plan-hop check matches it against the turn
  // model gpt-5.
  c.PlanModel = " GPT-5 ";
  c.LightModel = "light-m";
  // No turn model, so main-m fills model and combo_main; ReviewModel is empty, so combo_review is
  // absent.
  EXPECT_EQ(ACPConfigOptions(c, "", " high "), (std::map<std::string, std::string>{{"combo_light", "light-m"},
                                                                                   {"combo_main", "main-m"},
                                                                                   {"combo_plan", "GPT-5"},
                                                                                   {"effort", "high"},
                                                                                   {"model", "main-m"}}));
  ComboRouterConfig off;
  off.Disabled = true;
  off.PlanModel = "p";
  // Disabled with no main model: no model keys, and all three side slots read off although only
  // the plan model is set.
  EXPECT_EQ(
      ACPConfigOptions(off, "", ""),
      (std::map<std::string, std::string>{{"combo_light", "off"}, {"combo_plan", "off"}, {"combo_review", "off"}}));

  struct Case {
    std::string model, mode;
    bool first;
    bool run;
    std::string reason;
  };
  // 'Plan' with a capital is not plan mode, so the first-turn flag decides that case.
  for (const Case& k : std::vector<Case>{{"gpt-5", "agent", true, false, "plan model matches main"},
                                         {"m", "ask", true, false, "ask mode needs no plan"},
                                         {"m", "plan", false, true, "explicit plan mode"},
                                         {"m", "Plan", true, true, "first agent turn"},
                                         {"m", "agent", false, false, "continuation turn"}}) {
    PlanHopDecision d = ShouldRunPlanHop(k.model, k.mode, k.first, c);
    EXPECT_EQ(d.run, k.run) << k.mode;
    EXPECT_EQ(d.reason, k.reason) << k.mode;
  }
  EXPECT_EQ(ShouldRunPlanHop("m", "plan", true, off).reason, "combo disabled");
  EXPECT_EQ(ShouldRunPlanHop("m", "plan", true, ComboRouterConfig{}).reason, "no plan model");

  ComboExecutionEngine engine;
  ComboRouterConfig only_main;
  only_main.MainModel = "solo";
  // MainModel beats the turn model 'other' and every slot falls back to it; the empty root leaves
  // the symbol map empty.
  auto plan = engine.Plan(only_main, "other", "", "");
  ASSERT_EQ(plan.steps.size(), 4u);
  for (const auto& s : plan.steps) EXPECT_EQ(s.Model, "solo");
  EXPECT_EQ(plan.steps[0].Status, "done");
  EXPECT_EQ(plan.steps[3].Detail, "ReviewHop");
  EXPECT_TRUE(engine.Plan(off, "m", "", "").steps.empty());
}

TEST(Combo, SymbolMap) {
  testutil::TempDir ws;
  std::string many;
  // Twenty indented functions: only F0 to F11 survive the twelve-symbol cap.
  for (int i = 0; i < 20; ++i) many += "  func F" + std::to_string(i) + "()\n";
  ws.Write("b/many.go", many);
  // The upper-case extension still counts; the class line is cut to 96 bytes, six for 'class ' and
  // 90 for the name.
  ws.Write("a/util.PY", "def helper():\n    pass\nclass " + std::string(150, 'C') + "\n");
  ws.Write("node_modules/x.js", "export const x = 1\n");
  ws.Write(".kolu/y.ts", "export const y = 1\n");
  // One byte over the read limit, so the file is dropped.
  ws.Write("big.go", "func Big()\n" + std::string(262145, ' '));
  ws.Write("notes.txt", "func NotSource()\n");

  auto t = std::chrono::steady_clock::time_point{};
  // The clock reads t by reference, so advancing t ages the cache without waiting.
  SymbolMapCache cache([&] { return t; });
  std::string map = BuildSymbolMapContext(cache, ws.Path(), "ab", 0);  // short terms: path order
  EXPECT_TRUE(map.starts_with("## a/util.PY\ndef helper():\nclass " + std::string(96 - 6, 'C') + "\n## b/many.go\n"));
  EXPECT_NE(map.find("func F11()"), std::string::npos);
  EXPECT_EQ(map.find("func F12()"), std::string::npos);
  for (const char* absent : {"x.js", "y.ts", "big.go", "notes.txt"}) EXPECT_EQ(map.find(absent), std::string::npos);
  // 'many' is long enough to score, so b/many.go moves to the front.
  EXPECT_TRUE(BuildSymbolMapContext(cache, ws.Path(), "many", 0).starts_with("## b/many.go"));
  // A ten-byte budget cannot hold even the first block.
  EXPECT_EQ(BuildSymbolMapContext(cache, ws.Path(), "many", 10), "");

  ws.Write("c/new.go", "func New()\n");
  EXPECT_EQ(BuildSymbolMapContext(cache, ws.Path(), "", 0).find("c/new.go"), std::string::npos);  // cached
  // Past the 30 second expiry the next call walks again and sees the new file.
  t += std::chrono::seconds(31);
  EXPECT_NE(BuildSymbolMapContext(cache, ws.Path(), "", 0).find("c/new.go"), std::string::npos);

  testutil::TempDir holder;
  holder.Write("build/main.go", "func Main()\n");
  // A root whose own name is on the skip list yields nothing.
  EXPECT_EQ(BuildSymbolMapContext(cache, holder.Join("build"), "", 0), "");
}

}  // namespace
}  // namespace kolu::agentchat::context
