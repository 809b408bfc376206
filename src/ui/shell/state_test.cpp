/*
 * Checks the shell view-state record through its free functions: Ensure turning a zero record into
 * defaults and normalising scope and policy, TextSize bounds, the width solver, the activity,
 * left-chrome, zen and palette toggles, the command MRU cap, split-ratio memory, the toast queue
 * and the confirm dialog. Each test builds its own State, so tests share no state. The
 * many-threads toast test is the only one that touches a record from more than one thread.
 */
#include "ui/shell/state.h"

#include <gtest/gtest.h>

#include <thread>

#include "ui/shell/callbacks.h"

namespace kolu::ui::shell {
namespace {

using namespace std::chrono_literals;

// A default-constructed State has zero widths and empty strings. Ensure alone must fill the
// default widths, the "tabs" selection, the palette mode, the sidebar config and a twelve-item
// activity order, and must trim and lowercase the host scope, so " Remote " becomes "remote".
TEST(ShellState, ZeroRecordBecomesUsableAfterEnsure) {
  State s;
  s.WorkspaceHostScope = " Remote ";
  Ensure(s);
  EXPECT_EQ(s.SidebarWidth, 272);
  EXPECT_EQ(s.DetailWidth, 368);
  EXPECT_EQ(s.AgentChatWidth, 380);
  EXPECT_EQ(s.Selection, "tabs");
  EXPECT_EQ(s.CommandPaletteMode, "workspace");
  EXPECT_EQ(s.AppVersion, "5.7.26");
  EXPECT_TRUE(s.WindowActive);
  EXPECT_EQ(s.SidebarCfg, config::Defaults().Sidebar);
  EXPECT_EQ(s.WorkspaceHostScope, "remote");
  ASSERT_TRUE(s.ActivityOrder.has_value());
  EXPECT_EQ(s.ActivityOrder->size(), 12u);
  EXPECT_EQ(s.ExtensionRailPolicy, "curated");
}

// Read from the cases: an unrecognised record scope ("lan") falls back to the config's scope
// lowercased, and an unrecognised config scope then yields "all". A recognised record scope wins
// over the config. The rail policy is trimmed and lowercased, and an empty policy becomes
// "curated".
TEST(ShellState, EnsureNormalisesScopeAndPolicy) {
  struct Case {
    std::string scope, cfg_scope, want_scope, policy, want_policy;
  };
  for (const Case& c : std::vector<Case>{
           {"lan", "LOCAL", "local", "ALL", "all"},
           {"lan", "nowhere", "all", "", "curated"},
           {"all", "remote", "all", " collapsed ", "collapsed"},
       }) {
    auto s = NewState();
    s->WorkspaceHostScope = c.scope;
    s->SidebarCfg.HostScope = c.cfg_scope;
    s->ExtensionRailPolicy = c.policy;
    Ensure(*s);
    EXPECT_EQ(s->WorkspaceHostScope, c.want_scope) << c.scope << "/" << c.cfg_scope;
    EXPECT_EQ(s->ExtensionRailPolicy, c.want_policy) << c.policy;
  }
}

// With a base size of 12, font 13 gives 12 and 26 gives 24. Results stay between 9 and 24. A zero
// or NaN font size, like a null record, leaves the base size unchanged.
TEST(ShellState, TextSizeFollowsFontSizeWithinBounds) {
  State s;
  struct Case {
    float font, want;
  };
  for (Case c : {Case{26, 24}, Case{6, 9}, Case{40, 24}, Case{13, 12}, Case{0, 12}, Case{NAN, 12}}) {
    s.UIFontSize = c.font;
    EXPECT_FLOAT_EQ(TextSize(&s, 12), c.want) << c.font;
  }
  EXPECT_FLOAT_EQ(TextSize(nullptr, 12), 12);
}

// The width solver: panels give way detail first, then agent chat; rail and sidebar never.
TEST(ShellState, PrepareChromeFitsPanels) {
  // Each row gives a window width, whether the detail pane is opened through SelectActivity, the
  // three starting widths and the widths PrepareChrome must leave.
  struct Case {
    const char* name;
    float window;
    bool detail;
    bool chat;
    float sidebar, detail_w, chat_w;
    float want_sidebar, want_detail, want_chat;
  };
  // At 1600 wide the chat cap is 1600 × 0.68 = 1088, so a 2000 chat drops to 1088 and a 50 sidebar
  // rises to its 180 minimum. With window width 0 only the fixed bounds apply, so a 5000 chat
  // stops at 1120. At 1000 wide the detail drops to its 220 floor and the chat to 300.
  const Case cases[] = {
      {"detail shrinks to 220 and chat to the room left", 1000, true, true, 272, 368, 380, 272, 220, 300},
      {"narrow window caps the chat at 68%", 400, false, true, 272, 368, 380, 272, 368, 272},
      {"wide window keeps everything", 1920, true, true, 248, 264, 380, 248, 264, 380},
      {"sidebar clamped to its bounds", 1600, false, false, 900, 100, 100, 420, 220, 300},
      {"sidebar below minimum is raised", 1600, false, false, 50, 1000, 2000, 180, 640, 1088},
      {"no window width: only bounds apply", 0, true, true, 272, 368, 5000, 272, 368, 1120},
  };
  for (const Case& c : cases) {
    auto s = NewState();
    s->SidebarWidth = c.sidebar;
    s->DetailWidth = c.detail_w;
    s->AgentChatWidth = c.chat_w;
    s->AgentChatVisible = c.chat;
    // Selecting "files" both sets the selection and shows the detail pane, which is what makes
    // PrepareChrome count the detail width.
    if (c.detail) SelectActivity(*s, "files");
    PrepareChrome(*s, c.window);
    EXPECT_FLOAT_EQ(s->SidebarWidth, c.want_sidebar) << c.name;
    EXPECT_FLOAT_EQ(s->DetailWidth, c.want_detail) << c.name;
    EXPECT_FLOAT_EQ(s->AgentChatWidth, c.want_chat) << c.name;
  }
}

TEST(ShellState, ChromeUsedCountsOnlyShownPanels) {
  auto s = NewState();
  s->AgentChatVisible = true;
  EXPECT_FLOAT_EQ(ChromeUsed(*s, false), 48 + 272);
  EXPECT_FLOAT_EQ(ChromeUsed(*s, true), 48 + 272 + 380);
  s->DetailVisible = true;  // selection "tabs" does not use the detail pane
  EXPECT_FLOAT_EQ(ChromeUsed(*s, false), 48 + 272);
  s->Selection = "files";
  EXPECT_FLOAT_EQ(ChromeUsed(*s, false), 48 + 272 + 368);
  // Zen hides every panel, the rail included, so nothing is counted even with the chat included.
  EnterZen(s.get());
  EXPECT_FLOAT_EQ(ChromeUsed(*s, true), 0);
}

// Selecting the current detail item again closes the pane and falls back to "tabs", while
// LastDetailSelection remembers "files". "agentChat" only opens the chat, "workspaces" maps to the
// "appConnections" selection, and an unknown item changes nothing.
TEST(ShellState, SelectActivityOpensThenClosesTheDetailPane) {
  auto s = NewState();
  SelectActivity(*s, "files");
  EXPECT_TRUE(s->DetailVisible);
  EXPECT_EQ(s->Selection, "files");
  SelectActivity(*s, "files");
  EXPECT_FALSE(s->DetailVisible);
  EXPECT_EQ(s->Selection, "tabs");
  EXPECT_EQ(s->LastDetailSelection, "files");
  SelectActivity(*s, "agentChat");
  EXPECT_TRUE(s->AgentChatVisible);
  EXPECT_EQ(s->Selection, "tabs");
  SelectActivity(*s, "workspaces");
  EXPECT_EQ(s->Selection, "appConnections");
  SelectActivity(*s, "documents");
  EXPECT_EQ(s->Selection, "documents");
  EXPECT_TRUE(s->SidebarVisible);
  SelectActivity(*s, "nonsense");
  EXPECT_EQ(s->Selection, "documents");
}

// Hiding the left chrome records which of sidebar and detail were shown, and showing it again
// restores exactly that pair. When neither was shown, the toggle brings the sidebar back. A null
// record is accepted.
TEST(ShellState, ToggleLeftChromeRemembersWhatWasShown) {
  auto s = NewState();
  s->SidebarVisible = false;
  s->DetailVisible = true;
  ToggleLeftChrome(s.get());
  EXPECT_FALSE(s->SidebarVisible);
  EXPECT_FALSE(s->DetailVisible);
  ToggleLeftChrome(s.get());
  EXPECT_FALSE(s->SidebarVisible);
  EXPECT_TRUE(s->DetailVisible);

  auto fresh = NewState();
  fresh->SidebarVisible = false;
  ToggleLeftChrome(fresh.get());
  EXPECT_TRUE(fresh->SidebarVisible);
  ToggleLeftChrome(nullptr);
}

// EnterZen saves the visibility of the panels and ExitZen writes it back. The chat toggled and the
// rail hidden during zen therefore both return to their pre-zen values.
TEST(ShellState, ZenRestoresVisibilityFromBeforeZen) {
  auto s = NewState();
  s->AgentChatVisible = true;
  s->DetailVisible = true;
  EnterZen(s.get());
  EXPECT_TRUE(s->ZenMode);
  ToggleAgentChat(s.get());  // a change during zen is overwritten on exit
  s->ActivityBarVisible = false;
  ExitZen(s.get());
  EXPECT_FALSE(s->ZenMode);
  EXPECT_TRUE(s->AgentChatVisible);
  EXPECT_TRUE(s->ActivityBarVisible);
  EXPECT_TRUE(s->DetailVisible);
  EXPECT_TRUE(s->SidebarVisible);
}

// Reopening in the same mode keeps the typed query. An unknown mode is replaced by "workspace"
// and, being a different mode, clears the query.
TEST(ShellState, PaletteKeepsQueryOnlyWhenReopenedInTheSameMode) {
  auto s = NewState();
  OpenPalette(*s, "commands");
  s->CommandPaletteQuery = "spl";
  OpenPalette(*s, "commands");
  EXPECT_EQ(s->CommandPaletteQuery, "spl");
  OpenPalette(*s, "anything");
  EXPECT_EQ(s->CommandPaletteMode, "workspace");
  EXPECT_EQ(s->CommandPaletteQuery, "");
  ClosePalette(*s);
  EXPECT_FALSE(s->CommandPaletteOpen);
}

// Each record stamps the command with the next sequence number, so "cmd.256", the 257th record,
// holds 257. Once 256 entries are held, a new one pushes out the entry with the lowest stamp,
// "cmd.0".
TEST(ShellState, CommandMRUDropsTheOldestBeyond256) {
  auto s = NewState();
  for (int i = 0; i < 257; ++i) RecordCommandMRU(s.get(), "cmd." + std::to_string(i));
  RecordCommandMRU(s.get(), "  ");
  EXPECT_EQ(s->CommandMRU.size(), 256u);
  EXPECT_FALSE(s->CommandMRU.contains("cmd.0"));
  EXPECT_EQ(s->CommandMRU["cmd.256"], 257);
}

TEST(ShellState, SplitMemoryReportsDragsButNotTheFirstFrame) {
  auto s = NewState();
  model::SplitNode node;
  node.ID = "n1";
  node.Ratio = 0.95f;  // out of range: drawn at 50 %
  std::vector<float> reported;
  Callbacks cb;
  cb.OnSplitRatioChanged = [&](const std::string& ws, const std::string& split, float v) {
    EXPECT_EQ(ws, "w");
    EXPECT_EQ(split, "n1");
    reported.push_back(v);
  };
  auto pct = PercentPtr(*s, node);
  EXPECT_FLOAT_EQ(*pct, 50);
  NoteSplitRatio(s.get(), "w", "n1", pct, cb);
  EXPECT_TRUE(reported.empty());
  *pct = 50.1f;  // below the 0.002 threshold
  NoteSplitRatio(s.get(), "w", "n1", pct, cb);
  EXPECT_TRUE(reported.empty());
  *pct = 60;
  NoteSplitRatio(s.get(), "w", "n1", pct, cb);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_FLOAT_EQ(reported[0], 0.6f);
  // The model moving (Even Splits) updates the shared value without a report.
  node.Ratio = 0.3f;
  // When the model's ratio moves, PercentPtr returns the same shared float rewritten to 30. The
  // next NoteSplitRatio treats 30 as already seen, so it makes no report.
  EXPECT_EQ(PercentPtr(*s, node), pct);
  EXPECT_FLOAT_EQ(*pct, 30);
  NoteSplitRatio(s.get(), "w", "n1", pct, cb);
  EXPECT_EQ(reported.size(), 1u);
  // Pruning with no live split ids empties both the percentage map and the seen-ratio map.
  PruneSplitState(s.get(), {});
  EXPECT_TRUE(s->splitPct.empty());
  EXPECT_TRUE(s->splitSeen->empty());
}

// Only kMaxToasts (4) toasts are kept. Ids count up from "toast-1", so after five pushes the first
// is dropped and the rest stay oldest first.
TEST(ShellToasts, KeepsTheFourNewestInOrder) {
  auto s = NewState();
  for (int i = 1; i <= 5; ++i) PushToast(s.get(), "info", "t" + std::to_string(i), "");
  auto shown = VisibleToasts(*s, WallClock::now());
  ASSERT_EQ(shown.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(shown[i].ID, "toast-" + std::to_string(i + 2));
    EXPECT_EQ(shown[i].Title, "t" + std::to_string(i + 2));
  }
}

// Kinds are trimmed and lowercased, and anything outside the known set, such as "danger" or empty,
// becomes "info". A zero or negative lifetime takes the 3.5 s default, so both expiries lie
// between the clock readings around the pushes plus 3500 ms.
TEST(ShellToasts, KindsAndLifetimes) {
  EXPECT_EQ(NormalizeToastKind(" Warning "), "warning");
  EXPECT_EQ(NormalizeToastKind("danger"), "info");
  EXPECT_EQ(NormalizeToastKind(""), "info");
  auto s = NewState();
  auto before = WallClock::now();
  PushActionToast(s.get(), "error", "a", "", "", 0ns, nullptr);
  PushActionToast(s.get(), "error", "b", "", "", -5s, nullptr);
  PushActionToast(s.get(), "error", "c", "", "", 10s, nullptr);
  auto after = WallClock::now();
  auto t = VisibleToasts(*s, before);
  ASSERT_EQ(t.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_GE(t[i].ExpiresAt, before + 3500ms);
    EXPECT_LE(t[i].ExpiresAt, after + 3500ms);
  }
  EXPECT_GE(t[2].ExpiresAt, before + 10s);
  // At its expiry time a toast is gone; the 10 s one stays.
  auto later = VisibleToasts(*s, after + 3500ms);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].Title, "c");
  // Dismissing removes only a toast with a matching id; unknown and empty ids leave the list as it
  // is, and a push to a null record returns without effect.
  DismissToast(s.get(), "toast-3");
  DismissToast(s.get(), "toast-99");
  DismissToast(s.get(), "");
  EXPECT_TRUE(VisibleToasts(*s, before).empty());
  PushToast(nullptr, "info", "x", "");
}

