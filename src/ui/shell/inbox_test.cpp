/*
 * Tests the inbox helpers with the local zone pinned to UTC and the English texts loaded: age
 * labels at each threshold, calendar-day buckets across a month end, the text filter combined with
 * the unread-only switch, the newest-unread choice on ties, and opening an entry that appears
 * twice or not at all.
 */
#include "ui/shell/inbox.h"

#include <gtest/gtest.h>

#include "model/testing/builders.h"

#include <cstdlib>
#include <ctime>

#include "base/timefmt.h"
#include "i18n/i18n.h"
#include "ui/shell/strings.h"

namespace kolu::ui::shell {
namespace {

using namespace std::chrono;

// Day buckets follow the local calendar; the tests pin it to UTC.
class InboxTest : public ::testing::Test {
 protected:
  // TZ is set and tzset called so localtime_r in the bucket and date code uses UTC; the shell
  // texts are registered before the locale is chosen so the expected English labels resolve.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    RegisterShellTexts();
    i18n::SetLocale("en");
  }
  // Builds a time point from a civil date and time, read as UTC.
  static model::Time At(int y, unsigned m, unsigned d, int h, int min, int sec = 0) {
    return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min} + seconds{sec};
  }
};

model::Notification Note(std::string id, std::string title, std::string body, bool read, model::Time at) {
  model::Notification n;
  n.ID = std::move(id);
  n.Title = std::move(title);
  n.Body = std::move(body);
  n.Read = read;
  n.CreatedAt = at;
  return n;
}

TEST_F(InboxTest, RelativeAgeAtTheBoundaries) {
  const model::Time now = At(2026, 12, 16, 12, 0);
  struct Case {
    seconds age;
    const char* want;
  };
  // Each pair sits on one side of a threshold: 59 s versus 60 s, 3599 s versus one hour, six days
  // 23 hours versus seven days, which switches to the date.
  const Case cases[] = {
      {seconds{59}, "Just now"},
      {seconds{60}, "1m ago"},
      {seconds{3599}, "59m ago"},
      {hours{1}, "1h ago"},
      {hours{23} + minutes{59}, "23h ago"},
      {hours{24}, "1d ago"},
      {days{6} + hours{23}, "6d ago"},
      {days{7}, "2026-12-09"},
      {seconds{-30}, "Just now"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(RelativeTimeLabel(now - c.age, now), c.want);
  }
  EXPECT_EQ(RelativeTimeLabel(base::kZeroTime, now), "");
}

TEST_F(InboxTest, BucketsByCalendarDay) {
  // One minute past midnight on 1 March, so the previous calendar day is 28 February (2026 is not
  // a leap year).
  const model::Time now = At(2026, 3, 1, 0, 1);
  EXPECT_EQ(NotificationBucket(At(2026, 3, 1, 0, 0), now), "today");
  // 23:59 on the last day of February, seen two minutes later.
  EXPECT_EQ(NotificationBucket(At(2026, 2, 28, 23, 59), now), "yesterday");
  // Only two minutes apart, yet in the "yesterday" bucket: buckets follow the calendar, not
  // elapsed time.
  EXPECT_EQ(RelativeTimeLabel(At(2026, 2, 28, 23, 59), now), "2m ago");
  EXPECT_EQ(NotificationBucket(At(2026, 2, 27, 12, 0), now), "earlier");
  // A time after `now` is neither today nor yesterday.
  EXPECT_EQ(NotificationBucket(At(2026, 3, 2, 9, 0), now), "earlier");  // the future
  EXPECT_EQ(NotificationBucket(base::kZeroTime, now), "earlier");
}

TEST_F(InboxTest, FilterAndUnreadApplyTogether) {
  const model::Time t = At(2026, 12, 16, 10, 0);
  auto s = NewState();
  s->Notifications = {Note("1", "Build", "an error occurred", false, t), Note("2", "Deploy", "done", false, t),
                      Note("3", "Lint", "ERROR in main", true, t)};
  // Trimmed and lowered to "err": entry 1 matches by body, entry 3 by its upper-case body, entry 2
  // not at all.
  s->NotifyQuery = "  ERR ";
  std::vector<std::string> ids;
  for (const auto& n : VisibleNotifications(*s)) ids.push_back(n.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "3"}));
  s->NotifyUnreadOnly = true;
  ids.clear();
  for (const auto& n : VisibleNotifications(*s)) ids.push_back(n.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"1"}));
  s->NotifyQuery = "nothing matches";
  EXPECT_TRUE(VisibleNotifications(*s).empty());
}

TEST_F(InboxTest, LatestUnreadTakesTheNewestAndTheFirstOfEqualTimes) {
  const model::Time t = At(2026, 12, 16, 10, 0);
  // "a" and "b" share the latest unread time, so "a" wins by list order; the newer entry is read
  // and never considered.
  std::vector<model::Notification> list = {Note("old", "", "", false, t - hours{1}), Note("a", "", "", false, t),
                                           Note("b", "", "", false, t), Note("newer-read", "", "", true, t + hours{1})};
  ASSERT_TRUE(LatestUnread(list));
  EXPECT_EQ(LatestUnread(list)->ID, "a");
  for (auto& n : list) n.Read = true;
  EXPECT_FALSE(LatestUnread(list));
}

TEST_F(InboxTest, OpeningMarksEveryCopyReadAndSelectsItsWorkspace) {
  auto s = NewState();
  s->Workspaces.push_back(model::testing::NamedWorkspace("w1"));
  s->Selection = "notifications";
  model::Notification n = Note("dup", "t", "", false, At(2026, 12, 16, 10, 0));
  n.WorkspaceID = "w1";
  n.SurfaceID = "s1";
  // Two copies with the same ID: opening one must mark both but report it only once.
  s->Notifications = {n, n};
  std::vector<model::Notification> opened;
  std::vector<std::string> selected;
  Callbacks cb;
  cb.OnOpenNotification = [&](const model::Notification& x) { opened.push_back(x); };
  cb.OnSelectWorkspace = [&](const std::string& id) { selected.push_back(id); };
  OpenNotification(*s, cb, n);
  EXPECT_TRUE(s->Notifications[0].Read && s->Notifications[1].Read);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].Read);
  EXPECT_EQ(selected, std::vector<std::string>{"w1"});
  EXPECT_EQ(s->ActiveWorkspaceID, "w1");
  // The non-empty SurfaceID switches the sidebar selection to tabs.
  EXPECT_EQ(s->Selection, "tabs");

  // An entry no longer in the list is passed on as it came.
  model::Notification gone = Note("gone", "", "", false, base::kZeroTime);
  // Not in the list, so no copy is marked and the note is reported with Read still false.
  OpenNotification(*s, cb, gone);
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_FALSE(opened[1].Read);
}

}  // namespace
}  // namespace kolu::ui::shell
