// Frame time of the source-control panel with 20,000 changed files, as a list and as a folder
// tree: the view keeping its state (only the rows in view built) beside the same panel building
// every row. A real ImGui context and font atlas, no renderer, no repository (the record is filled).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <imgui.h>

#include "git/source_control.h"
#include "git/texts.h"
#include "i18n/i18n.h"
#include "ui/kit/fonts.h"
#include "ui/kit/ui.h"
#include "ui/scm/view.h"

namespace kit = kolu::ui::kit;

namespace {

void PanelFrame(benchmark::State& state, bool keep_state, bool tree) {
  kolu::git::RegisterSourceControlTexts();
  kolu::i18n::SetLocale("en");
  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  auto fonts = kit::FontSystem::New(ImGui::GetIO().Fonts);
  if (!fonts) {
    state.SkipWithError(fonts.error().Message().c_str());
    return;
  }
  {
    kit::Ui ui(fonts->get());
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(420, 900);
    io.DeltaTime = 1.0f / 60;
    kolu::git::SourceControl sc;
    sc.DisablePRs = true;
    sc.Tree = tree;
    for (int i = 0; i < 20000; ++i)
      sc.Status.Unstaged.push_back({fmt::format("src/d{}/file{:05}.cpp", i % 200, i), "", "M"});
    kolu::ui::scm::ViewState view;
    auto frame = [&] {
      (*fonts)->PrepareFrame();
      ImGui::NewFrame();
      kit::FrameInput in;
      in.display_size = {420, 900};
      ui.BeginFrame(in);
      kolu::ui::scm::SourceControlView(&ui, &sc, keep_state ? &view : nullptr);
      ui.EndFrame();
      ImGui::Render();
    };
    for (int i = 0; i < 3; ++i) frame();
    state.counters["elements"] = static_cast<double>(ui.ElementCount());
    for (auto _ : state) frame();
  }
  ImGui::DestroyContext();
}

void BM_Panel20kRows_List(benchmark::State& s) { PanelFrame(s, true, false); }
void BM_Panel20kRows_Tree(benchmark::State& s) { PanelFrame(s, true, true); }
void BM_Panel20kRows_EveryRowBuilt(benchmark::State& s) { PanelFrame(s, false, false); }
BENCHMARK(BM_Panel20kRows_List)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Panel20kRows_Tree)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Panel20kRows_EveryRowBuilt)->Unit(benchmark::kMillisecond)->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
