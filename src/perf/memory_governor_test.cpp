/*
 * Tests MemoryPressureGovernor through injected heap readers and recording callbacks, using small
 * thresholds of 1000 and 2000 bytes. FakeHeap supplies either a fixed value or a script of
 * readings, and Recorder collects the levels passed to a callback under its own mutex. The cases
 * cover level boundaries, Poll against Trigger, registration, exceptions thrown by callbacks,
 * re-entrant callbacks, the monitor's change-only passes and its shutdown. A final check compares
 * LiveHeapBytes against a real allocation.
 */
#include "perf/memory_governor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "perf/test_support.h"

namespace kolu::perf {
namespace {

using namespace std::chrono_literals;
using testing::WaitUntil;

constexpr uint64_t kWarn = 1000;
constexpr uint64_t kCrit = 2000;

// A heap reading the test sets by hand, or a script of readings played one
// per call (the last one repeats).
struct FakeHeap {
  std::mutex mu;
  std::vector<uint64_t> script;
  size_t reads = 0;
  uint64_t Read() {
    std::lock_guard lock(mu);
    // Reads past the end clamp to the last entry, so the script must not be empty.
    const uint64_t v = script[std::min(reads, script.size() - 1)];
    ++reads;
    return v;
  }
  size_t Reads() {
    std::lock_guard lock(mu);
    return reads;
  }
};

struct Recorder {
  std::mutex mu;
  std::vector<PressureLevel> levels;
  ReclaimCallback Fn() {
    return [this](PressureLevel level) {
      std::lock_guard lock(mu);
      levels.push_back(level);
    };
  }
  std::vector<PressureLevel> Levels() {
    std::lock_guard lock(mu);
    return levels;
  }
};

TEST(MemoryPressureGovernor, LevelsAtTheThresholds) {
  MemoryPressureGovernor governor;
  struct Case {
    uint64_t warning, critical, reading;
    PressureLevel level;
  };
  for (const Case& c : {
           Case{kWarn, kCrit, kWarn - 1, kPressureNone},
           Case{kWarn, kCrit, kWarn, kPressureWarning},
           Case{kWarn, kCrit, kCrit - 1, kPressureWarning},
           Case{kWarn, kCrit, kCrit, kPressureCritical},
           Case{0, 0, 0, kPressureCritical},              // both 0: always critical
           Case{kCrit, kWarn, kCrit - 1, kPressureNone},  // critical raised to warning
           Case{kCrit, kWarn, kCrit, kPressureCritical},
       }) {
    // The cases share one governor, and each replaces the thresholds: the swapped pair becomes
    // 2000/2000, so 1999 is none.
    governor.SetThresholds(c.warning, c.critical);
    EXPECT_EQ(governor.LevelFor(c.reading), c.level) << c.warning << "/" << c.critical << " at " << c.reading;
  }
  // The factory keeps the default thresholds of 512 MiB and 1 GiB.
  auto defaults = NewMemoryPressureGovernor();
  EXPECT_EQ(defaults->LevelFor(kDefaultWarningBytes - 1), kPressureNone);
  EXPECT_EQ(defaults->LevelFor(kDefaultWarningBytes), kPressureWarning);
  EXPECT_EQ(defaults->LevelFor(kDefaultCriticalBytes), kPressureCritical);
}

TEST(MemoryPressureGovernor, PollRunsAPassAtEveryReadingAboveWarning) {
  std::atomic<uint64_t> heap{0};
  MemoryPressureGovernor governor([&] { return heap.load(); });
  governor.SetThresholds(kWarn, kCrit);
  Recorder recorder;
  governor.Register("cache", recorder.Fn());
  // Poll does not compare against the previous reading, so both kWarn readings run a pass, while
  // 10 and 0 run none; LastLevel stays critical because no pass runs at 0.
  for (uint64_t reading : {uint64_t{10}, kWarn, kWarn, kCrit, uint64_t{0}}) {
    heap = reading;
    governor.Poll();
  }
  EXPECT_EQ(recorder.Levels(), (std::vector<PressureLevel>{kPressureWarning, kPressureWarning, kPressureCritical}));
  EXPECT_EQ(governor.Stats(), (ReclamationStats{2, 1, kPressureCritical, 3}));
}

TEST(MemoryPressureGovernor, TriggerAtLevelZeroCountsOnlyTheTrigger) {
  MemoryPressureGovernor governor([] { return uint64_t{0}; });
  Recorder recorder;
  governor.Register("cache", recorder.Fn());
  governor.Trigger(kPressureCritical);
  // A pass at level 0 still calls the callbacks with 0 and counts one trigger, but neither level
  // count.
  governor.Trigger(kPressureNone);
  EXPECT_EQ(recorder.Levels(), (std::vector<PressureLevel>{kPressureCritical, kPressureNone}));
  EXPECT_EQ(governor.Stats(), (ReclamationStats{0, 1, kPressureNone, 2}));
}

TEST(MemoryPressureGovernor, RegisterReplacesAndIgnoresEmptyCallbacks) {
  MemoryPressureGovernor governor;
  Recorder first, second;
  governor.Register("cache", first.Fn());
  governor.Register("cache", second.Fn());
  // nullptr becomes an empty function, which Register ignores, so the second callback stays.
  governor.Register("cache", nullptr);
  governor.Trigger(kPressureWarning);
  EXPECT_TRUE(first.Levels().empty());
  EXPECT_EQ(second.Levels().size(), 1u);
  governor.Unregister("cache");
  governor.Unregister("never");
  governor.Trigger(kPressureWarning);
  EXPECT_EQ(second.Levels().size(), 1u);
}

TEST(MemoryPressureGovernor, ACrashingCallbackDoesNotStopThePass) {
  MemoryPressureGovernor governor;
  Recorder a, z;
  governor.Register("a", a.Fn());
  // The map orders the names a, m-crashes, z, so the throwing callback runs between the two
  // recorders.
  governor.Register("m-crashes", [](PressureLevel) { throw std::runtime_error("reclaim failed"); });
  governor.Register("z", z.Fn());
  std::vector<std::string> crashed;
  governor.SetOnPanic([&](const std::string& name, std::exception_ptr crash) {
    crashed.push_back(name);
    EXPECT_THROW(std::rethrow_exception(crash), std::runtime_error);
  });
  governor.Trigger(kPressureWarning);
  EXPECT_EQ(a.Levels().size(), 1u);
  EXPECT_EQ(z.Levels().size(), 1u);
  EXPECT_EQ(crashed, std::vector<std::string>{"m-crashes"});
  EXPECT_EQ(governor.Stats().Triggers, 1);
  governor.SetOnPanic(nullptr);
  // With no handler the exception is swallowed and the pass still counts.
  governor.Trigger(kPressureWarning);  // dropped without a handler
  EXPECT_EQ(governor.Stats().Triggers, 2);
}

TEST(MemoryPressureGovernor, CallbacksMayCallBackIntoTheGovernor) {
  MemoryPressureGovernor governor;
  // Runs inside a pass; Trigger calls it without holding the mutex, so these calls do not
  // deadlock.
  governor.Register("self", [&](PressureLevel) {
    governor.Unregister("self");
    governor.Register("later", [](PressureLevel) {});
    (void)governor.Stats();
  });
  governor.Trigger(kPressureCritical);
  EXPECT_EQ(governor.Stats().CriticalCount, 1);
}

// Readings at levels 0, 1, 1, 2, 2, 1, 0, 1 run passes only on a change to a
// non-zero level: 1, 2, 1, 1.
TEST(MemoryPressureGovernor, TheMonitorRunsAPassOnEachRiseOrChangeOfLevel) {
  FakeHeap heap;
  // Levels 0, 1, 1, 2, 2, 1, 0, 1 give passes at 1, 2, 1 (after the 2) and 1 (after the 0).
  heap.script = {0, kWarn, kWarn, kCrit, kCrit, kWarn, 0, kWarn};
  MemoryPressureGovernor governor([&] { return heap.Read(); });
  governor.SetThresholds(kWarn, kCrit);
  Recorder recorder;
  governor.Register("cache", recorder.Fn());
  std::stop_source stop;
  governor.StartMonitor(stop.get_token(), 1ms);
  // After the script the last reading repeats: no further passes.
  ASSERT_TRUE(WaitUntil([&] { return heap.Reads() > heap.script.size() + 2; }));
  stop.request_stop();
  EXPECT_EQ(recorder.Levels(),
            (std::vector<PressureLevel>{kPressureWarning, kPressureCritical, kPressureWarning, kPressureWarning}));
  // Three warning passes and one critical pass, four in total, with warning last.
  EXPECT_EQ(governor.Stats(), (ReclamationStats{3, 1, kPressureWarning, 4}));
}

TEST(MemoryPressureGovernor, CancellingOrDestroyingEndsTheMonitorWithoutAPass) {
  FakeHeap heap;
  heap.script = {kCrit};
  Recorder recorder;
  {
    MemoryPressureGovernor governor([&] { return heap.Read(); });
    governor.Register("cache", recorder.Fn());
    std::stop_source stop;
    // The 2 s wait ends on the stop request before the first tick, so the heap is never read.
    governor.StartMonitor(stop.get_token(), 0ns);  // the default 2 s interval
    governor.StartMonitor(std::stop_token{}, 1h);  // ended by the destructor
    stop.request_stop();
  }
  // Zero reads shows that neither monitor reached a tick before being stopped.
  EXPECT_EQ(heap.Reads(), 0u);
  EXPECT_TRUE(recorder.Levels().empty());
}

// Keeps the allocation from being optimised away.
[[gnu::noinline]] void Touch(char* p) { *static_cast<volatile char*>(p) = 1; }

TEST(MemoryPressureGovernor, LiveHeapBytesFollowsAllocations) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator bypasses glibc's counters";
#endif
  const uint64_t before = LiveHeapBytes();
  // 64 MiB left uninitialised; Touch writes one byte so the allocation is kept.
  auto block = std::make_unique_for_overwrite<char[]>(64 << 20);
  Touch(block.get());
  // Accepts a rise up to 4096 bytes short of the 64 MiB allocated.
  EXPECT_GE(LiveHeapBytes(), before + (uint64_t{64} << 20) - 4096);
}

}  // namespace
}  // namespace kolu::perf
