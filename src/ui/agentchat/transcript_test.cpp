// The transcript drawn headless: the list following its end, caches by message and width,
// tool cards and their approval buttons, diff cards, message rows and the confirmation
// dialogs, driven through the toolkit's automation registry.
#include "ui/agentchat/transcript.h"

#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "ui/agentchat/diff_cards.h"
#include "ui/agentchat/test_items.h"
#include "ui/agentchat/tool_cards.h"
#include "ui/kit/kit_test_fixture.h"

namespace kolu::ui::agentchat {
namespace {

using kit::testing::Down;
using kit::testing::MoveTo;
using kit::testing::Up;
using kit::testing::Wheel;

using testing::Msg;
using testing::Tool;

// A conversation of n exchanges, each answer with a paragraph and a code block.
std::vector<MessageItem> Conversation(int n) {
  // Ids run q0, a0, q1, a1 and so on. Each answer has bold text and a fenced code block, so its
  // Markdown has several blocks.
  std::vector<MessageItem> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(Msg("q" + std::to_string(i), "user", "Question " + std::to_string(i)));
    out.push_back(Msg(
        "a" + std::to_string(i), "assistant",
        "Answer **" + std::to_string(i) + "**:\n\n```go\nfunc f() int {\n\treturn " + std::to_string(i) + "\n}\n```"));
  }
  return out;
}

// The pane is 420 by 600, with texts registered and the locale set to English so labels compare
// against English strings.
class TranscriptTest : public kit::testing::KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    RegisterTexts();
    i18n::SetLocale("en");
    size_ = {420, 600};
  }

  kit::FrameOutput Draw(std::vector<kit::InputEvent> events = {}) {
    return Frame(
        [&] {
          // The body gets a column box of size_. RenderConfirms is drawn after it, outside the
          // box, so dialog keys exist in the same frame.
          ui_->Box(kit::Style{}.Column().Size(size_.x, size_.y),
                   [&] { RenderTranscriptBody(ui_.get(), &state_, &cb_, r_); });
          RenderConfirms(ui_.get(), &state_, &cb_);
        },
        std::move(events));
  }
  // Frames until the list's measured heights stop changing.
  void Settle() {
    // This stops at the first frame that does not ask for an immediate redraw. After twenty frames
    // it returns without failing, even if the list is still not settled.
    for (int i = 0; i < 20; ++i)
      if (!Draw().redraw_now) return;
  }
  // The move lands in its own frame before the press and release, so the target sees the hover
  // before the click.
  void Click(std::string_view key) {
    ASSERT_TRUE(Has(key)) << key;
    kit::Vec2 c = CenterOf(key);
    Draw({MoveTo(c.x, c.y)});
    Draw({Down(c.x, c.y), Up(c.x, c.y)});
  }
  std::string Label(std::string_view key) {
    const kit::AutomationEntry* e = ui_->FindAutomation(key);
    return e != nullptr ? e->label : "<none>";
  }
  TimelineCache& Cache() { return TimelineCacheOf(state_); }

  PaneState state_;
  Callbacks cb_;
  theme::Resolved r_ = theme::Resolve(true, theme::Monochrome());
};

TEST_F(TranscriptTest, FollowsTheEndUntilScrolledUp) {
  // Sixty exchanges make 120 messages, far more than 600 pixels can show.
  state_.Messages = Conversation(60);
  Settle();
  EXPECT_TRUE(state_.List.at_end);
  EXPECT_TRUE(Has("copy-msg-a59"));
  EXPECT_FALSE(Has("copy-msg-a0"));  // virtualised: far rows are not built
  EXPECT_FALSE(Has("jump-latest"));

  // New messages keep the newest row in view.
  state_.Messages.push_back(Msg("q60", "user", "More?"));
  state_.Messages.push_back(Msg("a60", "assistant", "Yes."));
  Settle();
  EXPECT_TRUE(state_.List.at_end);
  EXPECT_TRUE(Has("copy-msg-a60"));

  // Scrolled up, the list stays where the user left it and offers the way back.
  kit::Vec2 mid = {size_.x / 2, size_.y / 2};
  // The wheel moves the list off its end, which stops it following new messages.
  Draw({MoveTo(mid.x, mid.y), Wheel(20)});
  Settle();
  EXPECT_FALSE(state_.List.at_end);
  const float scroll = state_.List.scroll;
  state_.Messages.push_back(Msg("a61", "assistant", "Another answer."));
  Settle();
  // The scroll offset stays fixed even though a message was added below.
  EXPECT_EQ(state_.List.scroll, scroll);
  EXPECT_FALSE(Has("copy-msg-a61"));
  EXPECT_EQ(Label("jump-latest"), "\xE2\x86\x93 Jump to latest");

  Click("jump-latest");
  Settle();
  EXPECT_TRUE(state_.List.at_end);
  EXPECT_TRUE(Has("copy-msg-a61"));
  EXPECT_FALSE(Has("jump-latest"));
}

