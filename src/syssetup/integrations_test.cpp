// The desktop integrations installed, probed and undone in a fresh home
// folder, with the real xdg-mime, update-desktop-database and
// update-mime-database where they are installed.
#include "syssetup/integrations.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/look_path.h"
#include "base/testing/temp_dir.h"
#include "base/text.h"
#include "procutil/run.h"
#include "syssetup/doctor.h"

namespace kolu::syssetup {
namespace {

namespace fs = std::filesystem;

// Reads a whole file as text; a file that cannot be opened inserts no characters, so the result is
// then an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fresh home: HOME and the XDG folders point into it for this process and the tools it runs.
class FreshHome : public ::testing::Test {
 protected:
  // The variables must be set before CurrentIntegrationEnv runs, because it reads HOME and the XDG
  // variables; setting them afterwards would send every write into the real home folder. The child
  // tools inherit them too.
  void SetUp() override {
    // Stops the test before any variable can be pointed into a temporary folder that was never
    // made.
    ASSERT_FALSE(tmp_.Path().empty());
    home_ = tmp_.Join("home");
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ + "/.local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ + "/.config").c_str(), 1);
    ::setenv("SHELL", "/bin/bash", 1);
    // The system's own defaults live in a folder of the test's, before the real one.
    ::setenv("XDG_DATA_DIRS", (tmp_.Join("sys") + ":/usr/share").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", tmp_.Join("sysconf").c_str(), 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ::unsetenv("DESKTOP_SESSION");
    // With XDG_DATA_HOME set to home_/.local/share, the dirs here resolve to home_/.local/share
    // and home_/.config, which is where HomeFiles later looks.
    auto env = CurrentIntegrationEnv();
    ASSERT_TRUE(env) << env.error().Message();
    env_ = *env;
    // The space in "kolu dev" forces DesktopExec to quote the path, which the URL scheme test
    // checks as Exec="…" %u.
    exe_ = tmp_.Join("opt/kolu dev/kolu");
    tmp_.Write("opt/kolu dev/kolu", "#!/bin/sh\n");
    // GIO offers only entries whose program it can run.
    fs::permissions(exe_, fs::perms::owner_all);
  }

  // What xdg-mime answers, trimmed.
  std::string XdgMime(std::vector<std::string> args) {
    // Trailing newlines and spaces are trimmed, so a type with no default compares equal to "".
    procutil::Options o;
    o.Path = "xdg-mime";
    o.Args = std::move(args);
    o.Timeout = std::chrono::seconds(20);
    auto out = procutil::Run({}, o);
    std::string s = out.result.Stdout;
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

  // Probe runs with process_path "/usr/bin", so the install folder is never on PATH through the
  // process itself and cli_path can count as enabled only through the login profile.
  IntegrationItem Item(std::string_view id) {
    ProbeOptions o;
    o.exe = exe_;
    o.dirs = env_.dirs;
    o.process_path = "/usr/bin";
    Snapshot s = Probe(o);
    for (const auto& it : s.Integrations)
      if (it.ID == id) return it;
    // A missing id fails the test but still returns an empty item, so the caller's own checks keep
    // running.
    ADD_FAILURE() << "no integration " << id;
    return {};
  }

  // Everything the test writes, the fake system folders included, lives below this temporary
  // folder.
  testutil::TempDir tmp_{"kolu-syssetup"};
  std::string home_;
  std::string exe_;
  IntegrationEnv env_;
};

TEST_F(FreshHome, UrlSchemeNamesKoluAsTheHandlerUntilUndone) {
  if (!base::LookPath("xdg-mime")) GTEST_SKIP() << "xdg-mime not installed";
  // A precondition: a fresh home has no handler, so a later non-empty answer can only come from
  // ApplyAction.
  ASSERT_EQ(XdgMime({"query", "default", "x-scheme-handler/kolu"}), "");
  EXPECT_FALSE(Item(kActionUrlScheme).Enabled);

  ASSERT_TRUE(ApplyAction(kActionUrlScheme, exe_, env_));
  // xdg-mime must now name kolu-url-handler.desktop, which shows the entry became the default of
  // x-scheme-handler/kolu.
  EXPECT_EQ(XdgMime({"query", "default", "x-scheme-handler/kolu"}), kUrlDesktopFile);
  std::string entry = Slurp(env_.dirs.Applications() + "/kolu-url-handler.desktop");
  // The quoted path followed by the %u field code is how a path with a space must appear in Exec.
  EXPECT_NE(entry.find("Exec=\"" + exe_ + "\" %u\n"), std::string::npos) << entry;
  IntegrationItem it = Item(kActionUrlScheme);
  EXPECT_TRUE(it.Enabled);
  EXPECT_EQ(it.Status, "ready");

  ASSERT_TRUE(UndoAction(kActionUrlScheme, exe_, env_));
  // After undo the query is empty again, not left pointing at a deleted entry.
  EXPECT_EQ(XdgMime({"query", "default", "x-scheme-handler/kolu"}), "");
  EXPECT_FALSE(fs::exists(env_.dirs.Applications() + "/kolu-url-handler.desktop"));
  EXPECT_FALSE(Item(kActionUrlScheme).Enabled);
}

// Every regular file below the home folder with its text: what undo must give back.
std::map<std::string, std::string> HomeFiles(const std::string& home) {
  // Keys are paths relative to the home folder, so two snapshots compare as maps; an error while
  // walking ends the walk through ec instead of throwing.
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) out[fs::relative(it->path(), home).string()] = Slurp(it->path().string());
  return out;
}

class FileAssociation : public FreshHome {
 protected:
  // The same four types that sysedit.desktop lists in its MimeType line.
  static constexpr const char* kTypes[] = {"text/plain", "text/markdown", "text/x-python", "application/json"};

