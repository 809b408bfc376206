// kolu_web_fetch: one GET of an http(s) page as text. Every connection's
// address is checked against the runner's address policy after name
// resolution, on the first request and on every redirect, so that a model
// cannot reach this machine, the local network or a cloud metadata service.
// Connections are direct (a proxy would hide the address that is reached).

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <re2/re2.h>

#include <fmt/format.h>
#include <chrono>
#include <cstring>

#include "agentchat/tools/json_text.h"
#include "agentchat/tools/runner.h"
#include "base/text.h"
#include "netutil/url.h"

namespace kolu::agentchat {
namespace {

// One deadline for the whole call: every redirect hop gets only the time the earlier hops left.
constexpr std::chrono::seconds kFetchTimeout{15};
// Cap on the body bytes, as delivered after curl has decoded any content encoding, kept before
// HTML stripping and the character cut.
constexpr size_t kBodyLimit = 262144;
// A max_chars outside 1..kMaxChars falls back to this value, for example 0 or 50000 both give
// 16000.
constexpr long kDefaultChars = 16000;
constexpr long kMaxChars = 32000;
// Counts redirects followed, so at most six requests are made; a sixth redirect answer is an
// error.
constexpr int kMaxRedirects = 5;
constexpr const char* kUserAgent = "kolu/5.7.26";
constexpr const char* kAcceptHeader = "Accept: text/markdown, text/plain, text/html, application/json, */*;q=0.8";

bool V4Refused(uint32_t a) {
  auto in = [&](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x00000000, 8) ||   // this network
         in(0x0A000000, 8) ||   // private
         in(0x64400000, 10) ||  // carrier-grade NAT
         in(0x7F000000, 8) ||   // loopback
         in(0xA9FE0000, 16) ||  // link-local, cloud metadata
         in(0xAC100000, 12) ||  // private
         in(0xC0000000, 24) ||  // protocol assignments
         in(0xC0A80000, 16) ||  // private
         in(0xC6120000, 15) ||  // benchmarking
         in(0xE0000000, 4) ||   // multicast
         in(0xF0000000, 4);     // reserved, broadcast
}

// State shared by the socket, write and progress callbacks of one curl_easy_perform, reached
// through their user pointers; it lives on FetchOnce's stack for that call.
struct Transfer {
  std::stop_token stop;
  const AddressPolicy* policy = nullptr;
  // When set, FetchOnce reports the refused address ahead of curl's own connect error, which would
  // not name it.
  std::string refused;  // the address refused, if any
  std::string body;
  // Set when WriteBody stops at the cap, so that the resulting write error counts as a truncated
  // success.
  bool full = false;
};

// curl calls this after name resolution for each address it tries, so the policy sees the real
// address even when a host name points at a local one. Returning CURL_SOCKET_BAD fails that
// connection attempt. Only plain IP connections for IPv4 and IPv6 are opened, and when several
// addresses are refused, refused holds the last one.
curl_socket_t OpenSocket(void* user, curlsocktype purpose, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  char text[INET6_ADDRSTRLEN] = {};
  if (addr->family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr->addr)->sin_addr, text, sizeof text);
  } else if (addr->family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr->addr)->sin6_addr, text, sizeof text);
  } else {
    return CURL_SOCKET_BAD;
  }
  if (!(*t->policy)(text)) {
    t->refused = text;
    return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC keeps the socket out of any child process started later.
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// Returning fewer bytes than were offered makes curl stop with CURLE_WRITE_ERROR. For example,
// with 262000 bytes stored and a 1000-byte chunk, room is 144: those bytes are kept, full is set
// and 0 is returned.
size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  const size_t room = kBodyLimit - t->body.size();
  t->body.append(data, std::min(len, room));
  if (len > room) {
    t->full = true;
    return 0;  // the rest is not read
  }
  return len;
}

