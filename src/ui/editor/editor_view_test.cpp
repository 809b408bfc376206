/*
 * Tests for the code editor view, run through KitTest frames. Each test writes a file into a
 * temporary directory, opens it with the fixture's manager, and draws frames with synthetic input
 * events. It then checks automation labels, buffer text, caret position and the bytes on disk.
 * Draw wraps RenderCodeEditor in a filling column and passes a per-frame copy of options_ with the
 * manager set. Click presses and releases at a control's centre, then draws one more frame so the
 * click's result is on screen before anything is checked.
 */
#include "ui/editor/editor_view.h"

#include <gtest/gtest.h>

#include <iconv.h>
#include <fstream>

#include "base/testing/temp_dir.h"
#include "editor/document_hooks.h"
#include "editor/texts.h"
#include "i18n/i18n.h"
#include "ui/kit/kit_test_fixture.h"

namespace kolu::ui::editor {
namespace {
namespace ed = kolu::editor;
using namespace kit::testing;

class EditorViewTest : public KitTest {
 protected:
  // Texts are registered and the locale is fixed to English because the tests compare label
  // strings such as "3 merge conflicts" word for word.
  void SetUp() override {
    KitTest::SetUp();
    ed::RegisterEditorTexts();
    i18n::SetLocale("en");
  }
  ed::DocumentPtr Open(const std::string& name, const std::string& text) {
    const std::string path = dir_.Path() + "/" + name;
    // Binary mode writes the bytes with no newline translation. The temporary stream is destroyed
    // at the end of this statement, so the file is flushed and closed before the manager reads it.
    std::ofstream(path, std::ios::binary) << text;
    auto doc = manager_.Open(path);
    EXPECT_TRUE(doc.has_value());
    // A failed open records a non-fatal failure and returns null, so the test can carry on to its
    // own checks.
    return doc ? *doc : nullptr;
  }
  void Draw(const ed::DocumentPtr& doc, std::vector<kit::InputEvent> events = {}) {
    Frame(
        [&] {
          ui_->Box(kit::Style{}.Column().Fill(), [&] {
            // Copying options_ every frame lets a test change an option between two draws and have
            // the next frame see it.
            EditorViewOptions o = options_;
            o.Manager = &manager_;
            RenderCodeEditor(*ui_, doc, o);
          });
        },
        std::move(events));
  }
  void Click(const ed::DocumentPtr& doc, const std::string& key) {
    // An ASSERT inside a void helper leaves only the helper, so the calling test keeps running
    // after a missing key has been reported.
    ASSERT_TRUE(Has(key)) << key;
    const kit::Vec2 p = CenterOf(key);
    Draw(doc, {MoveTo(p.x, p.y), Down(p.x, p.y), Up(p.x, p.y)});
    // The press and release go into one frame; this second frame draws the state the click
    // produced.
    Draw(doc);
  }
  std::string Label(const std::string& key) {
    const kit::AutomationEntry* e = ui_->FindAutomation(key);
    // A missing automation entry yields an empty string, so an equality check fails and shows the
    // empty value.
    return e != nullptr ? e->label : std::string();
  }
  testutil::TempDir dir_;
  ed::Manager manager_;
  EditorViewOptions options_;
};

// Three conflict hunks: the first two are separated by "mid", and the third follows the second
// directly. Each hunk is HEAD's line, then the incoming line.
const char* kThree =
    "top\n<<<<<<< HEAD\na1\n=======\nb1\n>>>>>>> x\nmid\n<<<<<<< HEAD\na2\n=======\nb2\n>>>>>>> x\n"
    "<<<<<<< HEAD\na3\n=======\nb3\n>>>>>>> x\nend\n";

TEST_F(EditorViewTest, ConflictBannerResolvesUndoesAndReportsAllResolved) {
  auto doc = Open("m.txt", kThree);
  Draw(doc);
  Draw(doc);
  EXPECT_EQ(Label("editor-merge"), "3 merge conflicts");
  // Next moves to the second conflict, so the incoming pick below resolves that hunk.
  Click(doc, "editor-merge-next");
  Click(doc, "editor-merge-incoming");  // the second conflict
  EXPECT_EQ(doc->Buffer->Text(),
            "top\n<<<<<<< HEAD\na1\n=======\nb1\n>>>>>>> x\nmid\nb2\n<<<<<<< HEAD\na3\n=======\nb3\n>>>>>>> x\nend\n");
  EXPECT_EQ(doc->Widget->CaretLine(), 8) << "the caret goes to the conflict that moved up";
  ASSERT_TRUE(doc->Widget->Undo());
  Draw(doc);
  EXPECT_EQ(Label("editor-merge"), "3 merge conflicts") << "undo brings the conflict back";
  // Each "both" click resolves the active hunk, keeping the HEAD line and then the incoming line;
  // three clicks clear all three hunks.
  for (int i = 0; i < 3; ++i) Click(doc, "editor-merge-both");
  EXPECT_EQ(doc->Buffer->Text(), "top\na1\nb1\nmid\na2\nb2\na3\nb3\nend\n");
  EXPECT_TRUE(Has("editor-merge-resolved"));
  EXPECT_EQ(doc->Widget->CaretLine(), 0);
  EXPECT_TRUE(Has("editor-save")) << "the resolved text is unsaved";
}

TEST_F(EditorViewTest, ActiveConflictIsClampedIntoTheHunks) {
  auto doc = Open("m2.txt", kThree);
  // With three hunks the valid indexes are 0 to 2: 7 is clamped down to 2 and, on the next draw,
  // -3 is clamped up to 0.
  int active = 7;
  options_.ActiveConflict = &active;
  Draw(doc);
  EXPECT_EQ(active, 2);
  active = -3;
  Draw(doc);
  EXPECT_EQ(active, 0);
  EXPECT_FALSE(Has("editor-save")) << "an unmodified document shows no save button";
}

TEST_F(EditorViewTest, QueuedResultsReachTheWidgetOnTheNextFrame) {
  auto doc = Open("a.c", "int a;\nint b;\nint c;\n");
  Draw(doc);
  // The queue calls run on another thread, and the widget is untouched until the next Draw takes
  // the results in. Of the two hovers, only the later "int a" is shown.
  std::thread worker([d = doc.get()] {
    ed::QueueHover(d, 0, 3, "old");
    ed::QueueHover(d, 4, 5, "int a");
    ed::QueueCompletions(d, 0, {{"alpha", "", 0, "", false, "", ""}});  // at the caret
    ed::QueueGoTo(d, 3, 5);
    ed::PeekPreview p;
    p.Path = "/x.c";
    p.Text = "int x;";
    ed::QueuePeek(d, p);
  });
  worker.join();
  Draw(doc);
  ASSERT_TRUE(doc->Widget->HoverPopup().has_value());
  EXPECT_EQ(doc->Widget->HoverPopup()->text, "int a");
  ASSERT_TRUE(doc->Widget->CompletionPopup().has_value());
  EXPECT_EQ(doc->Widget->CaretLine(), 2);
  EXPECT_EQ(doc->Widget->CaretColumn(), 4);
  EXPECT_TRUE(doc->ShowPeek);
  EXPECT_EQ(doc->inlinePeek.Text, "int x;");
  GoTo(*doc, 0, 0);
  EXPECT_EQ(doc->Widget->Primary().head, 0u);
}

TEST_F(EditorViewTest, GutterClicksToggleBreakpointsAndTypingStopsAReload) {
  auto doc = Open("b.py", "a = 1\nb = 2\nc = 3\n");
  std::vector<int> told;
  options_.OnToggleBreakpoint = [&](const std::string&, int line) { told.push_back(line); };
  // Focus is taken for a single frame so that the typed "x" further down reaches the buffer.
  options_.TakeFocus = true;
  Draw(doc);
  options_.TakeFocus = false;
  Draw(doc);
  const kit::Rect r = RectOf("editor-text");
  const Metrics m = MeasureEditor(*ui_, *doc->Widget, 13);
  // One and a half line heights below the text area's top is the middle of the second line, and x
  // + 6 falls in the gutter.
  const float y = r.y + m.line * 1.5f;
  Draw(doc, {Down(r.x + 6, y), Up(r.x + 6, y)});
  EXPECT_EQ(doc->Breakpoints, (std::map<int, bool>{{1, true}}));
  EXPECT_EQ(told, std::vector<int>{2});
  // The load token is taken before the edit. Once the user has typed, FinishLoad with that token
  // returns false and keeps the typed text.
  const uint64_t load = doc->StartLoad();
  Draw(doc, {TextIn("x")});
  EXPECT_FALSE(doc->FinishLoad(load, "reloaded", {})) << "what the user typed wins over the reload";
  EXPECT_EQ(doc->Buffer->Text(), "xa = 1\nb = 2\nc = 3\n");
}

TEST_F(EditorViewTest, NoDocumentAndCtrlSSaves) {
  // Drawing with no document at all has to get through a frame; nothing is checked beyond that.
  Frame([&] { RenderCodeEditor(*ui_, nullptr, options_); });
  auto doc = Open("s.txt", "hello\n");
  options_.TakeFocus = true;
  Draw(doc);
  options_.TakeFocus = false;
  // Typing and Ctrl+S in one frame: the saved file holds the edit, and the buffer is no longer
  // marked modified.
  Draw(doc, {TextIn("x"), KeyDown(kit::Key::kS, kit::kCtrl)});
  std::ifstream in(doc->Path);
  std::string disk((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(disk, "xhello\n");
  EXPECT_FALSE(doc->Buffer->Modified());
}

// Bytes of no charset the detector is sure of: read-only with a notice, until the picker names
// the encoding; the picker also saves in another one.
TEST_F(EditorViewTest, TheEncodingPickerReopensAndSavesInTheChosenEncoding) {
  // Korean in code page 949 that starts with a syllable only that code page has.
  std::string text = "\xEB\x98\xA0 ";
  for (int i = 0; i < 12; ++i) text += "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 \xED\x85\x8D\xEC\x8A\xA4\xED\x8A\xB8.\n";
  // Twice the input length is the output room given to iconv; the resize further down trims it to
  // what was written.
  std::string bytes(text.size() * 2, '\0');
  iconv_t cd = ::iconv_open("CP949", "UTF-8");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  char* in = text.data();
  char* out = bytes.data();
  size_t in_left = text.size(), out_left = bytes.size();
  // iconv reports failure as (size_t)-1.
  ASSERT_NE(::iconv(cd, &in, &in_left, &out, &out_left), static_cast<size_t>(-1));
  ::iconv_close(cd);
  // out_left is the unused tail of the output buffer.
  bytes.resize(bytes.size() - out_left);
  std::vector<std::string> toasts;
  options_.OnToast = [&](const std::string& kind, const std::string& t) { toasts.push_back(kind + ": " + t); };
  auto doc = Open("ko.txt", bytes);
  Draw(doc);
  Draw(doc);
  ASSERT_TRUE(Has("editor-encoding-unknown")) << "the read-only file says why";
  EXPECT_TRUE(doc->Widget->read_only);
  EXPECT_EQ(Label("editor-encoding"), "unknown?");
  Click(doc, "editor-encoding-pick");
  ASSERT_TRUE(Has("editor-encodings"));
  EXPECT_EQ(Label("editor-encodings"), "reopen");
  // A pick that does not fit the bytes: told, and nothing changes.
  Click(doc, "editor-encoding:UTF-8");
  // A rejected pick raises exactly one "danger" toast and leaves the document read-only.
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0], "danger: editor: bytes are not UTF-8");
  EXPECT_TRUE(doc->Widget->read_only);
  Click(doc, "editor-encoding");
  Click(doc, "editor-encoding:WINDOWS-949");
  // Reopened in the right encoding, the buffer matches the UTF-8 text the bytes were made from.
  EXPECT_EQ(doc->Buffer->Text(), text);
  EXPECT_FALSE(Has("editor-encoding-unknown"));
  EXPECT_FALSE(Has("editor-encodings")) << "a pick closes the picker";
  EXPECT_FALSE(doc->Widget->read_only);
  EXPECT_EQ(Label("editor-encoding"), "WINDOWS-949");

  // Saving in UTF-8 from the picker writes UTF-8 from now on.
  Click(doc, "editor-encoding");
  // This button switches the picker from reopen mode to save mode.
  Click(doc, "editor-encodings-save");
  EXPECT_EQ(Label("editor-encodings"), "save");
  Click(doc, "editor-encoding:UTF-8");
  std::ifstream f(doc->Path, std::ios::binary);
  // The file on disk is now the UTF-8 text itself. A toast count still at 1 shows the save raised
  // no error.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), text);
  EXPECT_EQ(doc->Encoding, "UTF-8");
  EXPECT_EQ(toasts.size(), 1u);
}

// The banner of a file past the text-load limit: what is shown (the limit) and the file's size.
TEST_F(EditorViewTest, TheLargeFileBannerNamesTheLimitAndTheFileSize) {
  const struct {
    // File size in bytes, with the banner expected for it.
    size_t size;
    const char* banner;  // empty: none
  } cases[] = {
      {2'000'000, ""},
      {2'000'001, "Large file: showing the first 1.9 MB of 1.9 MB read-only."},
      {5 * 1024 * 1024, "Large file: showing the first 1.9 MB of 5.0 MB read-only."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string text(c.size, 'x');
    // A newline every 80th byte gives lines of 79 characters each.
    for (size_t i = 79; i < text.size(); i += 80) text[i] = '\n';
    auto doc = Open("big" + std::to_string(c.size) + ".txt", text);
    Draw(doc);
    Draw(doc);
    // An empty banner string in the table means no banner is expected.
    EXPECT_EQ(Has("editor-large"), c.banner[0] != '\0');
    if (c.banner[0] != '\0') {
      EXPECT_EQ(Label("editor-large"), c.banner);
    }
  }
}

}  // namespace
}  // namespace kolu::ui::editor
