// The stage's surfaces and panes: the shell's tab and pane callbacks, a surface drawn by its kind
// (a terminal by the terminals area; other kinds show their fallback until their subsystem exists),
// and the selected workspace's folder handed to the root-bound parts.
#include <algorithm>
#include <chrono>
#include <filesystem>

#include "app/stage/stage_area.h"

#include "app/terminals/terminals_area.h"
#include "base/text.h"
#include "editor/document.h"
#include "terminal/manager.h"
#include "terminal/session.h"
#include "ui/kit/ui.h"
#include "ui/shell/state.h"
#include "ui/shell/widgets.h"
#include "workspace/closed_history.h"
#include "workspace/manager.h"
#include "workspace/split.h"

namespace kolu::app {
namespace shell = ui::shell;

namespace {

// The pane an operation without one acts on: the focused pane, else the first.
std::string PaneChoice(const model::Workspace& ws) {
  // The focused pane ID is used only while it still names a pane in the tree; a stale ID falls
  // through to the first pane.
  if (workspace::FindPane(ws.RootSplit.get(), ws.FocusedPaneID) != nullptr) return ws.FocusedPaneID;
  // FirstPane takes a non-const node, so the const tree is cast for the call.
  if (const model::Pane* first = workspace::FirstPane(const_cast<model::SplitNode*>(ws.RootSplit.get()))) {
    return first->ID;
  }
  // An empty ID means the tree has no pane, and callers pass it on to the workspace manager as it
  // is.
  return {};
}

// A tab of a kind this program does not know: its title (else "kolu") in the middle.
void RenderEmptySurfaceNote(ui::kit::Ui& ui, std::string_view text, const theme::Resolved& r) {
  // A title made only of whitespace counts as empty and shows the fallback.
  std::string shown(base::TrimSpace(text));
  if (shown.empty()) shown = "kolu";
  ui.Box(ui::kit::Style{}.Role("empty-note", shown).Column().Fill().Center().Bg(shell::C(r.Canvas)), [&] {
    ui::kit::TextStyle t;
    t.size = 14;
    t.color = shell::C(r.TextSecondary);
    ui.Text(shown, t);
  });
}

}  // namespace

// The closed-tab history is owned by this area and created once with it.
StageArea::StageArea(Deps deps)
    : deps_(std::move(deps)),
      core_(deps_.core),
      terminals_(deps_.terminals),
      closed_(std::make_unique<workspace::ClosedHistory>()) {}

StageArea::~StageArea() = default;

std::string StageArea::NewTerminalID() { return NewSurfaceID("term-"); }

// IDs are the prefix plus nanoseconds since the epoch, forced to rise strictly within this area:
// with now=1000 and last=1000 the ID ends in 1001, and if the clock steps back to 900 it is still
// last+1.
std::string StageArea::NewSurfaceID(std::string_view prefix) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Two tabs made in the same nanosecond would collide, and the second would be refused.
  last_surface_nanos_ = std::max(now, last_surface_nanos_ + 1);
  return std::string(prefix) + std::to_string(last_surface_nanos_);
}

// An existing file or markdown tab with the same path anywhere in the workspace is reused and
// selected; otherwise a new tab goes into the PaneChoice pane. The result is empty when the
// workspace is unknown, the path is empty or the add is refused.
std::string StageArea::OpenFileSurface(const std::string& ws_id, const std::string& path) {
  auto ws = core_.workspaces.Get(ws_id);
  if (!ws || path.empty()) return {};
  std::string pane_id, surface_id;
  // The first match in AllPanes order wins, so a path open twice selects the earlier tab.
  for (const model::Pane* pane : workspace::AllPanes(ws->RootSplit.get())) {
    auto it = std::find_if(pane->Surfaces.begin(), pane->Surfaces.end(), [&](const model::Surface& s) {
      return (s.Kind == model::kSurfaceFile || s.Kind == model::kSurfaceMarkdown) && s.FilePath == path;
    });
    if (it == pane->Surfaces.end()) continue;
    pane_id = pane->ID;
    surface_id = it->ID;
    break;
  }
  if (surface_id.empty()) {
    model::Surface tab;
    tab.ID = NewSurfaceID("file-");
    tab.Kind = std::string(editor::IsMarkdownPath(path) ? model::kSurfaceMarkdown : model::kSurfaceFile);
    // The title is the text after the last '/': "/src/a.md" gives "a.md"; with no slash, rfind
    // returns npos, npos+1 wraps to 0 and the whole path is the title.
    tab.Title = path.substr(path.rfind('/') + 1);
    tab.FilePath = path;
    pane_id = PaneChoice(*ws);
    if (!core_.workspaces.AddSurface(ws_id, pane_id, tab)) return {};
    surface_id = tab.ID;
  } else {
    (void)core_.workspaces.SelectSurface(ws_id, pane_id, surface_id);
  }
  core_.ui.Invalidate();
  return surface_id;
}

