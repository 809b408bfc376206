/*
 * Tests the shortcut layer from chord text to dispatched action: the parser against accepted
 * spellings and rejected forms, the fixed action list and its default table, how user entries and
 * legacy names resolve into one chord text, the per-frame hotkey registration under a modal or a
 * focused terminal, and RunShortcut against a two-pane workspace. The key tests run one KitTest
 * frame with a single KeyDown and collect the action names the runner receives. The dispatch tests
 * record each callback as a short tag such as "focus:p1", then compare the joined tags and p1's
 * tab order with the active tab.
 */
#include "ui/shell/shortcuts.h"

#include <gtest/gtest.h>

#include "model/testing/builders.h"

#include "ui/kit/kit_test_fixture.h"

namespace kolu::ui::shell {
namespace {

using kit::kAlt;
using kit::kCtrl;
using kit::Key;
using kit::kMeta;
using kit::kModNone;
using kit::kShift;
using kit::testing::KeyDown;

// Each case pairs a chord text with the chord it must yield, or nullopt where it must be rejected.
// Case and spacing around "+" do not matter, and modifier aliases fold into one bit, so
// "Super+Win+Meta+K" is just kMeta. A lone or trailing "+" is the Equal key ("Ctrl++", "++"), but
// "Ctrl+++" and "Ctrl++P" fail. Home, F13, F0, ";", unknown modifiers, a second key and blank text
// all fail.
TEST(ShortcutsTest, ParsesChords) {
  struct Case {
    const char* text;
    std::optional<ShortcutChord> want;
  };
  const Case cases[] = {
      {"Ctrl+Shift+P", ShortcutChord{kCtrl | kShift, Key::kP}},
      {"ctrl+shift+p", ShortcutChord{kCtrl | kShift, Key::kP}},
      {" Control + Shift + P ", ShortcutChord{kCtrl | kShift, Key::kP}},
      {"CmdOrCtrl+Shift+P", ShortcutChord{kCtrl | kShift, Key::kP}},
      {"Cmd+P", ShortcutChord{kMeta, Key::kP}},
      {"Super+Win+Meta+K", ShortcutChord{kMeta, Key::kK}},
      {"Opt+Option+Alt+1", ShortcutChord{kAlt, Key::k1}},
      {"Ctrl++", ShortcutChord{kCtrl, Key::kEqual}},
      {"Ctrl+Plus", ShortcutChord{kCtrl, Key::kEqual}},
      {"Ctrl+=", ShortcutChord{kCtrl, Key::kEqual}},
      {"Ctrl+Equal", ShortcutChord{kCtrl, Key::kEqual}},
      {"+", ShortcutChord{kModNone, Key::kEqual}},
      {"++", ShortcutChord{kModNone, Key::kEqual}},
      {"F5", ShortcutChord{kModNone, Key::kF5}},
      {"shift+f12", ShortcutChord{kShift, Key::kF12}},
      {"Tab", ShortcutChord{kModNone, Key::kTab}},
      {"Ctrl+,", ShortcutChord{kCtrl, Key::kComma}},
      {"Ctrl+]", ShortcutChord{kCtrl, Key::kRightBracket}},
      {"Ctrl+Page-Down", ShortcutChord{kCtrl, Key::kPageDown}},
      {"Alt+Return", ShortcutChord{kAlt, Key::kEnter}},
      {"Ctrl+", std::nullopt},
      {"+P", std::nullopt},
      {"Ctrl++P", std::nullopt},
      {"Ctrl+++", std::nullopt},
      {"Ctrl+Home", std::nullopt},
      {"Hyper+K", std::nullopt},
      {"F13", std::nullopt},
      {"F0", std::nullopt},
      {"Ctrl+;", std::nullopt},
      {"Ctrl+P+Q", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  // ASSERT_EQ on presence ends the test before c.want is dereferenced when only one side holds a
  // chord; the trace names the failing chord text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<ShortcutChord> got = ParseShortcut(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->mods, c.want->mods);
      EXPECT_EQ(got->key, c.want->key);
    }
  }
}

// Pins the list at 47 names, with goToWorkspace first, workspace1 directly after saveAll at index
// 29, and surface9 last.
TEST(ShortcutsTest, EveryDefaultParsesAndActionsKeepTheirOrder) {
  const std::vector<std::string>& actions = ShortcutActions();
  ASSERT_EQ(actions.size(), 47u);
  EXPECT_EQ(actions.front(), "goToWorkspace");
  EXPECT_EQ(actions[28], "saveAll");
  EXPECT_EQ(actions[29], "workspace1");
  EXPECT_EQ(actions.back(), "surface9");
  std::map<std::string, std::string> defaults = DefaultShortcuts();
  EXPECT_EQ(defaults.size(), 47u);
  EXPECT_EQ(defaults["workspace9"], "Ctrl+9");
  EXPECT_EQ(defaults["surface3"], "Alt+3");
  // operator[] yields an empty string for an action with no default, and that fails to parse, so a
  // missing default also fails here.
  for (const std::string& action : actions) {
    SCOPED_TRACE(action);
    EXPECT_TRUE(ParseShortcut(defaults[action]).has_value());
  }
}

// Resolution rules, one per case: an action's own entry is trimmed and wins; closePane stands in
// for closeSurface; a blank own entry falls through to the legacy name; saveFile beats save for
// saveDocument; save never binds saveAsDocument; a blank entry gives the default; unparsable text
// comes back as written; an unknown action gives "".
TEST(ShortcutsTest, UserEntriesOverrideWithLegacyNames) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> user;
    const char* action;
    const char* want;
  };
  const Case cases[] = {
      {"default", {}, "closeSurface", "Ctrl+W"},
      {"own name, trimmed", {{"closeSurface", "  Alt+W "}}, "closeSurface", "Alt+W"},
      {"legacy closePane", {{"closePane", "Alt+Q"}}, "closeSurface", "Alt+Q"},
      {"own name before legacy", {{"closePane", "Alt+Q"}, {"closeSurface", "Alt+W"}}, "closeSurface", "Alt+W"},
      {"blank own name falls through", {{"closeSurface", " "}, {"closePane", "Alt+Q"}}, "closeSurface", "Alt+Q"},
      {"save", {{"save", "F2"}}, "saveDocument", "F2"},
      {"saveFile before save", {{"save", "F2"}, {"saveFile", "F3"}}, "saveDocument", "F3"},
      {"saveAs", {{"saveAs", "F4"}}, "saveAsDocument", "F4"},
      {"save does not bind saveAs", {{"save", "F2"}}, "saveAsDocument", "Ctrl+Shift+S"},
      {"blank falls back to the default", {{"toggleZen", ""}}, "toggleZen", "Ctrl+Alt+Z"},
      {"unparsable stays as written", {{"toggleZen", "Hyper+Z"}}, "toggleZen", "Hyper+Z"},
      {"unknown action", {}, "noSuchAction", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh State per case, so no case's entries leak into the next.
    State s;
    s.Shortcuts = c.user;
    EXPECT_EQ(ShortcutSpec(s, c.action), c.want);
  }
}

class ShortcutKeysTest : public kit::testing::KitTest {
 protected:
  // Presses one chord with the workbench's hotkeys registered, optionally
  // under an open modal, and returns the actions that ran.
  std::vector<std::string> Press(unsigned mods, Key key, bool modal = false) {
    // Each call runs its own frame, so earlier presses leave nothing behind in ran.
    std::vector<std::string> ran;
    // A local copy, because Modal takes a pointer to the open flag. The modal opens after
    // registration in the same frame, and the modal test shows it still blocks the hotkeys.
    bool open = modal;
    Frame(
        [&] {
          RegisterShortcuts(ui_.get(), &state_, [&](const std::string& action) { ran.push_back(action); });
          if (open) ui_->Modal("palette", &open, {}, [] {});
        },
        {KeyDown(key, mods)});
    return ran;
  }
  State state_;
};

// Modifiers must match exactly: Ctrl+Shift+Alt+P runs nothing, although Ctrl+P and Ctrl+Shift+P
// are both bound.
TEST_F(ShortcutKeysTest, FirstExactMatchRuns) {
  using Ran = std::vector<std::string>;
  EXPECT_EQ(Press(kCtrl | kShift, Key::kP), Ran{"commandPalette"});
  EXPECT_EQ(Press(kCtrl, Key::kP), Ran{"goToWorkspace"});
  EXPECT_EQ(Press(kCtrl | kShift | kAlt, Key::kP), Ran{});
  EXPECT_EQ(Press(kCtrl, Key::k9), Ran{"workspace9"});
  EXPECT_EQ(Press(kAlt, Key::k9), Ran{"surface9"});
  // Two actions on one chord: the first in action order wins.
  state_.Shortcuts = {{"toggleZen", "Ctrl+P"}};
  // toggleZen now shares Ctrl+P with goToWorkspace, which is first in action order, so only
  // goToWorkspace runs.
  EXPECT_EQ(Press(kCtrl, Key::kP), Ran{"goToWorkspace"});
  // A user chord that cannot be parsed leaves the action without its default.
  state_.Shortcuts = {{"toggleZen", "Hyper+Z"}};
  // Ctrl+Alt+Z is toggleZen's default, and it no longer fires once the override fails to parse.
  EXPECT_EQ(Press(kCtrl | kAlt, Key::kZ), Ran{});
}

// Both a Ctrl+Shift chord and a plain Ctrl letter are blocked while the modal is open.
TEST_F(ShortcutKeysTest, WorkbenchKeysAreInactiveUnderAModal) {
  using Ran = std::vector<std::string>;
  EXPECT_EQ(Press(kCtrl | kShift, Key::kP, /*modal=*/true), Ran{});
  EXPECT_EQ(Press(kCtrl, Key::kB, /*modal=*/true), Ran{});
}

// Plain Ctrl+W/P/T go to the terminal, while their Shift or Alt forms still run. Ctrl+Tab and
// Ctrl+, are not letters the terminal keeps, so they pass.
TEST_F(ShortcutKeysTest, FocusedTerminalKeepsPlainCtrlLetters) {
  using Ran = std::vector<std::string>;
  state_.TerminalFocused = true;
  struct Case {
    unsigned mods;
    Key key;
    Ran want;
  };
  const Case cases[] = {
      {kCtrl, Key::kW, {}},
      {kCtrl, Key::kP, {}},
      {kCtrl, Key::kT, {}},
      {kCtrl | kShift, Key::kW, {"closeSurface"}},
      {kCtrl | kShift, Key::kN, {"newWorkspace"}},
      {kCtrl | kShift, Key::kB, {"toggleSidebar"}},
      {kCtrl | kShift, Key::kP, {"commandPalette"}},
      {kCtrl | kAlt, Key::kP, {"goToWorkspace"}},
      {kCtrl, Key::kTab, {"nextTab"}},
      {kCtrl, Key::kComma, {"openSettings"}},
  };
  for (const Case& c : cases) {
    // The key is traced as its integer value.
    SCOPED_TRACE(static_cast<int>(c.key));
    EXPECT_EQ(Press(c.mods, c.key), c.want);
  }
  // A user binding of Ctrl+W is dropped too; Ctrl+Shift+W bound elsewhere keeps its own action.
  state_.Shortcuts = {{"toggleZen", "Ctrl+W"}, {"openFolder", "Ctrl+Shift+W"}};
  EXPECT_EQ(Press(kCtrl, Key::kW), Ran{});
  EXPECT_EQ(Press(kCtrl | kShift, Key::kW), Ran{"openFolder"});
  // Without a focused terminal the extra chords still work.
  state_.TerminalFocused = false;
  // Clearing the overrides restores the defaults for the checks that follow.
  state_.Shortcuts.clear();
  EXPECT_EQ(Press(kCtrl, Key::kW), Ran{"closeSurface"});
  EXPECT_EQ(Press(kCtrl | kShift, Key::kN), Ran{"newWorkspace"});
  EXPECT_EQ(Press(kCtrl | kAlt, Key::kP), Ran{"goToWorkspace"});
  // The title bar names the chord that works from a terminal; one the terminal leaves alone is
  // named as it stands.
  EXPECT_EQ(GoToWorkspaceChord(state_), "Ctrl+Alt+P");
  state_.Shortcuts = {{"goToWorkspace", "F6"}};
  EXPECT_EQ(GoToWorkspaceChord(state_), "F6");
  EXPECT_EQ(Press(kModNone, Key::kF6), Ran{"goToWorkspace"});
}

// A workspace "w" with panes p1 (tabs a, b, c) and p2 (tab d), focus on p1, tab b active,
// plus N further single-pane workspaces.
model::Workspace TwoPaneWorkspace() {
  // The root's First child holds p1 and its Second holds p2. RunShortcut tests read p1 back
  // through RootSplit->First->Pane, so this shape must not change.
  model::Workspace ws;
  ws.ID = "w";
  // p1 starts with no tabs and active tab "b"; the loop then adds a, b, c.
  model::Pane p1{"p1", {}, "b"};
  for (const char* id : {"a", "b", "c"}) p1.Surfaces.push_back(model::testing::NamedTab(id));
  model::Pane p2{"p2", {model::testing::NamedTab("d")}, "d"};
  model::SplitNode first, second, root;
  first.Pane = p1;
  second.Pane = p2;
  root.ID = "root";
  root.First = model::DeepPtr<model::SplitNode>(first);
  root.Second = model::DeepPtr<model::SplitNode>(second);
  ws.RootSplit = model::DeepPtr<model::SplitNode>(root);
  ws.FocusedPaneID = "p1";
  return ws;
}

// Only the callbacks below are set; any other stays empty. Each tag keeps the pane and tab ids and
// drops the workspace id, except workspace selection.
struct Recorder {
  std::vector<std::string> calls;
  Callbacks Cb() {
    Callbacks c;
    c.OnSelectWorkspace = [this](const std::string& ws) { calls.push_back("ws:" + ws); };
    c.OnFocusPane = [this](const std::string&, const std::string& p) { calls.push_back("focus:" + p); };
    c.OnSelectSurface = [this](const std::string&, const std::string& p, const std::string& t) {
      calls.push_back("tab:" + p + "/" + t);
    };
    c.OnSplitPane = [this](const std::string&, const std::string& p, const std::string& axis) {
      calls.push_back("split:" + p + ":" + axis);
    };
    c.OnCloseSurface = [this](const std::string&, const std::string& p, const std::string& t) {
      calls.push_back("close:" + p + "/" + t);
    };
    c.OnCloseActiveDocument = [this] { calls.push_back("closeDoc"); };
    c.OnToggleZoomPane = [this](const std::string&, const std::string& p) { calls.push_back("zoom:" + p); };
    c.OnNewTerminalTab = [this](const std::string&, const std::string& p) { calls.push_back("newTab:" + p); };
    return c;
  }
};

// Space-separated; no calls give "", which matches an empty want_calls.
std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

// want_tabs is "ids>active". Traces from tab b in a, b, c: nextTab goes to c, and a second step
// wraps to a. moveTabRight reorders with no callback and is a no-op at the end. surface9 picks the
// last of three tabs; surface5 finds none. closeSurface only reports, and in the documents view it
// closes the document instead. With w plus 11 extras, workspace9 picks x11, the last of twelve.
// prevWorkspace from w, the first, wraps to x2.
TEST(RunShortcutTest, ActsOnTheFocusedPaneAndReportsThroughCallbacks) {
  struct Case {
    const char* name;
    std::vector<std::string> actions;
    std::string selection;
    int extra_workspaces;
    std::string want_calls;
    std::string want_tabs;  // p1's tab order and active tab after the actions
  };
  const Case cases[] = {
      {"split right", {"splitHorizontal"}, "", 0, "split:p1:horizontal", "a,b,c>b"},
      {"split down", {"splitVertical"}, "", 0, "split:p1:vertical", "a,b,c>b"},
      {"next tab", {"nextTab"}, "", 0, "focus:p1 tab:p1/c", "a,b,c>c"},
      {"next tab wraps", {"nextTab", "nextTabPage"}, "", 0, "focus:p1 tab:p1/c focus:p1 tab:p1/a", "a,b,c>a"},
      {"previous tab", {"prevTab"}, "", 0, "focus:p1 tab:p1/a", "a,b,c>a"},
      {"move tab right", {"moveTabRight"}, "", 0, "", "a,c,b>b"},
      {"move past the end does nothing", {"moveTabRight", "moveTabRight"}, "", 0, "", "a,c,b>b"},
      {"last tab by Alt+9", {"surface9"}, "", 0, "focus:p1 tab:p1/c", "a,b,c>c"},
      {"tab beyond the list", {"surface5"}, "", 0, "", "a,b,c>b"},
      {"close the active tab", {"closeSurface"}, "", 0, "close:p1/b", "a,b,c>b"},
      {"close in the documents view closes the document", {"closeSurface"}, "documents", 0, "closeDoc", "a,b,c>b"},
      {"cycle panes", {"cyclePaneNext"}, "", 0, "focus:p2", "a,b,c>b"},
      {"cycle panes wraps back", {"cyclePaneNext", "cyclePanePrev"}, "", 0, "focus:p2 focus:p1", "a,b,c>b"},
      {"zoom", {"zoomPane"}, "", 0, "zoom:p1", "a,b,c>b"},
      {"new terminal falls back to a tab", {"newTerminal"}, "", 0, "newTab:p1", "a,b,c>b"},
      {"Ctrl+9 picks the last of twelve", {"workspace9"}, "", 11, "ws:x11", "a,b,c>b"},
      {"Ctrl+5 with three does nothing", {"workspace5"}, "", 2, "", "a,b,c>b"},
      {"Ctrl+2 picks the second", {"workspace2"}, "", 2, "ws:x1", "a,b,c>b"},
      {"previous workspace wraps", {"prevWorkspace"}, "", 2, "ws:x2", "a,b,c>b"},
      {"unknown action", {"workspaceX", "bogus"}, "", 2, "", "a,b,c>b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Workspaces[0] is always "w", the active one; the extras follow it in order.
    auto s = NewState();
    s->Workspaces.push_back(TwoPaneWorkspace());
    for (int i = 1; i <= c.extra_workspaces; ++i)
      s->Workspaces.push_back(model::testing::NamedWorkspace("x" + std::to_string(i)));
    s->ActiveWorkspaceID = "w";
    s->Selection = c.selection;
    Recorder rec;
    Callbacks cb = rec.Cb();
    for (const auto& a : c.actions) RunShortcut(*s, a, cb);
    EXPECT_EQ(Joined(rec.calls), c.want_calls);
    // p1 is read from the state after the actions, so reorders done without a callback show up
    // here.
    const model::Pane& p1 = *s->Workspaces[0].RootSplit->First->Pane;
    std::string tabs;
    for (const auto& t : p1.Surfaces) tabs += (tabs.empty() ? "" : ",") + t.ID;
    EXPECT_EQ(tabs + ">" + p1.ActiveSurfaceID, c.want_tabs);
  }
}

// The callbacks are empty, yet state still changes: zoom toggles ZoomedPaneID on and off, and the
// palette opens in "commands" mode.
TEST(RunShortcutTest, ZoomTwiceClearsAndSingleOpensPalette) {
  auto s = NewState();
  s->Workspaces.push_back(TwoPaneWorkspace());
  s->ActiveWorkspaceID = "w";
  RunShortcut(*s, "zoomPane", {});
  EXPECT_EQ(s->Workspaces[0].ZoomedPaneID, "p1");
  RunShortcut(*s, "zoomPane", {});
  EXPECT_EQ(s->Workspaces[0].ZoomedPaneID, "");
  RunShortcut(*s, "commandPalette", {});
  EXPECT_TRUE(s->CommandPaletteOpen);
  EXPECT_EQ(s->CommandPaletteMode, "commands");
}

// No ActiveWorkspaceID is set, so none of these pane or tab actions reaches a callback.
TEST(RunShortcutTest, NothingWithoutAnActiveWorkspace) {
  auto s = NewState();
  s->Workspaces.push_back(TwoPaneWorkspace());
  Recorder rec;
  for (const char* a : {"splitHorizontal", "nextTab", "closeSurface", "cyclePaneNext", "surface1"}) {
    RunShortcut(*s, a, rec.Cb());
  }
  EXPECT_TRUE(rec.calls.empty());
}

// The full path, from key event through registration and runner to dispatch: Ctrl+D ends as a
// horizontal split of the focused pane p1.
TEST_F(ShortcutKeysTest, PressedChordRunsTheDispatch) {
  auto s = NewState();
  s->Workspaces.push_back(TwoPaneWorkspace());
  s->ActiveWorkspaceID = "w";
  Recorder rec;
  Callbacks cb = rec.Cb();
  Frame([&] { RegisterShortcuts(ui_.get(), s.get(), [&](const std::string& a) { RunShortcut(*s, a, cb); }); },
        {KeyDown(Key::kD, kCtrl)});
  EXPECT_EQ(Joined(rec.calls), "split:p1:horizontal");
}

// With a null Ui, registration returns without ever calling the runner.
TEST(ShortcutsTest, NothingRegistersWithoutAContext) {
  State s;
  int ran = 0;
  RegisterShortcuts(nullptr, &s, [&](const std::string&) { ++ran; });
  EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace kolu::ui::shell
