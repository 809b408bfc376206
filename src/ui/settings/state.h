#pragma once
// The settings window's state: a draft copy of the settings document plus the
// page fields bound to it. The window never edits the live settings; it reports
// a changed draft through Callbacks and the application saves it.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/settings.h"

namespace kolu::ui::settings {

using SettingsSection = std::string;

struct BrowserOption {
  std::string ID;
  std::string Name;
};

struct Association {
  std::string Ext;
  std::string OpenWith;
};

struct ShortcutRow {
  std::string Action;
  std::string Binding;
  bool operator==(const ShortcutRow&) const = default;
};

// One row of the permissions page. Status: "granted", "needsRelaunch",
// "denied", "manual", "notDetermined", or "unsupported" for a capability this
// system has no such permission for; any other word shows as not set.
struct PermissionItem {
  std::string ID;
  std::string Title;
  std::string Detail;
  std::string Tier;  // "core"; anything else is optional
  std::string Status;
};

// One row of the system page, its texts already in the user's language: a
// check of the environment doctor or one of the desktop integrations.
struct SystemRow {
  std::string ID;
  std::string Title;
  std::string Detail;
  std::string Status;  // "ready", "missing" or "optional"
  // Integrations: what the row's button does ("install", "undo", or "on"/"off" for a switch); "" for none.
  std::string Action;
  bool operator==(const SystemRow&) const = default;
};

// Every hook may be empty; the window then does nothing for it.
struct Callbacks {
  std::function<void()> OnReset;
  std::function<void(const config::Settings&)> OnApplyJSON;
  // The backup page's button: the application shows its Quick Backup view.
  std::function<void()> OnBackup;
  std::function<void(const std::string&)> OnCopy;
  // The association page changed who opens an extension ("kolu" or "System"):
  // the desktop integration registers it with the desktop. Returns an error
  // text for the page ("" = done). Without it the choice holds inside kolu only.
  std::function<std::string(const std::string& ext, const std::string& open_with)> OnAssociation;
  // A permission row's action: "inspect", "relaunch", "grant" or "openSettings".
  std::function<void(const std::string& id, const std::string& action)> OnPermission;
  std::function<void(const config::Settings&)> OnChange;
  // Returns an error text for the page ("" = stored).
  std::function<std::string(const std::string& provider, const std::string& key)> OnSaveAPIKey;
  // Asks the provider's model list; the answer comes back later in FetchedModels and the note.
  std::function<void(const std::string& provider, const std::string& base_url, const std::string& key)> OnFetchModels;
  std::function<void(const std::string& url)> OnOpenURL;
  std::function<void()> OnOpenWizard;
  // The system page: runs the environment doctor again (rows come back in SystemChecks and
  // SystemIntegrations), and runs an integration row's action.
  std::function<void()> OnRunDoctor;
  std::function<void(const std::string& id, const std::string& action)> OnIntegration;
  std::function<void()> OnClose;
};

struct State {
  bool Dark = true;
  config::Settings Settings;
  SettingsSection Section = "app";
  std::vector<BrowserOption> DetectedBrowsers;
  std::vector<PermissionItem> Permissions;
  std::vector<Association> Associations;
  bool KoludFresh = false;
  std::vector<std::string> ShellProfiles;
  // The key input of the models page; never part of the draft.
  std::string APIKey;
  bool ShowAPIKey = false;
  std::string HostFSPolicy;
  int PaletteIndex = 0;
  int AppearanceIndex = 0;
  std::string Locale;
  double UIFont = 13, EditorFont = 13, TermFont = 13;
  std::string AgentMode;
  int BrowserMode = 0;
  std::string SearchEngine = "baidu";
  std::string ExternalBrowser;
  std::string LinkRules;
  std::string HTTPAllow;
  bool AgentAdvanced = false, BrowserAdvanced = false, OptionalPerms = false;
  std::string SidebarQuery;
  std::string ShortcutQuery;
  std::vector<ShortcutRow> Shortcuts;
  std::string ShortcutExport;
  std::string JSONDraft;
  std::string JSONError;
  std::string jsonBase;
  bool ResetOpen = false;
  double AutoSaveDelay = 1000;
  double TabSize = 4;
  bool jsonLeaveOpen = false;
  SettingsSection pendingSection;
  bool pendingClose = false;
  std::string BackupNote;
  // What the desktop integration answered to the last association change.
  std::string AssociationNote;
  bool AssociationNoteIsError = false;
  // The system page: the doctor's last answer, and the note of the last integration action.
  std::vector<SystemRow> SystemChecks;
  std::vector<SystemRow> SystemIntegrations;
  std::string SystemSummary;
  std::string SystemNote;
  bool SystemNoteIsError = false;
  bool SystemBusy = false;
  // The last permission action: the row's ID, ":" and the action.
  std::string LastPermission;
  std::map<std::string, bool> APIKeySaved;
  std::string ModelStatusNote;
  bool ModelStatusIsError = false;
  std::string NewModelID, NewModelLabel;
  // Model IDs the endpoint listed at the last fetch, in the order received.
  std::vector<std::string> FetchedModels;
  bool bound = false;
  bool shortcutsReady = false;
  bool rulesReady = false;
  bool associationsSeeded = false;
  bool jsonTouched = false;
  bool changeReady = false;
  bool hostFSReady = false;
  std::string lastSnap;
  // The endpoint field's text, the provider it was seeded for, and why the
  // draft did not take it.
  std::string BaseURLEdit;
  std::string baseURLFor;
  std::string BaseURLError;
  // Key of the open drop-down, if any.
  std::string openSelect;

