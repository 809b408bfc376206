#include "ui/agentchat/composer_keys.h"

#include <gtest/gtest.h>

#include "ui/agentchat/history.h"

namespace kolu::ui::agentchat {
namespace {

using kit::Key;

// Records every hook the composer calls, as "hook(args)".
struct Recorder {
  std::vector<std::string> calls;
  Callbacks cb;
  Recorder() {
    cb.OnSend = [this](const std::string& t, const ChatMode& m, bool d) {
      calls.push_back("send(" + t + "," + m + "," + (d ? "deep" : "plain") + ")");
    };
    cb.OnSendWithAttachments = [this](const std::string& t, const ChatMode& m, bool, const std::vector<Attachment>& a) {
      calls.push_back("sendWith(" + t + "," + m + "," + std::to_string(a.size()) + ")");
    };
    cb.OnEnqueue = [this](const std::string& t) { calls.push_back("enqueue(" + t + ")"); };
    cb.OnEnqueueWithAttachments = [this](const std::string& t, const std::vector<Attachment>& a) {
      calls.push_back("enqueueWith(" + t + "," + std::to_string(a.size()) + ")");
    };
    cb.OnSteer = [this](const std::string& t) { calls.push_back("steer(" + t + ")"); };
    cb.OnInterrupt = [this](const std::string& t) { calls.push_back("interrupt(" + t + ")"); };
    cb.OnDeleteQueued = [this](int64_t i) { calls.push_back("deleteQueued(" + std::to_string(i) + ")"); };
  }
};

// One key press through the handler, the field holding `field`; returns whether it was used.
bool Press(PaneState& s, const Callbacks& cb, Key key, unsigned mods, std::string& field) {
  kit::InputKeyEvent ev(key, mods, &field);
  return HandleComposerTextKey(s, cb, ev) || ev.used;
}

TEST(ComposerSendTest, WhileStreamingPrefixesSteerInterruptOrQueue) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
    bool queued;
  };
  const std::vector<Case> cases = {
      {"! go left ", {"steer(go left)"}, false},
      {"/STEER use the cache", {"steer(use the cache)"}, false},
      {"/interrupt start over", {"interrupt(start over)"}, false},
      {"!", {"enqueueWith(!,0)"}, true},            // a prefix with nothing after it queues unchanged
      {"/steer", {"enqueueWith(/steer,0)"}, true},  // the blank belongs to the prefix
      {"/steer    ", {"enqueueWith(/steer,0)"}, true},
      {"  later please  ", {"enqueueWith(later please,0)"}, true},
  };
  for (const auto& c : cases) {
    PaneState s;
    Recorder r;
    s.IsStreaming = true;
    s.ComposerText = c.text;
    SendComposer(s, r.cb);
    EXPECT_EQ(r.calls, c.want) << c.text;
    EXPECT_EQ(s.QueuedFollowUps.size(), c.queued ? 1u : 0u) << c.text;
    EXPECT_TRUE(s.ComposerText.empty()) << c.text;
    // Steering and interrupting texts are remembered too.
    ASSERT_EQ(s.PromptHistory.size(), 1u) << c.text;
  }
}

TEST(ComposerSendTest, UnsetHooksFallThroughToQueueingAndTheQueueCounterNeverResets) {
  PaneState s;
  Callbacks none;
  s.IsStreaming = true;
  s.ComposerText = "!steer me";
  EnqueueComposer(s, none);  // no OnSteer: queued as typed
  s.ComposerText = "next";
  EnqueueComposer(s, none);
  ASSERT_EQ(s.QueuedFollowUps.size(), 2u);
  EXPECT_EQ(s.QueuedFollowUps[0].ID, "q1");
  EXPECT_EQ(s.QueuedFollowUps[0].Text, "!steer me");
  EXPECT_EQ(s.QueuedFollowUps[1].ID, "q2");
  s.QueuedFollowUps.clear();  // the wiring refilled the list
  s.ComposerText = "third";
  EnqueueComposer(s, none);
  EXPECT_EQ(s.QueuedFollowUps.back().ID, "q3");
}

