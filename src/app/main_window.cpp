#include "app/main_window.h"

namespace kolu::app {

void MainWindow::SetEvents(WindowEvents events) {
  events_ = std::move(events);
  Apply();
}

void MainWindow::SetCloseHandlers(std::function<bool()> close_requested, std::function<void()> closed) {
  close_requested_ = std::move(close_requested);
  closed_ = std::move(closed);
  Apply();
}

void MainWindow::BringToFront() {
  if (window_.IsMinimized()) window_.Restore();
  window_.Show();
  window_.Raise();
}

void MainWindow::Apply() {
  window::Listeners l;
  l.focused = events_.focused;
  l.blurred = events_.blurred;
  l.maximized = events_.maximized;
  l.restored = events_.restored;
  l.close_requested = close_requested_;
  l.closed = closed_;
  window_.SetListeners(std::move(l));
}

}  // namespace kolu::app
