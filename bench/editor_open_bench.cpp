// Opening a large file as an editor document: the time of Manager::Open (the
// task the UI thread hands it to) and the peak memory of a fresh process that
// opens it, each beside `cat FILE > /dev/null` on the same file as the floor.
//
//   bench_editor_open [--file PATH] [--size-mb N]   (default: a 200 MB text file in a temporary folder)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/testing/temp_dir.h"
#include "editor/document.h"

namespace {

namespace fs = std::filesystem;

std::string g_file;
std::string g_self;

void MakeTextFile(const std::string& path, int64_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::string line;
  for (int i = 0; line.size() < 1 << 20; ++i) line += "line " + std::to_string(i) + ": the quick brown fox jumps\n";
  for (int64_t n = 0; n < bytes; n += static_cast<int64_t>(line.size())) {
    out.write(line.data(), static_cast<std::streamsize>(std::min<int64_t>(line.size(), bytes - n)));
  }
}

// Runs argv in a child and answers its peak resident memory in KiB.
long PeakKiB(std::vector<std::string> args, bool to_null) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (to_null) {
      FILE* null = std::freopen("/dev/null", "w", stdout);
      (void)null;
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  return ru.ru_maxrss;
}

void BM_OpenDocument(benchmark::State& state) {
  for (auto _ : state) {
    kolu::editor::Manager m;
    auto doc = m.Open(g_file);
    if (!doc) {
      state.SkipWithError(doc.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(doc->get());
  }
}
BENCHMARK(BM_OpenDocument)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_CatToDevNull(benchmark::State& state) {
  const std::string cmd = "cat '" + g_file + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cat failed");
  }
}
BENCHMARK(BM_CatToDevNull)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_PeakMemory(benchmark::State& state) {
  long open_kib = 0;
  long cat_kib = 0;
  long idle_kib = 0;
  for (auto _ : state) {
    open_kib = PeakKiB({g_self, "--open-once", g_file}, false);
    idle_kib = PeakKiB({g_self, "--idle"}, false);
    cat_kib = PeakKiB({"/bin/cat", g_file}, true);
  }
  state.counters["open_peak_MiB"] = static_cast<double>(open_kib) / 1024;
  state.counters["process_floor_MiB"] = static_cast<double>(idle_kib) / 1024;
  state.counters["cat_peak_MiB"] = static_cast<double>(cat_kib) / 1024;
}
BENCHMARK(BM_PeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  g_self = fs::canonical("/proc/self/exe").string();
  if (argc >= 2 && std::string(argv[1]) == "--idle") return 0;
  if (argc >= 3 && std::string(argv[1]) == "--open-once") {
    kolu::editor::Manager m;
    auto doc = m.Open(argv[2]);
    return doc ? 0 : 1;
  }
  int64_t size_mb = 200;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--file" && i + 1 < argc) {
      g_file = argv[++i];
    } else if (a == "--size-mb" && i + 1 < argc) {
      size_mb = std::atoll(argv[++i]);
    } else {
      rest.push_back(argv[i]);
    }
  }
  std::optional<kolu::testutil::TempDir> made_dir;
  if (g_file.empty()) {
    made_dir.emplace("kolu-editor-bench");
    if (made_dir->Path().empty()) return 1;
    g_file = made_dir->Join("large.log");
    MakeTextFile(g_file, size_mb * 1000 * 1000);
  }
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
