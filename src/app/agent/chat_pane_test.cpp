/*
 * Drives the agent chat pane through a real App attached to a stub window. The fixture starts the
 * app, shows the agent column and calls View twice, so each test can find drawn elements by key,
 * click them, or call the pane's callbacks from the agent wire. Work the app posts to the window
 * waits in PaneWindow until a test drains it with TakePosted and runs it on the test thread; this
 * is how voice tasks deliver results. The voice tests run real programs or small shell scripts,
 * and the dictation test skips when espeak-ng, pocketsphinx or sox is not on the path.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "agentchat/store/store.h"
#include "app/agent/agent_area.h"
#include "app/testing/app_fixture.h"
#include "base/look_path.h"
#include "base/text.h"
#include "config/store.h"
#include "i18n/i18n.h"
#include "procutil/run.h"
#include "ui/agentchat/state.h"
#include "ui/shell/state.h"

namespace kolu::app {
namespace {

using ui::kit::testing::Down;
using ui::kit::testing::MoveTo;
using ui::kit::testing::Up;

// The least a window must do for the App to take it: posted work runs when the test says.
class PaneWindow : public WindowHost {
 public:
  // Post always accepts and only queues the function under the mutex. Nothing runs until a caller
  // takes the batch with TakePosted, so posted work runs on the test thread and in posting order.
  bool Post(std::function<void()> fn) override {
    std::lock_guard lk(mu);
    posted.push_back(std::move(fn));
    return true;
  }
  // What background tasks posted, once at least one thing is there (or the deadline passed).
  std::vector<std::function<void()>> TakePosted(std::chrono::seconds deadline) {
    // Polls every 10 ms. It returns as soon as anything is queued, or with whatever is there
    // (possibly nothing) once the deadline passes.
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      {
        std::lock_guard lk(mu);
        // std::exchange hands over the whole batch and leaves the queue empty, so each posted
        // function is returned at most once.
        if (!posted.empty() || std::chrono::steady_clock::now() >= end) return std::exchange(posted, {});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // These window hooks do nothing here; the tests draw frames themselves through View.
  void Invalidate() override {}
  void SetEvents(WindowEvents) override {}
  void SetBackground(std::string_view) override {}
  void BringToFront() override {}
  // The mutex guards posted, because background tasks call Post on their own threads while the
  // test thread takes the queue.
  std::mutex mu;
  std::vector<std::function<void()>> posted;
};

class ChatPaneWireTest : public testing::AppFixture {
 protected:
  // The window is attached before the pane is checked. Making the column visible and drawing it is
  // what puts the "agentchat-pane" and header keys in place for the tests.
  void SetUp() override {
    AppFixture::SetUp();
    app_ = Make();
    ASSERT_NE(app_, nullptr);
    app_->AttachWindow(&window_);
    ASSERT_NE(app_->AgentWire().AgentUI(), nullptr);
    app_->Shell()->AgentChatVisible = true;
    View();
    View();
  }
  // Detaching first leaves the app with no pointer to window_, a fixture member, while the fixture
  // shuts down.
  void TearDown() override {
    app_->AttachWindow(nullptr);
    AppFixture::TearDown();
  }
  // Clicks the centre of the element's rect across three frames: a hover frame, a frame with press
  // and release together, then one more frame so the click's effect is drawn.
  void Click(std::string_view key) {
    ASSERT_TRUE(Has(key)) << key;
    auto c = CenterOf(key);
    View({MoveTo(c.x, c.y)});
    View({Down(c.x, c.y), Up(c.x, c.y)});
    View();
  }
  // When a vector is given, the clipboard writer records each copied text in it; otherwise copied
  // text is dropped.
  ui::agentchat::Callbacks Hooks(std::vector<std::string>* clipboard = nullptr) {
    return app_->AgentWire().AgentCallbacks([clipboard](const std::string& t) {
      if (clipboard) clipboard->push_back(t);
    });
  }
  // Counts the toasts still visible at the current wall-clock time. Tests compare counts before
  // and after an action rather than expecting an absolute number.
  size_t ToastCount() { return ui::shell::VisibleToasts(*app_->Shell(), ui::shell::WallClock::now()).size(); }

  PaneWindow window_;
};

// A headless app builds no pane at all. Its data directory is named with the process id so
// parallel runs do not collide, and it is removed once the app is closed.
TEST(ChatPaneHeadless, AHeadlessAppHasNoPane) {
  Options o;
  o.Headless = true;
  o.DisableSDK = true;
  o.DataDir =
      (std::filesystem::temp_directory_path() / ("kolu-chatpane-headless-" + std::to_string(getpid()))).string();
  auto app = testing::StartApp(std::move(o));
  ASSERT_TRUE(app) << app.error().Message();
  EXPECT_EQ((*app)->AgentWire().AgentUI(), nullptr);
  (*app)->Close();
  std::filesystem::remove_all(o.DataDir);
}

// The pane's width must match the shell's column width to within one unit.
TEST_F(ChatPaneWireTest, ThePaneIsDrawnInTheAgentColumnAtItsWidth) {
  ASSERT_TRUE(Has("agentchat-pane"));
  EXPECT_EQ(app_->AgentWire().AgentUI()->ColumnWidth, app_->Shell()->AgentChatWidth);
  EXPECT_NEAR(RectOf("agentchat-pane").w, app_->Shell()->AgentChatWidth, 1.0f);
  // The header's close button hides the column through the App.
  Click("header-close-column");
  EXPECT_FALSE(app_->Shell()->AgentChatVisible);
  EXPECT_FALSE(Has("agentchat-pane"));
}

// At startup the workspace's single conversation is the only tab, and it is the active one.
TEST_F(ChatPaneWireTest, TheHeaderShowsTheWorkspacesConversationAsTheActiveTab) {
  auto& pane = *app_->AgentWire().AgentUI();
  ASSERT_EQ(pane.Tabs.size(), 1u);
  EXPECT_EQ(pane.ActiveTabID, pane.Tabs[0].ID);
  EXPECT_FALSE(pane.Tabs[0].Title.empty());  // an untitled chat shows the new-chat text
  EXPECT_EQ(pane.Tabs[0].Status, "idle");
  EXPECT_TRUE(Has("tab-" + pane.Tabs[0].ID));
}

// The toggle flips between the wide preset of 640 and the default of 380 and keeps the pane's
// WideExpanded flag in step.
TEST_F(ChatPaneWireTest, WidePresetTogglesTheColumnWidthBackAndForth) {
  auto cb = Hooks();
  ASSERT_TRUE(cb.OnToggleWide);
  cb.OnToggleWide();
  EXPECT_TRUE(app_->AgentWire().AgentUI()->WideExpanded);
  EXPECT_EQ(app_->Shell()->AgentChatWidth, 640);
  cb.OnToggleWide();
  EXPECT_FALSE(app_->AgentWire().AgentUI()->WideExpanded);
  EXPECT_EQ(app_->Shell()->AgentChatWidth, 380);
}

// An unknown ID writes nothing and adds no toast. A known ID writes that message's exact text and
// adds exactly one toast.
TEST_F(ChatPaneWireTest, CopyingAMessageWritesItsTextAndAnUnknownIDDoesNothing) {
  auto& pane = *app_->AgentWire().AgentUI();
  ui::agentchat::MessageItem m;
  m.ID = "m1";
  m.Text = "the answer";
  pane.Messages = {m};
  std::vector<std::string> clipboard;
  auto cb = Hooks(&clipboard);
  const size_t toasts = ToastCount();
  cb.OnCopyMessage("nope");
  EXPECT_TRUE(clipboard.empty());
  EXPECT_EQ(ToastCount(), toasts);
  cb.OnCopyMessage("m1");
  EXPECT_EQ(clipboard, std::vector<std::string>{"the answer"});
  EXPECT_EQ(ToastCount(), toasts + 1);
}

// With the active tab cleared, enqueueing must return without effect. Once a store conversation
// becomes the active tab, the queued prompt, with its attachment, lands in that conversation's
// queue.
TEST_F(ChatPaneWireTest, QueueingNeedsAnActiveTab) {
  auto* store = app_->AgentStore();
  ASSERT_NE(store, nullptr);
  auto& pane = *app_->AgentWire().AgentUI();
  pane.ActiveTabID.clear();
  auto cb = Hooks();
  cb.OnEnqueue("lost");  // no tab: nothing happens, nothing breaks
  auto conv = store->Create("default", "agent");
  ASSERT_TRUE(conv) << conv.error().Message();
  pane.ActiveTabID = conv->ID;
  ui::agentchat::Attachment a;
  a.ID = "/tmp/x.txt";
  a.Name = "x.txt";
  a.Kind = "file";
  a.Path = "/tmp/x.txt";
  cb.OnEnqueueWithAttachments("later", {a});
  auto got = store->Get(conv->ID);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Queue.size(), 1u);
  EXPECT_EQ(got->Queue[0].Text, "later");
}

// Picking a model clears any quota warning and saves the provider and model as the defaults in
// both the settings and the config.
TEST_F(ChatPaneWireTest, ChoosingAModelRemembersItAsTheDefault) {
  auto& pane = *app_->AgentWire().AgentUI();
  pane.QuotaWarning = "used up";
  pane.QuotaWarningKind = "quota";
  Hooks().OnSelectModel("openai", "gpt-x");
  EXPECT_EQ(pane.ProviderName, "openai");
  EXPECT_EQ(pane.ModelID, "gpt-x");
  EXPECT_TRUE(pane.QuotaWarning.empty());
  EXPECT_TRUE(pane.QuotaWarningKind.empty());
  EXPECT_EQ(app_->Settings().Agent.DefaultProvider, "openai");
  EXPECT_EQ(app_->Config().Get().Agent.DefaultModel, "gpt-x");
}

// "/new" and the header's + show the new empty tab at once, not the old
// transcript until a prompt is sent.
TEST_F(ChatPaneWireTest, NewChatShowsAnEmptyTabAtOnce) {
  auto* store = app_->AgentStore();
  auto& pane = *app_->AgentWire().AgentUI();
  const std::string first = pane.ActiveTabID;
  // Two completed messages are put in the store and synced into the pane, so the test starts from
  // a transcript that is not empty.
  ASSERT_TRUE(store->AppendMessage(first, "user", "hello", "complete"));
  ASSERT_TRUE(store->AppendMessage(first, "assistant", "hi there", "complete"));
  app_->AgentWire().SyncConversationIntoPane(first);
  ASSERT_EQ(pane.Messages.size(), 2u);

  // The slash command must create a second tab, make it active and clear the shown messages right
  // away, while the first tab stays listed.
  ASSERT_TRUE(app_->AgentWire().HandleSlashCommand("/new", "agent"));
  const std::string second = pane.ActiveTabID;
  EXPECT_NE(second, first);
  EXPECT_TRUE(pane.Messages.empty());
  ASSERT_EQ(pane.Tabs.size(), 2u);
  View();
  EXPECT_TRUE(Has("tab-" + second));
  EXPECT_TRUE(Has("tab-" + first));

  // Back on the first tab, its transcript shows again.
  Hooks().OnSelectTab(first);
  EXPECT_EQ(pane.Messages.size(), 2u);
}

// Each round fills the active chat with a question and an answer, then clicks +. The tab count
// grows to 2, 3 and then 4, and the set check proves each new active chat differs from every
// earlier one.
TEST_F(ChatPaneWireTest, TheHeadersPlusOpensAnEmptyChatBesideTheOnesInUse) {
  auto* store = app_->AgentStore();
  auto& pane = *app_->AgentWire().AgentUI();
  ASSERT_EQ(pane.Tabs.size(), 1u);
  std::set<std::string> seen{pane.ActiveTabID};
  for (size_t want : {2u, 3u, 4u}) {
    // The chat in use holds a question and its answer; the + leaves it as a tab.
    ASSERT_TRUE(store->AppendMessage(pane.ActiveTabID, "user", "question", "complete"));
    ASSERT_TRUE(store->AppendMessage(pane.ActiveTabID, "assistant", "answer", "complete"));
    View();
    Click("header-new-tab");
    EXPECT_EQ(pane.Tabs.size(), want);
    EXPECT_TRUE(seen.insert(pane.ActiveTabID).second) << "the + showed a chat that was already open";
    EXPECT_TRUE(pane.Messages.empty());
    View();
    EXPECT_TRUE(Has("tab-" + pane.ActiveTabID));
    EXPECT_TRUE(Has("header-new-tab"));
  }
  // From an empty chat the + shows a fresh one in its place: an unused chat is never kept twice.
  const std::string empty = pane.ActiveTabID;
  // Clicking + from a chat that is already empty swaps in a new one: the count stays at 4 but the
  // active ID changes.
  Click("header-new-tab");
  EXPECT_NE(pane.ActiveTabID, empty);
  EXPECT_EQ(pane.Tabs.size(), 4u);
  EXPECT_TRUE(pane.Messages.empty());
}

// Voice: the real recogniser hears a WAV file the real synthesiser spoke; what it prints for the
// file when run directly is what the composer must receive (its general model hears synthetic
// speech poorly, so the sentence's words are not the oracle).
class VoiceWireTest : public ChatPaneWireTest {
 protected:
  // True when the program can be found on the path.
  static bool Have(const char* program) { return base::LookPath(program).has_value(); }
  // Runs a program with a 60-second limit and fails the test unless it starts and exits with 0.
  // Stdout is returned either way.
  static std::string Run(const std::string& path, std::vector<std::string> args) {
    procutil::Options o;
    o.Path = path;
    o.Args = std::move(args);
    o.Timeout = std::chrono::seconds(60);
    auto out = procutil::Run({}, o);
    EXPECT_TRUE(out.status && out.result.ExitCode == 0) << path << ": " << out.result.Stderr;
    return out.result.Stdout;
  }
  // Dictates and runs what the task posted back.
  void Dictate(const std::string& action) {
    Hooks().OnVoiceAction(action);
    EXPECT_TRUE(Pane().VoiceListening);
    // Runs posted work in batches, waiting up to a second for each, until the listening flag drops
    // or 60 seconds pass. Without this loop the recogniser's result would never reach the pane.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Pane().VoiceListening && std::chrono::steady_clock::now() < end)
      for (auto& fn : window_.TakePosted(std::chrono::seconds(1))) fn();
    EXPECT_FALSE(Pane().VoiceListening);
  }
  ui::agentchat::PaneState& Pane() { return *app_->AgentWire().AgentUI(); }
};

TEST_F(VoiceWireTest, DictationFillsOrExtendsTheComposerWithWhatTheRecogniserHeard) {
  if (!Have("espeak-ng") || !Have("pocketsphinx_continuous") || !Have("sox"))
    GTEST_SKIP() << "espeak-ng, pocketsphinx or sox is not installed";
  // The synthesiser writes raw speech to one file, and sox converts it to 16 kHz mono 16-bit in
  // another, which is the file the recogniser reads.
  const std::string raw = (root_ / "spoken.wav").string(), wav = (root_ / "16k.wav").string();
  Run("espeak-ng", {"-v", "en", "-w", raw, "please open the terminal"});
  Run("sox", {raw, "-r", "16000", "-c", "1", "-b", "16", wav});
  std::string heard;
  // Newlines in the recogniser's output become spaces and the result is trimmed. That text is the
  // expected composer content, whatever words the recogniser actually picked up.
  for (char c : Run("pocketsphinx_continuous", {"-infile", wav, "-logfn", "/dev/null"})) heard += c == '\n' ? ' ' : c;
  heard = base::TrimSpaceCopy(heard);
  ASSERT_FALSE(heard.empty()) << "the recogniser heard nothing in the fixture";
  // Dictation reads the fixture file instead of a microphone, with a listening window long enough
  // for the recogniser to finish.
  speech::Options o;
  o.recognise_file = wav;
  o.listen_window = std::chrono::seconds(60);
  app_->AgentWire().SetSpeechOptions(o);

  // A composer holding only blanks counts as empty and is replaced. The second dictation shows
  // that real text is kept and joined to the heard text with one space.
  Pane().ComposerText = "  \n";
  Dictate("dictate");
  EXPECT_EQ(Pane().ComposerText, heard) << "a blank composer is replaced";
  Pane().ComposerText = "check";
  Dictate("dictate");
  EXPECT_EQ(Pane().ComposerText, "check " + heard) << "text already there is kept, one blank between";
}

// The recogniser path does not exist, so dictation fails: the draft stays as it was and exactly
// one warning toast appears.
TEST_F(VoiceWireTest, AFailedDictationWarnsAndLeavesTheComposerAlone) {
  speech::Options o;
  o.recognise_program = (root_ / "no-such-recogniser").string();
  app_->AgentWire().SetSpeechOptions(o);
  Pane().ComposerText = "draft";
  const size_t toasts = ToastCount();
  Dictate("dictate_send");
  EXPECT_EQ(Pane().ComposerText, "draft");
  EXPECT_EQ(ToastCount(), toasts + 1);
}

// A voice failure says what is missing and how to get it, not the program runner's error.
TEST(VoiceProblemTest, AMissingProgramIsNamedWithItsPackage) {
  i18n::SetLocale("en");
  ui::agentchat::RegisterTexts();
  // The raw text of a program start failure. The message built from it must not show it.
  const Error start_failed("procutil: exec: no such file or directory");
  struct Case {
    Error err;
    std::string program;
    bool dictating;
    std::string has;
  };
  // Each case gives the error, the program, whether it was dictation, and a phrase the message
  // must contain. No message may mention the runner by name.
  const Case cases[] = {
      {start_failed, "no-such-espeak", false, "sudo apt install espeak-ng"},
      {start_failed, "no-such-pocketsphinx", true, "sudo apt install pocketsphinx pocketsphinx-en-us"},
      {Error("speech: the recogniser did not end in time", base::kTimeout), "sh", true, "heard nothing in time"},
      {Error("speech: recogniser failed: no audio device"), "sh", true, "microphone"},
  };
  for (const Case& c : cases) {
    const std::string got = VoiceProblem(c.err, c.program, c.dictating);
    EXPECT_NE(got.find(c.has), std::string::npos) << got;
    EXPECT_EQ(got.find("procutil"), std::string::npos) << got;
  }
  // A canceled dictation yields an empty message, so nothing is shown.
  EXPECT_EQ(VoiceProblem(Error("speech: dictation canceled", base::kCanceled), "sh", true), "");
}

// The fake speaker writes what it is fed to a file and then sleeps, so speech stays active until
// the app stops it.
TEST_F(VoiceWireTest, TheNewestAnswerIsReadAloudUntilStopped) {
  const std::string seen = (root_ / "spoken.txt").string();
  const std::string speaker = (root_ / "speaker").string();
  // A speech program that keeps reading until it is stopped.
  std::ofstream(speaker) << "#!/bin/sh\ncat > '" << seen << "'\nexec sleep 60\n";
  // Owner permissions make the script executable so the app can start it.
  std::filesystem::permissions(speaker, std::filesystem::perms::owner_all);
  speech::Options o;
  o.speak_program = speaker;
  app_->AgentWire().SetSpeechOptions(o);

  auto& messages = Pane().Messages;
  const auto message = [](std::string id, std::string role, std::string text) {
    ui::agentchat::MessageItem m;
    m.ID = std::move(id);
    m.Role = std::move(role);
    m.Text = std::move(text);
    return m;
  };
  messages.push_back(message("u1", "user", "question"));
  // An assistant answer of only spaces counts as nothing to read.
  messages.push_back(message("a1", "assistant", "   "));
  Hooks().OnVoiceAction("speak_last");
  EXPECT_FALSE(Pane().VoiceSpeaking) << "only blank answers: nothing to read";

  // "a0" goes before the blank "a1". Reading it shows that the newest assistant answer with text
  // is chosen and blank ones are skipped.
  messages.insert(messages.begin() + 1, message("a0", "assistant", "the older answer"));
  Hooks().OnVoiceAction("speak_last");
  EXPECT_TRUE(Pane().VoiceSpeaking);
  // The script writes its file on its own schedule, so the test polls for a non-empty file for up
  // to 30 seconds before comparing its text.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const auto written = [&] {
    std::error_code ec;
    const auto n = std::filesystem::file_size(seen, ec);
    return !ec && n > 0;
  };
  while (!written() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream got(seen);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(got)), {}), "the older answer");

  // The menu's stop entry: the button loses its red look at once and the program ends.
  Pane().voiceMenuOpen = true;
  View();
  Click("voice-stop-speak");
  EXPECT_FALSE(Pane().VoiceSpeaking);
  EXPECT_FALSE(Pane().voiceMenuOpen);
}

}  // namespace
}  // namespace kolu::app
