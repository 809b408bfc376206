/*
 * Exercises saving and loading of snapshots: a round trip with real terminal output, quarantine of
 * files that cannot be restored, the tab, depth and window limits, scrollback truncation, pruning
 * with degrading and healing, and the clean-shutdown guard within one writer and across writers.
 * Small builders assemble tabs, panes, splits, workspaces and whole snapshots. The fixture gives
 * each test its own temporary folder holding the snapshot path. It can plant raw file content,
 * read the file back and list the quarantine copies by their name prefix.
 */
#include "workspace/snapshot/snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "eventbus/eventbus.h"
#include "terminal/manager.h"

namespace kolu::workspace {
namespace {

namespace fs = std::filesystem;
using model::DeepPtr;
using model::SplitNode;
using namespace std::chrono_literals;

// Every tab is an idle terminal. dir stays empty unless a test needs a working directory for the
// home guard.
model::Surface Tab(std::string id, std::string dir = "") {
  model::Surface s;
  s.ID = std::move(id);
  s.Kind = "terminal";
  s.Title = "Terminal";
  s.WorkingDir = std::move(dir);
  s.ShellState = "idle";
  return s;
}

// The first tab becomes active, and the node ID is derived from the pane ID.
DeepPtr<SplitNode> Leaf(std::string pane_id, std::vector<model::Surface> tabs) {
  SplitNode n;
  n.ID = "split-" + pane_id;
  model::Pane p;
  p.ID = pane_id;
  p.ActiveSurfaceID = tabs.empty() ? "" : tabs.front().ID;
  p.Surfaces = std::move(tabs);
  n.Pane = std::move(p);
  return DeepPtr<SplitNode>(std::move(n));
}

DeepPtr<SplitNode> Split(DeepPtr<SplitNode> a, DeepPtr<SplitNode> b) {
  SplitNode n;
  // The ID is derived from the first child's address, so it changes from run to run; no test
  // compares it with a fixed string.
  n.ID = "split-" + std::to_string(reinterpret_cast<uintptr_t>(a.get()));
  n.Axis = "horizontal";
  n.Ratio = 0.5f;
  n.First = std::move(a);
  n.Second = std::move(b);
  return DeepPtr<SplitNode>(std::move(n));
}

// Host fields are fixed, so only the ID, root and tree vary between workspaces.
model::Workspace Ws(std::string id, std::string root, DeepPtr<SplitNode> tree) {
  model::Workspace w;
  w.ID = std::move(id);
  w.Title = w.ID;
  w.RootPath = std::move(root);
  w.HostID = "local";
  w.HostLabel = "Local Linux";
  w.RootSplit = std::move(tree);
  return w;
}

std::vector<model::Surface> Tabs(const std::string& prefix, int n) {
  std::vector<model::Surface> out;
  for (int i = 0; i < n; ++i) out.push_back(Tab(prefix + std::to_string(i)));
  return out;
}

// Counts the same way as TabCount in snapshot.cpp, so results are checked without calling that
// code.
size_t CountTabs(const SplitNode* n) {
  if (!n) return 0;
  return (n->Pane ? n->Pane->Surfaces.size() : 0) + CountTabs(n->First.get()) + CountTabs(n->Second.get());
}

// Counts nodes on the longest path, a lone leaf being 1, as TreeDepth does.
int Depth(const SplitNode* n) {
  if (!n) return 0;
  return 1 + std::max(Depth(n->First.get()), Depth(n->Second.get()));
}

class SnapshotTest : public ::testing::Test {
 protected:
  // The folder name carries the pid and the test name, so concurrent runs and different tests
  // never share files. A leftover from an earlier run is removed first.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kolu-snap-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / kSnapshotFileName).string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Writes directly, bypassing SaveSnapshot, so any content can be planted, including invalid
  // JSON.
  void Write(const std::string& content) { std::ofstream(path_, std::ios::binary) << content; }
  std::string Read() {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Matches the name QuarantineName builds from the stem of kSnapshotFileName.
  std::vector<std::string> Quarantined() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) {
      std::string n = e.path().filename().string();
      if (n.starts_with("session-snapshot-v1.failed-restore-")) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
  std::string path_;
};

TEST_F(SnapshotTest, RoundTripOfALayoutWithRealTerminalScrollback) {
  // Output of a real shell: more lines than the screen holds, UTF-8 and colour.
  eventbus::Bus bus;
  auto terminals = terminal::NewManager(&bus);
  terminal::SpawnRequest req;
  req.SurfaceID = "surface-a1";
  // The shell prints 200 lines containing the UTF-8 bytes of 日 and the characters < & >. "end-1"
  // marks the end of output, and exec cat keeps the terminal alive.
  req.Command = {"/bin/sh", "-c",
                 "i=1; while [ $i -le 200 ]; do printf 'line %d <&> \\346\\227\\245\\n' $i; "
                 "i=$((i+1)); done; printf 'end-%d\\n' 1; exec cat"};
  std::mutex mu;
  std::condition_variable cv;
  // Each output chunk wakes the waiter, which checks the screen for the end marker; it gives up
  // after 5 seconds.
  terminals->OnOutput = [&](const std::string&) { cv.notify_all(); };
  auto s = terminals->Spawn(req);
  ASSERT_TRUE(s);
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return (*s)->ReadScreenText().find("end-1") != std::string::npos; }));
  }
  std::string history = (*s)->History();
  // The terminal's history ends lines with CR LF.
  ASSERT_NE(history.find("line 1 <&> 日\r\n"), std::string::npos);

  SessionSnapshot snap;
  WindowSnapshot w;
  w.ID = "main";
  w.Workspaces.push_back(Ws(
      "ws-a", "/srv/a",
      Split(Leaf("pane-a1", {Tab("surface-a1", "/srv/a")}), Leaf("pane-a2", {Tab("surface-a2"), Tab("surface-a3")}))));
  w.Workspaces.push_back(Ws("ws-b", "", Leaf("pane-b1", {Tab("surface-b1")})));
  w.Workspaces[0].FocusedPaneID = "pane-a2";
  w.SelectedWorkspaceID = "ws-b";
  w.Scrollbacks["surface-a1"] = TruncateScrollback(history);
  w.Scrollbacks["surface-b1"] = "\x1b[31mred\x1b[0m & <b>";
  snap.Windows.push_back(w);

  SnapshotWriter writer(path_);
  // A blank reason is stored as "autosave", and the expected value gets the same reason before the
  // comparison below.
  ASSERT_TRUE(writer.SaveWithReason(snap, "  "));
  EXPECT_TRUE(writer.LastWritten());
  std::string text = Read();
  // Compact JSON: the only raw newline is the trailing one, and "<&>" stays unescaped because
  // escape_html is off.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);  // the \n of the text are escaped
  EXPECT_TRUE(text.ends_with("}\n"));
  EXPECT_NE(text.find("<&>"), std::string::npos);
  EXPECT_NE(text.find("\"saveReason\":\"autosave\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto loaded = LoadSnapshot(path_);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  snap.SaveReason = "autosave";
  // The whole snapshot compares equal because no limit applies. No tab is trimmed, both
  // scrollbacks belong to live tabs, every state is idle, and the focused pane and selected
  // workspace exist.
  EXPECT_EQ(*loaded, snap);

  // Replaying the saved output into a new terminal shows it again.
  terminal::SpawnRequest again;
  again.SurfaceID = "surface-a1";
  again.Command = {"/bin/sh", "-c", "exec cat"};
  auto fresh = terminals->Spawn(again);
  ASSERT_TRUE(fresh);
  (*fresh)->Feed(loaded->Windows[0].Scrollbacks["surface-a1"]);
  EXPECT_NE((*fresh)->History().find("line 200 <&> 日"), std::string::npos);
}

TEST_F(SnapshotTest, BadFilesAreSetAsideAndMissingOnesAreNot) {
  // Each case plants a bad file and loads it. It expects an error whose message starts with the
  // given text, the file gone, and one more quarantine copy, up to three.
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string message;
  } cases[] = {
      {"oversized",
       [&] {
         Write("{}");
         // Grown one byte past kMaxSnapshotBytes, so the size-limited read fails with kTooLarge.
         fs::resize_file(path_, kMaxSnapshotBytes + 1);
       },
       "workspace: snapshot exceeds size limit"},
      {"null", [&] { Write("  null \n"); }, "workspace: snapshot corrupt: null snapshot"},
      {"undecodable", [&] { Write("{\"version\": 1, "); }, "workspace: snapshot corrupt: "},
      {"empty", [&] { Write(""); }, "workspace: snapshot corrupt: "},
      {"wrong type", [&] { Write("{\"version\":1,\"windows\":[{\"workspaces\":{\"a\":1}}]}"); },
       "workspace: snapshot corrupt: "},
      {"other version", [&] { Write("{\"version\":2,\"windows\":[]}"); }, "workspace: unsupported snapshot version"},
      // Found by fuzzing: numbers no field can hold were converted with undefined behaviour.
      {"huge version", [&] { Write("{\"version\":1e300,\"windows\":[]}"); }, "workspace: snapshot corrupt: "},
      {"negative huge version", [&] { Write("{\"version\":-9.3e18}"); }, "workspace: snapshot corrupt: "},
      {"huge count",
       [&] { Write("{\"version\":1,\"windows\":[{\"workspaces\":[{\"id\":\"w\",\"unreadCount\":1e300}]}]}"); },
       "workspace: snapshot corrupt: "},
      {"huge ratio",
       [&] {
         // 1e300 cannot be held by the ratio field, so decoding throws and the file counts as
         // corrupt.
         Write("{\"version\":1,\"windows\":[{\"workspaces\":[{\"id\":\"w\",\"rootSplit\":{\"ratio\":1e300}}]}]}");
       },
       "workspace: snapshot corrupt: "},
  };
  // before tracks the copies present, so each case must add exactly one copy until pruning holds
  // the count at kQuarantineKeep.
  size_t before = 0;
  for (const auto& c : cases) {
    c.make();
    auto r = LoadSnapshot(path_);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Message().starts_with(c.message)) << c.name << ": " << r.error().Message();
    if (c.message.starts_with("workspace: snapshot corrupt")) {
      EXPECT_TRUE(r.error().Is(kSnapshotCorrupt)) << c.name;
    }
    EXPECT_FALSE(fs::exists(path_)) << c.name;
    auto q = Quarantined();
    EXPECT_EQ(q.size(), std::min<size_t>(before + 1, kQuarantineKeep)) << c.name;
    before = q.size();
  }
  // The copies are named "<stem>.failed-restore-<ns>-<seq>.json"; the newest three stay.
  auto q = Quarantined();
  ASSERT_EQ(q.size(), 3u);
  for (const auto& n : q) EXPECT_TRUE(n.ends_with(".json")) << n;
  // The sequence numbers come from one counter of the process: the three
  // kept copies are the last three made.
  std::vector<int> seqs;
  // The sequence number is the text after the last '-'; stoi stops at the ".json" that follows.
  for (const auto& n : q) seqs.push_back(std::stoi(n.substr(n.rfind('-') + 1)));
  std::sort(seqs.begin(), seqs.end());
  // The counter is shared by the whole process, so only a lower bound and consecutive numbers are
  // checked.
  EXPECT_GE(seqs[0], 4);
  EXPECT_EQ(seqs[1], seqs[0] + 1);
  EXPECT_EQ(seqs[2], seqs[0] + 2);

  auto missing = LoadSnapshot(path_);
  ASSERT_FALSE(missing);
  // A missing file is an error carrying ENOENT and makes no quarantine copy.
  EXPECT_EQ(missing.error().SysErrno(), ENOENT);
  EXPECT_EQ(Quarantined().size(), 3u);

  // After a bad file the next save writes a fresh one.
  Write("null");
  SnapshotWriter writer(path_);
  SessionSnapshot snap;
  snap.Windows.push_back(WindowSnapshot{"main", "", {Ws("ws-1", "", Leaf("pane-1", {Tab("surface-1")}))}, {}, {}});
  ASSERT_TRUE(writer.SaveWithReason(snap, ""));
  EXPECT_TRUE(writer.LastWritten());
  EXPECT_TRUE(LoadSnapshot(path_));
}

