// Test tables spell records with aggregate braces and leave trailing fields out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "agentchat/providers/anthropic.h"
#include "agentchat/providers/credentials.h"
#include "agentchat/providers/endpoints.h"
#include "agentchat/providers/openai.h"
#include "agentchat/providers/stream_read.h"
#include "agentchat/providers/transport.h"
#include "base/json_write.h"
#include "eventbus/eventbus.h"
#include "fakemodel/fake_server.h"
#include "i18n/i18n.h"
#include "netutil/http.h"
#include "netutil/neterr.h"

namespace kolu::agentchat::providers {
namespace {

using namespace std::chrono_literals;
using fakemodel::Reply;
using fakemodel::Server;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = nlohmann::json;

// Records the waits instead of sleeping.
struct SleepLog {
  std::vector<std::chrono::nanoseconds> waits;
  SleepFn Fn() {
    return [this](std::stop_token, std::chrono::nanoseconds d) -> Status {
      waits.push_back(d);
      return {};
    };
  }
};

std::shared_ptr<const Transports> LocalTransports() {
  auto t = std::make_shared<Transports>();
  t->stream = std::make_shared<netutil::HttpClient>(netutil::ClientOptions{});
  t->direct = std::make_shared<netutil::HttpClient>(netutil::ClientOptions{});
  t->windows_proxy = t->direct;
  return t;
}

struct Collected {
  std::string text, reasoning;
  std::vector<ToolCall> calls;
  std::optional<TokenUsage> usage;
  int deltas = 0;
  DeltaFn Fn() {
    return [this](StreamDelta d) {
      ++deltas;
      text += d.Text;
      reasoning += d.Reasoning;
      calls = MergeToolDeltas(calls, d.ToolCalls);
      if (d.Usage) usage = d.Usage;
    };
  }
};

ChatRequest SimpleRequest() {
  ChatRequest r;
  r.Model = "gpt-4o";
  r.Messages = {{"system", "be brief"}, {"user", "hi <b>&"}};
  return r;
}

// ---------------------------------------------------------------- bodies

TEST(OpenAIBody, ExactBytes) {
  ChatRequest r = SimpleRequest();
  r.Tools = {{"read", "", ""}};
  EXPECT_EQ(base::EncodeJSON(BuildOpenAIBody(r, false)),
            R"({"max_tokens":1024,"messages":[{"content":"be brief","role":"system"},)"
            R"({"content":"hi \u003cb\u003e\u0026","role":"user"}],"model":"gpt-4o","stream":true,)"
            R"("stream_options":{"include_usage":true},"tools":[{"function":{"description":"",)"
            R"("name":"read","parameters":{"properties":{},"type":"object"}},"type":"function"}]})");
}

TEST(OpenAIBody, FloorsThinkingAndMessages) {
  struct Case {
    std::string model;
    bool official, tools, deep;
    int64_t max;
    int64_t want;
  };
  std::vector<Case> cases = {
      {std::string(kFlagshipModelID), true, true, false, 1000, 4096},
      {std::string(kFlagshipModelID), true, false, false, 1000, 2048},
      {std::string(kFlagshipModelID), true, false, true, 1000, 4096},
      {std::string(kFlagshipModelID), true, true, false, 8000, 8000},
      {std::string(kFlagshipModelID), false, true, false, 1000, 1000},
      {"other", true, true, false, 1000, 1000},
      {"other", false, false, false, 0, 1024},
  };
  for (const auto& c : cases) {
    ChatRequest r;
    r.Model = c.model;
    r.MaxTokens = c.max;
    r.DeepThink = c.deep;
    if (c.tools) r.Tools = {{"t", "", "not json"}};
    Json body = BuildOpenAIBody(r, c.official);
    EXPECT_EQ(body["max_tokens"], c.want) << c.model << " " << c.max;
    if (c.tools) {
      EXPECT_EQ(body["tools"][0]["function"]["parameters"], Json({{"type", "object"}}));
    }
  }
  ChatRequest deep;
  deep.Model = "o3-mini";
  deep.DeepThink = true;
  Json b = BuildOpenAIBody(deep, false);
  EXPECT_EQ(b["reasoning_effort"], "high");
  EXPECT_FALSE(b.contains("enable_thinking"));
  deep.Official = true;
  b = BuildOpenAIBody(deep, true);
  EXPECT_EQ(b["enable_thinking"], true);
  EXPECT_FALSE(b.contains("reasoning_effort"));
  deep.Official = false;
  deep.Model = "gpt-4o";
  EXPECT_EQ(BuildOpenAIBody(deep, false)["enable_thinking"], true);
  deep.DeepThink = false;
  b = BuildOpenAIBody(deep, false);
  EXPECT_FALSE(b.contains("enable_thinking") || b.contains("reasoning_effort"));

  ChatRequest parts;
  ChatMessage tool{"tool", "out", false, {{"text", "x"}}, {{0, "c1", "n", "{}"}}, "c1"};
  ChatMessage img{"user", "", false, {{"image", "", "", "", "QUJD"}}, {}, ""};
  parts.Messages = {tool, img};
  b = BuildOpenAIBody(parts, false);
  EXPECT_EQ(b["messages"][0], Json({{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "out"}}));
  EXPECT_EQ(b["messages"][1]["content"][0]["image_url"]["url"], "data:image/png;base64,QUJD");
}

TEST(AnthropicBody, FoldsToolResultsAndRollsCacheMarkers) {
  std::vector<ChatMessage> msgs = {
      {"system", "   ", true},
      {"system", "sys", true},
      {"user", "first"},
      {"assistant", "calling", false, {}, {{0, "t1", "read", "```json\n{\"p\":1}\n```"}, {1, "t2", "ls", "nope"}}},
      {"tool", "r1", false, {}, {}, "t1"},
      {"tool", "r2", false, {}, {}, "t2"},
      {"user", "next"},
      {"user", ""},
  };
  Json body = BuildAnthropicBody("claude-x", msgs, {{"t", "", ""}}, true, 0, " HIGH ");
  EXPECT_EQ(body["thinking"]["budget_tokens"], 10240);
  EXPECT_EQ(body["max_tokens"], 12288);
  ASSERT_EQ(body["system"].size(), 1u);
  EXPECT_EQ(body["system"][0]["cache_control"]["type"], "ephemeral");
  EXPECT_EQ(body["tools"][0], Json({{"name", "t"}, {"description", ""}, {"input_schema", {{"type", "object"}}}}));
  const Json& m = body["messages"];
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[1]["content"][1]["input"], Json({{"p", 1}}));
  EXPECT_EQ(m[1]["content"][2]["input"], Json::object());
  const Json& last = m[2]["content"];
  ASSERT_EQ(last.size(), 3u);
  EXPECT_EQ(last[0]["type"], "tool_result");
  EXPECT_EQ(last[1]["tool_use_id"], "t2");
  EXPECT_EQ(last[2]["text"], "next");
  EXPECT_TRUE(last[2].contains("cache_control"));
  EXPECT_FALSE(last[0].contains("cache_control"));
  EXPECT_TRUE(m[0]["content"][0].contains("cache_control"));  // string content became a block
  EXPECT_EQ(CountCacheControls(body["messages"]), 2);

