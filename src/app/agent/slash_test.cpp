#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>

#include "agentchat/store/store.h"
#include "agentchat/tools/file_changes.h"
#include "app/agent/agent_area.h"
#include "app/agent/mcp.h"
#include "app/app.h"
#include "app/testing/held_post_window.h"
#include "app/testing/start_app.h"
#include "i18n/i18n.h"
#include "ui/agentchat/state.h"

namespace kolu::app {
namespace {

namespace fs = std::filesystem;

class SlashWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kolu-slash-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "proj" / ".kolu" / "commands");
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "home" / ".config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root_ / "home" / ".cache").c_str(), 1);
    i18n::SetLocale("en");
    std::ofstream(root_ / "proj" / ".kolu" / "commands" / "deploy.md")
        << "---\ndescription: Ship it\n---\nDeploy $ARGUMENTS now";
    // A custom command named like a built-in is neither offered twice nor run.
    std::ofstream(root_ / "proj" / ".kolu" / "commands" / "review.md") << "custom review";
    Options o;
    o.DataDir = (root_ / "data").string();
    o.DisableSDK = true;
    o.InitialWorkspace = (root_ / "proj").string();
    auto made = testing::StartApp(std::move(o));
    ASSERT_TRUE(made) << made.error().Message();
    app_ = std::move(*made);
    app_->AttachWindow(&win_);
    win_.RunPosted();
    i18n::SetLocale("en");  // the App took the settings' language; the list follows a rebuild
    app_->AgentWire().RebuildSlashSuggestions();
    ASSERT_NE(app_->AgentWire().AgentUI(), nullptr);
  }
  void TearDown() override {
    app_.reset();
    fs::remove_all(root_);
  }
  ui::agentchat::PaneState& Pane() { return *app_->AgentWire().AgentUI(); }
  // The assistant texts of the active conversation.
  std::vector<std::string> Replies() {
    std::vector<std::string> out;
    auto conv = app_->AgentStore()->Get(Pane().ActiveTabID);
    if (!conv) return out;
    for (const auto& m : conv->Messages)
      if (m.Role == "assistant") out.push_back(m.Content);
    return out;
  }

  testing::HeldPostWindow win_;  // outlives the App
  fs::path root_;
  std::unique_ptr<App> app_;
};

TEST_F(SlashWireTest, SuggestionsListBuiltinsWithTheirTitlesThenWorkspaceCommandsOnce) {
  const auto& list = Pane().SlashSuggestions;
  auto find = [&](const std::string& cmd) {
    return std::ranges::find_if(list, [&](const auto& o) { return o.Command == cmd; });
  };
  ASSERT_NE(find("/status"), list.end());
  EXPECT_EQ(find("/status")->Title, "Status");
  EXPECT_EQ(find("/status")->Detail, "Show workspace and agent status");
  // Without a catalogue title, the name and the built-in description.
  ASSERT_NE(find("/diff"), list.end());
  EXPECT_EQ(find("/diff")->Title, "diff");
  EXPECT_EQ(find("/diff")->Detail, "Compare current changes");
  // The tab operations are offered, and so is the MCP list.
  ASSERT_NE(find("/fork"), list.end());
  EXPECT_EQ(find("/fork")->Title, "Fork Chat");
  EXPECT_NE(find("/clear"), list.end());
  EXPECT_NE(find("/export"), list.end());
  EXPECT_NE(find("/rewind"), list.end());
  EXPECT_NE(find("/mcp"), list.end());
  ASSERT_NE(find("/deploy"), list.end());
  EXPECT_EQ(find("/deploy")->Detail, "Ship it");
  EXPECT_GT(find("/deploy"), find("/help"));
  EXPECT_EQ(std::ranges::count_if(list, [](const auto& o) { return o.Command == "/review"; }), 1);
}

