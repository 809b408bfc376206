#include "app/debug/debug_area.h"

#include <filesystem>
#include <set>

#include "agentchat/tools/trust.h"
#include "app/core/services.h"
#include "app/core/ui_thread.h"
#include "app/debug/terminal_command.h"
#include "base/text.h"
#include "debug/launch_config.h"
#include "debug/manager.h"
#include "eventbus/eventbus.h"
#include "i18n/i18n.h"
#include "model/model.h"
#include "perf/gosafe.h"
#include "ui/debug/view.h"
#include "ui/shell/areas.h"
#include "ui/shell/callbacks.h"
#include "ui/shell/state.h"
#include "ui/shell/widgets.h"
#include "workspace/manager.h"
#include "workspace/monitor.h"
#include "workspace/split.h"

namespace kolu::app {

DebugArea::DebugArea(Deps deps)
    : core_(deps.core), deps_(std::move(deps)), sidebar_(std::make_unique<ui::debug::SidebarState>()) {
  // A file written under the workspace (a launch file among them) redraws the sidebar, whose
  // next frame reads a changed launch file again.
  unsubscribe_ =
      core_.bus.Subscribe(eventbus::kExplorerChanged, [ui = &core_.ui](const eventbus::Event&) { ui->Invalidate(); });
  unsubscribe_closed_ = core_.bus.Subscribe(eventbus::kWorkspacesChanged, [this](const eventbus::Event& e) {
    const auto* change = std::any_cast<workspace::Change>(&e.Payload);
    if (change != nullptr && change->Op == "close") DropClosed();
  });
}

DebugArea::~DebugArea() {
  if (unsubscribe_) unsubscribe_();
  if (unsubscribe_closed_) unsubscribe_closed_();
}

debug::Manager* DebugArea::ForWorkspace(const std::string& root) { return SharedFor(root).get(); }

namespace {
// Run and debug works on local folders: a remote workspace's root names a folder of its host.
std::string LocalRoot(const std::optional<model::Workspace>& ws) {
  return ws && workspace::IsLocalHost(ws->HostID) ? ws->RootPath : std::string();
}

// The file a configuration runs, when it names one that exists: a relative program is the
// workspace's; a folder or a bare command name is no file.
std::string ProgramFile(const debug::LaunchConfig& config, const std::string& root) {
  std::string program = base::TrimSpaceCopy(config.Program);
  if (program.empty()) return {};
  std::filesystem::path p(program);
  if (p.is_relative() && !root.empty()) p = std::filesystem::path(root) / p;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec)) return {};
  return p.lexically_normal().string();
}

// The file of the focused pane's active tab, when that tab shows a file.
std::string FocusedFile(const std::optional<model::Workspace>& ws) {
  if (!ws) return {};
  const model::Pane* pane = workspace::FindPane(ws->RootSplit.get(), ws->FocusedPaneID);
  if (pane == nullptr) return {};
  for (const auto& s : pane->Surfaces)
    if (s.ID == pane->ActiveSurfaceID) return s.FilePath;
  return {};
}
}  // namespace

std::shared_ptr<debug::Manager> DebugArea::Selected() {
  auto sel = core_.workspaces.Selected();
  auto m = SharedFor(LocalRoot(sel));
  if (m) {
    // ${file} names the editor's file: the one in front, else the last one that was.
    std::string file = FocusedFile(sel);
    {
      std::lock_guard lock(mu_);
      if (!file.empty()) active_file_ = file;
      file = active_file_;
    }
    if (!file.empty()) m->SetActiveFile(file);
  }
  return m;
}

void DebugArea::LoadAtStart() {
  auto m = Selected();
  if (!m) return;
  perf::GoSafe(core_.tasks, "debug: load configurations", nullptr, [m, ui = &core_.ui] {
    m->EnsureLoaded();
    ui->Invalidate();
  });
}

std::shared_ptr<debug::Manager> DebugArea::SharedFor(const std::string& root) {
  if (root.empty()) return nullptr;
  std::lock_guard lock(mu_);
  std::shared_ptr<debug::Manager>& m = managers_[root];
  if (!m) {
    m = debug::Manager::NewManager(root);
    HookManager(*m, root);
  }
  return m;
}

void DebugArea::DropClosed() {
  std::set<std::string> open;
  for (const auto& ws : core_.workspaces.List())
    if (std::string root = LocalRoot(ws); !root.empty()) open.insert(root);
  std::vector<std::shared_ptr<debug::Manager>> gone;
  {
    std::lock_guard lock(mu_);
    for (auto it = managers_.begin(); it != managers_.end();) {
      if (open.contains(it->first)) {
        ++it;
        continue;
      }
      gone.push_back(std::move(it->second));
      it = managers_.erase(it);
    }
  }
  if (gone.empty()) return;
  // The last reference ends the session, which waits for its adapter: never on the caller's
  // thread. A control call still holding a manager keeps it until that call returns.
  perf::GoSafe(core_.tasks, "debug: drop closed workspaces", nullptr,
               [gone = std::move(gone)]() mutable { gone.clear(); });
}

