/*
 * Checks ApplyAtomicRenameBatch on real files in a temporary tree. The tests cover edits chained
 * on one file with the mode kept, each preflight failure reason with nothing written, and the
 * restoring of written files when a later write fails. FileSizeLimit forces that failure by
 * lowering the process's file-size limit for its lifetime.
 */
#include "explorer/rename_batch.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "explorer/test_util.h"

namespace kolu::explorer {
namespace {

using testing::TempTree;

TEST(ApplyAtomicRenameBatch, AppliesEditsInOrder) {
  TempTree t;
  t.Write("a.txt", "foo foo bar");
  t.Write("b.txt", "same");
  ::chmod(t.Path("a.txt").c_str(), 0640);
  // An empty batch succeeds.
  EXPECT_TRUE(ApplyAtomicRenameBatch({}).has_value());
  ASSERT_TRUE(
      ApplyAtomicRenameBatch(
          {{t.Path("a.txt"), "foo", "x"}, {t.Path("a.txt"), "x bar", "done"}, {t.Path("b.txt"), "same", "same"}})
          .has_value());
  // foo→x gives "x x bar", then "x bar"→"done" gives "x done"; b.txt's edit changes nothing, so
  // b.txt is not written.
  EXPECT_EQ(t.Read("a.txt"), "x done");
  EXPECT_EQ(t.Read("b.txt"), "same");
  struct stat st;
  ::stat(t.Path("a.txt").c_str(), &st);
  // The new content keeps the 0640 mode.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(ApplyAtomicRenameBatch, PreflightFailuresWriteNothing) {
  TempTree t;
  t.Write("a.txt", "alpha");
  t.Write("target.txt", "beta");
  t.Symlink(t.Path("target.txt"), "link.txt");
  t.Mkdir("dir");
  t.Fifo("pipe");
  t.Write("ro.txt", "gamma");
  ::chmod(t.Path("ro.txt").c_str(), 0444);
  struct Case {
    std::string path, old_text, reason;
  };
  std::vector<Case> cases = {
      {t.Path("missing.txt"), "x", "missing"}, {t.Path("link.txt"), "beta", "symlink not allowed"},
      {t.Path("dir"), "x", "not a file"},      {t.Path("pipe"), "x", "not a file"},
      {t.Path("a.txt"), "", "empty old text"}, {t.Path("a.txt"), "zeta", "old text mismatch"},
  };
  // Root can open a read-only file for writing, so this case runs only for other users.
  if (::geteuid() != 0) cases.push_back({t.Path("ro.txt"), "gamma", "not writable"});
  for (const Case& c : cases) {
    PreflightError pf;
    // A valid edit to a.txt comes first, so a.txt still reading "alpha" shows that the failure in
    // the second edit wrote nothing.
    auto status = ApplyAtomicRenameBatch({{t.Path("a.txt"), "alpha", "changed"}, {c.path, c.old_text, "y"}}, &pf);
    ASSERT_FALSE(status.has_value()) << c.reason;
    EXPECT_TRUE(status.error().Is(kRenamePreflightFailed));
    EXPECT_EQ(pf.Path, c.path);
    EXPECT_EQ(pf.Reason, c.reason);
    EXPECT_EQ(status.error().Message(), "explorer: rename preflight failed: " + c.reason + " (" + c.path + ")");
    EXPECT_EQ(t.Read("a.txt"), "alpha") << c.reason;
  }
  EXPECT_EQ(t.Read("target.txt"), "beta");
}

// Limits the size of files this process may write while it lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // Ignoring SIGXFSZ makes an oversized write fail with EFBIG instead of killing the process.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = saved_;
    // Only the soft limit is lowered; the hard limit stays as saved.
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  // Restores the saved limit and signal handler.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_;
};

TEST(ApplyAtomicRenameBatch, FailedWriteRestoresEarlierFiles) {
  TempTree t;
  t.Write("a.txt", "one");
  t.Write("b.txt", "two");
  t.Write("c.txt", "three");
  ::chmod(t.Path("a.txt").c_str(), 0604);
  Status status;
  {
    // The third file's new content is over the limit, so its write fails.
    FileSizeLimit limit(4096);
    // a.txt and b.txt are written first, then c.txt's 8192 bytes exceed the 4096-byte limit.
    status = ApplyAtomicRenameBatch({{t.Path("a.txt"), "one", "1"},
                                     {t.Path("b.txt"), "two", "2"},
                                     {t.Path("c.txt"), "three", std::string(8192, '3')}});
  }
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().Message().starts_with("explorer: rename write " + t.Path("c.txt") + ": "))
      << status.error().Message();
  // The errno of the failed write survives in the returned error.
  EXPECT_EQ(status.error().SysErrno(), EFBIG);
  EXPECT_EQ(t.Read("a.txt"), "one");
  EXPECT_EQ(t.Read("b.txt"), "two");
  EXPECT_EQ(t.Read("c.txt"), "three");
  struct stat st;
  ::stat(t.Path("a.txt").c_str(), &st);
  // a.txt is restored with its 0604 mode as well as its content.
  EXPECT_EQ(st.st_mode & 0777, 0604u);
}

}  // namespace
}  // namespace kolu::explorer
