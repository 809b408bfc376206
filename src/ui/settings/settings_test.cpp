/*
 * Tests for the settings window's state and page, in two layers. Plain tests call the state
 * functions directly: clamping, binding and flushing the draft, change reports, URL checks, raw
 * JSON apply, navigation search, activity bar order and presets, shortcut conflicts, the API key
 * mask and permission actions. The SettingsView fixture draws the real page headless and drives it
 * through the automation registry: it clicks and types by control key, then reads state, callbacks
 * and labels. State tests follow the order the page uses each frame: Prepare binds the draft,
 * Flush writes it back, NotifyChange reports it. After Settings is edited directly, ResetBound
 * must run so the next Prepare binds again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "base/text.h"
#include "config/settings_json.h"
#include "config/store.h"
#include "i18n/i18n.h"
#include "ui/kit/kit_test_fixture.h"
#include "ui/settings/state.h"
#include "ui/settings/view.h"

namespace kolu::ui::settings {
namespace {

using kit::testing::Down;
using kit::testing::TextIn;
using kit::testing::Up;

TEST(SettingsClamp, FontsTabsAndDelays) {
  // Out-of-range fonts are not handled alike: zero, negative, NaN and infinite sizes fall back to
  // 13, while finite ones are pulled to the nearest bound (7.5 to 8, 40 to 36). An in-range size
  // such as 12.25 is kept unrounded.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct FontCase {
    double in, want;
  } fonts[] = {{0, 13}, {-3, 13}, {nan, 13}, {INFINITY, 13}, {7.5, 8}, {40, 36}, {12.25, 12.25}};
  // The input value is streamed so a failing row shows which case broke.
  for (auto c : fonts) EXPECT_EQ(ClampFont(c.in), c.want) << c.in;
  // ClampIntRange(min, max, fallback, value) rounds to the nearest integer (2.5 to 3, 1000.4 to
  // 1000) and clamps to the range. Zero and NaN take the fallback instead of the bound, so 0 gives
  // 1000 while 50 is raised to the minimum 100.
  struct IntCase {
    int min, max, fallback;
    double in;
    int want;
  } ints[] = {{1, 16, 4, 0, 4},
              {1, 16, 4, 2.5, 3},
              {1, 16, 4, 17, 16},
              {100, 60000, 1000, 50, 100},
              {100, 60000, 1000, 0, 1000},
              {100, 60000, 1000, 70000, 60000},
              {100, 60000, 1000, 1000.4, 1000},
              {1, 16, 4, nan, 4}};
  // Each row gives min, max, fallback, input and expected result, in that order.
  for (auto c : ints) EXPECT_EQ(ClampIntRange(c.min, c.max, c.fallback, c.in), c.want) << c.in;
}

TEST(SettingsDraft, BindingRepairsOutOfRangeValues) {
  // Each field is set to something binding must repair: an unknown palette and appearance, a font
  // size above 36 and a zero delay.
  State s = NewState();
  s.Settings.Palette = "neon";
  s.Settings.Appearance = "sepia";
  s.Settings.FontSize = 50;
  s.Settings.Editor.AutoSaveDelayMs = 0;
  // Settings were edited behind the bound copy, so ResetBound has to run before Prepare will bind
  // them again.
  s.ResetBound();
  Prepare(s);
  // Binding already shows the repairs: the unknown palette takes index 0 and the zero delay takes
  // the 1000 ms fallback.
  EXPECT_EQ(s.PaletteIndex, 0);
  EXPECT_EQ(s.AutoSaveDelay, 1000);
  // The link rules editor keeps one host per line. Flush drops blank lines and '#' comment lines
  // and trims each host.
  s.LinkRules = "example.com\n\n  # comment\n  other.org  ";
  Flush(s);
  // Flush writes every repaired value back: index 0 becomes "monochrome", "sepia" becomes "dark",
  // and 50 is clamped to 36.
  EXPECT_EQ(s.Settings.Palette, "monochrome");
  EXPECT_EQ(s.Settings.Appearance, "dark");
  EXPECT_EQ(s.Settings.FontSize, 36);
  EXPECT_EQ(s.Settings.Editor.AutoSaveDelayMs, 1000);
  EXPECT_EQ(s.Settings.Browser.SystemBrowserRules, (std::vector<std::string>{"example.com", "other.org"}));
}

TEST(SettingsDraft, ReportsEachChangeOnceAndNeverTheFirstFrame) {
  // The repair of 50 to 36 happens on the first Prepare. It must not count as a user change.
  State s = NewState();
  s.Settings.FontSize = 50;  // repaired by binding, but not echoed back
  s.ResetBound();
  int changes = 0;
  config::Settings last;
  Callbacks cb;
  cb.OnChange = [&](const config::Settings& d) {
    ++changes;
    last = d;
  };
  // Two full frames run in page order: Prepare, Flush, then NotifyChange. The repaired draft
  // becomes the baseline, so nothing is reported.
  for (int frame = 0; frame < 2; ++frame) {
    Prepare(s);
    Flush(s);
    NotifyChange(s, cb);
  }
  EXPECT_EQ(changes, 0);
  // One real edit after the baseline gives exactly one report. That report still carries the
  // earlier repair (FontSize 36).
  s.Settings.ReduceMotion = true;
  Prepare(s);
  Flush(s);
  NotifyChange(s, cb);
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(last.ReduceMotion);
  EXPECT_EQ(last.FontSize, 36);
}

TEST(SettingsDraft, DetectedBrowsersDropDuplicatesAndBlanks) {
  // The stored external browser is not among the detected ones. The draft therefore falls back to
  // the first detected entry's name.
  State s = NewState();
  s.Settings.Browser.ExternalBrowser = "edge";
  // Ids are trimmed. A second entry whose trimmed id repeats an earlier one is dropped, and the
  // first one wins. A blank id takes the trimmed name, but the stored Name keeps its blanks.
  s.SetDetectedBrowsers({{"  chrome ", "Chrome"}, {"chrome", "Chromium"}, {"", "  Vivaldi "}});
  ASSERT_EQ(s.DetectedBrowsers.size(), 2u);
  EXPECT_EQ(s.DetectedBrowsers[0].ID, "chrome");
  EXPECT_EQ(s.DetectedBrowsers[1].ID, "Vivaldi");
  EXPECT_EQ(s.DetectedBrowsers[1].Name, "  Vivaldi ");
  EXPECT_EQ(s.ExternalBrowser, "Chrome");
}

TEST(SettingsURL, PlainHttpOnlyToLoopback) {
  // CheckBaseURL returns an empty string for an accepted URL and an error text otherwise.
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"", true},
      {"https://api.example.com/v1", true},
      {"http://127.0.0.1:8080/v1", true},
      {"http://localhost:11434/v1", true},
      {"http://[::1]:9000/v1", true},
      {"HTTP://LOCALHOST/v1", true},
      {"http://example.com/v1", false},
      {"http://127.0.0.1.evil.com/v1", false},
      {"http://localhost@evil.com/v1", false},
      {"http://10.0.0.5/v1", false},
      {"ftp://example.com", false},
  };
  for (auto c : cases) EXPECT_EQ(CheckBaseURL(c.url).empty(), c.ok) << c.url;
}

// One bad raw JSON document: a label for failure output, the draft text, and a substring that
// JSONError must contain.
struct RawJSONCase {
  const char* name;
  const char* text;
  const char* error_has;
};

TEST(SettingsRawJSON, RefusesBadDocumentsAndShowsWhere) {
  const RawJSONCase cases[] = {
      {"empty", "   ", "settings JSON must decode to an object"},
      {"array", "[1,2]", "settings JSON must decode to an object"},
      {"broken on line 3", "{\n  \"fontSize\": 14,\n  \"palette\": ,\n}", "line 3"},
      {"wrong type", "{\"fontSize\": \"big\"}", "fontSize"},
  };
  // Each case starts from a new State, so one case's error or draft cannot carry over into the
  // next.
  for (const auto& c : cases) {
    State s = NewState();
    config::Settings before = s.Settings;
    int applied = 0;
    Callbacks cb;
    cb.OnApplyJSON = [&](const config::Settings&) { ++applied; };
    s.JSONDraft = c.text;
    // A refused apply must leave everything as it was: the return is false, Settings is unchanged,
    // OnApplyJSON is never called and the draft text is kept.
    EXPECT_FALSE(ApplyJSON(s, cb)) << c.name;
    EXPECT_NE(s.JSONError.find(c.error_has), std::string::npos) << c.name << ": " << s.JSONError;
    EXPECT_EQ(s.Settings, before) << c.name;
    EXPECT_EQ(applied, 0) << c.name;
    EXPECT_EQ(s.JSONDraft, c.text) << c.name;  // the user's text stays for fixing
  }
}

TEST(SettingsRawJSON, AppliesAndRepairs) {
  State s = NewState();
  int applied = 0;
  Callbacks cb;
  // The callback receives the repaired draft (8, not 2), so the application never sees the raw
  // values.
  cb.OnApplyJSON = [&](const config::Settings& d) {
    ++applied;
    EXPECT_EQ(d.FontSize, 8);
  };
  // Out-of-range values are repaired, not refused: fontSize 2 becomes 8 and tabSize 99 becomes 16.
  // The unsupported locale "fr" is replaced by "zh-Hans". Shortcuts the document leaves out are
  // filled in.
  s.JSONDraft = R"({"fontSize": 2, "editor": {"tabSize": 99}, "locale": "fr"})";
  ASSERT_TRUE(ApplyJSON(s, cb)) << s.JSONError;
  EXPECT_EQ(applied, 1);
  EXPECT_EQ(s.Settings.Editor.TabSize, 16);
  EXPECT_EQ(s.Settings.Locale, "zh-Hans");
  EXPECT_FALSE(s.Settings.Shortcuts.empty());
  // After a successful apply the draft matches the applied settings, so leaving the page asks
  // nothing.
  EXPECT_FALSE(JSONDirty(s));
}

TEST(SettingsRawJSON, LeavingWithUnsavedTextAsksFirst) {
  // SeedJSON fills the draft from the current settings. Replacing it with broken text makes the
  // page dirty.
  State s = NewState();
  s.Section = "settingsJSON";
  SeedJSON(s);
  s.JSONDraft = "{ broken";
  int closed = 0;
  Callbacks cb;
  cb.OnClose = [&] { ++closed; };
  // While the draft is dirty, switching section does not switch: it opens the leave dialog and the
  // section stays.
  GoSection(s, "app");
  EXPECT_EQ(s.Section, "settingsJSON");
  EXPECT_TRUE(s.jsonLeaveOpen);
  // A close request is deferred the same way, by setting pendingClose instead of calling OnClose.
  RequestClose(s, cb);
  EXPECT_EQ(closed, 0);
  EXPECT_TRUE(s.pendingClose);
  // Confirming the leave discards the draft and finishes the deferred close, so OnClose runs
  // exactly once.
  ConfirmJSONLeave(s, cb);
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(JSONDirty(s));
}

TEST(SettingsNav, SearchMatchesIdsTitlesAndKeywords) {
  // Titles and keywords come from the translation tables, so the English locale and registered
  // texts must be in place before searching.
  i18n::SetLocale("en");
  RegisterTexts();
  // Gathers the matching section ids from every navigation group, in navigation order.
  auto visible = [](std::string_view query) {
    std::vector<std::string> out;
    for (const auto& g : NavGroups()) {
      for (const auto& id : FilterSections(g.title, g.sections, query)) out.push_back(id);
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(visible("restore"), (V{"backup", "reset"}));
  // Word order counts: "dark light" finds the app section while "light dark" finds nothing.
  EXPECT_EQ(visible("dark light"), (V{"app"}));
  EXPECT_EQ(visible("light dark"), V{});
  EXPECT_EQ(visible("api key"), (V{"models"}));
  EXPECT_EQ(visible("zzz"), V{});
  // One keyword can match several sections. The results keep navigation order, not relevance
  // order.
  EXPECT_EQ(visible("recovery"), (V{"backup", "settingsJSON", "reset"}));
  EXPECT_EQ(visible("hotkey"), (V{"shortcuts"}));
  EXPECT_EQ(visible("microphone"), (V{"permissions"}));
}

TEST(ActivityBar, OrderVisibilityPresetsAndReset) {
  using V = std::vector<std::string>;
  // The twelve activity items in default order. Expectations below are derived from this list.
  const V catalogue = {"files",  "documents",  "sourceControl", "runDebug", "agentChat",   "plugins",
                       "remote", "supervisor", "workspaces",    "notebook", "workConsole", "backup"};
  State s = NewState();
  // A hand-edited order: known items once each, in its order, then the rest.
  s.Settings.ActivityBarOrder = V{"files", "Files", "bogus", "files", "backup"};
  V want = {"files", "backup"};
  for (const auto& id : catalogue) {
    if (id != "files" && id != "backup") want.push_back(id);
  }
  EXPECT_EQ(s.ActivityOrderForSettings(), want);
  // Reading the order computes it fresh each time, so the stored list keeps its junk.
  EXPECT_EQ(*s.Settings.ActivityBarOrder, (V{"files", "Files", "bogus", "files", "backup"}))
      << "reading repairs nothing";

  // Moves swap neighbours, store the whole order, and do nothing at the ends.
  s.Settings.ActivityBarOrder.reset();
  // Moving the first item up, the last item down, or an unknown id does nothing. The stored order
  // then stays absent.
  s.MoveActivity("files", -1);
  s.MoveActivity("backup", 1);
  s.MoveActivity("bogus", 1);
  EXPECT_FALSE(s.Settings.ActivityBarOrder.has_value());
  // A real move stores the whole 12-item order. documents goes from index 1 to 2 and swaps with
  // sourceControl.
  s.MoveActivity("documents", 1);
  EXPECT_EQ(s.ActivityOrderForSettings()[1], "sourceControl");
  EXPECT_EQ(s.ActivityOrderForSettings()[2], "documents");
  EXPECT_EQ(s.Settings.ActivityBarOrder->size(), 12u);

  // Hiding twice stores once; unknown ids never; an empty list is absent.
  s.SetActivityVisible("plugins", false);
  // The second hide of the same id and the hide of an unknown id leave the hidden list at one
  // entry.
  s.SetActivityVisible("plugins", false);
  s.SetActivityVisible("bogus", false);
  EXPECT_EQ(*s.Settings.ActivityBarHidden, V{"plugins"});
  EXPECT_FALSE(s.ActivityVisible("plugins"));
  // Showing the last hidden item empties the list, and an empty list is stored as absent.
  s.SetActivityVisible("plugins", true);
  EXPECT_FALSE(s.Settings.ActivityBarHidden.has_value());

  // Presets say what is visible; the answer follows what is shown.
  EXPECT_EQ(s.ActiveActivityPreset(), "all");
  // A preset changes visibility only; the earlier move of documents to index 2 survives.
  s.ApplyActivityPreset("focused");
  EXPECT_EQ(s.ActiveActivityPreset(), "focused");
  EXPECT_EQ(s.ActivityOrderForSettings()[2], "documents") << "a preset keeps the order";
  // The active preset is recomputed from what is visible. Showing runDebug after "focused" matches
  // "standard", and adding notebook matches no preset, which gives "".
  s.SetActivityVisible("runDebug", true);
  EXPECT_EQ(s.ActiveActivityPreset(), "standard");
  s.SetActivityVisible("notebook", true);
  EXPECT_EQ(s.ActiveActivityPreset(), "");
  s.ApplyActivityPreset("nonsense");  // not a preset: nothing changes
  EXPECT_TRUE(s.ActivityVisible("notebook"));
  EXPECT_FALSE(s.ActivityVisible("documents"));
  // Hiding every item matches no preset either, so "" is returned.
  for (const auto& id : catalogue) s.SetActivityVisible(id, false);
  EXPECT_EQ(s.ActiveActivityPreset(), "");

  // The policy is trimmed and lowercased. Known values are kept; "pinned", the empty string and
  // anything else become "curated".
  for (auto [in, want_policy] : {std::pair{"  Collapsed ", "collapsed"}, std::pair{"all", "all"},
                                 std::pair{"pinned", "curated"}, std::pair{"", "curated"}}) {
    s.SetExtensionRailPolicy(in);
    EXPECT_EQ(s.Settings.ExtensionRailPolicy, want_policy) << in;
  }
  s.Settings.PinnedExtensionRailIDs = {"ext.a"};
  s.SetExtensionRailPolicy("all");
  // The reset clears order, hidden list, policy and pinned extension ids in one call.
  s.ResetActivityBarCustomization();
  EXPECT_EQ(s.ActivityOrderForSettings(), catalogue);
  EXPECT_FALSE(s.Settings.ActivityBarHidden.has_value());
  EXPECT_EQ(s.Settings.ExtensionRailPolicy, "curated");
  EXPECT_TRUE(s.Settings.PinnedExtensionRailIDs.empty());
  // An unknown id has no title of its own and is shown as itself.
  EXPECT_EQ(ActivityItemTitle("bogus"), "bogus");
}

TEST(Shortcuts, ConflictsCountEveryRowAndTheQueryFilters) {
  // The default table has exactly one shared binding, between closePane and closeSurface. The
  // SettingsView shortcut test relies on this pair.
  const std::vector<ShortcutRow> defaults = ShortcutRows(config::DefaultShortcuts());
  std::vector<std::string> conflicting;
  const auto counts = ShortcutBindingCounts(defaults);
  for (const auto& row : defaults) {
    // Counts are keyed by the lowercased binding. The defaults have no surrounding blanks, so this
    // lookup finds each row's key.
    if (counts.at(base::ToLowerASCII(row.Binding)) >= 2) conflicting.push_back(row.Action);
  }
  EXPECT_EQ(conflicting, (std::vector<std::string>{"closePane", "closeSurface"}));
  // Case and surrounding blanks do not make two bindings different; empty ones never conflict.
  const auto mixed = ShortcutBindingCounts({{"a", "Ctrl+S"}, {"b", " ctrl+s "}, {"c", ""}, {"d", " "}});
  EXPECT_EQ(mixed.at("ctrl+s"), 2);
  EXPECT_EQ(mixed.size(), 1u);
  const ShortcutRow row{"saveFile", "Ctrl+S"};
  // A match needs no query at all, or every word of the query found case-insensitively in the
  // action or the binding. "file ctrl" matches through "saveFile" and "Ctrl+S"; "open" matches
  // neither.
  for (auto [query, want] : {std::pair{"", true}, std::pair{"SAVE", true}, std::pair{"ctrl+s", true},
                             std::pair{"file ctrl", true}, std::pair{" save ", true}, std::pair{"open", false}}) {
    EXPECT_EQ(ShortcutMatches(row, query), want) << query;
  }
  State s = NewState();
  s.Shortcuts[0].Binding = "F9";
  // The export is a JSON object from action to binding, pretty-printed with two-space indent.
  ExportShortcuts(s);
  auto exported = nlohmann::json::parse(s.ShortcutExport);
  EXPECT_EQ(exported[s.Shortcuts[0].Action], "F9");
  EXPECT_NE(s.ShortcutExport.find("\n  \""), std::string::npos) << "indented by two spaces";
  // The reset restores both the stored map and the editable rows built from it.
  ResetShortcuts(s);
  EXPECT_EQ(s.Settings.Shortcuts, config::DefaultShortcuts());
  EXPECT_EQ(s.Shortcuts, ShortcutRows(config::DefaultShortcuts()));
}

TEST(Permissions, ActionsByStatusAndThisDesktopsProbes) {
  // The labels below are English, so the locale is fixed first.
  i18n::SetLocale("en");
  struct Case {
    const char* status;
    const char* label;
    const char* action;
  } cases[] = {
      {"granted", "Details · Camera", "inspect"},           {"needsRelaunch", "Relaunch · Camera", "relaunch"},
      {"notDetermined", "Grant · Camera", "grant"},         {"denied", "Open Settings · Camera", "openSettings"},
      {"manual", "Open Settings · Camera", "openSettings"}, {"bogus", "Open Settings · Camera", "openSettings"},
      {"unsupported", "Details · Camera", "inspect"}};
  for (const Case& c : cases) {
    // Only granted and unsupported lead to inspect, needsRelaunch to relaunch and notDetermined to
    // grant. Every other status goes to openSettings, including manual, denied and unknown text.
    // Labels have the form "<verb> · <title>".
    const auto [label, action] = PermissionAction({"camera", "Camera", "", "optional", c.status});
    EXPECT_EQ(label, c.label) << c.status;
    EXPECT_EQ(action, c.action) << c.status;
  }
  // An identifier the catalogue does not know shows the row's own texts.
  EXPECT_EQ(LocalizedPerm({"x-new", "Own title", "Own detail", "core", ""}),
            (std::pair<std::string, std::string>{"Own title", "Own detail"}));
  EXPECT_EQ(DefaultPermissions().size(), 11u);

  // These probes run against the test machine. The checks hold on any host: twelve distinct ids,
  // four core rows (pty, chromium, notifications, filesAndFolders), and statuses drawn from the
  // five the probes can return. needsRelaunch is never among them.
  const std::vector<PermissionItem> probed = ProbeOSPermissions();
  std::set<std::string> ids;
  int core = 0;
  for (const PermissionItem& p : probed) {
    ids.insert(p.ID);
    core += p.Tier == "core";
    EXPECT_TRUE(
        std::set<std::string>({"granted", "denied", "manual", "notDetermined", "unsupported"}).contains(p.Status))
        << p.ID << " " << p.Status;
    // Every probed id must have a translated title, not the raw key.
    EXPECT_NE(LocalizedPerm(p).first, "settings.perm." + p.ID + ".title") << p.ID;
  }
  EXPECT_EQ(ids.size(), probed.size());
  EXPECT_EQ(core, 4);
  auto status_of = [&](const std::string& id) {
    for (const PermissionItem& p : probed) {
      if (p.ID == id) return p.Status;
    }
    return std::string("<missing>");
  };
  // filesAndFolders is granted only when the user configuration folder can be created and written,
  // which the test environment allows.
  EXPECT_EQ(status_of("pty"), "granted") << "the tests run shells in a pseudo-terminal";
  EXPECT_EQ(status_of("filesAndFolders"), "granted");
  EXPECT_EQ(status_of("accessibility"), "unsupported");
}

// The window drawn headless; controls found through the automation registry.
class SettingsView : public kit::testing::KitTest {
 protected:
  // The window is 1100 by 800 in English. OnChange keeps a count and the encoded JSON of the last
  // draft, and OnSaveAPIKey records each provider and key pair. The first Draw fills the
  // automation registry, so the first Click can find its control.
  void SetUp() override {
    KitTest::SetUp();
    size_ = {1100, 800};
    i18n::SetLocale("en");
    state_ = NewState();
    state_.Locale = "en";
    cb_.OnChange = [this](const config::Settings& d) {
      ++changes_;
      saved_json_ = config::EncodeSettings(d);
    };
    cb_.OnSaveAPIKey = [this](const std::string& provider, const std::string& key) {
      saved_keys_.push_back({provider, key});
      return std::string();
    };
    Draw();
  }
  kit::FrameOutput Draw(std::vector<kit::InputEvent> events = {}) {
    // Each call renders one frame with the given input events, so registry contents always reflect
    // the last frame drawn.
    return Frame([&] { RenderSettings(ui_.get(), &state_, &cb_); }, std::move(events));
  }
  // A click takes four frames: move, press, release, then a quiet frame so changes made on release
  // show in the registry. CenterOf reads positions from the previous frame.
  void Click(std::string_view key) {
    kit::Vec2 p = CenterOf(key);
    Draw({kit::testing::MoveTo(p.x, p.y)});
    Draw({Down(p.x, p.y)});
    Draw({Up(p.x, p.y)});
    Draw();
  }
  // Typing first focuses the field by clicking it. The text then arrives in its own frame, and a
  // settle frame follows.
  void Type(std::string_view key, const std::string& text) {
    Click(key);
    Draw({TextIn(text)});
    Draw();
  }
  // Returns "<missing>" when the control was not drawn in the last frame.
  std::string ValueOf(std::string_view key) {
    const kit::AutomationEntry* e = ui_->FindAutomation(key);
    return e == nullptr ? std::string("<missing>") : e->value;
  }

  State state_;
  Callbacks cb_;
  int changes_ = 0;
  std::string saved_json_;
  std::vector<std::pair<std::string, std::string>> saved_keys_;
};

TEST_F(SettingsView, SearchFiltersTheNavigation) {
  EXPECT_TRUE(Has("settings.nav.app"));
  EXPECT_TRUE(Has("settings.nav.models"));
  // "endpoint" matches only the models section, so app and reset drop out of the sidebar.
  Type("settings.sidebar.search", "endpoint");
  EXPECT_TRUE(Has("settings.nav.models"));
  EXPECT_FALSE(Has("settings.nav.app"));
  EXPECT_FALSE(Has("settings.nav.reset"));
  Click("settings.nav.models");
  EXPECT_EQ(state_.Section, "models");
  EXPECT_TRUE(Has("settings.models.preset.openai"));
}

TEST_F(SettingsView, PageControlsEditTheDraftAndReportOnce) {
  // Each control edits the draft and is reported exactly once. The font button steps 13 to 14.
  Click("settings.app.palette.1");
  EXPECT_EQ(state_.Settings.Palette, "graphiteBlue");
  EXPECT_EQ(changes_, 1);
  Click("settings.app.uiFont.inc");
  EXPECT_EQ(state_.Settings.FontSize, 14);
  EXPECT_EQ(changes_, 2);
  Click("settings.app.reduceMotion");
  EXPECT_TRUE(state_.Settings.ReduceMotion);
  // The encoded draft the application receives already holds the new value.
  EXPECT_NE(saved_json_.find("\"reduceMotion\": true"), std::string::npos);
}

TEST_F(SettingsView, ResetAsksThenRestoresDefaults) {
  state_.Settings.Browser.LinkOpenMode = "external";
  // The link mode is changed behind the page, so ResetBound and a Draw let the page bind it before
  // the reset.
  state_.ResetBound();
  Draw();
  int resets = 0;
  cb_.OnReset = [&] { ++resets; };
  Click("settings.nav.reset");
  Click("settings.reset.open");
  // Opening the reset only shows a dialog. Button 1 confirms it, calls OnReset once and puts
  // defaults back ("builtin").
  ASSERT_TRUE(Has("settings.resetDialog.button.1"));
  Click("settings.resetDialog.button.1");
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(state_.Settings.Browser.LinkOpenMode, "builtin");
}

TEST_F(SettingsView, KeyIsMaskedAndStaysOutOfTheDraft) {
  Click("settings.nav.models");
  Click("settings.models.preset.openai");
  const std::string key = "sk-test-SECRET-4242";
  Type("settings.models.apiKey", key);
  EXPECT_EQ(state_.APIKey, key);
  std::string shown = ValueOf("settings.models.apiKey");
  // The field shows bullets, not the key, until the eye toggle is pressed.
  EXPECT_EQ(shown.find("SECRET"), std::string::npos) << shown;
  EXPECT_NE(shown.find("•"), std::string::npos);
  Click("settings.models.toggleKey");
  EXPECT_EQ(ValueOf("settings.models.apiKey"), key);
  Click("settings.models.saveKey");
  ASSERT_EQ(saved_keys_.size(), 1u);
  // Saving hands the chosen preset's provider id and the plain key to OnSaveAPIKey.
  EXPECT_EQ(saved_keys_[0], (std::pair<std::string, std::string>{"openai", key}));
  // Neither the reported draft nor the raw JSON carries the key.
  ASSERT_FALSE(saved_json_.empty());
  EXPECT_EQ(saved_json_.find("SECRET"), std::string::npos);
  EXPECT_EQ(config::EncodeSettings(state_.Settings).find("SECRET"), std::string::npos);
  SeedJSON(state_);
  EXPECT_EQ(state_.JSONDraft.find("SECRET"), std::string::npos);
}

TEST(SettingsKeyMask, EditsLandWhereTheCaretIs) {
  // UnmaskKey(mask, old, caret) rebuilds the key from the edited mask. Bullets before the caret
  // stand for old characters from the start, and bullets after it for old characters from the end.
  // Other text is what was typed. With old "abc": "••" and caret 1 keeps "a" and "c", so "b" is
  // gone; "•X••" at 2 gives "a" + "X" + "bc".
  const std::string b = "•";
  struct Case {
    std::string mask;
    size_t caret;
    std::string want;
  } cases[] = {
      {b + b + b + "d", 4, "abcd"},  // typed at the end
      {"x", 1, "x"},                 // everything replaced
      {"", 0, ""},                   // everything deleted
      {b + b, 1, "ac"},              // Backspace after the second character
      {b + b, 2, "ab"},              // Backspace at the end
      {b + b, 0, "bc"},              // Delete at the start
      {b + "X" + b + b, 2, "aXbc"},  // typed in the middle
      {b + "XY", 3, "aXY"},          // the tail replaced
      {b + b + b + b, 1, "abc"},     // a stray bullet typed is no character
  };
  // "••••" at caret 1 has more bullets than "abc" has characters. The extra bullet stands for
  // nothing, so the result is "abc".
  for (const auto& c : cases) EXPECT_EQ(UnmaskKey(c.mask, "abc", c.caret), c.want) << c.mask << " @" << c.caret;
  // Counting is by character, not by byte: the two bullets cover both characters of the old key
  // before "é" is added.
  EXPECT_EQ(UnmaskKey(b + b + "é", "日本", 3), "日本é") << "multi-byte characters stay whole";
}

TEST_F(SettingsView, FetchAsksTheEndpointAndChipsAddTheModel) {
  std::vector<std::tuple<std::string, std::string, std::string>> asked;
  // Records each fetch request as provider, base URL and key.
  cb_.OnFetchModels = [&](const std::string& provider, const std::string& base, const std::string& key) {
    asked.emplace_back(provider, base, key);
  };
  Click("settings.nav.models");
  Click("settings.models.preset.custom");
  Type("settings.models.baseURL.custom", "http://127.0.0.1:9000/v1");
  Type("settings.models.apiKey", "sk-fetch");
  Click("settings.models.fetch");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0],
            std::make_tuple(std::string("custom"), std::string("http://127.0.0.1:9000/v1"), std::string("sk-fetch")));
  // Fetching only asks; the fetched list is shown once the application fills FetchedModels.
  EXPECT_FALSE(Has("settings.models.fetchedBox"));

  // The application's answer: two models; a chip click adds one and makes it the default.
  state_.FetchedModels = {"m-one", "m-two"};
  Draw();
  ASSERT_TRUE(Has("settings.models.fetched.m-two"));
  // A chip click adds a custom model with the current provider and base URL, and makes it the
  // default model and provider.
  Click("settings.models.fetched.m-two");
  ASSERT_EQ(state_.Settings.Agent.CustomModels.size(), 1u);
  const auto& added = state_.Settings.Agent.CustomModels[0];
  EXPECT_EQ(added.Provider, "custom");
  EXPECT_EQ(added.ModelID, "m-two");
  EXPECT_EQ(added.BaseURL, "http://127.0.0.1:9000/v1");
  EXPECT_EQ(state_.Settings.Agent.DefaultModel, "m-two");
  EXPECT_EQ(state_.Settings.Agent.DefaultProvider, "custom");
  // Clearing empties the list, so the chips are gone in the next frame.
  Click("settings.models.clearFetched");
  EXPECT_TRUE(state_.FetchedModels.empty());
  EXPECT_FALSE(Has("settings.models.fetched.m-one"));
}

TEST_F(SettingsView, FetchIsRefusedForAnInsecureEndpoint) {
  int asked = 0;
  cb_.OnFetchModels = [&](const std::string&, const std::string&, const std::string&) { ++asked; };
  state_.Settings.Agent.DefaultProvider = "custom";
  // A URL stored without going through the field is checked again at fetch time.
  state_.Settings.Agent.OpenAIBaseURL = "http://models.example.com/v1";  // e.g. from the raw JSON page
  Draw();
  Click("settings.nav.models");
  Type("settings.models.apiKey", "sk-x");
  Click("settings.models.fetch");
  // Fetch is refused before the callback is called, and the page shows an error status.
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(state_.ModelStatusIsError);
}

TEST_F(SettingsView, PlainHttpEndpointIsRefused) {
  Click("settings.nav.models");
  Click("settings.models.preset.custom");
  const std::string before = state_.Settings.Agent.OpenAIBaseURL;
  // The typed URL is refused: an error appears and the stored base URL keeps its previous value.
  Type("settings.models.baseURL.custom", "http://models.example.com/v1");
  ASSERT_TRUE(Has("settings.models.baseURLError"));
  EXPECT_EQ(state_.Settings.Agent.OpenAIBaseURL, before);
  Type("settings.models.apiKey", "sk-x");
  // With a refused endpoint the key is not saved either, and an error and a note are shown.
  Click("settings.models.saveKey");
  EXPECT_TRUE(saved_keys_.empty());
  EXPECT_TRUE(state_.ModelStatusIsError);
  EXPECT_TRUE(Has("settings.models.note"));
}

TEST_F(SettingsView, ResetURLBringsBackThePresetEndpoint) {
  Click("settings.nav.models");
  Click("settings.models.preset.openai");
  const std::string preset = state_.Settings.Agent.OpenAIBaseURL;
  ASSERT_FALSE(preset.empty());
  // The reset button appears only once the URL differs from the preset's.
  EXPECT_FALSE(Has("settings.models.resetURL")) << "nothing to reset yet";
  Click("settings.models.baseURL.openai");
  // Ctrl+A selects the whole field, so the typed text replaces the preset rather than being
  // appended.
  Draw({kit::testing::KeyDown(kit::Key::kA, kit::kCtrl)});
  Draw({TextIn("https://proxy.example.com/v1")});
  Draw();
  EXPECT_EQ(state_.Settings.Agent.OpenAIBaseURL, "https://proxy.example.com/v1");
  Click("settings.models.resetURL");
  EXPECT_EQ(state_.Settings.Agent.OpenAIBaseURL, preset);
  // The reset updates both the stored URL and the visible field, and the button disappears again.
  EXPECT_EQ(ValueOf("settings.models.baseURL.openai"), preset);
  EXPECT_FALSE(Has("settings.models.resetURL"));
}

TEST_F(SettingsView, LoopbackHttpEndpointIsTaken) {
  Click("settings.nav.models");
  Click("settings.models.preset.custom");
  // A loopback http endpoint passes the check and is stored as typed.
  Type("settings.models.baseURL.custom", "http://127.0.0.1:9000/v1");
  EXPECT_FALSE(Has("settings.models.baseURLError"));
  EXPECT_EQ(state_.Settings.Agent.OpenAIBaseURL, "http://127.0.0.1:9000/v1");
}

TEST_F(SettingsView, RawJSONPageShowsWhereTheErrorIs) {
  int applied = 0;
  cb_.OnApplyJSON = [&](const config::Settings&) { ++applied; };
  Click("settings.nav.settingsJSON");
  // Opening the page seeds the draft from the current settings.
  EXPECT_NE(state_.JSONDraft.find("\"palette\""), std::string::npos);
  state_.JSONDraft = "{\n  \"palette\": \"graphiteBlue\",\n  oops\n}";
  Click("settings.json.apply");
  ASSERT_TRUE(Has("settings.json.error"));
  EXPECT_NE(state_.JSONError.find("line 3"), std::string::npos) << state_.JSONError;
  EXPECT_EQ(applied, 0);
  // The failed apply leaves the default palette in place.
  EXPECT_EQ(state_.Settings.Palette, "monochrome");
  // The draft is still dirty and invalid, so leaving opens the leave dialog and the section stays.
  Click("settings.nav.app");  // unsaved, invalid text: asks first
  EXPECT_EQ(state_.Section, "settingsJSON");
  EXPECT_TRUE(Has("settings.leaveDialog.button.1"));
}

TEST_F(SettingsView, SidebarPageMovesHidesAndAppliesPresets) {
  Click("settings.nav.sidebar");
  // One click on the git toggle turns ShowGitBranch off.
  Click("settings.sidebar.git");
  EXPECT_FALSE(state_.Settings.Sidebar.ShowGitBranch);
  Click("settings.sidebar.host.remote");
  EXPECT_EQ(state_.Settings.Sidebar.HostScope, "remote");
  // Moving documents down swaps it with its neighbour, the same as MoveActivity.
  Click("settings-activity-documents.down");
  EXPECT_EQ(state_.ActivityOrderForSettings()[2], "documents");
  const kit::AutomationEntry* toggle = ui_->FindAutomation("settings-activity-files.toggle");
  ASSERT_NE(toggle, nullptr);
  // The toggle label names the action the click will take: hiding a visible item, showing a hidden
  // one.
  EXPECT_EQ(toggle->label, "Hide · Explorer");
  Click("settings-activity-files.toggle");
  EXPECT_FALSE(state_.ActivityVisible("files"));
  EXPECT_EQ(ui_->FindAutomation("settings-activity-files.toggle")->label, "Show · Explorer");
  Click("settings-activity-files.toggle");
  EXPECT_TRUE(state_.ActivityVisible("files"));
  Click("settings.sidebar.preset.focused");
  EXPECT_EQ(state_.ActiveActivityPreset(), "focused");
  EXPECT_FALSE(state_.ActivityVisible("documents"));
  Click("settings.sidebar.policy.collapsed");
  EXPECT_EQ(state_.Settings.ExtensionRailPolicy, "collapsed");
  // The reset brings back the "all" preset and catalogue order, undoing both the move and the
  // preset.
  Click("settings.sidebar.resetActivity");
  EXPECT_EQ(state_.ActiveActivityPreset(), "all");
  EXPECT_EQ(state_.ActivityOrderForSettings()[1], "documents");
  // The draft reached the application.
  const auto saved = nlohmann::json::parse(saved_json_);
  EXPECT_EQ(saved["sidebar"]["hostScope"], "remote");
  // After the reset, the saved JSON has no hidden list, or a null one.
  EXPECT_FALSE(saved.contains("activityBarHidden") && !saved["activityBarHidden"].is_null());
}

TEST_F(SettingsView, ShortcutsPageShowsConflictsFiltersAndRebinds) {
  // Conflict markers come from the default pair that shares a binding.
  Click("settings.nav.shortcuts");
  EXPECT_TRUE(Has("shortcut-conflict:closePane"));
  EXPECT_TRUE(Has("shortcut-conflict:closeSurface"));
  EXPECT_FALSE(Has("shortcut-conflict:saveFile"));
  // A query hiding one of the two still leaves the other's conflict.
  Type("settings.shortcuts.search", "pane");
  EXPECT_TRUE(Has("shortcut-conflict:closePane"));
  EXPECT_FALSE(Has("shortcut:closeSurface"));
  EXPECT_FALSE(Has("shortcut:saveFile"));
  Click("settings.shortcuts.search");
  // Ctrl+A then Backspace empties the search, so every row shows again.
  Draw({kit::testing::KeyDown(kit::Key::kA, kit::kCtrl)});
  Draw({kit::testing::KeyDown(kit::Key::kBackspace)});
  Draw();
  ASSERT_TRUE(Has("shortcut:saveFile"));
  // Rebinding closeSurface ends the conflict from the next frame on, and reaches the draft.
  Click("shortcut:closeSurface");
  Draw({kit::testing::KeyDown(kit::Key::kA, kit::kCtrl)});
  Draw({TextIn("Ctrl+Shift+W")});
  // Conflict state comes from the previous frame, so a second settle frame is needed before the
  // marker goes.
  Draw();
  Draw();
  EXPECT_EQ(state_.Settings.Shortcuts.at("closeSurface"), "Ctrl+Shift+W");
  EXPECT_FALSE(Has("shortcut-conflict:closePane"));
  EXPECT_NE(saved_json_.find("Ctrl+Shift+W"), std::string::npos);
  // Junk is refused: the row says so and the stored binding stays; a fixed text goes in.
  const std::string save_before = state_.Settings.Shortcuts.at("saveFile");
  // Three bindings are refused: an unknown key name, a trailing '+' and an unknown modifier. Each
  // shows "Not a shortcut", and neither the stored binding nor the reported JSON changes.
  for (const char* junk : {"Ctrl+Nope", "Ctrl+", "Nope+S"}) {
    Click("shortcut:saveFile");
    Draw({kit::testing::KeyDown(kit::Key::kA, kit::kCtrl)});
    Draw({TextIn(junk)});
    Draw();
    Draw();
    ASSERT_TRUE(Has("shortcut-invalid:saveFile")) << junk;
    EXPECT_EQ(ui_->FindAutomation("shortcut-invalid:saveFile")->label, "Not a shortcut");
    EXPECT_EQ(state_.Settings.Shortcuts.at("saveFile"), save_before) << junk;
    EXPECT_EQ(saved_json_.find("\"" + std::string(junk) + "\""), std::string::npos) << junk;
  }
  Click("shortcut:saveFile");
  Draw({kit::testing::KeyDown(kit::Key::kA, kit::kCtrl)});
  // A valid binding clears the invalid marker and is stored.
  Draw({TextIn("Ctrl+Alt+S")});
  Draw();
  Draw();
  EXPECT_FALSE(Has("shortcut-invalid:saveFile"));
  EXPECT_EQ(state_.Settings.Shortcuts.at("saveFile"), "Ctrl+Alt+S");
  EXPECT_FALSE(Has("settings.shortcuts.exported"));
  Click("settings.shortcuts.export");
  ASSERT_TRUE(Has("settings.shortcuts.exported"));
  EXPECT_NE(state_.ShortcutExport.find("\"closeSurface\": \"Ctrl+Shift+W\""), std::string::npos);
  // The reset brings back closeSurface's default, which it shares with closePane, so the conflict
  // returns.
  Click("settings.shortcuts.reset");
  EXPECT_EQ(state_.Settings.Shortcuts.at("closeSurface"), "Ctrl+W");
  EXPECT_TRUE(Has("shortcut-conflict:closePane"));
}

TEST_F(SettingsView, PermissionsPageCountsCoreRowsAndHandsOverActions) {
  std::vector<std::pair<std::string, std::string>> asked;
  cb_.OnPermission = [&](const std::string& id, const std::string& action) { asked.emplace_back(id, action); };
  // Core rows are those whose tier is exactly "core", so "Core" counts as optional. Among the
  // three core rows, granted and needsRelaunch both count as granted, which gives 2 / 3.
  // notDetermined keeps the summary incomplete.
  state_.Permissions = {{"pty", "Pseudo-terminal", "", "core", "granted"},
                        {"chromium", "Chromium", "", "core", "notDetermined"},
                        {"notifications", "Notifications", "", "core", "needsRelaunch"},
                        {"x-odd", "Odd", "Odd detail", "Core", "weird"},
                        {"accessibility", "Accessibility", "", "optional", "unsupported"}};
  Click("settings.nav.permissions");
  EXPECT_EQ(ui_->FindAutomation("settings.permissions.count")->label, "Essential permissions: 2 / 3 granted");
  EXPECT_EQ(ui_->FindAutomation("settings.permissions.summary")->label, "Core permissions incomplete");
  // A tier of another case is optional: hidden until the section opens.
  EXPECT_FALSE(Has("perm:x-odd"));
  Click("perm-action:chromium");
  // An action click records "id:action" in LastPermission and passes the pair to OnPermission.
  EXPECT_EQ(state_.LastPermission, "chromium:grant");
  Click("settings.permissions.optional");
  ASSERT_TRUE(Has("perm:x-odd"));
  // An unknown status gets the "Not set" label and the openSettings action; unsupported shows "Not
  // on Linux".
  EXPECT_EQ(ui_->FindAutomation("perm-status:x-odd")->label, "Not set");
  EXPECT_EQ(ui_->FindAutomation("perm-action:x-odd")->label, "Open Settings · Odd");
  EXPECT_EQ(ui_->FindAutomation("perm-status:accessibility")->label, "Not on Linux");
  Click("perm-action:x-odd");
  EXPECT_EQ(asked,
            (std::vector<std::pair<std::string, std::string>>{{"chromium", "grant"}, {"x-odd", "openSettings"}}));
  // Two core rows, both counted as granted, make the summary ready.
  state_.Permissions = {{"pty", "", "", "core", "granted"}, {"chromium", "", "", "core", "needsRelaunch"}};
  Draw();
  EXPECT_EQ(ui_->FindAutomation("settings.permissions.summary")->label, "Core permissions ready");
  // With no rows the count is 0 / 0, and the summary still reads incomplete: ready needs at least
  // one core row.
  state_.Permissions.clear();
  Draw();
  EXPECT_EQ(ui_->FindAutomation("settings.permissions.count")->label, "Essential permissions: 0 / 0 granted");
  EXPECT_EQ(ui_->FindAutomation("settings.permissions.summary")->label, "Core permissions incomplete");
}

TEST_F(SettingsView, AssociationsSortOnceWrittenAndBackupHandsOver) {
  Click("settings.nav.fileAssociations");
  std::vector<std::string> order;
  for (const Association& a : state_.Associations) order.push_back(a.Ext);
  // The built-in rows are sorted by extension.
  EXPECT_EQ(order, (std::vector<std::string>{".go", ".json", ".md", ".png"}));
  // The desktop integration hears of each change; its refusal is shown.
  std::vector<std::pair<std::string, std::string>> told;
  // A non-empty return from OnAssociation is shown as the note. An empty return gives a note that
  // depends on the choice.
  cb_.OnAssociation = [&](const std::string& ext, const std::string& with) {
    told.emplace_back(ext, with);
    return std::string(with == "kolu" ? "xdg-mime: no desktop entry" : "");
  };
  // Clicking a row opens its choices; the second click picks one by key.
  Click("assoc:.md");
  Click("assoc:.md.System");
  EXPECT_EQ(state_.Settings.FileAssociations.at(".md"), "System");
  EXPECT_EQ(ui_->FindAutomation("settings.assoc.note")->label,
            "The desktop's default program opens .md files; kolu changes nothing");
  Click("assoc:.md");
  Click("assoc:.md.kolu");
  EXPECT_EQ(ui_->FindAutomation("settings.assoc.note")->label, "xdg-mime: no desktop entry");
  cb_.OnAssociation = [&](const std::string& ext, const std::string& with) {
    told.emplace_back(ext, with);
    return std::string();
  };
  Click("assoc:.png");
  Click("assoc:.png.kolu");
  EXPECT_EQ(ui_->FindAutomation("settings.assoc.note")->label,
            "kolu is offered under \"Open with\" for .png files; the default program stays as it is");
  // The callback is called for each choice, in order.
  EXPECT_EQ(told,
            (std::vector<std::pair<std::string, std::string>>{{".md", "System"}, {".md", "kolu"}, {".png", "kolu"}}));
  Click("assoc:.md");
  Click("assoc:.md.System");
  EXPECT_NE(saved_json_.find("\".md\": \"System\""), std::string::npos);

  // A window opened again on settings that never stored them shows the built-in rows.
  state_.Settings.FileAssociations.clear();
  state_.ResetBound();
  Draw();
  EXPECT_EQ(state_.Associations.size(), 4u);

  Click("settings.nav.backup");
  // With no OnBackup set the page still records the note. Once OnBackup is set, each click calls
  // it.
  Click("settings.backup.now");
  EXPECT_EQ(ui_->FindAutomation("settings.backup.noteText")->label, "Backup snapshot recorded");
  int backups = 0;
  cb_.OnBackup = [&] { ++backups; };
  Click("settings.backup.now");
  EXPECT_EQ(backups, 1);
}

TEST(SettingsCountText, EnglishHasASingularChineseDoesNot) {
  // English uses the singular at 1 and the plural at 0 and above. The Chinese and Japanese texts
  // have one form for every count.
  RegisterTexts();
  const struct {
    const char* locale;
    const char* key;
    size_t n;
    const char* want;
  } cases[] = {
      {"en", "settings.models.countBadge", 1, "1 model"},
      {"en", "settings.models.countBadge", 0, "0 models"},
      {"en", "settings.models.countBadge", 2, "2 models"},
      {"en", "settings.models.fetched", 1, "Fetched 1 model"},
      {"en", "settings.models.fetched", 12, "Fetched 12 models"},
      {"en", "settings.models.fetchedTitle", 1, "Discovered 1 model from endpoint (click to add & activate)"},
      {"zh-Hans", "settings.models.countBadge", 1, "1 个模型"},
      {"zh-Hans", "settings.models.countBadge", 3, "3 个模型"},
      {"zh-Hant", "settings.models.fetched", 1, "已取得 1 個模型"},
      {"ja", "settings.models.fetchedTitle", 1, "エンドポイントで 1 個のモデルを検出（クリックで追加して有効化）"},
  };
  for (const auto& c : cases) {
    i18n::SetLocale(c.locale);
    EXPECT_EQ(CountText(c.key, c.n), c.want) << c.locale << " " << c.key << " " << c.n;
  }
  // The locale is set back to English so later tests see the default.
  i18n::SetLocale("en");
}

}  // namespace
}  // namespace kolu::ui::settings
