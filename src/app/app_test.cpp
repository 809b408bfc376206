/*
 * Tests App as a whole through its public surface. Each test builds a real App with App::New
 * inside a temporary home and data folder made for that test. It then drives the App through the
 * UI primitives, the bus, the window callbacks, second-start arguments and Close, and checks the
 * files on disk, the workspace manager and the wiring areas. TestWindow implements WindowHost so
 * that posted work waits until the test runs it on its own thread, and redraws are counted for
 * WaitInvalidations. SessionRestoreTest writes a session snapshot before New reads it at start.
 */
#include "app/app.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "agentchat/store/store.h"
#include "agentchat/store/task_journal.h"
#include "app/agent/agent_area.h"
#include "app/paths.h"
#include "app/session/session_area.h"
#include "app/shell/shell_area.h"
#include "app/terminals/terminals_area.h"
#include "config/store.h"
#include "eventbus/eventbus.h"
#include "perf/launch.h"
#include "perf/memory_governor.h"
#include "terminal/manager.h"
#include "workspace/manager.h"
#include "workspace/snapshot/snapshot.h"

namespace kolu::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A main window that keeps posted work until the test runs it, and counts redraws.
class TestWindow : public WindowHost {
 public:
  // Posts may come from any thread, so the list is kept under mu_. Returning true reports the work
  // as accepted, and none of it runs until RunPosted.
  bool Post(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    posted_.push_back(std::move(fn));
    return true;
  }
  // Waiters in WaitInvalidations are woken on every redraw, and each checks the count against its
  // own target.
  void Invalidate() override {
    std::lock_guard lock(mu_);
    ++invalidations_;
    cv_.notify_all();
  }
  void SetEvents(WindowEvents events) override { events_ = std::move(events); }
  void SetBackground(std::string_view hex) override { background_ = hex; }
  void BringToFront() override { ++fronted_; }

  // The batch is swapped out under the lock and run outside it. A closure that posts again
  // therefore lands in posted_ for the next RunPosted and does not deadlock on mu_. This is why
  // the routing tests call RunPosted twice.
  void RunPosted() {
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(posted_);
    }
    for (auto& fn : batch) fn();
  }
  size_t PostedCount() {
    std::lock_guard lock(mu_);
    return posted_.size();
  }
  // Returns the count whether the wait succeeded or timed out, so a missed redraw shows up as a
  // smaller number in the caller's check.
  int WaitInvalidations(int at_least, std::chrono::milliseconds deadline = 2s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, deadline, [&] { return invalidations_ >= at_least; });
    return invalidations_;
  }
  int Invalidations() {
    std::lock_guard lock(mu_);
    return invalidations_;
  }

  // Public so tests can fire the callbacks that App registered through SetEvents when the window
  // was attached.
  WindowEvents events_;
  std::string background_;
  int fronted_ = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> posted_;
  int invalidations_ = 0;
};

class Clipboard : public FrameContext {
 public:
  // One entry per SetClipboardText call, so the tests can count how many writes a DrainUI made.
  void SetClipboardText(const std::string& text) override { writes.push_back(text); }
  std::vector<std::string> writes;
};

class AppTest : public ::testing::Test {
 protected:
  // The folder is named from the process id and the test name, so concurrent runs and separate
  // tests never share it. remove_all clears anything left by an earlier run.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kolu-app-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    // HOME and the XDG folders are pointed inside root_, so the App reads and writes no
    // configuration or cache outside the test folder.
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "home" / ".config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root_ / "home" / ".cache").c_str(), 1);
    // Cleared so that a value set in the runner's environment cannot reach the App under test.
    unsetenv("KVT_DEBUG_LOG");
  }
  void TearDown() override { fs::remove_all(root_); }

  Options Opts() {
    Options o;
    o.DataDir = (root_ / "data").string();
    o.DisableSDK = true;
    return o;
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure it
  // prints the error and returns nullptr, so the caller's ASSERT_TRUE stops the test.
  std::unique_ptr<App> Make(Options o) {
    auto app = App::New(std::move(o));
    EXPECT_TRUE(app) << (app ? "" : app.error().Message());
    return app ? std::move(*app) : nullptr;
  }
  fs::path root_;
};

