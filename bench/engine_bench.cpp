// The agent turn engine without the model: a provider in the process hands
// out scripted replies at once (or paced by a simulated clock), so what is
// measured is the engine's own work, the store's and the tool runner's.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "agentchat/engine/orchestrator.h"
#include "agentchat/store/clock.h"
#include "agentchat/store/store.h"
#include "agentchat/tools/runner.h"
#include "atomicfile/atomicfile.h"
#include "base/testing/temp_dir.h"

namespace {

using namespace kolu::agentchat;
using namespace kolu::agentchat::engine;
using namespace std::chrono_literals;
using providers::ChatRequest;
using providers::DeltaFn;
using providers::StreamDelta;

// Replies without a model: `tool_calls` read calls on the first call of a
// turn, then an answer of `deltas` pieces. Between pieces it may run a hook
// (advancing a simulated clock, or waiting to hold a byte rate).
class ScriptedProvider : public providers::StreamProvider {
 public:
  int tool_calls = 0;
  int deltas = 20;
  std::string piece = std::string(40, 'x');
  std::function<void()> between;

  kolu::Status Stream(std::stop_token, ChatRequest request, const DeltaFn& on_delta) override {
    const bool after_tools = !request.Messages.empty() && request.Messages.back().Role == "tool";
    if (tool_calls > 0 && !after_tools) {
      StreamDelta d;
      for (int i = 0; i < tool_calls; ++i) {
        providers::ToolCall c;
        c.Index = i;
        c.ID = "c" + std::to_string(i);
        c.Name = "read_file";
        c.Args = R"({"path":"small.txt"})";
        d.ToolCalls.push_back(c);
      }
      on_delta(std::move(d));
      return {};
    }
    for (int i = 0; i < deltas; ++i) {
      if (between) between();
      StreamDelta d;
      d.Text = piece;
      on_delta(std::move(d));
    }
    return {};
  }
};

struct Setup {
  kolu::testutil::TempDir data{"kolu-engine-bench"}, ws{"kolu-engine-bench"};
  std::unique_ptr<Store> store;
  std::string conv;
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  std::shared_ptr<Runner> runner;

