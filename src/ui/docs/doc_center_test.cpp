/*
 * Drives RenderDocumentCenter frame by frame through the kit test fixture, with a real store in a
 * temporary directory and a real editor Manager. The tests check drops, the filter, the
 * missing-file notice, the save-before-close dialog and the tab menu, found by widget keys and
 * automation roles. OnOpenFile and OnClose record paths so tests can assert which paths reached
 * the host and in what order.
 */
#include "ui/docs/doc_center.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.h"
#include "editor/texts.h"
#include "i18n/i18n.h"
#include "ui/kit/kit_test_fixture.h"

namespace kolu::ui::docs {
namespace {
namespace ed = kolu::editor;
namespace fs = std::filesystem;
using namespace kit::testing;

// Builds a file-drop event; RenderDocumentCenter collects these through TakeDroppedFiles.
kit::InputEvent Drop(const std::string& path) {
  kit::InputEvent e;
  e.type = kit::InputEvent::Type::kDropFile;
  e.text = path;
  return e;
}

class DocCenterTest : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    size_ = {1200, 800};
    ed::RegisterEditorTexts();
    i18n::SetLocale("en");
    auto s = ed::DocumentCenterStore::New(data_.Path());
    ASSERT_TRUE(s);
    store_ = std::move(*s);
    cb_.OnOpenFile = [this](const std::string& p) { opened_.push_back(p); };
    cb_.OnClose = [this](const std::string& p) { closed_.push_back(p); };
  }
  // Writes the text to a file in files_ and returns its full path.
  std::string File(const std::string& name, const std::string& text = "hello\n") {
    const std::string p = files_.Join(name);
    std::ofstream(p) << text;
    return p;
  }
  void Draw(std::vector<kit::InputEvent> events = {}) {
    Frame(
        [&] {
          ui_->Box(kit::Style{}.Column().Fill(), [&] { RenderDocumentCenter(*ui_, store_.get(), &manager_, cb_); });
        },
        std::move(events));
  }
  // One frame delivers the move, press and release at the key's centre. The extra frame lets
  // actions taken at the end of the first frame show, including releases deferred by
  // ReleaseClosed.
  void Click(const std::string& key) {
    ASSERT_TRUE(Has(key)) << key;
    const kit::Vec2 p = CenterOf(key);
    Draw({MoveTo(p.x, p.y), Down(p.x, p.y), Up(p.x, p.y)});
    Draw();
  }
  bool HasRole(const std::string& role) {
    for (const auto& e : ui_->Automation())
      if (e.role == role) return true;
    return false;
  }
  testutil::TempDir data_, files_;
  std::unique_ptr<ed::DocumentCenterStore> store_;
  ed::Manager manager_;
  DocCenterCallbacks cb_;
  std::vector<std::string> opened_, closed_;
};

TEST_F(DocCenterTest, DroppedFilesOpenInOrderFoldersAndMissingPathsAreSkipped) {
  Draw();
  EXPECT_TRUE(HasRole("doccenter-empty"));
  EXPECT_FALSE(Has("doccenter-tabs"));
  const std::string a = File("a.txt"), b = File("b.txt"),
                    c = File("notes.md", "# Title\n\n| a | b |\n|---|---|\n| 1 | 2 |\n");
  // The folder and the missing file are skipped, so only a, b and c reach OnOpenFile, in drop
  // order, and the last one is active. RunTask is unset, so the drops finish within this frame.
  Draw({Drop(a), Drop(files_.Path()), Drop(files_.Join("gone.txt")), Drop(b), Drop(c)});
  EXPECT_EQ(opened_, (std::vector<std::string>{a, b, c}));
  EXPECT_EQ(store_->ActivePath(), c);
  Draw();
  // A markdown document starts in preview.
  EXPECT_TRUE(HasRole("markdown-preview"));
  EXPECT_TRUE(Has("tab:" + a));
  Click("tab:" + a);
  EXPECT_EQ(store_->ActivePath(), a);
  EXPECT_TRUE(HasRole("code-editor-text"));
}