// A missing file or an empty object starts the App. A list, cut-off JSON or a bare string ends New
// with an error. No failed start may leave boot-v1.json behind, which is the file Close writes.
TEST_F(AppTest, SettingsFileDecidesWhetherConstructionFails) {
  struct Case {
    const char* name;
    std::optional<std::string> settings;  // nullopt: no file
    bool ok;
  } cases[] = {
      {"missing", std::nullopt, true},          {"empty object", "{}", true}, {"list", "[]", false},
      {"truncated", "{\"appearance\":", false}, {"text", "\"dark\"", false},
  };
  for (const auto& c : cases) {
    fs::path data = root_ / c.name;
    fs::create_directories(data);
    // With nullopt no file is written at all, which is how the "missing" case is made.
    if (c.settings) std::ofstream(data / "settings.json") << *c.settings;
    Options o = Opts();
    o.DataDir = data.string();
    o.Headless = true;
    auto app = App::New(o);
    EXPECT_EQ(app.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_FALSE(fs::exists(data / "cache" / "boot-v1.json")) << c.name << ": a failed start saved state";
    }
  }
}

// The data folder would sit beneath a regular file, so it cannot be created and New must fail.
TEST_F(AppTest, UnusableDataFolderFails) {
  std::ofstream(root_ / "file") << "x";
  Options o = Opts();
  o.DataDir = (root_ / "file" / "data").string();
  EXPECT_FALSE(App::New(o));
}

TEST_F(AppTest, WorkPostedBeforeTheWindowRunsOnceInOrderAfterAttach) {
  TestWindow win;  // outlives the App: a redraw still pending at its end reaches it
  auto app = Make(Opts());
  ASSERT_TRUE(app);
  std::vector<int> ran;
  // Before any window is attached, posted work is held back. Attaching hands it to the window in
  // posting order, and later posts go straight to the window.
  for (int i = 0; i < 3; ++i) app->PostUI([&ran, i] { ran.push_back(i); });
  EXPECT_TRUE(ran.empty());
  app->AttachWindow(&win);
  app->PostUI([&ran] { ran.push_back(3); });
  EXPECT_TRUE(ran.empty()) << "nothing runs outside the UI loop";
  win.RunPosted();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
  win.RunPosted();
  EXPECT_EQ(ran.size(), 4u) << "nothing runs twice";
  Clipboard clip;
  // DrainUI finds nothing to run, because attaching moved the queue to the window.
  app->DrainUI(&clip);
  EXPECT_EQ(ran.size(), 4u) << "the window already took the queue";
}

TEST_F(AppTest, InvalidateBurstGivesOneRedrawAboutEightMillisecondsLater) {
  TestWindow win;
  auto app = Make(Opts());
  ASSERT_TRUE(app);
  app->Invalidate();  // no window yet: nothing
  app->AttachWindow(&win);
  // Start-up work of the areas may ask for a redraw of its own: let it pass first.
  int settled = win.Invalidations();
  // Waits until five samples in a row, each 4*kRedrawCoalesce apart, show the same count. For
  // example, counts 4,5,5,5,5,5,5 take quiet from 0 up to 5.
  for (int quiet = 0; quiet < 5;) {
    std::this_thread::sleep_for(4 * kRedrawCoalesce);
    const int now = win.Invalidations();
    quiet = now == settled ? quiet + 1 : 0;
    settled = now;
  }
  // A background redraw (a git status result, say) may already be pending when the burst comes,
  // and then the burst joins it early; one of a few bursts starts from quiet.
  bool waited = false;
  // Up to four bursts of 100 requests. waited becomes true once a burst's redraw arrives at least
  // kRedrawCoalesce after the burst began, which shows the delay. Every burst may add at most one
  // redraw beyond the one waited for.
  for (int attempt = 0; attempt < 4 && !waited; ++attempt) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) app->Invalidate();
    const int got = win.WaitInvalidations(settled + 1);
    waited = std::chrono::steady_clock::now() - start >= kRedrawCoalesce;
    // The pause lets any trailing redraw land before the count is checked.
    std::this_thread::sleep_for(4 * kRedrawCoalesce);
    EXPECT_LE(win.Invalidations(), got + 1) << "one redraw for the burst (and at most one of the background)";
    settled = win.Invalidations();
  }
  EXPECT_TRUE(waited) << "the redraw never waited for the burst to settle";
  // A later request schedules the next redraw.
  app->Invalidate();
  EXPECT_EQ(win.WaitInvalidations(settled + 1), settled + 1);
}