// Saving and loading trim with the same 512-tab limit, so saving a loaded snapshot again changes
// nothing.
TEST_F(SnapshotTest, TabLimitIsTheSameOnSaveAndLoad) {
  SessionSnapshot snap;
  WindowSnapshot w;
  w.ID = "main";
  w.Workspaces.push_back(Ws("ws-1", "", Split(Leaf("pane-1", Tabs("s", 100)), Leaf("pane-2", Tabs("t", 10)))));
  w.Workspaces.push_back(Ws("ws-2", "", Split(Leaf("pane-3", Tabs("u", 500)), Leaf("pane-4", Tabs("v", 20)))));
  snap.Windows.push_back(w);
  ASSERT_TRUE(SaveSnapshot(path_, &snap));
  auto loaded = LoadSnapshot(path_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(CountTabs(loaded->Windows[0].Workspaces[0].RootSplit.get()), 110u);  // nothing lost at restart
  auto* big = loaded->Windows[0].Workspaces[1].RootSplit.get();
  EXPECT_EQ(CountTabs(big), 512u);
  ASSERT_TRUE(big->First && big->Second);
  // The first pane's 500 tabs plus 12 of the second reach 512; the other 8 tabs of the second pane
  // are cut.
  EXPECT_EQ(big->Second->Pane->Surfaces.size(), 12u);
  // SaveSnapshot trims its own copy, so the caller still holds all 520 tabs.
  EXPECT_EQ(CountTabs(snap.Windows[0].Workspaces[1].RootSplit.get()), 520u);  // the caller's value is untouched
  // Saving what was loaded loses nothing more.
  ASSERT_TRUE(SaveSnapshot(path_, &*loaded));
  auto again = LoadSnapshot(path_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *loaded);
}

TEST(SnapshotLimits, TrimSurfacesKeepsTheFirstPanesInTreeOrder) {
  auto tree = Split(Leaf("pane-1", Tabs("s", 100)), Leaf("pane-2", Tabs("t", 10)));
  tree->First->Pane->ActiveSurfaceID = "s99";
  // 96 is below the first pane's 100 tabs, so the second pane loses every tab and is removed. s99
  // lies past the first 96, so s0 becomes active.
  auto trimmed = TrimSurfaces(std::move(tree), 96);
  ASSERT_TRUE(trimmed && trimmed->Pane);  // the split collapsed into the first pane
  EXPECT_EQ(trimmed->Pane->ID, "pane-1");
  EXPECT_EQ(trimmed->Pane->Surfaces.size(), 96u);
  EXPECT_EQ(trimmed->Pane->ActiveSurfaceID, "s0");  // the active tab was cut off
  // A negative limit acts as 0 and leaves no tree.
  EXPECT_EQ(TrimSurfaces(Leaf("p", Tabs("x", 3)), -1), nullptr);
}

TEST(SnapshotLimits, DepthCapReplacesDeepNodesByTheirFirstLeaf) {
  auto tree = Leaf("pane-deep", {Tab("surface-deep")});
  for (int i = 0; i < 29; ++i)
    tree = Split(std::move(tree), Leaf("pane-" + std::to_string(i), {Tab("s" + std::to_string(i))}));
  EXPECT_EQ(Depth(tree.get()), 30);
  SessionSnapshot snap;
  snap.Windows.push_back(WindowSnapshot{"main", "", {Ws("ws", "", std::move(tree))}, {}, {}});
  ApplyLimits(snap, kMaxTabsPerWorkspace, kMaxLayoutDepth, true);
  auto* root = snap.Windows[0].Workspaces[0].RootSplit.get();
  EXPECT_EQ(Depth(root), kMaxLayoutDepth);
  const SplitNode* n = root;
  while (n->First) n = n->First.get();
  EXPECT_EQ(n->Pane->ID, "pane-deep");  // the deepest first leaf survives
}

// A layout deeper than the decoder accepts, as nested JSON: each split has a
// leaf second and the next split first; the innermost is a leaf.
std::string DeepTreeJSON(int depth) {
  std::string tree =
      R"({"id":"n0","pane":{"id":"pane-deep","surfaces":[{"id":"surface-deep"}],"activeSurfaceId":"surface-deep"}})";
  // Each pass wraps the tree one level deeper, so the result has depth levels; the index keeps
  // every node, pane and tab ID distinct.
  for (int i = 1; i < depth; ++i) {
    const std::string n = std::to_string(i);
    tree = R"({"id":"n)" + n + R"(","axis":"horizontal","ratio":0.5,"first":)" + tree + R"(,"second":{"id":"leaf)" + n +
           R"(","pane":{"id":"pane-)" + n + R"(","surfaces":[{"id":"s)" + n + R"("}]}}})";
  }
  return tree;
}

