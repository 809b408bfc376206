/*
 * Tests the frame reader on its own and the client against a small scripted server wired up
 * through two pipes. The frame tests feed raw bytes and check which headers are accepted, which
 * are refused, and with which error. The client tests play the server by hand. They read each
 * request the client sends, answer it out of order, late or not at all, flood it with
 * notifications, or close the pipe. Then they check what callers get back and what state the
 * client keeps.
 */
#include "editor/lsp/client.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

namespace kolu::editor::lsp {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Both ends are close-on-exec. Resetting the write end is how a test signals end of stream to a
// reader.
struct Pipe {
  base::UniqueFd r, w;
  Pipe() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    r.Reset(p[0]);
    w.Reset(p[1]);
  }
};

// Loops because a pipe write may be partial. ASSERT_GT only returns from this helper, so a failed
// write ends it early without stopping the caller.
void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    ASSERT_GT(n, 0);
    s.remove_prefix(static_cast<size_t>(n));
  }
}

TEST(FrameTest, HeadersAcceptedAndRefused) {
  std::string many;
  // 65 padding lines exceed kMaxHeaderLines (64) before Content-Length is ever reached.
  for (int i = 0; i < 65; ++i) many += "X-Pad: 1\r\n";
  struct Case {
    std::string name;
    std::string wire;
    bool ok;
    std::string body;
  } cases[] = {
      {"plain", "Content-Length: 2\r\n\r\n{}", true, "{}"},
      {"lower case, bare line feeds", "content-length: 2\n\n{}", true, "{}"},
      {"other headers ignored", "Content-Type: x\r\nContent-Length:  3 \r\n\r\nabc", true, "abc"},
      {"a later length wins", "Content-Length: 9\r\nContent-Length: 1\r\n\r\nz", true, "z"},
      {"zero length", "Content-Length: 0\r\n\r\n", true, ""},
      {"no length", "Content-Type: x\r\n\r\n{}", false, ""},
      {"negative", "Content-Length: -1\r\n\r\n", false, ""},
      {"over 32 MiB", "Content-Length: 33554433\r\n\r\n", false, ""},
      {"not a number", "Content-Length: 12a\r\n\r\n", false, ""},
      {"65 header lines", many + "Content-Length: 2\r\n\r\n{}", false, ""},
      {"a header line without end", "Content-Length: 2" + std::string(5000, ' ') + "\r\n\r\n{}", false, ""},
  };
  // Each case gets a fresh pipe. The writer closes its end after writing, so a reader that wants
  // more sees end of stream instead of blocking. Because the writer runs on its own thread, the
  // reader drains the pipe while it is being filled.
  for (const auto& c : cases) {
    Pipe p;
    std::jthread writer([&] {
      WriteAll(p.w.get(), c.wire);
      p.w.Reset();
    });
    FrameReader reader(p.r.get());
    auto body = reader.Read();
    EXPECT_EQ(body.has_value(), c.ok) << c.name;
    if (c.ok && body) {
      EXPECT_EQ(*body, c.body) << c.name;
    }
    if (!c.ok && !body) {
      // A refused header always reports the invalid-frame message. Cases include 33554433 bytes,
      // one past 32 << 20, and a 5000-byte line, past kMaxHeaderLineBytes.
      EXPECT_EQ(body.error().Message(), "editor: invalid LSP frame") << c.name;
    }
  }
}

// A body cut short by a closed stream counts as the connection ending, not as a malformed frame.
TEST(FrameTest, ShortBodyIsTheEndOfTheStream) {
  Pipe p;
  WriteAll(p.w.get(), "Content-Length: 10\r\n\r\nabc");
  p.w.Reset();
  FrameReader reader(p.r.get());
  auto body = reader.Read();
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().Is(kConnectionEnded));
}

// A small peer on the other end of two pipes, speaking the wire protocol.
class Peer {
 public:
  // The client reads to_client_ and writes to_server_. The peer does the opposite, reading frames
  // with a FrameReader of its own.
  Peer() {
    client_ = Client::New(std::move(to_client_.r), std::move(to_server_.w));
    reader_ = std::make_unique<FrameReader>(to_server_.r.get());
  }
  Client& client() { return *client_; }
  // Yields a null json when the read fails, so a test that discards the result still moves on.
  json Next() {
    auto body = reader_->Read();
    if (!body) return json();
    return json::parse(*body);
  }
  void Send(const json& msg) {
    ASSERT_TRUE(WriteFrame(to_client_.w.get(), msg.dump(), std::chrono::steady_clock::now() + 5s));
  }
  void Raw(std::string_view wire) { WriteAll(to_client_.w.get(), wire); }
  // Closing the client's input makes its reader see end of stream.
  void Hang() { to_client_.w.Reset(); }

 private:
  // The pipes are declared before client_, so they are destroyed after it. The peer's ends stay
  // open while the client shuts down.
  Pipe to_client_;
  Pipe to_server_;
  std::unique_ptr<Client> client_;
  std::unique_ptr<FrameReader> reader_;
};

