// The App drawing the workbench: projection, callbacks, persisted layout and toasts, through a
// headless toolkit frame.
#include "app/shell/workbench.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <tuple>

#include "app/agent/agent_area.h"
#include "app/app.h"
#include "app/editor/editor_area.h"
#include "app/explorer/explorer_area.h"
#include "app/settings/settings_area.h"
#include "app/shell/commands.h"
#include "app/shell/shell_area.h"
#include "app/stage/stage_area.h"
#include "app/testing/app_fixture.h"
#include "app/testing/held_post_window.h"
#include "app/testing/window_attachment.h"
#include "config/store.h"
#include "editor/document.h"
#include "explorer/problems.h"
#include "i18n/i18n.h"
#include "terminal/session.h"
#include "ui/agentchat/state.h"
#include "ui/kit/kit_test_fixture.h"
#include "ui/shell/state.h"
#include "ui/shell/workbench.h"
#include "workspace/manager.h"
#include "workspace/split.h"

namespace kolu::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ui::kit::testing::Down;
using ui::kit::testing::KeyDown;
using ui::kit::testing::KeyUp;
using ui::kit::testing::MoveTo;
using ui::kit::testing::Up;

// Walks a split tree depth first, calling fn once for each surface with the pane that holds it; a
// null node adds nothing, and the first subtree is visited before the second, so the last call is
// for the last surface of the last pane in that order.
void EachSurface(const model::SplitNode* n, const std::function<void(const model::Pane&, const model::Surface&)>& fn) {
  if (n == nullptr) return;
  // A node that holds a pane is treated as a leaf: its First and Second are not visited.
  if (n->Pane) {
    for (const model::Surface& sf : n->Pane->Surfaces) fn(*n->Pane, sf);
    return;
  }
  EachSurface(n->First.get(), fn);
  EachSurface(n->Second.get(), fn);
}

// Each test starts from a new App made by the fixture and draws headless frames through View;
// tests change the shell state directly between frames to set up a case.
class WorkbenchWireTest : public testing::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    app_ = Make();
    // A fatal failure in SetUp skips the test body, so every test may use app_ without checking
    // it.
    ASSERT_TRUE(app_);
  }

  // Press, move and release each get a frame of their own, so the toolkit sees a press, then a
  // move while the button is held, then the release; for example, the sidebar divider at 248
  // dragged by 40 ends at 288.
  void Drag(std::string_view key, float dx) {
    ui::kit::Vec2 d = CenterOf(key);
    View({MoveTo(d.x, d.y), Down(d.x, d.y)});
    View({MoveTo(d.x + dx, d.y)});
    View({Up(d.x + dx, d.y)});
  }

  // Returns the app's live shell state by reference; writes through it are seen by the next frame.
  ui::shell::State& Shell() { return *app_->Shell(); }
};

TEST(SeedShellLayout, DefaultSettingsGiveTheirWidthsAndShowTheChat) {
  auto s = ui::shell::NewState();
  config::Settings st = config::Defaults();
  // One setting is empty and the other is only whitespace, so both blank forms are shown to leave
  // the state's current value in place.
  st.Sidebar.HostScope = "";
  st.ExtensionRailPolicy = " ";
  // A value set before seeding, so the test can see whether a blank scope overwrites it.
  s->WorkspaceHostScope = "remote";
  SeedShellLayout(*s, st, true);
  EXPECT_EQ(s->SidebarWidth, 248);
  EXPECT_EQ(s->DetailWidth, 264);
  EXPECT_EQ(s->AgentChatWidth, 380);
  EXPECT_TRUE(s->AgentChatVisible);
  EXPECT_EQ(s->WorkspaceHostScope, "remote");  // a blank setting keeps the current scope
  // The rail policy setting is blank, so this is the value the new state already held.
  EXPECT_EQ(s->ExtensionRailPolicy, "curated");
  s->AgentChatVisible = false;
  // The second call is not at start, so the visibility set by hand just before must stay.
  SeedShellLayout(*s, st, false);
  EXPECT_FALSE(s->AgentChatVisible);  // only the start takes the default visibility
}

// Each row gives a status, whether the shell exited and whether it is busy, and the status the
// entry should get: "busy" becomes "running" or "idle" by the busy flag, an exited shell turns
// "busy" into "idle", and any other status passes through unchanged, even when the shell exited.
TEST(TerminalSession, StatusFollowsTheShell) {
  struct Case {
    std::string status;
    bool exited, busy;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"busy", false, true, "running"},
                                         {"busy", false, false, "idle"},
                                         {"busy", true, true, "idle"},
                                         {"needs_you", true, false, "needs_you"},
                                         {"waiting", false, false, "waiting"}}) {
    terminal::Activity act;
    act.SurfaceID = "s1";
    act.Status = c.status;
    act.Exited = c.exited;
    act.ShellBusy = c.busy;
    model::ActiveSession e = TerminalSession(act);
    // Streaming the row's inputs into the message names the row that failed.
    EXPECT_EQ(e.Status, c.want) << c.status << c.exited << c.busy;
    EXPECT_EQ(e.ID, "term-s1");
    EXPECT_EQ(e.Kind, "cli");
  }
  // A title of spaces only falls back to "Terminal"; a title with other characters is kept
  // exactly, spaces included.
  terminal::Activity blank;
  blank.Title = "   ";
  EXPECT_EQ(TerminalSession(blank).Title, "Terminal");
  blank.Title = " x ";
  EXPECT_EQ(TerminalSession(blank).Title, " x ");
}

