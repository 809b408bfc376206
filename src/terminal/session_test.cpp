// Sessions over real shells in real pseudo-terminals.
#include "terminal/session.h"

#include <gtest/gtest.h>

#include <thread>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <atomic>
#include <filesystem>

#include "i18n/i18n.h"
#include "platform/pty/pty.h"
#include "terminal/manager.h"
#include "terminal/test_util.h"

namespace kolu::terminal {
namespace {

using namespace std::chrono_literals;
using testing::CleanEnv;
using testing::CleanShell;
using testing::Recorder;
using testing::ScreenHas;

class SessionTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    i18n::SetLocale("en");
    home_ = std::filesystem::temp_directory_path() / ("kolu-term-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_);
    manager_ = NewManager(&bus_);
    manager_->OnOutput = [this](const std::string&) { rec_.Poke(); };
  }
  void TearDown() override {
    (void)manager_->CloseAll();
    std::filesystem::remove_all(home_);
  }
  std::shared_ptr<Session> Spawn(std::vector<std::string> command = {}, std::string surface = "surface-1") {
    SpawnRequest req;
    req.SurfaceID = surface;
    req.WorkspaceID = "ws-1";
    req.PaneID = "pane-1";
    req.WorkingDir = home_.string();
    req.Command = command.empty() ? CleanShell(GetParam()) : command;
    req.ExtraEnv = CleanEnv(home_.string());
    req.SDKSocket = "/run/kolu-test.sock";
    auto s = manager_->Spawn(req);
    EXPECT_TRUE(s) << (s ? "" : s.error().Message());
    return s ? *s : nullptr;
  }
  bool WaitScreen(Session& s, const std::string& needle, std::chrono::milliseconds d = 5s) {
    bool ok = rec_.WaitFor([&] { return ScreenHas(s, needle); }, d);
    if (!ok) ADD_FAILURE() << "screen lacks " << needle << ":\n" << s.ReadScreenText();
    return ok;
  }
  bool Prompt(Session& s) { return WaitScreen(s, "kolu$"); }

  eventbus::Bus bus_;
  Recorder rec_{bus_};
  std::filesystem::path home_;
  std::unique_ptr<Manager> manager_;
};

TEST_P(SessionTest, TypedCommandIsReadBackFromTheScreen) {
  auto s = Spawn();
  ASSERT_TRUE(s && Prompt(*s));
  ASSERT_TRUE(s->WriteInput("echo result=$((6*7))\r"));
  EXPECT_TRUE(WaitScreen(*s, "result=42"));
  EXPECT_TRUE(s->WriteInput(""));  // nothing to send is fine
}

TEST_P(SessionTest, ShellEnvironmentHoldsTheListedVariables) {
  auto s = Spawn();
  ASSERT_TRUE(s && Prompt(*s));
  ASSERT_TRUE(
      s->WriteInput("echo \"[$KOLU_WORKSPACE_ID|$KOLU_SURFACE_ID|$KOLU_PANE_ID|$KOLU_SDK_SOCKET|$TERM|"
                    "$COLORTERM|$KOLU_TERM]\" \"[$(pwd)]\"\r"));
  EXPECT_TRUE(WaitScreen(*s, "[ws-1|surface-1|pane-1|/run/kolu-test.sock|xterm-256color|truecolor|ghostty-vt]"));
  EXPECT_TRUE(WaitScreen(*s, "[" + home_.string() + "]"));
}

TEST_P(SessionTest, ResizeReachesTheShellAndInvalidSizesAreIgnored) {
  auto s = Spawn();
  ASSERT_TRUE(s && Prompt(*s));
  s->Resize(0, 24);
  EXPECT_EQ(s->LastValidSize(), (std::pair<int64_t, int64_t>(0, 0)));
  s->Resize(100, 30);
  EXPECT_EQ(s->LastValidSize(), (std::pair<int64_t, int64_t>(100, 30)));
  // A size no screen has (a corrupt saved layout, a bad request) is ignored
  // rather than allocated.
  s->Resize(int64_t{1} << 40, 30);
  s->ResizeIfValid(100, 100000);
  s->Resize(Emulator::kMaxCols + 1, 30);
  EXPECT_EQ(s->LastValidSize(), (std::pair<int64_t, int64_t>(100, 30)));
  ASSERT_TRUE(s->WriteInput("stty size\r"));
  EXPECT_TRUE(WaitScreen(*s, "30 100"));
  EXPECT_EQ(s->Term()->Cols(), 100);
}

TEST_P(SessionTest, ExitCodeIsRecordedPublishedAndRestartStartsAgain) {
  auto s = Spawn();
  ASSERT_TRUE(s && Prompt(*s));
  ASSERT_TRUE(s->WriteInput("exit 7\r"));
  auto code = s->WaitExit(std::stop_token{});
  ASSERT_TRUE(code) << code.error().Message();
  EXPECT_EQ(*code, 7);
  auto a = s->Snapshot();
  EXPECT_TRUE(a.Exited);
  EXPECT_EQ(a.ExitCode, 7);
  EXPECT_EQ(a.Status, "idle");
  EXPECT_TRUE(rec_.WaitFor([&] {
    for (auto& x : rec_.Activities()) {
      if (x.Exited && x.ExitCode == 7) return true;
    }
    return false;
  }));
  auto err = s->WriteInput("x");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "terminal: process exited");
  EXPECT_TRUE(s->WriteInput("").error().Message() == "terminal: process exited");

