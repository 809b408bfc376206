/*
 * Tests the workspace manager through a real event bus, checking both the state the readers return
 * and the exact sequence of "workspaces.changed" payloads each call publishes. A fixture builds
 * one manager per test and records payloads under its own mutex. It also gives each test a fresh
 * canonical temp folder for path checks. Most tests call TakeEvents once to drop the setup events
 * and then compare the next batch, so a call that changes nothing must publish nothing. Later
 * tests cover layout trees, the split depth limit, publishing outside the lock, and concurrent
 * callers.
 */
#include <unistd.h>

#include <any>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "eventbus/eventbus.h"
#include "workspace/manager.h"
#include "workspace/split.h"

namespace kolu::workspace {

// gtest prints Change values in failure messages through this overload, in the form op(id).
void PrintTo(const Change& c, std::ostream* os) { *os << c.Op << "(" << c.WorkspaceID << ")"; }

namespace {

namespace fs = std::filesystem;
using model::Workspace;

// A manager on a real bus, recording every "workspaces.changed" payload.
class ManagerTest : public testing::Test {
 protected:
  // The subscription is made before any manager call, so no payload is missed. events_ is guarded
  // by mu_ because the concurrent test makes changes from several threads.
  void SetUp() override {
    unsubscribe_ = bus_.Subscribe(eventbus::kWorkspacesChanged, [this](const eventbus::Event& e) {
      std::lock_guard lock(mu_);
      events_.push_back(std::any_cast<Change>(e.Payload));
    });
    // The process ID keeps the folders of parallel test processes apart. A folder left over from
    // an earlier run is removed first.
    dir_ = fs::path(testing::TempDir()) / ("kolu_mgr_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Canonical form resolves links in the temp root, so folder strings built from dir_ are
    // already resolved and can be compared directly with the RootPath the manager stores.
    dir_ = fs::canonical(dir_);
  }
  void TearDown() override {
    // Unsubscribing before the fixture is destroyed keeps the bus from calling a handler whose
    // captured this is gone.
    unsubscribe_();
    fs::remove_all(dir_);
  }

  // Returns the payloads seen so far and empties the list, so each check sees only the events of
  // the calls made since the last take.
  std::vector<Change> TakeEvents() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }
  // Creates the folder, with no error if it exists, and returns its path; OpenFolder rejects
  // folders that do not exist.
  std::string Folder(const std::string& name) {
    fs::create_directories(dir_ / name);
    return (dir_ / name).string();
  }
  // Creates a workspace with no path and dereferences the result, so it assumes Create succeeds.
  // Each call also selects the new workspace and publishes one create event.
  Workspace MakeWorkspace(const std::string& title) {
    CreateOptions o;
    o.Title = title;
    return *manager_.Create(o);
  }
  std::vector<std::string> Titles() {
    std::vector<std::string> out;
    for (const auto& ws : manager_.List()) out.push_back(ws.Title);
    return out;
  }
  std::string SelectedTitle() {
    auto s = manager_.Selected();
    return s ? s->Title : "<none>";
  }

