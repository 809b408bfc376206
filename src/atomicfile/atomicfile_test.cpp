/*
 * Runs the atomic writers and the retry helpers against a fresh folder under /tmp for each test.
 * Each test checks the resulting bytes and modes, and checks that no ".kolu-tmp-" file is left
 * anywhere. Failures are forced with descriptor and file-size limits, a read-only folder, FIFOs,
 * folders and symbolic links. The limits and permissions are restored before the asserts so that a
 * failing check does not leave them in force.
 */
#include "atomicfile/atomicfile.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kolu::atomicfile {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array
    // rather than a literal.
    char tmpl[] = "/tmp/kolu-atomicfile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // Adds owner rwx back to the test folder itself before removal; both calls report through ec,
    // so cleanup never throws.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return (fs::path(dir_) / name).string(); }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  static uint32_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    // Keeps the permission, set-id and sticky bits and drops the file-type bits.
    return st.st_mode & 07777;
  }
  // Names of leftover temporary files anywhere under the test folder.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      // rfind with position 0 is a starts-with test on the file name.
      if (e.path().filename().string().rfind(".kolu-tmp-", 0) == 0) out.push_back(e.path().string());
    }
    return out;
  }
  std::string dir_;
};

TEST_F(AtomicFileTest, WritesNewFileCreatingFolderChain) {
  std::string target = Path("a/b/c/state.json");
  ::chmod(dir_.c_str(), 0755);
  ASSERT_TRUE(WriteFile(target, "{\"v\":1}", 0));
  EXPECT_EQ(Read(target), "{\"v\":1}");
  // With perm 0 fchmod is skipped, so the temporary file's creation mode 0600 survives the rename.
  EXPECT_EQ(Mode(target), 0600u);
  // umask can only be read by setting it, so it is set to 0 and put straight back.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // The new folder a/b gets 0755 & (0755 | 0700) = 0755 from its 0755 parent, and mkdir then
  // removes the umask bits.
  EXPECT_EQ(Mode(Path("a/b")) & 0777, 0755u & ~static_cast<uint32_t>(mask));
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(AtomicFileTest, ReplacesExistingContentAndAppliesMode) {
  struct Case {
    uint32_t perm;
    uint32_t want;
  };
  // Perm 0 keeps the temporary file's 0600, while 0400 yields a read-only file; the names become
  // f0, f384, f420 and f256, the decimal forms of the octal modes.
  for (Case c : {Case{0, 0600}, Case{0600, 0600}, Case{0644, 0644}, Case{0400, 0400}}) {
    std::string target = Path("f" + std::to_string(c.perm));
    ASSERT_TRUE(WriteFile(target, "old", 0644));
    ASSERT_TRUE(WriteFile(target, "new content", c.perm)) << c.perm;
    EXPECT_EQ(Read(target), "new content");
    EXPECT_EQ(Mode(target), c.want) << c.perm;
  }
  // A read-only target is still replaced by a later write.
  ASSERT_TRUE(WriteFile(Path("f256"), "again", 0400));
  // f256 is the 0400 file; it can still be replaced because rename needs write access to the
  // folder, not to the file.
  EXPECT_EQ(Read(Path("f256")), "again");
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(AtomicFileTest, EmptyDataMakesEmptyFile) {
  ASSERT_TRUE(WriteFile(Path("empty"), "", 0));
  EXPECT_TRUE(fs::exists(Path("empty")));
  EXPECT_EQ(fs::file_size(Path("empty")), 0u);
}

// Each failure leaves the old content whole and no temporary file behind.
TEST_F(AtomicFileTest, FolderIsAFileFailsBeforeTempFile) {
  ASSERT_TRUE(WriteFile(Path("blocker"), "i am a file", 0));
  // MakeFolders finds a regular file at "blocker" and fails with ENOTDIR before any temporary file
  // is created.
  auto st = WriteFile(Path("blocker/state.json"), "x", 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().SysErrno(), ENOTDIR);
  EXPECT_EQ(Read(Path("blocker")), "i am a file");
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(AtomicFileTest, TempFileCreationFailureKeepsOldContent) {
  std::string target = Path("state.json");
  ASSERT_TRUE(WriteFile(target, "old", 0));
  // No free descriptor: the temporary file cannot be opened.
  int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  // With the soft limit equal to that number, the next open needs a descriptor at or above the
  // limit and fails with EMFILE.
  tight.rlim_cur = static_cast<rlim_t>(probe);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto st = WriteFile(target, "new", 0);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().SysErrno(), EMFILE);
  EXPECT_EQ(Read(target), "old");
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(AtomicFileTest, WriteFailureMidwayRemovesTempFile) {
  std::string target = Path("state.json");
  ASSERT_TRUE(WriteFile(target, "old", 0));
  // A file size limit makes the write stop part way (EFBIG): the disk-full case.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit tight = saved;
  // 64 KiB of data against a 1024-byte limit makes WriteAll get a short write first and then
  // EFBIG.
  tight.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  auto st = WriteFile(target, std::string(64 * 1024, 'x'), 0);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().SysErrno(), EFBIG);
  EXPECT_EQ(Read(target), "old");
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(AtomicFileTest, FolderInTheTargetsPlaceIsRefusedAndLeavesNoTempFile) {
  std::string target = Path("occupied");
  // The folder is not empty, but the refusal comes from RequireRegularOrAbsent before CreateTemp
  // runs, so no temporary file ever exists.
  fs::create_directories(fs::path(target) / "inside");
  auto st = WriteFile(target, "new", 0);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::kInvalidArgument)) << st.error().Message();
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(AtomicFileTest, ReadOnlyFolderFails) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  std::string target = Path("ro/state.json");
  ASSERT_TRUE(WriteFile(target, "old", 0));
  // With r-x the folder can still be entered and read, but CreateTemp cannot create a file in it
  // and fails with EACCES.
  fs::permissions(Path("ro"), fs::perms::owner_read | fs::perms::owner_exec);
  auto st = WriteFile(target, "new", 0);
  fs::permissions(Path("ro"), fs::perms::owner_all);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().SysErrno(), EACCES);
  EXPECT_EQ(Read(target), "old");
  EXPECT_TRUE(Leftovers().empty());
}

