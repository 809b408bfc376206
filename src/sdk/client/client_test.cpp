/*
 * Exercises the control-API client against hand-driven peers on loopback TCP. A scripted peer
 * writes an endpoint file with the token "tok" into a temporary folder, accepts one connection,
 * answers the token and then plays the test's script on the raw connection. Each test can then
 * check the exact frames the client writes and how it reacts to error objects, stray ids, floods
 * of frames, deadlines, oversized replies, the one-shot call and endpoint validation.
 */
#include "sdk/client/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "sdk/wire/conn.h"
#include "sdk/wire/endpoint.h"

namespace kolu::sdk::client {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A scripted peer on loopback TCP: it answers the authentication and then
// runs the test's script against the raw connection.
class ScriptedPeer {
 public:
  using Script = std::function<void(wire::Conn&, wire::FrameReader&)>;

  // The listener is opened and the endpoint file written before the thread starts, so a client
  // that dials right after construction finds both; ListenTCPLoopback fills addr_ with the chosen
  // loopback address, which the file then carries.
  explicit ScriptedPeer(Script script) {
    char tmpl[] = "/tmp/kolu-client-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto fd = wire::ListenTCPLoopback(addr_);
    EXPECT_TRUE(fd);
    listen_fd_ = *fd;
    wire::Endpoint ep;
    ep.addr = addr_;
    ep.token = "tok";
    EXPECT_TRUE(wire::WritePrivateFile(dir_ + "/kolu-sdk.endpoint.json", wire::EncodeEndpoint(ep)));
    // Only one connection is accepted, and its first frame is always answered as authenticated,
    // whatever token it carries. The final read waits until the client goes or five seconds pass,
    // so the peer does not close under the script's last replies.
    thread_ = std::thread([this, script] {
      int c = ::accept(listen_fd_, nullptr, nullptr);
      if (c < 0) return;
      wire::Conn conn(c, wire::Transport::kTCP, "peer", 5s);
      wire::FrameReader reader(conn);
      conn.ArmRead(5s);
      auto auth = reader.ReadFrame();
      if (!auth) return;
      first_frame_ = *auth;
      conn.ArmWrite(5s);
      (void)wire::WriteLine(conn, R"({"jsonrpc":"2.0","id":"auth","result":{"authenticated":true}})");
      script(conn, reader);
      conn.ArmRead(5s);
      (void)reader.ReadFrame();  // wait for the client to go
    });
  }
  // Shutting the listener down lets a thread still blocked in accept return, so join does not wait
  // for a client that never connected.
  ~ScriptedPeer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
    fs::remove_all(dir_);
  }
  // Points the client at the temporary folder, where DialPlatform finds the endpoint file; the 2s
  // timeout bounds each wait of the client.
  DialOptions Options() const {
    DialOptions d;
    d.data_dir = dir_;
    d.timeout = 2s;
    return d;
  }
  // Set by the peer thread before it answers the token, and read by tests only after DialPlatform
  // has returned.
  std::string first_frame_;

 private:
  std::string dir_, addr_;
  int listen_fd_ = -1;
  std::thread thread_;
};

// Arms a five-second write deadline for each reply; a failed write fails the test, but ASSERT only
// returns from this helper, not from the script.
void Reply(wire::Conn& c, const std::string& line) {
  c.ArmWrite(5s);
  ASSERT_TRUE(wire::WriteLine(c, line));
}

// A failed or timed-out read yields an empty string, so scripts that only need to wait for a
// request can ignore the result.
std::string NextRequest(wire::Conn& c, wire::FrameReader& r) {
  c.ArmRead(5s);
  auto f = r.ReadFrame();
  return f ? *f : "";
}