TEST_F(SnapshotTest, TreesDeeperThanTheDecoderAllowsAreCutNotRefused) {
  // 300 levels are more than the model's decoder takes, so CutTreeJSON must cut them in the parsed
  // document before decoding.
  Write(R"({"version":1,"windows":[{"id":"main","workspaces":[{"id":"ws-deep","rootSplit":)" + DeepTreeJSON(300) +
        "}]}]}");
  auto loaded = LoadSnapshot(path_);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  const SplitNode* root = loaded->Windows[0].Workspaces[0].RootSplit.get();
  EXPECT_EQ(Depth(root), kMaxLayoutDepth);
  const SplitNode* n = root;
  while (n->First) n = n->First.get();
  EXPECT_EQ(n->Pane->ID, "pane-deep");  // the first leaf takes the cut subtree's place

  // Saving such a tree works too, and every later save with it.
  auto tree = Leaf("pane-deep", {Tab("surface-deep")});
  for (int i = 0; i < 300; ++i)
    tree = Split(std::move(tree), Leaf("pane-" + std::to_string(i), {Tab("s" + std::to_string(i))}));
  SessionSnapshot snap;
  snap.Windows.push_back(WindowSnapshot{"main", "", {Ws("ws-deep", "", std::move(tree))}, {}, {}});
  SnapshotWriter writer(path_);
  // The second save is checked by the guard against the first; the counts are equal, so it must
  // write as well.
  for (int i = 0; i < 2; ++i) {
    auto saved = writer.SaveWithReason(snap, "");
    ASSERT_TRUE(saved) << saved.error().Message();
    EXPECT_TRUE(writer.LastWritten());
  }
  auto again = LoadSnapshot(path_);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(Depth(again->Windows[0].Workspaces[0].RootSplit.get()), kMaxLayoutDepth);
}

