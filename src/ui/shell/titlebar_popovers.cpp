/*
 * Draws the title bar's update pill, the notification bell with its popover, and the
 * phone-onboarding button with its popover. Each function is called every frame: it reads the
 * shared State, emits boxes through kit::Ui, and reacts to the click that ui.State reports for its
 * key. UpdatePillFor turns the update phase into text, and an empty text means no pill is drawn;
 * BellUnreadCount feeds the bell badge. Popover visibility lives in State flags that clicks toggle
 * and that ui.Popover receives by pointer. Every callback this file invokes directly is tested
 * before the call, and local state changes still happen when it is absent.
 */
#include "ui/shell/titlebar_popovers.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "i18n/i18n.h"
#include "ui/shell/areas.h"
#include "ui/shell/inbox.h"
#include "ui/shell/widgets.h"

namespace kolu::ui::shell {
namespace {

using kit::Style;

// At most this many entries from the front of Notifications appear in the bell popover; the rest
// are only reachable through the notifications view.
constexpr size_t kBellEntries = 8;

// Rounds half up by adding 0.5 and truncating, then clamps to 0..100: 42.5 gives 43, 99.7 gives
// 100, and -3 gives trunc(-2.5) = -2, clamped to 0. NaN and infinity return 0 before the cast,
// because casting a non-finite double to int is undefined.
int DownloadPercent(double pct) {
  if (!std::isfinite(pct)) return 0;
  const double v = std::trunc(pct + 0.5);
  return static_cast<int>(std::clamp(v, 0.0, 100.0));
}

// One clickable notification card, keyed by the notification ID so its hover and click state
// follow the entry rather than its position. Unread entries keep the focused background whether
// hovered or not; read entries are highlighted only on hover.
void BellEntry(kit::Ui& ui, State& s, model::Time now, const Callbacks& cb, const theme::Resolved& r,
               const model::Notification& n) {
  const std::string key = "bell-note-" + n.ID;
  // Queried before the box is emitted, so the background below can depend on hover.
  kit::Interaction st = ui.State(key);
  Style b;
  b.key = key;
  b.width_pct = 100;
  b.padding = kit::Edges::All(4);
  b.radius = 6;
  b.gap = 2;
  b.min_width = 0;
  b.cursor = kit::Cursor::kPointer;
  b.interactive = true;
  b.role = "button";
  b.label = n.Title;
  if (!n.Read)
    b.background = C(r.SidebarFocused);
  else if (st.hovered)
    b.background = C(r.SidebarHover);
  ui.Box(b, [&] {
    ui.Box(Style{}.Row().FullWidth().Gap(4).AlignItems(kit::Align::kCenter), [&] {
      ui.Box(Style{}.W(7).H(7).Radius(3).NoShrink().Bg(SeverityColor(n.Severity, r)), [] {});
      ui.Text(n.Title, ShellText(s, 12, C(r.TextPrimary)), Style{}.Grow().MinW(0));
      // An empty age label is skipped, and the title then takes the whole row.
      std::string age = RelativeTimeLabel(n.CreatedAt, now);
      if (!age.empty()) ui.Text(age, ShellText(s, 10, C(r.TextTertiary)), Style{}.NoShrink());
    });
    if (!n.Body.empty()) ui.Text(n.Body, ShellText(s, 11, C(r.TextSecondary)), Style{}.FullWidth().MinW(0));
  });
  // Closes the bell popover first, then hands the entry to OpenNotification along with the shared
  // State and callbacks.
  if (st.clicked) {
    s.NotifyPopoverOpen = false;
    OpenNotification(s, cb, n);
  }
}

}  // namespace

// Phases are compared exactly; any other phase, including an empty one, leaves the text empty, so
// no pill is drawn. Available needs a version because its text names it. ReadyToRestart without a
// version falls back to the plain restart label but is still marked ready. Downloading shows only
// the rounded percentage, and its tooltip repeats the text.
UpdatePill UpdatePillFor(const State& s) {
  // Trimming makes a whitespace-only version count as empty.
  const std::string version(base::TrimSpace(s.UpdateTargetVersion));
  UpdatePill p;
  if (s.UpdatePhase == "Available") {
    if (version.empty()) return p;
    p.text = i18n::Tf("shell.update.pillAvailable", version);
    p.tooltip = i18n::Tf("shell.update.pillTooltipAvail", version);
  } else if (s.UpdatePhase == "Downloading") {
    p.text = i18n::Tf("shell.update.pillDownloading", DownloadPercent(s.UpdateDownloadPercent));
    p.tooltip = p.text;
  } else if (s.UpdatePhase == "ReadyToRestart") {
    p.ready = true;
    if (version.empty()) {
      p.text = i18n::T("settings.update.restart");
      p.tooltip = p.text;
    } else {
      p.text = i18n::Tf("shell.update.pillReady", version);
      p.tooltip = i18n::Tf("shell.update.pillTooltipReady", version);
    }
  }
  return p;
}

// A positive status count wins even if it disagrees with the list; zero or negative falls through
// to counting the entries whose Read flag is false. For example, a status of 0 with three unread
// entries gives 3.
long long BellUnreadCount(const State& s) {
  if (s.Status.UnreadNotifyCount > 0) return s.Status.UnreadNotifyCount;
  return std::ranges::count_if(s.Notifications, [](const model::Notification& n) { return !n.Read; });
}

// Compact mode is a fixed 28x22 icon-only button. Full mode sizes to its content up to 168 wide,
// with the text capped at 140 inside it.
void RenderTitlebarUpdatePill(kit::Ui& ui, State& s, bool compact, const Callbacks& cb, const theme::Resolved& r) {
  const UpdatePill pill = UpdatePillFor(s);
  if (pill.text.empty()) return;
  kit::Interaction st = ui.State("tb-update-pill");
  Style b;
  b.key = "tb-update-pill";
  b.axis = kit::Axis::kRow;
  b.radius = 11;
  b.role = "button";
  b.label = pill.text;
  b.tooltip = pill.tooltip;
  b.cursor = kit::Cursor::kPointer;
  b.interactive = true;
  b.shrink = 0;
  b.align = kit::Align::kCenter;
  b.justify = kit::Justify::kCenter;
  b.gap = 2;
  if (compact) {
    b.width = 28;
    b.height = 22;
  } else {
    b.height = 22;
    b.padding = kit::Edges::VH(0, 8);
    b.max_width = 168;
  }
  kit::Color fg = C(r.TextPrimary);
  // The ready pill uses the accent fill, slightly transparent on hover, with the foreground taken
  // from OnAccent for that fill. Other phases get a bordered neutral pill.
  if (pill.ready) {
    b.background = C(r.AccentFill);
    if (st.hovered) b.background = b.background.WithAlpha(0.9f);
    fg = C(theme::OnAccent(r.AccentFill));
  } else {
    b.background = st.hovered ? C(r.SidebarSelected) : C(r.SidebarHover);
    b.border_width = 1;
    b.border_color = C(r.Separator);
  }
  ui.Box(b, [&] {
    ui.Icon("update", 12, fg, Style{}.NoShrink());
    if (!compact) ui.Text(pill.text, ShellText(s, 11, fg), Style{}.MaxW(140).MinW(0));
  });
  // Available and ReadyToRestart prefer their one-step callbacks; without one they only open the
  // popover, never close it. Downloading, the only other phase that produces text, toggles the
  // popover.
  if (!st.clicked) return;
  if (s.UpdatePhase == "Available") {
    if (cb.OnOneClickUpdate)
      cb.OnOneClickUpdate();
    else
      s.UpdatePopoverOpen = true;
  } else if (s.UpdatePhase == "ReadyToRestart") {
    if (cb.OnRestartForUpdate)
      cb.OnRestartForUpdate();
    else
      s.UpdatePopoverOpen = true;
  } else {
    s.UpdatePopoverOpen = !s.UpdatePopoverOpen;
  }
}

// Returns without drawing when the frame carries no Ui. The badge appears only for a positive
// count, and the popover is anchored below the bell's end edge.
void RenderBell(Frame& f, State& s, const Callbacks& cb, const theme::Resolved& r) {
  if (f.ui == nullptr) return;
  kit::Ui& ui = *f.ui;
  const long long unread = BellUnreadCount(s);
  kit::Interaction st = ui.State("tb-bell");
  Style b;
  b.key = "tb-bell";
  b.width = 28;
  b.height = 28;
  b.radius = 6;
  b.role = "button";
  b.label = i18n::T("shell.title.notifications");
  b.tooltip = b.label;
  b.cursor = kit::Cursor::kPointer;
  b.interactive = true;
  b.shrink = 0;
  b.align = kit::Align::kCenter;
  b.justify = kit::Justify::kCenter;
  if (s.NotifyPopoverOpen)
    b.background = C(r.SidebarSelected);
  else if (st.hovered)
    b.background = C(r.SidebarHover);
  ui.Box(b, [&] {
    // The icon is drawn in the primary colour while the popover is open or anything is unread, and
    // in the secondary colour otherwise.
    const bool strong = s.NotifyPopoverOpen || unread > 0;
    ui.Icon("bell", 14, strong ? C(r.TextPrimary) : C(r.TextSecondary));
    if (unread > 0) {
      // Positioned absolutely with a -2 offset so it overhangs the button's corner. BadgeText
      // formats the count for both the accessible label and the drawn text.
      Style badge = Style{}.Absolute(kit::kUnset, -2, -2).Pad(0, 3).Radius(7).Bg(C(r.DangerFill));
      badge.key = "tb-bell-badge";
      badge.role = "badge";
      badge.label = theme::BadgeText(unread);
      ui.Box(badge, [&] { ui.Text(theme::BadgeText(unread), ShellText(s, 10, C(theme::OnAccent(r.DangerFill)))); });
    }
  });
  // The same flag is passed to ui.Popover below, so this toggle decides whether the popover is
  // drawn in this call.
  if (st.clicked) s.NotifyPopoverOpen = !s.NotifyPopoverOpen;

  kit::PopoverOptions po;
  po.key = "bell-pop";
  po.anchor_key = "tb-bell";
  po.placement = kit::Placement::kBelowEnd;
  po.style = Style{}.W(340).MaxH(420).Pad(4).Gap(4).Radius(8).Border(1, C(r.Separator)).Bg(C(r.PanelElevated));
  // Taken once so that every entry's age is measured against the same instant.
  const model::Time now = FrameTime(f);
  ui.Popover(po, &s.NotifyPopoverOpen, [&] {
    // The title lines up with the entries' text (their padding plus the card's).
    ui.Box(Style{}.Row().FullWidth().Gap(2).Pad(kit::Edges{0, 0, 0, 4}).AlignItems(kit::Align::kCenter), [&] {
      ui.Text(i18n::T("shell.notifications.title"), ShellText(s, 13, C(r.TextPrimary)), Style{}.Grow().MinW(0));
      TextButton(
          ui, "bell-pop-mark", i18n::T("shell.notifications.mark"),
          [&] {
            // Marks the local entries read and zeroes the status count, so BellUnreadCount gives 0
            // and the badge goes at once. The host is told afterwards, if it set the callback.
            for (auto& n : s.Notifications) n.Read = true;
            s.Status.UnreadNotifyCount = 0;
            if (cb.OnMarkAllNotificationsRead) cb.OnMarkAllNotificationsRead();
          },
          r);
      TextButton(
          ui, "bell-pop-inbox", i18n::T("shell.notifications.openInbox"),
          [&] {
            // The inbox is the notifications selection, which RenderCenter draws in the center
            // area.
            s.NotifyPopoverOpen = false;
            s.Selection = model::kSidebarNotifications;
          },
          r);
    });
    HairlineH(ui, kit::kAuto, C(r.Separator));
    // An empty list shows a placeholder and returns before any copy is made.
    if (s.Notifications.empty()) {
      ui.Box(Style{}.Pad(8),
             [&] { ui.Text(i18n::T("shell.notifications.empty"), ShellText(s, 12, C(r.TextTertiary))); });
      return;
    }
    // A copy: opening an entry changes the list while it is drawn.
    std::vector<model::Notification> shown(
        s.Notifications.begin(),
        s.Notifications.begin() + static_cast<std::ptrdiff_t>(std::min(kBellEntries, s.Notifications.size())));
    // The list scrolls within 320 of the popover's 420 maximum height, leaving room for the header
    // and the hairline.
    ui.Box(Style{}.Key("bell-pop-list").FullWidth().Grow().MinH(0).MaxH(320).ScrollY(), [&] {
      ui.Box(Style{}.FullWidth().Gap(2), [&] {
        for (const auto& n : shown) BellEntry(ui, s, now, cb, r, n);
      });
    });
  });
}

// The prefix makes the keys unique wherever these actions are drawn, so two copies do not share
// hover or click state. Every action closes the phone popover first. Dismiss also clears
// MobileOnboardingVisible, which makes RenderMobileButton stop drawing.
void RenderMobileActionButtons(kit::Ui& ui, State& s, std::string_view prefix, const Callbacks& cb,
                               const theme::Resolved& r) {
  const std::string p(prefix);
  ui.Box(Style{}.FullWidth().Gap(2), [&] {
    MenuAction(
        ui, p + "-pairing", i18n::T("shell.mobile.pairing"),
        [&] {
          s.MobilePopoverOpen = false;
          // SettingsOpen is set even without a callback, so the settings overlay in Render opens
          // either way; the callback only receives the page name.
          s.SettingsOpen = true;
          if (cb.OnOpenSettings) cb.OnOpenSettings("koluMobile");
        },
        r);
    MenuAction(
        ui, p + "-download", i18n::T("shell.mobile.download"),
        [&] {
          s.MobilePopoverOpen = false;
          if (cb.OnOpenDownload) cb.OnOpenDownload();
        },
        r);
    MenuAction(
        ui, p + "-dismiss", i18n::T("shell.mobile.dismiss"),
        [&] {
          s.MobileOnboardingVisible = false;
          s.MobilePopoverOpen = false;
          if (cb.OnDismissMobileOnboarding) cb.OnDismissMobileOnboarding();
        },
        r);
  });
}

// Once onboarding is dismissed, draws nothing, popover included. The button toggles
// MobilePopoverOpen, which ui.Popover then receives by pointer.
void RenderMobileButton(kit::Ui& ui, State& s, const Callbacks& cb, const theme::Resolved& r) {
  if (!s.MobileOnboardingVisible) return;
  IconButton(
      ui, "tb-mobile", "phone", i18n::T("titlebar.mobile"), [&] { s.MobilePopoverOpen = !s.MobilePopoverOpen; }, 22, 12,
      C(r.TextSecondary), C(r.SidebarHover));
  kit::PopoverOptions po;
  po.key = "tb-mobile-pop";
  po.anchor_key = "tb-mobile";
  po.style = Style{}.W(240).Pad(8).Gap(4).Radius(8).Border(1, C(r.Separator)).Bg(C(r.PanelElevated));
  ui.Popover(po, &s.MobilePopoverOpen, [&] {
    ui.Text(i18n::T("titlebar.mobile"), ShellText(s, 14, C(r.TextPrimary)));
    kit::TextStyle body = ShellText(s, 12, C(r.TextSecondary));
    body.max_lines = 0;
    ui.Text(i18n::T("shell.mobile.body"), body, Style{}.FullWidth());
    RenderMobileActionButtons(ui, s, "tb-mobile", cb, r);
  });
}

}  // namespace kolu::ui::shell
