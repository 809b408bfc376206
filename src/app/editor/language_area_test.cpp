// The language area's wiring on a headless App over real files.
#include "app/editor/language_area.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app/editor/editor_area.h"
#include "app/testing/headless_app.h"
#include "base/file_read.h"
#include "editor/lsp/manager.h"
#include "editor/lsp/uri.h"
#include "ui/editor/editor_view.h"
#include "ui/textbuffer/text_buffer.h"
#include "workspace/manager.h"

namespace kolu::app {
namespace {
namespace fs = std::filesystem;
namespace lsp = editor::lsp;

class LanguageAreaTest : public testing::HeadlessAppTest {
 protected:
  // Parent folders are created first so a path several levels deep can be written; binary mode
  // keeps "\n" one byte, which the byte-exact comparisons below rely on.
  std::string Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  // An unreadable or missing file reads as "<absent>", so an expected text never matches by
  // accident; reads stop at 1 MiB.
  static std::string Read(const std::string& p) { return base::ReadRegularFile(p, 1 << 20).value_or("<absent>"); }
  LanguageArea& Lang() { return app_->LanguageWire(); }
};

// An edit naming a file of another open workspace is refused whole, so neither file changes, while
// an edit confined to the document's workspace is applied.
TEST_F(LanguageAreaTest, AnEditIsConfinedToTheWorkspaceOfTheDocumentWhoseServerSentIt) {
  const std::string mine = Write(root_ / "home" / "proj" / "a.c", "int a;\n");
  const std::string theirs = Write(root_ / "home" / "other" / "b.c", "int b;\n");
  ASSERT_TRUE(app_->Workspaces().OpenFolder((root_ / "home" / "other").string()));
  // The other workspace's file sorts first: it must not decide the confinement root.
  lsp::WorkspaceEdit edit;
  edit.Changes[lsp::PathToURI(theirs)] = {{{{0, 4}, {0, 5}}, "stolen"}};
  edit.Changes[lsp::PathToURI(mine)] = {{{{0, 4}, {0, 5}}, "mine"}};
  Lang().ApplyCodeAction(mine, {.Title = "fix", .Kind = "quickfix", .Edit = edit});
  EXPECT_EQ(Read(theirs), "int b;\n");
  EXPECT_EQ(Read(mine), "int a;\n");  // refused whole

  lsp::WorkspaceEdit own;
  own.Changes[lsp::PathToURI(mine)] = {{{{0, 4}, {0, 5}}, "mine"}};
  Lang().ApplyCodeAction(mine, {.Title = "fix", .Kind = "quickfix", .Edit = own});
  // The "a" at characters 4 to 5 replaced by "mine" gives "int mine;".
  EXPECT_EQ(Read(mine), "int mine;\n");
}

// The open document takes its part of the edit in its buffer, while util.c, not open, is written
// on disk and recorded in the undo log; undo and redo in the document then move util.c too.
TEST_F(LanguageAreaTest, UndoingARenameInItsDocumentTakesBackTheFilesItWroteOnDisk) {
  const std::string main = Write(root_ / "home" / "proj" / "main.c", "int f() { return add(); }\n");
  const std::string util = Write(root_ / "home" / "proj" / "util.c", "int add() { return 1; }\n");
  auto doc = app_->EditorWire().Documents().Open(main);
  ASSERT_TRUE(doc);
  lsp::WorkspaceEdit edit;
  // Characters 17 to 20 of "int f() { return add(); }" are "add"; in util.c, 4 to 7 are "add" as
  // well.
  edit.Changes[lsp::PathToURI(main)] = {{{{0, 17}, {0, 20}}, "sum"}};
  edit.Changes[lsp::PathToURI(util)] = {{{{0, 4}, {0, 7}}, "sum"}};
  Lang().ApplyCodeAction(main, {.Title = "sum", .Kind = "rename", .Edit = edit});
  ASSERT_EQ((*doc)->Buffer->Text(), "int f() { return sum(); }\n");
  ASSERT_EQ(Read(util), "int sum() { return 1; }\n");
  // Ctrl+Z in the editor, then the editor's next frame.
  ASSERT_TRUE((*doc)->Buffer->Undo());
  // An empty options struct stands for the editor's next frame: FillEditorOptions calls
  // FollowEditUndo before checking for a server manager, so the disk file follows even in a
  // headless program.
  ui::editor::EditorViewOptions frame;
  Lang().FillEditorOptions(*doc, frame);
  EXPECT_EQ((*doc)->Buffer->Text(), "int f() { return add(); }\n");
  EXPECT_EQ(Read(util), "int add() { return 1; }\n");
  // Redo then another frame writes "sum" back into util.c.
  ASSERT_TRUE((*doc)->Buffer->Redo());
  Lang().FillEditorOptions(*doc, frame);
  EXPECT_EQ(Read(util), "int sum() { return 1; }\n");
}

lsp::Diagnostic Problem(const std::string& path, const std::string& message) {
  return {.URI = lsp::PathToURI(path), .Message = message, .Severity = 1, .StartLine = 2, .StartChar = 4};
}

TEST_F(LanguageAreaTest, TheProblemsListFollowsTheSelectedWorkspaceAndStaysBounded) {
  const std::string mine = (root_ / "home" / "proj" / "a.c").string();
  const std::string theirs = (root_ / "home" / "other" / "b.c").string();
  const std::string loose = (root_ / "outside" / "c.c").string();
  fs::create_directories(root_ / "home" / "other");
  // The workspace selected at start holds home/proj; its ID is kept to select it again.
  const std::string proj_id = app_->Workspaces().Selected()->ID;
  auto other = app_->Workspaces().OpenFolder((root_ / "home" / "other").string());
  ASSERT_TRUE(other);
  Lang().OnLSPDiagnostics(mine, {Problem(mine, "mine")});
  Lang().OnLSPDiagnostics(theirs, {Problem(theirs, "theirs")});
  // c.c lies under no open workspace, and the checks below show it listed whichever workspace is
  // selected.
  Lang().OnLSPDiagnostics(loose, {Problem(loose, "loose")});
  auto listed = [&] {
    std::vector<std::string> out;
    for (const auto& g : Lang().Problems().Groups())
      for (const auto& item : g.Items) out.push_back(item.Message);
    std::sort(out.begin(), out.end());
    return out;
  };
  ASSERT_TRUE(app_->Workspaces().Select(other->ID));
  EXPECT_EQ(listed(), (std::vector<std::string>{"loose", "theirs"}));
  // Both listed items are errors, and the first count follows them: two.
  EXPECT_EQ(Lang().Problems().Counts().first, 2);
  ASSERT_TRUE(app_->Workspaces().Select(proj_id));
  EXPECT_EQ(listed(), (std::vector<std::string>{"loose", "mine"}));
  // An empty list clears the file.
  Lang().OnLSPDiagnostics(mine, {});
  EXPECT_EQ(listed(), (std::vector<std::string>{"loose"}));

  // A flood of files: as many are kept as the servers keep, the one just reported among them.
  const int flood = static_cast<int>(lsp::kMaxCachedDiagnosticFiles) + 100;
  for (int i = 0; i < flood; ++i) {
    const std::string p = (root_ / "home" / "proj" / "gen" / ("f" + std::to_string(i) + ".c")).string();
    Lang().OnLSPDiagnostics(p, {Problem(p, "flood")});
  }
  const auto all = Lang().ProblemItems();
  EXPECT_EQ(all.size(), lsp::kMaxCachedDiagnosticFiles);
  // The last file reported, f{flood-1}.c, must be among those kept after the bound drops others.
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const explorer::DiagnosticItem& d) {
    return d.Path.ends_with("/f" + std::to_string(flood - 1) + ".c");
  }));
  // Rows say where: line and column.
  EXPECT_EQ(all[0].Line, 3);
  EXPECT_EQ(all[0].Column, 5);
}

}  // namespace
}  // namespace kolu::app
