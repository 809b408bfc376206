/*
 * Resolves a host name to IP addresses without the system resolver by racing DNS-over-HTTPS JSON
 * queries and plain UDP queries against fixed servers. Resolve starts one thread per configured
 * server; each thread hands its filtered, de-duplicated list back through a shared mutex and
 * condition variable. The first non-empty list wins, and the remaining queries are then stopped
 * and joined. Winning lists are cached per normalized host until a TTL passes. The UDP path
 * encodes and decodes A and AAAA messages itself, and answers from both paths pass through
 * IsUsablePublicIP.
 */
#include "netutil/dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "base/json_read.h"
#include "base/text.h"
#include "netutil/http.h"
#include "netutil/neterr.h"
#include "netutil/url.h"

namespace kolu::netutil {
namespace {

using Clock = std::chrono::steady_clock;

// Drops one trailing dot, trims spaces and lower-cases, so "Example.COM." and "example.com" share
// one cache entry.
std::string NormalizeHost(std::string_view host) {
  std::string_view h = host;
  if (h.ends_with('.')) h.remove_suffix(1);
  return base::ToLowerASCII(base::TrimSpace(h));
}

// Returns an empty list on any failure: a transport error, a non-2xx status, an unreadable body,
// JSON that is too deep or malformed, a Status other than 0, or a missing Answer array. Only type
// 1 (A) and type 28 (AAAA) records are kept, in canonical form, filtered, and without duplicates.
std::vector<std::string> QueryDoHJSON(std::stop_token stop, HttpClient& client, const std::string& url) {
  HttpRequest req;
  req.url = url;
  req.headers = {{"Accept", "application/dns-json"}};
  auto resp = client.Do(stop, req);
  if (!resp) return {};
  auto& r = **resp;
  if (r.Status() < 200 || r.Status() > 299) {
    (void)r.ReadAll(4096);
    return {};
  }
  auto body = r.ReadAll(65536);
  r.Close();
  if (!body) return {};
  std::vector<std::string> out;
  try {
    // Depth is measured on the raw text before parsing, so an over-nested reply is rejected
    // without being built.
    if (base::JSONNestingDepth(*body, base::kMaxJSONDepth) > base::kMaxJSONDepth) return {};
    auto doc = nlohmann::json::parse(*body);
    if (!doc.is_object() || doc.value("Status", -1) != 0) return {};
    auto it = doc.find("Answer");
    if (it == doc.end() || !it->is_array()) return {};
    for (const auto& a : *it) {
      if (!a.is_object()) continue;
      int type = a.value("type", 0);
      if (type != 1 && type != 28) continue;
      std::string data(base::TrimSpace(a.value("data", std::string())));
      std::string ip = CanonicalIP(data);
      if (ip.empty() || !IsUsablePublicIP(ip)) continue;
      if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
    }
  } catch (const nlohmann::json::exception&) {
    return {};
  }
  return out;
}

// --- a minimal DNS message codec for A / AAAA lookups ---

std::string BuildQuery(uint16_t id, const std::string& host, uint16_t qtype) {
  // The header is the id, the flags, then four section counts: one question and no answer,
  // authority or additional records. Each dot-separated label is written as a length byte followed
  // by its text, and the name ends with a zero byte, then the qtype and class 1. For example,
  // "a.bc" becomes 1 a 2 b c 0. An empty host, an empty label (from a leading, trailing or doubled
  // dot) or a label over 63 bytes yields an empty query.
  std::string q;
  auto put16 = [&](uint16_t v) {
    q.push_back(static_cast<char>(v >> 8));
    q.push_back(static_cast<char>(v & 0xff));
  };
  put16(id);
  put16(0x0100);  // recursion desired
  put16(1);
  put16(0);
  put16(0);
  put16(0);
  size_t start = 0;
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    std::string label = host.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label.empty() || label.size() > 63) return {};
    q.push_back(static_cast<char>(label.size()));
    q += label;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  q.push_back(0);
  put16(qtype);
  put16(1);
  return q;
}

// Moves off past one encoded name. A two-byte compression pointer ends the name without being
// followed; otherwise labels are skipped up to the zero byte. The guard stops after 128 labels so
// a malformed name cannot loop forever. False means the name ran past n or hit the cap.
bool SkipName(const unsigned char* p, size_t n, size_t& off) {
  for (int guard = 0; guard < 128; ++guard) {
    if (off >= n) return false;
    unsigned char len = p[off];
    if ((len & 0xc0) == 0xc0) {
      off += 2;
      return off <= n;
    }
    ++off;
    if (len == 0) return true;
    off += len;
  }
  return false;
}

// Answers of one reply whose id matches; false when the reply is not ours.
bool ParseReply(const unsigned char* p, size_t n, uint16_t id, std::vector<std::string>& out) {
  // A reply shorter than the 12-byte header, with another id, or without the response bit is not
  // ours, so the caller keeps waiting for its own.
  if (n < 12) return false;
  if ((p[0] << 8 | p[1]) != id || !(p[2] & 0x80)) return false;
  if ((p[3] & 0x0f) != 0) return true;  // an error reply: ours, no answers
  // Each question is skipped as a name plus 4 bytes of type and class. A truncated record stops
  // parsing but still counts the reply as ours, keeping any answers already collected.
  int qd = p[4] << 8 | p[5], an = p[6] << 8 | p[7];
  size_t off = 12;
  for (int i = 0; i < qd; ++i) {
    if (!SkipName(p, n, off)) return true;
    off += 4;
  }
  for (int i = 0; i < an; ++i) {
    // Each answer is a name followed by 10 fixed bytes, with the type at offsets 0-1 and the data
    // length at 8-9. Only a 4-byte A or a 16-byte AAAA is turned into text; any other record is
    // skipped by its length.
    if (!SkipName(p, n, off) || off + 10 > n) return true;
    int type = p[off] << 8 | p[off + 1];
    size_t rdlen = p[off + 8] << 8 | p[off + 9];
    off += 10;
    if (off + rdlen > n) return true;
    char text[INET6_ADDRSTRLEN] = {};
    if (type == 1 && rdlen == 4) inet_ntop(AF_INET, p + off, text, sizeof text);
    if (type == 28 && rdlen == 16) inet_ntop(AF_INET6, p + off, text, sizeof text);
    if (text[0]) out.emplace_back(text);
    off += rdlen;
  }
  return true;
}

}  // namespace

