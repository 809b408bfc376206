/*
 * Drives the chat tab operations end to end through the pane fixture. Each test starts the app,
 * seeds conversations straight into the store, then calls an operation. Some operations are called
 * directly on the agent area. Others go through the pane's hooks, which only post their work, so
 * the test drains the window's queue before checking. The checks cover the stored conversation,
 * the pane, files on disk and toasts. Model answers come from the fixture's fake server, and a
 * turn counts as over only once both the agent and the store say so.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "agentchat/engine/record.h"
#include "agentchat/store/store.h"
#include "agentchat/tools/file_changes.h"
#include "agentchat/tools/trust.h"
#include "app/agent/pane_app_fixture.h"
#include "app/agent/state.h"
#include "app/stage/stage_area.h"
#include "workspace/manager.h"
#include "workspace/split.h"

namespace kolu::app {
namespace {

namespace fs = std::filesystem;

// Helpers over the fixture that read and seed the store and put a conversation in the pane.
class TabOpsTest : public testing::PaneAppTest {
 protected:
  agentchat::Store& Store() { return *app_->AgentStore(); }
  // Appends a finished message and returns its ID. On failure it returns "" and fails the test
  // without stopping it.
  std::string Add(const std::string& conv, const std::string& role, const std::string& text) {
    auto m = Store().AppendMessage(conv, role, text, "complete");
    EXPECT_TRUE(m) << m.error().Message();
    return m ? m->ID : std::string();
  }
  // The stored conversation by value: iterating a member of the store's temporary result would dangle.
  agentchat::Conversation Conv(const std::string& id) {
    auto c = Store().Get(id);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : agentchat::Conversation{};
  }
  // The selected workspace's ID: the first tab may be gone (the store drops an untouched empty chat
  // when another is made).
  std::string Workspace() {
    auto sel = app_->Workspaces().Selected();
    EXPECT_TRUE(sel.has_value());
    return sel ? sel->ID : std::string();
  }
  // A new conversation of the workspace, shown in the pane.
  std::string Show(const std::string& conv) {
    Agent().SyncAgentTabsForWorkspace(Workspace());
    Pane()->ActiveTabID = conv;
    Agent().RestoreTabUIState(conv);
    Agent().SyncConversationIntoPane(conv);
    return conv;
  }
  std::vector<std::string> Contents(const std::string& conv, const std::string& role) {
    std::vector<std::string> out;
    const agentchat::Conversation c = Conv(conv);
    for (const auto& m : c.Messages)
      if (m.Role == role) out.push_back(m.Content);
    return out;
  }
  // Polls the window until the agent has no turn for the conversation and the store's record also
  // shows it settled: not in flight, with a last message marked complete. Reading the transcript
  // earlier could catch the answer half written.
  bool TurnEnded(const std::string& conv) {
    return window_.RunUntil([&] {
      auto c = Store().Get(conv);
      return !Agent().AgentTurnRunning(conv) && c && !c->InFlight && !c->Messages.empty() &&
             c->Messages.back().State == "complete";
    });
  }
};

// Exports a tab with and without a tool run, checking the file, its permissions, the clipboard and
// the toast.
TEST_F(TabOpsTest, ExportWritesTheMarkdownIntoTheExportsFolderCopiesItAndSaysSo) {
  Start();
  Add(tab_, "user", "hi");
  const std::string answer = Add(tab_, "assistant", "hello");
  // An empty ID exports the pane's active tab.
  Agent().ExportAgentMarkdown("");
  const fs::path file = root_ / "data" / "exports" / (tab_ + ".md");
  const std::string plain = *Store().ExportMarkdown(tab_);
  EXPECT_EQ(Read(file), plain);  // no tools, no plan: the store's rendering alone
  // The file is readable and writable by the owner alone, and the exports folder is open to the
  // owner alone.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  // The clipboard text is queued, so a frame must drain the UI queue before it shows.
  testing::KitFrame frame(nullptr, 100);
  app_->DrainUI(&frame);
  EXPECT_EQ(frame.clipboard, std::vector<std::string>{plain});
  ASSERT_FALSE(Toasts().empty());
  EXPECT_EQ(Toasts().back().Kind, "success");
  EXPECT_EQ(Toasts().back().Title, "Exported " + tab_ + ".md");

  // An answer that ran a tool adds its run record; the file is replaced.
  auto tool = Store().StartTool(tab_, answer, "read_file", R"({"path":"a.txt"})");
  ASSERT_TRUE(tool);
  ASSERT_TRUE(Store().FinishTool(tab_, answer, *tool, "contents", "complete"));
  Agent().ExportAgentMarkdown(tab_);
  auto conv = Store().Get(tab_);
  const std::string artifact = agentchat::engine::FormatRichMarkdownArtifact(*conv, conv->Messages.back());
  ASSERT_FALSE(artifact.empty());
  EXPECT_EQ(Read(file), *Store().ExportMarkdown(tab_) + "\n\n" + artifact);
}

// Each case cuts the transcript at the nearest user prompt at or above the named message and sends
// that prompt again. With an empty ID the anchor is the last message. An unknown ID finds no
// anchor, so the last user prompt is taken. For example, naming the first answer (index 1) walks
// up to index 0. The cut then drops everything from "first prompt" on, the prompt is resent, and
// two messages remain.
TEST_F(TabOpsTest, RegenerateAndRetryResendTheNearestUserPromptAfterCuttingTheTranscript) {
  struct Case {
    const char* name;
    int anchor;  // index of the message named, -1: none (empty ID), -2: an unknown ID
    std::vector<std::string> prompts_after;
  };
  const Case cases[] = {
      {"regenerate the first answer", 1, {"first prompt"}},
      {"regenerate a prompt itself", 2, {"first prompt", "second prompt"}},
      {"retry without an ID", -1, {"first prompt", "second prompt"}},
      {"an unknown ID takes the last prompt", -2, {"first prompt", "second prompt"}},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh conversation with two prompt and answer pairs.
    const std::string conv = Store().Create(Workspace(), "agent")->ID;
    const std::vector<std::string> ids = {Add(conv, "user", "first prompt"), Add(conv, "assistant", "first answer"),
                                          Add(conv, "user", "second prompt"), Add(conv, "assistant", "second answer")};
    Show(conv);
    const std::string id = c.anchor >= 0 ? ids[static_cast<size_t>(c.anchor)] : c.anchor == -2 ? "nope" : "";
    Agent().RegenerateAgent(id);
    ASSERT_TRUE(TurnEnded(conv));
    EXPECT_EQ(Contents(conv, "user"), c.prompts_after);
    EXPECT_EQ(Conv(conv).Messages.back().Content, "ok");
    // Each remaining prompt has exactly one answer after the resend.
    EXPECT_EQ(Conv(conv).Messages.size(), 2 * c.prompts_after.size());
  }

  // Without any user prompt nothing is sent.
  const std::string lone = Store().Create(Workspace(), "agent")->ID;
  Add(lone, "assistant", "a greeting");
  Show(lone);
  Agent().RegenerateAgent("");
  EXPECT_FALSE(Agent().AgentTurnRunning(lone));
  EXPECT_EQ(Conv(lone).Messages.size(), 1u);
}

// A stream that breaks off (a torn event line, or a body ending without "[DONE]") leaves a
// partial answer that says it is interrupted and why, with Retry, which runs the prompt again.
TEST_F(TabOpsTest, AnAnswerCutOffSaysItIsInterruptedWithTheReasonAndRetryRunsItAgain) {
  struct Case {
    const char* name;
    fakemodel::Reply reply;
  };
  Case cases[] = {
      {"body ends without [DONE]", fakemodel::Reply::Stream().Data(fakemodel::OpenAITextChunk("The first half"))},
      {"torn data line", fakemodel::Reply::Stream()
                             .Data(fakemodel::OpenAITextChunk("The first half"))
                             .Send("data: {\"choices\":[{\"delta\":{\"content\":\"tor")},
  };
  Start();
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case's broken stream is queued for the next request to the fake server.
    server_.Enqueue(std::move(c.reply));
    Agent().HandleAgentSend("tell me", "agent", false, {});
    ASSERT_TRUE(window_.RunUntil([&] { return !Agent().AgentTurnRunning(tab_); }));
    // The pane's view of the failed answer arrives through posted UI work.
    window_.RunPosted();
    ASSERT_FALSE(Pane()->Messages.empty());
    const auto& last = Pane()->Messages.back();
    EXPECT_EQ(last.Text, "The first half");
    EXPECT_TRUE(last.Failed) << "the cut answer looks finished";
    EXPECT_EQ(last.Error.rfind("Interrupted", 0), 0u) << last.Error;
    // The error must carry more than the bare phrase, so a reason follows it.
    EXPECT_GT(last.Error.size(), std::string("Interrupted: this answer did not finish").size()) << "no reason";
    View();
    EXPECT_TRUE(Has("retry:" + last.ID));
    // The pane message's ID is the anchor, so the nearest prompt above it, "tell me", is sent
    // again.
    Agent().RegenerateAgent(last.ID);  // what Retry does
    ASSERT_TRUE(TurnEnded(tab_));
    EXPECT_EQ(Conv(tab_).Messages.back().Content, "ok");
  }
}

// The active file whose excerpt a turn sends shows as a chip; excluded with a click, it is not sent.
TEST_F(TabOpsTest, TheActiveFileShowsAsAChipAndAnExcludedOneIsNotSent) {
  Start();
  const fs::path f = proj_ / "main.cpp";
  Write(f, "int main() { return 42; }\n");
  auto ws = app_->Workspaces().Selected();
  ASSERT_TRUE(ws);
  // Opening the file in the workspace makes it the active file whose excerpt a turn sends.
  app_->StageWire().OpenFileSurface(ws->ID, f.string());
  window_.RunPosted();
  View();
  View();
  ASSERT_TRUE(Has("active-file-chip"));
  EXPECT_EQ(Pane()->ActiveFileChip.rfind("main.cpp:", 0), 0u) << Pane()->ActiveFileChip;
  // Reads the last request the fake server got and returns its last user message as JSON text.
  // Returns "" when there is none.
  const auto last_prompt = [&] {
    const auto body = nlohmann::json::parse(server_.Requests().back().body);
    for (auto m = body["messages"].rbegin(); m != body["messages"].rend(); ++m)
      if ((*m)["role"] == "user") return m->dump();
    return std::string();
  };
  Agent().HandleAgentSend("what does it return?", "agent", false, {});
  ASSERT_TRUE(TurnEnded(tab_));
  EXPECT_NE(last_prompt().find("return 42"), std::string::npos) << "the chip's file was not sent";

  const ui::kit::Vec2 c = CenterOf("active-file-chip");
  // Hovering first, then pressing and releasing at the chip's centre, makes one click.
  View({ui::kit::testing::MoveTo(c.x, c.y)});
  View({ui::kit::testing::Down(c.x, c.y), ui::kit::testing::Up(c.x, c.y)});
  window_.RunPosted();
  ASSERT_TRUE(Pane()->ActiveFileDisabled);
  Agent().HandleAgentSend("and now?", "agent", false, {});
  ASSERT_TRUE(TurnEnded(tab_));
  EXPECT_EQ(last_prompt().find("return 42"), std::string::npos) << "an excluded file was sent";
}

// An untrusted workspace whose code was held back keeps a notice in the pane until the user
// decides; Trust records it, and the notice goes.
TEST_F(TabOpsTest, TheTrustNoticeStaysUntilTheUserDecides) {
  Start();
  ASSERT_NE(app_->Trust(), nullptr);
  View();
  EXPECT_FALSE(Has("trust-card"));
  // Asking about an untrusted workspace is refused, and that refusal is what raises the notice.
  EXPECT_FALSE(app_->Trust()->Allow(proj_.string()));  // what a hook or linter asks
  window_.RunPosted();
  for (int i = 0; i < 3; ++i) View();  // frames go by: the notice does not time out
  ASSERT_TRUE(Has("trust-card"));
  const ui::kit::Vec2 c = CenterOf("trust-workspace");
  // A click on the trust button, then one more frame to draw the pane without the card.
  View({ui::kit::testing::MoveTo(c.x, c.y)});
  View({ui::kit::testing::Down(c.x, c.y), ui::kit::testing::Up(c.x, c.y)});
  window_.RunPosted();
  View();
  EXPECT_TRUE(app_->Trust()->IsTrusted(proj_.string()));
  EXPECT_FALSE(Has("trust-card"));
}

TEST_F(TabOpsTest, RewindRestoresTheRolledBackFilesAndDropsOnlyThemFromThePanel) {
  Start();
  const fs::path f = proj_ / "f.txt", g = proj_ / "g.txt";
  Write(f, "v1\n");
  // BeginTurn stores the user prompt and returns the ID of the answer it opens.
  const std::string answer = *Store().BeginTurn(tab_, "edit f");
  // f.txt is saved at "v1" in the answer's checkpoint before the agent's edit writes "v2".
  ASSERT_TRUE(Store().SnapshotFileIntoCheckpoint("", tab_, answer, proj_.string(), "f.txt"));
  Write(f, "v2\n");
  ASSERT_TRUE(Store().CompleteTurnOnly(tab_, "edited"));
  const std::string prompt = Conv(tab_).Messages.at(0).ID;
  Agent().SyncConversationIntoPane(tab_);
  // Two panel rows, but only f.txt is in the checkpoint, so only its row may leave the panel.
  Pane()->PendingChanges = {{f.string(), 1, 1, "clean", ""}, {g.string(), 1, 0, "clean", ""}};

  // Rewinding to the first prompt drops it and everything after, so both the stored and the shown
  // transcript end up empty.
  Agent().RewindAgent(prompt);
  EXPECT_EQ(Read(f), "v1\n");
  ASSERT_EQ(Pane()->PendingChanges.size(), 1u);
  EXPECT_EQ(Pane()->PendingChanges[0].Path, g.string());
  EXPECT_TRUE(Conv(tab_).Messages.empty());
  EXPECT_TRUE(Pane()->Messages.empty());

  // Without a message the latest checkpoint goes back; the panel is left as it was.
  Write(g, "g1\n");
  auto cp = Store().CreateCheckpoint(tab_, proj_.string(), {"g.txt"});
  ASSERT_TRUE(cp);
  // With no message named, RewindAgent rolls back the tab's latest recorded checkpoint. That
  // reports no restored files, so the panel keeps its row.
  Agent().RecordTurnCheckpoint(tab_, *cp);
  Write(g, "g2\n");
  Agent().RewindAgent("");
  EXPECT_EQ(Read(g), "g1\n");
  EXPECT_EQ(Pane()->PendingChanges.size(), 1u);
  EXPECT_FALSE(Pane()->IsStreaming);
}

TEST_F(TabOpsTest, DeletingTheActiveTabWhileItsTurnRunsCancelsItForgetsItsChangesAndShowsAnother) {
  Start();
  Add(tab_, "user", "earlier");  // the store drops an untouched chat when another is made
  const std::string other = Store().Create(Workspace(), "agent")->ID;
  Show(tab_);
  // The stalled stream keeps the turn running while the tab is deleted.
  server_.Enqueue(fakemodel::Reply::Stream().Data(fakemodel::OpenAITextChunk("partial")).Stall());
  Agent().HandleAgentSend("stream for a while", "agent", false, {});
  // The turn's first steps come through the window's queue.
  ASSERT_TRUE(window_.RunUntil([&] { return server_.WaitStalled(std::chrono::milliseconds(10)); }));
  ASSERT_TRUE(Agent().AgentTurnRunning(tab_));
  agentchat::FileChange change;
  change.Path = (proj_ / "x.txt").string();
  change.After = "x\n";
  // A recorded file change that the delete must forget.
  Agent().NoteAgentFileChange(tab_, change);
  window_.RunPosted();

  Agent().AgentCallbacks(nullptr).OnDeleteTab(tab_);
  EXPECT_TRUE(Agent().AgentTurnRunning(tab_));  // the hook waits for the frame to end
  // Draining runs the deletion: the turn is stopped, the tab's change records and the stored
  // conversation go, and the tab strip is rebuilt.
  window_.RunPosted();
  EXPECT_FALSE(Agent().AgentTurnRunning(tab_));
  EXPECT_TRUE(Agent().AgentFileChanges(tab_).empty());
  EXPECT_FALSE(Store().Get(tab_));
  // With its tab deleted, the pane shows the workspace's other conversation.
  EXPECT_EQ(Pane()->ActiveTabID, other);
  EXPECT_TRUE(std::ranges::none_of(Pane()->Tabs, [&](const auto& t) { return t.ID == tab_; }));
  // Every field of the parity record is guarded by its mutex, so it is read under the lock.
  std::lock_guard lock(Agent().ParityState().mu);
  EXPECT_FALSE(Agent().ParityState().msgChanges.contains(tab_));
}

TEST_F(TabOpsTest, ClearingStartsANewConversationInTheSameModeWithAnEmptyPane) {
  Start();
  Pane()->Mode = "plan";
  Add(tab_, "user", "hi");
  Agent().SyncConversationIntoPane(tab_);
  // Set again after the sync, so the clear reads "plan" from the pane whatever the sync wrote
  // there.
  Pane()->Mode = "plan";
  Pane()->PendingChanges = {{"a.txt", 1, 0, "clean", ""}};
  Pane()->ExecutionLogs = {"a line"};
  Pane()->PlanSteps = {{"1", "step", "pending"}};
  ASSERT_FALSE(Pane()->Messages.empty());

  // The old conversation is deleted, a new one is made in the pane's mode, and the pane's panels
  // are emptied.
  Agent().ClearAgentTranscript();
  const std::string fresh = Pane()->ActiveTabID;
  EXPECT_NE(fresh, tab_);
  EXPECT_FALSE(Store().Get(tab_));
  ASSERT_TRUE(Store().Get(fresh));
  EXPECT_EQ(Conv(fresh).Mode, "plan");
  EXPECT_TRUE(Pane()->Messages.empty());
  EXPECT_TRUE(Pane()->PendingChanges.empty());
  EXPECT_TRUE(Pane()->ExecutionLogs.empty());
  EXPECT_TRUE(Pane()->PlanSteps.empty());
  EXPECT_FALSE(Pane()->IsStreaming);
}

TEST_F(TabOpsTest, QueuedPromptsAreEditedAndDeletedByIndex) {
  Start();
  ASSERT_TRUE(Store().Enqueue(tab_, "one"));
  ASSERT_TRUE(Store().Enqueue(tab_, "two"));
  const auto queue = [&] {
    std::vector<std::string> out;
    const agentchat::Conversation c = Conv(tab_);
    for (const auto& q : c.Queue) out.push_back(q.Text);
    return out;
  };
  // Index 2 is past the end of a two-item queue and is ignored.
  Agent().EditQueued(2, "past the end");  // indexes start at 0
  Agent().EditQueued(1, "   ");           // a blank text is refused
  EXPECT_EQ(queue(), (std::vector<std::string>{"one", "two"}));
  Agent().EditQueued(1, "TWO");
  EXPECT_EQ(queue(), (std::vector<std::string>{"one", "TWO"}));
  // The delete hook posts an edit with empty text, which removes the item and needs the queue
  // drained.
  Agent().AgentCallbacks(nullptr).OnDeleteQueued(0);
  window_.RunPosted();
  EXPECT_EQ(queue(), std::vector<std::string>{"TWO"});
  // The resync after the edit refreshes the pane's queued follow-ups from the store.
  ASSERT_EQ(Pane()->QueuedFollowUps.size(), 1u);
  EXPECT_EQ(Pane()->QueuedFollowUps[0].Text, "TWO");
}

TEST_F(TabOpsTest, RenamePinAndForkShowInTheTabStrip) {
  Start();
  const auto strip_tab = [&](const std::string& id) {
    auto it = std::ranges::find_if(Pane()->Tabs, [&](const auto& t) { return t.ID == id; });
    return it == Pane()->Tabs.end() ? ui::agentchat::ConversationTab{} : *it;
  };
  Agent().RenameAgentTab(tab_, "Shopping list");
  EXPECT_EQ(strip_tab(tab_).Title, "Shopping list");
  // The store refuses a blank title, so the earlier one stays.
  Agent().RenameAgentTab(tab_, "  ");
  EXPECT_EQ(strip_tab(tab_).Title, "Shopping list");

  // Each pin flips the stored flag it reads.
  Agent().PinAgentTab(tab_);
  EXPECT_TRUE(Conv(tab_).Pinned);
  EXPECT_TRUE(strip_tab(tab_).Pinned);
  Agent().PinAgentTab(tab_);
  EXPECT_FALSE(Conv(tab_).Pinned);

  Add(tab_, "user", "to copy");
  Pane()->ExecutionLogs = {"the original's log"};
  // Forking saves the pane's panels under the original tab, then shows the copy. The copy has
  // nothing saved, so the restore clears the panels.
  Agent().ForkAgentTab(tab_);
  const std::string copy = Pane()->ActiveTabID;
  EXPECT_NE(copy, tab_);
  EXPECT_EQ(Contents(copy, "user"), std::vector<std::string>{"to copy"});
  ASSERT_EQ(Pane()->Messages.size(), 1u);
  EXPECT_TRUE(Pane()->ExecutionLogs.empty());  // the copy has no panels of its own yet
  EXPECT_FALSE(strip_tab(copy).ID.empty());
}

TEST_F(TabOpsTest, AttachingAFileAddsTheChosenFileToTheComposer) {
  // The desktop's chooser, as a script on PATH that picks one file.
  const fs::path bin = root_ / "bin", chosen = proj_ / "notes" / "plan.md";
  Write(chosen, "# plan\n");
  // zenity is looked up on PATH before kdialog, so this script answers the chooser by printing the
  // file's path.
  Write(bin / "zenity", "#!/bin/sh\necho '" + chosen.string() + "'\n");
  fs::permissions(bin / "zenity", fs::perms::owner_all);
  const std::string path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  Start();
  // The hook runs the chooser at once on a background task and posts the chosen file back to the
  // UI thread.
  Agent().AgentCallbacks(nullptr).OnAttachFile();
  const bool attached = window_.RunUntil([&] { return !Pane()->Attachments.empty(); });
  // PATH is put back before any assertion can end the test.
  setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(attached);
  ASSERT_EQ(Pane()->Attachments.size(), 1u);
  const auto& a = Pane()->Attachments[0];
  // The attachment's ID and path are both the chosen path, and its name is the file name.
  EXPECT_EQ(a.ID, chosen.string());
  EXPECT_EQ(a.Name, "plan.md");
  EXPECT_EQ(a.Kind, "file");
  EXPECT_EQ(a.Path, chosen.string());
}

// "Open CLI in Terminal" of a plug-in tab's diagnostics: the kind's command line agent starts
// in a new terminal tab of the selected workspace's focused pane, and a notice names it.
TEST_F(TabOpsTest, OpenCLIInTerminalStartsTheKindsCommandInTheFocusedPane) {
  Start();
  // Collects the terminal surfaces of the selected workspace's focused pane.
  const auto terminals = [&] {
    std::vector<std::string> ids;
    auto ws = app_->Workspaces().Selected();
    if (ws)
      for (const model::Pane* p : workspace::AllPanes(ws->RootSplit.get()))
        if (p->ID == ws->FocusedPaneID)
          for (const auto& s : p->Surfaces)
            if (s.Kind == model::kSurfaceTerminal) ids.push_back(s.ID);
    return ids;
  };
  const size_t before = terminals().size();
  auto hooks = Agent().AgentCallbacks({});
  ASSERT_TRUE(hooks.OnFallbackTerminalCLI);
  // Starting the plug-in kind's CLI adds one terminal tab there. The toast is titled with the
  // kind's display name and names the command.
  hooks.OnFallbackTerminalCLI(std::string(ui::agentchat::kPluginCodex));
  window_.RunPosted();
  EXPECT_EQ(terminals().size(), before + 1);
  ASSERT_FALSE(Toasts().empty());
  EXPECT_EQ(Toasts().back().Title, ui::agentchat::DisplayTitle(ui::agentchat::kPluginCodex));
  EXPECT_EQ(Toasts().back().Body, "codex");
}

// The "/" picker follows the selected workspace: another folder's commands and skills replace
// the first one's, and going back brings those back.
TEST_F(TabOpsTest, SwitchingWorkspacesSwapsThePickersCommandsAndSkills) {
  const fs::path other = root_ / "other";
  Write(proj_ / ".kolu" / "commands" / "deploy.md", "---\ndescription: Ship it\n---\nDeploy");
  Write(proj_ / ".kolu" / "skills" / "audit" / "SKILL.md", "---\nname: audit\ndescription: Audit\n---\nCheck.");
  Write(other / ".kolu" / "commands" / "ship.md", "Ship");
  Write(other / ".kolu" / "skills" / "triage" / "SKILL.md", "---\nname: triage\ndescription: Sort\n---\nSort.");
  Start();
  const auto offered = [&](const char* cmd) {
    return std::ranges::any_of(Pane()->SlashSuggestions, [&](const auto& o) { return o.Command == cmd; });
  };
  // Draws frames until every command in "in" is offered and none in "out" is.
  const auto shows = [&](std::vector<const char*> in, std::vector<const char*> out) {
    return window_.RunUntil([&] {
      View();
      return std::ranges::all_of(in, offered) && std::ranges::none_of(out, offered);
    });
  };
  auto first = app_->Workspaces().Selected();
  ASSERT_TRUE(first);
  EXPECT_TRUE(shows({"/deploy", "/audit"}, {"/ship", "/triage"}));
  // Opening the other folder selects its workspace, so its commands and skills replace the first
  // folder's.
  ASSERT_TRUE(app_->Workspaces().OpenFolder(other.string()));
  EXPECT_TRUE(shows({"/ship", "/triage"}, {"/deploy", "/audit"}));
  // Selecting the first workspace again brings its commands and skills back.
  ASSERT_TRUE(app_->Workspaces().Select(first->ID));
  EXPECT_TRUE(shows({"/deploy", "/audit"}, {"/ship", "/triage"}));
}

}  // namespace
}  // namespace kolu::app
