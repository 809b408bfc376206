#include "sdk/server/server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "sdk/client/client.h"
#include "sdk/wire/catalog.h"
#include "sdk/wire/conn.h"

namespace kolu::sdk::server {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kolu-server-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ + "/run");
    ::setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
    ::unsetenv("KOLU_SDK_TIMEOUT_MS");
    ::unsetenv("KOLU_TAG");
  }
  void TearDown() override { fs::remove_all(dir_); }

  ServerOptions Options() {
    ServerOptions o;
    o.DataDir = dir_ + "/data";
    o.FSRoot = dir_;
    return o;
  }

  std::unique_ptr<client::Client> Dial(const Server& s, bool unix = false) {
    client::DialOptions d;
    d.data_dir = s.DataDir();
    d.socket = unix ? s.PipeName() : "";
    auto c = client::Client::DialPlatform(d);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }

  std::string dir_;
};

HandlerFunc Returns(std::string who) {
  return [who](const wire::CallContext&, std::string_view) -> HandlerFunc::result_type { return json{{"by", who}}; };
}

TEST_F(ServerTest, RoutingOrderExtraThenSlotThenModel) {
  ServerOptions o = Options();
  Handlers h;
  ASSERT_TRUE(h.Set("ssh.list", Returns("slot")));
  ASSERT_TRUE(h.Set("system.ping", Returns("slot")));
  ASSERT_TRUE(h.Set("workspace.list", nullptr));       // an empty slot falls through
  EXPECT_FALSE(h.Set("browser.click", Returns("x")));  // slotless names have no slot
  EXPECT_FALSE(h.Set("ssh.hosts", Returns("x")));      // aliases neither
  o.handlers = h;
  o.ExtraHandlers["system.ping"] = Returns("extra");
  auto s = ListenLoopback(o);
  ASSERT_TRUE(s) << s.error().Message();
  auto c = Dial(**s);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c->Call("system.ping", nullptr))["by"], "extra");
  EXPECT_EQ((*c->Call("ssh.hosts", nullptr))["by"], "slot");  // the alias reaches the slot
  EXPECT_TRUE((*c->Call("workspace.list", nullptr)).contains("workspaces"));
  auto unknown = c->Call("System.ping", nullptr);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().rpc->code, wire::kCodeMethodNotFound);
}

TEST_F(ServerTest, FocusHookOnlyAfterSuccess) {
  ServerOptions o = Options();
  std::vector<std::pair<std::string, json>> calls;
  std::mutex mu;
  o.OnFocus = [&](const std::string& m, const json& p) {
    std::lock_guard lock(mu);
    calls.emplace_back(m, p);
  };
  auto s = ListenPlatform(o);
  ASSERT_TRUE(s);
  auto c = Dial(**s, /*unix=*/true);
  ASSERT_TRUE(c);
  json bad = {{"workspace_id", "ws-9"}};
  EXPECT_FALSE(c->Call("workspace.focus", &bad));
  json create = {{"name", "a"}};
  ASSERT_TRUE(c->Call("workspace.create", &create));
  json good = {{"workspace_id", "ws-1"}};
  auto r = c->Call("workspace.focus", &good);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["focus_changed"], true);
  std::lock_guard lock(mu);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "workspace.focus");
  EXPECT_EQ(calls[0].second, good);
}

TEST_F(ServerTest, HandlersLearnTheSocketPeerButNotATCPOne) {
  ServerOptions o = Options();
  o.ExtraHandlers["system.ping"] = [](const wire::CallContext& ctx, std::string_view) -> HandlerFunc::result_type {
    if (!ctx.peer) return json{{"peer", nullptr}};
    return json{{"pid", ctx.peer->pid}, {"uid", ctx.peer->uid}};
  };
  auto s = ListenPlatform(o);
  ASSERT_TRUE(s);
  ASSERT_FALSE((*s)->PipeName().empty());
  auto over_socket = Dial(**s, /*unix=*/true);
  ASSERT_TRUE(over_socket);
  auto r = over_socket->Call("system.ping", nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["pid"], ::getpid());
  EXPECT_EQ((*r)["uid"], ::geteuid());
  client::DialOptions d;
  d.data_dir = (*s)->DataDir();
  d.socket = (*s)->SocketPath();
  auto over_tcp = client::Client::DialPlatform(d);
  ASSERT_TRUE(over_tcp);
  auto t = (*over_tcp)->Call("system.ping", nullptr);
  ASSERT_TRUE(t);
  EXPECT_TRUE((*t)["peer"].is_null()) << t->dump();
}

