/*
 * Sends a chat request to an OpenAI-style chat-completions endpoint and streams the reply back as
 * increments. OpenAIMessage and OpenAITools turn the history and tool schemas into wire JSON, and
 * BuildOpenAIBody assembles the request body with its token floor and thinking fields. Stream
 * resolves the base URL and encodes the body once. It then tries each candidate endpoint in turn,
 * within a retry budget, and hands the first 2xx body to ReadOpenAIStream.
 */
#include "agentchat/providers/openai.h"

#include <nlohmann/json.hpp>

#include "agentchat/providers/endpoints.h"
#include "agentchat/providers/redact.h"
#include "agentchat/providers/stream_read.h"
#include "agentchat/providers/transport.h"
#include "base/json_write.h"
#include "base/text.h"
#include "netutil/http.h"
#include "netutil/origins.h"

namespace kolu::agentchat::providers {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// A tool result carries only its role, call id and content; its Parts and ToolCalls are not sent.
Json OpenAIMessage(const ChatMessage& m) {
  Json j = Json::object();
  if (m.Role == "tool") {
    j["role"] = "tool";
    j["tool_call_id"] = m.ToolCallID;
    j["content"] = m.Content;
    return j;
  }
  j["role"] = m.Role;
  // Content goes out as a plain string when there are no parts, otherwise as a typed list in which
  // Content comes first as a text item.
  if (m.Parts.empty()) {
    j["content"] = m.Content;
  } else {
    Json list = Json::array();
    if (!m.Content.empty()) list.push_back({{"type", "text"}, {"text", m.Content}});
    for (const auto& p : m.Parts) {
      if (p.Type == "text") {
        list.push_back({{"type", "text"}, {"text", p.Text}});
        continue;
      }
      std::string url = p.URL;
      // A URL takes precedence over inline data. For example, Data "AAA" with an empty MIME
      // becomes "data:image/png;base64,AAA".
      if (url.empty() && !p.Data.empty()) url = "data:" + (p.MIME.empty() ? "image/png" : p.MIME) + ";base64," + p.Data;
      // A non-text part with neither URL nor Data is sent as its Text rather than dropped.
      if (url.empty()) {
        list.push_back({{"type", "text"}, {"text", p.Text}});
      } else {
        list.push_back({{"type", "image_url"}, {"image_url", {{"url", url}}}});
      }
    }
    j["content"] = std::move(list);
  }
  if (!m.ToolCalls.empty()) {
    Json calls = Json::array();
    for (const auto& c : m.ToolCalls) {
      // Arguments go out as the stored string, without being parsed.
      calls.push_back({{"id", c.ID}, {"type", "function"}, {"function", {{"name", c.Name}, {"arguments", c.Args}}}});
    }
    j["tool_calls"] = std::move(calls);
  }
  return j;
}

Json OpenAITools(const std::vector<ToolSchema>& tools) {
  Json list = Json::array();
  for (const auto& t : tools) {
    Json params;
    // An empty Parameters becomes an object schema with no properties.
    if (t.Parameters.empty()) {
      params = {{"type", "object"}, {"properties", Json::object()}};
    } else {
      try {
        params = Json::parse(t.Parameters);
      } catch (const Json::exception&) {
        params = {{"type", "object"}};
      }
    }
    list.push_back({{"type", "function"},
                    {"function", {{"name", t.Name}, {"description", t.Description}, {"parameters", params}}}});
  }
  return list;
}

// ASCII-only case-insensitive comparison.
bool EqualFold(std::string_view a, std::string_view b) { return base::ToLowerASCII(a) == base::ToLowerASCII(b); }

}  // namespace

// The model name is trimmed and lowercased, so "  O3-mini " matches the "o3" prefix. The second
// list matches anywhere in the name, which catches routed names such as "vendor/o3-mini".
bool SupportsReasoningEffort(std::string_view model) {
  std::string k = base::ToLowerASCII(base::TrimSpace(model));
  for (const char* p : {"o1", "o3", "o4", "gpt-5"}) {
    if (k.starts_with(p)) return true;
  }
  for (const char* p : {"/o1", "/o3", "/o4", "/gpt-5", "grok-3-mini", "grok-4"}) {
    if (k.find(p) != std::string::npos) return true;
  }
  return false;
}

