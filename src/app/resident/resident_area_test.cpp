// Keep-running holds and power events of a real App against a logind stand-in on a private
// system bus.
#include "app/resident/resident_area.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/testing/app_fixture.h"
#include "platform/desktop/testing/fake_logind.h"
#include "platform/desktop/testing/private_bus.h"

namespace kolu::app {
namespace {

using namespace std::chrono_literals;
using desktop::testing::Inhibitor;

template <class Pred>
bool Soon(Pred pred) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

class ResidentTest : public testing::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    if (bus_.Address().empty()) GTEST_SKIP() << "dbus-daemon not available";
    logind_ = desktop::testing::FakeLogind::Start(bus_.Address());
    ASSERT_NE(logind_, nullptr);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.Address().c_str(), 1);
    app_ = Make();
    ASSERT_NE(app_, nullptr);
  }
  void TearDown() override {
    AppFixture::TearDown();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  // The tests read [0] and [1] as the first and second lock asked for; inhibitors in other modes
  // are left out.
  std::vector<Inhibitor> Blocks() {
    std::vector<Inhibitor> out;
    for (auto& l : logind_->Inhibitors())
      if (l.mode == "block") out.push_back(l);
    return out;
  }
  ResidentArea& Resident() { return app_->ResidentWire(); }

  desktop::testing::PrivateBus bus_{true};
  std::unique_ptr<desktop::testing::FakeLogind> logind_;
};

TEST_F(ResidentTest, HoldsAreCountedAndOneLockCoversThemAll) {
  ResidentArea& r = Resident();
  // Taken before the hooks exist: the lock is asked for once they do.
  r.AcquireKeepRunning("agent:a");
  r.InstallPowerHooks();
  // Exactly one block lock, taken for the hold that existed before the hooks were installed.
  ASSERT_TRUE(Soon([&] { return Blocks().size() == 1; }));
  r.AcquireKeepRunning("agent:a");
  r.AcquireKeepRunning("supervisor");
  r.ReleaseKeepRunning("never-taken");
  r.ReleaseKeepRunning("");
  // Two acquires of "agent:a" count separately, while the unknown and empty names released above
  // change nothing: 2 + 1 = 3.
  EXPECT_EQ(r.KeepRunningDepth(), 3);
  r.ReleaseKeepRunning("agent:a");
  r.ReleaseKeepRunning("supervisor");
  // One of the two "agent:a" holds is still open, so the depth is 1, not 0.
  EXPECT_EQ(r.KeepRunningDepth(), 1);
  r.ReleaseKeepRunning("supervisor");  // already gone
  EXPECT_EQ(r.KeepRunningDepth(), 1);
  EXPECT_FALSE(Blocks()[0].released) << "the lock went with holds still open";
  r.ReleaseKeepRunning("agent:a");
  EXPECT_EQ(r.KeepRunningDepth(), 0);
  ASSERT_TRUE(Soon([&] { return Blocks()[0].released; }));
  EXPECT_EQ(Blocks().size(), 1u) << "every hold asked for a lock of its own";
  // With no tray a close never hides, holds or not.
  r.AcquireKeepRunning("agent:b");
  EXPECT_FALSE(r.ShouldHideToTray());
  // Shutdown lets go of a hold still open.
  ASSERT_TRUE(Soon([&] { return Blocks().size() == 2; }));
  app_->Close();
  ASSERT_TRUE(Soon([&] { return Blocks()[1].released; }));
}

TEST_F(ResidentTest, SleepSavesTheSessionAndWakeCounts) {
  ResidentArea& r = Resident();
  r.InstallPowerHooks();
  // Waits until the hooks hold their inhibitor, so the sleep signal below is heard.
  ASSERT_TRUE(Soon([&] { return !logind_->Inhibitors().empty(); }));
  const auto snapshot = root_ / "data" / "session-snapshot-v1.json";
  // The snapshot is removed first, so its existence afterwards can only come from the save the
  // suspend triggers.
  std::filesystem::remove(snapshot);
  // true is the going-to-sleep signal; the false sent below is the wake.
  logind_->PrepareForSleep(true);
  ASSERT_TRUE(Soon([&] { return r.LastPowerEvent() == "suspend"; }));
  EXPECT_TRUE(std::filesystem::exists(snapshot));
  logind_->PrepareForSleep(false);
  ASSERT_TRUE(Soon([&] { return r.ResumeCount() == 1; }));
  EXPECT_EQ(r.LastPowerEvent(), "resume");
}

}  // namespace
}  // namespace kolu::app
