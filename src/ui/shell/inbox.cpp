/*
 * Renders the notification inbox and supplies the helpers the rest of the shell shares with it: a
 * case-insensitive substring filter, an unread-only switch, picking the newest unread entry,
 * opening an entry, and sorting entries into local calendar-day groups with a short age label.
 * RenderNotifications computes the visible list once from the State, then draws a header of action
 * buttons, two filter pills, a query box bound to s.NotifyQuery, and a scrolling list with a day
 * header wherever the group changes. Buttons and rows change the State directly (Read flags, the
 * list itself, Status.UnreadNotifyCount) and then call the matching callback only if it is set.
 */
#include "ui/shell/inbox.h"

#include <ctime>

#include "base/text.h"
#include "i18n/i18n.h"
#include "ui/shell/areas.h"
#include "ui/shell/widgets.h"

namespace kolu::ui::shell {
namespace {

using kit::Style;

// Truncates to whole seconds and breaks the time down in the process's local zone, so day results
// depend on TZ; the zeroed tm is what comes back if localtime_r fails.
std::tm LocalDate(model::Time t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

// Only year, month and day are compared; hour and DST fields are ignored.
bool SameDate(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
}

// Recounted from the list rather than decremented, so duplicates and already-read entries cannot
// skew the total.
int UnreadCount(const std::vector<model::Notification>& list) {
  int n = 0;
  for (const auto& e : list) n += e.Read ? 0 : 1;
  return n;
}

// The active pill shows the accent fill and OnAccent text, so hover only tints an inactive one;
// the action runs after the box is laid out, and only when the key's interaction reports a click.
void FilterPill(kit::Ui& ui, const State& s, std::string_view key, std::string_view text, bool active,
                const std::function<void()>& action, const theme::Resolved& r) {
  kit::Interaction st = ui.State(key);
  Style p;
  p.key = std::string(key);
  p.height = 22;
  p.padding = kit::Edges::VH(0, 8);
  p.radius = 10;
  p.align = kit::Align::kCenter;
  p.justify = kit::Justify::kCenter;
  p.cursor = kit::Cursor::kPointer;
  p.interactive = true;
  p.role = "button";
  p.label = std::string(text);
  kit::Color fg = C(r.TextSecondary);
  if (active) {
    p.background = C(r.AccentFill);
    fg = C(r.OnAccent);
  } else if (st.hovered) {
    p.background = C(r.SidebarHover);
  }
  ui.Box(p, [&] { ui.Text(text, ShellText(s, 12, fg)); });
  if (st.clicked && action) action();
}

// Erases every entry with this ID, duplicates included, then recomputes the unread count from what
// remains before reporting the deletion.
void DeleteNotification(State& s, const Callbacks& cb, const std::string& id) {
  std::erase_if(s.Notifications, [&](const model::Notification& n) { return n.ID == id; });
  s.Status.UnreadNotifyCount = UnreadCount(s.Notifications);
  if (cb.OnDeleteNotification) cb.OnDeleteNotification(id);
}

void RenderRow(kit::Ui& ui, State& s, model::Time now, const Callbacks& cb, const theme::Resolved& r,
               const model::Notification& n) {
  const std::string key = "note-" + n.ID;
  ui.Box(Style{}.Key(key + "-row").Row().FullWidth().Gap(4).AlignItems(kit::Align::kCenter), [&] {
    kit::Interaction st = ui.State(key);
    Style b;
    b.key = key;
    b.grow = 1;
    b.min_width = 0;
    b.padding = kit::Edges::VH(4, 8);
    b.radius = 6;
    b.gap = 2;
    b.cursor = kit::Cursor::kPointer;
    b.interactive = true;
    b.role = "button";
    b.label = n.Title;
    // Unread beats hover: an unread row keeps the focused background even under the pointer.
    if (!n.Read)
      b.background = C(r.SidebarFocused);
    else if (st.hovered)
      b.background = C(r.SidebarHover);
    ui.Box(b, [&] {
      ui.Box(Style{}.Row().FullWidth().Gap(4).AlignItems(kit::Align::kCenter), [&] {
        ui.Box(Style{}.W(7).H(7).Radius(3).Bg(SeverityColor(n.Severity, r)).Shrink(0), [] {});
        kit::TextStyle title = ShellText(s, 13, C(r.TextPrimary));
        ui.Text(n.Title, title, Style{}.Grow().MinW(0));
        std::string age = RelativeTimeLabel(n.CreatedAt, now);
        if (!age.empty()) ui.Text(age, ShellText(s, 10, C(r.TextTertiary)), Style{}.Shrink(0));
      });
      if (!n.Body.empty()) {
        kit::TextStyle body = ShellText(s, 12, C(r.TextSecondary));
        ui.Text(n.Body, body, Style{}.FullWidth().MinW(0));
      }
    });
    // `n` is an element of the frame's visible copy, not of s.Notifications, so changing the State
    // here leaves it intact.
    if (st.clicked) OpenNotification(s, cb, n);
    // The ID is captured by value so the delete action does not depend on the row's reference.
    const std::string id = n.ID;
    TextButton(
        ui, "note-del-" + n.ID, i18n::T("shell.notifications.delete"), [&s, &cb, id] { DeleteNotification(s, cb, id); },
        r);
  });
}

}  // namespace

// Lowering is ASCII-only, so non-ASCII letters must match in the same case; an empty trimmed query
// returns a copy of the whole list. Example: "  ERR " becomes "err" and matches a body "an error
// occurred" or "ERROR in main".
std::vector<model::Notification> FilterNotifications(const std::vector<model::Notification>& list,
                                                     std::string_view query) {
  const std::string q = base::ToLowerASCII(base::TrimSpace(query));
  if (q.empty()) return list;
  std::vector<model::Notification> out;
  for (const auto& n : list) {
    if (base::ToLowerASCII(n.Title).find(q) != std::string::npos ||
        base::ToLowerASCII(n.Body).find(q) != std::string::npos) {
      out.push_back(n);
    }
  }
  return out;
}

std::vector<model::Notification> VisibleNotifications(const State& s) {
  // Text filter first, then the read entries are dropped from its result.
  std::vector<model::Notification> out = FilterNotifications(s.Notifications, s.NotifyQuery);
  if (s.NotifyUnreadOnly) std::erase_if(out, [](const model::Notification& n) { return n.Read; });
  return out;
}

std::optional<model::Notification> LatestUnread(const std::vector<model::Notification>& list) {
  const model::Notification* best = nullptr;
  for (const auto& n : list) {
    if (n.Read) continue;
    // The strict greater-than keeps the earliest of equal times in list order; read entries are
    // never candidates.
    if (best == nullptr || n.CreatedAt > best->CreatedAt) best = &n;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

// `note` is taken by value: it is reported as given, with Read set only if some list entry carried
// its ID, so an entry no longer in the list is passed on unread.
void OpenNotification(State& s, const Callbacks& cb, model::Notification note) {
  bool matched = false;
  // Every entry with the ID is marked, not just the first; the loop does not break.
  for (auto& n : s.Notifications) {
    if (n.ID != note.ID) continue;
    n.Read = true;
    matched = true;
  }
  if (matched) note.Read = true;
  if (cb.OnOpenNotification) cb.OnOpenNotification(note);
  // Reported first, then the workspace is selected, then a non-empty SurfaceID switches the
  // sidebar to tabs.
  if (!note.WorkspaceID.empty()) SelectWorkspace(&s, note.WorkspaceID, cb);
  if (!note.SurfaceID.empty()) s.Selection = model::kSidebarTabs;
}

std::string NotificationBucket(model::Time t, model::Time now) {
  // The zero time, and any future date, fall through to "earlier".
  if (t == base::kZeroTime) return "earlier";
  const std::tm day = LocalDate(t);
  const std::tm today = LocalDate(now);
  if (SameDate(day, today)) return "today";
  // The calendar day before, whatever the length of that day.
  std::tm prev = today;
  prev.tm_mday -= 1;
  prev.tm_hour = 12;
  prev.tm_isdst = -1;
  std::mktime(&prev);
  if (SameDate(day, prev)) return "yesterday";
  return "earlier";
}

std::string BucketLabel(std::string_view bucket) {
  // Any bucket other than these two gets the "earlier" label.
  if (bucket == "today") return i18n::T("shell.notifications.today");
  if (bucket == "yesterday") return i18n::T("shell.notifications.yesterday");
  return i18n::T("shell.notifications.earlier");
}

std::string RelativeTimeLabel(model::Time t, model::Time now) {
  // A zero `now` means the current system time is used instead.
  if (t == base::kZeroTime) return {};
  if (now == base::kZeroTime)
    now = std::chrono::time_point_cast<model::Time::duration>(std::chrono::system_clock::now());
  using namespace std::chrono;
  const int64_t secs = duration_cast<seconds>(now - t).count();
  // A negative age (a time in the future) also lands here as "just now".
  if (secs < 60) return i18n::T("shell.time.justNow");
  // Integer division floors: 3599 seconds is 59 minutes, 86399 seconds is 23 hours.
  if (secs < 3600) return i18n::Tf("shell.time.minutesAgo", secs / 60);
  if (secs < 86400) return i18n::Tf("shell.time.hoursAgo", secs / 3600);
  if (secs < 604800) return i18n::Tf("shell.time.daysAgo", secs / 86400);
  // From seven days (604800 s) on, the local date as YYYY-MM-DD: seven days before 2026-12-16
  // 12:00 gives 2026-12-09.
  const std::tm d = LocalDate(t);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.tm_year + 1900, d.tm_mon + 1, d.tm_mday);
  return buf;
}

void RenderNotifications(Frame& f, State& s, const Callbacks& cb, const theme::Resolved& r) {
  // Without a Ui nothing is drawn and no State changes.
  if (f.ui == nullptr) return;
  kit::Ui& ui = *f.ui;
  const model::Time now = FrameTime(f);
  // Computed before the query box below can edit s.NotifyQuery, so a typed change shows on the
  // next frame; rows render from this copy, so deletions during the loop do not disturb it.
  const std::vector<model::Notification> visible = VisibleNotifications(s);
  ui.Box(Style{}.Key("notifications").Role("inbox").Fill().Bg(C(r.Canvas)).Pad(12).Gap(8), [&] {
    ui.Box(Style{}.Row().FullWidth().Gap(4).AlignItems(kit::Align::kCenter), [&] {
      ui.Text(i18n::T("shell.notifications.title"), ShellText(s, 14, C(r.TextPrimary)), Style{}.Grow().MinW(0));
      TextButton(
          ui, "note-jump", i18n::T("shell.notifications.jumpUnread"),
          [&] {
            // A set OnJumpUnread replaces the local behaviour entirely; otherwise the newest
            // unread entry is opened here.
            if (cb.OnJumpUnread) {
              cb.OnJumpUnread();
              return;
            }
            if (auto n = LatestUnread(s.Notifications)) OpenNotification(s, cb, *n);
          },
          r);
      TextButton(
          ui, "note-settings", i18n::T("shell.notifications.settings"),
          [&] {
            s.SettingsOpen = true;
            if (cb.OnOpenSettings) cb.OnOpenSettings("notifications");
          },
          r);
      TextButton(
          ui, "note-read", i18n::T("shell.notifications.mark"),
          [&] {
            // Every entry is marked read and the count zeroed before the callback, so the header
            // shows the change at once.
            for (auto& n : s.Notifications) n.Read = true;
            s.Status.UnreadNotifyCount = 0;
            if (cb.OnMarkAllNotificationsRead) cb.OnMarkAllNotificationsRead();
          },
          r);
      TextButton(
          ui, "note-clear", i18n::T("shell.notifications.clear"),
          [&] {
            s.Notifications.clear();
            s.Status.UnreadNotifyCount = 0;
            if (cb.OnClearNotifications) cb.OnClearNotifications();
          },
          r);
    });
    ui.Box(Style{}.Row().Gap(4), [&] {
      // "All" is active exactly when the unread-only switch is off, so one of the two pills is
      // always highlighted.
      FilterPill(
          ui, s, "note-all", i18n::T("shell.notifications.all"), !s.NotifyUnreadOnly,
          [&] { s.NotifyUnreadOnly = false; }, r);
      FilterPill(
          ui, s, "note-unread", i18n::T("shell.notifications.unread"), s.NotifyUnreadOnly,
          [&] { s.NotifyUnreadOnly = true; }, r);
    });
    kit::InputOptions in;
    in.key = "note-filter";
    in.style = Style{}.FullWidth().H(28).Pad(0, 10).Radius(6).Bg(C(r.PanelElevated));
    in.text = ShellText(s, 12, C(r.TextPrimary));
    in.placeholder = i18n::T("shell.notifications.filter");
    ui.TextInput(in, &s.NotifyQuery);
    // Returning from the box's lambda skips the scroll list, leaving only the empty message.
    if (visible.empty()) {
      ui.Text(i18n::T("shell.notifications.empty"), ShellText(s, 12, C(r.TextTertiary)));
      return;
    }
    ui.Box(Style{}.Key("note-scroll").FullWidth().Grow().MinH(0).ScrollY(), [&] {
      ui.Box(Style{}.FullWidth().Gap(4), [&] {
        // Starts empty so the first entry always gets a header; headers follow the list's own
        // order, so a bucket reappears if its entries are not adjacent.
        std::string prev;
        for (const auto& n : visible) {
          std::string bucket = NotificationBucket(n.CreatedAt, now);
          if (bucket != prev) {
            ui.Box(Style{}.Pad(4, 0), [&] { ui.Text(BucketLabel(bucket), ShellText(s, 11, C(r.TextTertiary))); });
            prev = bucket;
          }
          RenderRow(ui, s, now, cb, r, n);
        }
      });
    });
  });
}

}  // namespace kolu::ui::shell
