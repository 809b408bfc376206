// One workspace row of the sidebar: title, meta lines, status pill, sessions, and the row's
// commands (action buttons, actions popover, context menu, inline rename, reorder).
#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "i18n/i18n.h"
#include "ui/shell/areas.h"
#include "ui/shell/sidebar.h"
#include "ui/shell/widgets.h"

namespace kolu::ui::shell {
namespace {

using kit::Style;

// Sidebar widths of 220 or more count as wide, and ShowsSessionList requires a wide sidebar.
constexpr float kWideSidebar = 220;
// Shared left indent for the session list and the one-line session summary, so both line up under
// the title.
constexpr float kSessionIndent = 26;

// Session status color: error is danger, running is success, waiting or needs_you is warning, and
// anything else is tertiary.
kit::Color SessionDot(std::string_view status, const theme::Resolved& r) {
  if (status == "error") return C(r.Danger);
  if (status == "running") return C(r.Success);
  if (status == "waiting" || status == "needs_you") return C(r.Warning);
  return C(r.TextTertiary);
}

bool Expanded(const StringSet& set, const std::string& id) { return set.contains(id); }

void Toggle(StringSet& set, const std::string& id) {
  if (set.contains(id)) {
    set.erase(id);
  } else {
    set.insert(id);
  }
}

// Prefers the workspace callback and falls back to the surface callback. With neither set, nothing
// happens.
void CopyPath(const Callbacks& cb, const std::string& path) {
  if (cb.OnCopyWorkspacePath) {
    cb.OnCopyWorkspacePath(path);
  } else if (cb.OnCopySurfacePath) {
    cb.OnCopySurfacePath(path);
  }
}

// The pending flag set by StartWorkspaceRename is consumed once, so focus is forced only on the
// first frame of the rename and not every frame.
void RenderRenameField(kit::Ui& ui, State& s, const std::string& id, const Callbacks& cb, const theme::Resolved& r) {
  if (s.renameFocusPending) {
    s.RenameHandle.Focus(true);
    s.renameFocusPending = false;
  }
  kit::InputOptions in;
  in.key = "ws-rename-" + id;
  in.style = Style{}.FullWidth().H(24).Pad(0, 6).Radius(4).Border(1, C(r.Accent)).Bg(C(r.Canvas));
  in.text = ShellText(s, 13, C(r.TextPrimary));
  in.label = i18n::T("shell.sidebar.rename");
  in.focus = &s.RenameHandle;
  // id is captured by value, while s and cb are captured by reference and must outlive the input's
  // key handling.
  in.on_key = [&s, id, &cb](kit::InputKeyEvent& ev) { return RenameKey(s, id, ev.key, cb); };
  ui.TextInput(in, &s.RenameDraft);
}

// Draws, in order: the branch line or the subtitle, the path, the PR, the host, the ports and the
// progress bar. HideAllDetails removes all of them.
void RenderWorkspaceMeta(kit::Ui& ui, State& s, const model::Workspace& ws, const Callbacks& cb,
                         const theme::Resolved& r) {
  const config::SidebarSettings& cfg = s.SidebarCfg;
  if (cfg.HideAllDetails) return;
  std::string branch(base::TrimSpace(ws.GitBranch));
  bool branch_line = cfg.ShowGitBranch && !branch.empty();
  bool expanded_sessions = Expanded(s.ExpandedSessions, ws.ID);
  std::string subtitle(base::TrimSpace(workspace::RowSubtitle(expanded_sessions, ws)));
  // A subtitle equal to the trimmed branch is dropped even when the branch line itself is turned
  // off.
  if (subtitle == branch) subtitle.clear();
  if (branch_line) {
    ui.Box(
        Style{}.Key("ws-branch-" + ws.ID).Row().FullWidth().AlignItems(kit::Align::kCenter).Gap(2).Role("text", branch),
        [&] {
          ui.Icon("gitBranch", 12, C(r.TextTertiary), Style{}.NoShrink());
          ui.Text(branch, ShellText(s, 12, C(r.TextSecondary)), Style{}.MinW(0));
          // The number of changed files, next to the branch they are on.
          if (ws.GitDirtyCount > 0) {
            std::string dirty = "●" + theme::BadgeText(ws.GitDirtyCount);
            ui.Text(dirty, ShellText(s, 11, C(r.GitModified)),
                    Style{}.Key("ws-dirty-" + ws.ID).NoShrink().Pad(kit::Edges{0, 0, 0, 4}).Role("text", dirty));
          }
        });
  } else if (!subtitle.empty()) {
    ui.Text(subtitle, ShellText(s, 11, C(r.TextTertiary)), Style{}.MinW(0));
  }
  std::string root(base::TrimSpace(ws.RootPath));
  // The path shows when details or sessions are expanded, or when the row would otherwise have no
  // branch, subtitle or sessions. Example: a row with a root path, no branch, an empty subtitle
  // and no sessions shows its path while collapsed.
  bool path_line = cfg.ShowBranchDirectory && !root.empty() &&
                   (Expanded(s.ExpandedDetails, ws.ID) || expanded_sessions ||
                    (!branch_line && subtitle.empty() && ws.ActiveSessions.empty()));
  if (path_line) ui.Text(ShortWorkspacePath(ws.RootPath), ShellText(s, 11, C(r.TextTertiary)), Style{}.MinW(0));
  std::string pr(base::TrimSpace(ws.PRTitle));
  if (cfg.ShowPullRequest && !pr.empty()) {
    std::string url(base::TrimSpace(ws.PRURL));
    // With a URL the PR title becomes a link that calls OnOpenURL on click. Without a URL it is
    // plain text.
    if (!url.empty()) {
      std::string key = "ws-pr-" + ws.ID;
      kit::Interaction st = ui.State(key);
      Style b;
      b.key = key;
      b.axis = kit::Axis::kRow;
      b.height = 18;
      b.padding = kit::Edges::VH(0, 4);
      b.radius = 4;
      b.tooltip = url;
      b.cursor = kit::Cursor::kPointer;
      b.interactive = true;
      b.role = "link";
      b.label = pr;
      b.min_width = 0;
      b.align = kit::Align::kCenter;
      if (st.hovered) b.background = C(r.SidebarHover);
      ui.Box(b, [&] { ui.Text(pr, ShellText(s, 11, C(r.Link)), Style{}.MinW(0)); });
      if (st.clicked && cb.OnOpenURL) cb.OnOpenURL(url);
    } else {
      ui.Text(pr, ShellText(s, 11, C(r.TextSecondary)), Style{}.MinW(0));
    }
  }
  if (cfg.ShowSSH && !IsLocalWorkspace(ws)) {
    std::string label(base::TrimSpace(ws.HostLabel));
    // Falls back to the raw HostID when the host label is blank.
    ui.Text(label.empty() ? ws.HostID : label, ShellText(s, 11, C(r.TextTertiary)), Style{}.MinW(0));
  }
  if (cfg.ShowPorts && !ws.Ports.empty()) {
    ui.Text(FormatPorts(ws.Ports), ShellText(s, 11, C(r.TextTertiary)), Style{}.MinW(0));
  }
  // Uses the same open-interval check as EffectiveSection. The two spacers grow in the ratio
  // Progress to 1 - Progress, so 0.3 fills 30% of the track.
  if (cfg.ShowProgress && std::isfinite(ws.Progress) && ws.Progress > 0 && ws.Progress < 1) {
    ui.Box(Style{}.FullWidth().H(3).Radius(1.5f).Bg(C(r.Separator)).Row(), [&] {
      ui.Spacer(Style{}.H(3).Radius(1.5f).Bg(C(r.Accent)).Grow(static_cast<float>(ws.Progress)));
      ui.Spacer(Style{}.H(3).Grow(static_cast<float>(1 - ws.Progress)));
    });
  }
}

// SessionWindow picks the shown sessions and the hidden count from the expanded flag. Clicks are
// only recorded in `after` and run once the box is built, so selection changes land after this
// frame's layout.
void RenderSessions(kit::Ui& ui, State& s, const model::Workspace& ws, const Callbacks& cb, const theme::Resolved& r) {
  bool expanded = Expanded(s.ExpandedSessions, ws.ID);
  workspace::SessionWindowResult win = workspace::SessionWindow(ws.ActiveSessions, expanded);
  std::function<void()> after;
  ui.Box(Style{}.FullWidth().Pad(kit::Edges{2, 0, 0, kSessionIndent}).Gap(1), [&] {
    for (const auto& session : win.Shown) {
      std::string key = "sess-" + ws.ID + "-" + session.ID;
      kit::Interaction st = ui.State(key);
      std::string title = CleanSessionTitle(session.Title);
      Style b;
      b.key = key;
      b.axis = kit::Axis::kRow;
      b.width_pct = 100;
      b.height = 22;
      b.radius = 6;
      b.padding = kit::Edges::VH(0, 4);
      b.role = "button";
      b.label = title;
      b.cursor = kit::Cursor::kPointer;
      b.interactive = true;
      b.align = kit::Align::kCenter;
      b.gap = 4;
      if (st.hovered) b.background = C(r.SidebarHover);
      ui.Box(b, [&] {
        ui.Spacer(Style{}.Size(7, 7).Radius(3.5f).NoShrink().Bg(SessionDot(session.Status, r)));
        // A terminal titled "Terminal" needs no second label saying so.
        std::string tool = SessionTool(session);
        if (tool != title) ui.Text(tool, ShellText(s, 10, C(r.TextTertiary)), Style{}.NoShrink());
        ui.Text(title, ShellText(s, 12, C(r.TextPrimary)), Style{}.Grow().MinW(0));
        if (!session.ModelOrTime.empty()) {
          ui.Text(session.ModelOrTime, ShellText(s, 10, C(r.TextTertiary)), Style{}.NoShrink());
        }
      });
      if (st.clicked) {
        // Copies the session and the ID into the deferred action so it does not rely on the loop's
        // reference. If several rows report a click, the last one wins.
        model::ActiveSession copy = session;
        std::string id = ws.ID;
        after = [&s, &cb, id, copy] {
          SelectWorkspace(&s, id, cb);
          if (cb.OnFocusSession) cb.OnFocusSession(id, copy);
        };
      }
    }
    auto list_button = [&](const std::string& key, const std::string& text, std::function<void()> act) {
      kit::Interaction st = ui.State(key);
      Style b = Style{}.Key(key).Row().FullWidth().H(20).Pad(0, 4).Radius(6).AlignItems(kit::Align::kCenter);
      b.cursor = kit::Cursor::kPointer;
      b.interactive = true;
      b.role = "button";
      b.label = text;
      if (st.hovered) b.background = C(r.SidebarHover);
      ui.Box(b, [&] { ui.Text(text, ShellText(s, 11, C(r.TextSecondary))); });
      if (st.clicked) after = std::move(act);
    };
    // "More" appears while sessions are hidden. "Show less" appears only when expanded and the
    // list is longer than the window size, so a short list gets neither button.
    if (win.Hidden > 0) {
      list_button("more-sess-" + ws.ID, i18n::Tf("sidebar.moreSessions", win.Hidden),
                  [&s, id = ws.ID] { s.ExpandedSessions.insert(id); });
    } else if (expanded && ws.ActiveSessions.size() > workspace::kSessionWindowSize) {
      list_button("less-sess-" + ws.ID, i18n::T("sidebar.showLess"),
                  [&s, id = ws.ID] { s.ExpandedSessions.erase(id); });
    }
  });
  if (after) {
    ui.RequestRedraw();
    after();
  }
}

// The popover reads only in_popover and the context menu reads only enabled. The same command can
// be hidden in one and disabled in the other.
struct Command {
  std::string key_prefix;
  std::string label;
  bool in_popover = true;
  bool enabled = true;
  std::function<void()> run;
};

// The nine commands of a workspace, in the order both the popover and the context menu show them.
std::vector<Command> WorkspaceCommands(State& s, const model::Workspace& ws, const Callbacks& cb, bool for_menu) {
  std::string id = ws.ID;
  // pos is -1 for a workspace not found in s.Workspaces, which hides or disables both move
  // commands. Example: with count 3 and pos 2, "up" is available and "down" is not.
  int pos = WorkspacePosition(s, id);
  int count = static_cast<int>(s.Workspaces.size());
  std::string root(base::TrimSpace(ws.RootPath));
  bool details = Expanded(s.ExpandedDetails, id);
  std::string title = ws.Title;
  std::string pane = FocusedPaneID(&ws);
  // The context menu copies the trimmed root, while the popover copies RootPath as stored.
  std::string path = for_menu ? root : ws.RootPath;
  std::vector<Command> c;
  c.push_back(
      {"ws-pop-rename-", i18n::T("shell.sidebar.rename"), true, true, [&s, ws] { StartWorkspaceRename(s, ws); }});
  c.push_back({"ws-pop-details-", i18n::T(details ? "shell.sidebar.hideDetails" : "shell.sidebar.showDetails"), true,
               true, [&s, id] { Toggle(s.ExpandedDetails, id); }});
  c.push_back({"ws-pop-pin-", i18n::T(ws.Pinned ? "shell.sidebar.unpin" : "shell.sidebar.pin"), true, true, [&cb, id] {
                 if (cb.OnPinWorkspace) cb.OnPinWorkspace(id);
               }});
  c.push_back({"ws-pop-up-", i18n::T("shell.rail.moveUp"), pos > 0, pos >= 1,
               [&s, &cb, id] { MoveWorkspaceOrder(&s, id, -1, cb); }});
  c.push_back({"ws-pop-down-", i18n::T("shell.rail.moveDown"), pos >= 0 && pos < count - 1, pos >= 0 && pos < count - 1,
               [&s, &cb, id] { MoveWorkspaceOrder(&s, id, +1, cb); }});
  c.push_back({"ws-pop-term-", i18n::T("shell.pane.newTerminal"), true, true, [&cb, id, pane] {
                 if (cb.OnNewTerminalTab) cb.OnNewTerminalTab(id, pane);
               }});
  c.push_back({"ws-pop-copy-", i18n::T("shell.tab.copyPath"), !root.empty(), !root.empty(),
               [&cb, path] { CopyPath(cb, path); }});
  // Reveal is always listed in the popover but is disabled in the context menu when the root path
  // is blank.
  c.push_back({"ws-pop-reveal-", i18n::T("shell.sidebar.reveal"), true, !root.empty(), [&cb, id] {
                 if (cb.OnRevealWorkspace) cb.OnRevealWorkspace(id);
               }});
  c.push_back({"ws-pop-close-", i18n::T("shell.sidebar.close"), true, true, [&cb, id] {
                 if (cb.OnCloseWorkspace) cb.OnCloseWorkspace(id);
               }});
  return c;
}

// Shown only for the workspace in WorkspaceActionsID. Closing the popover or choosing a command
// clears that ID, and the chosen command runs last, after the popover is gone.
void RenderActionsPopover(kit::Ui& ui, State& s, const model::Workspace& ws, const Callbacks& cb,
                          const theme::Resolved& r) {
  bool open = s.WorkspaceActionsID == ws.ID;
  if (!open) return;
  std::function<void()> chosen;
  kit::PopoverOptions po;
  po.key = "ws-pop-" + ws.ID;
  po.anchor_key = "ws-more-" + ws.ID;
  po.placement = kit::Placement::kBelowEnd;
  po.style = Style{}.MinW(180).Pad(2).Gap(2).Radius(8).Border(1, C(r.Separator)).Bg(C(r.PanelElevated));
  ui.Popover(po, &open, [&] {
    ui.Box(Style{}.Pad(4, 8), [&] { ui.Text(i18n::T("shell.sidebar.actions"), ShellText(s, 11, C(r.TextTertiary))); });
    for (auto& c : WorkspaceCommands(s, ws, cb, false)) {
      if (!c.in_popover) continue;
      MenuAction(
          ui, c.key_prefix + ws.ID, c.label, [&] { chosen = c.run; }, r);
    }
  });
  if (!open || chosen) {
    // The ID is checked again before clearing, so only this row's own open state is reset.
    if (s.WorkspaceActionsID == ws.ID) s.WorkspaceActionsID.clear();
    ui.RequestRedraw();
  }
  if (chosen) chosen();
}

// Opens at the mouse for the workspace in WorkspaceMenuID and lists every command, disabled ones
// included. Choosing or closing clears the ID before the command runs.
void RenderContextMenu(kit::Ui& ui, State& s, const model::Workspace& ws, const Callbacks& cb,
                       const theme::Resolved& r) {
  bool open = s.WorkspaceMenuID == ws.ID;
  if (!open) return;
  std::function<void()> chosen;
  kit::PopoverOptions po;
  po.key = "ws-menu-" + ws.ID;
  po.anchor_key = "ws-btn-" + ws.ID;
  po.at_mouse = true;
  po.style = Style{}.MinW(200).Pad(4).Gap(1).Radius(8).Border(1, C(r.Separator)).Bg(C(r.PanelElevated));
  ui.Popover(po, &open, [&] {
    std::vector<Command> cmds = WorkspaceCommands(s, ws, cb, true);
    for (size_t i = 0; i < cmds.size(); ++i) {
      kit::MenuItemOptions mi;
      // substr(7) drops the seven characters of "ws-pop-", so "ws-pop-rename-" becomes
      // "ws-menu-rename-" followed by the ID.
      mi.key = "ws-menu-" + cmds[i].key_prefix.substr(7) + ws.ID;  // "ws-pop-x-" → "ws-menu-x-"
      mi.label = cmds[i].label;
      mi.disabled = !cmds[i].enabled;
      if (ui.MenuItem(mi)) chosen = cmds[i].run;
      // Separators follow pin, move down and reveal, grouping the nine commands as 3, 2, 3 and 1,
      // with close on its own.
      if (i == 2 || i == 4 || i == 7) {
        ui.Box(Style{}.FullWidth().Pad(3, 4), [&] { HairlineH(ui, kit::kAuto, C(r.Separator)); });
      }
    }
  });
  if (!open || chosen) {
    if (s.WorkspaceMenuID == ws.ID) s.WorkspaceMenuID.clear();
    ui.RequestRedraw();
  }
  if (chosen) chosen();
}

// The details chevron exists only for a non-blank root path. The popover is rendered after the
// cluster so that its anchor "ws-more-" + id already exists.
void RenderWorkspaceActionCluster(kit::Ui& ui, State& s, const model::Workspace& ws, bool show_close,
                                  const Callbacks& cb, const theme::Resolved& r) {
  std::string id = ws.ID;
  ui.Box(Style{}.Row().NoShrink().AlignItems(kit::Align::kCenter).Gap(0), [&] {
    if (!base::TrimSpace(ws.RootPath).empty()) {
      bool details = Expanded(s.ExpandedDetails, id);
      IconButton(
          ui, "ws-details-" + id, details ? "chevronDown" : "chevronRight",
          i18n::T(details ? "shell.sidebar.hideDetails" : "shell.sidebar.showDetails"),
          [&] {
            Toggle(s.ExpandedDetails, id);
            ui.RequestRedraw();
          },
          20, 12, C(r.TextTertiary), C(r.SidebarHover));
    }
    std::string more = "ws-more-" + id;
    kit::Interaction st = ui.State(more);
    Style b;
    b.key = more;
    b.width = 22;
    b.height = 22;
    b.shrink = 0;
    b.radius = 6;
    b.role = "button";
    b.label = i18n::T("shell.sidebar.actions");
    b.tooltip = b.label;
    b.cursor = kit::Cursor::kPointer;
    b.interactive = true;
    b.align = kit::Align::kCenter;
    b.justify = kit::Justify::kCenter;
    // The button stays highlighted while its own popover is open, not just on hover.
    if (st.hovered || s.WorkspaceActionsID == id) b.background = C(r.SidebarHover);
    ui.Box(b, [&] { ui.Icon("moreHorizontal", 14, C(r.TextSecondary)); });
    if (st.clicked) {
      // WorkspaceActionsID holds a single ID, so opening one row's popover closes any other.
      if (s.WorkspaceActionsID == id) {
        s.WorkspaceActionsID.clear();
      } else {
        s.WorkspaceActionsID = id;
      }
      ui.RequestRedraw();
    }
    if (show_close) {
      IconButton(
          ui, "ws-x-" + id, "close", i18n::T("shell.sidebar.close"),
          [&] {
            if (cb.OnCloseWorkspace) cb.OnCloseWorkspace(id);
          },
          22, 12, C(r.TextTertiary), C(r.SidebarHover));
    } else {
      // Keeps the other buttons in place when the pointer enters the row.
      ui.Spacer(Style{}.Size(22, 22).NoShrink());
    }
  });
  RenderActionsPopover(ui, s, ws, cb, r);
}

}  // namespace

// Example: [3000, 8080] gives ":3000, :8080", and an empty list gives "".
std::string FormatPorts(const std::vector<int64_t>& ports) {
  std::string out;
  for (size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) out += ", ";
    out += ":" + std::to_string(ports[i]);
  }
  return out;
}

