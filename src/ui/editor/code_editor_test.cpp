/*
 * Tests the code editor model, its grapheme helpers and its headless view. Make turns a string
 * with caret and selection markers into an editor, and Marked writes the editor's text back out
 * with markers, so each editing case compares two strings. The model tests call editor methods
 * directly and check the text, selections, undo steps, find, diagnostics, completions, diffs and
 * highlighting. The view tests draw frames through the toolkit fixture, feed them input events,
 * and read back text, selections, scroll, callbacks and labels from the automation tree.
 */
#include "ui/editor/code_editor.h"

#include <gtest/gtest.h>

#include "editor/syntax/syntax.h"
#include "editor/texts.h"
#include "i18n/i18n.h"
#include "ui/editor/code_editor_graphemes.h"
#include "ui/editor/code_editor_view.h"
#include "ui/kit/kit_test_fixture.h"

namespace kolu::ui::editor {
namespace {

// "|" marks carets, "[...]" a selection (anchor at "[", head at "]").
std::unique_ptr<CodeEditor> Make(std::string marked) {
  // Markers are stripped as they are read, so each recorded offset counts only the real text
  // before it. "a[bc]d" gives the text "abcd" and one selection {1, 3}. "a|b\nc|d" gives two
  // carets, at 1 and at 4.
  std::vector<Selection> sels;
  std::string text;
  size_t anchor = std::string::npos;
  for (char ch : marked) {
    if (ch == '|') {
      sels.push_back({text.size(), text.size()});
    } else if (ch == '[') {
      anchor = text.size();
    } else if (ch == ']') {
      sels.push_back({anchor, text.size()});
    } else {
      text.push_back(ch);
    }
  }
  auto ed = std::make_unique<CodeEditor>(std::make_shared<textbuffer::Buffer>(text));
  // With no marker, the editor keeps whatever selection it starts with.
  if (!sels.empty()) ed->SetSelections(sels);
  return ed;
}

// The text with its carets marked again.
std::string Marked(const CodeEditor& ed) {
  // Every offset from 0 to the text's size, the end included, is visited, so a caret after the
  // last character is printed. Markers at an offset come before its character. Brackets come from
  // Min and Max, so a selection prints the same whichever end is the head. Several markers at one
  // offset follow the order of Selections().
  std::string out;
  const std::string& t = ed.Text();
  for (size_t i = 0; i <= t.size(); ++i) {
    for (const Selection& s : ed.Selections()) {
      if (s.Empty() && s.head == i) out.push_back('|');
      if (!s.Empty() && s.Min() == i) out.push_back('[');
      if (!s.Empty() && s.Max() == i) out.push_back(']');
    }
    if (i < t.size()) out.push_back(t[i]);
  }
  return out;
}

// One row of the editing table: the marked text before, the action run on the editor, and the
// marked text expected after. name labels a failure.
struct EditCase {
  const char* name;
  const char* before;
  std::function<void(CodeEditor&)> act;
  const char* after;
};

// Each case builds an editor from its marked text, runs one action and compares the re-marked
// result with the expected string.
TEST(CodeEditorTest, EditingCommands) {
  using M = CodeEditor::Move;
  const EditCase cases[] = {
      {"typing at two carets", "a|b\nc|d\n", [](CodeEditor& e) { e.InsertText("x"); }, "ax|b\ncx|d\n"},
      {"typing replaces a selection", "a[bc]d", [](CodeEditor& e) { e.InsertText("X"); }, "aX|d"},
      {"smart home goes to the indent, then the column 0", "    int| x;",
       [](CodeEditor& e) { e.MoveCarets(M::kHome, false); }, "    |int x;"},
      {"smart home from the indent", "    |int x;", [](CodeEditor& e) { e.MoveCarets(M::kHome, false); },
       "|    int x;"},
      {"new line keeps indent and adds one after a brace", "  if (x) {|}", [](CodeEditor& e) { e.NewLine(); },
       "  if (x) {\n      |\n  }"},
      {"new line keeps the indent", "    a;|", [](CodeEditor& e) { e.NewLine(); }, "    a;\n    |"},
      {"new line in a CRLF file writes CRLF", "a;|\r\nb;", [](CodeEditor& e) { e.NewLine(); }, "a;\r\n|\r\nb;"},
      {"a letter with its marks is one step", "T|ie\u0302\u0301ng",
       [](CodeEditor& e) {
         // Each step passes one cluster: first "i", then "e" with its two combining marks, five
         // bytes in all.
         e.MoveCarets(CodeEditor::Move::kRight, false);
         e.MoveCarets(CodeEditor::Move::kRight, false);
       },
       "Tie\u0302\u0301|ng"},
      {"a flag and a joined emoji are one step each", "|\U0001F1FB\U0001F1F3\U0001F468\u200D\U0001F469x",
       [](CodeEditor& e) {
         // The first step crosses both regional indicators (8 bytes), the second crosses the man,
         // the joiner and the woman (11 bytes), and the left step comes back to the end of the
         // flag.
         e.MoveCarets(CodeEditor::Move::kRight, false);
         e.MoveCarets(CodeEditor::Move::kRight, false);
         e.MoveCarets(CodeEditor::Move::kLeft, false);
       },
       "\U0001F1FB\U0001F1F3|\U0001F468\u200D\U0001F469x"},
      {"a lone CR ends a line", "a|b\rcd", [](CodeEditor& e) { e.MoveCarets(CodeEditor::Move::kDown, false); },
       "ab\rc|d"},
      {"new line in a CR file writes CR", "a;|\rb;", [](CodeEditor& e) { e.NewLine(); }, "a;\r|\rb;"},
      {"tab over lines indents them", "[a\nb]\n", [](CodeEditor& e) { e.Indent(); }, "[    a\n    b]\n"},
      {"shift tab outdents", "    a|\n  b\n", [](CodeEditor& e) { e.Outdent(); }, "a|\n  b\n"},
      {"tab inserts to the next stop", "ab|", [](CodeEditor& e) { e.Indent(); }, "ab  |"},
      {"backspace in the indent goes to the tab stop", "      |x", [](CodeEditor& e) { e.Backspace(); }, "    |x"},
      {"backspace removes an empty pair", "f(|)", [](CodeEditor& e) { e.Backspace(); }, "f|"},
      {"backspace of a word", "foo bar|", [](CodeEditor& e) { e.Backspace(true); }, "foo |"},
      {"backspace of a multi-byte character", "a\xC3\xA9|", [](CodeEditor& e) { e.Backspace(); }, "a|"},
      {"a typed closer steps over the one there", "f(x|)", [](CodeEditor& e) { e.InsertText(")"); }, "f(x)|"},
      {"ctrl d selects the word, then the next one", "|foo bar foo",
       [](CodeEditor& e) {
         e.SelectNextOccurrence();
         e.SelectNextOccurrence();
       },
       "[foo] bar [foo]"},
      {"word right skips a word", "|foo.bar", [](CodeEditor& e) { e.MoveCarets(M::kWordRight, false); }, "foo|.bar"},
      {"down keeps the column over a short line", "abc|d\nx\nabcdef",
       [](CodeEditor& e) {
         // The line "x" has only one column, so the first step lands at its end. The second step
         // returns to column 3, because the wanted column is kept from line to line.
         e.MoveCarets(M::kDown, false);
         e.MoveCarets(M::kDown, false);
       },
       "abcd\nx\nabc|def"},
      {"paste splits lines over as many carets", "|\n|\n", [](CodeEditor& e) { e.Paste("one\ntwo"); }, "one|\ntwo|\n"},
      {"delete line", "a\nb|b\nc", [](CodeEditor& e) { e.DeleteLine(); }, "a\n|c"},
  };
  for (const EditCase& c : cases) {
    auto ed = Make(c.before);
    c.act(*ed);
    EXPECT_EQ(Marked(*ed), c.after) << c.name;
    // The editor's text must equal its buffer's after every command, so no edit path can update
    // one without the other.
    EXPECT_EQ(ed->Buffer().Text(), ed->Text()) << c.name << ": the buffer holds what the widget shows";
  }
}

TEST(CodeEditorTest, TypingIsOneUndoStepAndUndoPutsTheCaretBack) {
  auto ed = Make("int |;\n");
  for (char ch : std::string("value")) ed->InsertText(std::string(1, ch));
  ed->InsertText(" ");
  for (char ch : std::string("x")) ed->InsertText(std::string(1, ch));
  EXPECT_EQ(ed->Text(), "int value x;\n");
  // Typing is grouped into runs, and the space ends the run. The first undo takes back only "x"
  // and leaves the caret where it was, after the space.
  ASSERT_TRUE(ed->Undo());
  EXPECT_EQ(Marked(*ed), "int value |;\n");
  // Two more steps remove the space and then all of "value", which is one step although it was
  // typed a letter at a time.
  ASSERT_TRUE(ed->Undo());
  ASSERT_TRUE(ed->Undo());
  EXPECT_EQ(Marked(*ed), "int |;\n");
  // Redo restores "value" alone, so the space and "x" stay undone.
  ASSERT_TRUE(ed->Redo());
  EXPECT_EQ(ed->Text(), "int value;\n");
  // Moving the caret ends a run of typing.
  ed->SetCaret(0);
  ed->InsertText("a");
  ed->MoveCarets(CodeEditor::Move::kRight, false);
  ed->InsertText("b");
  // Only "b" is undone, because the caret move closed the run that held "a".
  ASSERT_TRUE(ed->Undo());
  EXPECT_EQ(ed->Text(), "aint value;\n");
}

TEST(CodeEditorTest, FindAndReplaceHonourCaseAndWholeWords) {
  auto ed = Make("|Foo foo food foo_bar FOO\n");
  ed->find.query = "foo";
  // Five matches: Foo, foo, food, foo_bar and FOO.
  EXPECT_EQ(ed->FindMatches().size(), 5u) << "case-insensitive, inside words too";
  ed->find.whole_word = true;
  // Whole words drop "food" and "foo_bar", so an underscore counts as part of a word.
  EXPECT_EQ(ed->FindMatches().size(), 3u);
  ed->find.case_sensitive = true;
  // With case sensitivity as well, only the lower-case "foo" at offset 4 remains.
  ASSERT_EQ(ed->FindMatches().size(), 1u);
  ed->find.replacement = "bar";
  EXPECT_EQ(ed->ReplaceAll(), 1);
  EXPECT_EQ(ed->Text(), "Foo bar food foo_bar FOO\n");
  ed->find.case_sensitive = false;
  ed->find.whole_word = false;
  ed->find.query = "o";
  ed->find.replacement = "0";
  ed->SetCaret(0);
  // Searching from offset 0, the first "o" found is the one at 1.
  ASSERT_TRUE(ed->FindNext());
  EXPECT_EQ(ed->Primary(), (Selection{1, 2}));
  // The replacement is as long as the match, so the next "o" keeps its offsets, 2 to 3.
  ASSERT_TRUE(ed->ReplaceOne());
  EXPECT_EQ(ed->Text(), "F0o bar food foo_bar FOO\n");
  EXPECT_EQ(ed->Primary(), (Selection{2, 3})) << "the next match is selected";
  // A single replace is one undo step.
  ASSERT_TRUE(ed->Undo());
  EXPECT_EQ(ed->Text(), "Foo bar food foo_bar FOO\n");
}

TEST(CodeEditorTest, GoToLineAndBrackets) {
  auto ed = Make("a\nf(x(1), {2})|\nc\n");
  // The caret sits just after the closing parenthesis. The pair holds the offsets of the opening
  // and the closing bracket, both inclusive, hence the +1 in the length.
  auto br = ed->MatchingBrackets();
  ASSERT_TRUE(br.has_value());
  EXPECT_EQ(ed->Text().substr(br->first, br->second - br->first + 1), "(x(1), {2})");
  ed->goto_line.text = "3:1";
  // Line and column are 1-based, so "3:1" lands at the start of "c".
  ASSERT_TRUE(ed->SubmitGoToLine());
  EXPECT_EQ(Marked(*ed), "a\nf(x(1), {2})\n|c\n");
  ed->goto_line.text = "junk";
  // Text that does not parse is refused.
  EXPECT_FALSE(ed->SubmitGoToLine());
  // A place past the end is clamped to the end of the text.
  ed->GoTo(99, 99);
  EXPECT_EQ(ed->Primary().head, ed->Text().size());
}

TEST(CodeEditorTest, OutsideEditsAreFollowedAndCaretsKeepTheirText) {
  auto ed = Make("one\ntwo|\nthree\n");
  // The buffer is edited directly. Sync makes the editor take up the change and move the caret by
  // the five inserted bytes.
  ed->Buffer().Replace(0, 0, "zero\n");
  ed->Sync();
  EXPECT_EQ(Marked(*ed), "zero\none\ntwo|\nthree\n");
  // Five lines, because the trailing newline leaves an empty last line.
  EXPECT_EQ(ed->LineCount(), 5);
  EXPECT_EQ(ed->LineText(2), "two");
  ed->Buffer().SetText("x");
  ed->Sync();
  EXPECT_EQ(ed->LineCount(), 1);
  // After the text shrinks to one byte, the caret is clamped into it.
  EXPECT_LE(ed->Primary().head, 1u);
}

TEST(CodeEditorTest, DiagnosticsAndSuggestionsFollowEdits) {
  auto ed = Make("int |x = y;\n");
  const size_t y = ed->Text().find('y');
  // The second diagnostic lies wholly past the end of the text.
  ed->SetDiagnostics(ed->Version(), {{y, y + 1, 0, "unknown y", "test"}, {50, 90, 1, "past the end", ""}});
  ed->InsertText("long_");
  ASSERT_EQ(ed->Diagnostics().size(), 2u);
  // Inserting five bytes before it shifts the first diagnostic, so it still covers "y".
  EXPECT_EQ(ed->Text().substr(ed->Diagnostics()[0].start, 1), "y");
  EXPECT_LE(ed->Diagnostics()[1].end, ed->Text().size()) << "offsets are clamped into the text";
  ed->SetSuggestion(ed->Primary().head, "name");
  // The suggestion is inserted at the caret, after "long_".
  ASSERT_TRUE(ed->AcceptSuggestion());
  EXPECT_EQ(ed->Text(), "int long_namex = y;\n");
  // The list starts at offset 4, the start of "long_namex". Accepting replaces from there up to
  // the caret, so the "x" after the caret stays. The first item is the one taken.
  ed->ShowCompletions(4, {{"long_value", "", 0, "long_value", false, "", ""}, {"lo", "", 0, "", false, "", ""}});
  ASSERT_TRUE(ed->AcceptCompletion());
  EXPECT_EQ(ed->Text(), "int long_valuex = y;\n");
  auto snip = Make("f|");
  // A snippet's placeholders become their default text and bare tab stops become nothing, so
  // "foo(${1:a}, $2)$0" gives "foo(a, )".
  snip->ShowCompletions(0, {{"foo", "", 0, "foo(${1:a}, $2)$0", true, "", ""}});
  ASSERT_TRUE(snip->AcceptCompletion());
  EXPECT_EQ(snip->Text(), "foo(a, )");
  // A late answer for a word the caret has left (before the ".") or an empty one for another
  // word keeps the list the newest answer opened.
  auto member = Make("counter.bu|");
  // Offset 8 is the start of "bu", after the dot.
  member->ShowCompletions(8, {{"bump", "", 0, "bump", false, "", ""}});
  member->ShowCompletions(0, {{"counter", "", 0, "counter", false, "", ""}});
  member->ShowCompletions(0, {});
  ASSERT_TRUE(member->CompletionPopup().has_value());
  EXPECT_EQ(member->CompletionPopup()->items[0].label, "bump");
  // An empty answer for the word the caret is in closes the list.
  member->ShowCompletions(8, {});
  EXPECT_FALSE(member->CompletionPopup().has_value()) << "the server found nothing for this word";
}

TEST(CodeEditorTest, LineDiffHunksAcceptAndRevert) {
  struct DiffCase {
    const char* base;
    const char* text;
    std::vector<std::array<int, 4>> hunks;  // base_start, base_count, start, count
  };
  const DiffCase cases[] = {
      {"a\nb\nc\n", "a\nb\nc\n", {}},
      {"a\nb\nc\n", "a\nB\nc\n", {{1, 1, 1, 1}}},
      {"a\nb\nc\n", "a\nc\n", {{1, 1, 1, 0}}},
      {"a\nc\n", "a\nb\nc\n", {{1, 0, 1, 1}}},
      {"a\nb\nc\nd\ne\n", "x\nb\nc\ne\ny\n", {{0, 1, 0, 1}, {3, 1, 3, 0}, {5, 0, 4, 1}}},
  };
  for (const DiffCase& c : cases) {
    auto hunks = DiffLines(c.base, c.text);
    ASSERT_EQ(hunks.size(), c.hunks.size()) << c.text;
    for (size_t i = 0; i < hunks.size(); ++i) {
      EXPECT_EQ((std::array<int, 4>{hunks[i].base_start, hunks[i].base_count, hunks[i].start, hunks[i].count}),
                c.hunks[i])
          << c.text << " hunk " << i;
    }
  }
  auto ed = Make("x\nb\nc\ne\ny\n|");
  ed->SetDiffBase("a\nb\nc\nd\ne\n");
  ASSERT_EQ(ed->Diff().hunks.size(), 3u);
  ed->RevertHunk(1);  // "d" comes back
  EXPECT_EQ(ed->Text(), "x\nb\nc\nd\ne\ny\n");
  ASSERT_EQ(ed->Diff().hunks.size(), 2u);
  ed->AcceptHunk(0);  // the base takes "x"
  ASSERT_EQ(ed->Diff().hunks.size(), 1u);
  ed->GoTo(5, 0);
  EXPECT_EQ(ed->HunkAtCaret(), 0);
}

TEST(CodeEditorTest, HighlighterFollowsEveryKindOfEdit) {
  auto ed = Make("int a;\nint b;\n|");
  ed->SetLanguage("x.c");
  // SetLanguage takes a file name, and a ".c" name gets a highlighter.
  ASSERT_NE(ed->Highlighting(), nullptr);
  ed->InsertText("/* c */\n");
  ed->SetSelections({{0, 0}, {7, 7}});
  ed->InsertText("long ");  // two carets: two edits in one step
  ed->Undo();
  ed->Redo();
  ed->Buffer().Replace(0, 0, "// outside\n");  // a reload or a resolution
  ed->Sync();
  // The parse runs on its own, so the test waits for the version just made. It then checks that
  // the spans match a from-scratch highlighting of the final text, which proves each edit path
  // above reached the highlighter.
  ASSERT_TRUE(ed->Highlighting()->WaitParsed(ed->Version(), std::chrono::seconds(10)));
  EXPECT_EQ(ed->Highlighting()->Spans(0, static_cast<uint32_t>(ed->Text().size())),
            kolu::editor::syntax::HighlightText("c", ed->Text()));
}

TEST(GraphemeTest, ClustersAreOneUnitOfWidth) {
  struct Case {
    const char* name;
    std::string text;
    // end is the byte length of the first cluster and cells is its width. The family emoji is
    // three 4-byte people and two 3-byte joiners, 18 bytes, drawn as one wide picture.
    size_t end;
    int cells;
  };
  const Case cases[] = {
      {"ascii", "ab", 1, 1},
      {"crlf", "\r\nx", 2, 1},
      {"combining marks", "e\u0302\u0301n", 5, 1},
      {"flag", "\U0001F1FB\U0001F1F3x", 8, 2},
      {"skin tone", "\U0001F44D\U0001F3FDx", 8, 2},
      {"zwj family", "\U0001F468\u200D\U0001F469\u200D\U0001F467x", 18, 2},
      {"wide letter", "\u4E2Dx", 3, 2},
      {"letter then ascii", "\u00E9x", 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t end = ClusterEnd(c.text, 0);
    EXPECT_EQ(end, c.end);
    EXPECT_EQ(ClusterCells(std::string_view(c.text).substr(0, end)), c.cells);
    // Walking back from the end of the first cluster must reach 0.
    EXPECT_EQ(ClusterStartBefore(c.text, 0, end), 0u);
  }
}

// --- the view, headless through the toolkit ---

class CodeEditorViewTest : public kit::testing::KitTest {
 protected:
  // Draws one headless frame with the editor filling a column. The clipboard is this fixture's
  // string.
  void Draw(CodeEditor& ed, std::vector<kit::InputEvent> events = {}, bool focus = false) {
    last_ = Frame(
        [&] {
          ui_->Box(kit::Style{}.Column().Fill(), [&] {
            ViewOptions o;
            o.colors = DefaultColors(true);
            o.take_focus = focus;
            o.get_clipboard = [this] { return clipboard_; };
            o.set_clipboard = [this](const std::string& s) { clipboard_ = s; };
            DrawCodeEditor(*ui_, ed, o);
          });
        },
        std::move(events));
  }
  kit::FrameOutput last_;
  std::string clipboard_;
};

TEST_F(CodeEditorViewTest, ClicksSelectWordsLinesAndAddCarets) {
  auto ed = Make("alpha beta\ngamma delta\n");
  Draw(*ed);
  // The view places input using the text area's rectangle from the frame before, so one frame must
  // be drawn before clicks can land.
  Draw(*ed);
  const kit::Rect text = RectOf("code-editor-text");
  ASSERT_GT(text.w, 100);
  const Metrics m = MeasureEditor(*ui_, *ed, 13);
  const float x0 = text.x + m.gutter + 10;
  // Gives a point in the middle of a row and one pixel inside a column. The gutter and the
  // 10-pixel left pad come before column 0.
  auto at = [&](int line, float col) { return kit::Vec2{x0 + col * m.cell + 1, text.y + line * m.line + m.line / 2}; };
  using namespace kit::testing;
  // A double press selects the word under the pointer.
  Draw(*ed, {Down(at(0, 7).x, at(0, 7).y, 2), Up(at(0, 7).x, at(0, 7).y)});
  EXPECT_EQ(ed->SelectedText(), "beta");
  // A triple press selects the whole line with its break.
  Draw(*ed, {Down(at(1, 2).x, at(1, 2).y, 3), Up(at(1, 2).x, at(1, 2).y)});
  EXPECT_EQ(ed->SelectedText(), "gamma delta\n");
  Draw(*ed, {Down(at(0, 0).x, at(0, 0).y), Up(at(0, 0).x, at(0, 0).y)});
  kit::InputEvent alt = Down(at(1, 0).x, at(1, 0).y);
  alt.mods = kit::kAlt;
  Draw(*ed, {alt, Up(at(1, 0).x, at(1, 0).y), TextIn("> ")});
  EXPECT_EQ(ed->Text(), "> alpha beta\n> gamma delta\n");
  EXPECT_TRUE(last_.text_input_active) << "the focused editor keeps the IME on";
  // A drag from the start of line 1 to the middle of line 2 selects across the break.
  Draw(*ed, {Down(at(0, 0).x, at(0, 0).y), MoveTo(at(1, 4).x, at(1, 4).y), Up(at(1, 4).x, at(1, 4).y)});
  EXPECT_EQ(ed->SelectedText(), "> alpha beta\n> ga");
}

TEST_F(CodeEditorViewTest, KeysEditUndoAndCopyOnlyWhileFocused) {
  using namespace kit::testing;
  auto ed = Make("|x\n");
  // Without focus, the text event is left alone.
  Draw(*ed, {TextIn("a")});
  EXPECT_EQ(ed->Text(), "x\n") << "no focus, no typing";
  Draw(*ed, {}, true);
  // "a" and "b" are one run of typing, so one Ctrl+Z removes both.
  Draw(*ed, {TextIn("a"), TextIn("b"), KeyDown(kit::Key::kZ, kit::kCtrl)});
  EXPECT_EQ(ed->Text(), "x\n");
  // Ctrl+A then Ctrl+C copies the whole text "x\n". Ctrl+End moves to the end, and the paste adds
  // a copy there.
  Draw(*ed, {KeyDown(kit::Key::kA, kit::kCtrl), KeyDown(kit::Key::kC, kit::kCtrl), KeyDown(kit::Key::kEnd, kit::kCtrl),
             KeyDown(kit::Key::kV, kit::kCtrl)});
  EXPECT_EQ(ed->Text(), "x\nx\n");
  Draw(*ed, {KeyDown(kit::Key::kF, kit::kCtrl)});
  // The find bar draws above the text area, so it appears on the frame after Ctrl+F.
  Draw(*ed);
  EXPECT_TRUE(ed->find.open);
  EXPECT_TRUE(Has("code-editor-find-input"));
  Draw(*ed, {TextIn("zz")});
  EXPECT_EQ(ed->Text(), "x\nx\n") << "the find bar has the keys";
  EXPECT_EQ(ed->find.query, "zz");
}

TEST_F(CodeEditorViewTest, TheBarsAndTheMenuSpeakTheUsersLanguage) {
  using namespace kit::testing;
  kolu::editor::RegisterEditorTexts();
  struct Case {
    const char* locale;
    const char* find;
    const char* none;
    const char* copy;
  };
  const Case cases[] = {
      {"en", "Find", "No results", "Copy"},
      {"zh-Hans", "查找", "无结果", "复制"},
      {"zh-Hant", "尋找", "沒有結果", "複製"},
      {"ja", "検索", "結果なし", "コピー"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    // The locale is set before the editor draws. It is reset to English at the end so later tests
    // see English.
    i18n::SetLocale(c.locale);
    auto ed = Make("|alpha\n");
    Draw(*ed, {}, true);
    Draw(*ed, {KeyDown(kit::Key::kF, kit::kCtrl)});
    Draw(*ed, {TextIn("zz")});
    Draw(*ed);
    const kit::AutomationEntry* find = ui_->FindAutomation("code-editor-find-input");
    ASSERT_NE(find, nullptr);
    EXPECT_EQ(find->label, c.find);
    bool none = false;
    for (const auto& e : ui_->Automation()) none = none || e.label == c.none;
    EXPECT_TRUE(none) << "the match count";
    const kit::Rect text = RectOf("code-editor-text");
    // A right press over the text opens the context menu, and the next frame draws it.
    Draw(*ed, {Down(text.x + 80, text.y + 5, 1, kit::MouseButton::kRight),
               Up(text.x + 80, text.y + 5, kit::MouseButton::kRight)});
    Draw(*ed);
    bool copy = false;
    for (const auto& e : ui_->Automation()) copy = copy || e.label == c.copy;
    EXPECT_TRUE(copy) << "the context menu";
  }
  i18n::SetLocale("en");
}

// A language server that offers a list for every word typed, as clangd does: punctuation ends
// the list, and Enter is a new line unless the user moved through the list.
TEST_F(CodeEditorViewTest, TypingThroughACompletionListNeverLosesTheText) {
  using namespace kit::testing;
  // Types the keys into a fresh editor and returns its text. With a server, each request gets a
  // two-item list at once. When the server is late, a one-item list is replayed after the next
  // key, for the word as it was when asked.
  auto type = [&](bool with_server, bool answer_late, const std::vector<kit::InputEvent>& keys) {
    auto ed = Make("|\n");
    std::optional<CompletionRequest> asked;
    if (with_server) {
      ed->callbacks.on_complete = [&, e = ed.get()](const CompletionRequest& r) {
        const size_t start = r.offset - r.prefix.size();
        if (answer_late) {
          asked = r;  // answered after the next key, as a server that is slower than the typing
        } else {
          e->ShowCompletions(start, {{"linux", "", 0, "linux", false, "", ""}, {"long", "", 0, "", false, "", ""}});
        }
      };
    }
    Draw(*ed, {}, true);
    std::optional<CompletionRequest> late;
    for (const auto& k : keys) {
      Draw(*ed, {k});
      // The answer to the previous key's request arrives now, after the text has moved on.
      if (late) ed->ShowCompletions(late->offset - late->prefix.size(), {{"linux", "", 0, "linux", false, "", ""}});
      late = std::exchange(asked, std::nullopt);
    }
    return ed->Text();
  };
  std::vector<kit::InputEvent> keys;
  for (char ch : std::string("int main(void) {")) keys.push_back(TextIn(std::string(1, ch)));
  keys.push_back(KeyDown(kit::Key::kEnter));
  // The reference result: the same keys typed with no server at all.
  const std::string plain = type(false, false, keys);
  // The new line may carry an indent after the brace, so only the first 17 bytes are fixed.
  ASSERT_EQ(plain.substr(0, 17), "int main(void) {\n");
  EXPECT_EQ(type(true, false, keys), plain) << "answers at once";
  EXPECT_EQ(type(true, true, keys), plain) << "answers one key late";
  // Down then Enter takes the chosen item in place of the typed word.
  EXPECT_EQ(type(true, false, {TextIn("l"), TextIn("o"), KeyDown(kit::Key::kDown), KeyDown(kit::Key::kEnter)}),
            "long\n");
  // Tab takes the selected first item without any moving through the list.
  EXPECT_EQ(type(true, false, {TextIn("l"), TextIn("o"), KeyDown(kit::Key::kTab)}), "linux\n");
}

TEST_F(CodeEditorViewTest, GutterClicksAndWheelScroll) {
  using namespace kit::testing;
  std::string text;
  // 300 lines, so the view can scroll.
  for (int i = 0; i < 300; ++i) text += "line " + std::to_string(i) + "\n";
  auto ed = Make(text);
  std::vector<int> clicked;
  ed->callbacks.on_gutter_click = [&](int line) { clicked.push_back(line); };
  ed->SetGutterMarks({{2, kit::Color::RGB(0xff0000)}});
  Draw(*ed);
  Draw(*ed);
  const kit::Rect r = RectOf("code-editor-text");
  const Metrics m = MeasureEditor(*ui_, *ed, 13);
  // A press 6 pixels in is inside the gutter's marked part, left of gutter − 8, so the callback
  // gets the line. Its y puts it in the third row.
  Draw(*ed, {Down(r.x + 6, r.y + 2 * m.line + 3), Up(r.x + 6, r.y + 2 * m.line + 3)});
  ASSERT_EQ(clicked, std::vector<int>{2});
  // One wheel event of −5 scrolls 5 × 3 = 15 lines down.
  kit::InputEvent w = Wheel(-5);
  w.pos = {r.x + r.w / 2, r.y + r.h / 2};
  Draw(*ed, {w});
  EXPECT_FLOAT_EQ(ed->scroll_line, 15);
  Draw(*ed, {Down(r.x + 6, r.y + 3), Up(r.x + 6, r.y + 3)});
  EXPECT_EQ(clicked.back(), 15) << "the click lands on the scrolled line";
}

}  // namespace
}  // namespace kolu::ui::editor
