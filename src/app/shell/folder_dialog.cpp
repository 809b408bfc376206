// The folder and file choosers: the desktop's own dialog (zenity, else kdialog) run as a child
// process off the UI thread; a chosen folder opens as a workspace, a chosen file as a tab.
#include <atomic>

#include "app/shell/shell_area.h"
#include "base/look_path.h"
#include "base/text.h"
#include "i18n/i18n.h"
#include "perf/gosafe.h"
#include "procutil/run.h"
#include "workspace/manager.h"

namespace kolu::app {
namespace {

// Selects between the folder chooser and the single-file chooser.
enum class Pick { kFolder, kFile };

// The first of the known choosers found on PATH, with its arguments.
std::optional<procutil::Options> Chooser(Pick pick, const std::string& start_dir, const std::string& title) {
  // Turns a lookup failure into an empty string, which the if-initialisers below test for.
  auto on_path = [](std::string_view name) {
    auto found = base::LookPath(name);
    return found ? *found : std::string();
  };
  procutil::Options o;
  // Zenity is preferred. --directory switches it to folders, and the trailing "/" on --filename
  // makes it open inside start_dir.
  if (std::string zenity = on_path("zenity"); !zenity.empty()) {
    o.Path = zenity;
    o.Args = {"--file-selection", "--title=" + title};
    if (pick == Pick::kFolder) o.Args.push_back("--directory");
    if (!start_dir.empty()) o.Args.push_back("--filename=" + start_dir + "/");
  } else if (std::string kdialog = on_path("kdialog"); !kdialog.empty()) {
    o.Path = kdialog;
    // Kdialog takes the mode and the start folder as positional arguments, with "." when no start
    // folder is given.
    o.Args = {"--title", title, pick == Pick::kFolder ? "--getexistingdirectory" : "--getopenfilename",
              start_dir.empty() ? "." : start_dir};
  } else {
    return std::nullopt;
  }
  // Limits how much of the chooser's standard output is captured to 64 KiB.
  o.MaxOutputBytes = 64 * 1024;
  return o;
}

}  // namespace

void ShellArea::OpenFolderDialog() {
  // exchange returns the previous value, so a second request while a chooser runs returns without
  // touching the flag. Every later path clears the flag: here when no chooser exists, or on the UI
  // thread once the child has ended.
  if (folder_dialog_open_.exchange(true)) return;  // one chooser at a time
  auto chooser = Chooser(Pick::kFolder, core_.roots.Last(), i18n::T("titlebar.openFolder"));
  if (!chooser) {
    folder_dialog_open_.store(false);
    Toast("error", i18n::T("folderDialog.unavailable"), "");
    return;
  }
  core_.tasks.Post([this, opts = std::move(*chooser)] {
    // Blocks a task thread until the child exits; stopping choosers_stop_ cancels it. The folder
    // counts as picked only if the run succeeded, exited with 0 and printed something non-blank.
    procutil::Outcome run = procutil::Run(choosers_stop_.get_token(), opts);
    std::string chosen(base::TrimSpace(run.result.Stdout));
    const bool picked = run.status && run.result.ExitCode == 0 && !chosen.empty();
    // The flag is cleared and the workspace opened on the UI thread, which is where workspace
    // state is changed.
    core_.ui.Post([this, picked, chosen = std::move(chosen)] {
      folder_dialog_open_.store(false);
      if (!picked) return;  // cancelled
      auto opened = core_.workspaces.OpenFolder(chosen);
      if (!opened) {
        Toast("error", i18n::T("titlebar.openFolder"), opened.error().Message());
        return;
      }
      (void)core_.workspaces.Select(opened->ID);
      core_.ui.MarkDirty();
      core_.ui.Invalidate();
    });
  });
}

void ShellArea::OpenFileDialog(std::function<void(const std::string& path)> open) {
  // An empty open callback returns before the flag is claimed, so it never blocks a later chooser.
  if (!open || file_dialog_open_.exchange(true)) return;
  // One file, from no folder in particular.
  auto chooser = Chooser(Pick::kFile, "", i18n::T("shell.pane.openFile"));
  if (!chooser) {
    file_dialog_open_.store(false);
    Toast("error", i18n::T("folderDialog.unavailable"), "");
    return;
  }
  core_.tasks.Post([this, opts = std::move(*chooser), open = std::move(open)] {
    procutil::Outcome run = procutil::Run(choosers_stop_.get_token(), opts);
    std::vector<std::string> paths;
    if (run.status && run.result.ExitCode == 0) {
      // Each non-blank output line, trimmed, becomes one path; a failed or non-zero run yields
      // none.
      for (std::string_view line : base::SplitLines(run.result.Stdout)) {
        if (!base::TrimSpace(line).empty()) paths.emplace_back(base::TrimSpace(line));
      }
    }
    core_.ui.Post([this, open, paths = std::move(paths)] {
      file_dialog_open_.store(false);
      // open runs once per path, on the UI thread.
      for (const std::string& p : paths) open(p);
      core_.ui.MarkDirty();
      core_.ui.Invalidate();
    });
  });
}

}  // namespace kolu::app