TEST_F(WorkbenchWireTest, ProjectionCarriesTheManagerIntoTheShell) {
  // A frame runs the projection, which copies the manager's workspaces and selection into the
  // shell state.
  View();
  auto selected = app_->Workspaces().Selected();
  ASSERT_TRUE(selected);
  EXPECT_EQ(Shell().ActiveWorkspaceID, selected->ID);
  ASSERT_EQ(Shell().Workspaces.size(), app_->Workspaces().List().size());
  // The rename goes through the manager; the next frame must show it both in the workspace list
  // and as the status strip's project name.
  ASSERT_TRUE(app_->Workspaces().Rename(selected->ID, "renamed").has_value());
  View();
  EXPECT_EQ(Shell().Workspaces.front().Title, "renamed");
  EXPECT_EQ(Shell().Status.ProjectName, "renamed");
  EXPECT_TRUE(Shell().CustomWindowControls);
}

TEST_F(WorkbenchWireTest, ProjectionRunsAgainWithoutADirtyMark) {
  // The count is read only after three frames, so the projections of the first frames are not
  // counted.
  for (int i = 0; i < 3; ++i) View();  // glyphs baked
  uint64_t after_first = app_->ShellWire().ProjectionCount();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // Frames are drawn every 10 ms until one more projection happens, with nothing marked dirty; the
  // 5 s deadline turns a missing projection into a failure instead of a hang.
  while (app_->ShellWire().ProjectionCount() == after_first && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    View();
  }
  // The loop ends at the first change, so this checks that the count rose by exactly one, not by
  // several in one frame.
  EXPECT_EQ(app_->ShellWire().ProjectionCount(), after_first + 1);
}

TEST_F(WorkbenchWireTest, SelectingARowSelectsInTheManager) {
  // A second workspace opens and the first is selected again, so the click must move the selection
  // to a row that is not the current one.
  auto second = app_->Workspaces().OpenFolder((root_ / "home").string());
  ASSERT_TRUE(second);
  auto first = app_->Workspaces().List().front();
  ASSERT_TRUE(app_->Workspaces().Select(first.ID).has_value());
  // Starting from another activity shows that the click also switches the activity to "tabs".
  Shell().Selection = "dashboard";
  View();
  // Two frames before hit testing, so the row's automation entry has a place for CenterOf.
  View();
  ui::kit::Vec2 row = CenterOf("ws-" + second->ID);
  View({MoveTo(row.x, row.y), Down(row.x, row.y), Up(row.x, row.y)});
  EXPECT_EQ(app_->Workspaces().Selected()->ID, second->ID);
  EXPECT_EQ(Shell().Selection, "tabs");
}

TEST_F(WorkbenchWireTest, CommandTableOffersOnlyWhatRunsAndFollowsTheSettings) {
  View();
  std::vector<std::string> ids;
  for (const auto& c : Shell().Commands) ids.push_back(c.ID);
  // The wizard and the account are not part of the program: not offered.
  for (std::string_view id : {"cmd.setupWizard", "cmd.openAccount"}) EXPECT_EQ(std::ranges::count(ids, id), 0) << id;
  // The views that are there are offered, each opening its own.
  for (std::string_view id : {"cmd.openDocCenter", "cmd.openRunDebug", "cmd.openRemote", "cmd.newBrowser"})
    EXPECT_EQ(std::ranges::count(ids, id), 1) << id;
  // Asserted, since the lookups below dereference the match without checking for the end; every id
  // passed to find must be in the table.
  ASSERT_EQ(std::ranges::count(ids, "cmd.openDashboard"), 1);
  auto find = [&](std::string_view id) {
    return *std::ranges::find(Shell().Commands, id, &ui::shell::CommandItem::ID);
  };
  EXPECT_EQ(find("cmd.toggleZen").Shortcut, "Ctrl+Alt+Z");
  // Each tuple is a command, the activity it must select and whether it must also show the detail
  // pane; the detail pane is hidden before each run so that showing it is seen.
  for (const auto& [id, view, detail] :
       {std::tuple{"cmd.openRunDebug", "runDebug", true}, std::tuple{"cmd.openRemote", "remote", true},
        std::tuple{"cmd.openDocCenter", "documents", false}}) {
    Shell().DetailVisible = false;
    find(id).Run();
    EXPECT_EQ(Shell().Selection, view) << id;
    if (detail) {
      EXPECT_TRUE(Shell().DetailVisible) << id;
    }
  }
  // Its title is a text of its own (in the window's language), not the bare key.
  EXPECT_FALSE(find("cmd.newBrowser").Title.empty());
  EXPECT_NE(find("cmd.newBrowser").Title, "cmd.newBrowser");
  // The dashboard command selects its own activity, away from the "documents" left by the loop.
  find("cmd.openDashboard").Run();
  EXPECT_EQ(Shell().Selection, "dashboard");
  const bool visible = Shell().AgentChatVisible;
  // The chat toggle flips the visibility whichever way it started.
  find("cmd.toggleChat").Run();
  EXPECT_NE(Shell().AgentChatVisible, visible);
  // The explorer and the terminal profiles exist: their commands are offered and run.
  for (std::string_view id : {"cmd.newTerminalProfile", "cmd.openProblems", "cmd.reloadExplorer"})
    EXPECT_EQ(std::ranges::count(ids, id), 1) << id;
  // The problems command selects the files activity and switches the explorer panel, which must
  // exist after it, to its problems tab.
  find("cmd.openProblems").Run();
  EXPECT_EQ(Shell().Selection, "files");
  ASSERT_NE(app_->ExplorerWire().Panel(), nullptr);
  EXPECT_EQ(app_->ExplorerWire().Panel()->state.Tab, explorer::kTabProblems);
  // Run only to show the command runs; no state of it is checked.
  find("cmd.reloadExplorer").Run();
  // The editor and source control exist: their commands are offered; with no file tab in
  // front the editor's do nothing.
  for (std::string_view id :
       {"cmd.save", "cmd.saveAs", "cmd.saveAll", "cmd.revertFile", "cmd.findReplace", "cmd.openGit", "cmd.refreshGit"})
    EXPECT_EQ(std::ranges::count(ids, id), 1) << id;
  EXPECT_EQ(find("cmd.save").Shortcut, "Ctrl+S");
  EXPECT_EQ(find("cmd.saveAll").Shortcut, "Ctrl+Alt+S");
  EXPECT_EQ(find("cmd.findReplace").Shortcut, "Ctrl+H");
  // A command with no default shortcut has an empty string.
  EXPECT_EQ(find("cmd.revertFile").Shortcut, "");
  find("cmd.save").Run();
  find("cmd.findReplace").Run();
  find("cmd.refreshGit").Run();
  // Hidden first, so the source control command is seen to show the detail pane again.
  Shell().DetailVisible = false;
  find("cmd.openGit").Run();
  EXPECT_EQ(Shell().Selection, "sourceControl");
  EXPECT_TRUE(Shell().DetailVisible);
}

