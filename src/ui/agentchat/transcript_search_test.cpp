/*
 * Tests the transcript search at two levels: the engine functions run directly on a three-message
 * fixture, and the find bar runs through PaneFrameTest frames driven by key, text and click
 * events. The engine tests pin down which fields count as matches, how stepping wraps, and which
 * edits move the fingerprint. The bar tests check that typing fills FindMatchCount, FindCurrent
 * and FindActiveMessageID, that every step key and button wraps, that the cache rebuilds only on
 * change, and that a step scrolls a long list to its match. Each bar test calls Open first,
 * because the query takes text only once Ctrl+F has focused it.
 */
#include "ui/agentchat/transcript_search.h"

#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "ui/agentchat/pane.h"
#include "ui/agentchat/pane_test_fixture.h"
#include "ui/agentchat/timeline.h"
#include "ui/kit/kit_test_fixture.h"

namespace kolu::ui::agentchat {
namespace {

using kit::testing::Down;
using kit::testing::KeyDown;
using kit::testing::MoveTo;
using kit::testing::TextIn;
using kit::testing::Up;

// Only ID, role, text and reasoning are set; every other field keeps its MessageItem default, so
// these messages add no tool or diff matches.
MessageItem Found(std::string id, std::string role, std::string text, std::string reasoning = {}) {
  MessageItem m;
  m.ID = std::move(id);
  m.Role = std::move(role);
  m.Text = std::move(text);
  m.Reasoning = std::move(reasoning);
  return m;
}

// Status is always "done" here; tests that need another status change it afterwards.
ToolEvent Call(std::string id, std::string name, std::string args, std::string output, std::string tail = {}) {
  ToolEvent t;
  t.ID = std::move(id);
  t.Name = std::move(name);
  t.ArgsPreview = std::move(args);
  t.OutputJSON = std::move(output);
  t.LiveTail = std::move(tail);
  t.Status = "done";
  return t;
}

// "foo" appears in u1's text, a1's text and reasoning, c1's arguments, c2's output and a2's Error,
// but only four of these count. The named call c1 keeps its arguments out of the search, and the
// Error is not searched.
std::vector<MessageItem> Fixture() {
  std::vector<MessageItem> v = {
      Found("u1", "user", "Please fix the foo parser"),
      Found("a1", "assistant", "The FOO parser drops 日本語 text", "foo reasoning: check ÄPFEL first"),
      Found("a2", "assistant", "Done."),
  };
  // c1 has an empty OutputJSON, so its LiveTail is what gets searched as its output; c2 has a real
  // output.
  v[2].Tools = {Call("c1", "read_file", "{\"path\":\"foo.go\"}", "", "tail of Grep output"),
                Call("c2", "grep", "{\"q\":\"bar\"}", "{\"hits\":[\"foo.go\"]}")};
  v[2].Error = "foo failed";  // not searched
  return v;
}

// Expected matches follow message order, then text before reasoning, then the tools in order. That
// is why "grep" lists c1's output before c2's name.
TEST(TranscriptSearchEngineTest, MatchesEachSearchedFieldOnceCaseFolded) {
  struct Case {
    const char* query;
    std::vector<SearchMatch> want;
  } cases[] = {
      {"", {}},
      {"Foo", {{"u1", "text"}, {"a1", "text"}, {"a1", "reasoning"}, {"a2", "toolOutput:c2"}}},
      {"日本", {{"a1", "text"}}},
      {"äpfel", {{"a1", "reasoning"}}},
      {"READ_FILE", {{"a2", "tool:c1"}}},
      // The name is searched in place of the arguments; the arguments only when there is no name.
      {"bar", {}},
      // The live tail stands in for a missing output.
      {"grep output", {{"a2", "toolOutput:c1"}}},
      {"grep", {{"a2", "toolOutput:c1"}, {"a2", "tool:c2"}}},
      {"assistant", {}},
      {"failed", {}},
  };
  const auto messages = Fixture();
  for (const Case& c : cases) {
    // Every fresh engine starts with Current at 0, including the ones with no matches.
    const TranscriptSearchEngine e = NewTranscriptSearchEngine(c.query, messages);
    EXPECT_EQ(e.Matches, c.want) << c.query;
    EXPECT_EQ(e.Current, 0);
  }
  // The stored query is folded beyond ASCII as well: "ÄPFEL" is kept as "äpfel".
  EXPECT_EQ(NewTranscriptSearchEngine("ÄPFEL", messages).Query, "äpfel");
}

// The arguments {"q":"bar"} become searchable once c2 loses its name, and the match is reported
// under the same "tool:" field that a name match would use.
TEST(TranscriptSearchEngineTest, ArgumentsAreSearchedWhenTheCallHasNoName) {
  auto messages = Fixture();
  messages[2].Tools[1].Name.clear();
  const auto e = NewTranscriptSearchEngine("bar", messages);
  ASSERT_EQ(e.Matches.size(), 1u);
  EXPECT_EQ(e.Matches[0].Field, "tool:c2");
}

// Current is 0-based while every returned value is 1-based. With four matches, Current 0 reads as
// 1, Prev wraps to index 3 and returns 4, and two Nexts give 1 and then 2.
TEST(TranscriptSearchEngineTest, SteppingWrapsBothWays) {
  TranscriptSearchEngine e = NewTranscriptSearchEngine("foo", Fixture());
  ASSERT_EQ(e.Matches.size(), 4u);
  EXPECT_EQ(e.CurrentMatch(), 1);
  EXPECT_EQ(e.Prev(), 4);
  EXPECT_EQ(e.Next(), 1);
  EXPECT_EQ(e.Next(), 2);
  e.Current = 7;  // out of range: wrapped before stepping
  // Seven wraps modulo four to index 3, so the current match reads as 4 and the next step gives 1.
  EXPECT_EQ(e.CurrentMatch(), 4);
  EXPECT_EQ(e.Next(), 1);
  TranscriptSearchEngine none = NewTranscriptSearchEngine("zzz", Fixture());
  // With no matches every call returns 0 rather than stepping.
  EXPECT_EQ(none.Next(), 0);
  EXPECT_EQ(none.Prev(), 0);
  EXPECT_EQ(none.CurrentMatch(), 0);
}

// Status, duration, role and Error are left out of the hash, so changing them does not rebuild the
// cache. Text, the Streaming flag and LiveTail are part of it. The tail counts even for c2, where
// the real output is what gets searched.
TEST(TranscriptSearchEngineTest, FingerprintFollowsOnlySearchedFields) {
  const auto base = Fixture();
  const uint64_t fp = TranscriptSearchFingerprint(base);
  auto same = base;
  same[2].Tools[0].Status = "failed";
  same[2].Tools[0].DurationMs = 90;
  same[1].Role = "user";
  same[2].Error = "other";
  EXPECT_EQ(TranscriptSearchFingerprint(same), fp);
  auto grown = base;
  grown[1].Text += "x";
  EXPECT_NE(TranscriptSearchFingerprint(grown), fp);
  auto streaming = base;
  streaming[1].Streaming = true;
  EXPECT_NE(TranscriptSearchFingerprint(streaming), fp);
  auto tail = base;
  tail[2].Tools[1].LiveTail = "x";
  EXPECT_NE(TranscriptSearchFingerprint(tail), fp);
  // Texts are length-prefixed: moving a byte between fields changes the sum.
  auto moved = base;
  // The fields concatenate to the same bytes as before, and only the length prefixes tell the two
  // apart.
  moved[0].Text.pop_back();
  moved[0].Reasoning = "r";
  EXPECT_NE(TranscriptSearchFingerprint(moved), fp);
}

// The pane is 700 by 600 with the active tab "c1" and the three-message fixture.
class FindBarTest : public testing::PaneFrameTest {
 protected:
  void SetUp() override {
    PaneFrameTest::SetUp();
    size_ = {700, 600};
    s_.ActiveTabID = "c1";
    s_.ColumnWidth = 700;
    s_.Messages = Fixture();
  }
  // Settling before and after the shortcut makes the bar's first frame start from a laid-out
  // transcript. It also leaves the bar laid out before anything types into it.
  void Open() {
    Settle();
    // Ctrl+F toggles the bar, so calling Open while the bar is already shown would close it and
    // fail the assertion.
    Draw({KeyDown(kit::Key::kF, kit::kCtrl)});
    Settle();
    ASSERT_TRUE(s_.ShowFindBar);
    ASSERT_TRUE(s_.findFocus.focused) << "opening the bar puts the keyboard in its query";
  }
  // Types into the focused query.
  void Type(std::string text) {
    // An eventless frame follows the text event before the test reads any counters.
    Draw({TextIn(std::move(text))});
    Draw();
  }
};

// "FOO" finds four matches in this order: u1 text, a1 text, a1 reasoning and c2's output in a2.
// Enter and F3 step forward and Shift+Enter steps back, all wrapping. From 3, two F3 presses go to
// 4 and then to 1.
TEST_F(FindBarTest, TypingCountsMatchesAndKeysStepCyclically) {
  Open();
  EXPECT_EQ(LabelOf("chat-find-count"), "") << "the counter is empty while the query is";
  EXPECT_EQ(s_.FindCurrent, 0);
  EXPECT_TRUE(s_.FindActiveMessageID.empty());

  Type("FOO");
  EXPECT_EQ(s_.FindMatchCount, 4);
  EXPECT_EQ(s_.FindCurrent, 1);
  EXPECT_EQ(s_.FindActiveMessageID, "u1");
  EXPECT_EQ(LabelOf("chat-find-count"), "1 of 4");

  Draw({KeyDown(kit::Key::kEnter)});
  EXPECT_EQ(s_.FindCurrent, 2);
  EXPECT_EQ(s_.FindActiveMessageID, "a1");
  Draw({KeyDown(kit::Key::kEnter)});
  EXPECT_EQ(s_.FindCurrent, 3);
  EXPECT_EQ(s_.FindActiveMessageID, "a1") << "text and reasoning of one message frame the same message";
  Draw({KeyDown(kit::Key::kF3)});
  Draw({KeyDown(kit::Key::kF3)});
  EXPECT_EQ(s_.FindCurrent, 1) << "after the last match comes the first";
  Draw({KeyDown(kit::Key::kEnter, kit::kShift)});
  EXPECT_EQ(s_.FindCurrent, 4) << "before the first comes the last";
  EXPECT_EQ(s_.FindActiveMessageID, "a2");
  Click("chat-find-next");
  EXPECT_EQ(s_.FindCurrent, 1);
  Click("chat-find-prev");
  EXPECT_EQ(s_.FindCurrent, 4);
}

// With a single match, Next wraps onto that same match.
TEST_F(FindBarTest, NoMatchShowsNoResultsAndDisablesStepping) {
  Open();
  Type("日本語");
  EXPECT_EQ(s_.FindMatchCount, 1);
  EXPECT_EQ(LabelOf("chat-find-count"), "1 of 1");
  Draw({KeyDown(kit::Key::kEnter)});
  EXPECT_EQ(s_.FindCurrent, 1) << "one match: next stays on it";
  EXPECT_EQ(s_.FindActiveMessageID, "a1");

  // Type appends, so the query becomes "日本語zzz", which matches nothing. Stepping then leaves
  // FindCurrent at 0.
  Type("zzz");
  EXPECT_EQ(s_.FindMatchCount, 0);
  EXPECT_EQ(s_.FindCurrent, 0);
  EXPECT_TRUE(s_.FindActiveMessageID.empty());
  EXPECT_EQ(LabelOf("chat-find-count"), "No results");
  Click("chat-find-next");
  EXPECT_EQ(s_.FindCurrent, 0);
}

// Escape and Done clear FindActiveMessageID, so no row stays framed, but they keep FindQuery.
// Pressing Ctrl+F while the bar is open closes the bar and empties the query.
TEST_F(FindBarTest, EscapeAndDoneCloseButKeepTheQueryWhileTheShortcutClears) {
  Open();
  Type("foo");
  Draw({KeyDown(kit::Key::kEscape)});
  EXPECT_FALSE(s_.ShowFindBar);
  EXPECT_TRUE(s_.FindActiveMessageID.empty());
  EXPECT_EQ(s_.FindQuery, "foo");
  EXPECT_FALSE(Has("chat-find-bar"));

  Draw({KeyDown(kit::Key::kF, kit::kCtrl)});
  Settle();
  EXPECT_EQ(s_.FindMatchCount, 4) << "reopening shows the previous search";
  Click("chat-find-done");
  EXPECT_FALSE(s_.ShowFindBar);
  EXPECT_EQ(s_.FindQuery, "foo");

  Draw({KeyDown(kit::Key::kF, kit::kCtrl)});
  Settle();
  Draw({KeyDown(kit::Key::kF, kit::kCtrl)});
  EXPECT_FALSE(s_.ShowFindBar);
  EXPECT_EQ(s_.FindQuery, "");
}

// findCacheBuilds counts engine rebuilds. A settle with no edits must leave it unchanged.
TEST_F(FindBarTest, SearchesAgainOnlyWhenTheTranscriptOrQueryChanges) {
  Open();
  Type("foo");
  const int64_t builds = s_.findCacheBuilds;
  Settle();
  EXPECT_EQ(s_.findCacheBuilds, builds) << "an unchanged transcript is not searched again";

  // a2's text becomes "Done. foo", which adds a fifth match.
  s_.Messages[2].Text += " foo";  // a streamed token
  Draw();
  EXPECT_EQ(s_.findCacheBuilds, builds + 1);
  EXPECT_EQ(s_.FindMatchCount, 5);

  // Five matches shrink to two while the fourth is current.
  s_.FindCurrent = 4;
  // Only u1's text and a1's text still match. The old position 4 lies beyond those two and lands
  // on 2, the a1 text match.
  s_.Messages.resize(2);
  s_.Messages[1].Reasoning.clear();
  Draw();
  EXPECT_EQ(s_.FindMatchCount, 2);
  EXPECT_EQ(s_.FindCurrent, 2);
  EXPECT_EQ(s_.FindActiveMessageID, "a1");
}

// With 5,000 rows, most rows are not built, so these checks need steps to scroll the list.
TEST_F(FindBarTest, StepsScrollALongTranscriptToTheMatch) {
  // 5,000 messages; the matches sit near the top, the middle and the end.
  s_.Messages.clear();
  for (int i = 0; i < 5000; ++i) {
    std::string text = "message number " + std::to_string(i) + " about nothing in particular";
    if (i == 10) text = "ここに検索語 Needle があります";
    if (i == 2500) text = "the NEEDLE in the middle";
    if (i == 4990) text = "needle at the end";
    s_.Messages.push_back(Found("m" + std::to_string(i), i % 2 == 0 ? "user" : "assistant", text));
  }
  Settle();
  ASSERT_TRUE(s_.List.at_end) << "the transcript starts at the newest message";
  Open();

  // row_of returns rows.size() for an ID it cannot find, so shown is false for a missing message.
  const auto row_of = [&](const std::string& id) -> size_t {
    const auto& rows = ProjectedTimeline(s_);
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i].MessageID == id) return i;
    return rows.size();
  };
  const auto shown = [&](const std::string& id) {
    const size_t row = row_of(id);
    return row >= s_.List.first_visible && row < s_.List.last_visible;
  };

