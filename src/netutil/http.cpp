/*
 * Runs HTTP requests on libcurl's multi interface, one easy handle per exchange. DoOnce configures
 * a Transfer, which owns the handles, the parsed status and headers, and the unread body bytes,
 * and pumps it until the final headers arrive. Do wraps DoOnce with the DNS-fallback retry, which
 * pins the resolved addresses through CURLOPT_RESOLVE, and with redirect following. Body bytes
 * move from OnWrite into the Transfer's buffer and out through Read, which resumes a paused
 * transfer once the buffer is drained. Shared holds the client-wide share handle (TLS sessions,
 * DNS answers) and a pool of idle multi handles that keep open connections; each Transfer hands
 * its multi back on Close.
 */
#include "netutil/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>

#include "base/text.h"
#include "netutil/dns.h"
#include "netutil/neterr.h"
#include "netutil/url.h"

namespace kolu::netutil {
namespace {

using Clock = std::chrono::steady_clock;
// 1 << 20 is 1048576 bytes; OnWrite checks this before appending, so unread data can exceed it by
// up to one chunk.
constexpr size_t kPauseAbove = 1 << 20;  // buffered body bytes before the transfer pauses

// Called from the HttpClient constructor before any handle exists; call_once makes concurrent
// constructions run curl_global_init a single time.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The size test short-circuits before the two lowered copies are built.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::ToLowerASCII(a) == base::ToLowerASCII(b);
}

// StatusText uses this only when the server sent no reason phrase; an unlisted code yields an
// empty string, and StatusText then shows the bare number.
std::string StandardReason(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return {};
  }
}

std::string MethodName(std::string_view m) {
  // "Post", as the request line names it in error texts.
  std::string out = base::ToLowerASCII(m);
  // The cast to unsigned char keeps std::toupper defined for bytes above 127; "POST" becomes
  // "Post" and an empty method stays empty.
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// Do strips these, compared case-insensitively, from a redirect whose host or port differs from
// the current request's.
bool IsCredentialHeader(std::string_view name) {
  for (const char* h : {"authorization", "x-api-key", "cookie", "api-key"}) {
    if (EqualFold(name, h)) return true;
  }
  return false;
}

}  // namespace

// Refuses space, every control byte, DEL, all bytes of 128 and above, and ':'; "X-Bad Name" fails
// on its space and an empty name always fails.
bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 32 || c >= 127 || c == ':') return false;
  }
  return true;
}

// Tab and bytes of 128 and above (UTF-8 text) pass; CR, LF, NUL, the other control bytes and DEL
// fail. An empty value is valid.
bool ValidHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

// Returns the first match; a missing header and an empty-valued one both yield "".
std::string HeaderValue(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

// Removing every case variant first leaves exactly one entry for the name, placed at the end of
// the list.
void SetHeader(HeaderList& headers, std::string_view name, std::string value) {
  RemoveHeader(headers, name);
  headers.emplace_back(std::string(name), std::move(value));
}

void RemoveHeader(HeaderList& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return EqualFold(h.first, name); });
}

// Do pushes the current request into via before calling this, so via is never empty here. Refusing
// at via.size() >= 10 lets at most 10 requests go out. The scheme test applies only when both URLs
// parse.
Status DefaultRedirectCheck(HttpRequest& next, const std::vector<HttpRequest>& via) {
  if (via.size() >= 10) return Fail("netutil: stopped after 10 redirects");
  auto prev = ParseURL(via.back().url);
  auto now = ParseURL(next.url);
  if (prev && now && prev->scheme == "https" && now->scheme != "https") {
    return Fail("netutil: refusing https to http redirect");
  }
  return {};
}

// Only dns_fallback is set; every other field keeps its ClientOptions default.
ClientOptions ResilientTransportOptions() {
  ClientOptions o;
  o.dns_fallback = DefaultFallbackResolver();
  return o;
}

// ---------------------------------------------------------------------------