// Peers that never authenticate hold at most their share of the slots and
// give way to new connections; authenticated clients fill the table to 64.
TEST_F(ServerTest, UnauthenticatedPeersCannotHoldTheSlots) {
  auto s = ListenLoopback(Options());
  ASSERT_TRUE(s);
  std::string addr = (*s)->SocketPath();
  std::vector<std::unique_ptr<wire::Conn>> idle;
  for (size_t i = 0; i < kMaxConnections; ++i) {
    auto c = wire::DialTCP(addr, 2s);
    ASSERT_TRUE(c);
    idle.push_back(std::move(*c));
  }
  std::vector<std::unique_ptr<client::Client>> clients;
  for (size_t i = 0; i < kMaxConnections; ++i) {
    auto c = Dial(**s);
    ASSERT_TRUE(c) << i;
    clients.push_back(std::move(c));
  }
  for (auto& c : clients) ASSERT_TRUE(c->Call("system.ping", nullptr));
  // Every idle peer was ended by the server.
  for (auto& c : idle) {
    char b;
    c->ArmRead(5s);
    auto r = c->Read(&b, 1);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().Is(base::kTimeout));
  }
  // With 64 authenticated connections a new client still gets in: the
  // connection idle longest (the first to have had its answer) gives way.
  client::DialOptions d;
  d.data_dir = (*s)->DataDir();
  auto newcomer = client::Client::DialPlatform(d);
  ASSERT_TRUE(newcomer);
  EXPECT_TRUE((*newcomer)->Call("system.ping", nullptr));
  EXPECT_FALSE(clients.front()->Call("system.ping", nullptr));
  for (size_t i = 1; i < clients.size(); ++i) EXPECT_TRUE(clients[i]->Call("system.ping", nullptr)) << i;
}

// A handler still running is never the one to give way: only connections
// waiting for their next request are ended to make room.
TEST_F(ServerTest, ABusyConnectionIsNotEvicted) {
  ServerOptions o = Options();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, entered = false;
  o.ExtraHandlers["test.hold"] = [&](const wire::CallContext&, std::string_view) -> HandlerFunc::result_type {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return json{{"held", true}};
  };
  auto s = ListenLoopback(o);
  ASSERT_TRUE(s);
  auto busy = Dial(**s);
  ASSERT_TRUE(busy);
  auto held = std::async(std::launch::async, [&] { return busy->Call("test.hold", nullptr); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
  }
  std::vector<std::unique_ptr<client::Client>> clients;
  for (size_t i = 0; i + 1 < kMaxConnections; ++i) {
    auto c = Dial(**s);
    ASSERT_TRUE(c) << i;
    clients.push_back(std::move(c));
  }
  auto newcomer = Dial(**s);
  ASSERT_TRUE(newcomer);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  auto answer = held.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["held"], true);
}

TEST_F(ServerTest, IdleConnectionEndsAtReadTimeout) {
  ServerOptions o = Options();
  o.ReadTimeout = 200ms;
  auto s = ListenLoopback(o);
  ASSERT_TRUE(s);
  auto c = Dial(**s);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Call("system.ping", nullptr));
  auto conn = wire::DialTCP((*s)->SocketPath(), 1s);
  ASSERT_TRUE(conn);
  char b;
  (*conn)->ArmRead(5s);
  auto start = std::chrono::steady_clock::now();
  auto r = (*conn)->Read(&b, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(wire::kEOF));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST_F(ServerTest, CloseIsBoundedWithAHandlerThatNeverReturns) {
  ServerOptions o = Options();
  o.CloseWait = 300ms;
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<bool> returned{false};
  std::mutex m;
  std::condition_variable cv;
  o.ExtraHandlers["test.hang"] = [&](const wire::CallContext&, std::string_view) -> HandlerFunc::result_type {
    entered = true;
    cv.notify_all();
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release.load(); });
    returned = true;
    cv.notify_all();
    return json::object();
  };
  auto s = ListenLoopback(o);
  ASSERT_TRUE(s);
  std::string endpoint = (*s)->EndpointPath();
  ASSERT_TRUE(fs::exists(endpoint));
  auto c = Dial(**s);
  ASSERT_TRUE(c);
  std::thread caller([&] { (void)c->Call("test.hang", nullptr); });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return entered.load(); });
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE((*s)->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_FALSE(fs::exists(endpoint));
  EXPECT_TRUE((*s)->Close());  // a second Close returns at once
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  caller.join();
  // The handler outlived Close; it must be done before its state goes away.
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return returned.load(); });
  lock.unlock();
  s->reset();
}

