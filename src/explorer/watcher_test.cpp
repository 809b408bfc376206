#include "explorer/watcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "explorer/test_util.h"

namespace kolu::explorer {
namespace {

using namespace std::chrono_literals;
using testing::TempTree;

// Counts the notifications of one watcher, from the bus and the callbacks.
class Recorder {
 public:
  WatcherOptions Options(std::chrono::milliseconds debounce = 60ms) {
    WatcherOptions o;
    o.Debounce = debounce;
    o.PollInterval = 50ms;
    o.OnExplorerChange = [this](const std::string&) { Bump(explorer_); };
    o.OnGitChange = [this](const std::string&) { Bump(git_); };
    return o;
  }
  // Waits until the counts reach at least these values; false at the deadline.
  bool WaitFor(int explorer, int git, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return explorer_ >= explorer && git_ >= git; });
  }
  std::pair<int, int> Counts() {
    std::lock_guard lock(mu_);
    return {explorer_, git_};
  }

 private:
  void Bump(int& n) {
    std::lock_guard lock(mu_);
    ++n;
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int explorer_ = 0;
  int git_ = 0;
};

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.Mkdir(".git/refs/heads");
    t_.Mkdir(".git/objects/ab");
    t_.Write(".git/HEAD", "ref: refs/heads/main\n");
    t_.Write(".git/index", "i");
    t_.Mkdir("src");
    t_.Mkdir("web/node_modules/x");
  }
  std::unique_ptr<Watcher> Started(std::chrono::milliseconds debounce = 60ms) {
    auto w = NewWatcher(t_.Root(), &bus_, rec_.Options(debounce));
    w->Start();
    return w;
  }
  TempTree t_;
  eventbus::Bus bus_;
  Recorder rec_;
};

TEST(WatchPaths, Classification) {
  struct Case {
    const char* path;
    bool git, ignored;
  };
  const Case cases[] = {
      {".git/index", true, false},
      {"./.git/HEAD", true, false},
      {".git/refs/heads/main", true, false},
      {".git/packed-refs", true, false},
      {".git/index.lock", false, true},
      {".git/config", false, true},
      {".git/objects/ab/cd", false, true},
      {".git/logs/HEAD", false, true},
      {".git", false, true},
      {"web/node_modules/x/index.js", false, true},
      {"target/debug/app", false, true},
      {"docs/readme.md", false, false},
      {"src/targets.rs", false, false},
      {".gitignore", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsGitMetaPath(c.path), c.git) << c.path;
    EXPECT_EQ(ShouldIgnoreWatchPath(c.path), c.ignored) << c.path;
  }
}

// A burst gives one notification; what follows a quiet moment gives another.
// Every check that something did not happen is made once a later change has
// been seen, so nothing waits a fixed time.
TEST_F(WatcherTest, BurstsAreDebouncedAndClassified) {
  auto w = Started();
  for (int i = 0; i < 20; ++i) t_.Write("src/f" + std::to_string(i) + ".txt", "x");
  ASSERT_TRUE(rec_.WaitFor(1, 0));
  t_.Write(".git/index", "changed");
  ASSERT_TRUE(rec_.WaitFor(1, 1));
  EXPECT_EQ(rec_.Counts(), std::make_pair(1, 1));

  // Noise first, then a real change: only the real one is counted.
  t_.Write(".git/objects/ab/cdef", "blob");
  t_.Write(".git/index.lock", "l");
  t_.Write("web/node_modules/x/index.js", "js");
  t_.Write(".git/refs/heads/topic", "abc\n");
  ASSERT_TRUE(rec_.WaitFor(1, 2));
  t_.Write("docs/readme.md", "new folder and file");
  ASSERT_TRUE(rec_.WaitFor(2, 2));
  EXPECT_EQ(rec_.Counts(), std::make_pair(2, 2));

  // A folder made after the start is watched too.
  t_.Mkdir("docs/deep/er");
  ASSERT_TRUE(rec_.WaitFor(3, 2));
  t_.Write("docs/deep/er/leaf.txt", "x");
  ASSERT_TRUE(rec_.WaitFor(4, 2));
}

// inotify drops events once its queue is full and says so once: the watcher then watches every
// folder again (one made while events were lost included) and reports a change.
TEST_F(WatcherTest, AnOverflowedQueueRescansTheTree) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  int limit = 0;
  limit_file >> limit;
  if (limit <= 0 || limit > 200'000) GTEST_SKIP() << "inotify queue limit " << limit;
  // The first notification holds the watcher's thread, so nothing is read while the queue fills.
  std::mutex mu;
  std::condition_variable cv;
  bool hold = true;
  int notes = 0;
  WatcherOptions o;
  o.Debounce = 30ms;
  o.PollInterval = 50ms;
  o.OnExplorerChange = [&](const std::string&) {
    std::unique_lock lock(mu);
    ++notes;
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
  };
  auto w = NewWatcher(t_.Root(), &bus_, o);
  w->Start();
  ASSERT_FALSE(w->Polling());
  auto wait_notes = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return notes >= n; });
  };
  t_.Write("src/first.txt", "x");
  ASSERT_TRUE(wait_notes(1));
  // Each new file is at least one event of its own: more than the queue holds.
  t_.Mkdir("src/flood");
  for (int i = 0; i <= limit; ++i) {
    std::ofstream(t_.Path("src/flood/f" + std::to_string(i)));
  }
  t_.Mkdir("src/late");  // its creation is lost with the overflow
  {
    std::lock_guard lock(mu);
    hold = false;
  }
  cv.notify_all();
  ASSERT_TRUE(wait_notes(2)) << "the overflow reports a change";
  EXPECT_FALSE(w->Polling());
  // A change inside the folder only the rescan can have watched.
  int before = 0;
  {
    std::lock_guard lock(mu);
    before = notes;
  }
  t_.Write("src/late/leaf.txt", "x");
  EXPECT_TRUE(wait_notes(before + 1)) << "a folder made during the overflow is watched";
}

