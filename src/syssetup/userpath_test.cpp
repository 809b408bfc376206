#include "syssetup/userpath.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kolu::syssetup {
namespace {

namespace fs = std::filesystem;

TEST(NormalizeTest, Entries) {
  struct Case {
    const char* in;
    bool ok;
    const char* want;
  } cases[] = {{"  \"/opt/x/\"  ", true, "/opt/x"}, {"/a//b/./c/..", true, "/a/b"}, {"/", true, "/"},
               {"", false, ""},                     {"\"\"", false, ""},          {"/a\tb", false, ""},
               {"rel/dir/", true, "rel/dir"},       {"/back\\slash", true, "/back\\slash"}};
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(NormalizePathEntry(c.in, out), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.in;
    }
  }
  EXPECT_EQ(ValidatePathDir("tools").error().message(), "syssetup: install dir must be absolute: \"tools\"");
  EXPECT_EQ(ValidatePathDir("\"\"").error().message(), "syssetup: install dir contains control characters");
  EXPECT_EQ(ValidatePathDir("  ").error().message(), "syssetup: empty install dir");
}

TEST(RemovePathDirTest, AllFormsAtOnce) {
  bool removed = false;
  EXPECT_EQ(RemovePathDir("/t:/x/../t/:\"/t\":/T::/keep//me", "/t", ':', removed), "/T:/keep/me");
  EXPECT_TRUE(removed);
  EXPECT_EQ(RemovePathDir("/a:://b", "/c", ':', removed), "/a:://b");  // untouched when absent
  EXPECT_FALSE(removed);
}

TEST(ProfileBlockTest, AddRemoveKeepsTheRest) {
  char tmpl[] = "/tmp/kolu-userpath-XXXXXX";
  std::string home = mkdtemp(tmpl);
  std::string old = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.c_str(), 1);
  std::ofstream(home + "/.profile") << "# mine\nexport EDITOR=vi";
  ASSERT_TRUE(AddDirToUserPath("/opt/it's here/"));
  ASSERT_TRUE(AddDirToUserPath("/opt/b"));
  ASSERT_TRUE(AddDirToUserPath("/opt/b/."));  // already there
  std::stringstream text;
  text << std::ifstream(home + "/.profile").rdbuf();
  EXPECT_TRUE(text.str().starts_with("# mine\nexport EDITOR=vi\n"));
  EXPECT_EQ(ReadUserPathEntries(text.str()), (std::vector<std::string>{"/opt/it's here", "/opt/b"}));
  ASSERT_TRUE(RemoveDirFromUserPath("/opt/it's here"));
  ASSERT_TRUE(RemoveDirFromUserPath("/opt/b"));
  std::stringstream after;
  after << std::ifstream(home + "/.profile").rdbuf();
  EXPECT_EQ(after.str(), "# mine\nexport EDITOR=vi\n");
  EXPECT_TRUE(RemoveDirFromUserPath("/never/added"));
  ::setenv("HOME", old.c_str(), 1);
  fs::remove_all(home);
}

}  // namespace
}  // namespace kolu::syssetup
