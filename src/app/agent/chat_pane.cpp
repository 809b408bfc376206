// Chat pane wiring: the workbench's one pane state, drawn in the shell's agent
// column, and the callback record built for it every frame. A hook whose
// operation the workbench does not have yet stays unset, so the pane skips it.
#include <algorithm>

#include "agentchat/store/store.h"
#include "app/agent/agent_area.h"
#include "app/agent/state.h"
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

void AgentArea::attachChatPane() {
  if (AgentUI_) return;
  agentui::RegisterTexts();
  AgentUI_ = std::make_unique<agentui::PaneState>();
  if (auto sel = core_.workspaces.Selected()) syncAgentTabsForWorkspace(sel->ID);
  if (deps_.shell) deps_.shell->syncQuickFiles();  // the "@" suggestions
}

void AgentArea::wireChatPane(ui::shell::Callbacks& cb) {
  if (!AgentUI_) return;
  cb.RenderAgentChat = [this](ui::shell::Frame& f, const theme::Resolved&) { renderAgentChat(f); };
}

void AgentArea::renderAgentChat(ui::shell::Frame& f) {
  if (!AgentUI_ || f.ui == nullptr) return;
  agentui::PaneState& pane = *AgentUI_;
  pane.ColumnWidth = core_.shell.AgentChatWidth;
  pane.Dark = core_.shell.Dark;
  pane.PaletteName = core_.shell.PaletteName;
  // A tab chosen elsewhere (a workspace switch, a control-API chat method) brings its saved panels.
  if (!pane.ActiveTabID.empty()) {
    std::string synced;
    {
      std::lock_guard lock(parityState().mu);
      synced = parityState().activeTabSynced;
    }
    if (synced != pane.ActiveTabID) restoreTabUIState(pane.ActiveTabID);
  }
  const agentui::Callbacks cb = agentCallbacks([this](const std::string& text) { core_.ui.QueueClipboard(text); });
  agentui::Pane(f.ui, &pane, &cb);
}

agentui::Callbacks AgentArea::agentCallbacks(std::function<void(const std::string&)> clipboard) {
  if (!clipboard) clipboard = [this](const std::string& text) { core_.ui.QueueClipboard(text); };
  agentui::Callbacks cb;
  agentui::PaneState* pane = AgentUI_.get();
  if (pane == nullptr) return cb;

  const auto reload = [this](const std::string& tab) {
    if (syncConversationUI && !tab.empty()) syncConversationUI(tab);
  };
  cb.OnSend = [this](const std::string& text, const agentui::ChatMode& mode, bool deep_think) {
    handleAgentSend(text, mode, deep_think, {});
  };
  cb.OnSendWithAttachments = [this](const std::string& text, const agentui::ChatMode& mode, bool deep_think,
                                    const std::vector<agentui::Attachment>& attachments) {
    handleAgentSend(text, mode, deep_think, attachments);
  };
  const auto steer = [this, pane](const std::string& text) { steerActiveTurn(pane->ActiveTabID, text); };
  cb.OnSteer = steer;
  cb.OnSteerTurn = steer;
  cb.OnInterrupt = [this](const std::string& text) { interruptAndSend(text); };
  cb.OnCancel = [this] { cancelAgentTurn(); };
  cb.OnPasteImage = [this] { pasteComposerImage(); };  // composer paste
  cb.OnNewTab = [this, pane, reload](const agentui::ChatMode& mode) {
    saveTabUIState(pane->ActiveTabID);
    if (createAgentTab(mode).empty()) return;
    restoreTabUIState(pane->ActiveTabID);
    reload(pane->ActiveTabID);
  };
  cb.OnSelectTab = [this, pane, reload](const std::string& id) {
    saveTabUIState(pane->ActiveTabID);
    pane->ActiveTabID = id;
    restoreTabUIState(id);
    reload(id);
  };
  // The message ID is not needed: a waiting call is found by its call ID.
  cb.OnApproveTool = [this](const std::string&, const std::string& call_id, bool allow) {
    resolveApproval(call_id, allow);
  };
  cb.OnApproveToolScoped = [this](const std::string&, const std::string& call_id, const std::string& scope) {
    resolveApprovalScoped(call_id, scope);
  };
  cb.OnAnswerQuestion = [this](const std::string& id, const std::string& answer) { resolveQuestion(id, answer); };
  cb.OnEditAndResend = [this](const std::string& id, const std::string& text) { editAndResend(id, text); };
  cb.OnToggleActiveFile = [this](bool included) {
    std::lock_guard lock(parityState().mu);
    parityState().includeActiveFile = included;
  };
  cb.OnFixWithAgent = [this, pane](const std::string& findings) {
    pane->ComposerText.clear();
    handleAgentSend(i18n::T("chat.fixPrefix") + findings, pane->Mode, pane->DeepThink, {});
  };
  cb.OnApprovePlan = [this, pane] {
    pane->Mode = "agent";
    handleAgentSend(i18n::T("chat.plan.executePrompt"), "agent", pane->DeepThink, {});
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
    if (deps_.shell) deps_.shell->openSettingsAt("agent");
  };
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
  return cb;
}

void AgentArea::setMentionSuggestions(const std::vector<QuickFile>& files) {
  if (!AgentUI_) return;
  AgentUI_->MentionSuggestions.clear();
  AgentUI_->MentionSuggestions.reserve(files.size());
  for (const QuickFile& f : files) AgentUI_->MentionSuggestions.push_back({f.mention, f.label});
}

}  // namespace kolu::app
