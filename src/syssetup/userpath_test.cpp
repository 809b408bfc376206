/*
 * Tests normalisation, removal from a PATH value and the full profile workflow with gtest.
 * ProfileTest points HOME at a fresh temporary folder and SHELL at /bin/sh, so profile writes land
 * in a throwaway .profile. It restores HOME, SHELL, ZDOTDIR and PATH afterwards, because the code
 * under test reads them and changes PATH. One test starts a real bash login shell to see the block
 * take effect.
 */
#include "syssetup/userpath.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace kolu::syssetup {
namespace {

namespace fs = std::filesystem;

// Each case gives an input, whether it is usable, and its normalised form when it is.
TEST(NormalizeTest, Entries) {
  struct Case {
    const char* in;
    bool ok;
    const char* want;
  } cases[] = {{"  \"/opt/x/\"  ", true, "/opt/x"},
               {"/a//b/./c/..", true, "/a/b"},
               {"/", true, "/"},
               {"", false, ""},
               {"\"\"", false, ""},
               {"/a\tb", false, ""},
               {"rel/dir/", true, "rel/dir"},
               {"/back\\slash", true, "/back\\slash"}};
  // The normalised form is checked only for usable inputs, since out is not written for unusable
  // ones.
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(NormalizePathEntry(c.in, out), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.in;
    }
  }
  EXPECT_EQ(ValidatePathDir("tools").error().Message(), "syssetup: install dir must be absolute: \"tools\"");
  // A value of only quotes passes the blank test but fails normalisation, which gives this
  // message.
  EXPECT_EQ(ValidatePathDir("\"\"").error().Message(), "syssetup: install dir contains control characters");
  EXPECT_EQ(ValidatePathDir("  ").error().Message(), "syssetup: empty install dir");
}

TEST(RemovePathDirTest, AllFormsAtOnce) {
  bool removed = false;
  // "/t", "/x/../t/" and "\"/t\"" all normalise to "/t" and are removed. "/T" stays because
  // matching is case-sensitive, the empty entry is dropped, and "/keep//me" returns as "/keep/me".
  EXPECT_EQ(RemovePathDir("/t:/x/../t/:\"/t\":/T::/keep//me", "/t", ':', removed), "/T:/keep/me");
  EXPECT_TRUE(removed);
  // Nothing matches, so even the empty entry and the doubled slash survive unchanged.
  EXPECT_EQ(RemovePathDir("/a:://b", "/c", ':', removed), "/a:://b");  // untouched when absent
  EXPECT_FALSE(removed);
}

