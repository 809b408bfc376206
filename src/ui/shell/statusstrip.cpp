// The status strip: where the user is on the left, the layout toggles on the right.
#include "base/text.h"
#include "i18n/i18n.h"
#include "ui/shell/areas.h"
#include "ui/shell/widgets.h"
#include "ui/shell/workbench.h"

namespace kolu::ui::shell {
namespace {

using kit::Style;

void statusSeg(kit::Ui& ui, const State& s, std::string_view key, std::string_view text, const Action& action,
               const theme::Resolved& r, kit::Color color, std::string_view icon = {}) {
  kit::Interaction st = ui.State(key);
  Style b;
  b.key = std::string(key);
  b.axis = kit::Axis::kRow;
  b.height = 18;
  b.padding = kit::Edges::VH(0, 4);
  b.radius = 6;
  b.gap = 4;
  b.min_width = 0;
  b.align = kit::Align::kCenter;
  b.role = "button";
  b.label = std::string(text);
  if (action) {
    b.cursor = kit::Cursor::kPointer;
    b.interactive = true;
    if (st.hovered) b.background = C(r.SidebarHover);
  }
  ui.Box(b, [&] {
    if (!icon.empty()) ui.Icon(icon, 11, C(r.Warning), Style{}.NoShrink());
    ui.Text(text, shellText(s, 12, color), Style{}.MinW(0));
  });
  if (action && st.clicked) action();
}

void toggle(kit::Ui& ui, std::string_view key, std::string_view icon, std::string_view label, bool active,
            const std::function<void()>& click, const theme::Resolved& r) {
  iconButton(ui, key, icon, label, click, 18, 12, active ? C(r.Accent) : C(r.TextTertiary), C(r.SidebarHover));
}

}  // namespace

void RenderStatusStrip(Frame& f, State& s, const Callbacks& cb, const theme::Resolved& r) {
  if (f.ui == nullptr) return;
  kit::Ui& ui = *f.ui;
  model::StatusStripSnapshot st = s.Status;
  const model::Workspace* ws = activeWorkspace(s);
  std::string project = st.ProjectName.empty() && ws != nullptr ? ws->Title : st.ProjectName;
  std::string branch = st.GitBranch.empty() && ws != nullptr ? ws->GitBranch : st.GitBranch;
  hairlineH(ui, kit::kAuto, C(r.Separator));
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
    ui.Box(Style{}.Row().Gap(2).MinW(0).AlignItems(kit::Align::kCenter), [&] {
      if (!base::TrimSpace(project).empty()) statusSeg(ui, s, "st-project", project, nullptr, r, C(r.TextSecondary));
      if (!base::TrimSpace(branch).empty()) {
        statusSeg(ui, s, "st-branch", branch,
                  [&] {
                    ExitZen(&s);
                    if (cb.OnOpenBranchPicker) {
                      cb.OnOpenBranchPicker();
                    } else {
                      s.DetailVisible = true;
                      s.LastDetailSelection = model::kSidebarSourceControl;
                      s.Selection = model::kSidebarSourceControl;
                    }
                  },
                  r, C(r.TextSecondary), "gitBranch");
      }
      if (f.width <= 0 || f.width >= 620) {
        bool bad = st.Diagnostics.Errors > 0;
        bool warn = st.Diagnostics.Warnings > 0;
        statusSeg(ui, s, "st-diag", i18n::Tf("shell.status.diagnostics", st.Diagnostics.Errors, st.Diagnostics.Warnings),
                  [&] {
                    ExitZen(&s);
                    if (cb.OnOpenProblems) cb.OnOpenProblems();
                  },
                  r, bad ? C(r.Danger) : warn ? C(r.Warning) : C(r.TextSecondary));
      }
    });
    ui.Spacer(Style{}.Grow().MinW(0));
    ui.Box(Style{}.Row().Gap(2).NoShrink().AlignItems(kit::Align::kCenter), [&] {
      if (st.Editor) {
        statusSeg(ui, s, "st-editor", i18n::Tf("shell.status.lineCol", st.Editor->Line, st.Editor->Column),
                  cb.OnEditorTelemetryClick, r, C(r.TextSecondary));
      }
      toggle(ui, "st-activity", "layout", i18n::T("shell.status.activity"), s.ActivityBarVisible && !s.ZenMode,
             [&] {
               if (s.ZenMode) {
                 ExitZen(&s);
                 s.ActivityBarVisible = true;
               } else {
                 s.ActivityBarVisible = !s.ActivityBarVisible;
               }
             },
             r);
      toggle(ui, "st-sidebar", "sidebarLeft", i18n::T("titlebar.toggleLeftSidebar"),
             (s.SidebarVisible || s.DetailVisible) && !s.ZenMode,
             [&] {
               if (s.ZenMode) {
                 ExitZen(&s);
                 if (s.SidebarVisible || s.DetailVisible) return;
               }
               ToggleLeftChrome(&s);
             },
             r);
      toggle(ui, "st-chat", "sidebarRight", i18n::T("titlebar.toggleChat"), s.AgentChatVisible && !s.ZenMode,
             [&] {
               if (s.ZenMode) {
                 ExitZen(&s);
                 s.AgentChatVisible = true;
               } else {
                 s.AgentChatVisible = !s.AgentChatVisible;
               }
             },
             r);
      toggle(ui, "st-zen", "sparkles", i18n::T("status.zenMode"), s.ZenMode, [&] { ToggleZen(&s); }, r);
    });
  });
  if (cb.OnRegisterWindowShortcuts) cb.OnRegisterWindowShortcuts(f);
}

}  // namespace kolu::ui::shell