TEST_F(SnapshotTest, AFileTheLimitsCutIsKeptAsAQuarantineCopy) {
  // Past the save limits, as another program (or an older one) could leave it.
  std::string original = R"({"version":1,"windows":[{"id":"main","workspaces":[)";
  // 10,000 workspaces are far over kMaxWorkspacesPerWindow yet well under the byte limit, so the
  // load succeeds with a cut.
  for (int i = 0; i < 10000; ++i) {
    if (i > 0) original += ",";
    original += R"({"id":"ws-)" + std::to_string(i) + R"(","title":"w"})";
  }
  original += "]}]}";

  Write(original);

  auto loaded = LoadSnapshot(path_);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->Windows[0].Workspaces.size(), kMaxWorkspacesPerWindow);
  // Loading never rewrites the snapshot file; only the copy is new.
  EXPECT_EQ(Read(), original) << "loading leaves the file in place";
  auto q = Quarantined();
  ASSERT_EQ(q.size(), 1u);
  std::ifstream in(dir_ / q[0], std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), original);

  // The next save replaces the file; the copy stays.
  ASSERT_TRUE(SaveSnapshot(path_, &*loaded));
  EXPECT_EQ(Quarantined().size(), 1u);
  // A file within the limits leaves no copy.
  ASSERT_TRUE(LoadSnapshot(path_));
  EXPECT_EQ(Quarantined().size(), 1u);
}