// A temporary HOME (and SHELL) for one test.
class ProfileTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX of tmpl in place, and home_ copies the result before tmpl goes out
  // of scope.
  void SetUp() override {
    char tmpl[] = "/tmp/kolu-userpath-XXXXXX";
    home_ = mkdtemp(tmpl);
    // Values are saved before any override, with nullopt for an unset variable, so TearDown unsets
    // it instead of setting it to empty.
    for (const char* name : {"HOME", "SHELL", "ZDOTDIR", "PATH"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("SHELL", "/bin/sh", 1);
    ::unsetenv("ZDOTDIR");
  }
  void TearDown() override {
    for (auto& [name, v] : saved_) {
      if (v)
        ::setenv(name.c_str(), v->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    fs::remove_all(home_);
  }
  // A missing file reads as empty text, which later checks rely on.
  std::string Read(const std::string& name) {
    std::stringstream text;
    text << std::ifstream(home_ + "/" + name).rdbuf();
    return text.str();
  }
  void Write(const std::string& name, const std::string& text) { std::ofstream(home_ + "/" + name) << text; }

  std::string home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ProfileTest, AddRemoveKeepsTheRest) {
  // The text has no final newline, to show that the rewrite adds one.
  Write(".profile", "# mine\nexport EDITOR=vi");
  // The apostrophe and space check that quoting on write and ShellUnquote on read give back the
  // same folder.
  ASSERT_TRUE(AddDirToUserPath("/opt/it's here/"));
  ASSERT_TRUE(AddDirToUserPath("/opt/b"));
  // This normalises to "/opt/b", so the call writes nothing.
  ASSERT_TRUE(AddDirToUserPath("/opt/b/."));  // already there
  std::string text = Read(".profile");
  EXPECT_TRUE(text.starts_with("# mine\nexport EDITOR=vi\n"));
  EXPECT_EQ(ReadUserPathEntries(text), (std::vector<std::string>{"/opt/it's here", "/opt/b"}));
  ASSERT_TRUE(RemoveDirFromUserPath("/opt/it's here"));
  ASSERT_TRUE(RemoveDirFromUserPath("/opt/b"));
  // Removing the last entry drops the block, leaving exactly the user's own lines.
  EXPECT_EQ(Read(".profile"), "# mine\nexport EDITOR=vi\n");
  // A folder that is in no block still counts as success.
  EXPECT_TRUE(RemoveDirFromUserPath("/never/added"));
}

// The process's own PATH gains the folder (it is not replaced by the block).
TEST_F(ProfileTest, OwnPathIsExtendedNotReplaced) {
  ::setenv("PATH", "/usr/bin:/bin", 1);
  ASSERT_TRUE(AddDirToUserPath("/opt/tool"));
  // The folder is appended after the existing entries.
  EXPECT_STREQ(std::getenv("PATH"), "/usr/bin:/bin:/opt/tool");
  ASSERT_TRUE(RemoveDirFromUserPath("/opt/tool"));
  EXPECT_STREQ(std::getenv("PATH"), "/usr/bin:/bin");
}

// A begin marker without its end: both commands refuse and the lines after
// the marker stay.
TEST_F(ProfileTest, BlockWithoutEndMarkerIsRefused) {
  // The begin marker has no end, so every later line would count as part of the block.
  const std::string broken =
      "# mine\n# >>> kolu user PATH (managed by kvt setup) >>>\nPATH=\"$PATH\":'/opt/a'\nexport EDITOR=vi\nalias "
      "ll='ls -l'\n";
  Write(".profile", broken);
  auto added = AddDirToUserPath("/opt/b");
  ASSERT_FALSE(added);
  EXPECT_NE(added.error().Message().find("without the line \"# <<< kolu user PATH <<<\""), std::string::npos)
      << added.error().Message();
  // Removal is refused too, and the file stays byte for byte the same.
  EXPECT_FALSE(RemoveDirFromUserPath("/opt/a"));
  EXPECT_EQ(Read(".profile"), broken);
}

TEST_F(ProfileTest, TheLoginShellsProfileIsChosen) {
  struct Case {
    const char* shell;
    std::vector<const char*> existing;
    const char* want;
  } cases[] = {
      {"/bin/bash", {}, ".profile"},
      {"/bin/bash", {".profile", ".bash_login"}, ".bash_login"},
      {"/usr/bin/bash", {".profile", ".bash_login", ".bash_profile"}, ".bash_profile"},
      {"-bash", {".bash_profile"}, ".bash_profile"},
      {"/usr/bin/zsh", {".profile"}, ".zprofile"},
      {"/bin/dash", {".bash_profile"}, ".profile"},
      {"", {".bash_profile"}, ".profile"},
  };
  for (const auto& c : cases) {
    // Files are reset for each case, since the bash choice depends on which ones exist.
    for (const char* f : {".profile", ".bash_login", ".bash_profile", ".zprofile"}) fs::remove(home_ + "/" + f);
    for (const char* f : c.existing) Write(f, "");
    EXPECT_EQ(ProfilePathFor(c.shell, home_), home_ + "/" + c.want) << c.shell;
  }
  ::setenv("ZDOTDIR", (home_ + "/zdot").c_str(), 1);
  // Once ZDOTDIR is set, zsh's profile is looked for there instead of in home.
  EXPECT_EQ(ProfilePathFor("/bin/zsh", home_), home_ + "/zdot/.zprofile");
}

// The block reaches a real bash login shell that reads ~/.bash_profile, and
// removal cleans every profile that has a block.
TEST_F(ProfileTest, BlockReachesABashLoginShell) {
  ::setenv("SHELL", "/bin/bash", 1);
  Write(".bash_profile", "# mine\n");
  fs::create_directories(home_ + "/tools");
  // .bash_profile exists, so the block goes there and .profile is never created.
  ASSERT_TRUE(AddDirToUserPath(home_ + "/tools"));
  EXPECT_TRUE(Read(".profile").empty());
  // env -i starts bash with only HOME and a minimal PATH, so the printed PATH reflects the login
  // profile alone, and its last entry must be the added folder.
  std::string cmd = "env -i HOME='" + home_ + "' PATH=/usr/bin:/bin bash -l -c 'printf %s \"$PATH\"' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  char buf[4096] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  EXPECT_TRUE(std::string(buf, n).ends_with(":" + home_ + "/tools")) << std::string(buf, n);

  ::setenv("SHELL", "/bin/zsh", 1);
  // With SHELL naming zsh, the next folder goes to .zprofile instead.
  ASSERT_TRUE(AddDirToUserPath("/opt/z"));
  EXPECT_EQ(ReadUserPathEntries(Read(".zprofile")), std::vector<std::string>{"/opt/z"});
  // Removal finds each folder in its own profile, whatever SHELL names now.
  ASSERT_TRUE(RemoveDirFromUserPath(home_ + "/tools"));
  ASSERT_TRUE(RemoveDirFromUserPath("/opt/z"));
  EXPECT_EQ(Read(".bash_profile"), "# mine\n");
  EXPECT_TRUE(ReadUserPathEntries(Read(".zprofile")).empty());
}

}  // namespace
}  // namespace kolu::syssetup
