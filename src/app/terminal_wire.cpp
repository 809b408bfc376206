// The terminal manager's hooks into the App: a zoom in any terminal becomes
// the terminal font size of the settings and of every terminal, and the
// shell profiles are discovered in the background before the first use.

#include <algorithm>
#include <cmath>

#include "app/app.h"
#include "config/store.h"
#include "terminal/manager.h"
#include "terminal/session.h"

namespace kolu::app {

inline constexpr float kMinTerminalFontSize = 8;
inline constexpr float kMaxTerminalFontSize = 36;

void App::wireTerminals() {
  if (!Terminals_) return;
  Terminals_->OnZoom = [this](float size) { handleTerminalZoom(size); };
  Terminals_->OnOutput = [this](const std::string&) { invalidate(); };
  if (!headless_) Terminals_->PreloadProfilesAsync();
}

void App::handleTerminalZoom(float size) {
  if (!std::isfinite(size) || size <= 0) return;
  size = std::clamp(size, kMinTerminalFontSize, kMaxTerminalFontSize);
  auto apply = [this, size] {
    if (Config_) {
      (void)Config_->Update([size](config::Settings& s) { s.TerminalFontSize = size; });
      Settings_ = Config_->Get();
    }
    if (!Terminals_) return;
    for (const auto& session : Terminals_->List()) {
      if (session) session->SetFontSize(size);
    }
  };
  bool has_window = false;
  {
    std::lock_guard lock(mu_);
    has_window = win_ != nullptr;
  }
  if (has_window) {
    postUI(std::move(apply));
  } else {
    apply();
  }
}

}  // namespace kolu::app