// Splits the localized summary on " · " and keeps only the pieces whose count is positive.
// Example: cli=2, agent=0, chat=1 joins pieces 0 and 2. If the translation does not split into
// exactly three pieces, the whole text is returned. If all counts are zero or less, the result is
// empty and the row shows no summary.
std::string SessionSummaryText(int64_t cli, int64_t agent, int64_t chat) {
  if (cli <= 0 && agent <= 0 && chat <= 0) return {};
  std::string all = i18n::Tf("sidebar.sessionCountSummary", cli, agent, chat);
  std::vector<std::string> pieces;
  std::string_view rest(all);
  constexpr std::string_view kSep = " · ";
  while (true) {
    size_t at = rest.find(kSep);
    pieces.emplace_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + kSep.size());
  }
  if (pieces.size() != 3) return all;
  int64_t counts[3] = {cli, agent, chat};
  std::string out;
  for (size_t i = 0; i < 3; ++i) {
    if (counts[i] <= 0) continue;
    if (!out.empty()) out += kSep;
    out += pieces[i];
  }
  return out;
}

// Matches substrings in an ASCII-lowercased copy, checking PowerShell first, then CMD, then Git
// Bash. Example: "C:\Windows\System32\cmd.exe" gives "CMD". Other titles come back trimmed.
std::string CleanSessionTitle(std::string_view title) {
  std::string t(base::TrimSpace(title));
  std::string low = base::ToLowerASCII(t);
  auto has = [&](std::string_view w) { return low.find(w) != std::string::npos; };
  if (has("powershell") || has("pwsh")) return "PowerShell";
  if (has("cmd.exe")) return "CMD";
  if (has("bash.exe") || has("git-bash") || has("git bash")) return "Git Bash";
  return t;
}