  std::vector<ChatMessage> four_sys = {{"system", "a", true}, {"system", "b", true}, {"system", "c", true},
                                       {"user", "u1"},        {"user", "u2"},        {"assistant", "x"},
                                       {"user", "u3"}};
  Json b2 = BuildAnthropicBody("m", four_sys, {}, false, 0, "");
  EXPECT_EQ(CountCacheControls(b2["messages"]), 1);
  EXPECT_EQ(b2["max_tokens"], 1024);
  EXPECT_FALSE(b2.contains("thinking"));

  Json only_blank = BuildAnthropicBody("m", {{"system", " "}}, {}, false, 0, "");
  EXPECT_EQ(only_blank["messages"], Json::array());
  EXPECT_FALSE(only_blank.contains("system"));

  EXPECT_EQ(SplitDataURL("data:image/webp;base64,AAAA"),
            std::make_pair(std::string("image/webp"), std::string("AAAA")));
  EXPECT_EQ(SplitDataURL("nocomma"), std::make_pair(std::string(), std::string()));
}

// ---------------------------------------------------------------- stream pieces

TEST(ThinkingFilter, SplitTagsAcrossChunks) {
  ThinkingStreamFilter f(false);
  EXPECT_EQ(f.Write("A"), "A");
  EXPECT_EQ(f.Write(" <thi"), " ");
  EXPECT_EQ(f.Write("nking>B</thin"), "");
  EXPECT_EQ(f.Write("king> C"), " C");
  EXPECT_EQ(f.Flush(), "");
  ThinkingStreamFilter tail(false);
  EXPECT_EQ(tail.Write("end <th"), "end ");
  EXPECT_EQ(tail.Flush(), "<th");
  ThinkingStreamFilter open(false);
  EXPECT_EQ(open.Write("x<thinking>hidden"), "x");
  EXPECT_EQ(open.Flush(), "");
  ThinkingStreamFilter pass(true);
  EXPECT_EQ(pass.Write("<thinking>y"), "<thinking>y");
  EXPECT_EQ(StripThinkingTags(" A<thinking>x\ny</thinking>B<thinking>rest "), "AB");
}

// A reader handing out input in reads of at most step bytes.
ReadFn PiecesOf(std::string_view& rest, size_t step) {
  return [&rest, step](char* buf, size_t n) -> Result<size_t> {
    size_t take = std::min({n, step, rest.size()});
    std::memcpy(buf, rest.data(), take);
    rest.remove_prefix(take);
    return take;
  };
}

// Every line comes out whole however the stream is cut, a long one arriving a byte at a time
// included (each read once searched its whole pending line again and zeroed a full chunk).
TEST(LineReader, LinesSplitAcrossReadsOfAnySize) {
  const std::string longline(300000, 'x');
  const std::string input = "data: a\r\n\nbb\n" + longline + "\n\r\nlast";
  const std::vector<std::string> want = {"data: a", "", "bb", longline, "", "last"};
  for (size_t step : {size_t{1}, size_t{2}, size_t{7}, size_t{4096}, size_t{65536}, size_t{1} << 20}) {
    SCOPED_TRACE(step);
    std::string_view rest = input;
    LineReader lines(PiecesOf(rest, step));
    std::vector<std::string> got;
    std::string line;
    while (lines.Next(line)) got.push_back(line);
    EXPECT_FALSE(lines.Error());
    EXPECT_TRUE(got == want) << got.size() << " lines";
  }
  struct Case {
    std::string input;
    bool fits;
  };
  for (const Case& c : {Case{"0123456789\nz", true}, Case{"0123456789A\nz", false}, Case{"0123456789AB", false}}) {
    SCOPED_TRACE(c.input);
    std::string_view rest = c.input;
    LineReader lines(PiecesOf(rest, 3), 10);
    std::string line;
    EXPECT_EQ(lines.Next(line), c.fits);
    EXPECT_EQ(lines.Error().has_value(), !c.fits);
  }
}

TEST(MergeToolDeltas, FoldsByIndexAndId) {
  std::vector<ToolCall> calls;
  calls = MergeToolDeltas(calls, {{0, "a", "read", "P1"}, {0, "", "", "P2"}});
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Name, "read");
  EXPECT_EQ(calls[0].Args, "P1P2");
  calls = MergeToolDeltas(calls, {{0, "b", "", ""}, {0, "", "", "P3"}});
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Args, "P1P2P3");
  EXPECT_EQ(calls[1].ID, "b");
}

// ---------------------------------------------------------------- OpenAI client

class OpenAIFixture : public ::testing::Test {
 protected:
  OpenAIClient Client(const Server& s) {
    OpenAIClient c;
    c.BaseURL = s.BaseURL() + "/v1/";
    c.ProviderName = "custom";
    c.APIKey = "sk-test";
    c.Sleep = sleep_.Fn();
    c.Transport = LocalTransports();
    return c;
  }
  Server server_;
  SleepLog sleep_;
};

