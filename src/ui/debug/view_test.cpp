// The Run & Debug sidebar drawn headless through the toolkit's automation registry over a real
// manager running a real debugpy session on a small program.
#include "ui/debug/view.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/look_path.h"
#include "base/testing/temp_dir.h"
#include "i18n/i18n.h"
#include "procutil/run.h"
#include "ui/kit/kit_test_fixture.h"

namespace kolu::ui::debug {
namespace {

using namespace std::chrono_literals;
using kit::testing::Down;
using kit::testing::MoveTo;
using kit::testing::Up;
namespace dbg = kolu::debug;

constexpr const char* kSample =
    "def total(items):\n"      // 1
    "    s = 0\n"              // 2
    "    for x in items:\n"    // 3
    "        s += x\n"         // 4
    "    return s\n"           // 5
    "\n"                       // 6
    "print('view sample')\n"   // 7
    "values = [4, 5]\n"        // 8
    "print(total(values))\n";  // 9
// With values [4, 5] the loop body runs twice, so a breakpoint here stops the program twice, and
// the test can continue once and still find it paused.
constexpr int64_t kLoopLine = 4;

// Debugpy counts as present only if /usr/bin/python3 exits with 0 on "import debugpy"; the
// 30-second limit keeps a hung interpreter from stalling the suite.
bool ImportsDebugpy() {
  procutil::Options o;
  o.Path = "/usr/bin/python3";
  o.Args = {"-c", "import debugpy"};
  o.Timeout = 30s;
  return procutil::Run({}, o).result.ExitCode == 0;
}

class RunDebugSidebarTest : public kit::testing::KitTest {
 protected:
  // Sets up a tall, narrow window, English texts and a workspace holding the sample and a launch
  // file with two configurations, Py at index 0 (a python debug launch) and Echo at index 1 (a
  // shell command), which is the order the picker rows use.
  void SetUp() override {
    KitTest::SetUp();
    size_ = {360, 900};
    i18n::SetLocale("en");
    dir_.Write("sample.py", kSample);
    dir_.Write(".kolu/launch.json",
               R"({"version":"0.2.0","configurations":[{"name":"Py","type":"python","request":"launch","mode":"debug",
                   "program":"${workspaceFolder}/sample.py","cwd":"${workspaceFolder}"},
                   {"name":"Echo","type":"shell","request":"launch","program":"echo","args":["hi"]}]})");
    m_ = dbg::Manager::NewManager(dir_.Path());
    // debugpy comes with the system's Python, which may not be the first python3 on PATH.
    m_->SetAdapters({[](std::string_view name) -> Result<std::string> {
      // python3 resolves to the fixed system path, and every other adapter name goes to the PATH
      // search.
      if (name == "python3") return std::string("/usr/bin/python3");
      return base::LookPath(name);
    }});
  }
  // Stops any session and waits up to 10 s until none is paused, so the adapter is not left at a
  // stop when the manager is destroyed.
  void TearDown() override {
    if (m_) {
      m_->Stop();
      m_->WaitUntil([](const dbg::DebugSnapshot& s) { return !s.Session || s.Session->State != "paused"; }, 10s);
    }
    m_.reset();
  }
  // Draws one sidebar frame with the given input; the automation entries then describe that frame.
  void Draw(std::vector<kit::InputEvent> events = {}) {
    Frame([&] { RenderRunDebugSidebar(ui_.get(), m_.get(), &state_, cb_); }, std::move(events));
  }
  // The press and release happen in one frame, and the effect of the click usually shows only on
  // the next Draw, which is why the tests draw again after clicking.
  void Click(std::string_view key) {
    ASSERT_TRUE(Has(key)) << key;
    kit::Vec2 c = CenterOf(key);
    Draw({MoveTo(c.x, c.y), Down(c.x, c.y), Up(c.x, c.y)});
  }
  // A missing key fails the test and counts as disabled.
  bool Enabled(std::string_view key) {
    const kit::AutomationEntry* e = ui_->FindAutomation(key);
    EXPECT_NE(e, nullptr) << key;
    return e != nullptr && e->enabled;
  }
  std::string Label(std::string_view key) {
    const kit::AutomationEntry* e = ui_->FindAutomation(key);
    return e != nullptr ? e->label : std::string();
  }
  // Row keys carry an index, id or name, so rows are matched by key prefix together with a
  // substring of the label.
  bool AnyLabel(std::string_view prefix, std::string_view needle) {
    for (const auto& e : ui_->Automation())
      if (e.key.starts_with(prefix) && e.label.find(needle) != std::string::npos) return true;
    return false;
  }
  // The toolbar buttons that may be pressed, in toolbar order.
  std::string EnabledControls() {
    // A paused session gives "continue stepover stepinto stepout restart stop", a running one
    // "pause restart stop", and no session gives an empty string.
    std::string out;
    for (const char* k : {"pause", "continue", "stepover", "stepinto", "stepout", "restart", "stop"})
      if (Enabled(std::string("rundebug-") + k)) out += std::string(out.empty() ? "" : " ") + k;
    return out;
  }
  // Waits up to 60 s for a paused session whose top frame is at the given line; the long limit
  // covers the adapter's start-up.
  bool PausedAt(int64_t line) {
    return m_->WaitUntil(
        [&](const dbg::DebugSnapshot& s) {
          return s.Session && s.Session->State == "paused" && !s.Stack.empty() && s.Stack.front().Line == line;
        },
        60s);
  }

  testutil::TempDir dir_{"kolu-rundebug-view"};
  std::unique_ptr<dbg::Manager> m_;
  SidebarState state_;
  Callbacks cb_;
};