// A newer server of the same data folder replaces the endpoint file; the
// older one's Close must leave the newer one's file in place.
TEST_F(ServerTest, SameDataFolderEndpointTakeover) {
  auto first = ListenLoopback(Options());
  ASSERT_TRUE(first);
  auto second = ListenLoopback(Options());
  ASSERT_TRUE(second);
  EXPECT_EQ((*first)->EndpointPath(), (*second)->EndpointPath());
  (*first)->Close();
  ASSERT_TRUE(fs::exists((*second)->EndpointPath()));
  auto c = Dial(**second);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Call("system.ping", nullptr));
  (*second)->Close();
  EXPECT_FALSE(fs::exists((*second)->EndpointPath()));
}

// Something else put in the endpoint file's place (here a FIFO no one
// writes) is neither waited on nor removed by Close.
TEST_F(ServerTest, CloseNeverWaitsOnAFifoInTheEndpointsPlace) {
  auto s = ListenLoopback(Options());
  ASSERT_TRUE(s);
  const std::string endpoint = (*s)->EndpointPath();
  fs::remove(endpoint);
  ASSERT_EQ(::mkfifo(endpoint.c_str(), 0600), 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE((*s)->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(fs::is_fifo(endpoint));
}

// A newer server of the same tag takes the socket over; the older one's
// Close must not remove the newer one's socket.
TEST_F(ServerTest, SameTagSocketTakeover) {
  auto first = ListenPlatform(Options());
  ASSERT_TRUE(first);
  ServerOptions o2 = Options();
  o2.DataDir = dir_ + "/data2";
  auto second = ListenPlatform(o2);
  ASSERT_TRUE(second);
  EXPECT_EQ((*first)->PipeName(), (*second)->PipeName());
  (*first)->Close();
  EXPECT_TRUE(fs::exists((*second)->PipeName()));
  client::DialOptions d;
  d.data_dir = (*second)->DataDir();
  d.socket = (*second)->PipeName();
  auto c = client::Client::DialPipe(d);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_TRUE((*c)->Call("system.ping", nullptr));
}

// One raw line on a fresh connection, before any token: the reply line.
std::string RawExchange(wire::Conn& c, const std::string& line) {
  c.ArmWrite(5s);
  EXPECT_TRUE(wire::WriteLine(c, line));
  wire::FrameReader r(c);
  c.ArmRead(10s);
  auto reply = r.ReadFrame();
  return reply ? *reply : "error: " + reply.error().Message();
}

// Deep nesting from a peer that has not authenticated is refused as a parse
// error on both transports, and the server goes on serving.
TEST_F(ServerTest, DeeplyNestedRequestIsAParseError) {
  auto s = ListenPlatform(Options());
  ASSERT_TRUE(s);
  std::string nested = std::string(60'000, '[') + std::string(60'000, ']');
  for (bool unix : {false, true}) {
    auto conn = unix ? wire::DialUnix((*s)->PipeName(), 2s) : wire::DialTCP((*s)->SocketPath(), 2s);
    ASSERT_TRUE(conn);
    std::string reply = RawExchange(**conn, R"({"jsonrpc":"2.0","id":)" + nested + R"(,"method":"auth.token"})");
    json doc = json::parse(reply, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << reply;
    EXPECT_EQ(doc["error"]["code"], wire::kCodeParseError);
    EXPECT_TRUE(doc["id"].is_null());
  }
  auto c = Dial(**s);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Call("system.ping", nullptr));
}

// After Close nothing listens: a new peer is refused at once rather than
// left waiting in a backlog nobody accepts from.
TEST_F(ServerTest, CloseReleasesTheListeners) {
  auto s = ListenPlatform(Options());
  ASSERT_TRUE(s);
  std::string tcp = (*s)->SocketPath();
  std::string pipe = (*s)->PipeName();
  ASSERT_FALSE(pipe.empty());
  EXPECT_TRUE((*s)->Close());
  auto after = wire::DialTCP(tcp, 2s);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().SysErrno(), ECONNREFUSED) << after.error().Message();
  EXPECT_FALSE(wire::DialUnix(pipe, 2s));
}

// Clients that come and go while the server closes: Close must not touch a
// connection that has already freed itself (run under AddressSanitizer).
TEST_F(ServerTest, CloseWhileConnectionsEnd) {
  for (int round = 0; round < 20; ++round) {
    auto s = ListenLoopback(Options());
    ASSERT_TRUE(s);
    std::vector<std::unique_ptr<client::Client>> clients;
    for (int i = 0; i < 8; ++i) {
      auto c = Dial(**s);
      ASSERT_TRUE(c);
      ASSERT_TRUE(c->Call("system.ping", nullptr));
      clients.push_back(std::move(c));
    }
    std::thread leaver([&] {
      for (auto& c : clients) c->Close();
    });
    EXPECT_TRUE((*s)->Close());
    leaver.join();
  }
}

// Out of descriptors, a queued peer cannot be accepted; the accept loop must
// wait instead of spinning, and serve the peer once descriptors are back.
TEST_F(ServerTest, AcceptWaitsWhenOutOfDescriptors) {
  auto s = ListenLoopback(Options());
  ASSERT_TRUE(s);
  auto queued = wire::DialTCP((*s)->SocketPath(), 2s);  // completes in the backlog
  ASSERT_TRUE(queued);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  std::vector<int> filler;
  auto cpu = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };
  std::chrono::microseconds used{};
  {
    rlimit low = old;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
    auto before = cpu();
    // Measures what the loop burns over a stretch of wall time.
    std::this_thread::sleep_for(500ms);
    used = std::chrono::duration_cast<std::chrono::microseconds>(cpu() - before);
    for (int fd : filler) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
  }
  EXPECT_LT(used, 250ms);
  std::string reply = RawExchange(**queued, R"({"jsonrpc":"2.0","id":1,"method":"system.ping"})");
  EXPECT_NE(reply.find(std::to_string(wire::kCodeAuthRequired)), std::string::npos) << reply;
}

// With only the data folder given, a client uses the socket the endpoint
// names: the TCP address is made unreachable and the call still works.
TEST_F(ServerTest, ClientPrefersTheSocketTheEndpointNames) {
  auto s = ListenPlatform(Options());
  ASSERT_TRUE(s);
  ASSERT_FALSE((*s)->PipeName().empty());
  std::ifstream in((*s)->EndpointPath());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto ep = wire::DecodeEndpoint(text);
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->pipe, (*s)->PipeName());
  ep->addr = "127.0.0.1:1";
  ASSERT_TRUE(wire::WritePrivateFile((*s)->EndpointPath(), wire::EncodeEndpoint(*ep)));
  auto c = Dial(**s);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Call("system.ping", nullptr));
}

