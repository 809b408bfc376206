// The agent parts the App opens at start: the task journal of resumable runs,
// the conversation store with its bus and memory reclaim, the credentials
// vault, and the chat tabs of the selected workspace. A part that does not
// open is absent; start-up goes on without it.

#include <algorithm>
#include <mutex>

#include "agentchat/providers/credentials.h"
#include "agentchat/store/store.h"
#include "agentchat/store/task_journal.h"
#include "app/app.h"
#include "app/boot_catalog.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "i18n/i18n.h"
#include "perf/memory_governor.h"
#include "ui/agentchat/state.h"

namespace kolu::app {

// Messages an inactive conversation keeps in memory under pressure.
inline constexpr int kTranscriptKeepWarning = 64;
inline constexpr int kTranscriptKeepCritical = 16;

void App::openTaskJournal() {
  auto journal = agentchat::TaskJournal::OpenTaskJournal(dataDir_);
  if (!journal) return;
  TaskJournal_ = std::move(*journal);
  // Runs still marked running or paused belong to a process that is gone.
  InterruptedRuns_ = TaskJournal_->MarkInterruptedOnBoot(base::kZeroTime);
}

void App::openAgentStore() {
  auto store = agentchat::Store::OpenStore(dataDir_);
  if (!store) return;
  AgentStore_ = std::move(*store);
  AgentStore_->SetBus(Bus_.get());
}

void App::registerReclaimCallbacks() {
  if (!MemGov_ || !AgentStore_) return;
  MemGov_->Register("agentchat-transcripts", [this](perf::PressureLevel level) {
    const std::vector<std::string> tabs = AgentTabs();
    const std::string active = tabs.empty() ? std::string() : tabs.front();
    const int keep = level >= perf::PressureCritical ? kTranscriptKeepCritical : kTranscriptKeepWarning;
    (void)AgentStore_->ColdTrimInactive(active, keep);
  });
}

void App::installRuntime() {
  if (auto vault = agentchat::providers::OpenCredentialsVault(dataDir_)) Vault_ = std::move(*vault);
}

void App::syncAgentTabsForWorkspace(const std::string& workspace_id) {
  if (!AgentStore_ || workspace_id.empty()) return;
  std::vector<ui::agentchat::ConversationTab> tabs;
  auto add = [&](const std::string& id, std::string_view title, bool pinned, bool in_flight) {
    ui::agentchat::ConversationTab tab;
    tab.ID = id;
    tab.Title = base::TrimSpace(title).empty() ? i18n::T("chat.newTab") : std::string(title);
    tab.Pinned = pinned;
    tab.Status = in_flight ? "running" : "idle";
    tabs.push_back(std::move(tab));
  };
  if (coldBoot_) {
    // No transcript is read before the first frame: the catalogue file alone.
    for (const auto& meta : catalogConversations(dataDir_, workspace_id)) add(meta.ID, meta.Title, false, false);
  } else {
    for (const auto& conv : AgentStore_->ListByWorkspace(workspace_id)) add(conv.ID, conv.Title, conv.Pinned, conv.InFlight);
  }
  if (tabs.empty()) {
    if (auto created = AgentStore_->Create(workspace_id, Settings_.Agent.DefaultMode))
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
    agentTabs_ = ids;
  }
  if (!AgentUI_) return;
  // The pane keeps its tab while the workspace still has it; otherwise the first one shows.
  ui::agentchat::PaneState& pane = *AgentUI_;
  const bool keep = std::ranges::find(ids, pane.ActiveTabID) != ids.end();
  pane.Tabs = std::move(tabs);
  if (!keep) {
    pane.ActiveTabID = ids.empty() ? std::string() : ids.front();
    if (!coldBoot_) syncConversationIntoPane(pane.ActiveTabID);
  }
}

std::vector<std::string> App::AgentTabs() const {
  std::lock_guard lock(mu_);
  return agentTabs_;
}

}  // namespace kolu::app
