// The one way the App shows a transient message: a toast in the shell, then a redraw.
#include "app/app.h"
#include "base/text.h"
#include "ui/shell/state.h"

namespace kolu::app {

void App::toast(std::string_view kind, std::string_view title, std::string_view body) {
  actionToast(kind, title, body, "", std::chrono::nanoseconds(0), nullptr);
}

void App::actionToast(std::string_view kind, std::string_view title, std::string_view body,
                      std::string_view action_label, std::chrono::nanoseconds duration, std::function<void()> action) {
  if (!Shell_) return;
  std::string_view t = base::TrimSpace(title), b = base::TrimSpace(body);
  if (t.empty() && b.empty()) return;
  ui::shell::PushActionToast(Shell_.get(), kind, t, b, action_label, duration, std::move(action));
  invalidate();
}

}  // namespace kolu::app