// A provider display name wins. Otherwise the session kind picks chat, agent or the terminal
// label.
std::string SessionTool(const model::ActiveSession& session) {
  std::string p = ProviderDisplay(session.Tool);
  if (!p.empty()) return p;
  if (session.Kind == model::kSessionChat) return i18n::T("shell.session.chat");
  if (session.Kind == model::kSessionAgent) return i18n::T("shell.session.agent");
  return i18n::T("shell.session.terminal");
}

bool SidebarWide(const State& s) { return s.SidebarWidth >= kWideSidebar; }

// Requires a wide sidebar and at least one session. Beyond that, the active workspace, or one in
// the in-progress or needs-you section, lists its sessions.
bool ShowsSessionList(const State& s, const model::Workspace& ws) {
  if (!SidebarWide(s) || ws.ActiveSessions.empty()) return false;
  if (!s.ActiveWorkspaceID.empty() && s.ActiveWorkspaceID == ws.ID) return true;
  std::string sec = EffectiveSection(ws);
  return sec == model::kSectionInProgress || sec == model::kSectionNeedsYou;
}

// Linear search of s.Workspaces by ID, returning -1 when the ID is absent.
int WorkspacePosition(const State& s, std::string_view id) {
  for (size_t i = 0; i < s.Workspaces.size(); ++i) {
    if (s.Workspaces[i].ID == id) return static_cast<int>(i);
  }
  return -1;
}

