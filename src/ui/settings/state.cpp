/*
 * Holds the settings window's editable state and moves values between the stored config::Settings
 * and the fields the widgets edit. Prepare copies stored values into the view fields, and the
 * bound, shortcutsReady and hostFSReady flags keep later calls from overwriting edits in progress.
 * Flush writes the view fields back with clamping, and NotifyChange compares a compact JSON
 * snapshot so OnChange fires only on a real difference. The raw JSON editor keeps a draft beside
 * the text it was seeded from, and GoSection and RequestClose hold a dirty draft until
 * ConfirmJSONLeave. Activity-bar order and visibility, shortcut rows, browser choices, section
 * search and base-URL checks also live here.
 */
#include "ui/settings/state.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "config/settings_json.h"
#include "config/store.h"
#include "i18n/i18n.h"
#include "model/model.h"
#include "ui/shell/shortcuts.h"

namespace kolu::ui::settings {
namespace {

// Returns the position of value in list, or 0 when it is absent, so an unknown stored name shows
// as the first entry.
template <size_t N>
int IndexOf(const std::string_view (&list)[N], std::string_view value) {
  for (size_t i = 0; i < N; ++i) {
    if (list[i] == value) return static_cast<int>(i);
  }
  return 0;
}

// Puts '\n' between lines with no trailing newline, and an empty vector gives an empty string;
// SplitBlock reverses it for trimmed lines that do not start with '#'.
std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// Built-in rows shown while settings hold no associations; the static is built once and returned
// by reference, and callers copy it into State.
const std::vector<Association>& SeedAssociations() {
  static const std::vector<Association> kRows = {
      {".go", "kolu"}, {".md", "kolu"}, {".json", "kolu"}, {".png", "System"}};
  return kRows;
}

// An empty id is treated as "default"; an id not in options falls back to the first option's name,
// or to "System Default" when options is empty.
std::string BrowserNameFor(const std::vector<BrowserOption>& options, std::string id) {
  if (id.empty()) id = "default";
  for (const auto& o : options) {
    if (o.ID == id) return o.Name;
  }
  return options.empty() ? "System Default" : options.front().Name;
}

// Stored associations win: when present they replace the rows and clear the seeded flag. When none
// are stored, seeded rows are kept so the built-in list stays visible, and unseeded rows are
// cleared.
void SyncAssociations(State& s) {
  if (!s.Settings.FileAssociations.empty()) {
    s.associationsSeeded = false;
    s.Associations.clear();
    for (const auto& [ext, with] : s.Settings.FileAssociations) s.Associations.push_back({ext, with});
  } else if (!s.associationsSeeded) {
    s.Associations.clear();
  }
}

// ordered_json keeps the serializer's key order, so equal settings give byte-equal dumps for the
// comparison in NotifyChange.
std::string CompactJSON(const config::Settings& settings) {
  nlohmann::ordered_json j = settings;
  return j.dump();
}

// "line L, column C" of a byte offset into text (1-based).
std::string Where(std::string_view text, size_t offset) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < text.size() && i + 1 < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Parsing without exceptions returns a discarded value on bad text, which is then compared as is.
// Valid text is dumped compactly by nlohmann::json, which also sorts object keys, so whitespace
// and key order stop mattering.
std::string CanonicalJSON(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::string(text);
  return j.dump();
}

}  // namespace

// A non-finite or non-positive value yields fallback rather than min; otherwise the value is
// rounded, then clamped. With (1, 16, 4): 0 gives 4, 20.4 gives 16, and 2.5 rounds away from zero
// to 3.
int ClampIntRange(int min, int max, int fallback, double value) {
  if (!std::isfinite(value) || value <= 0) return fallback;
  double r = std::round(value);
  if (r < min) return min;
  if (r > max) return max;
  return static_cast<int>(r);
}

double ClampFont(double size) {
  if (!std::isfinite(size) || size <= 0) return 13;
  return std::clamp(size, 8.0, 36.0);
}

// Because the loop runs while start <= size, the segment after the last newline is visited too.
// Lines are trimmed before the '#' test, so "a\n\n  # x\nb" yields {"a", "b"}.
std::vector<std::string> SplitBlock(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = base::TrimSpace(text.substr(start, end - start));
    if (!line.empty() && line.front() != '#') out.emplace_back(line);
    start = end + 1;
  }
  return out;
}

