// Undo of a workspace edit across files, over real files and open documents.
#include "editor/lsp/edit_undo.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/file_read.h"
#include "base/testing/temp_dir.h"
#include "editor/document.h"
#include "editor/lsp/uri.h"
#include "ui/textbuffer/text_buffer.h"

namespace kolu::editor::lsp {
namespace {

namespace fs = std::filesystem;

// Builds a TextEdit that replaces the text from (l0,c0) to (l1,c1) with text.
TextEdit Span(int l0, int c0, int l1, int c1, std::string text) { return {{{l0, c0}, {l1, c1}}, std::move(text)}; }
// Reads at most 1 MiB (1 << 20). A file that cannot be read gives "<absent>", so a missing file
// still compares as a distinct string.
std::string OnDisk(const std::string& path) { return base::ReadRegularFile(path, 1 << 20).value_or("<absent>"); }

// A rename of "add" to "sum" over an open main.c and two files on disk.
class EditUndoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("main.c", "int main() { return add(1, 2); }\n");
    dir_.Write("util.h", "int add(int a, int b);\n");
    dir_.Write("util.c", "int add(int a, int b) { return a + b; }\n");
    auto opened = docs_.Open(dir_.Join("main.c"));
    ASSERT_TRUE(opened);
    main_ = *opened;
  }
  // The spans are computed for the current name. In main.c the call "add" starts at column 20, and
  // in both util files the name starts at column 4. The end column is start plus from.size(), so
  // renaming "sum" to "total" replaces columns 20..23. main.c is open, so its edit goes into the
  // buffer and only the two util files are written to disk.
  WorkspaceEditOutcome Rename(const std::string& from, const std::string& to) {
    const int n = static_cast<int>(from.size());
    WorkspaceEdit e;
    e.Changes[PathToURI(dir_.Join("main.c"))] = {Span(0, 20, 0, 20 + n, to)};
    e.Changes[PathToURI(dir_.Join("util.h"))] = {Span(0, 4, 0, 4 + n, to)};
    e.Changes[PathToURI(dir_.Join("util.c"))] = {Span(0, 4, 0, 4 + n, to)};
    auto out = ApplyWorkspaceEdit(dir_.Path(), e, &docs_);
    EXPECT_TRUE(out.status);
    log_.Record(out, &docs_);
    return out;
  }
  // The order is the buffer's Undo, then Sync, then Follow. Follow is the step that takes the
  // written files back in step with the document.
  EditUndoLog::Followed Undo(const DocumentPtr& doc) {
    EXPECT_TRUE(doc->Buffer->Undo());
    doc->Sync();
    return log_.Follow(doc, &docs_);
  }
  EditUndoLog::Followed Redo(const DocumentPtr& doc) {
    EXPECT_TRUE(doc->Buffer->Redo());
    doc->Sync();
    return log_.Follow(doc, &docs_);
  }
  std::string Files() { return OnDisk(dir_.Join("util.h")) + OnDisk(dir_.Join("util.c")); }

  testutil::TempDir dir_;
  editor::Manager docs_;
  DocumentPtr main_;
  EditUndoLog log_;
};

// Only the two closed files count as written; main.c changes only in its open buffer.
TEST_F(EditUndoTest, UndoInTheDocumentTakesTheWrittenFilesBackAndRedoWritesThemAgain) {
  const std::string before = Files();
  auto out = Rename("add", "sum");
  ASSERT_EQ(out.files.size(), 2u);
  const std::string renamed = Files();
  ASSERT_NE(renamed, before);
  // Typing elsewhere and saving changes nothing on the other files.
  main_->Buffer->Insert(0, "// x\n");
  EXPECT_TRUE(log_.Follow(main_, &docs_).Empty());
  ASSERT_TRUE(main_->Buffer->Undo());  // the typing undone: still the renamed text
  EXPECT_TRUE(log_.Follow(main_, &docs_).Empty());
  EXPECT_EQ(Files(), renamed);

  auto undone = Undo(main_);
  // Both written files come back, listed with util.c before util.h.
  EXPECT_EQ(undone.restored, (std::vector<std::string>{dir_.Join("util.c"), dir_.Join("util.h")}));
  EXPECT_EQ(Files(), before);
  EXPECT_TRUE(log_.Follow(main_, &docs_).Empty());  // the same text again does nothing

  auto redone = Redo(main_);
  EXPECT_EQ(redone.rewritten.size(), 2u);
  EXPECT_EQ(Files(), renamed);
}

TEST_F(EditUndoTest, AChainOfRenamesUndoesOneEditAtATime) {
  Rename("add", "sum");
  const std::string once = Files();
  // The second rename replaces the three characters of "sum" at the same columns, so each undo
  // steps back exactly one recorded edit.
  Rename("sum", "total");
  Undo(main_);
  EXPECT_EQ(Files(), once);
  Undo(main_);
  EXPECT_EQ(OnDisk(dir_.Join("util.h")), "int add(int a, int b);\n");
}

