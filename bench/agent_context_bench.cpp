// Time to compact a long agent history (user turns, tool rounds with large
// outputs, long answers) against a 128k-token window, and the cheap path:
// a history below the soft threshold costs one estimate.

#include <benchmark/benchmark.h>

#include "agentchat/context/compaction.h"

namespace {

using kolu::agentchat::context::ChatMessage;
using kolu::agentchat::context::Messages;

// Builds a history of exactly `count` messages: one system message, then turns of five (user, an
// assistant asking for two tools, two tool results of output_bytes plus an error line, an answer
// of half that size). History(10000, 2000) reaches 10001 after 2000 turns, so the resize drops the
// last answer.
Messages History(size_t count, size_t output_bytes) {
  Messages h;
  ChatMessage sys;
  sys.Role = "system";
  sys.Content = "You are kolu Agent.";
  h.push_back(sys);
  for (size_t turn = 0; h.size() < count; ++turn) {
    ChatMessage user;
    user.Role = "user";
    user.Content = "turn " + std::to_string(turn) + ": fix the build";
    ChatMessage call;
    call.Role = "assistant";
    call.ToolCalls.push_back({0, "c0", "read_file", R"({"path":"src/a.cpp"})", "", false});
    call.ToolCalls.push_back({1, "c1", "edit_file", R"({"path":"src/a.cpp"})", "", false});
    ChatMessage r0;
    r0.Role = "tool";
    r0.Content = std::string(output_bytes, 'r') + "\nerror: a.cpp:1: boom";
    // The copy gives both tool results the same large output.
    ChatMessage r1 = r0;
    ChatMessage answer;
    answer.Role = "assistant";
    answer.Content = "done " + std::string(output_bytes / 2, 'd');
    for (auto* m : {&user, &call, &r0, &r1, &answer}) h.push_back(*m);
  }
  h.resize(count);
  return h;
}

void BM_Compact10000(benchmark::State& state) {
  const Messages h = History(10000, 2000);
  for (auto _ : state) {
    // The window is 128,000 tokens. The call sits inside the loop, so each iteration compacts the
    // same unchanged 10,000 messages.
    auto c = kolu::agentchat::context::CompactMessagesForWindow(h, 128000, 0, false);
    benchmark::DoNotOptimize(c.messages.data());
  }
  // Items are messages, so the rate reads as messages compacted per second.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(h.size()));
}
BENCHMARK(BM_Compact10000)->Unit(benchmark::kMillisecond);

void BM_BelowThreshold(benchmark::State& state) {
  const Messages h = History(200, 200);
  for (auto _ : state) {
    // 200 short messages sit far below a window of 1,000,000, so only the cheap path is timed.
    // Keeping `changed` alive stops the call from being optimised away.
    auto c = kolu::agentchat::context::CompactMessagesForWindow(h, 1000000, 0, false);
    benchmark::DoNotOptimize(c.changed);
  }
}
BENCHMARK(BM_BelowThreshold)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
