#include "agentchat/acp/line_rpc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <latch>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/unique_fd.h"

namespace kolu::agentchat::acp {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Both pipes of a link, with the peer's side driven by the test.
class LinkFixture : public ::testing::Test {
 protected:
  void SetUp() override { Open({}); }

  void Open(LineRPCLimits limits) {
    int a[2], b[2];
    ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
    link_read_.Reset(a[0]);
    peer_write_.Reset(a[1]);
    peer_read_.Reset(b[0]);
    link_write_.Reset(b[1]);
    link_ = LineRPC::New(link_read_.get(), link_write_.get(), limits);
  }

  void PeerSend(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(peer_write_.get(), text.data(), text.size());
      ASSERT_GT(n, 0);
      text.remove_prefix(static_cast<size_t>(n));
    }
  }

  // The next line the link wrote, or nullopt after the deadline.
  std::optional<Json> PeerReceive(std::chrono::milliseconds wait = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto nl = inbox_.find('\n'); nl != std::string::npos) {
        auto line = inbox_.substr(0, nl);
        inbox_.erase(0, nl + 1);
        return Json::parse(line);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{peer_read_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      ssize_t n = ::read(peer_read_.get(), buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      inbox_.append(buf, static_cast<size_t>(n));
    }
  }

  std::future<Result<RPCMsg>> CallAsync(std::string method, CallContext ctx = {}) {
    return std::async(std::launch::async, [this, method, ctx] { return link_->Call(ctx, method, Json::object()); });
  }

  base::UniqueFd link_read_, peer_write_, peer_read_, link_write_;
  std::unique_ptr<LineRPC> link_;
  std::string inbox_;
};

TEST_F(LinkFixture, RepliesMatchOnlyTheirIntegerIdAndJunkLinesAreSkipped) {
  auto first = CallAsync("first");
  auto req = PeerReceive();
  ASSERT_TRUE(req);
  EXPECT_EQ((*req)["id"], 1);
  EXPECT_EQ((*req)["method"], "first");
  EXPECT_EQ((*req)["params"], Json::object());

  // Blank lines, garbage, a batch, a fractional id and a string id "1" change nothing.
  PeerSend(" \t\r\nnot json\n[1,2]\n{\"id\":1.5,\"result\":1}\n{\"id\":\"1\",\"result\":\"wrong\"}\n");
  EXPECT_EQ(first.wait_for(100ms), std::future_status::timeout);
  PeerSend("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"ok\":true}}\r\n");
  auto reply = first.get();
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(Json::parse(reply->Result), Json({{"ok", true}}));

  auto second = CallAsync("second");
  req = PeerReceive();
  ASSERT_TRUE(req);
  EXPECT_EQ((*req)["id"], 2);
  PeerSend("{\"id\":2,\"error\":{\"code\":-32601,\"message\":\"no such method\"}}\n");
  auto failed = second.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "no such method");
  EXPECT_EQ(RPCErrorCode(failed.error()), -32601);
}

TEST_F(LinkFixture, NotificationsReachListenersBeforeTheReplyThatFollows) {
  std::vector<std::string> seen;
  link_->AddNoteListener("test", [&](const RPCMsg& m) { seen.push_back(m.Method + m.Params); });
  auto call = CallAsync("go");
  ASSERT_TRUE(PeerReceive());
  PeerSend("{\"method\":\"a\",\"params\":{\"n\":1}}\n{\"method\":\"b\"}\n{\"id\":1,\"result\":null}\n");
  ASSERT_TRUE(call.get());
  EXPECT_EQ(seen, (std::vector<std::string>{"a{\"n\":1}", "b"}));
}

TEST_F(LinkFixture, PeerRequestsAreAnsweredWithTheirOwnIdForm) {
  link_->SetRequestHandler(
      [](std::stop_token, const std::string& method, const std::string& params) -> Result<std::optional<Json>> {
        if (method == "fail") return Fail("secret detail");
        if (method == "nothing") return std::optional<Json>{};
        return std::optional<Json>(Json{{"echo", Json::parse(params)}});
      });
  struct Case {
    std::string line;
    Json want;
  };
  const std::vector<Case> cases = {
      {R"({"id":"a1","method":"echo","params":{"x":1}})",
       {{"jsonrpc", "2.0"}, {"id", "a1"}, {"result", {{"echo", {{"x", 1}}}}}}},
      {R"({"id":7,"method":"nothing"})", {{"jsonrpc", "2.0"}, {"id", 7}, {"result", nullptr}}},
      {R"({"id":8,"method":"fail"})",
       {{"jsonrpc", "2.0"}, {"id", 8}, {"error", {{"code", -32000}, {"message", "request failed"}}}}},
  };
  for (const auto& c : cases) {
    PeerSend(c.line + "\n");
    auto got = PeerReceive();
    ASSERT_TRUE(got) << c.line;
    EXPECT_EQ(*got, c.want) << c.line;
  }
}

