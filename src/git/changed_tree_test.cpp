#include "git/changed_tree.h"

#include <gtest/gtest.h>

namespace kolu::git {
namespace {

// One line per row: indentation by depth, then "label (count)" for a folder or the path of a file.
std::string Rows(const std::vector<std::string>& paths, const std::set<std::string>* collapsed = nullptr) {
  const auto tree = BuildTree(paths);  // the rows point into it
  std::vector<TreeRow> rows;
  AppendVisibleRows(rows, tree, collapsed, 0);
  std::string out;
  for (const auto& r : rows) {
    out += std::string(r.Depth * 2, ' ');
    out += r.Folder ? r.Folder->Label + " (" + std::to_string(r.Folder->FileCount) + ")" : r.File->Path;
    out += '\n';
  }
  return out;
}

TEST(ChangedTree, NormalisesAndRefusesPaths) {
  const std::string deep_ok = [] {
    std::string p;
    for (size_t i = 0; i < kMaxTreeSegments; ++i) p += "d/";
    return p + "";
  }();
  const std::pair<std::string, std::string> cases[] = {
      {"docs\\readme.md", "docs/readme.md"},
      {"./a//b.txt", "a/b.txt"},
      {"a/../b", ""},
      {"a/\tb", ""},
      {"a/b\x7f", ""},
      {"a/\xc2\x85z", ""},  // NEL, a C1 control
      {"caf\xc3\xa9/x", "caf\xc3\xa9/x"},
      {"./.", ""},
      {deep_ok, deep_ok.substr(0, deep_ok.size() - 1)},
      {deep_ok + "one-more", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeRelativePath(in), want) << in;
}

TEST(ChangedTree, FoldsOrdersAndCounts) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      // A chain of single folders is one row.
      {{"src/app/view.txt", "src/app/util.txt"}, "src/app (2)\n  src/app/util.txt\n  src/app/view.txt\n"},
      // A folder with a file of its own is not folded; subfolders come before files.
      {{"src/a.txt", "src/app/view.txt"}, "src (2)\n  app (1)\n    src/app/view.txt\n  src/a.txt\n"},
      // One file under two spellings; files at the top after the folders.
      {{"top.txt", "docs\\readme.md", "docs/readme.md"}, "docs (1)\n  docs/readme.md\ntop.txt\n"},
      {{"a/../b.txt", "ok.txt", "bad\tname"}, "ok.txt\n"},
      // Case-folded order, byte order to break ties.
      {{"Beta/x", "alpha/y"}, "alpha (1)\n  alpha/y\nBeta (1)\n  Beta/x\n"},
      {{"a/1", "A/2"}, "A (1)\n  A/2\na (1)\n  a/1\n"},
      {{"b/Z.txt", "b/a.txt"}, "b (2)\n  b/a.txt\n  b/Z.txt\n"},
  };
  for (const auto& [paths, want] : cases) EXPECT_EQ(Rows(paths), want);
}

TEST(ChangedTree, CollapsedFoldersArePerSection) {
  std::map<std::string, bool> collapsed{
      {CollapsedFolderKey("staged", "src/app"), true},
      {CollapsedFolderKey("staged", "lib"), false},
      {CollapsedFolderKey("stagedx", "other"), true},
  };
  const auto staged = FolderCollapsed(&collapsed, "staged");
  EXPECT_EQ(staged, (std::set<std::string>{"src/app"}));
  EXPECT_TRUE(FolderCollapsed(&collapsed, "changes").empty());
  EXPECT_TRUE(FolderCollapsed(nullptr, "staged").empty());

  const std::vector<std::string> paths{"src/app/view.txt", "src/app/util.txt"};
  EXPECT_EQ(Rows(paths, &staged), "src/app (2)\n");
  const auto changes = FolderCollapsed(&collapsed, "changes");
  EXPECT_EQ(Rows(paths, &changes), "src/app (2)\n  src/app/util.txt\n  src/app/view.txt\n");
}

TEST(ChangedTree, RowIdsAndTheRowLimit) {
  std::vector<std::string> paths;
  for (int i = 0; i < 12'000; ++i) paths.push_back("f/" + std::to_string(i));
  const auto tree = BuildTree(paths);
  std::vector<TreeRow> rows;
  AppendVisibleRows(rows, tree, nullptr, 0);
  ASSERT_EQ(rows.size(), kMaxTreeRows);
  EXPECT_EQ(rows[0].ID, "dir:f");
  EXPECT_EQ(rows[0].Folder->FileCount, 12'000);
  EXPECT_EQ(rows[1].ID, "file:f/0");
  EXPECT_EQ(rows[1].Depth, 1);
}

}  // namespace
}  // namespace kolu::git
