/*
 * Tests the chat composer by drawing it each frame inside a bottom-aligned pane box and feeding it
 * synthetic clicks, typed text, key presses, input-method composition and file drops. Every
 * callback appends a readable string to calls_, so a test can compare the exact sequence of sends,
 * enqueues, cancels and answers. Rectangles and automation entries come from the last frame's
 * layout, so each helper draws extra frames after its event before anything is looked up. Tests
 * set PaneState fields directly, then read the same struct back to see what the composer changed.
 */
#include "ui/agentchat/composer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "i18n/i18n.h"
#include "ui/agentchat/pane.h"
#include "ui/kit/kit_test_fixture.h"

namespace kolu::ui::agentchat {
namespace {

using kit::Key;
using kit::testing::Down;
using kit::testing::KeyDown;
using kit::testing::TextIn;
using kit::testing::Up;

// Fixture that owns the pane state, the callbacks and the call log shared by every test below.
class ComposerViewTest : public kit::testing::KitTest {
 protected:
  // Runs before each test: registers texts and fixes the locale to English so labels such as
  // "/commit  Commit" compare exactly. Two of the three slash commands start with "/co", and one
  // mention has an empty label, so filtering and the path fallback can be tested.
  void SetUp() override {
    KitTest::SetUp();
    RegisterTexts();
    i18n::SetLocale("en");
    s_.SlashSuggestions = {{"/commit", "Commit", ""}, {"/compact", "Compact", ""}, {"/help", "Help", ""}};
    s_.MentionSuggestions = {{"src/main.go", ""}, {"docs/guide.md", "Guide"}};
    // The bool argument is ignored; the record is text, mode and the attachment count, e.g.
    // "send(hi,agent,0)".
    cb_.OnSendWithAttachments = [this](const std::string& t, const ChatMode& m, bool,
                                       const std::vector<Attachment>& a) {
      calls_.push_back("send(" + t + "," + m + "," + std::to_string(a.size()) + ")");
    };
    cb_.OnEnqueueWithAttachments = [this](const std::string& t, const std::vector<Attachment>&) {
      calls_.push_back("enqueue(" + t + ")");
    };
    cb_.OnSteer = [this](const std::string& t) { calls_.push_back("steer(" + t + ")"); };
    cb_.OnCancel = [this] { calls_.push_back("cancel"); };
    cb_.OnDeleteQueued = [this](int64_t i) { calls_.push_back("deleteQueued(" + std::to_string(i) + ")"); };
    cb_.OnAnswerQuestion = [this](const std::string& id, const std::string& a) {
      calls_.push_back("answer(" + id + "," + a + ")");
    };
    cb_.OnSelectModel = [this](const std::string& p, const std::string& m) {
      calls_.push_back("model(" + p + "," + m + ")");
    };
  }
  // The outer box fills the frame and pushes the composer to its bottom edge, which leaves free
  // pane area above it that the mention test presses on.
  kit::FrameOutput Draw(std::vector<kit::InputEvent> events = {}) {
    return Frame(
        [&] {
          ui_->Box(kit::Style{}.Key("pane-test").Fill().JustifyContent(kit::Justify::kEnd),
                   [&] { RenderComposer(*ui_, s_, cb_, Paint(ui_.get(), &s_)); });
        },
        std::move(events));
  }
  // Draws until the layout settles, so rectangles of the last frame are current.
  void Settle() {
    for (int i = 0; i < 3; ++i) Draw();
  }
  // Settles first so CenterOf reads a current rectangle. The pointer moves in one frame and
  // presses in the next, so hover is known before the press. The last frame draws the click's
  // effects.
  void Click(std::string_view key) {
    Settle();
    kit::Vec2 c = CenterOf(key);
    Draw({kit::testing::MoveTo(c.x, c.y)});
    Draw({Down(c.x, c.y), Up(c.x, c.y)});
    Draw();
  }
  void FocusComposer() { Click(kComposerInputKey); }
  // The second frame lets state changed by the text, such as an open picker, reach the layout and
  // the automation entries.
  void Type(const std::string& text) {
    Draw({TextIn(text)});
    Draw();
  }
  void Press(Key k, unsigned mods = kit::kModNone) {
    Draw({KeyDown(k, mods)});
    Draw();
  }
  std::string FieldValue() {
    const kit::AutomationEntry* e = ui_->FindAutomation(kComposerInputKey);
    return e != nullptr ? e->value : "<none>";
  }

