// Where a downloaded remote file is kept, and the remote paths that may not pick that place.
#include "app/remote/remote_area.h"

#include <gtest/gtest.h>

namespace kolu::app {
namespace {

TEST(SFTPCachePath, StaysInsideTheHostsCacheFolder) {
  struct Case {
    std::string remote;
    remote::SSHSpec spec;
    std::string want;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"/etc/app/config.yml", {.Alias = "lab"}, "/d/sftp-cache/lab/etc/app/config.yml"},
      {"/", {.Host = "10.0.0.2"}, "/d/sftp-cache/10.0.0.2/file"},
      {"notes\\todo.txt", {}, "/d/sftp-cache/remote/notes/todo.txt"},
      {"/srv/./a/../b.txt", {.Alias = "lab"}, "/d/sftp-cache/lab/srv/b.txt"},
      {"/../../outside", {.Alias = "lab"}, ""},
      {"../lab2/x", {.Alias = "lab"}, ""},
      {"/x", {.Alias = ".."}, ""},
      {"/x", {.Alias = "a/b"}, ""},
  };
  for (const auto& c : cases) {
    auto got = SFTPCachePath("/d", c.remote, c.spec);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << c.remote << " -> " << got.value_or("");
    } else {
      ASSERT_TRUE(got.has_value()) << c.remote << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace kolu::app