// One row per binding, in the map's iteration order.
std::vector<ShortcutRow> ShortcutRows(const config::ShortcutMap& map) {
  std::vector<ShortcutRow> rows;
  for (const auto& [action, binding] : map) rows.push_back({action, binding});
  return rows;
}

// The locale comes from the live i18n locale instead of the defaults, and Prepare then binds every
// view field from these settings.
State NewState() {
  State s;
  s.Settings = config::Defaults();
  s.Permissions = DefaultPermissions();
  s.Associations = SeedAssociations();
  s.associationsSeeded = true;
  s.Dark = true;
  s.Section = "app";
  s.DetectedBrowsers = {
      {"default", "System Default"}, {"edge", "Microsoft Edge"}, {"chrome", "Google Chrome"}, {"firefox", "Firefox"}};
  s.SearchEngine = "baidu";
  s.Settings.Locale = i18n::CurrentLocale();
  Prepare(s);
  return s;
}

// Safe to call repeatedly. The block under bound runs only until a reset clears that flag, so
// later calls keep what the user typed, while the normalizing steps after it run on every call.
void Prepare(State& s) {
  auto& d = s.Settings;
  if (d.Shortcuts.empty()) d.Shortcuts = config::DefaultShortcuts();
  if (!s.bound) {
    s.bound = true;
    // An unknown palette or appearance name maps to index 0, so Flush writes the first entry in
    // its place.
    s.PaletteIndex = IndexOf(kPalettes, d.Palette);
    s.AppearanceIndex = IndexOf(kAppearances, d.Appearance);
    if (d.Locale.empty()) d.Locale = "zh-Hans";
    s.Locale = d.Locale;
    s.UIFont = ClampFont(d.FontSize);
    s.EditorFont = ClampFont(d.EditorFontSize);
    s.TermFont = ClampFont(d.TerminalFontSize);
    s.AgentMode = d.Agent.DefaultMode.empty() ? "agent" : d.Agent.DefaultMode;
    // Any mode other than "external" shows as the built-in choice, index 0.
    s.BrowserMode = d.Browser.LinkOpenMode == "external" ? 1 : 0;
    if (!d.Browser.SearchEngine.empty()) s.SearchEngine = d.Browser.SearchEngine;
    s.ExternalBrowser = BrowserNameFor(s.DetectedBrowsers, d.Browser.ExternalBrowser);
    s.LinkRules = Join(d.Browser.SystemBrowserRules);
    s.HTTPAllow = Join(d.Browser.HTTPAllowlist);
    // Clearing shortcutsReady makes the rows below rebuild from the settings just bound;
    // rulesReady lets Flush write the rule text back.
    s.shortcutsReady = false;
    s.rulesReady = true;
    // Stored editor numbers are shown clamped: a stored TabSize of 0 shows 4, and a delay of 70000
    // shows 60000.
    s.TabSize = ClampIntRange(1, 16, 4, static_cast<double>(d.Editor.TabSize));
    s.AutoSaveDelay = ClampIntRange(100, 60000, 1000, static_cast<double>(d.Editor.AutoSaveDelayMs));
  }
  // These two lines fix the stored settings themselves, not view fields, and they run on every
  // call.
  if (d.Editor.AutoSave.empty()) d.Editor.AutoSave = "off";
  if (d.Editor.AutoSaveDelayMs < 1) d.Editor.AutoSaveDelayMs = 1000;
  // The policy is copied only until hostFSReady is set, so edits to it survive later calls.
  if (!s.hostFSReady) {
    s.HostFSPolicy = d.HostFSPolicy;
    s.hostFSReady = true;
  }
  SyncAssociations(s);
  if (!s.shortcutsReady) {
    s.Shortcuts = ShortcutRows(d.Shortcuts);
    s.shortcutsReady = true;
  }
  if (s.Section.empty()) s.Section = "app";
}

