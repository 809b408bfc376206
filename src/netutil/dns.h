#pragma once
// Name resolution that survives a broken system resolver: after the system
// resolver failed with a DNS error, a fixed set of public resolvers is asked
// at once (DNS-over-HTTPS JSON and plain UDP) and the first answer wins.
// Answers are cached per host for 90 s.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kolu::netutil {

class HttpClient;

struct FallbackResolverOptions {
  // URL templates; "%s" receives the query-escaped host.
  std::vector<std::string> doh_templates;
  // "ip:port" of resolvers asked over UDP.
  std::vector<std::string> udp_servers;
  std::chrono::nanoseconds timeout = std::chrono::seconds(4);
  std::chrono::nanoseconds udp_timeout = std::chrono::milliseconds(2500);
  std::chrono::nanoseconds cache_ttl = std::chrono::seconds(90);
  // Client for the DNS-over-HTTPS queries; null: a direct client with the
  // resolver settings (4 s per request, 3 s connect).
  std::shared_ptr<HttpClient> doh_client;
  std::function<std::chrono::steady_clock::time_point()> now;
};

// The program's fixed public resolvers.
FallbackResolverOptions DefaultFallbackResolverOptions();

class FallbackResolver {
 public:
  explicit FallbackResolver(FallbackResolverOptions options);
  ~FallbackResolver();

  // Errors: "netutil: empty host", the deadline's or the caller's stop, and
  // "netutil: fallback dns failed for <host>".
  Result<std::vector<std::string>> Resolve(std::stop_token stop, std::string_view host);

 private:
  struct Entry {
    std::vector<std::string> ips;
    std::chrono::steady_clock::time_point expires_at;
  };
  std::chrono::steady_clock::time_point Now() const;

  FallbackResolverOptions options_;
  std::shared_ptr<HttpClient> doh_client_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> cache_;
};

// The process-wide resolver over the default resolver lists.
std::shared_ptr<FallbackResolver> DefaultFallbackResolver();
Result<std::vector<std::string>> ResolveFallbackIPs(std::stop_token stop, std::string_view host);

// True for an address worth dialling: not unspecified, loopback, multicast or
// link-local. Private-network addresses count as usable.
bool IsUsablePublicIP(std::string_view ip);

// Whether a host name may use the fallback at all: a dotted name that is not
// an IP literal and not "localhost".
bool FallbackEligibleHost(std::string_view host);

// Exposed for tests: one UDP query pair (A and AAAA) against server.
std::vector<std::string> QueryPublicUDPDNS(std::stop_token stop, const std::string& server, const std::string& host,
                                           std::chrono::nanoseconds timeout);

}  // namespace kolu::netutil
