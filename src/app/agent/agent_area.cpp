// The agent area's life (its parts made at construction, ended at Close),
// the memory reclaim of inactive transcripts, the chat tabs of the selected
// workspace, and the control API's chat methods registered with the server.

#include "app/agent/agent_area.h"

#include <algorithm>
#include <mutex>

#include "agentchat/engine/orchestrator.h"
#include "agentchat/store/store.h"
#include "agentchat/tools/runner.h"
#include "app/agent/chat_control.h"
#include "app/agent/mcp.h"
#include "app/agent/state.h"
#include "app/boot_catalog.h"
#include "base/text.h"
#include "i18n/i18n.h"
#include "perf/memory_governor.h"
#include "ui/agentchat/state.h"

namespace kolu::app {

// Messages an inactive conversation keeps in memory under pressure.
inline constexpr int kTranscriptKeepWarning = 64;
inline constexpr int kTranscriptKeepCritical = 16;

AgentArea::AgentArea(Deps deps) : deps_(deps), core_(deps.core), parity_(std::make_unique<AgentParityState>()) {}

AgentArea::~AgentArea() = default;

void AgentArea::Close() {
  if (speech_) speech_->StopSpeaking();
  CloseACPFleet();
  CloseAgentWiring();
  if (runtime_mcp_) runtime_mcp_->Close();
}

void AgentArea::RegisterControl(sdk::server::Handlers& handlers) {
  chat_control_ = std::make_unique<ChatControl>(
      *this,
      ChatControl::Deps{
          .workspaces = core_.workspaces, .store = core_.agent_store, .ui = core_.ui, .headless = core_.headless});
  chat_control_->Bind(handlers);
}

void AgentArea::RegisterReclaimCallbacks() {
  if (!core_.agent_store) return;
  core_.memory.Register("agentchat-transcripts", [this](perf::PressureLevel level) {
    const std::vector<std::string> tabs = AgentTabs();
    const std::string active = tabs.empty() ? std::string() : tabs.front();
    const int keep = level >= perf::kPressureCritical ? kTranscriptKeepCritical : kTranscriptKeepWarning;
    (void)core_.agent_store->ColdTrimInactive(active, keep);
  });
}

void AgentArea::SyncAgentTabsForWorkspace(const std::string& workspace_id) {
  agentchat::Store* store = core_.agent_store;
  if (!store || workspace_id.empty()) return;
  std::vector<ui::agentchat::ConversationTab> tabs;
  auto add = [&](const std::string& id, std::string_view title, bool pinned, bool in_flight) {
    ui::agentchat::ConversationTab tab;
    tab.ID = id;
    tab.Title = base::TrimSpace(title).empty() ? i18n::T("chat.newTab") : std::string(title);
    tab.Pinned = pinned;
    tab.Status = in_flight ? "running" : "idle";
    tabs.push_back(std::move(tab));
  };
  if (core_.cold_boot.load()) {
    // No transcript is read before the first frame: the catalogue file alone.
    for (const auto& meta : CatalogConversations(core_.data_dir, workspace_id)) add(meta.ID, meta.Title, false, false);
  } else {
    for (const auto& conv : store->ListByWorkspace(workspace_id)) add(conv.ID, conv.Title, conv.Pinned, conv.InFlight);
  }
  if (tabs.empty()) {
    if (auto created = store->Create(workspace_id, core_.settings.Get().Agent.DefaultMode))
      add(created->ID, created->Title, false, false);
  }
  std::vector<std::string> ids;
  ids.reserve(tabs.size());
  {
    std::lock_guard lock(mu_);
    for (auto& tab : tabs) {
      if (turns_.contains(tab.ID)) tab.Status = "running";
      ids.push_back(tab.ID);
    }
    agent_tabs_ = ids;
  }
  if (!agent_ui_) return;
  // The pane keeps its tab while the workspace still has it; otherwise the first one shows.
  ui::agentchat::PaneState& pane = *agent_ui_;
  const bool keep = std::ranges::find(ids, pane.ActiveTabID) != ids.end();
  pane.Tabs = std::move(tabs);
  if (!keep) {
    pane.ActiveTabID = ids.empty() ? std::string() : ids.front();
    if (!core_.cold_boot.load()) SyncConversationIntoPane(pane.ActiveTabID);
  }
}

std::vector<std::string> AgentArea::AgentTabs() const {
  std::lock_guard lock(mu_);
  return agent_tabs_;
}

}  // namespace kolu::app
