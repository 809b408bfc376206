/*
 * Checks the document center store against real files in temporary folders: tab order and
 * activation, the recent lists and their caps, restoring after a restart, and recovering from a
 * bad snapshot. The fixture gives each test its own data folder, so every Make reads and writes a
 * fresh state file there; a separate folder holds the documents. The last test checks how an
 * external file open is routed to the deepest local workspace.
 */
#include "editor/doccenter/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/testing/temp_dir.h"
#include "editor/doccenter/routing.h"

namespace kolu::editor {
namespace {
namespace fs = std::filesystem;

class DocCenterStoreTest : public ::testing::Test {
 protected:
  // Creates any missing parent folders and writes the text, returning the full path handed to
  // Open.
  std::string File(const std::string& name, const std::string& text = "x") {
    const std::string p = files_.Join(name);
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << text;
    return p;
  }
  std::unique_ptr<DocumentCenterStore> Make() {
    auto s = DocumentCenterStore::New(data_.Path());
    // On failure the expectation records the error and nullptr is returned, so the test stops at
    // its first dereference.
    EXPECT_TRUE(s) << (s ? "" : s.error().Message());
    return s ? std::move(*s) : nullptr;
  }
  std::string ReadStateFile() {
    std::ifstream in(data_.Join("recent-documents-v1.json"));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // data_ holds the state file, files_ the documents opened in the tests.
  testutil::TempDir data_, files_;
};

TEST_F(DocCenterStoreTest, TabsRecentFilesAndRestart) {
  auto s = Make();
  const std::string a = File("a.txt"), b = File("b.md"), c = File("c.log");
  ASSERT_TRUE(s->Open(a));
  ASSERT_TRUE(s->Open(b));
  ASSERT_TRUE(s->Open(c));
  // The store now has three tabs and three recent files, with a first after its second open.
  ASSERT_TRUE(s->Open(a));  // already open: keeps its place, moves to the front of the recent files
  EXPECT_EQ(s->OpenPaths(), (std::vector<std::string>{a, b, c}));
  EXPECT_EQ(s->ActivePath(), a);
  ASSERT_EQ(s->RecentFiles().size(), 3u);
  EXPECT_EQ(s->RecentFiles()[0].Path, a);
  EXPECT_TRUE(s->RecentFiles()[0].WasStandalone);

  // Closing the active middle tab activates the next one; the last, the one before.
  s->Activate(b);
  s->Close(b);
  // b was at index 1 of [a,b,c]; after erasing it c holds index 1 and becomes active.
  EXPECT_EQ(s->ActivePath(), c);
  s->Close(c);
  // c was last in [a,c], so the index is clamped to 0 and a becomes active.
  EXPECT_EQ(s->ActivePath(), a);
  s->Close(a);
  EXPECT_EQ(s->ActivePath(), "");

  ASSERT_TRUE(s->Open(c));
  ASSERT_TRUE(s->Open(b));
  s->Activate(b);
  // Deleted while still listed as a tab, so the next load has to drop it.
  fs::remove(c);
  // After a restart the first tab that still exists is active; the deleted file is dropped.
  auto again = Make();
  EXPECT_EQ(again->OpenPaths(), (std::vector<std::string>{b}));
  EXPECT_EQ(again->ActivePath(), b);
  // Recent files are not checked for existence on load, so the deleted c is still listed.
  EXPECT_EQ(again->RecentFiles().size(), 3u);

  const std::string json = ReadStateFile();
  EXPECT_EQ(json.back(), '\n');
  EXPECT_LT(json.find("\"version\""), json.find("\"recentFiles\""));
  EXPECT_LT(json.find("\"recentProjects\""), json.find("\"openStandalonePaths\""));
  // No project was ever recorded, so the untouched empty list is written as null.
  EXPECT_NE(json.find("\"recentProjects\": null"), std::string::npos);
}

TEST_F(DocCenterStoreTest, RefusalsAndLimits) {
  auto s = Make();
  const struct {
    std::string path, error;
  } bad[] = {{std::string("a\0b", 3), "editor: invalid document path"}, {files_.Path(), "editor: path is a directory"}};
  for (const auto& c : bad) {
    auto r = s->Open(c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // A missing file is refused because stat fails.
  EXPECT_FALSE(s->Open(files_.Join("missing.txt")));
  EXPECT_TRUE(s->OpenPaths().empty());

  for (int i = 0; i < 51; ++i)
    ASSERT_TRUE(s->RecordRecentFile(files_.Join("f" + std::to_string(i)), false, base::Now()));
  EXPECT_EQ(s->RecentFiles().size(), 50u);
  // Fifty-one entries with a cap of fifty push out f0, the oldest, leaving f1 last.
  EXPECT_EQ(s->RecentFiles().back().Path, files_.Join("f1"));
  for (int i = 0; i < 21; ++i) {
    const std::string dir = files_.Join("p" + std::to_string(i));
    fs::create_directories(dir);
    // The blank name of p0 falls back to its folder name, but p0 drops off once p20 arrives.
    ASSERT_TRUE(s->RecordRecentProject(dir, i == 0 ? "  " : "Proj", base::Now()));
  }
  EXPECT_EQ(s->RecentProjects().size(), 20u);
  EXPECT_EQ(s->RecentProjects().front().Name, "Proj");
  // The file system root, the home folder and an empty path are never recent projects.
  ASSERT_TRUE(s->RecordRecentProject("/", "", base::Now()));
  ASSERT_TRUE(s->RecordRecentProject("", "", base::Now()));
  if (const char* home = std::getenv("HOME")) ASSERT_TRUE(s->RecordRecentProject(home, "", base::Now()));
  EXPECT_EQ(s->RecentProjects().size(), 20u);
  // None of the three calls above added a project: the front is still the last folder recorded in
  // the loop.
  EXPECT_EQ(s->RecentProjects().front().Path, files_.Join("p20"));
  ASSERT_TRUE(s->ClearRecent());
  EXPECT_TRUE(s->RecentFiles().empty());
  // ClearRecent empties only the recent files.
  EXPECT_EQ(s->RecentProjects().size(), 20u);
}

TEST_F(DocCenterStoreTest, OversizedOrBrokenFileStartsEmpty) {
  const struct {
    std::string name, body;
  } cases[] = {{"not json", "{{{"}, {"too large", std::string(kDocCenterFileLimit + 10, ' ')}};
  for (const auto& c : cases) {
    std::ofstream(data_.Join("recent-documents-v1.json")) << c.body;
    auto s = Make();
    ASSERT_NE(s, nullptr) << c.name;
    EXPECT_TRUE(s->RecentFiles().empty()) << c.name;
    EXPECT_TRUE(s->OpenPaths().empty()) << c.name;
  }
}

TEST(ExternalRouting, DeepestLocalWorkspaceWinsElseStandalone) {
  testutil::TempDir tmp;
  fs::create_directories(tmp.Join("work/app"));
  fs::create_directories(tmp.Join("work2"));
  // Two nested local roots, one with a host ID and one at the file system root.
  std::vector<model::Workspace> ws(4);
  ws[0].ID = "outer";
  ws[0].RootPath = tmp.Join("work");
  ws[1].ID = "inner";
  ws[1].RootPath = tmp.Join("work/app");
  ws[2].ID = "remote";
  ws[2].RootPath = tmp.Join("work2");
  ws[2].HostID = "box1";
  ws[3].ID = "everything";
  ws[3].RootPath = "/";
  const struct {
    std::string path, id;
  } cases[] = {
      {tmp.Join("work/app/notes.txt"), "inner"},
      {tmp.Join("work/readme.md"), "outer"},
      {tmp.Join("work/app"), "inner"},
      {tmp.Join("work2/x.txt"), ""},     // remote roots take nothing
      {tmp.Join("workx/y.txt"), ""},     // the root must end at a separator
      {tmp.Join("WORK/app/n.txt"), ""},  // paths are case-sensitive
  };
  for (const auto& c : cases) {
    const ExternalRoute r = RouteExternalFileOpen(c.path, ws);
    EXPECT_EQ(r.WorkspaceID, c.id) << c.path;
    EXPECT_EQ(r.Standalone, c.id.empty()) << c.path;
  }
}

}  // namespace
}  // namespace kolu::editor