// The empty text is dropped and the other two are joined with a newline into a single write,
// "a\nb". The second DrainUI writes nothing because the queue is already empty.
TEST_F(AppTest, QueuedClipboardTextsAreWrittenTogetherAtTheNextFrame) {
  auto app = Make(Opts());
  ASSERT_TRUE(app);
  Clipboard clip;
  app->QueueClipboard("a");
  app->QueueClipboard("");
  app->QueueClipboard("b");
  app->DrainUI(&clip);
  app->DrainUI(&clip);
  EXPECT_EQ(clip.writes, std::vector<std::string>{"a\nb"});
}

TEST_F(AppTest, FirstPaintIsMarkedOnceAndProjectionFollowsTheDirtyFlag) {
  auto app = Make(Opts());
  ASSERT_TRUE(app);
  Clipboard ctx;
  const auto count = [&] { return app->ShellWire().ProjectionCount(); };
  uint64_t before = count();
  app->View(&ctx);  // New left the projection dirty
  EXPECT_EQ(count(), before + 1);
  // Clean frames within kProjectionRefresh project nothing. The App's background work may
  // mark the projection dirty at any time, and a loaded machine may take longer than the
  // refresh between frames, so look for one quiet pair of frames among a few.
  bool quiet = false;
  // Up to 20 tries to find a pair of frames with no projection between them. Background work may
  // mark the projection dirty at any moment.
  for (int attempt = 0; attempt < 20 && !quiet; ++attempt) {
    app->View(&ctx);
    const uint64_t settled = count();
    app->View(&ctx);
    app->View(&ctx);
    quiet = count() == settled;
  }
  EXPECT_TRUE(quiet) << "clean frames projected the workbench again";
  const uint64_t clean = count();
  app->PostUI([] {});  // marks it dirty
  app->View(&ctx);
  EXPECT_EQ(count(), clean + 1);
  // Many View calls were made, yet the launch timer must hold exactly one first_paint phase.
  auto phases = app->LaunchPerf().Snapshot();
  EXPECT_EQ(std::count_if(phases.begin(), phases.end(), [](const auto& p) { return p.Phase == "first_paint"; }), 1);
}

// The payload that is not a Notification is ignored. The two real notifications come back with the
// newest first.
TEST_F(AppTest, NotificationsArriveNewestFirst) {
  auto app = Make(Opts());
  ASSERT_TRUE(app);
  model::Notification a, b;
  a.ID = "A";
  b.ID = "B";
  app->Bus().Publish(eventbus::kNotificationAdded, a);
  app->Bus().Publish(eventbus::kNotificationAdded, std::string("not a notification"));
  app->Bus().Publish(eventbus::kNotificationAdded, b);
  auto notes = app->ShellWire().PendingNotes();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].ID, "B");
  EXPECT_EQ(notes[1].ID, "A");
}