TEST_F(WorkbenchWireTest, PaletteSaveAndRevertActOnTheFileTabInFront) {
  // The file exists on disk before its tab opens, so the editor loads known text.
  const fs::path file = root_ / "home" / "note.txt";
  fs::create_directories(file.parent_path());
  { std::ofstream(file) << "on disk\n"; }
  auto ws = app_->Workspaces().OpenFolder(file.parent_path().string());
  ASSERT_TRUE(ws);
  app_->StageWire().OpenFileSurface(ws->ID, file.string());
  editor::DocumentPtr doc;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The file tab becomes the active editor only after frames run; frames are drawn every 5 ms for
  // at most 10 s.
  while (!(doc = app_->EditorWire().ActiveEditorDocument()) && std::chrono::steady_clock::now() < deadline) {
    View();
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(doc) << "the file tab never became the active editor";
  // A frame is drawn before each run, so Shell().Commands is the table of that frame, with the
  // current front tab behind it.
  auto run = [&](std::string_view id) {
    View();
    std::ranges::find(Shell().Commands, id, &ui::shell::CommandItem::ID)->Run();
  };
  // The buffer is changed in memory only; the file on disk shows the new text only after the save
  // command.
  doc->ApplyText("typed\n");
  run("cmd.save");
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "typed\n");
  // Revert drops the unsaved text and reads the saved "typed\n" back from disk.
  doc->ApplyText("unsaved\n");
  run("cmd.revertFile");
  EXPECT_EQ(doc->Buffer->Text(), "typed\n");
}

TEST_F(WorkbenchWireTest, StatusStripFollowsTheWorkspacesAndCountsNewNotifications) {
  View();
  ASSERT_FALSE(Shell().Status.ProjectName.empty());
  // A notification sent from elsewhere is counted in the projection that shows it.
  app_->ShellWire().PushNotification("Build finished", "", "", "");
  // The projection is run directly, without a frame, and must already count the pushed
  // notification.
  app_->ShellWire().SyncShellProjection();
  EXPECT_EQ(Shell().Status.UnreadNotifyCount, 1);
  // The explorer's problems fill the diagnostics; no turn runs, no agent is counted.
  app_->ExplorerWire().EnsureExplorer();
  explorer::State& st = app_->ExplorerWire().Panel()->state;
  // Prepare makes the problems list; it is asserted to exist before Set.
  st.Prepare();
  ASSERT_NE(st.Problems, nullptr);
  st.Problems->Set({{.Path = "a.cc", .Line = 1, .Severity = "error", .Message = "x", .Source = ""},
                    {.Path = "a.cc", .Line = 2, .Severity = "warning", .Message = "y", .Source = ""},
                    {.Path = "b.cc", .Line = 3, .Severity = "error", .Message = "z", .Source = ""}});
  app_->ShellWire().SyncShellProjection();
  EXPECT_EQ(Shell().Status.Diagnostics.Errors, 2);
  EXPECT_EQ(Shell().Status.Diagnostics.Warnings, 1);
  EXPECT_EQ(Shell().Status.ActiveAgentCount, 0);
  // After the last workspace closes, nothing names it.
  for (const auto& ws : app_->Workspaces().List()) ASSERT_TRUE(app_->Workspaces().Close(ws.ID).has_value());
  app_->ShellWire().SyncShellProjection();
  View();
  // With no workspace left, the project name, branch and active workspace id are all empty rather
  // than keeping the last values.
  EXPECT_EQ(Shell().Status.ProjectName, "");
  EXPECT_EQ(Shell().Status.GitBranch, "");
  EXPECT_EQ(Shell().ActiveWorkspaceID, "");
}

