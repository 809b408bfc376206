/*
 * Drives the whole chat pane headlessly through the kit test fixture and checks its header, tab
 * strip, plug-in tabs, find bar, empty transcript and error banner, as well as the pure text
 * helpers behind badges, live status and banners. PaneTest keeps one PaneState and one Callbacks
 * record across frames, so each Draw re-runs Pane against the same state. A test can then read
 * back both the state the pane wrote and the hooks it called. Click takes the key's centre from
 * frames already drawn, hovers in one frame, presses and releases in the next, then draws once
 * more. Tests that null the callbacks check that the pane still updates its own state.
 */
#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "ui/agentchat/composer.h"
#include "ui/agentchat/header.h"
#include "ui/agentchat/pane.h"
#include "ui/agentchat/state.h"
#include "ui/agentchat/status.h"
#include "ui/kit/kit_test_fixture.h"

namespace kolu::ui::agentchat {
namespace {

using kit::testing::Down;
using kit::testing::KeyDown;
using kit::testing::MoveTo;
using kit::testing::TextIn;
using kit::testing::Up;

// Sets only ID and Title; every other tab field keeps its default, so tests that need Pinned or a
// status set it afterwards.
ConversationTab Tab(std::string id, std::string title) {
  ConversationTab t;
  t.ID = std::move(id);
  t.Title = std::move(title);
  return t;
}

class PaneTest : public kit::testing::KitTest {
 protected:
  // Two conversation tabs with c1 active in a 900-wide column, so every test starts from the wide
  // header layout unless it narrows ColumnWidth itself.
  void SetUp() override {
    KitTest::SetUp();
    RegisterTexts();
    i18n::SetLocale("en");
    size_ = {900, 700};
    s_.Tabs = {Tab("c1", "First"), Tab("c2", "Second")};
    s_.ActiveTabID = "c1";
    s_.ColumnWidth = 900;
  }

  kit::FrameOutput Draw(std::vector<kit::InputEvent> events = {}) {
    // With null_callbacks_ set, the pane gets a null Callbacks pointer rather than an empty
    // record, which is the case NullCallbacksStillToggleTheirOwnState covers.
    return Frame([&] { Pane(ui_.get(), &s_, null_callbacks_ ? nullptr : &cb_); }, std::move(events));
  }
  // Two empty frames, so layout from one frame is in place before the test queries or clicks an
  // element.
  void Settle() {
    Draw();
    Draw();
  }
  // The pointer moves in its own frame before the press, so the element is already hovered when
  // the button goes down; the trailing empty frame picks up state the click changed.
  void Click(std::string_view key, kit::MouseButton button = kit::MouseButton::kLeft) {
    ASSERT_TRUE(Has(key)) << key;
    kit::Vec2 c = CenterOf(key);
    Draw({MoveTo(c.x, c.y)});
    Draw({Down(c.x, c.y, 1, button), Up(c.x, c.y, button)});
    Draw();
  }
  std::string LabelOf(std::string_view key) {
    const kit::AutomationEntry* e = ui_->FindAutomation(key);
    return e != nullptr ? e->label : "<none>";
  }