  // A system program that is the default of the four types only through its MimeType, as on a
  // desktop where the user never chose one.
  void SystemDefaults() {
    // sys/applications belongs to the first folder of XDG_DATA_DIRS, so sysedit becomes every
    // type's default only through its MimeType; update-desktop-database writes that folder's
    // mimeinfo.cache.
    tmp_.Write("sys/applications/sysedit.desktop",
               "[Desktop Entry]\nType=Application\nName=SysEdit\nExec=/bin/true %F\n"
               "MimeType=text/plain;text/markdown;text/x-python;application/json;\n");
    procutil::Options o;
    o.Path = "update-desktop-database";
    o.Args = {tmp_.Join("sys/applications")};
    o.Timeout = std::chrono::seconds(20);
    ASSERT_EQ(procutil::Run({}, o).result.ExitCode, 0);
  }

  std::string Gio(std::vector<std::string> args) {
    procutil::Options o;
    o.Path = "gio";
    o.Args = std::move(args);
    // The variables repeat the fixture's folders, so GIO resolves defaults from the same places
    // that xdg-mime and ApplyAction use.
    o.Env = {"LC_ALL=C",
             "HOME=" + home_,
             "XDG_DATA_HOME=" + env_.dirs.data_home,
             "XDG_CONFIG_HOME=" + env_.dirs.config_home,
             "XDG_DATA_DIRS=" + tmp_.Join("sys") + ":/usr/share",
             "XDG_CONFIG_DIRS=" + tmp_.Join("sysconf")};
    o.Timeout = std::chrono::seconds(20);
    return procutil::Run({}, o).result.Stdout;
  }

  // The default of each type as xdg-mime and GIO tell it.
  std::map<std::string, std::pair<std::string, std::string>> Defaults() {
    std::map<std::string, std::pair<std::string, std::string>> out;
    // Each type maps to the pair (xdg-mime default, GIO default), so one comparison checks both
    // tools.
    for (const char* t : kTypes) out[t] = {XdgMime({"query", "default", t}), GioDefault(Gio({"mime", t}))};
    return out;
  }

  // The programs GIO recommends for a type (its "Open with" list).
  std::vector<std::string> Recommended(const std::string& type) {
    std::vector<std::string> ids;
    bool in = false;
    // A "Recommended applications" header opens the list; each following tab-indented line is one
    // id, and any other line closes it.
    for (std::string_view line : base::SplitLines(Gio({"mime", type}))) {
      if (line.starts_with("Recommended applications")) {
        in = true;
      } else if (in && line.starts_with("\t")) {
        ids.emplace_back(base::TrimSpace(line));
      } else {
        in = false;
      }
    }
    return ids;
  }