// The new ID is returned and handed pending focus even when the workspace is unknown and no tab
// was added.
std::string StageArea::AddTerminalSurface(const std::string& ws_id, const std::string& pane_id,
                                          const std::string& title, const std::string& dir) {
  model::Surface tab;
  tab.ID = NewTerminalID();
  tab.Kind = std::string(model::kSurfaceTerminal);
  // The title is trimmed only to test whether it is blank; a non-blank title is stored exactly as
  // given.
  tab.Title = base::TrimSpace(title).empty() ? "Terminal" : title;
  tab.WorkingDir = dir;
  if (auto ws = core_.workspaces.Get(ws_id)) {
    // An empty directory falls back to the workspace's root folder.
    if (tab.WorkingDir.empty()) tab.WorkingDir = ws->RootPath;
    std::string pane = pane_id;
    if (pane.empty()) pane = PaneChoice(*ws);
    (void)core_.workspaces.AddSurface(ws_id, pane, tab);
  }
  terminals_.SetPendingFocus(tab.ID);
  core_.ui.Invalidate();
  return tab.ID;
}

std::string StageArea::OpenNewTerminalInDir(const std::string& ws_id, const std::string& dir) {
  std::filesystem::path folder(dir);
  // "/src/app" gives "app", and an empty directory gives ".".
  std::string name = folder.empty() ? "." : folder.filename().string();
  if (name.empty()) name = folder.parent_path().filename().string();  // "/src/app/" is "app"
  return AddTerminalSurface(ws_id, "", name, dir);
}

// The new pane gets a fresh terminal tab rooted at the workspace folder; that tab takes focus only
// if the split succeeded, while the redraw is requested either way.
void StageArea::SplitPane(const std::string& ws_id, const std::string& pane_id, const std::string& axis) {
  auto ws = core_.workspaces.Get(ws_id);
  model::Surface tab;
  tab.ID = NewTerminalID();
  tab.Kind = std::string(model::kSurfaceTerminal);
  tab.Title = "Terminal";
  tab.WorkingDir = ws ? ws->RootPath : "";
  if (core_.workspaces.SplitPane(ws_id, pane_id, axis, tab)) terminals_.SetPendingFocus(tab.ID);
  core_.ui.Invalidate();
}

// The pane is found from the surface, so callers need only the surface ID; an unknown workspace or
// surface does nothing, and no redraw is requested here.
void StageArea::FocusSurface(const std::string& ws_id, const std::string& surface_id) {
  auto ws = core_.workspaces.Get(ws_id);
  if (!ws) return;
  auto at = workspace::FindSurfaceLocation(ws->RootSplit.get(), surface_id);
  if (at.pane == nullptr) return;
  (void)core_.workspaces.SelectSurface(ws_id, at.pane->ID, surface_id);
  terminals_.SetPendingFocus(surface_id);
}

// Blank titles are ignored; the workspace stores the title as given, while a terminal session with
// the same ID gets the trimmed title.
void StageArea::RenameSurface(const std::string& ws_id, const std::string& surface_id, const std::string& title) {
  if (base::TrimSpace(title).empty()) return;
  if (!core_.workspaces.RenameSurface(ws_id, surface_id, title)) return;
  if (auto session = core_.terminals.Get(surface_id)) session->SetTitleLocked(std::string(base::TrimSpace(title)));
  core_.ui.Invalidate();
}

