// The workspace's breakpoint store behind the editor's gutter: stored
// breakpoints show when the file opens, a gutter click lands in the store,
// and both are there again in the next run of the program.
#include "app/debug/debug_area.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/editor/editor_area.h"
#include "app/stage/stage_area.h"
#include "app/testing/app_fixture.h"
#include "debug/manager.h"
#include "editor/document.h"
#include "ui/editor/code_editor.h"
#include "workspace/manager.h"

namespace kolu::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DebugAreaTest : public testing::AppFixture {
 protected:
  // Draws frames until the file's tab has its document and the gutter marks; the load runs on a task.
  editor::DocumentPtr OpenAndDraw(const fs::path& file, const std::map<int, bool>& want) {
    View();
    auto ws = app_->Workspaces().Selected();
    EXPECT_TRUE(ws);
    if (!ws) return nullptr;
    app_->StageWire().OpenFileSurface(ws->ID, file.string());
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      View();
      if (auto doc = app_->EditorWire().Documents().Get(file.string()); doc && doc->Widget) {
        std::lock_guard lock(doc->mu);
        if (doc->Breakpoints == want) return doc;
      }
      std::this_thread::sleep_for(10ms);  // the load posts to the UI queue from its task
    }
    return app_->EditorWire().Documents().Get(file.string());
  }
};

TEST_F(DebugAreaTest, StoredBreakpointsShowInTheGutterAndAGutterClickIsKeptForTheNextRun) {
  const fs::path file = root_ / "proj" / "main.c";
  std::ofstream(file) << "int main(void) {\n  int a = 1;\n  int b = 2;\n  int c = a + b;\n  return c;\n}\n";
  fs::create_directories(root_ / "proj" / ".kolu");
  std::ofstream(root_ / "proj" / ".kolu" / "breakpoints.json")
      << R"([{"id": "bp-1", "file": ")" << file.string() << R"(", "line": 3, "enabled": true, "verified": false}])";

  app_ = Make();
  ASSERT_TRUE(app_);
  auto doc = OpenAndDraw(file, {{2, true}});
  ASSERT_TRUE(doc && doc->Widget);
  {
    std::lock_guard lock(doc->mu);
    ASSERT_EQ(doc->Breakpoints, (std::map<int, bool>{{2, true}}));
  }
  // A click in the gutter of the fifth line.
  ASSERT_TRUE(doc->Widget->callbacks.on_gutter_click);
  doc->Widget->callbacks.on_gutter_click(4);
  EXPECT_EQ(debug::Manager::NewManager((root_ / "proj").string())->BreakpointLines(file.string()),
            (std::vector<int64_t>{3, 5}));

  app_->Close();
  app_.reset();
  app_ = Make();
  ASSERT_TRUE(app_);
  doc = OpenAndDraw(file, {{2, true}, {4, true}});
  ASSERT_TRUE(doc);
  std::lock_guard lock(doc->mu);
  EXPECT_EQ(doc->Breakpoints, (std::map<int, bool>{{2, true}, {4, true}}));
}

// A session belongs to its workspace: bringing another one to the front and back keeps the same
// manager, so a running session is not ended by the switch.
TEST_F(DebugAreaTest, EachWorkspaceKeepsItsManagerWhileAnotherIsInFront) {
  fs::create_directories(root_ / "other");
  app_ = Make();
  ASSERT_TRUE(app_);
  auto first = app_->Workspaces().Selected();
  ASSERT_TRUE(first);
  std::shared_ptr<debug::Manager> before = app_->DebugWire().Selected();
  ASSERT_TRUE(before);
  auto other = app_->Workspaces().Create({.Path = (root_ / "other").string()});
  ASSERT_TRUE(other) << other.error().Message();
  ASSERT_TRUE(app_->Workspaces().Select(other->ID));
  std::shared_ptr<debug::Manager> second = app_->DebugWire().Selected();
  EXPECT_NE(second, before);
  ASSERT_TRUE(app_->Workspaces().Select(first->ID));
  EXPECT_EQ(app_->DebugWire().Selected(), before);
  app_->Close();
}

// Closing a workspace lets its manager go (its session with it); the other workspace keeps its own.
TEST_F(DebugAreaTest, ClosingAWorkspaceDropsItsManager) {
  fs::create_directories(root_ / "other");
  app_ = Make();
  ASSERT_TRUE(app_);
  auto first = app_->Workspaces().Selected();
  ASSERT_TRUE(first);
  std::shared_ptr<debug::Manager> kept = app_->DebugWire().Selected();
  auto other = app_->Workspaces().Create({.Path = (root_ / "other").string()});
  ASSERT_TRUE(other) << other.error().Message();
  ASSERT_TRUE(app_->Workspaces().Select(other->ID));
  std::weak_ptr<debug::Manager> closed = app_->DebugWire().Selected();
  ASSERT_FALSE(closed.expired());
  ASSERT_TRUE(app_->Workspaces().Close(other->ID));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!closed.expired() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);  // released on a background task
  EXPECT_TRUE(closed.expired()) << "the closed workspace's manager is still held";
  ASSERT_TRUE(app_->Workspaces().Select(first->ID));
  EXPECT_EQ(app_->DebugWire().Selected(), kept);
  app_->Close();
}

}  // namespace
}  // namespace kolu::app
