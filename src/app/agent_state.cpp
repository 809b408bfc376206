// The per-tab agent record and the App's operations on it.

#include "app/agent_state.h"

#include "agentchat/acp/acp_pool.h"
#include "app/app.h"
#include "base/text.h"

namespace kolu::app {

// ACP agent processes idle this long are closed.
inline constexpr auto kACPPoolIdleTTL = std::chrono::minutes(10);

AgentParityState::AgentParityState() = default;
AgentParityState::~AgentParityState() = default;

// The key joins the tool id and the hint with a zero byte, so ("ab","c") and ("a","bc") stay
// distinct. Returns true only the first time a pair is seen for a tab, and false for an empty tab
// or a blank hint. The caller must hold mu.
bool AgentParityState::markRepairLoggedLocked(const std::string& tab_id, const std::string& tool_id,
                                              const std::string& hint) {
  if (tab_id.empty() || base::TrimSpace(hint).empty()) return false;
  std::string key = tool_id;
  key.push_back('\0');
  key += hint;
  return seenRepairs[tab_id].insert(std::move(key)).second;
}

// The pending question is copied out of its shared card, so the saved state never shares that card
// with the pane.
TabUIState SaveTabPanels(const ui::agentchat::PaneState& pane) {
  TabUIState t;
  t.Statechart = pane.Statechart;
  t.PendingChanges = pane.PendingChanges;
  t.PlanSteps = pane.PlanSteps;
  t.ExecutionLogs = pane.ExecutionLogs;
  t.ShowStatechart = pane.ShowStatechart;
  t.ShowChanges = pane.ShowChanges;
  if (pane.PendingQuestion) t.PendingQuestion = *pane.PendingQuestion;
  t.LiveLiveness = pane.LiveLiveness;
  t.LivePhase = pane.LivePhase;
  t.LiveActiveTools = pane.LiveActiveTools;
  t.LiveTTFBMs = pane.LiveTTFBMs;
  t.LiveElapsedMs = pane.LiveElapsedMs;
  t.ContextPercent = pane.ContextPercent;
  t.PromptTokens = pane.PromptTokens;
  t.CachedTokens = pane.CachedTokens;
  return t;
}

// A null saved state resets every panel field to the defaults of a fresh TabUIState; a saved
// question comes back as a new card.
void RestoreTabPanels(ui::agentchat::PaneState& pane, const TabUIState* saved) {
  const TabUIState empty;
  const TabUIState& t = saved ? *saved : empty;
  pane.Statechart = t.Statechart;
  pane.PendingChanges = t.PendingChanges;
  pane.PlanSteps = t.PlanSteps;
  pane.ExecutionLogs = t.ExecutionLogs;
  pane.ShowStatechart = t.ShowStatechart;
  pane.ShowChanges = t.ShowChanges;
  pane.PendingQuestion =
      t.PendingQuestion ? std::make_shared<ui::agentchat::QuestionCard>(*t.PendingQuestion) : nullptr;
  pane.LiveLiveness = t.LiveLiveness;
  pane.LivePhase = t.LivePhase;
  pane.LiveActiveTools = t.LiveActiveTools;
  pane.LiveTTFBMs = t.LiveTTFBMs;
  pane.LiveElapsedMs = t.LiveElapsedMs;
  pane.ContextPercent = t.ContextPercent;
  pane.PromptTokens = t.PromptTokens;
  pane.CachedTokens = t.CachedTokens;
}

AgentParityState& App::parityState() { return *parity_; }

// The pane is read outside the lock; only the map write is guarded.
void App::saveTabUIState(const std::string& tab_id) {
  if (!AgentUI_ || tab_id.empty()) return;
  TabUIState saved = SaveTabPanels(*AgentUI_);
  std::lock_guard lock(parity_->mu);
  parity_->tabs[tab_id] = std::move(saved);
}

// On a switch from tab A to tab B, A's panels are stored under A's id before B's are loaded, or
// reset when B has none. Restoring the same tab skips the store, and the pane is written after the
// lock is released.
void App::restoreTabUIState(const std::string& tab_id) {
  if (!AgentUI_) return;
  std::optional<TabUIState> saved;
  {
    std::lock_guard lock(parity_->mu);
    if (!parity_->activeTabSynced.empty() && parity_->activeTabSynced != tab_id)
      parity_->tabs[parity_->activeTabSynced] = SaveTabPanels(*AgentUI_);
    if (auto it = parity_->tabs.find(tab_id); it != parity_->tabs.end()) saved = it->second;
    parity_->activeTabSynced = tab_id;
  }
  RestoreTabPanels(*AgentUI_, saved ? &*saved : nullptr);
}

// Each tab's counter starts at 1 for its first turn; 0 stands for no tab and is never accepted as
// current.
uint64_t App::nextTurnSeq(const std::string& tab_id) {
  if (tab_id.empty()) return 0;
  std::lock_guard lock(parity_->mu);
  return ++parity_->turnSeq[tab_id];
}

// True only for the newest number issued for the tab, so a turn started earlier returns false once
// a later turn has taken a number.
bool App::isCurrentTurnSeq(const std::string& tab_id, uint64_t seq) {
  if (tab_id.empty() || seq == 0) return false;
  std::lock_guard lock(parity_->mu);
  auto it = parity_->turnSeq.find(tab_id);
  return it != parity_->turnSeq.end() && it->second == seq;
}

bool App::markRepairLogged(const std::string& tab_id, const std::string& tool_id, const std::string& hint) {
  std::lock_guard lock(parity_->mu);
  return parity_->markRepairLoggedLocked(tab_id, tool_id, hint);
}

namespace {
// Creates the object lazily under the lock; later calls with the same key return the same object.
template <class T>
std::shared_ptr<T> GetOrMake(std::mutex& mu, std::map<std::string, std::shared_ptr<T>>& m, const std::string& key) {
  std::lock_guard lock(mu);
  auto& slot = m[key];
  if (!slot) slot = std::make_shared<T>();
  return slot;
}
}  // namespace

std::shared_ptr<agentchat::SteerInbox> App::steerInboxFor(const std::string& tab_id) {
  return GetOrMake(parity_->mu, parity_->steers, tab_id);
}
std::shared_ptr<agentchat::UserQuestionGate> App::questionGateFor(const std::string& tab_id) {
  return GetOrMake(parity_->mu, parity_->questions, tab_id);
}
std::shared_ptr<agentchat::ApprovalGate> App::sessionApprovalGateFor(const std::string& tab_id) {
  return GetOrMake(parity_->mu, parity_->sessionApprovals, tab_id);
}

// The pool is created once, on first request, with the idle timeout above.
std::shared_ptr<agentchat::acp::ACPConnectionPool> App::acpPoolFor() {
  std::lock_guard lock(parity_->mu);
  if (!parity_->acpPool) {
    agentchat::acp::ACPPoolOptions opts;
    opts.IdleTTL = kACPPoolIdleTTL;
    parity_->acpPool = agentchat::acp::ACPConnectionPool::New(std::move(opts));
  }
  return parity_->acpPool;
}

// The pool is moved out under the lock and closed outside it, so closing agents never holds mu; a
// later acpPoolFor call would create a new pool.
void App::cleanupParityState() {
  std::shared_ptr<agentchat::acp::ACPConnectionPool> pool;
  {
    std::lock_guard lock(parity_->mu);
    pool = std::move(parity_->acpPool);
  }
  if (pool) pool->CloseAll();
}

}  // namespace kolu::app
