#pragma once
// Transport pieces shared by the OpenAI-style and Anthropic clients: back-off,
// waits that a stop ends, rate-limit capture, the 402 quota reply, the proxy
// fallback, and request ids.

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "agentchat/providers/wire.h"
#include "netutil/http.h"

namespace kolu::agentchat::providers {

// The error of a stop: code base::kCanceled, text "context canceled".
kolu::Error CanceledError();

// Seconds (at most 30), an HTTP date (until then, 0..30 s), else
// base * 2^attempt capped at 30 s.
std::chrono::nanoseconds RetryDelay(std::string_view retry_after, std::chrono::nanoseconds base, int attempt);

// Waits for d or until stop; a stop gives CanceledError().
Status SleepWithContext(std::stop_token stop, std::chrono::nanoseconds d);

struct CapturedLimits {
  std::map<std::string, std::string> headers;
  std::string retry_after;
};
CapturedLimits CaptureRateLimit(const netutil::HeaderList& headers);

QuotaExceededError ParseQuotaExceeded(std::string_view body);

// "mbr_cli_<unix seconds base 36>_<8 hex digits>"
std::string OfficialRequestID();

// Sends through client; after a proxy failure of the shared client (used ==
// nullptr) repeats once directly; after another retryable failure repeats once
// through the platform proxy when that names one.
Result<std::unique_ptr<netutil::HttpResponse>> DoWithDirectFallback(std::stop_token stop,
                                                                    const std::shared_ptr<netutil::HttpClient>& own,
                                                                    const Transports& transports,
                                                                    const netutil::HttpRequest& request);

// Rate-limit reporting of one reply, as both clients do it.
struct LimitHooks {
  RateLimitFn on_rate_limit;
  eventbus::Bus* bus = nullptr;
};
void PublishLimits(const LimitHooks& hooks, const CapturedLimits& limits);

// The user agent every request names.
std::string UserAgent();
// The maker's web address.
std::string MakerWebURL();

}  // namespace kolu::agentchat::providers
