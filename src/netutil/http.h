#pragma once
// The program's HTTP client over libcurl: HTTP/2 over TLS where offered,
// per-request proxy choice, the DNS fallback for https hosts, redirects that
// never carry credentials to another host or down to plain http, and
// streamed reply bodies that a stop token interrupts from any thread.
//
// Transport failures come back as errors with the codes of neterr.h, and a
// stopped request with base::kCanceled ("context canceled").

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "netutil/proxy.h"

namespace kolu::netutil {

class FallbackResolver;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A header name is a token; a value holds no control character but tab.
// Requests with any other header are refused before anything is sent.
bool ValidHeaderName(std::string_view name);
bool ValidHeaderValue(std::string_view value);

// Case-insensitive lookups in a header list.
std::string HeaderValue(const HeaderList& headers, std::string_view name);
void SetHeader(HeaderList& headers, std::string_view name, std::string value);
void RemoveHeader(HeaderList& headers, std::string_view name);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::string body;
  // false: a 3xx reply is handed back as it is (streaming POSTs never follow).
  bool follow_redirects = true;
};

// Decides whether a redirect is followed. `next` may be changed (headers);
// `via` holds the requests made so far in the chain, oldest first. Whatever
// the check decides, credential headers never reach another host.
using RedirectCheck = std::function<Status(HttpRequest& next, const std::vector<HttpRequest>& via)>;
// At most 10 requests per chain; https → http refused.
Status DefaultRedirectCheck(HttpRequest& next, const std::vector<HttpRequest>& via);

struct ClientOptions {
  ProxyFunc proxy;                                                      // empty: never a proxy
  std::chrono::nanoseconds timeout{0};                                  // whole exchange, body included; 0 = none
  std::chrono::nanoseconds response_header_timeout{0};                  // 0 = none
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(15);  // TCP and TLS
  std::chrono::nanoseconds keepalive = std::chrono::seconds(30);
  std::chrono::nanoseconds expect_continue_timeout = std::chrono::seconds(1);
  int max_idle = 32;
  std::chrono::nanoseconds idle_conn_timeout = std::chrono::seconds(90);
  RedirectCheck check_redirect;  // empty: DefaultRedirectCheck
  // Consulted after a DNS failure of an https host; null: none.
  std::shared_ptr<FallbackResolver> dns_fallback;
  // Extra CA bundle (tests); empty: the system's.
  std::string ca_file;
};

// The program's resilient transport settings, with the DNS fallback.
ClientOptions ResilientTransportOptions();

class HttpResponse {
 public:
  ~HttpResponse();
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  int Status() const;
  // "401 Unauthorized": the code and the reason phrase as sent (or the
  // standard phrase when the server sent none).
  std::string StatusText() const;
  const HeaderList& Headers() const;
  std::string Header(std::string_view name) const;
  const std::string& Url() const;

  // Reads up to n bytes; 0 means the body ended. With idle > 0, a wait for
  // bytes longer than idle closes the reply and fails with base::kTimeout.
  Result<size_t> Read(char* buf, size_t n, std::chrono::nanoseconds idle = {});
  // At most limit bytes of the (rest of the) body; a longer body is cut.
  Result<std::string> ReadAll(size_t limit);
  // Ends the exchange; later reads return 0. Safe to call twice.
  void Close();

 private:
  friend class HttpClient;
  struct Transfer;
  explicit HttpResponse(std::unique_ptr<Transfer> t);
  std::unique_ptr<Transfer> t_;
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and returns once the reply's headers are in. The stop
  // token also governs the body reads of the returned reply.
  Result<std::unique_ptr<HttpResponse>> Do(std::stop_token stop, HttpRequest request);

  const ClientOptions& Options() const { return options_; }

  struct Shared;  // the connection cache shared by this client's transfers

 private:
  Result<std::unique_ptr<HttpResponse>> DoOnce(std::stop_token stop, const HttpRequest& request,
                                               const std::vector<std::string>& resolve);
  ClientOptions options_;
  std::shared_ptr<Shared> shared_;
};

// No proxy at all; response-header time-out 90 s; timeout 0 = none.
std::shared_ptr<HttpClient> NewDirectHTTPClient(std::chrono::nanoseconds timeout);
// Proxy from the platform settings alone (WindowsProxyOnlyFunc).
std::shared_ptr<HttpClient> NewWindowsProxyHTTPClient(std::chrono::nanoseconds timeout);

}  // namespace kolu::netutil