// A state file named by a link planted to lead elsewhere: the link itself is
// replaced, the file it named keeps its bytes and mode.
TEST_F(AtomicFileTest, StateWritesReplaceALinkInsteadOfFollowingIt) {
  std::string elsewhere = Path("elsewhere/victim.txt");
  ASSERT_TRUE(WriteFile(elsewhere, "victim", 0644));
  fs::create_symlink(elsewhere, Path("agent-chat-v1.json"));
  // WriteFile sets follow_links to false, and lstat sees a link, which counts as absent, so the
  // rename replaces the link itself.
  ASSERT_TRUE(WriteFile(Path("agent-chat-v1.json"), "state", 0600));
  EXPECT_FALSE(fs::is_symlink(Path("agent-chat-v1.json")));
  EXPECT_EQ(Read(Path("agent-chat-v1.json")), "state");
  EXPECT_EQ(Mode(Path("agent-chat-v1.json")), 0600u);
  EXPECT_EQ(Read(elsewhere), "victim");
  EXPECT_EQ(Mode(elsewhere), 0644u);
  // A link to a device is replaced too, never written to.
  fs::create_symlink("/dev/null", Path("to-null"));
  // The link is lstat'd rather than the device it names, so it is replaced like any other link.
  ASSERT_TRUE(WriteFile(Path("to-null"), "x", 0600));
  EXPECT_FALSE(fs::is_symlink(Path("to-null")));
  // The caller-made replacement replaces the link as well.
  fs::create_symlink(elsewhere, Path("vault"));
  { std::ofstream(Path("part")) << "payload"; }
  // RenameReplace never resolves links, so the link "vault" is replaced and "elsewhere" is
  // untouched.
  ASSERT_TRUE(RenameReplace(Path("part"), Path("vault")));
  EXPECT_EQ(Read(Path("vault")), "payload");
  EXPECT_EQ(Read(elsewhere), "victim");
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(AtomicFileTest, DocumentWritesGoThroughALink) {
  std::string real = Path("real/settings.json");
  ASSERT_TRUE(WriteFile(real, "old", 0640));
  // A relative link, and a link to that link.
  fs::create_symlink("real/settings.json", Path("link.json"));
  fs::create_symlink(Path("link.json"), Path("link2.json"));
  // ResolveLinks follows link2.json to link.json and then to real/settings.json, and the temporary
  // file is made in real/.
  ASSERT_TRUE(WriteFilePreserve(Path("link2.json"), "through", 0600));
  EXPECT_TRUE(fs::is_symlink(Path("link.json")));
  EXPECT_TRUE(fs::is_symlink(Path("link2.json")));
  EXPECT_EQ(Read(real), "through");
  // A dangling link creates the file it names.
  fs::create_symlink("made-by-write", Path("dangling"));
  // Resolution stops at "made-by-write" because lstat finds nothing there; stat fails too, so the
  // default perm 0 applies.
  ASSERT_TRUE(WriteFilePreserve(Path("dangling"), "created", 0));
  EXPECT_TRUE(fs::is_symlink(Path("dangling")));
  EXPECT_EQ(Read(Path("made-by-write")), "created");
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(AtomicFileTest, NonRegularTargetsAreRefusedDirectlyAndThroughLinks) {
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  fs::create_symlink("fifo", Path("to-fifo"));
  fs::create_symlink("/dev/null", Path("to-null"));
  fs::create_directory(Path("folder"));
  // WriteFile does not follow links, so only the names that are not links are refused here; the
  // links would simply be replaced.
  for (const char* name : {"fifo", "folder"}) {
    SCOPED_TRACE(name);
    auto st = WriteFile(Path(name), "data", 0600);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(base::kInvalidArgument)) << st.error().Message();
  }
  // WriteFilePreserve follows links, so links that lead to a FIFO or a device are refused as well.
  for (const char* name : {"fifo", "to-fifo", "to-null", "folder"}) {
    SCOPED_TRACE(name);
    auto kept = WriteFilePreserve(Path(name), "data", 0600);
    ASSERT_FALSE(kept);
    EXPECT_TRUE(kept.error().Is(base::kInvalidArgument)) << kept.error().Message();
  }
  struct stat st {};
  ASSERT_EQ(::lstat(Path("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_TRUE(fs::is_symlink(Path("to-null")));
  EXPECT_TRUE(Leftovers().empty());
  // The caller-made replacement is held to the same rule.
  { std::ofstream(Path("part")) << "payload"; }
  EXPECT_FALSE(RenameReplace(Path("part"), Path("fifo")));
  // The refusal comes before the rename, so the caller's source file is still in place.
  EXPECT_TRUE(fs::exists(Path("part")));
}

TEST_F(AtomicFileTest, NewFoldersNeverWidenTheFolderTheyAreMadeIn) {
  // With umask 0 the checked modes are exactly the ones MakeFolders computes.
  const mode_t mask = ::umask(0);
  fs::create_directory(Path("private"));
  ::chmod(Path("private").c_str(), 0700);
  fs::create_directory(Path("open"));
  ::chmod(Path("open").c_str(), 0775);
  ASSERT_TRUE(WriteFile(Path("private/a/b/state.json"), "x", 0600));
  ASSERT_TRUE(WriteFile(Path("open/a/state.json"), "x", 0600));
  ::umask(mask);
  EXPECT_EQ(Mode(Path("private")), 0700u);
  // For a folder made in a 0700 parent, 0755 & (0700 | 0700) = 0700, and each deeper folder
  // inherits that again.
  EXPECT_EQ(Mode(Path("private/a")), 0700u);
  EXPECT_EQ(Mode(Path("private/a/b")), 0700u);
  EXPECT_EQ(Mode(Path("open")), 0775u);  // an existing folder is left as it is
  // 0755 & (0775 | 0700) = 0755: the parent can only narrow the new folder's mode, never widen it.
  EXPECT_EQ(Mode(Path("open/a")), 0755u);
}

TEST_F(AtomicFileTest, SymlinkLoopFails) {
  fs::create_symlink("loop-b", Path("loop-a"));
  fs::create_symlink("loop-a", Path("loop-b"));
  // ResolveLinks gives up with ELOOP after 40 hops.
  auto st = WriteFilePreserve(Path("loop-a"), "x", 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().SysErrno(), ELOOP);
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(AtomicFileTest, PreserveKeepsExistingBitsAndUsesDefaultForNewFile) {
  std::string existing = Path("script.sh");
  ASSERT_TRUE(WriteFile(existing, "#!/bin/sh\n", 0755));
  // stat finds 0755 on the existing file, so the default 0644 is ignored.
  ASSERT_TRUE(WriteFilePreserve(existing, "#!/bin/sh\necho\n", 0644));
  EXPECT_EQ(Mode(existing), 0755u);
  EXPECT_EQ(Read(existing), "#!/bin/sh\necho\n");

  std::string readonly = Path("readonly.txt");
  ASSERT_TRUE(WriteFile(readonly, "a", 0444));
  ASSERT_TRUE(WriteFilePreserve(readonly, "b", 0644));
  EXPECT_EQ(Mode(readonly), 0444u);

  std::string fresh = Path("fresh.txt");
  ASSERT_TRUE(WriteFilePreserve(fresh, "c", 0640));
  EXPECT_EQ(Mode(fresh), 0640u);

  // Through a link the named file keeps its bits.
  fs::create_symlink("script.sh", Path("script-link"));
  // stat follows the link, so the bits come from script.sh and are applied to that file.
  ASSERT_TRUE(WriteFilePreserve(Path("script-link"), "x", 0600));
  EXPECT_EQ(Mode(existing), 0755u);
}

TEST_F(AtomicFileTest, RenameReplaceMovesCallerFile) {
  std::string source = Path("download.part");
  { std::ofstream(source) << "payload"; }
  ASSERT_TRUE(WriteFile(Path("target"), "old", 0));
  ASSERT_TRUE(RenameReplace(source, Path("target")));
  EXPECT_EQ(Read(Path("target")), "payload");
  EXPECT_FALSE(fs::exists(source));
  // A missing source gives ENOENT, which is not retryable, so rename is attempted only once.
  auto missing = RenameReplace(Path("nope"), Path("target"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().SysErrno(), ENOENT);
}

TEST(ToExtendedPath, LinuxPathsAreNeverRewritten) {
  std::string long_path = "/" + std::string(300, 'a') + "/x";
  // Long paths and backslashes pass through unchanged.
  for (std::string p : {std::string("/tmp/a"), long_path, std::string("C:\\x\\y"), std::string("a\\b")}) {
    EXPECT_EQ(ToExtendedPath(p), p);
  }
}

TEST(ReplaceBackoff, FollowsDoublingWithCap) {
  EXPECT_EQ(ReplaceBackoff(0), 5ms);
  // caps[n] is min(5 ms * 2^n, 120 ms), where n = 5 gives 160 ms capped to 120 ms; caps[0] is
  // unused because n = 0 is checked exactly above.
  const std::chrono::milliseconds caps[] = {5ms, 10ms, 20ms, 40ms, 80ms, 120ms, 120ms};
  for (int n = 1; n < 7; ++n) {
    for (int i = 0; i < 50; ++i) {
      auto d = ReplaceBackoff(n);
      EXPECT_GE(d, 5ms) << n;
      EXPECT_LE(d, caps[n]) << n;
    }
  }
}

TEST(RetryReplace, RetriesOnlyTransientErrorsAndStopsAfterEight) {
  struct Case {
    std::vector<int> results;  // errno per attempt; the last repeats
    int want_err;
    int want_attempts;
  };
  const Case cases[] = {
      {{0}, 0, 1}, {{EBUSY, EBUSY, 0}, 0, 3}, {{EBUSY}, EBUSY, 8}, {{ENOENT}, ENOENT, 1}, {{EBUSY, EACCES}, EACCES, 2},
  };
  for (const auto& c : cases) {
    int attempts = 0;
    std::vector<std::chrono::nanoseconds> waits;
    int err = RetryReplace(
        [&] {
          size_t i = std::min(static_cast<size_t>(attempts), c.results.size() - 1);
          ++attempts;
          return c.results[i];
        },
        [&](std::chrono::nanoseconds d) { waits.push_back(d); });
    EXPECT_EQ(err, c.want_err);
    EXPECT_EQ(attempts, c.want_attempts);
    // A wait falls only between attempts, so there is never one after the last.
    EXPECT_EQ(waits.size(), static_cast<size_t>(c.want_attempts - 1));
    std::chrono::nanoseconds total{};
    for (auto w : waits) total += w;
    // 395 ms is the sum of the seven caps: 5 + 10 + 20 + 40 + 80 + 120 + 120.
    EXPECT_LE(total, 395ms);
  }
}

}  // namespace
}  // namespace kolu::atomicfile
