// The terminal manager's hooks: a zoom in any terminal becomes the terminal
// font size of the settings and of every terminal, and the shell profiles are
// discovered in the background before the first use. Also the restored output
// the sessions replay when they start, and the window's occlusion of them.

#include <algorithm>
#include <cmath>

#include "app/terminals/terminals_area.h"
#include "terminal/manager.h"
#include "terminal/session.h"

namespace kolu::app {

inline constexpr float kMinTerminalFontSize = 8;
inline constexpr float kMaxTerminalFontSize = 36;

TerminalsArea::TerminalsArea(Deps deps) : deps_(std::move(deps)), core_(deps_.core) {}

TerminalsArea::~TerminalsArea() = default;

void TerminalsArea::WireTerminals() {
  core_.terminals.OnZoom = [this](float size) { HandleTerminalZoom(size); };
  core_.terminals.OnOutput = [this](const std::string&) { core_.ui.Invalidate(); };
  if (!core_.headless) core_.terminals.PreloadProfilesAsync();
}

void TerminalsArea::HandleTerminalZoom(float size) {
  if (!std::isfinite(size) || size <= 0) return;
  size = std::clamp(size, kMinTerminalFontSize, kMaxTerminalFontSize);
  auto apply = [this, size] {
    (void)core_.settings.Update([size](config::Settings& s) { s.TerminalFontSize = size; });
    for (const auto& session : core_.terminals.List()) {
      if (session) session->SetFontSize(size);
    }
  };
  if (core_.ui.HasWindow()) {
    core_.ui.Post(std::move(apply));
  } else {
    apply();
  }
}

void TerminalsArea::SyncOcclusionState() {
  bool hidden = !core_.ui.WindowActive();
  for (const auto& session : core_.terminals.List()) {
    if (session) (void)session->SetWindowOcclusion(hidden, hidden, hidden);
  }
}

std::map<std::string, std::string> TerminalsArea::RestoredScrollbacks() const {
  std::lock_guard lock(mu_);
  return scrollbacks_;
}

void TerminalsArea::SetRestoredScrollbacks(std::map<std::string, std::string> scrollbacks) {
  std::lock_guard lock(mu_);
  scrollbacks_ = std::move(scrollbacks);
}

void TerminalsArea::AddRestoredScrollbacks(std::map<std::string, std::string> scrollbacks) {
  std::lock_guard lock(mu_);
  for (auto& [id, text] : scrollbacks) scrollbacks_[id] = std::move(text);
}

void TerminalsArea::BeginFrame() {
  any_term_focused_ = false;
  term_holds_focus_ = false;
  // Not drawn in the last frame (another tab or workspace came up): no longer looked at.
  if (!attended_drawn_ && !attended_surface_.empty()) SetAttended(attended_surface_, false);
  attended_drawn_ = false;
}

void TerminalsArea::SetAttended(const std::string& surface_id, bool attended) {
  if (attended && attended_surface_ == surface_id) {
    attended_drawn_ = true;
    return;
  }
  if (!attended && attended_surface_ != surface_id) return;
  if (!attended_surface_.empty()) {
    if (auto was = core_.terminals.Get(attended_surface_)) was->SetAttended(false);
    attended_surface_.clear();
  }
  if (!attended) return;
  if (auto now = core_.terminals.Get(surface_id)) now->SetAttended(true);
  attended_surface_ = surface_id;
  attended_drawn_ = true;
}

void TerminalsArea::ForgetSurface(const std::string& surface_id) {
  {
    std::lock_guard lock(mu_);
    scrollbacks_.erase(surface_id);
    spawn_input_.erase(surface_id);
  }
  grid_cache_.erase(surface_id);
  rasters_.erase(surface_id);
}

}  // namespace kolu::app
