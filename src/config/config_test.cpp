/*
 * Tests for the settings layer: per-field normalisation, JSON decoding and encoding against
 * defaults and a golden file, and the file-backed store. Store tests cover creation, the size cap,
 * bad files, writes, failed saves, imports, copies and concurrent updates. Also tested are the
 * project overlay, the data folder chosen from the environment, and the cached system dark-mode
 * probe. TempDir gives each store test its own folder under /tmp, removed afterwards, and
 * ScopedEnv sets an environment variable for one scope and then restores it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "config/settings.h"
#include "config/store.h"

namespace kolu::config {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Parent folders are created first so nested paths under the temp folder work. Binary mode writes
// bytes such as a byte-order mark unchanged.
void WriteRaw(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Sets an environment variable for one scope and restores the old value.
class ScopedEnv {
 public:
  // Only the pointer to the name is stored, so it must outlive the object; the tests pass
  // literals. The old value is captured before the change, and a null value unsets the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was absent before is unset again rather than left empty.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the X's in place, so tmpl then holds the created folder's path.
    char tmpl[] = "/tmp/kolu-config-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (fs::path(dir_) / name).string(); }
  std::string dir_;
};

// Takes a copy, so the caller's record is left untouched.
Settings Normalized(Settings s) {
  NormalizeSettings(s);
  return s;
}

TEST(Normalize, TextRules) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Appearance is trimmed and lowercased; unknown values such as "auto", and empty, become "dark".
  const Case appearance[] = {{" Light ", "light"}, {"auto", "dark"}, {"SYSTEM", "system"}, {"", "dark"}};
  for (const auto& c : appearance) {
    Settings s = Defaults();
    s.Appearance = c.in;
    EXPECT_EQ(Normalized(s).Appearance, c.want) << c.in;
  }
  // Palette names match in any case and come back camel-cased; unknown names fall back to
  // "monochrome".
  const Case palette[] = {{"GRAPHITEBLUE", "graphiteBlue"},
                          {" brandcyan", "brandCyan"},
                          {"blue", "monochrome"},
                          {"cyan", "monochrome"},
                          {"Monochrome", "monochrome"}};
  for (const auto& c : palette) {
    Settings s = Defaults();
    s.Palette = c.in;
    EXPECT_EQ(Normalized(s).Palette, c.want) << c.in;
  }
  // Blank and unknown locales become "zh-Hans"; "en_US" maps to "en" and "zh-TW" to "zh-Hant". A
  // padded " en " comes back exactly as given, so locale values are not trimmed the way appearance
  // is.
  const Case locale[] = {{"", "zh-Hans"},  {"  ", "zh-Hans"},    {"en_US", "en"}, {"fr", "zh-Hans"},
                         {" en ", " en "}, {"zh-TW", "zh-Hant"}, {"ja", "ja"}};
  for (const auto& c : locale) {
    Settings s = Defaults();
    s.Locale = c.in;
    EXPECT_EQ(Normalized(s).Locale, c.want) << "[" << c.in << "]";
  }
  // Host scope is trimmed and lowercased, and anything unknown or empty becomes "all". The rail
  // policy likewise falls back to "curated".
  const Case scope[] = {{" Remote ", "remote"}, {"local", "local"}, {"", "all"}, {"both", "all"}};
  for (const auto& c : scope) {
    Settings s = Defaults();
    s.Sidebar.HostScope = c.in;
    EXPECT_EQ(Normalized(s).Sidebar.HostScope, c.want) << c.in;
  }
  const Case rail[] = {{"ALL", "all"}, {"collapsed", "collapsed"}, {"", "curated"}, {"other", "curated"}};
  for (const auto& c : rail) {
    Settings s = Defaults();
    s.ExtensionRailPolicy = c.in;
    EXPECT_EQ(Normalized(s).ExtensionRailPolicy, c.want) << c.in;
  }
}

TEST(Normalize, NumberRules) {
  struct IntCase {
    int64_t in;
    int64_t want;
  };
  // Tab sizes at or below zero become 4, and values above 16 are clamped to 16.
  for (auto c : {IntCase{0, 4}, IntCase{-1, 4}, IntCase{1, 1}, IntCase{16, 16}, IntCase{17, 16}, IntCase{40, 16}}) {
    Settings s = Defaults();
    s.Editor.TabSize = c.in;
    EXPECT_EQ(Normalized(s).Editor.TabSize, c.want) << c.in;
  }
  // An auto-save delay under 100 resets to 1000 instead of clamping to 100, while one over 60000
  // is clamped to 60000.
  for (auto c :
       {IntCase{99, 1000}, IntCase{0, 1000}, IntCase{100, 100}, IntCase{60000, 60000}, IntCase{60001, 60000}}) {
    Settings s = Defaults();
    s.Editor.AutoSaveDelayMs = c.in;
    EXPECT_EQ(Normalized(s).Editor.AutoSaveDelayMs, c.want) << c.in;
  }
  // Zero checkpoints become 32, and large counts such as 5000 are kept.
  for (auto c : {IntCase{0, 32}, IntCase{1, 1}, IntCase{5000, 5000}}) {
    Settings s = Defaults();
    s.Agent.MaxCheckpoints = c.in;
    EXPECT_EQ(Normalized(s).Agent.MaxCheckpoints, c.want);
  }
  for (auto c : {IntCase{0, 60}, IntCase{-5, 60}, IntCase{5, 5}}) {
    Settings s = Defaults();
    s.Automation.PollIntervalSec = c.in;
    EXPECT_EQ(Normalized(s).Automation.PollIntervalSec, c.want);
  }
  // Zero, negative, NaN and infinite sizes fall back to 13 and 380. A large terminal font size
  // such as 200 is kept, so there is no upper bound.
  for (float bad : {0.0f, -3.0f, NAN, INFINITY}) {
    Settings s = Defaults();
    s.FontSize = bad;
    s.Sidebar.AgentChatWidth = bad;
    Settings n = Normalized(s);
    EXPECT_EQ(n.FontSize, 13.0f);
    EXPECT_EQ(n.Sidebar.AgentChatWidth, 380.0f);
  }
  Settings big = Defaults();
  big.TerminalFontSize = 200;
  EXPECT_EQ(Normalized(big).TerminalFontSize, 200.0f);
}

TEST(Normalize, PinnedIdsAndIdempotence) {
  Settings s = Defaults();
  // Pinned IDs are trimmed and lowercased, blanks are dropped, and duplicates after that are
  // removed in first-seen order.
  s.PinnedExtensionRailIDs = {" A ", "a", "", "b"};
  EXPECT_EQ(Normalized(s).PinnedExtensionRailIDs, (std::vector<std::string>{"a", "b"}));
  s.PinnedExtensionRailIDs = {"  "};
  EXPECT_TRUE(Normalized(s).PinnedExtensionRailIDs.empty());

  Settings odd = Defaults();
  odd.Appearance = " Light ";
  odd.Locale = "en_US";
  odd.Editor.TabSize = 17;
  odd.FontSize = -1;
  Settings once = Normalized(odd);
  // Normalising twice must give the same record, and the defaults must already be normal.
  EXPECT_EQ(Normalized(once), once);
  EXPECT_EQ(Normalized(Defaults()), Defaults());
}

TEST(Settings, PresetsTelemetryAndShortcuts) {
  // Preset names are trimmed and matched in any case; an unknown name gives an empty list.
  EXPECT_EQ(
      ActivityBarPresetItems(" Standard "),
      (std::vector<std::string>{"workspaces", "files", "sourceControl", "runDebug", "remote", "agentChat", "plugins"}));
  EXPECT_EQ(ActivityBarPresetItems("focused").size(), 6u);
  auto all = ActivityBarPresetItems("ALL");
  ASSERT_EQ(all.size(), 12u);
  EXPECT_EQ(all.front(), "files");
  EXPECT_TRUE(ActivityBarPresetItems("mine").empty());

  Settings s = Defaults();
  // The fake lookup returns "" for any variable it does not hold. Passing nullptr instead is also
  // accepted.
  auto env = [](std::map<std::string, std::string> vars) {
    return [vars](std::string_view name) {
      auto it = vars.find(std::string(name));
      return it == vars.end() ? std::string() : it->second;
    };
  };
  EXPECT_TRUE(TelemetryEnabled(s, env({})));
  EXPECT_TRUE(TelemetryEnabled(s, nullptr));
  s.SendAnonymousTelemetry = true;
  // Either tag variable or the test-harness variable turns telemetry off even when the setting is
  // on. Clearing the setting turns it off with no variables set.
  EXPECT_FALSE(TelemetryEnabled(s, env({{"KOLU_TAG", "x"}})));
  EXPECT_FALSE(TelemetryEnabled(s, env({{"KVT_TAG", "y"}})));
  EXPECT_FALSE(TelemetryEnabled(s, env({{std::string(kTestHarnessEnv), "1"}})));
  s.SendAnonymousTelemetry = false;
  EXPECT_FALSE(TelemetryEnabled(s, env({})));

  auto shortcuts = DefaultShortcuts();
  EXPECT_EQ(shortcuts.size(), 19u);
  std::set<std::string> chords;
  for (const auto& [a, c] : shortcuts) chords.insert(c);
  // 19 actions but 18 distinct chords, so two default actions share one chord.
  EXPECT_EQ(chords.size(), 18u);
}

TEST(Decode, MergesOverDefaults) {
  // "{}" decodes to the normalised defaults.
  auto empty = DecodeSettings("{}");
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(*empty, Normalized(Defaults()));

  // Present members override the defaults and unknown members are ignored. The shortcut map is
  // merged key by key, so all 19 shortcuts remain.
  auto partial = DecodeSettings(R"({"appearance":"light","editor":{"tabSize":8},"shortcuts":{"saveFile":"Ctrl+Alt+S"},
    "unknownMember":[1,2],"browser":{"httpAllowlist":["a.example"]}})");
  ASSERT_TRUE(partial) << partial.error().Message();
  Settings want = Defaults();
  want.Appearance = "light";
  want.Editor.TabSize = 8;
  want.Shortcuts["saveFile"] = "Ctrl+Alt+S";
  want.Browser.HTTPAllowlist = {"a.example"};
  EXPECT_EQ(*partial, want);
  EXPECT_EQ(partial->Shortcuts.size(), 19u);

  // A null shortcut map falls back to the defaults. A null activity bar order leaves the optional
  // empty, and encoding writes it back as null.
  auto null_map = DecodeSettings(R"({"shortcuts":null,"activityBarOrder":null})");
  ASSERT_TRUE(null_map);
  EXPECT_EQ(null_map->Shortcuts, DefaultShortcuts());
  EXPECT_FALSE(null_map->ActivityBarOrder.has_value());
  EXPECT_NE(EncodeSettings(*null_map).find("\"activityBarOrder\": null"), std::string::npos);
}

TEST(Decode, RefusesDeepNestingWithAnError) {
  // A hand-edited or hostile file must be refused, not overflow the stack.
  const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto r = DecodeSettings(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("nesting deeper than"), std::string::npos) << r.error().Message();
}

TEST(Decode, RefusesNonObjectsAndBadMembers) {
  // Empty and blank text get the same not-an-object message as arrays, strings, null and numbers.
  const char* not_object[] = {"", "   ", "[1]", "\"x\"", "null", "42"};
  for (const char* text : not_object) {
    auto r = DecodeSettings(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Message(), "config payload must be a JSON object") << text;
  }
  // A truncated document is refused, as are a string, a bool or a fraction where an integer or
  // float belongs, an array for an object, a number in the shortcut map and a string for a list.
  const char* bad[] = {R"({"appearance":)",
                       R"({"editor":{"tabSize":"4"}})",
                       R"({"fontSize":true})",
                       R"({"editor":{"tabSize":4.5}})",
                       R"({"sidebar":[]})",
                       R"({"shortcuts":{"a":1}})",
                       R"({"pinnedExtensionRailIds":"a"})"};
  for (const char* text : bad) EXPECT_FALSE(DecodeSettings(text)) << text;
  // A byte-order mark and blanks before "{" are fine.
  EXPECT_TRUE(DecodeSettings("\xEF\xBB\xBF \n\t{\"appearance\":\"light\"}"));
}

TEST(Encode, DefaultsMatchGoldenFile) {
  // KOLU_SOURCE_DIR must be defined by the test build. The encoding is compared byte for byte,
  // then decoded back.
  std::string golden = ReadFile(std::string(KOLU_SOURCE_DIR) + "/src/config/testdata/settings_defaults.json");
  EXPECT_EQ(EncodeSettings(Normalized(Defaults())), golden);
  auto back = DecodeSettings(golden);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Normalized(Defaults()));
}

// Optional members are written only when set. An empty hidden list is written as [], unlike an
// unset one. The float 13.3 prints as 13.3, and the whole record must survive a round trip.
TEST(Encode, OptionalMembersAppearWhenSet) {
  Settings s = Defaults();
  s.SendAnonymousTelemetry = false;
  s.FileAssociations = {{".md", "kolu"}};
  s.HostFSPolicy = "read";
  s.PinnedExtensionRailIDs = {"git"};
  s.Agent.CustomModels = {CustomModelConfig{"openai", "gpt-x", "", "", true}};
  s.ActivityBarHidden = std::vector<std::string>{};
  s.FontSize = 13.3f;
  std::string text = EncodeSettings(s);
  for (const char* want :
       {"\"sendAnonymousTelemetry\": false", "\"fileAssociations\": {\n    \".md\": \"kolu\"",
        "\"hostFSPolicy\": \"read\"", "\"pinnedExtensionRailIds\": [\n    \"git\"",
        "\"modelId\": \"gpt-x\",\n        \"enabled\": true", "\"activityBarHidden\": []", "\"fontSize\": 13.3,"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  auto back = DecodeSettings(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

class StoreTest : public TempDir {};

TEST_F(StoreTest, MissingFileKeepsDefaultsAndWritesNothing) {
  // Creating a store on a missing file reports the joined path and the defaults, and creates no
  // file. An explicit Load of that missing file, however, fails with ENOENT.
  auto store = NewStore(Path("data/nested"));
  ASSERT_TRUE(store) << store.error().Message();
  EXPECT_EQ((*store)->Path(), Path("data/nested/settings.json"));
  EXPECT_EQ((*store)->Get(), Normalized(Defaults()));
  EXPECT_FALSE(fs::exists((*store)->Path()));
  auto reload = (*store)->Load();
  ASSERT_FALSE(reload);
  EXPECT_EQ(reload.error().SysErrno(), ENOENT);
}

TEST_F(StoreTest, SizeCapAtFourMebibytes) {
  const std::string head = "{\"appearance\":\"light\"";
  // The 21-byte head plus 4194282 spaces plus "}" makes exactly 4194304 bytes, which is accepted.
  // One more space is refused, both when read from a file and when imported, with different
  // messages.
  std::string exact = head + std::string(kMaxConfigBytes - head.size() - 1, ' ') + "}";
  ASSERT_EQ(exact.size(), 4194304u);
  WriteRaw(Path("ok/settings.json"), exact);
  auto ok = NewStore(Path("ok"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ((*ok)->Get().Appearance, "light");

  WriteRaw(Path("big/settings.json"), exact + " ");
  auto big = NewStore(Path("big"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "config file \"" + Path("big/settings.json") + "\" exceeds 4194304 bytes");

  auto imported = (*ok)->ImportJSON(exact + " ");
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().Message(), "config payload exceeds 4194304 bytes");
  EXPECT_TRUE((*ok)->ImportJSON(exact));
}

TEST_F(StoreTest, BadFilesMakeNewStoreFail) {
  struct Case {
    const char* name;
    std::string content;
    std::string want_message;  // empty: any decoder error
  };
  // An empty want_message means only the prefix and the error kind are checked.
  const Case cases[] = {
      {"array", "[{\"appearance\":\"light\"}]", "config payload must be a JSON object"},
      {"syntax", "{\"appearance\": ", ""},
      {"wrongtype", "{\"editor\": {\"tabSize\": \"wide\"}}", ""},
  };
  for (const auto& c : cases) {
    const std::string file = Path(std::string(c.name) + "/settings.json");
    WriteRaw(file, c.content);
    auto store = NewStore(Path(c.name));
    ASSERT_FALSE(store) << c.name;
    // The message names the file, so the user knows which one to mend.
    const std::string prefix = "settings file \"" + file + "\": ";
    EXPECT_TRUE(store.error().Message().starts_with(prefix)) << store.error().Message();
    // Either kind is accepted, since a non-object and a syntax or type error may be classed
    // differently.
    EXPECT_TRUE(store.error().Is(base::kInvalidArgument) || store.error().Is(base::kCorrupt)) << c.name;
    if (!c.want_message.empty()) {
      EXPECT_EQ(store.error().Message(), prefix + c.want_message) << c.name;
    }
  }
  // A file with nothing in it reads as a missing one, and is left as it is.
  for (const char* empty : {"", " \n ", "\xEF\xBB\xBF"}) {
    WriteRaw(Path("empty/settings.json"), empty);
    auto store = NewStore(Path("empty"));
    ASSERT_TRUE(store) << store.error().Message();
    EXPECT_EQ((*store)->Get(), Normalized(Defaults()));
  }
  // A byte-order mark and spaces may come before the object, and the value is normalised on load.
  WriteRaw(Path("bom/settings.json"), "\xEF\xBB\xBF  {\"palette\":\"brandcyan\"}");
  auto bom = NewStore(Path("bom"));
  ASSERT_TRUE(bom) << bom.error().Message();
  EXPECT_EQ((*bom)->Get().Palette, "brandCyan");

  // A regular file where the data folder should be makes NewStore fail.
  WriteRaw(Path("afile"), "x");
  EXPECT_FALSE(NewStore(Path("afile")));
}

// An empty profile starts the login shell; files that name a Windows shell get that default.
TEST_F(StoreTest, ShellProfileDefaultsToTheLoginShell) {
  // "cmd" and "PowerShell" (trimmed, any case) map to the empty login-shell profile, while "pwsh"
  // and "zsh" are kept.
  EXPECT_EQ(Defaults().TerminalShellProfile, "");
  const struct {
    const char* name;
    std::string file;
    std::string want;
  } cases[] = {
      {"absent", "{}", ""},
      {"cmd", R"({"terminalShellProfile":"cmd"})", ""},
      {"powershell", R"({"terminalShellProfile":" PowerShell "})", ""},
      {"chosen", R"({"terminalShellProfile":"zsh"})", "zsh"},
      {"pwsh", R"({"terminalShellProfile":"pwsh"})", "pwsh"},
  };
  for (const auto& c : cases) {
    WriteRaw(Path(std::string(c.name) + "/settings.json"), c.file);
    auto store = NewStore(Path(c.name));
    ASSERT_TRUE(store) << c.name << ": " << store.error().Message();
    EXPECT_EQ((*store)->Get().TerminalShellProfile, c.want) << c.name;
  }
  // The old value is not written back.
  auto store = NewStore(Path("cmd"));
  ASSERT_TRUE(store);
  // A no-op Update still rewrites the file, and the mapped value "cmd" does not reappear in it.
  ASSERT_TRUE((*store)->Update([](Settings&) {}));
  EXPECT_EQ(ReadFile(Path("cmd/settings.json")).find("\"cmd\""), std::string::npos);
}

TEST_F(StoreTest, UpdateNormalisesAndWritesWholeDocument) {
  WriteRaw(Path("settings.json"), "{\"appearance\":\"light\"}");
  auto store = NewStore(dir_);
  ASSERT_TRUE(store);
  // Normalisation runs after the mutator, so 40 is stored as 16.
  ASSERT_TRUE((*store)->Update([](Settings& s) { s.Editor.TabSize = 40; }));
  EXPECT_EQ((*store)->Get().Editor.TabSize, 16);
  // The file holds the whole document, defaults included, starts with a version member, ends at
  // "}" with no trailing newline, and matches ExportJSON.
  std::string file = ReadFile(Path("settings.json"));
  EXPECT_NE(file.find("\"tabSize\": 16"), std::string::npos);
  EXPECT_NE(file.find("\"appearance\": \"light\""), std::string::npos);
  EXPECT_NE(file.find("\"notifications\": {"), std::string::npos);
  EXPECT_EQ(file.rfind("{\n  \"version\": \"5.7.26\",", 0), 0u);
  EXPECT_EQ(file.back(), '}');
  EXPECT_EQ(file, *(*store)->ExportJSON());
  struct stat st {};
  ASSERT_EQ(::stat(Path("settings.json").c_str(), &st), 0);
  // Only the owner may read or write the settings file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The file reads back to the same record.
  auto again = NewStore(dir_);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Get(), (*store)->Get());

  ASSERT_TRUE((*store)->Reset());
  EXPECT_EQ((*store)->Get(), Normalized(Defaults()));
  EXPECT_EQ(ReadFile(Path("settings.json")), EncodeSettings(Normalized(Defaults())));
  // A null mutator is accepted and succeeds.
  EXPECT_TRUE((*store)->Update(nullptr));
}

TEST_F(StoreTest, FailedSaveIsReportedAndMemoryKeepsChange) {
  auto store = NewStore(dir_);
  ASSERT_TRUE(store);
  // A non-empty folder where the file should be: the replacement fails.
  fs::create_directories(Path("settings.json/blocker"));
  auto st = (*store)->Update([](Settings& s) { s.Appearance = "light"; });
  ASSERT_FALSE(st);
  // Memory keeps the change even though the save failed. Import behaves the same, normalising its
  // palette, and no ".kolu-tmp-" file is left behind in the folder.
  EXPECT_EQ((*store)->Get().Appearance, "light");
  EXPECT_FALSE((*store)->Reset());
  EXPECT_FALSE((*store)->ImportJSON("{\"palette\":\"graphiteblue\"}"));
  EXPECT_EQ((*store)->Get().Palette, "graphiteBlue");
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_NE(e.path().filename().string().rfind(".kolu-tmp-", 0), 0u) << e.path();
  }
}

TEST_F(StoreTest, ImportRefusesBadPayloadWithoutChanges) {
  auto store = NewStore(dir_);
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->Update([](Settings& s) { s.Locale = "ja"; }));
  std::string before = ReadFile(Path("settings.json"));
  // Refused imports change neither memory nor the file.
  EXPECT_FALSE((*store)->ImportJSON("[]"));
  EXPECT_FALSE((*store)->ImportJSON("{\"locale\": 3}"));
  EXPECT_EQ((*store)->Get().Locale, "ja");
  EXPECT_EQ(ReadFile(Path("settings.json")), before);
  // An import replaces the whole document (members absent become defaults).
  ASSERT_TRUE((*store)->ImportJSON("\xEF\xBB\xBF{\"appearance\":\"system\"}"));
  EXPECT_EQ((*store)->Get().Appearance, "system");
  // A successful import starts from the defaults, so the earlier "ja" locale returns to "zh-Hans".
  EXPECT_EQ((*store)->Get().Locale, "zh-Hans");
}

TEST_F(StoreTest, GetReturnsIndependentCopies) {
  auto store = NewStore(dir_);
  ASSERT_TRUE(store);
  Settings a = (*store)->Get();
  Settings b = (*store)->Get();
  // Changing a returned copy affects neither another copy nor the store; the default order has 12
  // entries.
  a.Shortcuts["saveFile"] = "F9";
  a.ActivityBarOrder->clear();
  EXPECT_EQ(b.Shortcuts["saveFile"], "Ctrl+S");
  EXPECT_EQ((*store)->Get().Shortcuts.at("saveFile"), "Ctrl+S");
  EXPECT_EQ((*store)->Get().ActivityBarOrder->size(), 12u);
}

TEST_F(StoreTest, ConcurrentUpdatesLeaveFileMatchingMemory) {
  auto store = NewStore(dir_);
  ASSERT_TRUE(store);
  std::vector<std::thread> threads;
  // 4 threads make 10 updates each, each writing a distinct value. The file must end equal to the
  // final in-memory export, so every save must match the state it was saved from.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE((*store)->Update([&](Settings& s) { s.Agent.MaxCheckpoints = 100 * t + i + 1; }));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ReadFile(Path("settings.json")), *(*store)->ExportJSON());
}

class OverlayTest : public TempDir {
 protected:
  // Writes the overlay under dir_/.kolu and applies it to the normalised defaults.
  Settings Apply(std::string_view content) {
    WriteRaw(Path(".kolu/settings.json"), content);
    return ApplyProjectOverlay(dir_, base_);
  }
  Settings base_ = Normalized(Defaults());
};

TEST_F(OverlayTest, AppliesPresentMembersOnly) {
  // Overlay keys are flat (for example tabSize rather than editor.tabSize), the model name is
  // trimmed, and a byte-order mark is allowed.
  Settings s = Apply(
      "\xEF\xBB\xBF{\"defaultModel\":\"  gpt-x \",\"formatOnSave\":true,\"preKeepLintEnabled\":false,"
      "\"tabSize\":2,\"insertSpaces\":false}");
  EXPECT_EQ(s.Agent.DefaultModel, "gpt-x");
  EXPECT_TRUE(s.Editor.FormatOnSave);
  EXPECT_FALSE(s.Agent.PreKeepLintEnabled);
  EXPECT_EQ(s.Editor.TabSize, 2);
  EXPECT_FALSE(s.Editor.InsertSpaces);

  // Each leaves the settings exactly as they were.
  for (const char* content :
       {"{\"tabSize\":0}", "{\"tabSize\":17}", "{\"defaultModel\":\"   \"}",
        "{\"formatOnSave\":true, \"tabSize\":", "{\"formatOnSave\":true,\"tabSize\":\"2\"}", "[]", "{}"}) {
    EXPECT_EQ(Apply(content), base_) << content;
  }
  // A blank project path, a missing folder and an oversized overlay file all leave the settings
  // unchanged.
  EXPECT_EQ(ApplyProjectOverlay("   ", base_), base_);
  EXPECT_EQ(ApplyProjectOverlay(Path("missing"), base_), base_);
  WriteRaw(Path(".kolu/settings.json"), std::string(kMaxConfigBytes + 1, ' '));
  EXPECT_EQ(ApplyProjectOverlay(dir_, base_), base_);
}

TEST(AppDataDir, EnvironmentRules) {
  ScopedEnv home("HOME", "/home/tester");
  {
    // KOLU_DATA_DIR wins over everything else and is trimmed, keeping its inner spaces.
    ScopedEnv data("KOLU_DATA_DIR", "  /srv/kolu data  ");
    EXPECT_EQ(*AppDataDir(), "/srv/kolu data");
  }
  ScopedEnv data("KOLU_DATA_DIR", nullptr);
  ScopedEnv kolu_tag("KOLU_TAG", nullptr);
  ScopedEnv kvt_tag("KVT_TAG", nullptr);
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(*AppDataDir(), "/home/tester/.config/kolu");
  }
  {
    // A relative XDG_CONFIG_HOME is ignored in favour of HOME/.config.
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative/ignored");
    EXPECT_EQ(*AppDataDir(), "/home/tester/.config/kolu");
  }
  ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
  EXPECT_EQ(*AppDataDir(), "/cfg/kolu");
  {
    // A tag adds dev/<tag>. KOLU_TAG outranks KVT_TAG when both are set, and the tag is trimmed
    // before sanitising.
    ScopedEnv tag("KVT_TAG", "a b");
    EXPECT_EQ(*AppDataDir(), "/cfg/kolu/dev/a_b");
    ScopedEnv tag2("KOLU_TAG", " feature/x y ");
    EXPECT_EQ(*AppDataDir(), "/cfg/kolu/dev/feature_x_y");
  }
  const std::pair<const char*, const char*> tags[] = {
      {"feature/x y", "feature_x_y"}, {"", "dev"}, {"ok-1_A", "ok-1_A"}, {"日本", "__"}, {"../..", "_____"}};
  for (const auto& [in, want] : tags) EXPECT_EQ(SanitizeTag(in), want) << in;
}

TEST(ResolveDark, CachesSystemProbeForTenSeconds) {
  int probes = 0;
  bool answer = false;
  // A fake clock an hour past the clock's epoch leaves room to step it backwards.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  SetSystemDarkProbe([&] {
    ++probes;
    return answer;
  });
  SetSystemDarkClock([&] { return now; });
  ResetSystemDarkCache();

  // Explicit dark or light, in any case and padding, never probes.
  EXPECT_TRUE(ResolveDark(" DARK "));
  EXPECT_FALSE(ResolveDark("light"));
  EXPECT_EQ(probes, 0);

  EXPECT_FALSE(ResolveDark("System"));
  answer = true;
  now += std::chrono::seconds(9);
  // At 9 seconds the cached answer is still used. An unknown value goes through the system path as
  // well.
  EXPECT_FALSE(ResolveDark("system"));
  EXPECT_FALSE(ResolveDark("unknown"));
  EXPECT_EQ(probes, 1);
  // At exactly 10 seconds the cache has expired.
  now += std::chrono::seconds(1);
  EXPECT_TRUE(ResolveDark("SYSTEM"));
  EXPECT_EQ(probes, 2);
  // A clock that went backwards counts as expired.
  now -= std::chrono::seconds(5);
  answer = false;
  // Empty also goes through the system path and, with the clock moved back, probes again.
  EXPECT_FALSE(ResolveDark(""));
  EXPECT_EQ(probes, 3);
  // Refresh always probes.
  answer = true;
  EXPECT_TRUE(RefreshSystemDark());
  EXPECT_TRUE(RefreshSystemDark());
  EXPECT_EQ(probes, 5);

  // With the hooks cleared, the real probe runs; the expected results depend on GTK_THEME.
  SetSystemDarkProbe(nullptr);
  SetSystemDarkClock(nullptr);
  ResetSystemDarkCache();
  {
    ScopedEnv theme("GTK_THEME", "Adwaita:dark");
    EXPECT_TRUE(RefreshSystemDark());
  }
  {
    ScopedEnv theme("GTK_THEME", "Adwaita");
    EXPECT_FALSE(RefreshSystemDark());
  }
  {
    ScopedEnv theme("GTK_THEME", nullptr);
    EXPECT_TRUE(RefreshSystemDark());
  }
  // Cleared again so later tests do not see a cached answer.
  ResetSystemDarkCache();
}

}  // namespace
}  // namespace kolu::config
