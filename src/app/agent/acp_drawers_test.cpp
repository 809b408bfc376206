// The external-sessions, checkpoints and fleet drawers of the chat pane against
// a real App: the SDK test agent started from wrapper scripts on the PATH (named
// like the agent programs discovery looks for), real files in the project, and
// the conversions the drawers show checked on their own.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "agentchat/acp/acp_process.h"
#include "agentchat/acp/test_peers.h"
#include "app/agent/acp_drawers.h"
#include "app/agent/agent_area.h"
#include "app/resident/resident_area.h"
#include "app/testing/app_fixture.h"
#include "app/testing/held_post_window.h"
#include "base/look_path.h"
#include "ui/agentchat/state.h"
#include "ui/shell/state.h"

namespace kolu::app {
namespace {

namespace fs = std::filesystem;
namespace acp = agentchat::acp;
using namespace std::chrono_literals;

// --- the conversions -------------------------------------------------------

TEST(ACPDrawerItems, ExternalSessionsKeepTheirOrderAndShowTheIDWithoutATitle) {
  // The second session's title is only spaces, so it counts as untitled and shows its ID. The
  // third has neither title nor ID, so its title stays empty rather than taking some other field.
  const std::vector<acp::ExternalSession> sessions = {
      {"claude", "s1", "/h/.claude/a.jsonl", "Fix the login bug", base::kZeroTime},
      {"codex", "s2", "/h/.codex/b.jsonl", "   ", base::kZeroTime},
      {"", "", "", "", base::kZeroTime},
  };
  // Each session yields exactly one item at the same index, so items[i] can be checked against
  // sessions[i].
  const auto items = ExternalSessionItems(sessions);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].Title, "Fix the login bug");
  EXPECT_EQ(items[0].Source, "claude");
  EXPECT_EQ(items[0].Path, "/h/.claude/a.jsonl");
  EXPECT_EQ(items[1].ID, "s2");
  EXPECT_EQ(items[1].Title, "s2");
  EXPECT_EQ(items[2].Title, "");
}