  explicit Setup(StoreOptions options = {}) {
    store = std::move(*Store::OpenStore(data.Path(), std::move(options)));
    conv = store->Create("ws", "agent")->ID;
    std::ofstream(ws.Path() + "/small.txt") << "hello\n";
    runner = std::shared_ptr<Runner>(NewRunner(ws.Path(), "agent"));
  }
  std::unique_ptr<Orchestrator> Make() {
    auto o = std::make_unique<Orchestrator>();
    o->Store = store.get();
    o->Provider = provider;
    o->Runner = runner;
    o->Workspace = ws.Path();
    o->PreKeepLintEnabled = false;
    o->Facts.emplace();
    o->Playbooks.emplace();
    o->Rules.emplace();
    return o;
  }
  void Turn() {
    auto o = Make();
    TurnRequest r;
    r.Prompt = "question";
    r.Mode = "agent";
    if (!o->RunTurn({}, conv, r)) std::abort();
    // Keep the transcript from growing without bound across iterations.
    if (store->Get(conv)->Messages.size() > 40) (void)store->TruncateFrom(conv, store->Get(conv)->Messages[0].ID);
  }
};

// One turn with a 20-piece answer: intake, one model call, the gates,
// completion, snapshots (no listener), store writes.
void BM_TurnOverhead(benchmark::State& state) {
  Setup s;
  for (auto _ : state) s.Turn();
}
BENCHMARK(BM_TurnOverhead)->Unit(benchmark::kMicrosecond);

// The same turn with N read_file calls (one parallel batch) before the
// answer; the per-call figure is (this - BM_TurnOverhead) / N.
void BM_TurnWithReadCalls(benchmark::State& state) {
  Setup s;
  s.provider->tool_calls = static_cast<int>(state.range(0));
  for (auto _ : state) s.Turn();
  state.counters["calls"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_TurnWithReadCalls)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond);

// A 5-minute answer (50 pieces a second, 40 bytes each: 600 KB) into a
// conversation of 500 messages, on a simulated clock: the number and size
// of the store's file writes.
void BM_LongStreamStoreWrites(benchmark::State& state) {
  auto clock = std::make_shared<ManualClock>(kolu::base::Now());
  auto written = std::make_shared<std::atomic<int64_t>>(0);
  auto writes = std::make_shared<std::atomic<int64_t>>(0);
  StoreOptions options{
      clock,
      [written, writes](std::string_view path, std::string_view data, uint32_t perm) {
        *written += static_cast<int64_t>(data.size());
        ++*writes;
        return kolu::atomicfile::WriteFile(path, data, perm);
      },
      [written, writes, append = DefaultAppendFile()](std::string_view path, int64_t expected, std::string_view data) {
        *written += static_cast<int64_t>(data.size());
        ++*writes;
        return append(path, expected, data);
      }};
  Setup s(options);
  for (int i = 0; i < 500; ++i)
    (void)s.store->AppendMessage(s.conv, i % 2 ? "assistant" : "user", std::string(1000, 'h'), "complete");
  s.provider->deltas = 5 * 60 * 50;
  s.provider->between = [&] { clock->Advance(20ms); };
  int64_t turns = 0;
  *written = 0;
  *writes = 0;
  for (auto _ : state) {
    auto o = s.Make();
    o->MonoNow = [&] { return clock->MonoNow(); };
    TurnRequest r;
    r.Prompt = "a long one";
    r.Mode = "agent";
    if (!o->RunTurn({}, s.conv, r)) std::abort();
    ++turns;
  }
  state.counters["writes_per_answer"] = static_cast<double>(writes->load()) / static_cast<double>(turns);
  state.counters["MB_written_per_answer"] = static_cast<double>(written->load()) / 1e6 / static_cast<double>(turns);
  state.counters["answer_MB"] = static_cast<double>(s.provider->deltas) * 40 / 1e6;
}
BENCHMARK(BM_LongStreamStoreWrites)->Iterations(1)->Unit(benchmark::kMillisecond);

// An answer streams at 1 MB/s (4 KiB pieces every 4 ms, 3 s) while a UI
// thread draws at 60 frames a second, each frame taking the newest snapshot
// from the mailbox and reading its text. Reports the slowest frame read.
void BM_UIFrameWhileStreaming(benchmark::State& state) {
  Setup s;
  s.provider->piece = std::string(4096, 'y');
  s.provider->deltas = 750;
  auto next = std::make_shared<std::chrono::steady_clock::time_point>();
  s.provider->between = [next] {
    std::this_thread::sleep_until(*next);
    *next += 4ms;
  };
  double worst_us = 0;
  int64_t frames = 0, streamed_frames = 0;
  for (auto _ : state) {
    SnapshotMailbox box;
    std::atomic<bool> done{false};
    std::jthread ui([&] {
      auto frame = std::chrono::steady_clock::now();
      while (!done.load()) {
        const auto t0 = std::chrono::steady_clock::now();
        auto snap = box.LatestStreaming();
        size_t seen = 0;
        if (snap) {
          seen = snap->StreamingText.size();
          ++streamed_frames;
        }
        benchmark::DoNotOptimize(seen);
        const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        worst_us = std::max(worst_us, us);
        ++frames;
        frame += 16ms;
        std::this_thread::sleep_until(frame);
      }
    });
    auto o = s.Make();
    o->OnUpdate = [&](const TurnSnapshot& snap) { box.Post(snap); };
    *next = std::chrono::steady_clock::now();
    TurnRequest r;
    r.Prompt = "stream fast";
    r.Mode = "agent";
    if (!o->RunTurn({}, s.conv, r)) std::abort();
    done = true;
  }
  state.counters["worst_frame_read_us"] = worst_us;
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["frames_with_stream"] = static_cast<double>(streamed_frames);
}
BENCHMARK(BM_UIFrameWhileStreaming)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
