/*
 * Checks the model picker's merge order and dedupe, how a pane follows the settings' default
 * model, and the initial combo hop states. The checks are table-driven: each case's result is
 * flattened to strings and compared against an expected list.
 */
#include "app/agent/models.h"

#include <gtest/gtest.h>

namespace kolu::app {
namespace {

// Flattens each option into provider|model|label|group, so whole lists compare as strings.
std::vector<std::string> Keys(const std::vector<ui::agentchat::ModelOption>& options) {
  std::vector<std::string> out;
  for (const auto& o : options) out.push_back(o.Provider + "|" + o.ModelID + "|" + o.Label + "|" + o.Group);
  return out;
}

// Mirrors kFixedModels in order. Every case below expects it, since fixed entries are never blank
// or duplicated.
const std::vector<std::string> kFixed = {
    "anthropic|claude-sonnet-4|Claude Sonnet 4|byok",
    "openai|gpt-5|GPT-5|byok",
    "acp|brisel-acp|Brisel CLI (ACP)|acp",
    "acp|grok-acp|Grok CLI (ACP)|acp",
    "acp|agy-acp|Antigravity CLI (agy acp)|acp",
    "acp|claude-acp|Claude Code (ACP)|acp",
};

std::vector<std::string> Then(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Traces: " " is dropped as blank and "AUTO" as a repeat of "auto". A custom entry that differs
// from a fixed one only in case disappears. Under default "acp", a fetched ID equal to a fixed
// "openai" entry is dropped, so only "m1" is added.
TEST(MergeModelOptions, OrderAndTheFirstOfEqualEntriesWins) {
  const struct {
    const char* name;
    std::vector<std::string> hosted;
    std::vector<config::CustomModelConfig> custom;
    std::vector<std::string> fetched;
    std::string default_provider;
    std::vector<std::string> want;
  } cases[] = {
      {"fixed_only", {}, {}, {}, "official", kFixed},
      {"hosted_first_blank_dropped", {"auto", " ", "AUTO"}, {}, {}, "", Then({"official|auto|auto|official"}, kFixed)},
      {"custom_blank_provider_and_label",
       {},
       {{"", " my-model ", " ", "", true}, {"x", "off-model", "", "", false}},
       {},
       "",
       Then(kFixed, {"openai|my-model|my-model|byok"})},
      {"custom_collides_with_fixed", {}, {{"OpenAI", "GPT-5", "", "", true}}, {}, "", kFixed},
      {"fetched_under_acp_default_become_openai",
       {},
       {},
       {"m1", " ", "gpt-5"},
       "acp",
       Then(kFixed, {"openai|m1|m1|byok"})},
      {"fetched_under_own_provider", {}, {}, {"m1"}, " deepseek ", Then(kFixed, {"deepseek|m1|m1|byok"})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Keys(MergeModelOptions(c.hosted, c.custom, c.fetched, c.default_provider)), c.want) << c.name;
  }
}

// No followed_provider is passed, so a provider change never counts. The provider follows only
// when the model differs or the pane's provider is blank, and a blank default model changes
// nothing.
TEST(FollowDefaultModel, ThePaneShowsTheSettingsModel) {
  const struct {
    const char* name;
    std::string pane_provider, pane_model;
    std::string default_provider, default_model;
    std::string want_provider, want_model;
  } cases[] = {
      {"a fresh pane takes the default", "", "", " custom ", " fake-model ", "custom", "fake-model"},
      {"a default changed in the settings wins", "openai", "gpt-5", "anthropic", "claude-sonnet-4", "anthropic",
       "claude-sonnet-4"},
      {"the same model keeps the pane's provider", "codex", "gpt-5", "openai", "gpt-5", "codex", "gpt-5"},
      {"a blank default leaves the pane alone", "openai", "gpt-5", "official", " ", "openai", "gpt-5"},
  };
  for (const auto& c : cases) {
    ui::agentchat::PaneState pane;
    pane.ProviderName = c.pane_provider;
    pane.ModelID = c.pane_model;
    config::AgentSettings agent;
    agent.DefaultProvider = c.default_provider;
    agent.DefaultModel = c.default_model;
    FollowDefaultModel(pane, agent);
    EXPECT_EQ(pane.ProviderName + "|" + pane.ModelID, c.want_provider + "|" + c.want_model) << c.name;
  }
}

// A provider changed in the settings reaches a pane that already has one and
// keeps its model name; the pane's own pick stays until the settings change.
TEST(FollowDefaultModel, AProviderChangedInTheSettingsReachesAUsedPane) {
  // One followed value is shared across three calls. The first records "openai" without counting a
  // change. The second keeps the pane's own pick because nothing changed. The third sees "custom"
  // differ from the recorded "openai" and overrides the pane.
  ui::agentchat::PaneState pane;
  config::AgentSettings agent;
  agent.DefaultProvider = "openai";
  agent.DefaultModel = "gpt-5";
  std::optional<std::string> followed;
  FollowDefaultModel(pane, agent, &followed);
  EXPECT_EQ(pane.ProviderName, "openai");
  pane.ProviderName = "codex";  // the pane's own pick of the same model
  FollowDefaultModel(pane, agent, &followed);
  EXPECT_EQ(pane.ProviderName, "codex");
  agent.DefaultProvider = "custom";  // changed in the Settings window
  FollowDefaultModel(pane, agent, &followed);
  EXPECT_EQ(pane.ProviderName + "|" + pane.ModelID, "custom|gpt-5");
}

// Only the main slot has a model, so only it is ready; the other three are off with empty models.
TEST(ComboHopsFor, OnlyChosenSlotsAreReady) {
  auto hops = ComboHopsFor("gpt-5", "", "", "");
  ASSERT_EQ(hops.size(), 4u);
  const char* slots[] = {"main", "light", "plan", "review"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(hops[i].Slot, slots[i]);
    EXPECT_EQ(hops[i].Status, i == 0 ? "ready" : "off") << slots[i];
  }
  EXPECT_EQ(hops[0].Model, "gpt-5");
}

}  // namespace
}  // namespace kolu::app