// Indices outside 0..2 fall back to "monochrome" and "dark" instead of reading past the
// three-entry tables.
void Flush(State& s) {
  auto& d = s.Settings;
  d.Palette = s.PaletteIndex >= 0 && s.PaletteIndex < 3 ? std::string(kPalettes[s.PaletteIndex]) : "monochrome";
  d.Appearance =
      s.AppearanceIndex >= 0 && s.AppearanceIndex < 3 ? std::string(kAppearances[s.AppearanceIndex]) : "dark";
  // An empty view locale leaves the stored one alone; otherwise the live i18n locale is switched
  // only when the resolved value differs.
  if (!s.Locale.empty()) {
    d.Locale = s.Locale;
    i18n::Locale want = i18n::ResolveLocale(s.Locale);
    if (i18n::CurrentLocale() != want) i18n::SetLocale(want);
  }
  if (!s.AgentMode.empty()) d.Agent.DefaultMode = s.AgentMode;
  d.FontSize = static_cast<float>(ClampFont(s.UIFont));
  d.EditorFontSize = static_cast<float>(ClampFont(s.EditorFont));
  d.TerminalFontSize = static_cast<float>(ClampFont(s.TermFont));
  d.Browser.LinkOpenMode = s.BrowserMode == 1 ? "external" : "builtin";
  if (!s.SearchEngine.empty()) d.Browser.SearchEngine = s.SearchEngine;
  // The browser is stored by id but chosen by display name: the first option whose name matches
  // wins, and an unmatched name stores "default".
  d.Browser.ExternalBrowser = "default";
  for (const auto& o : s.DetectedBrowsers) {
    if (o.Name == s.ExternalBrowser) {
      d.Browser.ExternalBrowser = o.ID;
      break;
    }
  }
  // Rules are written back only after Prepare has bound them, so unbound empty text cannot wipe
  // stored lists.
  if (s.rulesReady) {
    d.Browser.SystemBrowserRules = SplitBlock(s.LinkRules);
    d.Browser.HTTPAllowlist = SplitBlock(s.HTTPAllow);
  }
  if (s.shortcutsReady) {
    // A chord that does not parse is refused: the stored binding stays until the text is one.
    for (const auto& row : s.Shortcuts)
      if (ShortcutValid(row.Binding)) d.Shortcuts[row.Action] = row.Binding;
  }
  if (d.Editor.AutoSave.empty()) d.Editor.AutoSave = "off";
  // A delay of 0 or below turns into 1000 rather than 100, because ClampIntRange treats
  // non-positive input as invalid.
  d.Editor.AutoSaveDelayMs = ClampIntRange(100, 60000, 1000, s.AutoSaveDelay);
  d.Editor.TabSize = ClampIntRange(1, 16, 4, s.TabSize);
  d.HostFSPolicy = s.HostFSPolicy;
  // Extensions are trimmed and blank ones dropped; a repeated extension keeps the last row's
  // OpenWith. The new map replaces the stored one whole, so deleting a row removes that
  // association.
  std::map<std::string, std::string> assoc;
  for (const auto& row : s.Associations) {
    std::string_view ext = base::TrimSpace(row.Ext);
    if (!ext.empty()) assoc[std::string(ext)] = row.OpenWith;
  }
  d.FileAssociations = std::move(assoc);
}

// A snapshot that fails to serialize skips the call silently. The first call only records a
// baseline, and later calls fire OnChange only when the compact JSON differs from the last one.
void NotifyChange(State& s, const Callbacks& cb) {
  std::string snap;
  try {
    snap = CompactJSON(s.Settings);
  } catch (const std::exception&) {
    return;
  }
  if (!s.changeReady) {
    s.changeReady = true;
    s.lastSnap = std::move(snap);
    return;
  }
  if (snap == s.lastSnap) return;
  s.lastSnap = std::move(snap);
  // Outside the JSON section the draft is reseeded so it does not show stale text; on that section
  // the user's draft is left untouched.
  if (s.Section != "settingsJSON") {
    SeedJSON(s);
    s.jsonTouched = false;
    s.JSONError.clear();
  }
  if (cb.OnChange) cb.OnChange(s.Settings);
}

