// The workspace sidebar beside the 16.7 ms budget of a 60 Hz frame: 200 workspaces (branches,
// changed files, sessions, a few remote hosts and some needing the user) laid out and painted
// every frame; and the git status the projection reads for 200 repositories, which only ever
// touches the cache on the caller's thread while git runs on the service's own.
#include <benchmark/benchmark.h>
#include <imgui.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "gitstatus/gitstatus.h"
#include "i18n/i18n.h"
#include "procutil/run.h"
#include "ui/kit/fonts.h"
#include "ui/kit/ui.h"
#include "ui/shell/areas.h"
#include "ui/shell/strings.h"
#include "ui/shell/widgets.h"

namespace fs = std::filesystem;
namespace kit = kolu::ui::kit;
namespace shell = kolu::ui::shell;

namespace {

std::vector<kolu::model::Workspace> Workspaces(int n) {
  std::vector<kolu::model::Workspace> out;
  for (int i = 0; i < n; ++i) {
    kolu::model::Workspace w;
    w.ID = "ws-" + std::to_string(i);
    w.Title = "project-" + std::to_string(i);
    w.RootPath = "/home/dev/src/project-" + std::to_string(i);
    w.GitBranch = i % 3 == 0 ? "main" : "feature/change-" + std::to_string(i);
    w.GitDirtyCount = i % 5;
    w.NeedsAttention = i % 17 == 0;
    if (i % 20 == 7) {
      w.HostID = "build-" + std::to_string(i % 3);
      w.HostLabel = w.HostID;
    }
    for (int k = 0; k < i % 4; ++k) {
      kolu::model::ActiveSession s;
      s.ID = "s" + std::to_string(k);
      s.Kind = k == 2 ? "chat" : "cli";
      s.Status = k == 0 && i % 6 == 0 ? "running" : "idle";
      s.Title = "Terminal";
      w.ActiveSessions.push_back(s);
    }
    out.push_back(std::move(w));
  }
  return out;
}

void BM_SidebarFrame200(benchmark::State& state) {
  ImGuiContext* ctx = ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  auto fonts = kit::FontSystem::New(ImGui::GetIO().Fonts);
  if (!fonts) {
    state.SkipWithError(fonts.error().Message().c_str());
    return;
  }
  (*fonts)->SetBakeBudget(std::chrono::hours(1));
  kit::Ui ui(fonts->get());
  shell::RegisterShellTexts();
  kolu::i18n::SetLocale("en");
  auto s = shell::NewState();
  s->Workspaces = Workspaces(200);
  s->ActiveWorkspaceID = "ws-3";
  shell::Callbacks cb;
  kolu::theme::Resolved r = shell::ColorsOf(*s);
  auto frame = [&] {
    (*fonts)->PrepareFrame();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(272, 900);
    io.DeltaTime = 1.0f / 60;
    ImGui::NewFrame();
    kit::FrameInput in;
    in.display_size = {272, 900};
    ui.BeginFrame(in);
    shell::Frame f;
    f.ui = &ui;
    f.width = 1440;
    shell::RenderWorkspaceSidebar(f, *s, cb, r);
    ui.EndFrame();
    ImGui::Render();
  };
  for (int i = 0; i < 3; ++i) frame();  // glyphs baked, rectangles known
  for (auto _ : state) frame();
  state.counters["elements"] = static_cast<double>(ui.ElementCount());
  state.counters["budget_ms"] = 16.7;
  state.counters["goal_ms"] = 2;  // only the rows in view are built
  fonts->reset();
  ImGui::DestroyContext(ctx);
}
BENCHMARK(BM_SidebarFrame200)->Unit(benchmark::kMillisecond);

// What the projection does per frame for 200 repositories: track and read the cache.
void BM_GitStatusReads200(benchmark::State& state) {
  fs::path root = fs::temp_directory_path() / ("kolu-sidebar-bench-" + std::to_string(getpid()));
  fs::remove_all(root);
  std::vector<std::string> roots;
  for (int i = 0; i < 200; ++i) {
    fs::path dir = root / ("repo-" + std::to_string(i));
    fs::create_directories(dir);
    kolu::procutil::Options o;
    o.Path = "git";
    o.Args = {"-C", dir.string(), "init", "-q"};
    (void)kolu::procutil::Run({}, o);
    std::ofstream(dir / "file.txt") << i;
    roots.push_back(dir.string());
  }
  kolu::gitstatus::Options o;
  o.RefreshInterval = std::chrono::milliseconds(0);
  kolu::gitstatus::Service svc(o);
  uint64_t runs_before = svc.QueriesRun();
  for (auto _ : state) {
    for (const auto& r : roots) {
      svc.Track(r);
      benchmark::DoNotOptimize(svc.Get(r));
    }
  }
  // Git ran meanwhile, on the service's thread only: the loop above never waited for it.
  state.counters["git_runs_meanwhile"] = static_cast<double>(svc.QueriesRun() - runs_before);
  state.counters["worker_is_caller"] = svc.WorkerId() == std::this_thread::get_id() ? 1 : 0;
  fs::remove_all(root);
}
BENCHMARK(BM_GitStatusReads200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
