/*
 * Tests for the command palette: where the search box sits, how a leading ">" switches mode, which
 * workspace, tab, quick-file and command rows are listed, key handling, and the fallback commands.
 * They also check that listings follow changes to the State and that one palette, typed into key
 * by key, matches a palette opened fresh on the same State. WorkspaceWithTabs builds single-pane
 * workspaces, and Titles and Described turn hits into comparable strings. The fixture draws real
 * frames through RenderCommandPalette and reads the result rows back from the automation entries.
 */
#include "ui/shell/palette.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "model/testing/builders.h"

#include "i18n/i18n.h"
#include "ui/kit/kit_test_fixture.h"
#include "ui/shell/areas.h"
#include "ui/shell/strings.h"
#include "ui/shell/widgets.h"

namespace kolu::ui::shell {
namespace {

using kit::Key;
using kit::testing::KeyDown;
using kit::testing::TextIn;

// Builds a workspace whose root split is one leaf pane holding the given tabs. The pane ID is "p-"
// plus the workspace ID, which is why a selection in w1 reports pane "p-w1".
model::Workspace WorkspaceWithTabs(std::string id, std::string title, std::vector<model::Surface> tabs) {
  model::Workspace ws;
  ws.ID = std::move(id);
  ws.Title = std::move(title);
  model::SplitNode leaf;
  leaf.Pane = model::Pane{"p-" + ws.ID, std::move(tabs), ""};
  ws.RootSplit = model::DeepPtr<model::SplitNode>(leaf);
  return ws;
}

// Flattens each hit to "Kind:Title|Detail", e.g. "Tab:notes|api · /src/notes.md", so whole
// listings compare in one EXPECT_EQ.
std::vector<std::string> Titles(const std::vector<PaletteHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits)
    out.push_back(std::string(h.Kind()) + ":" + std::string(h.Title()) + "|" + std::string(h.Detail()));
  return out;
}

class PaletteTest : public kit::testing::KitTest {
 protected:
  // Shell texts are registered and the locale set before NewState, so labels such as "Settings"
  // compare as English strings.
  void SetUp() override {
    KitTest::SetUp();
    RegisterShellTexts();
    i18n::SetLocale("en");
    s_ = NewState();
  }
  // The given events go only into the first frame. At most three follow-up frames without input
  // run while the kit asks for an immediate redraw.
  void Draw(std::vector<kit::InputEvent> events = {}) {
    auto view = [&] {
      shell::Frame f;
      f.ui = ui_.get();
      RenderCommandPalette(f, *s_, cb_, ColorsOf(*s_));
    };
    kit::FrameOutput out = Frame(view, std::move(events));
    // Rows measured in a frame take their places in the next.
    for (int i = 0; i < 3 && out.redraw_now; ++i) out = Frame(view);
  }
  // The labels of the drawn result rows, top to bottom.
  std::vector<std::string> DrawnRows() {
    // Keeps only automation entries with role "button" whose key starts with "pal-", then sorts
    // them by rect.y so emission order does not matter.
    std::vector<const kit::AutomationEntry*> rows;
    for (const kit::AutomationEntry& e : ui_->Automation()) {
      if (e.key.starts_with("pal-") && e.role == "button") rows.push_back(&e);
    }
    std::ranges::sort(rows, {}, [](const kit::AutomationEntry* e) { return e->rect.y; });
    std::vector<std::string> out;
    for (const kit::AutomationEntry* e : rows) out.push_back(e->label);
    return out;
  }
  std::unique_ptr<State> s_;
  Callbacks cb_;
};

// With eight matching workspaces and then with none, the search box's y must be identical and
// under 100, so its place does not depend on how many rows follow.
TEST_F(PaletteTest, SearchBoxStaysPinnedNearTheTopWhateverTheResults) {
  for (int i = 0; i < 8; ++i)
    s_->Workspaces.push_back(WorkspaceWithTabs("w" + std::to_string(i), "alpha " + std::to_string(i), {}));
  OpenPalette(*s_, "workspace");
  Draw();
  ASSERT_NE(ui_->FindAutomation("palette-search"), nullptr);
  const kit::Rect many = ui_->FindAutomation("palette-search")->rect;
  ASSERT_GE(DrawnRows().size(), 8u);
  s_->CommandPaletteQuery = "no such workspace";
  Draw();
  ASSERT_TRUE(DrawnRows().empty());
  const kit::Rect none = ui_->FindAutomation("palette-search")->rect;
  EXPECT_FLOAT_EQ(none.y, many.y);
  EXPECT_LT(many.y, 100);  // near the top, not centred in the window
}

// ">" alone switches to commands and scores an empty query; ">  zen" scores "zen", with the prefix
// and the spaces after it stripped. Clearing the query returns to workspace mode, but only for a
// palette opened in workspace mode.
TEST_F(PaletteTest, PrefixSwitchesModesAndScoresTheWordAlone) {
  OpenPalette(*s_, "workspace");
  s_->CommandPaletteQuery = ">";
  ApplyPalettePrefix(*s_);
  EXPECT_EQ(s_->CommandPaletteMode, "commands");
  EXPECT_EQ(PaletteScoreQuery(*s_), "");
  s_->CommandPaletteQuery = ">  zen";
  EXPECT_EQ(PaletteScoreQuery(*s_), "zen");
  s_->CommandPaletteQuery = "";
  ApplyPalettePrefix(*s_);
  EXPECT_EQ(s_->CommandPaletteMode, "workspace");

  // Opened in commands mode it stays there.
  OpenPalette(*s_, "commands");
  s_->CommandPaletteQuery = ">";
  ApplyPalettePrefix(*s_);
  s_->CommandPaletteQuery = "";
  ApplyPalettePrefix(*s_);
  EXPECT_EQ(s_->CommandPaletteMode, "commands");
}

// Expected rows: the workspace with an empty detail, t1 titled by its path because its own title
// is empty, and t2 with "api · path" as detail. The blank-titled t3 and the blank quick file are
// absent. The backslashed main.go is treated as the open tab's path, while "/src/Main.go" differs
// in case and is listed.
TEST_F(PaletteTest, WorkspaceModeListsTabsOnceAndQuickFilesNotOpenInTabs) {
  s_->Workspaces.push_back(WorkspaceWithTabs(
      "w1", "api",
      {model::testing::NamedTab("t1", "", "/src/main.go"), model::testing::NamedTab("t2", "notes", "/src/notes.md"),
       model::testing::NamedTab("t3", "  ")}));
  s_->QuickFiles = {"\\src\\main.go", "/src/Main.go", "/src/util.go", "  "};
  OpenPalette(*s_, "workspace");
  s_->CommandPaletteQuery = "";
  std::vector<std::string> got = Titles(PaletteHits(*s_, cb_));
  EXPECT_EQ(got, (std::vector<std::string>{"Workspace:api|", "Tab:/src/main.go|api", "Tab:notes|api · /src/notes.md",
                                           "File:Main.go|/src/Main.go", "File:util.go|/src/util.go"}));
}

// With three commands, Up from index 0 wraps to 2 and Ctrl+N from 2 wraps to 0; Down then moves to
// 1, so Enter runs "b". Enter closes without OnPaletteDismissed; Escape calls it once and clears
// the typed query.
TEST_F(PaletteTest, KeysWrapAndEnterRunsWhileEscapeDismisses) {
  std::vector<std::string> ran;
  int dismissed = 0;
  cb_.OnPaletteDismissed = [&] { ++dismissed; };
  for (const char* id : {"a", "b", "c"}) {
    // id points at a string literal, which outlives the lambda, so capturing the pointer by value
    // is enough.
    s_->Commands.push_back({id, std::string("Command ") + id, "", "", [&ran, id] { ran.push_back(id); }});
  }
  OpenPalette(*s_, "commands");
  Draw();
  Draw({KeyDown(Key::kUp)});
  EXPECT_EQ(s_->CommandPaletteIndex, 2);
  Draw({KeyDown(Key::kN, kit::kCtrl)});
  EXPECT_EQ(s_->CommandPaletteIndex, 0);
  Draw({KeyDown(Key::kDown)});
  Draw({KeyDown(Key::kEnter)});
  EXPECT_EQ(ran, std::vector<std::string>{"b"});
  EXPECT_FALSE(s_->CommandPaletteOpen);
  EXPECT_EQ(dismissed, 0);
  // The run command comes first next time.
  OpenPalette(*s_, "commands");
  Draw();
  EXPECT_EQ(PaletteHits(*s_, cb_).front().CmdID(), "b");
  Draw({TextIn("comm")});
  Draw({KeyDown(Key::kEscape)});
  EXPECT_FALSE(s_->CommandPaletteOpen);
  EXPECT_EQ(dismissed, 1);
  EXPECT_EQ(s_->CommandPaletteQuery, "");
}

// Without any State commands, CommandItems returns exactly four items: the first calls
// OnCreateWorkspace, and the fourth, "Settings", sets SettingsOpen directly.
TEST_F(PaletteTest, NoCommandsGivesTheFourFallbacks) {
  int created = 0;
  cb_.OnCreateWorkspace = [&] { ++created; };
  std::vector<CommandItem> items = CommandItems(*s_, cb_);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[3].Title, "Settings");
  items[0].Run();
  EXPECT_EQ(created, 1);
  items[3].Run();
  EXPECT_TRUE(s_->SettingsOpen);
}