  PaneState s_;
  Callbacks cb_;
  bool null_callbacks_ = false;
};

// 539 is one below the fold: the narrow header keeps the strip, switcher, changes, overflow and
// close buttons but drops the six wide-only toggles, which the overflow menu then lists.
TEST_F(PaneTest, HeaderFoldsTogglesIntoTheOverflowBelow540) {
  const char* wide_only[] = {"header-statechart",  "header-fleet", "header-combo",
                             "header-checkpoints", "header-log",   "header-wide"};
  s_.ColumnWidth = 539;
  Settle();
  for (const char* key :
       {"chat-tab-strip", "header-switcher", "header-changes", "header-more", "header-close-column"}) {
    EXPECT_TRUE(Has(key)) << key;
  }
  for (const char* key : wide_only) EXPECT_FALSE(Has(key)) << key;
  Click("header-more");
  EXPECT_TRUE(s_.headerMore);
  EXPECT_TRUE(Has("header-more-external"));

  // At exactly 540 the wide layout returns, the overflow button goes away, and an overflow left
  // open is expected to be closed.
  s_.ColumnWidth = 540;
  Settle();
  EXPECT_FALSE(s_.headerMore) << "a wide header closes the overflow menu";
  EXPECT_FALSE(Has("header-more"));
  for (const char* key : wide_only) EXPECT_TRUE(Has(key)) << key;
}

// Three long titles in a 380-wide window would push the strip past the edge; the + button must
// still lie inside both the header and the window, with half a pixel of slack for rounding.
TEST_F(PaneTest, NewChatStaysInsideTheHeaderWithThreeLongTabsAndOpensATab) {
  size_ = {380, 700};
  s_.ColumnWidth = 380;
  s_.Tabs = {Tab("c1", "Refactor the session restore"), Tab("c2", "Explain the terminal parser"),
             Tab("c3", "Fix the flaky end-to-end case")};
  std::vector<std::string> opened;
  cb_.OnNewTab = [&](const ChatMode& mode) { opened.push_back(mode); };
  s_.Mode = "agent";
  Settle();
  const kit::Rect header = RectOf("chat-header");
  const kit::Rect plus = RectOf("header-new-tab");
  EXPECT_GT(plus.w, 0);
  EXPECT_GE(plus.x, header.x);
  EXPECT_LE(plus.x + plus.w, header.x + header.w + 0.5f) << "+ New chat scrolled out of the window";
  EXPECT_LE(plus.x + plus.w, 380.5f);
  Click("header-new-tab");
  // OnNewTab receives the pane's current Mode, here "agent", and the new tab's composer is
  // expected to hold focus.
  EXPECT_EQ(opened, std::vector<std::string>{"agent"});
  Settle();
  const kit::AutomationEntry* field = ui_->FindAutomation(kComposerInputKey);
  ASSERT_NE(field, nullptr);
  EXPECT_TRUE(field->focused) << "the new chat takes the keys in its composer";
}
// At 400 the header is narrow, so every drawer is reached through the overflow menu, and each pick
// must set its flag and close the menu.
TEST_F(PaneTest, OverflowEntriesFlipTheirDrawerCloseTheMenuAndAskForData) {
  s_.ColumnWidth = 400;
  int checkpoints = 0, targets = 0;
  cb_.OnListACPCheckpoints = [&] { ++checkpoints; };
  cb_.OnRefreshACPTargets = [&] { ++targets; };
  // Pairs each overflow entry key with a pointer to the PaneState flag it should flip, read back
  // through s_.*c.flag.
  struct Case {
    const char* key;
    bool PaneState::*flag;
  } cases[] = {{"header-more-checkpoints", &PaneState::ShowCheckpointsDrawer},
               {"header-more-fleet", &PaneState::ShowFleetDrawer},
               {"header-more-external", &PaneState::ShowExternalSessions},
               {"header-more-wide", &PaneState::WideExpanded}};
  for (const auto& c : cases) {
    Settle();
    Click("header-more");
    Click(c.key);
    EXPECT_TRUE(s_.*c.flag) << c.key;
    EXPECT_FALSE(s_.headerMore) << c.key;
  }
  // Across the four openings, the checkpoint list and the target refresh are each requested
  // exactly once.
  EXPECT_EQ(checkpoints, 1);
  EXPECT_EQ(targets, 1);
  // Closing the drawer again asks for nothing.
  Click("header-more");
  Click("header-more-checkpoints");
  EXPECT_FALSE(s_.ShowCheckpointsDrawer);
  EXPECT_EQ(checkpoints, 1);
}

// With OnSelectTab set, the pane leaves ActiveTabID to the hook; the hook records the value it
// saw, proving the pane had not changed it first. Picking a conversation also clears the active
// plug-in tab.
TEST_F(PaneTest, SelectingATabLeavesTheSwitchToTheHook) {
  std::vector<std::string> seen_active;
  cb_.OnSelectTab = [&](const std::string& id) {
    seen_active.push_back(s_.ActiveTabID);  // still the tab shown until now
    s_.ActiveTabID = id;
  };
  s_.ActivePluginTab = "codex";
  s_.OpenPluginTabs = {"codex"};
  Settle();
  Click("tab-title-c2");
  EXPECT_EQ(seen_active, std::vector<std::string>{"c1"});
  EXPECT_EQ(s_.ActiveTabID, "c2");
  EXPECT_TRUE(s_.ActivePluginTab.empty());

  // With the hook removed, the pane sets ActiveTabID itself.
  cb_.OnSelectTab = nullptr;
  Click("tab-title-c1");
  EXPECT_EQ(s_.ActiveTabID, "c1") << "without the hook the pane switches itself";
}

// With two tabs, both close buttons show. A single tab that is hidden behind a plug-in tab, with
// the pointer parked at (890, 690) away from it, loses its button. Clearing the plug-in tab brings
// the button back.
TEST_F(PaneTest, CloseButtonShowsForTheActiveOrHoveredTabOrWhenThereAreSeveral) {
  Settle();
  EXPECT_TRUE(Has("tab-close-c1"));
  EXPECT_TRUE(Has("tab-close-c2"));
  s_.Tabs = {Tab("c1", "Only")};
  s_.OpenPluginTabs = {"codex"};
  s_.ActivePluginTab = "codex";
  // A direct Frame applies the state change and the far-away pointer in the same frame.
  Frame([&] { Pane(ui_.get(), &s_, &cb_); }, {MoveTo(890, 690)});
  Draw();
  EXPECT_FALSE(Has("tab-close-c1")) << "one inactive, unhovered tab";
  s_.ActivePluginTab.clear();
  Settle();
  EXPECT_TRUE(Has("tab-close-c1"));
}

// A close button only opens a confirmation keyed by the tab ID. With only OnCloseTab set,
// confirming closes the tab; once OnDeleteTab is set, confirming deletes it and OnCloseTab is not
// called again.
TEST_F(PaneTest, DeletingGoesThroughTheConfirmationAndFallsBackToClose) {
  std::vector<std::string> deleted, closed;
  cb_.OnCloseTab = [&](const std::string& id) { closed.push_back(id); };
  Settle();
  Click("tab-close-c2");
  EXPECT_TRUE(s_.confirmDelete);
  EXPECT_EQ(s_.confirmDeleteID, "c2");
  EXPECT_TRUE(closed.empty()) << "nothing is deleted before the user confirms";
  Click("confirm-delete-confirm");
  EXPECT_EQ(closed, std::vector<std::string>{"c2"});
  EXPECT_FALSE(s_.confirmDelete);

  cb_.OnDeleteTab = [&](const std::string& id) { deleted.push_back(id); };
  Click("tab-close-c1");
  Click("confirm-delete-cancel");
  EXPECT_TRUE(deleted.empty());
  Click("tab-close-c1");
  Click("confirm-delete-confirm");
  EXPECT_EQ(deleted, std::vector<std::string>{"c1"});
  EXPECT_EQ(closed.size(), 1u) << "OnDeleteTab wins over OnCloseTab";
}

// The pane updates the state before calling the hooks: OnPinTab already sees Pinned cleared, and
// saving a rename writes the title into the tab and clears RenameID.
TEST_F(PaneTest, TabMenuPinsAndRenamesThroughTheStateFirst) {
  s_.Tabs[0].Pinned = true;
  std::vector<std::pair<std::string, bool>> pins;
  cb_.OnPinTab = [&](const std::string& id) { pins.emplace_back(id, s_.Tabs[0].Pinned); };
  std::vector<std::pair<std::string, std::string>> renames;
  cb_.OnRenameTab = [&](const std::string& id, const std::string& t) { renames.emplace_back(id, t); };
  Settle();
  // A right click opens the tab menu, and a pinned tab offers "Unpin".
  Click("tab-title-c1", kit::MouseButton::kRight);
  ASSERT_TRUE(s_.tabMenuOpen);
  EXPECT_EQ(LabelOf("tab-menu-pin"), "Unpin");
  Click("tab-menu-pin");
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_EQ(pins[0], std::make_pair(std::string("c1"), false)) << "Pinned is cleared before the hook runs";

  Click("tab-title-c1", kit::MouseButton::kRight);
  Click("tab-menu-rename");
  EXPECT_EQ(s_.RenameID, "c1");
  EXPECT_EQ(s_.RenameDraft, "First");
  s_.RenameDraft.clear();  // an empty title is committed as it is
  Settle();
  Click("rename-save");
  ASSERT_EQ(renames.size(), 1u);
  EXPECT_EQ(renames[0], std::make_pair(std::string("c1"), std::string()));
  EXPECT_EQ(s_.Tabs[0].Title, "");
  EXPECT_TRUE(s_.RenameID.empty());
  EXPECT_FALSE(Has("rename-row"));

  // Enter in the field commits the typed text.
  s_.RenameID = "c2";
  // Setting RenameID and RenameDraft directly opens the rename row without the menu; the typed
  // "ond" is appended to the draft "Sec".
  s_.RenameDraft = "Sec";
  Settle();
  Click("rename-input");
  Draw({TextIn("ond")});
  Draw({KeyDown(kit::Key::kEnter)});
  Draw();
  ASSERT_EQ(renames.size(), 2u);
  EXPECT_EQ(renames[1], std::make_pair(std::string("c2"), std::string("Second")));
}

// Switcher rows carry "switch:<id>" labels. Picking a row closes the list and calls OnSelectTab,
// which here only records, so c1 stays active.
TEST_F(PaneTest, SwitcherRowsSelectAndCloseTheList) {
  std::vector<std::string> selected;
  cb_.OnSelectTab = [&](const std::string& id) { selected.push_back(id); };
  Settle();
  Click("header-switcher");
  ASSERT_TRUE(s_.ShowSwitcher);
  EXPECT_EQ(LabelOf("switch-c2"), "switch:c2");
  Click("switch-c2");
  EXPECT_FALSE(s_.ShowSwitcher);
  EXPECT_EQ(selected, std::vector<std::string>{"c2"});
  EXPECT_EQ(s_.ActiveTabID, "c1") << "the hook decides";

  // The launcher opens a plug-in tab and closes the switcher.
  std::vector<std::string> opened;
  cb_.OnOpenPluginTab = [&](const std::string& kind) { opened.push_back(kind); };
  Click("header-switcher");
  // The launcher sets ActivePluginTab itself and also reports the kind to OnOpenPluginTab.
  Click("plugin-open-codex");
  EXPECT_FALSE(s_.ShowSwitcher);
  EXPECT_EQ(s_.ActivePluginTab, "codex");
  EXPECT_EQ(opened, std::vector<std::string>{"codex"});
}

// The duplicate "codex" draws one tab and "other", not a valid kind, draws none. While a plug-in
// tab is active the header stays but the empty transcript does not show.
TEST_F(PaneTest, PluginStripTabsAreDrawnOncePerValidKindAndReplaceTheChat) {
  s_.OpenPluginTabs = {"codex", "codex", "other"};
  s_.ActivePluginTab = "codex";
  Settle();
  EXPECT_TRUE(Has("plugin-tab-codex"));
  EXPECT_FALSE(Has("plugin-tab-other"));
  EXPECT_TRUE(Has("chat-header"));
  EXPECT_FALSE(Has("empty-timeline")) << "a plug-in tab hides the transcript";
  // The duplicate is dropped before the close button is clicked.
  s_.OpenPluginTabs = {"codex"};
  Settle();
  Click("plugin-tab-close-codex");
  EXPECT_TRUE(s_.ActivePluginTab.empty());
  EXPECT_TRUE(Has("empty-timeline"));
}

// With no Callbacks at all, drawing is expected to turn an empty Mode into "agent", and the header
// toggles and tab titles still change their own state.
TEST_F(PaneTest, NullCallbacksStillToggleTheirOwnState) {
  null_callbacks_ = true;
  s_.Mode.clear();
  Settle();
  EXPECT_EQ(s_.Mode, "agent");
  Click("header-wide");
  EXPECT_TRUE(s_.WideExpanded) << "without OnToggleWide the pane flips the preset";
  Click("header-changes");
  EXPECT_TRUE(s_.ShowChanges);
  Click("header-fleet");
  EXPECT_TRUE(s_.ShowFleetDrawer);
  Click("tab-title-c2");
  EXPECT_EQ(s_.ActiveTabID, "c2");
}

// A null state draws no pane, and a null Ui returns before touching the state, so toolExpanded
// stays null.
TEST_F(PaneTest, NullStateOrUiDrawsNothing) {
  Frame([&] { Pane(ui_.get(), nullptr, &cb_); });
  EXPECT_FALSE(Has("agentchat-pane"));
  Pane(nullptr, &s_, &cb_);
  EXPECT_EQ(s_.toolExpanded, nullptr);
}

// Ctrl+F opens the find bar and Meta+F toggles it closed; closing also resets the query, the
// current match and the match count to empty and zero.
TEST_F(PaneTest, CtrlFTogglesTheFindBarAndClosingClearsTheSearch) {
  Settle();
  Draw({KeyDown(kit::Key::kF, kit::kCtrl)});
  EXPECT_TRUE(s_.ShowFindBar);
  s_.FindQuery = "needle";
  s_.FindCurrent = 2;
  s_.FindMatchCount = 5;
  Draw({KeyDown(kit::Key::kF, kit::kMeta)});
  EXPECT_FALSE(s_.ShowFindBar);
  EXPECT_EQ(s_.FindQuery, "");
  EXPECT_EQ(s_.FindCurrent, 0);
  EXPECT_EQ(s_.FindMatchCount, 0);
}

// The empty transcript shows a guest card whose sign-in button calls OnOpenAccount. Once the
// account is signed in and there is no status line, the card and its button go away.
TEST_F(PaneTest, EmptyTranscriptAccountCardAndErrorBanner) {
  int account = 0;
  cb_.OnOpenAccount = [&] { ++account; };
  s_.WorkspaceTitle = "  kolu  ";
  s_.WorkspaceSubtitle = "kolu";
  Settle();
  ASSERT_TRUE(Has("empty-timeline"));
  Click("guest-sign-in");
  EXPECT_EQ(account, 1);
  s_.AccountSignedIn = true;
  Settle();
  EXPECT_FALSE(Has("guest-card")) << "signed in without a status line: no card";
  EXPECT_FALSE(Has("guest-sign-in"));

  std::vector<std::string> retried;
  cb_.OnRetry = [&](const std::string& id) { retried.push_back(id); };
  // The banner is drawn on its own with a theme from Paint; a whitespace-only error is labelled
  // with the Retry text.
  Frame([&] {
    const theme::Resolved r = Paint(ui_.get(), &s_);
    RenderErrorBanner(ui_.get(), cb_, r, "m7", "   ");
  });
  EXPECT_EQ(LabelOf("error-banner-m7"), "Retry") << "a blank error shows the Retry text";
  kit::Vec2 c = CenterOf("retry:m7");
  // The first frame hovers the retry button and the second presses and releases it; exactly one
  // OnRetry carrying the message ID "m7" is expected.
  for (auto events :
       {std::vector<kit::InputEvent>{MoveTo(c.x, c.y)}, std::vector<kit::InputEvent>{Down(c.x, c.y), Up(c.x, c.y)}}) {
    Frame([&] { RenderErrorBanner(ui_.get(), cb_, Paint(ui_.get(), &s_), "m7", "boom"); }, events);
  }
  EXPECT_EQ(retried, std::vector<std::string>{"m7"});
}

// ChangesLabel caps the badge, so 150 pending changes show as "99+". FleetLabel counts running
// workers regardless of case: "Running" and "running" make 2, and "failed" is not counted.
TEST(HeaderTexts, BadgesStatusesAndTimes) {
  RegisterTexts();
  i18n::SetLocale("en");
  PaneState s;
  EXPECT_EQ(ChangesLabel(s), "Changes");
  s.PendingChanges.resize(150);
  EXPECT_EQ(ChangesLabel(s), "Changes 99+");
  for (const char* st : {"Running", "running", "failed"}) {
    MultiACPWorkerItem w;
    w.Status = st;
    s.FleetWorkers.push_back(w);
  }
  EXPECT_EQ(FleetLabel(s), "Fleet 2");

  // Known statuses normalise to one capitalised word, so "Completed" and "complete" both become
  // "Complete"; unknown ones such as "waiting" pass through unchanged.
  struct {
    const char* in;
    const char* want;
  } statuses[] = {{"Completed", "Complete"},      {"complete", "Complete"}, {"RUNNING", "Running"},
                  {"interrupted", "Interrupted"}, {"waiting", "waiting"},   {"Waiting", "Waiting"}};
  for (auto c : statuses) EXPECT_EQ(TabStatusLabel(c.in), c.want) << c.in;

  // The zero time shows a dash, and any other time is formatted to the width of "01-01 00:00".
  EXPECT_EQ(SwitcherTime(base::kZeroTime), "—");
  EXPECT_EQ(SwitcherTime(base::Time{}).size(), std::string("01-01 00:00").size());
}

// The pill joins liveness, phase, active tools, TTFB and elapsed time with " · " and leaves out
// empty parts. Stalled liveness, an idle phase with no liveness, and waiting_permission all mark a
// warning; tools alone read as Active.
TEST(LiveStatus, PillTextFollowsLivenessPhaseToolsAndTimes) {
  RegisterTexts();
  i18n::SetLocale("en");
  struct Case {
    std::string liveness, phase;
    std::vector<std::string> tools;
    int64_t ttfb, elapsed;
    std::string want;
    bool warning;
  } cases[] = {
      {"active",
       "execute",
       {"read_file", "grep"},
       850,
       12345,
       "Active · execute · read_file, grep · TTFB 850ms · 12.3s",
       false},
      {"Stalled", "stalled", {}, 0, 0, "Stalled", true},
      {"", "idle", {}, 0, 0, "Stalled", true},
      {"waiting_permission", "", {}, 0, 1000, "Waiting for permission · 1.0s", true},
      {"", "", {"bash"}, 0, 0, "Active · bash", false},
  };
  for (const auto& c : cases) {
    PaneState s;
    s.LiveLiveness = c.liveness;
    s.LivePhase = c.phase;
    s.LiveActiveTools = c.tools;
    s.LiveTTFBMs = c.ttfb;
    s.LiveElapsedMs = c.elapsed;
    const LiveStatusText t = GetLiveStatusText(s);
    EXPECT_EQ(t.text, c.want) << c.liveness << "/" << c.phase;
    EXPECT_EQ(t.warning, c.warning) << c.liveness << "/" << c.phase;
  }
  PaneState s;
  s.LivePhase = "execute";
  // The pill shows only while a turn is streaming, even when a phase is set.
  EXPECT_FALSE(ShowsLiveStatus(s)) << "no pill without a running turn";
  s.IsStreaming = true;
  EXPECT_TRUE(ShowsLiveStatus(s));

  // Zero and negative durations give empty text. Under 1000 ms the text is whole milliseconds;
  // from 1000 ms on it is seconds with one decimal, so 1234 gives "1.2s" and 12345 gives "12.3s".
  struct {
    int64_t ms;
    const char* want;
  } durations[] = {{0, ""}, {-5, ""}, {250, "250ms"}, {999, "999ms"}, {1000, "1.0s"}, {1234, "1.2s"}};
  for (auto d : durations) EXPECT_EQ(FormatDurationMs(d.ms), d.want) << d.ms;
}

// Registers only the two texts it needs. A failed host lookup maps to the DNS text, while a
// refused connection and EOF map to the network text. Other messages are trimmed and kept,
// including one that only starts like a request, and whitespace alone gives an empty string.
TEST(ErrorBanner, RawTransportErrorsBecomePlainTexts) {
  i18n::Register(
      {{"agentchat.error.dns", {"DNS failed", "", "", ""}}, {"agentchat.error.network", {"Network down", "", "", ""}}});
  i18n::SetLocale("en");
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"Post \"https://api.example.com/v1\": dial tcp: lookup api.example.com: no such host", "DNS failed"},
      {"  dial tcp: 127.0.0.1:9: connect: connection refused ", "Network down"},
      {"GET \"http://x\": EOF", "Network down"},
      {"  model refused the request  ", "model refused the request"},
      {"posting \"http failed", "posting \"http failed"},
      {"   ", ""},
  };
  for (auto c : cases) EXPECT_EQ(SanitizeBannerError(c.in), c.want) << c.in;
}

