// The manager's start races, lookups, closes and profile resolution.
#include "terminal/manager.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>

#include "terminal/test_util.h"

namespace kolu::terminal {
namespace {

using namespace std::chrono_literals;

// A byte stream whose start waits until the test lets it go, so two starts
// of one surface can be made to overlap in a chosen order.
class GatedStream : public ByteStream {
 public:
  // Records that a start arrived, then blocks until the test calls Open, so the test can hold the
  // manager inside Session::Start at a chosen point.
  Status Start(std::function<void(std::string_view)> on_data, std::function<void()>) override {
    {
      std::unique_lock l(mu_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait(l, [&] { return open_; });
    }
    on_data("stream ready");
    return {};
  }
  Status Write(std::string_view b) override {
    std::lock_guard l(mu_);
    written_.append(b);
    return {};
  }
  // Only records the close, so a test can check that the manager closed a stream that lost.
  Status Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    return {};
  }
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Gives up after five seconds, so a start that never arrives fails the test instead of hanging
  // it.
  bool WaitEntered() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 5s, [&] { return entered_; });
  }
  bool Closed() {
    std::lock_guard l(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false, entered_ = false, closed_ = false;
  std::string written_;
};

class ManagerTest : public ::testing::Test {
 protected:
  // "sh" is the default, and "zsh-alt" has Kind "zsh", so lookup by kind can be told apart from
  // lookup by ID. Each command prints its profile name and then runs cat, which keeps the shell
  // alive.
  void SetUp() override {
    manager_ = NewManager(&bus_);
    manager_->SetProfiles({{"bash", "Bash", {"/bin/sh", "-c", "echo profile=bash; exec cat"}, false, "bash"},
                           {"sh", "POSIX shell", {"/bin/sh", "-c", "echo profile=sh; exec cat"}, true, "sh"},
                           {"zsh-alt", "Z", {"/bin/sh", "-c", "echo profile=zsh; exec cat"}, false, "zsh"}});
  }
  // Runs AttachConn on its own thread, because the gated stream blocks inside it until the test
  // opens it.
  std::future<Result<std::shared_ptr<Session>>> AttachAsync(std::string surface, std::string ws,
                                                            std::shared_ptr<GatedStream> stream) {
    return std::async(std::launch::async, [this, surface, ws, stream] {
      AttachRequest r;
      r.SurfaceID = surface;
      r.WorkspaceID = ws;
      r.Conn = stream;
      return manager_->AttachConn(r);
    });
  }
  // An empty profile resolves to the default "sh".
  Result<std::shared_ptr<Session>> SpawnSh(std::string surface, std::string ws = "ws-1", std::string profile = "") {
    SpawnRequest r;
    r.SurfaceID = surface;
    r.WorkspaceID = ws;
    r.ProfileID = profile;
    return manager_->Spawn(r);
  }
  eventbus::Bus bus_;
  std::unique_ptr<Manager> manager_;
};

// A request with no surface fails before its connection is checked, closing an unknown surface
// succeeds, and Restart quotes the unknown ID with its inner quote escaped.
TEST_F(ManagerTest, RequestsAreChecked) {
  SpawnRequest s;
  EXPECT_EQ(manager_->Spawn(s).error().Message(), "terminal: surface id required");
  AttachRequest a;
  a.SurfaceID = "x";
  EXPECT_EQ(manager_->AttachConn(a).error().Message(), "terminal: connection required");
  EXPECT_TRUE(manager_->List().empty());
  EXPECT_TRUE(manager_->Close("unknown"));
  EXPECT_EQ(manager_->Restart("no\"pe").error().Message(), "terminal: unknown surface \"no\\\"pe\"");
}

// The four cases cover the default, a match by ID, a match by Kind and an unknown ID that falls
// back to the default; the greeting on screen proves that the command of the resolved profile is
// the one that ran.
TEST_F(ManagerTest, ProfileResolution) {
  struct Case {
    std::string asked, resolved, greeting;
  } cases[] = {{"", "sh", "profile=sh"},
               {"bash", "bash", "profile=bash"},
               {"zsh", "zsh-alt", "profile=zsh"},
               {"cmd", "sh", "profile=sh"}};
  eventbus::Bus bus;
  testing::Recorder rec(bus);
  // Each output wakes the recorder, so WaitFor checks the screen again.
  manager_->OnOutput = [&](const std::string&) { rec.Poke(); };
  for (const auto& c : cases) {
    auto s = SpawnSh("surface-" + c.asked, "ws-1", c.asked);
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ((*s)->ProfileID, c.resolved);
    EXPECT_TRUE(rec.WaitFor([&] { return testing::ScreenHas(**s, c.greeting); })) << c.asked;
  }
  // With an explicit command, the unknown profile ID is kept as asked.
  SpawnRequest r;
  r.SurfaceID = "explicit";
  r.ProfileID = "nothing-like-it";
  r.Command = {"/bin/sh", "-c", "exec cat"};
  auto s = manager_->Spawn(r);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->ProfileID, "nothing-like-it");
}

// Spawned in the order b, a, c, but listed a, b, c, because the sessions are kept in a map sorted
// by ID.
TEST_F(ManagerTest, ListsAreSortedAndFilteredByWorkspace) {
  ASSERT_TRUE(SpawnSh("surface-b", "ws-1"));
  ASSERT_TRUE(SpawnSh("surface-a", "ws-2"));
  ASSERT_TRUE(SpawnSh("surface-c", "ws-1"));
  auto ids = [](const std::vector<std::shared_ptr<Session>>& v) {
    std::vector<std::string> out;
    for (auto& s : v) out.push_back(s->ID);
    return out;
  };
  EXPECT_EQ(ids(manager_->List()), (std::vector<std::string>{"surface-a", "surface-b", "surface-c"}));
  EXPECT_EQ(ids(manager_->ListByWorkspace("ws-1")), (std::vector<std::string>{"surface-b", "surface-c"}));
  EXPECT_EQ(ids(manager_->ListByWorkspace("")).size(), 3u);
  EXPECT_EQ(manager_->BackgroundRefreshAll(), 3);
  ASSERT_TRUE(manager_->CloseWorkspace("ws-1"));
  EXPECT_EQ(ids(manager_->List()), (std::vector<std::string>{"surface-a"}));
}

// While the new start is held in Start, the surface has no session and the old one is already
// closed: its terminal is gone.
TEST_F(ManagerTest, SpawnReplacesTheLiveSessionFirst) {
  auto first = SpawnSh("s");
  ASSERT_TRUE(first);
  auto stream = std::make_shared<GatedStream>();
  auto pending = AttachAsync("s", "ws-1", stream);
  ASSERT_TRUE(stream->WaitEntered());
  EXPECT_EQ(manager_->Get("s"), nullptr);  // the old one is gone while the new one starts
  EXPECT_EQ((*first)->Term(), nullptr);    // and it was closed
  stream->Open();
  auto second = pending.get();
  ASSERT_TRUE(second);
  EXPECT_EQ(manager_->Get("s"), *second);
}

// Whichever start finishes first, the older start's number was replaced by the newer one's, so the
// older one always fails and closes its stream. The loop reuses surface "s", so Close at the end
// leaves it empty for the second round.
TEST_F(ManagerTest, TheNewestStartWinsInEitherOrder) {
  for (bool older_finishes_first : {true, false}) {
    auto older = std::make_shared<GatedStream>();
    auto newer = std::make_shared<GatedStream>();
    auto f_old = AttachAsync("s", "ws-1", older);
    ASSERT_TRUE(older->WaitEntered());
    auto f_new = AttachAsync("s", "ws-1", newer);
    ASSERT_TRUE(newer->WaitEntered());
    Result<std::shared_ptr<Session>> r_old, r_new;
    if (older_finishes_first) {
      older->Open();
      r_old = f_old.get();
      newer->Open();
      r_new = f_new.get();
    } else {
      newer->Open();
      r_new = f_new.get();
      older->Open();
      r_old = f_old.get();
    }
    ASSERT_FALSE(r_old);
    EXPECT_EQ(r_old.error().Message(), "terminal: surface s replaced during start");
    EXPECT_TRUE(older->Closed());
    ASSERT_TRUE(r_new);
    EXPECT_EQ(manager_->Get("s"), *r_new);
    EXPECT_FALSE(newer->Closed());
    ASSERT_TRUE(manager_->Close("s"));
    EXPECT_TRUE(newer->Closed());
  }
}

// Close cancels "a", CloseWorkspace cancels "b" through inflight_, and "c" in ws-2 is untouched.
// "d" is then cancelled by CloseAll while it is held in Start.
TEST_F(ManagerTest, CloseAndCloseWorkspaceCancelStartsInFlight) {
  auto a = std::make_shared<GatedStream>();
  auto b = std::make_shared<GatedStream>();
  auto c = std::make_shared<GatedStream>();
  auto fa = AttachAsync("a", "ws-1", a);
  auto fb = AttachAsync("b", "ws-1", b);
  auto fc = AttachAsync("c", "ws-2", c);
  ASSERT_TRUE(a->WaitEntered() && b->WaitEntered() && c->WaitEntered());
  ASSERT_TRUE(manager_->Close("a"));
  ASSERT_TRUE(manager_->CloseWorkspace("ws-1"));
  a->Open();
  b->Open();
  c->Open();
  EXPECT_EQ(fa.get().error().Message(), "terminal: surface a replaced during start");
  EXPECT_EQ(fb.get().error().Message(), "terminal: surface b replaced during start");
  EXPECT_TRUE(fc.get());  // another workspace's start completes
  EXPECT_EQ(manager_->Get("a"), nullptr);
  EXPECT_EQ(manager_->Get("b"), nullptr);
  EXPECT_NE(manager_->Get("c"), nullptr);
  auto d = std::make_shared<GatedStream>();
  auto fd = AttachAsync("d", "ws-3", d);
  ASSERT_TRUE(d->WaitEntered());
  ASSERT_TRUE(manager_->CloseAll());
  d->Open();
  EXPECT_FALSE(fd.get());
  EXPECT_TRUE(manager_->List().empty());
}

// The program's end: live and starting terminals close, and none starts after.
TEST_F(ManagerTest, ShutdownClosesEverythingAndRefusesLaterStarts) {
  // Covers a live session and one held in Start, then a start after the shutdown.
  ASSERT_TRUE(SpawnSh("live"));
  auto gated = std::make_shared<GatedStream>();
  auto starting = AttachAsync("starting", "ws-1", gated);
  ASSERT_TRUE(gated->WaitEntered());
  ASSERT_TRUE(manager_->Shutdown());
  gated->Open();
  EXPECT_FALSE(starting.get());
  auto later = SpawnSh("later");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Message(), "terminal: the program is closing");
  EXPECT_TRUE(manager_->List().empty());
}

