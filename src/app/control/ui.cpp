// The control API's UI snapshot and notification handlers.

#include <chrono>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "app/control/on_ui.h"
#include "app/shell/shell_area.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "eventbus/eventbus.h"
#include "sdk/pathguard/pathguard.h"
#include "ui/shell/state.h"
#include "workspace/manager.h"

namespace kolu::app {

using nlohmann::json;
using sdk::wire::ParamBinder;
using sdk::wire::RpcError;
namespace wire = sdk::wire;
namespace pathguard = sdk::pathguard;
namespace uidiff = sdk::uidiff;

namespace {

// $XDG_CACHE_HOME (else ~/.cache) + "/kolu/screenshots".
std::string ScreenshotFolder() {
  // Only an absolute XDG_CACHE_HOME counts; an empty or relative one falls back to HOME. Without
  // an absolute HOME the result is empty, which WriteScreenshot takes as no cache folder.
  const char* cache = std::getenv("XDG_CACHE_HOME");
  std::string base = cache && *cache == '/' ? cache : "";
  if (base.empty()) {
    const char* home = std::getenv("HOME");
    if (!home || *home != '/') return {};
    base = std::string(home) + "/.cache";
  }
  return pathguard::CleanPath(base + "/kolu/screenshots");
}

}  // namespace

// Builds the state list that UIScreenshot diffs against its previous call: one entry per
// workspace, marked selected for the selected one, plus the sidebar selection.
std::vector<uidiff::UIElementSnapshot> ControlHandlers::CaptureUISnapshot(const wire::CallContext& ctx) {
  std::vector<uidiff::UIElementSnapshot> now;
  {
    auto sel = core_.workspaces.Selected();
    for (const auto& ws : core_.workspaces.List())
      now.push_back({"workspace", ws.Title, "ws:" + ws.ID, sel && sel->ID == ws.ID ? "selected" : "", {}});
  }
  // The sidebar selection belongs to the UI thread.
  auto sidebar = OnUI(ctx, [this]() -> std::optional<std::string> { return core_.shell.Selection; });
  // The outer optional is empty when the UI thread did not answer in time, and the inner one when
  // the sidebar has no selection.
  if (sidebar && *sidebar) now.push_back({"sidebar", **sidebar, "shell:sidebar", "", {}});
  return now;
}

std::expected<void, std::string> ControlHandlers::WriteScreenshot(const std::string& path,
                                                                  const std::string& png) const {
  auto write = [&](const Contained& c) -> std::expected<void, std::string> {
    auto n = c.root->WriteFile(c.rel, png, 0644);
    if (!n) return std::unexpected(n.error().text);
    return {};
  };
  // Inside the workspace root, or else the screenshot cache folder.
  if (auto sel = Selected()) {
    // A path outside the selected workspace root falls through to the cache folder check instead
    // of failing here.
    if (auto c = ContainedIn(sel->RootPath, path)) return write(*c);
  }
  std::string folder = ScreenshotFolder();
  // The folder is created and made owner-only only for an absolute path whose cleaned form lies
  // inside it; errors from these two calls are ignored.
  if (!folder.empty() && path.starts_with("/") && pathguard::PathWithin(folder, pathguard::CleanPath(path))) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
    // With own_place set, ContainedIn accepts this folder of kolu's own, which it fences off
    // otherwise.
    if (auto c = ContainedIn(folder, path, true)) return write(*c);
  }
  return std::unexpected(std::string("path escapes workspace root"));
}

Reply ControlHandlers::UIScreenshot(const wire::CallContext& ctx, std::string_view params) {
  std::string path;
  ParamBinder b(params);
  b.Str("path", path);
  std::vector<uidiff::UIElementSnapshot> now = CaptureUISnapshot(ctx);
  std::vector<uidiff::UIElementSnapshot> previous;
  {
    std::lock_guard lock(mu_);
    // Each call diffs against the snapshot of the previous call; the first call diffs against an
    // empty list.
    previous = std::exchange(last_ui_snapshot_, now);
  }
  json diff = uidiff::SummarizeUIStateDiff(previous, now);
  std::string state_id = "ui-" + UnixNanosText();
  // Failed replies still carry the state ID and the diff, and the PNG when only saving it failed.
  auto failed = [&](std::string error, const std::string& png) -> Reply {
    return json{
        {"ok", false},         {"mime", "image/png"}, {"bytes", png.size()},      {"data_base64", base::Base64(png)},
        {"stateId", state_id}, {"stateDiff", diff},   {"error", std::move(error)}};
  };
  // Shared with done, which may run on the UI thread after this wait has timed out and returned.
  auto box = std::make_shared<UIResult<Result<std::string>>>();
  auto done = [box](Result<std::string> png) {
    {
      std::lock_guard l(box->mu);
      box->value = std::move(png);
    }
    box->cv.notify_all();
  };
  if (!core_.ui.WithWindow([&](WindowHost& win) { win.CapturePNG(std::move(done)); }))
    return failed("window unavailable", "");
  // Asks for a frame so that the capture, which takes the next frame, gets one soon.
  core_.ui.Invalidate();
  std::unique_lock lock(box->mu);
  // Whichever comes first: with the call's deadline 2 s away, the wait lasts at most 2 s, not 5.
  auto deadline = std::min(ctx.deadline, std::chrono::steady_clock::now() + kUIWait);
  if (!box->cv.wait_until(lock, deadline, [&] { return box->value.has_value(); }))
    return failed("window capture timed out", "");
  Result<std::string> png = std::move(*box->value);
  lock.unlock();
  if (!png) return failed(png.error().Message(), "");
  // A blank path skips saving; the image is still returned.
  if (!base::TrimSpace(path).empty()) {
    if (auto st = WriteScreenshot(path, *png); !st) return failed(st.error(), *png);
  }
  return json{{"ok", true},   {"mime", "image/png"}, {"bytes", png->size()}, {"data_base64", base::Base64(*png)},
              {"path", path}, {"stateId", state_id}, {"stateDiff", diff}};
}

Reply ControlHandlers::NotifySend(std::string_view params) {
  std::string title, body;
  ParamBinder b(params);
  b.Str("title", title).Str("body", body);
  if (b.Failed() || base::TrimSpace(title).empty())
    return std::unexpected(RpcError{wire::kCodeInvalidParams, "title is required", {}});
  model::Notification note;
  note.ID = "ntf-" + UnixNanosText();
  note.Title = title;
  note.Body = body;
  note.Severity = "info";
  note.CreatedAt = base::Now();
  {
    std::lock_guard lock(mu_);
    // Kept here as well as published, so notify.list answers only notes sent through this API.
    sdk_notes_.push_back(note);
  }
  // The shell's own subscriber puts it into the inbox.
  core_.bus.Publish(eventbus::kNotificationAdded, note);
  return json{{"id", note.ID}, {"title", note.Title}, {"body", note.Body}};
}

void ControlHandlers::ForgetNotes() {
  std::lock_guard lock(mu_);
  sdk_notes_.clear();
}

Reply ControlHandlers::NotifyList() const {
  json list = json::array();
  std::lock_guard lock(mu_);
  for (const auto& n : sdk_notes_) list.push_back({{"id", n.ID}, {"title", n.Title}, {"body", n.Body}});
  return json{{"notifications", list}};
}

Reply ControlHandlers::NotifyClear(const wire::CallContext& ctx) {
  // The inbox's own Clear, which also empties this list.
  if (!deps_.shell || !OnUI(ctx, [this] {
        deps_.shell->ClearAllNotifications();
        return true;
      })) {
    ForgetNotes();
  }
  return json{{"cleared", true}};
}

}  // namespace kolu::app
