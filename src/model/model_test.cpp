/*
 * Checks the JSON forms of the model records against golden files in testdata byte for byte, then
 * checks that those files read back into equal records and re-encode unchanged. FullWorkspace sets
 * every workspace field, including a two-leaf split tree and two sessions, so the full fixture
 * holds each key. A workspace with only an ID covers the omit-empty rules. The other tests pin the
 * key order of split nodes, the shortest form of float ratios, the exceptions for wrong types, bad
 * times and deep trees, deep copying of the tree, and the model's predicate helpers.
 */
#include "model/model.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/json_write.h"
#include "model/model_json.h"

namespace kolu::model {
namespace {

using OJ = nlohmann::ordered_json;

// Reads the fixture whole in binary mode so line endings are compared as stored; the
// KOLU_SOURCE_DIR macro gives the source root. A missing file is reported as a failure and yields
// an empty string, so the comparison that follows fails too instead of crashing.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(KOLU_SOURCE_DIR) + "/src/model/testdata/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Converts through ordered_json so members keep field order, then writes in the fixtures' layout:
// two-space indent, HTML characters left unescaped (the PR title holds < and &), and a final
// newline.
template <class T>
std::string Encode(const T& v) {
  OJ j = v;
  return base::EncodeJSON(j, {.indent = 2, .escape_html = false, .trailing_newline = true});
}

// Precondition: the text must be a valid RFC 3339 time, since the parse result is dereferenced
// without a check.
Time At(const char* text) { return *base::ParseRFC3339(text); }

Surface MakeSurface(std::string id, std::string kind, std::string title) {
  Surface s;
  s.ID = std::move(id);
  s.Kind = std::move(kind);
  s.Title = std::move(title);
  return s;
}

// A leaf has only ID and Pane set, with no axis, ratio or children; the Predicates test relies on
// IsLeaf accepting exactly this shape.
SplitNode Leaf(std::string id, Pane pane) {
  SplitNode n;
  n.ID = std::move(id);
  n.Pane = std::move(pane);
  return n;
}

// Every field is set so the full fixture holds each key. The HTML characters in the PR title and
// the sub-second times (.5 and .123456789) check that escaping and nanosecond precision survive a
// round trip.
Workspace FullWorkspace() {
  Workspace ws;
  ws.ID = "ws-00000000000000000000000000000001";
  ws.Title = "kolu";
  ws.RootPath = "/home/dev/kolu";
  ws.HostID = "local";
  ws.HostLabel = "Local Linux";
  ws.HostOffline = true;
  ws.Glyph = "K";
  ws.CustomColorHex = "#ff8800";
  ws.Pinned = true;
  ws.GitBranch = "main";
  ws.GitDirtyCount = 3;
  ws.PRTitle = "Fix <b> & co";
  ws.PRURL = "https://example.com/pr/1";
  ws.UnreadCount = 2;
  ws.NeedsAttention = true;
  ws.AttentionReason = "approval";
  ws.Progress = 0.25;
  ws.StatusText = "building";
  ws.Ports = {3000, 8080};

  Surface term = MakeSurface("surface-00000000000000000000000000000001", "terminal", "Terminal");
  term.WorkingDir = "/home/dev/kolu";
  term.ShellState = "idle";
  Surface file = MakeSurface("surface-00000000000000000000000000000002", "file", "main.cpp");
  file.TitleLocked = true;
  file.FilePath = "/home/dev/kolu/main.cpp";
  file.Modified = true;
  file.Pinned = true;
  // The left pane's active surface is the file tab; the right pane is empty with an empty active
  // ID, so its surfaces are written as null.
  Pane left{"pane-00000000000000000000000000000001", {term, file}, file.ID};
  Pane right{"pane-00000000000000000000000000000002", {}, ""};

  SplitNode root;
  root.ID = "split-00000000000000000000000000000001";
  root.Axis = std::string(kAxisHorizontal);
  // 0.3f has no exact binary value; the fixture expects the short "0.3" form, not the widened
  // double.
  root.Ratio = 0.3f;
  root.First = DeepPtr<SplitNode>(Leaf("split-00000000000000000000000000000002", left));
  root.Second = DeepPtr<SplitNode>(Leaf("split-00000000000000000000000000000003", right));
  ws.RootSplit = DeepPtr<SplitNode>(std::move(root));
  ws.FocusedPaneID = left.ID;
  ws.ZoomedPaneID = right.ID;

  ActiveSession s1;
  s1.ID = "s1";
  s1.Kind = "cli";
  s1.Tool = "claude";
  s1.Title = "claude";
  s1.Status = "running";
  s1.ModelOrTime = "3m";
  s1.SurfaceID = term.ID;
  s1.ConversationID = "c1";
  s1.PID = 4242;
  s1.UpdatedAt = At("2026-12-15T18:11:46.5Z");
  // s2 leaves title, surface, PID and UpdatedAt at their defaults, so the fixture also covers
  // empty members and a zero time inside an array element.
  ActiveSession s2;
  s2.ID = "s2";
  s2.Kind = "chat";
  s2.Tool = "shell";
  s2.Status = "idle";
  ws.ActiveSessions = {s1, s2};
  ws.MonitorSection = std::string(kSectionNeedsYou);
  ws.LastSelectedAt = At("2026-12-15T18:11:46.123456789Z");
  ws.CreatedAt = At("2026-01-02T03:04:05Z");
  return ws;
}

// A workspace with only an ID shows which members are dropped when empty and which are always
// written.
TEST(ModelJSON, GoldenFixtures) {
  Workspace minimal;
  minimal.ID = "ws-0123456789abcdef0123456789abcdef";
  EXPECT_EQ(Encode(minimal), Fixture("workspace_minimal.json"));
  EXPECT_EQ(Encode(FullWorkspace()), Fixture("workspace_full.json"));

  Notification n;
  n.ID = "bell-1765822306000000000";
  n.SurfaceID = "surface-00000000000000000000000000000001";
  n.Title = "Terminal bell";
  n.Severity = "info";
  n.CreatedAt = At("2026-12-15T18:11:46Z");
  EXPECT_EQ(Encode(n), Fixture("notification.json"));

  ProposedAction p;
  p.ID = "p1";
  p.WorkspaceID = "ws-00000000000000000000000000000001";
  p.Kind = std::string(kProposedAutomationDue);
  p.SourceKey = "auto:nightly";
  p.Title = "Nightly check";
  p.AutomationID = "nightly";
  EXPECT_EQ(Encode(p), Fixture("proposed_action.json"));

  StatusStripSnapshot st;
  st.ProjectName = "kolu";
  st.Diagnostics = {1, 0};
  st.UnreadNotifyCount = 4;
  st.KoludOnline = true;
  st.Editor = EditorTelemetry{"/a/b.go", 10, 2, "UTF-8", "go", false};
  st.ActiveModel = "auto";
  st.ActivityBarShown = true;
  ProviderQuota q;
  q.Provider = "openai";
  q.PlanLabel = "Plus";
  q.HasPercent = true;
  q.UsedPercent = 42.5;
  q.RemainingText = "57%";
  q.RenewalAt = At("2027-01-01T00:00:00Z");
  q.Status = "ok";
  q.Source = "headers";
  st.Quotas = {q};
  EXPECT_EQ(Encode(st), Fixture("status_strip.json"));
}

// Reading is checked through both json and ordered_json, because each has its own from_json
// overload. Equality with FullWorkspace shows that no field is lost, and re-encoding shows that
// the output is stable.
TEST(ModelJSON, FixturesReadBackToTheSameRecords) {
  Workspace ws = nlohmann::json::parse(Fixture("workspace_full.json")).get<Workspace>();
  EXPECT_EQ(ws, FullWorkspace());
  EXPECT_EQ(Encode(ws), Fixture("workspace_full.json"));
  for (const char* file : {"workspace_minimal.json", "workspace_full.json"}) {
    auto w = OJ::parse(Fixture(file)).get<Workspace>();
    EXPECT_EQ(Encode(w), Fixture(file)) << file;
  }
  EXPECT_EQ(Encode(OJ::parse(Fixture("notification.json")).get<Notification>()), Fixture("notification.json"));
  EXPECT_EQ(Encode(OJ::parse(Fixture("proposed_action.json")).get<ProposedAction>()), Fixture("proposed_action.json"));
  EXPECT_EQ(Encode(OJ::parse(Fixture("status_strip.json")).get<StatusStripSnapshot>()), Fixture("status_strip.json"));
}

// A leaf writes only id and pane. The zero ratio, empty axis and null children are all omitted,
// and an empty surfaces list is written as null, not [].
TEST(ModelJSON, LeafAndSplitNodeShapes) {
  SplitNode leaf = Leaf("split-a", Pane{"pane-a", {}, ""});
  EXPECT_EQ(base::EncodeJSON(OJ(leaf)),
            R"({"id":"split-a","pane":{"id":"pane-a","surfaces":null,"activeSurfaceId":""}})");
  SplitNode split;
  split.ID = "split-b";
  split.Axis = "vertical";
  split.Ratio = 0.5f;
  split.First = DeepPtr<SplitNode>(leaf);
  split.Second = DeepPtr<SplitNode>(leaf);
  OJ j = split;
  std::vector<std::string> keys;
  // ordered_json iterates in insertion order, so this reads back the order in which to_json wrote
  // the keys.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "axis", "ratio", "first", "second"}));
}

TEST(ModelJSON, Float32WrittenInShortestForm) {
  for (float f : {0.15f, 0.3f, 0.85f, 1.0f / 3.0f}) {
    SplitNode n;
    n.ID = "x";
    n.Ratio = f;
    std::string text = base::EncodeJSON(OJ(n));
    EXPECT_EQ(text.find("0000"), std::string::npos) << text;
    auto back = nlohmann::json::parse(text).get<SplitNode>();
    EXPECT_EQ(back.Ratio, f);
  }
}

// Each text puts a wrong JSON type or an unparsable time under a known key; the last is an array
// where an object is expected.
TEST(ModelJSON, WrongTypesAndBadTimesThrow) {
  const char* bad[] = {
      R"({"id": 5})",         R"({"createdAt": "yesterday"})", R"({"ports": "80"})",
      R"({"rootSplit": []})", R"({"activeSessions": {}})",     R"([])",
  };
  for (const char* text : bad) {
    EXPECT_THROW(nlohmann::json::parse(text).get<Workspace>(), nlohmann::json::exception) << text;
  }
  // A crafted, absurdly deep layout tree is refused instead of overflowing the stack.
  std::string deep;
  // Builds 100000 nested "first" members that end in an empty object.
  for (int i = 0; i < 100000; ++i) deep += "{\"first\":";
  deep += "{}";
  for (int i = 0; i < 100000; ++i) deep += "}";
  EXPECT_THROW(nlohmann::json::parse(deep).get<SplitNode>(), nlohmann::json::exception);
  // 100 nested layers under rootSplit, plus the outer object (hence 101 closing braces), must
  // still be accepted, so the depth limit lies above this.
  std::string ok = "{\"rootSplit\":";
  for (int i = 0; i < 100; ++i) ok += "{\"first\":";
  ok += "{}";
  for (int i = 0; i < 101; ++i) ok += "}";
  EXPECT_NO_THROW(nlohmann::json::parse(ok).get<Workspace>());

  // Null and missing members keep defaults; unknown ones are ignored.
  auto ws = nlohmann::json::parse(R"({"id":"w","title":null,"extra":1})").get<Workspace>();
  EXPECT_EQ(ws.ID, "w");
  EXPECT_EQ(ws.Title, "");
  EXPECT_TRUE(base::IsZero(ws.CreatedAt));
}

// Copying a Workspace copies the whole split tree through DeepPtr. Editing or clearing nodes in
// the copy leaves the original intact, and copy assignment makes fresh nodes, so the root pointers
// differ after b = a.
TEST(Model, CopiesAreDeep) {
  Workspace a = FullWorkspace();
  Workspace b = a;
  ASSERT_EQ(a, b);
  b.RootSplit->First->Pane->Surfaces[0].Title = "changed";
  b.RootSplit->Second = nullptr;
  EXPECT_EQ(a.RootSplit->First->Pane->Surfaces[0].Title, "Terminal");
  EXPECT_TRUE(a.RootSplit->Second);
  EXPECT_NE(a, b);
  b = a;
  EXPECT_EQ(a, b);
  EXPECT_NE(a.RootSplit.get(), b.RootSplit.get());
}

TEST(Model, Predicates) {
  // Both a null pointer and a node without a Pane are not leaves; a node with even a default Pane
  // is a leaf.
  EXPECT_FALSE(IsLeaf(nullptr));
  SplitNode split;
  EXPECT_FALSE(IsLeaf(split));
  EXPECT_TRUE(IsLeaf(Leaf("l", Pane{})));

  Workspace ws;
  // Four sessions give counts of 2, 0 and 1, so one of them lands in no bucket; the two cli
  // sessions account for the 2.
  for (const char* kind : {"cli", "cli", "chat", "Agent"}) {
    ActiveSession s;
    s.Kind = kind;
    ws.ActiveSessions.push_back(s);
  }
  EXPECT_EQ(SessionCounts(ws), (SessionCountsResult{2, 0, 1}));

  // Of the activity bar items, exactly notebook, workConsole and backup are secondary utilities.
  for (auto item : kActivityBarItems) {
    bool want = item == "notebook" || item == "workConsole" || item == "backup";
    EXPECT_EQ(IsSecondaryUtility(item), want) << item;
  }
  // Each selection maps to the pair {UsesDetailSidebar, CoversTerminal}. No item has both, tabs
  // has neither, and the capitalised Files matches nothing, so names are compared
  // case-sensitively.
  const std::pair<const char*, std::pair<bool, bool>> selections[] = {
      {"tabs", {false, false}},         {"files", {true, false}},         {"documents", {false, true}},
      {"sourceControl", {true, false}}, {"runDebug", {true, false}},      {"plugins", {true, false}},
      {"remote", {true, false}},        {"supervisor", {true, false}},    {"notebook", {true, false}},
      {"workConsole", {true, false}},   {"backup", {true, false}},        {"appConnections", {true, false}},
      {"dashboard", {false, true}},     {"notifications", {false, true}}, {"Files", {false, false}},
  };
  for (const auto& [sel, want] : selections) {
    EXPECT_EQ(UsesDetailSidebar(sel), want.first) << sel;
    EXPECT_EQ(CoversTerminal(sel), want.second) << sel;
  }
}

}  // namespace
}  // namespace kolu::model
