// Chat pane wiring: the App's one pane state, drawn in the shell's agent
// column, and the callback record built for it every frame. A hook whose
// operation the App does not have yet stays unset, so the pane skips it.
#include <algorithm>

#include "agentchat/store/store.h"
#include "app/agent_state.h"
#include "app/app.h"
#include "config/store.h"
#include "i18n/i18n.h"
#include "ui/agentchat/pane.h"
#include "workspace/manager.h"
#include "ui/agentchat/state.h"
#include "ui/shell/state.h"

namespace kolu::app {

namespace agentui = ui::agentchat;

namespace {
// Column widths that OnToggleWide sets: the narrow one when leaving wide mode, the wide one when
// entering it.
constexpr float kNarrowChatWidth = 380;
constexpr float kWideChatWidth = 640;
}  // namespace

// Runs once: a second call returns at once because AgentUI_ is already set. Texts are registered
// before the pane state exists. The selected workspace's tabs are synced only when there is both a
// manager and a selection; the quick-file suggestions are synced in every case.
void App::attachChatPane() {
  if (AgentUI_) return;
  agentui::RegisterTexts();
  AgentUI_ = std::make_unique<agentui::PaneState>();
  if (Workspaces_) {
    if (auto sel = Workspaces_->Selected()) syncAgentTabsForWorkspace(sel->ID);
  }
  syncQuickFiles();  // the "@" suggestions
}

// Without attachChatPane first, RenderAgentChat stays unset and the shell skips the column. The
// theme argument is dropped, since renderAgentChat copies the theme fields from Shell_ itself.
void App::wireChatPane(ui::shell::Callbacks& cb) {
  if (!AgentUI_) return;
  cb.RenderAgentChat = [this](ui::shell::Frame& f, const theme::Resolved&) { renderAgentChat(f); };
}

void App::renderAgentChat(ui::shell::Frame& f) {
  if (!AgentUI_ || f.ui == nullptr) return;
  agentui::PaneState& pane = *AgentUI_;
  // Copied on every frame so the pane follows the shell's width, dark flag and palette. Without
  // Shell_ the pane keeps whatever values it last had.
  if (Shell_) {
    pane.ColumnWidth = Shell_->AgentChatWidth;
    pane.Dark = Shell_->Dark;
    pane.PaletteName = Shell_->PaletteName;
  }
  // A tab chosen elsewhere (a workspace switch, a control-API chat method) brings its saved panels.
  if (!pane.ActiveTabID.empty()) {
    // The synced tab ID is copied under the parity lock and compared outside it. Saved panels are
    // restored only when the active tab differs from the one last synced, so an unchanged tab is
    // not restored on every frame.
    std::string synced;
    {
      std::lock_guard lock(parityState().mu);
      synced = parityState().activeTabSynced;
    }
    if (synced != pane.ActiveTabID) restoreTabUIState(pane.ActiveTabID);
  }
  // The callback record is rebuilt on every frame. The pane gets a pointer to this local copy,
  // which lives only for the Pane call.
  const agentui::Callbacks cb = agentCallbacks([this](const std::string& text) { queueClipboard(text); });
  agentui::Pane(f.ui, &pane, &cb);
}

// An empty clipboard hook falls back to queueClipboard. With no pane the record comes back with
// every hook unset, so the pane skips all of them.
agentui::Callbacks App::agentCallbacks(std::function<void(const std::string&)> clipboard) {
  if (!clipboard) clipboard = [this](const std::string& text) { queueClipboard(text); };
  agentui::Callbacks cb;
  agentui::PaneState* pane = AgentUI_.get();
  if (pane == nullptr) return cb;

  // Does nothing when the syncConversationUI hook is unset or the tab ID is empty.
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
  // OnSteer and OnSteerTurn share this one hook. It reads pane->ActiveTabID when it is called, not
  // when it is built.
  const auto steer = [this, pane](const std::string& text) { steerActiveTurn(pane->ActiveTabID, text); };
  cb.OnSteer = steer;
  cb.OnSteerTurn = steer;
  cb.OnInterrupt = [this](const std::string& text) { interruptAndSend(text); };
  cb.OnCancel = [this] { cancelAgentTurn(); };
  cb.OnPasteImage = [this] { pasteComposerImage(); };  // composer paste
  // The outgoing tab's UI state is saved first. If createAgentTab returns an empty ID, nothing is
  // restored or reloaded. Otherwise the tab that is active after creation is restored and
  // reloaded.
  cb.OnNewTab = [this, pane, reload](const agentui::ChatMode& mode) {
    saveTabUIState(pane->ActiveTabID);
    if (createAgentTab(mode).empty()) return;
    restoreTabUIState(pane->ActiveTabID);
    reload(pane->ActiveTabID);
  };
  // The order is save the old tab, switch, then restore the new one. Saving after the assignment
  // would file the current panels under the new tab's ID.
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
  // Written under the parity mutex that renderAgentChat also takes.
  cb.OnToggleActiveFile = [this](bool included) {
    std::lock_guard lock(parityState().mu);
    parityState().includeActiveFile = included;
  };
  // Empties the composer, then sends the translated prefix followed by the findings, using the
  // pane's current mode and deep-think flag.
  cb.OnFixWithAgent = [this, pane](const std::string& findings) {
    pane->ComposerText.clear();
    handleAgentSend(i18n::T("chat.fixPrefix") + findings, pane->Mode, pane->DeepThink, {});
  };
  // Only the pane's mode is set here; the store is not touched. The execute prompt is sent in
  // "agent" mode.
  cb.OnApprovePlan = [this, pane] {
    pane->Mode = "agent";
    handleAgentSend(i18n::T("chat.plan.executePrompt"), "agent", pane->DeepThink, {});
  };

  // Returns without a store or an active tab. Each UI attachment is copied into a store attachment
  // that keeps its path and name. The enqueue result is ignored, then the tab is reloaded and the
  // frame invalidated so the queued item shows.
  const auto enqueue = [this, pane, reload](const std::string& text, const std::vector<agentui::Attachment>& attached) {
    if (!AgentStore_ || pane->ActiveTabID.empty()) return;
    std::vector<agentchat::Attachment> stored;
    for (const auto& a : attached) stored.push_back(agentchat::Attachment{a.Path, a.Name});
    (void)AgentStore_->EnqueueWithAttachments(pane->ActiveTabID, text, stored);
    reload(pane->ActiveTabID);
    invalidate();
  };
  cb.OnEnqueue = [enqueue](const std::string& text) { enqueue(text, {}); };
  cb.OnEnqueueWithAttachments = enqueue;
  // The pane's mode always changes. The store records it only when there is a store and an active
  // tab.
  cb.OnModeChange = [this, pane](const agentui::ChatMode& mode) {
    pane->Mode = mode;
    if (AgentStore_ && !pane->ActiveTabID.empty()) (void)AgentStore_->SetMode(pane->ActiveTabID, mode);
  };
  // The new width follows the old state: leaving wide sets kNarrowChatWidth (380), entering wide
  // sets kWideChatWidth (640). Without Shell_ only the flag flips.
  cb.OnToggleWide = [this, pane] {
    const bool was_wide = pane->WideExpanded;
    pane->WideExpanded = !was_wide;
    if (Shell_) Shell_->AgentChatWidth = was_wide ? kNarrowChatWidth : kWideChatWidth;
    invalidate();
  };
  cb.OnCopyMessage = [this, pane, clipboard](const std::string& id) {
    // The message is looked up by ID among the pane's messages. An unknown ID returns silently, so
    // no text is copied and no toast is shown.
    auto it = std::ranges::find_if(pane->Messages, [&](const auto& m) { return m.ID == id; });
    if (it == pane->Messages.end()) return;
    clipboard(it->Text);
    toast("info", i18n::T("toast.copied"), "");
  };
  // Quota warnings are cleared when the model changes. The choice becomes the configured default,
  // and Settings_ is re-read so the cached copy matches. The Update result is ignored.
  cb.OnSelectModel = [this, pane](const std::string& provider, const std::string& model_id) {
    pane->ProviderName = provider;
    pane->ModelID = model_id;
    pane->QuotaWarning.clear();
    pane->QuotaWarningKind.clear();
    if (Config_) {
      (void)Config_->Update([&](config::Settings& s) {
        s.Agent.DefaultProvider = provider;
        s.Agent.DefaultModel = model_id;
      });
      Settings_ = Config_->Get();
    }
  };
  cb.OnOpenSettings = [this] { openSettingsAt("agent"); };
  cb.OnCloseColumn = [this] {
    if (Shell_) Shell_->AgentChatVisible = false;
    invalidate();
  };
  // Leaves the plugin tab. The provider takes the kind only when ValidPluginKind accepts it, and
  // the column is made visible.
  cb.OnFallbackNativeChat = [this, pane](const agentui::PluginTabKind& kind) {
    pane->ActivePluginTab.clear();
    if (agentui::ValidPluginKind(kind)) pane->ProviderName = kind;
    if (Shell_) Shell_->AgentChatVisible = true;
    invalidate();
  };
  return cb;
}

}  // namespace kolu::app
