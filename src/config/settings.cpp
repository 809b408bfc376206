/*
 * Builds the default settings record and shortcut table, and pulls loaded values back into their
 * allowed ranges and known choices. Unknown choice texts fall back to a fixed default. Sizes and
 * counts out of range are reset or clamped. It also maps activity-bar preset names to item lists
 * and decides whether telemetry is on from the environment and the stored setting. The store in
 * store.cpp runs NormalizeSettings after each decode, update and reset.
 */
#include "config/settings.h"

#include <cmath>
#include <set>

#include "base/text.h"
#include "i18n/i18n.h"
#include "model/model.h"

namespace kolu::config {
namespace {

// Trims, then lowercases ASCII, so every choice comparison below accepts any spacing and case: "
// Light " matches "light".
std::string TrimLower(std::string_view s) { return base::ToLowerASCII(base::TrimSpace(s)); }

// Replaces NaN, infinities, zero and negatives with def. A positive finite value is kept as it is,
// with no upper bound.
void FixSize(float& v, float def) {
  if (!std::isfinite(v) || v <= 0) v = def;
}

// Copies model::kActivityBarItems in its own order.
std::vector<std::string> AllActivityItems() {
  return {model::kActivityBarItems.begin(), model::kActivityBarItems.end()};
}

}  // namespace

// The map is keyed by action, so two actions may share a key combination, as closePane and
// closeSurface do here.
ShortcutMap DefaultShortcuts() {
  return {
      {"goToWorkspace", "Ctrl+P"},
      {"commandPalette", "Ctrl+Shift+P"},
      {"toggleSidebar", "Ctrl+B"},
      {"toggleAgentChat", "Ctrl+Alt+L"},
      {"newWorkspace", "Ctrl+N"},
      {"openFolder", "Ctrl+O"},
      {"openSettings", "Ctrl+,"},
      {"splitHorizontal", "Ctrl+D"},
      {"splitVertical", "Ctrl+Shift+D"},
      {"closePane", "Ctrl+W"},
      {"closeSurface", "Ctrl+W"},
      {"findInFile", "Ctrl+F"},
      {"saveFile", "Ctrl+S"},
      {"gotoDefinition", "F12"},
      {"peekDefinition", "Alt+F12"},
      {"findReferences", "Shift+F12"},
      {"renameSymbol", "F2"},
      {"quickFix", "Ctrl+."},
      {"formatDocument", "Shift+Alt+F"},
  };
}

// Every other field keeps its initializer. ActivityBarOrder is filled with the full item list,
// while ActivityBarHidden stays nullopt.
Settings Defaults() {
  Settings s;
  s.Version = KOLU_VERSION;
  s.Shortcuts = DefaultShortcuts();
  s.ActivityBarOrder = AllActivityItems();
  return s;
}

void NormalizeSettings(Settings& s) {
  if (s.Shortcuts.empty()) s.Shortcuts = DefaultShortcuts();

  FixSize(s.FontSize, 13);
  FixSize(s.EditorFontSize, 13);
  FixSize(s.TerminalFontSize, 13);
  FixSize(s.Sidebar.Width, 248);
  FixSize(s.Sidebar.DetailWidth, 264);
  FixSize(s.Sidebar.AgentChatWidth, 380);

  // Too large clamps but too small resets: 40 becomes 16, while 0 becomes 4, not 1.
  if (s.Editor.TabSize > 16) {
    s.Editor.TabSize = 16;
  } else if (s.Editor.TabSize < 1) {
    s.Editor.TabSize = 4;
  }
  // For example, 90000 becomes 60000, and 50 becomes 1000.
  if (s.Editor.AutoSaveDelayMs > 60000) {
    s.Editor.AutoSaveDelayMs = 60000;
  } else if (s.Editor.AutoSaveDelayMs < 100) {
    s.Editor.AutoSaveDelayMs = 1000;
  }
  // Zero or negative values go back to their field defaults; large values are kept.
  if (s.Agent.MaxCheckpoints < 1) s.Agent.MaxCheckpoints = 32;
  if (s.Automation.PollIntervalSec < 1) s.Automation.PollIntervalSec = 60;

  // Files written on Windows name its shells; here they mean the default, the login shell.
  if (const std::string shell = TrimLower(s.TerminalShellProfile); shell == "cmd" || shell == "powershell")
    s.TerminalShellProfile.clear();

  std::string appearance = TrimLower(s.Appearance);
  // Stores the trimmed, lowercased form when it is known. For example, "System " becomes "system",
  // and "auto" becomes "dark".
  s.Appearance = (appearance == "light" || appearance == "system") ? appearance : "dark";

  // Matching ignores case and space, but the stored name is camelCase: "GRAPHITEBLUE" becomes
  // "graphiteBlue". Anything unknown becomes "monochrome".
  std::string palette = TrimLower(s.Palette);
  if (palette == "graphiteblue") {
    s.Palette = "graphiteBlue";
  } else if (palette == "brandcyan") {
    s.Palette = "brandCyan";
  } else {
    s.Palette = "monochrome";
  }

  std::string_view locale = base::TrimSpace(s.Locale);
  if (locale.empty()) {
    s.Locale = std::string(i18n::kZhHans);
  } else {
    // The resolved name is assigned only when it differs from the trimmed text.
    std::string resolved = i18n::ResolveLocale(locale);
    if (locale != resolved) s.Locale = resolved;
  }

  std::string scope = TrimLower(s.Sidebar.HostScope);
  s.Sidebar.HostScope = (scope == "local" || scope == "remote") ? scope : "all";

  std::string policy = TrimLower(s.ExtensionRailPolicy);
  s.ExtensionRailPolicy = (policy == "all" || policy == "collapsed") ? policy : "curated";

  // Pinned IDs are trimmed and lowercased, blanks are dropped, and later duplicates are dropped
  // while first-seen order is kept: [" A", "a", "", "b"] becomes ["a", "b"].
  std::vector<std::string> pinned;
  std::set<std::string> seen;
  for (const auto& id : s.PinnedExtensionRailIDs) {
    std::string clean = TrimLower(id);
    if (clean.empty() || !seen.insert(clean).second) continue;
    pinned.push_back(std::move(clean));
  }
  s.PinnedExtensionRailIDs = std::move(pinned);
}

// An empty or unknown name gives an empty list, not the full one.
std::vector<std::string> ActivityBarPresetItems(std::string_view preset) {
  std::string name = TrimLower(preset);
  if (name == "focused") return {"workspaces", "files", "sourceControl", "remote", "agentChat", "plugins"};
  if (name == "standard") {
    return {"workspaces", "files", "sourceControl", "runDebug", "remote", "agentChat", "plugins"};
  }
  if (name == "all") return AllActivityItems();
  return {};
}

// An empty lookup skips the environment check. Any of the three variables being non-empty turns
// telemetry off whatever the setting says. An unset setting counts as on.
bool TelemetryEnabled(const Settings& s, const EnvLookup& lookup) {
  if (lookup) {
    for (std::string_view name : {std::string_view("KOLU_TAG"), std::string_view("KVT_TAG"), kTestHarnessEnv}) {
      if (!lookup(name).empty()) return false;
    }
  }
  return s.SendAnonymousTelemetry.value_or(true);
}

}  // namespace kolu::config
