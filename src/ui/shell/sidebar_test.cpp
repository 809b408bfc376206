// The sidebar, the rail's customisation and the quota cluster, drawn headless through the
// toolkit's automation registry.
#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "ui/kit/kit_test_fixture.h"
#include "ui/shell/quota.h"
#include "ui/shell/rail.h"
#include "ui/shell/sidebar.h"
#include "ui/shell/strings.h"
#include "ui/shell/workbench.h"

namespace kolu::ui::shell {
namespace {

using kit::testing::Down;
using kit::testing::KeyDown;
using kit::testing::MoveTo;
using kit::testing::TextIn;
using kit::testing::Up;

// Builds a workspace whose title and root path come from the id, so "a" gets "Title a" and
// "/home/u/a". HostLabel is set only when a host is given, so a call without a host leaves both
// host fields empty.
model::Workspace Ws(std::string id, std::string host = "") {
  model::Workspace w;
  w.ID = id;
  w.Title = "Title " + id;
  w.RootPath = "/home/u/" + id;
  w.HostID = std::move(host);
  if (!w.HostID.empty()) w.HostLabel = "label-" + w.HostID;
  return w;
}

// Builds a session whose SurfaceID is "surf-" plus the id. The session-click test expects this
// value in the focus callback.
model::ActiveSession Sess(std::string id, std::string kind, std::string status) {
  model::ActiveSession s;
  s.ID = id;
  s.Kind = std::move(kind);
  s.Status = std::move(status);
  s.Title = "title " + id;
  s.SurfaceID = "surf-" + id;
  return s;
}

// Each test drives the real Render through the kit test harness and inspects the automation
// entries of the last frame. It checks them by key, label, value, focus and enabled state.
class SidebarTest : public kit::testing::KitTest {
 protected:
  // The shell texts are registered and the locale is set to English so that label assertions can
  // compare against literal English strings. The window starts at 1440×900 with the agent chat
  // hidden.
  void SetUp() override {
    KitTest::SetUp();
    RegisterShellTexts();
    i18n::SetLocale("en");
    size_ = {1440, 900};
    state_ = NewState();
    state_->AgentChatVisible = false;
  }

  // Draws one frame of the whole shell from state_ and callbacks_, applying the given input events
  // in that frame. size_ is read when the frame is drawn, so a test can change it just before the
  // next call. The time is the fixed wall_, so every frame of a test sees the same clock.
  kit::FrameOutput Draw(std::vector<kit::InputEvent> events = {}) {
    return Frame(
        [&] {
          shell::Frame f;
          f.ui = ui_.get();
          f.width = size_.x;
          f.now = wall_;
          Render(&f, state_.get(), callbacks_);
        },
        std::move(events));
  }
  // Frames until the kit asks for no other at once (the window draws those too: the list's rows
  // take their measured heights), and one more: interaction follows the rectangles of the
  // previous frame.
  void Settle() {
    // The loop stops after eight frames even if the kit keeps asking for another, so a frame that
    // always requests a redraw cannot hang the test.
    for (int i = 0; i < 8 && Draw().redraw_now; ++i) {
    }
    Draw();
  }
  // The pointer moves in its own frame first, so the press lands on a rectangle that is already
  // hovered. Press and release then share one frame, with clicks as the click count, so passing 2
  // reports a double click. Settle afterwards lets any opened popover, field or reordered row
  // reach its final layout.
  void Click(std::string_view key, int clicks = 1) {
    kit::Vec2 c = CenterOf(key);
    Draw({MoveTo(c.x, c.y)});
    Draw({Down(c.x, c.y, clicks), Up(c.x, c.y)});
    Settle();
  }
  // Move, right press and release all go in one frame. Then a single plain frame is drawn so the
  // context menu exists and has rectangles before the next Click targets one of its entries.
  void RightClick(std::string_view key) {
    kit::Vec2 c = CenterOf(key);
    Draw({MoveTo(c.x, c.y), Down(c.x, c.y, 1, kit::MouseButton::kRight), Up(c.x, c.y, kit::MouseButton::kRight)});
    Draw();
  }
  std::string LabelOf(std::string_view key) {
    const kit::AutomationEntry* e = ui_->FindAutomation(key);
    return e != nullptr ? e->label : "<none>";
  }

