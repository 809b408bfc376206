/*
 * Tests Beneath against a temporary tree. The fixture builds root/ with a regular file, a nested
 * folder, a fenced data folder, a FIFO and four links, then opens Beneath on it with root/data as
 * the fence. Each test checks the error kind of every refused call and, for writes, also checks
 * the file system afterwards, since a refused result alone would not prove that nothing was
 * created or changed outside.
 */
#include "sdk/pathguard/beneath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.h"

namespace kolu::sdk::pathguard {
namespace {

namespace fs = std::filesystem;
using Kind = FsError::Kind;

// root/ holds a file, a folder, links that stay inside and links that lead
// out, a FIFO and kolu's fenced data folder; outside/ is beside it.
class BeneathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.Join("root");
    tmp_.Write("root/file.txt", "inside");
    tmp_.Write("root/sub/deep.txt", "deep");
    tmp_.Write("root/data/endpoint.json", "token");
    tmp_.Write("outside/secret.txt", "secret");
    // The target is relative to the link's own folder, so it resolves to root/file.txt and stays
    // beneath.
    fs::create_symlink("file.txt", root_ + "/link-in");
    fs::create_symlink(tmp_.Join("outside"), root_ + "/link-out");
    // From root/sub two ".." steps climb to the temporary folder, so the link names
    // outside/secret.txt; the escape only shows once the link is resolved.
    fs::create_symlink("../../outside/secret.txt", root_ + "/sub/rel-out");
    // The target does not exist yet, so this link checks that a write through it is refused rather
    // than creating the file outside.
    fs::create_symlink(tmp_.Join("outside/new.txt"), root_ + "/dangling-out");
    ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0600), 0);
    // The fence is given as a path under root; SetUp fails the test at once if Open rejects the
    // root.
    auto b = Beneath::Open(root_, {root_ + "/data"});
    ASSERT_TRUE(b) << b.error().text;
    b_.emplace(std::move(*b));
  }
  testutil::TempDir tmp_{"kolu-beneath"};
  std::string root_;
  // Held in an optional because Beneath has only a private default constructor and can only come
  // from Open.
  std::optional<Beneath> b_;
};

TEST_F(BeneathTest, ReadsOnlyRegularFilesBeneathTheRootAndOutsideTheFence) {
  struct Case {
    const char* rel;
    std::optional<Kind> fails;  // nullopt: reads
    const char* want;
  } cases[] = {
      {"file.txt", std::nullopt, "inside"},
      {"sub/deep.txt", std::nullopt, "deep"},
      {"link-in", std::nullopt, "inside"},
      {"../outside/secret.txt", Kind::kEscape, ""},
      {"link-out/secret.txt", Kind::kEscape, ""},
      {"sub/rel-out", Kind::kEscape, ""},
      {"data/endpoint.json", Kind::kEscape, ""},
      {"fifo", Kind::kNotRegular, ""},
      {"sub", Kind::kNotRegular, ""},
      {"missing.txt", Kind::kNotFound, ""},
  };
  for (const auto& c : cases) {
    // The 1 MiB cap (1 << 20) is far above every fixture file, so only the path decides each case.
    auto got = b_->ReadFile(c.rel, 1 << 20);
    if (c.fails) {
      ASSERT_FALSE(got) << c.rel;
      EXPECT_EQ(got.error().kind, *c.fails) << c.rel << ": " << got.error().text;
    } else {
      ASSERT_TRUE(got) << c.rel << ": " << got.error().text;
      EXPECT_EQ(*got, c.want) << c.rel;
    }
  }
}

TEST_F(BeneathTest, ReadBeyondTheCapIsRefused) {
  // 4096 bytes against a cap of 1024 must fail with kTooLarge instead of returning a truncated
  // prefix.
  tmp_.Write("root/big.txt", std::string(4096, 'x'));
  auto got = b_->ReadFile("big.txt", 1024);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::kTooLarge);
}