TEST_F(OpenAIFixture, StreamsTextToolCallsAndUsage) {
  server_.Enqueue(Reply::Stream(200, {{"x-ratelimit-remaining-requests", "9"}})
                      .Send(": keep-alive\n\nevent: message\n")
                      .Data(fakemodel::OpenAITextChunk("Hel"))
                      .Data(fakemodel::OpenAITextChunk("lo <thinking>secret</thinking> world"))
                      .Data(R"({"choices":[{"delta":{"content":null}}]})")
                      .Data(fakemodel::OpenAIToolChunk(0, "call_1", "read", "{\"pa"))
                      .Data(fakemodel::OpenAIToolChunk(0, "", "", "th\":1}"))
                      .Data(fakemodel::OpenAIUsageChunk(10, 5, 0, 7))
                      .Data("[DONE]")
                      .Data(fakemodel::OpenAITextChunk("after done")));
  eventbus::Bus bus;
  int published = 0;
  auto unsub = bus.Subscribe(eventbus::kQuotasUpdated, [&](const eventbus::Event&) { ++published; });
  std::vector<RateLimitCapture> caps;
  auto c = Client(server_);
  c.Bus = &bus;
  c.OnRateLimit = [&](const RateLimitCapture& cap) { caps.push_back(cap); };
  Collected got;
  auto st = c.Stream({}, SimpleRequest(), got.Fn());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(got.text, "Hello  world");
  ASSERT_EQ(got.calls.size(), 1u);
  EXPECT_EQ(got.calls[0].Args, "{\"path\":1}");
  ASSERT_TRUE(got.usage);
  EXPECT_EQ(got.usage->TotalTokens, 15);
  EXPECT_EQ(got.usage->CachedTokens, 7);
  ASSERT_EQ(caps.size(), 1u);
  EXPECT_EQ(caps[0].Headers.at("x-ratelimit-remaining-requests"), "9");
  EXPECT_EQ(published, 1);

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(reqs[0].Header("Accept"), "text/event-stream");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("User-Agent"), std::string("kolu/") + KOLU_VERSION + " (+" + MakerWebURL() + ")");
  EXPECT_TRUE(reqs[0].Header("X-Request-Id").starts_with("mbr_cli_"));
  EXPECT_FALSE(reqs[0].HasHeader("x-brisel-client"));
  EXPECT_EQ(reqs[0].body, base::EncodeJSON(BuildOpenAIBody(SimpleRequest(), false)));
}

TEST_F(OpenAIFixture, OfficialHeaders) {
  server_.Enqueue(Reply::Stream().Data("[DONE]"));
  auto c = Client(server_);
  c.APIKey = std::string(kGuestToken);
  ChatRequest r = SimpleRequest();
  r.Model = "BRISEL-PRO";
  r.SessionID = "  s-1 ";
  r.ReasoningEffort = " Low";
  ASSERT_TRUE(c.Stream({}, r, nullptr));
  auto req = server_.Requests().at(0);
  EXPECT_EQ(req.Header("x-brisel-client"), "kolu");
  EXPECT_EQ(req.Header("x-kolu-request-id"), req.Header("X-Request-Id"));
  EXPECT_EQ(req.Header("x-brisel-session"), "s-1");
  EXPECT_EQ(req.Header("x-brisel-think"), "off");
  EXPECT_EQ(Json::parse(req.body)["max_tokens"], 2048);
}

TEST_F(OpenAIFixture, GatewayErrorFailsOverWithoutWaiting) {
  Server second;
  server_.Enqueue(Reply::Body(503, "busy"));
  second.Enqueue(Reply::Stream().Data(fakemodel::OpenAITextChunk("ok")).Data("[DONE]"));
  auto c = Client(server_);
  c.FallbackBaseURLs = {"  " + second.BaseURL() + "/v1//", ""};
  Collected got;
  ASSERT_TRUE(c.Stream({}, SimpleRequest(), got.Fn()));
  EXPECT_EQ(got.text, "ok");
  EXPECT_TRUE(sleep_.waits.empty());
  EXPECT_EQ(second.Requests().at(0).target, "/v1/chat/completions");
}

TEST_F(OpenAIFixture, RateLimitWaitsAndRestartsAtFirstCandidate) {
  Server second;
  server_.Enqueue(Reply::Body(429, "slow down", {{"Retry-After", "5"}}));
  server_.Enqueue(Reply::Body(429, "slow down", {{"Retry-After", "120"}}));
  server_.Enqueue(Reply::Body(429, "slow down"));
  server_.Enqueue(Reply::Stream().Data(fakemodel::OpenAITextChunk("done")).Data("[DONE]"));
  auto c = Client(server_);
  c.FallbackBaseURLs = {second.BaseURL() + "/v1"};
  Collected got;
  auto st = c.Stream({}, SimpleRequest(), got.Fn());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(got.text, "done");
  EXPECT_THAT(sleep_.waits, ElementsAre(5s, 30s, 2000ms));
  EXPECT_EQ(second.RequestCount(), 0u);  // a 429 never moves to another candidate
  EXPECT_EQ(server_.RequestCount(), 4u);
}