  eventbus::Bus bus_;
  // Declared after bus_, so the bus exists when the manager takes its address and outlives the
  // manager on destruction.
  Manager manager_{&bus_};
  eventbus::Remover unsubscribe_;
  std::mutex mu_;
  std::vector<Change> events_;
  fs::path dir_;
};

// The path "c:/src/app/" gets an upper-case drive letter and loses its trailing slash. The title
// comes from the last folder name, and the host defaults to local with kLocalHostLabel. The single
// default tab is an idle terminal in the root folder, active in its pane, and that pane is
// focused.
TEST_F(ManagerTest, CreateFillsDefaultsAndSelects) {
  CreateOptions o;
  o.Path = "c:/src/app/";
  auto ws = manager_.Create(o);
  ASSERT_TRUE(ws.has_value());
  EXPECT_TRUE(ws->ID.starts_with("ws-"));
  EXPECT_EQ(ws->RootPath, "C:/src/app");
  EXPECT_EQ(ws->Title, "app");
  EXPECT_EQ(ws->HostID, "local");
  EXPECT_EQ(ws->HostLabel, "Local Linux");
  EXPECT_EQ(ws->MonitorSection, "other");
  EXPECT_EQ(ws->LastSelectedAt, ws->CreatedAt);
  const auto panes = AllPanes(ws->RootSplit.get());
  ASSERT_EQ(panes.size(), 1u);
  ASSERT_EQ(panes[0]->Surfaces.size(), 1u);
  const model::Surface& tab = panes[0]->Surfaces[0];
  EXPECT_EQ(tab.Kind, "terminal");
  EXPECT_EQ(tab.Title, "Terminal");
  EXPECT_EQ(tab.WorkingDir, "C:/src/app");
  EXPECT_EQ(tab.ShellState, "idle");
  EXPECT_EQ(panes[0]->ActiveSurfaceID, tab.ID);
  EXPECT_EQ(ws->FocusedPaneID, panes[0]->ID);
  EXPECT_EQ(manager_.Selected()->ID, ws->ID);
  EXPECT_EQ(TakeEvents(), (std::vector<Change>{{"create", ws->ID}}));
}

// Each row calls Create with a title and a path and checks CleanTitle's fallbacks. A drive root
// gives the drive, and an empty path or bare root gives "Workspace". A title left empty after
// cleaning falls back to the folder name, which is cleaned the same way.
TEST_F(ManagerTest, CreateTitleFallbacks) {
  struct Case {
    std::string title, path, want;
  } cases[] = {
      {"", "c:/", "C:"},
      {"", "d:", "D:"},
      {"", "", "Workspace"},
      {"", "/", "Workspace"},
      {" \x01\t\x7f ", "/srv/proj", "proj"},
      {"  My\x01 App  ", "/srv/proj", "My App"},
      {"", "/srv/pro\x02j/", "proj"},
  };
  for (const auto& c : cases) {
    CreateOptions o;
    o.Title = c.title;
    o.Path = c.path;
    EXPECT_EQ(manager_.Create(o)->Title, c.want) << c.path;
  }
  // A remote host ID is trimmed, but the default label is given only to local workspaces, so
  // HostLabel stays empty here.
  CreateOptions remote;
  remote.HostID = " devbox ";
  remote.Path = "/home/u/x";
  auto ws = manager_.Create(remote);
  EXPECT_EQ(ws->HostID, "devbox");
  EXPECT_EQ(ws->HostLabel, "");
}

// Neither a missing path nor a file creates or publishes anything; the error message carries the
// validation result.
TEST_F(ManagerTest, OpenFolderValidatesAndReusesOpenWorkspace) {
  auto missing = manager_.OpenFolder((dir_ / "missing").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(kInvalidPath));
  EXPECT_EQ(missing.error().Message(), "workspace: invalid path: not_found");
  std::ofstream(dir_ / "file.txt") << "x";
  auto file = manager_.OpenFolder((dir_ / "file.txt").string());
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().Message(), "workspace: invalid path: not_directory");
  EXPECT_TRUE(TakeEvents().empty());

  const std::string folder = Folder("proj");
  auto first = manager_.OpenFolder(folder);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->RootPath, folder);
  EXPECT_EQ(first->Title, "proj");
  // Another spelling of the same folder selects it, with an event even though it is selected.
  auto again = manager_.OpenFolder(folder + "/./sub/../");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->ID, first->ID);
  EXPECT_EQ(manager_.List().size(), 1u);
  // Two events: the create from the first call, then a select from the second call. OpenFolder
  // publishes that select even though the workspace was already selected, unlike Select.
  EXPECT_EQ(TakeEvents(), (std::vector<Change>{{"create", first->ID}, {"select", first->ID}}));
}

// The symlink alias resolves to the same folder and "localhost" counts as the local host, so the
// second call focuses the first workspace. The host is part of the match: "devbox" makes a second
// workspace, and "DEVBOX " then finds it after trimming and ignoring case, leaving two in all.
TEST_F(ManagerTest, OpenOrFocusMatchesResolvedFolderAndHost) {
  auto empty = manager_.OpenOrFocusWorkspace(CreateOptions{});
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().Is(kInvalidPath));
  EXPECT_EQ(empty.error().Message(), "workspace: invalid path: empty path");

  const std::string real = Folder("real");
  fs::create_directory_symlink(real, dir_ / "alias");
  CreateOptions o;
  o.Path = real;
  auto made = manager_.OpenOrFocusWorkspace(o);
  ASSERT_TRUE(made.has_value());
  EXPECT_FALSE(made->Existed);

  o.Path = (dir_ / "alias").string();
  o.HostID = "localhost";
  auto found = manager_.OpenOrFocusWorkspace(o);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->Existed);
  EXPECT_EQ(found->Workspace.ID, made->Workspace.ID);

  o.HostID = "devbox";
  auto remote = manager_.OpenOrFocusWorkspace(o);
  EXPECT_FALSE(remote->Existed);
  o.HostID = "DEVBOX ";
  EXPECT_TRUE(manager_.OpenOrFocusWorkspace(o)->Existed) << "remote hosts match without regard to case";
  EXPECT_EQ(manager_.List().size(), 2u);
}

