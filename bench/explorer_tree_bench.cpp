// The explorer over a 100,000-file repository: loading the first level, loading and drawing it
// with one folder of 1,000 files expanded, the filter walk over the whole tree, and the CPU the
// directory watcher spends while 10,000 files change.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <imgui.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "explorer/state.h"
#include "explorer/strings.h"
#include "explorer/tree.h"
#include "explorer/watcher.h"
#include "ui/explorer/view.h"
#include "ui/kit/fonts.h"
#include "ui/kit/ui.h"

namespace fs = std::filesystem;
namespace kit = kolu::ui::kit;
namespace ex = kolu::explorer;

namespace {

// The two shapes of the tree: 100 × 1,000 = 100,000 files. WriteBurst uses the same constants to
// rebuild file names, so changing either one changes which files a burst rewrites.
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;

// 100 folders of 1,000 files each, made once per process.
const std::string& Tree() {
  // A function-local static, so the tree is built at most once per process, on first use. The
  // process id in the folder name keeps concurrent runs apart, and remove_all clears anything left
  // under a reused id.
  static const std::string kRoot = [] {
    fs::path r = fs::temp_directory_path() / ("kolu-explorer-bench-" + std::to_string(getpid()));
    fs::remove_all(r);
    for (int d = 0; d < kFolders; ++d) {
      fs::path dir = r / ("pkg" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        // Numbers run across the whole tree, so every name is unique: folder 3, file 7 gives
        // pkg3/file_3007.go. Files are created empty, and a failed open is skipped without error.
        int fd = ::open((dir / ("file_" + std::to_string(d * kFilesPerFolder + f) + ".go")).c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) ::close(fd);
      }
    }
    // The ignore file gives the loaders an ignore list to read, but its *.tmp pattern matches none
    // of the generated .go files.
    std::ofstream(r / ".koluignore") << "*.tmp\n";
    // An atexit handler takes no captures, so the path is rebuilt from getpid, which is the same
    // for the whole process.
    std::atexit(
        [] { fs::remove_all(fs::temp_directory_path() / ("kolu-explorer-bench-" + std::to_string(getpid()))); });
    return r.string();
  }();
  return kRoot;
}

// RUSAGE_SELF sums user and system time over all threads of the process, so any CPU used by
// watcher threads is counted too.
double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void BM_FirstLevel(benchmark::State& state) {
  const std::string& root = Tree();
  for (auto _ : state) {
    ex::LoadOptions o;
    o.WorkspaceRoot = root;
    auto nodes = ex::BuildTree(root, {}, o);
    benchmark::DoNotOptimize(nodes);
  }
}
BENCHMARK(BM_FirstLevel)->Unit(benchmark::kMillisecond);

void BM_ExpandedFolder(benchmark::State& state) {
  const std::string& root = Tree();
  // The key is the absolute folder path, root + "/pkg0", which is the same string that ToggleDir
  // gets further down.
  std::map<std::string, bool> expanded{{root + "/pkg0", true}};
  size_t rows = 0;
  for (auto _ : state) {
    ex::LoadOptions o;
    o.WorkspaceRoot = root;
    auto nodes = ex::BuildTree(root, expanded, o);
    // Top-level rows plus the first node's children; with no nodes the count is 0.
    rows = nodes ? nodes->size() + nodes->front().Children.size() : 0;
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ExpandedFolder)->Unit(benchmark::kMillisecond);

void BM_FilterWalk(benchmark::State& state) {
  const std::string& root = Tree();
  size_t hits = 0;
  for (auto _ : state) {
    ex::LoadOptions o;
    o.WorkspaceRoot = root;
    // The highest file number is 99 × 1000 + 999 = 99999, so this query names a single file in the
    // last folder.
    auto [nodes, err] = ex::CollectMatches(root, "file_99999", 400, o);
    hits = nodes.size();
  }
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_FilterWalk)->Unit(benchmark::kMillisecond);

// One frame of the explorer panel with pkg0 (1,000 rows) expanded.
void BM_DrawExpandedTree(benchmark::State& state) {
  const std::string& root = Tree();
  ex::RegisterTexts();
  // The font system is built on the atlas of this context's IO, so the context has to exist first.
  ImGui::CreateContext();
  auto fonts = kit::FontSystem::New(ImGui::GetIO().Fonts);
  if (!fonts) {
    state.SkipWithError(fonts.error().Message().c_str());
    return;
  }
  kit::Ui ui(fonts->get());
  ImGui::GetIO().DisplaySize = ImVec2(1440, 900);
  ImGui::GetIO().DeltaTime = 1.0f / 60;
  ex::State s;  // loads inside the frame: the first frames fill the tree
  s.Root = root;
  kolu::ui::explorer::ViewState v;
  auto frame = [&] {
    (*fonts)->PrepareFrame();
    ImGui::NewFrame();
    kit::FrameInput in;
    in.display_size = {368, 900};
    ui.BeginFrame(in);
    kolu::ui::explorer::ExplorerView(&ui, &s, &v);
    ui.EndFrame();
    ImGui::Render();
  };
  // The first frame loads the root level, then pkg0 is expanded, and three more untimed frames let
  // its load finish. Only then do the timed frames draw the expanded tree.
  frame();
  s.ToggleDir(root + "/pkg0");
  for (int i = 0; i < 3; ++i) frame();
  for (auto _ : state) frame();
  state.counters["elements"] = static_cast<double>(ui.ElementCount());
  // 16.7 ms is one frame at 60 Hz, reported next to the time as the target.
  state.counters["budget_ms"] = 16.7;
  ImGui::DestroyContext();
}
BENCHMARK(BM_DrawExpandedTree)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// 10,000 files rewritten across the tree while the watcher runs, against the same writes with
// no watcher: the difference is the watcher's CPU.
void WriteBurst(const std::string& root, int round) {
  // i % 100 picks the folder and i / 100 picks the file within it. For example, i = 205 gives
  // pkg5/file_5002.go. So each burst rewrites the first 100 files of every folder.
  for (int i = 0; i < 10000; ++i) {
    int d = i % kFolders;
    std::string p =
        root + "/pkg" + std::to_string(d) + "/file_" + std::to_string(d * kFilesPerFolder + i / kFolders) + ".go";
    int fd = ::open(p.c_str(), O_WRONLY | O_TRUNC);
    if (fd >= 0) {
      std::string body = std::to_string(round);
      (void)::write(fd, body.data(), body.size());
      ::close(fd);
    }
  }
}

void BM_WatcherCPU(benchmark::State& state) {
  const std::string& root = Tree();
  // Arg(0) measures the writes alone and Arg(1) measures them with a running watcher.
  bool watch = state.range(0) != 0;
  std::mutex mu;
  std::condition_variable cv;
  int notes = 0;
  ex::WatcherOptions o;
  // Runs on the watcher's side, so the counter is guarded by mu and waiters are woken.
  o.OnExplorerChange = [&](const std::string&) {
    std::lock_guard lock(mu);
    ++notes;
    cv.notify_all();
  };
  std::unique_ptr<ex::Watcher> w;
  if (watch) {
    w = ex::NewWatcher(root, nullptr, o);
    w->Start();
  }
  int round = 0;
  double cpu = 0;
  for (auto _ : state) {
    // The count is taken before the burst, so the wait below sees only notifications caused by
    // this burst.
    int seen;
    {
      std::lock_guard lock(mu);
      seen = notes;
    }
    double before = CpuSeconds();
    WriteBurst(root, ++round);
    if (watch) {
      std::unique_lock lock(mu);
      // Waits at most 10 s for at least one new notification. On timeout it goes on without an
      // error.
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return notes > seen; });
      // Let the debounce settle so the next burst starts clean.
      cv.wait_for(lock, ex::kWatchDebounce * 2, [] { return false; });
    }
    // The span includes the waits, so CPU the watcher spends handling the burst falls inside it.
    cpu += CpuSeconds() - before;
  }
  if (w) {
    state.counters["polling"] = w->Polling() ? 1 : 0;
    w->Stop();
  }
  // Divided by the fixed 5 iterations, this gives the CPU per 10,000 rewrites.
  state.counters["cpu_ms_per_10k"] = cpu * 1000 / static_cast<double>(state.iterations());
  state.counters["notifications"] = notes;
}
BENCHMARK(BM_WatcherCPU)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