// Two workspaces with tabs, and quick files, one of them open in a tab.
void FillEntries(State& s) {
  // server.go is open in tab t1, so of the quick files only util.go gets a file row. The single
  // command has no Run action because only listing is tested.
  s.Workspaces = {WorkspaceWithTabs("w1", "api",
                                    {model::testing::NamedTab("t1", "server", "/src/server.go"),
                                     model::testing::NamedTab("t2", "notes")}),
                  WorkspaceWithTabs("w2", "web", {model::testing::NamedTab("t3", "app", "/web/app.ts")})};
  s.QuickFiles = {"/src/server.go", "/src/util.go"};
  s.Commands = {{"build", "Build Project", "", "", nullptr}};
}

// Each case draws, applies its change to the live State and draws again without reopening. The
// second listing must reflect the change rather than rows kept from the earlier frame.
TEST_F(PaletteTest, EntriesChangedWhileOpenAreListed) {
  struct Case {
    const char* name;
    const char* mode;
    const char* query;
    std::vector<std::string> before;
    std::function<void(State&)> change;
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {"a workspace opens",
       "workspace",
       "gate",
       {},
       [](State& s) { s.Workspaces.push_back(WorkspaceWithTabs("w3", "gateway", {})); },
       {"gateway"}},
      {"a tab is renamed in place",
       "workspace",
       "logs",
       {},
       [](State& s) { s.Workspaces[0].RootSplit->Pane->Surfaces[1].Title = "logs"; },
       {"logs"}},
      {"a quick file opens in a tab",
       "workspace",
       "util",
       {"util.go"},
       [](State& s) {
         // The new tab has an empty title, so its row is titled by the path, and the quick file
         // with that path leaves the file rows: "util.go" becomes "/src/util.go".
         s.Workspaces[1].RootSplit->Pane->Surfaces.push_back(model::testing::NamedTab("t4", "", "/src/util.go"));
       },
       {"/src/util.go"}},
      {"a workspace closes", "workspace", "web", {"web", "app"}, [](State& s) { s.Workspaces.pop_back(); }, {}},
      {"the quick files are replaced",
       "workspace",
       "main",
       {},
       [](State& s) { s.QuickFiles = {"/src/main.go"}; },
       {"main.go"}},
      {"a command is added",
       "commands",
       "deploy",
       {},
       [](State& s) {
         s.Commands.push_back({"deploy", "Deploy Preview", "", "", nullptr});
       },
       {"Deploy Preview"}},
      {"the last command goes: the fallbacks are listed",
       "commands",
       "settings",
       {},
       [](State& s) { s.Commands.clear(); },
       {"Settings"}},
  };
  // A new State per case keeps one case's change from leaking into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s_ = NewState();
    FillEntries(*s_);
    OpenPalette(*s_, c.mode);
    s_->CommandPaletteQuery = c.query;
    Draw();
    EXPECT_EQ(DrawnRows(), c.before);
    c.change(*s_);
    Draw();
    EXPECT_EQ(DrawnRows(), c.after);
  }
}