// A one-shot call sends the token and its request together; the server still
// runs nothing for a wrong token, on either transport, and a socket another
// server took over (its token differs) leaves the call to loopback TCP.
TEST_F(ServerTest, OneShotCallsStillNeedTheToken) {
  std::atomic<int> first_runs{0}, second_runs{0};
  auto counting = [](std::atomic<int>& runs, std::string who) -> HandlerFunc {
    return [&runs, who](const wire::CallContext&, std::string_view) -> HandlerFunc::result_type {
      ++runs;
      return json{{"by", who}};
    };
  };
  ServerOptions o1 = Options();
  o1.ExtraHandlers["system.ping"] = counting(first_runs, "first");
  auto first = ListenPlatform(o1);
  ASSERT_TRUE(first);
  ServerOptions o2 = Options();
  o2.DataDir = dir_ + "/data2";
  o2.ExtraHandlers["system.ping"] = counting(second_runs, "second");
  auto second = ListenPlatform(o2);  // takes the socket over
  ASSERT_TRUE(second);
  ASSERT_EQ((*first)->PipeName(), (*second)->PipeName());

  client::DialOptions d;
  d.data_dir = (*first)->DataDir();
  auto r = client::Client::CallOnce(d, "system.ping", "");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)["by"], "first");
  d.data_dir = (*second)->DataDir();
  r = client::Client::CallOnce(d, "system.ping", "");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)["by"], "second");
  EXPECT_EQ(first_runs, 1);
  EXPECT_EQ(second_runs, 1);

  std::ifstream in((*second)->EndpointPath());
  auto ep = wire::DecodeEndpoint(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(ep);
  ep->token = std::string(ep->token.size(), '0');
  ASSERT_TRUE(wire::WritePrivateFile((*second)->EndpointPath(), wire::EncodeEndpoint(*ep)));
  for (const std::string& socket : {(*second)->SocketPath(), (*second)->PipeName()}) {
    d.socket = socket;
    r = client::Client::CallOnce(d, "system.ping", "");
    ASSERT_FALSE(r) << socket;
    ASSERT_TRUE(r.error().rpc) << r.error().Text();
    EXPECT_EQ(r.error().rpc->code, wire::kCodeAuthFailed) << socket;
  }
  EXPECT_EQ(second_runs, 1);
  EXPECT_EQ(first_runs, 1);
}

