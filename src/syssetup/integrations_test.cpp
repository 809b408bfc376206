// The desktop integrations installed, probed and undone in a fresh home
// folder, with the real xdg-mime, update-desktop-database and
// update-mime-database where they are installed.
#include "syssetup/integrations.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/look_path.h"
#include "base/testing/temp_dir.h"
#include "procutil/run.h"
#include "syssetup/doctor.h"

namespace kolu::syssetup {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fresh home: HOME and the XDG folders point into it for this process and the tools it runs.
class FreshHome : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.Path().empty());
    home_ = tmp_.Join("home");
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ + "/.local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ + "/.config").c_str(), 1);
    ::setenv("SHELL", "/bin/bash", 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ::unsetenv("DESKTOP_SESSION");
    auto env = CurrentIntegrationEnv();
    ASSERT_TRUE(env) << env.error().Message();
    env_ = *env;
    exe_ = tmp_.Join("opt/kolu dev/kolu");
    tmp_.Write("opt/kolu dev/kolu", "#!/bin/sh\n");
  }

  // What xdg-mime answers, trimmed.
  std::string XdgMime(std::vector<std::string> args) {
    procutil::Options o;
    o.Path = "xdg-mime";
    o.Args = std::move(args);
    o.Timeout = std::chrono::seconds(20);
    auto out = procutil::Run({}, o);
    std::string s = out.result.Stdout;
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

  IntegrationItem Item(std::string_view id) {
    ProbeOptions o;
    o.exe = exe_;
    o.dirs = env_.dirs;
    o.process_path = "/usr/bin";
    Snapshot s = Probe(o);
    for (const auto& it : s.Integrations)
      if (it.ID == id) return it;
    ADD_FAILURE() << "no integration " << id;
    return {};
  }

  testutil::TempDir tmp_{"kolu-syssetup"};
  std::string home_;
  std::string exe_;
  IntegrationEnv env_;
};

TEST_F(FreshHome, UrlSchemeNamesKoluAsTheHandlerUntilUndone) {
  if (!base::LookPath("xdg-mime")) GTEST_SKIP() << "xdg-mime not installed";
  ASSERT_EQ(XdgMime({"query", "default", "x-scheme-handler/kolu"}), "");
  EXPECT_FALSE(Item(kActionUrlScheme).Enabled);

  ASSERT_TRUE(ApplyAction(kActionUrlScheme, exe_, env_));
  EXPECT_EQ(XdgMime({"query", "default", "x-scheme-handler/kolu"}), kUrlDesktopFile);
  std::string entry = Slurp(env_.dirs.Applications() + "/kolu-url-handler.desktop");
  EXPECT_NE(entry.find("Exec=\"" + exe_ + "\" %u\n"), std::string::npos) << entry;
  IntegrationItem it = Item(kActionUrlScheme);
  EXPECT_TRUE(it.Enabled);
  EXPECT_EQ(it.Status, "ready");

  ASSERT_TRUE(UndoAction(kActionUrlScheme, exe_, env_));
  EXPECT_EQ(XdgMime({"query", "default", "x-scheme-handler/kolu"}), "");
  EXPECT_FALSE(fs::exists(env_.dirs.Applications() + "/kolu-url-handler.desktop"));
  EXPECT_FALSE(Item(kActionUrlScheme).Enabled);
}

TEST_F(FreshHome, FileAssociationClaimsTheWorkspaceTypeAndJoinsOpenWith) {
  if (!base::LookPath("xdg-mime")) GTEST_SKIP() << "xdg-mime not installed";
  // A default the user chose for another type stays through install and undo.
  tmp_.Write("home/.config/mimeapps.list", "[Default Applications]\ntext/x-go=vim.desktop\n");
  ASSERT_TRUE(ApplyAction(kActionFileAssoc, exe_, env_));
  EXPECT_EQ(XdgMime({"query", "default", "application/x-kolu-workspace"}), kAppDesktopFile);
  EXPECT_EQ(XdgMime({"query", "default", "text/x-go"}), "vim.desktop");
  EXPECT_TRUE(Item(kActionFileAssoc).Enabled);
  if (base::LookPath("update-mime-database")) {
    EXPECT_NE(Slurp(env_.dirs.MimeRoot() + "/globs2").find("application/x-kolu-workspace:*.kolu"), std::string::npos);
  }
  if (base::LookPath("update-desktop-database")) {
    std::string cache = Slurp(env_.dirs.Applications() + "/mimeinfo.cache");
    EXPECT_NE(cache.find("text/x-python=kolu.desktop;"), std::string::npos) << cache;
  }

  ASSERT_TRUE(UndoAction(kActionFileAssoc, exe_, env_));
  EXPECT_EQ(XdgMime({"query", "default", "application/x-kolu-workspace"}), "");
  EXPECT_EQ(XdgMime({"query", "default", "text/x-go"}), "vim.desktop");
  EXPECT_FALSE(fs::exists(env_.dirs.MimePackage()));
  EXPECT_FALSE(Item(kActionFileAssoc).Enabled);
}

TEST_F(FreshHome, AutostartTogglesAndBlankOrHiddenEntriesCountAsOff) {
  ASSERT_TRUE(ApplyAction(kActionAutostart, exe_, env_));
  EXPECT_TRUE(Item(kActionAutostart).Enabled);
  EXPECT_NE(Slurp(env_.dirs.Autostart()).find("Exec=\"" + exe_ + "\"\n"), std::string::npos);
  ASSERT_TRUE(ApplyAction(kActionAutostart, exe_, env_));
  EXPECT_FALSE(fs::exists(env_.dirs.Autostart()));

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

TEST_F(FreshHome, CliPathGoesIntoTheLoginProfileAndOut) {
  ASSERT_TRUE(ApplyAction(kActionCliPath, exe_, env_));
  EXPECT_NE(Slurp(home_ + "/.profile").find(fs::path(exe_).parent_path().string()), std::string::npos);
  IntegrationItem it = Item(kActionCliPath);
  EXPECT_TRUE(it.Enabled);
  EXPECT_FALSE(it.Actionable);
  EXPECT_TRUE(it.Undoable);
  ASSERT_TRUE(UndoAction(kActionCliPath, exe_, env_));
  EXPECT_FALSE(Item(kActionCliPath).Enabled);
}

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
  EXPECT_FALSE(fs::exists(home_ + "/.local"));
  EXPECT_FALSE(fs::exists(home_ + "/.config"));
}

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

}  // namespace
}  // namespace kolu::syssetup
