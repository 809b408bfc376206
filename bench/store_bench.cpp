// Conversation store: opening a full store, and the disk traffic of
// streaming answers under the 750 ms write throttle.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "agentchat/store/clock.h"
#include "agentchat/store/records.h"
#include "agentchat/store/records_json.h"
#include "agentchat/store/store.h"
#include "atomicfile/atomicfile.h"
#include "base/testing/temp_dir.h"
#include "base/timefmt.h"

namespace {

using namespace kolu::agentchat;
using namespace std::chrono_literals;

// 80 conversations, each with a transcript of `messages` messages of about 1 KiB.
void Populate(const std::string& dir, int messages) {
  // Transcripts sit one JSON-lines file per conversation in this folder, and the catalog is
  // written beside it at the end.
  std::filesystem::create_directories(dir + "/agent-chat-transcripts");
  const kolu::base::Time t0 = kolu::base::Now();
  // Sized up front and never grown, so the pointers pushed into order stay valid until the catalog
  // is encoded.
  std::vector<Conversation> convs(80);
  std::vector<const Conversation*> order;
  for (int i = 0; i < 80; ++i) {
    Conversation& c = convs[static_cast<size_t>(i)];
    c.ID = NewID();
    // Four workspaces of 20 conversations each; ws1 holds i = 1, 5, 9 … 77.
    c.WorkspaceID = "ws" + std::to_string(i % 4);
    c.Title = "conversation " + std::to_string(i);
    c.Mode = "agent";
    // Conversation 0 is the newest, and each later one is a second older, down to 79 seconds for
    // conversation 79.
    c.UpdatedAt = t0 - std::chrono::seconds(i);
    c.RunPhase = "idle";
    std::vector<Message> msgs;
    for (int m = 0; m < messages; ++m) {
      Message msg;
      msg.ID = NewID();
      // Messages alternate user (even m) and assistant. Each is 1000 copies of one letter cycling
      // a to z, so Arg(1000) gives about 1 MB of content per transcript and 80 MB in all.
      msg.Role = m % 2 ? "assistant" : "user";
      msg.Content = std::string(1000, static_cast<char>('a' + m % 26));
      msg.State = "complete";
      msg.CreatedAt = t0;
      msgs.push_back(std::move(msg));
    }
    std::ofstream(dir + "/agent-chat-transcripts/" + c.ID + ".jsonl", std::ios::binary) << EncodeTranscript(msgs);
    order.push_back(&c);
  }
  std::ofstream(dir + "/agent-chat-v1.json", std::ios::binary) << EncodeCatalog(order, {});
}

// Each iteration opens the populated store from disk again. A failed open marks the run with the
// store's message.
void BM_OpenStore(benchmark::State& state) {
  kolu::testutil::TempDir dir{"kolu-store-bench"};
  Populate(dir.Path(), static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto store = Store::OpenStore(dir.Path());
    if (!store) state.SkipWithError(store.error().Message().c_str());
    benchmark::DoNotOptimize(store);
  }
}
// 1000 messages in each of the 80 transcripts.
BENCHMARK(BM_OpenStore)->Arg(1000)->Unit(benchmark::kMillisecond);

// Opening and then listing one workspace (20 of the 80 conversations).
void BM_OpenAndListWorkspace(benchmark::State& state) {
  kolu::testutil::TempDir dir{"kolu-store-bench"};
  Populate(dir.Path(), static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto store = Store::OpenStore(dir.Path());
    auto list = (*store)->ListByWorkspace("ws1");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_OpenAndListWorkspace)->Arg(1000)->Unit(benchmark::kMillisecond);

// One answer streams 100 deltas a second (simulated time) into a
// conversation whose transcript already holds `range(0)` messages. Reports
// the bytes put on disk per simulated second of streaming.
void BM_StreamingAnswer(benchmark::State& state) {
  // The counters are shared through shared_ptr, so they outlive this scope for as long as the
  // store holds the two write callbacks.
  kolu::testutil::TempDir dir{"kolu-store-bench"};
  auto clock = std::make_shared<ManualClock>(kolu::base::Now());
  auto written = std::make_shared<std::atomic<int64_t>>(0);
  auto writes = std::make_shared<std::atomic<int64_t>>(0);
  // Whole-file writes and appended lines both count.
  StoreOptions options{
      clock,
      [written, writes](std::string_view path, std::string_view data, uint32_t perm) {
        *written += static_cast<int64_t>(data.size());
        ++*writes;
        // Bytes are counted before the write is attempted, so a failed write still adds to the
        // total.
        return kolu::atomicfile::WriteFile(path, data, perm);
      },
      [written, writes, append = DefaultAppendFile()](std::string_view path, int64_t expected, std::string_view data) {
        *written += static_cast<int64_t>(data.size());
        ++*writes;
        return append(path, expected, data);
      }};
  // Opened on the manual clock, so only Advance moves time for the write throttle.
  auto store = std::move(*Store::OpenStore(dir.Path(), options));
  const std::string id = store->Create("ws", "")->ID;
  // Prefill of 10 or 500 messages of 1000 bytes each. The counters are zeroed after it, so these
  // writes are not reported.
  for (int i = 0; i < state.range(0); ++i) (void)store->AppendMessage(id, "user", std::string(1000, 'h'), "");
  const std::string delta(40, 'x');
  int64_t simulated_ms = 0;
  *written = 0;
  *writes = 0;
  for (auto _ : state) {
    auto answer = store->BeginTurn(id, "stream please");
    // 100 deltas of 40 bytes, 10 ms apart: one simulated second and 4000 bytes of answer. The
    // completed answer is the same 4000 bytes.
    for (int i = 0; i < 100; ++i) {
      clock->Advance(10ms);
      (void)store->AppendRunning(id, *answer, delta, "");
    }
    simulated_ms += 1000;
    (void)store->CompleteTurnOnly(id, std::string(4000, 'x'));
  }
  // For example, 5 iterations give seconds = 5, and 2,000,000 bytes written then read as 400,000
  // bytes per streamed second.
  const double seconds = static_cast<double>(simulated_ms) / 1000.0;
  state.counters["disk_bytes_per_streamed_s"] = static_cast<double>(written->load()) / seconds;
  state.counters["writes_per_streamed_s"] = static_cast<double>(writes->load()) / seconds;
}
BENCHMARK(BM_StreamingAnswer)->Arg(10)->Arg(500)->Unit(benchmark::kMillisecond);

// A 1 MB answer streamed in 100-byte deltas, 10 ms apart (simulated): the
// bytes put on disk while it streams and at its end, and the largest size
// the transcript reaches.
void BM_StreamLongAnswer(benchmark::State& state) {
  // 1,000,000 / 100 = 10,000 deltas at 10 ms each, a 100-second simulated stream.
  constexpr int64_t kAnswerBytes = 1'000'000;
  constexpr size_t kDeltaBytes = 100;
  int64_t written_total = 0, streamed_total = 0, peak_total = 0, end_total = 0;
  for (auto _ : state) {
    // Setting up a fresh store and conversation each iteration stays out of the timing.
    state.PauseTiming();
    kolu::testutil::TempDir dir{"kolu-store-bench"};
    auto clock = std::make_shared<ManualClock>(kolu::base::Now());
    auto written = std::make_shared<std::atomic<int64_t>>(0);
    StoreOptions options{
        clock,
        [written](std::string_view path, std::string_view data, uint32_t perm) {
          *written += static_cast<int64_t>(data.size());
          return kolu::atomicfile::WriteFile(path, data, perm);
        },
        [written, append = DefaultAppendFile()](std::string_view path, int64_t expected, std::string_view data) {
          *written += static_cast<int64_t>(data.size());
          return append(path, expected, data);
        }};
    auto store = std::move(*Store::OpenStore(dir.Path(), options));
    const std::string id = store->Create("ws", "")->ID;
    const std::string path = store->TranscriptPath(id);
    auto answer = store->BeginTurn(id, "write a long answer");
    const std::string delta(kDeltaBytes, 'x');
    *written = 0;
    state.ResumeTiming();
    int64_t peak = 0;
    for (int64_t sent = 0; sent < kAnswerBytes; sent += kDeltaBytes) {
      clock->Advance(10ms);
      (void)store->AppendRunning(id, *answer, delta, "");
      std::error_code ec;
      // On error, file_size with an error_code returns uintmax_t(-1), which becomes -1 here, so
      // max keeps the previous peak.
      peak = std::max(peak, static_cast<int64_t>(std::filesystem::file_size(path, ec)));
    }
    // Read before and after completion, so total minus streamed is what CompleteTurnOnly wrote.
    streamed_total += written->load();
    (void)store->CompleteTurnOnly(id, std::string(kAnswerBytes, 'x'));
    written_total += written->load();
    peak_total += peak;
    std::error_code ec;
    end_total += static_cast<int64_t>(std::filesystem::file_size(path, ec));
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  // With Iterations(1), n is 1 and each counter is that single run's value.
  const auto n = static_cast<double>(state.iterations());
  state.counters["streamed_disk_bytes"] = static_cast<double>(streamed_total) / n;
  state.counters["total_disk_bytes"] = static_cast<double>(written_total) / n;
  state.counters["peak_file_bytes"] = static_cast<double>(peak_total) / n;
  state.counters["end_file_bytes"] = static_cast<double>(end_total) / n;
}
BENCHMARK(BM_StreamLongAnswer)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