// The awaited token goes out as the first frame with id "auth", and the first call after it
// carries id 2; an error object keeps its data as raw JSON text and leaves the connection usable.
// The reply with the string id "3" does not match, so the second call keeps reading until the
// numeric 3 and gets a null result.
TEST(ClientTest, AuthFrameIdsAndErrorObjects) {
  std::string second;
  ScriptedPeer peer([&](wire::Conn& c, wire::FrameReader& r) {
    second = NextRequest(c, r);
    Reply(c, R"({"jsonrpc":"2.0","id":2,"error":{"code":-32004,"message":"workspace not found","data":{"x":1}}})");
    NextRequest(c, r);
    Reply(c, R"({"jsonrpc":"2.0","id":"3","result":{"wrong":true}})");  // a string id is not 3
    Reply(c, R"({"jsonrpc":"2.0","id":3,"result":null})");
  });
  auto c = Client::DialPlatform(peer.Options());
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(peer.first_frame_, R"({"jsonrpc":"2.0","id":"auth","method":"auth.token","params":{"token":"tok"}})");
  auto e = (*c)->Call("workspace.select", nullptr);
  ASSERT_FALSE(e);
  ASSERT_TRUE(e.error().rpc);
  EXPECT_EQ(e.error().Text(), "-32004: workspace not found");
  EXPECT_EQ(e.error().rpc->data, R"({"x":1})");
  EXPECT_EQ(second, R"({"jsonrpc":"2.0","id":2,"method":"workspace.select"})");
  auto ok = (*c)->Call("system.ping", nullptr);  // still usable after an error object
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_TRUE(ok->is_null());
}

// A burst of stray replies with id 999 comes before the real one: 1024 of them are skipped and the
// call succeeds, while 1025 end the call with an error and close the client, so the next call
// fails at once.
TEST(ClientTest, UnsolicitedFramesLimit) {
  for (int extra : {1024, 1025}) {
    ScriptedPeer peer([&](wire::Conn& c, wire::FrameReader& r) {
      NextRequest(c, r);
      std::string burst;
      for (int i = 0; i < extra; ++i)
        burst += R"({"jsonrpc":"2.0","id":999,"result":{}})"
                 "\n";
      burst += R"({"jsonrpc":"2.0","id":2,"result":{"pong":true}})";
      Reply(c, burst);
    });
    auto c = Client::DialPlatform(peer.Options());
    ASSERT_TRUE(c);
    auto r = (*c)->Call("system.ping", nullptr);
    if (extra == 1024) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ((*r)["pong"], true);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "-32700: too many unsolicited frames");
      EXPECT_EQ((*c)->Call("system.ping", nullptr).error().text, "sdk: client closed");
    }
  }
}

// The call whose deadline has passed writes nothing, so the peer's first read receives the next
// call instead; that one is never answered, so it times out and closes the client, and Close still
// succeeds on both calls. A reply one byte over kMaxFrameBytes fails by size.
TEST(ClientTest, DeadlinesAndOversizedReplies) {
  ScriptedPeer peer([&](wire::Conn& c, wire::FrameReader& r) {
    NextRequest(c, r);  // never answered: the client times out
    NextRequest(c, r);
  });
  DialOptions d = peer.Options();
  d.timeout = 150ms;
  auto c = Client::DialPlatform(d);
  ASSERT_TRUE(c);
  // A deadline already passed sends nothing and leaves the client usable.
  auto past = (*c)->Call("system.ping", nullptr, std::chrono::steady_clock::now() - 1s);
  EXPECT_EQ(past.error().text, "context deadline exceeded");
  auto slow = (*c)->Call("system.ping", nullptr);
  EXPECT_EQ(slow.error().text, "context deadline exceeded");
  EXPECT_EQ((*c)->Call("system.ping", nullptr).error().text, "sdk: client closed");
  EXPECT_TRUE((*c)->Close());
  EXPECT_TRUE((*c)->Close());

  ScriptedPeer big([&](wire::Conn& conn, wire::FrameReader& r) {
    NextRequest(conn, r);
    Reply(conn, std::string(wire::kMaxFrameBytes + 1, ' '));
  });
  auto c2 = Client::DialPlatform(big.Options());
  ASSERT_TRUE(c2);
  EXPECT_EQ((*c2)->Call("system.ping", nullptr).error().text, "payload_too_large");
}