  ASSERT_TRUE(manager_->Restart("surface-1"));
  EXPECT_FALSE(s->Snapshot().Exited);
  ASSERT_TRUE(Prompt(*s));
  ASSERT_TRUE(s->WriteInput("echo again-$((2+3))\r"));
  EXPECT_TRUE(WaitScreen(*s, "again-5"));
  EXPECT_EQ(manager_->Get("surface-1"), s);  // the same session object
}

TEST_P(SessionTest, Utf8AndWideCharactersReachTheScreen) {
  auto s = Spawn();
  ASSERT_TRUE(s && Prompt(*s));
  // Written as octal escapes so the typed command line itself is ASCII.
  ASSERT_TRUE(s->WriteInput("printf '<\\346\\227\\245\\346\\234\\254 \\303\\251t\\303\\251>\\n'\r"));
  ASSERT_TRUE(WaitScreen(*s, "<日本 été>"));
  // The wide characters take two cells each: "é" sits at column 1 + 4 + 1.
  auto w = s->Term();
  bool found = false;
  for (int r = 0; r < w->Rows() && !found; ++r) {
    if (w->CellAt(r, 0).chars == U"<" && w->CellAt(r, 1).chars == U"日") {
      found = true;
      EXPECT_EQ(w->CellAt(r, 1).width, 2);
      EXPECT_EQ(w->CellAt(r, 3).chars, U"本");
      EXPECT_EQ(w->CellAt(r, 6).chars, U"é");
    }
  }
  EXPECT_TRUE(found);
}

TEST_P(SessionTest, ScrollbackKeepsLinesThatLeftTheScreen) {
  auto s = Spawn();
  ASSERT_TRUE(s && Prompt(*s));
  ASSERT_TRUE(s->WriteInput("i=1; while [ $i -le 300 ]; do echo row$i; i=$((i+1)); done; echo done-$((1+1))\r"));
  ASSERT_TRUE(WaitScreen(*s, "done-2"));
  std::string h = s->History();
  EXPECT_NE(h.find("\r\nrow1\r\n"), std::string::npos);
  EXPECT_NE(h.find("row300\r\ndone-2"), std::string::npos);
  s->ClearScrollback();
  EXPECT_EQ(s->History().find("row1\r\n"), std::string::npos);
}

TEST_P(SessionTest, ReplayedOutputIsNeverActedOn) {
  // cat -v shows every byte the terminal sends as input, escapes made visible.
  auto s = Spawn({"/bin/sh", "-c", "stty -echo -icanon; echo ready; exec cat -v"});
  ASSERT_TRUE(s && WaitScreen(*s, "ready"));
  rec_.Clear();
  std::string title = s->Term()->Title(), dir = s->CurrentDir();
  s->Feed(
      "saved line\r\n\x07\x1b]9;old news\x07\x1b]777;notify;T;B\x07\x1b[6n\x1b[c\x1b]2;old title\x07"
      "\x1b]7;file://h/old/folder\x07");
  ASSERT_TRUE(WaitScreen(*s, "saved line"));
  EXPECT_EQ(s->Term()->Title(), title);
  EXPECT_EQ(s->CurrentDir(), dir);
  ASSERT_TRUE(s->WriteInput("MARK\n"));
  ASSERT_TRUE(WaitScreen(*s, "MARK"));
  EXPECT_EQ(s->ReadScreenText().find("^["), std::string::npos) << s->ReadScreenText();  // no reply reached cat
  EXPECT_TRUE(rec_.Notes().empty());
  EXPECT_TRUE(rec_.Activities().empty());
  // The same query from the live program is answered.
  auto live = Spawn({"/bin/sh", "-c", "stty -echo -icanon; printf '\\033[6n'; exec cat -v"}, "surface-2");
  EXPECT_TRUE(WaitScreen(*live, "^[["));
}

