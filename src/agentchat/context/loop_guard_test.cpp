#include "agentchat/context/loop_guard.h"

#include <gtest/gtest.h>

namespace kolu::agentchat::context {
namespace {

struct Step {
  std::string name, args, result;
  bool failed = false;
};

// Feeds a scripted model's calls the way a turn does (observe, then report
// progress for a success) and answers the verdict of each step.
std::vector<LoopVerdict> RunScript(const std::vector<Step>& script) {
  ToolLoopGuard guard;
  std::vector<LoopVerdict> out;
  for (const Step& s : script) {
    out.push_back(guard.Observe(s.name, s.args, s.result, s.failed));
    if (!s.failed) guard.ResetOnProgress(s.name + '\0' + s.args + '\0' + s.result);
  }
  return out;
}

std::string Actions(const std::vector<LoopVerdict>& v) {
  std::string s;
  for (const auto& x : v) s += LoopActionName(x.Action)[0];
  return s;
}

TEST(LoopGuard, ScriptedModelsStopAtThresholds) {
  // The same call with the same answer (arguments in another member order).
  std::vector<Step> repeat;
  for (int i = 0; i < 6; ++i) repeat.push_back({"read_file", R"({"a":1,"b":2})", "same"});
  auto v = RunScript(repeat);
  EXPECT_EQ(Actions(v), "aaawwa");  // the first is cleared by its own progress report
  EXPECT_EQ(v[3].Reason, "repeated identical tool call read_file (3x)");
  EXPECT_EQ(v[5].Reason, "repeated identical tool call read_file (5x)");
  EXPECT_EQ(CanonicalToolArgs(R"({ "b":2, "a":1 })"), CanonicalToolArgs(R"({"a":1,"b":2})"));
  EXPECT_EQ(v[5].Kind, "identical");

  // Two calls swinging back and forth, each failing with its own stable text.
  std::vector<Step> swing;
  for (int i = 0; i < 6; ++i) swing.push_back({i % 2 ? "grep" : "list_dir", "{}", i % 2 ? "no" : "nope", true});
  v = RunScript(swing);
  EXPECT_EQ(v[3].Reason, "alternating tool loop (4x)");
  EXPECT_EQ(v[3].Action, LoopAction::kWarn);
  EXPECT_EQ(v[5].Reason, "alternating tool loop (6x)");
  EXPECT_EQ(v[5].Action, LoopAction::kAbort);

  // Different calls that keep failing the same way.
  std::vector<Step> failing;
  for (int i = 0; i < 5; ++i)
    failing.push_back({"run_command", R"({"command":"make t)" + std::to_string(i) + R"("})",
                       "Error: make: *** no rule to make target\nmore", true});
  v = RunScript(failing);
  EXPECT_EQ(Actions(v), "aawwa");
  EXPECT_EQ(v[4].Kind, "error");
  EXPECT_EQ(v[4].Reason, "repeated error family error:|error: make: *** no rule to make target (5x)");
}

TEST(LoopGuard, PermissionAndProbeCounters) {
  ToolLoopGuard g;
  auto deny = [&](std::string cmd) {
    return g.Observe("run_command", R"({"command":")" + cmd + R"("})", "cat: x: Permission Denied " + cmd, true);
  };
  EXPECT_EQ(deny("cat -n /etc/shadow").Action, LoopAction::kAllow);
  LoopVerdict second = deny("cat /etc/shadow");
  EXPECT_EQ(second.Reason, "permission failures repeated 2 times for cat_/etc/shadow");
  EXPECT_EQ(deny("cat /etc/shadow").Action, LoopAction::kAbort);
  EXPECT_EQ(NormalizedCommandSignature("run_command", R"({"command":"ls ~/secret"})"), "ls_home_probe");

  ToolLoopGuard probes;
  std::vector<LoopVerdict> v;
  for (int i = 0; i < 12; ++i) {
    if (i == 3) {
      // A successful edit clears the count; a bare apply_diff does not.
      probes.Observe("apply_diff", "{}", "ok", false);
      v.push_back(probes.Observe("kolu_write_file", "{}", "ok", false));
    }
    v.push_back(probes.Observe("run_command", R"({"command":"ls d)" + std::to_string(i) + R"("})",
                               "r" + std::to_string(i), false));
  }
  // 3 probes, then the write, then 9 probes: warn from the 8th after the reset.
  EXPECT_EQ(v.back().Action, LoopAction::kWarn);
  EXPECT_EQ(v.back().Reason, "9 consecutive read-only shell probes; no progress");
  for (int i = 0; i < 3; ++i)
    probes.Observe("run_command", R"({"command":"ls x)" + std::to_string(i) + R"("})", "", false);
  LoopVerdict twelfth = probes.Observe("run_command", R"({"command":"ls y"})", "y", false);
  EXPECT_EQ(twelfth.Action, LoopAction::kAbort);
  EXPECT_EQ(twelfth.Count, 13);
}

TEST(LoopGuard, ResetAndPrecedence) {
  ToolLoopGuard g;
  for (int i = 0; i < 4; ++i) g.Observe("x", "{}", "error: same", true);
  // Identical (abort at 5) wins over the error family that aborts at the same time.
  LoopVerdict v = g.Observe("x", "{}", "error: same", true);
  EXPECT_EQ(v.Kind, "identical");
  EXPECT_EQ(v.Action, LoopAction::kAbort);
  g.ResetOnProgress("p");
  EXPECT_EQ(g.Observe("x", "{}", "error: same", true).Action, LoopAction::kAllow);
  g.Observe("x", "{}", "error: same", true);
  g.ResetOnProgress("p");  // the same progress twice resets once
  EXPECT_EQ(g.Observe("x", "{}", "error: same", true).Action, LoopAction::kWarn);
  EXPECT_EQ(ErrorFamily("all good"), "");
  EXPECT_EQ(CanonicalToolArgs(" [1, 2] "), "[1, 2]");
  EXPECT_EQ(ResultHash(" a ").size(), 16u);
}

}  // namespace
}  // namespace kolu::agentchat::context
