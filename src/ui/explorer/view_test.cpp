// The explorer panel drawn headless through the toolkit's automation registry, over a real
// folder and a State in synchronous mode.
#include "ui/explorer/view.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.h"
#include "explorer/strings.h"
#include "i18n/i18n.h"
#include "ui/kit/kit_test_fixture.h"

namespace kolu::ui::explorer {
namespace {

using kit::testing::Down;
using kit::testing::KeyDown;
using kit::testing::MoveTo;
using kit::testing::TextIn;
using kit::testing::Up;

// Fixture over a temp folder holding src/main.go, README.md and an empty .gitignore. The State is
// rooted there, README.md is marked "M" in the git map, and every file-open request is recorded in
// opened_.
class ExplorerViewTest : public kit::testing::KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    // Texts and the English locale are set before any frame so the banner and notice labels the
    // tests match ("illegal characters", "50 more entries not shown") come out in English.
    kolu::explorer::RegisterTexts();
    i18n::SetLocale("en");
    dir_.Write("src/main.go", "package main\nfunc main() {}\n");
    dir_.Write("README.md", "hello world\n");
    dir_.Write(".gitignore", "");
    state_.Root = dir_.Path();
    state_.Git = kolu::explorer::GitMap{{"README.md", "M"}};
    state_.ForceFallback = true;
    state_.OnOpenFile = [this](const std::string& p) { opened_ = p; };
  }

  // One frame of the view with the given input. The tests draw once more after a change before
  // asserting, since the view prepares loads in one frame and draws their results in a later one.
  void Draw(std::vector<kit::InputEvent> events = {}) {
    Frame([&] { ExplorerView(ui_.get(), &state_, &view_); }, std::move(events));
  }
  // A whole click (move, press, release) lands in one frame at the centre of the item drawn under
  // that key.
  void Click(std::string_view key, kit::MouseButton b = kit::MouseButton::kLeft) {
    kit::Vec2 c = CenterOf(key);
    Draw({MoveTo(c.x, c.y), Down(c.x, c.y, 1, b), Up(c.x, c.y, b)});
  }
  void Key(kit::Key k, unsigned mods = kit::kModNone) { Draw({KeyDown(k, mods)}); }
  // An absent key yields an empty label, so the find/rfind checks below fail instead of
  // dereferencing null.
  std::string Label(std::string_view key) {
    const kit::AutomationEntry* e = ui_->FindAutomation(key);
    return e != nullptr ? e->label : "";
  }

  testutil::TempDir dir_{"kolu-explorer-view"};
  kolu::explorer::State state_;
  ViewState view_;
  std::string opened_;
};

// Rows are keyed by absolute path. Clicking a folder expands it on the next frame; clicking a file
// both opens it through OnOpenFile and selects it.
TEST_F(ExplorerViewTest, FilesTabShowsTreeRowsAndOpensFiles) {
  Draw();
  Draw();
  ASSERT_TRUE(Has(dir_.Join("src")));
  ASSERT_TRUE(Has(dir_.Join("README.md")));
  EXPECT_TRUE(Has(dir_.Join(".gitignore")));
  Click(dir_.Join("src"));
  Draw();
  EXPECT_TRUE(Has(dir_.Join("src/main.go")));  // expanded
  Click(dir_.Join("README.md"));
  EXPECT_EQ(opened_, dir_.Join("README.md"));
  EXPECT_EQ(state_.Selected, dir_.Join("README.md"));
}

// F2 on the selected row opens the inline input with Draft set to the current name. Enter renames
// the file on disk and closes the input.
TEST_F(ExplorerViewTest, F2RenamesThroughTheInlineInput) {
  Draw();
  Click(dir_.Join("README.md"));
  Key(kit::Key::kF2);
  Draw();
  ASSERT_TRUE(Has("explorer-inline"));
  EXPECT_EQ(state_.Draft, "README.md");
  // The input holds the whole name selected: typing replaces it.
  Draw({TextIn("NOTES.md")});
  Key(kit::Key::kEnter);
  Draw();
  EXPECT_TRUE(std::filesystem::exists(dir_.Join("NOTES.md")));
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("README.md")));
  EXPECT_TRUE(Has(dir_.Join("NOTES.md")));
  EXPECT_FALSE(Has("explorer-inline"));
}