TEST_P(SessionTest, RestoredOutputSitsAboveTheNewPrompt) {
  SpawnRequest req;
  req.SurfaceID = "restored";
  req.WorkingDir = home_.string();
  req.Command = CleanShell(GetParam());
  req.ExtraEnv = CleanEnv(home_.string());
  req.Replay = "earlier run\r\nlast line\r\n\x1b]2;old title\x07\x1b[6n";
  auto s = manager_->Spawn(req);
  ASSERT_TRUE(s);
  ASSERT_TRUE(Prompt(**s));
  std::string screen = (*s)->ReadScreenText();
  EXPECT_TRUE(screen.starts_with("earlier run\nlast line\n")) << screen;
  EXPECT_NE((*s)->Term()->Title(), "old title");
  ASSERT_TRUE((*s)->WriteInput("echo fresh\r"));
  EXPECT_TRUE(WaitScreen(**s, "fresh"));
  EXPECT_EQ((*s)->ReadScreenText().find("^["), std::string::npos);  // the query was not answered
  // A restart begins with an empty screen.
  ASSERT_TRUE((*s)->Restart());
  ASSERT_TRUE(Prompt(**s));
  EXPECT_EQ((*s)->ReadScreenText().find("earlier run"), std::string::npos);
}

TEST_P(SessionTest, BellsAndNotificationRequestsAreRateLimited) {
  auto s = Spawn();
  ASSERT_TRUE(s && Prompt(*s));
  rec_.Clear();
  ASSERT_TRUE(
      s->WriteInput("printf '\\033]777;notify;Deploy;done\\007'; i=0; while [ $i -lt 50 ]; do printf '\\a'; "
                    "i=$((i+1)); done; echo bells-$((1+1))\r"));
  ASSERT_TRUE(WaitScreen(*s, "bells-2"));
  // Output is handled in order: once this shows, every callback of the bells has run.
  ASSERT_TRUE(s->WriteInput("echo after-$((1+1))\r"));
  ASSERT_TRUE(WaitScreen(*s, "after-2"));
  auto notes = rec_.Notes();
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes[0].Title, "Deploy");
  EXPECT_EQ(notes[0].Body, "done");
  EXPECT_TRUE(notes[0].ID.starts_with("osc-"));
  EXPECT_LE(notes.size(), 3u);  // a burst of three, not one per bell
  ASSERT_GE(notes.size(), 2u);
  EXPECT_TRUE(notes[1].ID.starts_with("bell-"));
  EXPECT_EQ(notes[1].Body, "Terminal bell");
  EXPECT_EQ(notes[1].Severity, "info");
  EXPECT_LT(rec_.Activities().size(), 10u);
  EXPECT_EQ(s->Snapshot().Attention, "bell");
  s->ClearAttention();
  EXPECT_EQ(s->Snapshot().Attention, "");
}

TEST_P(SessionTest, BellWithNotificationsOffMarksAttentionOnly) {
  auto s = Spawn();
  ASSERT_TRUE(s && Prompt(*s));
  s->SetBellNotify(false);
  rec_.Clear();
  ASSERT_TRUE(s->WriteInput("printf '\\a'\r"));
  ASSERT_TRUE(rec_.WaitFor([&] { return !rec_.Activities().empty(); }));
  EXPECT_EQ(rec_.Activities().back().Attention, "bell");
  EXPECT_TRUE(rec_.Notes().empty());
  // Silent bells leave the program's own notifications their budget.
  ASSERT_TRUE(s->WriteInput("printf '\\a\\a\\a\\a\\a\\033]9;built\\007'\r"));
  ASSERT_TRUE(rec_.WaitFor([&] { return !rec_.Notes().empty(); }));
  EXPECT_EQ(rec_.Notes()[0].Body, "built");
}

