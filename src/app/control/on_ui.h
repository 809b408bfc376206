#pragma once
// The UI-thread hand-over of the control handlers (their .cpp files only).

#include <algorithm>

#include "app/control/handlers.h"

namespace kolu::app {

template <class F>
auto ControlHandlers::OnUI(const sdk::wire::CallContext& ctx, F fn) -> std::optional<decltype(fn())> {
  using T = decltype(fn());
  // Without a window no UI thread runs, and nothing else touches its state.
  if (!core_.ui.HasWindow()) return fn();
  auto box = std::make_shared<UIResult<T>>();
  core_.ui.Post([box, fn = std::move(fn)]() mutable {
    T v = fn();
    {
      std::lock_guard lock(box->mu);
      box->value = std::move(v);
    }
    box->cv.notify_all();
  });
  auto deadline = std::min(ctx.deadline, std::chrono::steady_clock::now() + kUIWait);
  std::unique_lock lock(box->mu);
  box->cv.wait_until(lock, deadline, [&] { return box->value.has_value(); });
  return std::move(box->value);
}

}  // namespace kolu::app
