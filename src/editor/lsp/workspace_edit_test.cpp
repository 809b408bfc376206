/*
 * Exercises ApplyTextEdits on strings and buffers, ApplyWorkspaceEdit against a temporary
 * workspace root plus a second temporary folder outside it, and ParseWorkspaceEdit on raw JSON.
 * The workspace cases read files back from disk to check each outcome. Refusal cases pair a valid
 * edit with a bad one, so an unchanged file shows that the whole edit was dropped. Symbolic links
 * made with std::filesystem check two things: paths are confined after links resolve, and create,
 * rename and delete act on a link itself.
 */
#include "editor/lsp/workspace_edit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/file_read.h"
#include "base/testing/temp_dir.h"
#include "editor/document.h"
#include "editor/lsp/uri.h"
#include "ui/textbuffer/text_buffer.h"

namespace kolu::editor::lsp {
namespace {

namespace fs = std::filesystem;

// Start line, start column, end line, end column and new text, all 0-based: Edit(1, 0, 1, 3, ...)
// covers "one", the second line of the sample text.
TextEdit Edit(int l0, int c0, int l1, int c1, std::string text) { return {{{l0, c0}, {l1, c1}}, std::move(text)}; }

// Reads at most 1 << 20 bytes. A missing or unreadable file reads as "<absent>", so it compares
// unequal to any expected text instead of stopping the test.
std::string Read(const std::string& path) { return base::ReadRegularFile(path, 1 << 20).value_or("<absent>"); }

// The first two cases list the same edits in opposite orders and expect one result, so the order
// edits are listed in does not matter.
TEST(TextEditsTest, AppliedAsIfAtOnce) {
  const std::string text = "zero\none\ntwo\nthree\nfour\nfive\n";
  struct Case {
    const char* name;
    std::vector<TextEdit> edits;
    std::string want;
  } cases[] = {
      {"line 1 and line 5", {Edit(1, 0, 1, 3, "ONE"), Edit(5, 0, 5, 4, "FIVE")}, "zero\nONE\ntwo\nthree\nfour\nFIVE\n"},
      {"the same, listed the other way",
       {Edit(5, 0, 5, 4, "FIVE"), Edit(1, 0, 1, 3, "ONE")},
       "zero\nONE\ntwo\nthree\nfour\nFIVE\n"},
      {"an end before its start inserts", {Edit(2, 3, 2, 0, "!")}, "zero\none\ntwo!\nthree\nfour\nfive\n"},
      {"past the end is clamped", {Edit(99, 0, 120, 5, "tail")}, text + "tail"},
      {"overlapping ranges stay inside the text",
       {Edit(0, 0, 1, 3, "A"), Edit(0, 2, 2, 1, "B")},
       "ABwo\nthree\nfour\nfive\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ApplyTextEdits(text, c.edits), c.want) << c.name;
  // Characters are UTF-16 units: the emoji counts two.
  EXPECT_EQ(ApplyTextEdits("\xF0\x9F\x98\x80x", {Edit(0, 2, 0, 3, "y")}), "\xF0\x9F\x98\x80y");
}

TEST(TextEditsTest, BufferGetsOneUndoStepOrNone) {
  ui::textbuffer::Buffer buf("a\nb\nc\n");
  const uint64_t v0 = buf.Version();
  EXPECT_FALSE(ApplyTextEditsToBuffer(&buf, {Edit(1, 0, 1, 1, "b")}));  // reproduces the text
  EXPECT_EQ(buf.Version(), v0);
  EXPECT_FALSE(buf.CanUndo());
  // Two edits made in one call form a single undo step: one Undo restores both lines and leaves
  // nothing further to undo.
  EXPECT_TRUE(ApplyTextEditsToBuffer(&buf, {Edit(0, 0, 0, 1, "A"), Edit(2, 0, 2, 1, "C")}));
  EXPECT_EQ(buf.Text(), "A\nb\nC\n");
  ASSERT_TRUE(buf.Undo());
  EXPECT_EQ(buf.Text(), "a\nb\nc\n");
  EXPECT_FALSE(buf.CanUndo());
  // A null buffer gives false.
  EXPECT_FALSE(ApplyTextEditsToBuffer(nullptr, {Edit(0, 0, 0, 0, "x")}));
}

class WorkspaceEditTest : public ::testing::Test {
 protected:
  testutil::TempDir dir_;
  testutil::TempDir outside_;
  // Initialised from dir_, so dir_ must stay declared above root_: members are built in
  // declaration order.
  std::string root_ = dir_.Path();
  // A file URI for a path given relative to the workspace root.
  std::string U(const std::string& rel) { return PathToURI(dir_.Join(rel)); }
};

TEST_F(WorkspaceEditTest, ChangesInURIOrderAndDocumentChangesWin) {
  dir_.Write("a.txt", "alpha\n");
  dir_.Write("b.txt", "beta\n");
  WorkspaceEdit both;
  both.Changes[U("a.txt")] = {Edit(0, 0, 0, 5, "ignored")};
  both.DocumentChanges.push_back({.TextDocumentURI = U("b.txt"), .Edits = {Edit(0, 0, 0, 4, "BETA")}});
  // The edit carries both forms; the document changes are applied and the changes map is ignored,
  // so a.txt keeps "alpha".
  auto out = ApplyWorkspaceEdit(root_, both, nullptr);
  ASSERT_TRUE(out.status) << out.status.error().Message();
  EXPECT_EQ(Read(dir_.Join("a.txt")), "alpha\n");
  EXPECT_EQ(Read(dir_.Join("b.txt")), "BETA\n");

  // Keys are inserted as b, a, new/c, but EditedFiles comes out as a, b, new/c, in URI order.
  WorkspaceEdit changes;
  changes.Changes[U("b.txt")] = {Edit(0, 0, 0, 0, "1")};
  changes.Changes[U("a.txt")] = {Edit(0, 0, 0, 0, "0")};
  changes.Changes[U("new/c.txt")] = {Edit(0, 0, 0, 0, "made")};  // a missing file is made with its text
  out = ApplyWorkspaceEdit(root_, changes, nullptr);
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.result.EditedFiles,
            (std::vector<std::string>{dir_.Join("a.txt"), dir_.Join("b.txt"), dir_.Join("new/c.txt")}));
  EXPECT_EQ(Read(dir_.Join("new/c.txt")), "made");
}

TEST_F(WorkspaceEditTest, RefusedEditsChangeNothing) {
  dir_.Write("keep.txt", "keep\n");
  dir_.Write("other.txt", "other\n");
  std::string secret = outside_.Write("secret.txt", "secret\n");
  // Both links sit inside the root. The first names the whole outside folder and the second the
  // secret file, so names that look inside resolve outside.
  fs::create_symlink(outside_.Path(), dir_.Join("link"));
  fs::create_symlink(secret, dir_.Join("file-link"));
  // Valid on its own; if it were applied, keep.txt would read "GONE".
  const TextDocumentEdit first{.TextDocumentURI = U("keep.txt"), .Edits = {Edit(0, 0, 0, 4, "GONE")}};
  struct Case {
    const char* name;
    TextDocumentEdit bad;
  } cases[] = {
      {"absolute path outside", {.TextDocumentURI = PathToURI(secret), .Edits = {Edit(0, 0, 0, 1, "x")}}},
      {"dot-dot out of the root",
       {.TextDocumentURI = U("../" + fs::path(outside_.Path()).filename().string() + "/secret.txt"),
        .Edits = {Edit(0, 0, 0, 1, "x")}}},
      {"through a linked folder", {.TextDocumentURI = U("link/secret.txt"), .Edits = {Edit(0, 0, 0, 1, "x")}}},
      {"through a linked file", {.TextDocumentURI = U("file-link"), .Edits = {Edit(0, 0, 0, 1, "x")}}},
      {"create through a link", {.Kind = "create", .URI = U("link/made.txt")}},
      {"delete outside", {.Kind = "delete", .URI = PathToURI(secret)}},
      {"rename out of the root", {.Kind = "rename", .OldURI = U("other.txt"), .NewURI = U("link/moved.txt")}},
      {"rename onto another file", {.Kind = "rename", .OldURI = U("other.txt"), .NewURI = U("keep.txt")}},
      {"delete of a missing file", {.Kind = "delete", .URI = U("missing.txt")}},
  };
  // The first seven cases are refused because a path leaves the root. The last two are refused
  // because the operation is impossible: a rename onto an existing file, and a delete of a file
  // that does not exist. The checks after each run show that the valid first edit was not done
  // either, and that nothing appeared outside.
  for (const auto& c : cases) {
    WorkspaceEdit e;
    e.DocumentChanges = {first, c.bad};
    auto out = ApplyWorkspaceEdit(root_, e, nullptr);
    EXPECT_FALSE(out.status) << c.name;
    EXPECT_TRUE(out.result.Changed.empty()) << c.name;
    EXPECT_EQ(Read(dir_.Join("keep.txt")), "keep\n") << c.name;
    EXPECT_EQ(Read(dir_.Join("other.txt")), "other\n") << c.name;
    EXPECT_EQ(Read(secret), "secret\n") << c.name;
    EXPECT_FALSE(fs::exists(outside_.Join("made.txt"))) << c.name;
    EXPECT_FALSE(fs::exists(outside_.Join("moved.txt"))) << c.name;
  }
  // A lone edit outside the root fails with base::kPermissionDenied.
  WorkspaceEdit e;
  e.DocumentChanges = {{.TextDocumentURI = PathToURI(secret), .Edits = {Edit(0, 0, 0, 1, "x")}}};
  auto out = ApplyWorkspaceEdit(root_, e, nullptr);
  ASSERT_FALSE(out.status);
  EXPECT_TRUE(out.status.error().Is(base::kPermissionDenied));
  // A relative URI is taken below the root.
  e.DocumentChanges = {{.TextDocumentURI = "keep.txt", .Edits = {Edit(0, 0, 0, 0, ">")}}};
  EXPECT_TRUE(ApplyWorkspaceEdit(root_, e, nullptr).status);
  // The relative "keep.txt" resolved to the file under the root, and the text was inserted at 0,0.
  EXPECT_EQ(Read(dir_.Join("keep.txt")), ">keep\n");
}

TEST_F(WorkspaceEditTest, FileOperationsActOnALinkNotOnWhatItNames) {
  dir_.Write("target.txt", "target\n");
  dir_.Write("src/keep.c", "int x;\n");
  fs::create_symlink(dir_.Join("target.txt"), dir_.Join("file-link"));
  fs::create_symlink(dir_.Join("src"), dir_.Join("dir-link"));
  fs::create_symlink(dir_.Join("target.txt"), dir_.Join("moving-link"));
  WorkspaceEdit e;
  // Each of the three operations names a link. The file link and the folder link are deleted and
  // the third link is renamed, while the files they point at stay put.
  e.DocumentChanges = {
      {.Kind = "delete", .URI = U("file-link")},
      {.Kind = "delete", .URI = U("dir-link"), .Options = ResourceOpOptions{.Recursive = true}},
      {.Kind = "rename", .OldURI = U("moving-link"), .NewURI = U("moved-link")},
  };
  auto out = ApplyWorkspaceEdit(root_, e, nullptr);
  ASSERT_TRUE(out.status) << out.status.error().Message();
  // symlink_status examines the link itself, so this is false only when the link is gone, whether
  // or not its target still exists.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_.Join("file-link"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_.Join("dir-link"))));
  EXPECT_EQ(Read(dir_.Join("target.txt")), "target\n");
  // The recursive delete of dir-link removed only the link; src/keep.c under its target is intact.
  EXPECT_EQ(Read(dir_.Join("src/keep.c")), "int x;\n");
  EXPECT_TRUE(fs::is_symlink(dir_.Join("moved-link")));
  // Deleted lists the removed paths in the order of the operations.
  EXPECT_EQ(out.result.Deleted, (std::vector<std::string>{dir_.Join("file-link"), dir_.Join("dir-link")}));
}

TEST_F(WorkspaceEditTest, TheRootItselfIsNeverDeletedOrMoved) {
  dir_.Write("a.txt", "a\n");
  // From the root, "../<root name>" climbs to the parent and comes back down to the root, naming
  // it by a detour.
  const std::string up = "../" + fs::path(root_).filename().string();
  const struct {
    const char* name;
    TextDocumentEdit op;
  } cases[] = {
      {"recursive delete of the root",
       {.Kind = "delete", .URI = PathToURI(root_), .Options = ResourceOpOptions{.Recursive = true}}},
      {"the root written with a slash",
       {.Kind = "delete", .URI = PathToURI(root_ + "/"), .Options = ResourceOpOptions{.Recursive = true}}},
      {"a relative dot", {.Kind = "delete", .URI = ".", .Options = ResourceOpOptions{.Recursive = true}}},
      {"a way round through its parent",
       {.Kind = "delete", .URI = up, .Options = ResourceOpOptions{.Recursive = true}}},
      {"rename of the root", {.Kind = "rename", .OldURI = PathToURI(root_), .NewURI = U("inner")}},
  };
  for (const auto& c : cases) {
    WorkspaceEdit e;
    e.DocumentChanges = {c.op};
    auto out = ApplyWorkspaceEdit(root_, e, nullptr);
    EXPECT_FALSE(out.status) << c.name;
    // error() is read only when the status failed, so an unexpected success is reported by the
    // EXPECT above without reading an absent error.
    if (!out.status) {
      EXPECT_TRUE(out.status.error().Is(base::kPermissionDenied)) << c.name;
    }
    EXPECT_EQ(Read(dir_.Join("a.txt")), "a\n") << c.name;
  }
}

TEST_F(WorkspaceEditTest, CreateRenameDeleteAndOpenDocuments) {
  dir_.Write("old.txt", "x\n");
  dir_.Write("exists.txt", "full\n");
  dir_.Write("gone/inner.txt", "y\n");
  editor::Manager docs;
  auto doc = docs.Open(dir_.Join("open.txt"));
  ASSERT_FALSE(doc);  // not on disk yet
  dir_.Write("open.txt", "open text\n");
  doc = docs.Open(dir_.Join("open.txt"));
  ASSERT_TRUE(doc);
  WorkspaceEdit e;
  // Operations run in the order given: the text edit names the new path of the rename, so it must
  // follow it. As this test expects, the kinds "Rename" and " delete " are accepted in spite of
  // their case and blanks.
  e.DocumentChanges = {
      {.Kind = "create", .URI = U("exists.txt")},  // exists: skipped
      {.Kind = "create", .URI = U("fresh/new.txt")},
      {.Kind = "Rename", .OldURI = U("old.txt"), .NewURI = U("moved/new-name.txt")},
      {.TextDocumentURI = U("moved/new-name.txt"), .Edits = {Edit(0, 0, 0, 1, "renamed")}},
      {.Kind = " delete ", .URI = U("gone"), .Options = ResourceOpOptions{.Recursive = true}},
      {.TextDocumentURI = U("open.txt"), .Edits = {Edit(0, 0, 0, 4, "OPEN")}},
  };
  auto out = ApplyWorkspaceEdit(root_, e, &docs);
  ASSERT_TRUE(out.status) << out.status.error().Message();
  EXPECT_EQ(Read(dir_.Join("exists.txt")), "full\n");
  // A create without options makes an empty file along with its missing folder, and skips a file
  // that already exists (exists.txt keeps "full").
  EXPECT_EQ(Read(dir_.Join("fresh/new.txt")), "");
  EXPECT_FALSE(fs::exists(dir_.Join("old.txt")));
  // The edit 0,0 to 0,1 replaced the single "x" that the rename carried over from old.txt.
  EXPECT_EQ(Read(dir_.Join("moved/new-name.txt")), "renamed\n");
  EXPECT_FALSE(fs::exists(dir_.Join("gone")));
  // The open document changes in its buffer only, and is left unsaved.
  EXPECT_EQ((*doc)->Buffer->Text(), "OPEN text\n");
  EXPECT_EQ(Read(dir_.Join("open.txt")), "open text\n");
  EXPECT_TRUE((*doc)->Modified);
  EXPECT_EQ(out.result.EditedDocuments, std::vector<std::string>{(*doc)->Path});
  EXPECT_EQ(out.result.Created, std::vector<std::string>{dir_.Join("fresh/new.txt")});
  ASSERT_EQ(out.result.Renamed.size(), 1u);
  EXPECT_EQ(out.result.Deleted, std::vector<std::string>{dir_.Join("gone")});

  // Overwrite empties an existing file.
  WorkspaceEdit ow;
  ow.DocumentChanges = {{.Kind = "create", .URI = U("exists.txt"), .Options = ResourceOpOptions{.Overwrite = true}}};
  ASSERT_TRUE(ApplyWorkspaceEdit(root_, ow, &docs).status);
  EXPECT_EQ(Read(dir_.Join("exists.txt")), "");
}

TEST_F(WorkspaceEditTest, WithoutARootOnlyOpenDocuments) {
  dir_.Write("open.txt", "one\n");
  dir_.Write("closed.txt", "two\n");
  editor::Manager docs;
  auto doc = docs.Open(dir_.Join("open.txt"));
  ASSERT_TRUE(doc);
  WorkspaceEdit e;
  e.Changes[U("open.txt")] = {Edit(0, 0, 0, 3, "ONE")};
  // With an empty root only open documents may be edited; open.txt is open in docs, so its buffer
  // takes the edit.
  auto out = ApplyWorkspaceEdit("", e, &docs);
  ASSERT_TRUE(out.status);
  EXPECT_EQ((*doc)->Buffer->Text(), "ONE\n");
  e.Changes[U("closed.txt")] = {Edit(0, 0, 0, 3, "TWO")};
  // closed.txt is not open, so the whole edit is refused and closed.txt on disk stays "two".
  out = ApplyWorkspaceEdit("", e, &docs);
  EXPECT_FALSE(out.status);
  EXPECT_EQ(Read(dir_.Join("closed.txt")), "two\n");
  EXPECT_EQ((*doc)->Buffer->Text(), "ONE\n");  // all or nothing
  WorkspaceEdit create;
  create.DocumentChanges = {{.Kind = "create", .URI = U("made.txt")}};
  // Without a root no file is created.
  EXPECT_FALSE(ApplyWorkspaceEdit("", create, &docs).status);
  EXPECT_FALSE(fs::exists(dir_.Join("made.txt")));
}

TEST(ParseWorkspaceEditTest, ReadsBothForms) {
  auto e = ParseWorkspaceEdit(
      R"({"changes":{"file:///a":[{"range":{"start":{"line":1,"character":2},"end":{"line":1,"character":3}},"newText":"x"}]},
    "documentChanges":[{"textDocument":{"uri":"file:///b","version":3},"edits":[]},{"kind":"rename","oldUri":"file:///c","newUri":"file:///d","options":{"overwrite":true}}]})");
  ASSERT_TRUE(e);
  ASSERT_EQ(e->Changes.size(), 1u);
  // The JSON fields line and character become Position{line, character}.
  EXPECT_EQ(e->Changes["file:///a"][0].Range.Start, (Position{1, 2}));
  ASSERT_EQ(e->DocumentChanges.size(), 2u);
  EXPECT_EQ(e->DocumentChanges[0].TextDocumentURI, "file:///b");
  EXPECT_EQ(e->DocumentChanges[1].NewURI, "file:///d");
  EXPECT_TRUE(e->DocumentChanges[1].Options->Overwrite);
  // Truncated JSON is an error.
  EXPECT_FALSE(ParseWorkspaceEdit("[1,"));
}

}  // namespace
}  // namespace kolu::editor::lsp
