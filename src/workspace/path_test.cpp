/*
 * Tests path canonicalization inside a temporary folder with HOME redirected into it. It covers a
 * table for CanonicalPath and one for ParseFileURI, link resolution with a missing tail in
 * CanonicalWorkspaceDirectory, the reasons ValidatePath gives, and the case rules of EqualPath.
 */
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "workspace/path.h"

namespace kolu::workspace {
namespace {

namespace fs = std::filesystem;

// A temporary folder with HOME pointed at a folder inside it.
class PathTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps concurrent test processes apart, and remove_all clears leftovers of an
    // earlier run.
    root_ = fs::path(testing::TempDir()) / ("kolu_path_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home" / "me");
    // Canonicalized after creation, so expected paths match link-resolved results even when the
    // temporary folder sits behind a link.
    root_ = fs::canonical(root_);
    // HOME is saved, or its absence remembered, so TearDown can restore the environment as it was.
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    ::setenv("HOME", (root_ / "home" / "me").c_str(), 1);
  }
  void TearDown() override {
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    fs::remove_all(root_);
  }
  std::string Home() const { return (root_ / "home" / "me").string(); }

  fs::path root_;
  std::optional<std::string> saved_home_;
};

TEST_F(PathTest, CanonicalPathTable) {
  // Relative inputs are expected under the current directory, since CanonicalPath makes them
  // absolute.
  const std::string cwd = fs::current_path().string();
  // Drive letters come out upper-case, ".." stops at a drive or root, backslashes separate only in
  // drive and network paths, and only "~" or "~/" expands.
  const std::pair<std::string, std::string> cases[] = {
      {"c:/Users/me/../you/", "C:/Users/you"},
      {"c:\\Users\\me\\..\\you\\", "C:/Users/you"},
      {"C:", "C:/"},
      {"c:/", "C:/"},
      {"c:tmp", "C:/tmp"},
      {"c:/..", "C:/"},
      {"\\\\", "//"},
      {"//server//share/", "//server/share"},
      {"\\\\server\\share\\x\\..\\y", "//server/share/y"},
      {"/srv/./app/", "/srv/app"},
      {"/srv//app/../web", "/srv/web"},
      {"/..", "/"},
      {"/", "/"},
      {"/data/a\\b", "/data/a\\b"},  // a backslash is an ordinary character here
      {"  /srv/app  ", "/srv/app"},
      {"", ""},
      {"   ", ""},
      {"~", Home()},
      {"~/src/../x", Home() + "/x"},
      {"~x", cwd + "/~x"},
      {"proj", cwd + "/proj"},
      {"./proj/../other/", cwd + "/other"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalPath(in), want) << '"' << in << '"';
}

TEST_F(PathTest, ParseFileURITable) {
  // ok is the expected IsFileURI: a failed decode gives false, but a decoded NUL, CR or LF gives
  // true with an empty path.
  struct Case {
    std::string in;
    std::string path;
    bool ok;
  } cases[] = {
      {"file:///C:/Work/a%20b", "C:/Work/a b", true},
      {"FILE:///c:/x", "c:/x", true},
      {"file://localhost/C:/x", "C:/x", true},
      {"file://LocalHost/srv/x", "/srv/x", true},
      {"file://C:/x", "C:/x", true},
      {"file://server/share/x", "//server/share/x", true},
      {"  file:///home/me/a%2Bb  ", "/home/me/a+b", true},
      {"file:///srv/x#frag", "/srv/x", true},
      {"file://", "", true},
      {"file:/x", "", false},
      {"http://x/y", "", false},
      {"/plain/path", "", false},
      {"file:///bad%zzescape", "", false},
      {"file:///srv/a%00b", "", true},
      {"file:///srv/a%0d%0Ab", "", true},
      {"file://local%0Ahost/srv", "", true},
  };
  for (const auto& c : cases) {
    const FileURI got = ParseFileURI(c.in);
    EXPECT_EQ(got.IsFileURI, c.ok) << c.in;
    EXPECT_EQ(got.Path, c.path) << c.in;
  }
  // ParseFileURI keeps the drive letter's case and CanonicalPath upper-cases it.
  EXPECT_EQ(CanonicalPath(ParseFileURI("FILE:///c:/x").Path), "C:/x");
}

TEST_F(PathTest, CanonicalWorkspaceDirectoryResolvesExistingPartThroughLink) {
  fs::create_directories(root_ / "real" / "inner");
  // link points at real, so the existing prefix resolves through it while the nonexistent
  // new1/new2 is appended unchanged.
  fs::create_directory_symlink(root_ / "real", root_ / "link");
  const std::string want = (root_ / "real" / "inner" / "new1" / "new2").string();
  EXPECT_EQ(CanonicalWorkspaceDirectory((root_ / "link" / "inner" / "new1" / "new2").string()), want);
  // The file link form, even with a trailing slash, reaches the same result.
  EXPECT_EQ(CanonicalWorkspaceDirectory("file://" + (root_ / "link" / "inner" / "new1" / "new2/").string()), want);
  EXPECT_EQ(CanonicalWorkspaceDirectory((root_ / "link").string() + "/./inner/../inner"),
            (root_ / "real" / "inner").string());
  // A raw newline is refused before any parsing; the escaped forms below are refused only after
  // decoding.
  EXPECT_EQ(CanonicalWorkspaceDirectory((root_ / "link").string() + "\nx"), "");
  for (const char* escape : {"%00", "%0A", "%0d"}) {
    EXPECT_EQ(CanonicalWorkspaceDirectory("file://" + (root_ / "link").string() + escape + "x"), "") << escape;
  }
  EXPECT_EQ(CanonicalWorkspaceDirectory("   "), "");
  // A drive path with nothing existing keeps just its lexical canonical form.
  EXPECT_EQ(CanonicalWorkspaceDirectory("c:\\remote\\proj\\"), "C:/remote/proj") << "a Windows host's path";
}

TEST_F(PathTest, ValidatePathReasons) {
  fs::create_directories(root_ / "dir");
  std::ofstream(root_ / "file.txt") << "x";
  // dirlink must validate as OK, reporting the link-resolved path of dir.
  fs::create_directory_symlink(root_ / "dir", root_ / "dirlink");

  struct Case {
    std::string in;
    bool ok;
    std::string path;
    std::string reason;
  } cases[] = {
      {(root_ / "dir").string() + "/", true, (root_ / "dir").string(), ""},
      {(root_ / "dirlink").string(), true, (root_ / "dir").string(), ""},
      {(root_ / "file.txt").string(), false, (root_ / "file.txt").string(), "not_directory"},
      {(root_ / "missing").string(), false, (root_ / "missing").string(), "not_found"},
      {"  \t ", false, "", "empty"},
      {std::string("/tmp/a\0b", 8), false, "", "invalid"},
      {"/tmp/a\rb", false, "", "invalid"},
  };
  // Each row checks OK, the reported path and the reason; missing and non-folder paths still
  // report their canonical path.
  for (const auto& c : cases) {
    const PathValidation v = ValidatePath(c.in);
    EXPECT_EQ(v.OK, c.ok) << c.in;
    EXPECT_EQ(v.Path, c.path) << c.in;
    EXPECT_EQ(v.Reason, c.reason) << c.in;
  }
}

// Case-blind comparison extends to non-ASCII letters in drive paths, while POSIX paths that differ
// in case stay distinct.
TEST(EqualPath, FoldsCaseOnlyForWindowsPaths) {
  EXPECT_TRUE(EqualPath("C:/Work", "c:/work"));
  EXPECT_TRUE(EqualPath("C:/Äpfel", "c:/äpfel"));
  EXPECT_TRUE(EqualPath("//Server/Share", "//server/share"));
  EXPECT_FALSE(EqualPath("/home/Me", "/home/me"));
  EXPECT_FALSE(EqualPath("C:/a", "C:/b"));
  EXPECT_TRUE(EqualPath("/srv/x", "/srv/x"));
}

}  // namespace
}  // namespace kolu::workspace
