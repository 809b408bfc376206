// Cost of the UI-thread hand-over: PostUI from a worker plus the frame's
// drain, and a frame whose projection is clean.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "app/app.h"

namespace {

namespace fs = std::filesystem;

// Creates the directory first, then a headless App with the SDK off that keeps its data there. Any
// failure to build it aborts the process, because no case here can run without an App.
std::unique_ptr<kolu::app::App> MakeApp(const fs::path& dir) {
  fs::create_directories(dir);
  kolu::app::Options o;
  o.DataDir = dir.string();
  o.Headless = true;
  o.DisableSDK = true;
  auto app = kolu::app::App::New(o);
  if (!app) std::abort();
  return std::move(*app);
}

// The process id keeps runs that overlap from sharing a directory: name "queue" under pid 4242
// gives kolu-bench-app-queue-4242 inside the system temp directory.
fs::path TempDir(const char* name) {
  return fs::temp_directory_path() / (std::string("kolu-bench-app-") + name + "-" + std::to_string(getpid()));
}

void BM_PostThenDrain(benchmark::State& state) {
  fs::path dir = TempDir("queue");
  auto app = MakeApp(dir);
  int64_t ran = 0;
  for (auto _ : state) {
    // Arg 1 or 64 posts go in per iteration and one DrainUI runs them all, so items processed
    // counts posts, not iterations.
    for (int64_t i = 0; i < state.range(0); ++i) app->PostUI([&ran] { ++ran; });
    app->DrainUI(nullptr);
  }
  benchmark::DoNotOptimize(ran);
  state.SetItemsProcessed(state.iterations() * state.range(0));
  // The App is destroyed before its data directory is removed.
  app.reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_PostThenDrain)->Arg(1)->Arg(64);

void BM_QueueClipboard(benchmark::State& state) {
  fs::path dir = TempDir("clip");
  auto app = MakeApp(dir);
  for (auto _ : state) {
    app->QueueClipboard("line of copied text");
    app->DrainUI(nullptr);
  }
  app.reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_QueueClipboard);

}  // namespace

BENCHMARK_MAIN();