TEST(ComposerSendTest, SendCarriesModeDeepThinkAndAttachments) {
  PaneState s;
  Recorder r;
  s.ComposerText = "  /review focus  ";
  s.Attachments = {{"a", "a.png", "file", "/tmp/a.png"}};
  SendComposer(s, r.cb);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"sendWith(/review focus,ask,1)"}));  // empty mode: "ask"
  EXPECT_TRUE(s.Attachments.empty());

  // Without the attachments hook the plain one gets the prompt and the chips are dropped.
  Recorder plain;
  plain.cb.OnSendWithAttachments = nullptr;
  s.Mode = "plan";
  s.DeepThink = true;
  s.ComposerText = "x";
  s.Attachments = {{"b", "b", "file", "/b"}};
  SendComposer(s, plain.cb);
  EXPECT_EQ(plain.calls, (std::vector<std::string>{"send(x,plan,deep)"}));
  EXPECT_TRUE(s.Attachments.empty());

  // Only an attachment is a payload; blanks alone are not.
  Recorder r2;
  s.ComposerText = "   ";
  SendComposer(s, r2.cb);
  EXPECT_TRUE(r2.calls.empty());
  s.Attachments = {{"c", "c", "file", "/c"}};
  SendComposer(s, r2.cb);
  EXPECT_EQ(r2.calls, (std::vector<std::string>{"sendWith(,plan,1)"}));
}

TEST(ComposerHistoryTest, WalkingUpAndDown) {
  PaneState s;
  for (const char* p : {"one", "two", "three"}) RememberPrompt(s, p);
  auto step = [&](bool up, std::string_view field) { return CyclePromptHistory(s, up, field); };
  EXPECT_EQ(step(false, ""), std::nullopt);  // Down with nothing recalled
  EXPECT_EQ(step(true, " "), "three");
  EXPECT_EQ(step(true, "three"), "two");
  EXPECT_EQ(step(true, "two"), "one");
  EXPECT_EQ(step(true, "one"), "one");  // stays on the oldest
  EXPECT_EQ(step(false, "one"), "two");
  EXPECT_EQ(step(false, "two"), "three");
  EXPECT_EQ(step(false, "three"), "");  // past the newest: empty field, walking ends
  EXPECT_FALSE(s.historyActive);
  EXPECT_EQ(s.historyIdx, -1);
  // Edited recalled text: keys move the caret instead.
  EXPECT_EQ(step(true, ""), "three");
  EXPECT_EQ(step(true, "three!"), std::nullopt);
  EXPECT_FALSE(s.historyActive);
}

TEST(ComposerHistoryTest, RepeatsCollapseAndTheOldestGoesPastFifty) {
  PaneState s;
  RememberPrompt(s, "same");
  RememberPrompt(s, " same ");
  RememberPrompt(s, "   ");
  EXPECT_EQ(s.PromptHistory, (std::vector<std::string>{"same"}));
  for (int i = 0; i < 50; ++i) RememberPrompt(s, "p" + std::to_string(i));
  ASSERT_EQ(s.PromptHistory.size(), kPromptHistoryLimit);
  EXPECT_EQ(s.PromptHistory.front(), "p0");
  EXPECT_EQ(s.PromptHistory.back(), "p49");
}

class ComposerKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_.SlashSuggestions = {{"/commit", "Commit", ""}, {"/compact", "Compact", ""}, {"/review", "Review", ""}};
    s_.MentionSuggestions = {{"src/main.go", ""}, {"src/util.go", ""}};
  }
  // The field holds `text` with the caret at its end, as the frame's picker update left it.
  void Type(std::string text) {
    field_ = std::move(text);
    s_.ComposerText = field_;
    UpdateComposerPickers(s_, CodePointIndex(field_, static_cast<int64_t>(field_.size())));
  }
  bool Key(kit::Key k, unsigned mods = kit::kModNone) { return Press(s_, r_.cb, k, mods, field_); }

  PaneState s_;
  Recorder r_;
  std::string field_;
};