// This overwrites the handlers on cb. OnSelectSurface wraps the handler already there, so that
// handler must be set before this runs for the selection itself to happen.
void StageArea::WireStageActions(shell::Callbacks& cb) {
  // A tab the user picks takes the keys.
  cb.OnSelectSurface = [this, select = cb.OnSelectSurface](const std::string& ws, const std::string& pane,
                                                           const std::string& surface) {
    if (select) select(ws, pane, surface);
    terminals_.SetPendingFocus(surface);
  };
  cb.OnSplitPane = [this](const std::string& ws, const std::string& pane, const std::string& axis) {
    SplitPane(ws, pane, axis);
  };
  cb.OnNewTerminalTab = [this](const std::string& ws, const std::string& pane) {
    AddTerminalSurface(ws, pane, "", "");
  };
  cb.OnNewTerminalProfile = [this](const std::string& ws, const std::string& pane, const std::string& profile) {
    // The profile's shell starts with the tab; the tab is titled with the profile.
    std::string id = AddTerminalSurface(ws, pane, profile, "");
    // In headless mode the tab is added but no shell is spawned for it.
    if (core_.headless) return;
    const config::Settings& settings = core_.settings.Get();
    auto w = core_.workspaces.Get(ws);
    terminal::SpawnRequest req;
    req.SurfaceID = id;
    req.WorkspaceID = ws;
    req.PaneID = pane;
    req.ProfileID = profile;
    req.WorkingDir = w ? w->RootPath : "";
    // The control socket is asked for only when its getter is set, and is empty otherwise.
    req.SDKSocket = core_.control_socket ? core_.control_socket() : std::string();
    req.ThemeDark = core_.settings.Dark();
    req.ThemeName = settings.TerminalTheme;
    req.FontSize = settings.TerminalFontSize;
    req.DisableBellNotify = !settings.Notifications.TerminalBellNotify;
    (void)core_.terminals.Spawn(req);
  };
  cb.OnNewTerminal = [this] {
    if (auto sel = core_.workspaces.Selected()) AddTerminalSurface(sel->ID, "", "", "");
  };
  cb.OnOpenFile = [this](const std::string& path) {
    if (auto sel = core_.workspaces.Selected()) OpenFileSurface(sel->ID, path);
  };
  cb.OnCloseSurface = [this](const std::string& ws, const std::string& pane, const std::string& surface) {
    ConfirmCloseSurface(ws, pane, surface);
  };
  cb.OnCloseOtherSurfaces = [this](const std::string& ws, const std::string& pane, const std::string& surface) {
    CloseSurfaceGroup(ws, pane, surface, CloseGroup::kOthers);
  };
  cb.OnCloseSurfacesToRight = [this](const std::string& ws, const std::string& pane, const std::string& surface) {
    CloseSurfaceGroup(ws, pane, surface, CloseGroup::kRight);
  };
  cb.OnCloseSurfacesToLeft = [this](const std::string& ws, const std::string& pane, const std::string& surface) {
    CloseSurfaceGroup(ws, pane, surface, CloseGroup::kLeft);
  };
  cb.OnCloseSavedSurfaces = [this](const std::string& ws, const std::string& pane) {
    CloseSurfaceGroup(ws, pane, "", CloseGroup::kSaved);
  };
  cb.OnReorderSurface = [this](const std::string& ws, const std::string& pane, const std::string& surface, int index) {
    (void)core_.workspaces.ReorderSurface(ws, pane, surface, index);
  };
  // The pane argument is unused because the manager finds the surface itself; focus moves only
  // when a non-empty result comes back.
  cb.OnMoveSurfaceToNextPane = [this](const std::string& ws, const std::string&, const std::string& surface) {
    auto moved = core_.workspaces.MoveSurfaceToNextPane(ws, surface);
    if (moved && !moved->empty()) terminals_.SetPendingFocus(surface);
  };
  cb.OnSplitWithSurface = [this](const std::string& ws, const std::string& pane, const std::string& surface,
                                 const std::string& axis) {
    auto split = core_.workspaces.SplitWithSurface(ws, pane, surface, axis);
    if (split && !split->empty()) terminals_.SetPendingFocus(surface);
  };
  // The new pin state is the opposite of the Pinned flag read from the current copy of the
  // workspace.
  cb.OnTogglePinSurface = [this](const std::string& ws, const std::string&, const std::string& surface) {
    auto w = core_.workspaces.Get(ws);
    if (!w) return;
    const model::Surface* tab = workspace::FindSurface(w->RootSplit.get(), surface);
    if (tab != nullptr) (void)core_.workspaces.SetSurfacePinned(ws, surface, !tab->Pinned);
  };
  cb.OnRenameSurface = [this](const std::string& ws, const std::string&, const std::string& surface,
                              const std::string& title) { RenameSurface(ws, surface, title); };
  cb.OnSplitEven = [this](const std::string& ws, const std::string&) { (void)core_.workspaces.EvenSplits(ws); };
  cb.OnReopenClosedTab = [this] { ReopenClosedTab(); };
  cb.OnCloseWorkspace = [this](const std::string& ws) { RequestCloseWorkspace(ws); };
  // This closes the focused pane's active tab, or its first tab when the active ID is not in the
  // pane. It does nothing without a selected workspace, a focused pane that exists or any tab in
  // that pane.
  cb.OnCloseActiveDocument = [this] {
    auto sel = core_.workspaces.Selected();
    if (!sel) return;
    const model::Pane* pane = workspace::FindPane(sel->RootSplit.get(), sel->FocusedPaneID);
    if (pane == nullptr || pane->Surfaces.empty()) return;
    std::string tab =
        workspace::PaneHasSurface(*pane, pane->ActiveSurfaceID) ? pane->ActiveSurfaceID : pane->Surfaces.front().ID;
    ConfirmCloseSurface(sel->ID, pane->ID, tab);
  };
}