TEST_P(SessionTest, BellsOfATerminalTheUserIsLookingAtRaiseNothing) {
  auto s = Spawn();
  ASSERT_TRUE(s && Prompt(*s));
  s->SetAttended(true);
  rec_.Clear();
  ASSERT_TRUE(s->WriteInput("printf '\\a'; echo rang-$((1+1))\r"));
  ASSERT_TRUE(WaitScreen(*s, "rang-2"));
  ASSERT_TRUE(s->WriteInput("echo after-$((1+1))\r"));
  ASSERT_TRUE(WaitScreen(*s, "after-2"));
  EXPECT_TRUE(rec_.Notes().empty());
  EXPECT_EQ(s->Snapshot().Attention, "");
  // Once the user looks away, the next bell tells them.
  s->SetAttended(false);
  ASSERT_TRUE(s->WriteInput("printf '\\a'\r"));
  ASSERT_TRUE(rec_.WaitFor([&] { return !rec_.Notes().empty(); }));
  EXPECT_TRUE(rec_.Notes()[0].ID.starts_with("bell-"));
  EXPECT_EQ(s->Snapshot().Attention, "bell");
}

TEST_P(SessionTest, PasteStaysInsideTheBracketedPaste) {
  auto s = Spawn({"/bin/sh", "-c", "stty -echo -icanon; printf '\\033[?2004h'; echo ready; exec cat -v"});
  ASSERT_TRUE(s && WaitScreen(*s, "ready"));
  s->Paste("rm x\x1b[201~; echo owned\x1b[A");
  ASSERT_TRUE(s->WriteInput("|END"));
  // One end marker, the paste's own; the pasted one and the ESC bytes are gone.
  EXPECT_TRUE(WaitScreen(*s, "^[[200~rm x; echo owned[A^[[201~|END")) << s->ReadScreenText();
}

TEST_P(SessionTest, FirstProbeOfASettledScreenPublishesNothing) {
  auto s = Spawn();
  ASSERT_TRUE(s && Prompt(*s));
  rec_.Clear();
  s->RefreshNow("test");  // the first read of the screen: a baseline, not output
  EXPECT_TRUE(rec_.Activities().empty());
  ASSERT_TRUE(s->WriteInput("echo probe-$((2+2))\r"));
  ASSERT_TRUE(WaitScreen(*s, "probe-4\nkolu$"));
  rec_.Clear();
  s->RefreshNow("test");
  EXPECT_FALSE(rec_.Activities().empty());  // a changed screen still counts
}

TEST_P(SessionTest, TitlesProbesAndHiddenSurfaces) {
  auto s = Spawn();
  ASSERT_TRUE(s && Prompt(*s));
  ASSERT_TRUE(s->WriteInput("printf '\\033]2;build window\\007'\r"));
  ASSERT_TRUE(rec_.WaitFor([&] { return s->Snapshot().Title == "build window"; }));
  s->SetTitleLocked("mine");
  ASSERT_TRUE(s->WriteInput("printf '\\033]2;other\\007'; echo t$((1+1))x\r"));
  ASSERT_TRUE(WaitScreen(*s, "t2x\nkolu$"));  // the prompt is back: the screen is settled
  s->RefreshNow("test");
  EXPECT_EQ(s->Snapshot().Title, "mine");

  // An unchanged screen publishes once. The shell may still be drawing its prompt (the last
  // bytes of a read can come a moment after the text the wait above saw, much later under a
  // sanitizer), so the check is repeated until the output has stopped, within a deadline.
  bool quiet = false;
  for (auto until = std::chrono::steady_clock::now() + 5s; !quiet && std::chrono::steady_clock::now() < until;) {
    s->RefreshNow("test");
    rec_.Clear();
    s->RefreshNow("test");
    quiet = rec_.Activities().empty();
    if (!quiet) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(quiet);

  // A hidden surface does not probe; becoming visible probes at once.
  s->SetWindowOcclusion(true, true, true);
  ASSERT_TRUE(s->WriteInput("echo hidden-$((1+1))\r"));
  ASSERT_TRUE(WaitScreen(*s, "hidden-2"));
  rec_.Clear();
  s->RefreshNow("test");
  EXPECT_TRUE(rec_.Activities().empty());
  EXPECT_TRUE(s->Occluded());
  s->SetWindowOcclusion(false, false, false);
  EXPECT_FALSE(rec_.Activities().empty());
}

TEST_P(SessionTest, CloseAllHangsUpEveryShellBeforeWaiting) {
  // Shells that ignore the hangup must each be killed; waiting out each
  // one's grace period in turn would take kSessions times as long.
  constexpr int kSessions = 6;
  std::vector<std::shared_ptr<Session>> sessions;
  std::vector<int> pidfds;
  for (int i = 0; i < kSessions; ++i) {
    auto s =
        Spawn({"/bin/sh", "-c", "trap '' HUP; echo ready; while :; do sleep 1; done"}, "stubborn-" + std::to_string(i));
    ASSERT_TRUE(s && WaitScreen(*s, "ready"));
    pidfds.push_back(static_cast<int>(::syscall(SYS_pidfd_open, s->Term()->Pid(), 0)));
    ASSERT_GE(pidfds.back(), 0);
    sessions.push_back(s);
  }
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(manager_->CloseAll());
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, pty::kHangupGrace * kSessions * 4 / 5) << std::chrono::duration<double>(took).count() << " s";
  for (int fd : pidfds) {
    pollfd pfd{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&pfd, 1, 0), 1);  // every shell is gone already
    ::close(fd);
  }
  EXPECT_TRUE(manager_->List().empty());
}