Json BuildOpenAIBody(const ChatRequest& r, bool official_endpoint) {
  Json body = Json::object();
  body["model"] = r.Model;
  Json messages = Json::array();
  // The history as it goes out, whatever compacted or rebuilt it.
  for (const auto& m : RedactMessages(r.Messages)) messages.push_back(OpenAIMessage(m));
  body["messages"] = std::move(messages);
  body["stream"] = true;
  body["stream_options"] = {{"include_usage", true}};
  // A MaxTokens of zero or less falls back to 1024.
  int64_t max_tokens = r.MaxTokens > 0 ? r.MaxTokens : 1024;
  if (official_endpoint && EqualFold(r.Model, kFlagshipModelID)) {
    // The floor only raises the limit. MaxTokens 1000 with tools becomes 4096, while 8000 stays
    // 8000.
    int64_t floor = (!r.Tools.empty() || r.DeepThink) ? 4096 : 2048;
    max_tokens = std::max(max_tokens, floor);
  }
  body["max_tokens"] = max_tokens;
  if (!r.Tools.empty()) body["tools"] = OpenAITools(r.Tools);
  if (r.DeepThink) {
    // reasoning_effort is used only for non-Official requests whose model matches, defaulting to
    // "high"; every other DeepThink request gets enable_thinking instead.
    if (!r.Official && SupportsReasoningEffort(r.Model)) {
      body["reasoning_effort"] = r.Effort.empty() ? "high" : r.Effort;
    } else {
      body["enable_thinking"] = true;
    }
  }
  return body;
}