// A one-shot call does not hold its request back until the token's reply:
// this peer answers nothing before it has both lines. A refused token is
// the call's error, and nothing else is tried on an address given outright.
TEST(ClientTest, OneShotSendsTokenAndRequestTogether) {
  for (bool accept : {true, false}) {
    char tmpl[] = "/tmp/kolu-client-once-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string addr;
    auto fd = wire::ListenTCPLoopback(addr);
    ASSERT_TRUE(fd);
    wire::Endpoint ep;
    ep.addr = addr;
    ep.token = "tok";
    ASSERT_TRUE(wire::WritePrivateFile(dir + "/kolu-sdk.endpoint.json", wire::EncodeEndpoint(ep)));
    std::vector<std::string> seen;
    std::thread peer([&] {
      int c = ::accept(*fd, nullptr, nullptr);
      if (c < 0) return;
      wire::Conn conn(c, wire::Transport::kTCP, "peer", 5s);
      wire::FrameReader reader(conn);
      // Both lines are read before any answer: a client that held its request back until the
      // token's reply would stall here until the deadlines ran out.
      for (int i = 0; i < 2; ++i) {
        conn.ArmRead(5s);
        auto f = reader.ReadFrame();
        if (!f) return;
        seen.push_back(*f);
      }
      std::string answer = accept ? R"({"jsonrpc":"2.0","id":"auth","result":{"authenticated":true}})"
                                    "\n"
                                    R"({"jsonrpc":"2.0","id":1,"result":{"pong":true}})"
                                  : R"({"jsonrpc":"2.0","id":"auth","error":{"code":-32002,"message":"auth failed"}})";
      conn.ArmWrite(5s);
      (void)wire::WriteLine(conn, answer);
      conn.ArmRead(5s);
      (void)reader.ReadFrame();  // wait for the client to go
    });
    DialOptions d;
    d.data_dir = dir;
    // The socket text is the listener's own address; the peer accepts a single connection, so any
    // second attempt would go unanswered.
    d.socket = addr;
    d.timeout = 3s;
    auto r = Client::CallOnce(d, "system.ping", "");
    // Joined before the checks, so seen is complete; the peer leaves once the client closes or
    // after five seconds.
    peer.join();
    ::close(*fd);
    fs::remove_all(dir);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], R"({"jsonrpc":"2.0","id":"auth","method":"auth.token","params":{"token":"tok"}})");
    EXPECT_EQ(seen[1], R"({"jsonrpc":"2.0","id":1,"method":"system.ping"})");
    if (accept) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, json({{"pong", true}}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "-32002: auth failed");
    }
  }
}

TEST(ClientTest, EndpointChecks) {
  char tmpl[] = "/tmp/kolu-client-ep-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  auto write = [&](const std::string& addr, const std::string& token) {
    wire::Endpoint ep;
    ep.addr = addr;
    ep.token = token;
    ASSERT_TRUE(wire::WritePrivateFile(dir + "/kolu-sdk.endpoint.json", wire::EncodeEndpoint(ep)));
  };
  DialOptions d;
  d.data_dir = dir;
  struct Case {
    std::string addr, token, socket, want;
  } cases[] = {
      {"0.0.0.0:5000", "t", "", "refusing non-loopback sdk endpoint"},
      {"127.0.0.2:5000", "", "", "refusing non-loopback sdk endpoint"},
      {"127.0.0.1:5000", "", "", "sdk endpoint is missing an auth token"},
      {"127.0.0.1:5000", "t", "localhost:5000", "refusing non-loopback sdk endpoint"},
      {"127.0.0.1:5000", "t", "[::1]:5000", "refusing non-loopback sdk endpoint"},
      {"127.0.0.1:5000", "t", dir + "/x.JSON", "refusing non-loopback sdk endpoint"},
  };
  for (const auto& c : cases) {
    write(c.addr, c.token);
    d.socket = c.socket;
    auto r = Client::DialLoopback(d);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.want) << c.addr << " " << c.socket;
  }
  // 127.0.0.1 with a port overrides the file's address; other hosts are ignored.
  write("127.0.0.1:1", "t");
  d.socket = "127.0.0.1:5000";
  EXPECT_EQ(LoadEndpoint(d)->addr, "127.0.0.1:5000");
  d.socket = "example.com:80";
  EXPECT_EQ(LoadEndpoint(d)->addr, "127.0.0.1:1");
  // A socket text that names the endpoint file is read directly, so the nonexistent data_dir does
  // not matter.
  d.socket = dir + "/kolu-sdk.endpoint.json";
  d.data_dir = "/nonexistent";
  EXPECT_EQ(LoadEndpoint(d)->addr, "127.0.0.1:1");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kolu::sdk::client