// The manager's own hooks: a redraw for each change, and the locations it
// opens (a stop, a frame, a breakpoint) through the UI thread.
void DebugArea::HookManager(debug::Manager& m, const std::string& root) {
  debug::ManagerHooks hooks;
  hooks.OnInvalidate = [ui = &core_.ui] { ui->Invalidate(); };
  hooks.OnBreakpointsChanged = [ui = &core_.ui](const std::string&, const std::vector<int64_t>&) { ui->Invalidate(); };
  if (deps_.open_location)
    hooks.OnOpenLocation = [ui = &core_.ui, open = deps_.open_location](const std::string& file, int64_t line) {
      ui->Post([open, file, line] { open(file, line); });
    };
  if (deps_.open_url)
    hooks.OnOpenURL = [ui = &core_.ui, open = deps_.open_url](const std::string& url) {
      ui->Post([open, url] { open(url); });
    };
  // The one trust record decides, and asks the user once, before repository code runs.
  hooks.TrustRepository = [trust = core_.trust, root] { return trust != nullptr && trust->Allow(root); };
  hooks.OnRunInTerminal = [this, root](const debug::LaunchConfig& config, const std::string& program,
                                       const std::vector<std::string>& args) {
    return RunInTerminal(config, root, program, args);
  };
  m.SetHooks(std::move(hooks));
}

bool DebugArea::RunInTerminal(const debug::LaunchConfig& config, const std::string& root, const std::string& program,
                              const std::vector<std::string>& args) {
  if (core_.headless || !deps_.run_in_terminal) return false;
  auto sel = core_.workspaces.Selected();
  if (!sel || sel->RootPath.empty()) return false;
  std::string dir = !config.Cwd.empty() ? config.Cwd : !root.empty() ? root : sel->RootPath;
  // The tab and its session belong to the UI thread, which starts the shell when it first draws it.
  core_.ui.Post([run = deps_.run_in_terminal, dir = std::move(dir), line = RunDebugTerminalCommand(program, args)] {
    (void)run(dir, line);
  });
  return true;
}

void DebugArea::RenderSidebar(ui::shell::Frame& f) {
  std::shared_ptr<debug::Manager> m = Selected();
  if (!m) {
    ui::shell::FallbackCard(*f.ui, i18n::T(ui::shell::DetailTitleKey(std::string(model::kSidebarRunDebug))), "",
                            theme::Resolve(core_.shell.Dark, theme::PaletteByName(core_.shell.PaletteName)));
    return;
  }
  sidebar_->Dark = core_.shell.Dark;
  sidebar_->PaletteName = core_.shell.PaletteName;
  ui::debug::Callbacks cb;
  cb.OnRun = [this, m, root = m->WorkspaceRoot(), open = deps_.open_location](const debug::LaunchConfig& config) {
    // A run refused at once (an untrusted workspace, a start failure) says so in the sidebar.
    if (auto snap = m->Snapshot(); snap.Session && snap.Session->State == debug::kStateFailed) return;
    // The program's own file comes to the front, where its breakpoints and stops are.
    if (std::string file = ProgramFile(config, root); !file.empty() && open) open(file, 1);
    core_.notices.Toast("info", i18n::Tf("runDebug.toast.started", config.Name), "");
  };
  // The toolbar's controls: each returns at once, the adapter requests (and a restart's stop and
  // new launch) run on the manager's own tasks, so a slow adapter never holds the frame.
  cb.OnContinue = [m] { (void)m->Continue(); };
  cb.OnStepOver = [m] { (void)m->StepOver(); };
  cb.OnStepInto = [m] { (void)m->StepInto(); };
  cb.OnStepOut = [m] { (void)m->StepOut(); };
  cb.OnRestart = [m] { m->Restart(); };
  cb.OnStop = [m] { (void)m->Stop(); };
  cb.OnOpenLocation = deps_.open_location;
  cb.OnCopyText = [ui = &core_.ui](const std::string& text) { ui->QueueClipboard(text); };
  // The editors read their marks from the store each frame: a redraw is enough.
  cb.OnBreakpointsChanged = [ui = &core_.ui](const std::string&, const std::vector<int64_t>&) { ui->Invalidate(); };
  cb.OnGenerate = [this, m, open = deps_.open_location](const std::string&, const std::string& error) {
    if (!error.empty()) {
      m->SetLastError(error);
      core_.notices.Toast("error", i18n::T("toast.actionFailed"), error);
      return;
    }
    // The manager wrote the file; show it.
    if (open) open(m->LaunchJSONPath(), 1);
    core_.notices.Toast("success", i18n::Tf("toast.saved", "launch.json"), "");
  };
  cb.OnSendSnapshot = deps_.send_to_chat;
  cb.OnEditLaunchJSON = [open = deps_.open_location](const std::string& path) {
    if (open) open(path, 1);
  };
  ui::debug::RenderRunDebugSidebar(f.ui, m.get(), sidebar_.get(), cb);
}

void DebugArea::WireRunDebug(ui::shell::Callbacks& cb) {
  cb.RenderDetailPane = [this, prev = cb.RenderDetailPane](ui::shell::Frame& f, const std::string& sel,
                                                           const theme::Resolved& r) {
    if (sel == model::kSidebarRunDebug && f.ui != nullptr) {
      RenderSidebar(f);
      return;
    }
    if (prev) {
      prev(f, sel, r);
    } else if (f.ui != nullptr) {
      ui::shell::FallbackCard(*f.ui, i18n::T(ui::shell::DetailTitleKey(sel)), "", r);
    }
  };
}

}  // namespace kolu::app
