#include <gtest/gtest.h>
#include <unistd.h>

#include "agentchat/store/containment.h"
#include "agentchat/store/errors.h"
#include "agentchat/store/test_support.h"

namespace kolu::agentchat {
namespace {

using testing::Exists;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteRaw;

bool Outside(const Status& st) { return !st && st.error().Is(base::kOutsideRoot); }

struct Tree {
  TempDir tmp;
  std::string root = tmp / "ws";
  std::string outside = tmp / "outside";
  Tree() {
    WriteRaw(root + "/sub/in.txt", "in");
    WriteRaw(outside + "/secret.txt", "secret");
    ::symlink(outside.c_str(), (root + "/out-link").c_str());  // a folder link leading out
    ::symlink((outside + "/secret.txt").c_str(), (root + "/file-link").c_str());
    ::symlink((tmp / "outside/gone").c_str(),
              (root + "/dangling").c_str());         // names a place outside that does not exist
    ::symlink("sub", (root + "/rel-link").c_str());  // a link that stays inside
  }
};

TEST(ChatStoreContainment, RelativePathsAgainstTheRoot) {
  Tree t;
  struct Case {
    std::string path;
    bool ok;
    std::string want;  // relative to root when ok
  };
  const Case cases[] = {
      {"", true, ""},
      {"sub/../x", true, "x"},
      {"..cache/file", true, "..cache/file"},
      {"..", false, ""},
      {"../x", false, ""},
      {"sub/../../x", false, ""},
      {"out-link/secret.txt", false, ""},   // existing file through a link out
      {"out-link/new.txt", false, ""},      // new file in a linked folder
      {"out-link/a/b/new.txt", false, ""},  // several missing levels below the link
      {"file-link", false, ""},
      {"dangling/new.txt", false, ""},  // a dangling link is followed by its text
      {"rel-link/in.txt", true, "rel-link/in.txt"},
      {"new/deeper/file.txt", true, "new/deeper/file.txt"},
  };
  for (const auto& c : cases) {
    auto r = ResolveInRoot(t.root, c.path);
    if (c.ok) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want.empty() ? t.root : t.root + "/" + c.want) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path << " gave " << *r;
      EXPECT_EQ(r.error().Message(), "agentchat: path outside workspace") << c.path;
    }
  }
}

TEST(ChatStoreContainment, AbsolutePathsAndALinkedRoot) {
  Tree t;
  const std::string root_link = t.tmp / "ws-link";
  ASSERT_EQ(::symlink(t.root.c_str(), root_link.c_str()), 0);
  auto rel = ResolveInRoot(root_link, "sub/in.txt");
  ASSERT_TRUE(rel);
  EXPECT_EQ(*rel, t.root + "/sub/in.txt");  // below the link's target
  auto spelled = ResolveInRoot(t.root, root_link + "/sub/in.txt");
  ASSERT_TRUE(spelled);
  EXPECT_EQ(*spelled, root_link + "/sub/in.txt");  // absolute: cleaned, not resolved
  EXPECT_TRUE(EnsureUnderRoot(t.root, t.root));
  EXPECT_TRUE(Outside(EnsureUnderRoot(t.root, t.outside + "/secret.txt")));
  EXPECT_TRUE(Outside(EnsureUnderRoot(t.root, t.root + "-sibling/x")));
  // A root that does not exist is judged on the paths as given.
  EXPECT_TRUE(EnsureUnderRoot(t.tmp / "nowhere", t.tmp / "nowhere/a/b"));
}

TEST(ChatStoreContainment, RootDirNeverLeavesTheRoot) {
  Tree t;
  auto root = RootDir::Open(t.root);
  ASSERT_TRUE(root) << root.error().Message();

  EXPECT_EQ(*root->ReadFile(t.root + "/sub/in.txt", 100), "in");
  EXPECT_EQ(*root->ReadFile(t.root + "/rel-link/in.txt", 100), "in");
  EXPECT_FALSE(root->ReadFile(t.root + "/file-link", 100));
  EXPECT_EQ(root->ReadFile(t.root + "/missing.txt", 100).error().SysErrno(), ENOENT);

  // Writing through a folder link leading out is refused; nothing appears outside.
  auto through = root->WriteFile(t.root + "/out-link/planted.txt", "x", 0644);
  EXPECT_TRUE(Outside(through)) << (through ? "" : through.error().Message());
  EXPECT_FALSE(Exists(t.outside + "/planted.txt"));

  // A link at the path itself is written through when it stays inside (it
  // stays a link), and refused when it leads out.
  EXPECT_TRUE(Outside(root->WriteFile(t.root + "/file-link", "mine", 0644)));
  EXPECT_EQ(ReadAll(t.outside + "/secret.txt"), "secret");
  ASSERT_EQ(::symlink("sub/in.txt", (t.root + "/in-link").c_str()), 0);
  ASSERT_TRUE(root->WriteFile(t.root + "/in-link", "through", 0644));
  EXPECT_EQ(ReadAll(t.root + "/sub/in.txt"), "through");
  struct stat lst {};
  ASSERT_EQ(::lstat((t.root + "/in-link").c_str(), &lst), 0);
  EXPECT_TRUE(S_ISLNK(lst.st_mode));

  // Reading never blocks on a FIFO: it is refused as not a regular file.
  ASSERT_EQ(::mkfifo((t.root + "/pipe").c_str(), 0600), 0);
  auto pipe = root->ReadFile(t.root + "/pipe", 100);
  ASSERT_FALSE(pipe);
  EXPECT_TRUE(pipe.error().Is(base::kInvalidArgument)) << pipe.error().Message();

  // Missing folders are made; an existing file keeps its mode.
  ASSERT_TRUE(root->WriteFile(t.root + "/a/b/c.txt", "abc", 0644));
  EXPECT_EQ(ReadAll(t.root + "/a/b/c.txt"), "abc");
  ::chmod((t.root + "/sub/in.txt").c_str(), 0600);
  ASSERT_TRUE(root->WriteFile(t.root + "/sub/in.txt", "new", 0644));
  struct stat st {};
  ::stat((t.root + "/sub/in.txt").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_TRUE(Outside(root->Remove(t.root + "/out-link/secret.txt")));
  EXPECT_TRUE(Exists(t.outside + "/secret.txt"));
}

}  // namespace
}  // namespace kolu::agentchat