// Settings, associations and permissions go back to defaults; the OS probe wins when it returns
// anything. The binding flags are then cleared so Prepare rebinds every view field from the new
// values.
void ResetDefaults(State& s, const Callbacks& cb) {
  s.Settings = config::Defaults();
  if (s.Settings.Locale.empty()) s.Settings.Locale = "zh-Hans";
  s.Associations = SeedAssociations();
  s.associationsSeeded = true;
  if (auto probed = ProbeOSPermissions(); !probed.empty()) {
    s.Permissions = std::move(probed);
  } else {
    s.Permissions = DefaultPermissions();
  }
  s.ShortcutExport.clear();
  s.BackupNote.clear();
  s.SidebarQuery.clear();
  s.JSONDraft.clear();
  s.jsonBase.clear();
  s.JSONError.clear();
  s.bound = s.shortcutsReady = s.jsonTouched = s.hostFSReady = false;
  s.HostFSPolicy.clear();
  Prepare(s);
  if (cb.OnReset) cb.OnReset();
}

// Clears binding flags and view caches so the next Prepare rebinds from Settings and the next
// NotifyChange records a fresh baseline rather than firing.
void State::ResetBound() {
  bound = shortcutsReady = rulesReady = jsonTouched = changeReady = hostFSReady = false;
  // Settings that never held associations show the built-in rows again, as a
  // new window does: otherwise a window reopened before any change shows none.
  if (Settings.FileAssociations.empty()) {
    Associations = SeedAssociations();
    associationsSeeded = true;
  }
  JSONDraft.clear();
  SidebarQuery.clear();
  jsonBase.clear();
  JSONError.clear();
  lastSnap.clear();
  baseURLFor.clear();
  BaseURLError.clear();
  openSelect.clear();
}

// --- activity bar ---

namespace {

// Only ids in model::kActivityBarItems count; unknown ids are dropped by every activity-bar method
// below.
bool KnownActivity(std::string_view id) {
  return std::find(model::kActivityBarItems.begin(), model::kActivityBarItems.end(), id) !=
         model::kActivityBarItems.end();
}

// An absent list holds nothing.
bool Holds(const std::optional<std::vector<std::string>>& list, std::string_view id) {
  return list && std::find(list->begin(), list->end(), id) != list->end();
}

}  // namespace

// Stored order comes first, filtered to known ids without duplicates, then any known items left
// out are appended in default order. With items {a,b,c}, a stored {b,x,b} gives {b,a,c}.
std::vector<std::string> State::ActivityOrderForSettings() const {
  std::vector<std::string> out;
  auto keep = [&](std::string_view id) {
    if (KnownActivity(id) && std::find(out.begin(), out.end(), id) == out.end()) out.emplace_back(id);
  };
  if (Settings.ActivityBarOrder) {
    for (const std::string& id : *Settings.ActivityBarOrder) keep(id);
  }
  for (std::string_view id : model::kActivityBarItems) keep(id);
  return out;
}

bool State::ActivityVisible(std::string_view item) const { return !Holds(Settings.ActivityBarHidden, item); }

// Rebuilds the hidden list without item and without unknown ids, then appends item when hiding it.
// An empty list is stored as nullopt, so "nothing hidden" has one form.
void State::SetActivityVisible(std::string_view item, bool visible) {
  if (!KnownActivity(item)) return;
  std::vector<std::string> hidden;
  if (Settings.ActivityBarHidden) {
    for (const std::string& id : *Settings.ActivityBarHidden) {
      if (id != item && KnownActivity(id)) hidden.push_back(id);
    }
  }
  if (!visible) hidden.emplace_back(item);
  Settings.ActivityBarHidden = hidden.empty() ? std::nullopt : std::optional(std::move(hidden));
}