TEST_F(WatcherTest, BusCarriesTheRoot) {
  std::mutex mu;
  std::vector<std::string> seen;
  auto remove = bus_.Subscribe(eventbus::kExplorerChanged, [&](const eventbus::Event& e) {
    std::lock_guard lock(mu);
    seen.push_back(std::any_cast<std::string>(e.Payload));
  });
  auto w = Started();
  t_.Write("a.txt", "x");
  ASSERT_TRUE(rec_.WaitFor(1, 0));
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, std::vector<std::string>{t_.Root()});
  remove();
}

// Changes that never pause for a whole debounce still notify.
TEST_F(WatcherTest, ConstantChangesStillNotify) {
  auto w = Started(200ms);
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  int i = 0;
  while (rec_.Counts().first == 0 && std::chrono::steady_clock::now() < give_up) {
    t_.Write("src/busy.txt", std::to_string(i++));
    rec_.WaitFor(1, 0, 20ms);  // a change every 20 ms, well inside the debounce
  }
  EXPECT_GE(rec_.Counts().first, 1);
}

TEST_F(WatcherTest, StopRetargetAndUnwatchedRoots) {
  auto w = Started();
  w->Retarget(t_.Root() + "/");  // the same root, cleaned: nothing happens
  t_.Write("a.txt", "x");
  ASSERT_TRUE(rec_.WaitFor(1, 0));

  TempTree other;
  w->Retarget(other.Root());
  EXPECT_EQ(w->Root(), other.Root());
  t_.Write("old-root.txt", "x");  // no longer watched
  other.Write("new.txt", "x");
  ASSERT_TRUE(rec_.WaitFor(2, 0));
  w->Stop();
  EXPECT_EQ(rec_.Counts(), std::make_pair(2, 0));

  for (const char* root : {"", ".", "  "}) {
    auto idle = NewWatcher(root, &bus_, rec_.Options());
    idle->Start();
    EXPECT_FALSE(idle->Polling());
    idle->Stop();
  }
  w->Retarget("");
  EXPECT_EQ(w->Root(), "");
}

// A root that cannot be watched yet is polled: its creation is seen.
TEST_F(WatcherTest, MissingRootIsPolled) {
  const std::string root = t_.Path("later");
  auto w = NewWatcher(root, &bus_, rec_.Options());
  w->Start();
  EXPECT_TRUE(w->Polling());
  std::filesystem::create_directories(root + "/sub");
  ASSERT_TRUE(rec_.WaitFor(1, 0));
}

TEST(SnapshotWatchState, FoldersAndGitMetadataOnly) {
  TempTree t;
  t.Write(".git/HEAD", "ref: refs/heads/main\n");
  t.Write(".git/refs/heads/main", "a\n");
  t.Write("src/a.txt", "one");
  const WatchFingerprint first = SnapshotWatchState(t.Root());
  EXPECT_EQ(SnapshotWatchState(t.Root()), first);

  // Rewriting a file in place moves no folder.
  {
    std::FILE* f = std::fopen(t.Path("src/a.txt").c_str(), "r+");
    ASSERT_NE(f, nullptr);
    std::fputs("two", f);
    std::fclose(f);
  }
  EXPECT_EQ(SnapshotWatchState(t.Root()), first);

  t.Mkdir("src/new");
  const WatchFingerprint with_folder = SnapshotWatchState(t.Root());
  EXPECT_NE(with_folder.tree, first.tree);
  EXPECT_EQ(with_folder.git, first.git);

  t.Write(".git/refs/heads/main", "b-longer\n");
  const WatchFingerprint committed = SnapshotWatchState(t.Root());
  EXPECT_EQ(committed.tree, with_folder.tree);
  EXPECT_NE(committed.git, with_folder.git);
}

TEST(ResolveGitDir, FolderAndGitdirFiles) {
  TempTree t;
  EXPECT_EQ(ResolveGitDir(t.Root()), "");
  t.Mkdir("repo/.git");
  EXPECT_EQ(ResolveGitDir(t.Path("repo")), t.Path("repo/.git"));
  t.Write("wt/.git", "  gitdir: ../repo/.git/worktrees/wt \nsecond line\n");
  EXPECT_EQ(ResolveGitDir(t.Path("wt")), t.Path("repo/.git/worktrees/wt"));
  t.Write("abs/.git", "gitdir: " + t.Path("repo/.git") + "\n");
  EXPECT_EQ(ResolveGitDir(t.Path("abs")), t.Path("repo/.git"));
  t.Write("bad/.git", "not a pointer\n");
  EXPECT_EQ(ResolveGitDir(t.Path("bad")), "");
}

}  // namespace
}  // namespace kolu::explorer