TEST_F(EditUndoTest, AFileChangedSinceTheEditIsLeftAlone) {
  Rename("add", "sum");
  // Someone else (an agent, another editor) changed util.c after the rename.
  dir_.Write("util.c", "int sum(int a, int b) { return b + a; }\n");
  auto undone = Undo(main_);
  EXPECT_EQ(undone.restored, (std::vector<std::string>{dir_.Join("util.h")}));
  EXPECT_EQ(undone.kept, (std::vector<std::string>{dir_.Join("util.c")}));
  EXPECT_EQ(OnDisk(dir_.Join("util.c")), "int sum(int a, int b) { return b + a; }\n");
  EXPECT_EQ(OnDisk(dir_.Join("util.h")), "int add(int a, int b);\n");
}

TEST_F(EditUndoTest, AFileOpenedSinceWithUnsavedChangesIsLeftAlone) {
  Rename("add", "sum");
  auto util = docs_.Open(dir_.Join("util.h"));
  ASSERT_TRUE(util);
  (*util)->Buffer->Insert(0, "// mine\n");
  auto undone = Undo(main_);
  EXPECT_EQ(undone.kept, (std::vector<std::string>{dir_.Join("util.h")}));
  EXPECT_EQ(OnDisk(dir_.Join("util.h")), "int sum(int a, int b);\n");
}

TEST_F(EditUndoTest, TheEditsOtherOpenDocumentsAreUndoneWithIt) {
  // util.h is open before the rename, so the edit goes into its buffer too, and undoing main.c
  // also reverts that buffer.
  auto util = docs_.Open(dir_.Join("util.h"));
  ASSERT_TRUE(util);
  Rename("add", "sum");
  EXPECT_EQ((*util)->Buffer->Text(), "int sum(int a, int b);\n");
  Undo(main_);
  EXPECT_EQ((*util)->Buffer->Text(), "int add(int a, int b);\n");
  EXPECT_EQ(OnDisk(dir_.Join("util.c")), "int add(int a, int b) { return a + b; }\n");
  // Following the other document now finds nothing more to do.
  EXPECT_TRUE(log_.Follow(*util, &docs_).Empty());
  Redo(main_);
  EXPECT_EQ((*util)->Buffer->Text(), "int sum(int a, int b);\n");
}

TEST_F(EditUndoTest, OnlyEditsThatWroteFilesAndMadeNoneAreKept) {
  // This edit touches only the open main.c, so it writes no file and is not recorded.
  WorkspaceEdit only_buffer;
  only_buffer.Changes[PathToURI(dir_.Join("main.c"))] = {Span(0, 0, 0, 0, "x")};
  log_.Record(ApplyWorkspaceEdit(dir_.Path(), only_buffer, &docs_), &docs_);
  WorkspaceEdit makes;
  // The "create" makes a new file, so this edit is not recorded either, even though it also writes
  // util.h.
  makes.DocumentChanges = {{.Kind = "create", .URI = PathToURI(dir_.Join("new.c"))},
                           {.TextDocumentURI = PathToURI(dir_.Join("main.c")), .Edits = {Span(0, 0, 0, 0, "y")}},
                           {.TextDocumentURI = PathToURI(dir_.Join("util.h")), .Edits = {Span(0, 0, 0, 0, "z")}}};
  log_.Record(ApplyWorkspaceEdit(dir_.Path(), makes, &docs_), &docs_);
  EXPECT_EQ(log_.Size(), 0u);
}

TEST_F(EditUndoTest, TheLogIsBoundedAndForgetsClosedDocuments) {
  // The names alternate, "add" to "sum" and then back, so every rename matches the current text.
  // The loop runs 3 more renames than kMaxEdits, and the log keeps kMaxEdits of them.
  for (int i = 0; i < static_cast<int>(EditUndoLog::kMaxEdits) + 3; ++i)
    Rename(i % 2 == 0 ? "add" : "sum", i % 2 == 0 ? "sum" : "add");
  EXPECT_EQ(log_.Size(), EditUndoLog::kMaxEdits);
  // The test's own reference is dropped before the manager closes main.c.
  main_.reset();
  ASSERT_TRUE(docs_.Close(dir_.Join("main.c")));
  // A later edit drops those whose documents are all closed.
  auto util = docs_.Open(dir_.Join("util.h"));
  ASSERT_TRUE(util);
  WorkspaceEdit e;
  e.Changes[PathToURI(dir_.Join("util.h"))] = {Span(0, 0, 0, 0, "a")};
  e.Changes[PathToURI(dir_.Join("util.c"))] = {Span(0, 0, 0, 0, "b")};
  // Recording this edit, with util.h open and util.c on disk, drops the older entries tied to the
  // closed main.c, leaving only this one.
  log_.Record(ApplyWorkspaceEdit(dir_.Path(), e, &docs_), &docs_);
  EXPECT_EQ(log_.Size(), 1u);
}

}  // namespace
}  // namespace kolu::editor::lsp