// Swaps item with the entry step places away in the effective order. From {a,b,c}, moving c by -1
// gives {a,c,b}; a move past either end is ignored. The full order is written, so default
// positions become stored ones.
void State::MoveActivity(std::string_view item, int step) {
  if (step == 0) return;
  std::vector<std::string> order = ActivityOrderForSettings();
  auto it = std::find(order.begin(), order.end(), item);
  if (it == order.end()) return;
  const auto at = static_cast<long>(it - order.begin());
  const long to = at + step;
  if (to < 0 || to >= static_cast<long>(order.size())) return;
  std::swap(order[static_cast<size_t>(at)], order[static_cast<size_t>(to)]);
  Settings.ActivityBarOrder = std::move(order);
}

// Unknown preset names are ignored. Items missing from the preset's list are hidden and the
// current order is kept.
void State::ApplyActivityPreset(std::string_view preset) {
  static constexpr std::string_view kPresets[] = {"focused", "standard", "all"};
  if (std::find(std::begin(kPresets), std::end(kPresets), preset) == std::end(kPresets)) return;
  const std::vector<std::string> items = config::ActivityBarPresetItems(preset);
  std::vector<std::string> order = ActivityOrderForSettings();
  std::vector<std::string> hidden;
  for (const std::string& id : order) {
    if (std::find(items.begin(), items.end(), id) == items.end()) hidden.push_back(id);
  }
  Settings.ActivityBarOrder = std::move(order);
  Settings.ActivityBarHidden = hidden.empty() ? std::nullopt : std::optional(std::move(hidden));
}

// A preset matches when its list has as many items as are visible and every one of them is
// visible; order does not matter. An empty string means no preset matches.
std::string State::ActiveActivityPreset() const {
  std::vector<std::string> visible;
  for (const std::string& id : ActivityOrderForSettings()) {
    if (!Holds(Settings.ActivityBarHidden, id)) visible.push_back(id);
  }
  for (const char* preset : {"focused", "standard", "all"}) {
    const std::vector<std::string> items = config::ActivityBarPresetItems(preset);
    if (items.size() != visible.size()) continue;
    if (std::all_of(items.begin(), items.end(), [&](const std::string& id) {
          return std::find(visible.begin(), visible.end(), id) != visible.end();
        })) {
      return preset;
    }
  }
  return {};
}

// Input is trimmed and lowercased, so " ALL " stores "all"; any other word stores "curated".
void State::SetExtensionRailPolicy(std::string_view policy) {
  const std::string word = base::ToLowerASCII(base::TrimSpace(policy));
  Settings.ExtensionRailPolicy = word == "all" || word == "collapsed" ? word : "curated";
}

// Restores the default order and rail policy, unhides every item and drops all pinned rail ids.
void State::ResetActivityBarCustomization() {
  const config::Settings defaults = config::Defaults();
  Settings.ActivityBarOrder = defaults.ActivityBarOrder;
  Settings.ActivityBarHidden.reset();
  Settings.ExtensionRailPolicy = defaults.ExtensionRailPolicy;
  Settings.PinnedExtensionRailIDs.clear();
}

// --- shortcuts ---

bool ShortcutValid(std::string_view binding) {
  // A blank binding is accepted and means the action is left unbound.
  return base::IsBlank(binding) || shell::ParseShortcut(binding).has_value();
}

// Setting shortcutsReady lets Flush write these rows back without a new Prepare.
void ResetShortcuts(State& s) {
  s.Settings.Shortcuts = config::DefaultShortcuts();
  s.Shortcuts = ShortcutRows(s.Settings.Shortcuts);
  s.shortcutsReady = true;
}

// The map sorts actions, and a repeated action keeps its last row; the output is indented by 2. If
// dumping throws, the exception text is put in the export field.
void ExportShortcuts(State& s) {
  std::map<std::string, std::string> map;
  for (const ShortcutRow& row : s.Shortcuts) map[row.Action] = row.Binding;
  try {
    s.ShortcutExport = nlohmann::json(map).dump(2);
  } catch (const std::exception& e) {
    s.ShortcutExport = e.what();
  }
}