TEST_P(SessionTest, DroppedFilesAreTypedQuoted) {
  auto s = Spawn({"/bin/sh", "-c", "stty -echo -icanon; echo ready; exec cat"});
  ASSERT_TRUE(s && WaitScreen(*s, "ready"));
  EXPECT_TRUE(s->Term()->DropFiles({"/tmp/it's here", "/tmp/bad\nname"}));
  ASSERT_TRUE(s->WriteInput("|END"));
  EXPECT_TRUE(WaitScreen(*s, "'/tmp/it'\\''s here' |END"));
  EXPECT_EQ(s->ReadScreenText().find("bad"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Shells, SessionTest, ::testing::Values("bash", "sh"));

// ---------------------------------------------------------------- without a shell

TEST(SessionState, FontZoomAndFindAndCopyModeWithoutWidget) {
  SessionConfig c;
  c.ID = "s";
  auto s = Session::Create(c);
  EXPECT_EQ(s->FontSize(), 13);
  for (float bad : {0.0f, -3.0f, std::numeric_limits<float>::quiet_NaN()}) {
    s->SetFontSize(bad);
    EXPECT_EQ(s->FontSize(), 13);
  }
  s->SetFontSize(7);
  EXPECT_EQ(s->FontSize(), 8);
  s->SetFontSize(40);
  EXPECT_EQ(s->FontSize(), 36);
  EXPECT_EQ(s->ApplyZoom(0, true), 13);  // the default of a session made with 0
  EXPECT_EQ(s->ApplyZoom(30, false), 36);
  EXPECT_EQ(s->ApplyZoom(-30, false), 8);

  EXPECT_FALSE(s->WriteInput("x"));
  EXPECT_EQ(s->WriteInput("x").error().Message(), "terminal: no session");
  EXPECT_EQ(s->History(), "");

  s->ToggleFind();
  EXPECT_TRUE(s->FindOpen());
  EXPECT_TRUE(s->TakeFindFocus());
  EXPECT_FALSE(s->TakeFindFocus());
  s->PrepareFindDraft();
  s->SetFindDraft("needle");
  s->PrepareFindDraft();  // typing within one opening is kept
  EXPECT_EQ(s->FindDraft(), "needle");
  s->PublishFindDraft();
  s->ToggleFind();
  EXPECT_TRUE(s->TakeRefocus());
  s->ToggleFind();
  s->SetFindDraft("typed");
  s->PrepareFindDraft();  // a new opening starts from the applied query
  EXPECT_EQ(s->FindDraft(), "needle");

  EXPECT_FALSE(s->ScrolledUp());
  s->SetViewportAtBottom(false);
  EXPECT_TRUE(s->ScrolledUp());

  EXPECT_EQ(s->HandleCopyModeKey("q", false, false), std::make_pair(false, std::string()));
  EXPECT_TRUE(s->ToggleCopyMode());
  auto [handled, text] = s->HandleCopyModeKey("y", true, false);
  EXPECT_TRUE(handled);
  EXPECT_EQ(text, "");  // no selection, no screen: empty, and copy mode is left
  EXPECT_FALSE(s->CopyModeActive());

  EXPECT_EQ(s->HandleDroppedFiles({}, false, nullptr).Kind, "reject");
}

TEST(SessionState, HealthThrottleAndRemoteRestart) {
  i18n::SetLocale("en");
  class NullStream : public ByteStream {
   public:
    Status Start(std::function<void(std::string_view)>, std::function<void()>) override { return {}; }
    Status Write(std::string_view) override { return {}; }
    Status Close() override { return {}; }
  };
  SessionConfig c;
  c.ID = "remote";
  c.params.conn = std::make_shared<NullStream>();
  auto s = Session::Create(c);
  ASSERT_TRUE(s->Start());
  EXPECT_TRUE(s->RemoteConn());
  EXPECT_EQ(s->Restart(true).error().Message(), "terminal: remote session cannot restart without a new connection");

  HealthSample blank{true, true, true, false, false, 100, 100, false};
  auto t0 = Clock::now();
  s->ApplyHealthThrottled(t0, blank);
  EXPECT_TRUE(s->ApplyHealthThrottled(t0 + 100ms, blank).Waiting);
  auto d1 = s->ApplyHealth(t0 + 900ms, blank);
  EXPECT_TRUE(d1.Reattach);
  EXPECT_FALSE(s->PaneSnap().RenderHealthy);
  auto d2 = s->ApplyHealth(t0 + 1700ms, blank);
  EXPECT_FALSE(d2.Restart);  // a stream cannot restart
  EXPECT_EQ(d2.Banner, "Restoring terminal\u2026");
  EXPECT_EQ(s->PaneSnap().HealthBanner, d2.Banner);
  ASSERT_TRUE(s->Close());
  EXPECT_EQ(s->Restart(false).error().Message(), "terminal: session closed");
}

}  // namespace
}  // namespace kolu::terminal

