/*
 * Shared HTTP plumbing for the model clients. It computes retry waits from Retry-After or from
 * exponential back-off, and sleeps until a duration passes or a stop token fires. It gathers
 * rate-limit headers for a callback and the event bus, and turns a 402 quota reply into a
 * structured error and back again. DoWithDirectFallback sends through a set of three HTTP clients
 * built once, and retries a failure through the direct or platform-proxy client only when the
 * caller gave no client of its own.
 */
#include "agentchat/providers/transport.h"

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include <sodium.h>

#include "agentchat/providers/wire_json.h"
#include "base/json_read.h"
#include "base/text.h"
#include "eventbus/eventbus.h"
#include "i18n/i18n.h"
#include "netutil/neterr.h"
#include "netutil/origins.h"
#include "netutil/proxy.h"

namespace kolu::agentchat::providers {

using namespace std::chrono_literals;

kolu::Error CanceledError() { return kolu::Error("context canceled", std::string(base::kCanceled)); }

std::string MakerWebURL() { return "https://brisel.dev"; }
// The product name and version come first, then the maker's address in parentheses after a plus
// sign.
std::string UserAgent() { return std::string("kolu/") + KOLU_VERSION + " (+" + MakerWebURL() + ")"; }

std::chrono::nanoseconds RetryDelay(std::string_view retry_after, std::chrono::nanoseconds base, int attempt) {
  constexpr std::chrono::nanoseconds kCap = 30s;
  std::string t(base::TrimSpace(retry_after));
  // Fewer than 12 digits keeps std::stoll from overflowing; "5" gives 5 s and "120" is cut to 30
  // s.
  if (!t.empty() && t.size() < 12 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::min<std::chrono::nanoseconds>(std::chrono::seconds(std::stoll(t)), kCap);
  }
  if (!t.empty()) {
    // These are the three date layouts HTTP allows (IMF-fixdate, RFC 850, asctime); the whole text
    // must be consumed, and a date already past clamps to 0.
    for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
      std::tm tm{};
      const char* end = strptime(t.c_str(), fmt, &tm);
      if (end && *end == '\0') {
        auto when = std::chrono::system_clock::from_time_t(timegm(&tm));
        auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(when - std::chrono::system_clock::now());
        return std::clamp<std::chrono::nanoseconds>(d, 0ns, kCap);
      }
    }
  }
  std::chrono::nanoseconds d = base;
  // Doubling stops once the cap is reached, so a large attempt cannot overflow: with base 1 s,
  // attempt 3 gives 8 s, and attempt 10 stops at 32 s and returns 30 s.
  for (int i = 0; i < attempt && d < kCap; ++i) d *= 2;
  return std::min(d, kCap);
}