// The program's explorer keeps its trees in the user's cache folder, and a file made in an open
// folder shows as soon as the tree is read again (as the watcher asks).
TEST_F(WorkbenchWireTest, TheExplorerTreeIsCachedAndFollowsChanges) {
  fs::create_directories(root_ / "proj" / "sub");
  { std::ofstream(root_ / "proj" / "sub" / "a.txt") << "a"; }
  // Showing the files activity with the detail pane makes the frame create the explorer panel.
  Shell().Selection = "files";
  Shell().DetailVisible = true;
  View();
  ASSERT_NE(app_->ExplorerWire().Panel(), nullptr);
  explorer::State& st = app_->ExplorerWire().Panel()->state;
  EXPECT_TRUE(st.HasTreeCache());
  // Searches the frame's node tree, children included, for a node with that path; false while the
  // frame has no nodes yet.
  auto has = [&](const fs::path& p) {
    const auto& nodes = st.Frame().nodes;
    if (!nodes) return false;
    std::function<bool(const std::vector<explorer::Node>&)> walk = [&](const std::vector<explorer::Node>& l) {
      return std::ranges::any_of(l, [&](const explorer::Node& n) { return n.Path == p.string() || walk(n.Children); });
    };
    return walk(*nodes);
  };
  // Draws frames every 5 ms until cond holds or 10 s pass, then returns cond once more, so the
  // caller gets the final state either way.
  auto frames_until = [&](auto cond) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!cond() && std::chrono::steady_clock::now() < deadline) {
      View();
      std::this_thread::sleep_for(5ms);
    }
    return cond();
  };
  ASSERT_TRUE(frames_until([&] { return has(root_ / "proj" / "sub"); }));
  // Opening the folder makes its children part of the tree, so a.txt can show.
  st.ToggleDir((root_ / "proj" / "sub").string());
  ASSERT_TRUE(frames_until([&] { return has(root_ / "proj" / "sub" / "a.txt"); }));
  { std::ofstream(root_ / "proj" / "sub" / "b.txt") << "b"; }
  // The new file was written after the folder was read; only after the reload must it appear.
  st.Reload();
  EXPECT_TRUE(frames_until([&] { return has(root_ / "proj" / "sub" / "b.txt"); }))
      << "a file made below the root shows, not the cached tree of before";
  // The cache folder under the test's home holds at least one entry after the tree was read.
  EXPECT_FALSE(fs::is_empty(root_ / "home" / ".cache" / "kolu" / "explorer-trees"));
}

TEST_F(WorkbenchWireTest, CtrlAltCAndTheStatusItemWakeTheAgentChat) {
  View();
  Shell().AgentChatVisible = false;
  // Zen mode is on before the shortcut, so the test also shows the shortcut leaving it.
  ui::shell::ToggleZen(&Shell());
  ASSERT_TRUE(Shell().ZenMode);
  View();
  View({KeyDown(ui::kit::Key::kC, ui::kit::kCtrl | ui::kit::kAlt)});
  EXPECT_FALSE(Shell().ZenMode);
  EXPECT_TRUE(Shell().AgentChatVisible);
  Shell().AgentChatVisible = false;
  // The callbacks come from the wire, as the status item would get them; asserted, since the
  // callback is called next.
  ui::shell::Callbacks cb = app_->ShellWire().ShellCallbacks();
  ASSERT_TRUE(cb.OnWakeBriselCode);
  cb.OnWakeBriselCode();
  EXPECT_TRUE(Shell().AgentChatVisible);
}

TEST_F(WorkbenchWireTest, ExplorerActionsOpenTabsTerminalsAndTheChat) {
  View();
  auto ws = app_->Workspaces().Selected();
  ASSERT_TRUE(ws);
  fs::path file = fs::path(ws->RootPath) / "notes.txt";
  app_->ExplorerWire().EnsureExplorer();
  explorer::State& st = app_->ExplorerWire().Panel()->state;
  // Collects every surface of the workspace: a pane's surfaces, then those of First, then those of
  // Second; it reads the manager again on each call.
  auto surfaces = [&] {
    std::vector<model::Surface> out;
    auto w = app_->Workspaces().Get(ws->ID);
    std::function<void(const model::SplitNode*)> walk = [&](const model::SplitNode* n) {
      if (n == nullptr) return;
      if (n->Pane) out.insert(out.end(), n->Pane->Surfaces.begin(), n->Pane->Surfaces.end());
      walk(n->First.get());
      walk(n->Second.get());
    };
    walk(w->RootSplit.get());
    return out;
  };
  const size_t before = surfaces().size();
  st.OpenFile(file.string());
  auto after = surfaces();
  // The file opens as exactly one new tab, last in that order.
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after.back().Kind, "file");
  EXPECT_EQ(after.back().FilePath, file.string());
  EXPECT_EQ(after.back().Title, "notes.txt");
  // Opening it again (a search hit's jump) selects the same tab.
  st.Jump(file.string(), 3, 1);
  // No second tab is made for the same file; the focused pane's active surface is the tab opened
  // above.
  EXPECT_EQ(surfaces().size(), before + 1);
  auto pane = app_->Workspaces().Get(ws->ID)->FocusedPaneID;
  EXPECT_EQ(workspace::FindPane(app_->Workspaces().Get(ws->ID)->RootSplit.get(), pane)->ActiveSurfaceID,
            after.back().ID);
  // Open in Terminal: a terminal tab in the file's folder.
  st.OpenTerminal(file.string(), false);
  auto with_term = surfaces();
  // The terminal is a new tab after the file tab, working in the workspace root, where the file
  // lives.
  ASSERT_EQ(with_term.size(), before + 2);
  EXPECT_EQ(with_term.back().Kind, "terminal");
  EXPECT_EQ(with_term.back().WorkingDir, ws->RootPath);
  EXPECT_EQ(with_term.back().Title, std::filesystem::path(ws->RootPath).filename().string())
      << "the tab is named after its folder";
  // Mention shows the agent chat.
  Shell().AgentChatVisible = false;
  // Hidden first, so the mention is seen to show the chat.
  st.Mention(file.string(), false);
  EXPECT_TRUE(Shell().AgentChatVisible);
}