TEST_F(OpenAIFixture, RetryBudgetAndErrorTexts) {
  server_.Enqueue(Reply::Body(429, "limit body"));
  auto c = Client(server_);
  c.MaxRetries = -1;
  auto st = c.Stream({}, SimpleRequest(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "agentchat: openai http 429 Too Many Requests limit body");
  EXPECT_EQ(server_.RequestCount(), 1u);

  server_.Enqueue(Reply::Body(401, "{\"error\":\"bad key\"}"));
  st = Client(server_).Stream({}, SimpleRequest(), nullptr);
  EXPECT_EQ(st.error().Message(), "agentchat: openai http 401 Unauthorized {\"error\":\"bad key\"}");
  EXPECT_EQ(server_.RequestCount(), 2u);  // never repeated

  // Default budget: four passes over the candidates, waits 0.5, 1, 2 s.
  for (int i = 0; i < 4; ++i) server_.Enqueue(Reply::Body(503, "down"));
  sleep_.waits.clear();
  st = Client(server_).Stream({}, SimpleRequest(), nullptr);
  EXPECT_THAT(st.error().Message(), HasSubstr("503 Service Unavailable down"));
  EXPECT_THAT(sleep_.waits, ElementsAre(500ms, 1000ms, 2000ms));

  OpenAIClient custom;
  custom.ProviderName = "custom";
  EXPECT_EQ(custom.Stream({}, SimpleRequest(), nullptr).error().Message(),
            "agentchat: base URL required for BYOK provider custom");
}

TEST_F(OpenAIFixture, TransportFailuresRetryThenSucceed) {
  server_.Enqueue(Reply::Drop());
  server_.Enqueue(Reply::Stream().Data(fakemodel::OpenAITextChunk("back")).Data("[DONE]"));
  Collected got;
  ASSERT_TRUE(Client(server_).Stream({}, SimpleRequest(), got.Fn()));
  EXPECT_EQ(got.text, "back");
  EXPECT_THAT(sleep_.waits, ElementsAre(500ms));
}

TEST_F(OpenAIFixture, QuotaErrors) {
  const std::string body = R"({"error":{"code":"quota","message":"Daily limit reached","messageZh":"今日额度已用完",)"
                           R"("used":5.9,"limit":5,"degradeTo":"brisel-lite"}})";
  struct Case {
    std::string locale, want;
  };
  std::string saved = i18n::CurrentLocale();
  for (const Case& c : {Case{"zh-Hans", "agentchat: quota exceeded: 今日额度已用完"},
                        Case{"en", "agentchat: quota exceeded: Daily limit reached"}}) {
    i18n::SetLocale(c.locale);
    server_.Enqueue(Reply::Body(402, body));
    auto st = Client(server_).Stream({}, SimpleRequest(), nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    auto q = QuotaFromError(st.error());
    ASSERT_TRUE(q);
    EXPECT_EQ(q->Code, "quota");
    EXPECT_EQ(q->Used, 5);
    EXPECT_EQ(q->DegradeTo, "brisel-lite");
  }
  i18n::SetLocale(saved);
  EXPECT_EQ(ParseQuotaExceeded(" plain text ").Message, "plain text");
  EXPECT_TRUE(sleep_.waits.empty());
}

TEST_F(OpenAIFixture, StreamErrorsIdleTimeoutAndCut) {
  server_.Enqueue(Reply::Stream().Data(R"({"error":{"type":"overloaded","code":429,"message":"try \"later\""}})"));
  auto st = Client(server_).Stream({}, SimpleRequest(), nullptr);
  EXPECT_EQ(st.error().Message(),
            R"(agentchat: openai stream error: type="overloaded" code="429" message="try \"later\"")");

  server_.Enqueue(Reply::Stream().Data(fakemodel::OpenAITextChunk("partial <th")).Stall());
  auto c = Client(server_);
  c.StreamIdleTimeout = 500ms;
  Collected got;
  st = c.Stream({}, SimpleRequest(), got.Fn());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "agentchat: stream idle timeout after 500ms");
  EXPECT_EQ(got.text, "partial <th");  // flushed before the error
  server_.ReleaseStalls();

  server_.Enqueue(Reply::Stream().Data(fakemodel::OpenAITextChunk("cut")).Cut());
  Collected cut;
  st = Client(server_).Stream({}, SimpleRequest(), cut.Fn());
  ASSERT_FALSE(st);
  EXPECT_EQ(cut.text, "cut");

  server_.Enqueue(Reply::Stream().Data("not json"));
  st = Client(server_).Stream({}, SimpleRequest(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(netutil::kEOF)) << st.error().Message();  // a network failure, not parser text

  // A body that ends cleanly before "[DONE]" was cut short; a finish reason is an end too.
  server_.Enqueue(Reply::Stream().Data(fakemodel::OpenAITextChunk("no end")));
  st = Client(server_).Stream({}, SimpleRequest(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(netutil::kEOF)) << st.error().Message();
  server_.Enqueue(Reply::Stream().Data(R"({"choices":[{"index":0,"delta":{"content":"x"},"finish_reason":"stop"}]})"));
  EXPECT_TRUE(Client(server_).Stream({}, SimpleRequest(), nullptr));
}

TEST_F(OpenAIFixture, ProxyFailureOfTheSharedClientGoesDirectOnce) {
  auto dead_proxy = [](const std::string&) -> Result<netutil::ProxyChoice> {
    return netutil::ProxyChoice{"http://127.0.0.1:1"};
  };
  netutil::ClientOptions proxied;
  proxied.proxy = dead_proxy;
  auto t = std::make_shared<Transports>();
  t->stream = std::make_shared<netutil::HttpClient>(proxied);
  t->direct = std::make_shared<netutil::HttpClient>(netutil::ClientOptions{});
  server_.Enqueue(Reply::Stream().Data(fakemodel::OpenAITextChunk("direct")).Data("[DONE]"));
  auto c = Client(server_);
  c.Transport = t;
  Collected got;
  auto st = c.Stream({}, SimpleRequest(), got.Fn());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(got.text, "direct");
  EXPECT_TRUE(sleep_.waits.empty());

  // A client of the caller's own is never bypassed: the proxy error stands.
  c.HTTP = t->stream;
  c.MaxRetries = -1;
  st = c.Stream({}, SimpleRequest(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(netutil::IsProxyError(st.error())) << st.error().Message();
  EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST_F(OpenAIFixture, ReasoningIsTrimmedUnlessDeepThink) {
  for (bool deep : {false, true}) {
    server_.Enqueue(Reply::Stream()
                        .Data(fakemodel::OpenAIReasoningChunk(" step <thinking>x</thinking>one "))
                        .Data(R"({"choices":[{"delta":{"reasoning":"two"}}]})")
                        .Data("[DONE]"));
    ChatRequest r = SimpleRequest();
    r.DeepThink = deep;
    std::vector<std::string> pieces;
    ASSERT_TRUE(Client(server_).Stream({}, r, [&](StreamDelta d) { pieces.push_back(d.Reasoning); }));
    if (deep) {
      EXPECT_THAT(pieces, ElementsAre(" step <thinking>x</thinking>one ", "two"));
    } else {
      EXPECT_THAT(pieces, ElementsAre("step one", "two"));
    }
  }
}

TEST_F(OpenAIFixture, CancelMidStreamReturnsPromptly) {
  server_.Enqueue(Reply::Stream().Data(fakemodel::OpenAITextChunk("first")).Stall());
  std::stop_source stop;
  std::promise<void> first_delta;
  auto first_seen = first_delta.get_future();
  std::string text;
  auto c = Client(server_);
  // Cancel from another thread once the first delta is in and the server stalls.
  std::jthread canceller([&] {
    if (first_seen.wait_for(5s) == std::future_status::ready && server_.WaitStalled(5s)) stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto st = c.Stream(stop.get_token(), SimpleRequest(), [&](StreamDelta d) {
    if (text.empty()) first_delta.set_value();
    text += d.Text;
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::kCanceled)) << st.error().Message();
  EXPECT_EQ(text, "first");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(RetryDelay, Forms) {
  EXPECT_EQ(RetryDelay("5", 500ms, 0), 5s);
  EXPECT_EQ(RetryDelay(" 120 ", 500ms, 0), 30s);
  EXPECT_EQ(RetryDelay("Sun, 06 Nov 1994 08:49:37 GMT", 500ms, 2), 0s);
  EXPECT_EQ(RetryDelay("", 500ms, 2), 2s);
  EXPECT_EQ(RetryDelay("junk", 500ms, 200), 30s);
  std::stop_source s;
  s.request_stop();
  EXPECT_TRUE(SleepWithContext(s.get_token(), 10s).error().Is(base::kCanceled));
}

// ---------------------------------------------------------------- Anthropic client

class AnthropicFixture : public ::testing::Test {
 protected:
  AnthropicClient Client() {
    AnthropicClient c;
    c.BaseURL = " " + server_.BaseURL() + "// ";
    c.APIKey = "ak-test";
    c.Sleep = sleep_.Fn();
    c.Transport = LocalTransports();
    return c;
  }
  Server server_;
  SleepLog sleep_;
};

TEST_F(AnthropicFixture, StreamsWithDraftsUsageAndFilter) {
  server_.Enqueue(
      Reply::Stream()
          .Event("message_start",
                 R"({"type":"message_start","message":{"usage":{"input_tokens":12,"cache_read_input_tokens":4}}})")
          .Event("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text"}})")
          .Event("content_block_delta",
                 R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi <thinking>x"}})")
          .Event("content_block_delta",
                 R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"</thinking>there"}})")
          .Event("content_block_delta",
                 R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hmm"}})")
          .Event(
              "content_block_start",
              R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"tu1","name":"read","input":{}}})")
          .Event(
              "content_block_delta",
              R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})")
          .Event("content_block_delta",
                 R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"1}"}})")
          .Event("message_delta", R"({"type":"message_delta","usage":{"output_tokens":7,"cache_read_input_tokens":0}})")
          .Event("ping", R"({"type":"ping"})")
          .Event("message_stop", R"({"type":"message_stop"})"));
  auto c = Client();
  std::vector<std::string> providers_seen;
  c.OnRateLimitHeaders = [&](const std::string& p, const auto&) { providers_seen.push_back(p); };
  ChatRequest r;
  r.Model = "claude-x";
  r.Messages = {{"system", " ", true}, {"user", "hello"}};
  Collected got;
  auto st = c.Stream({}, r, got.Fn());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(got.text, "Hi there");
  EXPECT_EQ(got.reasoning, "");
  ASSERT_EQ(got.calls.size(), 1u);
  EXPECT_EQ(got.calls[0].Args, "{\"a\":1}");
  ASSERT_TRUE(got.usage);
  EXPECT_EQ(*got.usage, (TokenUsage{12, 7, 4, 0, 19}));
  EXPECT_THAT(providers_seen, ElementsAre("anthropic"));
  auto req = server_.Requests().at(0);
  EXPECT_EQ(req.target, "/v1/messages");
  EXPECT_EQ(req.Header("x-api-key"), "ak-test");
  EXPECT_EQ(req.Header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(req.Header("anthropic-beta"), "prompt-caching-2024-07-31");
  EXPECT_FALSE(req.HasHeader("Authorization"));
  EXPECT_FALSE(Json::parse(req.body).contains("system"));
}

