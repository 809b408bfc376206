// The external-sessions and checkpoints drawers: other agent tools' sessions
// brought into a chat as local messages, and the checkpoints an ACP agent bound
// to the active tab reports, with a rewind to one of them. Discovery, reading
// and the agent's requests run on tasks; the pane changes on the UI thread.

#include <fmt/format.h>

#include <cstdlib>

#include "agentchat/acp/acp_pool.h"
#include "agentchat/acp/acp_process.h"
#include "app/agent/acp_drawers.h"
#include "app/agent/agent_area.h"
#include "base/text.h"
#include "perf/gosafe.h"
#include "ui/agentchat/state.h"
#include "ui/shell/state.h"

namespace kolu::app {

namespace agentui = ui::agentchat;
namespace acp = agentchat::acp;

namespace {

// Limits on the agent calls for listing checkpoints and for rewinding. Each call gets its own
// context built from these.
inline constexpr auto kListCheckpointsTimeout = std::chrono::seconds(5);
inline constexpr auto kRewindTimeout = std::chrono::seconds(10);

// A binding the agent can still answer on.
bool Usable(const AgentArea::ACPBinding& b) {
  // A binding counts as usable only when all four hold: there is a process, the session ID is not
  // empty, the process has a client, and it is still alive.
  return b.process && !b.session.empty() && b.process->Client() != nullptr && b.process->Alive();
}

}  // namespace

// An item's title is the session's title, or its ID when the title is blank, or empty when both
// are blank. Source, path and update time are copied unchanged.
std::vector<agentui::ExternalSessionItem> ExternalSessionItems(const std::vector<acp::ExternalSession>& sessions) {
  std::vector<agentui::ExternalSessionItem> items;
  items.reserve(sessions.size());
  for (const auto& s : sessions) {
    agentui::ExternalSessionItem item;
    item.ID = s.ID;
    item.Title = base::IsBlank(s.Title) ? (base::IsBlank(s.ID) ? std::string() : s.ID) : s.Title;
    item.Source = s.Provider;
    item.Path = s.Path;
    item.UpdatedAt = s.UpdatedAt;
    items.push_back(std::move(item));
  }
  return items;
}

// Builds a local message headed "[source] title", then a blank line, then the transcript. A blank
// source becomes "external" and a blank title falls back to the ID, so an item with ID "s1" and no
// title or source gives "[external] s1\n\n…".
std::string ExternalSessionMessage(const agentui::ExternalSessionItem& item, const std::string& transcript) {
  const std::string& source = base::IsBlank(item.Source) ? std::string("external") : item.Source;
  const std::string title = !base::IsBlank(item.Title) ? item.Title : base::IsBlank(item.ID) ? "" : item.ID;
  return fmt::format("[{}] {}\n\n{}", source, title, transcript);
}

// Maps each summary to an item in the order ID, turn, label, files, keeping the agent's order.
std::vector<agentui::ACPCheckpointItem> CheckpointItems(const std::vector<acp::BriselCheckpointSummary>& checkpoints) {
  std::vector<agentui::ACPCheckpointItem> items;
  items.reserve(checkpoints.size());
  for (const auto& c : checkpoints) items.push_back({c.ID, c.Turn, c.Label, c.Files});
  return items;
}

// Empty when there is no receipt. Otherwise it gives the verdict and the count of changed files,
// separated by a middle dot.
std::string ReceiptSummaryText(const std::optional<acp::BriselTurnSummary>& receipt) {
  if (!receipt) return {};
  return fmt::format("verdict: {} \u00b7 files: {}", receipt->Verdict, receipt->FilesChangedCount);
}

// Each pane hook forwards to an AgentArea member. Because the lambdas capture this, the callbacks
// must not outlive the area.
void AgentArea::SetACPDrawerHooks(agentui::Callbacks& cb) {
  cb.OnOpenExternalSession = [this](agentui::ExternalSessionItem item) { OpenExternalSessionItem(item); };
  cb.OnListACPCheckpoints = [this] { RefreshACPCheckpoints(); };
  cb.OnRewindACPCheckpoint = [this](const std::string& id) { RewindACPCheckpoint(id); };
  cb.OnRefreshACPTargets = [this] { RefreshACPFleetTargets(); };
  cb.OnLaunchACPFleet = [this](const std::string& task, const std::vector<std::string>& targets) {
    LaunchACPFleet(task, targets);
  };
  cb.OnSteerACPWorker = [this](const std::string& id, const std::string& text) { SteerACPWorker(id, text); };
  cb.OnCancelACPWorker = [this](const std::string& id) { CancelACPWorker(id); };
  cb.OnCancelAllACPWorkers = [this] { CancelAllACPWorkers(); };
}

void AgentArea::LoadExternalSessions() {
  // With no HOME set, or a blank one, discovery is skipped and the drawer keeps its current list.
  const char* home = std::getenv("HOME");
  if (home == nullptr || base::IsBlank(home)) return;
  // HOME is copied into a string for the task rather than keeping the environment pointer. A
  // failed discovery leaves the list as it is.
  perf::GoSafe(core_.tasks, "agent.external-sessions", nullptr, [this, home = std::string(home)] {
    auto found = acp::DiscoverExternalSessions(home);
    if (!found) return;
    core_.ui.RunOnUI([this, items = ExternalSessionItems(*found)]() mutable {
      // The pane may be gone by the time the UI thread runs this, so the items are only stored if
      // it still exists.
      if (!agent_ui_) return;
      agent_ui_->ExternalSessions = std::move(items);
      core_.ui.Invalidate();
    });
  });
}

void AgentArea::OpenExternalSessionItem(const agentui::ExternalSessionItem& item) {
  // The column is shown even when there is no pane to fill.
  core_.shell.AgentChatVisible = true;
  if (!agent_ui_) return;
  // A session with no path has no transcript, so its title goes into the composer for the user to
  // start from.
  if (base::IsBlank(item.Path)) {
    agent_ui_->ComposerText = item.Title;
    return;
  }
  // A transcript that cannot be read or says nothing leaves its title to start from.
  auto show = [this, item](std::optional<std::string> transcript) {
    if (!agent_ui_) return;
    if (!transcript || base::IsBlank(*transcript)) {
      agent_ui_->ComposerText = item.Title;
      return;
    }
    // Creates a tab when none is active, so the imported message always has a conversation to land
    // in.
    if (agent_ui_->ActiveTabID.empty()) CreateAgentTab(agent_ui_->Mode);
    PostLocalAssistant(agent_ui_->ActiveTabID, ExternalSessionMessage(item, *transcript));
    // After a successful import the drawer closes.
    agent_ui_->ShowExternalSessions = false;
    core_.ui.Invalidate();
  };
  auto read = [path = item.Path]() -> std::optional<std::string> {
    auto t = acp::LoadExternalTranscript(path);
    if (!t) return std::nullopt;
    return std::move(t->Text);
  };
  // Headless apps read and show the transcript right away on the calling thread.
  if (core_.headless) {
    show(read());
    return;
  }
  // The text = read() capture runs when the inner lambda is built, which is on the task thread.
  // Only show runs on the UI thread.
  perf::GoSafe(core_.tasks, "agent.external-transcript", nullptr,
               [this, show, read] { core_.ui.RunOnUI([show, text = read()] { show(text); }); });
}

// Returns nothing when there is no pool or the pool has no lease for this conversation. Otherwise
// it returns the lease's process and session ID.
std::optional<AgentArea::ACPBinding> AgentArea::AcpBindingFor(const std::string& conversation_id) {
  auto pool = AcpPoolFor();
  if (!pool) return std::nullopt;
  auto lease = pool->BindingFor(conversation_id);
  if (!lease) return std::nullopt;
  return ACPBinding{lease->Process, lease->SessionID};
}

void AgentArea::RefreshACPCheckpoints() {
  if (!agent_ui_) return;
  // The root and the binding are read on the UI thread before the task starts, so the task never
  // touches agent_ui_.
  const std::string root = CurrentAgentRoot();
  const std::optional<ACPBinding> binding = AcpBindingFor(agent_ui_->ActiveTabID);
  perf::GoSafe(core_.tasks, "agent.acp-checkpoints", nullptr, [this, root, binding] {
    std::vector<agentui::ACPCheckpointItem> items;
    // When the binding is unusable or listing fails, items stays empty, and storing it clears the
    // drawer.
    if (binding && Usable(*binding)) {
      auto listed = binding->process->Client()->ListCheckpoints(acp::CallContext::WithTimeout(kListCheckpointsTimeout),
                                                                binding->session);
      if (listed) items = CheckpointItems(*listed);
    }
    // The latest receipt is read under the workspace root whether or not an agent is bound.
    std::string summary = ReceiptSummaryText(acp::ReadLatestBriselReceipt(root));
    core_.ui.RunOnUI([this, items = std::move(items), summary = std::move(summary)]() mutable {
      if (!agent_ui_) return;
      agent_ui_->ACPCheckpoints = std::move(items);
      // An empty summary keeps whatever turn summary the pane already shows.
      if (!summary.empty()) agent_ui_->TurnSummaryText = std::move(summary);
      core_.ui.Invalidate();
    });
  });
}

void AgentArea::RewindACPCheckpoint(const std::string& checkpoint_id) {
  // A blank checkpoint ID, a missing pane, or a tab with no usable agent makes the rewind a no-op
  // without any toast.
  if (base::IsBlank(checkpoint_id) || !agent_ui_) return;
  const std::optional<ACPBinding> binding = AcpBindingFor(agent_ui_->ActiveTabID);
  if (!binding || !Usable(*binding)) return;
  perf::GoSafe(core_.tasks, "agent.acp-rewind", nullptr, [this, binding = *binding, checkpoint_id] {
    auto rewound = binding.process->Client()->Rewind(acp::CallContext::WithTimeout(kRewindTimeout), binding.session,
                                                     checkpoint_id, false);
    // A failure shows the agent's error. A success shows how many files were restored and lists
    // the checkpoints again.
    core_.ui.RunOnUI([this, rewound = std::move(rewound)] {
      if (!rewound) {
        core_.notices.Toast("error", "ACP Rewind", rewound.error().Message());
      } else {
        core_.notices.Toast("success", "ACP Rewind", fmt::format("restored {} file(s)", rewound->RestoredFiles.size()));
        RefreshACPCheckpoints();
      }
      core_.ui.Invalidate();
    });
  });
}

}  // namespace kolu::app