// A null add function is refused before anything runs. An add that fails passes its error kind
// through and leaves no workspace. On success the trimmed fallback title is used; the folder
// already exists from the earlier Folder calls, since this add creates nothing.
TEST_F(ManagerTest, WorktreeWorkspace) {
  auto no_add = manager_.CreateAndOpenWorktreeWorkspace({}, Folder("wt"), "x", nullptr, {});
  ASSERT_FALSE(no_add.has_value());
  EXPECT_EQ(no_add.error().Message(), "workspace: worktree add function required");

  auto failing = manager_.CreateAndOpenWorktreeWorkspace(
      {}, Folder("wt"), "x", [](std::stop_token) -> Status { return Fail("git: worktree add failed", "git"); }, {});
  ASSERT_FALSE(failing.has_value());
  EXPECT_TRUE(failing.error().Is("git"));
  EXPECT_TRUE(manager_.List().empty());

  bool called = false;
  auto made = manager_.CreateAndOpenWorktreeWorkspace({}, (dir_ / "wt").string(), "  feature-x  ",
                                                      [&](std::stop_token) -> Status {
                                                        called = true;
                                                        return {};
                                                      },
                                                      {});
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(called);
  EXPECT_EQ(made->Title, "feature-x");
  EXPECT_EQ(made->RootPath, (dir_ / "wt").string());
}

// Selecting the already selected workspace publishes nothing and keeps LastSelectedAt; selecting
// another one changes both. EXPECT_GE allows an equal stamp when the clock did not move between
// the two calls.
TEST_F(ManagerTest, SelectAlreadySelectedIsQuiet) {
  const Workspace a = MakeWorkspace("a");
  const Workspace b = MakeWorkspace("b");
  TakeEvents();
  const auto stamp = manager_.Get(b.ID)->LastSelectedAt;
  ASSERT_TRUE(manager_.Select(b.ID).has_value());
  EXPECT_TRUE(TakeEvents().empty());
  EXPECT_EQ(manager_.Get(b.ID)->LastSelectedAt, stamp);
  ASSERT_TRUE(manager_.Select(a.ID).has_value());
  EXPECT_EQ(TakeEvents(), (std::vector<Change>{{"select", a.ID}}));
  EXPECT_GE(manager_.Get(a.ID)->LastSelectedAt, stamp);
  EXPECT_TRUE(manager_.Select("ws-nope").error().Is(kNotFound));
}

// Each row uses a fresh manager on the shared bus. Closing the selected middle workspace selects
// the one after it, and closing the selected last one selects the one before it. Closing an
// unselected one keeps the selection, and closing the only one leaves none. A second close of the
// same ID returns kNotFound.
TEST_F(ManagerTest, CloseMovesSelection) {
  struct Case {
    std::vector<std::string> make;
    std::string select, close;
    std::vector<std::string> left;
    std::string selected;
  } cases[] = {
      {{"a", "b", "c"}, "b", "b", {"a", "c"}, "c"},
      {{"a", "b", "c"}, "c", "c", {"a", "b"}, "b"},
      {{"a", "b", "c"}, "a", "c", {"a", "b"}, "a"},
      {{"a"}, "a", "a", {}, "<none>"},
  };
  for (const auto& c : cases) {
    Manager m(&bus_);
    std::map<std::string, std::string> ids;
    for (const auto& t : c.make) {
      CreateOptions o;
      o.Title = t;
      ids[t] = m.Create(o)->ID;
    }
    ASSERT_TRUE(m.Select(ids[c.select]).has_value());
    TakeEvents();
    ASSERT_TRUE(m.Close(ids[c.close]).has_value());
    std::vector<std::string> left;
    for (const auto& ws : m.List()) left.push_back(ws.Title);
    EXPECT_EQ(left, c.left) << c.close;
    auto sel = m.Selected();
    EXPECT_EQ(sel ? sel->Title : "<none>", c.selected) << c.close;
    EXPECT_EQ(TakeEvents(), (std::vector<Change>{{"close", ids[c.close]}}));
    EXPECT_TRUE(m.Close(ids[c.close]).error().Is(kNotFound));
  }
}

