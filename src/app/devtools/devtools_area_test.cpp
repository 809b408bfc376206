/*
 * Tests of the developer tools' links: the commit message cleaner, a terminal tab's folder kept
 * from activity events and across a restart, code sent to the agent composer, the explorer outline
 * following the active document and the selected workspace, and the commit enhancer answering
 * through a fake model server. Each test starts its own app through the shared fixture. A window
 * that drops posted work is attached where the chat pane must exist, and an OpenAI-style client
 * aimed at the fake server stands in where a model answers.
 */
#include "app/devtools/devtools_area.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "agentchat/providers/openai.h"
#include "app/agent/agent_area.h"
#include "app/editor/editor_area.h"
#include "app/explorer/explorer_area.h"
#include "app/scm/scm_area.h"
#include "app/stage/stage_area.h"
#include "app/testing/app_fixture.h"
#include "app/testing/window_attachment.h"
#include "editor/document.h"
#include "eventbus/eventbus.h"
#include "explorer/state.h"
#include "fakemodel/fake_server.h"
#include "git/service.h"
#include "git/source_control.h"
#include "terminal/session.h"
#include "ui/agentchat/state.h"
#include "ui/shell/state.h"
#include "ui/textbuffer/text_buffer.h"
#include "workspace/manager.h"
#include "workspace/split.h"