// Bindings are trimmed and lowercased before counting, so "Ctrl+K" and " ctrl+k " share a key; a
// count above 1 means several rows use one chord.
std::map<std::string, int> ShortcutBindingCounts(const std::vector<ShortcutRow>& rows) {
  std::map<std::string, int> counts;
  for (const ShortcutRow& row : rows) {
    std::string key = base::ToLowerASCII(base::TrimSpace(row.Binding));
    if (!key.empty()) ++counts[key];
  }
  return counts;
}

// The query is trimmed and lowercased, then searched in "action binding"; an empty query matches
// every row.
bool ShortcutMatches(const ShortcutRow& row, std::string_view query) {
  const std::string q = base::ToLowerASCII(base::TrimSpace(query));
  return q.empty() || base::ToLowerASCII(row.Action + " " + row.Binding).find(q) != std::string::npos;
}

// The key is the trimmed ID, or the trimmed Name when the ID is blank. Options with no key are
// skipped, a repeated key keeps its first option, and the shown name is then resolved again from
// the stored id.
void State::SetDetectedBrowsers(const std::vector<BrowserOption>& options) {
  std::vector<BrowserOption> kept;
  for (const auto& o : options) {
    std::string key(base::TrimSpace(o.ID));
    if (key.empty()) key = std::string(base::TrimSpace(o.Name));
    if (key.empty()) continue;
    if (std::any_of(kept.begin(), kept.end(), [&](const BrowserOption& k) { return k.ID == key; })) continue;
    kept.push_back({key, o.Name});
  }
  DetectedBrowsers = std::move(kept);
  ExternalBrowser = BrowserNameFor(DetectedBrowsers, Settings.Browser.ExternalBrowser);
}

// --- navigation ---

std::vector<NavGroup> NavGroups() {
  // Sections of subsystems that do not exist yet (provider accounts, mobile
  // link) stay out of the list until they do.
  return {
      {i18n::T("settings.cat.general"), {"app", "sidebar", "notifications", "shortcuts"}},
      {i18n::T("settings.cat.aiAutomation"), {"models", "agent", "automation"}},
      {i18n::T("settings.cat.system"), {"system", "browser", "permissions", "fileAssociations"}},
      {i18n::T("settings.cat.recovery"), {"backup", "settingsJSON", "reset"}},
  };
}

// Titles come from the key "settings.<section>".
std::string SectionTitle(std::string_view section) { return i18n::T("settings." + std::string(section)); }

// Only the sections listed here have a blurb; every other section gets an empty string without a
// lookup.
std::string SectionBlurb(std::string_view section) {
  static const std::map<std::string, std::string, std::less<>> kKeys = {
      {"app", "settings.app.blurb"},
      {"models", "settings.models.blurb"},
      {"browser", "settings.browser.blurb"},
      {"automation", "settings.automation.blurb"},
      {"permissions", "settings.permissions.blurb"},
      {"system", "settings.system.blurb"},
      {"providerAccounts", "settings.accounts.blurb"}};
  auto it = kKeys.find(section);
  return it == kKeys.end() ? std::string() : i18n::T(it->second);
}

namespace {
// Extra untranslated search terms, so a section can be found by words absent from its title.
std::string_view Keywords(std::string_view section) {
  static const std::map<std::string, std::string, std::less<>> kWords = {
      {"app", "theme dark light palette monochrome font editor autosave language locale update ota"},
      {"sidebar", "git branch pr ssh ports host headers"},
      {"notifications", "sound bell renewal alert agent notify"},
      {"shortcuts", "keybinding hotkey keyboard export"},
      {"models",
       "provider openai anthropic grok deepseek openrouter custom byok acp api key brisel model endpoint add"},
      {"providerAccounts", "quota subscription renewal claude codex brisel antigravity"},
      {"agent", "deep think verify dangerous tool lint embedding"},
      {"automation", "kolud daemon heartbeat quiet review"},
      {"browser", "search engine baidu google bing duckduckgo kagi startpage http allowlist link rules external"},
      {"permissions", "pty terminal chromium autostart notifications microphone camera screen local network"},
      {"koluMobile", "qr pair lan relay hostfs filesystem policy"},
      {"fileAssociations", "extension viewer default open"},
      {"system", "doctor wizard setup check integrations path link scheme logon git cli"},
      {"backup", "snapshot archive restore"},
      {"settingsJSON", "raw config format"},
      {"reset", "factory defaults restore"}};
  auto it = kWords.find(section);
  return it == kWords.end() ? std::string_view() : std::string_view(it->second);
}
}  // namespace