// The empty-title check runs before the ID lookup, so an unknown ID with a blank title reports the
// title error. Calls that leave a value unchanged publish nothing: the same trimmed title, pinned
// set to false while already false, or the same glyph twice. That yields exactly one event of each
// kind.
TEST_F(ManagerTest, RenamePinGlyph) {
  const Workspace a = MakeWorkspace("a");
  TakeEvents();
  auto blank = manager_.Rename("ws-unknown", "   ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Message(), "workspace: empty title") << "checked before the ID";
  EXPECT_TRUE(manager_.Rename("ws-unknown", "x").error().Is(kNotFound));
  ASSERT_TRUE(manager_.Rename(a.ID, "  a  ").has_value());  // same title after trimming
  ASSERT_TRUE(manager_.Rename(a.ID, " new ").has_value());
  EXPECT_EQ(manager_.Get(a.ID)->Title, "new");
  ASSERT_TRUE(manager_.SetPinned(a.ID, false).has_value());
  ASSERT_TRUE(manager_.SetPinned(a.ID, true).has_value());
  ASSERT_TRUE(manager_.SetGlyph(a.ID, " ★", "#FF0000").has_value());
  ASSERT_TRUE(manager_.SetGlyph(a.ID, " ★", "#FF0000").has_value());
  EXPECT_EQ(manager_.Get(a.ID)->Glyph, " ★") << "stored untrimmed";
  EXPECT_EQ(TakeEvents(), (std::vector<Change>{{"rename", a.ID}, {"pin", a.ID}, {"glyph", a.ID}}));
}

// Listed known IDs come first, in first-seen order; the unknown and repeated IDs are skipped, and
// b, not listed, follows them. The event here carries c's ID.
TEST_F(ManagerTest, ReorderIgnoresUnknownAndRepeatedIDs) {
  const Workspace a = MakeWorkspace("a");
  const Workspace b = MakeWorkspace("b");
  const Workspace c = MakeWorkspace("c");
  TakeEvents();
  ASSERT_TRUE(manager_.Reorder({c.ID, "ws-unknown", c.ID, a.ID}).has_value());
  EXPECT_EQ(Titles(), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(TakeEvents(), (std::vector<Change>{{"reorder", c.ID}}));
  ASSERT_TRUE(manager_.Reorder({}).has_value());
  EXPECT_EQ(TakeEvents().size(), 1u) << "published also when nothing moved";
}

// With one workspace already selected, Next returns it without an event. With c selected last,
// Next wraps to a, then Previous wraps back to c and steps to b: three selection changes, three
// events. An empty manager returns nothing.
TEST_F(ManagerTest, NextAndPreviousCycle) {
  const Workspace only = MakeWorkspace("a");
  TakeEvents();
  EXPECT_EQ(manager_.Next()->ID, only.ID);
  EXPECT_TRUE(TakeEvents().empty()) << "one selected workspace: no event";
  MakeWorkspace("b");
  MakeWorkspace("c");  // selected, last
  TakeEvents();
  EXPECT_EQ(manager_.Next()->Title, "a");
  EXPECT_EQ(manager_.Previous()->Title, "c");
  EXPECT_EQ(manager_.Previous()->Title, "b");
  EXPECT_EQ(TakeEvents().size(), 3u);
  Manager empty(&bus_);
  EXPECT_FALSE(empty.Next().has_value());
}

// Restore drops the old workspace and keeps the first of the two entries that share ws-a. The
// blank entry gets a generated ws- ID, and an unknown select ID falls back to the first workspace.
// One restore event carries the selected ID, or an empty ID when nothing remains.
TEST_F(ManagerTest, RestoreReplacesState) {
  MakeWorkspace("old");
  Workspace a, a_again, b, blank;
  a.ID = "ws-a";
  a.Title = "a";
  a_again.ID = "ws-a";
  a_again.Title = "a-again";
  b.ID = "ws-b";
  b.Title = "b";
  blank.Title = "blank";
  TakeEvents();
  manager_.Restore({a, a_again, b, blank}, "ws-missing");
  EXPECT_EQ(Titles(), (std::vector<std::string>{"a", "b", "blank"}));
  EXPECT_EQ(SelectedTitle(), "a");
  EXPECT_TRUE(manager_.List()[2].ID.starts_with("ws-"));
  EXPECT_EQ(TakeEvents(), (std::vector<Change>{{"restore", "ws-a"}}));
  manager_.Restore({a, b}, "ws-b");
  EXPECT_EQ(SelectedTitle(), "b");
  TakeEvents();
  manager_.Restore({}, "");
  EXPECT_TRUE(manager_.List().empty());
  EXPECT_FALSE(manager_.Selected().has_value());
  EXPECT_EQ(TakeEvents(), (std::vector<Change>{{"restore", ""}}));
}

// The copy still has a's ID, so it gets a new one. Its focus and zoom name a missing pane, so
// focus moves to the first pane and zoom is cleared, while CreatedAt is kept. A workspace with no
// tree gets one terminal tab in its root folder.
TEST_F(ManagerTest, RestoreWorkspaceRepairsAndReaddsClosedOne) {
  const Workspace a = MakeWorkspace("a");
  Workspace copy = *manager_.Get(a.ID);
  copy.FocusedPaneID = "pane-gone";
  copy.ZoomedPaneID = "pane-gone";
  auto re = manager_.RestoreWorkspace(copy);
  ASSERT_TRUE(re.has_value());
  EXPECT_NE(re->ID, a.ID) << "an ID in use is replaced";
  EXPECT_EQ(re->FocusedPaneID, FirstPane(re->RootSplit.get())->ID);
  EXPECT_EQ(re->ZoomedPaneID, "");
  EXPECT_EQ(re->CreatedAt, a.CreatedAt);
  EXPECT_EQ(manager_.Selected()->ID, re->ID);

  Workspace bare;
  bare.RootPath = "/srv/x";
  auto fresh = manager_.RestoreWorkspace(bare);
  ASSERT_TRUE(fresh.has_value());
  const auto tabs = AllSurfaces(fresh->RootSplit.get());
  ASSERT_EQ(tabs.size(), 1u);
  EXPECT_EQ(tabs[0].Kind, "terminal");
  EXPECT_EQ(tabs[0].WorkingDir, "/srv/x");
  EXPECT_EQ(fresh->FocusedPaneID, FirstPane(fresh->RootSplit.get())->ID);
}

// Changing a returned copy, including a tab reached through its split tree, leaves the stored
// workspace untouched, so the tree is copied as well.
TEST_F(ManagerTest, ReadersGetDeepCopies) {
  const Workspace a = MakeWorkspace("a");
  Workspace copy = *manager_.Get(a.ID);
  FirstPane(copy.RootSplit.get())->Surfaces[0].Title = "changed";
  copy.Title = "changed";
  copy.Ports.push_back(80);
  const Workspace stored = *manager_.Get(a.ID);
  EXPECT_EQ(stored.Title, "a");
  EXPECT_EQ(FirstPane(stored.RootSplit.get())->Surfaces[0].Title, "Terminal");
  EXPECT_TRUE(stored.Ports.empty());
}

// An unknown ID never calls fn, and a null fn is accepted. Only the first call publishes, so the
// expected list holds a single metadata event.
TEST_F(ManagerTest, UpdateMetadataChangesStoredWorkspace) {
  const Workspace a = MakeWorkspace("a");
  TakeEvents();
  manager_.UpdateMetadata(a.ID, [](Workspace& ws) { FirstPane(ws.RootSplit.get())->Surfaces[0].Pinned = true; });
  EXPECT_TRUE(FirstPane(manager_.Get(a.ID)->RootSplit.get())->Surfaces[0].Pinned);
  manager_.UpdateMetadata("ws-unknown", [](Workspace&) { FAIL() << "called for an unknown ID"; });
  manager_.UpdateMetadata(a.ID, nullptr);
  EXPECT_EQ(TakeEvents(), (std::vector<Change>{{"metadata", a.ID}}));
}

// Restoring the same tree-less workspace twice keeps one copy. AddSurface with an empty pane ID
// then builds a single leaf pane with a generated pane- ID, focuses it and puts the tab there.
TEST_F(ManagerTest, LayoutOnWorkspaceWithoutTree) {
  Workspace bare;
  bare.ID = "ws-bare";
  manager_.Restore({bare, bare}, "ws-bare");
  model::Surface tab;
  tab.Title = "t1";
  ASSERT_TRUE(manager_.AddSurface("ws-bare", "", tab).has_value());
  Workspace ws = *manager_.Get("ws-bare");
  ASSERT_TRUE(IsLeaf(ws.RootSplit.get()));
  EXPECT_TRUE(ws.RootSplit->Pane->ID.starts_with("pane-"));
  EXPECT_EQ(ws.FocusedPaneID, ws.RootSplit->Pane->ID);
  EXPECT_EQ(ws.RootSplit->Pane->Surfaces[0].Title, "t1");

  // Split on a workspace without a tree: an empty first pane, the tab in the second.
  Workspace other;
  other.ID = "ws-other";
  manager_.Restore({other}, "");
  TakeEvents();
  // With a pane ID of spaces on a tree-less workspace, the root becomes a split. Its first pane is
  // empty and the new pane holds the tab; that new pane is returned and focused.
  auto new_pane = manager_.SplitPane("ws-other", "  ", "vertical", tab);
  ASSERT_TRUE(new_pane.has_value());
  ws = *manager_.Get("ws-other");
  EXPECT_TRUE(ws.RootSplit->First->Pane->Surfaces.empty());
  EXPECT_EQ(ws.RootSplit->Second->Pane->ID, *new_pane);
  EXPECT_EQ(ws.FocusedPaneID, *new_pane);
  EXPECT_EQ(TakeEvents(), (std::vector<Change>{{"split", "ws-other"}}));
}

// Each call here either fails or succeeds without changing anything, and none publishes. The
// stored workspace still equals the snapshot taken at creation.
TEST_F(ManagerTest, FailedLayoutOperationsPublishNothing) {
  const Workspace a = MakeWorkspace("a");
  const std::string pane = a.FocusedPaneID;
  const std::string tab = FirstPane(a.RootSplit.get())->Surfaces[0].ID;
  TakeEvents();
  auto add = manager_.AddSurface(a.ID, "pane-missing", model::Surface{});
  ASSERT_FALSE(add.has_value());
  EXPECT_EQ(add.error().Message(), "workspace: pane not found");
  auto split = manager_.SplitWithSurface(a.ID, pane, tab, "vertical");
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(*split, "") << "one tab: nothing to split off";
  auto closed = manager_.CloseSurface(a.ID, pane, "surface-missing");
  ASSERT_TRUE(closed.has_value());
  EXPECT_FALSE(closed->Closed);
  EXPECT_FALSE(manager_.SetSplitRatio(a.ID, a.RootSplit->ID, 0.3f)) << "the root is a leaf";
  EXPECT_FALSE(manager_.SetSplitRatio("ws-unknown", "x", 0.3f));
  EXPECT_TRUE(manager_.SetZoomedPane(a.ID, "pane-missing").error().Is(kPaneNotFound));
  EXPECT_TRUE(manager_.AddSurface("ws-unknown", pane, {}).error().Is(kNotFound));
  EXPECT_TRUE(TakeEvents().empty());
  EXPECT_EQ(*manager_.Get(a.ID), a);
}

// Counts the nodes on the longest root-to-leaf path: a lone leaf counts 1, a null node 0.
int TreeDepth(const model::SplitNode* node) {
  if (!node) return 0;
  return 1 + std::max(TreeDepth(node->First.get()), TreeDepth(node->Second.get()));
}

// Each split targets the newest pane, so each success adds one level. Starting from a depth-1
// leaf, kMaxSplitDepth - 1 splits reach depth kMaxSplitDepth, and the next split is refused with
// kSplitTooDeep. The bound of 200 only ends the loop if no limit is hit.
TEST_F(ManagerTest, SplitsStopAtTheDepthLimit) {
  const Workspace a = MakeWorkspace("a");
  std::string pane = a.FocusedPaneID;
  int splits = 0;
  for (; splits < 200; ++splits) {
    auto next = manager_.SplitPane(a.ID, pane, "vertical", model::Surface{});
    if (!next) {
      EXPECT_TRUE(next.error().Is(kSplitTooDeep)) << next.error().Message();
      break;
    }
    pane = *next;
  }
  EXPECT_EQ(splits, kMaxSplitDepth - 1);
  const Workspace deep = *manager_.Get(a.ID);
  EXPECT_EQ(TreeDepth(deep.RootSplit.get()), kMaxSplitDepth);

  // Splitting a tab off the deepest pane is refused the same way and loses no tab.
  ASSERT_TRUE(manager_.AddSurface(a.ID, pane, model::Surface{}));
  // The deepest pane now has two tabs, so SplitWithSurface is not a one-tab no-op. This snapshot
  // shows the refusal changes nothing.
  const Workspace before = *manager_.Get(a.ID);
  const std::string tab = FindPane(before.RootSplit.get(), pane)->Surfaces[0].ID;
  auto off = manager_.SplitWithSurface(a.ID, pane, tab, "horizontal");
  ASSERT_FALSE(off);
  EXPECT_TRUE(off.error().Is(kSplitTooDeep));
  EXPECT_EQ(*manager_.Get(a.ID), before);
  // A shallower pane still splits.
  EXPECT_TRUE(manager_.SplitPane(a.ID, FirstPane(before.RootSplit.get())->ID, "vertical", model::Surface{}));
}

// Zooming the second pane and closing its only tab removes that pane, and the root collapses back
// to a leaf. Zoom is cleared, and focus and the returned FocusPaneID go to the sibling. One
// "surface" event covers all of it.
TEST_F(ManagerTest, ClosingZoomedPanesLastTabClearsZoomAndFocusesSibling) {
  const Workspace a = MakeWorkspace("a");
  const std::string first_pane = a.FocusedPaneID;
  auto second = manager_.SplitPane(a.ID, first_pane, "horizontal", model::Surface{});
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(manager_.SetZoomedPane(a.ID, *second).has_value());
  const std::string tab = FindPane(manager_.Get(a.ID)->RootSplit.get(), *second)->Surfaces[0].ID;
  TakeEvents();
  auto closed = manager_.CloseSurface(a.ID, *second, tab);
  ASSERT_TRUE(closed.has_value());
  EXPECT_TRUE(closed->Closed);
  EXPECT_EQ(closed->FocusPaneID, first_pane);
  const Workspace ws = *manager_.Get(a.ID);
  EXPECT_EQ(ws.ZoomedPaneID, "");
  EXPECT_EQ(ws.FocusedPaneID, first_pane);
  EXPECT_TRUE(IsLeaf(ws.RootSplit.get()));
  EXPECT_EQ(TakeEvents(), (std::vector<Change>{{"surface", a.ID}}));
}

// The second tab is split off into p2, and SelectSurface on p1 moves focus back to p1. Moving p1's
// only tab into p2 empties p1, which is removed along with its zoom, and focus follows the tab to
// p2. An unknown split ID makes SetSplitRatio return false.
TEST_F(ManagerTest, MoveAndSelectFocusTargetPane) {
  const Workspace a = MakeWorkspace("a");
  const std::string p1 = a.FocusedPaneID;
  const std::string t1 = FirstPane(a.RootSplit.get())->Surfaces[0].ID;
  model::Surface s2;
  s2.ID = "surface-two";
  ASSERT_TRUE(manager_.AddSurface(a.ID, p1, s2).has_value());
  auto p2 = manager_.SplitWithSurface(a.ID, p1, "surface-two", "vertical");
  ASSERT_TRUE(p2.has_value() && !p2->empty());
  ASSERT_TRUE(manager_.SelectSurface(a.ID, p1, t1).has_value());
  EXPECT_EQ(manager_.Get(a.ID)->FocusedPaneID, p1);
  ASSERT_TRUE(manager_.SetZoomedPane(a.ID, p1).has_value());
  ASSERT_TRUE(manager_.MoveSurface(a.ID, t1, *p2, 0).has_value());
  const Workspace ws = *manager_.Get(a.ID);
  EXPECT_EQ(ws.FocusedPaneID, *p2);
  EXPECT_EQ(ws.ZoomedPaneID, "") << "the zoomed pane vanished with its last tab";
  EXPECT_EQ(AllPanes(ws.RootSplit.get()).size(), 1u);
  EXPECT_TRUE(manager_.SetSplitRatio(a.ID, "nope", 0.4f) == false);
}

TEST_F(ManagerTest, EventsArriveAfterTheLockIsReleased) {
  // A handler that reads the manager would deadlock if the event were
  // published under the lock; run the operation on a thread with a deadline.
  std::vector<size_t> seen;
  auto remove = bus_.Subscribe(eventbus::kWorkspacesChanged, [&](const eventbus::Event&) {
    seen.push_back(manager_.List().size());
    (void)manager_.Selected();
  });
  auto done = std::async(std::launch::async, [&] {
    MakeWorkspace("a");
    MakeWorkspace("b");
  });
  // If publishing deadlocked, this wait would time out and fail the test instead of hanging here.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "deadlock";
  // List inside the handler sees 1 and then 2 workspaces, so each event arrives after its change
  // is stored.
  EXPECT_EQ(seen, (std::vector<size_t>{1, 2})) << "each handler sees its change";
  remove();
}

// Four threads each create 50 workspaces and close those whose i is divisible by 3 (0, 3, ..., 48,
// which is 17), leaving 4 × 33 = 132. The other calls interleave to stress the lock; their results
// are ignored since the workspace may already be closed. The set check shows that IDs stay unique
// and that List returns exactly the stored items.
TEST_F(ManagerTest, ConcurrentOperationsKeepOrderAndItemsInStep) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        CreateOptions o;
        o.Title = "w" + std::to_string(t) + "-" + std::to_string(i);
        auto ws = manager_.Create(o);
        if (i % 3 == 0) (void)manager_.Close(ws->ID);
        (void)manager_.Next();
        (void)manager_.AddSurface(ws->ID, "", model::Surface{});
        (void)manager_.List();
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto all = manager_.List();
  EXPECT_EQ(all.size(), 4u * (50 - 17));
  std::set<std::string> ids;
  for (const auto& ws : all) ids.insert(ws.ID);
  EXPECT_EQ(ids.size(), all.size());
}

// Splitting off "moving" leaves it alone in the second pane. In a workspace with one pane, the
// move returns an empty ID. From the last pane the move wraps to the first pane, appends the tab
// as the active one and removes the emptied pane, with one event. An unknown tab ID fails.
TEST_F(ManagerTest, MoveToNextPaneWrapsAndDropsTheEmptiedPane) {
  Workspace a = MakeWorkspace("a");
  const std::string first = FirstPane(a.RootSplit.get())->ID;
  model::Surface tab;
  tab.ID = "moving";
  tab.Kind = "terminal";
  auto second = manager_.SplitPane(a.ID, first, "horizontal", tab);
  ASSERT_TRUE(second);
  // One pane: nothing to move to.
  Workspace lone = MakeWorkspace("lone");
  auto none = manager_.MoveSurfaceToNextPane(lone.ID, FirstPane(lone.RootSplit.get())->Surfaces[0].ID);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");

  TakeEvents();
  // The only tab of the last pane goes to the end of the first pane; its pane leaves the tree.
  auto moved = manager_.MoveSurfaceToNextPane(a.ID, "moving");
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, first);
  Workspace after = *manager_.Get(a.ID);
  ASSERT_EQ(AllPanes(after.RootSplit.get()).size(), 1u);
  const model::Pane* p = FirstPane(after.RootSplit.get());
  EXPECT_EQ(p->Surfaces.back().ID, "moving");
  EXPECT_EQ(p->ActiveSurfaceID, "moving");
  EXPECT_EQ(after.FocusedPaneID, first);
  EXPECT_EQ(TakeEvents().size(), 1u);
  EXPECT_FALSE(manager_.MoveSurfaceToNextPane(a.ID, "nope"));
}

