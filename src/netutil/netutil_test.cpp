/*
 * Tests the origin memory, proxy selection from platform and environment settings, the DNS
 * fallback, and the HTTP client. FakeClock drives OriginMemory's time by direct assignment.
 * FakeDNS answers UDP queries on a loopback port from its own thread, and fakemodel::Server serves
 * both the DoH JSON replies and the HTTP exchanges. The HTTP tests cover redirects, header
 * validation, concurrent use, stops, idle limits and error classification.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "fakemodel/fake_server.h"
#include "netutil/dns.h"
#include "netutil/http.h"
#include "netutil/neterr.h"
#include "netutil/origins.h"
#include "netutil/proxy.h"
#include "netutil/url.h"

namespace kolu::netutil {
namespace {

using namespace std::chrono_literals;
using fakemodel::Reply;
using fakemodel::Server;
using ::testing::ElementsAre;

// --- official origins ---

struct FakeClock {
  // Starts one hour past the clock's zero point; tests move time forward by changing t.
  std::chrono::steady_clock::time_point t = std::chrono::steady_clock::time_point() + 1h;
  // The lambda captures this, so the FakeClock must outlive the OriginMemory using it.
  OriginMemory::Now Fn() {
    return [this] { return t; };
  }
};

// A blank URL gives no candidates and a foreign URL comes back alone, trimmed, with its case kept.
// An official origin expands to all three, starting with the one asked for. After a healthy record
// for o[2], it leads, followed by the asked origin and then the rest in list order: o[1] gives
// o[2], o[1], o[0].
TEST(Origins, CandidatesFollowTheHealthyOrigin) {
  FakeClock clock;
  OriginMemory mem(clock.Fn());
  const auto& o = OfficialOrigins();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_TRUE(mem.CandidateEndpoints("  ").empty());
  EXPECT_THAT(mem.CandidateEndpoints(" https://Example.com/A?b=1 "), ElementsAre("https://Example.com/A?b=1"));
  // Capitals fold, path and query stay, fragment and user info are dropped.
  std::string upper = "HTTPS://" + o[0].substr(8);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_THAT(mem.CandidateEndpoints(upper + "/v1/Models?x=Y#frag"),
              ElementsAre(o[0] + "/v1/Models?x=Y", o[1] + "/v1/Models?x=Y", o[2] + "/v1/Models?x=Y"));
  mem.RecordHealthyOrigin(o[2] + "/anything");
  EXPECT_THAT(mem.CandidateEndpoints(o[0] + "/p"), ElementsAre(o[2] + "/p", o[0] + "/p", o[1] + "/p"));
  EXPECT_THAT(mem.CandidateEndpoints(o[1] + "/p"), ElementsAre(o[2] + "/p", o[1] + "/p", o[0] + "/p"));
  // A foreign URL does not replace the memory.
  mem.RecordHealthyOrigin("https://example.com/x");
  EXPECT_EQ(mem.CandidateEndpoints(o[0] + "/p").front(), o[2] + "/p");
  // One second past five minutes the healthy record has lapsed and the plain order returns.
  clock.t += 5min + 1s;
  EXPECT_THAT(mem.CandidateEndpoints(o[0] + "/p"), ElementsAre(o[0] + "/p", o[1] + "/p", o[2] + "/p"));
}

// An explicit :443, the http scheme or an unparsable text all make an origin unofficial, even when
// the host matches.
TEST(Origins, ExplicitPortIsNotOfficial) {
  const auto& o = OfficialOrigins();
  EXPECT_TRUE(IsDefaultOfficialOrigin(o[1]));
  EXPECT_TRUE(IsDefaultOfficialOrigin(o[1] + "/api/x"));
  EXPECT_FALSE(IsDefaultOfficialOrigin(o[1] + ":443"));
  EXPECT_FALSE(IsDefaultOfficialOrigin("http" + o[1].substr(5)));
  EXPECT_FALSE(IsDefaultOfficialOrigin("not a url"));
}

TEST(Origins, RetryableErrors) {
  std::stop_source live;
  struct Case {
    Error err;
    bool want;
  };
  // A kCertError code anywhere in the chain makes the error not retryable, even when its text or
  // an outer wrap mentions eof; an "eof" text in any wrap is enough otherwise.
  std::vector<Case> cases = {
      {Error("x: lookup: no such host", std::string(kDNSError)), true},
      {Error("proxyconnect tcp: dial refused"), true},
      {Error("unexpected EOF", std::string(kEOF)), true},
      {Error("read: connection reset by peer"), true},
      {Error("something eof happened"), true},
      {Error("agentchat: openai http 400 Bad Request"), false},
      {Error("tls: certificate rejected eof", std::string(kCertError)), false},
      {Error("eof").WrapAs("outer eof").WrapAs("x"), true},
      {Error("inner", std::string(kCertError)).WrapAs("outer eof"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRetryableNetError(live.get_token(), c.err), c.want) << c.err.Message();
  std::stop_source stopped;
  stopped.request_stop();
  // A stopped token makes every error non-retryable; a null error is never retryable.
  EXPECT_FALSE(IsRetryableNetError(stopped.get_token(), Error("connection reset")));
  EXPECT_FALSE(IsRetryableNetError(live.get_token(), nullptr));
}

// --- proxy selection ---

TEST(Proxy, WindowsServerText) {
  struct Case {
    std::string server, scheme, want;
  };
  // A bare host:port applies to every scheme. A per-scheme list picks the matching entry, or falls
  // back to a lone entry of another scheme, so "ftp=f:21" serves https. socks maps to socks5, and
  // blank lists or lists of empty entries give no proxy.
  std::vector<Case> cases = {
      {"proxy:8080", "https", "http://proxy:8080"},
      {"proxy:8080", "http", "http://proxy:8080"},
      {"http=h1:1;https=h2:2", "https", "http://h2:2"},
      {"http=h1:1;https=h2:2", "http", "http://h1:1"},
      {"http=h1:1", "", "http://h1:1"},
      {"ftp=f:21", "https", "http://f:21"},
      {"socks=s:1080", "https", "socks5://s:1080"},
      {"socks4=s:1080", "https", "socks4://s:1080"},
      {"  ", "https", ""},
      {"=;x=", "https", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseWindowsProxyServer(c.server, c.scheme);
    ASSERT_TRUE(got) << c.server;
    EXPECT_EQ(got->value_or(""), c.want) << c.server << " " << c.scheme;
  }
}

TEST(Proxy, BypassList) {
  struct Case {
    std::string host, list;
    bool want;
  };
  // <local> matches dotless names and loopback literals, bracketed IPv6 included. "*.example.com"
  // leaves out the bare domain, an entry's scheme, port and path are ignored, the host's port and
  // case are too, and an empty host never matches, not even "*".
  std::vector<Case> cases = {
      {"intranet", "<local>", true},
      {"127.0.0.1", "<local>", true},
      {"[::1]", "<local>", true},
      {"wiki.corp", "<local>", false},
      {"a.example.com", "*.example.com", true},
      {"example.com", "*.example.com", false},
      {"10.1.2.3", "10.*", true},
      {"11.1.2.3", "10.*", false},
      {"host.corp", "http://host.corp:8080/path", true},
      {"HOST.corp:443", "other;host.corp", true},
      {"", "*", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchesWindowsProxyBypass(c.host, c.list), c.want) << c.host << " " << c.list;
}

TEST(Proxy, EnvironmentChoice) {
  std::map<std::string, std::string> env = {
      {"HTTPS_PROXY", "secure.proxy:3128"},
      {"http_proxy", "http://plain.proxy:80"},
      {"NO_PROXY", "internal.example, .corp.example,10.0.0.0/8,skip.example:8443"},
  };
  EnvLookup look = [&](const std::string& n) { return env.count(n) ? env[n] : std::string(); };
  struct Case {
    std::string url, want;
  };
  // A bare NO_PROXY name covers itself and its subdomains; a leading dot covers only subdomains.
  // CIDR ranges work, a host:port entry bypasses only that port, and loopback and localhost bypass
  // without being listed.
  std::vector<Case> cases = {
      {"https://api.example.com/v1", "http://secure.proxy:3128"},
      {"http://api.example.com/v1", "http://plain.proxy:80"},
      {"https://internal.example/x", ""},
      {"https://deep.internal.example/x", ""},
      {"https://a.corp.example/x", ""},
      {"https://corp.example/x", "http://secure.proxy:3128"},
      {"https://10.2.3.4/x", ""},
      {"https://skip.example:8443/x", ""},
      {"https://skip.example/x", "http://secure.proxy:3128"},
      {"https://127.0.0.1:9/x", ""},
      {"http://localhost:9/x", ""},
  };
  for (const auto& c : cases) {
    auto got = ProxyFromEnvironment(c.url, look);
    ASSERT_TRUE(got) << c.url;
    EXPECT_EQ(got->value_or(""), c.want) << c.url;
  }
  env = {{"ALL_PROXY", "socks5://s:1080"}};
  EXPECT_EQ(ProxyFromEnvironment("https://x.example/", look)->value_or(""), "socks5://s:1080");
  env = {{"HTTPS_PROXY", "ftp://bad:1"}};
  EXPECT_FALSE(ProxyFromEnvironment("https://x.example/", look));
  // value() throws on an error, so this also asserts the call succeeds and picks no proxy.
  EXPECT_FALSE(WindowsProxyOnlyFunc("https://x.example/").value());
}

TEST(Proxy, ErrorTexts) {
  EXPECT_TRUE(IsProxyError(Error("proxyconnect tcp: x")));
  EXPECT_TRUE(IsProxyError(Error("SOCKS5 handshake failed")));
  EXPECT_TRUE(IsProxyError(Error("proxy: i/o timeout")));
  EXPECT_FALSE(IsProxyError(Error("dial tcp: connection refused")));
  EXPECT_FALSE(IsProxyError(nullptr));
}

// --- DNS fallback against a local UDP resolver ---

// Answers every A query with the configured addresses; counts queries.
class FakeDNS {
 public:
  // Binding with a zero port lets the system pick a free loopback port, which getsockname then
  // reads back. The pipe wakes the loop thread for shutdown. A silent instance counts queries but
  // never answers.
  explicit FakeDNS(std::vector<std::string> a_records, bool silent = false)
      : records_(std::move(a_records)), silent_(silent) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    pipe(stop_);
    thread_ = std::thread([this] { Loop(); });
  }
  // Joining before closing the descriptors keeps the loop thread from using a closed socket.
  ~FakeDNS() {
    (void)!write(stop_[1], "x", 1);
    thread_.join();
    close(fd_);
    close(stop_[0]);
    close(stop_[1]);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Queries() const { return queries_; }
  // Waits until at least one query has been counted or the timeout passes, and returns which
  // happened.
  bool WaitForQuery(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return queries_ > 0; });
  }

 private:
  // The stop pipe is checked before the socket. Packets under 12 bytes are dropped uncounted.
  void Loop() {
    while (true) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      poll(fds, 2, -1);
      if (fds[1].revents) return;
      unsigned char buf[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 12) continue;
      {
        std::lock_guard lock(mu_);
        ++queries_;
        cv_.notify_all();
      }
      if (silent_) continue;
      // The reply starts as a copy of the query, so its ID and question are echoed back.
      std::string reply(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
      reply[2] = static_cast<char>(0x81);
      reply[3] = static_cast<char>(0x80);
      // Reads the query type from the question's last four bytes; only type 1 (A) gets the
      // configured records, and any other type, such as AAAA, gets an empty answer.
      int qtype = buf[n - 4] << 8 | buf[n - 3];
      int count = qtype == 1 ? static_cast<int>(records_.size()) : 0;
      reply[6] = 0;
      // Only the low byte of the count is written, which limits a reply to 255 records.
      reply[7] = static_cast<char>(count);
      for (int i = 0; i < count; ++i) {
        unsigned char ip[4];
        inet_pton(AF_INET, records_[i].c_str(), ip);
        const unsigned char rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, ip[0], ip[1], ip[2], ip[3]};
        reply.append(reinterpret_cast<const char*>(rr), sizeof rr);
      }
      sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  std::vector<std::string> records_;
  bool silent_;
  int fd_ = -1, port_ = 0, stop_[2] = {-1, -1};
  std::atomic<int> queries_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
};

// Sets no DoH templates, so only the given local UDP servers are asked.
FallbackResolverOptions LocalResolver(const std::vector<std::string>& udp) {
  FallbackResolverOptions o;
  o.udp_servers = udp;
  return o;
}

// Case, a trailing dot and a leading space are normalised away, so the second lookup hits the
// cache entry of the first and sends no queries.
TEST(DNS, ResolvesNormalisesAndCaches) {
  FakeDNS dns({"203.0.113.7", "203.0.113.8"});
  FallbackResolver r(LocalResolver({dns.Address()}));
  auto first = r.Resolve({}, "Api.Example.COM.");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_THAT(*first, ElementsAre("203.0.113.7", "203.0.113.8"));
  int after_first = dns.Queries();
  auto second = r.Resolve({}, " api.example.com");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(dns.Queries(), after_first);  // served from the cache
}

// IP literals come back normalised without any query ("::0001" as "::1"), loopback included. A
// blank host fails at once, and an answer holding only loopback and link-local addresses counts as
// a failure.
TEST(DNS, LiteralsEmptyAndUnusableAnswers) {
  FakeDNS loopback_only({"127.0.0.1", "169.254.1.1"});
  FallbackResolver r(LocalResolver({loopback_only.Address()}));
  EXPECT_THAT(*r.Resolve({}, "::0001"), ElementsAre("::1"));
  EXPECT_THAT(*r.Resolve({}, "127.0.0.1"), ElementsAre("127.0.0.1"));
  EXPECT_EQ(r.Resolve({}, "  ").error().Message(), "netutil: empty host");
  EXPECT_EQ(r.Resolve({}, "x.example").error().Message(), "netutil: fallback dns failed for x.example");
}

// The overall 200 ms timeout ends the lookup long before the 5 s per-server UDP wait, with
// base::kTimeout.
TEST(DNS, SilentResolversHitTheDeadline) {
  FakeDNS silent({}, true);
  auto o = LocalResolver({silent.Address()});
  o.timeout = 200ms;
  o.udp_timeout = 5s;
  FallbackResolver r(o);
  auto start = std::chrono::steady_clock::now();
  auto got = r.Resolve({}, "x.example");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::kTimeout));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// The CNAME entry is skipped, spaces are trimmed, loopback and duplicate addresses are dropped,
// AAAA data is kept, and answer order is preserved. The host fills the template's %s, and the
// request sends Accept: application/dns-json.
TEST(DNS, DNSOverHTTPSAnswersAreFilteredAndFirstWins) {
  Server doh;
  doh.Enqueue(Reply::Body(200, R"({"Status":0,"Answer":[{"type":5,"data":"alias."},)"
                               R"({"type":1,"data":" 198.51.100.4 "},{"type":1,"data":"127.0.0.1"},)"
                               R"({"type":28,"data":"2001:db8::1"},{"type":1,"data":"198.51.100.4"}]})"));
  FakeDNS silent({}, true);
  FallbackResolverOptions o;
  o.doh_templates = {doh.BaseURL() + "/resolve?name=%s&type=A"};
  o.udp_servers = {silent.Address()};
  FallbackResolver r(o);
  auto got = r.Resolve({}, "api.example.com");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(*got, ElementsAre("198.51.100.4", "2001:db8::1"));
  auto req = doh.Requests().at(0);
  EXPECT_EQ(req.target, "/resolve?name=api.example.com&type=A");
  EXPECT_EQ(req.Header("Accept"), "application/dns-json");

  // A resolver error status or a failing reply is silent; the others decide.
  Server bad;
  // Status 2 makes this DoH answer count as no answer, so the UDP server's address is returned.
  bad.Enqueue(Reply::Body(200, R"({"Status":2,"Answer":[{"type":1,"data":"198.51.100.9"}]})"));
  FakeDNS udp({"203.0.113.1"});
  FallbackResolverOptions o2;
  o2.doh_templates = {bad.BaseURL() + "/dns-query?name=%s&type=A"};
  o2.udp_servers = {udp.Address()};
  FallbackResolver r2(o2);
  EXPECT_THAT(*r2.Resolve({}, "b.example"), ElementsAre("203.0.113.1"));
}

// An already-stopped token fails with kCanceled; a stop requested once the silent server has seen
// a query also ends the lookup, well inside the 30 s limits.
TEST(DNS, CallerStopEndsTheResolution) {
  FakeDNS silent({}, true);
  auto o = LocalResolver({silent.Address()});
  o.udp_timeout = 30s;
  o.timeout = 30s;
  FallbackResolver r(o);
  std::stop_source already;
  already.request_stop();
  EXPECT_TRUE(r.Resolve(already.get_token(), "x.example").error().Is(base::kCanceled));
  std::stop_source later;
  std::jthread stopper([&] {
    if (silent.WaitForQuery(10s)) later.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(r.Resolve(later.get_token(), "y.example").error().Is(base::kCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// Localhost, dotless names and IP literals are not eligible. A private address is usable;
// unspecified, link-local and multicast ones are not. The DNS text match ignores case.
TEST(DNS, EligibilityAndUsableAddresses) {
  EXPECT_FALSE(FallbackEligibleHost("localhost"));
  EXPECT_FALSE(FallbackEligibleHost("intranet"));
  EXPECT_FALSE(FallbackEligibleHost("10.0.0.1"));
  EXPECT_TRUE(FallbackEligibleHost("api.example.com"));
  EXPECT_TRUE(IsUsablePublicIP("10.0.0.1"));
  EXPECT_FALSE(IsUsablePublicIP("0.0.0.0"));
  EXPECT_FALSE(IsUsablePublicIP("fe80::1"));
  EXPECT_FALSE(IsUsablePublicIP("ff02::1"));
  EXPECT_FALSE(IsUsablePublicIP("224.0.0.1"));
  EXPECT_TRUE(IsDNSError(Error("lookup x: Temporary failure in name resolution")));
}

// --- HTTP client ---

ClientOptions Plain() { return ClientOptions{}; }

// The two servers listen on different ports, so the first redirect counts as another host:
// Authorization and x-api-key are dropped and Accept is kept. The relative "/same" redirect stays
// on a, so its third request still carries the token.
TEST(Http, RedirectToAnotherHostDropsCredentials) {
  Server a, b;
  a.Enqueue(Reply::Body(302, "", {{"Location", b.BaseURL() + "/landing"}}));
  b.Enqueue(Reply::Body(200, "ok"));
  a.Enqueue(Reply::Body(302, "", {{"Location", "/same"}}));
  a.Enqueue(Reply::Body(200, "ok"));
  HttpClient client(Plain());
  HttpRequest req;
  req.url = a.BaseURL() + "/start";
  req.headers = {{"Authorization", "Bearer secret"}, {"x-api-key", "k"}, {"Accept", "application/json"}};
  auto resp = client.Do({}, req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ((*resp)->Status(), 200);
  auto got = b.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].HasHeader("Authorization"));
  EXPECT_FALSE(got[0].HasHeader("x-api-key"));
  EXPECT_EQ(got[0].Header("Accept"), "application/json");
  // Same host keeps them.
  req.url = a.BaseURL() + "/again";
  ASSERT_TRUE(client.Do({}, req));
  auto on_a = a.Requests();
  ASSERT_EQ(on_a.size(), 3u);
  EXPECT_EQ(on_a[2].target, "/same");
  EXPECT_EQ(on_a[2].Header("Authorization"), "Bearer secret");
}

TEST(Http, HeadersWithControlCharactersAreNeverSent) {
  Server a;
  a.SetDefault(Reply::Body(200, "ok"));
  HttpClient client(Plain());
  // Covers CR/LF injection, a trailing LF, an embedded NUL, a space or colon in the name, and an
  // empty name; none of them reaches the server.
  const std::pair<std::string, std::string> bad[] = {
      {"Authorization", "Bearer k\r\nX-Injected: yes"},
      {"x-api-key", "k\n"},
      {"x-api-key", std::string("k\0j", 3)},
      {"X-Bad Name", "v"},
      {"X-Colon:", "v"},
      {"", "v"},
  };
  for (const auto& [name, value] : bad) {
    HttpRequest req;
    req.url = a.BaseURL() + "/";
    req.headers = {{name, value}};
    auto resp = client.Do({}, req);
    ASSERT_FALSE(resp) << base::Quote(name) << ": " << base::Quote(value);
    EXPECT_TRUE(resp.error().Is(base::kInvalidArgument));
  }
  EXPECT_EQ(a.RequestCount(), 0u);
  HttpRequest ok;
  ok.url = a.BaseURL() + "/";
  // Tab and UTF-8 bytes are allowed in values.
  ok.headers = {{"X-Tabbed", "a\tb"}, {"X-Utf8", "caf\xC3\xA9"}};
  ASSERT_TRUE(client.Do({}, ok));
  EXPECT_EQ(a.Requests().at(0).Header("X-Tabbed"), "a\tb");
}

// One client serves many threads at once (libcurl's connection cache must
// not be shared between them); each sees its own reply, and keeps working
// on reused connections afterwards.
TEST(Http, ManyThreadsShareOneClient) {
  Server a;
  a.SetDefault(Reply::Body(200, "same"));
  HttpClient client(Plain());
  std::atomic<int> ok{0};
  {
    // The jthreads join when this block ends, before the counts are checked; 8 threads of 25
    // requests each make 200.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 25; ++i) {
          HttpRequest req;
          req.url = a.BaseURL() + "/n";
          auto resp = client.Do({}, req);
          if (resp && (*resp)->ReadAll(100).value_or("") == "same") ++ok;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), 200);
  EXPECT_EQ(a.RequestCount(), 200u);
}

// With follow_redirects false the 302 comes back as it is, and its "Found" phrase shows in
// StatusText.
TEST(Http, NoFollowHandsBackTheRedirect) {
  Server a;
  a.Enqueue(Reply::Body(302, "", {{"Location", "http://example.invalid/"}}));
  HttpClient client(Plain());
  HttpRequest req;
  req.method = "POST";
  req.url = a.BaseURL() + "/v1/chat";
  req.body = "{}";
  req.follow_redirects = false;
  auto resp = client.Do({}, req);
  ASSERT_TRUE(resp);
  EXPECT_EQ((*resp)->Status(), 302);
  EXPECT_EQ((*resp)->StatusText(), "302 Found");
  EXPECT_EQ(a.RequestCount(), 1u);
}

TEST(Http, RedirectCheckCanRefuse) {
  Server a;
  // Twelve redirects are queued, but the default check refuses once ten requests have gone out.
  for (int i = 0; i < 12; ++i) a.Enqueue(Reply::Body(302, "", {{"Location", "/loop"}}));
  HttpClient client(Plain());
  HttpRequest req;
  req.url = a.BaseURL() + "/loop";
  auto resp = client.Do({}, req);
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().Message(), ::testing::HasSubstr("stopped after 10 redirects"));
  EXPECT_EQ(a.RequestCount(), 10u);
}

TEST(Http, StopInterruptsABlockedRead) {
  Server a;
  a.Enqueue(Reply::Stream().Send("first").Stall().Send("never"));
  HttpClient client(Plain());
  std::stop_source stop;
  HttpRequest req;
  req.url = a.BaseURL() + "/s";
  auto resp = client.Do(stop.get_token(), req);
  ASSERT_TRUE(resp);
  char buf[64];
  auto n = (*resp)->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "first");
  ASSERT_TRUE(a.WaitStalled(5s));
  // The stop may fire before or during the second Read; either way the wakeup or Pump's stop check
  // ends it with kCanceled.
  std::jthread canceller([&] { stop.request_stop(); });
  auto blocked = (*resp)->Read(buf, sizeof buf);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Is(base::kCanceled));
}

TEST(Http, IdleLimitAndCutConnection) {
  Server a;
  a.Enqueue(Reply::Stream().Send("x").Stall());
  a.Enqueue(Reply::Stream().Send("partial").Cut());
  HttpClient client(Plain());
  HttpRequest req;
  req.url = a.BaseURL() + "/s";
  auto resp = client.Do({}, req);
  ASSERT_TRUE(resp);
  char buf[64];
  ASSERT_EQ(*(*resp)->Read(buf, sizeof buf, 10s), 1u);
  // The 100 ms idle limit expires while the server stalls, so the reply is closed with
  // base::kTimeout; ReleaseStalls then lets the server serve the next queued reply.
  auto idle = (*resp)->Read(buf, sizeof buf, 100ms);
  ASSERT_FALSE(idle);
  EXPECT_TRUE(idle.error().Is(base::kTimeout));
  a.ReleaseStalls();

  // The second reply is cut mid-body, and the resulting transport error must be classed as
  // retryable.
  auto cut = client.Do({}, req);
  ASSERT_TRUE(cut);
  auto body = (*cut)->ReadAll(1 << 20);
  ASSERT_FALSE(body);
  EXPECT_TRUE(IsRetryableNetError({}, body.error())) << body.error().Message();
}

TEST(Http, DeadProxyIsAProxyError) {
  ClientOptions o;
  // Nothing listens on port 1 of loopback, so the connect fails with proxy_used set and the error
  // becomes a proxyconnect proxy error.
  o.proxy = [](const std::string&) -> Result<ProxyChoice> { return ProxyChoice{"http://127.0.0.1:1"}; };
  HttpClient client(o);
  HttpRequest req;
  req.url = "http://api.example.com/x";
  auto resp = client.Do({}, req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(IsProxyError(resp.error())) << resp.error().Message();
  EXPECT_TRUE(IsRetryableNetError({}, resp.error()));
}

TEST(Http, DroppedConnectionIsEndOfStream) {
  Server a;
  // The connection closes with no reply at all, which DoOnce maps to CURLE_GOT_NOTHING and so to
  // kEOF.
  a.Enqueue(Reply::Drop());
  HttpClient client(Plain());
  HttpRequest req;
  req.url = a.BaseURL() + "/x";
  auto resp = client.Do({}, req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(kEOF)) << resp.error().Message();
}

}  // namespace
}  // namespace kolu::netutil