TEST_F(WorkbenchWireTest, TheNotificationThatTookYouToATerminalClearsItsBellMark) {
  View();
  auto ws = app_->Workspaces().Selected();
  ASSERT_TRUE(ws);
  // The focused pane's first surface gets the bell mark; the notification points at that surface
  // and its workspace.
  const model::Pane* pane = workspace::FindPane(ws->RootSplit.get(), ws->FocusedPaneID);
  ASSERT_TRUE(pane != nullptr && !pane->Surfaces.empty());
  const std::string surface = pane->Surfaces.front().ID;
  Shell().SurfaceAttention[surface] = "bell";
  model::Notification n;
  n.ID = "n-bell";
  n.WorkspaceID = ws->ID;
  n.SurfaceID = surface;
  app_->ShellWire().OpenNotification(n);
  // Opening the notification removes the surface's entry, not only its value.
  EXPECT_FALSE(Shell().SurfaceAttention.contains(surface));
}

TEST(CommandShortcut, SettingsThenShellThenTheDefault) {
  config::Settings st;
  ui::shell::State shell;
  // The settings value has spaces around it; the "blank" entry is only spaces.
  st.Shortcuts = {{"toggleZen", "  Ctrl+Alt+M "}, {"blank", "  "}};
  shell.Shortcuts = {{"blank", "F9"}, {"onlyShell", "F8"}};
  // A settings value is trimmed and wins over the default: "  Ctrl+Alt+M " gives "Ctrl+Alt+M".
  EXPECT_EQ(CommandShortcut(st, &shell, "toggleZen", "Ctrl+Alt+Z"), "Ctrl+Alt+M");
  // A blank settings value counts as absent, so the shell's value is used.
  EXPECT_EQ(CommandShortcut(st, &shell, "blank", "F1"), "F9");
  EXPECT_EQ(CommandShortcut(st, &shell, "onlyShell", "F1"), "F8");
  // A null shell with no entry anywhere gives the default.
  EXPECT_EQ(CommandShortcut(st, nullptr, "missing", "Ctrl+T"), "Ctrl+T");
  // The table's titles follow the locale when it is built again.
  i18n::SetLocale("zh-Hans");
  auto table = BuildCommandTable(st, &shell, [](const std::string&) {});
  // The locale is put back to "en" before the checks, so a failure below does not leave another
  // locale for later tests.
  i18n::SetLocale("en");
  auto en = BuildCommandTable(st, &shell, [](const std::string&) {});
  ASSERT_EQ(table.size(), en.size());
  // Both tables have the same commands; only the titles change with the locale.
  EXPECT_NE(table.front().Title, en.front().Title);
}

TEST_F(WorkbenchWireTest, OpeningANotificationFromTheBellSelectsItsWorkspace) {
  auto second = app_->Workspaces().OpenFolder((root_ / "home").string());
  ASSERT_TRUE(second);
  auto first = app_->Workspaces().List().front();
  ASSERT_TRUE(app_->Workspaces().Select(first.ID).has_value());
  View();
  model::Notification n;
  n.ID = "n1";
  n.Title = "Build finished";
  n.WorkspaceID = second->ID;
  // The notification is put straight into the shell state; its workspace is the one not selected.
  Shell().Notifications = {n};
  View();
  ui::kit::Vec2 bell = CenterOf("tb-bell");
  // The first click opens the popover; a frame after it lets the entry be laid out before it is
  // clicked.
  View({MoveTo(bell.x, bell.y), Down(bell.x, bell.y), Up(bell.x, bell.y)});
  View();
  ui::kit::Vec2 entry = CenterOf("bell-note-n1");
  View({MoveTo(entry.x, entry.y), Down(entry.x, entry.y), Up(entry.x, entry.y)});
  // Opening the entry selects its workspace and closes the popover.
  EXPECT_EQ(app_->Workspaces().Selected()->ID, second->ID);
  EXPECT_FALSE(Shell().NotifyPopoverOpen);
  ASSERT_EQ(Shell().Notifications.size(), 1u);
  // The notification stays in the list, marked read rather than removed.
  EXPECT_TRUE(Shell().Notifications[0].Read);
}

TEST_F(WorkbenchWireTest, DraggedWidthsSurviveARestart) {
  View();
  // Two frames before the drag, so the divider has a place; the width starts at the settings
  // default.
  View();
  ASSERT_FLOAT_EQ(Shell().SidebarWidth, 248);
  Drag("split-sidebar-divider", 40);
  View();
  EXPECT_FLOAT_EQ(Shell().SidebarWidth, 288);
  // The dragged width is written to the config as well as to the shell state.
  EXPECT_FLOAT_EQ(app_->Config().Get().Sidebar.Width, 288);
  app_.reset();
  // A new App made from the same config shows the stored width.
  app_ = Make();
  ASSERT_TRUE(app_);
  EXPECT_FLOAT_EQ(Shell().SidebarWidth, 288);
  // A drag past the sidebar's maximum stores the maximum, as the frame shows it.
  View();
  View();
  Drag("split-sidebar-divider", 400);
  // 288 plus 400 is beyond the sidebar's maximum; the stored value is the maximum of 420, the
  // width the frame draws.
  EXPECT_FLOAT_EQ(app_->Config().Get().Sidebar.Width, 420);
}