TEST(SnapshotLimits, PruneDegradeAndHeal) {
  SessionSnapshot snap;
  WindowSnapshot w;
  w.ID = "main";
  auto tree = Leaf("pane-1", {Tab("surface-1"), Tab("surface-2")});
  tree->Pane->Surfaces[0].ShellState = "running";
  // Only the exact word "running" is degraded, so this tab keeps "Running".
  tree->Pane->Surfaces[1].ShellState = "Running";
  auto ws = Ws("ws-1", "", std::move(tree));
  ws.FocusedPaneID = "pane-gone";
  ws.ZoomedPaneID = "pane-gone";
  model::ActiveSession running;
  running.ID = "a";
  running.Kind = "cli";
  running.Status = "running";
  ws.ActiveSessions.push_back(running);
  w.Workspaces.push_back(ws);
  w.SelectedWorkspaceID = "ws-gone";
  w.Scrollbacks = {{"surface-1", "kept"}, {"surface-gone", "dropped"}};
  w.SurfaceStates = {{"surface-2", "running"}, {"surface-gone", "idle"}};
  snap.Windows.push_back(w);
  // 15 copies of the window exceed kMaxWindows (12), so the last three are dropped on save.
  snap.Windows.resize(15, w);

  // A plain path in the temp folder, outside the fixture, removed right after loading.
  std::string path = (fs::temp_directory_path() / ("kolu-snap-prune-" + std::to_string(::getpid()))).string();
  ASSERT_TRUE(SaveSnapshot(path, &snap));
  auto loaded = LoadSnapshot(path);
  fs::remove(path);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->Windows.size(), kMaxWindows);
  const auto& lw = loaded->Windows[0];
  // surface-gone belongs to no tab, so its scrollback and state are pruned on save; the state of
  // surface-2 is degraded on load.
  EXPECT_EQ(lw.Scrollbacks, (std::map<std::string, std::string>{{"surface-1", "kept"}}));
  EXPECT_EQ(lw.SurfaceStates, (std::map<std::string, std::string>{{"surface-2", "idle"}}));
  // Healing points the missing selection at ws-1 and the missing focus at pane-1, and clears the
  // missing zoom.
  EXPECT_EQ(lw.SelectedWorkspaceID, "ws-1");
  const auto& lws = lw.Workspaces[0];
  EXPECT_EQ(lws.FocusedPaneID, "pane-1");
  EXPECT_EQ(lws.ZoomedPaneID, "");
  EXPECT_EQ(lws.ActiveSessions[0].Status, "idle");
  EXPECT_EQ(lws.RootSplit->Pane->Surfaces[0].ShellState, "idle");
  EXPECT_EQ(lws.RootSplit->Pane->Surfaces[1].ShellState, "Running");
  EXPECT_FALSE(SaveSnapshot(path, nullptr));
  EXPECT_EQ(SaveSnapshot(path, nullptr).error().Message(), "workspace: nil snapshot");
}