// The selected workspace's folder becomes the one the root-bound parts work on: the control
// API's file root and the agent tabs (the other root-bound panels join as they arrive).
void StageArea::RetargetWorkspace(const model::Workspace& ws) {
  // The frame is marked dirty first, then the last and active roots move to the folder, and then
  // the optional control-root and agent-tab hooks run.
  core_.ui.MarkDirty();
  core_.roots.SetLast(ws.RootPath);
  core_.roots.SetActive(ws.RootPath);
  if (deps_.set_control_root) deps_.set_control_root(ws.RootPath);
  if (deps_.sync_agent_tabs) deps_.sync_agent_tabs(ws.ID);
}

// Retargeting happens only when the active workspace's folder differs from the active root, so
// wiring again for the same workspace does not repeat it.
void StageArea::WireStage(shell::Callbacks& cb) {
  if (const model::Workspace* ws = shell::ActiveWorkspace(core_.shell);
      ws != nullptr && ws->RootPath != core_.roots.Active()) {
    RetargetWorkspace(*ws);
  }
  WireStageActions(cb);
  // OnFocusPane is captured by value when this is wired, so it must be set on cb before WireStage
  // runs.
  cb.RenderSurface = [this, focus_pane = cb.OnFocusPane](shell::Frame& f, model::Workspace& ws, model::Pane& pane,
                                                         model::Surface& surf, const theme::Resolved& r) {
    if (f.ui == nullptr) return;
    if (surf.Kind == model::kSurfaceTerminal) {
      terminals_.RenderTerminalSurface(f, ws, pane, surf, r, focus_pane);
      return;
    }
    // The plain "editor" kind also goes to the editor renderer, but only when that hook is set.
    if ((surf.Kind == model::kSurfaceFile || surf.Kind == model::kSurfaceMarkdown || surf.Kind == "editor") &&
        deps_.render_editor) {
      deps_.render_editor(f, ws, pane, surf, r);
      return;
    }
    if (surf.Kind == model::kSurfaceDiff && deps_.render_diff) {
      deps_.render_diff(f, ws, pane, surf, r);
      return;
    }
    if (surf.Kind == model::kSurfaceBrowser && deps_.render_browser) {
      deps_.render_browser(f, ws, pane, surf, r);
      return;
    }
    // These four kinds reach the fallback card only when their renderer hook is absent.
    const bool known = surf.Kind == model::kSurfaceFile || surf.Kind == model::kSurfaceMarkdown ||
                       surf.Kind == model::kSurfaceDiff || surf.Kind == model::kSurfaceBrowser;
    if (known) {
      // The editor, markdown, diff and browser panels are not part of the program yet.
      shell::FallbackCard(*f.ui, surf.Title.empty() ? surf.Kind : surf.Title, surf.Kind, r);
      return;
    }
    // Any other kind, including an empty one, gets the centred title note.
    RenderEmptySurfaceNote(*f.ui, surf.Title, r);
  };
}

}  // namespace kolu::app
