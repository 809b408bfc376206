// The agent side of the workbench: the base runner and orchestrator with their
// bridges, the runner of every turn, and the road of one prompt from the
// send (steer, slash command, queue or new turn) through the turn's task to
// its completion and clean-up.

#include <cstdlib>

#include "agentchat/acp/acp_provider.h"
#include "agentchat/computer/x11_backend.h"
#include "agentchat/context/errors.h"
#include "agentchat/context/rules.h"
#include "agentchat/engine/orchestrator.h"
#include "agentchat/providers/wire.h"
#include "agentchat/store/store.h"
#include "agentchat/store/task_journal.h"
#include "agentchat/tools/approval.h"
#include "agentchat/tools/permissions.h"
#include "agentchat/tools/questions.h"
#include "agentchat/tools/runner.h"
#include "agentchat/tools/terminal_bridge.h"
#include "agentchat/tools/trust.h"
#include "agentchat/tools/worktree.h"
#include "app/agent/agent_area.h"
#include "app/agent/mcp.h"
#include "app/agent/pane_view.h"
#include "app/agent/state.h"
#include "app/agent/turn_context.h"
#include "app/paths.h"
#include "app/shell/shell_area.h"
#include "base/look_path.h"
#include "base/text.h"
#include "explorer/problems.h"
#include "i18n/i18n.h"
#include "perf/gosafe.h"
#include "terminal/manager.h"
#include "ui/agentchat/state.h"
#include "ui/shell/state.h"
#include "workspace/manager.h"
#include "workspace/split.h"