TEST_F(WorkbenchWireTest, SolverWidthsOnANarrowWindowAreNotWritten) {
  // On a 1000 by 700 window the detail pane does not fit its stored width.
  size_ = {1000, 700};
  SelectActivity(Shell(), "files");
  View();
  View();
  EXPECT_FLOAT_EQ(Shell().DetailWidth, 220);
  // The frame draws the narrowed 220, while the config keeps 264: a width the layout solver chose
  // is not written back.
  EXPECT_FLOAT_EQ(app_->Config().Get().Sidebar.DetailWidth, 264);
}

TEST_F(WorkbenchWireTest, ToastFromAnotherThreadShowsInTheNextFrameAndExpires) {
  for (int i = 0; i < 3; ++i) View();  // glyphs baked
  // Both calls run on another thread and it is joined before the frame, so the toast must show in
  // that very frame.
  std::thread([&] {
    app_->ShellWire().Toast("success", "  ", "\t");  // blank: nothing
    app_->ShellWire().ActionToast("success", " Saved ", "", "", 1500ms, nullptr);
  }).join();
  View();
  // The toast with blank title and body shows nothing, so the toast with id toast-1 is the "Saved"
  // one.
  ASSERT_TRUE(Has("toast-toast-1"));
  // The title is shown trimmed.
  EXPECT_EQ(ui_->FindAutomation("toast-toast-1")->label, "Saved");
  auto deadline = std::chrono::steady_clock::now() + 6s;
  // With a 1.5 s lifetime the toast must be gone within the 6 s deadline; frames are drawn every
  // 20 ms meanwhile.
  while (Has("toast-toast-1") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    View();
  }
  EXPECT_FALSE(Has("toast-toast-1"));
}

TEST_F(WorkbenchWireTest, ActionToastButtonRunsItsAction) {
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) View();  // glyphs baked
  // The 30 s lifetime keeps the toast up for the whole test, so only the button click can remove
  // it.
  app_->ShellWire().ActionToast("info", "Update ready", "", "Restart", 30s, [&] { ++ran; });
  View();
  View();
  ui::kit::Vec2 b = CenterOf("toast-act-toast-1");
  View({MoveTo(b.x, b.y), Down(b.x, b.y), Up(b.x, b.y)});
  // The click runs the action exactly once.
  EXPECT_EQ(ran.load(), 1);
  View();
  // After the action the toast is gone in the next frame.
  EXPECT_FALSE(Has("toast-toast-1"));
}

TEST_F(WorkbenchWireTest, AbsentSubsystemsDrawFallbacks) {
  SelectActivity(Shell(), "supervisor");
  Shell().AgentChatVisible = true;
  View();
  View();
  int cards = 0;
  for (const auto& e : ui_->Automation()) {
    // Entries with the "fallback" role are the cards drawn in place of a missing subsystem.
    if (e.role == "fallback") ++cards;
  }
  EXPECT_GE(cards, 2);  // the detail pane and the agent chat
}

TEST_F(WorkbenchWireTest, ToggleDarkModeStoresTheAppearance) {
  View();
  // The app starts dark.
  ASSERT_TRUE(Shell().Dark);
  app_->ShellWire().ToggleDarkMode();
  EXPECT_FALSE(Shell().Dark);
  // The toggle stores the appearance in the config, not only in the shell state.
  EXPECT_EQ(app_->Config().Get().Appearance, "light");
  View();
  // A later frame keeps the light mode, so the projection does not reset it.
  EXPECT_FALSE(Shell().Dark);
}

// Text input must stay on through the frame of a click that moves the keys between terminals:
// off for that one frame, the keys typed meanwhile reach the window without their text.
TEST_F(WorkbenchWireTest, AClickMovingTheKeysToAnotherTerminalKeepsTextInputOn) {
  // The app gets the same events as the toolkit frame, so both see the click in the same frame.
  auto frame = [&](std::vector<ui::kit::InputEvent> events = {}) {
    app_->SetFrameInput(events);
    View(std::move(events));
  };
  auto terminals = [&] {
    std::vector<const ui::kit::AutomationEntry*> out;
    for (const auto& e : ui_->Automation())
      if (e.role == "terminal") out.push_back(&e);
    // Sorted by x, so the first entry is the left terminal and the second the right one.
    std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->rect.x < b->rect.x; });
    return out;
  };
  frame();
  const std::optional<model::Workspace> ws = app_->Workspaces().Selected();
  ASSERT_TRUE(ws);
  // A horizontal split adds a second terminal to the right; up to three frames are drawn until
  // both show.
  app_->StageWire().SplitPane(ws->ID, ws->FocusedPaneID, std::string(model::kAxisHorizontal));
  for (int i = 0; i < 3 && terminals().size() < 2; ++i) frame();
  auto two = terminals();
  ASSERT_EQ(two.size(), 2u);
  const std::string left = two[0]->key;
  const ui::kit::Rect right = two[1]->rect;
  ASSERT_TRUE(app_->TerminalWantsText());  // the new terminal on the right has the keys

  const ui::kit::Vec2 at = CenterOf(left);
  // The first click moves the keys to the left terminal and the second back to the right one; text
  // input must stay on in each click's own frame.
  for (const auto& to : {at, ui::kit::Vec2{right.x + right.w / 2, right.y + right.h / 2}}) {
    frame({MoveTo(to.x, to.y), Down(to.x, to.y), Up(to.x, to.y)});
    EXPECT_TRUE(app_->TerminalWantsText()) << "in the frame of the click at " << to.x;
  }
  frame();
  EXPECT_TRUE(app_->TerminalWantsText());
  // A press on no terminal takes the keys, and with them text input.
  frame({MoveTo(2, 2), Down(2, 2), Up(2, 2)});
  frame();
  EXPECT_FALSE(app_->TerminalWantsText());
}