// Pinning, renaming (trimmed to "logs") and the first EvenSplits each publish. The second
// EvenSplits finds the ratio already 0.5 and publishes nothing, which gives three events. A blank
// title and an unknown workspace both fail.
TEST_F(ManagerTest, PinRenameAndEvenSplitsPublishOnlyRealChanges) {
  Workspace a = MakeWorkspace("a");
  const std::string pane = FirstPane(a.RootSplit.get())->ID;
  const std::string tab = FirstPane(a.RootSplit.get())->Surfaces[0].ID;
  ASSERT_TRUE(manager_.SplitPane(a.ID, pane, "vertical", model::Surface{}));
  Workspace split = *manager_.Get(a.ID);
  ASSERT_TRUE(manager_.SetSplitRatio(a.ID, split.RootSplit->ID, 0.7f));
  TakeEvents();
  ASSERT_TRUE(manager_.SetSurfacePinned(a.ID, tab, true));
  ASSERT_TRUE(manager_.RenameSurface(a.ID, tab, " logs "));
  ASSERT_TRUE(manager_.EvenSplits(a.ID));
  ASSERT_TRUE(manager_.EvenSplits(a.ID));  // already even: no event
  EXPECT_EQ(TakeEvents().size(), 3u);
  Workspace after = *manager_.Get(a.ID);
  const model::Surface* t = FindSurface(after.RootSplit.get(), tab);
  EXPECT_TRUE(t->Pinned);
  EXPECT_EQ(t->Title, "logs");
  EXPECT_EQ(after.RootSplit->Ratio, 0.5f);
  EXPECT_FALSE(manager_.RenameSurface(a.ID, tab, "  "));
  EXPECT_FALSE(manager_.SetSurfacePinned("ws-gone", tab, true));
}

}  // namespace
}  // namespace kolu::workspace