TEST_F(RunDebugSidebarTest, IdleSidebarOffersOnlyTheRunAndListsTheConfigurations) {
  Draw();
  Draw();
  EXPECT_EQ(EnabledControls(), "");
  EXPECT_TRUE(Enabled("rundebug-run"));
  // A label still starting with "runDebug." is a text key that was never resolved, meaning it has
  // no English text.
  for (const auto& e : ui_->Automation()) EXPECT_FALSE(e.label.starts_with("runDebug.")) << e.key << " has no text";
  EXPECT_EQ(Label("rundebug-picker"), "Py");
  EXPECT_TRUE(Has("body:callstack"));
  // Opening the picker shows one row per configuration; row config:1 is Echo, and choosing it
  // changes both the manager's selection and the picker's label.
  Click("rundebug-picker");
  Draw();
  ASSERT_TRUE(Has("config:1"));
  Click("config:1");
  Draw();
  EXPECT_EQ(m_->SelectedName(), "Echo");
  EXPECT_EQ(Label("rundebug-picker"), "Echo");
}

TEST_F(RunDebugSidebarTest, ButtonsFollowTheSessionFromTheFrameAfterEachAdapterEvent) {
  if (!ImportsDebugpy()) GTEST_SKIP() << "debugpy is not installed for /usr/bin/python3";
  // The breakpoint is set before the run, so the session starts with it.
  m_->ToggleBreakpoint(dir_.Join("sample.py"), kLoopLine);
  std::string started;
  cb_.OnRun = [&](const dbg::LaunchConfig& c) { started = c.Name; };
  Draw();
  Click("rundebug-run");
  EXPECT_EQ(started, "Py");
  ASSERT_TRUE(PausedAt(kLoopLine));
  // The first frame after the stop already draws the paused session.
  Draw();
  EXPECT_EQ(EnabledControls(), "continue stepover stepinto stepout restart stop");
  EXPECT_TRUE(AnyLabel("frame:0", "total (sample.py:4)")) << Label("frame:0");
  EXPECT_TRUE(AnyLabel("frame:1", "sample.py:9"));
  Draw();  // the variables arrive with the stop
  EXPECT_TRUE(AnyLabel("var", "items")) << "no variable items";

  // Continue: running at once, paused again in the next pass of the loop.
  Click("rundebug-continue");
  Draw();
  const std::string after_continue = EnabledControls();
  // By the time this frame draws, the session may be running or may already be paused on the
  // loop's second pass, so both sets of enabled buttons are accepted.
  EXPECT_TRUE(after_continue == "pause restart stop" || after_continue.starts_with("continue")) << after_continue;
  ASSERT_TRUE(PausedAt(kLoopLine));
  Draw();
  EXPECT_EQ(EnabledControls(), "continue stepover stepinto stepout restart stop");

  // A click on a frame selects it and opens its location.
  std::string opened;
  cb_.OnOpenLocation = [&](const std::string& file, int64_t line) { opened = file + ":" + std::to_string(line); };
  Click("frame:1");
  Draw();
  EXPECT_EQ(opened, dir_.Join("sample.py") + ":9");

  // The program's output reaches the console once it runs to its end.
  m_->RemoveBreakpoint(m_->Breakpoints().front().ID);
  ASSERT_TRUE(m_->WaitUntil([](const dbg::DebugSnapshot& s) { return s.Breakpoints.empty(); }, 5s));
  Click("rundebug-continue");
  ASSERT_TRUE(m_->WaitUntil(
      [&](const dbg::DebugSnapshot& s) {
        if (s.Session && s.Session->State == "paused") m_->Continue();  // the removal raced the continue
        for (const auto& l : s.Console)
          if (l.Text.find("9") != std::string::npos && l.Category == "stdout") return true;
        return false;
      },
      60s));
  Draw();
  EXPECT_TRUE(AnyLabel("con:", "view sample"));
  ASSERT_TRUE(m_->WaitUntil(
      [](const dbg::DebugSnapshot& s) {
        return s.Session && (s.Session->State == "stopped" || s.Session->State == "failed");
      },
      30s));
  Draw();
  // After the session has stopped or failed, restart is the only toolbar button that stays
  // enabled.
  EXPECT_EQ(EnabledControls(), "restart");
}

