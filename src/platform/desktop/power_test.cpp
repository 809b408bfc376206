// Power events and keep-awake locks against a logind stand-in on a private system bus.
#include "platform/desktop/power.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/desktop/testing/fake_logind.h"
#include "platform/desktop/testing/private_bus.h"

namespace kolu::desktop {
namespace {

using namespace std::chrono_literals;
using testing::Inhibitor;
constexpr auto kPowerDeadline = 10s;

// Polls every 5 ms until pred holds or kPowerDeadline passes; the final check after the loop still
// counts a pred that became true at the deadline.
template <class Pred>
bool Eventually(Pred pred) {
  auto end = std::chrono::steady_clock::now() + kPowerDeadline;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

class PowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without dbus-daemon, every test in this fixture is skipped rather than failed.
    if (bus_.Address().empty()) GTEST_SKIP() << "dbus-daemon not available";
    logind_ = testing::FakeLogind::Start(bus_.Address());
    ASSERT_NE(logind_, nullptr);
  }
  // Keeps released records too, in the order logind recorded them, so an index names one lock over
  // the whole test.
  std::vector<Inhibitor> Locks(std::string_view mode) {
    std::vector<Inhibitor> out;
    for (auto& l : logind_->Inhibitors())
      if (l.mode == mode) out.push_back(l);
    return out;
  }
  testing::PrivateBus bus_{true};
  std::unique_ptr<testing::FakeLogind> logind_;
};

TEST_F(PowerTest, SleepWaitsForTheSaveAndResumeTakesTheDelayLockAgain) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  bool delay_held_while_saving = false;
  auto note = [&](std::string e) {
    {
      std::lock_guard lock(mu);
      events.push_back(std::move(e));
    }
    cv.notify_all();
  };
  auto monitor = PowerMonitor::Start({.bus_address = bus_.Address()}, {.suspending =
                                                                           [&] {
                                                                             // Checked from inside the handler: the delay lock
                                                                             // must still be held while suspending runs, since
                                                                             // the monitor lets it go only after the handler
                                                                             // returns.
                                                                             auto d = Locks("delay");
                                                                             delay_held_while_saving =
                                                                                 d.size() == 1 && !d[0].released;
                                                                             note("suspend");
                                                                           },
                                                                       .resumed = [&] { note("resume"); }});
  ASSERT_TRUE(monitor) << monitor.error().Message();
  ASSERT_TRUE(Eventually([&] { return Locks("delay").size() == 1; }));
  EXPECT_EQ(Locks("delay")[0], (Inhibitor{"sleep", "kolu", "saving the session before sleep", "delay", false}));

  logind_->PrepareForSleep(true);
  // The first delay lock is released once the handler has returned.
  ASSERT_TRUE(Eventually([&] { return !Locks("delay").empty() && Locks("delay")[0].released; }));
  EXPECT_TRUE(delay_held_while_saving) << "the machine was let go before the save";
  logind_->PrepareForSleep(false);
  // Resume asks for a new delay lock: a second record, held.
  ASSERT_TRUE(Eventually([&] { return Locks("delay").size() == 2 && !Locks("delay")[1].released; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(events, (std::vector<std::string>{"suspend", "resume"}));
}

TEST_F(PowerTest, KeepAwakeHoldsABlockLockUntilReleased) {
  auto monitor = PowerMonitor::Start({.bus_address = bus_.Address()}, {});
  ASSERT_TRUE(monitor) << monitor.error().Message();
  auto first = (*monitor)->KeepAwake("agent turn running");
  auto second = (*monitor)->KeepAwake("phone session");
  // Waits for both logind's records and the monitor's own count, which rises only when the answers
  // arrive.
  ASSERT_TRUE(Eventually([&] { return Locks("block").size() == 2 && (*monitor)->HeldLocks() == 2; }));
  EXPECT_EQ(Locks("block")[0], (Inhibitor{"sleep:idle", "kolu", "agent turn running", "block", false}));
  first();
  // The once_flag makes this a no-op; lock 1 staying held shows first released only its own lock.
  first();  // a second call does nothing
  ASSERT_TRUE(Eventually([&] { return Locks("block")[0].released; }));
  EXPECT_FALSE(Locks("block")[1].released);
  // Released before logind answered: the lock that comes is let go at once.
  auto quick = (*monitor)->KeepAwake("quick");
  quick();
  ASSERT_TRUE(Eventually([&] { return Locks("block").size() == 3 && Locks("block")[2].released; }));
  // Closing the monitor lets go of what is still held.
  monitor->reset();
  // Destroying the monitor lets go of the second lock although second was never called.
  ASSERT_TRUE(Eventually([&] { return Locks("block")[1].released; }));
  // The monitor's weak pointer has expired, so this posts nothing.
  second();  // after the monitor: nothing happens
}

// logind that comes after the program, or comes back after a restart, is asked for every
// lock again: without that a suspend would not wait for the save.
TEST_F(PowerTest, ALogindThatStartsLaterOrRestartsGetsTheLocksAgain) {
  // The monitor starts with no logind on the bus.
  logind_.reset();
  auto monitor = PowerMonitor::Start({.bus_address = bus_.Address()}, {});
  ASSERT_TRUE(monitor) << monitor.error().Message();
  auto hold = (*monitor)->KeepAwake("agent turn running");
  auto ended = (*monitor)->KeepAwake("ended while logind was away");
  ended();

  // Calls asked before logind came may reach it too: what counts is what stays held.
  auto held = [&](std::string_view mode) {
    std::vector<Inhibitor> out;
    for (auto& l : Locks(mode))
      if (!l.released) out.push_back(l);
    return out;
  };
  // Round 0 is logind starting after the monitor; round 1 is logind coming back after going away.
  for (int round = 0; round < 2; ++round) {
    logind_ = testing::FakeLogind::Start(bus_.Address());
    ASSERT_NE(logind_, nullptr);
    // Exactly one of each: "ended" was released while logind was away, so it is no longer asked
    // for.
    ASSERT_TRUE(Eventually([&] { return held("delay").size() == 1 && held("block").size() == 1; })) << round;
    EXPECT_EQ(held("delay")[0], (Inhibitor{"sleep", "kolu", "saving the session before sleep", "delay", false}));
    EXPECT_EQ(held("block")[0], (Inhibitor{"sleep:idle", "kolu", "agent turn running", "block", false}));
    // HeldLocks counts keep-awake locks only, so the delay lock leaves it at 1.
    ASSERT_TRUE(Eventually([&] { return (*monitor)->HeldLocks() == 1; }));
    logind_.reset();  // logind goes away (a restart)
    // logind leaving its name clears the monitor's held locks, bringing the count to 0.
    ASSERT_TRUE(Eventually([&] { return (*monitor)->HeldLocks() == 0; })) << round;
  }
  hold();
}

TEST(PowerNoBusTest, WithoutASystemBusThereIsNoMonitor) {
  auto monitor = PowerMonitor::Start({.bus_address = "unix:path=/nonexistent/kolu-no-bus"}, {});
  // With this unreachable address, Start is expected to fail with kUnavailable.
  ASSERT_FALSE(monitor);
  EXPECT_TRUE(monitor.error().Is(base::kUnavailable));
}

}  // namespace
}  // namespace kolu::desktop