// After the first settle the projection has been built once. Markdown entries are keyed
// "<id>:body", and heights are keyed by that key, a 0x1F separator and the list width.
TEST_F(TranscriptTest, RowsAndHeightsAreCachedByMessageAndWidth) {
  state_.Messages = Conversation(5);
  Settle();
  const int64_t builds = state_.timelineCacheBuilds;
  EXPECT_EQ(builds, 1);
  ASSERT_NE(Cache().markdown.Find("a4:body"), nullptr);
  MarkdownEntry& last = *Cache().markdown.Find("a4:body");
  const uint64_t measured = last.doc.BlocksMeasured();
  const uint64_t parsed = last.doc.ChunksParsed();
  const int width = static_cast<int>(RectOf(kTranscriptListKey).w);
  EXPECT_TRUE(state_.List.heights.contains("a4:body\x1f" + std::to_string(width)));

  // Frames with nothing new rebuild, parse and measure nothing.
  for (int i = 0; i < 3; ++i) Draw();
  EXPECT_EQ(state_.timelineCacheBuilds, builds);
  EXPECT_EQ(last.doc.BlocksMeasured(), measured);

  // The last answer grows: one projection, and only that answer parses its tail again.
  ASSERT_NE(Cache().markdown.Find("a3:body"), nullptr);
  MarkdownEntry& first = *Cache().markdown.Find("a3:body");
  const uint64_t first_parsed = first.doc.ChunksParsed();
  std::string paragraph = "\n\nOne more paragraph";
  for (int i = 0; i < 30; ++i) paragraph += " that goes on";
  state_.Messages.back().Text += paragraph;
  Settle();
  EXPECT_EQ(state_.timelineCacheBuilds, builds + 1);
  EXPECT_GT(last.doc.ChunksParsed(), parsed);
  EXPECT_EQ(first.doc.ChunksParsed(), first_parsed);

  // Another width: heights are measured again and kept under the new width.
  size_.x = 300;
  // The list learns its new width from this frame's layout, so heights under that width appear
  // only in the frames after it.
  Draw();  // the list learns its new width from this frame's layout
  Settle();
  const int narrow = static_cast<int>(RectOf(kTranscriptListKey).w);
  EXPECT_TRUE(state_.List.heights.contains("a4:body\x1f" + std::to_string(narrow)));
  EXPECT_GT(last.doc.BlocksMeasured(), measured);
  // The same body at the narrower width is taller, and the height at the old width is still kept
  // under its own key.
  EXPECT_GT(state_.List.heights["a4:body\x1f" + std::to_string(narrow)],
            state_.List.heights["a4:body\x1f" + std::to_string(width)]);  // the paragraph wraps
}

TEST_F(TranscriptTest, EmptyingTheTranscriptShowsNoRows) {
  state_.Messages = Conversation(1);
  Settle();
  EXPECT_TRUE(Has("copy-user-btn-q0"));
  state_.Messages.clear();
  Draw();
  EXPECT_FALSE(Has("copy-user-btn-q0"));
  // The cached rows empty in a single frame once the messages do.
  EXPECT_TRUE(Cache().rows.empty());
}

