/*
 * Builds the whole shell window each frame. Render checks its inputs, prepares State, sets the
 * palette and font size and registers shortcuts. It then lays out the titlebar, body and status
 * strip as a column, and draws toasts, the command palette, the confirm dialog and the settings
 * overlay on top. The body is the activity rail followed by nested horizontal splits for the
 * sidebar, the detail pane and the agent chat around the center; each level is skipped when its
 * panel is hidden or zen mode is on. The internal render functions share one Ctx, and split
 * positions live in State fields that HSplit receives by pointer.
 */
#include "ui/shell/workbench.h"

#include <algorithm>

#include "i18n/i18n.h"
#include "ui/kit/widgets.h"
#include "ui/shell/areas.h"
#include "ui/shell/shortcuts.h"
#include "ui/shell/widgets.h"

namespace kolu::ui::shell {
namespace {

using kit::Style;

// Not constexpr: clang cannot build libstdc++ 12's std::string in a constant expression.
const float kDividerWidth = kit::SplitOptions{}.divider_width;

// Holds only references into Render's arguments and locals, so it is valid for one Render call.
// width is the frame width, with non-positive values made 0.
struct Ctx {
  Frame& f;
  kit::Ui& ui;
  State& s;
  const Callbacks& cb;
  const theme::Resolved& r;
  float width;
};

// The root element of one area: keyed and recorded, so tests and the window find its rectangle.
Style AreaStyle(std::string_view key) {
  Style st;
  st.key = std::string(key);
  st.role = "region";
  st.label = std::string(key);
  return st;
}

void RenderCenter(Ctx& c);
void RenderCenterChat(Ctx& c);

// A split between side panels: the divider's gap takes the panel colour, so only its line shows.
kit::SplitOptions PanelSplit(std::string key, const theme::Resolved& r, float reset) {
  // reset is stored as the split's reset_value; the call sites pass the default sidebar and detail
  // widths.
  kit::SplitOptions o;
  o.key = std::move(key);
  o.style = Style{}.Grow().MinW(0).Bg(C(r.Sidebar));
  o.reset_value = reset;
  o.divider_color = C(r.Separator);
  return o;
}

// The host draws the detail content for the current selection. Without that callback, a fallback
// card is drawn with the title from DetailTitleKey.
void RenderDetail(Ctx& c) {
  Style row = AreaStyle(kKeyDetail);
  row.axis = kit::Axis::kRow;
  row.width_pct = 100;
  row.height_pct = 100;
  row.background = C(c.r.Sidebar);
  c.ui.Box(row, [&] {
    c.ui.Box(Style{}.Column().Grow().MinW(0).FullHeight(), [&] {
      std::string sel(CurrentSelection(c.s));
      if (c.cb.RenderDetailPane) {
        c.cb.RenderDetailPane(c.f, sel, c.r);
      } else {
        FallbackCard(c.ui, i18n::T(DetailTitleKey(sel)), "", c.r);
      }
    });
  });
}

// The host draws the chat; without the callback a titled fallback card fills the area.
void RenderAgent(Ctx& c) {
  Style col = AreaStyle(kKeyAgent);
  col.width_pct = 100;
  col.height_pct = 100;
  col.background = C(c.r.Sidebar);
  c.ui.Box(col, [&] {
    c.ui.Box(Style{}.Column().Grow().MinH(0).FullWidth(), [&] {
      if (c.cb.RenderAgentChat) {
        c.cb.RenderAgentChat(c.f, c.r);
      } else {
        FallbackCard(c.ui, i18n::T("rail.agentChat"), "", c.r);
      }
    });
  });
}

// The fixed views (dashboard, documents and notifications) are checked before workspaces. Any
// other selection shows the active workspace's split stage, and when there is no active workspace
// the dashboard is shown instead.
void RenderCenter(Ctx& c) {
  Style col = AreaStyle(kKeyCenter);
  col.grow = 1;
  col.min_width = 0;
  col.width_pct = 100;
  col.height_pct = 100;
  col.background = C(c.r.Canvas);
  c.ui.Box(col, [&] {
    std::string_view sel = CurrentSelection(c.s);
    if (sel == model::kSidebarDashboard) {
      RenderDashboard(c.f, c.s, c.cb, c.r);
    } else if (sel == model::kSidebarDocuments) {
      if (c.cb.RenderDocumentCenter) {
        c.cb.RenderDocumentCenter(c.f, c.r);
      } else {
        FallbackCard(c.ui, i18n::T("rail.documents"), "", c.r);
      }
    } else if (sel == model::kSidebarNotifications) {
      RenderNotifications(c.f, c.s, c.cb, c.r);
    } else if (model::Workspace* ws = ActiveWorkspace(c.s)) {
      RenderSplitStage(c.f, c.s, *ws, c.cb, c.r);
    } else {
      RenderDashboard(c.f, c.s, c.cb, c.r);
    }
  });
}

// Zen mode hides the chat even when AgentChatVisible is set.
bool AgentVisible(const State& s) { return s.AgentChatVisible && !s.ZenMode; }

// total is the width shared by the center and the chat: the frame width minus ChromeUsed and the
// dividers, but never less than the chat width plus 80. For example, a width of 1400, chrome of
// 500, the sidebar shown, detail closed and divider width d give total = 900 - 2d.
void RenderCenterChat(Ctx& c) {
  if (!AgentVisible(c.s)) {
    RenderCenter(c);
    return;
  }
  // The dividers of the splits take room too; without them the chat column would come out
  // narrower than its width.
  float dividers = kDividerWidth * (1 + (c.s.SidebarVisible ? 1 : 0) + (DetailOpen(c.s) ? 1 : 0));
  float total = std::max(c.s.AgentChatWidth + 80, c.width - ChromeUsed(c.s, false) - dividers);
  // centerLeadWant holds the lead written on the previous call. If centerLead now differs from it
  // by more than half a pixel, the split has moved it, so the new position becomes the chat width.
  // A result below 1 resets the chat to 300, and the chrome is prepared again for the new width.
  if (c.s.centerLeadWant > 0 && std::fabs(c.s.centerLead - c.s.centerLeadWant) > 0.5f) {
    c.s.AgentChatWidth = total - c.s.centerLead;
    if (c.s.AgentChatWidth < 1) c.s.AgentChatWidth = 300;
    PrepareChrome(c.s, c.width);
  }
  // The center keeps at least 80. With a total of 900, a chat of 300 gives a lead of 600, while a
  // chat of 850 gives 50, raised to 80. Writing the lead into both fields keeps the next call from
  // seeing a change that did not happen.
  float lead = std::max(80.0f, total - c.s.AgentChatWidth);
  c.s.centerLead = lead;
  c.s.centerLeadWant = lead;
  kit::SplitOptions o;
  o.key = "split-agent";
  o.style = Style{}.Grow().MinW(0).Bg(C(c.r.Canvas));
  o.divider_color = C(c.r.Separator);
  c.ui.HSplit(
      o, &c.s.centerLead, [&] { RenderCenter(c); }, [&] { RenderAgent(c); });
}

void RenderAfterSidebar(Ctx& c) {
  // Zen mode drops the detail split as well. When shown, the detail pane sits to the left of the
  // center-and-chat group.
  if (DetailOpen(c.s) && !c.s.ZenMode) {
    kit::SplitOptions o = PanelSplit("split-detail", c.r, kDefaultDetailWidth);
    c.ui.HSplit(
        o, &c.s.DetailWidth, [&] { RenderDetail(c); }, [&] { RenderCenterChat(c); });
    return;
  }
  RenderCenterChat(c);
}

void RenderAfterRail(Ctx& c) {
  // The right side is wrapped in a growing row box, so the nested splits have a flexible container
  // to fill.
  if (c.s.SidebarVisible && !c.s.ZenMode) {
    kit::SplitOptions o = PanelSplit("split-sidebar", c.r, kDefaultSidebarWidth);
    c.ui.HSplit(
        o, &c.s.SidebarWidth, [&] { RenderWorkspaceSidebar(c.f, c.s, c.cb, c.r); },
        [&] { c.ui.Box(Style{}.Row().Grow().MinW(0).FullHeight(), [&] { RenderAfterSidebar(c); }); });
    return;
  }
  RenderAfterSidebar(c);
}

void RenderBody(Ctx& c) {
  // The rail is a plain box placed before the splits, not a split panel.
  if (c.s.ActivityBarVisible && !c.s.ZenMode) RenderActivityRail(c.f, c.s, c.cb, c.r);
  RenderAfterRail(c);
}

// Uses the frame's time, or the clock when the frame has none. While any toast is visible, a
// redraw is requested in 500 ms so that VisibleToasts is evaluated again without input.
void RenderToasts(Ctx& c) {
  auto now = c.f.now == WallClock::time_point{} ? WallClock::now() : c.f.now;
  std::vector<ToastItem> toasts = VisibleToasts(c.s, now);
  if (toasts.empty()) return;
  c.ui.RequestRedrawIn(std::chrono::milliseconds(500));
  Style col;
  col.key = "toasts";
  col.absolute = true;
  col.bottom = 30;
  col.right = 16;
  col.width = 300;
  col.gap = 4;
  col.z = 30;
  // One dismissal and one action are held for after the column is built. If several keys report
  // clicks in one frame, the later toast in the list overwrites the earlier one.
  std::string dismiss_id;
  std::function<void()> run_action;
  c.ui.Box(col, [&] {
    for (const ToastItem& t : toasts) {
      Style row;
      row.key = "toast-" + t.ID;
      row.axis = kit::Axis::kRow;
      row.width_pct = 100;
      row.gap = 4;
      row.padding = kit::Edges::All(8);
      row.radius = 6;
      row.background = C(c.r.PanelElevated);
      row.border_width = 1;
      row.border_color = C(c.r.Separator);
      row.align = kit::Align::kStart;
      row.role = "toast";
      row.label = t.Title;
      c.ui.Box(row, [&] {
        // Kind picks the dot colour, and unknown kinds use the accent.
        kit::Color dot = C(c.r.Accent);
        if (t.Kind == "error")
          dot = C(c.r.Danger);
        else if (t.Kind == "success")
          dot = C(c.r.Success);
        else if (t.Kind == "warning")
          dot = C(c.r.Warning);
        c.ui.Box(Style{}.NoShrink().Pad(kit::Edges{4, 0, 0, 0}),
                 [&] { c.ui.Spacer(Style{}.Size(7, 7).Radius(3.5f).NoShrink().Bg(dot)); });
        c.ui.Box(Style{}.Column().Grow().MinW(0).Gap(2), [&] {
          if (!t.Title.empty()) c.ui.Text(t.Title, ShellText(c.s, 12, C(c.r.TextPrimary)), Style{}.MinW(0));
          if (!t.Body.empty()) {
            kit::TextStyle b = ShellText(c.s, 11, C(c.r.TextSecondary));
            b.max_lines = 3;
            c.ui.Text(t.Body, b, Style{}.MinW(0));
          }
          // The action button needs both a label and a callback.
          if (!t.ActionLabel.empty() && t.OnAction) {
            std::string key = "toast-act-" + t.ID;
            kit::Interaction st = c.ui.State(key);
            kit::Color fill = C(c.r.AccentFill);
            Style b;
            b.key = key;
            b.axis = kit::Axis::kRow;
            b.height = 22;
            b.padding = kit::Edges::VH(0, 8);
            b.radius = 6;
            b.background = st.hovered ? fill.WithAlpha(0.9f) : fill;
            b.align_self = kit::Align::kStart;
            b.align = kit::Align::kCenter;
            b.justify = kit::Justify::kCenter;
            b.cursor = kit::Cursor::kPointer;
            b.interactive = true;
            b.role = "button";
            b.label = t.ActionLabel;
            c.ui.Spacer(Style{}.H(4).NoShrink());
            c.ui.Box(b, [&] {
              theme::Color on = theme::OnAccent(c.r.AccentFill);
              c.ui.Text(t.ActionLabel, ShellText(c.s, 11, C(on)));
            });
            // Clicking the action also dismisses its toast; the callback is copied out and runs
            // once the column is finished.
            if (st.clicked) {
              dismiss_id = t.ID;
              run_action = t.OnAction;
            }
          }
        });
        std::string xkey = "toast-x-" + t.ID;
        kit::Interaction xs = c.ui.State(xkey);
        Style x;
        x.key = xkey;
        x.width = 16;
        x.height = 16;
        x.shrink = 0;
        x.radius = 3;
        x.align = kit::Align::kCenter;
        x.justify = kit::Justify::kCenter;
        x.cursor = kit::Cursor::kPointer;
        x.interactive = true;
        x.role = "button";
        // Adding the title makes each dismiss button's accessible label distinct, while the
        // tooltip stays generic.
        x.label = i18n::T("shell.toast.dismiss") + (t.Title.empty() ? "" : " " + t.Title);
        x.tooltip = i18n::T("shell.toast.dismiss");
        if (xs.hovered) x.background = C(c.r.SidebarHover);
        c.ui.Box(x, [&] {
          kit::TextStyle ts;
          ts.size = 12;
          ts.fixed_size = true;
          ts.color = C(c.r.TextTertiary);
          c.ui.Text("×", ts);
        });
        if (xs.clicked) dismiss_id = t.ID;
      });
    }
  });
  // Acts after the list is built: the action may push toasts of its own.
  if (!dismiss_id.empty()) DismissToast(&c.s, dismiss_id);
  if (run_action) run_action();
}

// answer stays -1 when nothing happened, becomes a button index on a click, or -2 when the modal
// reports dismissal; a dismissal overrides a click in the same frame. The last button is the
// primary one and gets the accent fill. With no buttons, only dismissal can answer.
void RenderConfirm(Ctx& c) {
  if (!c.s.Confirm.Open) return;
  int answer = -1;
  kit::ModalOptions mo;
  mo.card = Style{}.W(420).Pad(16).Gap(10).Radius(8).Border(1, C(c.r.Separator)).Bg(C(c.r.PanelElevated));
  const ConfirmState& cf = c.s.Confirm;
  bool dismissed = c.ui.Modal("confirm-dialog", &c.s.Confirm.Open, mo, [&] {
    kit::TextStyle title = ShellText(c.s, 14, C(c.r.TextPrimary));
    title.weight = kit::Weight::kBold;
    title.max_lines = 0;
    c.ui.Text(cf.Title, title, Style{}.Key("confirm-title").Role("text", cf.Title));
    if (!cf.Message.empty()) {
      kit::TextStyle msg = ShellText(c.s, 12, C(c.r.TextSecondary));
      msg.max_lines = 0;
      c.ui.Text(cf.Message, msg);
    }
    c.ui.Box(Style{}.Row().Gap(8).JustifyContent(kit::Justify::kEnd).Pad(kit::Edges{6, 0, 0, 0}), [&] {
      for (size_t i = 0; i < cf.Buttons.size(); ++i) {
        bool primary = i + 1 == cf.Buttons.size();
        kit::ButtonOptions b;
        b.key = "confirm-btn-" + std::to_string(i);
        b.label = cf.Buttons[i];
        b.style.height = 28;
        b.style.padding = kit::Edges::VH(0, 12);
        b.text = ShellText(c.s, 12, primary ? C(theme::OnAccent(c.r.AccentFill)) : C(c.r.TextPrimary));
        if (primary) {
          b.style.background = C(c.r.AccentFill);
        } else {
          b.style.border_width = 1;
          b.style.border_color = C(c.r.Separator);
        }
        if (kit::Button(c.ui, b).clicked) answer = static_cast<int>(i);
      }
    });
  });
  if (dismissed) answer = -2;
  if (answer != -1) AnswerConfirm(c.s, answer);
}

// Drawn after the main tree, in order: command palette, confirm dialog, then settings. The
// settings modal receives SettingsOpen by pointer.
void RenderOverlays(Ctx& c) {
  RenderCommandPalette(c.f, c.s, c.cb, c.r);
  RenderConfirm(c);
  if (c.s.SettingsOpen) {
    kit::ModalOptions mo;
    mo.card = Style{}.Radius(8).Border(1, C(c.r.Separator)).Bg(C(c.r.PanelElevated));
    c.ui.Modal("settings-overlay", &c.s.SettingsOpen, mo, [&] {
      if (c.cb.RenderSettingsOverlay) {
        c.cb.RenderSettingsOverlay(c.f, c.r);
      } else {
        c.ui.Box(Style{}.W(420).Gap(4), [&] { FallbackCard(c.ui, i18n::T("shell.settings.placeholder"), "", c.r); });
      }
    });
  }
}

}  // namespace

// App connections have their own title key. Other selections that use the detail sidebar reuse
// their activity label, and everything else is titled files.
std::string_view DetailTitleKey(std::string_view sel) {
  if (sel == model::kSidebarAppConnections) return "rail.appHub";
  if (model::UsesDetailSidebar(sel)) return ActivityLabelKey(sel);
  return "rail.files";
}

kit::TextStyle ShellText(const State&, float size, kit::Color color) {
  kit::TextStyle t;
  t.size = size;  // the toolkit scales it by the interface font size, as TextSize does
  t.color = color;
  return t;
}

// Does nothing unless the frame, its Ui and the state are all non-null. Ensure and PrepareChrome
// run before the layout reads State. A font size of zero or less falls back to 13, and a
// non-positive width becomes 0.
void Render(Frame* frame, State* state, Callbacks cb) {
  if (frame == nullptr || frame->ui == nullptr || state == nullptr) return;
  State& s = *state;
  kit::Ui& ui = *frame->ui;
  Ensure(s);
  theme::Resolved r = ColorsOf(s);
  ui.SetPalette(kit::PaletteFrom(r));
  ui.Fonts().SetUIFontSize(s.UIFontSize > 0 ? s.UIFontSize : 13);
  float w = frame->width > 0 ? frame->width : 0;
  PrepareChrome(s, w);
  Ctx c{*frame, ui, s, cb, r, w};
  // Registered before the chrome so that a focused terminal leaves these chords to the window;
  // they fire after the frame is built, so they hold their own copy of the callbacks.
  RegisterShortcuts(&ui, &s, [&s, shared = std::make_shared<const Callbacks>(cb)](const std::string& action) {
    RunShortcut(s, action, *shared);
  });

  // The titlebar and status strip do not shrink, clip their content and sit at z 20. The body
  // grows to fill the space between them and clips overflowing panes. Toasts are emitted inside
  // the root so that their absolute position is relative to it.
  Style root;
  root.key = "workbench";
  root.width_pct = 100;
  root.height_pct = 100;
  root.background = C(r.Canvas);
  ui.Box(root, [&] {
    Style top = AreaStyle(kKeyTitlebar);
    top.width_pct = 100;
    top.shrink = 0;
    top.clip = true;
    top.z = 20;
    ui.Box(top, [&] { RenderTitlebar(*frame, s, cb, r); });
    Style body;
    body.key = "body";
    body.axis = kit::Axis::kRow;
    body.grow = 1;
    body.min_height = 0;
    body.width_pct = 100;
    body.align = kit::Align::kStretch;
    body.clip = true;
    ui.Box(body, [&] { RenderBody(c); });
    Style bottom = AreaStyle(kKeyStatusStrip);
    bottom.width_pct = 100;
    bottom.shrink = 0;
    bottom.clip = true;
    bottom.z = 20;
    ui.Box(bottom, [&] { RenderStatusStrip(*frame, s, cb, r); });
    RenderToasts(c);
  });
  // Focus is synced after the chrome is built and before the overlays are drawn.
  if (cb.OnSyncFocus) cb.OnSyncFocus();
  RenderOverlays(c);
}

}  // namespace kolu::ui::shell