namespace kolu::terminal {
namespace {

// A program that ends before its session's start has returned is reported
// as ended all the same, never left "running".
TEST(SessionExit, ProgramEndingDuringStartIsReported) {
  eventbus::Bus bus;
  auto manager = NewManager(&bus);
  constexpr int kThreads = 4, kSpawnsEach = 75;
  std::atomic<int> failures = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kSpawnsEach; ++i) {
          SpawnRequest req;
          req.SurfaceID = "quick-" + std::to_string(t);
          req.Command = {"/bin/true"};
          auto s = manager->Spawn(req);
          if (!s) {
            ++failures;
            continue;
          }
          auto code = (*s)->WaitExit(std::stop_token{});
          if (!code || *code != 0 || !(*s)->Snapshot().Exited) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0) << "of " << kThreads * kSpawnsEach << " spawns";
  (void)manager->CloseAll();
}

// The last owner may let go of a session from inside its own callback (a bus
// subscriber on the terminal's thread): nothing may join itself or run on.
TEST(SessionLifetime, DroppedFromItsOwnCallback) {
  eventbus::Bus bus;
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<Session> holder;
  bool dropped = false;
  auto remove = bus.Subscribe(eventbus::kNotificationAdded, [&](const eventbus::Event&) {
    std::shared_ptr<Session> last;
    {
      std::lock_guard l(mu);
      last = std::move(holder);
    }
    last.reset();  // may destroy the session right here
    std::lock_guard l(mu);
    dropped = true;
    cv.notify_all();
  });
  SessionConfig c;
  c.ID = "s";
  c.bus = &bus;
  // The notification waits for our go, so the test holds the only owner by then.
  c.params.command = {"/bin/sh", "-c", "read go; printf '\\033]9;bye\\007'; exec sleep 30"};
  auto s = Session::Create(c);
  ASSERT_TRUE(s->Start());
  pid_t pid = s->Term()->Pid();
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  {
    std::lock_guard l(mu);
    holder = s;
  }
  ASSERT_TRUE(s->WriteInput("go\n"));
  s.reset();
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return dropped; }));
  l.unlock();
  // The shell is killed and reaped although nobody waited for it.
  ASSERT_GE(pidfd, 0);
  pollfd pfd{pidfd, POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 5000), 1);
  ::close(pidfd);
  remove();
}

}  // namespace
}  // namespace kolu::terminal