TEST(ClientTest, RepliesFindTheirCallersAndServerRequestsAreAnswered) {
  Peer peer;
  std::string r1, r2;
  std::jthread c1([&] { r1 = peer.client().Call("a", "{}", Deadline::In(5s)).value_or("err"); });
  json m1 = peer.Next();
  // The second call starts only after the first request has been read, which fixes the ids at 1
  // and then 2.
  std::jthread c2([&] { r2 = peer.client().Call("b", "{}", Deadline::In(5s)).value_or("err"); });
  json m2 = peer.Next();
  EXPECT_EQ(m1["id"], 1);
  EXPECT_EQ(m1["method"], "a");
  EXPECT_EQ(m2["id"], 2);
  // The server asks something of its own in between; the answer carries its id.
  peer.Send({{"jsonrpc", "2.0"}, {"id", 5}, {"method", "workspace/configuration"}, {"params", json::object()}});
  json answer = peer.Next();
  EXPECT_EQ(answer["id"], 5);
  EXPECT_TRUE(answer.contains("result") && answer["result"].is_null());
  // A body that is not JSON is skipped; the connection stays.
  peer.Raw("Content-Length: 3\r\n\r\nxyz");
  // Answering id 2 first shows that replies are matched by id, not by order. r1 must still be
  // empty afterwards.
  peer.Send({{"jsonrpc", "2.0"}, {"id", 2}, {"result", "two"}});
  c2.join();
  EXPECT_EQ(r2, "\"two\"");
  EXPECT_TRUE(r1.empty());
  // An error reply makes the call fail, so value_or yields "err".
  peer.Send({{"jsonrpc", "2.0"}, {"id", 1}, {"error", {{"code", -32601}, {"message", "no such method"}}}});
  c1.join();
  EXPECT_EQ(r1, "err");
  EXPECT_TRUE(peer.client().Alive());
}

TEST(ClientTest, DeadlinesAndAServerThatGoesAway) {
  Peer peer;
  auto t0 = std::chrono::steady_clock::now();
  // No reply ever comes, so the 150 ms deadline ends the wait with kTimeout, well within the 3 s
  // bound.
  auto late = peer.client().Hover("file:///x.cpp", {0, 0}, Deadline::In(150ms));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(base::kTimeout)) << late.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  (void)peer.Next();
  // A stop request ends a wait before its deadline.
  std::stop_source stop;
  // Stops only after the slow request (id 2) has been read, so the stop lands while Call is
  // waiting.
  std::jthread stopper([&] {
    (void)peer.Next();
    stop.request_stop();
  });
  auto stopped = peer.client().Call("slow", "{}", Deadline::In(30s, stop.get_token()));
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(base::kCanceled));
  stopper.join();
  // The late reply to the timed-out request finds no caller and changes nothing.
  peer.Send({{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"contents", "late"}}}});
  std::string waited;
  std::jthread waiter([&] {
    auto r = peer.client().Call("never", "{}", Deadline::In(30s));
    waited = r ? "answered" : r.error().Message();
  });
  (void)peer.Next();
  // Hanging up fails the waiting call (id 3) with the connection-ended error and ends the reader.
  peer.Hang();
  waiter.join();
  EXPECT_EQ(waited, "editor: lsp connection ended");
  EXPECT_TRUE(peer.client().WaitDone(std::chrono::steady_clock::now() + 5s));
  EXPECT_FALSE(peer.client().Alive());
  // Once the reader has ended, a new call fails at once with kConnectionEnded.
  auto after = peer.client().Call("x", "{}", Deadline::In(5s));
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(kConnectionEnded));
}

