/*
 * Tests UserCacheDir against temporary roots, steering it through XDG_CACHE_HOME and HOME with
 * ScopedEnv and checking folder modes with stat.
 */
#include "perf/cache_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "perf/test_support.h"

namespace kolu::perf {
namespace {

using testing::TempDir;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied, since the pointer from getenv may not stay valid after setenv.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // name_ is kept only as a pointer, so the name must outlive the object; the string literals used
  // here do.
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

unsigned Mode(const std::string& path) {
  struct stat st {};
  // A missing path gives mode 0, so it fails the 0700 check and does not stop the test.
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(UserCacheDir, MakesOwnerOnlyFoldersUnderTheXdgCacheRoot) {
  TempDir root;
  ScopedEnv xdg("XDG_CACHE_HOME", root.Path().c_str());
  auto dir = UserCacheDir("hub-cache/installed");
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(*dir, root / "kolu/hub-cache/installed");
  for (const char* made : {"kolu", "kolu/hub-cache", "kolu/hub-cache/installed"}) {
    EXPECT_EQ(Mode(root / made), 0700u) << made;
  }
  // The second call finds every folder present and passes through mkdir's EEXIST case.
  EXPECT_TRUE(UserCacheDir("hub-cache/installed"));  // existing folders are fine
}

TEST(UserCacheDir, ARelativeXdgRootFallsBackToHome) {
  TempDir home;
  ScopedEnv xdg("XDG_CACHE_HOME", "relative/cache");
  ScopedEnv home_env("HOME", home.Path().c_str());
  auto dir = UserCacheDir("git");
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, home / ".cache/kolu/git");
}

TEST(UserCacheDir, RefusesToLeaveTheCacheRoot) {
  TempDir root;
  ScopedEnv xdg("XDG_CACHE_HOME", root.Path().c_str());
  auto dir = UserCacheDir("../outside");
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().Is(base::kOutsideRoot));
}

}  // namespace
}  // namespace kolu::perf