// From these cases: read_file, kolu_lsp and kolu_terminal_read count as reads; run_command,
// kolu_terminal_exec and the git calls count as commands; grep is a search and kolu_apply_diff an
// edit. Unknown and empty names fall into "tool(s)". Groups with no calls are left out, and an
// empty list gives "Tools · 0".
TEST(ToolSummary, GroupsAndTexts) {
  RegisterTexts();
  i18n::SetLocale("en");
  auto tools = [](std::initializer_list<const char*> names) {
    std::vector<ToolEvent> out;
    for (const char* n : names) out.push_back(Tool("x", n, "done"));
    return out;
  };
  struct Case {
    std::vector<ToolEvent> tools;
    const char* want;
  } cases[] = {
      {tools({"read_file", "kolu_lsp", "run_command"}), "Read 2 file(s) \xC2\xB7 Ran 1 command(s)"},
      {tools({"kolu_terminal_read", "kolu_terminal_exec", "git_diff", "git_status"}),
       "Read 1 file(s) \xC2\xB7 Ran 3 command(s)"},
      {tools({"mystery", "", "grep", "kolu_apply_diff"}), "1 search(es) \xC2\xB7 Edited 1 file(s) \xC2\xB7 2 tool(s)"},
      {{}, "Tools \xC2\xB7 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(SummarizeToolGroup(c.tools), c.want);

  std::string r72, r73;
  // The limit counts characters, not bytes: 72 three-byte characters fit exactly, and a 73rd
  // character cuts the text back to 72 followed by a trailing mark.
  for (int i = 0; i < 72; ++i) r72 += "\xE4\xB8\xAD";  // 72 runes of three bytes
  r73 = r72 + "x";
  EXPECT_EQ(TruncatePreview(r72, 72), r72);
  EXPECT_EQ(TruncatePreview(r73, 72), r72 + "\xE2\x80\xA6");
  // Surrounding spaces are trimmed and the newline becomes a space. A limit of 0 leaves the text
  // as it is.
  EXPECT_EQ(TruncatePreview("  cat\nfile  ", 72), "cat file");
  EXPECT_EQ(TruncatePreview("abc", 0), "abc");

  EXPECT_EQ(i18n::T(ToolStatusLabel("complete")), "Done");
  EXPECT_EQ(i18n::T(ToolStatusLabel("awaiting")), "Awaiting");
  // Unknown statuses come back unchanged as plain text, not as a text key.
  EXPECT_EQ(ToolStatusLabel("verified"), "verified");
}

class ToolCardTest : public TranscriptTest {
 protected:
  // The assistant message is always "m" and follows a user message "u", so card keys carry "m" and
  // the call ID.
  void Answer(std::vector<ToolEvent> tools) {
    MessageItem m = Msg("m", "assistant", "Working.");
    m.Tools = std::move(tools);
    state_.Messages = {Msg("u", "user", "go"), m};
    Settle();
  }
};

// Only the awaiting call t1 gets approval buttons. Each button is clicked three times: with both
// hooks set, with only the plain hook, and with none.
TEST_F(ToolCardTest, ApprovalButtonsReportTheirScope) {
  struct Case {
    const char* button;
    const char* scope;
    bool allow;
  } cases[] = {
      {"approve-once-t1", "once", true},
      {"approve-tool-t1", "tool", true},
      {"approve-prefix-t1", "prefix", true},
      {"deny-tool-t1", "deny", false},
  };
  Answer({Tool("t0", "read_file", "done"), Tool("t1", "run_command", "awaiting")});
  EXPECT_EQ(Label("approve-once-t1"), "Allow");
  EXPECT_EQ(Label("approve-prefix-t1"), "Allow Prefix (Session)");
  EXPECT_FALSE(Has("approve-once-t0"));
  for (const Case& c : cases) {
    std::vector<std::string> scoped;
    std::vector<bool> plain;
    // With the scoped hook the scope goes out; the plain one is not called.
    cb_ = {};
    cb_.OnApproveToolScoped = [&](const std::string& msg, const std::string& call, const std::string& scope) {
      scoped.push_back(msg + "/" + call + "/" + scope);
    };
    cb_.OnApproveTool = [&](const std::string&, const std::string&, bool allow) { plain.push_back(allow); };
    Click(c.button);
    // With both hooks set, only the scoped one fires, and it receives message, call and scope.
    EXPECT_EQ(scoped, std::vector<std::string>{std::string("m/t1/") + c.scope}) << c.button;
    EXPECT_TRUE(plain.empty()) << c.button;
    // Without it the plain hook gets allow or deny.
    scoped.clear();
    cb_.OnApproveToolScoped = nullptr;
    Click(c.button);
    // deny-tool maps to false on the plain hook, and every approve button maps to true.
    EXPECT_EQ(plain, std::vector<bool>{c.allow}) << c.button;
    // With neither, a click is harmless.
    cb_ = {};
    Click(c.button);
  }
  // The card stays waiting until the wiring reports a new status.
  EXPECT_TRUE(Has("approve-once-t1"));
  state_.Messages.back().Tools[1].Status = "running";
  Settle();
  EXPECT_FALSE(Has("approve-once-t1"));
}

TEST_F(ToolCardTest, ClosedGroupShowsOnlyLiveAndFailedCalls) {
  // In a closed group only the running call b and the failed call d show. A LiveTail of only
  // whitespace does not hide b. Tool keys read "tool-<message>-<call>-<index>".
  std::vector<ToolEvent> tools = {Tool("a", "read_file", "done"), Tool("b", "grep", "running"),
                                  Tool("c", "edit_file", "done"), Tool("d", "run_command", "failed"),
                                  Tool("e", "glob", "done")};
  tools[1].LiveTail = "  \n ";
  Answer(tools);
  EXPECT_FALSE(Has("tool-m-a-0"));
  EXPECT_TRUE(Has("tool-m-b-1"));
  EXPECT_TRUE(Has("tool-m-d-3"));
  EXPECT_FALSE(Has("tool-m-e-4"));
  Click("tools-m:tools");
  Settle();
  for (const char* k : {"tool-m-a-0", "tool-m-c-2", "tool-m-e-4"}) EXPECT_TRUE(Has(k)) << k;

  // A waiting call holds the group open; its summary still flips the flag.
  state_.Messages.back().Tools[4].Status = "awaiting";
  Settle();
  Click("tools-m:tools");
  Settle();
  EXPECT_FALSE((*state_.toolExpanded)["m:tools"]);
  EXPECT_TRUE(Has("tool-m-a-0"));
  state_.Messages.back().Tools[4].Status = "done";
  Settle();
  EXPECT_FALSE(Has("tool-m-a-0"));
}

// Clicking the tool name opens the output, which shows OutputJSON as its label, unchanged.
TEST_F(ToolCardTest, NameOpensTheOutput) {
  ToolEvent t = Tool("t", "read_file", "done");
  t.OutputJSON = "{\"lines\": 3}";
  t.RepairHint = "args fixed";
  t.DurationMs = 1234;
  Answer({t});
  Click("tools-m:tools");
  Settle();
  EXPECT_FALSE(Has("tool-output-m:t"));
  Click("tool-name-m:t");
  Settle();
  EXPECT_TRUE(Has("tool-output-m:t"));
  EXPECT_EQ(Label("tool-output-m:t"), "{\"lines\": 3}");
}

class DiffCardTest : public TranscriptTest {};

// plain1 and plain2 have no header and number 0, so their hunk numbers come from their positions,
// 0 and 1. The headed hunk keeps its stored 0. The list is taken off follow_end and scrolled to
// the top so m1's buttons are built.
TEST_F(DiffCardTest, HunkButtonsReportTheirNumbersAndCardsCollapseByPath) {
  // Keys read "keep-hunk-<message>-<path>-<number>" for hunks and "diffline-<path>-<hunk>-<line>"
  // for lines.
  DiffHunk plain1{0, "", {DiffLine{"+", "added"}, DiffLine{"++", "not counted"}}};
  DiffHunk plain2{0, "", {DiffLine{"-", "removed"}, DiffLine{" ", "ctx"}}};
  DiffHunk headed{0, "@@ -1 +1 @@", {DiffLine{" ", "same"}}};
  MessageItem m1 = Msg("m1", "assistant", "Changed.");
  m1.Diffs = {InlineDiff{"a.go", {plain1, plain2}}, InlineDiff{"b.go", {headed}}};
  MessageItem m2 = Msg("m2", "assistant", "Again.");
  m2.Diffs = {InlineDiff{"a.go", {plain1}}};
  m2.Files = {GeneratedFile{"out/chart.png", ""}};
  state_.Messages = {m1, m2};
  std::vector<std::string> calls;
  cb_.OnAcceptHunk = [&](const std::string& p, int64_t n) { calls.push_back("keep " + p + " " + std::to_string(n)); };
  cb_.OnRejectHunk = [&](const std::string& p, int64_t n) { calls.push_back("reject " + p + " " + std::to_string(n)); };
  cb_.OnOpenFile = [&](const std::string& p) { calls.push_back("open " + p); };
  state_.List.follow_end = false;
  Settle();
  state_.List.scroll = 0;
  Settle();
  Click("keep-hunk-m1-a.go-1");
  Click("reject-hunk-m1-a.go-0");
  Click("keep-hunk-m1-b.go-0");
  EXPECT_TRUE(Has("hunk-b.go-0"));
  EXPECT_TRUE(Has("diffline-a.go-0-1"));
  // "+%d" and "-%d" count single-character kinds only.
  EXPECT_TRUE(Has("diff-open-m1:diff:a.go"));
  Click("diff-open-m1:diff:a.go");
  Click("open-file-m2:file:out/chart.png");
  EXPECT_EQ(calls, (std::vector<std::string>{"keep a.go 1", "reject a.go 0", "keep b.go 0", "open a.go",
                                             "open out/chart.png"}));

  // Collapsing one card of a path collapses every card of it.
  Click("diff-toggle-m1:diff:a.go");
  Settle();
  EXPECT_FALSE(Has("keep-hunk-m1-a.go-0"));
  EXPECT_FALSE(Has("keep-hunk-m2-a.go-0"));
  EXPECT_TRUE(Has("keep-hunk-m1-b.go-0"));
  EXPECT_TRUE(state_.diffCollapsed["a.go"]);
}

// Once the user keeps or drops a file its cards say so and offer nothing more to press; a
// dropped new file has no Open chip, since it is gone.
TEST_F(DiffCardTest, DecidedCardsShowTheDecisionAndNoLiveButtons) {
  DiffHunk hunk{0, "", {DiffLine{"+", "added"}}};
  MessageItem m1 = Msg("m1", "assistant", "Changed.");
  // a.go is dropped, b.go is kept and c.go is undecided. The generated file a.go is dropped too,
  // so neither of its open chips appears.
  m1.Diffs = {InlineDiff{"a.go", {hunk}, "dropped"}, InlineDiff{"b.go", {hunk}, "kept"}, InlineDiff{"c.go", {hunk}}};
  m1.Files = {GeneratedFile{"a.go", "", "dropped"}};
  state_.Messages = {m1};
  std::vector<std::string> calls;
  cb_.OnOpenFile = [&](const std::string& p) { calls.push_back("open " + p); };
  Settle();
  EXPECT_FALSE(Has("keep-hunk-m1-a.go-0"));
  EXPECT_FALSE(Has("reject-hunk-m1-a.go-0"));
  EXPECT_FALSE(Has("keep-hunk-m1-b.go-0"));
  EXPECT_TRUE(Has("keep-hunk-m1-c.go-0")) << "an undecided card keeps its buttons";
  EXPECT_FALSE(Has("diff-open-m1:diff:a.go"));
  EXPECT_FALSE(Has("open-file-m1:file:a.go"));
  EXPECT_EQ(Label("diff-decision-m1:diff:a.go"), "Dropped");
  EXPECT_EQ(Label("diff-decision-m1:diff:b.go"), "Kept");
  Click("diff-open-m1:diff:b.go");  // a kept file is still there to open
  EXPECT_EQ(calls, std::vector<std::string>{"open b.go"});
}

TEST(DiffNumbers, IndexOrPosition) {
  // A hunk with no header and number 0 takes its position, here 3. A header makes the stored
  // number count, even 0, and a non-zero number counts without a header.
  EXPECT_EQ(HunkNumber(DiffHunk{0, "", {}}, 3), 3);
  EXPECT_EQ(HunkNumber(DiffHunk{0, "@@", {}}, 3), 0);
  EXPECT_EQ(HunkNumber(DiffHunk{7, "", {}}, 3), 7);
}

class MessageRowTest : public TranscriptTest {
 protected:
  void SetUp() override {
    TranscriptTest::SetUp();
    // Settling here builds u1's and a1's action buttons before any test clicks them.
    state_.Messages = {Msg("u1", "user", "hello"), Msg("a1", "assistant", "Hi **there**.")};
    cb_.OnCopyMessage = [&](const std::string& id) { copied_.push_back(id); };
    cb_.OnEditAndResend = [&](const std::string& id, const std::string& t) { resent_.push_back(id + "=" + t); };
    Settle();
  }
  std::vector<std::string> copied_, resent_;
};

TEST_F(MessageRowTest, CopyConfirmsOnceAndMovesBetweenRows) {
  Click("copy-msg-a1");
  // The second click on the same button in the same instant adds no copy while the confirmation
  // shows.
  Click("copy-msg-a1");
  EXPECT_EQ(copied_, std::vector<std::string>{"a1"});
  EXPECT_EQ(Label("copy-msg-a1"), "\xE2\x9C\x93 Copied");
  // Copying u1 moves the confirmation there, and a1's label returns to "Copy".
  Click("copy-user-btn-u1");
  Draw();
  EXPECT_EQ(copied_, (std::vector<std::string>{"a1", "u1"}));
  EXPECT_EQ(Label("copy-msg-a1"), "Copy");
  EXPECT_EQ(Label("copy-user-btn-u1"), "copy-user:u1");
  // Two seconds on the test clock let the same button copy again, for a third call.
  now_ += std::chrono::seconds(2);
  Click("copy-user-btn-u1");
  EXPECT_EQ(copied_.size(), 3u);
}

// The draft opens as the message's text, and the typed text is appended to it. The hook receives
// the text trimmed at both ends with its inner spaces kept.
TEST_F(MessageRowTest, EditAndResend) {
  // Enter and the Resend button both send the trimmed text; a blank text only closes.
  struct Case {
    const char* typed;
    bool by_enter;
    std::vector<std::string> want;
  } cases[] = {
      {"  again  ", true, {"u1=hello  again"}},
      {"  again  ", false, {"u1=hello  again"}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    resent_.clear();
    Click("edit-user-btn-u1");
    Settle();
    EXPECT_EQ(state_.editUserDraft, "hello");
    // In the blank case the draft is three spaces rather than "hello", so the resend only closes
    // the editor without calling the hook.
    state_.editUserDraft = c.typed[0] == '\0' ? "   " : std::string("hello") + c.typed;
    if (c.by_enter) {
      Click("edit-user-input-u1");
      Draw({kit::testing::KeyDown(kit::Key::kEnter)});
    } else {
      Click("edit-user-resend-u1");
    }
    EXPECT_EQ(resent_, c.want) << c.typed << c.by_enter;
    // The editor closes in every case, and after settling the row shows its copy button again.
    EXPECT_TRUE(state_.editUserMsgID.empty());
    Settle();
    EXPECT_TRUE(Has("copy-user-btn-u1"));
  }
}

TEST_F(MessageRowTest, StreamingAnswerHasNoActions) {
  state_.Messages.back().Streaming = true;
  // An answer that is streaming with no text yet shows no actions, but its Markdown view is
  // already built.
  state_.Messages.back().Text.clear();
  Settle();
  EXPECT_FALSE(Has("copy-msg-a1"));
  EXPECT_FALSE(Has("regenerate-a1"));
  EXPECT_TRUE(Has("md-doc-a1"));  // the Markdown view is there before any text
}

TEST_F(MessageRowTest, ReasoningDisclosure) {
  state_.Messages.back().Reasoning = "first think";
  Settle();
  EXPECT_FALSE(Has("thinking-text-a1"));
  Click("thinking-toggle-a1");
  Settle();
  EXPECT_EQ(Label("thinking-text-a1"), "first think");
}

TEST_F(MessageRowTest, ConfirmationDialogs) {
  std::vector<std::string> calls;
  cb_.OnRewind = [&](const std::string& id) { calls.push_back("rewind " + id); };
  cb_.OnCloseTab = [&](const std::string& id) { calls.push_back("close " + id); };
  cb_.OnDropAll = [&] { calls.push_back("drop"); };

  // Confirming calls OnRewind with the message ID and clears the pending ID.
  Click("rewind-a1");
  EXPECT_TRUE(state_.confirmRewind);
  Settle();
  Click("confirm-rewind-confirm");
  EXPECT_FALSE(state_.confirmRewind);
  EXPECT_TRUE(state_.confirmRewindID.empty());

  // Dismissed: the pending ID goes, no hook.
  state_.confirmDelete = true;
  state_.confirmDeleteID = "tab1";
  Settle();
  // Escape closes the delete dialog and clears the pending ID without calling any hook.
  Draw({kit::testing::KeyDown(kit::Key::kEscape)});
  EXPECT_FALSE(state_.confirmDelete);
  EXPECT_TRUE(state_.confirmDeleteID.empty());
  // Confirmed with no ID: nothing; with one and no OnDeleteTab: the tab closes.
  state_.confirmDelete = true;
  Settle();
  // With an empty ID the confirm button calls nothing. With "tab2" and no OnDeleteTab, OnCloseTab
  // receives the ID.
  Click("confirm-delete-confirm");
  state_.confirmDelete = true;
  state_.confirmDeleteID = "tab2";
  Settle();
  Click("confirm-delete-confirm");

  state_.confirmDrop = true;
  Settle();
  // Cancel calls nothing, so "drop" appears in the calls only once, from the confirm.
  Click("confirm-drop-cancel");
  state_.confirmDrop = true;
  Settle();
  Click("confirm-drop-confirm");
  EXPECT_EQ(calls, (std::vector<std::string>{"rewind a1", "close tab2", "drop"}));
}

// The last answer regenerates at once; an older one asks first, since every later message goes.
TEST_F(MessageRowTest, RegeneratingAnOlderAnswerAsksFirst) {
  std::vector<std::string> regenerated;
  cb_.OnRegenerate = [&](const std::string& id) { regenerated.push_back(id); };
  // a1 is the last answer here, so it regenerates without a dialog.
  Click("regenerate-a1");
  EXPECT_EQ(regenerated, std::vector<std::string>{"a1"});
  EXPECT_FALSE(state_.confirmRegenerate);

  state_.Messages.push_back(Msg("u2", "user", "again"));
  state_.Messages.push_back(Msg("a2", "assistant", "Second."));
  Settle();
  // After u2 and a2, a1 is older, so clicking it opens the dialog instead of calling the hook.
  // Cancel leaves the count at one.
  Click("regenerate-a1");
  EXPECT_EQ(regenerated.size(), 1u) << "an older answer went without asking";
  ASSERT_TRUE(state_.confirmRegenerate);
  Settle();
  Click("confirm-regenerate-cancel");
  EXPECT_EQ(regenerated.size(), 1u);
  Click("regenerate-a1");
  Settle();
  Click("confirm-regenerate-confirm");
  EXPECT_EQ(regenerated, (std::vector<std::string>{"a1", "a1"}));
}

// The rewind dialog names the files it would overwrite, as the wiring found them.
TEST_F(MessageRowTest, TheRewindDialogNamesHandEditedFiles) {
  std::vector<std::string> asked;
  cb_.OnRewindAsked = [&](const std::string& id) { asked.push_back(id); };
  // OnRewindAsked fires on the click with the message ID. The test then fills confirmRewindFiles
  // in its place, and the dialog body lists those files.
  Click("rewind-a1");
  EXPECT_EQ(asked, std::vector<std::string>{"a1"});
  state_.confirmRewindFiles = {"src/main.go"};
  Settle();
  EXPECT_NE(Label("confirm-rewind-body").find("src/main.go"), std::string::npos) << Label("confirm-rewind-body");
  Click("confirm-rewind-cancel");
  // Cancelling clears the listed files along with the dialog.
  EXPECT_TRUE(state_.confirmRewindFiles.empty());
}

TEST_F(MessageRowTest, FoundMessageRowsAreFramed) {
  Settle();
  kit::Rect bare = RectOf("copy-msg-a1");
  state_.FindActiveMessageID = "a1";
  Settle();
  // The framed row draws its content inside an inset, so the copy button moves right.
  EXPECT_GT(RectOf("copy-msg-a1").x, bare.x);  // drawn inside the highlight's inset
}

}  // namespace
}  // namespace kolu::ui::agentchat