// Swaps the workspace with its neighbor at pos + step and reports the full new ID order. Example:
// [a, b, c] with c moved by -1 becomes [a, c, b]. An unknown ID or a step past either end changes
// nothing and fires no callback.
void MoveWorkspaceOrder(State* s, std::string_view id, int step, const Callbacks& cb) {
  if (s == nullptr) return;
  int pos = WorkspacePosition(*s, id);
  if (pos < 0) return;
  int target = pos + step;
  if (target < 0 || target >= static_cast<int>(s->Workspaces.size())) return;
  std::swap(s->Workspaces[pos], s->Workspaces[target]);
  std::vector<std::string> ids;
  ids.reserve(s->Workspaces.size());
  for (const auto& ws : s->Workspaces) ids.push_back(ws.ID);
  if (cb.OnReorderWorkspaces) cb.OnReorderWorkspaces(ids);
}

// Sets the draft to the current title and marks focus as pending for RenderRenameField to apply on
// the next draw.
void StartWorkspaceRename(State& s, const model::Workspace& ws) {
  s.RenamingWorkspaceID = ws.ID;
  s.RenameDraft = ws.Title;
  s.renameFocusPending = true;
}

// Other keys return false so the input handles them. Enter and Escape both end the rename. Only
// Enter with a non-blank trimmed draft calls OnRenameWorkspace, and focus is restored either way.
bool RenameKey(State& s, std::string_view id, kit::Key key, const Callbacks& cb) {
  if (key != kit::Key::kEnter && key != kit::Key::kEscape) return false;
  std::string ws_id(id);
  std::string title(base::TrimSpace(s.RenameDraft));
  s.RenamingWorkspaceID.clear();
  s.renameFocusPending = false;
  if (key == kit::Key::kEnter) {
    s.RenameDraft = title;
    if (!title.empty() && cb.OnRenameWorkspace) cb.OnRenameWorkspace(ws_id, title);
  }
  if (cb.OnRestoreFocus) cb.OnRestoreFocus();
  return true;
}

