// The fleet drawer: one task given to several external agent programs at
// once, each a worker of the area's one multi-agent orchestrator, with their
// live state projected into the pane. The orchestrator runs the workers; this
// file turns the drawer's actions into its calls on background tasks.

#include <fmt/format.h>

#include <map>

#include "agentchat/acp/acp_fleet.h"
#include "app/agent/acp_drawers.h"
#include "app/agent/agent_area.h"
#include "app/agent/provider.h"
#include "base/text.h"
#include "i18n/i18n.h"
#include "perf/gosafe.h"
#include "ui/agentchat/state.h"

namespace kolu::app {

namespace agentui = ui::agentchat;
namespace acp = agentchat::acp;

namespace {

// Upper bound on a whole fleet `Run` call, passed with the stop token so that closing the fleet
// can also end the run early.
inline constexpr auto kFleetRunTimeout = std::chrono::seconds(900);
// Bound on a single steer call to a worker.
inline constexpr auto kSteerTimeout = std::chrono::seconds(5);
// Given to each worker spec as its idle timeout.
inline constexpr auto kWorkerIdleTimeout = std::chrono::seconds(90);
// Name of the keep-running hold taken for the length of a fleet run.
inline constexpr std::string_view kFleetHold = "acp:fleet";

// The last max bytes of text, never starting inside a UTF-8 sequence.
std::string TailBytes(std::string_view text, size_t max) {
  // Text already within the limit is returned whole.
  if (text.size() <= max) return std::string(text);
  size_t start = text.size() - max;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return std::string(text.substr(start));
}

// Names are kept in discovery order.
std::vector<std::string> TargetNames(const std::vector<acp::ACPTarget>& targets) {
  std::vector<std::string> names;
  names.reserve(targets.size());
  for (const auto& t : targets) names.push_back(t.Name);
  return names;
}

}  // namespace

// Matches each requested name, trimmed and lower-cased, against the discovered targets'
// lower-cased names, keeping the requested order. Unknown names are dropped, and a name requested
// twice yields the target twice. When nothing matches, or nothing was requested, every discovered
// target is chosen, so the result is empty only when discovery found none.
std::vector<acp::ACPTarget> ChooseFleetTargets(const std::vector<acp::ACPTarget>& discovered,
                                               const std::vector<std::string>& requested) {
  // If two discovered targets share a lower-cased name, `emplace` keeps the first. The pointers
  // refer into `discovered` and are used only within this call.
  std::map<std::string, const acp::ACPTarget*> by_name;
  for (const auto& t : discovered) by_name.emplace(base::ToLowerASCII(t.Name), &t);
  std::vector<acp::ACPTarget> chosen;
  for (const auto& name : requested) {
    if (auto it = by_name.find(base::ToLowerASCII(base::TrimSpace(name))); it != by_name.end())
      chosen.push_back(*it->second);
  }
  if (chosen.empty()) chosen = discovered;
  return chosen;
}

// One pane row per worker in snapshot order. The output preview is the trimmed output's last
// `kFleetOutputPreviewBytes`.
std::vector<agentui::MultiACPWorkerItem> FleetWorkerItems(const acp::MultiACPFleetSnapshot& snapshot) {
  std::vector<agentui::MultiACPWorkerItem> items;
  items.reserve(snapshot.Workers.size());
  for (const auto& w : snapshot.Workers) {
    agentui::MultiACPWorkerItem item;
    item.ID = w.ID;
    item.Role = w.Role;
    item.TargetName = w.TargetName;
    item.Branch = w.Branch;
    item.Status = w.Status;
    item.Phase = w.Phase;
    item.Liveness = w.Liveness;
    item.ActiveTools = w.ActiveTools;
    item.OutputPreview = TailBytes(base::TrimSpace(w.Output), kFleetOutputPreviewBytes);
    // Zero when the worker has no turn summary yet.
    item.FilesChanged = w.TurnSummary ? w.TurnSummary->FilesChangedCount : 0;
    item.PromptTokens = w.Usage.PromptTokens;
    item.CompletionTokens = w.Usage.CompletionTokens;
    item.Error = w.Error;
    items.push_back(std::move(item));
  }
  return items;
}

// Created once, under `mu_`, and shared from then on. The pool, the approvals (only when
// `approvals_` is set at that moment) and the update hook are wired at creation. Every snapshot
// the orchestrator publishes goes to `ProjectACPFleetSnapshot`.
std::shared_ptr<acp::MultiACPOrchestrator> AgentArea::AcpFleetFor() {
  std::lock_guard lock(mu_);
  if (!acp_fleet_) {
    auto fleet = std::make_shared<acp::MultiACPOrchestrator>();
    fleet->Pool = AcpPoolFor();
    if (approvals_) fleet->Approvals = ACPApprovalsFrom(approvals_);
    fleet->OnUpdate = [this](const acp::MultiACPFleetSnapshot& snap) { ProjectACPFleetSnapshot(snap); };
    acp_fleet_ = std::move(fleet);
  }
  return acp_fleet_;
}

// Copies the pointer under the lock and cancels outside it. Requesting the stop first ends a run
// that was given this stop token.
void AgentArea::CloseACPFleet() {
  std::shared_ptr<acp::MultiACPOrchestrator> fleet;
  {
    std::lock_guard lock(mu_);
    fleet = acp_fleet_;
  }
  fleet_stop_.request_stop();
  if (fleet) fleet->CancelAll();
}

void AgentArea::RefreshACPFleetTargets() {
  // Headless runs discover synchronously. Otherwise discovery runs on a background task and its
  // names are posted to the UI thread.
  if (!agent_ui_) return;
  if (core_.headless) {
    agent_ui_->FleetTargets = TargetNames(acp::DiscoverPreferredWorkers());
    return;
  }
  perf::GoSafe(core_.tasks, "agent.fleet-targets", nullptr, [this] {
    // The names are computed in the capture on the task thread, before the post. The pane is
    // checked again on the UI thread, since it may be gone by then.
    core_.ui.RunOnUI([this, names = TargetNames(acp::DiscoverPreferredWorkers())]() mutable {
      if (!agent_ui_) return;
      agent_ui_->FleetTargets = std::move(names);
      core_.ui.Invalidate();
    });
  });
}

// A blank task is ignored. The model and combo settings are read on the calling thread and copied
// into the task, so later changes in the pane do not affect this run.
void AgentArea::LaunchACPFleet(const std::string& task, const std::vector<std::string>& targets) {
  std::string prompt = base::TrimSpaceCopy(task);
  if (prompt.empty()) return;
  auto fleet = AcpFleetFor();
  std::string root = CurrentAgentRoot();
  std::string model = agent_ui_ ? agent_ui_->ModelID : std::string();
  agentchat::context::ComboRouterConfig combo;
  if (agent_ui_) {
    combo.MainModel = agent_ui_->ComboMainModel;
    combo.LightModel = agent_ui_->ComboLightModel;
    combo.PlanModel = agent_ui_->ComboPlanModel;
    combo.ReviewModel = agent_ui_->ComboReviewModel;
  }
  perf::GoSafe(core_.tasks, "agent.fleet", nullptr, [this, fleet, prompt, targets, root, model, combo] {
    // Discovery happens on the task. When no target is found, only a warning toast is raised and
    // nothing runs.
    const std::vector<acp::ACPTarget> chosen = ChooseFleetTargets(acp::DiscoverPreferredWorkers(), targets);
    if (chosen.empty()) {
      core_.ui.RunOnUI([this] {
        core_.notices.Toast("warning", i18n::T("chat.fleet"), i18n::T("chat.fleet.noTargets"));
        core_.ui.Invalidate();
      });
      return;
    }
    std::vector<acp::MultiACPWorkerSpec> specs;
    specs.reserve(chosen.size());
    for (size_t i = 0; i < chosen.size(); ++i) {
      acp::MultiACPWorkerSpec spec;
      // Ids are the target name plus a 1-based position, so a target chosen twice gets distinct
      // ids, for example "x-1" and "x-2".
      spec.ID = fmt::format("{}-{}", chosen[i].Name, i + 1);
      spec.Role = chosen[i].Name;
      spec.Target = chosen[i];
      spec.Cwd = root;
      spec.Prompt = prompt;
      spec.Model = model;
      spec.PermissionMode = "default";
      spec.ComboRouter = combo;
      spec.IdleTimeout = kWorkerIdleTimeout;
      specs.push_back(std::move(spec));
    }
    // The hold is taken just before `Run` blocks and released after the result is posted, keeping
    // the app alive for the whole run.
    core_.keep_running.Acquire(kFleetHold);
    const acp::MultiACPRunResult run =
        fleet->Run(acp::CallContext::WithTimeout(kFleetRunTimeout, fleet_stop_.get_token()), specs);
    // On success the toast shows completed workers over workers started, for example "2/3".
    core_.ui.RunOnUI([this, result = run.Result, completed = run.Snapshot.Completed, total = specs.size()] {
      if (!result) {
        core_.notices.Toast("warning", i18n::T("chat.fleet"), result.error().Message());
      } else {
        core_.notices.Toast("success", i18n::T("chat.fleet"), fmt::format("{}/{}", completed, total));
      }
      core_.ui.Invalidate();
    });
    core_.keep_running.Release(kFleetHold);
  });
}

// The steer runs on a background task with its own five-second bound. The toast carries either the
// error or, on success, the worker id.
void AgentArea::SteerACPWorker(const std::string& worker_id, const std::string& text) {
  auto fleet = AcpFleetFor();
  perf::GoSafe(core_.tasks, "agent.fleet-steer", nullptr, [this, fleet, worker_id, text] {
    Status st = fleet->SteerWorker(acp::CallContext::WithTimeout(kSteerTimeout), worker_id, text);
    core_.ui.RunOnUI([this, st, worker_id] {
      if (!st) {
        core_.notices.Toast("warning", i18n::T("chat.fleet.steer"), st.error().Message());
      } else {
        core_.notices.Toast("info", i18n::T("chat.fleet.steer"), worker_id);
      }
      core_.ui.Invalidate();
    });
  });
}

// Cancelling runs on the calling thread and creates the orchestrator if none exists yet.
void AgentArea::CancelACPWorker(const std::string& worker_id) { AcpFleetFor()->CancelWorker(worker_id); }

void AgentArea::CancelAllACPWorkers() { AcpFleetFor()->CancelAll(); }

// Called from the orchestrator's update hook. The rows are built on the calling thread and only
// the assignment to the pane is posted.
void AgentArea::ProjectACPFleetSnapshot(const acp::MultiACPFleetSnapshot& snapshot) {
  core_.ui.RunOnUI([this, items = FleetWorkerItems(snapshot)]() mutable {
    if (!agent_ui_) return;
    agent_ui_->FleetWorkers = std::move(items);
    core_.ui.Invalidate();
  });
}

}  // namespace kolu::app