// The pending list is capped at 200. After 1000 are published, IDs 999 down to 800 remain, and 999
// - 800 + 1 = 200.
TEST_F(AppTest, PendingNotificationsKeepOnlyTheNewest) {
  auto app = Make(Opts());
  ASSERT_TRUE(app);
  for (int i = 0; i < 1000; ++i) {
    model::Notification n;
    n.ID = std::to_string(i);
    app->Bus().Publish(eventbus::kNotificationAdded, n);
  }
  auto notes = app->ShellWire().PendingNotes();
  ASSERT_EQ(notes.size(), 200u);
  EXPECT_EQ(notes.front().ID, "999");
  EXPECT_EQ(notes.back().ID, "800");
}

// The first Close writes boot-v1.json. Once the file is removed, a second Close must not write it
// again. The App stays usable after Close, but bus events no longer reach the shell's notification
// list.
TEST_F(AppTest, CloseRunsOnceAndSavesTheWarmBootHintsLast) {
  auto app = Make(Opts());
  ASSERT_TRUE(app);
  fs::path boot = root_ / "data" / "cache" / "boot-v1.json";
  app->Close();
  ASSERT_TRUE(fs::exists(boot));
  fs::remove(boot);
  app->Close();
  EXPECT_FALSE(fs::exists(boot)) << "the second Close saved again";
  model::Notification n;
  app->Bus().Publish(eventbus::kNotificationAdded, n);
  EXPECT_TRUE(app->ShellWire().PendingNotes().empty()) << "subscriptions are dropped";
}

TEST_F(AppTest, DefaultWorkspaceIsTheWorkingFolderAndInitialOneIsAdded) {
  fs::create_directories(root_ / "home" / "proj");
  fs::create_directories(root_ / "other");
  fs::path saved = fs::current_path();
  // New reads the current folder, so it is switched only around Make. Restoring it right away
  // keeps the process out of a folder that TearDown deletes.
  fs::current_path(root_ / "home" / "proj");
  auto app = Make(Opts());
  fs::current_path(saved);
  ASSERT_TRUE(app);
  auto list = app->Workspaces().List();
  ASSERT_EQ(list.size(), 1u);
  // Both paths are compared in canonical form because the temporary folder path may go through
  // symlinks.
  EXPECT_EQ(fs::path(list[0].RootPath), fs::canonical(root_ / "home" / "proj"));

  Options o = Opts();
  o.DataDir = (root_ / "data2").string();
  // With InitialWorkspace set, that folder becomes the selected workspace in a fresh data folder.
  o.InitialWorkspace = (root_ / "other").string();
  auto second = Make(o);
  ASSERT_TRUE(second);
  auto sel = second->Workspaces().Selected();
  ASSERT_TRUE(sel);
  EXPECT_EQ(fs::path(sel->RootPath), fs::canonical(root_ / "other"));
}

// A bad snapshot never ends start-up: it is set aside and a default workspace
// takes its place.
TEST_F(AppTest, BadSnapshotIsQuarantinedAndADefaultWorkspaceRestored) {
  // The cases are a JSON null, a truncated document, an unknown version, and a file one byte
  // longer than kMaxSnapshotBytes.
  const std::pair<const char*, std::string> cases[] = {
      {"null", "null"},
      {"undecodable", "{\"version\":1,\"windows\":[{"},
      {"other version", R"({"version":2,"windows":[]})"},
      {"oversized", std::string(workspace::kMaxSnapshotBytes + 1, ' ')},
  };
  fs::create_directories(root_ / "home" / "proj");
  for (const auto& [name, content] : cases) {
    fs::path data = root_ / ("data-" + std::to_string(&name - &cases[0].first));
    fs::create_directories(data);
    std::ofstream(data / "session-snapshot-v1.json", std::ios::binary) << content;
    Options o = Opts();
    o.DataDir = data.string();
    fs::path saved = fs::current_path();
    fs::current_path(root_ / "home" / "proj");
    auto app = Make(o);
    fs::current_path(saved);
    ASSERT_TRUE(app) << name;
    ASSERT_EQ(app->Workspaces().List().size(), 1u) << name;
    bool quarantined = false;
    // A set-aside snapshot is renamed with the prefix session-snapshot-v1.failed-restore-, and one
    // such file must exist for each case.
    for (const auto& e : fs::directory_iterator(data)) {
      quarantined |= e.path().filename().string().starts_with("session-snapshot-v1.failed-restore-");
    }
    EXPECT_TRUE(quarantined) << name;
  }
}