// A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK. This only runs because
// CURLOPT_NOPROGRESS is set to 0 below.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One response. location is empty when the answer named no redirect target.
struct Hop {
  long status = 0;
  std::string content_type;
  std::string location;
  std::string body;
};

// Makes a single request without following redirects. Its curl timeout is whatever time is left
// until the shared deadline.
Result<Hop> FetchOnce(std::stop_token stop, const std::string& url, const AddressPolicy& policy,
                      std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return Fail("agentchat: fetch timed out", base::kTimeout);
  std::unique_ptr<CURL, CurlDeleter> c(curl_easy_init());
  if (!c) return Fail("agentchat: cannot start a request");
  Transfer t;
  t.stop = stop;
  t.policy = &policy;
  std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, kAcceptHeader));
  CURL* h = c.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are returned to WebFetch so that each hop passes the scheme and downgrade checks
  // before it is requested.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // Together with NOPROXY "*", this also keeps proxy settings from the environment from applying.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // Stops curl from using signals for timeouts, which matters when requests run on several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // An empty string offers every encoding curl supports and makes curl decode the body, so
  // WriteBody and the cap see decoded bytes.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  const CURLcode rc = curl_easy_perform(h);
  // Checked first: a refused address also makes perform fail, but with a generic connection error.
  if (!t.refused.empty()) return Fail("agentchat: address not allowed: " + t.refused, base::kPermissionDenied);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return Fail("context canceled", base::kCanceled);
  // Hitting the body cap ends in CURLE_WRITE_ERROR. That case keeps the truncated body; every
  // other error fails the hop.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.full))
    return Fail(std::string("agentchat: ") + curl_easy_strerror(rc));
  Hop hop;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &hop.status);
  char* ct = nullptr;
  // Lowercased so that a header such as "Text/HTML" still matches the "text/html" search in
  // WebFetch.
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) hop.content_type = base::ToLowerASCII(ct);
  char* loc = nullptr;
  // Even with following off, curl reports the target as an absolute URL, so a relative Location
  // such as "/next" comes back resolved against the current URL.
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc) hop.location = loc;
  hop.body = std::move(t.body);
  return hop;
}

// Script and style blocks go first so that markup inside them, such as '<b>' in a script string,
// does not survive as text. Every remaining tag becomes a space, and runs of whitespace collapse
// to one space with none kept at either end. Entities such as &amp; are left as they are.
std::string HTMLToText(const std::string& html) {
  static const RE2 kScripts("(?is)<(script|style)[^>]*>.*?</(script|style)>");
  static const RE2 kTags("(?s)<[^>]+>");
  std::string text = html;
  RE2::GlobalReplace(&text, kScripts, " ");
  RE2::GlobalReplace(&text, kTags, " ");
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      // At the start out is empty, so leading whitespace sets nothing. Trailing whitespace only
      // sets the flag, which is never used.
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// Counts code points, stepping by the length DecodeUTF8 reports. Text within the limit comes back
// unchanged; longer text is cut and gets an ellipsis that is not counted. For example, limit 500
// on 300 KiB of 'z' gives 500 'z' plus the ellipsis.
std::string CutCodePoints(const std::string& text, long limit) {
  size_t i = 0;
  long n = 0;
  while (i < text.size() && n < limit) {
    size_t len = 1;
    base::DecodeUTF8(text, i, len);
    i += len;
    ++n;
  }
  if (i >= text.size()) return text;
  return text.substr(0, i) + "\u2026";
}

bool HttpURL(const std::string& text, netutil::URL& url) {
  auto u = netutil::ParseURL(text);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) return false;
  url = *u;
  return true;
}

}  // namespace

