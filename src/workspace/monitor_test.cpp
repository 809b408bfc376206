/*
 * Tests the monitor rules: a table of workspace setups checked against ClassifySection, local and
 * remote host grouping with ordering and preferred spellings, query filtering, and row subtitles
 * with the session window. Workspaces come from Ws and sessions from Session, and every time is an
 * offset from the fixed kNow.
 */
#include "workspace/monitor.h"

#include <gtest/gtest.h>

#include <functional>

namespace kolu::workspace {
namespace {

using std::chrono::seconds;

// A fixed "now" far past the default-constructed time, passed in explicitly so no result depends
// on the clock.
const base::Time kNow = base::Time{} + std::chrono::hours(24 * 365 * 50);

model::ActiveSession Session(std::string kind, std::string status, base::Time at) {
  model::ActiveSession s;
  // The ID only keeps sessions distinguishable; classification reads kind, status and update time.
  s.ID = kind + "-" + status;
  s.Kind = std::move(kind);
  s.Status = std::move(status);
  s.UpdatedAt = at;
  return s;
}

// Title equals the ID so query tests can match on it, and the section starts as "other" so only
// cases that set "review" carry one in.
model::Workspace Ws(std::string id, std::string host = "", std::string label = "") {
  model::Workspace w;
  w.ID = id;
  w.Title = id;
  w.HostID = std::move(host);
  w.HostLabel = std::move(label);
  w.MonitorSection = "other";
  return w;
}

TEST(MonitorSection, Classification) {
  struct Case {
    const char* name;
    std::function<void(model::Workspace&)> setup;
    const char* want;
  };
  const Case cases[] = {
      {"nothing", [](model::Workspace&) {}, "other"},
      {"unread wins over a running session",
       [](model::Workspace& w) {
         // The unread count alone gives needsYou before the fresh running session is ever
         // considered.
         w.UnreadCount = 1;
         w.ActiveSessions.push_back(Session("cli", "running", kNow));
       },
       "needsYou"},
      {"attention", [](model::Workspace& w) { w.NeedsAttention = true; }, "needsYou"},
      {"needs-you session status with blanks and case",
       [](model::Workspace& w) { w.ActiveSessions.push_back(Session("chat", " Needs-You ", kNow)); }, "needsYou"},
      {"cli waiting 30 s ago",
       [](model::Workspace& w) { w.ActiveSessions.push_back(Session("cli", "Waiting-Input", kNow - seconds(30))); },
       "inProgress"},
      {"cli running exactly 90 s ago is still fresh",
       [](model::Workspace& w) { w.ActiveSessions.push_back(Session("cli", "running", kNow - seconds(90))); },
       "inProgress"},
      {"cli waiting 91 s ago is stale",
       [](model::Workspace& w) { w.ActiveSessions.push_back(Session("cli", "waiting", kNow - seconds(91))); }, "other"},
      {"cli running with a zero time",
       [](model::Workspace& w) { w.ActiveSessions.push_back(Session("cli", "running", base::kZeroTime)); },
       "inProgress"},
      {"update time in the future counts as fresh",
       [](model::Workspace& w) { w.ActiveSessions.push_back(Session("cli", "executing", kNow + seconds(500))); },
       "inProgress"},
      {"a waiting chat does not count",
       [](model::Workspace& w) { w.ActiveSessions.push_back(Session("chat", "waiting", kNow)); }, "other"},
      {"a running agent counts",
       [](model::Workspace& w) { w.ActiveSessions.push_back(Session("agent", "running", kNow)); }, "inProgress"},
      {"attention reason ready for review", [](model::Workspace& w) { w.AttentionReason = "Ready For Review"; },
       "review"},
      {"carried review section stays", [](model::Workspace& w) { w.MonitorSection = "review"; }, "review"},
      {"status text to review", [](model::Workspace& w) { w.StatusText = " to review"; }, "review"},
      {"session ready for review with blanks (ready_for_review needs the underscore)",
       [](model::Workspace& w) { w.ActiveSessions.push_back(Session("cli", " ready for review ", kNow)); }, "other"},
      {"session readyforreview",
       [](model::Workspace& w) { w.ActiveSessions.push_back(Session("cli", "ReadyForReview", kNow)); }, "review"},
      {"stale run on a review workspace keeps review",
       [](model::Workspace& w) {
         w.MonitorSection = "review";
         // 200 s is past the 90 s window, so the run is skipped and the carried review section
         // decides.
         w.ActiveSessions.push_back(Session("cli", "running", kNow - seconds(200)));
       },
       "review"},
  };
  // Each case starts from a fresh workspace, so no setup leaks into the next row.
  for (const auto& c : cases) {
    model::Workspace w = Ws("w");
    c.setup(w);
    EXPECT_EQ(ClassifySection(w, kNow), c.want) << c.name;
  }
}

TEST(MonitorGroups, LocalSpellingsShareOneLocalLinuxGroup) {
  // Empty, upper-case and padded spellings all fold to the local key, giving one host with the
  // fixed local label.
  std::vector<model::Workspace> list = {Ws("a", ""), Ws("b", "LOCAL"), Ws("c", " localhost ")};
  list[1].NeedsAttention = true;
  auto groups = GroupByHostAndSection(list, "", kNow);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].HostID, "local");
  EXPECT_EQ(groups[0].HostLabel, "Local Linux");
  EXPECT_TRUE(groups[0].Local);
  // needsYou precedes other because a host's groups follow the kSections order.
  EXPECT_EQ(groups[0].Section, "needsYou");
  ASSERT_EQ(groups[0].Items.size(), 1u);
  EXPECT_EQ(groups[0].Items[0].ID, "b");
  EXPECT_EQ(groups[0].Items[0].MonitorSection, "needsYou");
  EXPECT_EQ(groups[1].Section, "other");
  ASSERT_EQ(groups[1].Items.size(), 2u);
  EXPECT_EQ(groups[1].Items[0].ID, "a");  // input order kept inside a section
  EXPECT_EQ(groups[1].Items[1].ID, "c");
}