TEST_F(AppTest, SecondStartArgumentsOpenFoldersAndBringTheWindowForward) {
  fs::create_directories(root_ / "cwd" / "rel");
  fs::create_directories(root_ / "target");
  // The "path" field names a folder that does not exist, while "rootPath" names target. The test
  // expects target to be opened.
  std::ofstream(root_ / "cwd" / "project.kolu")
      << R"({"path":"/does/not/exist","rootPath":")" << (root_ / "target").string() << R"("})";
  TestWindow win;
  auto app = Make(Opts());
  ASSERT_TRUE(app);
  app->AttachWindow(&win);
  size_t before = app->Workspaces().List().size();
  // "  rel " is trimmed and resolved against cwd. The empty string, "--post-update" and "-" open
  // no workspace. So exactly two folders are added, one of them from project.kolu.
  app->RouteExternalArgs({"  rel ", "", "--post-update", "-", "project.kolu"}, (root_ / "cwd").string());
  win.RunPosted();  // the routing
  win.RunPosted();  // the bring-to-front it posted
  auto list = app->Workspaces().List();
  ASSERT_EQ(list.size(), before + 2);
  std::vector<fs::path> roots;
  for (const auto& ws : list) roots.emplace_back(ws.RootPath);
  EXPECT_NE(std::find(roots.begin(), roots.end(), fs::canonical(root_ / "cwd" / "rel")), roots.end());
  EXPECT_NE(std::find(roots.begin(), roots.end(), fs::canonical(root_ / "target")), roots.end());
  EXPECT_EQ(win.fronted_, 1);

  // With no arguments the call opens no workspace but still brings the window forward once.
  app->RouteExternalArgs({}, "");  // no paths: only to the front
  win.RunPosted();
  win.RunPosted();
  EXPECT_EQ(win.fronted_, 2);
  EXPECT_EQ(app->Workspaces().List().size(), before + 2);
}

TEST_F(AppTest, AttachingTheWindowAppliesTheAppearance) {
  struct Case {
    const char* appearance;
    const char* want;
  } cases[] = {{"light", "#ffffff"}, {"Dark", "#1a1a1a"}, {" LIGHT ", "#ffffff"}};
  for (const auto& c : cases) {
    fs::path data = root_ / (std::string("appearance-") + c.appearance);
    fs::create_directories(data);
    std::ofstream(data / "settings.json") << R"({"appearance":")" << c.appearance << R"("})";
    Options o = Opts();
    o.DataDir = data.string();
    TestWindow win;
    auto app = Make(o);
    ASSERT_TRUE(app);
    app->AttachWindow(&win);
    EXPECT_EQ(win.background_, c.want) << c.appearance;
    EXPECT_EQ(app->Dark(), std::string(c.want) == "#1a1a1a") << c.appearance;
    // Attaching nullptr detaches the window inside each case, before the window and App of that
    // case are destroyed.
    app->AttachWindow(nullptr);
  }
}

TEST_F(AppTest, WindowFocusFollowsTheWindowEvents) {
  TestWindow win;
  auto app = Make(Opts());
  ASSERT_TRUE(app);
  app->AttachWindow(&win);
  // AttachWindow must register all three callbacks. Each one changes state only through posted
  // work, so RunPosted has to run before every check.
  ASSERT_TRUE(win.events_.blurred && win.events_.focused && win.events_.maximized);
  win.events_.blurred();
  win.RunPosted();
  EXPECT_FALSE(app->WindowActive());
  win.events_.focused();
  win.RunPosted();
  EXPECT_TRUE(app->WindowActive());
  win.events_.maximized();
  win.RunPosted();
  EXPECT_TRUE(app->WindowMaximized());
}