// Keys faster than frames: the last frame saw "/c" with the picker open on its
// second entry; the whole line arrived before the next frame. Enter sends the
// line as typed, not the suggestion the stale picker held.
TEST_F(ComposerKeysTest, EnterUsesTheTextAsItIsNotTheLastFramesSuggestion) {
  for (const char* line : {"/review x", "/commit now", "/co"}) {
    SCOPED_TRACE(line);
    r_.calls.clear();
    Type("/c");
    ASSERT_TRUE(s_.ShowSlashPicker);
    ASSERT_TRUE(Key(Key::kDown));
    field_ = line;  // typed since the frame: the field holds it, the pickers do not know yet
    EXPECT_TRUE(Key(Key::kEnter));
    if (std::string(line) == "/co") {
      EXPECT_EQ(field_, "/commit ");  // still a prefix: the fresh list's first entry
      EXPECT_TRUE(r_.calls.empty());
    } else {
      ASSERT_EQ(r_.calls.size(), 1u);
      EXPECT_TRUE(r_.calls[0].starts_with("sendWith(" + std::string(line) + ",")) << r_.calls[0];
    }
  }
}

TEST_F(ComposerKeysTest, TabAndEnterApplyTheHighlightedCommandThenThePickerStaysShut) {
  Type("/co");
  EXPECT_TRUE(s_.ShowSlashPicker);
  EXPECT_TRUE(Key(Key::kDown));
  EXPECT_TRUE(Key(Key::kTab));
  EXPECT_EQ(field_, "/compact ");
  UpdateComposerPickers(s_, 9);
  EXPECT_FALSE(s_.ShowSlashPicker);
  EXPECT_TRUE(r_.calls.empty());
  // Up on the first row wraps to the last when used.
  Type("/co");
  EXPECT_TRUE(Key(Key::kUp));
  EXPECT_TRUE(Key(Key::kEnter));
  EXPECT_EQ(field_, "/compact ");
}

TEST_F(ComposerKeysTest, MentionAppliesThePathAndCtrlEnterSendsPastThePicker) {
  Type("look at @ut");
  EXPECT_TRUE(s_.ShowMentionPicker);
  EXPECT_TRUE(Key(Key::kEnter));
  EXPECT_EQ(field_, "look at @src/util.go ");
  Type("look at @ma");
  EXPECT_TRUE(Key(Key::kEnter, kit::kCtrl));
  EXPECT_EQ(r_.calls, (std::vector<std::string>{"sendWith(look at @ma,ask,0)"}));
  EXPECT_EQ(field_, "");
}

TEST_F(ComposerKeysTest, PlainEnterAppliesTheMentionAtTheEndEvenWithTheCaretElsewhere) {
  Type("fix this @ma");
  s_.composerCaret = 2;  // the caret in "fix": no picker at the caret
  EXPECT_TRUE(Key(Key::kEnter));
  EXPECT_EQ(field_, "fix this @src/main.go ");
  EXPECT_TRUE(r_.calls.empty());
}

TEST_F(ComposerKeysTest, EscapeDismissesThePickerThenClearsTheQueueFromTheLast) {
  s_.QueuedFollowUps = {{"a", "1"}, {"b", "2"}, {"c", "3"}};
  s_.editOn = true;
  Type("/co");
  EXPECT_TRUE(Key(Key::kEscape));
  EXPECT_TRUE(s_.dismissPicker);
  EXPECT_TRUE(r_.calls.empty());
  EXPECT_TRUE(Key(Key::kEscape));
  EXPECT_EQ(r_.calls, (std::vector<std::string>{"deleteQueued(2)", "deleteQueued(1)", "deleteQueued(0)"}));
  EXPECT_FALSE(s_.editOn);
  EXPECT_EQ(s_.QueuedFollowUps.size(), 3u);  // the wiring empties it
}