Status OpenAIClient::Stream(std::stop_token stop, ChatRequest request, const DeltaFn& on_delta) {
  // Trailing slashes are stripped so that appending "/chat/completions" yields exactly one slash.
  std::string base(base::TrimSpace(BaseURL));
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty())
    base = IsOfficialProviderName(ProviderName) ? OfficialBaseURL() : DefaultProviderBaseURL(ProviderName);
  if (base.empty()) return Fail("agentchat: base URL required for BYOK provider " + ProviderName);
  // Decided once, and used both for the body's token floor and for the extra headers on every
  // attempt.
  const bool official =
      IsOfficialEndpoint(base, ProviderName, APIKey, static_cast<bool>(OnQuotaHeaders), request.Official);

  std::string body;
  // The body is encoded once and reused unchanged for every candidate and retry.
  try {
    body = base::EncodeJSON(BuildOpenAIBody(request, official));
  } catch (const std::exception& e) {
    return Fail(std::string("agentchat: encode request: ") + e.what());
  }
  auto transports = Transport ? Transport : DefaultTransports();
  // MaxRetries 0 gives 3 retries (up to 4 passes), a negative value gives none, and 5 gives 5.
  const int budget = MaxRetries == 0 ? 3 : (MaxRetries < 0 ? 0 : MaxRetries);
  const auto base_delay = RetryBaseDelay.count() > 0 ? RetryBaseDelay : std::chrono::nanoseconds(500ms);
  const SleepFn sleep = Sleep ? Sleep : SleepFn(SleepWithContext);
  const std::string provider = ProviderName.empty() ? "openai" : ProviderName;

  std::string u = base + "/chat/completions";
  std::vector<std::string> candidates = netutil::CandidateEndpoints(u);
  // If no candidates are derived, the plain URL is the only one.
  if (candidates.empty()) candidates = {u};
  // Fallback bases are normalised the same way and appended after the candidates, skipping
  // duplicates.
  for (const auto& fb : FallbackBaseURLs) {
    std::string f(base::TrimSpace(fb));
    while (!f.empty() && f.back() == '/') f.pop_back();
    if (f.empty()) continue;
    f += "/chat/completions";
    if (std::find(candidates.begin(), candidates.end(), f) == candidates.end()) candidates.push_back(f);
  }

  // Each outer iteration is one pass over the candidates. A break starts the next pass with
  // attempt increased by one, and every other exit is a return.
  for (int attempt = 0;; ++attempt) {
    for (size_t i = 0; i < candidates.size(); ++i) {
      // On a failure, a non-last candidate moves on at no cost; only the last candidate spends the
      // retry budget.
      const bool last = i + 1 == candidates.size();
      netutil::HttpRequest req;
      req.method = "POST";
      req.url = candidates[i];
      req.body = body;
      req.follow_redirects = false;  // the key never follows a redirect
      // A fresh id per request, sent as X-Request-Id and, on the official endpoint, as
      // x-kolu-request-id too.
      std::string id = OfficialRequestID();
      req.headers = {{"Content-Type", "application/json"},
                     {"Accept", "text/event-stream"},
                     {"User-Agent", UserAgent()},
                     {"X-Request-Id", id}};
      if (official) {
        req.headers.emplace_back("x-brisel-client", "kolu");
        req.headers.emplace_back("x-kolu-request-id", id);
        std::string session(base::TrimSpace(request.SessionID));
        if (!session.empty()) req.headers.emplace_back("x-brisel-session", session);
        // Thinking is switched off only for the flagship model, without DeepThink, with a
        // reasoning effort of "low".
        if (EqualFold(request.Model, kFlagshipModelID) && !request.DeepThink &&
            EqualFold(base::TrimSpace(request.ReasoningEffort), "low")) {
          req.headers.emplace_back("x-brisel-think", "off");
        }
      }
      if (!APIKey.empty()) req.headers.emplace_back("Authorization", "Bearer " + APIKey);

      auto got = DoWithDirectFallback(stop, HTTP, *transports, req);
      if (!got) {
        // A retryable error moves to the next candidate, or, on the last candidate, sleeps and
        // starts a new pass while budget remains. Anything else is returned as is.
        if (netutil::IsRetryableNetError(stop, got.error())) {
          if (!last) continue;
          if (attempt < budget) {
            // A sleep cut short by the stop token ends the call with the sleep's status.
            if (auto st = sleep(stop, RetryDelay("", base_delay, attempt)); !st) return st;
            break;
          }
        }
        return std::unexpected(got.error());
      }
      auto& resp = **got;
      // Limit and quota headers are published for every response, failed ones included.
      PublishLimits({OnRateLimit, Bus}, CaptureRateLimit(resp.Headers()));
      if (OnRateLimitHeaders) OnRateLimitHeaders(provider, resp.Headers());
      if (OnQuotaHeaders) OnQuotaHeaders(resp.Headers());
      const int code = resp.Status();
      // 402 is never retried: up to 1 MiB of the body is parsed into a quota error.
      if (code == 402) {
        auto quota_body = resp.ReadAll(1 << 20);
        resp.Close();
        return std::unexpected(MakeQuotaError(ParseQuotaExceeded(quota_body.value_or(""))));
      }
      const bool gateway = code == 502 || code == 503 || code == 504;
      // A gateway error on a non-last candidate drains a little of the body and tries the next
      // candidate without spending budget.
      if (gateway && !last) {
        (void)resp.ReadAll(4096);
        resp.Close();
        continue;
      }
      // 429 from any candidate, or a gateway error from the last one, waits (honouring Retry-After
      // through RetryDelay) and starts another pass.
      if ((code == 429 || gateway) && attempt < budget) {
        auto delay = RetryDelay(resp.Header("Retry-After"), base_delay, attempt);
        (void)resp.ReadAll(4096);
        resp.Close();
        if (auto st = sleep(stop, delay); !st) return st;
        break;
      }
      if (code >= 200 && code <= 299) {
        // The candidate that answered with 2xx is recorded as a healthy origin before its body is
        // read.
        netutil::RecordHealthyOrigin(candidates[i]);
        Status st = ReadOpenAIStream(BodyReader(resp, StreamIdleTimeout), request.DeepThink, on_delta);
        resp.Close();
        // A stream that fails after stop was requested is reported as cancellation rather than as
        // its read error.
        if (!st && stop.stop_requested()) return std::unexpected(CanceledError());
        return st;
      }
      // Any other status fails at once with the status text and up to 4096 bytes of the body.
      auto text = resp.ReadAll(4096);
      resp.Close();
      return Fail("agentchat: openai http " + resp.StatusText() + " " + text.value_or(""));
    }
  }
}

}  // namespace kolu::agentchat::providers
