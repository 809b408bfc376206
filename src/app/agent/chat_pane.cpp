// Chat pane wiring: the workbench's one pane state, drawn in the shell's agent
// column, and the callback record built for it every frame. A hook whose
// operation the workbench does not have yet stays unset, so the pane skips it.
#include <algorithm>
#include <filesystem>

#include "agentchat/store/store.h"
#include "agentchat/tools/trust.h"
#include "app/agent/agent_area.h"
#include "app/agent/state.h"
#include "app/agent/turn_context.h"
#include "app/shell/quick_files.h"
#include "app/shell/shell_area.h"
#include "base/text.h"
#include "config/settings.h"
#include "editor/document.h"
#include "i18n/i18n.h"
#include "ui/agentchat/pane.h"
#include "ui/agentchat/state.h"
#include "ui/shell/state.h"
#include "workspace/manager.h"

namespace kolu::app {

namespace agentui = ui::agentchat;
namespace fs = std::filesystem;

namespace {
// Column widths that the wide toggle switches between.
constexpr float kNarrowChatWidth = 380;
constexpr float kWideChatWidth = 640;
}  // namespace

// Does nothing once the pane exists, so the trust handler is wrapped only once. After creating the
// pane state, it syncs the selected workspace's tabs, the "@" suggestions and the external
// sessions.
void AgentArea::AttachChatPane() {
  if (agent_ui_) return;
  agentui::RegisterTexts();
  agent_ui_ = std::make_unique<agentui::PaneState>();
  // The trust prompt stays reachable: a workspace told it is untrusted keeps a notice in the pane
  // until the user decides, beside the short toast the trust record raises.
  if (core_.trust) {
    // The earlier handler is captured by value and called first. The root is then recorded so
    // ProjectContextStrip can show the notice, and the redraw brings it up.
    core_.trust->OnUntrusted = [this, told = core_.trust->OnUntrusted](std::string_view root) {
      if (told) told(root);
      {
        std::lock_guard lock(ParityState().mu);
        ParityState().untrustedTold.insert(std::string(root));
      }
      core_.ui.Invalidate();
    };
  }
  if (auto sel = core_.workspaces.Selected()) SyncAgentTabsForWorkspace(sel->ID);
  if (deps_.shell) deps_.shell->SyncQuickFiles();  // the "@" suggestions
  LoadExternalSessions();
}

// Without a pane the render hook stays unset.
void AgentArea::WireChatPane(ui::shell::Callbacks& cb) {
  if (!agent_ui_) return;
  cb.RenderAgentChat = [this](ui::shell::Frame& f, const theme::Resolved&) { RenderAgentChat(f); };
}

// Runs every frame. It copies the column width and theme into the pane, restores saved panels when
// the active tab differs from the last synced one, refreshes the context strip, and rebuilds slash
// commands when the root changed. It then builds a fresh callback record and draws.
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
      // The ID is copied under the lock and compared after the lock is released. RestoreTabUIState
      // runs outside the lock.
      synced = ParityState().activeTabSynced;
    }
    if (synced != pane.ActiveTabID) RestoreTabUIState(pane.ActiveTabID);
  }
  ProjectContextStrip(pane);
  if (core_.roots.Last() != slash_root_) RebuildSlashSuggestions();  // another workspace's commands
  // Clipboard writes are queued rather than done while drawing.
  const agentui::Callbacks cb = AgentCallbacks([this](const std::string& text) { core_.ui.QueueClipboard(text); });
  agentui::Pane(f.ui, &pane, &cb);
}

void AgentArea::ProjectContextStrip(agentui::PaneState& pane) {
  // The file whose excerpt a turn sends, as the chip that can exclude it.
  std::string chip;
  if (auto ws = core_.workspaces.Selected()) {
    const std::string file = ActiveFileOf(*ws, CurrentAgentRoot());
    if (!file.empty()) {
      int64_t line = 1;
      if (deps_.documents)
        if (auto doc = deps_.documents->Get(file); doc && doc->Telemetry.Line > 0) line = doc->Telemetry.Line;
      chip = fs::path(file).filename().string() + ":" + std::to_string(line);
    }
  }
  pane.ActiveFileChip = std::move(chip);
  pane.OperatorSnapshotActive = core_.settings.Get().Agent.OperatorViewSnapshot;
  const std::string root = CurrentAgentRoot();
  bool pending = false;
  {
    std::lock_guard lock(ParityState().mu);
    // The notice needs a root that was told it is untrusted and has no decision yet. The trust
    // record must also still not trust it.
    pending = ParityState().untrustedTold.contains(root) && !ParityState().trustDecided.contains(root);
  }
  pane.UntrustedRoot = pending && core_.trust && !core_.trust->IsTrusted(root) ? root : std::string();
}

// The decision is recorded whether the user trusts or denies, so the notice goes away for that
// root either way. A failed Trust call shows an error toast.
void AgentArea::DecideTrust(const std::string& root, bool trust) {
  if (root.empty()) return;
  {
    std::lock_guard lock(ParityState().mu);
    ParityState().trustDecided.insert(root);
  }
  if (trust && core_.trust) {
    if (Status st = core_.trust->Trust(root); !st)
      core_.notices.Toast("error", i18n::T("chat.trust.trust"), st.error().Message());
  }
  core_.ui.Invalidate();
}