// Eight threads push 50 toasts each while reading the visible list. toastSeq must reach exactly
// 400, the list stays capped at 4, and some reader must have seen the last id, "toast-400".
TEST(ShellToasts, PushFromManyThreadsGivesUniqueIDs) {
  auto s = NewState();
  std::vector<std::thread> threads;
  std::mutex seen_mu;
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        PushToast(s.get(), "info", "x", "");
        auto v = VisibleToasts(*s, WallClock::now());
        std::lock_guard lock(seen_mu);
        for (const auto& t : v) seen.insert(t.ID);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(s->toastSeq, 400u);
  EXPECT_LE(VisibleToasts(*s, WallClock::now()).size(), 4u);
  EXPECT_TRUE(seen.contains("toast-400"));
}

// A second ShowConfirm replaces the first, whose result function is then never called. Answer -1
// keeps the dialog open. Answer 2 closes it and clears the buttons before calling the result
// function, which therefore sees Open false.
TEST(ShellConfirm, AnswerClosesBeforeReportingAndReplacedDialogStaysSilent) {
  auto s = NewState();
  int first_calls = 0;
  ShowConfirm(*s, "a", "", {"x"}, [&](int) { ++first_calls; });
  std::vector<int> got;
  ShowConfirm(*s, "b", "m", {"Don't Save", "Cancel", "Save"}, [&](int v) {
    EXPECT_FALSE(s->Confirm.Open);
    got.push_back(v);
  });
  AnswerConfirm(*s, -1);
  EXPECT_TRUE(s->Confirm.Open);
  AnswerConfirm(*s, 2);
  EXPECT_EQ(got, std::vector<int>{2});
  EXPECT_EQ(first_calls, 0);
  EXPECT_TRUE(s->Confirm.Buttons.empty());
  // The result function may open the next dialog.
  ShowConfirm(*s, "c", "", {"ok"}, [&](int) { ShowConfirm(*s, "d", "", {"ok"}, nullptr); });
  // Because the dialog closes before its result function runs, a result function that opens
  // another dialog leaves that new one open, titled "d".
  AnswerConfirm(*s, -2);
  EXPECT_TRUE(s->Confirm.Open);
  EXPECT_EQ(s->Confirm.Title, "d");
  AnswerConfirm(*s, 0);
  EXPECT_FALSE(s->Confirm.Open);
}

}  // namespace
}  // namespace kolu::ui::shell
