// Frame time of the workbench shell beside the 16.7 ms budget of a 60 Hz frame: Render over a
// state projected from a real App holding 20 workspaces (each split in two panes), and the App's
// whole root view with the projection run every frame.
#include <benchmark/benchmark.h>
#include <imgui.h>
#include <unistd.h>

#include <filesystem>

#include "app/app.h"
#include "app/core/window_host.h"
#include "ui/kit/fonts.h"
#include "ui/kit/ui.h"
#include "ui/shell/state.h"
#include "ui/shell/workbench.h"
#include "workspace/manager.h"

namespace fs = std::filesystem;
namespace kit = kolu::ui::kit;
namespace shell = kolu::ui::shell;

namespace {

// Frame context handed to App::View. It hands out the kit Ui, drops clipboard writes and reports a
// logical width of 1440, the same width Make gives the ImGui display and BM_RenderProjectedState
// gives the shell frame.
class KitFrame : public kolu::app::FrameContext {
 public:
  explicit KitFrame(kit::Ui* ui) : ui_(ui) {}
  void SetClipboardText(const std::string&) override {}
  kit::Ui* ViewUi() override { return ui_; }
  float LogicalWidth() const override { return 1440; }

 private:
  // Not owned; it points at the Fixture's Ui. Each benchmark declares its KitFrame after its
  // Fixture, so the context is destroyed first.
  kit::Ui* ui_;
};

// Owns the temporary tree, the App, the fonts and the Ui. Make must return true before Frame or
// Report is used, and the destructor tears them down in a fixed order.
struct Fixture {
  fs::path root;
  std::unique_ptr<kolu::app::App> app;
  std::unique_ptr<kit::FontSystem> fonts;
  std::unique_ptr<kit::Ui> ui;

  bool Make(benchmark::State& state) {
    // The process id keeps concurrent runs apart, and remove_all clears whatever an earlier run
    // with the same id left behind.
    root = fs::temp_directory_path() / ("kolu-shell-bench-" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "data");
    kolu::app::Options o;
    o.DataDir = (root / "data").string();
    o.DisableSDK = true;
    o.Headless = true;
    auto made = kolu::app::App::New(std::move(o));
    if (!made) {
      state.SkipWithError(made.error().Message().c_str());
      return false;
    }
    app = std::move(*made);
    // A folder that OpenFolder rejects is skipped, so the workspaces counter can read fewer than
    // 20.
    for (int i = 0; i < 20; ++i) {
      fs::path dir = root / "src" / ("project-" + std::to_string(i));
      fs::create_directories(dir);
      auto ws = app->Workspaces().OpenFolder(dir.string());
      if (!ws) continue;
      const kolu::model::SplitNode* node = ws->RootSplit.get();
      // Splits the root pane horizontally with a second terminal tab, giving each workspace two
      // panes. A failed split is ignored.
      if (node != nullptr && node->Pane) {
        kolu::model::Surface tab;
        tab.ID = "extra-" + std::to_string(i);
        tab.Kind = "terminal";
        tab.Title = "zsh";
        (void)app->Workspaces().SplitPane(ws->ID, node->Pane->ID, "horizontal", tab);
      }
    }
    // If font creation then fails, this context already exists; the destructor's GetCurrentContext
    // check still destroys it.
    ImGui::CreateContext();
    auto f = kit::FontSystem::New(ImGui::GetIO().Fonts);
    if (!f) {
      state.SkipWithError(f.error().Message().c_str());
      return false;
    }
    fonts = std::move(*f);
    ui = std::make_unique<kit::Ui>(fonts.get());
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1440, 900);
    io.DeltaTime = 1.0f / 60;
    shell::State& s = *app->Shell();
    // Set on the App's own shell state, so both benchmarks draw with the agent chat shown and the
    // files activity selected.
    s.AgentChatVisible = true;
    shell::SelectActivity(s, "files");
    return true;
  }

  // One whole frame. Fonts are prepared before NewFrame, Ui Begin/End bracket the view's drawing,
  // and Render closes the ImGui frame.
  template <class View>
  void Frame(View&& view) {
    fonts->PrepareFrame();
    ImGui::NewFrame();
    kit::FrameInput in;
    in.display_size = {1440, 900};
    ui->BeginFrame(in);
    view();
    ui->EndFrame();
    ImGui::Render();
  }

  // The Ui is released before the fonts it was built on, and the ImGui context before the App. The
  // temporary tree goes last.
  ~Fixture() {
    ui.reset();
    fonts.reset();
    if (ImGui::GetCurrentContext() != nullptr) ImGui::DestroyContext();
    app.reset();
    fs::remove_all(root);
  }
};

// Read after the timed loop, so the element count is that of the last frame drawn.
void Report(benchmark::State& state, Fixture& f) {
  state.counters["workspaces"] = static_cast<double>(f.app->Shell()->Workspaces.size());
  state.counters["elements"] = static_cast<double>(f.ui->ElementCount());
  state.counters["budget_ms"] = 16.7;
}

// Only shell::Render is timed, on state projected once before the loop. Subtracting this time from
// BM_AppViewWithProjectionEveryFrame's gives what the projection and App::View add.
void BM_RenderProjectedState(benchmark::State& state) {
  Fixture f;
  if (!f.Make(state)) return;
  KitFrame ctx(f.ui.get());
  f.Frame([&] { f.app->View(&ctx); });  // one projection fills the state
  // No handlers are wired; the frames are drawn with nothing clicked.
  shell::Callbacks none;
  auto render = [&] {
    shell::Frame frame;
    frame.ui = f.ui.get();
    frame.width = 1440;
    shell::Render(&frame, f.app->Shell(), none);
  };
  for (int i = 0; i < 3; ++i) f.Frame(render);  // glyphs baked, caches warm
  for (auto _ : state) f.Frame(render);
  Report(state, f);
}
// Runs for at least one second of measured time and reports milliseconds per frame.
BENCHMARK(BM_RenderProjectedState)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_AppViewWithProjectionEveryFrame(benchmark::State& state) {
  Fixture f;
  if (!f.Make(state)) return;
  KitFrame ctx(f.ui.get());
  // Warm-up frames, as in BM_RenderProjectedState; here every timed frame projects again too.
  for (int i = 0; i < 3; ++i) f.Frame([&] { f.app->View(&ctx); });
  for (auto _ : state) f.Frame([&] { f.app->View(&ctx); });
  Report(state, f);
}
BENCHMARK(BM_AppViewWithProjectionEveryFrame)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
