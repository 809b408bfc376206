// The projection of messages into timeline rows and its two-key cache.
#include "ui/agentchat/timeline.h"

#include <gtest/gtest.h>

#include <functional>

#include "ui/agentchat/test_items.h"

namespace kolu::ui::agentchat {
namespace {

using testing::Msg;
using testing::Tool;

std::string Keys(const std::vector<TimelineItem>& rows) {
  std::string out;
  for (const TimelineItem& r : rows) out += (out.empty() ? "" : " ") + r.Key + "=" + r.Kind;
  return out;
}

TEST(ProjectTimeline, RowsPerMessage) {
  MessageItem user = Msg("u", "user", "hello");
  user.Tools = {Tool("t", "grep")};
  user.Failed = true;
  user.Diffs = {InlineDiff{"a.go", {}}};

  MessageItem full = Msg("m", "assistant", "answer");
  full.Failed = true;
  full.Files = {GeneratedFile{"out/x.png", "x"}, GeneratedFile{"out/y.png", ""}};
  full.Diffs = {InlineDiff{"b.go", {}}, InlineDiff{"a.go", {}}};
  full.Tools = {Tool("t1", "read_file"), Tool("t2", "grep")};

  MessageItem streaming_empty = Msg("s", "assistant");
  streaming_empty.Streaming = true;
  MessageItem reasoning_only = Msg("r", "");
  reasoning_only.Reasoning = "hmm";
  MessageItem failed_silent = Msg("f", "assistant");
  failed_silent.Failed = true;

  struct Case {
    const char* name;
    std::vector<MessageItem> messages;
    const char* want;
  } cases[] = {
      {"a user message shows only its prompt", {user}, "u:user=user"},
      {"an empty answer shows nothing", {Msg("e", "assistant")}, ""},
      {"every piece in order",
       {full},
       "m:tools=tools m:body=assistant m:diff:b.go=diff m:diff:a.go=diff m:file:out/x.png=file "
       "m:file:out/y.png=file m:error=error"},
      {"a streaming answer without text has a body", {streaming_empty}, "s:body=assistant"},
      {"reasoning alone makes a body, any role is an answer", {reasoning_only}, "r:body=assistant"},
      {"a failure without a text still shows", {failed_silent}, "f:error=error"},
  };
  for (const Case& c : cases) EXPECT_EQ(Keys(ProjectTimeline(c.messages)), c.want) << c.name;

  auto rows = ProjectTimeline({full});
  EXPECT_EQ(rows[0].Tools.size(), 2u);
  EXPECT_EQ(rows[1].Text, "answer");
  EXPECT_EQ(rows[6].Failed, true);
  EXPECT_EQ(rows[4].File.Name, "x");
  for (const TimelineItem& r : rows) EXPECT_EQ(r.MessageID, "m");
  EXPECT_FALSE(rows[1].Failed);
}

TEST(TimelineFingerprint, StreamAndCoverage) {
  MessageItem m = Msg("a", "assistant", "hi");
  m.Streaming = true;
  ToolEvent t = Tool("t", "read_file", "");
  t.DurationMs = 5;
  m.Tools = {t};
  m.Diffs = {InlineDiff{"p", {DiffHunk{}, DiffHunk{}}}};
  m.Files = {GeneratedFile{"f", "n"}};
  // FNV-1a 64 of the byte stream, worked out by hand.
  EXPECT_EQ(TimelineFingerprint({m}), 0x8bcfe06768ae7e32ull);
  EXPECT_EQ(TimelineFingerprint({}), 0xa8c7f832281a39c5ull);

  using Edit = std::function<void(MessageItem&)>;
  struct Case {
    const char* field;
    Edit edit;
    bool changes;
  } cases[] = {
      {"ID", [](MessageItem& x) { x.ID = "b"; }, true},
      {"Text", [](MessageItem& x) { x.Text = "ho"; }, true},
      {"Reasoning", [](MessageItem& x) { x.Reasoning = "r"; }, true},
      {"Error", [](MessageItem& x) { x.Error = "e"; }, true},
      {"Failed", [](MessageItem& x) { x.Failed = true; }, true},
      {"tool status", [](MessageItem& x) { x.Tools[0].Status = "done"; }, true},
      {"tool tail", [](MessageItem& x) { x.Tools[0].LiveTail = "$"; }, true},
      {"tool duration", [](MessageItem& x) { x.Tools[0].DurationMs = 6; }, true},
      {"hunk count", [](MessageItem& x) { x.Diffs[0].Hunks.pop_back(); }, true},
      {"file name", [](MessageItem& x) { x.Files[0].Name = "o"; }, true},
      {"diff decision", [](MessageItem& x) { x.Diffs[0].Decision = "kept"; }, true},
      {"file decision", [](MessageItem& x) { x.Files[0].Decision = "dropped"; }, true},
      // A string's length goes first, so moving a byte between two fields changes the sum.
      {"bytes moved across fields",
       [](MessageItem& x) {
         x.Text = "h";
         x.Reasoning = "i";
       },
       true},
      {"role", [](MessageItem& x) { x.Role = "user"; }, false},
      {"hunk lines",
       [](MessageItem& x) {
         x.Diffs[0].Hunks[0].Lines = {DiffLine{"+", "x"}};
       },
       false},
  };
  const uint64_t base = TimelineFingerprint({m});
  for (const Case& c : cases) {
    MessageItem x = m;
    c.edit(x);
    EXPECT_EQ(TimelineFingerprint({x}) != base, c.changes) << c.field;
  }
}

TEST(TimelineFastKey, SummarisesTheEnds) {
  EXPECT_EQ(ComputeTimelineFastKey({}), TimelineFastKey{});
  MessageItem last = Msg("z", "assistant", "abc");
  last.Tools = {Tool("1", "grep", "done"), Tool("2", "run_command", "running")};
  last.Tools[1].OutputJSON = "12";
  last.Tools[1].LiveTail = "345";
  TimelineFastKey k = ComputeTimelineFastKey({Msg("a", "user", "q"), last});
  EXPECT_EQ(k.count, 2);
  EXPECT_EQ(k.firstID, "a");
  EXPECT_EQ(k.lastID, "z");
  EXPECT_EQ(k.lastTextLen, 3);
  EXPECT_EQ(k.lastTools, 2);
  EXPECT_EQ(k.lastToolStat, "running");
  EXPECT_EQ(k.lastToolTail, 5);
}

class ProjectedTimelineTest : public ::testing::Test {
 protected:
  PaneState state_;
  void SetUp() override {
    state_.Messages = {Msg("1", "user", "q1"), Msg("2", "assistant", "a1"), Msg("3", "user", "q2"),
                       Msg("4", "assistant", "a2")};
  }
  int64_t Builds() { return state_.timelineCacheBuilds; }
};

TEST_F(ProjectedTimelineTest, RebuildsOnlyWhenBothKeysChange) {
  const std::vector<TimelineItem>* first = &ProjectedTimeline(state_);
  EXPECT_EQ(first->size(), 4u);
  EXPECT_EQ(Builds(), 1);
  EXPECT_EQ(&ProjectedTimeline(state_), first);
  EXPECT_EQ(Builds(), 1);

  // The last answer grows: both keys change.
  state_.Messages.back().Text += " more";
  EXPECT_EQ(ProjectedTimeline(state_).back().Text, "a2 more");
  EXPECT_EQ(Builds(), 2);

  // A change in the middle leaves the quick key alone: the old rows stay...
  state_.Messages[1].Text = "edited";
  EXPECT_EQ(ProjectedTimeline(state_)[1].Text, "a1");
  EXPECT_EQ(Builds(), 2);
  // ...until the quick key moves, and then the fingerprint sees the middle too.
  state_.Messages.back().Streaming = true;
  EXPECT_EQ(ProjectedTimeline(state_)[1].Text, "edited");
  EXPECT_EQ(Builds(), 3);

  // The quick key changes but the fingerprint does not (the role is in neither): no rebuild.
  state_.Messages.push_back(Msg("5", "assistant", "x"));
  ProjectedTimeline(state_);
  EXPECT_EQ(Builds(), 4);
  state_.Messages.back().Role = "user";
  state_.Messages.back().Diffs = {};
  EXPECT_EQ(ProjectedTimeline(state_).back().Kind, "assistant");
  EXPECT_EQ(Builds(), 4);
}

TEST_F(ProjectedTimelineTest, EmptyingDropsTheCacheAndCountsOn) {
  ProjectedTimeline(state_);
  state_.Messages.clear();
  EXPECT_TRUE(ProjectedTimeline(state_).empty());
  EXPECT_EQ(state_.timelineCacheFP, 0u);
  EXPECT_EQ(Builds(), 1);
  state_.Messages = {Msg("9", "user", "again")};
  EXPECT_EQ(ProjectedTimeline(state_).front().Key, "9:user");
  EXPECT_EQ(Builds(), 2);
}

TEST_F(ProjectedTimelineTest, RowlessTranscriptProjectsEveryTime) {
  state_.Messages = {Msg("e", "assistant")};
  EXPECT_TRUE(ProjectedTimeline(state_).empty());
  EXPECT_TRUE(ProjectedTimeline(state_).empty());
  EXPECT_EQ(Builds(), 2);
}

// A row as text, every field included, so cached rows can be compared with a fresh projection.
std::string Dump(const std::vector<TimelineItem>& rows) {
  std::string out;
  for (const TimelineItem& r : rows) {
    out += r.Key + "|" + r.Kind + "|" + r.MessageID + "|" + r.Text + "|" + r.Reasoning + "|" +
           std::to_string(r.Streaming) + std::to_string(r.Failed) + "|" + r.Error + "|";
    for (const ToolEvent& t : r.Tools) out += t.ID + "," + t.Name + "," + t.Status + "," + t.LiveTail + ";";
    out += "|" + r.Diff.Path + ":";
    for (const DiffHunk& h : r.Diff.Hunks) {
      out += std::to_string(h.Index) + h.Header;
      for (const DiffLine& l : h.Lines) out += l.Kind + l.Text + ",";
    }
    out += "|" + r.File.Path + "," + r.File.Name + "\n";
  }
  return out;
}

// However the transcript changes, a rebuild gives what a fresh projection gives, while the rows
// of a growing answer keep their storage and say the text only grew.
TEST_F(ProjectedTimelineTest, RebuildsMatchAFreshProjection) {
  MessageItem tools = Msg("5", "assistant", "with tools");
  tools.Tools = {Tool("t", "grep", "running")};
  tools.Diffs = {InlineDiff{"a.go", {DiffHunk{0, "", {DiffLine{"+", "x"}}}}}};
  tools.Files = {GeneratedFile{"f.png", ""}};
  state_.Messages.push_back(tools);
  state_.Messages.push_back(Msg("6", "assistant", "streaming"));
  state_.Messages.back().Streaming = true;
  using Edit = std::function<void(std::vector<MessageItem>&)>;
  struct Case {
    const char* name;
    Edit edit;
  } cases[] = {
      {"the answer grows", [](auto& m) { m.back().Text += " more"; }},
      {"a middle text and the end change",
       [](auto& m) {
         m[1].Text = "new";
         m.back().Text += "!";
       }},
      {"a role changes with the end",
       [](auto& m) {
         m[1].Role = "user";
         m.back().Text += "?";
       }},
      {"hunk lines change with the end",
       [](auto& m) {
         m[4].Diffs[0].Hunks[0].Lines[0].Text = "y";
         m.back().Text += ".";
       }},
      {"a tool finishes",
       [](auto& m) {
         m[4].Tools[0].Status = "done";
         m.back().Text += ",";
       }},
      {"a message comes in the middle", [](auto& m) { m.insert(m.begin() + 2, Msg("2b", "assistant", "extra")); }},
      {"a message goes", [](auto& m) { m.erase(m.begin()); }},
      {"the answer is replaced", [](auto& m) { m.back().Text = "rewritten"; }},
      {"the answer fails",
       [](auto& m) {
         m.back().Failed = true;
         m.back().Error = "boom";
         m.back().Streaming = false;
       }},
  };
  ProjectedTimeline(state_);
  for (const Case& c : cases) {
    c.edit(state_.Messages);
    EXPECT_EQ(Dump(ProjectedTimeline(state_)), Dump(ProjectTimeline(state_.Messages))) << c.name;
  }
}

TEST_F(ProjectedTimelineTest, GrowingTextKeepsItsStorageAndSaysItGrew) {
  state_.Messages.back().Streaming = true;
  state_.Messages.back().Text = "a streaming answer longer than a short string";
  TimelineCache& c = TimelineCacheOf(state_);
  ProjectedTimeline(state_);
  const TimelineRowText before = c.texts.back();
  const TimelineRowText first_row = c.texts.front();
  state_.Messages.back().Text += " and more";
  ProjectedTimeline(state_);
  EXPECT_GT(c.texts.back().revision, before.revision);
  EXPECT_EQ(c.texts.back().append_since, before.append_since);
  // Grown by doubling, the copy has room for the next bytes where it is.
  const char* storage = c.rows.back().Text.data();
  state_.Messages.back().Text += "!";
  ProjectedTimeline(state_);
  EXPECT_EQ(c.rows.back().Text.data(), storage);
  EXPECT_EQ(c.texts.front().revision, first_row.revision);  // untouched rows keep their revision

  state_.Messages.back().Text = "something else";
  ProjectedTimeline(state_);
  EXPECT_EQ(c.texts.back().append_since, c.texts.back().revision);
}

// A long streaming answer grows its cached copy through storage filled ahead of need: at every
// step, across several outgrown capacities and with the text replaced while a copy ahead is
// under way (that copy must not be used), the cached rows are those a fresh projection gives.
TEST_F(ProjectedTimelineTest, LongStreamingAnswerMatchesAFreshProjectionAsItGrows) {
  state_.Messages.push_back(Msg("live", "assistant"));
  state_.Messages.back().Streaming = true;
  TimelineCache& c = TimelineCacheOf(state_);
  std::string& text = state_.Messages.back().Text;
  uint64_t seen_revision = 0;
  size_t step = 0;
  auto check = [&](const char* what) {
    const std::vector<TimelineItem>& rows = ProjectedTimeline(state_);
    ASSERT_EQ(rows.back().Text.size(), text.size()) << what << " at step " << step;
    ASSERT_TRUE(rows.back().Text == text) << what << " at step " << step;
    ASSERT_GT(c.texts.back().revision, seen_revision) << what;
    seen_revision = c.texts.back().revision;
  };
  // Steps of uneven sizes, some larger than the copy ahead takes per frame.
  const size_t sizes[] = {1000, 17000, 70000, 5, 300000};
  int replaced = 0, copies_ahead = 0;
  for (; step < 60; ++step) {
    const size_t n = sizes[step % 5];
    for (size_t i = 0; i < n; ++i) text.push_back(static_cast<char>('a' + (step * 7 + i) % 26));
    check("grown");
    if (c.growth.next.empty()) continue;
    ++copies_ahead;
    if (replaced < 2 && step % 5 == 0) {
      // Other bytes, longer once and shorter once: a replacement, after which it grows on.
      for (char& ch : text) ch = ch == 'z' ? 'a' : static_cast<char>(ch + 1);
      if (replaced++ == 0)
        text += "0123456789";
      else
        text.pop_back();
      check("replaced");
      EXPECT_EQ(c.texts.back().append_since, c.texts.back().revision);
    }
  }
  EXPECT_EQ(replaced, 2);
  EXPECT_GT(copies_ahead, 4);
  EXPECT_EQ(Dump(ProjectedTimeline(state_)), Dump(ProjectTimeline(state_.Messages)));
}

// Once the answer is finished its cached copy costs its length: the room it grew into and the
// storage filled ahead of need are given back, as a transcript read after a restart holds them.
TEST_F(ProjectedTimelineTest, AFinishedAnswerGivesBackTheRoomItGrewInto) {
  state_.Messages.push_back(Msg("live", "assistant"));
  state_.Messages.back().Streaming = true;
  TimelineCache& c = TimelineCacheOf(state_);
  std::string& text = state_.Messages.back().Text;
  bool copied_ahead = false;
  while (text.size() < (3u << 20)) {
    text.append(16 * 1024, static_cast<char>('a' + text.size() % 26));
    ProjectedTimeline(state_);
    copied_ahead = copied_ahead || !c.growth.next.empty();
  }
  ASSERT_TRUE(copied_ahead);
  state_.Messages.back().Streaming = false;
  const std::vector<TimelineItem>& rows = ProjectedTimeline(state_);
  ASSERT_TRUE(rows.back().Text == text);
  EXPECT_LE(rows.back().Text.capacity(), text.size() + text.size() / 8);
  EXPECT_EQ(c.growth.next.capacity(), std::string().capacity());
  EXPECT_TRUE(c.growth.key.empty());
}

}  // namespace
}  // namespace kolu::ui::agentchat