  void ResetBound();
  void SetDetectedBrowsers(const std::vector<BrowserOption>& options);

  // Activity bar customisation, on the draft. The order is always read
  // normalised: known items once each, in the user's order, then the rest.
  std::vector<std::string> ActivityOrderForSettings() const;
  bool ActivityVisible(std::string_view item) const;
  void SetActivityVisible(std::string_view item, bool visible);
  // Swaps the item with the one `step` places away; stores the whole order.
  void MoveActivity(std::string_view item, int step);
  void ApplyActivityPreset(std::string_view preset);
  // "focused", "standard", "all", or "" when the visible set matches none.
  std::string ActiveActivityPreset() const;
  void SetExtensionRailPolicy(std::string_view policy);
  void ResetActivityBarCustomization();
};

// Palettes and appearances in index order.
inline constexpr std::string_view kPalettes[] = {"monochrome", "graphiteBlue", "brandCyan"};
inline constexpr std::string_view kAppearances[] = {"dark", "light", "system"};

State NewState();

// The binding cycle, once per frame: Prepare, draw, Flush, NotifyChange.
void Prepare(State& s);
void Flush(State& s);
void NotifyChange(State& s, const Callbacks& cb);
void ResetDefaults(State& s, const Callbacks& cb);

int ClampIntRange(int min, int max, int fallback, double value);
double ClampFont(double size);
// Lines trimmed; empty lines and "#" comments dropped.
std::vector<std::string> SplitBlock(std::string_view text);
std::vector<ShortcutRow> ShortcutRows(const config::ShortcutMap& map);
// The shortcuts page's actions.
void ResetShortcuts(State& s);
// Blank (unbound) or a chord the workbench can register.
bool ShortcutValid(std::string_view binding);
void ExportShortcuts(State& s);
// How many rows hold each binding (trimmed, lower-cased; empty ones not counted).
std::map<std::string, int> ShortcutBindingCounts(const std::vector<ShortcutRow>& rows);
// Whether a row passes the page's query (trimmed, lower-cased; empty passes all).
bool ShortcutMatches(const ShortcutRow& row, std::string_view query);

// Permissions: the rows shown until the first probe, and this system's probes.
std::vector<PermissionItem> DefaultPermissions();
std::vector<PermissionItem> ProbeOSPermissions();
// Title and detail from the catalogue, else the row's own.
std::pair<std::string, std::string> LocalizedPerm(const PermissionItem& item);
// The row's button label and action word.
std::pair<std::string, std::string> PermissionAction(const PermissionItem& item);
// The activity-bar item's display title, or the ID itself when unknown.
std::string ActivityItemTitle(std::string_view id);

// Navigation.
struct NavGroup {
  std::string title;
  std::vector<SettingsSection> sections;
};
std::vector<NavGroup> NavGroups();
std::vector<SettingsSection> FilterSections(std::string_view group_title, const std::vector<SettingsSection>& sections,
                                            std::string_view query);
std::string SectionBlurb(std::string_view section);
std::string SectionTitle(std::string_view section);

// Raw JSON editor.
void SeedJSON(State& s);
bool JSONDirty(const State& s);
// Applies JSONDraft to the draft; on failure sets JSONError and leaves the draft alone.
bool ApplyJSON(State& s, const Callbacks& cb);
void FormatJSON(State& s);
void GoSection(State& s, const SettingsSection& id);
void RequestClose(State& s, const Callbacks& cb);
void ConfirmJSONLeave(State& s, const Callbacks& cb);

// "" when the base URL may carry a key; otherwise the message shown to the user.
// Plain http is allowed only to a loopback host.
std::string CheckBaseURL(std::string_view url);

}  // namespace kolu::ui::settings