  PaneState s_;
  Callbacks cb_;
  std::vector<std::string> calls_;
};

// Shift+Enter inserts a line break without sending. Plain Enter sends the whole draft with mode
// "agent" and no attachments, empties the field and records the draft in the prompt history.
TEST_F(ComposerViewTest, EnterSendsShiftEnterBreaksTheLine) {
  FocusComposer();
  Type("hello");
  Press(Key::kEnter, kit::kShift);
  Type("world");
  EXPECT_EQ(s_.ComposerText, "hello\nworld");
  EXPECT_TRUE(calls_.empty());
  Press(Key::kEnter);
  EXPECT_EQ(calls_, (std::vector<std::string>{"send(hello\nworld,agent,0)"}));
  EXPECT_EQ(FieldValue(), "");
  EXPECT_EQ(s_.PromptHistory, (std::vector<std::string>{"hello\nworld"}));
  // Up on the empty field brings it back.
  Press(Key::kUp);
  EXPECT_EQ(FieldValue(), "hello\nworld");
}

// A composition event and Enter arrive in the same frame. The caret rectangle reported for the
// input method must move right of where it sat before the pre-edit text, and stay inside the field
// vertically.
TEST_F(ComposerViewTest, ImeCompositionKeepsEnterAndPutsTheCandidateWindowAtTheCaret) {
  FocusComposer();
  Type("看");
  kit::InputEvent pre;
  pre.type = kit::InputEvent::Type::kComposition;
  pre.text = "wenjian";
  pre.composition_cursor = 7;
  kit::FrameOutput before = Draw();
  kit::FrameOutput composing = Draw({pre, KeyDown(Key::kEnter)});
  // Enter picks the candidate in the input method: nothing is sent, no line break typed.
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(s_.ComposerText, "看");
  EXPECT_TRUE(composing.text_input_active);
  EXPECT_GT(composing.ime_rect.x, before.ime_rect.x);  // after the pre-edit text
  kit::Rect field = RectOf(kComposerInputKey);
  EXPECT_GE(composing.ime_rect.y, field.y);
  EXPECT_LE(composing.ime_rect.Bottom(), field.Bottom());
  // A composition event without pre-edit text ends the composition. The committed text then
  // arrives as ordinary text input.
  kit::InputEvent done;
  done.type = kit::InputEvent::Type::kComposition;
  Draw({TextIn("文件"), done});
  Press(Key::kEnter);
  EXPECT_EQ(calls_, (std::vector<std::string>{"send(看文件,agent,0)"}));
}

// "/co" keeps two of the three commands; each key ends in the row's index. Down moves the
// highlight to the second row, and Tab writes it with a trailing space and closes the list, all
// without sending.
TEST_F(ComposerViewTest, SlashOpensTheListAndTabCompletes) {
  FocusComposer();
  Type("/co");
  ASSERT_TRUE(s_.ShowSlashPicker);
  EXPECT_TRUE(Has("slash-/commit-0"));
  EXPECT_TRUE(Has("slash-/compact-1"));
  EXPECT_FALSE(Has("slash-/help-2"));
  EXPECT_EQ(ui_->FindAutomation("slash-/commit-0")->label, "/commit  Commit");
  Press(Key::kDown);
  Press(Key::kTab);
  EXPECT_EQ(s_.ComposerText, "/compact ");
  EXPECT_FALSE(Has("slash-/commit-0"));
  EXPECT_TRUE(calls_.empty());
}

// With 22 commands the list is capped at 204 pixels high. Every row has the same height of at
// least 16 and starts at or below the end of the row above.
TEST_F(ComposerViewTest, ALongSlashListScrollsWithRowsThatNeverOverlap) {
  s_.SlashSuggestions.clear();
  for (int i = 0; i < 22; ++i) {
    const std::string n = std::to_string(100 + i);
    s_.SlashSuggestions.push_back({"/cmd" + n, "Command " + n, ""});
  }
  FocusComposer();
  Type("/");
  ASSERT_TRUE(s_.ShowSlashPicker);
  Settle();
  const kit::Rect list = RectOf("slash-picker");
  EXPECT_LE(list.h, 204.0f);
  kit::Rect prev = RectOf("slash-/cmd100-0");
  EXPECT_GE(prev.h, 16.0f);
  for (int i = 1; i < 22; ++i) {
    const std::string key = "slash-/cmd" + std::to_string(100 + i) + "-" + std::to_string(i);
    const kit::Rect row = RectOf(key);
    EXPECT_FLOAT_EQ(row.h, prev.h) << key;
    EXPECT_GE(row.y, prev.y + prev.h) << key << " overlaps the row above";
    prev = row;
  }
  // Walking down past the visible rows scrolls the highlighted one into the list.
  for (int i = 0; i < 15; ++i) Press(Key::kDown);
  Settle();
  // Fifteen presses of Down from row 0 highlight row 15, which must lie wholly inside the list's
  // rectangle.
  const kit::Rect row = RectOf("slash-/cmd115-15");
  EXPECT_GE(row.y, list.y);
  EXPECT_LE(row.y + row.h, list.y + list.h);
}

// The second suggestion shows its label "Guide", but clicking it inserts the path with a trailing
// space after "see @".
TEST_F(ComposerViewTest, MentionListShowsLabelsInsertsPathsAndAClickOutsideKeepsItShut) {
  FocusComposer();
  Type("see @");
  ASSERT_TRUE(s_.ShowMentionPicker);
  EXPECT_EQ(ui_->FindAutomation("mention-docs/guide.md-1")->label, "Guide");
  Click("mention-docs/guide.md-1");
  EXPECT_EQ(s_.ComposerText, "see @docs/guide.md ");

  FocusComposer();
  Type("@");
  ASSERT_TRUE(s_.ShowMentionPicker);
  // A press on the pane's free area closes the list until the text changes.
  Draw({kit::testing::MoveTo(5, 5)});
  Draw({Down(5, 5), Up(5, 5)});
  Settle();
  EXPECT_FALSE(s_.ShowMentionPicker);
  // dismissPicker is the flag that keeps the list shut. Writing different text directly into the
  // state is enough to reopen it.
  EXPECT_TRUE(s_.dismissPicker);
  s_.ComposerText = "@s";
  Settle();
  EXPECT_TRUE(s_.ShowMentionPicker);
}

// The picker works from the caret the field reports: typed into the middle of a long draft of
// Chinese lines, a mention opens there and Tab puts the path in its place, the rest untouched.
TEST_F(ComposerViewTest, MentionInTheMiddleOfALongChineseDraft) {
  std::string head, tail;
  for (int i = 0; i < 100; ++i) head += "第" + std::to_string(i) + "行 文字\n";
  for (int i = 100; i < 200; ++i) tail += "\n第" + std::to_string(i) + "行 文字";
  s_.ComposerText = head + "看" + tail;
  FocusComposer();
  Press(Key::kEnd, kit::kCtrl);
  for (int i = 0; i < 100; ++i) Draw({KeyDown(Key::kUp)});
  Press(Key::kEnd);
  ASSERT_EQ(s_.composerCaret, static_cast<int64_t>(head.size() + std::string("看").size()));
  // "@mai" filters the mentions to src/main.go. Tab replaces only those four bytes, leaving head
  // and tail byte for byte.
  Type(" @mai");
  ASSERT_TRUE(s_.ShowMentionPicker);
  Press(Key::kTab);
  EXPECT_EQ(s_.ComposerText, head + "看 @src/main.go " + tail);
  EXPECT_EQ(FieldValue(), s_.ComposerText);
}

TEST_F(ComposerViewTest, ChipsRemoveInPlaceAndDroppedFilesBecomeChips) {
  Settle();
  EXPECT_FALSE(Has("attach-chips"));  // no empty row
  // The first two chips share a path and differ only by index in their keys. The third has no
  // path, so its key is its index alone.
  s_.Attachments = {{"", "a", "file", "/p/a"}, {"", "b", "file", "/p/a"}, {"", "", "file", ""}};
  Settle();
  EXPECT_TRUE(Has("attach-/p/a-0"));
  EXPECT_TRUE(Has("attach-/p/a-1"));
  EXPECT_TRUE(Has("attach-2"));
  // Removing the middle chip keeps the others in their order.
  Click("attach-/p/a-1-remove");
  ASSERT_EQ(s_.Attachments.size(), 2u);
  EXPECT_EQ(s_.Attachments[0].Name, "a");
  EXPECT_EQ(s_.Attachments[1].Path, "");

  s_.Attachments.clear();
  kit::InputEvent drop;
  drop.type = kit::InputEvent::Type::kDropFile;
  drop.text = "/home/me/shot.png";
  // A drop names the file by its last path part. Dropping the same path again leaves a single
  // chip.
  Draw({drop});
  Draw({drop});  // the same file again adds no second chip
  Settle();
  ASSERT_EQ(s_.Attachments.size(), 1u);
  EXPECT_EQ(s_.Attachments[0].Name, "shot.png");
  EXPECT_EQ(s_.Attachments[0].Path, "/home/me/shot.png");
  EXPECT_TRUE(Has("attach-/home/me/shot.png"));
  // A chip alone is a payload: Send is enabled and sends the attachment with an empty text.
  Click("composer-send");
  EXPECT_EQ(calls_, (std::vector<std::string>{"send(,agent,1)"}));
  EXPECT_TRUE(s_.Attachments.empty());
}

// While streaming, Stop shows at once, but Steer and Enqueue appear only once the field holds
// text. Enter then enqueues instead of sending, Escape deletes queued item 0, and Stop calls
// cancel.
TEST_F(ComposerViewTest, WhileStreamingPromptsQueueInTheCardAndEscapeClearsThem) {
  s_.IsStreaming = true;
  Settle();
  EXPECT_TRUE(Has("composer-stop"));
  EXPECT_FALSE(Has("composer-steer"));
  EXPECT_FALSE(Has("composer-enqueue"));
  FocusComposer();
  Type("next step");
  EXPECT_TRUE(Has("composer-steer"));
  EXPECT_TRUE(Has("composer-enqueue"));
  Press(Key::kEnter);
  EXPECT_EQ(calls_, (std::vector<std::string>{"enqueue(next step)"}));
  EXPECT_TRUE(Has("queued-q1-0"));
  Press(Key::kEscape);
  EXPECT_EQ(calls_.back(), "deleteQueued(0)");
  Click("composer-stop");
  EXPECT_EQ(calls_.back(), "cancel");
}

// The edit button copies the queued text into editDraft. Save passes the item's index with
// whatever the draft holds, even an empty one, and closes the editor.
TEST_F(ComposerViewTest, QueuedPromptEditAndSave) {
  std::vector<std::string> edits;
  cb_.OnEditQueued = [&](int64_t i, const std::string& t) { edits.push_back(std::to_string(i) + ":" + t); };
  s_.QueuedFollowUps = {{"a", "first"}, {"b", "second"}};
  Click("queued-b-1-edit-btn");
  ASSERT_TRUE(s_.editOn);
  EXPECT_EQ(s_.editDraft, "second");
  s_.editDraft.clear();  // an empty text is still saved
  Click("queued-b-1-save");
  EXPECT_EQ(edits, (std::vector<std::string>{"1:"}));
  EXPECT_FALSE(s_.editOn);
  Click("queued-a-0-delete");
  EXPECT_EQ(calls_.back(), "deleteQueued(0)");
}

// A reply of only spaces sends nothing and keeps the card. Picking option 1 answers "No", clears
// the card and also drops the typed draft.
TEST_F(ComposerViewTest, QuestionCardAnswersWithTheOptionAndIgnoresABlankReply) {
  s_.PendingQuestion = std::make_shared<QuestionCard>(QuestionCard{"q7", "Which?", {"Yes", "No"}});
  s_.questionDraft = "   ";
  Settle();
  EXPECT_TRUE(Has("question-card-q7"));
  Click("qreply-send-q7");
  EXPECT_TRUE(calls_.empty());
  ASSERT_NE(s_.PendingQuestion, nullptr);
  s_.questionDraft = "typed";
  Click("qopt-q7-1");
  EXPECT_EQ(calls_, (std::vector<std::string>{"answer(q7,No)"}));
  EXPECT_EQ(s_.PendingQuestion, nullptr);
  EXPECT_EQ(s_.questionDraft, "");
  Settle();
  EXPECT_FALSE(Has("question-card-q7"));
}

// A warning of only spaces shows no card. The kind "quota" offers sign-in and configure but no
// guest route; "missing_key" adds the guest route. Dismiss clears both text and kind.
TEST_F(ComposerViewTest, QuotaCardOffersTheGuestRouteOnlyForAMissingKey) {
  s_.QuotaWarning = "  ";
  Settle();
  EXPECT_FALSE(Has("quota-card"));
  s_.QuotaWarning = "No key";
  s_.QuotaWarningKind = "quota";
  Settle();
  EXPECT_TRUE(Has("quota-card"));
  EXPECT_TRUE(Has("quota-signin"));
  EXPECT_FALSE(Has("quota-guest"));
  EXPECT_TRUE(Has("quota-configure"));
  s_.QuotaWarningKind = "missing_key";
  Settle();
  EXPECT_TRUE(Has("quota-guest"));
  Click("quota-dismiss");
  EXPECT_EQ(s_.QuotaWarning, "");
  EXPECT_EQ(s_.QuotaWarningKind, "");
}

// Each model is provider, ID, label and group. "BYOK" lands in the byok group, "Official" in the
// official group, and "elsewhere" is left out. An empty label shows the model ID. Selecting
// reports provider and model, updates ProviderName and closes the popover.
TEST_F(ComposerViewTest, ModelPickerGroupsAndSelects) {
  s_.AvailableModels = {{"openai", "gpt", "GPT", "BYOK"},
                        {"official", "auto", "", "Official"},
                        {"other", "gpt", "Other GPT", "byok"},
                        {"x", "y", "Y", "elsewhere"}};
  s_.ProviderName = "other";
  s_.ModelID = "gpt";
  Click("composer-model-btn");
  ASSERT_TRUE(s_.ShowModelPopover);
  EXPECT_TRUE(Has("model-group-official"));
  EXPECT_TRUE(Has("model-group-byok"));
  EXPECT_FALSE(Has("model-group-acp"));
  EXPECT_EQ(ui_->FindAutomation("model-official-official-auto-0")->label, "auto");
  EXPECT_FALSE(Has("model-elsewhere-x-y-0"));
  Click("model-byok-openai-gpt-0");
  EXPECT_EQ(calls_, (std::vector<std::string>{"model(openai,gpt)"}));
  EXPECT_EQ(s_.ProviderName, "openai");
  EXPECT_FALSE(s_.ShowModelPopover);
}

// Choosing "plan" reports it and sets modeIdx to 1. The mention button adds " @" after text ending
// in a letter and opens the mention list.
TEST_F(ComposerViewTest, ModeMenuAndMentionButton) {
  std::vector<std::string> modes;
  cb_.OnModeChange = [&](const ChatMode& m) { modes.push_back(m); };
  Settle();
  EXPECT_EQ(s_.Mode, "agent");  // empty mode reads "agent"
  Click("composer-mode-btn");
  Click("mode-opt-plan");
  EXPECT_EQ(modes, (std::vector<std::string>{"plan"}));
  EXPECT_EQ(s_.modeIdx, 1);
  s_.ComposerText = "look";
  Click("composer-mention-btn");
  EXPECT_EQ(s_.ComposerText, "look @");
  EXPECT_TRUE(s_.ShowMentionPicker);
}

// True when fully opaque paint reaches every edge of r: a filled card, not glyphs floating over
// whatever lies beneath.
bool OpaqueCardCovers(const kit::Rect& r) {
  // The box starts inverted, its minimum at r's right and bottom and its maximum at r's left and
  // top, so only vertices found can grow it. A vertex counts only if its alpha byte is 0xFF and it
  // lies within half a pixel of r. Example: r = {10,10,100,50} passes when opaque vertices reach x
  // 10..110 and y 10..60 within one pixel; glyph quads alone in the middle leave x0 above 11 and
  // fail.
  float x0 = r.Right(), y0 = r.Bottom(), x1 = r.x, y1 = r.y;
  for (const ImDrawVert& v : ImGui::GetBackgroundDrawList()->VtxBuffer) {
    if ((v.col >> 24) != 0xFF) continue;
    if (v.pos.x < r.x - 0.5f || v.pos.y < r.y - 0.5f || v.pos.x > r.Right() + 0.5f || v.pos.y > r.Bottom() + 0.5f)
      continue;
    x0 = std::min(x0, v.pos.x);
    y0 = std::min(y0, v.pos.y);
    x1 = std::max(x1, v.pos.x);
    y1 = std::max(y1, v.pos.y);
  }
  return x0 <= r.x + 1 && y0 <= r.y + 1 && x1 >= r.Right() - 1 && y1 >= r.Bottom() - 1;
}

// The pickers and menus open over the text field; its placeholder must not show through them.
TEST_F(ComposerViewTest, PopoversHideTheFieldBeneathThem) {
  // One model gives the model popover a row to draw.
  s_.AvailableModels = {{"openai", "gpt-5", "GPT-5", "byok"}};
  const struct {
    const char* popover;
    std::function<void()> open;
  } cases[] = {
      {"composer-model-popover", [&] { Click("composer-model-btn"); }},
      {"composer-mode-menu", [&] { Click("composer-mode-btn"); }},
      {"composer-more-menu", [&] { Click("composer-more-btn"); }},
      {"slash-picker",
       [&] {
         FocusComposer();
         Type("/");
       }},
      {"mention-picker",
       [&] {
         FocusComposer();
         Type("@");
       }},
  };
  // Both locales are checked, since the texts' widths change the popovers' sizes.
  for (const char* locale : {"en", "zh-Hans"}) {
    i18n::SetLocale(locale);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(locale) + " " + c.popover);
      // Clears the draft and closes every menu, so each case opens its own popover from the same
      // starting state.
      s_.ComposerText.clear();
      s_.ShowModelPopover = s_.modeMenuOpen = s_.composerMoreOpen = false;
      c.open();
      Settle();
      ASSERT_TRUE(Has(c.popover));
      EXPECT_TRUE(OpaqueCardCovers(RectOf(c.popover)));
    }
  }
  // Puts back the locale that SetUp chose.
  i18n::SetLocale("en");
}

// An index past the known modes, such as 9, gives "ask". InsertMention adds "@" with no space on
// empty text or after a line break. AttachKey prefers the ID and falls back to the index as text
// when the ID and path are empty.
TEST(ComposerDockTest, ModeAndMentionHelpers) {
  EXPECT_EQ(ModeFromIndex(1), "plan");
  EXPECT_EQ(ModeFromIndex(9), "ask");
  PaneState s;
  InsertMention(s);
  EXPECT_EQ(s.ComposerText, "@");
  s.ComposerText = "a\n";
  InsertMention(s);
  EXPECT_EQ(s.ComposerText, "a\n@");
  EXPECT_EQ(AttachKey("", "n", "file", "", 3), "3");
  EXPECT_EQ(AttachKey("id", "n", "file", "/p", 3), "id");
}

}  // namespace
}  // namespace kolu::ui::agentchat
