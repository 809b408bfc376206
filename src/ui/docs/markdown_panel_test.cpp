/*
 * Each test draws the markdown panel in whole frames of the kit test fixture, with real files
 * written to a temporary directory and opened through the editor manager. It then checks the
 * result by widget key (Has, CenterOf) or by automation role (HasRole). One MarkdownPanelState is
 * shared by every frame of a test, so anything the panel keeps, such as the large-text permission,
 * carries over from one draw to the next. The OnSave hook counts saves instead of writing files,
 * so the tests can check save paths without touching the disk.
 */
#include "ui/docs/markdown_panel.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/temp_dir.h"
#include "editor/texts.h"
#include "i18n/i18n.h"
#include "ui/kit/kit_test_fixture.h"

namespace kolu::ui::docs {
namespace {
namespace ed = kolu::editor;
using namespace kit::testing;

// A heading, a table with a right-aligned column and a fenced code block, so the preview has more
// than plain paragraphs to parse.
constexpr const char* kNotes =
    "# Notes\n\n| name | size |\n|---|---:|\n| a.txt | 12 |\n| b.png | 4096 |\n\n```cpp\nint main() { return 0; "
    "}\n```\n";

class MarkdownPanelTest : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    size_ = {1000, 700};
    ed::RegisterEditorTexts();
    i18n::SetLocale("en");
    // The header says SaveMarkdownDoc uses OnSave before the manager or a direct write, so every
    // save in these tests only increments saves_.
    options_.OnSave = [this](ed::Document&) { ++saves_; };
  }
  ed::DocumentPtr Open(const std::string& name, const std::string& text) {
    const std::string path = dir_.Join(name);
    std::ofstream(path, std::ios::binary) << text;
    auto doc = manager_.Open(path);
    EXPECT_TRUE(doc.has_value());
    return doc ? *doc : nullptr;
  }
  // The panel is drawn inside a filling column box, so it gets the whole 1000 by 700 frame.
  void Draw(const ed::DocumentPtr& doc, int* mode, std::vector<kit::InputEvent> events = {}) {
    Frame(
        [&] {
          ui_->Box(kit::Style{}.Column().Fill(), [&] { RenderMarkdownPanelOpts(*ui_, doc, mode, options_, &state_); });
        },
        std::move(events));
  }
  // Two frames: the first delivers the press and release at the widget's centre, and the second
  // lets the state the click changed show up in the tree the checks read.
  void Click(const ed::DocumentPtr& doc, int* mode, const std::string& key) {
    ASSERT_TRUE(Has(key)) << key;
    const kit::Vec2 p = CenterOf(key);
    Draw(doc, mode, {MoveTo(p.x, p.y), Down(p.x, p.y), Up(p.x, p.y)});
    Draw(doc, mode);
  }
  // Roles come from the automation tree, which is how the preview, the paused notice and the empty
  // notice are told apart.
  bool HasRole(const std::string& role) {
    for (const auto& e : ui_->Automation())
      if (e.role == role) return true;
    return false;
  }
  testutil::TempDir dir_;
  ed::Manager manager_;
  editor::EditorViewOptions options_;
  MarkdownPanelState state_;
  int saves_ = 0;
};

TEST_F(MarkdownPanelTest, ModesSwitchAndStayBetweenFrames) {
  auto doc = Open("notes.md", kNotes);
  // Any mode outside 0 to 2 is expected to be written back as preview, which the check after the
  // draw confirms.
  int mode = 5;  // out of range: preview
  Draw(doc, &mode);
  EXPECT_EQ(mode, kMarkdownPreview);
  EXPECT_TRUE(HasRole("markdown-preview"));
  EXPECT_FALSE(Has("editor-md-source-box"));
  Click(doc, &mode, "editor-md-mode:1");
  EXPECT_EQ(mode, kMarkdownSplit);
  EXPECT_TRUE(Has("editor-md-source-box"));
  EXPECT_TRUE(HasRole("markdown-preview"));
  Click(doc, &mode, "editor-md-mode:0");
  EXPECT_FALSE(HasRole("markdown-preview"));
  mode = -1;
  Draw(doc, &mode);
  EXPECT_EQ(mode, kMarkdownPreview);
  // Without the caller's holder the panel's state keeps the choice.
  Draw(doc, nullptr);
  Click(doc, nullptr, "editor-md-mode:1");
  Draw(doc, nullptr);
  EXPECT_EQ(state_.mode, kMarkdownSplit);
  EXPECT_TRUE(Has("editor-md-source-box"));
}