  // Case folding lets "needle" match "Needle", "NEEDLE" and "needle". The first match, m10, lies
  // far from the end where the list started, so typing alone must scroll to it.
  Type("needle");
  Settle();
  ASSERT_EQ(s_.FindMatchCount, 3);
  EXPECT_EQ(s_.FindActiveMessageID, "m10");
  EXPECT_TRUE(shown("m10")) << s_.List.first_visible << ".." << s_.List.last_visible;

  Draw({KeyDown(kit::Key::kEnter)});
  Settle();
  EXPECT_EQ(s_.FindActiveMessageID, "m2500");
  EXPECT_TRUE(shown("m2500")) << s_.List.first_visible << ".." << s_.List.last_visible;

  // From match 2, two backward steps go to 1 and then wrap to 3, which is m4990.
  Draw({KeyDown(kit::Key::kEnter, kit::kShift)});
  Draw({KeyDown(kit::Key::kEnter, kit::kShift)});
  Settle();
  EXPECT_EQ(s_.FindActiveMessageID, "m4990");
  EXPECT_TRUE(shown("m4990"));

  Type("検索語");
  Settle();
  EXPECT_EQ(s_.FindMatchCount, 0) << "the query is now needle検索語";
  // "needle検索語" is nine characters but fifteen bytes. Nine backspaces empty it only if each
  // backspace removes a whole character, and the FindQuery assertion checks exactly that.
  for (int i = 0; i < 9; ++i) Draw({KeyDown(kit::Key::kBackspace)});
  Type("検索語");
  Settle();
  ASSERT_EQ(s_.FindQuery, "検索語");
  EXPECT_EQ(s_.FindActiveMessageID, "m10");
  EXPECT_TRUE(shown("m10"));
}

}  // namespace
}  // namespace kolu::ui::agentchat
