// Output throughput of a terminal session (pseudo-terminal + emulator +
// session callbacks) beside the raw pseudo-terminal alone, on the same bytes:
// `cat` of a file of mixed text and escape sequences (100 MB by default;
// KOLU_BENCH_MB sets another size). BM_SessionWithFrames also copies the
// grid 60 times a second, as a view drawing the terminal does, and
// BM_GridCopy times one such copy of a full 200x60 screen of coloured text.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <unistd.h>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "eventbus/eventbus.h"
#include "platform/pty/pty.h"
#include "terminal/emulator.h"
#include "terminal/grid.h"
#include "terminal/manager.h"
#include "terminal_corpus.h"

namespace {

using kolu::bench::Corpus;
using kolu::bench::TheCorpus;

void BM_RawPty(benchmark::State& state) { kolu::bench::RawPtyLoop(state); }

// One session run of the corpus; with frames, a view thread copies the grid
// at 60 frames a second meanwhile.
void RunSession(benchmark::State& state, bool frames) {
  Corpus& corpus = TheCorpus();
  kolu::eventbus::Bus bus;
  auto manager = kolu::terminal::NewManager(&bus);
  int64_t copies = 0;
  for (auto _ : state) {
    kolu::terminal::SpawnRequest req;
    req.SurfaceID = "bench";
    req.Command = {"cat", corpus.Path()};
    req.Cols = 120;
    req.Rows = 40;
    auto s = manager->Spawn(req);
    if (!s) {
      state.SkipWithError(s.error().Message().c_str());
      return;
    }
    std::jthread view;
    if (frames) {
      view = std::jthread([&, widget = (*s)->Term()](std::stop_token stop) {
        kolu::terminal::GridSnapshot grid;
        std::mutex mu;
        std::condition_variable_any cv;
        auto next = std::chrono::steady_clock::now();
        while (!stop.stop_requested()) {
          if (widget->ReadGrid(grid)) ++copies;
          next += std::chrono::microseconds(16667);
          std::unique_lock l(mu);
          cv.wait_until(l, stop, next, [] { return false; });
        }
      });
    }
    auto code = (*s)->WaitExit(std::stop_token{});
    if (!code) {
      state.SkipWithError(code.error().Message().c_str());
      return;
    }
    state.PauseTiming();
    view = {};
    (void)manager->Close("bench");
    state.ResumeTiming();
  }
  if (frames) state.counters["grid_copies"] = static_cast<double>(copies);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus.size()));
}

void BM_Session(benchmark::State& state) { RunSession(state, false); }
void BM_SessionWithFrames(benchmark::State& state) { RunSession(state, true); }

// The parser alone: the corpus's pieces through an emulator in 64 KiB writes.
void BM_Parse(benchmark::State& state) {
  Corpus& corpus = TheCorpus();
  std::ifstream in(corpus.Path(), std::ios::binary);
  std::string chunk(64 * 1024, '\0');
  in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  kolu::terminal::Emulator emu(120, 40);
  kolu::terminal::EmulatorEvents events;
  std::string replies;
  for (auto _ : state) {
    events = {};
    emu.Write(chunk, &events, &replies);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
}

void BM_GridCopy(benchmark::State& state) {
  kolu::terminal::Emulator emu(200, 60);
  std::string screen;
  for (int row = 0; row < 60; ++row) {
    for (int col = 0; col < 200; col += 10) {
      screen += fmt::format("\x1b[38;5;{}m\x1b[48;2;{};{};{}mcoloured  ", (row * 7 + col) % 256, row * 4, col, 90);
    }
    if (row < 59) screen += "\r\n";
  }
  emu.Write(screen, nullptr, nullptr);
  kolu::terminal::GridSnapshot grid;
  for (auto _ : state) {
    emu.FillGrid(grid, 0);
    benchmark::DoNotOptimize(grid.cells.data());
  }
}

BENCHMARK(BM_RawPty)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Session)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SessionWithFrames)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Parse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GridCopy)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