// Default address policy. Text that is not an IP literal is refused. IPv4 is checked against the
// ranges in V4Refused. An IPv6 address that carries an IPv4 one, whether mapped, NAT64 or 6to4, is
// judged by that embedded address. For example, 2002:c0a8:0101::1 carries c0a80101 in bytes 2 to
// 5, which lies in 0xC0A80000/16 and is refused.
bool PublicAddressOnly(std::string_view ip_text) {
  const std::string ip(ip_text);
  in_addr v4{};
  if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) return !V4Refused(ntohl(v4.s_addr));
  in6_addr v6{};
  if (::inet_pton(AF_INET6, ip.c_str(), &v6) != 1) return false;
  const uint8_t* b = v6.s6_addr;
  auto embedded_v4 = [&](int at) {
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
  };
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static const uint8_t kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  static const uint8_t kZero[12] = {};
  if (std::memcmp(b, kMapped, 12) == 0 || std::memcmp(b, kNat64, 12) == 0) return !V4Refused(embedded_v4(12));
  if (std::memcmp(b, kZero, 12) == 0) return false;                     // ::, ::1, v4-compatible
  if (b[0] == 0x20 && b[1] == 0x02) return !V4Refused(embedded_v4(2));  // 6to4
  if ((b[0] & 0xfe) == 0xfc) return false;                              // unique local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;              // link-local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return false;              // site-local
  if (b[0] == 0xff) return false;                                       // multicast
  // Any IPv6 address that matched none of the prefixes above is allowed.
  return true;
}

// Validates the URL, then fetches hop by hop under one deadline and one address policy. It returns
// the final page as text in JSON, or a tool error.
std::string Runner::WebFetch(std::stop_token stop, const std::string& url_in, long max_chars) const {
  std::string url(base::TrimSpace(url_in));
  if (url.empty()) return ToolError("bad_args", "url required");
  netutil::URL parsed;
  if (!HttpURL(url, parsed)) return ToolError("bad_args", "only http and https URLs are allowed");
  // An injected FetchAddresses replaces the default policy entirely, as the tests do to reach
  // their loopback server.
  const AddressPolicy policy = FetchAddresses ? FetchAddresses : AddressPolicy(PublicAddressOnly);
  const auto deadline = std::chrono::steady_clock::now() + kFetchTimeout;
  std::string current = url;
  Result<Hop> hop = Fail("agentchat: no request");
  for (int redirects = 0;; ++redirects) {
    hop = FetchOnce(stop, current, policy, deadline);
    if (!hop) return ToolError("fetch_failed", hop.error().Message());
    // The loop ends on any non-3xx status. It also ends on a 3xx with no Location; that case then
    // fails the 2xx check below as an http_error.
    if (hop->status < 300 || hop->status > 399 || hop->location.empty()) break;
    if (redirects >= kMaxRedirects) return ToolError("fetch_failed", "agentchat: too many redirects");
    netutil::URL next;
    if (!HttpURL(hop->location, next))
      return ToolError("fetch_failed", "agentchat: redirect to a URL that is not http(s)");
    // parsed always holds the scheme of the hop just fetched, so the downgrade check compares
    // neighbouring hops.
    if (parsed.scheme == "https" && next.scheme == "http")
      return ToolError("fetch_failed", "agentchat: redirect from https to http refused");
    parsed = next;
    current = hop->location;
  }
  if (hop->status < 200 || hop->status > 299) return ToolError("http_error", fmt::format("http {}", hop->status));
  // This is a substring test, so "text/html; charset=utf-8" is converted to text. Any other type
  // is returned raw.
  std::string content =
      hop->content_type.find("text/html") != std::string::npos ? HTMLToText(hop->body) : std::move(hop->body);
  const long limit = max_chars >= 1 && max_chars <= kMaxChars ? max_chars : kDefaultChars;
  // The byte cap can split a multi-byte character, and pages can hold invalid bytes, so the result
  // is made valid UTF-8 before it goes into JSON.
  content = base::ToValidUTF8(CutCodePoints(content, limit));
  // "url" is the trimmed URL that was asked for, not the final one after redirects.
  return MustJSON(
      {{"ok", true}, {"url", url}, {"status", hop->status}, {"contentType", hop->content_type}, {"content", content}});
}

}  // namespace kolu::agentchat