TEST(Scrollback, TrimByBytesThenLines) {
  // A colour sequence straddles the byte cut: the text starts after its "m".
  std::string colour = "\x1b[38;5;196m";
  // The head plus the three colour bytes ESC, '[' and '3' end exactly at the byte cut of 500,000
  // minus 400,000, so the cut falls inside ESC[38;5;196m and moves past its "m".
  std::string head(500000 - kScrollbackMaxBytes - 3, 'a');
  std::string body = head + colour + "X" + std::string(kScrollbackMaxBytes - colour.size() + 2, 'b');
  ASSERT_GT(body.size(), kScrollbackMaxBytes);
  std::string cut = TruncateScrollback(body);
  EXPECT_TRUE(cut.starts_with("Xbbb")) << cut.substr(0, 10);

  std::string lines;
  for (int i = 1; i <= 5000; ++i) lines += (i > 1 ? "\n" : "") + std::string("row") + std::to_string(i);
  std::string kept = TruncateScrollback(lines);
  EXPECT_TRUE(kept.starts_with("row1001\n"));
  EXPECT_TRUE(kept.ends_with("row5000"));
  EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 3999);

  // Bytes first: 450,000 bytes in 3000 lines keep the last 400,000 bytes, then lines.
  std::string wide;
  // 3000 lines of 150 bytes make 450,000 bytes. The last 400,000 bytes hold about 2667 lines,
  // under the line limit, and the cut lands between plain ASCII bytes, so exactly 400,000 bytes
  // remain.
  for (int i = 0; i < 3000; ++i) wide += std::string(149, 'w') + "\n";
  std::string w2 = TruncateScrollback(wide);
  EXPECT_LE(w2.size(), kScrollbackMaxBytes);
  EXPECT_EQ(w2.size(), kScrollbackMaxBytes);

  // With 4000 line feeds only the 3999 after the first remain; with a leading "a\n", the text
  // after the 4000th feed from the end again holds 3999 feeds.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"ok\xff\xfe\xfdok", "ok\xEF\xBF\xBDok"},  // one replacement for the run
      {std::string(3999, '\n') + "x", std::string(3999, '\n') + "x"},
      {std::string(4000, '\n'), std::string(3999, '\n')},
      {"a\n" + std::string(4000, '\n'), std::string(3999, '\n')},
  };
  for (const auto& c : cases) EXPECT_EQ(TruncateScrollback(c.in), c.out);
  // A cut inside a multi-byte character moves to the next character.
  std::string cjk;
  while (cjk.size() < kScrollbackMaxBytes + 2) cjk += "日";
  // The text grows to 400,002 bytes, so the cut at byte 2 falls inside the first 日 and moves
  // forward to byte 3.
  std::string t = TruncateScrollback(cjk);
  EXPECT_TRUE(t.starts_with("日"));
}