// A workspace with one pane holding one terminal surface.
model::Workspace OneTerminal(std::string id, std::string root, std::string host, std::string surface) {
  model::Workspace ws;
  ws.ID = std::move(id);
  ws.Title = ws.ID;
  ws.RootPath = std::move(root);
  ws.HostID = std::move(host);
  model::Pane pane;
  pane.ID = "pane-" + ws.ID;
  model::Surface s;
  s.ID = surface;
  s.Kind = model::SurfaceKind("terminal");
  pane.Surfaces.push_back(s);
  pane.ActiveSurfaceID = surface;
  model::SplitNode leaf;
  leaf.ID = "split-" + ws.ID;
  leaf.Pane = pane;
  // The root split is a single leaf, so the workspace has exactly one pane with one terminal
  // surface, which is both active and focused.
  ws.RootSplit = model::DeepPtr<model::SplitNode>(std::move(leaf));
  ws.FocusedPaneID = pane.ID;
  return ws;
}

class SessionRestoreTest : public AppTest {
 protected:
  // Writes a single window with ID "main" to the snapshot path in the data folder. This must
  // happen before Make so that New restores from it.
  void WriteSnapshot(std::vector<model::Workspace> workspaces, std::string selected,
                     std::map<std::string, std::string> scrollbacks) {
    fs::create_directories(root_ / "data");
    workspace::SessionSnapshot snap;
    workspace::WindowSnapshot w;
    w.ID = "main";
    w.SelectedWorkspaceID = std::move(selected);
    w.Workspaces = std::move(workspaces);
    w.Scrollbacks = std::move(scrollbacks);
    snap.Windows.push_back(std::move(w));
    ASSERT_TRUE(workspace::SaveSnapshot((root_ / "data" / "session-snapshot-v1.json").string(), &snap));
  }
  std::vector<std::string> Ids(App& app) {
    std::vector<std::string> ids;
    for (const auto& ws : app.Workspaces().List()) ids.push_back(ws.ID);
    return ids;
  }
};

// /usr on the local host is a system folder, as IsInstallOrSystemDir shows below. That workspace
// and its scrollback are dropped, and a default workspace from the current folder takes its place.
TEST_F(SessionRestoreTest, SystemRootedLocalWorkspacesAreNotRestored) {
  fs::create_directories(root_ / "home" / "proj");
  WriteSnapshot({OneTerminal("ws-sys", "/usr", "local", "surface-1")}, "ws-sys", {{"surface-1", "old output"}});
  fs::path saved = fs::current_path();
  fs::current_path(root_ / "home" / "proj");
  auto app = Make(Opts());
  fs::current_path(saved);
  ASSERT_TRUE(app);
  auto list = app->Workspaces().List();
  ASSERT_EQ(list.size(), 1u) << "a default workspace instead";
  EXPECT_NE(list[0].ID, "ws-sys");
  EXPECT_TRUE(app->TerminalWire().RestoredScrollbacks().empty());
}

// The remote workspace keeps /usr as its root, because only local roots are screened. The two
// restored workspaces keep their snapshot order, and the initial workspace is added as the third.
TEST_F(SessionRestoreTest, RemoteAndProjectWorkspacesComeBackWithTheInitialOne) {
  fs::create_directories(root_ / "proj");
  fs::create_directories(root_ / "initial");
  WriteSnapshot({OneTerminal("ws-remote", "/usr", "ssh-box", "surface-r"),
                 OneTerminal("ws-proj", (root_ / "proj").string(), "local", "surface-p")},
                "ws-proj", {{"surface-p", "$ make\nok\n"}});
  Options o = Opts();
  o.InitialWorkspace = (root_ / "initial").string();
  auto app = Make(o);
  ASSERT_TRUE(app);
  auto ids = Ids(*app);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], "ws-remote");
  EXPECT_EQ(ids[1], "ws-proj");
  EXPECT_EQ(app->TerminalWire().RestoredScrollbacks(),
            (std::map<std::string, std::string>{{"surface-p", "$ make\nok\n"}}));
}

