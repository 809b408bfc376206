#include "app/core/ui_thread.h"

#include <chrono>

namespace kolu::app {

void UiThread::Post(std::function<void()>&& fn) {
  if (!fn) return;
  MarkDirty();
  std::lock_guard lock(mu_);
  if (win_ == nullptr) {
    queue_.push_back(std::move(fn));
    return;
  }
  // Dropped by the window once its loop has ended.
  (void)win_->Post(std::move(fn));
}

void UiThread::RunOnUI(std::function<void()> fn) {
  if (!fn) return;
  bool now = false;
  {
    std::lock_guard lock(mu_);
    now = headless_ && win_ == nullptr;
  }
  if (now) {
    fn();
    return;
  }
  Post(std::move(fn));
}

void UiThread::Invalidate() {
  {
    std::lock_guard lock(mu_);
    if (win_ == nullptr) return;
    if (headless_) {
      win_->Invalidate();
      return;
    }
  }
  if (invalidate_pending_.exchange(true)) return;
  redraw_timer_.Arm(kRedrawCoalesce, [this] {
    invalidate_pending_.store(false);
    std::lock_guard lock(mu_);
    if (win_ != nullptr) win_->Invalidate();
  });
}

void UiThread::QueueClipboard(const std::string& text) {
  if (text.empty()) return;
  std::lock_guard lock(mu_);
  if (clipboard_.empty()) {
    clipboard_ = text;
  } else {
    clipboard_ += "\n" + text;
  }
}

void UiThread::Drain(FrameContext* ctx) {
  std::vector<std::function<void()>> queue;
  std::string clip;
  {
    std::lock_guard lock(mu_);
    queue.swap(queue_);
    clip.swap(clipboard_);
  }
  if (!queue.empty()) MarkDirty();
  for (auto& fn : queue) {
    if (fn) fn();
  }
  if (ctx != nullptr && !clip.empty()) ctx->SetClipboardText(clip);
}

void UiThread::Attach(WindowHost* window) {
  std::vector<std::function<void()>> queued;
  std::lock_guard lock(mu_);
  win_ = window;
  queued.swap(queue_);
  if (window == nullptr) {
    // Nothing to hand them to: keep them in front of whatever came meanwhile.
    queue_ = std::move(queued);
    return;
  }
  // Handed over while mu_ is held so that no Post from another thread can
  // overtake the work queued before the window existed.
  if (!queued.empty()) {
    (void)window->Post([queued = std::move(queued)] {
      for (const auto& fn : queued) {
        if (fn) fn();
      }
    });
  }
}

bool UiThread::WithWindow(const std::function<void(WindowHost&)>& fn) {
  std::lock_guard lock(mu_);
  if (win_ == nullptr) return false;
  fn(*win_);
  return true;
}

WindowHost* UiThread::Window() const {
  std::lock_guard lock(mu_);
  return win_;
}

}  // namespace kolu::app
