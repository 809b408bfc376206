/*
 * Builds the composer's model picker and keeps a chat pane's model and combo hops in step with the
 * settings. MergeModelOptions feeds every source through one OptionList, which drops blank IDs and
 * repeats, so the order of sources decides which of equal entries survives. FollowDefaultModel
 * copies the settings' default model into a pane and uses followed_provider to tell when the
 * settings' provider has changed since the last call. ApplyComboRouterConfig shows quick hop
 * states from ComboHopsFor at once, then replaces them with a plan computed in a posted task.
 */
#include "app/agent/models.h"

#include <set>

#include "agentchat/context/combo.h"
#include "app/agent/agent_area.h"
#include "app/settings/settings_area.h"
#include "base/text.h"
#include "perf/gosafe.h"

namespace kolu::app {
namespace ui_chat = ui::agentchat;

namespace {

struct FixedModel {
  const char* provider;
  const char* model;
  const char* label;
  const char* group;
};
constexpr FixedModel kFixedModels[] = {
    {"anthropic", "claude-sonnet-4", "Claude Sonnet 4", "byok"},
    {"openai", "gpt-5", "GPT-5", "byok"},
    {"acp", "brisel-acp", "Brisel CLI (ACP)", "acp"},
    {"acp", "grok-acp", "Grok CLI (ACP)", "acp"},
    {"acp", "agy-acp", "Antigravity CLI (agy acp)", "acp"},
    {"acp", "claude-acp", "Claude Code (ACP)", "acp"},
};

// Collects options in insertion order and keeps only the first entry for each provider and model
// pair.
class OptionList {
 public:
  void Add(std::string provider, std::string model, std::string label, std::string group) {
    if (base::TrimSpace(model).empty()) return;
    // The key is trimmed and lowercased, so " Prov " with "M1" and "prov" with "m1" both give
    // "prov|m1", while the stored fields keep their own spelling.
    std::string key = base::ToLowerASCII(base::TrimSpace(provider)) + "|" + base::ToLowerASCII(base::TrimSpace(model));
    // insert returns false for a key already in seen_, so a later duplicate is dropped before it
    // is stored.
    if (!seen_.insert(std::move(key)).second) return;
    if (base::TrimSpace(label).empty()) label = model;
    out_.push_back({std::move(provider), std::move(model), std::move(label), std::move(group)});
  }
  std::vector<ui_chat::ModelOption> Take() { return std::move(out_); }