TEST_F(AnthropicFixture, DeepThinkPassesThinkingThrough) {
  server_.Enqueue(
      Reply::Stream()
          .Data(R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"plan"}})")
          .Data(
              R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"<thinking>kept</thinking>"}})")
          .Data(R"({"type":"message_stop"})"));
  ChatRequest r;
  r.Model = "claude-x";
  r.DeepThink = true;
  Collected got;
  ASSERT_TRUE(Client().Stream({}, r, got.Fn()));
  EXPECT_EQ(got.reasoning, "plan");
  EXPECT_EQ(got.text, "<thinking>kept</thinking>");
}

TEST_F(AnthropicFixture, RateLimitedThreeTimesThenStreams) {
  for (int i = 0; i < 3; ++i) {
    server_.Enqueue(Reply::Body(429, "wait", {{"Retry-After", "1"}, {"anthropic-ratelimit-requests-remaining", "0"}}));
  }
  server_.Enqueue(Reply::Stream()
                      .Data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"ok"}})")
                      .Data(R"({"type":"message_stop"})"));
  eventbus::Bus bus;
  int published = 0;
  auto unsub = bus.Subscribe(eventbus::kQuotasUpdated, [&](const eventbus::Event&) { ++published; });
  auto c = Client();
  c.Bus = &bus;
  ChatRequest r;
  r.Model = "m";
  Collected got;
  ASSERT_TRUE(c.Stream({}, r, got.Fn()));
  EXPECT_EQ(got.text, "ok");
  EXPECT_THAT(sleep_.waits, ElementsAre(1s, 1s, 1s));
  EXPECT_EQ(server_.RequestCount(), 4u);
  EXPECT_EQ(published, 3);

  server_.Enqueue(Reply::Body(429, "nope"));
  c.MaxRetries = -1;
  auto st = c.Stream({}, r, nullptr);
  EXPECT_EQ(st.error().Message(), "agentchat: anthropic http 429 Too Many Requests nope");
}

