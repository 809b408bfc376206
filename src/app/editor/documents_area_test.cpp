// Files handed in from outside and diff tabs, on a headless App over real files and real git.
#include "app/editor/documents_area.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <any>
#include <filesystem>
#include <fstream>

#include "app/app.h"
#include "app/testing/headless_app.h"
#include "eventbus/eventbus.h"
#include "i18n/i18n.h"
#include "model/model.h"
#include "procutil/run.h"
#include "ui/shell/state.h"
#include "workspace/manager.h"
#include "workspace/split.h"

namespace kolu::app {
namespace {
namespace fs = std::filesystem;

// Each test gets a headless App whose root holds the workspace folder home/proj and an extra
// outside folder for files beyond any workspace.
class DocumentsAreaTest : public testing::HeadlessAppTest {
 protected:
  void SetUp() override {
    HeadlessAppTest::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(root_ / "outside");
  }
  std::string Write(const fs::path& p, const std::string& text) {
    // Writes in binary mode, so the bytes on disk are exactly the given text.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  // Every surface in every pane of the selected workspace, in pane order.
  std::vector<model::Surface> Tabs() {
    std::vector<model::Surface> out;
    auto ws = app_->Workspaces().Selected();
    if (!ws) return out;
    for (const model::Pane* pane : workspace::AllPanes(ws->RootSplit.get()))
      for (const model::Surface& s : pane->Surfaces) out.push_back(s);
    return out;
  }
  void Git(const std::vector<std::string>& args) {
    procutil::Options o;
    o.Path = "git";
    // Identity is passed per command so commits work without any git configuration.
    o.Args = {"-c", "user.name=t", "-c", "user.email=t@example.com"};
    o.Args.insert(o.Args.end(), args.begin(), args.end());
    // Every git command runs in the workspace folder home/proj.
    o.Dir = (root_ / "home" / "proj").string();
    const procutil::Outcome out = procutil::Run({}, o);
    ASSERT_TRUE(out.status.has_value());
    ASSERT_EQ(out.result.ExitCode, 0) << out.result.Stderr;
  }
  DocumentsArea& Docs() { return app_->DocumentsWire(); }
};

TEST_F(DocumentsAreaTest, OutsidePathsAreCheckedBeforeTheyOpen) {
  const std::string fifo = (root_ / "outside" / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string ok = Write(root_ / "outside" / "a.txt", "a");
  // Each case is a raw path, the cwd to resolve it against and whether it must be accepted.
  const struct {
    std::string path, cwd;
    bool ok;
  } cases[] = {
      {ok, "", true},
      {"a.txt", (root_ / "outside").string(), true},
      {"  " + ok + "  ", "", true},
      {"", "", false},
      {std::string("a\0b", 3), "", false},
      {(root_ / "outside").string(), "", false},  // a folder
      {fifo, "", false},                          // would block a reader
      {(root_ / "outside" / "gone.txt").string(), "", false},
  };
  for (const auto& c : cases) {
    auto r = CheckOutsideFile(c.path, c.cwd);
    EXPECT_EQ(r.has_value(), c.ok) << c.path;
    if (r) {
      // Absolute, cwd-relative and padded forms all come back as the same canonical path.
      EXPECT_EQ(*r, ok);
    }
  }
  EXPECT_FALSE(Docs().OpenOutsideFile(fifo));
  // A refused path must leave nothing behind in the document center.
  EXPECT_TRUE(Docs().Store()->OpenPaths().empty());
}

TEST_F(DocumentsAreaTest, AFileInsideTheWorkspaceGetsATabOneOutsideGoesToTheDocumentCenter) {
  const std::string inside = Write(root_ / "home" / "proj" / "notes.md", "# n\n");
  // home/proj is a workspace folder, so this file gets a markdown tab there rather than a document
  // center entry.
  ASSERT_TRUE(Docs().OpenOutsideFile(inside));
  const auto tabs = Tabs();
  auto md = std::find_if(tabs.begin(), tabs.end(), [&](const model::Surface& s) { return s.FilePath == inside; });
  ASSERT_NE(md, tabs.end());
  EXPECT_EQ(md->Kind, model::kSurfaceMarkdown);
  EXPECT_FALSE(Docs().Store()->RecentFiles().empty());
  // The newest recent file comes first; this one went to a workspace, so it is not standalone.
  EXPECT_FALSE(Docs().Store()->RecentFiles()[0].WasStandalone);

  const std::string outside = Write(root_ / "outside" / "b.txt", "b");
  // No workspace contains outside/, so this open is standalone.
  ASSERT_TRUE(Docs().OpenOutsideFile(outside));
  EXPECT_EQ(Docs().Store()->OpenPaths(), (std::vector<std::string>{outside}));
  EXPECT_EQ(app_->Shell()->Selection, model::kSidebarDocuments);
  EXPECT_TRUE(Docs().Store()->RecentFiles()[0].WasStandalone);
}

TEST_F(DocumentsAreaTest, EveryFolderOpenedAsAWorkspaceIsARecentProject) {
  const fs::path other = root_ / "home" / "other";
  fs::create_directories(other);
  // Opening the folder publishes a create change, which the area records as a recent project.
  auto opened = app_->Workspaces().OpenFolder(other.string());
  ASSERT_TRUE(opened) << opened.error().Message();
  auto projects = Docs().Store()->RecentProjects();
  ASSERT_FALSE(projects.empty());
  EXPECT_EQ(projects[0].Path, other.string());
  // Choosing the first one again puts it first.
  const auto all = app_->Workspaces().List();
  auto first = std::find_if(all.begin(), all.end(), [&](const model::Workspace& w) {
    return w.RootPath == (root_ / "home" / "proj").string();
  });
  ASSERT_NE(first, all.end());
  // Selecting publishes a select change and the project moves back to the front.
  ASSERT_TRUE(app_->Workspaces().Select(first->ID));
  EXPECT_EQ(Docs().Store()->RecentProjects()[0].Path, (root_ / "home" / "proj").string());
}

TEST_F(DocumentsAreaTest, DiffTabOfARealChangeCountsItsHunksAndWritesBack) {
  const fs::path file = root_ / "home" / "proj" / "a.txt";
  std::string text;
  for (int i = 1; i <= 20; ++i) text += "line " + std::to_string(i) + "\n";
  Write(file, text);
  Git({"init", "-q"});
  Git({"add", "a.txt"});
  Git({"commit", "-q", "-m", "a"});
  std::string changed = text;
  changed.replace(changed.find("line 2\n"), 7, "LINE 2\n");
  changed.replace(changed.find("line 18\n"), 8, "LINE 18\n");
  Write(file, changed);

  std::vector<editor::DiffSync> events;
  auto remove = app_->Bus().Subscribe(eventbus::kDiffReviewSynced, [&](const eventbus::Event& e) {
    if (const auto* s = std::any_cast<editor::DiffSync>(&e.Payload)) events.push_back(*s);
  });
  Docs().OpenDiffTab("a.txt", false);
  // The second open finds the surface by its id and only refreshes it.
  Docs().OpenDiffTab("a.txt", false);  // the same tab, refreshed
  const auto tabs = Tabs();
  EXPECT_EQ(std::count_if(tabs.begin(), tabs.end(), [](const model::Surface& s) { return s.Kind == "diff"; }), 1);
  // The two edits sit far enough apart to count as two hunks.
  EXPECT_EQ(Docs().Review().HunkCount((root_ / "home" / "proj").string(), file.string()), 2);
  Docs().Review().RejectHunk((root_ / "home" / "proj").string(), file.string(), 1);
  // Rejecting a hunk publishes exactly one sync event, marked not accepted.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].Accepted);

  // The file has not changed since the tab read it, so writing the committed text back is allowed.
  ASSERT_TRUE(Docs().WriteDiffContent(file.string(), text));
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
  remove();
}

TEST_F(DocumentsAreaTest, ARevertOverAFileChangedSinceTheTabReadItIsRefusedAndTheTabReloads) {
  const fs::path file = root_ / "home" / "proj" / "a.txt";
  Write(file, "one\ntwo\n");
  Git({"init", "-q"});
  Git({"add", "a.txt"});
  Git({"commit", "-q", "-m", "a"});
  Write(file, "one\nTWO\n");
  Docs().OpenDiffTab("a.txt", false);
  auto read = [&] {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // An agent edits the file after the tab opened; the tab's revert must not lose that edit.
  Write(file, "one\nTWO\nthree by agent\n");
  // The disk no longer matches the tab's copy, so the write is refused and the agent's line is
  // kept.
  EXPECT_FALSE(Docs().WriteDiffContent(file.string(), "one\ntwo\n"));
  EXPECT_EQ(read(), "one\nTWO\nthree by agent\n");
  // The tab has read the file again: a decision made over what it now shows is written.
  ASSERT_TRUE(Docs().WriteDiffContent(file.string(), "one\ntwo\nthree by agent\n"));
  EXPECT_EQ(read(), "one\ntwo\nthree by agent\n");
  // A file removed under the tab is a change too.
  fs::remove(file);
  // The tab holds a file but the disk has none; the write is refused and the file is not created
  // again.
  EXPECT_FALSE(Docs().WriteDiffContent(file.string(), "x\n"));
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace kolu::app