TEST(ClientTest, AFloodOfDiagnosticsKeepsBoundedState) {
  Peer peer;
  std::atomic<int> seen{0};
  peer.client().OnDiagnosticsForURI([&](const std::string&, const std::vector<Diagnostic>&) { ++seen; });
  json one = {{"range", {{"start", {{"line", 0}, {"character", 0}}}, {"end", {{"line", 0}, {"character", 1}}}}},
              {"severity", 1},
              {"message", "m"}};
  json many = json::array();
  // The last document gets 2050 diagnostics, 50 past the per-document limit.
  for (size_t i = 0; i < kMaxDiagnosticsPerDocument + 50; ++i) many.push_back(one);
  // 3000 documents is well over kMaxDiagnosticDocuments (512).
  const int kDocs = 3000;
  std::jthread flood([&] {
    for (int i = 0; i < kDocs; ++i) {
      peer.Send(
          {{"jsonrpc", "2.0"},
           {"method", "textDocument/publishDiagnostics"},
           {"params",
            {{"uri", "file:///f" + std::to_string(i)}, {"diagnostics", i == kDocs - 1 ? many : json::array({one})}}}});
    }
    peer.Send({{"jsonrpc", "2.0"}, {"method", "window/logMessage"}, {"params", {{"message", "x"}}}});
  });
  // The frames are read in order, so once the reply to the following ping arrives, every
  // notification before it has been handled.
  flood.join();
  // A request after the flood is answered in order behind it.
  std::jthread ask([&] {
    (void)peer.Next();
    peer.Send({{"jsonrpc", "2.0"}, {"id", 1}, {"result", nullptr}});
  });
  ASSERT_TRUE(peer.client().Call("ping", "{}", Deadline::In(10s)));
  // The hook runs for every publication, including those of documents whose diagnostics are not
  // kept.
  EXPECT_EQ(seen.load(), kDocs);
  size_t kept = 0;
  for (int i = 0; i < kDocs; ++i) kept += peer.client().Diagnostics("file:///f" + std::to_string(i)).empty() ? 0 : 1;
  EXPECT_EQ(kept, kMaxDiagnosticDocuments);
  // The last document is kept, cut down from 2050 to 2000 diagnostics.
  EXPECT_EQ(peer.client().Diagnostics("file:///f" + std::to_string(kDocs - 1)).size(), kMaxDiagnosticsPerDocument);
  // An empty list clears a document.
  peer.Send({{"jsonrpc", "2.0"},
             {"method", "textDocument/publishDiagnostics"},
             {"params", {{"uri", "file:///f" + std::to_string(kDocs - 1)}, {"diagnostics", json::array()}}}});
  std::jthread ask2([&] {
    (void)peer.Next();
    peer.Send({{"jsonrpc", "2.0"}, {"id", 2}, {"result", nullptr}});
  });
  ASSERT_TRUE(peer.client().Call("ping", "{}", Deadline::In(10s)));
  EXPECT_TRUE(peer.client().Diagnostics("file:///f" + std::to_string(kDocs - 1)).empty());
  // Clearing still calls the hook, which brings the count to 3001.
  EXPECT_EQ(seen.load(), kDocs + 1);
}

TEST(ClientTest, ResultShapesOfTheFeatureCalls) {
  Peer peer;
  // Reads the next request, replies with its own id, and returns the request so its params can be
  // checked.
  auto answer = [&](json result) {
    json req = peer.Next();
    peer.Send({{"jsonrpc", "2.0"}, {"id", req["id"]}, {"result", result}});
    return req;
  };
  json loc = {{"uri", "file:///a"},
              {"range", {{"start", {{"line", 3}, {"character", 4}}}, {"end", {{"line", 3}, {"character", 9}}}}}};
  std::jthread s1([&] { answer(nullptr); });
  auto none = peer.client().Definition("file:///a", {1, 2}, Deadline::In(5s));
  s1.join();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // A single Location object, not wrapped in an array, still yields one entry.
  std::jthread s2([&] { answer(loc); });
  auto one = peer.client().Definition("file:///a", {1, 2}, Deadline::In(5s));
  s2.join();
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].Range.Start, (Position{3, 4}));
  std::jthread s3([&] {
    answer({{"contents", json::array({"plain", {{"language", "cpp"}, {"value", "int x"}}, ""})}});
  });
  auto hover = peer.client().Hover("file:///a", {0, 0}, Deadline::In(5s));
  s3.join();
  // Contents mixing a plain string and a language/value object are joined by a newline. The
  // trailing empty string adds nothing.
  EXPECT_EQ(hover.value_or("err"), "plain\nint x");
  std::jthread s4([&] { answer({{"isIncomplete", false}, {"items", json::array({{{"label", "push_back"}}})}}); });
  auto items = peer.client().Completion("file:///a", {0, 0}, Deadline::In(5s));
  s4.join();
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].Label, "push_back");
  EXPECT_TRUE((*items)[0].Detail.empty());
  json sent;
  std::jthread s5([&] { sent = answer(nullptr); });
  auto fmt = peer.client().Formatting("file:///a", 0, true, Deadline::In(5s));
  s5.join();
  EXPECT_TRUE(fmt && fmt->empty());
  // A tab size of 0 goes out as 4.
  EXPECT_EQ(sent["params"]["options"]["tabSize"], 4);
  // Code actions carry the diagnostics whose lines meet the range's lines.
  std::vector<Diagnostic> diags = {{"u", "on 12-14", 1, "", 12, 0, 14, 0},
                                   {"u", "ends on 10", 1, "", 8, 0, 10, 99},
                                   {"u", "ends on 9", 1, "", 8, 0, 9, 99}};
  std::jthread s6([&] { sent = answer(json::array({{{"title", "fix it"}, {"kind", "quickfix"}}})); });
  auto actions = peer.client().CodeActionsWithDiagnostics("file:///a", {{10, 0}, {12, 0}}, diags, Deadline::In(5s));
  s6.join();
  ASSERT_TRUE(actions);
  ASSERT_EQ(actions->size(), 1u);
  EXPECT_EQ((*actions)[0].Title, "fix it");
  auto& ctx = sent["params"]["context"]["diagnostics"];
  ASSERT_EQ(ctx.size(), 2u);
  EXPECT_EQ(ctx[0]["message"], "on 12-14");
  EXPECT_EQ(ctx[1]["message"], "ends on 10");
}

}  // namespace
}  // namespace kolu::editor::lsp
