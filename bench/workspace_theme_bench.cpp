// Costs paid on every frame or projection: resolving the colours, fetching a
// cached icon and widget theme, copying the workspace list; and the output
// cap's throughput on a chatty child.

#include <benchmark/benchmark.h>

#include "eventbus/eventbus.h"
#include "procutil/output_cap.h"
#include "theme/icons.h"
#include "theme/palette.h"
#include "theme/widget_theme.h"
#include "workspace/manager.h"

namespace {

using namespace kolu;

void BM_ResolveBuiltin(benchmark::State& state) {
  const theme::Palette p = theme::PaletteByName("graphiteBlue");
  for (auto _ : state) benchmark::DoNotOptimize(theme::Resolve(true, p));
}
BENCHMARK(BM_ResolveBuiltin);

void BM_CachedIcon(benchmark::State& state) {
  theme::Icon("terminal", 16);
  for (auto _ : state) benchmark::DoNotOptimize(theme::Icon("terminal", 16));
}
BENCHMARK(BM_CachedIcon);

void BM_CachedWidgetTheme(benchmark::State& state) {
  const theme::Palette p = theme::PaletteByName("brandCyan");
  for (auto _ : state) benchmark::DoNotOptimize(theme::BuildUIThemeWithFontSize(false, 13, p));
}
BENCHMARK(BM_CachedWidgetTheme);

// A sidebar's worth of workspaces, each with a few panes of tabs.
void BM_ListWorkspaces(benchmark::State& state) {
  workspace::Manager m(nullptr);
  for (int i = 0; i < state.range(0); ++i) {
    auto ws = m.Create({});
    for (int k = 0; k < 3; ++k) (void)m.SplitPane(ws->ID, "", "vertical", {});
    for (int k = 0; k < 4; ++k) (void)m.AddSurface(ws->ID, "", {});
  }
  for (auto _ : state) benchmark::DoNotOptimize(m.List());
}
BENCHMARK(BM_ListWorkspaces)->Arg(8)->Arg(32);

void BM_OutputCapHeadAndTail(benchmark::State& state) {
  const std::string chunk(32768, 'x');
  for (auto _ : state) {
    procutil::OutputCap cap(1 << 20, true);
    for (int i = 0; i < 256; ++i) cap.Add(chunk);  // 8 MiB through a 1 MiB cap
    benchmark::DoNotOptimize(cap.Finish());
  }
  state.SetBytesProcessed(state.iterations() * 256 * static_cast<int64_t>(chunk.size()));
}
BENCHMARK(BM_OutputCapHeadAndTail);

}  // namespace

BENCHMARK_MAIN();