// HoverPill keeps a non-empty resting fill even when hovered and held. Without one, held gives the
// selected colour, hovered gives the hover colour, and neither leaves the background empty.
TEST(Chrome, HoverPillAndLintLabels) {
  RegisterTexts();
  i18n::SetLocale("en");
  const theme::Resolved r = theme::Resolve(true, theme::PaletteByName("monochrome"));
  struct {
    kit::Color resting;
    bool hovered, held;
    kit::Color want;
  } cases[] = {
      {C(r.AccentFill), true, true, C(r.AccentFill)},  // an active button keeps its fill
      {{}, true, true, C(r.SidebarSelected)},
      {{}, true, false, C(r.SidebarHover)},
      {{}, false, false, {}},
  };
  for (auto c : cases) {
    kit::Style s;
    kit::Interaction st;
    st.hovered = c.hovered;
    st.held = c.held;
    HoverPill(s, st, c.resting, r);
    EXPECT_EQ(s.background, c.want);
  }
  // LintLabel describes a missing linter and returns empty for "Clean"; PaneWidth of a null state
  // falls back to 380.
  EXPECT_EQ(LintLabel("not-installed"), "Linter not installed");
  EXPECT_EQ(LintLabel("Clean"), "");
  EXPECT_EQ(PaneWidth(nullptr), 380);
}

}  // namespace
}  // namespace kolu::ui::agentchat