// Ws vectors are swapped for an equal copy, and one tab ID is changed. Enter must report the ID
// from the current State, "t1-reopened", not the ID the row was built from, and must make w1
// active.
TEST_F(PaletteTest, AnEqualCopyOfTheWorkspacesStillRunsTheRowShown) {
  std::vector<std::string> selected;
  cb_.OnSelectSurface = [&](const std::string& w, const std::string& p, const std::string& t) { selected = {w, p, t}; };
  FillEntries(*s_);
  OpenPalette(*s_, "workspace");
  s_->CommandPaletteQuery = "serv";
  Draw();
  ASSERT_EQ(DrawnRows(), std::vector<std::string>{"server"});
  // The application replaces its lists with fresh equal copies while the palette is open.
  std::vector<model::Workspace> copy = s_->Workspaces;
  s_->Workspaces = std::move(copy);
  s_->Workspaces[0].RootSplit->Pane->Surfaces[0].ID = "t1-reopened";
  Draw();
  EXPECT_EQ(DrawnRows(), std::vector<std::string>{"server"});
  Draw({KeyDown(Key::kEnter)});
  EXPECT_EQ(selected, (std::vector<std::string>{"w1", "p-w1", "t1-reopened"}));
  EXPECT_EQ(s_->ActiveWorkspaceID, "w1");
}

