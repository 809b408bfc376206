/*
 * Implements PaneState's plug-in tab bookkeeping and fixed lookup tables for plug-in kinds, chat
 * modes and stage titles. Each per-kind helper compares the kind with the two known constants and
 * returns the empty value for anything else. The tab operations keep OpenPluginTabs,
 * ActivePluginTab and the lazily made PluginStates map consistent. Opening adds, activates and
 * seeds an idle entry; closing hands activation to the last remaining tab. The recompute step
 * rewrites launch states from installed and disabled ID lists without touching a live ready panel.
 */
#include "ui/agentchat/state.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "i18n/i18n.h"

namespace kolu::ui::agentchat {

PaneState::PaneState() = default;
PaneState::~PaneState() = default;

// Exact, case-sensitive match against the six launch-state constants; "NotInstalled" or "" are
// invalid.
bool ValidLaunchState(std::string_view state) {
  return state == kLaunchIdle || state == kLaunchActivating || state == kLaunchReady || state == kLaunchFailed ||
         state == kLaunchDisabled || state == kLaunchNotInstalled;
}

bool ValidPluginKind(std::string_view kind) { return kind == kPluginCodex || kind == kPluginBrisel; }

std::string ExtensionID(std::string_view kind) {
  if (kind == kPluginCodex) return "openai.chatgpt";
  if (kind == kPluginBrisel) return "brisel.brisel-code";
  return {};
}

std::string DisplayTitle(std::string_view kind) {
  if (kind == kPluginCodex) return i18n::T("chat.pluginTab.codex");
  if (kind == kPluginBrisel) return i18n::T("chat.pluginTab.brisel");
  return {};
}

std::string Icon(std::string_view kind) {
  if (kind == kPluginCodex) return "code";
  if (kind == kPluginBrisel) return "sparkles";
  return {};
}

// An ordered list of command IDs per kind, empty for an invalid kind.
std::vector<std::string> LaunchCommands(std::string_view kind) {
  if (kind == kPluginCodex) {
    return {"chatgpt.sidebarView.focus", "chatgpt.sidebarSecondaryView.focus",
            "workbench.view.extension.codexViewContainer", "chatgpt.openSidebar", "chatgpt.newCodexPanel"};
  }
  if (kind == kPluginBrisel) {
    return {"briselCode.chatView.focus", "briselCode.open", "workbench.view.extension.brisel-code",
            "briselCode.openInTab"};
  }
  return {};
}

std::string NewSessionCommand(std::string_view kind) {
  if (kind == kPluginCodex) return "chatgpt.newChat";
  if (kind == kPluginBrisel) return "briselCode.newSession";
  return {};
}

// For a valid kind the fallback provider is the kind text itself.
std::string NativeProviderFallback(std::string_view kind) {
  if (ValidPluginKind(kind)) return std::string(kind);
  return {};
}

std::string CLIBinaryName(std::string_view kind) {
  if (kind == kPluginCodex) return "codex";
  if (kind == kPluginBrisel) return "brisel-v1";
  return {};
}

// Normalises IDs for case-insensitive lookup: "  Foo.Bar " becomes "foo.bar". Blank entries are
// dropped and duplicates collapse in the set. Lower-casing covers ASCII only.
std::unordered_set<std::string> IndexIDs(const std::vector<std::string>& ids) {
  std::unordered_set<std::string> out;
  for (const auto& id : ids) {
    auto trimmed = base::TrimSpace(id);
    if (!trimmed.empty()) out.insert(base::ToLowerASCII(trimmed));
  }
  return out;
}

// Creates the map on first need; later calls keep the existing one.
void PaneState::EnsurePluginStates() {
  if (!PluginStates) PluginStates = std::make_unique<std::map<PluginTabKind, PluginTabEntry>>();
}

// A kind already open is not added twice but still becomes active. The state is set to idle only
// when empty, so reopening keeps an earlier ready or failed state.
void PaneState::OpenPluginTab(std::string_view kind) {
  if (!ValidPluginKind(kind)) return;
  if (std::find(OpenPluginTabs.begin(), OpenPluginTabs.end(), kind) == OpenPluginTabs.end()) {
    OpenPluginTabs.emplace_back(kind);
  }
  ActivePluginTab = std::string(kind);
  EnsurePluginStates();
  auto& entry = (*PluginStates)[std::string(kind)];
  entry.Kind = std::string(kind);
  if (entry.LaunchState.empty()) entry.LaunchState = std::string(kLaunchIdle);
}

void PaneState::ClosePluginTab(std::string_view kind) {
  if (!ValidPluginKind(kind)) return;
  // std::erase returns the count removed; zero means the tab was not open, and activation is left
  // alone. If the closed tab was active, the last open tab takes over, or the native conversation
  // when none remain. The PluginStates entry is kept.
  if (std::erase(OpenPluginTabs, kind) == 0) return;
  if (ActivePluginTab == kind) ActivePluginTab = OpenPluginTabs.empty() ? std::string() : OpenPluginTabs.back();
}

// Selecting a valid kind that is not open does nothing.
void PaneState::SelectPluginTab(std::string_view kind) {
  if (!ValidPluginKind(kind)) return;
  if (std::find(OpenPluginTabs.begin(), OpenPluginTabs.end(), kind) != OpenPluginTabs.end()) {
    ActivePluginTab = std::string(kind);
  }
}

void PaneState::SelectNativeConversation() { ActivePluginTab.clear(); }

// Replaces the whole entry, so a handle or error not passed is cleared. An invalid kind or state
// leaves everything unchanged.
void PaneState::SetPluginLaunchState(std::string_view kind, std::string_view state, std::string_view panel_handle,
                                     std::string_view error) {
  if (!ValidPluginKind(kind) || !ValidLaunchState(state)) return;
  EnsurePluginStates();
  (*PluginStates)[std::string(kind)] =
      PluginTabEntry{std::string(kind), std::string(state), std::string(panel_handle), std::string(error)};
}

// Both kinds always get an entry. A ready entry with a non-blank handle is skipped. Otherwise
// disabled wins over not installed, which wins over idle, and an installed, enabled kind that
// failed keeps its failed state and error. Example: an ID in both lists gives disabled; a ready
// entry with a blank handle that is installed becomes idle.
void PaneState::RecomputePluginStaticStates(const std::vector<std::string>& installed_ids,
                                            const std::vector<std::string>& disabled_ids) {
  EnsurePluginStates();
  const auto installed = IndexIDs(installed_ids);
  const auto disabled = IndexIDs(disabled_ids);
  for (std::string_view kind : {kPluginBrisel, kPluginCodex}) {
    auto& entry = (*PluginStates)[std::string(kind)];
    entry.Kind = std::string(kind);
    if (entry.LaunchState == kLaunchReady && !base::TrimSpace(entry.PanelHandle).empty()) continue;
    // Lower-cased to match the lower-cased index built by IndexIDs.
    const std::string id = base::ToLowerASCII(ExtensionID(kind));
    if (disabled.contains(id)) {
      entry.LaunchState = std::string(kLaunchDisabled);
      entry.Error.clear();
    } else if (!installed.contains(id)) {
      entry.LaunchState = std::string(kLaunchNotInstalled);
      entry.Error.clear();
    } else if (entry.LaunchState != kLaunchFailed) {
      entry.LaunchState = std::string(kLaunchIdle);
      entry.Error.clear();
    }
  }
}

// Works on a copy; a missing map or entry gives a default one. Kind always comes from the
// argument, and any state outside the six, empty included, reads as idle.
PluginTabEntry PaneState::PluginEntry(std::string_view kind) const {
  PluginTabEntry entry;
  if (PluginStates) {
    if (auto it = PluginStates->find(std::string(kind)); it != PluginStates->end()) entry = it->second;
  }
  entry.Kind = std::string(kind);
  if (!ValidLaunchState(entry.LaunchState)) entry.LaunchState = std::string(kLaunchIdle);
  return entry;
}

// An unknown or empty mode maps to 0, the same as "ask".
int64_t ModeIndex(std::string_view mode) {
  static constexpr std::array<std::string_view, 4> kModes{"ask", "plan", "agent", "debug"};
  for (size_t i = 0; i < kModes.size(); ++i) {
    if (kModes[i] == mode) return static_cast<int64_t>(i);
  }
  return 0;
}

// Only the two listed spellings match, such as "Plan" or "plan"; "PLAN" is returned unchanged.
std::string StageTitleByID(std::string_view id) {
  struct Stage {
    std::string_view upper, lower, key;
  };
  static constexpr std::array<Stage, 6> kStages{{
      {"Intake", "intake", "chat.stage.intake"},
      {"Context", "context", "chat.stage.context"},
      {"Plan", "plan", "chat.stage.plan"},
      {"Execute", "execute", "chat.stage.execute"},
      {"Verify", "verify", "chat.stage.verify"},
      {"Review", "review", "chat.stage.review"},
  }};
  for (const auto& s : kStages) {
    if (id == s.upper || id == s.lower) return i18n::T(s.key);
  }
  return std::string(id);
}

std::string StageTitle(const StageNode& stage) {
  // The engine names its stages by their ids; only a title of its own is shown as given.
  if (!stage.Title.empty() && stage.Title != stage.ID) return stage.Title;
  // If the lookup yields an empty title, the raw ID is used instead.
  std::string title = StageTitleByID(stage.ID);
  return title.empty() ? stage.ID : title;
}

// ID and Title are the same capitalised text, so StageTitle ignores the title and shows the
// catalogue title.
std::vector<StageNode> DefaultStages() {
  std::vector<StageNode> out;
  for (std::string_view id : {"Intake", "Context", "Plan", "Execute", "Verify", "Review"}) {
    out.push_back(StageNode{std::string(id), std::string(id), "pending", false});
  }
  return out;
}

}  // namespace kolu::ui::agentchat
