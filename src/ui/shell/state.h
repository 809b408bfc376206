// The one view-state record of the workbench window, its normalisation, the operations that
// change which chrome is shown, the width solver, the split-ratio memory, and the toasts and
// confirm dialog. The application owns the record; the shell reads and writes only it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "model/model.h"
#include "ui/kit/ui.h"

namespace kolu::ui::shell {

struct Callbacks;
struct PaletteCache;

// Filled by the application; the shell only reads them.
struct CommandItem {
  std::string ID;
  std::string Title;
  std::string Detail;
  std::string Shortcut;
  std::function<void()> Run;
};

struct ShellProfile {
  std::string ID;
  std::string Name;
  std::string Kind;
};

struct RecentProject {
  std::string Name;
  std::string Path;
  base::Time LastOpenedAt = base::kZeroTime;
};

struct ExtensionRailItem {
  std::string ID;
  std::string ExtensionID;
  std::string Title;
  std::string Icon;
};

using WallClock = std::chrono::system_clock;

struct ToastItem {
  std::string ID;
  std::string Kind;
  std::string Title;
  std::string Body;
  std::string ActionLabel;
  std::function<void()> OnAction;
  WallClock::time_point ExpiresAt{};  // zero: never
};

struct ConfirmState {
  bool Open = false;
  std::string Title;
  std::string Message;
  std::vector<std::string> Buttons;
  std::function<void(int)> OnResult;
};

inline constexpr std::string_view kDefaultAppVersion = "5.7.26";
inline constexpr float kDefaultSidebarWidth = 272;
inline constexpr float kDefaultDetailWidth = 368;
inline constexpr float kDefaultAgentChatWidth = 380;
inline constexpr float kRailWidth = 48;
inline constexpr auto kDefaultToastLifetime = std::chrono::nanoseconds(3'500'000'000);
inline constexpr size_t kMaxToasts = 4;
inline constexpr size_t kMaxCommandMRU = 256;

using StringSet = std::set<std::string, std::less<>>;

struct State {
  bool Dark = false;
  std::string PaletteName;
  bool ZenMode = false;
  bool HidesIdleNoise = false;
  bool WindowActive = false;
  bool WindowActiveSet = false;
  std::string AppVersion;
  float UIFontSize = 0;
  bool TerminalFocused = false;
  std::map<std::string, std::string> SurfaceAttention;
  std::string SurfaceRenameID;
  std::string SurfaceRenameDraft;
  kit::FocusHandle SurfaceRenameHandle;
  bool surfaceRenameFocusPending = false;
  std::map<std::string, std::string> lastActiveTabByPane;
  bool ActivityBarVisible = false;
  bool SidebarVisible = false;
  float SidebarWidth = 0;
  bool DetailVisible = false;
  float DetailWidth = 0;
  bool AgentChatVisible = false;
  float AgentChatWidth = 0;
  bool leftChromePrevSidebarVisible = false;
  bool leftChromePrevDetailVisible = false;
  model::SidebarSelection Selection;
  model::SidebarSelection LastDetailSelection;
  std::optional<std::vector<model::ActivityBarItem>> ActivityOrder;  // absent ≠ empty
  StringSet ActivityHidden;
  bool MoreMenuOpen = false;
  std::vector<ExtensionRailItem> ExtensionRailItems;
  std::string ExtensionRailPolicy;
  StringSet PinnedExtensionRailIDs;
  bool CustomizeRailOpen = false;
  std::string ActiveExtensionRailID;
  std::vector<model::Workspace> Workspaces;
  std::string WorkspaceHostScope;
  std::string ActiveWorkspaceID;
  std::string SidebarSearch;
  StringSet ExpandedSessions;
  StringSet ExpandedDetails;
  bool AlwaysShowHostHeaders = false;
  config::SidebarSettings SidebarCfg{0, 0, 0, false, false, false, false, false, false, false, false, false, false, ""};
  bool sidebarReady = false;
  std::map<std::string, std::string> Shortcuts;
  std::vector<RecentProject> RecentProjects;
  std::vector<ShellProfile> ShellProfiles;
  std::vector<std::string> QuickFiles;
  std::map<std::string, std::string> HostStatus;
  StringSet CollapsedHosts;
  StringSet CollapsedSections;
  bool SidebarSearchOpen = false;
  bool sidebarSearchFocusPending = false;
  std::string RenamingWorkspaceID;
  std::string RenameDraft;
  bool NotifyUnreadOnly = false;
  bool ProfileMenuOpen = false;
  std::string ProfilePaneID;
  std::string ProfileMenuPaneID;
  std::string WorkspaceActionsID;
  // sidebar: the workspace whose context menu is open
  std::string WorkspaceMenuID;
  // rail: the slot whose right-click menu is open
  std::string RailMenuID;
  bool AccountSignedIn = false;
  std::string AccountBadgeText;
  bool CustomWindowControls = false;
  bool WindowMaximized = false;
  bool CommandPaletteOpen = false;
  std::string CommandPaletteMode;
  std::string CommandPaletteQuery;
  int CommandPaletteIndex = 0;
  std::vector<CommandItem> Commands;
  bool MobileOnboardingVisible = false;
  bool MobilePopoverOpen = false;
  int UpdateBadgeCount = 0;
  bool UpdatePopoverOpen = false;
  std::string UpdatePhase;
  std::string UpdateTargetVersion;
  double UpdateDownloadPercent = 0;
  bool UpdateAutoRestartPending = false;
  bool QuotaPopoverOpen = false;
  bool CreationMenuOpen = false;
  bool NotifyPopoverOpen = false;
  bool SettingsOpen = false;
  std::vector<model::Notification> Notifications;
  std::string NotifyQuery;
  model::StatusStripSnapshot Status;
  int64_t StatusGitDirtyCount = 0;
  int64_t StatusGitAhead = 0;
  int64_t StatusGitBehind = 0;
  // Guarded by toastMu: the one part of the record other threads touch.
  std::vector<ToastItem> Toasts;
  mutable std::mutex toastMu;
  uint64_t toastSeq = 0;
  ConfirmState Confirm;
  kit::ListState PaletteList;
  // The sidebar's workspace list: only the rows in view are built.
  kit::ListState SidebarList;
  kit::FocusHandle SearchHandle;
  kit::FocusHandle PaletteHandle;
  kit::FocusHandle RenameHandle;
  std::map<std::string, int64_t> CommandMRU;
  int64_t commandMRUSeq = 0;
  float centerLead = 0;
  float centerLeadWant = 0;
  std::map<std::string, std::shared_ptr<float>> splitPct;
  std::map<std::string, float> splitModelRatio;
  std::string paletteQuerySeen;
  bool paletteFocus = false;
  bool paletteFromPrefix = false;
  bool paletteWasOpen = false;
  bool paletteExecuted = false;
  std::shared_ptr<PaletteCache> paletteCache;  // palette: the entries and matches of its last query
  bool renameFocusPending = false;
  std::optional<std::map<std::string, float>> splitSeen;
  bool zenSaved = false;
  bool zenPrevActivityBar = false;
  bool zenPrevSidebar = false;
  bool zenPrevDetail = false;
  bool zenPrevAgentChat = false;
  // Stage: the open tab context menu and pane actions menu (one of each at a time).
  bool TabMenuOpen = false;
  std::string TabMenuPaneID;
  std::string TabMenuSurfaceID;
  bool PaneMenuOpen = false;
  std::string PaneMenuPaneID;
};

std::unique_ptr<State> NewState();

// The default activity order (the configuration's "activityBarOrder" default).
std::vector<model::ActivityBarItem> DefaultActivityOrder();
// The selection an activity item selects; empty for "agentChat" and unknown items.
std::string ActivitySelection(std::string_view item);

void Ensure(State& s);
float TextSize(const State* s, float size);

void SelectActivity(State& s, std::string_view item);
void CollapseDetail(State& s);
void RevealDetail(State& s);
void ToggleDetail(State& s);
void ToggleLeftChrome(State* s);
void ToggleAgentChat(State* s);
void EnterZen(State* s);
void ExitZen(State* s);
void ToggleZen(State* s);
void OpenPalette(State& s, std::string_view mode);
void ClosePalette(State& s);
void RecordCommandMRU(State* s, std::string_view command_id);

// Split-ratio memory of the split stage.
std::shared_ptr<float> PercentPtr(State& s, const model::SplitNode& node);
void NoteSplitRatio(State* s, std::string_view workspace_id, std::string_view split_id,
                    const std::shared_ptr<float>& value, const Callbacks& cb);
void PruneSplitState(State* s, const StringSet& live_split_ids);

// Width solver.
void PrepareChrome(State& s, float window_width);
float ChromeUsed(const State& s, bool include_agent);
void FitAgent(State& s, float window_width, float max_chat);

// Small operations.
bool ActiveTabChanged(State& s, std::string_view pane_id, std::string_view surface_id);
void OpenProfileMenu(State& s, std::string_view pane_id);
void CloseProfileMenu(State& s, std::string_view pane_id);
bool ProfileMenuTargets(const State& s, std::string_view pane_id);
bool DetailOpen(const State& s);
bool ShowSidebarDetail(const State* s, bool flag);
// The selection with an empty one read as "tabs".
std::string_view CurrentSelection(const State& s);

// Toasts: safe from any thread.
std::string NormalizeToastKind(std::string_view kind);
void PushToast(State* s, std::string_view kind, std::string_view title, std::string_view body);
void PushActionToast(State* s, std::string_view kind, std::string_view title, std::string_view body,
                     std::string_view action_label, std::chrono::nanoseconds lifetime, std::function<void()> action);
void DismissToast(State* s, std::string_view id);
std::vector<ToastItem> VisibleToasts(State& s, WallClock::time_point now);
void ExpireToastsLocked(State& s, WallClock::time_point now);

// Confirm dialog: UI thread only.
void ShowConfirm(State& s, std::string title, std::string message, std::vector<std::string> buttons,
                 std::function<void(int)> on_result);
// Applies the dialog's answer: -1 keeps it open; any other answer closes it, then reports.
void AnswerConfirm(State& s, int answer);

}  // namespace kolu::ui::shell
