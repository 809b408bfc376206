#pragma once
// Render health of a terminal pane (detect a blank pane and recover: re-attach,
// restart, then a banner) and the pane's effective visibility. Neither tracker
// locks: they live in the session under its lock.

#include <chrono>
#include <string>
#include <utility>

#include "terminal/widget.h"

namespace kolu::terminal {

using Clock = std::chrono::steady_clock;

struct HealthSample {
  bool ShouldBeVisible = false;
  bool InWindow = false;
  bool HasSuperview = false;
  bool IsHidden = false;
  bool HasLiveSurface = false;
  float BoundsWidth = 0;
  float BoundsHeight = 0;
  bool HasPresentedFrame = false;
};

struct HealthDecision {
  bool Healthy = false;
  bool Waiting = false;
  std::string Kind;
  bool Reattach = false;
  bool Invalidate = false;
  bool Restart = false;
  bool ShowBanner = false;
  std::string Banner;
  int Attempts = 0;
};

std::string EvaluatePortal(const HealthSample& sample);

// Texts the tracker shows; the owner passes localised ones.
struct HealthTexts {
  std::string recovering = "Restoring terminal\u2026";
  std::string recovery_failed = "Could not restore this terminal. Restart it to continue.";
};

class HealthTracker {
 public:
  HealthDecision Step(Clock::time_point now, const HealthSample& sample, const HealthTexts& texts = {});
  void Reset() { *this = HealthTracker(); }
  int Attempts = 0;
  std::string Banner;

 private:
  Clock::time_point next_judgement_{};
  Clock::time_point last_step_{};
  bool seen_ = false;
};

struct SurfaceOcclusionPolicy {
  static bool EffectiveVisibility(bool layout_visible, bool w1, bool w2, bool w3) {
    return layout_visible && !w1 && !w2 && !w3;
  }
};

class SurfaceOcclusionTracker {
 public:
  std::pair<bool, bool> Update(bool layout_visible, bool w1, bool w2, bool w3);
  std::pair<bool, bool> SetLayoutVisible(bool layout_visible);
  std::pair<bool, bool> SetWindowOcclusion(bool w1, bool w2, bool w3);
  bool Visible() const { return has_state_ && visible_; }
  bool HasState() const { return has_state_; }
  int Transitions() const { return transitions_; }
  void Reset() { *this = SurfaceOcclusionTracker(); }

 private:
  bool has_state_ = false;
  bool visible_ = false;
  bool last_[4] = {false, false, false, false};
  bool layout_given_ = false;
  bool layout_ = false;
  bool window_[3] = {false, false, false};
  int transitions_ = 0;
};

// The widget's light and dark themes for a theme setting ("auto", "dark",
// "light", or a theme file's absolute path).
std::pair<TerminalTheme, TerminalTheme> ResolveThemePair(std::string_view name);
TerminalTheme BuiltinLightTheme();
TerminalTheme BuiltinDarkTheme();
void ApplyDefaultDarkSurface(TerminalTheme* theme);

// (at bottom, known) and (text, ok) from the widget's inner emulator.
std::pair<bool, bool> ProbeAtBottom(const Widget* widget);
std::pair<std::string, bool> ProbeSelectionText(const Widget* widget);

// True when the path exists and is not a folder.
bool FileStat(const std::string& path);

}  // namespace kolu::terminal