  // Every tool the file tests need must be found; one missing tool skips the whole test.
  bool HaveTools() {
    for (const char* t : {"xdg-mime", "gio", "update-desktop-database", "update-mime-database"})
      if (!base::LookPath(t)) return false;
    return true;
  }
};

TEST_F(FileAssociation, JoinsOpenWithAndLeavesEveryDefault) {
  if (!HaveTools()) GTEST_SKIP() << "xdg-utils, GIO or the database tools are not installed";
  SystemDefaults();
  auto before = Defaults();
  for (const auto& [type, d] : before)
    ASSERT_EQ(d, std::make_pair(std::string("sysedit.desktop"), std::string("sysedit.desktop"))) << type;
  // Taken before ApplyAction, so the final comparison catches any file that kolu leaves behind.
  auto files_before = HomeFiles(home_);

  ASSERT_TRUE(ApplyAction(kActionFileAssoc, exe_, env_));
  // The association must not change any default, only join the "Open with" lists.
  EXPECT_EQ(Defaults(), before);
  for (const char* t : kTypes) {
    auto rec = Recommended(t);
    EXPECT_NE(std::ranges::find(rec, std::string(kAppDesktopFile)), rec.end()) << t;
  }
  // The .kolu workspace type, unlike the code types, is opened by kolu by default.
  EXPECT_EQ(XdgMime({"query", "default", "application/x-kolu-workspace"}), kAppDesktopFile);
  EXPECT_TRUE(Item(kActionFileAssoc).Enabled);
  // update-mime-database has compiled the package XML into globs2 below the user's MIME root.
  EXPECT_NE(Slurp(env_.dirs.MimeRoot() + "/globs2").find("application/x-kolu-workspace:*.kolu"), std::string::npos);
  // Installing again adds nothing twice.
  std::string list = Slurp(env_.dirs.MimeAppsList());
  ASSERT_TRUE(ApplyAction(kActionFileAssoc, exe_, env_));
  // A second install must leave mimeapps.list byte for byte the same, so no id is appended twice.
  EXPECT_EQ(Slurp(env_.dirs.MimeAppsList()), list);

  ASSERT_TRUE(UndoAction(kActionFileAssoc, exe_, env_));
  EXPECT_EQ(Defaults(), before);
  // Undo removes the workspace default entirely rather than leaving a dangling one.
  EXPECT_EQ(XdgMime({"query", "default", "application/x-kolu-workspace"}), "");
  EXPECT_FALSE(Item(kActionFileAssoc).Enabled);
  // Nothing kolu generated stays: no cache, no MIME database, no mimeapps.list.
  EXPECT_EQ(HomeFiles(home_), files_before);
}

// The user's own mimeapps.list, entry and cache exist before install and must survive it
// unchanged.
TEST_F(FileAssociation, TheUsersOwnChoicesAndDatabasesComeBackAsTheyWere) {
  if (!HaveTools()) GTEST_SKIP() << "xdg-utils, GIO or the database tools are not installed";
  SystemDefaults();
  // The user chose a default for one type, added a program for another, and has an entry of
  // their own with its cache.
  tmp_.Write("home/.config/mimeapps.list",
             "[Default Applications]\ntext/x-go=vim.desktop\n\n[Added Associations]\ntext/markdown=mine.desktop;\n");
  tmp_.Write("home/.local/share/applications/mine.desktop",
             "[Desktop Entry]\nType=Application\nName=Mine\nExec=/bin/true %F\nMimeType=text/x-csrc;\n");
  procutil::Options o;
  o.Path = "update-desktop-database";
  o.Args = {env_.dirs.Applications()};
  // Builds the mimeinfo.cache of the user's applications folder, which install and undo will later
  // rebuild.
  ASSERT_EQ(procutil::Run({}, o).result.ExitCode, 0);
  auto before = Defaults();
  // GIO already prefers the user's added mine.desktop for text/markdown, ahead of the system
  // default.
  EXPECT_EQ(before["text/markdown"].second, "mine.desktop");
  auto files_before = HomeFiles(home_);

  ASSERT_TRUE(ApplyAction(kActionFileAssoc, exe_, env_));
  EXPECT_EQ(Defaults(), before);
  EXPECT_EQ(XdgMime({"query", "default", "text/x-go"}), "vim.desktop");
  std::string cache = Slurp(env_.dirs.Applications() + "/mimeinfo.cache");
  // The rebuilt cache has no line starting "text/plain=kolu.desktop", so kolu does not claim that
  // type through its MimeType.
  EXPECT_EQ(cache.find("text/plain=kolu.desktop"), std::string::npos) << cache;

  ASSERT_TRUE(UndoAction(kActionFileAssoc, exe_, env_));
  // Both the user's mimeapps.list and the user's cache come back exactly as they were.
  EXPECT_EQ(HomeFiles(home_), files_before);
}

TEST_F(FreshHome, AutostartTogglesAndBlankOrHiddenEntriesCountAsOff) {
  // The first apply creates the entry; the second one, at 352, removes it, because autostart
  // toggles.
  ASSERT_TRUE(ApplyAction(kActionAutostart, exe_, env_));
  EXPECT_TRUE(Item(kActionAutostart).Enabled);
  EXPECT_NE(Slurp(env_.dirs.Autostart()).find("Exec=\"" + exe_ + "\"\n"), std::string::npos);
  ASSERT_TRUE(ApplyAction(kActionAutostart, exe_, env_));
  EXPECT_FALSE(fs::exists(env_.dirs.Autostart()));

  // An entry with a blank Exec value or with Hidden=true counts as off, even though the file
  // exists.
  for (const char* text : {"[Desktop Entry]\nExec=   \n", "[Desktop Entry]\nExec=/x/kolu\nHidden=true\n"}) {
    tmp_.Write("home/.config/autostart/kolu.desktop", text);
    EXPECT_FALSE(Item(kActionAutostart).Enabled) << text;
    // An entry that is off is overwritten, not deleted.
    ASSERT_TRUE(ApplyAction(kActionAutostart, exe_, env_));
    EXPECT_TRUE(Item(kActionAutostart).Enabled) << text;
  }
  ASSERT_TRUE(UndoAction(kActionAutostart, exe_, env_));
  EXPECT_FALSE(Item(kActionAutostart).Enabled);
}

// SHELL is /bin/bash here, which leads cli_path to write the install folder into ~/.profile.
TEST_F(FreshHome, CliPathGoesIntoTheLoginProfileAndOut) {
  ASSERT_TRUE(ApplyAction(kActionCliPath, exe_, env_));
  EXPECT_NE(Slurp(home_ + "/.profile").find(fs::path(exe_).parent_path().string()), std::string::npos);
  IntegrationItem it = Item(kActionCliPath);
  EXPECT_TRUE(it.Enabled);
  // Once installed, cli_path is no longer actionable but can still be undone.
  EXPECT_FALSE(it.Actionable);
  EXPECT_TRUE(it.Undoable);
  ASSERT_TRUE(UndoAction(kActionCliPath, exe_, env_));
  EXPECT_FALSE(Item(kActionCliPath).Enabled);
}

// Each case must fail validation before anything is written.
TEST_F(FreshHome, RefusedActionsWriteNothing) {
  struct Case {
    std::string_view id;
    std::string exe;
    std::string message;
    std::string_view code;
  } cases[] = {
      {"teleport", "", "syssetup: unknown action \"teleport\"", base::kInvalidArgument},
      {kActionUrlScheme, "kolu", "syssetup: invalid executable path \"kolu\"", base::kInvalidArgument},
      {kActionUrlScheme, "/opt/ko\tlu", "syssetup: invalid executable path \"/opt/ko\\tlu\"", base::kInvalidArgument},
      {kActionContextMenu, "", "syssetup: context_menu is not available on linux", kNotApplicable},
      {kActionWebView, "", "syssetup: webview2 is not available on linux", kNotApplicable},
  };
  for (const auto& c : cases) {
    auto st = ApplyAction(c.id, c.exe, env_);
    ASSERT_FALSE(st) << c.id;
    EXPECT_EQ(st.error().Message(), c.message);
    EXPECT_TRUE(st.error().Is(c.code)) << c.id;
  }
  // No .local or .config folder may exist afterwards, which proves nothing was created.
  EXPECT_FALSE(fs::exists(home_ + "/.local"));
  EXPECT_FALSE(fs::exists(home_ + "/.config"));
}

// Plain paths stay bare; a space makes the path quoted.
TEST(DesktopExecTest, QuotesAndEscapesThePath) {
  struct Case {
    const char* exe;
    const char* args;
    const char* want;
  } cases[] = {
      {"/opt/kolu/kolu", "%u", "/opt/kolu/kolu %u"},
      {"/home/a b/kolu", "%F", "\"/home/a b/kolu\" %F"},
      // '"' and '$' get Exec's backslash, which the string escape doubles.
      {"/x/a\"b$c", "", "\"/x/a\\\\\"b\\\\$c\""},
      {"/x/50%/kolu", "%u", "/x/50%%/kolu %u"},
      {"/x/back\\slash", "", "\"/x/back\\\\\\\\slash\""},
  };
  for (const auto& c : cases) EXPECT_EQ(DesktopExec(c.exe, c.args), c.want) << c.exe;
}

// Only values naming kolu's own entries go; comments and other programs' lines stay in place.
TEST(MimeAppsTest, OnlyKolusDefaultsLeave) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"[Default Applications]\nx-scheme-handler/kolu=kolu-url-handler.desktop\ntext/x-go=vim.desktop\n",
       "[Default Applications]\ntext/x-go=vim.desktop\n"},
      {"[Added Associations]\ntext/x-go=vim.desktop;kolu.desktop;emacs.desktop;\n",
       "[Added Associations]\ntext/x-go=vim.desktop;emacs.desktop;\n"},
      {"# mine\n[Default Applications]\napplication/x-kolu-workspace=kolu.desktop\n",
       "# mine\n[Default Applications]\n"},
      {"text/plain=notkolu.desktop\n", "text/plain=notkolu.desktop\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoveOwnDefaults(c.in), c.want) << c.in;
}

// Each case adds ids and then removes the same ids; the header is dropped only when the input had
// no [Added Associations] group, so the text returns to its input.
TEST(MimeAppsTest, AddedAssociationsGoInAndOutExactly) {
  struct Case {
    const char* in;
    Associations add;
    const char* added;
    const char* back;  // after taking out what went in
  } cases[] = {
      // No group yet: one is made after the rest.
      {"[Default Applications]\ntext/x-go=vim.desktop\n",
       {{"text/plain", {"sysedit.desktop", "kolu.desktop"}}},
       "[Default Applications]\ntext/x-go=vim.desktop\n\n[Added "
       "Associations]\ntext/plain=sysedit.desktop;kolu.desktop;\n",
       "[Default Applications]\ntext/x-go=vim.desktop\n"},
      // A line of the user's keeps its order; kolu goes last; a same-named key of another group is left.
      {"[Default Applications]\ntext/plain=a.desktop\n[Added Associations]\ntext/plain=b.desktop;a.desktop\n",
       {{"text/plain", {"kolu.desktop"}}, {"text/css", {"kolu.desktop"}}},
       "[Default Applications]\ntext/plain=a.desktop\n[Added Associations]\ntext/css=kolu.desktop;\n"
       "text/plain=b.desktop;a.desktop;kolu.desktop;\n",
       "[Default Applications]\ntext/plain=a.desktop\n[Added Associations]\ntext/plain=b.desktop;a.desktop;\n"},
      {"", {{"text/plain", {"kolu.desktop"}}}, "[Added Associations]\ntext/plain=kolu.desktop;\n", ""},
  };
  for (const auto& c : cases) {
    std::string added = AddAssociations(c.in, c.add);
    EXPECT_EQ(added, c.added) << c.in;
    bool had_group = std::string_view(c.in).find("[Added") != std::string_view::npos;
    EXPECT_EQ(RemoveAssociations(added, c.add, !had_group), c.back) << c.in;
  }
}

// Only the first line matters; its wording may be in any language, and a line that names no entry
// gives "".
TEST(MimeAppsTest, GioDefaultReadsTheFirstLineInAnyLanguage) {
  EXPECT_EQ(GioDefault("Default application for \u201ctext/plain\u201d: sysedit.desktop\nRegistered applications:\n"),
            "sysedit.desktop");
  EXPECT_EQ(GioDefault("\u201ctext/plain\u201d\u7684\u9ed8\u8ba4\u5e94\u7528\u7a0b\u5e8f\uff1a vim.desktop\n"),
            "vim.desktop");
  EXPECT_EQ(GioDefault("No default applications for \u201ctext/x-go\u201d\n"), "");
  EXPECT_EQ(GioDefault(""), "");
}

}  // namespace
}  // namespace kolu::syssetup