// The old session was closed before the failing start, so the surface is left empty and the old
// session is not put back.
TEST_F(ManagerTest, FailedStartLeavesNoSession) {
  auto first = SpawnSh("s");
  ASSERT_TRUE(first);
  SpawnRequest r;
  r.SurfaceID = "s";
  r.Command = {"/no/such/shell"};
  auto failed = manager_->Spawn(r);
  ASSERT_FALSE(failed);
  EXPECT_EQ(manager_->Get("s"), nullptr);
}

// The quick list answers while the full discovery is held on the latch, and the second call starts
// no second discovery. SetProfiles runs while the discovery is still blocked, so the released
// discovery drops its result.
TEST(ManagerProfiles, QuickListUntilTheDiscoveryIsDone) {
  eventbus::Bus bus;
  auto m = NewManager(&bus);
  std::latch release(1);
  std::atomic<int> full_calls = 0;
  m->discoverFastFn = [] { return std::vector<ShellProfile>{{"sh", "fast", {"/bin/sh"}, true, "sh"}}; };
  m->discoverFn = [&] {
    ++full_calls;
    release.wait();
    return std::vector<ShellProfile>{{"bash", "full", {"/bin/bash"}, true, "bash"}};
  };
  EXPECT_EQ(m->Profiles()[0].Name, "fast");
  EXPECT_EQ(m->Profiles()[0].Name, "fast");
  m->SetProfiles({{"zsh", "set", {"/bin/zsh"}, true, "zsh"}});
  release.count_down();
  EXPECT_EQ(m->Profiles()[0].Name, "set");  // a running discovery never overwrites SetProfiles
  // The destructor joins the discovery thread, so full_calls is final here.
  m.reset();                                // joins the discovery
  EXPECT_EQ(full_calls.load(), 1);
}

}  // namespace
}  // namespace kolu::terminal