TEST(CleanShutdownGuard, Decisions) {
  const std::string home = "/home/u";
  // Each workspace's tab has its working directory at the root, so the roots alone decide the
  // outside-home counts.
  auto snap = [](std::string reason, std::vector<std::string> roots) {
    SessionSnapshot s;
    s.SaveReason = std::move(reason);
    WindowSnapshot w;
    w.ID = "main";
    int i = 0;
    for (auto& r : roots) {
      w.Workspaces.push_back(
          Ws("ws-" + std::to_string(i), r, Leaf("p" + std::to_string(i), {Tab("s" + std::to_string(i), r)})));
      ++i;
    }
    s.Windows.push_back(std::move(w));
    return s;
  };
  // The home folder is passed in, so the results do not depend on the user running the test. Last
  // case: "UpdateRelaunch" is not a clean reason, so only the final rule applies. Outside projects
  // drop from 1 to 0, but workspaces grow from 1 to 2, so nothing is protected.
  struct Case {
    std::string name;
    SessionSnapshot prev, next;
    bool protect;
  } cases[] = {
      {"clean file with outside project, next has none", snap("updateRelaunch", {"/srv/a"}),
       snap("autosave", {"/home/u/x"}), true},
      {"clean file, next empty", snap("updateRelaunch", {"/srv/a", "/srv/b"}), snap("autosave", {}), true},
      {"next clean with outside project", snap("updateRelaunch", {"/srv/a", "/srv/b"}),
       snap("updateRelaunch", {"/srv/a"}), false},
      {"autosave closes an outside workspace", snap("autosave", {"/srv/a", "/home/u/b"}),
       snap("autosave", {"/home/u/b"}), true},
      {"closing a home workspace", snap("autosave", {"/srv/a", "/home/u/b"}), snap("autosave", {"/srv/a"}), false},
      {"home folder itself is inside", snap("autosave", {"/home/u"}), snap("autosave", {}), false},
      {"Running is no clean reason", snap("UpdateRelaunch", {"/srv/a"}), snap("autosave", {"/home/u/a", "/home/u/b"}),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(ShouldProtectCleanShutdownIn(c.prev, c.next, home), c.protect) << c.name;
  EXPECT_TRUE(IsCleanShutdownReason("lastWindowClose"));
  EXPECT_FALSE(IsCleanShutdownReason("LastWindowClose"));
}

// One workspace per root, each with one tab.
SessionSnapshot Projects(std::vector<std::string> roots) {
  // The tabs have no working directory, so only the roots decide the guard's counts.
  SessionSnapshot s;
  WindowSnapshot w;
  w.ID = "main";
  for (size_t i = 0; i < roots.size(); ++i) {
    w.Workspaces.push_back(
        Ws("ws-" + std::to_string(i), roots[i], Leaf("p" + std::to_string(i), {Tab("s" + std::to_string(i))})));
  }
  s.Windows.push_back(std::move(w));
  return s;
}

TEST_F(SnapshotTest, ClosingAWorkspaceIsSavedAtTheNextSaveNotNever) {
  // Workspaces outside the home folder, as most projects are.
  std::string a = (dir_ / "a").string(), b = (dir_ / "b").string();
  SnapshotWriter writer(path_);
  ASSERT_TRUE(writer.SaveWithReason(Projects({a, b}), "autosave"));
  ASSERT_TRUE(writer.LastWritten());
  // The user closes one: the first save after it keeps the richer file...
  ASSERT_TRUE(writer.SaveWithReason(Projects({a}), "autosave"));
  EXPECT_FALSE(writer.LastWritten());
  EXPECT_EQ(LoadSnapshot(path_)->Windows[0].Workspaces.size(), 2u);
  // ...and the next one records what the user has, and so do later ones.
  ASSERT_TRUE(writer.SaveWithReason(Projects({a}), "autosave"));
  EXPECT_TRUE(writer.LastWritten());
  EXPECT_EQ(LoadSnapshot(path_)->Windows[0].Workspaces.size(), 1u);
  // After a written save, a richer snapshot is written at once.
  ASSERT_TRUE(writer.SaveWithReason(Projects({a, b, (dir_ / "c").string()}), "autosave"));
  EXPECT_TRUE(writer.LastWritten());

  // A new process compares its first save with the file: a clean shutdown
  // with projects is not replaced by an empty start.
  ASSERT_TRUE(writer.SaveWithReason(Projects({a}), "updateRelaunch"));
  SnapshotWriter next_process(path_);
  // The new writer's first save loads the file as its previous snapshot. An empty autosave against
  // a clean file with projects is skipped.
  ASSERT_TRUE(next_process.SaveWithReason(Projects({}), "autosave"));
  EXPECT_FALSE(next_process.LastWritten());
  EXPECT_EQ(LoadSnapshot(path_)->Windows[0].Workspaces.size(), 1u);
}

TEST_F(SnapshotTest, TheExitSaveIsTheLastWordOnceThisRunHasWritten) {
  std::string a = (dir_ / "a").string(), b = (dir_ / "b").string();
  {
    // A save seconds before the user closes a workspace and quits: no save
    // comes after the exit one, so it is written.
    SnapshotWriter writer(path_);
    ASSERT_TRUE(writer.SaveWithReason(Projects({a, b}), "autosave"));
    // This writer has already written, so SaveLast skips the guard and the closed workspace is
    // recorded.
    ASSERT_TRUE(writer.SaveLast(Projects({a}), "autosave"));
    EXPECT_TRUE(writer.LastWritten());
    EXPECT_EQ(LoadSnapshot(path_)->Windows[0].Workspaces.size(), 1u);
  }
  {
    // A run that never wrote still keeps the richer file of the run before.
    const SessionSnapshot richer = Projects({a, b});
    // SaveSnapshot writes without a writer, so the new writer below has not written yet.
    ASSERT_TRUE(SaveSnapshot(path_, &richer));
    SnapshotWriter writer(path_);
    // The guard still applies and keeps the two-workspace file, because this writer never wrote.
    ASSERT_TRUE(writer.SaveLast(Projects({a}), "autosave"));
    EXPECT_FALSE(writer.LastWritten());
    EXPECT_EQ(LoadSnapshot(path_)->Windows[0].Workspaces.size(), 2u);
  }
}

}  // namespace
}  // namespace kolu::workspace