// Without a pane the record comes back empty, so every hook is unset and the pane skips them.
agentui::Callbacks AgentArea::AgentCallbacks(std::function<void(const std::string&)> clipboard) {
  if (!clipboard) clipboard = [this](const std::string& text) { core_.ui.QueueClipboard(text); };
  agentui::Callbacks cb;
  agentui::PaneState* pane = agent_ui_.get();
  if (pane == nullptr) return cb;

  // The reload runs only when syncConversationUI is set and the tab ID is not empty.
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
  // Both steer hooks target whichever tab is active when they fire.
  const auto steer = [this, pane](const std::string& text) { SteerActiveTurn(pane->ActiveTabID, text); };
  cb.OnSteer = steer;
  cb.OnSteerTurn = steer;
  cb.OnInterrupt = [this](const std::string& text) { InterruptAndSend(text); };
  cb.OnCancel = [this] { CancelAgentTurn(); };
  cb.OnPasteImage = [this] { PasteComposerImage(); };  // composer paste
  // The current tab's panels are saved first. If creation fails, the hook returns without a
  // restore or reload. Otherwise the tab that is active after creation is restored and reloaded.
  cb.OnNewTab = [this, pane, reload](const agentui::ChatMode& mode) {
    SaveTabUIState(pane->ActiveTabID);
    if (CreateAgentTab(mode).empty()) return;
    RestoreTabUIState(pane->ActiveTabID);
    reload(pane->ActiveTabID);
  };
  // The order is: save the old tab, switch, restore the new tab, then reload it.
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
  // Clears the composer and sends the findings behind the fixed prefix, in the pane's current mode
  // and deep-think setting.
  cb.OnFixWithAgent = [this, pane](const std::string& findings) {
    pane->ComposerText.clear();
    HandleAgentSend(i18n::T("chat.fixPrefix") + findings, pane->Mode, pane->DeepThink, {});
  };
  // The decision is deferred to the UI thread rather than taken inside the pane's draw.
  cb.OnDecideTrust = [this](const std::string& root, bool trust) {
    core_.ui.RunOnUI([this, root, trust] { DecideTrust(root, trust); });
  };
  cb.OnOpenLink = [this](const std::string& url) {
    if (!deps_.open_url || base::IsBlank(url)) return;
    // After the frame: opening a tab changes the stage the frame is drawing.
    core_.ui.RunOnUI([open = deps_.open_url, url] { open(url); });
  };
  // The models are trimmed. An empty main model makes the toast say the combination is off.
  cb.OnApplyComboConfig = [this, pane](const std::string& main, const std::string& light, const std::string& plan,
                                       const std::string& review) {
    pane->ComboMainModel = base::TrimSpaceCopy(main);
    pane->ComboLightModel = base::TrimSpaceCopy(light);
    pane->ComboPlanModel = base::TrimSpaceCopy(plan);
    pane->ComboReviewModel = base::TrimSpaceCopy(review);
    core_.notices.Toast("success", i18n::T("chat.combo.applied"),
                        pane->ComboMainModel.empty() ? i18n::T("chat.combo.off") : pane->ComboMainModel);
  };
  // Switches the pane to agent mode as well as sending in it, so later sends stay in agent mode.
  cb.OnApprovePlan = [this, pane] {
    pane->Mode = "agent";
    HandleAgentSend(i18n::T("chat.plan.executePrompt"), "agent", pane->DeepThink, {});
  };

  // Needs a store and an active tab, otherwise it does nothing. Attachments are stored as {Path,
  // Name}, and the enqueue result is discarded.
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
  // Wide switches to 380 and narrow switches to 640, whatever the width was before.
  cb.OnToggleWide = [this, pane] {
    const bool was_wide = pane->WideExpanded;
    pane->WideExpanded = !was_wide;
    core_.shell.AgentChatWidth = was_wide ? kNarrowChatWidth : kWideChatWidth;
    core_.ui.Invalidate();
  };
  // An unknown message ID copies nothing and shows no toast.
  cb.OnCopyMessage = [this, pane, clipboard](const std::string& id) {
    auto it = std::ranges::find_if(pane->Messages, [&](const auto& m) { return m.ID == id; });
    if (it == pane->Messages.end()) return;
    clipboard(it->Text);
    core_.notices.Toast("info", i18n::T("toast.copied"), "");
  };
  // Choosing a model clears any quota warning and persists the choice as the default provider and
  // model.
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
  // Only a valid plugin kind becomes the provider. Otherwise the provider stays as it was.
  cb.OnFallbackNativeChat = [this, pane](const agentui::PluginTabKind& kind) {
    pane->ActivePluginTab.clear();
    if (agentui::ValidPluginKind(kind)) pane->ProviderName = kind;
    core_.shell.AgentChatVisible = true;
    core_.ui.Invalidate();
  };
  // The toast is shown even when nothing ran, either because the command is empty or because there
  // is no terminal hook.
  cb.OnFallbackTerminalCLI = [this](const agentui::PluginTabKind& kind) {
    const std::string command = agentui::CLIBinaryName(kind);
    if (!command.empty() && deps_.run_in_terminal) (void)deps_.run_in_terminal(core_.roots.Last(), command);
    core_.notices.Toast("info", agentui::DisplayTitle(kind), command);
  };
  // These hook groups are added last, after the pointer checks above.
  SetACPDrawerHooks(cb);
  WireFileReviewCallbacks(cb);
  WireTabOpsCallbacks(cb);
  return cb;
}

// The list is replaced, not merged, and then passed to EnsureVirtualMentions.
void AgentArea::SetMentionSuggestions(const std::vector<QuickFile>& files) {
  if (!agent_ui_) return;
  agent_ui_->MentionSuggestions.clear();
  agent_ui_->MentionSuggestions.reserve(files.size());
  for (const QuickFile& f : files) agent_ui_->MentionSuggestions.push_back({f.mention, f.label});
  EnsureVirtualMentions(agent_ui_->MentionSuggestions);
}

}  // namespace kolu::app
