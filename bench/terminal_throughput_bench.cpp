// Output throughput of a terminal session (pseudo-terminal + emulator +
// session callbacks) beside the raw pseudo-terminal alone, on the same bytes:
// `cat` of a file of mixed text and escape sequences (100 MB by default;
// KOLU_BENCH_MB sets another size). BM_SessionWithFrames also copies the
// grid 60 times a second, as a view drawing the terminal does, and
// BM_GridCopy times one such copy of a full 200x60 screen of coloured text.
// BM_KeyEcho types keys into a terminal that streams the corpus without
// pause and times each key to the first 60 Hz grid copy showing its echo
// (echo_frames_*: copies after the key up to that one; 1 is the next frame).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <unistd.h>
#include <algorithm>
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

// The parser alone on `seq 1 1000000` as a pty hands it over (LF made CRLF) in
// 4 KiB reads, at 200x60: short lines, every one scrolling the screen.
void BM_ParseSeq(benchmark::State& state) {
  std::string out;
  for (int i = 1; i <= 1000000; ++i) out += fmt::format("{}\r\n", i);
  for (auto _ : state) {
    kolu::terminal::Emulator emu(200, 60);
    for (size_t at = 0; at < out.size(); at += 4096)
      emu.Write(std::string_view(out).substr(at, 4096), nullptr, nullptr);
    benchmark::DoNotOptimize(emu.Version());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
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

// Streams the corpus, whole lines at a time, through a scroll region over all
// but the last row; each key it reads is echoed on that last row between two
// writes, as a shell's line editor echoes behind a build's output.
constexpr const char* kEchoStreamer = R"(
import os, select, sys, tty
data, rows = open(sys.argv[1], 'rb').read(), int(sys.argv[2])
chunks, at = [], 0
while at < len(data):
    end = data.find(b'\r\n', at + 16384)
    end = len(data) if end < 0 else end + 2
    chunks.append(data[at:end])
    at = end
tty.setcbreak(0)
os.write(1, b'\x1b[1;%dr\x1b[%d;1H' % (rows - 1, rows - 1))
i = 0
while True:
    if select.select([0], [], [], 0)[0]:
        keys = os.read(0, 64)
        if b'\x04' in keys:
            break
        os.write(1, b'\x1b7\x1b[%d;1H\x1b[2Kkey %s\x1b8' % (rows, keys[-1:]))
    os.write(1, chunks[i % len(chunks)])
    i += 1
)";

void BM_KeyEcho(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  constexpr int kCols = 200, kRows = 60, kKeys = 40;
  constexpr auto kFrame = std::chrono::microseconds(16667);
  Corpus& corpus = TheCorpus();
  kolu::eventbus::Bus bus;
  auto manager = kolu::terminal::NewManager(&bus);
  std::vector<double> latencies_ms, frames;  // frames: copies after the key up to the one showing it
  std::mutex pace_mu;
  std::condition_variable_any pace;
  manager->OnOutput = [&](const std::string&) { pace.notify_all(); };
  for (auto _ : state) {
    kolu::terminal::SpawnRequest req;
    req.SurfaceID = "echo";
    req.Command = {"python3", "-c", kEchoStreamer, corpus.Path(), std::to_string(kRows)};
    req.Cols = kCols;
    req.Rows = kRows;
    auto s = manager->Spawn(req);
    if (!s) {
      state.SkipWithError(s.error().Message().c_str());
      return;
    }
    auto widget = (*s)->Term();
    std::mutex mu;
    std::condition_variable_any cv;
    char want = 0;  // the key whose echo the view looks for
    Clock::time_point typed, seen;
    int64_t copies = 0, copies_at_key = 0, frames_to_echo = 0;
    // The view: a grid copy a frame, and the last row read as a person would.
    std::jthread view([&](std::stop_token stop) {
      kolu::terminal::GridSnapshot grid;
      auto next = Clock::now();
      while (!stop.stop_requested()) {
        widget->ReadGrid(grid);
        ++copies;
        std::u32string row;
        for (int col = 0; col < 5 && grid.rows == kRows; ++col) row += grid.CharsAt(kRows - 1, col);
        {
          std::lock_guard l(mu);
          if (want != 0 && row.size() == 5 && row.starts_with(U"key ") && row[4] == static_cast<char32_t>(want)) {
            seen = Clock::now();
            frames_to_echo = copies - copies_at_key;
            want = 0;
            cv.notify_all();
          }
        }
        next += kFrame;
        std::unique_lock l(mu);
        cv.wait_until(l, stop, next, [] { return false; });
      }
    });
    {
      // Keys typed before the streamer took the terminal out of line mode would be flushed.
      std::unique_lock l(pace_mu);
      if (!pace.wait_for(l, std::stop_token{}, std::chrono::seconds(30),
                         [&] { return widget->ScreenText().find("plain ascii") != std::string::npos; })) {
        state.SkipWithError("the streamer never started");
        return;
      }
    }
    for (int k = 0; k < kKeys; ++k) {
      {  // keys a person types: a few a second, while the output keeps coming
        std::unique_lock l(pace_mu);
        pace.wait_for(l, std::stop_token{}, std::chrono::milliseconds(120), [] { return false; });
      }
      const char key = static_cast<char>('a' + k % 26);
      {
        std::lock_guard l(mu);
        want = key;
        typed = Clock::now();
        copies_at_key = copies;
      }
      if (auto st = widget->QueueInput(std::string(1, key)); !st) {
        state.SkipWithError(st.error().Message().c_str());
        return;
      }
      std::unique_lock l(mu);
      if (!cv.wait_for(l, std::stop_token{}, std::chrono::seconds(10), [&] { return want == 0; })) {
        fmt::print(stderr, "{}x{} screen when the echo of {:?} never showed:\n{}\n", widget->Cols(), widget->Rows(),
                   key, widget->ScreenText());
        state.SkipWithError("a key's echo never showed");
        return;
      }
      latencies_ms.push_back(std::chrono::duration<double, std::milli>(seen - typed).count());
      frames.push_back(static_cast<double>(frames_to_echo));
    }
    view = {};
    (void)widget->QueueInput("\x04");
    (void)manager->Close("echo");
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  std::sort(frames.begin(), frames.end());
  auto at = [](const std::vector<double>& v, double q) {
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
  };
  state.counters["echo_p50_ms"] = at(latencies_ms, 0.5);
  state.counters["echo_p95_ms"] = at(latencies_ms, 0.95);
  state.counters["echo_max_ms"] = latencies_ms.back();
  // 1: the first frame after the key showed its echo.
  state.counters["echo_frames_p50"] = at(frames, 0.5);
  state.counters["echo_frames_p95"] = at(frames, 0.95);
  state.counters["echo_frames_max"] = frames.back();
}

BENCHMARK(BM_RawPty)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Session)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SessionWithFrames)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Parse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseSeq)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_GridCopy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeyEcho)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