// Kind, title, score and highlights of each row, in order.
std::vector<std::string> Described(const std::vector<PaletteHit>& hits) {
  std::vector<std::string> out;
  for (const PaletteHit& h : hits) {
    std::string d = fmt::format("{}:{}={}@", h.Kind(), h.Title(), h.score);
    for (int p : h.positions) d += std::to_string(p) + ",";
    out.push_back(std::move(d));
  }
  return out;
}

// Keystrokes in one open palette, each optionally after a change of the State, must list what a
// palette opened afresh on the same State lists: typing on scores only the last matches, and
// everything else (deleting, editing inside the query, an alias appearing, new entries or
// recent use) must not keep a stale narrowing.
TEST_F(PaletteTest, EveryKeystrokeAgreesWithAFreshPalette) {
  using Change = std::function<void(State&)>;
  // applied keeps every change made so far, so each step's fresh palette replays the full history
  // on top of the same fill.
  struct Step {
    const char* query;
    Change change;  // applied before the keystroke
  };
  struct Case {
    const char* name;
    const char* mode;
    std::vector<Step> steps;
  };
  // The entries cover camel case (fooBarBaz), letters spread through a word (xaybzcwd), a git
  // branch, a CJK command title, ß for case folding, and a command with an empty ID.
  auto fill = [](State& s) {
    model::Workspace api = WorkspaceWithTabs(
        "w1", "Feature palette",
        {model::testing::NamedTab("t1", "New Terminal"), model::testing::NamedTab("t2", "", "/src/Gate.go")});
    api.GitBranch = "feature/palette-7";
    s.Workspaces = {api, WorkspaceWithTabs("w2", "fooBarBaz", {model::testing::NamedTab("t3", "xaybzcwd")})};
    s.QuickFiles = {"/src/FeatPal.cpp", "/src/abcdefgh.md", "/doc/Straße.txt"};
    s.Commands = {{"term.new", "New Terminal", "", "", nullptr},
                  {"term.cn", "新建终端", "", "", nullptr},
                  {"split", "Split Right", "panes", "", nullptr},
                  {"zen", "Toggle Zen Mode", "", "", nullptr},
                  {"", "Open Settings", "preferences", "", nullptr}};
  };
  const Change add_gateway = [](State& s) { s.Workspaces.push_back(WorkspaceWithTabs("w3", "gateway", {})); };
  const Change rename_tab = [](State& s) { s.Workspaces[1].RootSplit->Pane->Surfaces[0].Title = "gate keeper"; };
  const Change add_command = [](State& s) { s.Commands.push_back({"gate", "Open Gate", "", "", nullptr}); };
  const Change drop_command = [](State& s) { s.Commands.erase(s.Commands.begin()); };
  // Marks zen as most recently used, which can reorder command rows without any change to the
  // query.
  const Change use_zen = [](State& s) { RecordCommandMRU(&s, "zen"); };
  const Case cases[] = {
      {"typing on, then deleting back and typing a new word",
       "workspace",
       {{"f", {}},
        {"fe", {}},
        {"FEA", {}},
        {"feat ", {}},
        {"feat p", {}},
        {"feat pal", {}},
        {"feat p", {}},
        {"fe", {}},
        {"", {}},
        {"x", {}},
        {"xab", {}},
        {"xabcd", {}}}},
      {"editing inside the query",
       "workspace",
       {{"feat pal", {}}, {"fat pal", {}}, {"f pal", {}}, {"fb pal", {}}, {"fbb", {}}, {"f bb", {}}, {"fbb", {}}}},
      {"tokens split, joined and folded",
       "workspace",
       {{"ab", {}}, {"a b", {}}, {"a bc", {}}, {"abc", {}}, {"STRASSE", {}}, {"straße", {}}, {"straßen", {}}}},
      {"entries change between keystrokes",
       "workspace",
       {{"g", {}},
        {"ga", {}},
        {"gat", add_gateway},
        {"gate", rename_tab},
        {"gate k", {}},
        {"gate ke", [](State& s) { s.QuickFiles.clear(); }}}},
      {"commands typed on and deleted back",
       "commands",
       {{"n", {}},
        {"ne", {}},
        {"new t", {}},
        {"new te", {}},
        {"new", {}},
        {"o", {}},
        {"op", {}},
        {"ops", {}},
        {"pre", {}}}},
      {"an alias brings in commands the shorter query lacked",
       "commands",
       {{"终", {}},
        {"终端", {}},
        {"t", {}},
        {"ter", {}},
        {"termina", {}},
        {"terminal", {}},
        {"terminals", {}},
        {"spli", {}},
        {"split", {}},
        {"分", {}},
        {"分屏", {}}}},
      {"commands and recent use change between keystrokes",
       "commands",
       {{"o", {}},
        {"op", use_zen},
        {"ope", add_command},
        {"open g", {}},
        {"open ga", drop_command},
        {"t", use_zen},
        {"to", {}},
        {" ", use_zen}}},
  };
  // For each step the live palette keeps its history, while a brand-new State is filled, given the
  // same changes, opened in the same mode and handed the same query.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s_ = NewState();
    fill(*s_);
    OpenPalette(*s_, c.mode);
    std::vector<Change> applied;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.query);
      if (step.change) {
        step.change(*s_);
        applied.push_back(step.change);
      }
      s_->CommandPaletteQuery = step.query;
      std::unique_ptr<State> fresh = NewState();
      fill(*fresh);
      for (const Change& change : applied) change(*fresh);
      OpenPalette(*fresh, c.mode);
      fresh->CommandPaletteQuery = step.query;
      const std::vector<std::string> listed = Described(PaletteHits(*s_, cb_));
      EXPECT_EQ(listed, Described(PaletteHits(*fresh, cb_)));
      // Commands rank, score and highlight as the command scorer has them.
      if (std::string_view(c.mode) == "commands") {
        // In commands mode the live listing must also equal a direct ScoreCommandsWithAliases
        // call, so the palette adds no ranking of its own to the command scorer's.
        EXPECT_EQ(listed, Described(ScoreCommandsWithAliases(*fresh, fresh->Commands, step.query)));
      }
    }
  }
}