TEST_F(LinkFixture, AFloodOfPeerRequestsIsRefusedBeyondEightAndServedAfterwards) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> running{0};
  link_->SetRequestHandler([&](std::stop_token, const std::string&, const std::string&) -> Result<std::optional<Json>> {
    std::unique_lock lk(mu);
    ++running;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    return std::optional<Json>(Json("done"));
  });
  std::string flood;
  for (int i = 1; i <= 200; ++i) flood += R"({"id":)" + std::to_string(i) + R"(,"method":"slow"})" + "\n";
  PeerSend(flood);
  // 192 refusals arrive while eight handlers hold their slots.
  for (int i = 0; i < 192; ++i) {
    auto got = PeerReceive();
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["error"]["message"], "too many requests");
    EXPECT_GT((*got)["id"].get<int>(), 8);
  }
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 5s, [&] { return running.load() == 8; }));
    release = true;
  }
  cv.notify_all();
  for (int i = 0; i < 8; ++i) {
    auto got = PeerReceive();
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["result"], "done");
  }
  PeerSend(R"({"id":500,"method":"slow"})"
           "\n");
  auto after = PeerReceive();
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["id"], 500);
  EXPECT_EQ((*after)["result"], "done");
}

TEST_F(LinkFixture, RequestsBeforeAHandlerAreHeldUpToTheQueueLimit) {
  std::string lines;
  for (int i = 1; i <= 40; ++i) lines += R"({"id":)" + std::to_string(i) + R"(,"method":"m"})" + "\n";
  PeerSend(lines);
  // A later notification proves the reader has passed every request.
  std::promise<void> seen;
  link_->AddNoteListener("k", [&](const RPCMsg&) { seen.set_value(); });
  PeerSend(R"({"method":"mark"})"
           "\n");
  seen.get_future().wait();
  link_->SetRequestHandler([](std::stop_token, const std::string&, const std::string&) -> Result<std::optional<Json>> {
    return std::optional<Json>(Json(1));
  });
  std::set<int> answered;
  while (auto got = PeerReceive(500ms)) answered.insert((*got)["id"].get<int>());
  ASSERT_EQ(answered.size(), 32u);  // held: 1..32, dropped: 33..40
  EXPECT_EQ(*answered.rbegin(), 32);
}

TEST_F(LinkFixture, SlowHandlerGetsRequestFailedAndItsLateResultIsNeverSent) {
  link_.reset();
  LineRPCLimits limits;
  limits.serve_timeout = 200ms;
  Open(limits);
  std::promise<void> finish;
  auto finish_future = finish.get_future().share();
  std::promise<void> returned;
  link_->SetRequestHandler([&](std::stop_token, const std::string&, const std::string&) -> Result<std::optional<Json>> {
    finish_future.wait();
    returned.set_value();
    return std::optional<Json>(Json("late"));
  });
  PeerSend(R"({"id":3,"method":"slow"})"
           "\n");
  auto got = PeerReceive();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Json({{"jsonrpc", "2.0"}, {"id", 3}, {"error", {{"code", -32000}, {"message", "request failed"}}}}));
  finish.set_value();
  returned.get_future().wait();
  EXPECT_FALSE(PeerReceive(200ms));
}

TEST_F(LinkFixture, EndOfPeerOutputFailsEveryWaitingCall) {
  std::vector<std::future<Result<RPCMsg>>> calls;
  for (int i = 0; i < 3; ++i) {
    calls.push_back(CallAsync("wait"));
    ASSERT_TRUE(PeerReceive());
  }
  peer_write_.Reset();
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "agentchat: rpc closed");
  }
  // A call after the end still writes its line and then fails.
  auto late = link_->Call({}, "late", Json::object());
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(kRPCClosed));
  auto line = PeerReceive();
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["id"], 4);
}

TEST_F(LinkFixture, AnOverlongLineClosesTheLink) {
  auto call = CallAsync("wait");
  ASSERT_TRUE(PeerReceive());
  std::string huge = R"({"method":"x","params":")" + std::string(10u << 20, 'a') + "\"}\n";
  std::thread writer([&] {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    (void)!::write(peer_write_.get(), huge.data(), huge.size());
  });
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kRPCClosed));
  EXPECT_TRUE(link_->Closed());
  link_read_.Reset();  // the blocked writer gets EPIPE
  writer.join();
}

TEST_F(LinkFixture, CallEndsWithItsContext) {
  std::stop_source stop;
  auto call = CallAsync("wait", CallContext{stop.get_token(), std::nullopt});
  ASSERT_TRUE(PeerReceive());
  stop.request_stop();
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kCanceled));

  auto timed = link_->Call(CallContext::WithTimeout(50ms), "wait", Json::object());
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().Is(base::kTimeout));
  ASSERT_TRUE(PeerReceive());
  // Late replies for both are dropped, and the link still works.
  PeerSend("{\"id\":1,\"result\":1}\n{\"id\":2,\"result\":2}\n");
  auto next = CallAsync("next");
  auto req = PeerReceive();
  ASSERT_TRUE(req);
  PeerSend("{\"id\":" + std::to_string((*req)["id"].get<int>()) + ",\"result\":3}\n");
  auto ok = next.get();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Result, "3");
}

TEST(ParseJSONBounded, RefusesDeepNestingButKeepsBracketsInStrings) {
  EXPECT_FALSE(ParseJSONBounded(std::string(100000, '[') + std::string(100000, ']')));
  EXPECT_TRUE(ParseJSONBounded(R"({"s":"[[[[[[[[[[[[[[[[[[[[\"[[["})", 3));
}

}  // namespace
}  // namespace kolu::agentchat::acp