// A match on the group title returns the whole group. The query is compared as given against
// lowercased text, so it has to be lowercase already to match.
std::vector<SettingsSection> FilterSections(std::string_view group_title, const std::vector<SettingsSection>& sections,
                                            std::string_view query) {
  if (query.empty() || base::ToLowerASCII(group_title).find(query) != std::string::npos) return sections;
  std::vector<SettingsSection> out;
  for (const auto& id : sections) {
    std::string hay = id + " " + SectionTitle(id) + " " + SectionBlurb(id) + " " + std::string(Keywords(id));
    if (base::ToLowerASCII(hay).find(query) != std::string::npos) out.push_back(id);
  }
  return out;
}

// --- raw JSON ---

void SeedJSON(State& s) {
  // Draft and base are set equal, so JSONDirty is false right after seeding; if encoding throws,
  // both keep their old text and the message goes to JSONError.
  try {
    s.JSONDraft = config::EncodeSettings(s.Settings);
    s.jsonBase = s.JSONDraft;
  } catch (const std::exception& e) {
    s.JSONError = e.what();
  }
}

// An empty draft is not dirty, while a draft that does not parse counts as dirty so a broken edit
// is not dropped silently. Otherwise the canonical forms are compared, which ignores whitespace
// and key order.
bool JSONDirty(const State& s) {
  std::string_view draft = base::TrimSpace(s.JSONDraft);
  if (draft.empty()) return false;
  if (!nlohmann::json::accept(draft)) return true;
  std::string_view base = base::TrimSpace(s.jsonBase);
  if (base.empty()) return false;
  return CanonicalJSON(draft) != CanonicalJSON(base);
}

// An empty draft is reseeded from settings. Otherwise it is reindented by 2 with keys in sorted
// order, and a parse error leaves the draft as it was.
void FormatJSON(State& s) {
  s.jsonTouched = true;
  std::string_view text = base::TrimSpace(s.JSONDraft);
  if (text.empty()) {
    SeedJSON(s);
    return;
  }
  try {
    s.JSONDraft = nlohmann::json::parse(text).dump(2);
    s.JSONError.clear();
  } catch (const nlohmann::json::parse_error& e) {
    s.JSONError = e.what();
  } catch (const std::exception& e) {
    s.JSONError = e.what();
  }
}

