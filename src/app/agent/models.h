#pragma once
// The composer's model picker: one list of the hosted models, the fixed
// entries for other providers and ACP agents, the user's own models and the
// models fetched from the user's provider, the first of equal entries kept;
// and the four hops of the model combo chosen in the combo drawer.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "ui/agentchat/state.h"

namespace kolu::app {

// Hosted IDs become "official" options; then the fixed entries, the enabled
// custom models ("openai" for a blank provider, group "byok") and the fetched
// IDs under the default provider ("openai" when that is blank, "official",
// "brisel" or "acp"). An option is dropped when its model ID is blank or its
// provider and model ID (trimmed, any case) were listed before.
std::vector<ui::agentchat::ModelOption> MergeModelOptions(const std::vector<std::string>& hosted_ids,
                                                          const std::vector<config::CustomModelConfig>& custom,
                                                          const std::vector<std::string>& fetched_ids,
                                                          std::string_view default_provider);

// The composer names the model turns use: the settings' default model, which every pick in
// the composer also writes. The pane's provider follows when the model changes or the pane
// has none; a blank default leaves the pane as it is.
// followed_provider: the default provider the pane followed last (set here);
// when the settings name another one since, the pane takes it.
void FollowDefaultModel(ui::agentchat::PaneState& pane, const config::AgentSettings& agent,
                        std::optional<std::string>* followed_provider = nullptr);

// Main, light, plan and review, each "ready" with a model and "off" without.
std::vector<ui::agentchat::ComboHopItem> ComboHopsFor(const std::string& main, const std::string& light,
                                                      const std::string& plan, const std::string& review);

}  // namespace kolu::app
