/*
 * Moves hints in both directions between the live views and a perf::WarmBootSnapshot.
 * CaptureWarmBootHints copies the explorer's folder and the paths it shows with git letters, a
 * branch and dirty summary from source control, the detected browser names, and the agent pane's
 * model names and selection. ApplyWarmBootHints writes them into a later start's views, but only
 * where those views are still empty. A null view is skipped in both directions.
 */
#include "app/session/warm_hints.h"

#include "explorer/state.h"
#include "git/source_control.h"
#include "ui/agentchat/state.h"
#include "ui/settings/state.h"

namespace kolu::app {

perf::WarmBootSnapshot CaptureWarmBootHints(const WarmHintViews& v) {
  perf::WarmBootSnapshot snap;
  // Workspaces is always engaged, so a capture with no explorer folder still records an empty map
  // rather than none.
  snap.Workspaces.emplace();
  if (v.explorer != nullptr && !v.explorer->Root.empty()) {
    perf::WorkspacePreview preview{.Root = v.explorer->Root, .Entries = {}};
    if (v.explorer->Git) {
      for (const auto& [path, status] : *v.explorer->Git) preview.Entries.push_back(path);  // map order: sorted
    }
    (*snap.Workspaces)[preview.Root] = std::move(preview);
  }
  if (v.scm != nullptr) {
    const git::RepoStatus& st = v.scm->Status;
    snap.Git.Branch = st.Branch;
    // Dirty is true when any list holds a change, or when there is a branch that is not Clean.
    // With no branch and no listed change it stays false even if Clean is false. For example,
    // branch main with 0 changes and Clean false gives Dirty true and the summary "dirty".
    const size_t changed = st.Staged.size() + st.Unstaged.size() + st.Untracked.size() + st.Conflicts.size();
    snap.Git.Dirty = changed > 0 || (!st.Branch.empty() && !st.Clean);
    // A non-empty Banner replaces the generic summary whether or not the tree is dirty.
    snap.Git.Summary = !v.scm->Banner.empty() ? v.scm->Banner : (snap.Git.Dirty ? "dirty" : "");
  }
  if (v.settings != nullptr) {
    std::vector<std::string> browsers;
    for (const auto& b : v.settings->DetectedBrowsers) {
      // A browser is kept by its Name, or by its ID when the Name is empty; one with neither is
      // dropped.
      if (!b.Name.empty()) {
        browsers.push_back(b.Name);
      } else if (!b.ID.empty()) {
        browsers.push_back(b.ID);
      }
    }
    snap.Browsers = std::move(browsers);
  }
  if (v.agent != nullptr) {
    snap.Models.Selected = v.agent->ModelID;
    for (const auto& m : v.agent->AvailableModels) {
      if (!m.Label.empty()) {
        snap.Models.Names.push_back(m.Label);
      } else if (!m.ModelID.empty()) {
        snap.Models.Names.push_back(m.ModelID);
      }
    }
    // Count is the number of names kept, not the number of models listed: a model with neither a
    // Label nor a ModelID is not counted.
    snap.Models.Count = static_cast<int64_t>(snap.Models.Names.size());
  }
  return snap;
}

void ApplyWarmBootHints(const perf::WarmBootSnapshot& snap, const WarmHintViews& v) {
  if (v.explorer != nullptr && snap.Workspaces && !snap.Workspaces->empty()) {
    // The folder comes from the first preview, in map key order, whose Root is non-empty.
    if (v.explorer->Root.empty()) {
      for (const auto& [key, preview] : *snap.Workspaces) {
        if (preview.Root.empty()) continue;
        v.explorer->Root = preview.Root;
        break;
      }
    }
    // A Git map that is present but empty counts as filled and is left alone. Otherwise only the
    // paths come back, each with an empty letter.
    if (!v.explorer->Git) {
      explorer::GitMap paths;
      for (const auto& [key, preview] : *snap.Workspaces) {
        for (const auto& path : preview.Entries)
          if (!path.empty()) paths.emplace(path, "");
      }
      v.explorer->Git = std::move(paths);
    }
  }
  // Browsers are restored only when none have been detected yet. Each saved name becomes an option
  // whose two fields both hold that name.
  if (v.settings != nullptr && v.settings->DetectedBrowsers.empty() && snap.Browsers) {
    std::vector<ui::settings::BrowserOption> options;
    for (const auto& name : *snap.Browsers)
      if (!name.empty()) options.push_back({name, name});
    if (!options.empty()) v.settings->SetDetectedBrowsers(options);
  }
  if (v.agent != nullptr) {
    std::vector<ui::agentchat::ModelOption> models;
    // Each saved name becomes both the ModelID and the Label, because capture kept whichever of
    // the two was available.
    for (const auto& name : snap.Models.Names)
      if (!name.empty()) models.push_back({.Provider = {}, .ModelID = name, .Label = name, .Group = {}});
    // The selection comes only with the names it was chosen from.
    if (!models.empty()) {
      v.agent->AvailableModels = std::move(models);
      if (!snap.Models.Selected.empty()) v.agent->ModelID = snap.Models.Selected;
    }
  }
}

}  // namespace kolu::app
