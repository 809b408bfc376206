// The tray item against a real private session bus and a watcher and host of the test's own.
#include "platform/desktop/tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/desktop/testing/private_bus.h"
#include "platform/desktop/testing/tray_host.h"

namespace kolu::desktop {
namespace {

using namespace std::chrono_literals;
using testing::MenuEntry;
// The upper bound for every wait on something that travels over the bus.
constexpr auto kTrayDeadline = 10s;

// Handler calls seen on the tray's thread.
struct Seen {
  // Wait re-checks its predicate under mu. It returns false if the predicate is still false after
  // kTrayDeadline. Note changes state under mu and notifies after unlocking, which also wakes
  // waiters whose predicate reads tray state.
  std::mutex mu;
  std::condition_variable cv;
  int activations = 0;
  int openings = 0;
  std::vector<int> clicks;
  std::vector<bool> availability;

  template <class Pred>
  bool Wait(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kTrayDeadline, pred);
  }
  void Note(auto fn) {
    {
      std::lock_guard lock(mu);
      fn();
    }
    cv.notify_all();
  }
};

std::vector<TrayMenuItem> Menu(int tasks) {
  // Id 3 is a separator with an empty label. The task count in entry 2's label shows which version
  // of the menu the host read.
  return {{1, "Show Window"}, {2, "Active Tasks (" + std::to_string(tasks) + ")"}, {3, "", true}, {4, "Quit"}};
}

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (bus_.Address().empty()) GTEST_SKIP() << "dbus-daemon not available";
  }
  std::unique_ptr<Tray> StartTray() {
    TrayOptions opts;
    opts.bus_address = bus_.Address();
    opts.id = "kolu.main";
    opts.tooltip = "kolu";
    // A 2×1 icon needs 2 × 1 pixels × 4 bytes = 8 bytes of ARGB.
    opts.icon.push_back({2, 1, {0xff, 1, 2, 3, 0xff, 4, 5, 6}});
    TrayHandlers h;
    h.activate = [this] { seen_.Note([this] { ++seen_.activations; }); };
    h.menu_opening = [this] {
      seen_.Note([this] { ++seen_.openings; });
      // Rebuilding from the handler takes effect at once, so the first right click shows "Active
      // Tasks (1)".
      tray_->SetMenu(Menu(seen_.openings));
    };
    h.clicked = [this](int32_t id) { seen_.Note([&] { seen_.clicks.push_back(id); }); };
    h.availability = [this](bool v) { seen_.Note([&] { seen_.availability.push_back(v); }); };
    auto made = Tray::Start(std::move(opts), std::move(h), Menu(0));
    EXPECT_TRUE(made) << made.error().Message();
    // EXPECT instead of ASSERT, since ASSERT cannot be used in a function that returns a value.
    // Callers assert that the result is not null.
    return made ? std::move(*made) : nullptr;
  }
  testing::PrivateBus bus_;
  Seen seen_;
  std::unique_ptr<Tray> tray_;
};

TEST_F(TrayTest, RegistersAndServesItsMenu) {
  auto host = testing::TrayHost::Start(bus_.Address());
  ASSERT_NE(host, nullptr);
  tray_ = StartTray();
  ASSERT_NE(tray_, nullptr);
  std::string item = host->WaitForItem(kTrayDeadline);
  ASSERT_EQ(item, tray_->ServiceName());
  ASSERT_TRUE(seen_.Wait([&] { return tray_->Available(); }));

  EXPECT_EQ(host->StringProperty(item, "Id").value_or("?"), "kolu.main");
  EXPECT_EQ(host->StringProperty(item, "Status").value_or("?"), "Active");
  // No title is set in TrayOptions, so the item reports an empty one.
  EXPECT_EQ(host->StringProperty(item, "Title").value_or("?"), "");
  EXPECT_EQ(host->IconWidth(item).value_or(-1), 2);

  // The right click rebuilds the menu before the host reads it.
  auto menu = host->OpenMenu(item);
  ASSERT_TRUE(menu) << menu.error().Message();
  // The test host reports the separator entry as "-".
  EXPECT_EQ(*menu, (std::vector<MenuEntry>{{1, "Show Window"}, {2, "Active Tasks (1)"}, {3, "-"}, {4, "Quit"}}));

  ASSERT_TRUE(host->Activate(item));
  ASSERT_TRUE(host->Click(item, 4));
  ASSERT_TRUE(host->Click(item, 3));  // a separator does nothing
  ASSERT_TRUE(host->Click(item, 1));
  // Clicking the separator raises no handler call, so three clicks give exactly two recorded ids.
  ASSERT_TRUE(seen_.Wait([&] { return seen_.activations == 1 && seen_.clicks.size() == 2; }));
  EXPECT_EQ(seen_.clicks, (std::vector<int>{4, 1}));
}

TEST_F(TrayTest, NoWatcherMeansNoTrayUntilOneAppears) {
  tray_ = StartTray();
  ASSERT_NE(tray_, nullptr);
  // Start succeeds without a watcher on the bus. Only availability waits for one.
  EXPECT_FALSE(tray_->Available());
  auto host = testing::TrayHost::Start(bus_.Address());
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->WaitForItem(kTrayDeadline), tray_->ServiceName());
  ASSERT_TRUE(seen_.Wait([&] { return tray_->Available(); }));
  // Destroying the host takes its watcher off the bus, which must turn Available back to false.
  host.reset();
  ASSERT_TRUE(seen_.Wait([&] { return !tray_->Available(); })) << "the watcher left";
  // The availability handler fires only on changes: there is no initial false before the watcher
  // appears.
  EXPECT_EQ(seen_.availability, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace kolu::desktop
