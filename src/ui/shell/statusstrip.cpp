// The status strip: where the user is and the workspace's health on the left, the quota cluster
// in the middle, editor facts, model and layout toggles on the right. Segments come and go at
// the widths 500, 620 and 760.
#include "base/text.h"
#include "i18n/i18n.h"
#include "ui/shell/areas.h"
#include "ui/shell/quota.h"
#include "ui/shell/widgets.h"
#include "ui/shell/workbench.h"

namespace kolu::ui::shell {
namespace {

using kit::Style;

// Shared style of one strip segment: an 18-high row whose label is its accessible text. Only
// clickable segments get the pointer cursor, take input and show the hover background.
Style SegStyle(std::string_view key, std::string_view label, bool clickable, bool hovered, const theme::Resolved& r) {
  Style b;
  b.key = std::string(key);
  b.axis = kit::Axis::kRow;
  b.height = 18;
  b.padding = kit::Edges::VH(0, 4);
  b.radius = 6;
  b.min_width = 0;
  b.align = kit::Align::kCenter;
  b.role = "button";
  b.label = std::string(label);
  if (clickable) {
    b.cursor = kit::Cursor::kPointer;
    b.interactive = true;
    if (hovered) b.background = C(r.SidebarHover);
  }
  return b;
}

// Draws a text segment and runs its action in the same call when the interaction read for key
// reports a click. The action alone decides clickability, so an empty Action yields plain text.
void StatusSeg(kit::Ui& ui, const State& s, std::string_view key, std::string_view text, const Action& action,
               const theme::Resolved& r, kit::Color color) {
  kit::Interaction st = ui.State(key);
  ui.Box(SegStyle(key, text, static_cast<bool>(action), st.hovered, r),
         [&] { ui.Text(text, ShellText(s, 12, color), Style{}.MinW(0)); });
  if (action && st.clicked) action();
}

// A 1 by 12 separator between segment groups; NoShrink keeps it from collapsing in a tight row.
void Hairline(kit::Ui& ui, const theme::Resolved& r) { ui.Spacer(Style{}.Size(1, 12).NoShrink().Bg(C(r.Separator))); }

// Icon toggle for the right cluster, drawn in the accent colour when active and in tertiary text
// otherwise.
void Toggle(kit::Ui& ui, std::string_view key, std::string_view icon, std::string_view label, bool active,
            const std::function<void()>& click, const theme::Resolved& r) {
  IconButton(ui, key, icon, label, click, 18, 12, active ? C(r.Accent) : C(r.TextTertiary), C(r.SidebarHover));
}

// The snapshot's dirty count wins whenever it is nonzero. Otherwise the active workspace's count
// is used, and without an active workspace the result is 0.
int64_t DirtyCount(State& s) {
  if (s.StatusGitDirtyCount != 0) return s.StatusGitDirtyCount;
  if (const model::Workspace* ws = ActiveWorkspace(s)) return ws->GitDirtyCount;
  return 0;
}

// Leaves zen first, then calls the first handler that is set, in this order: models settings,
// accounts, then general settings opened on "models". With none set, the click only exits zen.
void OpenModelSettings(State& s, const Callbacks& cb) {
  ExitZen(&s);
  if (cb.OnOpenModelsSettings) {
    cb.OnOpenModelsSettings();
  } else if (cb.OnOpenAccounts) {
    cb.OnOpenAccounts();
  } else if (cb.OnOpenSettings) {
    cb.OnOpenSettings("models");
  }
}

// Left cluster. Project name and branch come from the snapshot and fall back to the active
// workspace's title and branch when the snapshot's are empty.
void RenderStatusLeft(kit::Ui& ui, State& s, float w, const Callbacks& cb, const theme::Resolved& r,
                      const model::StatusStripSnapshot& st) {
  const model::Workspace* ws = ActiveWorkspace(s);
  std::string project = st.ProjectName.empty() && ws != nullptr ? ws->Title : st.ProjectName;
  std::string branch = st.GitBranch.empty() && ws != nullptr ? ws->GitBranch : st.GitBranch;
  ui.Box(Style{}.Row().Gap(2).MinW(0).AlignItems(kit::Align::kCenter), [&] {
    // The project segment needs 500 px; clicking it opens the palette in workspace mode.
    if (!project.empty() && w >= 500) {
      kit::Interaction in = ui.State("st-project");
      Style b = SegStyle("st-project", project, true, in.hovered, r);
      b.gap = 4;
      ui.Box(b, [&] {
        ui.Icon("folder", 11, C(r.TextTertiary), Style{}.NoShrink());
        ui.Text(project, ShellText(s, 12, C(r.TextPrimary)), Style{}.MinW(0));
      });
      if (in.clicked) OpenPalette(s, "workspace");
    }
    std::string label = FormatStatusBranch(s, branch);
    if (!label.empty()) {
      int64_t dirty = DirtyCount(s);
      kit::Interaction in = ui.State("st-branch");
      Style b = SegStyle("st-branch", label, true, in.hovered, r);
      b.gap = 4;
      ui.Box(b, [&] {
        ui.Icon("gitBranch", 11, C(r.Warning), Style{}.NoShrink());
        ui.Text(label, ShellText(s, 12, C(r.TextSecondary)), Style{}.MinW(0));
        if (dirty > 0) {
          std::string n = theme::BadgeText(dirty);
          ui.Box(Style{}.Key("st-dirty").Row().Pad(0, 4).Radius(6).NoShrink().Bg(C(r.SidebarSelected)).Role("badge", n),
                 [&] { ui.Text(n, ShellText(s, 11, C(r.TextPrimary))); });
        }
      });
      // Without a branch-picker handler, the click opens the detail pane on source control. It
      // also records that as the last detail selection, so the pane reopens there.
      if (in.clicked) {
        ExitZen(&s);
        if (cb.OnOpenBranchPicker) {
          cb.OnOpenBranchPicker();
        } else {
          s.DetailVisible = true;
          s.LastDetailSelection = model::kSidebarSourceControl;
          s.Selection = model::kSidebarSourceControl;
        }
      }
    }
    // Below 620 px this return leaves the lambda, so only the project and branch segments are
    // drawn. Diagnostics, remote, agents, notifications and the kolud dot are all skipped.
    if (w < 620) return;
    bool bad = st.Diagnostics.Errors > 0, warn = st.Diagnostics.Warnings > 0;
    // Diagnostics are coloured danger when there is any error, warning when there are only
    // warnings, and secondary text otherwise.
    StatusSeg(
        ui, s, "st-diag", i18n::Tf("shell.status.diagnostics", st.Diagnostics.Errors, st.Diagnostics.Warnings),
        [&] {
          ExitZen(&s);
          if (cb.OnOpenProblems) cb.OnOpenProblems();
        },
        r,
        bad    ? C(r.Danger)
        : warn ? C(r.Warning)
               : C(r.TextSecondary));
    if (w >= 760) {
      Hairline(ui, r);
      // Shows the remote host when one is set, or "local" unless idle noise is hidden. It is green
      // only when a remote host is set and connected.
      if (!st.RemoteHost.empty() || !s.HidesIdleNoise) {
        bool on = !st.RemoteHost.empty() && st.RemoteConnected;
        StatusSeg(
            ui, s, "st-remote", st.RemoteHost.empty() ? i18n::T("shell.status.local") : st.RemoteHost,
            [&] {
              ExitZen(&s);
              s.DetailVisible = true;
              s.LastDetailSelection = model::kSidebarRemote;
              s.Selection = model::kSidebarRemote;
            },
            r, on ? C(r.Success) : C(r.TextSecondary));
      }
    }
    // Hidden as idle noise while no agent is active. In zen a click leaves zen and forces the chat
    // open rather than toggling it, because ExitZen has just restored the pre-zen visibility.
    if (!s.HidesIdleNoise || st.ActiveAgentCount > 0) {
      StatusSeg(
          ui, s, "st-agents", i18n::Tf("shell.status.agents", st.ActiveAgentCount),
          [&] {
            if (s.ZenMode) {
              ExitZen(&s);
              s.AgentChatVisible = true;
            } else {
              s.AgentChatVisible = !s.AgentChatVisible;
            }
          },
          r, C(r.TextSecondary));
    }
    // A snapshot count below 1 is not taken as final; the unread count is then recomputed from the
    // record's notifications.
    int64_t notes = st.UnreadNotifyCount;
    if (notes < 1) {
      notes = 0;
      for (const auto& n : s.Notifications) notes += n.Read ? 0 : 1;
    }
    if (notes > 0) {
      StatusSeg(
          ui, s, "st-notes", theme::BadgeText(notes), [&] { s.Selection = model::kSidebarNotifications; }, r,
          C(r.TextPrimary));
    }
    // A 7 px dot whose tooltip carries the localised label: green when st.KoludOnline, tertiary
    // otherwise.
    std::string kolud = i18n::T(st.KoludOnline ? "status.koludOnline" : "status.koludOff");
    kit::Interaction in = ui.State("st-kolud");
    Style b = SegStyle("st-kolud", kolud, true, in.hovered, r);
    b.padding = kit::Edges::VH(0, 2);
    b.gap = 2;
    b.tooltip = kolud;
    ui.Box(b, [&] {
      ui.Spacer(Style{}.Size(7, 7).Radius(3.5f).NoShrink().Bg(C(st.KoludOnline ? r.Success : r.TextTertiary)));
    });
    if (in.clicked) {
      ExitZen(&s);
      if (cb.OnOpenAutomation) cb.OnOpenAutomation();
    }
  });
}

// Right cluster. Editor facts are added by width: line and column from 500 px, language from 620
// and encoding from 760, joined by " · ".
void RenderStatusRight(kit::Ui& ui, State& s, float w, const Callbacks& cb, const theme::Resolved& r,
                       const model::StatusStripSnapshot& st) {
  ui.Box(Style{}.Row().Gap(2).NoShrink().AlignItems(kit::Align::kCenter), [&] {
    if (w >= 500 && st.Editor) {
      const model::EditorTelemetry& e = *st.Editor;
      std::string text;
      if (e.Line >= 1) text = i18n::Tf("shell.status.lineCol", e.Line, e.Column);
      auto add = [&](const std::string& part) {
        if (!text.empty()) text += " · ";
        text += part;
      };
      if (w >= 620 && !e.Language.empty()) add(e.Language);
      if (w >= 760 && !e.Encoding.empty()) add(e.Encoding);
      // A modified buffer prefixes ●, or shows ● alone when no other fact is present.
      if (e.Modified) text = text.empty() ? "●" : "● " + text;
      if (!text.empty()) {
        StatusSeg(ui, s, "st-editor", text, cb.OnEditorTelemetryClick, r, C(r.TextSecondary));
        Hairline(ui, r);
      }
    }
    // The model segment needs 620 px plus a context percentage or a model name. The MCP segment
    // needs 760 px plus servers or a model name. One hairline follows whichever of them is drawn.
    bool model_seg = w >= 620 && (st.ContextPercent > 0 || !st.ActiveModel.empty());
    bool mcp_seg = w >= 760 && (st.MCPServerCount > 0 || !st.ActiveModel.empty());
    if (model_seg) {
      std::string text = i18n::Tf("shell.status.context", st.ContextPercent);
      if (!st.ActiveModel.empty()) text = st.ActiveModel + " · " + text;
      // Context colour is danger from 95 %, warning from 80 % up to below 95, and secondary text
      // otherwise.
      kit::Color c = st.ContextPercent >= 95   ? C(r.Danger)
                     : st.ContextPercent >= 80 ? C(r.Warning)
                                               : C(r.TextSecondary);
      StatusSeg(
          ui, s, "st-model", text, [&] { OpenModelSettings(s, cb); }, r, c);
    }
    if (mcp_seg) {
      StatusSeg(
          ui, s, "st-mcp", i18n::Tf("shell.status.mcp", st.MCPServerCount),
          [&] {
            ExitZen(&s);
            if (cb.OnOpenMCPHub) cb.OnOpenMCPHub();
          },
          r, C(r.TextSecondary));
    }
    if (model_seg || mcp_seg) Hairline(ui, r);
    if (w >= 620) {
      // This fixed-label accent segment appears from 620 px; with its handler unset it draws as
      // plain text.
      StatusSeg(ui, s, "st-brisel", "Brisel", cb.OnWakeBriselCode, r, C(r.Accent));
      Hairline(ui, r);
    }
    Toggle(
        ui, "st-activity", "layout", i18n::T("shell.status.activity"), s.ActivityBarVisible && !s.ZenMode,
        [&] {
          if (s.ZenMode) {
            ExitZen(&s);
            s.ActivityBarVisible = true;
          } else {
            s.ActivityBarVisible = !s.ActivityBarVisible;
          }
        },
        r);
    // In zen the click first exits zen, and stops there if that restored a visible sidebar or
    // detail pane. Otherwise ToggleLeftChrome runs, so the click shows chrome rather than hiding
    // what zen had hidden.
    Toggle(
        ui, "st-sidebar", "sidebarLeft", i18n::T("titlebar.toggleLeftSidebar"),
        (s.SidebarVisible || s.DetailVisible) && !s.ZenMode,
        [&] {
          if (s.ZenMode) {
            ExitZen(&s);
            if (s.SidebarVisible || s.DetailVisible) return;
          }
          ToggleLeftChrome(&s);
        },
        r);
    Toggle(
        ui, "st-chat", "sidebarRight", i18n::T("titlebar.toggleChat"), s.AgentChatVisible && !s.ZenMode,
        [&] {
          if (s.ZenMode) {
            ExitZen(&s);
            s.AgentChatVisible = true;
          } else {
            s.AgentChatVisible = !s.AgentChatVisible;
          }
        },
        r);
    Toggle(
        ui, "st-zen", "sparkles", i18n::T("status.zenMode"), s.ZenMode, [&] { ToggleZen(&s); }, r);
  });
}

}  // namespace

// Trims the branch and returns empty if nothing is left. Otherwise it appends * for a positive
// DirtyCount, then the behind and ahead counts. For " main " with 3 dirty, 2 behind and 1 ahead,
// the result is "main* ↓2 ↑1".
std::string FormatStatusBranch(State& s, std::string_view branch) {
  std::string b(base::TrimSpace(branch));
  if (b.empty()) return {};
  if (DirtyCount(s) > 0) b += "*";
  if (s.StatusGitBehind > 0) b += " ↓" + std::to_string(s.StatusGitBehind);
  if (s.StatusGitAhead > 0) b += " ↑" + std::to_string(s.StatusGitAhead);
  return b;
}

// Returns without a ui and normalises the record with Ensure. It then lays out the left cluster, a
// growing quota area that pushes the right cluster to the end, and the right cluster.
void RenderStatusStrip(Frame& f, State& s, const Callbacks& cb, const theme::Resolved& r) {
  if (f.ui == nullptr) return;
  kit::Ui& ui = *f.ui;
  Ensure(s);
  // Segments read this copy of the snapshot, taken before any click handler in this call runs.
  model::StatusStripSnapshot st = s.Status;
  // A width of 0 or less is treated as 1440, wide enough for every width-gated segment to be
  // drawn.
  float w = f.width > 0 ? f.width : 1440;
  ui.Box(Style{}.FullWidth().NoShrink(), [&] {
    HairlineH(ui, kit::kAuto, C(r.Separator));
    Style row;
    row.axis = kit::Axis::kRow;
    row.width_pct = 100;
    row.height = 22;
    row.shrink = 0;
    row.padding = kit::Edges::VH(0, 4);
    row.gap = 2;
    row.align = kit::Align::kCenter;
    row.background = C(r.Sidebar);
    ui.Box(row, [&] {
      RenderStatusLeft(ui, s, w, cb, r, st);
      ui.Box(Style{}.Row().Grow().MinW(0).AlignItems(kit::Align::kCenter).JustifyContent(kit::Justify::kEnd), [&] {
        // The quota cluster shares the 500 px threshold of the narrowest segments.
        if (w >= 500) RenderQuotaCluster(f, s, st.Quotas, cb, r);
      });
      RenderStatusRight(ui, s, w, cb, r, st);
    });
  });
  // Shortcut registration is left to the application's handler and runs after the strip has been
  // laid out.
  if (cb.OnRegisterWindowShortcuts) cb.OnRegisterWindowShortcuts(f);
}

}  // namespace kolu::ui::shell
