// The one way the program shows a transient message: a toast in the shell, then a redraw; and
// the notifications waiting for the next projection to put them into the inbox.
#include <fmt/format.h>

#include <any>

#include "app/shell/shell_area.h"
#include "base/text.h"
#include "eventbus/eventbus.h"
#include "ui/shell/state.h"

namespace kolu::app {

// Passes no action label, a zero duration and no action, leaving those choices to PushActionToast.
void ShellArea::Toast(std::string_view kind, std::string_view title, std::string_view body) {
  ActionToast(kind, title, body, "", std::chrono::nanoseconds(0), nullptr);
}

void ShellArea::ActionToast(std::string_view kind, std::string_view title, std::string_view body,
                            std::string_view action_label, std::chrono::nanoseconds duration,
                            std::function<void()> action) {
  // Both parts are trimmed. Only when both are blank is nothing pushed and nothing redrawn.
  std::string_view t = base::TrimSpace(title), b = base::TrimSpace(body);
  if (t.empty() && b.empty()) return;
  ui::shell::PushActionToast(&core_.shell, kind, t, b, action_label, duration, std::move(action));
  core_.ui.Invalidate();
}

void ShellArea::PushNotification(std::string title, std::string body, std::string workspace_id,
                                 std::string surface_id) {
  model::Notification note;
  note.CreatedAt = base::Now();
  // The id comes from the creation time's tick count.
  note.ID = fmt::format("note-{}", note.CreatedAt.time_since_epoch().count());
  note.Title = std::move(title);
  note.Body = std::move(body);
  note.WorkspaceID = std::move(workspace_id);
  note.SurfaceID = std::move(surface_id);
  QueueNote(std::move(note));
}

// The newest note goes to the front, and the list is cut to kMaxPendingNotes by dropping the
// oldest from the end. The lock covers only the list; marking dirty and invalidating happen after
// it is released.
void ShellArea::QueueNote(model::Notification note) {
  {
    std::lock_guard lock(mu_);
    pending_notes_.insert(pending_notes_.begin(), std::move(note));
    if (pending_notes_.size() > kMaxPendingNotes) pending_notes_.resize(kMaxPendingNotes);
  }
  core_.ui.MarkDirty();
  core_.ui.Invalidate();
}

// Returns a copy taken under the lock, so the caller can read it without holding mu_.
std::vector<model::Notification> ShellArea::PendingNotes() const {
  std::lock_guard lock(mu_);
  return pending_notes_;
}

// Returns whatever Subscribe returns. An event whose payload is not a Notification is ignored,
// because the pointer form of any_cast gives null.
std::function<void()> ShellArea::SubscribeNotifications() {
  return core_.bus.Subscribe(eventbus::kNotificationAdded, [this](const eventbus::Event& ev) {
    const auto* note = std::any_cast<model::Notification>(&ev.Payload);
    if (note != nullptr) QueueNote(*note);
  });
}

}  // namespace kolu::app