// Rejects the unspecified address, loopback (all of 127/8 for IPv4, ::1 for IPv6), multicast and
// link-local addresses. The text is canonicalized first, so invalid input fails before any bytes
// are read.
bool IsUsablePublicIP(std::string_view ip_text) {
  std::string ip = CanonicalIP(ip_text);
  if (ip.empty()) return false;
  unsigned char b[16];
  if (ip.find(':') == std::string::npos) {
    inet_pton(AF_INET, ip.c_str(), b);
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return false;  // unspecified
    if (b[0] == 127) return false;
    if (b[0] >= 224 && b[0] <= 239) return false;  // multicast (incl. link-local multicast)
    if (b[0] == 169 && b[1] == 254) return false;
    return true;
  }
  inet_pton(AF_INET6, ip.c_str(), b);
  static const unsigned char kZero[16] = {};
  if (std::memcmp(b, kZero, 16) == 0) return false;
  if (ip == "::1") return false;
  if (b[0] == 0xff) return false;                           // multicast
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // link-local unicast
  return true;
}

// Only dotted names may use the fallback: empty hosts, IP literals, localhost and single-label
// names are refused.
bool FallbackEligibleHost(std::string_view host) {
  if (host.empty() || IsIPLiteral(host)) return false;
  if (base::ToLowerASCII(host) == "localhost") return false;
  return host.find('.') != std::string_view::npos;
}

