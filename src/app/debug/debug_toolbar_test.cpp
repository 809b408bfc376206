// The Run & Debug toolbar of the running App, clicked through the automation registry while a
// real debugpy session runs: each button moves the debuggee and the toolbar follows its state.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "app/debug/debug_area.h"
#include "app/testing/app_fixture.h"
#include "debug/manager.h"
#include "debug/state.h"
#include "procutil/run.h"

namespace kolu::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSample =
    "def total(items):\n"       // 1
    "    s = 0\n"               // 2
    "    for x in items:\n"     // 3
    "        s += x\n"          // 4
    "    return s\n"            // 5
    "\n"                        // 6
    "\n"                        // 7
    "values = [1, 2, 3]\n"      // 8
    "result = total(values)\n"  // 9
    "print('result', result)\n";
constexpr int64_t kCallLine = 9;

bool SystemPythonHasDebugpy() {
  procutil::Options o;
  o.Path = "/usr/bin/python3";
  o.Args = {"-c", "import debugpy"};
  o.Timeout = 30s;
  auto r = procutil::Run({}, o);
  return r.status && r.result.ExitCode == 0;
}

class DebugToolbarTest : public testing::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // The adapter runs under the python3 on PATH: the system one carries debugpy.
    const char* path = std::getenv("PATH");
    old_path_ = path != nullptr ? path : "";
    setenv("PATH", ("/usr/bin:" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    if (app_) app_->Close();
    setenv("PATH", old_path_.c_str(), 1);
    AppFixture::TearDown();
  }

  void Click(std::string_view key) {
    View();
    ASSERT_TRUE(Has(key)) << key;
    const ui::kit::Vec2 p = CenterOf(key);
    View({ui::kit::testing::MoveTo(p.x, p.y), ui::kit::testing::Down(p.x, p.y), ui::kit::testing::Up(p.x, p.y)});
    View();
  }
  bool Enabled(std::string_view key) {
    const ui::kit::AutomationEntry* e = ui_->FindAutomation(key);
    return e != nullptr && e->enabled;
  }
  // Frames until the condition holds; the adapter's answers arrive on the manager's tasks.
  bool DrawUntil(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      View();
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  debug::DebugSnapshot Snap() { return manager_->Snapshot(); }
  bool PausedAt(int64_t line) {
    auto s = Snap();
    return s.Session && s.Session->State == debug::kStatePaused && s.Session->StoppedLine == line &&
           Enabled("rundebug-continue");
  }
  std::string SessionID() {
    auto s = Snap();
    return s.Session ? s.Session->ID : std::string();
  }

  std::string old_path_;
  std::shared_ptr<debug::Manager> manager_;
};

TEST_F(DebugToolbarTest, EachButtonDrivesTheRealSession) {
  if (!SystemPythonHasDebugpy()) GTEST_SKIP() << "debugpy is not installed for /usr/bin/python3";
  const fs::path proj = root_ / "proj";
  const std::string sample = (proj / "sample.py").string();
  std::ofstream(sample) << kSample;
  fs::create_directories(proj / ".kolu");
  std::ofstream(proj / ".kolu" / "launch.json")
      << R"({"version":"0.2.0","configurations":[{"name":"Py","type":"python","request":"launch",)"
      << R"("mode":"debug","program":"${workspaceFolder}/sample.py","cwd":"${workspaceFolder}"}]})";
  fs::create_directories(root_ / "data");
  std::ofstream(root_ / "data" / "trusted-workspaces.json")
      << R"({"roots":[")" << fs::canonical(proj).string() << R"("]})";

  app_ = Make();
  ASSERT_TRUE(app_);
  manager_ = app_->DebugWire().Selected();
  ASSERT_TRUE(manager_);
  ASSERT_TRUE(manager_->ToggleBreakpoint(sample, kCallLine));
  Click("rail-runDebug");
  ASSERT_TRUE(DrawUntil([&] { return Has("rundebug-run"); }, 10s)) << "no Run & Debug sidebar";
  EXPECT_FALSE(Enabled("rundebug-continue"));

  Click("rundebug-run");
  ASSERT_TRUE(DrawUntil([&] { return PausedAt(kCallLine); })) << Snap().StatusMessage << Snap().LastError;
  const std::string first = SessionID();

  struct Step {
    const char* button;
    std::vector<int64_t> lands;  // lines the adapter may stop at
  };
  // Into the function, out to its caller (debugpy stops on the call line or the next one), then
  // over the print.
  for (const Step& step : {Step{"rundebug-stepinto", {2}}, Step{"rundebug-stepout", {kCallLine, kCallLine + 1}},
                           Step{"rundebug-stepover", {kCallLine + 1, kCallLine + 2}}}) {
    SCOPED_TRACE(step.button);
    const int64_t before = Snap().Session->StoppedLine;
    Click(step.button);
    ASSERT_TRUE(DrawUntil([&] {
      auto s = Snap();
      if (!s.Session || s.Session->State != debug::kStatePaused || s.Session->StoppedLine == before) return false;
      return std::ranges::find(step.lands, s.Session->StoppedLine) != step.lands.end() && Enabled("rundebug-continue");
    })) << "stopped at "
        << Snap().Session->StoppedLine << " " << Snap().LastError;
  }

  // Restart: a new session of the same configuration, at the breakpoint again.
  Click("rundebug-restart");
  ASSERT_TRUE(DrawUntil([&] { return SessionID() != first && PausedAt(kCallLine); }))
      << Snap().StatusMessage << Snap().LastError;

  // Continue runs the program to its end; the toolbar then offers only a restart.
  Click("rundebug-continue");
  ASSERT_TRUE(DrawUntil([&] {
    auto s = Snap();
    return s.Session && s.Session->State == debug::kStateStopped && !Enabled("rundebug-stop") &&
           !Enabled("rundebug-continue") && Enabled("rundebug-restart");
  })) << Snap().StatusMessage;
  bool printed = false;
  for (const auto& line : Snap().Console) printed = printed || line.Text.find("result 6") != std::string::npos;
  EXPECT_TRUE(printed);

  // Restart after the end runs it again; Stop ends that run at its breakpoint.
  const std::string second = SessionID();
  Click("rundebug-restart");
  ASSERT_TRUE(DrawUntil([&] { return SessionID() != second && PausedAt(kCallLine); }));
  Click("rundebug-stop");
  ASSERT_TRUE(DrawUntil([&] {
    auto s = Snap();
    return s.Session && s.Session->State == debug::kStateStopped && !Enabled("rundebug-stop");
  }));
}

}  // namespace
}  // namespace kolu::app