  std::unique_ptr<State> state_;
  Callbacks callbacks_;
  WallClock::time_point wall_ = WallClock::now();
};

// repo carries branch and dirty count, bell needs attention and has one session, and plain is an
// ordinary workspace with two sessions of different kinds.
TEST_F(SidebarTest, RowShowsBranchDirtyAttentionAndSessions) {
  model::Workspace repo = Ws("repo");
  repo.GitBranch = "main";
  repo.GitDirtyCount = 3;
  model::Workspace bell = Ws("bell");
  bell.NeedsAttention = true;
  bell.ActiveSessions = {Sess("t1", "cli", "idle")};
  model::Workspace plain = Ws("plain");
  plain.ActiveSessions = {Sess("t2", "cli", "idle"), Sess("t3", "chat", "idle")};
  state_->Workspaces = {repo, bell, plain};
  Settle();
  EXPECT_EQ(LabelOf("ws-branch-repo"), "main");
  // The dirty count is drawn as a dot followed by the number.
  EXPECT_EQ(LabelOf("ws-dirty-repo"), "●3");
  EXPECT_TRUE(Has("ws-attention-bell"));
  EXPECT_FALSE(Has("ws-attention-repo"));
  // Needs You lists its sessions; an idle inactive workspace only counts them.
  EXPECT_TRUE(Has("sess-bell-t1"));
  EXPECT_FALSE(Has("sess-plain-t2"));
  // The summary counts sessions by kind: one cli session and one chat session give "1 CLI · 1
  // Chat".
  EXPECT_EQ(LabelOf("ws-summary-plain"), "1 CLI · 1 Chat");
  // Section headers show because one workspace needs the user.
  EXPECT_EQ(LabelOf("sec-local-needsYou"), "Needs You");
  EXPECT_FALSE(Has("host-local"));  // one host: no host header

  // A narrow sidebar never lists sessions.
  state_->SidebarWidth = 200;
  Settle();
  EXPECT_FALSE(Has("sess-bell-t1"));
  EXPECT_TRUE(Has("ws-summary-bell"));
}

// Clicking a session row in a workspace that is not active must switch workspaces before focusing
// the session's surface.
TEST_F(SidebarTest, ClickingASessionSelectsAndFocusesIt) {
  model::Workspace a = Ws("a"), b = Ws("b");
  b.ActiveSessions = {Sess("t1", "cli", "running")};
  state_->Workspaces = {a, b};
  state_->ActiveWorkspaceID = "a";
  std::vector<std::string> calls;
  callbacks_.OnSelectWorkspace = [&](const std::string& id) { calls.push_back("select " + id); };
  callbacks_.OnFocusSession = [&](const std::string& id, const model::ActiveSession& s) {
    calls.push_back("focus " + id + " " + s.SurfaceID);
  };
  Settle();
  Click("sess-b-t1");
  // The order matters: the select is reported before the focus.
  EXPECT_EQ(calls, (std::vector<std::string>{"select b", "focus b surf-t1"}));
  // The callbacks only record calls, so the new active id is written by the sidebar itself.
  EXPECT_EQ(state_->ActiveWorkspaceID, "b");
}

// With seven sessions, s0 to s5 are listed and the seventh goes behind a "1 more" entry, which
// expands into a "Show less" entry.
TEST_F(SidebarTest, SessionListFoldsAfterSix) {
  model::Workspace a = Ws("a");
  for (int i = 0; i < 7; ++i) a.ActiveSessions.push_back(Sess("s" + std::to_string(i), "cli", "idle"));
  state_->Workspaces = {a};
  state_->ActiveWorkspaceID = "a";
  Settle();
  EXPECT_TRUE(Has("sess-a-s5"));
  EXPECT_FALSE(Has("sess-a-s6"));
  EXPECT_EQ(LabelOf("more-sess-a"), "1 more");
  Click("more-sess-a");
  EXPECT_TRUE(Has("sess-a-s6"));
  EXPECT_EQ(LabelOf("less-sess-a"), "Show less");
}

// The rename field is driven through real clicks and keys, and also through StartWorkspaceRename
// and RenameKey directly.
TEST_F(SidebarTest, RenameByDoubleClickCommitsOnEnterAndCancelsOnEscape) {
  state_->Workspaces = {Ws("a")};
  std::vector<std::string> renamed;
  int restored = 0;
  callbacks_.OnRenameWorkspace = [&](const std::string& id, const std::string& t) { renamed.push_back(id + "=" + t); };
  callbacks_.OnRestoreFocus = [&] { ++restored; };
  Settle();
  Click("ws-btn-a", 2);
  ASSERT_EQ(state_->RenamingWorkspaceID, "a");
  // One more frame is needed so the opened field exists in the automation registry with its focus.
  Draw();
  const kit::AutomationEntry* field = ui_->FindAutomation("ws-rename-a");
  ASSERT_NE(field, nullptr);
  EXPECT_TRUE(field->focused);
  EXPECT_EQ(field->value, "Title a");
  // Typing replaces the selected title; blanks around the new name are dropped.
  Draw({TextIn("  New name  ")});
  Draw({KeyDown(kit::Key::kEnter)});
  EXPECT_EQ(renamed, (std::vector<std::string>{"a=New name"}));
  EXPECT_TRUE(state_->RenamingWorkspaceID.empty());
  EXPECT_EQ(restored, 1);

  // Opens the rename directly, without a double click, to check the Escape path.
  StartWorkspaceRename(*state_, state_->Workspaces[0]);
  Draw();
  Draw({TextIn("other")});
  // Escape drops the draft without calling the rename callback, but focus is still restored, so
  // each way out of the field restores it once.
  Draw({KeyDown(kit::Key::kEscape)});
  EXPECT_EQ(renamed.size(), 1u);
  EXPECT_TRUE(state_->RenamingWorkspaceID.empty());
  EXPECT_EQ(restored, 2);

  // A real double click (two presses, the second counted as the second click) opens it again.
  for (int round = 0; round < 2; ++round) {
    Draw();  // the rectangles of the closed field
    kit::Vec2 c = CenterOf("ws-btn-a");
    Draw({MoveTo(c.x, c.y)});
    Draw({Down(c.x, c.y, 1), Up(c.x, c.y)});
    Draw({Down(c.x, c.y, 2), Up(c.x, c.y)});
    Draw();
    ASSERT_EQ(state_->RenamingWorkspaceID, "a") << round;
    Draw({TextIn("R" + std::to_string(round))});
    Draw({KeyDown(kit::Key::kEnter)});
    Draw();
    EXPECT_EQ(renamed.back(), "a=R" + std::to_string(round));
    // The rename callback only records the call, so the test writes the new title itself, as a
    // real owner would, before the next round.
    state_->Workspaces[0].Title = "R" + std::to_string(round);
    Draw();
  }

  // A blank name ends the rename without renaming.
  StartWorkspaceRename(*state_, state_->Workspaces[0]);
  state_->RenameDraft = "   ";
  size_t before = renamed.size();
  // RenameKey reports Enter as handled even though a blank draft renames nothing.
  EXPECT_TRUE(RenameKey(*state_, "a", kit::Key::kEnter, callbacks_));
  EXPECT_EQ(renamed.size(), before);
}

// MoveWorkspaceOrder swaps the workspace with its neighbour in the given direction and reports the
// whole new id order. A move past either end, or a move of an unknown id, changes nothing and
// reports nothing.
TEST_F(SidebarTest, MoveOrderAndThePopoverEntries) {
  state_->Workspaces = {Ws("a"), Ws("b"), Ws("c")};
  std::vector<std::string> reported;
  callbacks_.OnReorderWorkspaces = [&](const std::vector<std::string>& ids) { reported = ids; };
  MoveWorkspaceOrder(state_.get(), "b", +1, callbacks_);
  EXPECT_EQ(reported, (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ(state_->Workspaces[1].ID, "c");
  reported.clear();
  MoveWorkspaceOrder(state_.get(), "a", -1, callbacks_);  // beyond the top
  MoveWorkspaceOrder(state_.get(), "gone", +1, callbacks_);
  EXPECT_TRUE(reported.empty());

  // The first row offers no Move Up, the last no Move Down.
  state_->ActiveWorkspaceID = "a";
  // After the earlier move the order is a, c, b, so "a" is the first row and its popover offers
  // only Move Down. Choosing it gives c, a, b.
  Settle();
  Click("ws-more-a");
  EXPECT_TRUE(Has("ws-pop-down-a"));
  EXPECT_FALSE(Has("ws-pop-up-a"));
  Click("ws-pop-down-a");
  EXPECT_EQ(reported, (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_TRUE(state_->WorkspaceActionsID.empty());  // an entry closes the popover
}

// Each context-menu entry is reached through its own right click, because choosing an entry closes
// the menu.
TEST_F(SidebarTest, ContextMenuPinRevealAndClose) {
  model::Workspace a = Ws("a");
  model::Workspace b = Ws("b");
  // A root path of only blanks counts as no root.
  b.RootPath = "  ";
  state_->Workspaces = {a, b};
  std::vector<std::string> calls;
  callbacks_.OnPinWorkspace = [&](const std::string& id) { calls.push_back("pin " + id); };
  callbacks_.OnRevealWorkspace = [&](const std::string& id) { calls.push_back("reveal " + id); };
  callbacks_.OnCloseWorkspace = [&](const std::string& id) { calls.push_back("close " + id); };
  callbacks_.OnCopyWorkspacePath = [&](const std::string& p) { calls.push_back("copy " + p); };
  Settle();
  RightClick("ws-btn-a");
  ASSERT_TRUE(Has("ws-menu-pin-a"));
  Click("ws-menu-pin-a");
  RightClick("ws-btn-a");
  Click("ws-menu-copy-a");
  RightClick("ws-btn-a");
  Click("ws-menu-reveal-a");
  // Without a root, Copy Path and Reveal are offered disabled.
  RightClick("ws-btn-b");
  const kit::AutomationEntry* copy = ui_->FindAutomation("ws-menu-copy-b");
  ASSERT_NE(copy, nullptr);
  EXPECT_FALSE(copy->enabled);
  Click("ws-menu-close-b");
  // Copy Path passes the root path rather than the id; the other entries pass the workspace id.
  EXPECT_EQ(calls, (std::vector<std::string>{"pin a", "copy /home/u/a", "reveal a", "close b"}));
}

// Three workspaces on three hosts: local, "beta" with two sessions, and "alpha" labelled "Alpha"
// and offline.
TEST_F(SidebarTest, HostLanesAndCollapse) {
  model::Workspace l = Ws("l");
  model::Workspace r1 = Ws("r1", "beta");
  r1.HostLabel = "beta";
  r1.ActiveSessions = {Sess("x", "cli", "idle"), Sess("y", "cli", "idle")};
  model::Workspace r2 = Ws("r2", "alpha");
  r2.HostLabel = "Alpha";
  r2.HostOffline = true;
  state_->Workspaces = {r1, l, r2};
  // The plan puts the local lane first, then Alpha, then beta. It turns on host headers because
  // more than one host is present, and leaves section headers off because no workspace needs
  // attention.
  SidebarPlan p = PlanWorkspaceGroups(*state_, state_->Workspaces, base::Now());
  ASSERT_EQ(p.lanes.size(), 3u);
  EXPECT_TRUE(p.host_headers);
  EXPECT_FALSE(p.section_headers);
  EXPECT_EQ(p.lanes[0].label, "Local Linux");
  EXPECT_EQ(p.lanes[1].label, "Alpha");
  // HostOffline alone yields "disconnected". A HostStatus entry for the host takes over once the
  // lanes are rebuilt with HostLanes.
  EXPECT_EQ(p.lanes[1].status, "disconnected");
  EXPECT_EQ(p.lanes[2].sessions, 2);
  state_->HostStatus["alpha"] = "connecting";
  EXPECT_EQ(HostLanes(state_.get(), p.groups)[1].status, "connecting");

  Settle();
  EXPECT_EQ(LabelOf("host-local"), "Local Linux");
  // Collapsing a lane hides its workspaces but keeps its header, so the lane can be expanded
  // again.
  Click("host-beta");
  EXPECT_FALSE(Has("ws-r1"));
  EXPECT_TRUE(Has("host-beta"));
  EXPECT_TRUE(Has("ws-l"));

  // With one host the lane is drawn in full whatever CollapsedHosts holds.
  state_->Workspaces = {l};
  state_->CollapsedHosts.insert("local");
  Settle();
  EXPECT_FALSE(Has("host-local"));
  EXPECT_TRUE(Has("ws-l"));
}

// "api" matches one workspace by title and the other by branch.
TEST_F(SidebarTest, SearchAndScopeEmptyStates) {
  model::Workspace api = Ws("api");
  api.Title = "My Api Server";
  model::Workspace cache = Ws("cache", "box");
  cache.GitBranch = "feature/api-cache";
  state_->Workspaces = {api, cache};
  // The query is trimmed and matched without regard to case, so "  API " finds both the title "My
  // Api Server" and the branch "feature/api-cache".
  EXPECT_EQ(FilterWorkspaces(state_->Workspaces, "  API ").size(), 2u);
  std::vector<std::string> scopes;
  callbacks_.OnWorkspaceHostScopeChanged = [&](const std::string& sc) { scopes.push_back(sc); };
  Settle();
  // The scope buttons carry their counts: two workspaces in all, one of them remote.
  EXPECT_EQ(LabelOf("sb-scope-all"), "All (2)");
  EXPECT_EQ(LabelOf("sb-scope-remote"), "Remote (1)");
  Click("sb-scope-local");
  EXPECT_EQ(scopes, (std::vector<std::string>{"local"}));
  EXPECT_FALSE(Has("ws-cache"));
  Click("sb-scope-local");  // already chosen: not reported again
  EXPECT_EQ(scopes.size(), 1u);

  state_->SidebarSearch = "cache";  // matches only the remote one
  Settle();
  bool local_empty = false;
  // The empty-state text is found by its label, scanning every automation entry.
  for (const auto& e : ui_->Automation()) local_empty |= e.label == "No local workspaces";
  EXPECT_TRUE(local_empty);

  state_->SidebarSearch.clear();
  state_->Workspaces.clear();
  // With no workspaces, the remote scope offers a connect action in place of rows.
  SetWorkspaceHostScope(state_.get(), "remote", callbacks_);
  Settle();
  EXPECT_TRUE(Has("sb-remote-empty-connect"));
  // An unknown scope falls back to "all", and with nothing to list the general empty state offers
  // to open a workspace.
  SetWorkspaceHostScope(state_.get(), "bogus", callbacks_);
  EXPECT_EQ(WorkspaceHostScope(state_.get()), "all");
  Settle();
  EXPECT_TRUE(Has("sb-empty-open"));
}

// Covers the pure quota functions: item widths, fitting items with an overflow chip, cluster
// width, the inline label and the tint thresholds.
TEST(QuotaCluster, FittingWithTheOverflowChip) {
  auto q = [](std::string provider, bool pct, double used = 0) {
    model::ProviderQuota q;
    q.Provider = std::move(provider);
    q.HasPercent = pct;
    q.UsedPercent = used;
    return q;
  };
  // The ten characters of "Claude 42%" sum to just over 62 in 32-bit floats.
  EXPECT_EQ(QuotaItemWidth(q("Claude", true, 42)), 125);
  EXPECT_EQ(QuotaItemWidth(q("Codex", true, 5)), 112);
  // A provider without a percentage is narrower, since only its name is drawn.
  EXPECT_EQ(QuotaItemWidth(q("Grok", false)), 50);
  struct Case {
    std::vector<model::ProviderQuota> rows;
    float width;
    std::vector<std::string> placed;
    size_t overflow;
  } cases[] = {
      {{}, 500, {}, 0},
      // all-fit needs 32 + 125 + 112 + 50 + 20 = 339; the budget 224 places only the first, and the
      // third overflows although it alone would still fit.
      {{q("Grok", false), q("Codex", true, 5), q("Claude", true, 42)}, 300, {"Claude"}, 2},
      {{q("Grok", false), q("Codex", true, 5), q("Claude", true, 42)}, 339, {"Claude", "Codex", "Grok"}, 0},
      // Budget 100 - 76 = 24 fits nothing: only the chip.
      {{q("Grok", false), q("Aider", false)}, 100, {}, 2},
      {{q("Grok", false), q("Claude", true, 50), q("Zed", true, 10)}, 100000, {"Claude", "Zed", "Grok"}, 0},
  };
  for (const auto& c : cases) {
    QuotaLayout lay = QuotaClusterLayout(c.rows, c.width);
    std::vector<std::string> got;
    for (const auto& q : lay.placed) got.push_back(q.Provider);
    EXPECT_EQ(got, c.placed) << c.width;
    EXPECT_EQ(lay.overflow.size(), c.overflow) << c.width;
  }
  // Pins the exact cluster width for several window widths. The results do not grow steadily with
  // the window: 1000 gives less than 800.
  for (auto [w, want] : {std::pair{800.f, 320.f}, {1000.f, 140.f}, {1440.f, 580.f}, {50.f, 23.f}, {80.f, 36.f}}) {
    EXPECT_FLOAT_EQ(QuotaClusterWidth(w), want) << w;
  }
  // Use above 100 percent is shown as 100%.
  EXPECT_EQ(InlineQuotaLabel(q("Claude", true, 250)), "Claude 100%");
  // A blank provider name without a percentage is drawn as a dash.
  EXPECT_EQ(InlineQuotaLabel(q(" ", false)), "—");
  theme::Resolved r = theme::Resolve(true, theme::PaletteByName("monochrome"));
  // 74.6 stays in the secondary text colour and 75 switches to the warning colour, so the
  // threshold is inclusive at 75.
  EXPECT_EQ(QuotaTint(r, q("x", true, 74.6)), r.TextSecondary);
  EXPECT_EQ(QuotaTint(r, q("x", true, 75)), r.Warning);
  model::ProviderQuota off = q("x", true, 95);
  off.Status = "offline";
  // An offline status takes the tertiary colour even at 95 percent, ahead of the warning.
  EXPECT_EQ(QuotaTint(r, off), r.TextTertiary);
}

TEST_F(SidebarTest, StripShowsTheOverflowChipAtItsWidth) {
  auto q = [](std::string provider, double used) {
    model::ProviderQuota q;
    q.Provider = std::move(provider);
    q.HasPercent = true;
    q.UsedPercent = used;
    return q;
  };
  state_->Status.Quotas = {q("Claude", 42), q("Codex", 5), q("Grok", 9), q("Gemini", 1)};
  size_ = {1100, 700};  // the cluster gets 240: one pill and the chip
  Settle();
  EXPECT_TRUE(Has("quota-Claude-0"));
  EXPECT_FALSE(Has("quota-Codex-1"));
  // The chip counts the three quotas that did not fit.
  EXPECT_EQ(LabelOf("quota-overflow"), "+3");
  EXPECT_TRUE(Has("sb-quota-footer"));
}

// The owner of the state replaces its lists when told of a new order, as the
// workbench does, while the rail is still drawing its slots.
TEST_F(SidebarTest, RailMenuChoiceSurvivesTheOwnerReplacingTheOrder) {
  // The owner's handler assigns new containers to the state on every report.
  callbacks_.OnActivityOrderChanged = [&](const std::vector<std::string>& o, const std::vector<std::string>& h) {
    state_->ActivityOrder = std::vector<std::string>(o);
    state_->ActivityHidden = StringSet(h.begin(), h.end());
  };
  Settle();
  RightClick("rail-files");
  Click("rail-hide-files");
  // The hide choice took effect even though the handler replaced the lists during the draw.
  EXPECT_FALSE(Has("rail-files"));
  RightClick("rail-sourceControl");
  Click("rail-movedown-sourceControl");
  Settle();
  // The moved activity is still drawn after the owner replaced the order.
  EXPECT_TRUE(Has("rail-sourceControl"));
}

// Every rail change goes out through OnActivityOrderChanged with the full order and the hidden
// list. The handler records only the latest report and counts the reports.
TEST_F(SidebarTest, RailHideAndReorderAreReported) {
  std::vector<std::string> order, hidden;
  int reports = 0;
  callbacks_.OnActivityOrderChanged = [&](const std::vector<std::string>& o, const std::vector<std::string>& h) {
    order = o;
    hidden = h;
    ++reports;
  };
  Settle();
  RightClick("rail-files");
  Click("rail-hide-files");
  EXPECT_EQ(hidden, (std::vector<std::string>{"files"}));
  EXPECT_FALSE(Has("rail-files"));
  // A More entry appears once an activity is hidden.
  EXPECT_TRUE(Has("rail-more"));
  RightClick("rail-sourceControl");
  Click("rail-moveup-sourceControl");
  // After Move Up, sourceControl sits at index 1 and documents, which held that place, moves to
  // index 2.
  EXPECT_EQ(order[1], "sourceControl");
  EXPECT_EQ(order[2], "documents");
  // Move Up swaps with a hidden predecessor too, and every move reports.
  MoveActivity(*state_, "documents", -1);
  MoveActivity(*state_, "files", -1);
  EmitActivityOrder(*state_, callbacks_);
  EXPECT_EQ(order[0], "files");
  EXPECT_EQ(reports, 3);

  // The More menu brings a hidden activity back.
  Click("rail-more");
  // Choosing a hidden activity from the More menu unhides it and reports an empty hidden list.
  Click("more-files");
  EXPECT_TRUE(hidden.empty());
  EXPECT_TRUE(Has("rail-files"));

  // The "focused" preset hides six activities and is recognised as the active preset. A reset
  // brings back the "all" preset.
  ApplyShellActivityPreset(state_.get(), "focused", callbacks_);
  EXPECT_EQ(ActiveShellActivityPreset(state_.get()), "focused");
  EXPECT_EQ(hidden.size(), 6u);
  ResetShellActivityBar(*state_, callbacks_);
  EXPECT_EQ(ActiveShellActivityPreset(state_.get()), "all");
}

// Badges are worked out from the workspaces in the state, and the extension rail follows a policy
// that is reported through a callback.
TEST(RailRules, BadgesAndExtensionPolicy) {
  auto s = NewState();
  model::Workspace a, b;
  a.ID = "a";
  a.UnreadCount = 100;
  a.ActiveSessions = {Sess("1", "agent", "idle"), Sess("2", "chat", "idle"), Sess("3", "cli", "idle")};
  b.ID = "b";
  b.UnreadCount = 50;
  b.GitDirtyCount = 4;
  b.ActiveSessions = {Sess("4", "agent", "idle"), Sess("5", "chat", "idle")};
  s->Workspaces = {a, b};
  s->ActiveWorkspaceID = "b";
  // Unread counts of 100 and 50 give a badge capped at "99+".
  EXPECT_EQ(ActivityBadge(*s, "workspaces"), "99+");
  // Source control shows the dirty count of the active workspace b; a's count is not added.
  EXPECT_EQ(ActivityBadge(*s, "sourceControl"), "4");
  EXPECT_EQ(ActivityBadge(*s, "agentChat"), "4");
  // An activity without a badge yields an empty string.
  EXPECT_EQ(ActivityBadge(*s, "files"), "");

  ExtensionRailItem curated{"x", " Brisel.Brisel-Code ", "Code", ""};
  ExtensionRailItem other{"openai.chatgpt-panel", "", "Chat", ""};
  ExtensionRailItem plain{"p", "vendor.p", "P", ""};
  s->ExtensionRailItems = {curated, other, plain};
  // Of the three items, two are pinned by default and the plain vendor item is not.
  EXPECT_EQ(PinnedExtensionRailItems(*s).size(), 2u);
  std::vector<std::string> pinned;
  Callbacks cb;
  cb.OnExtensionRailPolicyChanged = [&](const std::string&, const std::vector<std::string>& p) { pinned = p; };
  // Each toggle flips the item's pin state. The reported list is "p" followed by "x", after both
  // toggles.
  ToggleExtensionPin(*s, plain, cb);
  ToggleExtensionPin(*s, curated, cb);
  EXPECT_EQ(pinned, (std::vector<std::string>{"p", "x"}));
  // The policy name is trimmed and compared without regard to case. Under "collapsed" nothing is
  // pinned and all three items go to the overflow.
  SetExtensionRailPolicy(*s, " COLLAPSED ", cb);
  EXPECT_TRUE(PinnedExtensionRailItems(*s).empty());
  EXPECT_EQ(OverflowExtensionRailItems(*s).size(), 3u);
}

// SessionSummaryText leaves out kinds with a zero count and yields an empty string when all are
// zero. CleanSessionTitle trims the title and shortens it. FormatPorts prefixes each port with a
// colon. SessionTool falls back to "Terminal" for an unknown kind, and a set Tool is shown
// capitalised.
TEST(RowTexts, SummaryTitleAndTool) {
  RegisterShellTexts();
  i18n::SetLocale("en");
  EXPECT_EQ(SessionSummaryText(2, 0, 3), "2 CLI · 3 Chat");
  EXPECT_EQ(SessionSummaryText(0, 0, 0), "");
  EXPECT_EQ(CleanSessionTitle(" Windows PowerShell "), "PowerShell");
  EXPECT_EQ(FormatPorts({3000, 8080}), ":3000, :8080");
  model::ActiveSession s;
  s.Kind = "other";
  EXPECT_EQ(SessionTool(s), "Terminal");
  s.Tool = "claude";
  EXPECT_EQ(SessionTool(s), "Claude");
}

}  // namespace
}  // namespace kolu::ui::shell