TEST_F(AnthropicFixture, ErrorsEventDecodeAndCut) {
  ChatRequest r;
  r.Model = "m";
  server_.Enqueue(Reply::Stream().Data(R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})"));
  EXPECT_EQ(Client().Stream({}, r, nullptr).error().Message(),
            R"(agentchat: anthropic stream error: type="overloaded_error" message="busy")");
  server_.Enqueue(Reply::Stream().Data("[DONE]"));
  EXPECT_FALSE(Client().Stream({}, r, nullptr));
  server_.Enqueue(Reply::Stream()
                      .Data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"par"}})")
                      .Cut());
  Collected got;
  EXPECT_FALSE(Client().Stream({}, r, got.Fn()));
  EXPECT_EQ(got.text, "par");
  // Ended cleanly without "message_stop": cut short as well.
  server_.Enqueue(
      Reply::Stream().Data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}})"));
  auto early = Client().Stream({}, r, nullptr);
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().Is(netutil::kEOF)) << early.error().Message();
  server_.Enqueue(Reply::Stream().Data(R"({"type":"message_stop"})"));
  EXPECT_TRUE(Client().Stream({}, r, nullptr));
}

// ---------------------------------------------------------------- endpoints

TEST(Endpoints, ContextWindows) {
  struct Case {
    std::string model;
    int64_t want;
  };
  std::vector<Case> cases = {{"", 32000},
                             {"  AUTO ", 32000},
                             {"GPT-5.1", 400000},
                             {"grok-4.1", 256000},
                             {"grok-4.7-fast", 500000},
                             {"deepseek-chat", 128000},
                             {"deepseek-v4-pro", 256000},
                             {"claude-opus-4", 200000},
                             {"gemini-2.5-pro", 1000000},
                             {std::string(kFlagshipModelID), 128000}};
  for (const auto& c : cases) EXPECT_EQ(ContextWindow(c.model), c.want) << c.model;
  UpdateOfficialRemoteWindows({{"GPT-5", 64000}, {"auto", 100000}, {"brisel-lite", 16000}, {"zero", 0}});
  EXPECT_EQ(ContextWindow(" gpt-5 "), 64000);
  EXPECT_EQ(ContextWindow("auto"), 32000);
  EXPECT_EQ(ContextWindow("brisel-lite"), 16000);
  UpdateOfficialRemoteWindows({{"other", 1000}});
  EXPECT_EQ(ContextWindow("gpt-5"), 400000);
  UpdateOfficialRemoteWindows({});

  EXPECT_EQ(ModelsEndpoint("https://h/v1/"), "https://h/v1/models");
  EXPECT_EQ(ModelsEndpoint("https://h/api"), "https://h/api/v1/models");
  EXPECT_EQ(ModelsEndpoint("https://h/x/models"), "https://h/x/models");
  EXPECT_EQ(ModelsEndpoint(" "), OfficialModelsURL());
  EXPECT_EQ(DefaultProviderBaseURL(" OpenAI "), "https://api.openai.com/v1");
  EXPECT_EQ(DefaultProviderBaseURL("custom"), "");
  EXPECT_TRUE(IsOfficialProviderName(""));
  EXPECT_TRUE(IsOfficialEndpoint("https://x/api/membership/v1", "", "", false, false));
  EXPECT_FALSE(IsOfficialEndpoint("https://api.openai.com/v1", "openai", "k", false, false));
}

TEST(Endpoints, FetchModels) {
  Server s;
  s.Enqueue(Reply::Body(200, R"({"data":[{"id":"a"},{"id":""},{"id":"b"}],"object":"list"})"));
  auto ids = FetchModels({}, s.BaseURL() + "/v1", "key");
  ASSERT_TRUE(ids) << ids.error().Message();
  EXPECT_THAT(*ids, ElementsAre("a", "b"));
  auto req = s.Requests().at(0);
  EXPECT_EQ(req.target, "/v1/models");
  EXPECT_EQ(req.Header("Authorization"), "Bearer key");
  EXPECT_EQ(req.Header("Accept"), "application/json");
  EXPECT_FALSE(req.HasHeader("User-Agent"));

  s.Enqueue(Reply::Body(401, "denied"));
  EXPECT_EQ(FetchModels({}, s.BaseURL(), "key").error().Message(), "agentchat: models http 401 Unauthorized denied");

  Server other;
  s.Enqueue(Reply::Body(302, "", {{"Location", other.BaseURL() + "/v1/models"}}));
  other.Enqueue(Reply::Body(200, R"({"data":[{"id":"c"}]})"));
  ASSERT_TRUE(FetchModels({}, s.BaseURL(), "key"));
  EXPECT_FALSE(other.Requests().at(0).HasHeader("Authorization"));
}

TEST(Endpoints, ModelsRedirectRule) {
  netutil::HttpRequest prev, next;
  prev.url = "https://api.example.com/v1/models";
  next.url = "http://api.example.com/v1/models";
  EXPECT_EQ(CheckModelsRedirect(next, {prev}).error().Message(), "agentchat: refusing HTTPS to HTTP models redirect");
  next.url = "https://cdn.example.com/models";
  EXPECT_TRUE(CheckModelsRedirect(next, {prev}));
  std::vector<netutil::HttpRequest> chain(10, prev);
  EXPECT_EQ(CheckModelsRedirect(next, chain).error().Message(), "agentchat: too many models redirects");
}

