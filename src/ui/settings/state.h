#pragma once
// The settings window's state: a draft copy of the settings document plus the
// page fields bound to it. The window never edits the live settings; it reports
// a changed draft through Callbacks and the application saves it.

#include <functional>
#include <map>
#include <string>
#include <string_view>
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
};

// Every hook may be empty; the window then does nothing for it.
struct Callbacks {
  std::function<void()> OnReset;
  std::function<void(const config::Settings&)> OnApplyJSON;
  std::function<void(const std::string&)> OnCopy;
  std::function<void(const config::Settings&)> OnChange;
  // Returns an error text for the page ("" = stored).
  std::function<std::string(const std::string& provider, const std::string& key)> OnSaveAPIKey;
  // Asks the provider's model list; the answer comes back later in FetchedModels and the note.
  std::function<void(const std::string& provider, const std::string& base_url, const std::string& key)> OnFetchModels;
  std::function<void(const std::string& url)> OnOpenURL;
  std::function<void()> OnOpenWizard;
  std::function<void()> OnClose;
};

struct State {
  bool Dark = true;
  config::Settings Settings;
  SettingsSection Section = "app";
  std::vector<BrowserOption> DetectedBrowsers;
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
  bool AgentAdvanced = false, BrowserAdvanced = false;
  std::string SidebarQuery;
  std::vector<ShortcutRow> Shortcuts;
  std::string JSONDraft;
  std::string JSONError;
  std::string jsonBase;
  bool ResetOpen = false;
  double AutoSaveDelay = 1000;
  double TabSize = 4;
  bool jsonLeaveOpen = false;
  SettingsSection pendingSection;
  bool pendingClose = false;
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