// Typing on rescores only what matched before; a fresh palette over the same entries must agree at every key.
TEST_F(PaletteTest, TypingOnAgreesWithAFreshScore) {
  // Unlike the previous test, the State never changes here; only the query moves, including a
  // backspace from "feat pal" to "feat pa" and switches to unrelated words.
  auto fill = [](State& s) {
    model::Workspace feature = WorkspaceWithTabs(
        "w1", "Feature palette",
        {model::testing::NamedTab("t1", "New Terminal"), model::testing::NamedTab("t2", "终端 shell")});
    feature.GitBranch = "feature/palette-7";
    s.Workspaces = {feature, WorkspaceWithTabs("w2", "fooBarBaz", {model::testing::NamedTab("t3", "xaybzcwd")}),
                    WorkspaceWithTabs("w3", "Straße Ünïcode", {})};
    s.QuickFiles = {"/src/FeatPal.cpp", "/src/a-b-c-d-e-f-g-h-i.txt", "/src/abcdefgh.md"};
  };
  fill(*s_);
  OpenPalette(*s_, "workspace");
  const char* keys[] = {"f",  "fe",   "fea",   "feat",    "feat ", "feat p", "feat pa", "feat pal", "feat pa",
                        "fb", "fbb",  "fbbz",  "a",       "ab",    "abc",    "abcd",    "abcdefgh", "abcdefghi",
                        "x",  "xa",   "xab",   "xabc",    "xabcd", "终",     "终端",    "终端 s",   "s",
                        "st", "STRA", "straß", "STRASSE", "u",     "ün"};
  // A fresh State per key is the reference, so any narrowing carried over from the previous key
  // shows up as a difference in rows, scores or positions.
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    s_->CommandPaletteQuery = key;
    std::unique_ptr<State> fresh = NewState();
    fill(*fresh);
    OpenPalette(*fresh, "workspace");
    fresh->CommandPaletteQuery = key;
    EXPECT_EQ(Described(PaletteHits(*s_, cb_)), Described(PaletteHits(*fresh, cb_)));
  }
  // The highlights of a workspace row are its title's.
  s_->CommandPaletteQuery = "feat pal";
  const std::vector<PaletteHit> hits = PaletteHits(*s_, cb_);
  auto workspace = std::ranges::find(hits, "Feature palette", &PaletteHit::Title);
  ASSERT_NE(workspace, hits.end());
  // In "Feature palette", "Feat" is 0–3 and "pal" is 8–10, with the space at 7 and "ure"
  // unhighlighted.
  EXPECT_EQ(workspace->positions, (std::vector<int>{0, 1, 2, 3, 8, 9, 10}));
  EXPECT_EQ(hits.front().Title(), "FeatPal.cpp");  // its capital starts "Pal" as a word
  // All seven characters of "FeatPal" are highlighted as one run, and that file outranks the
  // workspace row.
  EXPECT_EQ(hits.front().positions, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
}

}  // namespace
}  // namespace kolu::ui::shell
