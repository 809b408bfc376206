// The wire side of the adapter client, against a peer on the other end of a
// socket pair that writes exactly the bytes a case needs.

#include "debug/dap_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kolu::debug::dap {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Peer builds a connected Unix stream socket pair. The client gets one end, and the test plays the
// adapter on the other, writing raw bytes or framed messages and reading what the client sent.
struct Peer {
  base::UniqueFd client_end, peer_end;
  Peer() {
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    client_end.Reset(sv[0]);
    peer_end.Reset(sv[1]);
  }
  // Raw writes bytes without framing, so a case can send malformed headers or partial frames. A
  // short write fails the test.
  void Raw(std::string_view bytes) const {
    ASSERT_EQ(::write(peer_end.get(), bytes.data(), bytes.size()), (ssize_t)bytes.size());
  }
  void Send(const json& msg) const { ASSERT_TRUE(WriteMessage(peer_end.get(), msg.dump())); }
  // The reader is created once and kept, because MessageReader buffers bytes past the current
  // message and a fresh reader would lose them. A failed read, such as end of stream, returns null
  // JSON.
  json Next() {
    if (!reader) reader = std::make_unique<MessageReader>(peer_end.get());
    auto body = reader->Read();
    return body ? json::parse(*body) : json();
  }
  std::unique_ptr<MessageReader> reader;
};

// Each header is the block before the blank line, and want is the number or the error message. The
// cases show a case-insensitive name with spaces around the colon and value, bare LF line ends,
// and a rejected kBodyLimit + 1 (33554433).
TEST(ContentLength, HeaderForms) {
  struct Case {
    std::string header;
    std::string want;  // number or error text
  } cases[] = {
      {"X-A: 1\r\ncontent-LENGTH :  12 \r\nX-B: 2\r\n", "12"},
      {"Content-Length: 5\n", "5"},
      {"Content-Length: abc\r\n", "dap: bad content length \" abc\""},
      {"Content-Length: 33554433\r\n", "dap: bad content length 33554433"},
      {"X: 1\r\n", "dap: missing Content-Length"},
  };
  for (const auto& c : cases) {
    auto n = ContentLength(c.header);
    // Printing the header identifies which case failed.
    EXPECT_EQ(n ? std::to_string(*n) : n.error().Message(), c.want) << c.header;
  }
}

TEST(MessageReader, FramingErrorsAndEmptyBodies) {
  {
    Peer p;
    // The two frames arrive in one write. A zero-length body comes back as an empty string, not an
    // error, and the bytes after the first frame stay buffered for the second read, which uses
    // LF-only separators.
    p.Raw("Content-Length: 0\r\n\r\nContent-Length: 2\n\n{}");
    MessageReader r(p.client_end.get());
    EXPECT_EQ(*r.Read(), "");
    EXPECT_EQ(*r.Read(), "{}");
  }
  {
    Peer p;
    // 65537 bytes with no line end exceed kHeaderLimit (65536). The write runs on another thread
    // because the socket buffer can fill before the reader drains it, which would block this
    // thread.
    std::thread w([&] { p.Raw("X: " + std::string(65537, 'a')); });
    MessageReader r(p.client_end.get());
    EXPECT_EQ(r.Read().error().Message(), "dap: header too large");
    w.join();
  }
  {
    Peer p;
    // The length matches but the body is not JSON, so Read fails instead of returning it.
    p.Raw("Content-Length: 3\r\n\r\n{x}");
    MessageReader r(p.client_end.get());
    EXPECT_EQ(r.Read().error().Message(), "dap: invalid json body");
  }
}