Status SleepWithContext(std::stop_token stop, std::chrono::nanoseconds d) {
  if (d.count() <= 0) {
    if (stop.stop_requested()) return std::unexpected(CanceledError());
    return {};
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies this local variable and the predicate is always false, so the wait ends only
  // when d elapses or a stop is requested; the stop state is read afterwards instead of the return
  // value.
  bool stopped = cv.wait_for(lock, stop, d, [] { return false; });
  (void)stopped;
  if (stop.stop_requested()) return std::unexpected(CanceledError());
  return {};
}

CapturedLimits CaptureRateLimit(const netutil::HeaderList& headers) {
  CapturedLimits out;
  std::map<std::string, std::vector<std::string>> grouped;
  for (const auto& [name, value] : headers) {
    std::string k = base::ToLowerASCII(name);
    // Names are matched lowercased, repeated headers collect in arrival order, and only the first
    // Retry-After counts.
    if (k.starts_with("anthropic-ratelimit-") || k.starts_with("x-ratelimit-")) grouped[k].push_back(value);
    if (k == "retry-after" && out.retry_after.empty()) out.retry_after = std::string(base::TrimSpace(value));
  }
  for (const auto& [k, values] : grouped) {
    std::string joined;
    // Repeats are joined with commas, so the values "10" and "20" become "10,20".
    for (size_t i = 0; i < values.size(); ++i) joined += (i ? "," : "") + values[i];
    out.headers[k] = std::string(base::TrimSpace(joined));
  }
  return out;
}

void PublishLimits(const LimitHooks& hooks, const CapturedLimits& limits) {
  RateLimitCapture cap{limits.headers, limits.retry_after};
  // The callback runs even when nothing was captured; the bus hears only about a reply that
  // carried limits.
  if (hooks.on_rate_limit) hooks.on_rate_limit(cap);
  if (hooks.bus && (!cap.Headers.empty() || !cap.RetryAfter.empty())) {
    hooks.bus->Publish(eventbus::kQuotasUpdated, cap);
  }
}

namespace {
std::string QuotaString(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  // A missing or non-string field reads as empty; QuotaInt likewise gives 0 for a missing key.
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}
int64_t QuotaInt(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  return CountFromJSON(*it);
}
}  // namespace

QuotaExceededError ParseQuotaExceeded(std::string_view body) {
  QuotaExceededError q;
  q.StatusCode = 402;
  nlohmann::json obj;
  // Both a parse failure and a body that is not an object fall back to the trimmed raw body as the
  // message.
  if (!base::ParseJSONBounded(body, obj)) obj = nullptr;
  if (!obj.is_object()) {
    q.Message = std::string(base::TrimSpace(body));
    return q;
  }
  if (auto it = obj.find("error"); it != obj.end() && it->is_object()) {
    // Iterating a copy means inserting into obj cannot disturb the loop; top-level keys win, so
    // {"error":{"code":"x"}} yields Code "x".
    nlohmann::json inner = *it;
    for (auto& [k, v] : inner.items()) {
      if (!obj.contains(k)) obj[k] = v;
    }
  }
  q.Code = QuotaString(obj, "code");
  q.Message = QuotaString(obj, "message");
  // A string "error" serves as the message when "message" is absent; an object "error" reads as
  // empty here.
  if (q.Message.empty()) q.Message = QuotaString(obj, "error");
  q.MessageZh = QuotaString(obj, "messageZh");
  q.ResetAt = QuotaString(obj, "resetAt");
  q.DegradeTo = QuotaString(obj, "degradeTo");
  q.Surface = QuotaString(obj, "surface");
  q.Reason = QuotaString(obj, "reason");
  q.Used = QuotaInt(obj, "used");
  q.Limit = QuotaInt(obj, "limit");
  return q;
}

std::string QuotaExceededError::Error() const {
  std::string loc = i18n::CurrentLocale();
  std::string text = Message;
  // Under a Chinese locale the Chinese text wins when present; otherwise Message is used, then
  // MessageZh, then a fixed phrase.
  if ((loc == i18n::kZhHans || loc == i18n::kZhHant) && !MessageZh.empty()) text = MessageZh;
  if (text.empty()) text = MessageZh;
  if (text.empty()) text = "quota exceeded";
  return "agentchat: quota exceeded: " + text;
}

kolu::Error MakeQuotaError(const QuotaExceededError& q) {
  // The fields ride along as the cause so that callers can recover them.
  nlohmann::json j = {{"code", q.Code},           {"message", q.Message}, {"messageZh", q.MessageZh},
                      {"used", q.Used},           {"limit", q.Limit},     {"resetAt", q.ResetAt},
                      {"degradeTo", q.DegradeTo}, {"surface", q.Surface}, {"reason", q.Reason}};
  // StatusCode is not written to the JSON; parsing it back restores 402 from the default.
  return kolu::Error(j.dump()).WrapAs(q.Error(), std::string(kQuotaExceeded));
}

std::optional<QuotaExceededError> QuotaFromError(const kolu::Error& err) {
  const kolu::Error* e = err.Find(kQuotaExceeded);
  if (!e || !e->Cause()) return std::nullopt;
  // The JSON cause goes back through ParseQuotaExceeded, so the fields MakeQuotaError stored come
  // back.
  QuotaExceededError q = ParseQuotaExceeded(e->Cause()->Message());
  return q;
}

std::string OfficialRequestID() {
  static const char* const kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
  int64_t secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string b36;
  do {
    // Each digit is prepended, so the most significant one comes first; the do-while yields "0"
    // for zero, and 36 seconds give "10".
    b36.insert(b36.begin(), kDigits[secs % 36]);
    secs /= 36;
  } while (secs > 0);
  unsigned char bytes[4] = {1, 2, 3, 4};
  // If libsodium fails to initialise, the bytes keep their initial values.
  if (sodium_init() >= 0) randombytes_buf(bytes, sizeof bytes);
  char hex[9];
  std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
  return "mbr_cli_" + b36 + "_" + hex;
}

std::shared_ptr<const Transports> DefaultTransports() {
  // The set is built on first use with thread-safe static initialisation, and every later caller
  // shares it.
  static const std::shared_ptr<const Transports> kT = [] {
    auto set = std::make_shared<Transports>();
    netutil::ClientOptions o = netutil::ResilientTransportOptions();
    o.response_header_timeout = 90s;
    o.proxy = netutil::SystemProxyFunc;
    set->stream = std::make_shared<netutil::HttpClient>(std::move(o));
    set->direct = netutil::NewDirectHTTPClient(0s);
    set->windows_proxy = netutil::NewWindowsProxyHTTPClient(0s);
    return set;
  }();
  return kT;
}

Result<std::unique_ptr<netutil::HttpResponse>> DoWithDirectFallback(std::stop_token stop,
                                                                    const std::shared_ptr<netutil::HttpClient>& own,
                                                                    const Transports& transports,
                                                                    const netutil::HttpRequest& request) {
  const auto& client = own ? own : transports.stream;
  auto first = client->Do(stop, request);
  // Success, or a stop during the attempt, returns at once without any fallback.
  if (first || stop.stop_requested()) return first;
  const bool shared = !own;
  // Fallbacks apply only to the shared client. A proxy failure gets one direct retry, and if that
  // fails the original error is returned. Without a direct client, the failure goes on to the next
  // check.
  if (netutil::IsProxyError(first.error()) && shared && transports.direct) {
    auto again = transports.direct->Do(stop, request);
    if (again) return again;
    return first;
  }
  if (shared && transports.windows_proxy && netutil::IsRetryableNetError(stop, first.error())) {
    auto proxy = netutil::WindowsProxyOnlyFunc(request.url);
    // This retries only when the platform lookup yields a proxy for this URL; otherwise, or on a
    // second failure, the first error stands.
    if (proxy && *proxy) {
      auto again = transports.windows_proxy->Do(stop, request);
      if (again) return again;
    }
  }
  return first;
}

}  // namespace kolu::agentchat::providers