TEST(Redirects, StreamingPostsNeverFollow) {
  Server target, first;
  first.Enqueue(Reply::Body(307, "", {{"Location", target.BaseURL() + "/v1/chat/completions"}}));
  first.Enqueue(Reply::Body(308, "", {{"Location", target.BaseURL() + "/v1/messages"}}));
  OpenAIClient o;
  o.BaseURL = first.BaseURL() + "/v1";
  o.APIKey = "sk-never-forwarded";
  o.MaxRetries = -1;
  o.Transport = LocalTransports();
  auto st = o.Stream({}, SimpleRequest(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("agentchat: openai http 307"));
  EXPECT_EQ(st.error().Message().find("sk-never-forwarded"), std::string::npos);
  AnthropicClient a;
  a.BaseURL = first.BaseURL();
  a.APIKey = "ak-never-forwarded";
  a.MaxRetries = -1;
  a.Transport = LocalTransports();
  EXPECT_THAT(a.Stream({}, SimpleRequest(), nullptr).error().Message(), HasSubstr("agentchat: anthropic http 308"));
  EXPECT_EQ(target.RequestCount(), 0u);
}

// ---------------------------------------------------------------- vault

class VaultFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("kolu-vault-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    data_ = (root_ / "data").string();
    keys_ = (root_ / "keys").string();
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::unique_ptr<CredentialsVault> Open(const std::string& keys) {
    auto v = OpenCredentialsVaultWith(data_, secret::Protector(keys));
    EXPECT_TRUE(v);
    return std::move(*v);
  }
  std::string ReadFile() {
    std::ifstream in(data_ + "/credentials-v1.enc", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path root_;
  std::string data_, keys_;
};

TEST_F(VaultFixture, RoundTripModesAndNoPlaintext) {
  auto v = Open(keys_);
  EXPECT_TRUE(v->Get("openai").error().Is(kCredentialNotFound));
  EXPECT_TRUE(v->List()->empty());
  EXPECT_FALSE(std::filesystem::exists(data_ + "/credentials-v1.enc"));
  ASSERT_TRUE(v->Put("  anthropic ", "sk-ant-SECRET-123", ""));
  ASSERT_TRUE(v->Put("openai", "sk-oa-SECRET-456", "https://proxy.example/v1"));
  auto a = v->Get("anthropic");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->api_key, "sk-ant-SECRET-123");
  EXPECT_EQ(a->base_url, "");
  EXPECT_TRUE(v->Get("Anthropic").error().Is(kCredentialNotFound));
  EXPECT_EQ(v->Get("openai")->base_url, "https://proxy.example/v1");
  struct stat st {};
  ASSERT_EQ(stat((data_ + "/credentials-v1.enc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((keys_ + "/secret-key-v1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const std::string& dir : {keys_, data_, root_.string()}) {
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  std::string file = ReadFile();
  for (const char* plain : {"SECRET", "anthropic", "apiKey", "proxy.example"}) {
    EXPECT_EQ(file.find(plain), std::string::npos) << plain;
  }
  // A fresh vault object on the same folder reads the same records.
  auto again = Open(keys_);
  auto names = again->List();
  ASSERT_TRUE(names);
  EXPECT_THAT(*names, ::testing::UnorderedElementsAre("anthropic", "openai"));
  ASSERT_TRUE(again->Delete("never-stored"));
  ASSERT_TRUE(again->Delete("openai"));
  EXPECT_THAT(*again->List(), ElementsAre("anthropic"));
}

TEST_F(VaultFixture, NamesAreChecked) {
  auto v = Open(keys_);
  EXPECT_EQ(v->Put("  ", "k", "").error().Message(), "agentchat: provider required");
  EXPECT_EQ(v->Put("a\tb", "k", "").error().Message(), "agentchat: invalid provider name");
  EXPECT_EQ(v->Get("a\nb").error().Message(), "agentchat: invalid provider name");
  EXPECT_TRUE(v->Put("données", "k", ""));
  EXPECT_EQ(OpenCredentialsVaultWith(" ", secret::Protector(keys_)).error().Message(),
            "agentchat: credentials directory required");
}

TEST_F(VaultFixture, ForeignKeyOrTamperedFileIsRefusedAndKept) {
  ASSERT_TRUE(Open(keys_)->Put("anthropic", "k1", ""));
  const std::string before = ReadFile();
  auto foreign = Open((root_ / "other-user-keys").string());
  auto got = foreign->Get("anthropic");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "agentchat: CryptUnprotectData failed");
  EXPECT_FALSE(foreign->Put("openai", "k2", ""));
  EXPECT_EQ(ReadFile(), before);  // never overwritten by a partial vault

  std::string tampered = before;
  tampered[tampered.size() / 2] ^= 0x01;
  {
    std::ofstream out(data_ + "/credentials-v1.enc", std::ios::binary | std::ios::trunc);
    out << tampered;
  }
  EXPECT_EQ(Open(keys_)->Get("anthropic").error().Message(), "agentchat: CryptUnprotectData failed");
}

TEST_F(VaultFixture, UserKeyLivesOutsideTheDataFolder) {
  const char* saved = std::getenv("XDG_DATA_HOME");
  std::string saved_value = saved ? saved : "";
  setenv("XDG_DATA_HOME", (root_ / "xdg").c_str(), 1);
  auto v = OpenCredentialsVault(data_);
  ASSERT_TRUE(v);
  ASSERT_TRUE((*v)->Put("anthropic", "k", ""));
  EXPECT_TRUE(std::filesystem::exists(root_ / "xdg" / "kolu" / "keys" / "secret-key-v1"));
  EXPECT_EQ((*v)->Get("anthropic")->api_key, "k");
  if (saved)
    setenv("XDG_DATA_HOME", saved_value.c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
}

TEST_F(VaultFixture, ConcurrentPutsKeepEveryRecord) {
  auto v = Open(keys_);
  std::vector<std::jthread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&v, i] { EXPECT_TRUE(v->Put("p" + std::to_string(i), "k", "")); });
  }
  writers.clear();
  EXPECT_EQ(v->List()->size(), 8u);
}

TEST_F(VaultFixture, SizeLimit) {
  auto v = Open(keys_);
  std::filesystem::create_directories(data_);
  {
    std::ofstream out(data_ + "/credentials-v1.enc", std::ios::binary);
    out << std::string(kVaultMaxBytes + 1, 'x');
  }
  EXPECT_EQ(v->List().error().Message(), "agentchat: credentials-v1.enc exceeds 2097152 bytes");
  std::filesystem::resize_file(data_ + "/credentials-v1.enc", kVaultMaxBytes);
  // Exactly at the limit it is read (and then refused as not ours).
  EXPECT_EQ(v->List().error().Message(), "agentchat: CryptUnprotectData failed");
}

// A key pasted with a line break must not reach the server as headers of its own.
TEST_F(VaultFixture, KeysAreTrimmedAndLineBreaksRefused) {
  auto v = Open(keys_);
  ASSERT_TRUE(v->Put("openai", " sk-pasted\r\n", " https://proxy.example/v1\n"));
  EXPECT_EQ(v->Get("openai")->api_key, "sk-pasted");
  EXPECT_EQ(v->Get("openai")->base_url, "https://proxy.example/v1");
  auto injected = v->Put("anthropic", "sk-a\r\nX-Injected: yes", "");
  ASSERT_FALSE(injected);
  EXPECT_TRUE(injected.error().Is(base::kInvalidArgument));
  EXPECT_TRUE(v->Get("anthropic").error().Is(kCredentialNotFound));
}

TEST_F(AnthropicFixture, AKeyWithALineBreakIsNeverSent) {
  server_.SetDefault(Reply::Stream().Data(R"({"type":"message_stop"})"));
  auto c = Client();
  c.APIKey = "ak-test\r\nX-Injected: yes";
  ChatRequest r;
  r.Model = "claude-x";
  r.Messages = {{"user", "hello"}};
  auto st = c.Stream({}, r, nullptr);
  ASSERT_FALSE(st);
  for (const auto& req : server_.Requests()) EXPECT_FALSE(req.HasHeader("X-Injected"));
}

// Counts from a peer are held to the 64-bit range: converting 1e300 to an
// integer is undefined behaviour.
TEST(PeerNumbers, OutOfRangeCountsAreHeldAtTheLimit) {
  auto q = ParseQuotaExceeded(R"({"used":1e300,"limit":-1e300})");
  EXPECT_EQ(q.Used, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(q.Limit, std::numeric_limits<int64_t>::min());
  q = ParseQuotaExceeded(R"({"used":18446744073709551615,"limit":5.9})");
  EXPECT_EQ(q.Used, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(q.Limit, 5);
}

TEST_F(AnthropicFixture, HugeUsageNumbersAndInvalidUTF8KeepTheStream) {
  server_.Enqueue(
      Reply::Stream()
          .Event("message_start", R"({"type":"message_start","message":{"usage":{"input_tokens":1e300}}})")
          .Event("content_block_delta",
                 "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"caf\xC3 "
                 "ok\"}}")
          .Event("message_delta", R"({"type":"message_delta","usage":{"output_tokens":18446744073709551615}})")
          .Event("message_stop", R"({"type":"message_stop"})"));
  ChatRequest r;
  r.Model = "claude-x";
  r.Messages = {{"user", "hello"}};
  Collected got;
  auto st = Client().Stream({}, r, got.Fn());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(got.text, "caf\uFFFD ok");
  ASSERT_TRUE(got.usage);
  EXPECT_EQ(got.usage->PromptTokens, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(got.usage->CompletionTokens, std::numeric_limits<int64_t>::max());
}

TEST_F(OpenAIFixture, InvalidUTF8InsideAStringBecomesAReplacementCharacter) {
  server_.Enqueue(Reply::Stream()
                      .Data("{\"choices\":[{\"delta\":{\"content\":\"bad \xFF\xFE byte\"}}]}")
                      .Data(fakemodel::OpenAITextChunk(" then more"))
                      .Data("[DONE]"));
  Collected got;
  auto st = Client(server_).Stream({}, SimpleRequest(), got.Fn());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(got.text, "bad \uFFFD\uFFFD byte then more");
}

// A history resent after compaction (the secret now inside a summary and a
// JSON-escaped tool output) reaches neither wire format in clear.
std::vector<ChatMessage> CompactedHistory() {
  std::vector<ChatMessage> h(3);
  h[0] = {"user", "[compacted history]\n- assistant: saw \"db_password\": \"CompactLeakPw!\""};
  h[1].Role = "assistant";
  h[1].ToolCalls.push_back({0, "c1", "read_file", R"({"path":"cfg.json"})", "", false});
  h[2].Role = "tool";
  h[2].ToolCallID = "c1";
  h[2].Content = R"({"ok":true,"content":"[compacted tool output: 9000 chars]\n\"db_password\": \"CompactLeakPw!\" )"
                 R"(sk_live_4eC39HqLyjWDarjtT1zdp7dc"})";
  return h;
}

TEST_F(OpenAIFixture, CompactedResendCarriesNoSecret) {
  server_.Enqueue(Reply::Stream().Data("[DONE]"));
  auto c = Client(server_);
  ChatRequest r = SimpleRequest();
  r.Messages = CompactedHistory();
  ASSERT_TRUE(c.Stream({}, r, nullptr));
  const std::string body = server_.Requests().at(0).body;
  EXPECT_EQ(body.find("CompactLeakPw"), std::string::npos) << body;
  EXPECT_EQ(body.find("sk_live_"), std::string::npos) << body;
  EXPECT_NE(body.find("[redacted]"), std::string::npos) << body;
}

TEST_F(AnthropicFixture, CompactedResendCarriesNoSecret) {
  server_.SetDefault(Reply::Stream().Data(R"({"type":"message_stop"})"));
  auto c = Client();
  ChatRequest r;
  r.Model = "claude-x";
  r.Messages = CompactedHistory();
  (void)c.Stream({}, r, nullptr);
  ASSERT_FALSE(server_.Requests().empty());
  const std::string body = server_.Requests().at(0).body;
  EXPECT_EQ(body.find("CompactLeakPw"), std::string::npos) << body;
  EXPECT_EQ(body.find("sk_live_"), std::string::npos) << body;
}

}  // namespace
}  // namespace kolu::agentchat::providers