TEST(ACPDrawerItems, AnOpenedSessionIsHeadedBySourceAndTitle) {
  struct Case {
    ui::agentchat::ExternalSessionItem item;
    std::string want;
  };
  // A source that is blank after trimming, like " ", is headed as "[external]". An empty title
  // falls back to the ID. With both empty, the header is "[external] " with its trailing space
  // kept before the blank line.
  const Case cases[] = {
      {{"id1", "Old chat", "claude", "/p", base::kZeroTime}, "[claude] Old chat\n\nthe text"},
      {{"id1", "Old chat", " ", "/p", base::kZeroTime}, "[external] Old chat\n\nthe text"},
      {{"id1", "", "codex", "/p", base::kZeroTime}, "[codex] id1\n\nthe text"},
      {{"", "", "", "/p", base::kZeroTime}, "[external] \n\nthe text"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExternalSessionMessage(c.item, "the text"), c.want);
}

TEST(ACPDrawerItems, AReceiptIsSummarisedByVerdictAndFileCount) {
  acp::BriselTurnSummary receipt;
  receipt.Verdict = "ready";
  receipt.FilesChangedCount = 3;
  // The separator is U+00B7, written as an escape so the expected text carries its two UTF-8
  // bytes.
  EXPECT_EQ(ReceiptSummaryText(receipt), "verdict: ready \u00b7 files: 3");
  EXPECT_EQ(ReceiptSummaryText(std::nullopt), "");
}

TEST(ACPDrawerItems, FleetTargetsFollowTheRequestElseEveryDiscoveredAgent) {
  const std::vector<acp::ACPTarget> found = {{"grok", "/bin/grok", {}}, {"claude", "/bin/claude", {}}};
  struct Case {
    std::vector<std::string> requested;
    std::vector<std::string> want;
  };
  // Traces: "Grok" matches grok in any case and "nobody" is dropped, giving {grok}. An empty
  // request and a request with no match both fall back to every discovered agent in discovered
  // order. " CLAUDE " is trimmed before matching, and the repeated "claude" is kept.
  const Case cases[] = {
      {{"Grok", "nobody"}, {"grok"}},
      {{}, {"grok", "claude"}},
      {{"nobody"}, {"grok", "claude"}},
      {{" CLAUDE ", "grok", "claude"}, {"claude", "grok", "claude"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& t : ChooseFleetTargets(found, c.requested)) got.push_back(t.Name);
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.requested);
  }
  // With nothing discovered there is nothing to fall back to, so even a valid-looking request
  // yields no targets.
  EXPECT_TRUE(ChooseFleetTargets({}, {"grok"}).empty());
}

TEST(ACPDrawerItems, AWorkerShowsTheTailOfItsOutputItsFilesAndTokens) {
  acp::MultiACPFleetSnapshot snap;
  acp::MultiACPWorkerState w;
  w.ID = "grok-1";
  w.Role = "grok";
  w.TargetName = "grok";
  w.Status = "completed";
  // 1000 letters wrapped in whitespace. The expected preview of exactly 160 'b's shows the
  // surrounding whitespace is dropped before the last kFleetOutputPreviewBytes are taken;
  // otherwise " \n" would end the tail.
  w.Output = "\n " + std::string(840, 'a') + std::string(160, 'b') + " \n";
  w.Usage.PromptTokens = 12;
  w.Usage.CompletionTokens = 5;
  acp::BriselTurnSummary summary;
  summary.FilesChangedCount = 2;
  w.TurnSummary = summary;
  w.ActiveTools = {"Read"};
  w.Error = "boom";
  snap.Workers.push_back(w);
  acp::MultiACPWorkerState quiet;
  quiet.ID = "claude-2";
  // A cut inside a two-byte character starts after it.
  quiet.Output = "\xc3\xa9" + std::string(159, 'c');
  snap.Workers.push_back(quiet);

  // quiet is 161 bytes: two for the accented character, then 159 'c's. Taking the last 160 would
  // begin on the character's second byte, so the preview moves past it and holds 159 bytes.
  const auto items = FleetWorkerItems(snap);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].OutputPreview, std::string(160, 'b'));
  EXPECT_EQ(items[0].FilesChanged, 2);
  EXPECT_EQ(items[0].PromptTokens, 12);
  EXPECT_EQ(items[0].CompletionTokens, 5);
  EXPECT_EQ(items[0].ActiveTools, std::vector<std::string>{"Read"});
  EXPECT_EQ(items[0].Error, "boom");
  EXPECT_EQ(items[1].OutputPreview, std::string(159, 'c'));
  // A worker without a TurnSummary reports zero files changed.
  EXPECT_EQ(items[1].FilesChanged, 0);
}

// --- the App ---------------------------------------------------------------