// Hover is tested over the whole row, so the action cluster appears anywhere over it. Clicks run
// after the row is built, and a double click takes precedence over a single click.
void RenderWorkspaceRow(kit::Ui& ui, State& s, const model::Workspace& ws, const Callbacks& cb,
                        const theme::Resolved& r) {
  const std::string& id = ws.ID;
  bool active = !s.ActiveWorkspaceID.empty() && s.ActiveWorkspaceID == id;
  bool renaming = s.RenamingWorkspaceID == id;
  std::string row_key = "ws-" + id;
  std::string btn_key = "ws-btn-" + id;
  bool hovered = ui.ContainsMouse(row_key);
  kit::Interaction row_st = ui.State(row_key);
  kit::Interaction btn = ui.State(btn_key);
  Style row;
  row.key = row_key;
  row.width_pct = 100;
  row.radius = 10;
  row.padding = kit::Edges::All(4);
  row.gap = 2;
  row.role = "listitem";
  row.label = ws.Title;
  row.interactive = true;
  if (active) {
    row.background = C(r.SidebarFocused);
    row.border_width = 1;
    row.border_color = C(r.SidebarSelectionBorder);
  }
  std::function<void()> after;
  ui.Box(row, [&] {
    // While renaming, the field sits above the title row and the title text itself is skipped.
    if (renaming) RenderRenameField(ui, s, id, cb, r);
    ui.Box(Style{}.Key("ws-hit-" + id).Row().FullWidth().AlignItems(kit::Align::kCenter).Gap(2), [&] {
      Style b;
      b.key = btn_key;
      b.axis = kit::Axis::kRow;
      b.grow = 1;
      b.min_width = 0;
      b.role = "button";
      b.label = ws.Title;
      b.cursor = kit::Cursor::kPointer;
      b.interactive = true;
      b.align = kit::Align::kCenter;
      b.gap = 6;
      b.padding = kit::Edges::VH(2, 2);
      if (!active && (hovered || btn.hovered)) {
        b.background = C(r.SidebarHover);
        b.radius = 6;
      }
      ui.Box(b, [&] {
        ui.Box(Style{}.Self(kit::Align::kStart).Pad(kit::Edges{1, 0, 0, 0}).NoShrink(),
               [&] { ui.Icon("folder", 18, C(r.TextSecondary)); });
        ui.Box(Style{}.Grow().MinW(0).Gap(1), [&] {
          if (!renaming) {
            ui.Box(Style{}.Row().FullWidth().AlignItems(kit::Align::kCenter).Gap(4), [&] {
              ui.Text(ws.Title, ShellText(s, 13, C(r.TextPrimary)),
                      Style{}.Key("ws-title-" + id).MinW(0).Role("text", ws.Title));
              RenderRemoteSSHBadge(&ui, &s, &ws, r);
              if (ws.Pinned) {
                ui.Box(Style{}.Key("ws-pinned-" + id).NoShrink().Role("icon", "pinned"),
                       [&] { ui.Icon("pin", 12, C(r.TextTertiary)); });
              }
            });
          }
          RenderWorkspaceMeta(ui, s, ws, cb, r);
        });
        // An unread count takes precedence over the attention dot, and both honor HideAllDetails.
        if (!s.SidebarCfg.HideAllDetails && s.SidebarCfg.ShowStatusPills) {
          if (ws.UnreadCount > 0) {
            ui.Box(Style{}.Key("ws-unread-" + id).NoShrink().Role("badge", theme::BadgeText(ws.UnreadCount)), [&] {
              Pill(ui, theme::BadgeText(ws.UnreadCount), C(theme::OnAccent(r.AccentFill)), C(r.AccentFill));
            });
          } else if (ws.NeedsAttention) {
            ui.Box(Style{}.Key("ws-attention-" + id).NoShrink().Role("badge", "attention"),
                   [&] { Pill(ui, "•", C(r.Warning), C(r.WarningFill).WithAlpha(0.18f)); });
          }
        }
      });
      // The close button inside the cluster needs actual hover; an active row or an open popover
      // alone shows it without close.
      if (hovered || active || s.WorkspaceActionsID == id) {
        RenderWorkspaceActionCluster(ui, s, ws, hovered, cb, r);
      }
    });
    if (ShowsSessionList(s, ws)) {
      RenderSessions(ui, s, ws, cb, r);
    } else {
      // Rows that do not list their sessions show a per-kind count line instead, which disappears
      // when every count is zero.
      model::SessionCountsResult n = model::SessionCounts(ws);
      std::string summary = SessionSummaryText(n.CLI, n.Agent, n.Chat);
      if (!summary.empty()) {
        ui.Text(summary, ShellText(s, 11, C(r.TextTertiary)),
                Style{}.Key("ws-summary-" + id).MinW(0).Pad(kit::Edges{0, 0, 0, kSessionIndent}).Role("text", summary));
      }
    }
  });
  if (btn.double_clicked) {
    after = [&s, ws] { StartWorkspaceRename(s, ws); };
  } else if (btn.clicked) {
    after = [&s, &cb, id] { SelectWorkspace(&s, id, cb); };
  }
  // A right click on the title button or anywhere on the row opens the context menu and closes any
  // open actions popover.
  if (btn.right_clicked || row_st.right_clicked) {
    s.WorkspaceMenuID = id;
    s.WorkspaceActionsID.clear();
    ui.RequestRedraw();
  }
  // Rendered after the row so that its "ws-btn-" anchor exists in this frame.
  RenderContextMenu(ui, s, ws, cb, r);
  // Parts of this frame were built before the action: the next frame shows its effect.
  if (after) {
    ui.RequestRedraw();
    after();
  }
}

}  // namespace kolu::ui::shell