// What this client's transfers share. libcurl does not support sharing a
// connection cache between concurrent threads, so only TLS sessions and DNS
// answers go through the share handle; connections are kept in idle multi
// handles instead, each used by one transfer at a time.
struct HttpClient::Shared {
  // Created in the constructor and attached to each easy handle through CURLOPT_SHARE.
  CURLSH* share = nullptr;
  // One mutex per curl_lock_data kind, indexed by the value libcurl passes in. Lock ignores the
  // access kind, so shared reads are exclusive too.
  std::mutex locks[CURL_LOCK_DATA_LAST];
  std::mutex pool_mu;
  std::vector<CURLM*> idle;  // multi handles with their open connections
  // Taken from ClientOptions::max_idle, with negatives clamped to 0; at 0 every returned multi
  // handle is cleaned up at once.
  size_t max_idle = 0;

  // USERDATA passes this object to Lock and Unlock, so Shared must outlive every easy handle using
  // the share; Transfer::keep_share ensures that.
  explicit Shared(size_t keep_idle) : max_idle(keep_idle) {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~Shared() {
    for (CURLM* m : idle) curl_multi_cleanup(m);
    curl_share_cleanup(share);
  }
  // Pops the most recently returned handle (LIFO) and drains any messages left by its previous
  // transfer, so Pump cannot mistake a stale CURLMSG_DONE for its own. curl_multi_init runs
  // outside the lock and may return null, which DoOnce checks.
  CURLM* TakeMulti() {
    {
      std::lock_guard lock(pool_mu);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        int left = 0;
        while (curl_multi_info_read(m, &left) != nullptr) {
        }
        return m;
      }
    }
    return curl_multi_init();
  }
  // m holds no transfer any more.
  void ReturnMulti(CURLM* m) {
    {
      std::lock_guard lock(pool_mu);
      // Handles beyond max_idle are destroyed, closing the connections they kept.
      if (idle.size() < max_idle) {
        idle.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }
  // Locks only the mutex for the data kind named; the access kind is ignored.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) { static_cast<Shared*>(user)->locks[data].unlock(); }
};

// State of one exchange. DoOnce fills it and HttpResponse owns it afterwards; easy and multi are
// null once Close has run.
struct HttpResponse::Transfer {
  // Keeps Shared, with its share handle and pool, alive while a reply outlives its HttpClient.
  std::shared_ptr<HttpClient::Shared> keep_share;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  // CURLOPT_RESOLVE entries from the DNS fallback. libcurl keeps the slist pointers, so both lists
  // are freed in Close only after the easy handle is cleaned up.
  curl_slist* resolve_list = nullptr;
  // body is stored here because CURLOPT_POSTFIELDS does not copy the data, so it must live as long
  // as the transfer.
  std::string url, method, body;
  bool proxy_used = false;

  // Bytes before offset have already been handed to Read; Pending() counts the rest.
  std::string buffer;
  size_t offset = 0;
  // Set when OnWrite refused a chunk; Read clears it and resumes once the buffer is drained.
  bool paused = false;

  int status = 0;
  std::string reason;
  HeaderList headers;
  // Set by the blank line ending a final (status >= 200) header block; 1xx blocks never set it.
  bool headers_done = false;

  bool done = false;
  CURLcode result = CURLE_OK;
  // Zeroed so TransportError can tell whether libcurl wrote a message.
  char errbuf[CURL_ERROR_SIZE] = {};

  std::stop_token stop;
  // Wakes curl_multi_poll from whichever thread requests the stop, so Pump notices without waiting
  // out its poll.
  std::optional<std::stop_callback<std::function<void()>>> on_stop;

  ~Transfer() { Close(); }

  // Order matters: the stop callback goes first, so it cannot wake a multi that is being freed.
  // The easy handle is removed before cleanup, so the multi returns to the pool holding no
  // transfer. Nulling the pointers makes a second call do nothing, and done = true makes later
  // Pump calls return at once and later Reads return 0.
  void Close() {
    on_stop.reset();
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) {
      if (keep_share) {
        keep_share->ReturnMulti(multi);
      } else {
        curl_multi_cleanup(multi);
      }
    }
    if (header_list) curl_slist_free_all(header_list);
    if (resolve_list) curl_slist_free_all(resolve_list);
    easy = nullptr;
    multi = nullptr;
    header_list = nullptr;
    resolve_list = nullptr;
    done = true;
    buffer.clear();
    offset = 0;
  }

  size_t Pending() const { return buffer.size() - offset; }

  // libcurl calls this once per header line, for every response in the exchange. A status line
  // resets the list, so only the last block survives. "HTTP/1.1 404 Not Found" gives status 404
  // and reason "Not Found"; "HTTP/2 200" has no second space, so the reason stays empty. Lines
  // without a colon are skipped, and returning the full size tells libcurl the line was taken.
  static size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      t->headers.clear();
      t->headers_done = false;
      size_t sp = line.find(' ');
      std::string_view rest = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
      size_t sp2 = rest.find(' ');
      std::string code(rest.substr(0, sp2));
      t->status = std::atoi(code.c_str());
      t->reason = sp2 == std::string_view::npos ? "" : std::string(base::TrimSpace(rest.substr(sp2 + 1)));
    } else if (line.empty()) {
      // The blank line after a 1xx block leaves headers_done false, so DoOnce keeps waiting for
      // the final reply.
      if (t->status >= 200) t->headers_done = true;
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      t->headers.emplace_back(std::string(base::TrimSpace(line.substr(0, colon))),
                              std::string(base::TrimSpace(line.substr(colon + 1))));
    }
    return size * n;
  }

  // Returning CURL_WRITEFUNC_PAUSE makes libcurl hold the chunk and deliver it again after
  // curl_easy_pause(CONT). The buffer is only cleared once everything in it has been read, which
  // keeps it from growing without bound across the body.
  static size_t OnWrite(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (t->Pending() > kPauseAbove) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (t->offset > 0 && t->offset == t->buffer.size()) {
      t->buffer.clear();
      t->offset = 0;
    }
    t->buffer.append(data, size * n);
    return size * n;
  }

  // Runs the transfer until pred() holds, it ends, the stop token fires or the
  // deadline passes. Returns false on stop or deadline (reason in *why).
  enum class Wait { kReady, kStopped, kDeadline };
  // Checks pred and done both before and after curl_multi_perform, which reads CURLMSG_DONE into
  // done and result. The poll waits at most 1 s, or less if the deadline is nearer. The truncating
  // cast counts a deadline under 1 ms away as already passed.
  template <class Pred>
  Wait Pump(Pred pred, std::optional<Clock::time_point> deadline) {
    while (true) {
      if (pred() || done) return Wait::kReady;
      if (stop.stop_requested()) return Wait::kStopped;
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      }
      if (pred() || done) return Wait::kReady;
      int wait_ms = 1000;
      if (deadline) {
        auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (rest <= 0) return Wait::kDeadline;
        wait_ms = static_cast<int>(std::min<long long>(rest, wait_ms));
      }
      curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
  }

  // Maps the libcurl result to an Error carrying a neterr.h code and text that IsDNSError and
  // IsProxyError recognise. errbuf wins over the generic curl_easy_strerror text, and trailing
  // newlines and spaces are trimmed. A failed lookup of a GET, for example, reads "netutil: Get
  // <quoted url>: lookup: no such host (...)" with kDNSError, which Do's fallback looks for.
  Error TransportError() const {
    std::string detail = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(result);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
    std::string prefix = "netutil: " + MethodName(method) + " " + base::Quote(url) + ": ";
    switch (result) {
      case CURLE_COULDNT_RESOLVE_HOST:
        return Error(prefix + "lookup: no such host (" + detail + ")", std::string(kDNSError));
      case CURLE_COULDNT_RESOLVE_PROXY:
        return Error(prefix + "proxyconnect: lookup proxy: no such host (" + detail + ")", std::string(kProxyError));
      case CURLE_COULDNT_CONNECT:
        if (proxy_used) return Error(prefix + "proxyconnect tcp: " + detail, std::string(kProxyError));
        return Error(prefix + "dial tcp: connection refused (" + detail + ")", std::string(kNetOpError));
      case CURLE_PROXY:
        return Error(prefix + "proxyconnect: " + detail, std::string(kProxyError));
      case CURLE_OPERATION_TIMEDOUT:
        return Error(prefix + "i/o timeout (" + detail + ")", std::string(kNetTimeout));
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        return Error(prefix + "tls: certificate rejected (" + detail + ")", std::string(kCertError));
      case CURLE_GOT_NOTHING:
      case CURLE_PARTIAL_FILE:
        return Error(prefix + "unexpected EOF (" + detail + ")", std::string(kEOF));
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_HTTP2:
      case CURLE_HTTP2_STREAM:
        // Before the final headers arrive, a broken stream through a proxy is blamed on the proxy;
        // after them, it counts as a connection reset.
        if (proxy_used && !headers_done) return Error(prefix + "proxyconnect: " + detail, std::string(kProxyError));
        return Error(prefix + "connection reset (" + detail + ")", std::string(kNetOpError));
      default:
        return Error(prefix + detail);
    }
  }
};