TEST_F(RunDebugSidebarTest, WatchesAreAddedWithEnterOrTheButtonAndRemoved) {
  Draw();
  Click("rundebug-watch-draft");
  // The draft field has focus from the click, so the typed text goes into state_.WatchDraft, and
  // Enter then turns the draft into a watch and clears it.
  Draw({kit::testing::TextIn("2 * 3")});
  Draw({kit::testing::KeyDown(kit::Key::kEnter)});
  Draw();
  EXPECT_TRUE(state_.WatchDraft.empty());
  EXPECT_TRUE(Has("watch:2 * 3"));
  state_.WatchDraft = "1 + 1";
  Click("rundebug-add-watch");
  Draw();
  EXPECT_TRUE(state_.WatchDraft.empty());
  ASSERT_TRUE(Has("watch:1 + 1"));
  // Watch rows are keyed by their expression, "watch:<expr>", and so are their remove buttons,
  // "unwatch:<expr>".
  Click("unwatch:1 + 1");
  Draw();
  EXPECT_FALSE(Has("watch:1 + 1"));
}

// An existing launch file is replaced only after the question is answered.
TEST_F(RunDebugSidebarTest, GenerateAsksBeforeReplacingTheLaunchFile) {
  // A go.mod gives the generator a project to describe, while the existing launch.json makes it
  // ask before replacing that file.
  dir_.Write("go.mod", "module sample\n\ngo 1.19\n");
  std::string generated = "unset", error = "unset";
  cb_.OnGenerate = [&](const std::string& text, const std::string& err) {
    generated = text;
    error = err;
  };
  Draw();
  Click("rundebug-generate");
  Draw();
  EXPECT_EQ(generated, "unset");  // nothing yet: the dialog asks
  EXPECT_TRUE(m_->ConfirmLaunch());
  ASSERT_TRUE(Has("rundebug-overwrite-cancel"));
  Click("rundebug-overwrite-cancel");
  Draw();
  EXPECT_FALSE(Has("rundebug-overwrite-cancel"));
  EXPECT_EQ(generated, "unset");
  // Cancelling leaves the loaded configurations in place.
  EXPECT_NE(m_->Configs().front().Name, "");
  Click("rundebug-generate");
  Draw();
  Click("rundebug-overwrite-ok");
  Draw();
  // Confirming hands OnGenerate the new launch text with an empty error and closes the dialog.
  EXPECT_EQ(error, "");
  EXPECT_NE(generated.find("configurations"), std::string::npos) << generated;
  EXPECT_FALSE(Has("rundebug-overwrite-ok"));
}

TEST_F(RunDebugSidebarTest, BreakpointRowsToggleAndRemoveAndTellTheEditor) {
  const std::string file = dir_.Join("sample.py");
  m_->ToggleBreakpoint(file, 2);
  m_->ToggleBreakpoint(file, kLoopLine);
  std::vector<std::vector<int64_t>> told;
  cb_.OnBreakpointsChanged = [&](const std::string& f, const std::vector<int64_t>& lines) {
    EXPECT_EQ(f, file);
    told.push_back(lines);
  };
  Draw();
  Draw();
  const auto bps = m_->Breakpoints();
  ASSERT_EQ(bps.size(), 2u);
  Click("bpen:" + bps[0].ID);
  Click("bpx:" + bps[1].ID);
  Draw();
  EXPECT_EQ(told, (std::vector<std::vector<int64_t>>{{kLoopLine}, {}}));
  ASSERT_EQ(m_->Breakpoints().size(), 1u);
  EXPECT_FALSE(m_->Breakpoints()[0].Enabled);
}

TEST_F(RunDebugSidebarTest, SectionsCollapse) {
  Draw();
  ASSERT_TRUE(Has("body:breakpoints"));
  // A click on the header hides the section's body and clears its flag in the caller's
  // SidebarState.
  Click("section:breakpoints");
  Draw();
  EXPECT_FALSE(Has("body:breakpoints"));
  EXPECT_FALSE(state_.BreakpointsOpen);
}

}  // namespace
}  // namespace kolu::ui::debug