namespace kolu::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The cases cover a closed fence with a tag, an unclosed fence, backquotes, double quotes with
// spaces, single quotes, a lone fence and blanks only; the last two give an empty message.
TEST(CleanCommitMessage, TakesTheMessageOutOfTheAnswer) {
  const struct {
    const char* answer;
    const char* want;
  } cases[] = {
      {"```text\nfeat: add login\n\nbody line\n```", "feat: add login\n\nbody line"},
      {"```\nfix: typo\n", "fix: typo"},
      {"`fix: typo`", "fix: typo"},
      {"  \"chore: bump\"  ", "chore: bump"},
      {"'docs: readme'", "docs: readme"},
      {"```", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanCommitMessage(c.answer), c.want) << c.answer;
}

// The chat pane exists once a window is attached; posted work is not needed here.
class QuietWindow : public WindowHost {
 public:
  // Reports posted work as accepted but never runs it, so the calls in the test act directly on
  // the pane.
  bool Post(std::function<void()>) override { return true; }
  void Invalidate() override {}
  void SetEvents(WindowEvents) override {}
  void SetBackground(std::string_view) override {}
  void BringToFront() override {}
};

class DevToolsTest : public testing::AppFixture {
 protected:
  // Like Make, but with the given agent provider; on failure it records a test failure and returns
  // null.
  std::unique_ptr<App> MakeWith(std::shared_ptr<agentchat::providers::StreamProvider> provider) {
    Options o;
    o.DataDir = (root_ / "data").string();
    o.DisableSDK = true;
    o.InitialWorkspace = (root_ / "proj").string();
    o.AgentProvider = std::move(provider);
    auto made = testing::StartApp(std::move(o));
    EXPECT_TRUE(made) << (made ? "" : made.error().Message());
    return made ? std::move(*made) : nullptr;
  }
  // The first terminal tab of the selected workspace: (workspace, surface).
  std::pair<std::string, std::string> FirstTerminal() {
    auto ws = app_->Workspaces().Selected();
    if (!ws) return {};
    for (const model::Pane* p : workspace::AllPanes(ws->RootSplit.get()))
      for (const auto& s : p->Surfaces)
        if (s.Kind == model::kSurfaceTerminal) return {ws->ID, s.ID};
    return {};
  }
  // Marker strings for a missing workspace or surface, so a failing comparison shows which one was
  // missing.
  std::string FolderOf(const std::string& ws_id, const std::string& surface) {
    auto ws = app_->Workspaces().Get(ws_id);
    if (!ws) return "<no workspace>";
    const model::Surface* s = workspace::FindSurface(ws->RootSplit.get(), surface);
    return s ? s->WorkingDir : "<no surface>";
  }
};

TEST_F(DevToolsTest, TerminalTabKeepsItsShellFolderAcrossARestart) {
  app_ = Make();
  ASSERT_TRUE(app_);
  auto [ws, surface] = FirstTerminal();
  ASSERT_FALSE(surface.empty());
  const std::string sub = (root_ / "proj" / "sub").string();
  fs::create_directories(sub);

  int changes = 0;
  // Counts workspace change events, to show that a repeated or blank folder causes no model
  // update.
  auto unsub = app_->Bus().Subscribe(eventbus::kWorkspacesChanged, [&](const eventbus::Event&) { ++changes; });
  auto activity = [&](std::string dir) {
    terminal::Activity a;
    a.SurfaceID = surface;  // no workspace: found from the surface
    a.WorkingDir = std::move(dir);
    app_->Bus().Publish(eventbus::kTerminalActivity, a);
  };
  // No window is attached, so the sync runs on the publishing thread and the folder can be checked
  // right away.
  activity(sub);
  EXPECT_EQ(FolderOf(ws, surface), sub);
  const int after_first = changes;
  activity(sub);
  activity("   ");
  // A string payload fails the any_cast and is ignored.
  app_->Bus().Publish(eventbus::kTerminalActivity, std::string("not an activity"));
  EXPECT_EQ(changes, after_first) << "the same folder, a blank one or another payload changed the model";
  EXPECT_EQ(FolderOf(ws, surface), sub);
  unsub();

  app_->Close();
  app_ = Make();
  ASSERT_TRUE(app_);
  // The new app must show the same workspace and surface with the folder the first app stored.
  EXPECT_EQ(FolderOf(ws, surface), sub) << "the folder did not survive the restart";
}

TEST_F(DevToolsTest, SelectedCodeGoesToTheComposerAsAFencedBlock) {
  app_ = Make();
  ASSERT_TRUE(app_);
  QuietWindow window;
  // Attaching a window makes the chat pane exist.
  testing::WindowAttachment attached(*app_, window);
  ui::agentchat::PaneState* pane = app_->AgentWire().AgentUI();
  ASSERT_NE(pane, nullptr);
  // Hidden first, so the check after the cases shows that sending code opens the chat.
  app_->Shell()->AgentChatVisible = false;
  DevToolsArea& tools = app_->DevToolsWire();
  const std::string proj = (root_ / "proj").string();

  // In the first case the draft loses its trailing blanks, the path becomes src/Main.CPP below
  // proj, the tag becomes cpp and the code is trimmed; the last case sends nothing and keeps the
  // draft.
  const struct {
    const char* name;
    std::string draft, path, code, want;
  } cases[] = {
      {"below the root", "look at this  \n\n", proj + "/src/Main.CPP", "  int x = 1;\n",
       "look at this\n\n`src/Main.CPP`\n```cpp\nint x = 1;\n```\n"},
      {"no extension", "", proj + "/Makefile", "all:", "`Makefile`\n```\nall:\n```\n"},
      {"outside the root", "", "/etc/hosts.conf", "x", "`/etc/hosts.conf`\n```conf\nx\n```\n"},
      {"no path", "", "", "y", "```\ny\n```\n"},
      {"blank code", "kept", proj + "/a.py", "  \n", "kept"},
  };
  for (const auto& c : cases) {
    pane->ComposerText = c.draft;
    tools.AppendCodeToAgentComposer(c.path, c.code);
    EXPECT_EQ(pane->ComposerText, c.want) << c.name;
  }
  EXPECT_TRUE(app_->Shell()->AgentChatVisible);
  pane->ComposerText = "one\n";
  tools.AppendToAgentComposer("  two  ");
  // The text is trimmed to two, the draft's trailing newline goes, and a blank line separates
  // them.
  EXPECT_EQ(pane->ComposerText, "one\n\ntwo\n");
  // Detaches the local window before it goes out of scope.
  app_->AttachWindow(nullptr);
}

TEST_F(DevToolsTest, OutlineFollowsTheActiveDocument) {
  app_ = Make();
  ASSERT_TRUE(app_);
  // Makes the explorer panel exist, so outline calls have a state to write to.
  app_->ExplorerWire().EnsureExplorer();
  ASSERT_NE(app_->ExplorerWire().Panel(), nullptr);
  kolu::explorer::State& ex = app_->ExplorerWire().Panel()->state;
  auto doc = [&](const std::string& name, const std::string& text) {
    auto d = std::make_shared<editor::Document>();
    d->Path = (root_ / "proj" / name).string();  // never written: the outline reads the buffer
    d->Buffer = std::make_shared<ui::textbuffer::Buffer>(text);
    return d;
  };
  auto a = doc("a.py", "def alpha():\n    pass\n"), b = doc("b.py", "def beta():\n    pass\n");
  DevToolsArea& tools = app_->DevToolsWire();
  tools.SyncExplorerOutline(*a);
  EXPECT_EQ(ex.OutlinePath(), a->Path);
  tools.SyncExplorerOutline(*b);
  EXPECT_EQ(ex.OutlinePath(), b->Path);
  // Someone outlined another file: the active one takes the outline back although unchanged.
  ex.OutlineText(a->Path, "def alpha():\n    pass\n");
  tools.SyncExplorerOutline(*b);
  EXPECT_EQ(ex.OutlinePath(), b->Path);
  auto image = doc("c.png", "");
  image->IsImage = true;
  // An image document is never outlined, so the outline stays on b.
  tools.SyncExplorerOutline(*image);
  EXPECT_EQ(ex.OutlinePath(), b->Path);
}

TEST_F(DevToolsTest, OutlineFollowsTheSelectedWorkspace) {
  fs::create_directories(root_ / "proj");
  fs::create_directories(root_ / "other");
  // Two workspace folders, each with a Python file to outline.
  const std::string a = (root_ / "proj" / "a.py").string(), b = (root_ / "other" / "b.py").string();
  std::ofstream(a) << "def alpha():\n    pass\n";
  std::ofstream(b) << "def beta():\n    pass\n";
  app_ = Make();
  ASSERT_TRUE(app_);
  app_->ExplorerWire().EnsureExplorer();
  kolu::explorer::State& ex = app_->ExplorerWire().Panel()->state;
  const std::string proj = app_->Workspaces().Selected()->ID;
  auto other = app_->Workspaces().OpenFolder((root_ / "other").string());
  ASSERT_TRUE(other);
  // proj is selected again, so its file tab opens in the workspace selected at the start.
  ASSERT_TRUE(app_->Workspaces().Select(proj));
  ASSERT_TRUE(app_->EditorWire().Documents().Open(a));
  ASSERT_FALSE(app_->StageWire().OpenFileSurface(proj, a).empty());
  app_->DevToolsWire().SyncExplorerOutline(*app_->EditorWire().ActiveEditorDocument());  // its frame
  ASSERT_EQ(ex.OutlinePath(), a);
  // Each selection is followed at the start of the next frame, where posted work runs.
  testing::KitFrame frame(ui_.get(), 1440);
  auto select = [&](const std::string& id) {
    ASSERT_TRUE(app_->Workspaces().Select(id));
    // DrainUI runs the posted work, where the workspace-change handler calls
    // FollowSelectedWorkspace.
    app_->DrainUI(&frame);
  };
  // The other workspace shows a terminal: no outline of this workspace's file stays.
  select(other->ID);
  // The outline is emptied rather than left on the first workspace's file.
  EXPECT_EQ(ex.OutlinePath(), "");
  select(proj);
  EXPECT_EQ(ex.OutlinePath(), a);
  ASSERT_TRUE(app_->EditorWire().Documents().Open(b));
  ASSERT_FALSE(app_->StageWire().OpenFileSurface(other->ID, b).empty());
  // Now that the other workspace has its own file tab, selecting it outlines b.
  select(other->ID);
  EXPECT_EQ(ex.OutlinePath(), b);
}

TEST_F(DevToolsTest, DraftCommitMessageIsImprovedThroughTheModel) {
  fakemodel::Server server;
  // An OpenAI-style client aimed at the fake server, given to the app as its agent provider.
  auto client = std::make_shared<agentchat::providers::OpenAIClient>();
  client->BaseURL = server.BaseURL() + "/v1";
  client->APIKey = "test-key";
  client->ProviderName = "openai";
  client->MaxRetries = -1;
  app_ = MakeWith(client);
  ASSERT_TRUE(app_);
  git::SourceControl& panel = app_->ScmWire().Panel();
  // Wire installed the enhancer on the git panel when the app started.
  ASSERT_TRUE(panel.DefaultEnhancer) << "the git panel has no enhancer";

  // A diff of more than 9000 bytes, so the cut at 8000 bytes shows in the request.
  const std::string diff = "diff --git a/x b/x\n+" + std::string(9000, 'y');
  // The fenced message arrives split over two chunks; the joined text is cleaned down to feat: add
  // y.
  server.Enqueue(fakemodel::Reply::Stream()
                     .Data(fakemodel::OpenAITextChunk("```text\nfeat: add y"))
                     .Data(fakemodel::OpenAITextChunk("\n```"))
                     .Data("[DONE]"));
  auto better = panel.DefaultEnhancer(git::Context{}, root_.string(), "update x", diff);
  ASSERT_TRUE(better);
  EXPECT_EQ(*better, "feat: add y");
  auto requests = server.Requests();
  // Exactly one request reached the server for the first call.
  ASSERT_EQ(requests.size(), 1u);
  json body = json::parse(requests[0].body);
  EXPECT_EQ(body["max_tokens"], 256);
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  const std::string user = body["messages"][1]["content"];
  // The user message starts with the cut diff, the truncation note and the draft as the fallback
  // summary.
  EXPECT_TRUE(
      user.starts_with("Diff:\n" + diff.substr(0, 8000) + "\n... (diff truncated)\n\nFallback summary:\nupdate x"))
      << user.substr(0, 80);

  // A failing model, an empty answer or an empty diff leave the draft as it was.
  server.Enqueue(fakemodel::Reply::Body(500, R"({"error":{"message":"down"}})"));
  EXPECT_EQ(panel.DefaultEnhancer(git::Context{}, root_.string(), "update x", "diff"), "update x");
  // Two backquotes clean to an empty message, so the draft stays.
  server.Enqueue(fakemodel::Reply::Stream().Data(fakemodel::OpenAITextChunk("``")).Data("[DONE]"));
  EXPECT_EQ(panel.DefaultEnhancer(git::Context{}, root_.string(), "update x", "diff"), "update x");
  // A blank diff must return before any request is made, so the request count does not change.
  const size_t before = server.Requests().size();
  EXPECT_EQ(panel.DefaultEnhancer(git::Context{}, root_.string(), "update x", "  \n"), "update x");
  EXPECT_EQ(server.Requests().size(), before) << "an empty diff reached the model";
}

}  // namespace
}  // namespace kolu::app