HttpResponse::HttpResponse(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
HttpResponse::~HttpResponse() = default;
int HttpResponse::Status() const { return t_->status; }
// 302 with reason "Found" gives "302 Found"; a 299 without a phrase gives "299".
std::string HttpResponse::StatusText() const {
  std::string reason = t_->reason.empty() ? StandardReason(t_->status) : t_->reason;
  return reason.empty() ? std::to_string(t_->status) : std::to_string(t_->status) + " " + reason;
}
const HeaderList& HttpResponse::Headers() const { return t_->headers; }
std::string HttpResponse::Header(std::string_view name) const { return HeaderValue(t_->headers, name); }
const std::string& HttpResponse::Url() const { return t_->url; }

// n == 0 returns 0 without touching the transfer, the same value that marks the end of the body. A
// stop or an idle deadline closes the reply before failing, so later Reads return 0.
Result<size_t> HttpResponse::Read(char* buf, size_t n, std::chrono::nanoseconds idle) {
  Transfer& t = *t_;
  if (n == 0) return size_t{0};
  // Resumes only on an empty buffer, so the redelivered chunk fits under kPauseAbove; easy is null
  // after Close.
  if (t.Pending() == 0 && t.paused && t.easy) {
    t.paused = false;
    curl_easy_pause(t.easy, CURLPAUSE_CONT);
  }
  if (t.Pending() == 0 && !t.done) {
    std::optional<Clock::time_point> deadline;
    // A zero or negative idle sets no deadline; only data, the end of the transfer or the stop
    // token ends the wait.
    if (idle.count() > 0) deadline = Clock::now() + idle;
    auto w = t.Pump([&] { return t.Pending() > 0; }, deadline);
    if (w == Transfer::Wait::kStopped) {
      t.Close();
      return Fail("context canceled", std::string(base::kCanceled));
    }
    if (w == Transfer::Wait::kDeadline) {
      t.Close();
      return Fail("netutil: read idle timeout", std::string(base::kTimeout));
    }
  }
  if (t.Pending() > 0) {
    size_t k = std::min(n, t.Pending());
    std::memcpy(buf, t.buffer.data() + t.offset, k);
    t.offset += k;
    return k;
  }
  // Reports a transport failure once: Close nulls easy, so the next Read returns 0.
  if (t.easy && t.result != CURLE_OK) {
    Error err = t.TransportError();
    t.Close();
    return Fail(std::move(err));
  }
  return size_t{0};
}

// Each Read asks for at most limit - out.size() bytes, so the result never exceeds limit. Reaching
// limit stops without error, leaving any rest of the body unread. A failure discards what was
// read, and limit 0 returns "" at once.
Result<std::string> HttpResponse::ReadAll(size_t limit) {
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    auto n = Read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

void HttpResponse::Close() { t_->Close(); }

// ---------------------------------------------------------------------------

HttpClient::HttpClient(ClientOptions options) : options_(std::move(options)) {
  GlobalInit();
  // A negative max_idle becomes 0, meaning no connections are kept between requests.
  shared_ = std::make_shared<Shared>(static_cast<size_t>(std::max(0, options_.max_idle)));
}

HttpClient::~HttpClient() = default;

namespace {
// Truncates toward zero, so 1500 ms becomes 1500 and 999 µs becomes 0.
long Millis(std::chrono::nanoseconds d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}
}  // namespace

// Builds a fresh transfer and runs it until the final headers are in. Every early return destroys
// t, whose destructor frees whatever handles were made. `resolve` pins host:port to addresses for
// this transfer alone.
Result<std::unique_ptr<HttpResponse>> HttpClient::DoOnce(std::stop_token stop, const HttpRequest& request,
                                                         const std::vector<std::string>& resolve) {
  auto t = std::make_unique<HttpResponse::Transfer>();
  // The share handle must outlive every transfer that uses it.
  t->keep_share = shared_;
  t->url = request.url;
  // An empty method is sent as GET.
  t->method = request.method.empty() ? "GET" : request.method;
  t->body = request.body;
  t->stop = stop;

  ProxyChoice proxy;
  if (options_.proxy) {
    auto choice = options_.proxy(request.url);
    if (!choice) return std::unexpected(choice.error());
    proxy = *choice;
  }
  t->proxy_used = proxy.has_value();

  t->easy = curl_easy_init();
  t->multi = shared_->TakeMulti();
  // If only one handle was created, t's destructor frees that one.
  if (!t->easy || !t->multi) return Fail("netutil: cannot create a transfer");
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
  // Stops libcurl from using signals for its time-outs, which is required in a multithreaded
  // process.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // HTTP/2 is negotiated over TLS only; plain http stays HTTP/1.1.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Do follows redirects itself, so it can strip credentials and apply the redirect check.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty string makes libcurl use no proxy at all, not even one from the proxy environment
  // variables.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  // Keeps the proxy's CONNECT reply out of OnHeader, so status and headers come only from the
  // origin.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, Millis(options_.connect_timeout));
  if (options_.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, Millis(options_.timeout));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  // Seconds, at least 1: a 30 s keepalive gives 30 and a 500 ms one gives 0, raised to 1.
  long ka = std::max(1L, Millis(options_.keepalive) / 1000);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, ka);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, ka);
  curl_easy_setopt(e, CURLOPT_MAXCONNECTS, static_cast<long>(options_.max_idle));
  // idle_conn_timeout 90 s becomes 90; any value under 1 s becomes 1.
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, std::max(1L, Millis(options_.idle_conn_timeout) / 1000));
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, Millis(options_.expect_continue_timeout));
  if (!options_.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options_.ca_file.c_str());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpResponse::Transfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpResponse::Transfer::OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

  // Methods are compared case-insensitively. Anything other than GET or HEAD sends the body
  // through POSTFIELDS, so a zero-length body still goes out with a zero size; CUSTOMREQUEST
  // renames the method for PUT, PATCH and others.
  std::string method = base::ToLowerASCII(t->method);
  if (method == "get") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "head") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    if (method != "post") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->method.c_str());
  }

  bool has_accept = false, has_content_type = false;
  // The whole list is validated before any line is built, so a bad header fails with
  // kInvalidArgument and no connection is opened.
  for (const auto& [k, v] : request.headers) {
    // A line break in a header would start a header (or a request) of its own.
    if (!ValidHeaderName(k) || !ValidHeaderValue(v)) {
      return Fail("netutil: invalid header " + base::Quote(k) + " for " + base::Quote(t->url),
                  std::string(base::kInvalidArgument));
    }
  }
  for (const auto& [k, v] : request.headers) {
    has_accept |= EqualFold(k, "accept");
    has_content_type |= EqualFold(k, "content-type");
    // In libcurl, "Name;" sends a header with an empty value, whereas "Name:" would remove the
    // header.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  // Send only what the caller asked for.
  if (!has_accept) t->header_list = curl_slist_append(t->header_list, "Accept:");
  // "Content-Type:" drops the form content type libcurl adds for POSTFIELDS; "Expect:" stops
  // libcurl from adding Expect: 100-continue to larger bodies.
  if (!has_content_type && method != "get") t->header_list = curl_slist_append(t->header_list, "Content-Type:");
  t->header_list = curl_slist_append(t->header_list, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  // Entries have the form "host:port:addr[,addr...]", as Do builds them.
  for (const auto& r : resolve) t->resolve_list = curl_slist_append(t->resolve_list, r.c_str());
  if (t->resolve_list) curl_easy_setopt(e, CURLOPT_RESOLVE, t->resolve_list);

  curl_multi_add_handle(t->multi, e);
  CURLM* multi = t->multi;
  // If the token is already stopped, stop_callback runs the wakeup right away; Pump then sees the
  // stop on its first check.
  t->on_stop.emplace(stop, std::function<void()>([multi] { curl_multi_wakeup(multi); }));

  std::optional<Clock::time_point> deadline;
  // This deadline bounds only the wait for headers; CURLOPT_TIMEOUT still covers the whole
  // exchange, body included.
  if (options_.response_header_timeout.count() > 0) deadline = Clock::now() + options_.response_header_timeout;
  auto w = t->Pump([&] { return t->headers_done; }, deadline);
  if (w == HttpResponse::Transfer::Wait::kStopped) return Fail("context canceled", std::string(base::kCanceled));
  if (w == HttpResponse::Transfer::Wait::kDeadline) {
    return Fail("netutil: " + MethodName(t->method) + " " + base::Quote(t->url) + ": timeout awaiting response headers",
                std::string(kNetTimeout));
  }
  // The transfer ended without a final header block. A clean end is treated as CURLE_GOT_NOTHING,
  // so the error carries kEOF.
  if (!t->headers_done) {
    if (t->result == CURLE_OK) t->result = CURLE_GOT_NOTHING;
    return Fail(t->TransportError());
  }
  // The HttpResponse constructor is private (HttpClient is a friend), so make_unique cannot be
  // used.
  return std::unique_ptr<HttpResponse>(new HttpResponse(std::move(t)));
}

// Each loop pass sends one hop. On a DNS failure of an https URL with an eligible host, it retries
// once with the fallback's addresses. For a redirect it builds the next request, strips
// credentials across hosts, runs the check, drains and closes the redirect reply, and then loops.
Result<std::unique_ptr<HttpResponse>> HttpClient::Do(std::stop_token stop, HttpRequest request) {
  std::vector<HttpRequest> via;
  while (true) {
    // Checked at the start of every hop, so a stop between redirects ends the chain.
    if (stop.stop_requested()) return Fail("context canceled", std::string(base::kCanceled));
    auto resp = DoOnce(stop, request, {});
    if (!resp && IsDNSError(resp.error()) && options_.dns_fallback && !stop.stop_requested()) {
      // The fallback serves https only, so TLS still proves the host's name.
      auto u = ParseURL(request.url);
      if (u && u->scheme == "https" && FallbackEligibleHost(u->host)) {
        auto ips = options_.dns_fallback->Resolve(stop, u->host);
        if (ips && !ips->empty()) {
          std::string entry = u->host + ":" + (u->port.empty() ? "443" : u->port) + ":";
          for (size_t i = 0; i < ips->size(); ++i) {
            const std::string& ip = (*ips)[i];
            entry += (i ? "," : "") + (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip);
          }
          // The retry's result replaces the first one unless the retry failed with another DNS
          // error; in that case the original error is kept.
          auto again = DoOnce(stop, request, {entry});
          if (again)
            resp = std::move(again);
          else if (!again.error().Is(kDNSError))
            resp = std::move(again);
        }
      }
    }
    if (!resp) return resp;
    int code = (*resp)->Status();
    // Only these codes are followed; a 300 or 304 reply comes back as it is.
    bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    std::string location = (*resp)->Header("Location");
    // Returned with its body unread, for the caller to consume.
    if (!request.follow_redirects || !redirect || location.empty()) return resp;

    HttpRequest next = request;
    CURLU* h = curl_url();
    curl_url_set(h, CURLUPART_URL, request.url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    CURLUcode rc = curl_url_set(h, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME);
    char* joined = nullptr;
    if (rc == CURLUE_OK) curl_url_get(h, CURLUPART_URL, &joined, 0);
    if (joined) next.url = joined;
    curl_free(joined);
    curl_url_cleanup(h);
    if (rc != CURLUE_OK) {
      return Fail("netutil: " + MethodName(request.method) + " " + base::Quote(request.url) +
                  ": bad redirect location");
    }
    std::string m = base::ToLowerASCII(request.method);
    // 303 always becomes a body-less GET; 301 and 302 only do so from POST; 307 and 308 keep
    // method and body.
    if (code == 303 || ((code == 301 || code == 302) && m == "post")) {
      next.method = "GET";
      next.body.clear();
      RemoveHeader(next.headers, "Content-Type");
      RemoveHeader(next.headers, "Content-Length");
    }
    auto from = ParseURL(request.url);
    auto to = ParseURL(next.url);
    // Compares host and port case-insensitively, so moving from port 8080 to 8081 also counts as
    // another host; a URL that does not parse is treated the same. The headers are stripped before
    // the check runs.
    if (!from || !to || base::ToLowerASCII(from->hostport) != base::ToLowerASCII(to->hostport)) {
      std::erase_if(next.headers, [](const auto& hd) { return IsCredentialHeader(hd.first); });
    }
    // After this push, via.back() is the request that got the redirect, which DefaultRedirectCheck
    // compares with next.
    via.push_back(request);
    const RedirectCheck& check =
        options_.check_redirect ? options_.check_redirect : RedirectCheck(DefaultRedirectCheck);
    // A refusal closes the redirect reply and wraps the check's error with the refused request's
    // method and URL.
    if (Status st = check(next, via); !st) {
      (*resp)->Close();
      return Fail(st.error().Wrap("netutil: " + MethodName(next.method) + " " + base::Quote(next.url)));
    }
    (void)(*resp)->ReadAll(4096);
    (*resp)->Close();
    request = std::move(next);
  }
}

// ClientOptions::proxy stays empty, so no proxy is used; the DNS fallback comes from
// ResilientTransportOptions.
std::shared_ptr<HttpClient> NewDirectHTTPClient(std::chrono::nanoseconds timeout) {
  ClientOptions o = ResilientTransportOptions();
  o.response_header_timeout = std::chrono::seconds(90);
  o.timeout = timeout;
  return std::make_shared<HttpClient>(std::move(o));
}

// WindowsProxyOnlyFunc picks the proxy for each request URL.
std::shared_ptr<HttpClient> NewWindowsProxyHTTPClient(std::chrono::nanoseconds timeout) {
  ClientOptions o = ResilientTransportOptions();
  o.response_header_timeout = std::chrono::seconds(90);
  o.timeout = timeout;
  o.proxy = WindowsProxyOnlyFunc;
  return std::make_shared<HttpClient>(std::move(o));
}

}  // namespace kolu::netutil
