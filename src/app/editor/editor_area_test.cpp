// Saving through the workbench: what the user is told, conflicts, save-all,
// revert, the automatic saves and tabs following a save-as; a headless App.
#include "app/editor/editor_area.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/app.h"
#include "app/settings/settings_area.h"
#include "app/testing/headless_app.h"
#include "i18n/i18n.h"
#include "ui/shell/state.h"
#include "workspace/manager.h"
#include "workspace/split.h"

namespace kolu::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string FileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class EditorAreaTest : public testing::HeadlessAppTest {
 protected:
  EditorArea& Editor() { return app_->EditorWire(); }
  std::string File(const std::string& name, const std::string& text) {
    fs::path p = root_ / "home" / "proj" / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  editor::DocumentPtr OpenDirty(const std::string& name, const std::string& text) {
    auto doc = Editor().Documents().Open(File(name, text));
    EXPECT_TRUE(doc);
    (*doc)->Buffer->Insert(0, "edit ");
    return *doc;
  }
  std::vector<std::string> Toasts() {
    std::vector<std::string> out;
    for (const auto& t : ui::shell::VisibleToasts(*app_->Shell(), ui::shell::WallClock::now())) {
      out.push_back(t.Kind + ": " + t.Title + (t.Body.empty() ? "" : " | " + t.Body));
    }
    return out;
  }
};

TEST_F(EditorAreaTest, ConflictWarnsKeepsTheChangesAndTheForcedSaveWins) {
  auto doc = OpenDirty("notes.txt", "base\n");
  { std::ofstream(doc->Path, std::ios::app) << "theirs\n"; }
  auto st = Editor().SaveDocument(doc->Path, false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(doc->ExternalConflict);
  EXPECT_EQ(FileText(doc->Path), "base\ntheirs\n");
  EXPECT_EQ(
      Toasts(),
      (std::vector<std::string>{"warning: File changed on disk — review banner to overwrite or reload | notes.txt"}));
  ASSERT_TRUE(Editor().SaveDocument(doc->Path, true));
  EXPECT_FALSE(doc->ExternalConflict);
  EXPECT_EQ(FileText(doc->Path), "edit base\n");
  EXPECT_EQ(Toasts().back(), "success: Saved notes.txt");
}

TEST_F(EditorAreaTest, SaveAllWithNothingDirtySaysSo) {
  auto clean = Editor().Documents().Open(File("clean.txt", "c"));
  ASSERT_TRUE(clean);
  Editor().SaveAllDocuments();
  EXPECT_EQ(Toasts(), (std::vector<std::string>{"info: No unsaved changes"}));
}

TEST_F(EditorAreaTest, SaveAllGoesOnPastAFailureAndCountsTheSaves) {
  auto a = OpenDirty("a.txt", "a");
  auto b = OpenDirty("b.txt", "b");
  auto c = OpenDirty("c.txt", "c");
  fs::remove(b->Path);  // its save fails: the file is gone
  Editor().SaveAllDocuments();
  auto t = Toasts();
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0], "success: Saved a.txt");
  EXPECT_TRUE(t[1].starts_with("error: Save failed | ")) << t[1];
  EXPECT_EQ(t[2], "success: Saved c.txt");
  EXPECT_EQ(t[3], "success: Saved 2 files");
  EXPECT_EQ(FileText(a->Path), "edit a");
  EXPECT_EQ(FileText(c->Path), "edit c");
}

TEST_F(EditorAreaTest, FocusChangeAutoSaveIsQuietAndOnlyFlagsConflicts) {
  auto a = OpenDirty("a.txt", "a");
  auto b = OpenDirty("b.txt", "b");
  { std::ofstream(b->Path, std::ios::app) << " changed"; }
  Editor().OnWindowBlur();  // "off" by default
  EXPECT_EQ(FileText(a->Path), "a");
  config::Settings s = app_->Settings();
  s.Editor.AutoSave = "onFocusChange";
  app_->SettingsWindow().Callbacks().OnChange(s);  // as the settings window stores a change
  Editor().OnWindowBlur();
  EXPECT_EQ(FileText(a->Path), "edit a");
  EXPECT_EQ(FileText(b->Path), "b changed");
  EXPECT_TRUE(b->ExternalConflict);
  EXPECT_TRUE(Toasts().empty());
}

TEST_F(EditorAreaTest, RevertOfABinaryFailsAndATextRevertTakesTheDisk) {
  auto bin = Editor().Documents().Open(File("blob.bin", std::string("a\0b", 3)));
  ASSERT_TRUE(bin);
  Editor().RevertDocument(*bin);
  EXPECT_EQ(Toasts(), (std::vector<std::string>{"error: Revert failed | editor: binary file"}));
  auto doc = OpenDirty("r.txt", "disk\n");
  Editor().RevertDocument(doc);
  EXPECT_EQ(doc->Buffer->Text(), "disk\n");
  EXPECT_FALSE(doc->Buffer->Modified());
  EXPECT_EQ(Toasts().back(), "info: Reverted r.txt");
}

TEST_F(EditorAreaTest, SaveAsMovesTheTabsAndOpensOffTheUIThread) {
  const std::string ws = app_->Workspaces().Selected()->ID;
  const std::string path = File("notes.txt", "hello\n");
  model::Surface tab;
  tab.ID = "file-1";
  tab.Kind = "file";
  tab.Title = "notes.txt";
  tab.FilePath = path;
  auto sel = app_->Workspaces().Selected();
  const auto panes = workspace::AllPanes(sel->RootSplit.get());
  ASSERT_FALSE(panes.empty());
  ASSERT_TRUE(app_->Workspaces().AddSurface(ws, panes.front()->ID, tab));

  std::optional<Result<editor::DocumentPtr>> opened;
  Editor().OpenDocument(path, [&](Result<editor::DocumentPtr> r) { opened = std::move(r); });
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !opened && std::chrono::steady_clock::now() < deadline;) {
    app_->DrainUI(nullptr);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(opened && *opened);
  Editor().CompleteSaveAs(path, (root_ / "home" / "proj" / "notes.md").string());
  EXPECT_EQ(FileText(root_ / "home" / "proj" / "notes.md"), "hello\n");
  bool moved = false;
  for (const auto& s : workspace::AllSurfaces(app_->Workspaces().Get(ws)->RootSplit.get())) {
    if (s.ID != "file-1") continue;
    moved = true;
    EXPECT_EQ(s.Title, "notes.md");
    EXPECT_EQ(s.Kind, "markdown");
    EXPECT_EQ(fs::path(s.FilePath).filename(), "notes.md");
  }
  EXPECT_TRUE(moved);
  EXPECT_EQ(Toasts().back(), "success: Saved notes.md");
}

}  // namespace
}  // namespace kolu::app