// The first-character test rejects arrays and scalars before parsing. The draft is merged onto
// fresh defaults, so keys it omits go back to default values, not current ones, and the result is
// clamped the same way Prepare clamps.
bool ApplyJSON(State& s, const Callbacks& cb) {
  s.jsonTouched = true;
  std::string_view text = base::TrimSpace(s.JSONDraft);
  const std::string kNotObject = "settings JSON must decode to an object";
  if (text.empty() || text.front() != '{') {
    s.JSONError = kNotObject;
    return false;
  }
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // The offset counts from the trimmed text; add what was trimmed in front.
    size_t lead = static_cast<size_t>(text.data() - s.JSONDraft.data());
    // With two leading spaces, an error at byte 3 of the trimmed text is reported at byte 5 of the
    // draft.
    s.JSONError = kNotObject + ": " + Where(s.JSONDraft, e.byte + lead);
    return false;
  }
  if (!parsed.is_object()) {
    s.JSONError = kNotObject;
    return false;
  }
  config::Settings next = config::Defaults();
  try {
    config::MergeFromJSON(parsed, next);
  } catch (const std::exception& e) {
    s.JSONError = e.what();
    return false;
  }
  // An empty version or shortcut map is filled from defaults so the stored settings stay complete.
  if (next.Version.empty()) next.Version = config::Defaults().Version;
  if (next.Shortcuts.empty()) next.Shortcuts = config::DefaultShortcuts();
  next.FontSize = static_cast<float>(ClampFont(next.FontSize));
  next.EditorFontSize = static_cast<float>(ClampFont(next.EditorFontSize));
  next.TerminalFontSize = static_cast<float>(ClampFont(next.TerminalFontSize));
  next.Editor.TabSize = ClampIntRange(1, 16, 4, static_cast<double>(next.Editor.TabSize));
  next.Editor.AutoSaveDelayMs = ClampIntRange(100, 60000, 1000, static_cast<double>(next.Editor.AutoSaveDelayMs));
  next.Locale = i18n::ResolveLocale(next.Locale);
  config::NormalizeSettings(next);
  s.Settings = std::move(next);
  s.JSONError.clear();
  // Clearing these flags and the association rows makes Prepare rebind every view field and show
  // only the associations the JSON holds.
  s.bound = s.shortcutsReady = s.rulesReady = s.hostFSReady = false;
  s.Associations.clear();
  s.associationsSeeded = false;
  Prepare(s);
  // The draft is reseeded from the normalized settings, so it shows the encoded form rather than
  // what was typed.
  SeedJSON(s);
  s.jsonTouched = false;
  if (cb.OnApplyJSON) cb.OnApplyJSON(s.Settings);
  return true;
}

// Leaving the JSON section with a dirty draft parks the target and raises the leave prompt instead
// of switching; selecting the same section passes through.
void GoSection(State& s, const SettingsSection& id) {
  if (s.Section == "settingsJSON" && id != s.Section && JSONDirty(s)) {
    s.pendingSection = id;
    s.pendingClose = false;
    s.jsonLeaveOpen = true;
    return;
  }
  s.Section = id;
}

// A dirty draft holds the close and clears any parked section, so ConfirmJSONLeave finishes the
// close.
void RequestClose(State& s, const Callbacks& cb) {
  if (s.Section == "settingsJSON" && JSONDirty(s)) {
    s.pendingClose = true;
    s.pendingSection.clear();
    s.jsonLeaveOpen = true;
    return;
  }
  if (cb.OnClose) cb.OnClose();
}

// Discards the draft by reseeding it, then finishes the held action; a held close wins over a held
// section.
void ConfirmJSONLeave(State& s, const Callbacks& cb) {
  s.jsonTouched = false;
  s.JSONError.clear();
  SeedJSON(s);
  if (s.pendingClose) {
    s.pendingClose = false;
    if (cb.OnClose) cb.OnClose();
  } else if (!s.pendingSection.empty()) {
    s.Section = s.pendingSection;
    s.pendingSection.clear();
  }
}

std::string CheckBaseURL(std::string_view url) {
  std::string u = base::ToLowerASCII(base::TrimSpace(url));
  if (u.empty() || u.starts_with("https://")) return {};
  if (!u.starts_with("http://")) return i18n::T("settings.models.urlScheme");
  std::string_view rest = std::string_view(u).substr(7);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host;
  if (rest.starts_with("[")) {
    // For "[::1]:80" this takes the text between the brackets, "::1"; without a ']' the rest after
    // '[' is taken.
    host = rest.substr(1, rest.find(']') == std::string_view::npos ? rest.size() : rest.find(']') - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  bool loopback = host == "localhost" || host.ends_with(".localhost") || host == "::1" || host.starts_with("127.");
  if (host.starts_with("127.")) {
    // Only a dotted IPv4 literal counts, never a name like "127.example.com".
    loopback = std::all_of(host.begin(), host.end(),
                           [](char c) { return c == '.' || std::isdigit(static_cast<unsigned char>(c)); });
  }
  return loopback ? std::string() : i18n::T("settings.models.insecureURL");
}

}  // namespace kolu::ui::settings