// The buttons whose page is in the settings window open it there.
TEST_F(WorkbenchWireTest, TheModelSegmentAndThePhoneCardOpenTheSettingsWindow) {
  // Each case sets up what the button needs, lists the keys to click in order and the settings
  // page expected.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::vector<std::string> clicks;
    std::string section;  // "" = the page the window shows anyway
  };
  const std::vector<Case> cases{
      {"status strip model",
       [&] {
         // The chat pane is made when the window comes; the segment shows its model.
         if (app_->AgentWire().AgentUI() == nullptr) app_->AgentWire().AttachChatPane();
         ASSERT_NE(app_->AgentWire().AgentUI(), nullptr);
         app_->AgentWire().AgentUI()->ModelID = "model-x";
       },
       {"st-model"},
       "models"},
      // The phone page belongs to the phone link, which this build has not: the window opens.
      {"phone card download link",
       [&] { Shell().MobileOnboardingVisible = true; },
       {"tb-mobile", "tb-mobile-download"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SettingsArea& settings = app_->SettingsWindow();
    // Each case starts with the settings window closed, so opening it is the click's doing.
    if (settings.IsOpen()) settings.RequestClose();
    c.arrange();
    // Three frames let the close and the arranged state take effect before the window is checked
    // closed.
    for (int i = 0; i < 3; ++i) View();
    ASSERT_FALSE(settings.IsOpen());
    for (const std::string& key : c.clicks) {
      // A frame before each click, so the key shown by the previous click (such as the download
      // link) is laid out.
      View();
      ASSERT_TRUE(Has(key)) << key;
      ui::kit::Vec2 at = CenterOf(key);
      View({MoveTo(at.x, at.y), Down(at.x, at.y), Up(at.x, at.y)});
    }
    View();
    EXPECT_TRUE(settings.IsOpen());
    // Only a case that names a page checks which page is shown.
    if (!c.section.empty()) EXPECT_EQ(settings.State().Section, c.section);
  }
}

// The palette remembers who had the keys: dismissed (a press beside it, or Escape), they go back
// there, to the editor of the file tab in front or to the terminal.
TEST_F(WorkbenchWireTest, ThePaletteGivesTheKeysBackWhenItIsDismissed) {
  auto frame = [&](std::vector<ui::kit::InputEvent> events = {}) {
    app_->SetFrameInput(events);
    View(std::move(events));
  };
  // Six pixels in from the bottom-left corner of the window.
  const ui::kit::Vec2 beside{6, size_.y - 6};  // the status strip, outside the palette's card
  struct Dismissal {
    const char* how;
    std::vector<ui::kit::InputEvent> events;
  };
  const std::vector<Dismissal> dismissals{
      {"a press beside it", {MoveTo(beside.x, beside.y), Down(beside.x, beside.y), Up(beside.x, beside.y)}},
      {"Escape", {KeyDown(ui::kit::Key::kEscape), KeyUp(ui::kit::Key::kEscape)}},
  };
  // For each way of dismissing, the keys must be held before the palette opens; two frames open it
  // and give it the keys, the dismissal and one frame close it, and one more frame hands the keys
  // back.
  auto dismiss_each = [&](const std::function<bool()>& has_keys) {
    for (const Dismissal& d : dismissals) {
      SCOPED_TRACE(d.how);
      ASSERT_TRUE(has_keys()) << "before the palette";
      // Opened with an empty query.
      ui::shell::OpenPalette(Shell(), "");
      frame();
      frame();
      ASSERT_TRUE(Shell().CommandPaletteOpen);
      frame(d.events);
      frame();
      ASSERT_FALSE(Shell().CommandPaletteOpen);
      frame();
      EXPECT_TRUE(has_keys()) << "after the palette";
    }
  };

  // The terminal of the new workspace has the keys.
  for (int i = 0; i < 4 && !app_->TerminalWantsText(); ++i) frame();
  {
    SCOPED_TRACE("terminal");
    dismiss_each([&] { return app_->TerminalWantsText(); });
  }

  const fs::path file = root_ / "proj" / "note.txt";
  { std::ofstream(file) << "text\n"; }
  const std::optional<model::Workspace> ws = app_->Workspaces().Selected();
  ASSERT_TRUE(ws);
  app_->StageWire().OpenFileSurface(ws->ID, file.string());
  std::string tab;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The file tab's editor takes the keys only after frames run; its key is kept so the return is
  // checked against the same tab.
  while ((tab = app_->EditorWire().TabWithKeys()).empty() && std::chrono::steady_clock::now() < deadline) {
    frame();
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(tab.empty()) << "the file tab's editor never took the keys";
  {
    SCOPED_TRACE("editor");
    dismiss_each([&] { return app_->EditorWire().TabWithKeys() == tab; });
  }
}

// "Reveal in File Manager" of a tab whose file is gone says why instead of doing nothing.
TEST_F(WorkbenchWireTest, RevealFromATabMenuSaysWhyItCannot) {
  const fs::path file = root_ / "proj" / "gone.txt";
  { std::ofstream(file) << "text\n"; }
  const std::optional<model::Workspace> ws = app_->Workspaces().Selected();
  ASSERT_TRUE(ws);
  app_->StageWire().OpenFileSurface(ws->ID, file.string());
  std::string tab_key;
  for (int i = 0; i < 20 && tab_key.empty(); ++i) {
    View();
    for (const auto& e : ui_->Automation()) {
      // Keys beginning "tab-x-" and "tab-menu-" share the "tab-" prefix, so they are left out; the
      // tab is the entry whose label names the file.
      const bool tab = e.key.starts_with("tab-") && !e.key.starts_with("tab-x-") && !e.key.starts_with("tab-menu-");
      if (tab && e.label.find("gone.txt") != std::string::npos) tab_key = e.key;
    }
  }
  ASSERT_FALSE(tab_key.empty()) << "no tab for the file";
  // The file is removed only after its tab exists, so the tab stays while its file is gone.
  fs::remove(file);
  ui::kit::Vec2 at = CenterOf(tab_key);
  // A right-button press and release on the tab opens its menu; up to five frames are drawn until
  // the reveal entry shows.
  View({MoveTo(at.x, at.y), Down(at.x, at.y, 1, ui::kit::MouseButton::kRight),
        Up(at.x, at.y, ui::kit::MouseButton::kRight)});
  std::string reveal;
  for (int i = 0; i < 5 && reveal.empty(); ++i) {
    View();
    for (const auto& e : ui_->Automation()) {
      if (e.key.starts_with("tab-menu-reveal-")) reveal = e.key;
    }
  }
  ASSERT_FALSE(reveal.empty()) << "no reveal entry in the tab's menu";
  at = CenterOf(reveal);
  View({MoveTo(at.x, at.y), Down(at.x, at.y), Up(at.x, at.y)});
  std::vector<ui::shell::ToastItem> toasts;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The failure is reported as a toast after the click; frames are drawn every 10 ms for at most
  // 10 s until one is visible.
  while (toasts.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    View();
    toasts = ui::shell::VisibleToasts(Shell(), std::chrono::system_clock::now());
  }
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].Kind, "error");
  EXPECT_EQ(toasts[0].Title, i18n::T("toast.actionFailed"));
  // The body names the missing file's path.
  EXPECT_NE(toasts[0].Body.find(file.string()), std::string::npos) << toasts[0].Body;
}