TEST(MonitorGroups, HostOrderAndPreferredSpellings) {
  // beta and Alpha sort case-blind after the local host; Lab and lab by ID.
  std::vector<model::Workspace> list = {Ws("r1", "h-beta", "beta"), Ws("r2", "h-alpha", "Alpha"), Ws("l1"),
                                        Ws("r3", "z-lab", "Lab"), Ws("r4", "a-lab", "lab")};
  auto groups = GroupByHostAndSection(list, "", kNow);
  std::vector<std::string> ids;
  for (const auto& g : groups) ids.push_back(g.HostID);
  EXPECT_EQ(ids, (std::vector<std::string>{"local", "h-alpha", "h-beta", "a-lab", "z-lab"}));

  // Both arrival orders must settle on "Build01", the byte-smaller of spellings equal but for
  // case, with both workspaces in that one host.
  for (auto order : {std::vector<std::string>{"build01", "Build01"}, std::vector<std::string>{"Build01", "build01"}}) {
    std::vector<model::Workspace> two = {Ws("x", order[0]), Ws("y", order[1])};
    auto g = GroupByHostAndSection(two, "", kNow);
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].HostID, "Build01");
    EXPECT_EQ(g[0].Items.size(), 2u);
    EXPECT_FALSE(g[0].Local);
  }
}

TEST(MonitorGroups, QueryFiltersByTitleOrBranch) {
  std::vector<model::Workspace> list = {Ws("My Api Server"), Ws("web")};
  list[1].GitBranch = "feature/api-cache";
  // The padded upper-case query folds to "api", matching the first title and the second branch.
  EXPECT_EQ(GroupByHostAndSection(list, "  API ", kNow)[0].Items.size(), 2u);
  // With nothing matching no host is created, so there are no groups at all.
  EXPECT_TRUE(GroupByHostAndSection(list, "nothing", kNow).empty());
}

TEST(MonitorRows, SubtitleAndSessionWindow) {
  model::Workspace w = Ws("w");
  w.GitBranch = " main ";
  struct Case {
    const char* status;
    bool expanded;
    const char* want;
  } cases[] = {
      {"", false, "main"},       {"Completed", false, "main"},       {"running", false, "running"},
      {"running", true, "main"}, {" Deploying ", true, "Deploying"},
  };
  for (const auto& c : cases) {
    // " Deploying " is neither an end state nor a live word, so even expanded it is shown,
    // trimmed.
    w.StatusText = c.status;
    EXPECT_EQ(RowSubtitle(c.expanded, w), c.want) << c.status;
  }
  // Default sessions suffice because SessionWindow only counts and slices.
  std::vector<model::ActiveSession> seven(7);
  EXPECT_EQ(SessionWindow(seven, false).Shown.size(), 6u);
  EXPECT_EQ(SessionWindow(seven, false).Hidden, 1);
  EXPECT_EQ(SessionWindow(seven, true).Shown.size(), 7u);
  // Exactly six sessions fit the window, so nothing is hidden.
  EXPECT_EQ(SessionWindow(std::vector<model::ActiveSession>(6), false).Hidden, 0);
}

}  // namespace
}  // namespace kolu::workspace
