/*
 * Unit tests for the wire layer, one TEST per area: framing, request parsing, parameter binding,
 * reply encoding, time-outs and tags from the environment, the endpoint file and tokens, address
 * helpers, Conn and FrameReader over a real socket pair, and the method catalog. ScopedEnv lets
 * the environment tests change variables and puts the originals back when it is destroyed. Frames
 * drives a LineFramer the way a reader would.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "sdk/wire/catalog.h"
#include "sdk/wire/conn.h"
#include "sdk/wire/endpoint.h"
#include "sdk/wire/rpc.h"

namespace kolu::sdk::wire {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Sets environment variables for one test and restores them after.
class ScopedEnv {
 public:
  void Set(const char* name, const char* value) {
    // Only the first Set of a name saves the value, so repeated Sets within one test still restore
    // the value from before the test.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    // Variables that were unset at first are unset again rather than set to empty.
    for (auto& [k, v] : saved_) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Feeds text to a framer in pieces of step bytes and lists what comes out:
// lines as they are, "!" for an over-long line.
std::vector<std::string> Frames(LineFramer& f, std::string_view text, size_t step) {
  std::vector<std::string> out;
  std::string line;
  for (size_t i = 0; i < text.size(); i += step) {
    f.Append(text.substr(i, step));
    // After each piece, every ready result is drained until the framer asks for more.
    for (;;) {
      LineFramer::Next n = f.Take(line);
      if (n == LineFramer::Next::kMore) break;
      out.push_back(n == LineFramer::Next::kLine ? line : "!");
    }
  }
  return out;
}

TEST(FramerTest, CapBoundaryAndPending) {
  const std::string exact(1024, 'a');
  const std::string over(1025, 'c');
  // For over + "\nnext\n": fed whole or in 7-byte pieces, the line feed arrives with the line and
  // the 1025-byte line is skipped whole; fed in 1-byte pieces, the tail passes 1024 first and the
  // framer skips to the line feed. Both give one "!" and then "next".
  struct Case {
    std::string text;
    std::vector<std::string> frames;
    std::string pending;
  } cases[] = {
      {exact + "\nb\r\nrest", {exact, "b\r"}, "rest"},  // the CR stays with the line
      {over + "\nnext\n", {"!", "next"}, ""},
      {"\n\nx\n", {"", "", "x"}, ""},
      {exact, {}, exact},        // a tail of exactly the cap waits
      {exact + "e", {"!"}, ""},  // one more byte is refused and dropped
  };
  for (const auto& c : cases) {
    // Each case runs with 1-byte, 7-byte and whole-text pieces; the results must not depend on
    // where the pieces split.
    for (size_t step : {size_t{1}, size_t{7}, size_t{4096}}) {
      LineFramer f(1024);
      EXPECT_EQ(Frames(f, c.text, step), c.frames) << c.text.substr(0, 20) << " step " << step;
      EXPECT_EQ(f.TakePending(), c.pending);
      EXPECT_EQ(f.PendingSize(), 0u);
    }
  }
}

TEST(ParseRequestTest, Table) {
  // Failures check only the code, since a failed parse leaves the request empty; successes check
  // every field, e.g. {"id":null,"method":null} gives has_id true, id "null" and an empty method.
  struct Case {
    std::string line;
    bool ok;
    int code;  // when !ok
    bool has_id;
    std::string id, method, params, jsonrpc;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"system.ping"})", true, 0, true, "7", "system.ping", "", "2.0"},
      {R"(  {"id":null,"method":null,"params":{"a":1}} )", true, 0, true, "null", "", R"({"a":1})", ""},
      {R"({"jsonrpc":5,"method":"m"})", true, 0, false, "", "m", "", ""},
      {"[1]", false, kCodeInvalidRequest, false, "", "", "", ""},
      {"hello", false, kCodeParseError, false, "", "", "", ""},
      {R"({"method":"m"} x)", false, kCodeParseError, false, "", "", "", ""},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", false, kCodeInvalidRequest, false, "", "", "", ""},
      {" \t\r\n", false, kCodeInternalError, false, "", "", "", ""},
      {"\xC2\xA0{\"method\":\"m\"}\xE3\x80\x80", true, 0, false, "", "m", "", ""},
      // Invalid UTF-8 inside a string is replaced, not a parse error.
      {"{\"method\":\"m\xFF\",\"params\":{\"t\":\"a\xC3\"}}", true, 0, false, "", "m\xEF\xBF\xBD",
       "{\"t\":\"a\xEF\xBF\xBD\"}", ""},
      // Nesting deep enough to overflow the stack when re-encoded is refused.
      {R"({"jsonrpc":"2.0","id":)" + std::string(60'000, '[') + std::string(60'000, ']') + "}", false, kCodeParseError,
       false, "", "", "", ""},
      {R"({"jsonrpc":"2.0","method":"m","params":{"a":)" + std::string(60'000, '[') + "}}", false, kCodeParseError,
       false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    ParseOutcome o = ParseRequest(c.line);
    ASSERT_EQ(o.ok, c.ok) << c.line.substr(0, 80);
    if (!c.ok) {
      EXPECT_EQ(o.error->code, c.code) << c.line;
      // A failed parse leaves has_id false even when the line held an id.
      EXPECT_FALSE(o.request.has_id);
      continue;
    }
    EXPECT_EQ(o.request.has_id, c.has_id) << c.line;
    EXPECT_EQ(o.request.id, c.id) << c.line;
    EXPECT_EQ(o.request.method, c.method) << c.line;
    EXPECT_EQ(o.request.params, c.params) << c.line;
    EXPECT_EQ(o.request.jsonrpc, c.jsonrpc) << c.line;
  }
  // The version must be exactly "2.0"; a trailing space fails.
  EXPECT_FALSE(ValidRequest(ParseRequest(R"({"jsonrpc":"2.0 ","method":"m"})").request));
  EXPECT_TRUE(ValidRequest(ParseRequest(R"({"jsonrpc":"2.0","method":"m"})").request));
}

TEST(ParamBinderTest, KindsCaseAndFailures) {
  std::string s;
  int64_t n = -1;
  bool b = false;
  std::optional<double> d;
  // "Name" and "name" are both present to show that the exact key wins; "COUNT" is found
  // case-insensitively and "extra" is ignored.
  ParamBinder ok(R"({"Name":"x","name":"exact","COUNT":3,"flag":true,"v":0.5,"extra":[1]})");
  ok.Str("name", s).Int("count", n).Bool("flag", b).Num("v", d);
  EXPECT_FALSE(ok.Failed());
  EXPECT_EQ(s, "exact");  // an exact match is preferred
  EXPECT_EQ(n, 3);
  EXPECT_TRUE(b);
  EXPECT_EQ(d, 0.5);

  // "[]" and "5" fail in the constructor; the other three fail on a field of the wrong kind or on
  // bad JSON, and all get the default message.
  struct Bad {
    const char* raw;
    const char* message;
  } bad[] = {{"[]", "params must be an object"},
             {"5", "params must be an object"},
             {R"({"name":1})", "Invalid params"},
             {R"({"count":1.5})", "Invalid params"},
             {R"({"name":)", "Invalid params"}};
  for (const auto& c : bad) {
    std::string name;
    int64_t count = 0;
    ParamBinder pb(c.raw);
    pb.Str("name", name).Int("count", count);
    ASSERT_TRUE(pb.Failed()) << c.raw;
    EXPECT_EQ(pb.Error()->code, kCodeInvalidParams);
    EXPECT_EQ(pb.Error()->message, c.message) << c.raw;
  }
  // Empty or null params bind nothing and leave fields as they were.
  for (const char* empty : {"", "null", "  null "}) {
    std::string v = "keep";
    ParamBinder pb(empty);
    pb.Str("name", v);
    EXPECT_FALSE(pb.Failed());
    EXPECT_EQ(v, "keep");
  }
}

TEST(WithFocusTest, ObjectsAndOthers) {
  // Keys come out sorted, so focus_changed follows a and b.
  EXPECT_EQ(Encode(WithFocus(json{{"b", 1}, {"a", 2}}, true)), R"({"a":2,"b":1,"focus_changed":true})");
  EXPECT_EQ(Encode(WithFocus(json::array({1, 2}), false)), R"({"focus_changed":false,"value":[1,2]})");
  EXPECT_EQ(Encode(WithFocus(json(nullptr), false)), R"({"focus_changed":false,"value":null})");
}

TEST(ReplyEncodingTest, IdsAndEscaping) {
  EXPECT_EQ(EncodeResult("", json{{"t", "<&>"}}), R"({"jsonrpc":"2.0","id":null,"result":{"t":"\u003c\u0026\u003e"}})");
  EXPECT_EQ(EncodeError(R"("auth")", RpcError{-32002, "auth failed", {}}),
            R"({"jsonrpc":"2.0","id":"auth","error":{"code":-32002,"message":"auth failed"}})");
  EXPECT_EQ(RpcError({-32004, "workspace not found", {}}).Text(), "-32004: workspace not found");
}

TEST(TimeoutTest, Environment) {
  // Traced: "abc" fails as milliseconds, so 2.5 s gives 2500 ms; " 250" fails on its space and,
  // with no seconds variable, gives 15 s; "9223372036855" is one past the millisecond limit.
  struct Case {
    const char* ms;
    const char* sec;
    Duration want;
  } cases[] = {
      {"250", nullptr, 250ms},
      {"0", nullptr, 15s},
      {"-5", nullptr, 15s},
      {"abc", "2.5", 2500ms},
      {" 250", nullptr, 15s},
      {nullptr, "0.0000001", 1ms},
      {nullptr, "0.0000000001", 15s},
      {nullptr, "inf", 15s},
      {nullptr, "NaN", 15s},
      {nullptr, "-1", 15s},
      {nullptr, "1e30", Duration(9'223'372'036'854'774'784LL)},
      {"9223372036855", nullptr, 15s},
      {nullptr, nullptr, 15s},
  };
  for (const auto& c : cases) {
    // A fresh ScopedEnv per case restores both variables before the next case.
    ScopedEnv env;
    env.Set("KOLU_SDK_TIMEOUT_MS", c.ms);
    env.Set("KVT_CLI_RESPONSE_TIMEOUT_SEC", c.sec);
    EXPECT_EQ(TimeoutFromEnv().count(), c.want.count()) << (c.ms ? c.ms : "-") << " / " << (c.sec ? c.sec : "-");
  }
  // 500 ns is positive but under the floor, so it becomes 1 ms without reading the environment.
  EXPECT_EQ(ResolveTimeout(Duration(500)), 1ms);
}

TEST(TagTest, SanitizeAndDataDir) {
  ScopedEnv env;
  env.Set("KOLU_TAG", nullptr);
  env.Set("KVT_TAG", nullptr);
  EXPECT_EQ(SanitizeTag("dev 1"), "dev_1");
  // The two bytes of one non-ASCII character become two underscores.
  EXPECT_EQ(SanitizeTag("\xC3\xA9"), "__");
  EXPECT_EQ(SanitizeTag(""), "default");
  env.Set("KOLU_TAG", " x");
  EXPECT_EQ(SanitizeTag(""), "_x");
  env.Set("KOLU_TAG", nullptr);

  env.Set("XDG_CONFIG_HOME", "/cfg");
  env.Set("KOLU_DATA_DIR", nullptr);
  EXPECT_EQ(*ResolveDataDirForTag("", "qa"), "/cfg/kolu/dev/qa");
  EXPECT_EQ(*ResolveDataDirForTag("/given", "qa"), "/given");
  // A blank tag selects the plain data folder, not a dev subfolder.
  EXPECT_EQ(*ResolveDataDirForTag("", " "), "/cfg/kolu");
  // With KOLU_DATA_DIR both sides meet in that folder whatever the tag.
  env.Set("KOLU_DATA_DIR", "/data");
  EXPECT_EQ(*ResolveDataDirForTag("", "qa"), "/data");
  EXPECT_EQ(*AppDataDir(), "/data");
  env.Set("XDG_RUNTIME_DIR", "/run/user/7");
  EXPECT_EQ(SocketPathForTag("qa", "/data"), "/run/user/7/kolu-sdk-qa.sock");
  env.Set("XDG_RUNTIME_DIR", nullptr);
  EXPECT_EQ(SocketPathForTag("qa", "/data"), "/data/run/kolu-sdk-qa.sock");
}

TEST(EndpointTest, RoundTripAndPrivateFile) {
  Endpoint ep{1, "tcp-loopback", "127.0.0.1:5000", std::string(64, 'a'), "", "default"};
  std::string text = EncodeEndpoint(ep);
  // The expected text fixes member order, the two-space indent, the final line feed and the
  // omission of the empty pipe.
  EXPECT_EQ(
      text,
      "{\n  \"version\": 1,\n  \"transport\": \"tcp-loopback\",\n  \"addr\": \"127.0.0.1:5000\",\n  \"token\": \"" +
          std::string(64, 'a') + "\",\n  \"tag\": \"default\"\n}\n");
  auto back = DecodeEndpoint(R"({"ADDR":"127.0.0.1:1","Token":"t","unknown":1})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->addr, "127.0.0.1:1");
  EXPECT_EQ(back->token, "t");
  EXPECT_FALSE(DecodeEndpoint("{"));

  // The folder name carries the process id so test runs in parallel do not share it.
  auto dir = std::filesystem::temp_directory_path() / ("kolu-wire-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "kolu-sdk.endpoint.json").string();
  ASSERT_TRUE(WritePrivateFile(path, text));
  // Masking with perms::all compares only the permission bits: exactly owner read and write.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::remove_all(dir);
}

TEST(TokenTest, RandomAndCompare) {
  auto a = RandomToken(), b = RandomToken();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(TokensEqual(*a, *a));
  std::string one_off = *a;
  // Changing only the last character checks that a difference at the very end is still caught.
  one_off[63] = one_off[63] == '0' ? '1' : '0';
  EXPECT_FALSE(TokensEqual(*a, one_off));
  // A token with one extra character differs by length alone.
  EXPECT_FALSE(TokensEqual(*a, *a + "0"));
}

TEST(AddressTest, LoopbackAndSplit) {
  // An IPv4-mapped loopback counts as loopback; the name localhost is rejected.
  for (const char* h : {"127.0.0.1", "127.0.0.2", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(LoopbackAddress(h)) << h;
  for (const char* h : {"10.0.0.1", "0.0.0.0", "localhost", "::ffff:10.0.0.1"}) EXPECT_FALSE(LoopbackAddress(h)) << h;
  std::string host, port;
  EXPECT_TRUE(SplitHostPort("[::1]:5000", host, port));
  EXPECT_EQ(host, "::1");
  // An IPv6 host must be bracketed; the unbracketed form is rejected.
  EXPECT_FALSE(SplitHostPort("::1:5000", host, port));
}

// Frames over a real socket pair: bytes after a line feed wait for the next
// frame, an unterminated tail is handed back with the end of stream, and a
// read without data ends at its deadline.
TEST(FrameReaderTest, SocketPair) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Conn reader_side(fds[0], Transport::kUnix, "pair", 1s);
  Conn writer_side(fds[1], Transport::kUnix, "pair", 1s);
  FrameReader r(reader_side);
  // Two full lines and the start of a third go out in one write.
  ASSERT_TRUE(writer_side.WriteAll("one\ntwo\nthr"));
  EXPECT_EQ(*r.ReadFrame(), "one");
  EXPECT_EQ(*r.ReadFrame(), "two");
  // A short deadline makes the next read time out, since no line feed follows "thr".
  reader_side.ArmRead(20ms);
  auto timeout = r.ReadFrame();
  ASSERT_FALSE(timeout);
  EXPECT_TRUE(timeout.error().Is(base::kTimeout));
  // TakePartial hands over and clears the tail, so after "ee" arrives only "ee" is returned with
  // the end of stream.
  EXPECT_EQ(r.TakePartial(), "thr");
  ASSERT_TRUE(writer_side.WriteAll("ee"));
  writer_side.Shutdown();
  reader_side.ArmRead(1s);
  auto eof = r.ReadFrame();
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().Is(kEOF));
  EXPECT_EQ(r.TakePartial(), "ee");
}

// Writes go out at once while the socket has room, and wait for room only
// until the write deadline when the peer stops reading.
TEST(ConnTest, WriteWaitsForRoomUntilTheDeadline) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Conn stalled(fds[0], Transport::kUnix, "pair", 1s);
  Conn writer(fds[1], Transport::kUnix, "pair", 1s);
  // A past deadline refuses even a write that would fit.
  writer.SetWriteDeadline(Clock::now() - 1ms);
  auto late = writer.WriteAll("x");
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(base::kTimeout));
  // 8 MiB with nobody reading: the write stalls and must end at its 200 ms deadline, and the 3 s
  // bound checks that it does not wait far longer.
  std::string big(8 << 20, 'x');
  writer.ArmWrite(200ms);
  auto start = std::chrono::steady_clock::now();
  auto st = writer.WriteAll(big);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::kTimeout));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // Once the peer drains, a whole large write gets through.
  std::thread drain([&] {
    char buf[65536];
    size_t total = 0;
    // The drain reads until Read fails, which happens once the writer shuts down.
    stalled.ArmRead(10s);
    while (auto n = stalled.Read(buf, sizeof buf)) total += *n;
  });
  writer.ArmWrite(10s);
  EXPECT_TRUE(writer.WriteAll(big));
  // Shutdown ends the drain loop; join waits for it before the Conns are destroyed.
  writer.Shutdown();
  drain.join();
}

TEST(CatalogTest, Shape) {
  // The catalog holds 94 distinct names, from system.ping to mcp.status.
  EXPECT_EQ(kMethods.size(), 94u);
  EXPECT_EQ(kMethods.front(), "system.ping");
  EXPECT_EQ(kMethods.back(), "mcp.status");
  std::set<std::string_view> unique(kMethods.begin(), kMethods.end());
  EXPECT_EQ(unique.size(), 94u);
  EXPECT_TRUE(IsFocusMethod("pane.focus"));
  // Method names are matched case-sensitively.
  EXPECT_FALSE(IsFocusMethod("Pane.focus"));
}

}  // namespace
}  // namespace kolu::sdk::wire