// Sends an A and an AAAA query on one connected UDP socket and waits for both replies until the
// timeout, a stop, or a socket error. Either reply alone is enough. The result lists A answers
// before AAAA answers, canonical, filtered and de-duplicated; an empty result means nothing usable
// arrived.
std::vector<std::string> QueryPublicUDPDNS(std::stop_token stop, const std::string& server, const std::string& host,
                                           std::chrono::nanoseconds timeout) {
  std::string ip, port;
  // The server must be a literal ip:port, since no lookup is made here.
  if (!SplitHostPort(server, ip, port)) return {};
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  int family = AF_INET;
  if (auto* a4 = reinterpret_cast<sockaddr_in*>(&addr); inet_pton(AF_INET, ip.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    addr_len = sizeof(sockaddr_in);
  } else if (auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr); inet_pton(AF_INET6, ip.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(std::stoi(port)));
    addr_len = sizeof(sockaddr_in6);
    family = AF_INET6;
  } else {
    return {};
  }
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  // The eventfd lets the stop callback wake poll. Closer closes both descriptors on every return
  // and skips any that failed to open.
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  struct Closer {
    int a, b;
    ~Closer() {
      if (a >= 0) close(a);
      if (b >= 0) close(b);
    }
  } closer{fd, wake};
  if (wake < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0) return {};
  // Registered only after the eventfd exists. If a stop has already happened, the callback writes
  // at once, so the first poll sees it.
  std::stop_callback on_stop(stop, [wake] {
    uint64_t one = 1;
    (void)!write(wake, &one, sizeof one);
  });
  std::random_device rd;
  // The AAAA id is the A id plus one, wrapping at 65535 to 0, so the two replies can be told
  // apart.
  uint16_t id_a = static_cast<uint16_t>(rd()), id_aaaa = static_cast<uint16_t>(id_a + 1);
  std::string qa = BuildQuery(id_a, host, 1), qaaaa = BuildQuery(id_aaaa, host, 28);
  // An empty query means the host has a bad label; the AAAA query is built from the same host, so
  // it would be empty too.
  if (qa.empty()) return {};
  if (send(fd, qa.data(), qa.size(), 0) < 0 || send(fd, qaaaa.data(), qaaaa.size(), 0) < 0) return {};
  std::vector<std::string> a_answers, aaaa_answers;
  bool got_a = false, got_aaaa = false;
  auto deadline = Clock::now() + timeout;
  while (!(got_a && got_aaaa) && !stop.stop_requested()) {
    // The remaining time is recomputed on each pass in whole milliseconds for poll; less than 1 ms
    // left ends the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left)) <= 0) break;
    // Any activity on the eventfd means a stop was requested.
    if (fds[1].revents) break;
    unsigned char buf[1500];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    // A datagram is tried against the A id first, then the AAAA id. Once a kind has been answered,
    // later datagrams carrying its id match neither branch and are dropped.
    if (!got_a && ParseReply(buf, static_cast<size_t>(n), id_a, a_answers))
      got_a = true;
    else if (!got_aaaa && ParseReply(buf, static_cast<size_t>(n), id_aaaa, aaaa_answers))
      got_aaaa = true;
  }
  if (!got_a && !got_aaaa) return {};
  std::vector<std::string> out;
  for (auto* list : {&a_answers, &aaaa_answers}) {
    for (const auto& text : *list) {
      std::string c = CanonicalIP(text);
      if (!c.empty() && IsUsablePublicIP(c) && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
    }
  }
  return out;
}

// The four DoH JSON endpoints are addressed by IP, so reaching them needs no name lookup, and the
// four UDP servers use port 53. The %s in each template is replaced by the escaped host.
FallbackResolverOptions DefaultFallbackResolverOptions() {
  FallbackResolverOptions o;
  o.doh_templates = {
      "https://1.1.1.1/dns-query?name=%s&type=A",
      "https://8.8.8.8/resolve?name=%s&type=A",
      "https://1.0.0.1/dns-query?name=%s&type=A",
      "https://8.8.4.4/resolve?name=%s&type=A",
  };
  o.udp_servers = {"1.1.1.1:53", "8.8.8.8:53", "9.9.9.9:53", "208.67.222.222:53"};
  return o;
}

// A client passed in the options is shared as given. Otherwise each resolver builds its own with
// short limits: 4 s per request and 3 s to connect or to receive headers.
FallbackResolver::FallbackResolver(FallbackResolverOptions options) : options_(std::move(options)) {
  doh_client_ = options_.doh_client;
  if (!doh_client_) {
    ClientOptions co;
    co.timeout = std::chrono::seconds(4);
    co.connect_timeout = std::chrono::seconds(3);
    co.keepalive = std::chrono::seconds(15);
    co.response_header_timeout = std::chrono::seconds(3);
    co.max_idle = 8;
    co.idle_conn_timeout = std::chrono::seconds(30);
    doh_client_ = std::make_shared<HttpClient>(std::move(co));
  }
}

FallbackResolver::~FallbackResolver() = default;

// An injected now function drives cache expiry only; the query deadlines in Resolve read the
// steady clock directly.
Clock::time_point FallbackResolver::Now() const { return options_.now ? options_.now() : Clock::now(); }

// Normalizes the host, returns IP literals directly, then returns a live non-empty cache entry if
// there is one. Otherwise it races all queries and takes the first non-empty list. The failures
// are: invalid argument for an empty host, canceled when the caller stops, timeout when
// options_.timeout passes, and a plain failure when every query finished empty. Only successes are
// cached.
Result<std::vector<std::string>> FallbackResolver::Resolve(std::stop_token caller, std::string_view host_in) {
  std::string host = NormalizeHost(host_in);
  if (host.empty()) return Fail("netutil: empty host", std::string(base::kInvalidArgument));
  // An IP literal is returned in canonical form without touching the cache or the network.
  if (std::string ip = CanonicalIP(host); !ip.empty()) return std::vector<std::string>{ip};
  {
    std::shared_lock lock(mu_);
    auto it = cache_.find(host);
    if (it != cache_.end() && it->second.expires_at > Now() && !it->second.ips.empty()) return it->second.ips;
  }

  // Held by shared_ptr because each query thread owns a copy of deliver that uses it. lists
  // receives non-empty results in finishing order, and finished counts every result.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::vector<std::string>> lists;
    size_t finished = 0;
  };
  auto shared = std::make_shared<Shared>();
  std::stop_source queries;
  // Forwards caller cancellation to the queries' own stop source, which Resolve can also stop by
  // itself once the wait ends.
  std::stop_callback forward(caller, [&queries] { queries.request_stop(); });
  auto deliver = [shared](std::vector<std::string> list) {
    std::lock_guard lock(shared->mu);
    if (!list.empty()) shared->lists.push_back(std::move(list));
    ++shared->finished;
    shared->cv.notify_all();
  };
  std::vector<std::jthread> tasks;
  std::string escaped = QueryEscape(host);
  for (const auto& tmpl : options_.doh_templates) {
    std::string url = tmpl;
    if (size_t pos = url.find("%s"); pos != std::string::npos) url.replace(pos, 2, escaped);
    // Capturing this is valid only because tasks is cleared, joining every thread, before Resolve
    // returns.
    tasks.emplace_back(
        [this, url, deliver, token = queries.get_token()] { deliver(QueryDoHJSON(token, *doh_client_, url)); });
  }
  for (const auto& server : options_.udp_servers) {
    tasks.emplace_back([this, server, host, deliver, token = queries.get_token()] {
      deliver(QueryPublicUDPDNS(token, server, host, options_.udp_timeout));
    });
  }
  // total is counted after all threads have started. With no servers configured it is 0, and the
  // loop fails at once with the all-failed error.
  const size_t total = tasks.size();
  auto deadline = Clock::now() + options_.timeout;
  std::vector<std::string> answer;
  Status status;
  {
    // Registered before the lock: with a token already stopped the callback
    // runs at once and takes the lock itself.
    std::stop_callback wake(caller, [shared] {
      std::lock_guard l(shared->mu);
      shared->cv.notify_all();
    });
    std::unique_lock lock(shared->mu);
    while (true) {
      // The checks run in a fixed order on every wakeup: an answer wins over cancellation, which
      // wins over all-finished, so a list delivered by the last query is still returned.
      if (!shared->lists.empty()) {
        answer = shared->lists.front();
        break;
      }
      if (caller.stop_requested()) {
        status = Fail("context canceled", std::string(base::kCanceled));
        break;
      }
      if (shared->finished >= total) {
        status = Fail("netutil: fallback dns failed for " + host);
        break;
      }
      // A timeout ends the wait only if nothing arrived meanwhile; otherwise the loop re-checks
      // and takes the late answer.
      if (shared->cv.wait_until(lock, deadline) == std::cv_status::timeout && shared->lists.empty() &&
          shared->finished < total) {
        status = Fail("context deadline exceeded", std::string(base::kTimeout));
        break;
      }
    }
  }
  // Stops the remaining queries before the join, since the threads watch this token and not their
  // own; otherwise clearing tasks would wait out each query's own timeout.
  queries.request_stop();
  tasks.clear();  // joins; every query ends promptly once stopped
  if (!status) return std::unexpected(status.error());
  std::unique_lock lock(mu_);
  // Replaces any older or expired entry; the TTL counts from this Now().
  cache_[host] = Entry{answer, Now() + options_.cache_ttl};
  return answer;
}

// One resolver with default options serves the whole process and is built on first use, so every
// caller of ResolveFallbackIPs shares its cache.
std::shared_ptr<FallbackResolver> DefaultFallbackResolver() {
  static const std::shared_ptr<FallbackResolver> kResolver =
      std::make_shared<FallbackResolver>(DefaultFallbackResolverOptions());
  return kResolver;
}

Result<std::vector<std::string>> ResolveFallbackIPs(std::stop_token stop, std::string_view host) {
  return DefaultFallbackResolver()->Resolve(std::move(stop), host);
}

// True for an error tagged kDNSError, or when any error in the cause chain has a message
// containing one of these phrases in lower case; "dns" alone matches any message that mentions
// DNS.
bool IsDNSError(const Error* err) {
  if (!err) return false;
  if (err->Is(kDNSError)) return true;
  for (const Error* e = err; e; e = e->Cause()) {
    std::string m = base::ToLowerASCII(e->Message());
    for (const char* w : {"no such host", "server misbehaving", "temporary failure in name resolution", "dns"}) {
      if (m.find(w) != std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace kolu::netutil
