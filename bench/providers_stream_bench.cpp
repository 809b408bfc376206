// One streamed reply of about 1 MB of text deltas from the fake model server
// on loopback, read and decoded by OpenAIClient::Stream. Reports deltas
// (tokens) per second and bytes per second.

#include <benchmark/benchmark.h>

#include "agentchat/providers/openai.h"
#include "fakemodel/fake_server.h"
#include "netutil/http.h"

namespace {

using kolu::agentchat::providers::ChatRequest;
using kolu::agentchat::providers::OpenAIClient;
using kolu::agentchat::providers::StreamDelta;
using kolu::agentchat::providers::Transports;
using kolu::fakemodel::Reply;

void BM_OpenAIStream1MB(benchmark::State& state) {
  kolu::fakemodel::Server server;
  const std::string token = "tok ";
  const std::string event = "data: " + kolu::fakemodel::OpenAITextChunk(token) + "\n\n";
  const size_t events = (1 << 20) / event.size();
  // Events are grouped into 16 KiB chunks as a real server's writes would be.
  std::vector<std::string> chunks;
  std::string chunk;
  for (size_t i = 0; i < events; ++i) {
    chunk += event;
    if (chunk.size() >= 16384) chunks.push_back(std::move(chunk)), chunk.clear();
  }
  chunks.push_back(chunk + "data: [DONE]\n\n");

  auto transports = std::make_shared<Transports>();
  transports->stream = std::make_shared<kolu::netutil::HttpClient>(kolu::netutil::ClientOptions{});
  transports->direct = transports->stream;
  OpenAIClient client;
  client.BaseURL = server.BaseURL() + "/v1";
  client.ProviderName = "bench";
  client.Transport = transports;
  ChatRequest request;
  request.Model = "bench-model";
  request.Messages.resize(1);
  request.Messages[0].Role = "user";
  request.Messages[0].Content = "go";

  int64_t tokens = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Reply reply = Reply::Stream();
    for (const auto& c : chunks) reply.Send(c);
    server.Enqueue(std::move(reply));
    state.ResumeTiming();
    size_t got = 0;
    auto st = client.Stream({}, request, [&](StreamDelta d) { got += !d.Text.empty(); });
    if (!st || got != events) state.SkipWithError("stream failed");
    tokens += static_cast<int64_t>(got);
  }
  state.counters["tokens_per_s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(events * event.size()));
}
BENCHMARK(BM_OpenAIStream1MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