TEST_F(DocCenterTest, FilterMissingFileAndTheSaveQuestion) {
  const std::string md = File("Readme.MD"), txt = File("plain.txt");
  ASSERT_TRUE(store_->Open(md));
  ASSERT_TRUE(store_->Open(txt));
  EXPECT_TRUE(DocFilterMatches("  md ", md));
  EXPECT_FALSE(DocFilterMatches("md", txt));
  store_->Filter = "md";
  Draw();
  EXPECT_TRUE(Has("open:" + md + ":button"));
  EXPECT_FALSE(Has("open:" + txt + ":button"));
  EXPECT_TRUE(Has("tab:" + txt));  // the tab strip is never filtered
  store_->Filter = "zzz";
  Draw();
  EXPECT_TRUE(Has("doccenter-clear"));  // the action stays while the filter hides every file
  store_->Filter.clear();

  // Deleting the active file's file on disk shows the missing notice; recreating it brings the
  // editor back.
  fs::remove(txt);
  Draw();
  EXPECT_TRUE(HasRole("doccenter-missing"));
  File("plain.txt");
  Draw();
  EXPECT_FALSE(HasRole("doccenter-missing"));

  // Closing a modified document asks; Cancel keeps it, Don't Save closes it.
  ed::DocumentPtr doc = manager_.Get(txt);
  ASSERT_NE(doc, nullptr);
  doc->ApplyText("changed\n");
  // Cancel keeps both documents. Don't Save removes txt from the store, and the following frame
  // releases it from the manager and reports it to OnClose.
  Click("close:" + txt);
  EXPECT_TRUE(store_->closeOpen);
  Click("doccenter-save:1");
  EXPECT_FALSE(store_->closeOpen);
  EXPECT_EQ(store_->OpenPaths().size(), 2u);
  Click("close:" + txt);
  Click("doccenter-save:0");
  EXPECT_EQ(store_->OpenPaths(), (std::vector<std::string>{md}));
  EXPECT_EQ(closed_, (std::vector<std::string>{txt}));
  EXPECT_EQ(manager_.Get(txt), nullptr);
}

// The tab menu stays where it was opened while the pointer moves to an item, and its items act.
TEST_F(DocCenterTest, TheTabMenuStaysWhereItOpenedAndItsItemsAct) {
  const std::string a = File("a.txt"), b = File("b.txt");
  ASSERT_TRUE(store_->Open(a));
  ASSERT_TRUE(store_->Open(b));
  std::vector<std::string> revealed;
  cb_.OnReveal = [&](const std::string& p) { revealed.push_back(p); };
  Draw();
  const kit::Vec2 at = CenterOf("tab:" + a);
  Draw({MoveTo(at.x, at.y), Down(at.x, at.y, 1, kit::MouseButton::kRight), Up(at.x, at.y, kit::MouseButton::kRight)});
  Draw();
  ASSERT_TRUE(Has("doccenter-menu:doccenter.menu.reveal"));
  const kit::Rect before = RectOf("doccenter-menu:doccenter.menu.reveal");
  // On its way to the item the pointer crosses the window.
  for (float dx : {40.f, 120.f, 200.f}) Draw({MoveTo(at.x + dx, at.y + dx)});
  EXPECT_EQ(RectOf("doccenter-menu:doccenter.menu.reveal").x, before.x);
  EXPECT_EQ(RectOf("doccenter-menu:doccenter.menu.reveal").y, before.y);
  Click("doccenter-menu:doccenter.menu.reveal");
  EXPECT_EQ(revealed, (std::vector<std::string>{a}));

  Draw({MoveTo(at.x, at.y), Down(at.x, at.y, 1, kit::MouseButton::kRight), Up(at.x, at.y, kit::MouseButton::kRight)});
  Draw();
  // With OnClose set, each other document is closed through RequestClose on its own.
  Click("doccenter-menu:doccenter.menu.closeOthers");
  EXPECT_EQ(store_->OpenPaths(), (std::vector<std::string>{a}));
}

}  // namespace
}  // namespace kolu::ui::docs