// An empty pane's "Open File" asks the desktop's chooser (here a script on PATH that picks one
// file) and opens the file as a tab of the workspace.
TEST_F(WorkbenchWireTest, OpenFileInAnEmptyPaneAsksTheDesktopsChooser) {
  const fs::path bin = root_ / "bin", chosen = root_ / "proj" / "picked.txt";
  fs::create_directories(bin);
  { std::ofstream(chosen) << "picked\n"; }
  { std::ofstream(bin / "zenity") << "#!/bin/sh\necho '" + chosen.string() + "'\n"; }
  // Owner read, write and execute, so the script can run.
  fs::permissions(bin / "zenity", fs::perms::owner_all);
  // An unset PATH counts as empty.
  const std::string path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  // The old PATH is put back when the test body ends, also when an assertion returns early.
  struct RestorePath {
    std::string path;
    ~RestorePath() { setenv("PATH", path.c_str(), 1); }
  } restore{path};
  testing::HeldPostWindow window;
  testing::WindowAttachment attached(*app_, window);

  const std::optional<model::Workspace> ws = app_->Workspaces().Selected();
  ASSERT_TRUE(ws);
  std::string pane, surface;
  // After the walk, pane and surface name the last surface in tree order.
  EachSurface(ws->RootSplit.get(), [&](const model::Pane& p, const model::Surface& sf) {
    pane = p.ID;
    surface = sf.ID;
  });
  ASSERT_FALSE(surface.empty());
  // Closing the pane's last surface leaves it empty, which draws the empty pane's open-file button
  // with this key.
  app_->StageWire().PerformCloseSurface(ws->ID, pane, surface);
  const std::string key = "empty-file-" + ws->ID + "-" + pane;
  View();
  View();
  ASSERT_TRUE(Has(key)) << "no empty pane";
  ui::kit::Vec2 at = CenterOf(key);
  View({MoveTo(at.x, at.y), Down(at.x, at.y), Up(at.x, at.y)});
  // Reads the workspace again and looks for any surface with the chosen file's path.
  auto opened = [&] {
    bool found = false;
    if (auto now = app_->Workspaces().Get(ws->ID)) {
      EachSurface(now->RootSplit.get(), [&](const model::Pane&, const model::Surface& sf) {
        found = found || sf.FilePath == chosen.string();
      });
    }
    return found;
  };
  EXPECT_TRUE(window.RunUntil(opened)) << "the chosen file never opened";
  // Opening the chosen file does not switch the activity to the files sidebar.
  EXPECT_NE(Shell().Selection, std::string(model::kSidebarFiles));
}

}  // namespace
}  // namespace kolu::app
