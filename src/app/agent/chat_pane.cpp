// Chat pane wiring: the workbench's one pane state, drawn in the shell's agent
// column, and the callback record built for it every frame. A hook whose
// operation the workbench does not have yet stays unset, so the pane skips it.
#include <algorithm>

#include "agentchat/store/store.h"
#include "app/agent/agent_area.h"
#include "app/agent/state.h"
#include "app/agent/turn_context.h"
#include "app/shell/quick_files.h"
#include "app/shell/shell_area.h"
#include "i18n/i18n.h"
#include "ui/agentchat/pane.h"
#include "ui/agentchat/state.h"
#include "ui/shell/state.h"
#include "workspace/manager.h"

namespace kolu::app {

namespace agentui = ui::agentchat;

namespace {
constexpr float kNarrowChatWidth = 380;
constexpr float kWideChatWidth = 640;
}  // namespace

void AgentArea::AttachChatPane() {
  if (agent_ui_) return;
  agentui::RegisterTexts();
  agent_ui_ = std::make_unique<agentui::PaneState>();
  if (auto sel = core_.workspaces.Selected()) SyncAgentTabsForWorkspace(sel->ID);
  if (deps_.shell) deps_.shell->SyncQuickFiles();  // the "@" suggestions
  LoadExternalSessions();
}

void AgentArea::WireChatPane(ui::shell::Callbacks& cb) {
  if (!agent_ui_) return;
  cb.RenderAgentChat = [this](ui::shell::Frame& f, const theme::Resolved&) { RenderAgentChat(f); };
}

void AgentArea::RenderAgentChat(ui::shell::Frame& f) {
  if (!agent_ui_ || f.ui == nullptr) return;
  agentui::PaneState& pane = *agent_ui_;
  pane.ColumnWidth = core_.shell.AgentChatWidth;
  pane.Dark = core_.shell.Dark;
  pane.PaletteName = core_.shell.PaletteName;
  // A tab chosen elsewhere (a workspace switch, a control-API chat method) brings its saved panels.
  if (!pane.ActiveTabID.empty()) {
    std::string synced;
    {
      std::lock_guard lock(ParityState().mu);
      synced = ParityState().activeTabSynced;
    }
    if (synced != pane.ActiveTabID) RestoreTabUIState(pane.ActiveTabID);
  }
  const agentui::Callbacks cb = AgentCallbacks([this](const std::string& text) { core_.ui.QueueClipboard(text); });
  agentui::Pane(f.ui, &pane, &cb);
}

agentui::Callbacks AgentArea::AgentCallbacks(std::function<void(const std::string&)> clipboard) {
  if (!clipboard) clipboard = [this](const std::string& text) { core_.ui.QueueClipboard(text); };
  agentui::Callbacks cb;
  agentui::PaneState* pane = agent_ui_.get();
  if (pane == nullptr) return cb;

  const auto reload = [this](const std::string& tab) {
    if (syncConversationUI && !tab.empty()) syncConversationUI(tab);
  };
  cb.OnSend = [this](const std::string& text, const agentui::ChatMode& mode, bool deep_think) {
    HandleAgentSend(text, mode, deep_think, {});
  };
  cb.OnSendWithAttachments = [this](const std::string& text, const agentui::ChatMode& mode, bool deep_think,
                                    const std::vector<agentui::Attachment>& attachments) {
    HandleAgentSend(text, mode, deep_think, attachments);
  };
  const auto steer = [this, pane](const std::string& text) { SteerActiveTurn(pane->ActiveTabID, text); };
  cb.OnSteer = steer;
  cb.OnSteerTurn = steer;
  cb.OnInterrupt = [this](const std::string& text) { InterruptAndSend(text); };
  cb.OnCancel = [this] { CancelAgentTurn(); };
  cb.OnPasteImage = [this] { PasteComposerImage(); };  // composer paste
  cb.OnNewTab = [this, pane, reload](const agentui::ChatMode& mode) {
    SaveTabUIState(pane->ActiveTabID);
    if (CreateAgentTab(mode).empty()) return;
    RestoreTabUIState(pane->ActiveTabID);
    reload(pane->ActiveTabID);
  };
  cb.OnSelectTab = [this, pane, reload](const std::string& id) {
    SaveTabUIState(pane->ActiveTabID);
    pane->ActiveTabID = id;
    RestoreTabUIState(id);
    reload(id);
  };
  // The message ID is not needed: a waiting call is found by its call ID.
  cb.OnApproveTool = [this](const std::string&, const std::string& call_id, bool allow) {
    ResolveApproval(call_id, allow);
  };
  cb.OnApproveToolScoped = [this](const std::string&, const std::string& call_id, const std::string& scope) {
    ResolveApprovalScoped(call_id, scope);
  };
  cb.OnAnswerQuestion = [this](const std::string& id, const std::string& answer) { ResolveQuestion(id, answer); };
  cb.OnEditAndResend = [this](const std::string& id, const std::string& text) { EditAndResend(id, text); };
  cb.OnToggleActiveFile = [this](bool included) {
    std::lock_guard lock(ParityState().mu);
    ParityState().includeActiveFile = included;
  };
  cb.OnFixWithAgent = [this, pane](const std::string& findings) {
    pane->ComposerText.clear();
    HandleAgentSend(i18n::T("chat.fixPrefix") + findings, pane->Mode, pane->DeepThink, {});
  };
  cb.OnApprovePlan = [this, pane] {
    pane->Mode = "agent";
    HandleAgentSend(i18n::T("chat.plan.executePrompt"), "agent", pane->DeepThink, {});
  };

  const auto enqueue = [this, pane, reload](const std::string& text, const std::vector<agentui::Attachment>& attached) {
    if (!core_.agent_store || pane->ActiveTabID.empty()) return;
    std::vector<agentchat::Attachment> stored;
    for (const auto& a : attached) stored.push_back(agentchat::Attachment{a.Path, a.Name});
    (void)core_.agent_store->EnqueueWithAttachments(pane->ActiveTabID, text, stored);
    reload(pane->ActiveTabID);
    core_.ui.Invalidate();
  };
  cb.OnEnqueue = [enqueue](const std::string& text) { enqueue(text, {}); };
  cb.OnEnqueueWithAttachments = enqueue;
  cb.OnModeChange = [this, pane](const agentui::ChatMode& mode) {
    pane->Mode = mode;
    if (core_.agent_store && !pane->ActiveTabID.empty()) (void)core_.agent_store->SetMode(pane->ActiveTabID, mode);
  };
  cb.OnToggleWide = [this, pane] {
    const bool was_wide = pane->WideExpanded;
    pane->WideExpanded = !was_wide;
    core_.shell.AgentChatWidth = was_wide ? kNarrowChatWidth : kWideChatWidth;
    core_.ui.Invalidate();
  };
  cb.OnCopyMessage = [this, pane, clipboard](const std::string& id) {
    auto it = std::ranges::find_if(pane->Messages, [&](const auto& m) { return m.ID == id; });
    if (it == pane->Messages.end()) return;
    clipboard(it->Text);
    core_.notices.Toast("info", i18n::T("toast.copied"), "");
  };
  cb.OnSelectModel = [this, pane](const std::string& provider, const std::string& model_id) {
    pane->ProviderName = provider;
    pane->ModelID = model_id;
    pane->QuotaWarning.clear();
    pane->QuotaWarningKind.clear();
    (void)core_.settings.Update([&](config::Settings& s) {
      s.Agent.DefaultProvider = provider;
      s.Agent.DefaultModel = model_id;
    });
  };
  cb.OnOpenSettings = [this] {
    if (deps_.shell) deps_.shell->OpenSettingsAt("agent");
  };
  cb.OnVoiceAction = [this](const std::string& action) { HandleAgentVoiceAction(action); };
  cb.OnCloseColumn = [this] {
    core_.shell.AgentChatVisible = false;
    core_.ui.Invalidate();
  };
  cb.OnFallbackNativeChat = [this, pane](const agentui::PluginTabKind& kind) {
    pane->ActivePluginTab.clear();
    if (agentui::ValidPluginKind(kind)) pane->ProviderName = kind;
    core_.shell.AgentChatVisible = true;
    core_.ui.Invalidate();
  };
  SetACPDrawerHooks(cb);
  WireFileReviewCallbacks(cb);
  WireTabOpsCallbacks(cb);
  return cb;
}

void AgentArea::SetMentionSuggestions(const std::vector<QuickFile>& files) {
  if (!agent_ui_) return;
  agent_ui_->MentionSuggestions.clear();
  agent_ui_->MentionSuggestions.reserve(files.size());
  for (const QuickFile& f : files) agent_ui_->MentionSuggestions.push_back({f.mention, f.label});
  EnsureVirtualMentions(agent_ui_->MentionSuggestions);
}

}  // namespace kolu::app