// A name with a slash is refused: the input and its draft stay, the error banner names the reason,
// and its dismiss key removes it.
TEST_F(ExplorerViewTest, RefusedNameShowsTheBannerAndKeepsTheDraft) {
  Draw();
  Click("explorer-new-file");
  Draw();
  ASSERT_TRUE(Has("explorer-inline"));
  Draw({TextIn("bad/name")});
  Key(kit::Key::kEnter);
  Draw();
  EXPECT_TRUE(Has("explorer-inline"));
  EXPECT_NE(Label("explorer-error").find("illegal characters"), std::string::npos);
  Click("explorer.error.dismiss");
  Draw();
  EXPECT_FALSE(Has("explorer-error"));
}

// A level with more entries than it lists says how many are left out, under its last row.
TEST_F(ExplorerViewTest, AFolderCutToItsFirstEntriesSaysHowManyAreHidden) {
  // 2050 files in one folder: the 50 in the notice mean the level lists its first 2000 entries.
  // rfind(…, 0) == 0 checks that the label starts with that text.
  for (int i = 0; i < 2050; ++i) dir_.Write("big/f" + std::to_string(i), "");
  Draw();
  Click(dir_.Join("big"));
  Draw();
  const std::string notice = "more:" + dir_.Join("big");
  ASSERT_TRUE(Has(notice));
  EXPECT_EQ(Label(notice).rfind("50 more entries not shown", 0), 0u) << Label(notice);
  EXPECT_FALSE(Has("more:" + dir_.Path())) << "the root lists all it holds";
}

// A non-empty Filter replaces the tree with flat rows labelled by root-relative path, and files
// that don't match are gone.
TEST_F(ExplorerViewTest, FilterShowsFlatRowsWithRelativePaths) {
  Draw();
  state_.Filter = "main";
  Draw();
  Draw();
  ASSERT_TRUE(Has(dir_.Join("src/main.go")));
  EXPECT_EQ(Label(dir_.Join("src/main.go")), "src/main.go");
  EXPECT_FALSE(Has(dir_.Join("README.md")));
}

// Context-menu entries are keyed "explorer-menu:" plus their text key. Delete only opens a
// confirmation, and Escape closes it and clears the pending path without touching the file.
TEST_F(ExplorerViewTest, ContextMenuDeleteAsksFirstAndEscapeKeepsTheFile) {
  Draw();
  Click(dir_.Join("README.md"), kit::MouseButton::kRight);
  Draw();
  ASSERT_TRUE(Has("explorer-menu:explorer.menu.delete"));
  Click("explorer-menu:explorer.menu.delete");
  Draw();
  ASSERT_TRUE(state_.confirmDeleteOpen);
  Key(kit::Key::kEscape);
  Draw();
  EXPECT_FALSE(state_.confirmDeleteOpen);
  EXPECT_TRUE(state_.ConfirmDeletePath.empty());
  EXPECT_TRUE(std::filesystem::exists(dir_.Join("README.md")));
}

// Tab 1 is search; hits are keyed "hit:<n>:<relative path>". Replace All needs the dialog's
// confirm before it rewrites the file.
TEST_F(ExplorerViewTest, SearchTabFindsTextAndReplaceAllConfirms) {
  Draw();
  Click("explorer-tabs:1");
  state_.SearchQuery = "hello";
  Draw();
  Draw();
  ASSERT_TRUE(Has("hit:0:README.md")) << "no hit";
  state_.ReplaceText = "goodbye";
  Draw();
  Click("explorer-replace-all");
  Draw();
  ASSERT_TRUE(Has("explorer-replace-dialog.confirm"));
  Click("explorer-replace-dialog.confirm");
  Draw();
  std::ifstream in(dir_.Join("README.md"));
  std::string body((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(body, "goodbye world\n");
}

// Matching ignores case ("README.MD", ".GITIGNORE"). Only the last extension counts (tar.gz gets
// no label), a dot before a slash is no extension, and folders always get the folder icon.
TEST(IconForFileTest, Table) {
  struct Case {
    std::string name;
    bool dir;
    std::string icon, label;
  } cases[] = {
      {"README.MD", false, "documents", "MD"},
      {".GITIGNORE", false, "gitBranch", "Git"},
      {"archive.tar.gz", false, "file", ""},
      {"Makefile", false, "file", ""},
      {"a.b/c", false, "file", ""},
      {"src", true, "folder", ""},
      {"x.json", false, "settings", "JSON"},
      {"y.lock", false, "shield", "Lock"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IconForFile(c.name, c.dir), std::make_pair(c.icon, c.label)) << c.name;
  }
}

}  // namespace
}  // namespace kolu::ui::explorer