// On Close the scrollback of surface-gone, which belongs to no workspace, is dropped.
// SetPendingUpdateRelaunch(true) sets the saved reason to "updateRelaunch".
TEST_F(SessionRestoreTest, CloseSavesTheWorkbenchAndUnreplayedOutput) {
  fs::create_directories(root_ / "proj");
  WriteSnapshot({OneTerminal("ws-proj", (root_ / "proj").string(), "local", "surface-p")}, "ws-proj",
                {{"surface-p", "kept output"}, {"surface-gone", "dropped"}});
  auto app = Make(Opts());
  ASSERT_TRUE(app);
  app->SessionWire().SetPendingUpdateRelaunch(true);
  app->Close();
  auto snap = workspace::LoadSnapshot((root_ / "data" / "session-snapshot-v1.json").string());
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_EQ(snap->SaveReason, "updateRelaunch");
  ASSERT_EQ(snap->Windows.size(), 1u);
  const auto& w = snap->Windows[0];
  EXPECT_EQ(w.ID, "main");
  EXPECT_EQ(w.SelectedWorkspaceID, "ws-proj");
  ASSERT_EQ(w.Workspaces.size(), 1u);
  EXPECT_EQ(w.Workspaces[0].ID, "ws-proj");
  EXPECT_EQ(w.Scrollbacks, (std::map<std::string, std::string>{{"surface-p", "kept output"}}));
}

TEST_F(SessionRestoreTest, AFailedSessionSaveIsLogged) {
  fs::create_directories(root_ / "proj");
  WriteSnapshot({OneTerminal("ws-proj", (root_ / "proj").string(), "local", "surface-p")}, "ws-proj", {});
  std::mutex mu;
  std::vector<std::string> lines;
  Options o = Opts();
  o.Headless = true;
  // The mutex guards lines because the App may log from threads other than the test's.
  o.Log = [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  };
  auto app = Make(o);
  ASSERT_TRUE(app);
  // A folder in place of the file: every write of it fails.
  const fs::path file = root_ / "data" / "session-snapshot-v1.json";
  fs::remove(file);
  fs::create_directories(file / "blocker");
  app->SessionWire().SaveSessionSnapshot();
  app->SessionWire().SaveSessionSnapshot();
  std::lock_guard lock(mu);
  // Each failed save is logged, so two saves give exactly two lines.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("session snapshot: save failed: ")) << lines[0];
}