// "/rewind n" cuts the transcript back to the n-th prompt from the end (the oldest when there are
// fewer; a count that is no number is 1); "/fork", "/export" and "/clear" run the tab operations.
TEST_F(SlashWireTest, TabCommandsRewindForkExportAndClear) {
  agentchat::Store& store = *app_->AgentStore();
  // A new tab of the plan mode holding two prompts and their answers.
  const auto filled_tab = [&] {
    EXPECT_TRUE(app_->AgentWire().HandleSlashCommand("/new", "plan"));
    const std::string tab = Pane().ActiveTabID;
    const std::pair<const char*, const char*> messages[] = {
        {"user", "first"}, {"assistant", "first answer"}, {"user", "second"}, {"assistant", "second answer"}};
    for (const auto& [role, text] : messages) EXPECT_TRUE(store.AppendMessage(tab, role, text, "complete"));
    return tab;
  };
  const auto contents = [&](const std::string& tab) {
    std::vector<std::string> out;
    if (auto conv = store.Get(tab))
      for (const auto& m : conv->Messages) out.push_back(m.Content);
    return out;
  };
  struct Case {
    const char* command;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"/rewind", {"first", "first answer"}},
      {"/rewind two", {"first", "first answer"}},
      {"/rewind 2", {}},
      {"/rewind 3", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string tab = filled_tab();
    const auto before = contents(tab);
    ASSERT_TRUE(app_->AgentWire().HandleSlashCommand(c.command, "agent"));
    // The command asks as the Rewind button does; nothing is cut before the answer.
    ASSERT_TRUE(Pane().confirmRewind);
    EXPECT_EQ(contents(tab), before);
    const std::string target = std::exchange(Pane().confirmRewindID, {});
    Pane().confirmRewind = false;
    app_->AgentWire().RewindAgent(target);  // what the dialog's Rewind does
    EXPECT_EQ(contents(tab), c.left);
  }
  // An empty conversation has nothing to rewind, and says so.
  const std::string empty = Pane().ActiveTabID;
  ASSERT_TRUE(app_->AgentWire().HandleSlashCommand("/rewind", "agent"));
  EXPECT_EQ(contents(empty), std::vector<std::string>{"Nothing to rewind."});

  const std::string tab = filled_tab();
  ASSERT_TRUE(app_->AgentWire().HandleSlashCommand("/export", "agent"));
  EXPECT_TRUE(fs::exists(root_ / "data" / "exports" / (tab + ".md")));
  ASSERT_TRUE(app_->AgentWire().HandleSlashCommand("/fork", "agent"));
  const std::string forked = Pane().ActiveTabID;
  EXPECT_NE(forked, tab);
  EXPECT_EQ(contents(forked).size(), 4u);
  ASSERT_TRUE(app_->AgentWire().HandleSlashCommand("/clear", "agent"));
  EXPECT_NE(Pane().ActiveTabID, forked);
  EXPECT_FALSE(store.Get(forked));
  EXPECT_TRUE(Pane().Messages.empty());
  EXPECT_EQ(Pane().Mode, "plan");  // the new conversation keeps the mode
}