TEST_F(ComposerKeysTest, EnterSendsShiftEnterIsLeftToTheField) {
  Type("hello");
  EXPECT_FALSE(Key(Key::kEnter, kit::kShift));
  EXPECT_TRUE(r_.calls.empty());
  Type("   ");
  EXPECT_TRUE(Key(Key::kEnter));  // used, and nothing happens
  EXPECT_EQ(field_, "   ");
  EXPECT_TRUE(r_.calls.empty());
  Type("hello");
  EXPECT_TRUE(Key(Key::kEnter));
  EXPECT_EQ(r_.calls, (std::vector<std::string>{"sendWith(hello,ask,0)"}));
  EXPECT_EQ(field_, "");
  // While streaming Enter queues.
  s_.IsStreaming = true;
  Type("more");
  EXPECT_TRUE(Key(Key::kEnter));
  EXPECT_EQ(r_.calls.back(), "enqueueWith(more,0)");
  EXPECT_EQ(s_.QueuedFollowUps.back().Text, "more");
}

// The paste hook hears Ctrl+V, with a picker open too, and leaves the key to the field's text paste.
TEST_F(ComposerKeysTest, CtrlVTellsThePasteHookAndStaysTheFields) {
  r_.cb.OnPasteImage = [this] { r_.calls.push_back("paste"); };
  for (const char* text : {"", "look at @src", "/co"}) {
    SCOPED_TRACE(text);
    r_.calls.clear();
    Type(text);
    EXPECT_FALSE(Key(Key::kV, kit::kCtrl));
    EXPECT_EQ(field_, text);
    EXPECT_EQ(r_.calls, (std::vector<std::string>{"paste"}));
  }
  r_.calls.clear();
  EXPECT_FALSE(Key(Key::kV));  // plain "v" is typing
  EXPECT_FALSE(Key(Key::kV, kit::kCtrl | kit::kShift));
  EXPECT_TRUE(r_.calls.empty());
}

TEST_F(ComposerKeysTest, UpRecallsHistoryOnlyFromAnEmptyField) {
  Type("first");
  Key(Key::kEnter);
  Type("typed");
  EXPECT_FALSE(Key(Key::kUp));  // moves the caret
  EXPECT_EQ(field_, "typed");
  Type("");
  EXPECT_TRUE(Key(Key::kUp));
  EXPECT_EQ(field_, "first");
  EXPECT_TRUE(s_.dismissPicker);
  EXPECT_TRUE(Key(Key::kDown));
  EXPECT_EQ(field_, "");
}

TEST(ComposerPickerTest, ClampIndexWraps) {
  EXPECT_EQ(ClampIndex(5, 0), 0);
  EXPECT_EQ(ClampIndex(-1, 3), 2);
  EXPECT_EQ(ClampIndex(3, 3), 0);
  EXPECT_EQ(ClampIndex(1, 3), 1);
}

TEST(ComposerPickerTest, ATextChangeReopensAndAQueryChangeResetsTheHighlight) {
  PaneState s;
  s.SlashSuggestions = {{"/commit", "", ""}, {"/compact", "", ""}};
  s.ComposerText = "/c";
  UpdateComposerPickers(s, 2);
  s.pickerIndex = 1;
  s.dismissPicker = true;
  UpdateComposerPickers(s, 2);
  EXPECT_FALSE(s.ShowSlashPicker);  // dismissed, text unchanged
  EXPECT_EQ(s.pickerIndex, 1);
  s.ComposerText = "/co";
  auto up = UpdateComposerPickers(s, 3);
  EXPECT_TRUE(s.ShowSlashPicker);
  EXPECT_EQ(s.pickerIndex, 0);
  EXPECT_EQ(up.slash.size(), 2u);
  // No match, no picker.
  s.ComposerText = "/zz";
  UpdateComposerPickers(s, 3);
  EXPECT_FALSE(s.ShowSlashPicker);
}

}  // namespace
}  // namespace kolu::ui::agentchat