namespace kolu::app {

namespace {

// Returns an empty string when HOME is unset, and DiscoverSkills then receives that empty home.
std::string UserHomeDir() {
  const char* h = std::getenv("HOME");
  return h ? std::string(h) : std::string();
}

// The terminal the user is looking at: the focused pane's active tab when it
// is a terminal, else the first terminal tab of the selected workspace.
std::string FocusedTerminal(workspace::Manager* workspaces) {
  // With no manager, or no selected workspace, there is no terminal to offer.
  if (!workspaces) return {};
  auto ws = workspaces->Selected();
  if (!ws) return {};
  auto panes = workspace::AllPanes(ws->RootSplit.get());
  // First pass: only the focused pane counts, and only if its active surface is a terminal. A
  // focused editor tab falls through to the second pass.
  for (const model::Pane* p : panes) {
    if (p->ID != ws->FocusedPaneID) continue;
    for (const auto& s : p->Surfaces)
      if (s.ID == p->ActiveSurfaceID && s.Kind == "terminal") return s.ID;
  }
  // Second pass: the first terminal surface in AllPanes order wins, even in a pane that is not
  // focused.
  for (const model::Pane* p : panes)
    for (const auto& s : p->Surfaces)
      if (s.Kind == "terminal") return s.ID;
  // Empty means the selected workspace holds no terminal surface at all.
  return {};
}

// The warning shown for an exhausted quota.
std::string QuotaWarning(const agentchat::providers::QuotaExceededError& q) {
  // Order of choice: the Chinese message for zh-Hans or zh-Hant when it is not blank, then the
  // provider's message, then the localized fallback. For example, locale "zh-Hant" with a blank
  // MessageZh and a Message of " limit " gives "limit".
  const std::string locale = i18n::CurrentLocale();
  if ((locale == "zh-Hans" || locale == "zh-Hant") && !base::IsBlank(q.MessageZh))
    return base::TrimSpaceCopy(q.MessageZh);
  if (!base::IsBlank(q.Message)) return base::TrimSpaceCopy(q.Message);
  return base::TrimSpaceCopy(i18n::T("chat.quota.exceeded"));
}

}  // namespace

// Everything a turn's task needs, gathered on the UI thread at its start.
struct AgentArea::TurnStart {
  std::string tab;
  std::string prompt;
  std::string mode;
  bool deep_think = false;
  std::vector<agentchat::providers::ContentPart> images;
  std::shared_ptr<agentchat::providers::StreamProvider> provider;
  // Shared with the turns_ entry for this tab, so a cancel from the UI thread reaches the running
  // task's stop_token.
  std::shared_ptr<std::stop_source> stop;
  // True when the pane's provider key is blank, "official" or the other fixed name tested in
  // StartAgentTurn.
  bool official = false;
  std::string workspace_id;
  std::string model;
  std::string root;
  bool confirm_dangerous = false;
  bool prekeep_lint = true;
  bool auto_verify = false;
  agentchat::context::ComboRouterConfig combo;
  agentchat::context::OperatorView view;
  std::string active_file;
  // From NextTurnSeq. EndAgentTurnTask compares it with IsCurrentTurnSeq to tell whether a newer
  // turn of the same tab has taken over.
  uint64_t seq = 0;
  bool include_active_file = false;
  // Empty when there is no task journal or BeginRun failed. The journal is then never finished or
  // failed for this turn.
  std::string run_id;
};

// ---------------------------------------------------------------------------
// Small helpers

void AgentArea::AppendExecutionLog(const std::string& line) {
  // Without a UI the line is dropped.
  if (!agent_ui_) return;
  auto& logs = agent_ui_->ExecutionLogs;
  logs.push_back(line);
  // Keeps only the newest kExecutionLogKeep lines. Pushing one past the limit erases exactly the
  // oldest line.
  if (logs.size() > kExecutionLogKeep) logs.erase(logs.begin(), logs.end() - kExecutionLogKeep);
}

// The UI's active tab wins. Otherwise the front of agent_tabs_ is used, which is the most recently
// created tab because CreateAgentTab inserts at the front. The result is empty when neither
// exists.
std::string AgentArea::ActiveAgentTab() const {
  if (agent_ui_ && !agent_ui_->ActiveTabID.empty()) return agent_ui_->ActiveTabID;
  std::lock_guard lock(mu_);
  return agent_tabs_.empty() ? std::string() : agent_tabs_.front();
}

AgentArea::ProviderRequest AgentArea::GetProviderRequest(const std::string& tab) const {
  ProviderRequest r;
  r.provider = agent_ui_ ? agent_ui_->ProviderName : std::string();
  r.model = agent_ui_ ? agent_ui_->ModelID : std::string();
  // A blank or absent UI model falls back to the configured default model.
  if (base::IsBlank(r.model)) r.model = core_.settings.Get().Agent.DefaultModel;
  r.tab = tab;
  r.root = CurrentAgentRoot();
  r.agent = core_.settings.Get().Agent;
  return r;
}

// Covers the gap while provider resolution runs off the UI thread and turns_ has no entry yet. In
// that gap, AgentTurnRunning and RunningTurnCount still see the tab as busy.
void AgentArea::MarkSendPending(const std::string& tab, bool pending) {
  std::lock_guard lock(mu_);
  if (pending) {
    send_pending_.insert(tab);
  } else {
    send_pending_.erase(tab);
  }
}

// With a UI, the pane's IsStreaming flag decides, whatever tab is passed. Headless, the turn
// bookkeeping (AgentTurnRunning) decides.
bool AgentArea::AgentStreaming(const std::string& tab) const {
  if (agent_ui_) return agent_ui_->IsStreaming;
  return AgentTurnRunning(tab);
}

// The selected workspace's root when it is not blank, else the last root in core_.roots.
std::string AgentArea::CurrentAgentRoot() const {
  if (auto sel = core_.workspaces.Selected(); sel && !base::IsBlank(sel->RootPath)) return sel->RootPath;
  return core_.roots.Last();
}

bool AgentArea::AgentTurnRunning(const std::string& tab_id) const {
  std::lock_guard lock(mu_);
  return turns_.contains(tab_id) || send_pending_.contains(tab_id);
}

// A tab that is both pending and running is counted once. For example, turns_ {a} with
// send_pending_ {a, b} gives 2.
size_t AgentArea::RunningTurnCount() const {
  std::lock_guard lock(mu_);
  size_t n = turns_.size();
  for (const auto& tab : send_pending_) n += turns_.contains(tab) ? 0 : 1;
  return n;
}

std::string AgentArea::CreateAgentTab(const std::string& mode) {
  // Returns an empty id when there is no store or Create fails. Callers such as HandleAgentSend
  // then stop.
  if (!core_.agent_store) return {};
  // "default" is the workspace id used when no workspace is selected.
  std::string ws = "default";
  if (auto sel = core_.workspaces.Selected()) ws = sel->ID;
  auto conv = core_.agent_store->Create(ws, mode.empty() ? core_.settings.Get().Agent.DefaultMode : mode);
  if (!conv) return {};
  {
    std::lock_guard lock(mu_);
    // Inserted at the front so ActiveAgentTab's fallback picks the newest tab.
    agent_tabs_.insert(agent_tabs_.begin(), conv->ID);
  }
  if (agent_ui_) {
    // The new tab shows at once, empty, not the old transcript until a prompt is sent.
    agent_ui_->ActiveTabID = conv->ID;
    SyncAgentTabsForWorkspace(ws);
    SyncConversationIntoPane(conv->ID);
    core_.ui.Invalidate();
  }
  return conv->ID;
}

// ---------------------------------------------------------------------------
// Wiring at start-up

void AgentArea::WireAgent() {
  // The shared gate. ResolveApprovalScoped tries it after every per-turn and session gate.
  approvals_ = std::make_shared<agentchat::ApprovalGate>();
  approvals_->SetOnPending([this](const agentchat::ApprovalRequest& r) { RecordPendingApproval(r); });
  if (core_.agent_store)
    core_.agent_store->SetMaxCheckpoints(static_cast<int>(core_.settings.Get().Agent.MaxCheckpoints));
  const std::string mode =
      agent_ui_ && !agent_ui_->Mode.empty() ? agent_ui_->Mode : core_.settings.Get().Agent.DefaultMode;
  // The base runner and orchestrator act as templates. RunAgentTurnTask builds a fresh runner and
  // orchestrator per turn, copying shared fields from orchestrator_.
  agent_runner_ = agentchat::NewRunner(core_.roots.Last(), mode);
  agent_runner_->Approvals = approvals_;
  agent_runner_->ProcessGroups = agent_tool_groups_;
  agent_runner_->Checkpoints = core_.agent_store;
  agent_runner_->ConfirmDangerous = core_.settings.Get().Agent.ConfirmDangerousTool;

  orchestrator_ = std::make_unique<agentchat::engine::Orchestrator>();
  orchestrator_->Store = core_.agent_store;
  orchestrator_->Runner = agent_runner_;
  orchestrator_->Security = agent_runner_->Security.get();
  orchestrator_->Bus = &core_.bus;
  orchestrator_->Workspace = core_.roots.Last();
  orchestrator_->Trust = core_.trust;
  orchestrator_->Look = [](std::string_view name) { return base::LookPath(std::string(name)); };
  // Called from turn task threads. The snapshot is copied into the UI closure so it outlives the
  // caller's reference.
  orchestrator_->OnUpdate = [this](const agentchat::engine::TurnSnapshot& snap) {
    core_.ui.RunOnUI([this, copy = snap] {
      if (applyTurnSnapshot) {
        applyTurnSnapshot(copy);
      } else {
        // Without the applyTurnSnapshot hook, snapshots only advance the task journal.
        CheckpointJournalTurn(copy);
      }
    });
  };
  PrepareAgentBridges();
}

// Re-points the base runner at the current root, mode and active tab. The closures below capture
// the tab by value, so a later tab switch needs another call.
void AgentArea::PrepareAgentBridges() {
  if (!agent_runner_) return;
  const std::string tab = ActiveAgentTab();
  agent_runner_->SetRoot(core_.roots.Last());
  if (agent_ui_ && !agent_ui_->Mode.empty()) agent_runner_->SetMode(agent_ui_->Mode);
  agent_runner_->Checkpoints = core_.agent_store;
  agent_runner_->ConversationID = tab;
  agent_runner_->ConfirmDangerous = core_.settings.Get().Agent.ConfirmDangerousTool;
  // The focused terminal is resolved at each use through the lambda, not fixed when the bridge is
  // built.
  agent_runner_->Terminal = std::make_shared<agentchat::TerminalManagerBridge>(
      &core_.terminals, [ws = &core_.workspaces] { return FocusedTerminal(ws); });
  agent_runner_->Browser = deps_.browser;
  agent_runner_->LSP = deps_.lsp;
  agent_runner_->Debug = deps_.debug;
  agent_runner_->DebugIngest = deps_.debug_ingest;
  agent_runner_->OnCheckpoint = [this](const agentchat::Checkpoint& cp) {
    RecordTurnCheckpoint(cp.ConversationID, cp);
  };
  agent_runner_->OnChange = [this, tab](const agentchat::FileChange& c) { NoteAgentFileChange(tab, c); };
  auto questions = QuestionGateFor(tab);
  questions->SetOnPending([this, tab](const agentchat::UserQuestionRequest& q) {
    PresentPendingQuestion(tab, q.ID, q.Question, q.Options);
  });
  agent_runner_->AskUser = [questions](std::stop_token stop, const std::string& q, const std::vector<std::string>& o) {
    return questions->Ask(std::move(stop), q, o);
  };
  if (orchestrator_) {
    orchestrator_->Runner = agent_runner_;
    orchestrator_->Workspace = core_.roots.Last();
    orchestrator_->Store = core_.agent_store;
  }
}

// The stop sources are copied under mu_ and stopped outside it, so the stop callbacks that
// request_stop runs in this thread never run while mu_ is held. The entries stay in turns_; each
// task's EndAgentTurnTask removes its own.
void AgentArea::CloseAgentWiring() {
  // Every running turn ends: its task may wait on an approval or a question.
  std::vector<std::shared_ptr<std::stop_source>> stops;
  {
    std::lock_guard lock(mu_);
    for (auto& [tab, stop] : turns_) stops.push_back(stop);
  }
  for (auto& s : stops) s->request_stop();
  CleanupParityState();
}

// ---------------------------------------------------------------------------
// The runner of one turn

std::pair<std::shared_ptr<agentchat::Runner>, std::shared_ptr<agentchat::ApprovalGate>> AgentArea::NewTurnRunner(
    const std::string& tab, const std::string& root, const std::string& mode, bool confirm_dangerous) {
  // One gate per tab (session), re-registered in turn_approvals_ so ResolveApprovalScoped can
  // reach it while the turn runs.
  auto gate = SessionApprovalGateFor(tab);
  gate->SetOnPending([this](const agentchat::ApprovalRequest& r) { RecordPendingApproval(r); });
  {
    std::lock_guard lock(mu_);
    turn_approvals_[tab] = gate;
  }
  auto questions = QuestionGateFor(tab);
  questions->SetOnPending([this, tab](const agentchat::UserQuestionRequest& q) {
    PresentPendingQuestion(tab, q.ID, q.Question, q.Options);
  });

  // Called under turn_mu_ from RunAgentTurnTask, which also serializes the lazy creation of
  // computer_ below.
  std::shared_ptr<agentchat::Runner> runner = agentchat::NewRunner(root, mode);
  // The repository's allow lists count only in a workspace the user trusts;
  // its deny lists hold everywhere.
  const bool trusted = !root.empty() && core_.trust != nullptr && core_.trust->Allow(root);
  auto [perms, load_err] = agentchat::LoadProjectPermissions(root, trusted);
  (void)load_err;  // a file that cannot be read leaves the lists it returned
  gate->SetProjectPermissions(perms, trusted);

  runner->Approvals = gate;
  runner->OwnFolders = OwnFolders(core_.data_dir);
  runner->ProcessGroups = agent_tool_groups_;
  runner->Checkpoints = core_.agent_store;
  runner->ConversationID = tab;
  runner->ConfirmDangerous = confirm_dangerous;
  // One desktop backend is created on first use and shared by every later turn runner.
  if (!computer_) computer_ = agentchat::computer::NewDesktopBackend();
  runner->Computer = computer_;
  runner->Terminal = std::make_shared<agentchat::TerminalManagerBridge>(
      &core_.terminals, [ws = &core_.workspaces] { return FocusedTerminal(ws); });
  runner->Browser = deps_.browser;
  runner->LSP = deps_.lsp;
  runner->Debug = deps_.debug;
  runner->DebugIngest = deps_.debug_ingest;
  runner->AskUser = [questions](std::stop_token stop, const std::string& q, const std::vector<std::string>& o) {
    return questions->Ask(std::move(stop), q, o);
  };
  // Skills come from the root and the home folder. An unset HOME passes an empty home.
  runner->Skills = agentchat::context::DiscoverSkills(root, UserHomeDir());
  runner->OnCheckpoint = [this, tab](const agentchat::Checkpoint& cp) { RecordTurnCheckpoint(tab, cp); };
  // Each write joins the tab's review record and its message's inline diffs as it happens.
  runner->OnChange = [this, tab](const agentchat::FileChange& c) { NoteAgentFileChange(tab, c); };

  // The recent output of a running command shows on its tool row. The
  // runner names the row; the message holding it is looked up once.
  struct LiveRows {
    std::mutex mu;
    // Maps a tool row id to the id of the message holding it, so the transcript is scanned once
    // per row.
    std::map<std::string, std::string> message_of;
  };
  auto rows = std::make_shared<LiveRows>();
  // Runs for each live output update. A cache miss scans messages newest first and stops at the
  // first message whose ToolEvents hold the row. If the row is not stored yet, nothing is cached,
  // so the next update retries the scan.
  runner->OnToolLive = [store = core_.agent_store, tab, rows](const std::string& row, const std::string& tail) {
    if (!store || row.empty()) return;
    std::string msg;
    {
      std::lock_guard lock(rows->mu);
      if (auto it = rows->message_of.find(row); it != rows->message_of.end()) msg = it->second;
    }
    if (msg.empty()) {
      auto messages = store->Messages(tab);
      if (!messages) return;
      for (auto m = messages->rbegin(); m != messages->rend() && msg.empty(); ++m)
        for (const auto& t : m->ToolEvents)
          if (t.ID == row) msg = m->ID;
      if (msg.empty()) return;
      std::lock_guard lock(rows->mu);
      rows->message_of[row] = msg;
    }
    store->UpdateToolLive(tab, msg, row, tail);
  };
  return {runner, gate};
}

// ---------------------------------------------------------------------------
// Notices from the agent's tasks

void AgentArea::RecordPendingApproval(const agentchat::ApprovalRequest& request) {
  // The request has no owner tab, so DropOwner never removes it. The log line is posted to the UI
  // thread because this may run on a task thread.
  approval_table_.Record(request);
  core_.ui.RunOnUI([this, tool = request.ToolName] { AppendExecutionLog(i18n::T("chat.approvalWait") + " " + tool); });
}

void AgentArea::RecordPendingApprovalFor(const std::string& tab, const agentchat::ApprovalRequest& request) {
  // Recording the tab as owner lets DropOwner(tab) discard the request when that tab's turn ends
  // or is cancelled.
  approval_table_.Record(request, tab);
  core_.ui.RunOnUI([this, tool = request.ToolName] { AppendExecutionLog(i18n::T("chat.approvalWait") + " " + tool); });
}

std::string AgentArea::LastPendingApproval() const { return approval_table_.Lookup(kLastApprovalKey); }

bool AgentArea::HasPendingApprovals() const { return approval_table_.HasPending(); }

void AgentArea::ForgetPendingApproval(const std::string& request_id) { (void)approval_table_.Take(request_id); }

void AgentArea::RecordTurnCheckpoint(const std::string& tab_id, const agentchat::Checkpoint& checkpoint) {
  // A checkpoint without an id is ignored. An empty tab id updates only the global
  // last_checkpoint_.
  if (checkpoint.ID.empty()) return;
  std::lock_guard lock(mu_);
  last_checkpoint_ = checkpoint.ID;
  if (!tab_id.empty()) last_checkpoints_[tab_id] = checkpoint.ID;
}

void AgentArea::PresentPendingQuestion(const std::string& tab_id, const std::string& id, const std::string& question,
                                       const std::vector<std::string>& options) {
  ui::agentchat::QuestionCard card{id, question, options};
  {
    // The card is kept in the tab's saved state so it can be shown again after a tab switch.
    // ResolveQuestion clears it by id.
    std::lock_guard lock(parity_->mu);
    parity_->tabs[tab_id].PendingQuestion = card;
  }
  core_.ui.RunOnUI([this, tab_id, card] {
    if (!agent_ui_) return;
    // Shown at once only for the active tab, or when no tab id was given.
    if (tab_id.empty() || tab_id == agent_ui_->ActiveTabID)
      agent_ui_->PendingQuestion = std::make_shared<ui::agentchat::QuestionCard>(card);
  });
}

// ---------------------------------------------------------------------------
// Sending

void AgentArea::HandleAgentSend(const std::string& text_in, const std::string& mode, bool deep_think,
                                const std::vector<ui::agentchat::Attachment>& attachments) {
  // Order of handling: steer ("!" while streaming), slash command, queue while streaming,
  // otherwise a new turn.
  const std::string text = base::TrimSpaceCopy(text_in);
  // Whitespace-only text with no attachments is ignored, as is any send without a store.
  if ((text.empty() && attachments.empty()) || !core_.agent_store) return;
  std::string tab = ActiveAgentTab();
  if (tab.empty()) {
    tab = CreateAgentTab(mode);
    if (tab.empty()) return;
  }
  if (agent_ui_ && agent_ui_->ActiveTabID.empty()) agent_ui_->ActiveTabID = tab;
  const bool streaming = AgentStreaming(tab);
  // Steering: "!" while a reply streams goes to the running turn.
  if (streaming && text.starts_with("!")) {
    const std::string rest = base::TrimSpaceCopy(std::string_view(text).substr(1));
    if (!rest.empty()) {
      SteerActiveTurn(tab, rest);
      if (agent_ui_) agent_ui_->ComposerText.clear();
      return;
    }
  }
  // Slash commands are tried before queueing, so one sent while streaming runs now instead of
  // waiting.
  if (!text.empty() && handleSlash && handleSlash(text, mode)) return;
  if (streaming) {
    // Queued attachments keep only path and name. They are resolved when the queued prompt runs
    // after the current turn.
    std::vector<agentchat::Attachment> queued;
    for (const auto& a : attachments) queued.push_back({a.Path, a.Name});
    (void)core_.agent_store->EnqueueWithAttachments(tab, text, queued);
    if (agent_ui_) agent_ui_->ComposerText.clear();
    if (syncConversationUI) syncConversationUI(tab);
    core_.ui.Invalidate();
    return;
  }
  if (agent_ui_) {
    agent_ui_->Mode = mode;
    agent_ui_->DeepThink = deep_think;
    agent_ui_->ComposerText.clear();
    // Warnings and delivery state from the previous turn are cleared before a new one starts.
    agent_ui_->QuotaWarning.clear();
    agent_ui_->QuotaWarningKind.clear();
    agent_ui_->Delivery.reset();
  }
  (void)core_.agent_store->SetMode(tab, mode);

  ProviderRequest preq = GetProviderRequest(tab);
  // ACP is detected by a case-insensitive "acp" substring in the pane's provider name.
  const bool acp = agent_ui_ && base::ToLowerASCII(agent_ui_->ProviderName).find("acp") != std::string::npos;
  // Off the UI thread when attachments need resolving or an ACP provider must start. Headless
  // sends always take the synchronous path, and ProviderFor serves them even for ACP.
  if (!core_.headless && (acp || !attachments.empty())) {
    // Streaming and the pending mark are set first, so a second send during resolution is queued
    // rather than starting a parallel turn.
    if (agent_ui_) agent_ui_->IsStreaming = true;
    MarkSendPending(tab, true);
    perf::GoSafe(core_.tasks, "agent.resolve", nullptr, [this, tab, text, mode, deep_think, attachments, acp, preq] {
      std::string prompt = text;
      std::vector<agentchat::providers::ContentPart> images;
      if (resolveSendAttachments) std::tie(prompt, images) = resolveSendAttachments(text, attachments);
      std::string why;
      std::shared_ptr<agentchat::providers::StreamProvider> provider =
          acp ? AcpProviderFor(std::stop_token{}, preq) : ProviderFor(preq, &why);
      // Both the pending mark's removal and StartAgentTurn's turns_ entry happen in this one
      // UI-thread closure, so UI code never sees the tab idle between them.
      core_.ui.Post([this, tab, prompt, mode, deep_think, images = std::move(images), provider, why]() mutable {
        MarkSendPending(tab, false);
        if (!provider) {
          MissingKeyOutcome(tab, prompt, why);
          if (agent_ui_) agent_ui_->IsStreaming = false;
          return;
        }
        StartAgentTurn(tab, prompt, mode, deep_think, std::move(images), provider);
      });
    });
    return;
  }
  std::string prompt = text;
  std::vector<agentchat::providers::ContentPart> images;
  // The attachment hook is skipped when nothing is attached, keeping the prompt as typed.
  if (resolveSendAttachments && !attachments.empty())
    std::tie(prompt, images) = resolveSendAttachments(text, attachments);
  std::string why;
  auto provider = ProviderFor(preq, &why);
  if (!provider) {
    MissingKeyOutcome(tab, prompt, why);
    return;
  }
  if (agent_ui_) agent_ui_->IsStreaming = true;
  StartAgentTurn(tab, prompt, mode, deep_think, std::move(images), provider);
}

// An empty reason shows the generic missing-key text with kind "missing_key". A non-empty reason
// is shown verbatim with an empty kind.
void AgentArea::MissingKeyOutcome(const std::string& tab, const std::string& prompt, const std::string& why) {
  // A refusal (a key that would travel in the clear) is shown as it is.
  const std::string text = why.empty() ? i18n::T("chat.missingKey") : why;
  if (agent_ui_) {
    agent_ui_->QuotaWarning = text;
    agent_ui_->QuotaWarningKind = why.empty() ? "missing_key" : "";
  }
  FailAgentPrompt(tab, prompt, text);
}

void AgentArea::FailAgentPrompt(const std::string& tab, const std::string& prompt, const std::string& text) {
  // Without the hook, the store records the prompt as a complete user message and the failure as a
  // failed assistant message.
  if (failAgentLocal) {
    failAgentLocal(tab, prompt, text);
  } else if (core_.agent_store) {
    (void)core_.agent_store->AppendMessage(tab, "user", prompt, "complete");
    (void)core_.agent_store->AppendMessage(tab, "assistant", text, "failed");
  }
  if (agent_ui_) agent_ui_->IsStreaming = false;
  if (syncConversationUI) syncConversationUI(tab);
}

void AgentArea::StartAgentTurn(const std::string& tab, const std::string& prompt, const std::string& mode,
                               bool deep_think, std::vector<agentchat::providers::ContentPart> images,
                               std::shared_ptr<agentchat::providers::StreamProvider> provider) {
  auto start = std::make_shared<TurnStart>();
  start->tab = tab;
  start->prompt = prompt;
  start->mode = mode;
  start->deep_think = deep_think;
  start->images = std::move(images);
  start->provider = std::move(provider);
  start->stop = std::make_shared<std::stop_source>();
  {
    std::lock_guard lock(mu_);
    // A turn already running in this tab is stopped and replaced. Its task still runs to its end,
    // and EndAgentTurnTask's checks keep it from removing the new entry.
    if (auto it = turns_.find(tab); it != turns_.end()) it->second->request_stop();
    turns_[tab] = start->stop;
  }
  const std::string pane_provider = agent_ui_ ? agent_ui_->ProviderName : core_.settings.Get().Agent.DefaultProvider;
  const std::string provider_key = base::ToLowerASCII(base::TrimSpace(pane_provider));
  // The provider key is lower-cased and trimmed first, so " Official " also counts as official.
  start->official = provider_key.empty() || provider_key == "official" || provider_key == "brisel";
  start->workspace_id = core_.shell.ActiveWorkspaceID;
  if (start->workspace_id.empty()) {
    if (auto sel = core_.workspaces.Selected()) start->workspace_id = sel->ID;
  }
  start->model = GetProviderRequest(tab).model;
  // A blank model is sent as "auto".
  if (base::IsBlank(start->model)) start->model = "auto";
  // The settings as they are now: a change in the Settings window applies to the next turn.
  start->confirm_dangerous = core_.settings.Get().Agent.ConfirmDangerousTool;
  // The base runner follows the same setting, so the next PrepareAgentBridges-driven use agrees
  // with this turn.
  if (agent_runner_) agent_runner_->ConfirmDangerous = start->confirm_dangerous;
  start->prekeep_lint = core_.settings.Get().Agent.PreKeepLintEnabled;
  start->auto_verify = core_.settings.Get().Agent.AutoVerifyEnabled;
  if (agent_ui_) {
    start->combo.MainModel = agent_ui_->ComboMainModel;
    start->combo.LightModel = agent_ui_->ComboLightModel;
    start->combo.PlanModel = agent_ui_->ComboPlanModel;
    start->combo.ReviewModel = agent_ui_->ComboReviewModel;
  }
  start->root = CurrentAgentRoot();
  if (auto ws = core_.workspaces.Selected()) {
    // The operator view is captured only when the snapshot setting is on. Otherwise it stays
    // default-constructed.
    if (core_.settings.Get().Agent.OperatorViewSnapshot) start->view = OperatorViewOf(*ws);
    start->active_file = ActiveFileOf(*ws, start->root);
  }
  start->seq = NextTurnSeq(tab);
  {
    std::lock_guard lock(parity_->mu);
    start->include_active_file = parity_->includeActiveFile;
  }
  // The pane's toggle overrides the shared include-active-file setting for this turn only.
  if (agent_ui_ && agent_ui_->ActiveFileDisabled) start->include_active_file = false;
  if (core_.task_journal) {
    agentchat::TaskJournalEntry entry;
    entry.ConversationID = tab;
    entry.WorkspaceID = start->workspace_id;
    entry.Prompt = prompt;
    entry.Mode = mode;
    entry.ModelID = start->model;
    // For example, tab "c1", journal token "k" and seq 3 give "c1:k:3". The seq keeps each turn of
    // a tab distinct.
    entry.IdempotencyKey = tab + ":" + journal_key_token_ + ":" + std::to_string(start->seq);
    auto run = core_.task_journal->BeginRun(entry);
    // journal_runs_ is filled only for a run that began, so CheckpointJournalTurn skips tabs
    // without one.
    if (run.Ok()) {
      start->run_id = run.entry.RunID;
      std::lock_guard lock(mu_);
      journal_runs_[tab] = start->run_id;
    }
  }
  // Held until the task ends (EndAgentTurnTask), however it ends.
  core_.keep_running.Acquire("agent:" + tab);
  perf::GoSafe(core_.tasks, "agent.turn:" + tab, nullptr, [this, start] { RunAgentTurnTask(start); });
}

void AgentArea::RunAgentTurnTask(std::shared_ptr<TurnStart> start) {
  const std::stop_token stop = start->stop->get_token();
  Status result;
  // The destructor runs EndAgentTurnTask on every way out of this function, including the early
  // return and exceptions. It reads result through a pointer, so it sees the final value.
  struct EndOfTask {
    AgentArea* area;
    const TurnStart* start;
    const Status* result;
    ~EndOfTask() { area->EndAgentTurnTask(*start, *result); }
  } end_of_task{this, start.get(), &result};

  std::shared_ptr<agentchat::Runner> runner;
  {
    // turn_mu_ guards both the orchestrator_ check and the per-turn runner construction.
    std::unique_lock lock(turn_mu_);
    if (!orchestrator_) {
      lock.unlock();
      core_.ui.RunOnUI([this, start] { FailAgentPrompt(start->tab, start->prompt, i18n::T("chat.missingKey")); });
      return;
    }
    runner = NewTurnRunner(start->tab, start->root, start->mode, start->confirm_dangerous).first;
  }
  if (bindRuntimeMCP) bindRuntimeMCP(stop, *runner, start->root);

  // A fresh orchestrator per turn keeps Provider, Runner and Workspace apart for turns of
  // different tabs running at once. Only the shared fields are copied from the template.
  agentchat::engine::Orchestrator orch;
  orch.Store = orchestrator_->Store;
  orch.Bus = orchestrator_->Bus;
  orch.OnUpdate = orchestrator_->OnUpdate;
  orch.Look = orchestrator_->Look;
  orch.MaxIterations = orchestrator_->MaxIterations;
  orch.Facts = orchestrator_->Facts;
  orch.Playbooks = orchestrator_->Playbooks;
  orch.Rules = orchestrator_->Rules;
  // Prompts queued during this turn run after it with their attachments and slash commands.
  orch.OnQueuedSlash = orchestrator_->OnQueuedSlash;
  orch.ResolveQueuedAttachments = orchestrator_->ResolveQueuedAttachments;
  orch.Provider = start->provider;
  orch.Runner = runner;
  orch.Security = runner->Security.get();
  orch.Workspace = start->root;
  orch.Trust = core_.trust;
  // The subagent tool streams through the turn's own model (not through an external
  // agent, which runs its own tools); its isolated runs get worktrees of the repository.
  if (!std::dynamic_pointer_cast<agentchat::acp::ACPProvider>(start->provider)) {
    runner->SubagentProvider = start->provider;
    runner->SubagentModel = start->model;
  }
  // Worktrees for isolated subagent runs need a repository root. With no root, WorktreeCreate is
  // left unset.
  if (!start->root.empty())
    runner->WorktreeCreate = agentchat::MakeWorktreeCreate(start->root, core_.data_dir, core_.trust);
  orch.IncludeActiveFile = start->include_active_file;
  orch.PreKeepLintEnabled = start->prekeep_lint;
  orch.AutoVerifyEnabled = start->auto_verify;
  // The work tree's state as the turn starts: the context block and "@git".
  const RepoContext git = QueryRepoContext(stop, start->root);
  orch.GitSummary = git.Summary;
  orch.Operator = start->view;
  orch.Operator.GitBranch = git.Branch;
  orch.Operator.GitDirty = git.Dirty;
  // The workbench kinds read the live managers (each with its own lock) when the prompt names them.
  orch.ResolveDynamicMention = [this, stop, root = start->root, ws = start->workspace_id](std::string_view kind) {
    MentionSources sources;
    sources.Root = root;
    sources.HasGit = !root.empty();
    if (kind == "problems" && deps_.problems) {
      sources.ProblemGroups.emplace();
      for (const auto& group : deps_.problems->Groups()) {
        auto& out = sources.ProblemGroups->emplace_back();
        // Each diagnostic is flattened to path, line, column, severity and message, keeping the
        // grouping of the problems view.
        for (const auto& d : group.Items) out.push_back({d.Path, d.Line, d.Column, d.Severity, d.Message});
      }
    }
    if (kind == "plugins" && mcpServerList) {
      sources.Plugins.emplace();
      for (const auto& server : mcpServerList()) sources.Plugins->push_back(server.Name);
    }
    if (kind == "terminal")
      for (const auto& session : core_.terminals.List())
        sources.Terminals.push_back({session->ID, session->ReadScreenText()});
    if (kind == "chats" && core_.agent_store) {
      sources.Chats.emplace();
      for (const auto& c : core_.agent_store->ListByWorkspace(ws)) {
        // At most kMentionChats chats are listed, in ListByWorkspace order.
        if (sources.Chats->size() == kMentionChats) break;
        // The catalog holds no messages; a cold transcript is read for its count.
        const auto full = core_.agent_store->Get(c.ID);
        // A conversation that cannot be loaded is listed with 0 messages.
        sources.Chats->push_back({c.Title, c.Mode, static_cast<int>(full ? full->Messages.size() : 0)});
      }
    }
    return ResolveDynamicMention(stop, kind, sources);
  };
  // The excerpt is read once at turn start, not when the prompt is sent to the model.
  if (start->include_active_file && !start->active_file.empty()) {
    orch.ActiveFile = start->active_file;
    orch.ActiveExcerpt = CollectActiveEditorContext(start->active_file, "", start->root, nullptr).Excerpt;
  }
  // The same inbox SteerActiveTurn pushes to, so guidance typed mid-turn reaches this
  // orchestrator.
  orch.Steer = SteerInboxFor(start->tab);
  orch.ComboRouter = start->combo;
  orch.OnApprovalPending = [this, tab = start->tab](const agentchat::ApprovalRequest& r) {
    RecordPendingApprovalFor(tab, r);
  };
  // Converts the runner's recorded changes at the moment of the call, so each call sees the latest
  // writes.
  orch.FileChanges = [runner] {
    std::vector<agentchat::engine::FileChange> out;
    for (const auto& c : runner->FileChanges()) out.push_back({c.Path, c.Before, c.After});
    return out;
  };
  // Auto-verify runs its command as the agent's own command tool would,
  // through the same admission and approval.
  orch.RunCommand = [runner](std::stop_token s, std::string_view command) {
    return runner->ExecuteWithID(std::move(s), "auto_verify", "run_command",
                                 nlohmann::json{{"command", std::string(command)}}.dump());
  };

  agentchat::engine::TurnRequest req;
  req.Prompt = start->prompt;
  req.Model = start->model;
  req.Mode = start->mode;
  req.DeepThink = start->deep_think;
  req.Official = start->official;
  req.Images = start->images;
  // Blocks this task until the turn and any queued prompts it runs are over, or the stop token
  // fires.
  result = orch.RunTurn(stop, start->tab, std::move(req));
  // The result is copied into the closure because start and result outlive this frame only through
  // that copy and the shared pointer.
  core_.ui.RunOnUI([this, start, result] { CompleteAgentTurn(*start, result); });
}

void AgentArea::CompleteAgentTurn(const TurnStart& start, const Status& result) {
  // Any stop counts as a cancel, whether it came from CancelAgentTurnFor, CloseAgentWiring or a
  // newer turn of the same tab.
  const bool cancelled = start.stop->stop_requested();
  const bool active = agent_ui_ && agent_ui_->ActiveTabID == start.tab;
  std::optional<agentchat::providers::QuotaExceededError> quota;
  // Quota is checked only for failures the user did not cause by stopping.
  if (!result && !cancelled) quota = agentchat::providers::QuotaFromError(result.error());
  if (quota) {
    const std::string text = QuotaWarning(*quota);
    if (active) {
      agent_ui_->QuotaWarning = text;
      agent_ui_->QuotaWarningKind = "quota";
    }
    if (core_.agent_store) (void)core_.agent_store->FailTurn(start.tab, text);
  }
  // Every failure marks the interrupted reply. A stop gets the fixed "stopped" text, and other
  // errors get the user-facing formatting.
  if (!result && core_.agent_store)
    NoteInterruption(start.tab, cancelled ? i18n::T("chat.interrupt.stopped")
                                          : agentchat::context::FormatUserFacingError(result.error()));
  // The notification fires only for success while the chat is hidden.
  if (result && !core_.shell.AgentChatVisible && deps_.shell)
    deps_.shell->PushNotification(i18n::T("app.notify.agentDone"), start.prompt, start.workspace_id, "");
  // An inactive tab keeps the UI untouched. Headless, the sync hook still runs.
  if (active || !agent_ui_) {
    if (syncConversationUI) syncConversationUI(start.tab);
    if (active) ProjectConversationEnrichments(start.tab);  // inline diffs
    if (agent_ui_) {
      agent_ui_->IsStreaming = false;
      agent_ui_->SpeculativeDrafts.clear();
    }
  }
  if (!core_.shell.ActiveWorkspaceID.empty()) SyncAgentTabsForWorkspace(core_.shell.ActiveWorkspaceID);
  core_.ui.Invalidate();
}

// Looks only at the newest assistant message. The reason is recorded only if that message's state
// is "interrupted", and older messages are never examined.
void AgentArea::NoteInterruption(const std::string& tab, const std::string& reason) {
  if (!core_.agent_store) return;
  auto conv = core_.agent_store->Get(tab);
  if (!conv) return;
  for (auto m = conv->Messages.rbegin(); m != conv->Messages.rend(); ++m) {
    if (m->Role != "assistant") continue;
    if (m->State == "interrupted") {
      std::lock_guard lock(parity_->mu);
      parity_->interruptions[tab][m->ID] = reason;
    }
    return;
  }
}

// Runs on the task thread from EndOfTask. It releases the keep-running hold StartAgentTurn
// acquired under the same "agent:" + tab name.
void AgentArea::EndAgentTurnTask(const TurnStart& start, const Status& result) {
  core_.keep_running.Release("agent:" + start.tab);
  const bool current = IsCurrentTurnSeq(start.tab, start.seq);
  // What the turn still waited for can no longer be answered (a newer turn
  // of the tab keeps its own).
  if (current) (void)approval_table_.DropOwner(start.tab);
  if (current) {
    std::lock_guard lock(mu_);
    // The turns_ entry is erased only if it still holds this turn's stop source.
    // CancelAgentTurnFor may already have removed it.
    if (auto it = turns_.find(start.tab); it != turns_.end() && it->second == start.stop) turns_.erase(it);
    turn_approvals_.erase(start.tab);
    journal_runs_.erase(start.tab);
  }
  // A failure records its message, or "failed" when the message is empty. A success finishes the
  // run only if the turn is still current. A success after being superseded is recorded as
  // "cancelled".
  if (!start.run_id.empty() && core_.task_journal) {
    if (!result) {
      std::string text = result.error().Message();
      (void)core_.task_journal->FailRun(start.run_id, text.empty() ? "failed" : text);
    } else if (current) {
      (void)core_.task_journal->FinishRun(start.run_id);
    } else {
      (void)core_.task_journal->FailRun(start.run_id, "cancelled");
    }
  }
}

void AgentArea::CheckpointJournalTurn(const agentchat::engine::TurnSnapshot& snap) {
  if (!core_.task_journal || snap.ConversationID.empty()) return;
  std::string run;
  {
    std::lock_guard lock(mu_);
    auto it = journal_runs_.find(snap.ConversationID);
    // Only a tab whose run StartAgentTurn began and EndAgentTurnTask has not yet cleared is
    // checkpointed.
    if (it == journal_runs_.end()) return;
    run = it->second;
  }
  std::string last_tool = snap.ToolEvents.empty() ? std::string() : snap.ToolEvents.back().Name;
  // The partial text is the live streaming text. When that is empty, it is the newest non-empty
  // assistant message.
  std::string partial = snap.StreamingText;
  if (partial.empty()) {
    for (auto m = snap.Messages.rbegin(); m != snap.Messages.rend(); ++m)
      if (m->Role == "assistant" && !m->Content.empty()) {
        partial = m->Content;
        break;
      }
  }
  (void)core_.task_journal->CheckpointStep(run, static_cast<int64_t>(snap.ToolEvents.size()), last_tool, partial);
}

// ---------------------------------------------------------------------------
// Cancelling, steering, approvals and questions

void AgentArea::CancelAgentTurn() {
  // Cancels the active tab only. The streaming flag and question card are cleared even when no
  // turn was running.
  const std::string tab = ActiveAgentTab();
  CancelAgentTurnFor(tab);
  if (!tab.empty() && syncConversationUI) syncConversationUI(tab);
  if (agent_ui_) {
    agent_ui_->IsStreaming = false;
    agent_ui_->PendingQuestion.reset();
  }
}

void AgentArea::CancelAgentTurnFor(const std::string& tab) {
  if (tab.empty()) return;
  std::shared_ptr<std::stop_source> stop;
  {
    std::lock_guard lock(mu_);
    // The entry is removed before the stop, so AgentTurnRunning reports false at once.
    // EndAgentTurnTask's later erase then finds nothing to remove.
    if (auto it = turns_.find(tab); it != turns_.end()) {
      stop = it->second;
      turns_.erase(it);
    }
  }
  if (stop) stop->request_stop();
  (void)approval_table_.DropOwner(tab);
  if (core_.agent_store) (void)core_.agent_store->Cancel(tab);
}

void AgentArea::SteerActiveTurn(const std::string& tab, const std::string& text) {
  if (tab.empty() || base::IsBlank(text)) return;
  // With no turn running the guidance waits in the inbox for the next one, and says so.
  bool running = false;
  {
    std::lock_guard lock(mu_);
    running = turns_.contains(tab);
  }
  SteerInboxFor(tab)->Push(text);
  if (agent_ui_ && agent_ui_->ActiveTabID == tab)
    agent_ui_->ExecutionLogs.push_back((running ? "[steer] " : "[steer queued] ") + base::TrimSpaceCopy(text));
  if (!running) core_.notices.Toast("info", i18n::T("chat.steerQueued"), base::TrimSpaceCopy(text));
}

void AgentArea::InterruptAndSend(const std::string& text) {
  // The cancel clears IsStreaming, so the send below starts a new turn instead of being queued
  // behind the old one.
  CancelAgentTurn();
  if (agent_ui_) HandleAgentSend(text, agent_ui_->Mode, agent_ui_->DeepThink, {});
}

void AgentArea::EditAndResend(const std::string& message_id, const std::string& text_in) {
  const std::string text = base::TrimSpaceCopy(text_in);
  // Needs a non-empty text, a store and an active tab. Otherwise nothing is cancelled or rolled
  // back.
  if (text.empty() || !core_.agent_store || !agent_ui_ || agent_ui_->ActiveTabID.empty()) return;
  const std::string tab = agent_ui_->ActiveTabID;
  CancelAgentTurnFor(tab);
  // An empty message id resends without trimming the transcript. The list of restored paths is not
  // used here.
  if (!message_id.empty()) {
    std::vector<std::string> restored;
    (void)core_.agent_store->RollbackToMessage(tab, message_id, restored);
  }
  if (syncConversationUI) syncConversationUI(tab);
  HandleAgentSend(text, agent_ui_->Mode, agent_ui_->DeepThink, {});
}

bool AgentArea::ResolveApproval(const std::string& key, bool approve) {
  // A plain approve answers this request once, and a refusal uses the "deny" scope.
  return ResolveApprovalScoped(key, approve ? "once" : "deny");
}

// The key may be an alias, and Lookup maps it to the primary request id. Gates are tried in order:
// per-turn gates, then session gates, then the shared gate. The first gate that takes the primary
// id, or failing that the raw key, ends the search.
bool AgentArea::ResolveApprovalScoped(const std::string& key, const std::string& scope_in) {
  if (key.empty()) return false;
  const std::string found = approval_table_.Lookup(key);
  const std::string primary = found.empty() ? key : found;
  std::vector<std::shared_ptr<agentchat::ApprovalGate>> gates;
  std::shared_ptr<agentchat::ApprovalGate> shared;
  {
    std::lock_guard lock(mu_);
    for (auto& [tab, gate] : turn_approvals_) gates.push_back(gate);
    shared = approvals_;
  }
  {
    std::lock_guard lock(parity_->mu);
    for (auto& [tab, gate] : parity_->sessionApprovals) gates.push_back(gate);
  }
  // An empty scope means "once".
  const std::string scope = scope_in.empty() ? "once" : scope_in;
  if (shared) gates.push_back(shared);
  bool answered = false;
  for (auto& gate : gates) {
    if (gate && (gate->ResolveWithScope(primary, scope) || (primary != key && gate->ResolveWithScope(key, scope)))) {
      answered = true;
      break;
    }
  }
  // Answered or held by no gate: the request leaves the table under every key.
  if (!found.empty()) (void)approval_table_.Take(primary);
  return answered;
}

// Every saved card with this id is cleared before any gate is asked. Gates are tried in the order
// of the questions map, and the first that accepts the answer returns true.
bool AgentArea::ResolveQuestion(const std::string& id, const std::string& answer) {
  if (id.empty()) return false;
  std::vector<std::shared_ptr<agentchat::UserQuestionGate>> gates;
  {
    std::lock_guard lock(parity_->mu);
    for (auto& [tab, gate] : parity_->questions) gates.push_back(gate);
    for (auto& [tab, saved] : parity_->tabs)
      if (saved.PendingQuestion && saved.PendingQuestion->ID == id) saved.PendingQuestion.reset();
  }
  for (auto& gate : gates)
    if (gate && gate->Answer(id, answer)) return true;
  return false;
}

}  // namespace kolu::app