// A rewind never overwrites a file changed by hand since the agent's edit without naming it:
// "/rewind" lists it in the dialog, and a file edited after the dialog opened asks again.
TEST_F(SlashWireTest, RewindNamesTheFilesEditedSinceTheAgentAndAsksAgainForNewOnes) {
  agentchat::Store& store = *app_->AgentStore();
  AgentArea& agent = app_->AgentWire();
  const std::string tab = Pane().ActiveTabID;
  const fs::path proj = root_ / "proj";
  const auto write = [](const fs::path& p, const std::string& text) { std::ofstream(p) << text; };
  const auto read = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  ASSERT_TRUE(store.AppendMessage(tab, "user", "edit both", "complete"));
  const std::string answer = store.AppendMessage(tab, "assistant", "", "running")->ID;
  // The agent's turn: a checkpoint of each file, then its edit, as its tools do.
  for (const char* name : {"a.txt", "b.txt"}) {
    write(proj / name, std::string("old ") + name);
    ASSERT_TRUE(store.SnapshotFileIntoCheckpoint("", tab, answer, proj.string(), name));
    write(proj / name, std::string("agent ") + name);
    agentchat::FileChange c;
    c.Path = (proj / name).string();
    c.Before = std::string("old ") + name;
    c.After = std::string("agent ") + name;
    c.Existed = true;
    agent.NoteAgentFileChange(tab, c);
  }
  win_.RunPosted();
  write(proj / "a.txt", "the user's own text");

  ASSERT_TRUE(agent.HandleSlashCommand("/rewind", "agent"));
  ASSERT_TRUE(Pane().confirmRewind);
  EXPECT_EQ(Pane().confirmRewindFiles, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(read(proj / "a.txt"), "the user's own text");

  // b.txt changes while the dialog is open: confirming asks again, naming both.
  write(proj / "b.txt", "edited meanwhile");
  agent.RewindAgent(Pane().confirmRewindID);
  ASSERT_TRUE(Pane().confirmRewind);
  EXPECT_EQ(Pane().confirmRewindFiles, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(read(proj / "b.txt"), "edited meanwhile");

  // Confirmed with both named, the rewind puts back what was there before the agent.
  agent.RewindAgent(Pane().confirmRewindID);
  EXPECT_EQ(read(proj / "a.txt"), "old a.txt");
  EXPECT_EQ(read(proj / "b.txt"), "old b.txt");
  EXPECT_TRUE(Pane().confirmRewindFiles.empty());
}

TEST_F(SlashWireTest, LocalCommandsAnswerInTheConversation) {
  ASSERT_TRUE(app_->AgentWire().HandleSlashCommand("/new", "plan"));
  ASSERT_FALSE(Pane().ActiveTabID.empty());
  EXPECT_TRUE(app_->AgentWire().HandleSlashCommand("/compact", "agent"));
  EXPECT_TRUE(app_->AgentWire().HandleSlashCommand("/think", "agent"));
  EXPECT_TRUE(Pane().DeepThink);
  EXPECT_TRUE(app_->AgentWire().HandleSlashCommand("/think", "agent"));
  EXPECT_FALSE(Pane().DeepThink);
  EXPECT_TRUE(app_->AgentWire().HandleSlashCommand("/think TRUE", "agent"));
  EXPECT_TRUE(Pane().DeepThink);
  EXPECT_TRUE(app_->Settings().Agent.DeepThinkEnabled);

  Pane().ProviderName = "openai";
  Pane().AvailableModels = {{"anthropic", "claude-x", "Claude X", "byok"}};
  EXPECT_TRUE(app_->AgentWire().HandleSlashCommand("/Model CLAUDE-X", "agent"));
  EXPECT_EQ(Pane().ModelID, "claude-x");
  EXPECT_EQ(Pane().ProviderName, "anthropic");
  EXPECT_TRUE(app_->AgentWire().HandleSlashCommand("/model unlisted-1", "agent"));
  EXPECT_EQ(Pane().ModelID, "unlisted-1");
  EXPECT_EQ(Pane().ProviderName, "anthropic");  // kept

  EXPECT_TRUE(app_->AgentWire().HandleSlashCommand("/diff", "agent"));  // consumed, no reply
  EXPECT_TRUE(app_->AgentWire().HandleSlashCommand("/btw", "agent"));
  EXPECT_EQ(Replies(), (std::vector<std::string>{
                           "Conversation is already compact.", "Deep Think is now on.", "Deep Think is now off.",
                           "Deep Think is now on.", "Switched model to `claude-x` (anthropic).",
                           "Switched model to `unlisted-1` (anthropic).", "Usage: /btw <side question>"}));

  EXPECT_TRUE(app_->AgentWire().HandleSlashCommand("/ask", "agent"));
  EXPECT_EQ(Pane().Mode, "ask");
  EXPECT_EQ(app_->AgentStore()->Get(Pane().ActiveTabID)->Mode, "ask");
}

TEST_F(SlashWireTest, UnknownNamesAndLeftOutCommandsReachTheModelAsTyped) {
  EXPECT_FALSE(app_->AgentWire().HandleSlashCommand("/nosuch thing", "agent"));
  // "/mcp" answers in the conversation, never as a prompt to the model.
  EXPECT_TRUE(app_->AgentWire().HandleSlashCommand("/mcp", "agent"));
  ASSERT_FALSE(Replies().empty());
  EXPECT_NE(Replies().back().find("No MCP servers"), std::string::npos) << Replies().back();
  app_->AgentWire().mcpServerList = [] {
    std::vector<MCPServerConfig> list(1);
    list[0].Name = "github";
    list[0].Command = "github-mcp";
    list[0].Enabled = true;
    return list;
  };
  EXPECT_TRUE(app_->AgentWire().HandleSlashCommand("/mcp", "agent"));
  EXPECT_NE(Replies().back().find("`github` (enabled) github-mcp"), std::string::npos) << Replies().back();
  app_->AgentWire().mcpServerList = nullptr;
  EXPECT_FALSE(app_->AgentWire().HandleSlashCommand("/", "agent"));
  EXPECT_FALSE(app_->AgentWire().HandleSlashCommand("plain text", "agent"));
}

TEST_F(SlashWireTest, HelpListsCommandsCustomOnesAndMentions) {
  ASSERT_TRUE(app_->AgentWire().HandleSlashCommand("/new", "agent"));
  ASSERT_TRUE(app_->AgentWire().HandleSlashCommand("/help", "agent"));
  auto replies = Replies();
  ASSERT_EQ(replies.size(), 1u);
  const std::string& help = replies[0];
  EXPECT_TRUE(help.starts_with("### Slash Commands\n- `/status` — Show conversation status\n")) << help;
  EXPECT_NE(help.find("### Custom Workspace Commands\n- `/deploy` — Ship it"), std::string::npos) << help;
  EXPECT_NE(help.find("### Context Mentions\n`@file:path`"), std::string::npos) << help;
  EXPECT_NE(help.find("- `/fork` — Fork the current conversation\n"), std::string::npos) << help;
  EXPECT_NE(help.find("- `/mcp` — "), std::string::npos) << "answered here now, so it is listed";
}

}  // namespace
}  // namespace kolu::app