TEST_F(AppTest, AgentPartsOpenAtStartInOrder) {
  const fs::path data = root_ / "data";
  fs::create_directories(root_ / "proj");
  std::string old_conv;
  {
    // A run the previous process left running, and a long inactive conversation.
    auto journal = agentchat::TaskJournal::OpenTaskJournal(data.string());
    ASSERT_TRUE(journal);
    agentchat::TaskJournalEntry run;
    run.ConversationID = "conv-x";
    run.WorkspaceID = "ws-x";
    run.Prompt = "go";
    ASSERT_TRUE((*journal)->BeginRun(run).Ok());
    auto store = agentchat::Store::OpenStore(data.string());
    ASSERT_TRUE(store);
    auto conv = (*store)->Create("ws-elsewhere", "agent");
    ASSERT_TRUE(conv);
    old_conv = conv->ID;
    for (int i = 0; i < 40; ++i) ASSERT_TRUE((*store)->AppendMessage(old_conv, "user", "m", ""));
  }
  Options o = Opts();
  o.Headless = true;
  o.InitialWorkspace = (root_ / "proj").string();
  auto app = Make(o);
  ASSERT_TRUE(app);

  // The run left in the running state comes back as interrupted, both in InterruptedRuns and in
  // the journal itself.
  ASSERT_NE(app->TaskJournal(), nullptr);
  ASSERT_EQ(app->InterruptedRuns().size(), 1u);
  EXPECT_EQ(app->InterruptedRuns()[0].State, "interrupted");
  EXPECT_EQ(app->TaskJournal()->Get(app->InterruptedRuns()[0].RunID)->State, "interrupted");
  EXPECT_NE(app->Vault(), nullptr);

  // The store is open, on the bus, and the selected workspace got its first conversation.
  agentchat::Store* store = app->AgentStore();
  ASSERT_NE(store, nullptr);
  const auto selected = app->Workspaces().Selected();
  ASSERT_TRUE(selected);
  const auto tabs = app->AgentWire().AgentTabs();
  ASSERT_EQ(tabs.size(), 1u);
  auto conv = store->Get(tabs[0]);
  ASSERT_TRUE(conv);
  EXPECT_EQ(conv->WorkspaceID, selected->ID);
  std::atomic<int> changes{0};
  // SubscribeAll counts every event, so any publish from Rename shows that the store uses the
  // App's bus.
  auto unsub = app->Bus().SubscribeAll([&](const eventbus::Event&) { ++changes; });
  ASSERT_TRUE(store->Rename(tabs[0], "renamed"));
  EXPECT_GT(changes.load(), 0) << "the store publishes on the App's bus";
  unsub();

  // Memory pressure releases inactive transcripts.
  ASSERT_TRUE(store->HydrateConversation(old_conv));
  const size_t loaded = store->LoadedTranscriptCount();
  // Critical pressure lowers the number of loaded transcripts. The 40 messages can still be read
  // back from disk afterwards.
  app->MemGov().Trigger(perf::kPressureCritical);
  EXPECT_LT(store->LoadedTranscriptCount(), loaded);
  EXPECT_EQ(store->Messages(old_conv)->size(), 40u) << "released from memory, never from disk";
}

// A zoom of 15.5 is stored in both the config store and the live settings. 99 is clamped to 36.
// Zero, negative and NaN values are ignored, so the size stays at 36.
TEST_F(AppTest, TerminalZoomBecomesTheTerminalFontSize) {
  Options o = Opts();
  o.Headless = true;
  auto app = Make(o);
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->Terminals().OnZoom);
  app->Terminals().OnZoom(15.5f);
  EXPECT_EQ(app->Config().Get().TerminalFontSize, 15.5f);
  EXPECT_EQ(app->Settings().TerminalFontSize, 15.5f);
  app->Terminals().OnZoom(99.f);
  EXPECT_EQ(app->Config().Get().TerminalFontSize, 36.f);
  for (float bad : {0.f, -3.f, std::nanf("")}) app->Terminals().OnZoom(bad);
  EXPECT_EQ(app->Config().Get().TerminalFontSize, 36.f);
}

TEST(InstallOrSystemDir, Cases) {
  struct Case {
    std::string folder;
    bool want;
  } cases[] = {
      {"", true},
      {"   ", true},
      {"/", true},
      {"/usr", true},
      {"/usr/local/src", true},
      {"/etc/", true},
      {"/proc/1", true},
      {"/tmp", true},
      {"/usr2", false},
      {"/tmp/project", false},
      {"/home/u/code", false},
  };
  // An empty or blank folder counts as a system folder. Matching works by whole path components,
  // so /usr2 is not under /usr. /tmp itself counts, but /tmp/project does not.
  for (const auto& c : cases) EXPECT_EQ(IsInstallOrSystemDir(c.folder), c.want) << c.folder;
  // The program's own folder is found through the /proc/self/exe link, so this check needs a
  // Linux-style /proc.
  fs::path exe = fs::read_symlink("/proc/self/exe");
  EXPECT_TRUE(IsInstallOrSystemDir(exe.parent_path().string())) << "the program's own folder";
}

}  // namespace
}  // namespace kolu::app
