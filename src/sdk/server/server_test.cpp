#include "sdk/server/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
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
  ASSERT_TRUE(h.Set("workspace.list", nullptr));  // an empty slot falls through
  EXPECT_FALSE(h.Set("browser.click", Returns("x")));  // slotless names have no slot
  EXPECT_FALSE(h.Set("ssh.hosts", Returns("x")));      // aliases neither
  o.handlers = h;
  o.ExtraHandlers["system.ping"] = Returns("extra");
  auto s = ListenLoopback(o);
  ASSERT_TRUE(s) << s.error().message();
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
  // With 64 authenticated connections the 65th is turned away.
  client::DialOptions d;
  d.data_dir = (*s)->DataDir();
  EXPECT_FALSE(client::Client::DialPlatform(d));
  // After one leaves, the next gets in (once the server saw it go).
  clients.back()->Close();
  clients.pop_back();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  bool admitted = false;
  while (!admitted && std::chrono::steady_clock::now() < deadline) admitted = client::Client::DialPlatform(d).has_value();
  EXPECT_TRUE(admitted);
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