// A client that hangs up while its call runs takes the call's stop with it, on
// either transport; the server and its other clients go on.
TEST_F(ServerTest, APeerThatHangsUpStopsItsCall) {
  ServerOptions o = Options();
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, stopped = 0;
  o.ExtraHandlers["system.ping"] = [&](const wire::CallContext& ctx, std::string_view) -> HandlerFunc::result_type {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    std::stop_callback wake(ctx.stop, [&] {
      std::lock_guard l(mu);
      cv.notify_all();
    });
    // Far longer than the test waits: only the stop ends it in time.
    cv.wait_for(lock, 60s, [&] { return ctx.stop.stop_requested(); });
    if (ctx.stop.stop_requested()) ++stopped;
    cv.notify_all();
    return json{{"stopped", ctx.stop.stop_requested()}};
  };
  o.ReadTimeout = 120s;
  auto s = ListenPlatform(o);
  ASSERT_TRUE(s);
  std::ifstream in((*s)->EndpointPath());
  auto ep = wire::DecodeEndpoint(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(ep);
  for (bool unix : {true, false}) {
    SCOPED_TRACE(unix ? "unix" : "tcp");
    auto conn = unix ? wire::DialUnix((*s)->PipeName(), 2s) : wire::DialTCP((*s)->SocketPath(), 2s);
    ASSERT_TRUE(conn);
    std::string auth = RawExchange(
        **conn, R"({"jsonrpc":"2.0","id":1,"method":"auth.token","params":{"token":")" + ep->token + R"("}})");
    ASSERT_NE(auth.find("authenticated"), std::string::npos) << auth;
    (*conn)->ArmWrite(5s);
    ASSERT_TRUE(wire::WriteLine(**conn, R"({"jsonrpc":"2.0","id":2,"method":"system.ping"})"));
    const int before = stopped;
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return started > before; }));
    }
    conn->reset();  // the client goes
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return stopped > before; }));
  }
  // A call whose peer stays is not stopped by the others' hang-ups.
  auto c = Dial(**s, /*unix=*/true);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Call("workspace.list", nullptr));
}

TEST(HandlersTest, Lookup) {
  EXPECT_EQ(Handlers::SlotFor("debug.breakpoints.clear"), "debug.breakpoints");
  EXPECT_EQ(Handlers::SlotFor("search.content"), "search.query");
  EXPECT_EQ(Handlers::SlotFor("debug.status"), "");
  int slots = 0;
  for (auto m : wire::kMethods) slots += Handlers::IsSlotName(m);
  EXPECT_EQ(slots, 79);
}

}  // namespace
}  // namespace kolu::sdk::server