class ACPDrawersTest : public testing::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // PATH is saved first because setenv changes the whole process's environment. TearDown puts it
    // back after the base teardown, so later tests see the usual search path.
    if (const char* p = std::getenv("PATH")) saved_path_ = p;
    fs::create_directories(root_ / "bin");
    // Nothing but the wrappers is found as an agent program.
    setenv("PATH", ((root_ / "bin").string() + ":/usr/local/bin:/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    // The window is detached from the App before the base teardown runs.
    if (app_) app_->AttachWindow(nullptr);
    AppFixture::TearDown();
    setenv("PATH", saved_path_.c_str(), 1);
  }
  // Tests that need files in place before start-up, like the home-folder sessions, write them
  // before calling this.
  void Start() {
    app_ = Make();
    ASSERT_NE(app_, nullptr);
    app_->AttachWindow(&window_);
    ASSERT_NE(Area().AgentUI(), nullptr);
    app_->Shell()->AgentChatVisible = true;
    i18n::SetLocale("en");  // the App took the settings' language; the texts checked are the English ones
  }
  AgentArea& Area() { return app_->AgentWire(); }
  ui::agentchat::PaneState& Pane() { return *Area().AgentUI(); }
  fs::path Project() const { return root_ / "proj"; }

  // An agent program of that name on the PATH: the SDK test agent with the maker's extensions.
  void InstallAgent(const std::string& name) {
    // node is resolved once, when the script is written; if it is not found, the bare name is left
    // for the shell to find. The script passes --brisel and then forwards its own arguments.
    const std::string node = base::LookPath("node").value_or("node");
    const fs::path script = root_ / "bin" / name;
    std::ofstream(script) << "#!/bin/sh\nexec " << node << " " << (acp::testpeers::kPeers / "acp_agent.mjs").string()
                          << " --brisel \"$@\"\n";
    // Without the execute bit the wrapper would not be run as an agent program, even though it
    // sits on the PATH under that name.
    fs::permissions(script, fs::perms::owner_all);
  }

  std::vector<ui::shell::ToastItem> Toasts() {
    // Only toasts still visible at the current wall-clock time count, so one that has already
    // expired is not found.
    return ui::shell::VisibleToasts(*app_->Shell(), ui::shell::WallClock::now());
  }
  std::optional<ui::shell::ToastItem> ToastTitled(const std::string& title) {
    // The first toast with the title wins; tests that expect a second toast of the same title
    // clear the list first.
    for (const auto& t : Toasts())
      if (t.Title == title) return t;
    return std::nullopt;
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    // A missing file reads as an empty string, so comparisons fail on content rather than
    // throwing.
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void Write(const fs::path& p, const std::string& text) {
    // Parent folders are created first, so nested paths such as .brisel/runs/r1 can be written in
    // one call.
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  // A turn of the active tab over ACP, run to its end.
  void RunACPTurn(const std::string& prompt) {
    Pane().ProviderName = "acp";
    // The tab is captured before sending so the wait below watches that turn's own tab.
    const std::string tab = Pane().ActiveTabID;
    Area().HandleAgentSend(prompt, "agent", false, {});
    // The turn has ended only when it is no longer running, the last message is a reply rather
    // than the user's prompt, and that reply has stopped streaming. Checking running alone could
    // pass before the reply lands.
    ASSERT_TRUE(window_.RunUntil([&] {
      return !Area().AgentTurnRunning(tab) && !Pane().Messages.empty() && Pane().Messages.back().Role != "user" &&
             !Pane().Messages.back().Streaming;
    })) << "the ACP turn did not end";
    ASSERT_FALSE(Pane().Messages.back().Failed) << Pane().Messages.back().Text;
  }

  testing::HeldPostWindow window_;
  std::string saved_path_;
};

TEST_F(ACPDrawersTest, StartUpListsTheHomeFoldersSessionsAnUntitledOneUnderItsID) {
  // The codex file has no summary field, so its ID, taken from the file name, doubles as its
  // title. The claude file's summary becomes the title.
  Write(root_ / "home" / ".codex" / "untitled.json", "{\"id\":1}\n");
  Write(root_ / "home" / ".claude" / "projects" / "a" / "titled.jsonl", "{\"summary\":\"Fix the login bug\"}\n");
  Start();
  // Sessions are listed in the background at start-up, so the test waits until both appear.
  ASSERT_TRUE(window_.RunUntil([&] { return Pane().ExternalSessions.size() == 2; }));
  std::map<std::string, std::string> titles;
  for (const auto& s : Pane().ExternalSessions) titles[s.ID] = s.Title;
  EXPECT_EQ(titles["untitled"], "untitled");
  EXPECT_EQ(titles["titled"], "Fix the login bug");
}

TEST_F(ACPDrawersTest, OpeningASessionBringsItsTranscriptOrElseItsTitle) {
  Start();
  const size_t before = Pane().Messages.size();
  // A transcript that is gone: the title is put into the composer, nothing is added.
  Pane().ShowExternalSessions = true;
  // The transcript path does not exist, so reading fails. The title goes into the composer, no
  // message is added, and the drawer stays open.
  Area().OpenExternalSessionItem({"gone", "Old chat", "claude", (root_ / "home" / "gone.jsonl").string(), {}});
  ASSERT_TRUE(window_.RunUntil([&] { return Pane().ComposerText == "Old chat"; }));
  EXPECT_EQ(Pane().Messages.size(), before);
  EXPECT_TRUE(Pane().ShowExternalSessions);

  // No path at all: the title at once.
  Pane().ComposerText.clear();
  // A path that is only spaces counts as none. The composer is filled at once, with no wait, so
  // this case never reaches the background read.
  Area().OpenExternalSessionItem({"p", "Pathless", "codex", "  ", {}});
  EXPECT_EQ(Pane().ComposerText, "Pathless");

  // A readable transcript from an unnamed source becomes a local answer, and the drawer closes.
  const fs::path file = root_ / "home" / ".codex" / "talk.jsonl";
  Write(file, "{\"message\":{\"content\":[{\"text\":\"Add tests for the parser\"}]}}\n");
  // Chat visibility is turned off first, so the check below proves that opening a session shows
  // the chat again.
  app_->Shell()->AgentChatVisible = false;
  // The empty source is what makes the header read "[external]".
  Area().OpenExternalSessionItem({"talk", "Parser work", "", file.string(), {}});
  ASSERT_TRUE(window_.RunUntil([&] { return Pane().Messages.size() == before + 1; }));
  const auto& msg = Pane().Messages.back();
  EXPECT_NE(msg.Role, "user");
  EXPECT_EQ(msg.Text.rfind("[external] Parser work\n\n", 0), 0u) << msg.Text;
  EXPECT_NE(msg.Text.find("Add tests for the parser"), std::string::npos) << msg.Text;
  EXPECT_FALSE(Pane().ShowExternalSessions);
  EXPECT_TRUE(app_->Shell()->AgentChatVisible);
}

TEST_F(ACPDrawersTest, ListingWithoutABindingClearsTheListButReadsTheReceipt) {
  Start();
  // The receipt is found through runs/latest.json, whose runId names the run folder holding
  // receipt.json.
  Write(Project() / ".brisel" / "runs" / "r1" / "receipt.json", R"({"verdict":"ok","filesChangedCount":3})");
  Write(Project() / ".brisel" / "runs" / "latest.json", R"({"runId":"r1"})");
  // A stale row is planted so that clearing the list is observable. No ACP turn has run, so the
  // tab has no binding to list checkpoints from.
  Pane().ACPCheckpoints = {{"stale", 1, "old", {}}};
  Area().RefreshACPCheckpoints();
  ASSERT_TRUE(window_.RunUntil([&] { return Pane().ACPCheckpoints.empty(); }));
  EXPECT_EQ(Pane().TurnSummaryText, "verdict: ok \u00b7 files: 3");
  // Without a receipt the summary stays as it was.
  fs::remove_all(Project() / ".brisel");
  Pane().ACPCheckpoints = {{"stale", 1, "old", {}}};
  Area().RefreshACPCheckpoints();
  ASSERT_TRUE(window_.RunUntil([&] { return Pane().ACPCheckpoints.empty(); }));
  // Once the receipt is gone, the earlier summary text is left in place rather than blanked.
  EXPECT_EQ(Pane().TurnSummaryText, "verdict: ok \u00b7 files: 3");
}

TEST_F(ACPDrawersTest, ARewindPutsTheTurnsFilesBackAndAnUnknownOneShowsTheAgentsError) {
  REQUIRE_PEERS();
  InstallAgent("grok");
  Start();
  for (const char* f : {"a.txt", "b.txt", "c.txt"}) Write(Project() / f, std::string("mine: ") + f);
  // The test agent rewrites each named file with "edited in turn 1: <name>", which gives the
  // rewind something to undo.
  RunACPTurn("edit a.txt b.txt c.txt");
  ASSERT_EQ(Read(Project() / "a.txt"), "edited in turn 1: a.txt\n");

  Area().RefreshACPCheckpoints();
  ASSERT_TRUE(window_.RunUntil([&] { return Pane().ACPCheckpoints.size() == 1; }));
  const auto cp = Pane().ACPCheckpoints[0];
  EXPECT_EQ(cp.Turn, 1);
  EXPECT_EQ(cp.Files, (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  // The summary comes from the receipt the agent wrote for that turn: verdict ready, three files.
  EXPECT_EQ(Pane().TurnSummaryText, "verdict: ready \u00b7 files: 3");  // the receipt the agent left

  // Refused: the agent's own words under "ACP Rewind"; the files stay as the agent left them.
  Area().RewindACPCheckpoint("no-such-checkpoint");
  ASSERT_TRUE(window_.RunUntil([&] { return ToastTitled("ACP Rewind").has_value(); }));
  EXPECT_EQ(ToastTitled("ACP Rewind")->Kind, "error");
  EXPECT_NE(ToastTitled("ACP Rewind")->Body.find("unknown checkpoint no-such-checkpoint"), std::string::npos)
      << ToastTitled("ACP Rewind")->Body;
  EXPECT_EQ(Read(Project() / "b.txt"), "edited in turn 1: b.txt\n");
  {
    // Toasts are cleared under toastMu, the lock that guards the toast list, so the next "ACP
    // Rewind" lookup finds the success toast and not this error.
    std::lock_guard lk(app_->Shell()->toastMu);
    app_->Shell()->Toasts.clear();
  }

  Area().RewindACPCheckpoint(cp.ID);
  // A successful rewind also refreshes the list. The spent checkpoint disappears and the file
  // contents written before the turn return.
  ASSERT_TRUE(window_.RunUntil([&] { return ToastTitled("ACP Rewind").has_value() && Pane().ACPCheckpoints.empty(); }));
  EXPECT_EQ(ToastTitled("ACP Rewind")->Kind, "success");
  EXPECT_EQ(ToastTitled("ACP Rewind")->Body, "restored 3 file(s)");
  for (const char* f : {"a.txt", "b.txt", "c.txt"}) EXPECT_EQ(Read(Project() / f), std::string("mine: ") + f);
}

TEST_F(ACPDrawersTest, AfterTheAgentExitedListingIsEmptyAndRewindDoesNothing) {
  REQUIRE_PEERS();
  InstallAgent("grok");
  Start();
  RunACPTurn("edit gone.txt");
  auto binding = Area().AcpBindingFor(Pane().ActiveTabID);
  ASSERT_TRUE(binding && binding->process);
  Area().RefreshACPCheckpoints();
  ASSERT_TRUE(window_.RunUntil([&] { return Pane().ACPCheckpoints.size() == 1; }));
  const std::string id = Pane().ACPCheckpoints[0].ID;

  // SIGKILL ends the agent process at once. The test then waits both for the exit itself and for
  // the binding to report the process as not alive.
  ASSERT_EQ(::kill(binding->process->Pid(), SIGKILL), 0);
  ASSERT_TRUE(binding->process->WaitExited(10s));
  ASSERT_TRUE(window_.RunUntil([&] { return !binding->process->Alive(); }));
  Area().RefreshACPCheckpoints();
  ASSERT_TRUE(window_.RunUntil([&] { return Pane().ACPCheckpoints.empty(); }));
  Area().RewindACPCheckpoint(id);
  // With the agent dead, the rewind shows no toast at all, and the file the turn created stays.
  EXPECT_FALSE(ToastTitled("ACP Rewind").has_value());
  EXPECT_TRUE(fs::exists(Project() / "gone.txt"));
}

// --- the fleet -------------------------------------------------------------

class ACPFleetTest : public ACPDrawersTest {
 protected:
  void SetUp() override {
    ACPDrawersTest::SetUp();
    // Without the npm test peers, the fleet tests skip rather than fail, before any agent is
    // installed or the App is started.
    if (!acp::testpeers::Installed()) GTEST_SKIP() << "npm peers not installed";
    InstallAgent("grok");
    InstallAgent("claude");
    Start();
  }
  std::vector<std::string> WorkerIDs() {
    std::vector<std::string> ids;
    for (const auto& w : Pane().FleetWorkers) ids.push_back(w.ID);
    return ids;
  }
  bool AllWorkers(std::string_view status) {
    // The emptiness check is needed because all_of over no workers is true, which would end a wait
    // before the run even begins.
    return !Pane().FleetWorkers.empty() &&
           std::ranges::all_of(Pane().FleetWorkers, [&](const auto& w) { return w.Status == status; });
  }
  // The success or warning toast that ends a run.
  std::optional<ui::shell::ToastItem> RunEnded() { return ToastTitled("Fleet"); }
};

TEST_F(ACPFleetTest, TargetsAreTheInstalledAgentsInPreferenceOrder) {
  Area().RefreshACPFleetTargets();
  ASSERT_TRUE(window_.RunUntil([&] { return !Pane().FleetTargets.empty(); }));
  EXPECT_EQ(Pane().FleetTargets, (std::vector<std::string>{"grok", "claude"}));
}

TEST_F(ACPFleetTest, ANamedTargetGetsOneWorkerAndAnUnknownNameIsIgnored) {
  // The task's surrounding spaces are trimmed. "Grok" picks grok, and "nobody" is ignored rather
  // than failing the launch.
  Area().LaunchACPFleet("  edit grok.txt  ", {"Grok", "nobody"});
  ASSERT_TRUE(window_.RunUntil([&] { return RunEnded().has_value(); }));
  EXPECT_EQ(RunEnded()->Kind, "success");
  // The body counts completed workers over all workers.
  EXPECT_EQ(RunEnded()->Body, "1/1");
  ASSERT_TRUE(window_.RunUntil([&] { return AllWorkers("completed"); }));
  EXPECT_EQ(WorkerIDs(), std::vector<std::string>{"grok-1"});
  EXPECT_EQ(Pane().FleetWorkers[0].FilesChanged, 1);
  EXPECT_NE(Pane().FleetWorkers[0].OutputPreview.find("edited grok.txt"), std::string::npos);
  EXPECT_EQ(Read(Project() / "grok.txt"), "edited in turn 1: grok.txt\n");
}

TEST_F(ACPFleetTest, NoTargetsRunEveryInstalledAgentNumberedInPreferenceOrder) {
  Area().LaunchACPFleet("edit both.txt", {});
  ASSERT_TRUE(window_.RunUntil([&] { return RunEnded().has_value(); }));
  EXPECT_EQ(RunEnded()->Body, "2/2");
  ASSERT_TRUE(window_.RunUntil([&] { return AllWorkers("completed"); }));
  // Worker IDs join the agent name to the worker's position in the whole run, which is why the
  // claude worker is numbered 2.
  EXPECT_EQ(WorkerIDs(), (std::vector<std::string>{"grok-1", "claude-2"}));
}

TEST_F(ACPFleetTest, ABlankTaskDoesNothingAndNoAgentOnThePathIsAWarning) {
  // A task that is blank after trimming starts nothing and posts no toast. This is confirmed by
  // the single toast counted below.
  Area().LaunchACPFleet(" \t ", {"grok"});
  // Removing the wrapper folder leaves no agent program on the PATH for the second launch.
  fs::remove_all(root_ / "bin");
  Area().LaunchACPFleet("edit x.txt", {});
  ASSERT_TRUE(window_.RunUntil([&] { return RunEnded().has_value(); }));
  EXPECT_EQ(RunEnded()->Kind, "warning");
  EXPECT_EQ(RunEnded()->Body, "No ACP CLI found on PATH (brisel-v1 / grok / claude)");
  EXPECT_EQ(Toasts().size(), 1u);
  EXPECT_TRUE(Pane().FleetWorkers.empty());
}

TEST_F(ACPFleetTest, SteeringAnUnknownWorkerWarnsWithItsName) {
  Area().SteerACPWorker("ghost", "go left");
  ASSERT_TRUE(window_.RunUntil([&] { return ToastTitled("Steer").has_value(); }));
  EXPECT_EQ(ToastTitled("Steer")->Kind, "warning");
  EXPECT_NE(ToastTitled("Steer")->Body.find("\"ghost\""), std::string::npos) << ToastTitled("Steer")->Body;
}

TEST_F(ACPFleetTest, TwoSteeredAndOneCancelledWorkerEndTheRunAtTwoOfThree) {
  // Naming grok twice gives two separate grok workers. Numbering continues across the run, so
  // claude is third.
  Area().LaunchACPFleet("steer-me", {"grok", "grok", "claude"});
  // Each worker's agent waits for guidance once it has said so.
  ASSERT_TRUE(window_.RunUntil([&] {
    return Pane().FleetWorkers.size() == 3 && std::ranges::all_of(Pane().FleetWorkers, [](const auto& w) {
             return w.OutputPreview.find("waiting") != std::string::npos;
           });
  }));
  EXPECT_EQ(WorkerIDs(), (std::vector<std::string>{"grok-1", "grok-2", "claude-3"}));
  Area().CancelACPWorker("claude-3");
  Area().SteerACPWorker("grok-1", "left");
  Area().SteerACPWorker("grok-2", "right");
  ASSERT_TRUE(window_.RunUntil([&] { return RunEnded().has_value(); }));
  // A cancelled worker lowers the count to 2/3, yet the run still ends with a success toast, not a
  // warning.
  EXPECT_EQ(RunEnded()->Kind, "success");
  EXPECT_EQ(RunEnded()->Body, "2/3");
  ASSERT_TRUE(window_.RunUntil([&] {
    return Pane().FleetWorkers.size() == 3 && Pane().FleetWorkers[2].Status == "cancelled" &&
           Pane().FleetWorkers[0].Status == "completed" && Pane().FleetWorkers[1].Status == "completed";
  }));
  EXPECT_NE(Pane().FleetWorkers[0].OutputPreview.find("steered: left"), std::string::npos);
  EXPECT_NE(Pane().FleetWorkers[1].OutputPreview.find("steered: right"), std::string::npos);
}

TEST_F(ACPFleetTest, StopAllEndsEveryWorkerAndTheRunHoldsTheAppWhileItLasts) {
  // The depth is read before launching because other parts may already hold the app running. The
  // run adds exactly one hold and must give it back when it ends.
  const int depth = app_->ResidentWire().KeepRunningDepth();
  Area().LaunchACPFleet("wait", {});
  ASSERT_TRUE(window_.RunUntil([&] {
    return Pane().FleetWorkers.size() == 2 && std::ranges::all_of(Pane().FleetWorkers, [](const auto& w) {
             return w.OutputPreview.find("waiting") != std::string::npos;
           });
  }));
  EXPECT_EQ(app_->ResidentWire().KeepRunningDepth(), depth + 1);
  Area().CancelAllACPWorkers();
  ASSERT_TRUE(window_.RunUntil([&] { return RunEnded().has_value() && AllWorkers("cancelled"); }));
  EXPECT_EQ(RunEnded()->Body, "0/2");
  // The hold is released only after the run's end is handled, so the test waits for it rather than
  // checking at once.
  EXPECT_TRUE(window_.RunUntil([&] { return app_->ResidentWire().KeepRunningDepth() == depth; }));
}

}  // namespace
}  // namespace kolu::app
