/*
 * Judges whether a terminal pane that ought to be showing is really drawing, and steps up recovery
 * when it is not. It also tracks the pane's effective visibility from a layout flag and three
 * window-occlusion flags, and resolves the light and dark theme pair for a theme setting.
 * HealthTracker::Step runs EvaluatePortal only at scheduled judgement times, and the caller acts
 * on the decision it returns: first a re-attach, then a restart with a recovering text, then a
 * failure banner. A healthy judgement clears the attempt count and the banner.
 */
#include "terminal/health.h"

#include <sys/stat.h>
#include <cmath>
#include <fstream>

#include "base/text.h"

namespace kolu::terminal {

using namespace std::chrono_literals;

// Checks run in a fixed order and the first failure names the problem. A pane not meant to be
// visible, or one that passes every check, yields an empty string. Bounds below 2 points, or not
// finite, count as unusable.
std::string EvaluatePortal(const HealthSample& s) {
  if (!s.ShouldBeVisible) return {};
  if (!s.InWindow) return "detachedFromWindow";
  if (!s.HasSuperview) return "missingSuperview";
  if (s.IsHidden) return "hiddenWhileVisible";
  if (!std::isfinite(s.BoundsWidth) || !std::isfinite(s.BoundsHeight) || s.BoundsWidth < 2 || s.BoundsHeight < 2) {
    return "unusableBounds";
  }
  if (!s.HasLiveSurface) return "missingSurface";
  if (!s.HasPresentedFrame) return "blankSurfaceFrame";
  return {};
}

HealthDecision HealthTracker::Step(Clock::time_point now, const HealthSample& sample, const HealthTexts& texts) {
  // The first step, or a clock reading earlier than the last step, starts a fresh 850 ms grace
  // period. A judgement more than 1700 ms away is also pulled back to 850 ms.
  if (!seen_ || now < last_step_) {
    seen_ = true;
    next_judgement_ = now + 850ms;
  } else if (next_judgement_ > now + 1700ms) {
    next_judgement_ = now + 850ms;
  }
  last_step_ = now;
  HealthDecision d;
  // A pane that should not be visible keeps its attempt count; it is not reset.
  if (now < next_judgement_ || !sample.ShouldBeVisible) {
    d.Waiting = true;
    d.Attempts = Attempts;
    return d;
  }
  std::string kind = EvaluatePortal(sample);
  if (kind.empty()) {
    Attempts = 0;
    Banner.clear();
    d.Healthy = true;
    return d;
  }
  d.Kind = kind;
  // After two failed attempts next_judgement_ is no longer advanced. Each later step therefore
  // judges again and keeps returning the failure banner until a healthy sample arrives.
  if (Attempts >= 2) {
    Banner = texts.recovery_failed;
    d.ShowBanner = true;
    d.Banner = Banner;
    d.Attempts = Attempts;
    return d;
  }
  ++Attempts;
  // Example: a first step at 0 ms waits until 850. A blank sample there gives attempt 1
  // (re-attach), at 1600 attempt 2 (restart), and at 2350 the failure banner.
  next_judgement_ = now + 750ms;
  d.Attempts = Attempts;
  d.Invalidate = true;
  if (Attempts == 1) {
    d.Reattach = true;
  } else {
    d.Restart = true;
    d.Banner = texts.recovering;
  }
  return d;
}

std::pair<bool, bool> SurfaceOcclusionTracker::Update(bool layout, bool w1, bool w2, bool w3) {
  layout_ = layout;
  layout_given_ = true;
  window_[0] = w1;
  window_[1] = w2;
  window_[2] = w3;
  bool visible = SurfaceOcclusionPolicy::EffectiveVisibility(layout, w1, w2, w3);
  bool inputs[4] = {layout, w1, w2, w3};
  // Identical inputs return the cached visibility, marked unchanged. The first call always reports
  // a change and counts as a transition.
  if (has_state_ && std::equal(inputs, inputs + 4, last_)) return {visible_, false};
  bool changed = !has_state_ || visible != visible_;
  has_state_ = true;
  std::copy(inputs, inputs + 4, last_);
  visible_ = visible;
  if (changed) ++transitions_;
  return {visible, changed};
}

std::pair<bool, bool> SurfaceOcclusionTracker::SetLayoutVisible(bool layout) {
  return Update(layout, window_[0], window_[1], window_[2]);
}

std::pair<bool, bool> SurfaceOcclusionTracker::SetWindowOcclusion(bool w1, bool w2, bool w3) {
  // Until a layout value arrives the layout is taken as visible, so occlusion alone decides.
  return Update(layout_given_ ? layout_ : true, w1, w2, w3);
}

TerminalTheme BuiltinLightTheme() { return {"light", "#FFFFFF", "#000000"}; }
TerminalTheme BuiltinDarkTheme() { return {"dark", "#000000", "#FFFFFF"}; }

void ApplyDefaultDarkSurface(TerminalTheme* theme) {
  if (!theme) return;
  theme->background = "#141416";
  theme->foreground = "#E4E4E7";
}

namespace {

// A theme file: "background = #RRGGBB" and "foreground = #RRGGBB" lines.
std::optional<TerminalTheme> LoadThemeFile(const std::string& path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  std::ifstream in(path);
  if (!in) return std::nullopt;
  TerminalTheme t{path, "", ""};
  std::string line;
  size_t read = 0;
  // Reading stops once the summed line lengths reach 1 MiB. A later line with the same key
  // overrides an earlier one.
  while (std::getline(in, line) && (read += line.size()) < 1 << 20) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key(base::TrimSpace(std::string_view(line).substr(0, eq)));
    std::string value(base::TrimSpace(std::string_view(line).substr(eq + 1)));
    if (key == "background") t.background = value;
    if (key == "foreground") t.foreground = value;
  }
  if (t.background.empty() && t.foreground.empty()) return std::nullopt;
  return t;
}

}  // namespace

std::pair<TerminalTheme, TerminalTheme> ResolveThemePair(std::string_view name) {
  std::string n = base::ToLowerASCII(base::TrimSpace(name));
  if (n.empty() || n == "auto") {
    TerminalTheme light = BuiltinLightTheme();
    // The light monochrome palette's canvas and primary text (black at 224/255 over white).
    light.background = "#FFFFFF";
    light.foreground = "#1F1F1F";
    TerminalTheme dark = BuiltinDarkTheme();
    ApplyDefaultDarkSurface(&dark);
    return {light, dark};
  }
  if (n == "dark") {
    TerminalTheme dark = BuiltinDarkTheme();
    ApplyDefaultDarkSurface(&dark);
    return {dark, dark};
  }
  if (n == "light") return {BuiltinLightTheme(), BuiltinLightTheme()};
  // The setting is passed as given, not trimmed or lowercased. A file with neither key, or any
  // other setting, falls back to the plain built-in dark theme.
  if (auto t = LoadThemeFile(std::string(name))) return {*t, *t};
  return {BuiltinDarkTheme(), BuiltinDarkTheme()};
}

std::pair<bool, bool> ProbeAtBottom(const Widget* widget) {
  if (!widget) return {false, false};
  return {widget->AtBottom(), true};
}

std::pair<std::string, bool> ProbeSelectionText(const Widget* widget) {
  if (!widget) return {"", false};
  auto [text, has] = widget->SelectionText();
  if (!has || text.empty()) return {"", false};
  return {text, true};
}

bool FileStat(const std::string& path) {
  struct stat st {};
  // A failed stat returns false. Anything that is not a directory counts, special files included.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace kolu::terminal
