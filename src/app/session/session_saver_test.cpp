/*
 * Tests SessionSaver against a Bench. The Bench captures a workbench with one workspace, titled
 * after its current state, and writes it through the real snapshot writer into a temporary file,
 * recording each write with its last flag. The tests check three things: generation numbers keep
 * an older capture from replacing a newer one; settle, max_delay and period can each trigger a
 * save on their own after Start; and Finish waits for a thread save that is held in the writer,
 * writes the last word, then refuses every later save.
 */
#include "app/session/session_saver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.h"
#include "workspace/snapshot/snapshot.h"

namespace kolu::app {
namespace {

using namespace std::chrono_literals;

// A workbench whose one workspace is titled after the state, saved through
// the real writer into a real file; every write is recorded too.
class Bench {
 public:
  // dir_ is declared before writer_, so the directory already exists when its path is joined here.
  Bench() : writer_(dir_.Join("session-snapshot-v1.json")) {}

  void Set(std::string title) {
    std::lock_guard lock(mu_);
    title_ = std::move(title);
  }

  SessionSaver::Hooks Hooks() {
    SessionSaver::Hooks h;
    // The capture reads the title under mu_, so a concurrent Set is seen either wholly before or
    // wholly after. The title is the only part of the snapshot that varies.
    h.capture = [this] {
      std::lock_guard lock(mu_);
      workspace::SessionSnapshot snap;
      workspace::WindowSnapshot w;
      w.ID = "main";
      model::Workspace ws;
      ws.ID = "ws-1";
      ws.Title = title_;
      w.Workspaces.push_back(ws);
      snap.Windows.push_back(w);
      return snap;
    };
    h.write = [this](const workspace::SessionSnapshot& snap, bool last) -> Status {
      // Only the first write blocks. It sets entered_, waits under mu_ for Release, then clears
      // hold_first_ so later writes pass straight through. hold_first_ is atomic because whichever
      // thread writes reads it outside mu_.
      if (hold_first_) {
        std::unique_lock lock(mu_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
        hold_first_ = false;
      }
      // The exit save goes through SaveLast and every other save through SaveWithReason, so the
      // recorded last flag matches the writer path that ran.
      auto st = last ? writer_.SaveLast(snap, "") : writer_.SaveWithReason(snap, "");
      std::lock_guard lock(mu_);
      // The write is recorded after the file write, so any write counted by WaitWrites is already
      // on disk.
      writes_.push_back({snap.Windows[0].Workspaces[0].Title, last});
      cv_.notify_all();
      return st;
    };
    return h;
  }

  // The title in the file now.
  std::string OnDisk() {
    auto snap = workspace::LoadSnapshot(writer_.Path());
    return snap ? snap->Windows.at(0).Workspaces.at(0).Title : "(" + snap.error().Message() + ")";
  }

  struct Written {
    std::string title;
    bool last;
    bool operator==(const Written&) const = default;
  };
  std::vector<Written> WaitWrites(size_t n) {
    std::unique_lock lock(mu_);
    // Returns what was recorded after at most ten seconds, so a save that never comes fails the
    // caller's size assertion instead of hanging.
    cv_.wait_for(lock, 10s, [&] { return writes_.size() >= n; });
    return writes_;
  }
  std::vector<Written> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

  // The first write waits in the writer until Release.
  void HoldFirstWrite() { hold_first_ = true; }
  bool WaitEntered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  testutil::TempDir dir_;
  workspace::SnapshotWriter writer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string title_ = "start";
  std::vector<Written> writes_;
  std::atomic<bool> hold_first_{false};
  bool entered_ = false;
  bool released_ = false;
};

// Delays so long that the thread never saves during a test; only explicit Take, Write and SaveNow
// calls write.
constexpr SessionSaveTiming kNever{.settle = 1h, .max_delay = 1h, .period = 1h};

TEST(SessionSaverTest, AnOlderCaptureNeverReplacesANewerOne) {
  Bench bench;
  SessionSaver saver(bench.Hooks(), kNever);
  bench.Set("opened");
  // older gets generation 1 and newer gets 2. Writing newer first raises written_ to 2, so older
  // is refused because 1 <= 2.
  auto older = saver.Take();
  bench.Set("closed again");
  auto newer = saver.Take();
  // The later capture reaches the file first; the earlier one arrives late.
  EXPECT_TRUE(saver.Write(newer));
  EXPECT_FALSE(saver.Write(older));
  EXPECT_EQ(bench.OnDisk(), "closed again");
  EXPECT_FALSE(saver.Write(newer)) << "the same capture is not written twice";
  bench.Set("renamed");
  // SaveNow takes generation 3, which is above 2, so it is written. The refused writes leave no
  // record, which makes two writes in all.
  saver.SaveNow();
  EXPECT_EQ(bench.OnDisk(), "renamed");
  EXPECT_EQ(bench.Writes().size(), 2u);
}

TEST(SessionSaverTest, AChangeIsSavedSoonByEitherDelayAndThePeriodSavesWithout) {
  struct Case {
    const char* name;
    SessionSaveTiming timing;
  } cases[] = {
      {"still for the settle time", {.settle = 20ms, .max_delay = 1h, .period = 1h}},
      {"the longest delay", {.settle = 1h, .max_delay = 30ms, .period = 1h}},
      {"the period", {.settle = 1h, .max_delay = 1h, .period = 30ms}},
  };
  // Each case keeps one delay short and the other two at an hour, so the second write can only
  // come from that one trigger.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    SessionSaver saver(bench.Hooks(), c.timing);
    saver.Start();  // the state at start counts as a change
    ASSERT_EQ(bench.WaitWrites(1).size(), 1u);
    EXPECT_EQ(bench.OnDisk(), "start");
    bench.Set("changed");
    saver.NoteChanged();
    auto writes = bench.WaitWrites(2);
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes[1], (Bench::Written{"changed", false}));
    EXPECT_EQ(bench.OnDisk(), "changed");
  }
}

TEST(SessionSaverTest, FinishWaitsForASaveUnderWayAndHasTheLastWord) {
  Bench bench;
  bench.HoldFirstWrite();
  // With zero settle and max_delay the thread saves at once after Start, and its write then blocks
  // in the Bench until Release.
  SessionSaver saver(bench.Hooks(), {.settle = 0ms, .max_delay = 0ms, .period = 1h});
  saver.Start();
  ASSERT_TRUE(bench.WaitEntered()) << "the thread's save never started";
  // The user acts and quits while the thread still writes the start state.
  bench.Set("at exit");
  // Finish runs on another thread because it blocks: first on write_mu_, which the held write
  // still owns, then on joining the saver thread. Release lets both go.
  std::thread closing([&] { saver.Finish(); });
  bench.Release();
  closing.join();
  auto writes = bench.Writes();
  // The test checks the first and last writes rather than an exact count.
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes.front(), (Bench::Written{"start", false}));
  EXPECT_EQ(writes.back(), (Bench::Written{"at exit", true}));
  EXPECT_EQ(bench.OnDisk(), "at exit");
  // Nothing is written after the last word.
  bench.Set("too late");
  // After Finish, finishing_ refuses SaveNow, NoteChanged has no thread left to wake, and
  // call_once makes the second Finish do nothing.
  saver.NoteChanged();
  saver.SaveNow();
  saver.Finish();
  EXPECT_EQ(bench.Writes().size(), writes.size());
  EXPECT_EQ(bench.OnDisk(), "at exit");
}

}  // namespace
}  // namespace kolu::app