TEST_F(BeneathTest, WriteCreatesFoldersAndNeverLeavesTheRoot) {
  // Both a/ and a/b/ are missing and must be created; default_perm 0644 applies because the file
  // is new.
  ASSERT_TRUE(b_->WriteFile("a/b/new.txt", "héllo", 0644));
  std::ifstream in(root_ + "/a/b/new.txt");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "héllo");
  EXPECT_EQ(fs::status(root_ + "/a/b/new.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // Each refused write is followed by checks on the tree, so a case that returned the right kind
  // but still wrote something would fail.
  struct Case {
    const char* rel;
    Kind kind;
  } refused[] = {
      {"link-out/planted.txt", Kind::kEscape},  // a folder that does not lie beneath
      {"dangling-out", Kind::kEscape},          // a link to a file still to be made outside
      {"sub/rel-out", Kind::kEscape},
      {"data/endpoint.json", Kind::kEscape},
      {"data/new/x.txt", Kind::kEscape},
      {"fifo", Kind::kNotRegular},
      {"sub", Kind::kNotRegular},
  };
  for (const auto& c : refused) {
    auto got = b_->WriteFile(c.rel, "x", 0644);
    ASSERT_FALSE(got) << c.rel;
    EXPECT_EQ(got.error().kind, c.kind) << c.rel << ": " << got.error().text;
  }
  // These cover the link-out, dangling-out and data/new cases; the read of secret.txt below covers
  // the write through sub/rel-out.
  EXPECT_FALSE(fs::exists(tmp_.Join("outside/planted.txt")));
  EXPECT_FALSE(fs::exists(tmp_.Join("outside/new.txt")));
  EXPECT_FALSE(fs::exists(root_ + "/data/new"));
  std::ifstream secret(tmp_.Join("outside/secret.txt"));
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(secret)), {}), "secret");
}

TEST_F(BeneathTest, WriteThroughAnInsideLinkKeepsTheLinkAndTheBits) {
  ::chmod((root_ + "/file.txt").c_str(), 0600);
  // The target's bits are set to 0600 first so that kept bits can be told apart from default_perm
  // 0644.
  ASSERT_TRUE(b_->WriteFile("link-in", "changed", 0644));
  // The write must replace the file the link points to, not the link itself.
  EXPECT_TRUE(fs::is_symlink(root_ + "/link-in"));
  std::ifstream in(root_ + "/file.txt");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "changed");
  // The bits stay 0600 despite default_perm 0644; the loop after checks that no ".kolu-tmp"
  // temporary file is left behind in the root.
  EXPECT_EQ(fs::status(root_ + "/file.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  for (const auto& e : fs::directory_iterator(root_))
    EXPECT_FALSE(e.path().filename().string().starts_with(".kolu-tmp"));
}

TEST_F(BeneathTest, ListingsAndChildFoldersNeverFollowLinks) {
  // "" opens the root itself.
  auto dir = b_->OpenDir("");
  ASSERT_TRUE(dir);
  auto entries = Beneath::List(dir->get());
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    names.push_back(e.name);
    // link-out points at a folder, but as a link its entry must not have dir set.
    if (e.name == "link-out") {
      EXPECT_FALSE(e.dir);
    }
    if (e.name == "sub") {
      EXPECT_TRUE(e.dir);
    }
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // A child folder is refused when it is a link, even to a folder, and when it is the fenced data
  // folder.
  EXPECT_FALSE(b_->OpenChildDir(dir->get(), "link-out"));
  EXPECT_FALSE(b_->OpenChildDir(dir->get(), "data"));
  EXPECT_TRUE(b_->OpenChildDir(dir->get(), "sub"));
  // A link leading out gives kEscape, a missing name kNotFound and a regular file kNotRegular.
  EXPECT_EQ(b_->OpenDir("link-out").error().kind, Kind::kEscape);
  EXPECT_EQ(b_->OpenDir("nope").error().kind, Kind::kNotFound);
  EXPECT_EQ(b_->OpenDir("file.txt").error().kind, Kind::kNotRegular);
}

TEST(BeneathOpenTest, ARootInsideTheFenceIsRefused) {
  testutil::TempDir tmp("kolu-beneath");
  tmp.Write("data/ws/x", "x");
  // The root data/ws lies inside the fence data, so Open itself refuses it with kEscape; a root
  // that does not exist gives kNotFound.
  auto b = Beneath::Open(tmp.Join("data/ws"), {tmp.Join("data")});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, Kind::kEscape);
  EXPECT_EQ(Beneath::Open(tmp.Join("none"), {}).error().kind, Kind::kNotFound);
}

}  // namespace
}  // namespace kolu::sdk::pathguard