TEST(Client, RequestsRepliesEventsAndFailures) {
  Peer p;
  // The duplicate gives the write side its own descriptor for the same socket. is_socket makes
  // Close shut that socket down.
  base::UniqueFd write_side(::dup(p.client_end.get()));
  auto c = Client::New(std::move(p.client_end), std::move(write_side), true);
  std::vector<std::string> events;
  std::mutex mu;
  std::condition_variable cv;
  // The handler is set before any event is sent, since earlier events are dropped. It runs on the
  // dispatcher thread, so it locks mu and signals the test thread through cv.
  c->SetOnEvent([&](const Event& ev) {
    std::lock_guard lock(mu);
    events.push_back(ev.Event);
    cv.notify_all();
  });

  // Two requests are in flight at once, and their order on the wire is not fixed. Sequence numbers
  // are therefore checked only by their sum: 1 + 2 = 3, so numbering starts at 1 and each request
  // gets its own number.
  auto first = std::async(std::launch::async, [&] { return c->Threads(); });
  auto second = std::async(std::launch::async, [&] { return c->StackTrace(4); });
  json a = p.Next(), b = p.Next();
  EXPECT_EQ(a["seq"].get<int>() + b["seq"].get<int>(), 3);
  json threads_req = a["command"] == "threads" ? a : b;
  json stack_req = a["command"] == "threads" ? b : a;
  // StackTrace sends startFrame 0 and levels 30 along with the thread id.
  EXPECT_EQ(stack_req["arguments"], (json{{"threadId", 4}, {"startFrame", 0}, {"levels", 30}}));

  // A request from the adapter is answered at once with an error.
  p.Send({{"seq", 7}, {"type", "request"}, {"command", "runInTerminal"}, {"arguments", json::object()}});
  // The refusal is read before any response is sent. Its request_seq echoes the adapter's seq of
  // 7.
  json refusal = p.Next();
  EXPECT_EQ(refusal["type"], "response");
  EXPECT_EQ(refusal["request_seq"], 7);
  EXPECT_EQ(refusal["success"], false);

  // The replies come out of order with an event between them: stackTrace fails, then the event,
  // then threads succeeds. Each reply still reaches its caller, so matching is by request_seq, not
  // by arrival.
  p.Send({{"seq", 8},
          {"type", "response"},
          {"request_seq", stack_req["seq"]},
          {"success", false},
          {"command", "stackTrace"}});
  p.Send({{"seq", 9}, {"type", "event"}, {"event", "output"}, {"body", {{"output", "hi"}}}});
  p.Send({{"seq", 10},
          {"type", "response"},
          {"request_seq", threads_req["seq"]},
          {"success", true},
          {"body", {{"threads", {{{"id", 1}, {"name", "main"}}}}}}});
  auto threads = first.get();
  ASSERT_TRUE(threads);
  EXPECT_EQ((*threads)[0].Name, "main");
  // A response with success false turns into an error that names the command.
  EXPECT_EQ(second.get().error().Message(), "dap request failed: stackTrace");
  {
    std::unique_lock lock(mu);
    // Events are delivered asynchronously on the dispatcher thread, so the test waits up to 5 s
    // for one.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !events.empty(); }));
    EXPECT_EQ(events[0], "output");
  }
  EXPECT_EQ(c->RefusedReverseRequests(), 1);

  // Every request has a deadline.
  auto slow = c->Call("evaluate", json{{"expression", "x"}}, {.deadline = Clock::now() + 50ms});
  // The request was written before the 50 ms deadline passed with no reply. p.Next below consumes
  // it so that later reads stay in step with the stream.
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(base::kTimeout));
  json eval = p.Next();
  EXPECT_EQ(eval["command"], "evaluate");

  // Variables of reference 0 send nothing; a blank context becomes "watch".
  EXPECT_TRUE(c->Variables(0)->empty());
  auto evaluated = std::async(std::launch::async, [&] { return c->EvaluateInContext({}, "1+1", 0, "  "); });
  json ev = p.Next();
  EXPECT_EQ(ev["arguments"], (json{{"expression", "1+1"}, {"context", "watch"}}));
  p.Send(
      {{"seq", 11}, {"type", "response"}, {"request_seq", ev["seq"]}, {"success", true}, {"body", {{"result", "2"}}}});
  EXPECT_EQ(*evaluated.get(), "2");

  // Breakpoints: lines below 1 go as 1, disabled ones stay home.
  auto set = std::async(std::launch::async, [&] {
    return c->SetSourceBreakpoints("/a.c",
                                   {{.Line = 0}, {.Line = 7, .Condition = "i > 2"}, {.Line = 9, .Enabled = false}});
  });
  json sb = p.Next();
  EXPECT_EQ(sb["arguments"]["lines"], (json{1, 7}));
  EXPECT_EQ(sb["arguments"]["breakpoints"][1]["condition"], "i > 2");
  p.Send({{"seq", 12}, {"type", "response"}, {"request_seq", sb["seq"]}, {"success", true}});
  auto results = set.get();
  ASSERT_TRUE(results);
  EXPECT_EQ(results->size(), 2u);

  // A pending request ends when the adapter goes away; later ones fail at once.
  auto pending = std::async(std::launch::async, [&] { return c->Threads(); });
  (void)p.Next();
  // Closing the adapter's end makes the client's reader hit end of stream, which fails the pending
  // Threads call. After Close, a new request fails without waiting.
  p.peer_end.Reset();
  EXPECT_FALSE(pending.get());
  c->Close();
  EXPECT_FALSE(c->Threads());
}

// A header announcing kBodyLimit + 1 bytes fails the pending request with the length error and
// marks the client closed, before any body bytes arrive.
TEST(Client, OversizedMessageFailsTheConnection) {
  Peer p;
  base::UniqueFd write_side(::dup(p.client_end.get()));
  auto c = Client::New(std::move(p.client_end), std::move(write_side), true);
  auto req = std::async(std::launch::async, [&] { return c->Threads(); });
  (void)p.Next();
  p.Raw(fmt::format("Content-Length: {}\r\n\r\n", kBodyLimit + 1));
  auto r = req.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), fmt::format("dap: bad content length {}", kBodyLimit + 1));
  EXPECT_TRUE(c->Closed());
}

}  // namespace
}  // namespace kolu::debug::dap