 private:
  std::set<std::string> seen_;
  std::vector<ui_chat::ModelOption> out_;
};

}  // namespace

std::vector<ui_chat::ModelOption> MergeModelOptions(const std::vector<std::string>& hosted_ids,
                                                    const std::vector<config::CustomModelConfig>& custom,
                                                    const std::vector<std::string>& fetched_ids,
                                                    std::string_view default_provider) {
  OptionList list;
  // Hosted IDs go in first, so no later source can displace them, and each uses its ID as its
  // label.
  for (const auto& id : hosted_ids) list.Add("official", id, id, "official");
  for (const auto& f : kFixedModels) list.Add(f.provider, f.model, f.label, f.group);
  for (const auto& m : custom) {
    if (!m.Enabled) continue;
    std::string provider(base::TrimSpace(m.Provider));
    if (provider.empty()) provider = "openai";
    std::string model(base::TrimSpace(m.ModelID));
    std::string label(base::TrimSpace(m.Label));
    list.Add(std::move(provider), model, label.empty() ? model : label, "byok");
  }
  std::string fetched_provider(base::TrimSpace(default_provider));
  // A blank default or one of these three names files the fetched IDs under "openai"; any other
  // default is used trimmed, so " local " gives "local".
  if (fetched_provider.empty() || fetched_provider == "official" || fetched_provider == "brisel" ||
      fetched_provider == "acp") {
    fetched_provider = "openai";
  }
  for (const auto& id : fetched_ids) {
    std::string model(base::TrimSpace(id));
    list.Add(fetched_provider, model, model, "byok");
  }
  return list.Take();
}

void FollowDefaultModel(ui_chat::PaneState& pane, const config::AgentSettings& agent,
                        std::optional<std::string>* followed_provider) {
  const std::string provider(base::TrimSpace(agent.DefaultProvider));
  // A provider changed in the settings since the pane last followed them wins over the pane's own.
  const bool provider_changed = followed_provider && followed_provider->has_value() && **followed_provider != provider;
  if (followed_provider) *followed_provider = provider;
  const std::string model(base::TrimSpace(agent.DefaultModel));
  // A blank default model leaves the model as it is and moves the provider only when the settings
  // changed it to a non-blank one.
  if (model.empty()) {
    if (provider_changed && !provider.empty()) pane.ProviderName = provider;
    return;
  }
  // The pane keeps its own provider only when three things hold: the model is unchanged, its
  // provider is non-blank and the settings' provider is unchanged. For example, pane provider "x"
  // on the default model stays "x" until the default provider changes.
  if (pane.ModelID != model || base::TrimSpace(pane.ProviderName).empty() || provider_changed)
    pane.ProviderName = provider;
  pane.ModelID = model;
}

std::vector<ui_chat::ComboHopItem> ComboHopsFor(const std::string& main, const std::string& light,
                                                const std::string& plan, const std::string& review) {
  std::vector<ui_chat::ComboHopItem> hops;
  // Pointers to the four arguments avoid copies. The hops come out in the order main, light, plan,
  // review.
  for (const auto& [slot, model] : {std::pair{agentchat::context::kSlotMain, &main},
                                    {agentchat::context::kSlotLight, &light},
                                    {agentchat::context::kSlotPlan, &plan},
                                    {agentchat::context::kSlotReview, &review}}) {
    hops.push_back({std::string(slot), *model, model->empty() ? "off" : "ready", ""});
  }
  return hops;
}

// ---------------------------------------------------------------------------
// The agent area's side

void AgentArea::SyncAvailableModelsWithOfficial(const std::vector<std::string>& hosted_ids) {
  if (!agent_ui_) return;
  // Then the models the settings window last fetched from the user's provider.
  const std::vector<std::string> none;
  // An empty local vector is used when there is no settings area, so the reference stays bound for
  // the whole call.
  const std::vector<std::string>& fetched = deps_.settings ? deps_.settings->State().FetchedModels : none;
  const config::Settings& settings = core_.settings.Get();
  agent_ui_->AvailableModels =
      MergeModelOptions(hosted_ids, settings.Agent.CustomModels, fetched, settings.Agent.DefaultProvider);
  // Passing followed_provider_ lets a default provider changed in the settings since the last sync
  // override the pane's provider.
  FollowDefaultModel(*agent_ui_, settings.Agent, &followed_provider_);
}

void AgentArea::ApplyComboRouterConfig(const std::string& main, const std::string& light, const std::string& plan,
                                       const std::string& review) {
  if (!agent_ui_) return;
  ui_chat::PaneState& pane = *agent_ui_;
  pane.ComboMainModel = std::string(base::TrimSpace(main));
  pane.ComboLightModel = std::string(base::TrimSpace(light));
  pane.ComboPlanModel = std::string(base::TrimSpace(plan));
  pane.ComboReviewModel = std::string(base::TrimSpace(review));
  pane.ComboHops = ComboHopsFor(pane.ComboMainModel, pane.ComboLightModel, pane.ComboPlanModel, pane.ComboReviewModel);
  core_.ui.Invalidate();
  agentchat::context::ComboRouterConfig config;
  config.MainModel = pane.ComboMainModel;
  config.LightModel = pane.ComboLightModel;
  config.PlanModel = pane.ComboPlanModel;
  config.ReviewModel = pane.ComboReviewModel;
  // Config, model, composer text and last root are captured by value, so edits to the pane after
  // posting don't change this plan.
  core_.tasks.Post([this, config, model = pane.ModelID, prompt = pane.ComposerText, root = core_.roots.Last()] {
    agentchat::context::ComboExecutionEngine engine;
    const auto plan = engine.Plan(config, model, root, prompt);
    std::vector<ui_chat::ComboHopItem> hops;
    for (const auto& h : plan.steps) hops.push_back({h.Slot, h.Model, h.Status, h.Detail});
    // The hops return to the UI side, where the pane is checked again because it may be gone by
    // then. They replace the quick hops set above.
    core_.ui.RunOnUI([this, hops = std::move(hops)] {
      if (!agent_ui_) return;
      agent_ui_->ComboHops = hops;
      core_.ui.Invalidate();
    });
  });
}

}  // namespace kolu::app
