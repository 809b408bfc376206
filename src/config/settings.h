#pragma once
// The user's whole configuration, stored as "settings.json" in the data
// folder. Field order is the order of the JSON members on output. Every copy
// the store hands out has gone through normalisation.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolu::config {

struct SidebarSettings {
  float Width = 248;
  float DetailWidth = 264;
  float AgentChatWidth = 380;
  bool AgentChatVisibleDefault = true;
  bool ShowGitBranch = true;
  bool ShowBranchDirectory = true;
  bool ShowPullRequest = true;
  bool ShowSSH = true;
  bool ShowPorts = true;
  bool ShowProgress = true;
  bool ShowStatusPills = true;
  bool HideAllDetails = false;
  bool AlwaysShowHostHeaders = false;
  std::string HostScope = "all";  // "all", "local", "remote"
  bool operator==(const SidebarSettings&) const = default;
};

struct EditorSettings {
  bool SoftWrap = false;
  bool FormatOnSave = false;
  bool InlineGhostSuggest = false;
  bool GitBlame = false;
  int64_t TabSize = 4;
  bool InsertSpaces = true;
  std::string AutoSave = "off";  // "off", "afterDelay", "onFocusChange"
  int64_t AutoSaveDelayMs = 1000;
  bool ConfirmBeforeClose = true;
  bool operator==(const EditorSettings&) const = default;
};

struct CustomModelConfig {
  std::string Provider;
  std::string ModelID;
  std::string Label;
  std::string BaseURL;
  bool Enabled = false;
  bool operator==(const CustomModelConfig&) const = default;
};

struct AgentSettings {
  std::string DefaultMode = "agent";
  std::string DefaultProvider = "official";
  std::string DefaultModel = "auto";
  bool DeepThinkEnabled = false;
  bool AutoVerifyEnabled = true;
  bool PreKeepLintEnabled = true;
  bool OperatorViewSnapshot = true;
  int64_t MaxCheckpoints = 32;
  std::string OpenAIBaseURL;
  std::string AnthropicBaseURL;
  std::string EmbeddingBaseURL;
  std::string EmbeddingModel;
  bool ConfirmDangerousTool = false;
  std::vector<CustomModelConfig> CustomModels;
  bool operator==(const AgentSettings&) const = default;
};

struct BrowserSettings {
  std::string LinkOpenMode = "builtin";
  std::string ExternalBrowser = "default";
  std::string SearchEngine = "baidu";
  bool LiveSuggestions = true;
  std::vector<std::string> SystemBrowserRules;
  std::vector<std::string> HTTPAllowlist;
  bool operator==(const BrowserSettings&) const = default;
};

struct AutomationSettings {
  bool DaemonEnabled = false;
  int64_t PollIntervalSec = 60;
  bool QuietReviewEnabled = true;
  int64_t QuietWindowHours = 3;
  bool operator==(const AutomationSettings&) const = default;
};

// The maker's relay service does not exist here; a reserved name keeps a
// default install from talking to a stranger's host.
inline constexpr std::string_view kDefaultRelayURL = "wss://relay.kolu.invalid/v2/channel";

struct MobileSettings {
  bool Enabled = false;
  bool LanDirectEnabled = true;
  bool RelayEnabled = true;
  std::string RelayURL = std::string(kDefaultRelayURL);
  bool OnboardingDismissed = false;
  int64_t PairedDeviceCount = 0;
  bool operator==(const MobileSettings&) const = default;
};

struct NotificationSettings {
  bool Enabled = true;
  bool SoundEnabled = true;
  bool RenewalAlerts = true;
  bool TerminalBellNotify = true;
  bool AgentCompleteNotify = true;
  bool operator==(const NotificationSettings&) const = default;
};

using ShortcutMap = std::map<std::string, std::string>;

struct Settings {
  std::string Version;
  bool HidesIdleNoise = false;
  std::string Appearance = "dark";
  std::string Palette = "monochrome";
  std::string Locale = "zh-Hans";
  bool ReduceMotion = false;
  float FontSize = 13;
  float EditorFontSize = 13;
  float TerminalFontSize = 13;
  std::string TerminalTheme = "auto";
  std::string TerminalShellProfile;  // a profile ID; empty: the login shell
  SidebarSettings Sidebar;
  EditorSettings Editor;
  AgentSettings Agent;
  BrowserSettings Browser;
  AutomationSettings Automation;
  MobileSettings Mobile;
  NotificationSettings Notifications;
  ShortcutMap Shortcuts;  // empty is normalised to the defaults
  // nullopt is written as null (and reads back as empty).
  std::optional<std::vector<std::string>> ActivityBarOrder;
  std::optional<std::vector<std::string>> ActivityBarHidden;
  bool WizardCompleted = false;
  bool AutoCheckUpdates = true;
  std::optional<bool> SendAnonymousTelemetry;
  std::map<std::string, std::string> FileAssociations;
  std::string HostFSPolicy;
  std::string ExtensionRailPolicy = "curated";
  std::vector<std::string> PinnedExtensionRailIDs;
  bool operator==(const Settings&) const = default;
};

// Optional members of a project's ".kolu/settings.json".
struct ProjectOverlay {
  std::optional<std::string> DefaultModel;
  std::optional<bool> FormatOnSave;
  std::optional<bool> PreKeepLintEnabled;
  std::optional<int64_t> TabSize;
  std::optional<bool> InsertSpaces;
};

// A fresh record with every default (version = the application's version).
Settings Defaults();
ShortcutMap DefaultShortcuts();

// Applies the normalisation rules in place; idempotent.
void NormalizeSettings(Settings& s);

// "focused", "standard", "all" (trimmed, any case); anything else → empty.
std::vector<std::string> ActivityBarPresetItems(std::string_view preset);

// The variable a test harness sets in the child processes it starts.
inline constexpr std::string_view kTestHarnessEnv = "KOLU_TEST_HARNESS";

using EnvLookup = std::function<std::string(std::string_view name)>;
// False when lookup is given and KOLU_TAG, KVT_TAG or the harness variable is
// non-empty; otherwise the setting, true when absent.
bool TelemetryEnabled(const Settings& s, const EnvLookup& lookup);

}  // namespace kolu::config
