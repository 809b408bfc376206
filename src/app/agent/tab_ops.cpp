// What the user does to a chat tab or its messages: delete (closing a tab
// deletes it), rename, fork, pin, export as Markdown, clear the transcript,
// regenerate or retry an answer, rewind to a message, edit or delete a queued
// prompt, and attach a file to the composer. UI thread; the conversations
// live in the store, and a store failure leaves everything as it was.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "agentchat/acp/acp_pool.h"
#include "agentchat/engine/record.h"
#include "agentchat/store/store.h"
#include "agentchat/tools/approval.h"
#include "agentchat/tools/questions.h"
#include "app/agent/agent_area.h"
#include "app/agent/file_changes.h"
#include "app/agent/state.h"
#include "atomicfile/atomicfile.h"
#include "base/look_path.h"
#include "base/text.h"
#include "i18n/i18n.h"
#include "perf/gosafe.h"
#include "procutil/run.h"
#include "ui/agentchat/state.h"
#include "workspace/manager.h"

namespace kolu::app {

namespace fs = std::filesystem;

namespace {
// An ACP agent gets this long to let go of a deleted conversation.
constexpr auto kACPReleaseTimeout = std::chrono::seconds(10);

std::string SelectedWorkspace(workspace::Manager& workspaces) {
  auto sel = workspaces.Selected();
  return sel ? sel->ID : std::string();
}

// The desktop's file chooser (zenity, else kdialog) for one file; none when neither is installed.
std::optional<procutil::Options> FileChooser(const std::string& title) {
  procutil::Options o;
  if (auto zenity = base::LookPath("zenity")) {
    o.Path = *zenity;
    o.Args = {"--file-selection", "--title=" + title};
  } else if (auto kdialog = base::LookPath("kdialog")) {
    o.Path = *kdialog;
    o.Args = {"--title", title, "--getopenfilename", "."};
  } else {
    return std::nullopt;
  }
  o.MaxOutputBytes = 64 * 1024;
  return o;
}

// The store's Markdown, followed by the run record of the last message when
// that message ran tools or the record holds a plan.
std::string ExportText(const std::string& rendered, const agentchat::Conversation& conv) {
  if (conv.Messages.empty()) return rendered;
  const agentchat::Message& last = conv.Messages.back();
  const std::string artifact = agentchat::engine::FormatRichMarkdownArtifact(conv, last);
  if (artifact.empty() || (last.ToolEvents.empty() && artifact.find("## Plan") == std::string::npos)) return rendered;
  return rendered + "\n\n" + artifact;
}
}  // namespace

void AgentArea::DeleteAgentTab(const std::string& tab_id) {
  if (tab_id.empty()) return;
  std::shared_ptr<std::stop_source> turn;
  {
    std::lock_guard lock(mu_);
    if (auto it = turns_.find(tab_id); it != turns_.end()) {
      turn = it->second;
      turns_.erase(it);
    }
    last_checkpoints_.erase(tab_id);
    agent_file_changes_.erase(tab_id);
  }
  std::shared_ptr<agentchat::acp::ACPConnectionPool> pool;
  {
    std::lock_guard lock(parity_->mu);
    parity_->tabs.erase(tab_id);
    parity_->steers.erase(tab_id);
    parity_->questions.erase(tab_id);
    parity_->sessionApprovals.erase(tab_id);
    parity_->msgChanges.erase(tab_id);
    // The pane's panels belong to no tab now: a switch must not save them under the deleted one.
    if (parity_->activeTabSynced == tab_id) parity_->activeTabSynced.clear();
    pool = parity_->acpPool;
  }
  if (turn) turn->request_stop();
  (void)approval_table_.DropOwner(tab_id);
  // No pool yet: no ACP agent ever held the conversation.
  if (pool)
    perf::GoSafe(core_.tasks, "agent.acp-release", nullptr, [pool, tab_id] {
      pool->ReleaseConversation(agentchat::acp::CallContext::WithTimeout(kACPReleaseTimeout), tab_id);
    });
  if (core_.agent_store) (void)core_.agent_store->Delete(tab_id);
  SyncAgentTabsForWorkspace(SelectedWorkspace(core_.workspaces));
  if (agent_ui_ && !agent_ui_->ActiveTabID.empty()) {
    RestoreTabUIState(agent_ui_->ActiveTabID);
    ProjectConversationEnrichments(agent_ui_->ActiveTabID);
  }
}

void AgentArea::RenameAgentTab(const std::string& tab_id, const std::string& title) {
  if (!core_.agent_store) return;
  (void)core_.agent_store->Rename(tab_id, title);  // a blank title is refused there
  SyncAgentTabsForWorkspace(SelectedWorkspace(core_.workspaces));
}

void AgentArea::ForkAgentTab(const std::string& tab_id) {
  if (!core_.agent_store) return;
  if (agent_ui_) SaveTabUIState(agent_ui_->ActiveTabID);
  auto copy = core_.agent_store->Fork(tab_id);
  if (!copy) return;
  SyncAgentTabsForWorkspace(SelectedWorkspace(core_.workspaces));
  if (!agent_ui_) return;
  agent_ui_->ActiveTabID = copy->ID;
  RestoreTabUIState(copy->ID);
  if (syncConversationUI) syncConversationUI(copy->ID);
}

void AgentArea::PinAgentTab(const std::string& tab_id) {
  if (!core_.agent_store) return;
  auto conv = core_.agent_store->Get(tab_id);
  if (!conv) return;
  (void)core_.agent_store->SetPinned(tab_id, !conv->Pinned);
  SyncAgentTabsForWorkspace(SelectedWorkspace(core_.workspaces));
}

void AgentArea::ExportAgentMarkdown(const std::string& conversation_id) {
  if (!core_.agent_store) return;
  const std::string id = !conversation_id.empty() ? conversation_id : agent_ui_ ? agent_ui_->ActiveTabID : "";
  auto rendered = core_.agent_store->ExportMarkdown(id);
  if (!rendered) return;
  std::string text = *rendered;
  if (auto conv = core_.agent_store->Get(id)) text = ExportText(text, *conv);
  const fs::path folder = fs::path(core_.data_dir) / "exports";
  const std::string name = id + ".md";
  std::error_code ec;
  // A transcript is as private as the data folder it comes from.
  fs::create_directories(folder, ec);
  ::chmod(folder.c_str(), 0700);
  // A failed write still leaves the Markdown on the clipboard.
  (void)atomicfile::WriteFile((folder / name).string(), text, 0600);
  core_.ui.QueueClipboard(text);
  core_.notices.Toast("success", i18n::Sprintf(i18n::T("toast.exported"), {name}), "");
}

void AgentArea::ClearAgentTranscript() {
  const std::string mode = agent_ui_ ? agent_ui_->Mode : std::string();
  const std::string ws = SelectedWorkspace(core_.workspaces);
  // The old conversation's turn and file-change record are left alone: only its transcript goes.
  if (core_.agent_store && agent_ui_ && !agent_ui_->ActiveTabID.empty())
    (void)core_.agent_store->Delete(agent_ui_->ActiveTabID);
  (void)CreateAgentTab(mode);
  if (!ws.empty()) SyncAgentTabsForWorkspace(ws);
  if (!agent_ui_) return;
  ui::agentchat::PaneState& pane = *agent_ui_;
  pane.Messages.clear();
  pane.PendingChanges.clear();
  pane.Statechart.clear();
  pane.PlanSteps.clear();
  pane.ExecutionLogs.clear();
  pane.PendingQuestion = nullptr;
  pane.IsStreaming = false;
}

void AgentArea::RegenerateAgent(const std::string& message_id) {
  if (!core_.agent_store || !agent_ui_ || agent_ui_->ActiveTabID.empty()) return;
  const std::string tab = agent_ui_->ActiveTabID;
  auto conv = core_.agent_store->Get(tab);
  if (!conv) return;
  const auto& messages = conv->Messages;
  const agentchat::Message* prompt = nullptr;
  // The nearest user prompt at or above the anchor (the given message, else the last one).
  auto anchor = message_id.empty() ? (messages.empty() ? messages.end() : messages.end() - 1)
                                   : std::ranges::find_if(messages, [&](const auto& m) { return m.ID == message_id; });
  if (anchor != messages.end())
    for (auto it = std::make_reverse_iterator(anchor + 1); it != messages.rend(); ++it)
      if (it->Role == "user") {
        prompt = &*it;
        break;
      }
  if (prompt == nullptr || prompt->Content.empty()) {
    prompt = nullptr;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
      if (it->Role == "user") {
        prompt = &*it;
        break;
      }
  }
  if (prompt == nullptr || prompt->Content.empty()) return;
  const std::string text = prompt->Content;
  const std::string prompt_id = prompt->ID;
  CancelAgentTurnFor(tab);
  if (!prompt_id.empty()) (void)core_.agent_store->TruncateFrom(tab, prompt_id);
  HandleAgentSend(text, agent_ui_->Mode, agent_ui_->DeepThink, {});
}

std::vector<std::string> AgentArea::RewindOverwrites(const std::string& tab, const std::string& message_id) const {
  if (!core_.agent_store || message_id.empty()) return {};
  auto paths = core_.agent_store->RollbackPaths(tab, message_id);
  if (!paths) return {};
  const std::string root = core_.roots.Last();
  std::vector<std::string> out;
  for (const std::string& p : ChangedSinceAgent(AgentFileChanges(tab), root, *paths)) {
    std::string rel = RelativeInside(p, root);
    out.push_back(rel.empty() ? p : rel);
  }
  return out;
}

void AgentArea::AskRewind(const std::string& message_id) {
  if (!agent_ui_ || agent_ui_->ActiveTabID.empty() || message_id.empty()) return;
  agent_ui_->confirmRewindID = message_id;
  agent_ui_->confirmRewindFiles = RewindOverwrites(agent_ui_->ActiveTabID, message_id);
  agent_ui_->confirmRewind = true;
  core_.ui.Invalidate();
}

void AgentArea::RewindAgent(const std::string& message_id) {
  if (!agent_ui_ || agent_ui_->ActiveTabID.empty()) return;
  const std::string tab = agent_ui_->ActiveTabID;
  // A file edited by hand is overwritten only once the user has seen its name: one
  // changed since the dialog opened sends the question back.
  const std::vector<std::string> overwrites = RewindOverwrites(tab, message_id);
  const std::vector<std::string> seen = std::exchange(agent_ui_->confirmRewindFiles, {});
  if (std::ranges::any_of(overwrites, [&](const auto& f) { return std::ranges::find(seen, f) == seen.end(); })) {
    AskRewind(message_id);
    return;
  }
  CancelAgentTurnFor(tab);
  std::vector<std::string> restored;
  if (core_.agent_store) {
    if (!message_id.empty()) {
      // A rollback that failed part way still reports the files it put back; they leave the panel too.
      (void)core_.agent_store->RollbackToMessage(tab, message_id, restored);
    } else {
      std::string checkpoint;
      {
        std::lock_guard lock(mu_);
        if (auto it = last_checkpoints_.find(tab); it != last_checkpoints_.end()) checkpoint = it->second;
      }
      if (!checkpoint.empty()) (void)core_.agent_store->Rollback(checkpoint);
    }
  }
  for (const auto& path : restored) RevertOpenDocument(path);
  RefreshSourceControl();
  if (!restored.empty()) {
    const std::string root = core_.roots.Last();
    std::erase_if(agent_ui_->PendingChanges, [&](const auto& item) {
      return std::ranges::any_of(restored, [&](const auto& p) { return SameAgentPath(root, item.Path, p); });
    });
  }
  if (syncConversationUI) syncConversationUI(tab);
  agent_ui_->IsStreaming = false;
  std::string names;
  for (const auto& path : restored) names += (names.empty() ? "" : ", ") + fs::path(path).filename().string();
  core_.notices.Toast("info", i18n::T("chat.rewound"), names);
}

void AgentArea::EditQueued(int64_t index, const std::string& text) {
  if (!core_.agent_store || !agent_ui_ || agent_ui_->ActiveTabID.empty()) return;
  const std::string tab = agent_ui_->ActiveTabID;
  auto conv = core_.agent_store->Get(tab);
  if (!conv || index < 0 || index >= static_cast<int64_t>(conv->Queue.size())) return;
  const std::string& prompt_id = conv->Queue[static_cast<size_t>(index)].ID;
  if (text.empty()) {
    (void)core_.agent_store->DeleteQueued(tab, prompt_id);
  } else {
    (void)core_.agent_store->EditQueued(tab, prompt_id, text);  // a blank text is refused there
  }
  if (syncConversationUI) syncConversationUI(tab);
}

void AgentArea::AttachAgentFile() {
  if (core_.headless || !core_.ui.HasWindow()) return;
  if (attach_dialog_open_.exchange(true)) return;  // one chooser at a time
  auto chooser = FileChooser(i18n::T("cmd.attachFile"));
  if (!chooser) {
    attach_dialog_open_ = false;
    core_.notices.Toast("error", i18n::T("folderDialog.unavailable"), "");
    return;
  }
  perf::GoSafe(core_.tasks, "agent.attach-file", nullptr, [this, opts = std::move(*chooser)] {
    procutil::Outcome run = procutil::Run({}, opts);
    std::string chosen(base::TrimSpace(run.result.Stdout));
    const bool picked = run.status && run.result.ExitCode == 0 && !chosen.empty();
    core_.ui.RunOnUI([this, picked, chosen = std::move(chosen)] {
      attach_dialog_open_ = false;
      if (!picked || !agent_ui_) return;  // cancelled
      agent_ui_->Attachments.push_back({chosen, fs::path(chosen).filename().string(), "file", chosen});
      core_.ui.Invalidate();
    });
  });
}

// ---------------------------------------------------------------------------
// The pane's hooks. Each runs after the frame: the pane draws from the very
// tab strip, timeline and queue these operations rebuild.

void AgentArea::WireTabOpsCallbacks(ui::agentchat::Callbacks& cb) {
  const auto later = [this](std::function<void()> fn) {
    core_.ui.RunOnUI([this, fn = std::move(fn)] {
      fn();
      core_.ui.Invalidate();
    });
  };
  const auto with_id = [this, later](void (AgentArea::*op)(const std::string&)) {
    return [this, later, op](std::string id) { later([this, op, id = std::move(id)] { (this->*op)(id); }); };
  };
  cb.OnCloseTab = with_id(&AgentArea::DeleteAgentTab);
  cb.OnDeleteTab = with_id(&AgentArea::DeleteAgentTab);
  cb.OnForkTab = with_id(&AgentArea::ForkAgentTab);
  cb.OnPinTab = with_id(&AgentArea::PinAgentTab);
  cb.OnExportMarkdown = with_id(&AgentArea::ExportAgentMarkdown);
  cb.OnRegenerate = with_id(&AgentArea::RegenerateAgent);
  cb.OnRetry = with_id(&AgentArea::RegenerateAgent);
  cb.OnRewind = with_id(&AgentArea::RewindAgent);
  cb.OnRewindAsked = with_id(&AgentArea::AskRewind);
  cb.OnRenameTab = [this, later](std::string id, std::string title) {
    later([this, id = std::move(id), title = std::move(title)] { RenameAgentTab(id, title); });
  };
  cb.OnEditQueued = [this, later](int64_t index, std::string text) {
    later([this, index, text = std::move(text)] { EditQueued(index, text); });
  };
  cb.OnDeleteQueued = [this, later](int64_t index) { later([this, index] { EditQueued(index, ""); }); };
  cb.OnAttachFile = [this] { AttachAgentFile(); };
}

}  // namespace kolu::app