TEST_F(MarkdownPanelTest, FindLeavesPreviewForSplitAndSaveWorksWhenClean) {
  auto doc = Open("notes.md", kNotes);
  int mode = kMarkdownPreview;
  Draw(doc, &mode);
  // Ctrl+F from preview alone is expected to switch to split, so the find bar has a source view to
  // open in.
  Draw(doc, &mode, {KeyDown(kit::Key::kF, kit::kCtrl)});
  EXPECT_EQ(mode, kMarkdownSplit);
  ASSERT_NE(doc->Widget, nullptr);
  EXPECT_TRUE(doc->Widget->find.open);
  mode = kMarkdownSource;
  // Ctrl+G from source must leave the mode as it is, because a source view is already showing.
  Draw(doc, &mode, {KeyDown(kit::Key::kG, kit::kCtrl)});
  EXPECT_EQ(mode, kMarkdownSource);

  // Save and Revert show only while modified; Ctrl+S saves either way.
  Draw(doc, &mode);
  EXPECT_FALSE(Has("editor-md-save"));
  Draw(doc, &mode, {KeyDown(kit::Key::kS, kit::kCtrl)});
  EXPECT_EQ(saves_, 1);
  doc->ApplyText(std::string(kNotes) + "more\n");
  Draw(doc, &mode);
  EXPECT_TRUE(Has("editor-md-save"));
  EXPECT_TRUE(Has("editor-md-revert"));
  Click(doc, &mode, "editor-md-save");
  EXPECT_EQ(saves_, 2);
  // Ctrl+Shift+S without a save-as hook does nothing.
  Draw(doc, &mode, {KeyDown(kit::Key::kS, kit::kCtrl | kit::kShift)});
  EXPECT_EQ(saves_, 2);
}

// The limit itself still renders and one byte more pauses. allow_large is reset on each pass
// because state_ is shared, and a permission granted in one case would otherwise carry into the
// next.
TEST_F(MarkdownPanelTest, PreviewGuardAndEmptyText) {
  const struct {
    size_t size;
    bool paused;
  } cases[] = {{kMarkdownPreviewLimit, false}, {kMarkdownPreviewLimit + 1, true}};
  for (const auto& c : cases) {
    state_.allow_large = false;
    std::string text = "# big\n";
    text.resize(c.size, 'x');
    auto doc = Open("big" + std::to_string(c.size) + ".md", text);
    int mode = kMarkdownPreview;
    Draw(doc, &mode);
    EXPECT_EQ(HasRole("markdown-too-large"), c.paused) << c.size;
    EXPECT_EQ(HasRole("markdown-preview"), !c.paused) << c.size;
    if (!c.paused) continue;
    Click(doc, &mode, "editor-md-render-anyway");
    EXPECT_TRUE(HasRole("markdown-preview"));
    // After "render anyway" the permission also holds in split mode, not only in preview alone.
    Click(doc, &mode, "editor-md-mode:1");
    EXPECT_TRUE(HasRole("markdown-preview"));
  }
  // Text made only of spaces, tabs and line breaks counts as empty, the same as having no document
  // at all.
  auto blank = Open("blank.md", "  \n\t\r\n");
  int mode = kMarkdownPreview;
  Draw(blank, &mode);
  EXPECT_TRUE(HasRole("markdown-empty"));
  Draw(nullptr, &mode);
  EXPECT_TRUE(HasRole("markdown-empty"));
}

}  // namespace
}  // namespace kolu::ui::docs
