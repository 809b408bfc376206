#pragma once
// The records every model call goes through, and the StreamProvider contract:
// Stream blocks on the caller's thread until the reply ended, failed or the
// stop token fired, delivering increments to the callback in order.

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"

namespace kolu::eventbus {
class Bus;
}
namespace kolu::netutil {
class HttpClient;
}

namespace kolu::agentchat::providers {

struct PlanStep {
  std::string ID;
  std::string Title;
  std::string Status;
};

struct ContentPart {
  std::string Type;  // "text"; anything else is an image
  std::string Text;
  std::string URL;
  std::string MIME;
  std::string Data;  // standard Base64
};

struct ToolCall {
  int64_t Index = 0;
  std::string ID;
  std::string Name;
  std::string Args;
  std::string Output;
  bool External = false;
};
using ToolCallDelta = ToolCall;

struct ToolSchema {
  std::string Name;
  std::string Description;
  std::string Parameters;  // raw JSON schema text
};

struct ChatMessage {
  std::string Role;
  std::string Content;
  bool Cache = false;
  std::vector<ContentPart> Parts;
  std::vector<ToolCall> ToolCalls;
  std::string ToolCallID;
};

struct ChatRequest {
  std::string Model;
  std::vector<ChatMessage> Messages;
  std::vector<ToolSchema> Tools;
  bool DeepThink = false;
  bool Official = false;
  int64_t MaxTokens = 0;
  std::string Effort;
  std::string SessionID;
  std::string ReasoningEffort;
};

struct TokenUsage {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t CachedTokens = 0;
  int64_t CacheCreationTokens = 0;
  int64_t TotalTokens = 0;
  bool operator==(const TokenUsage&) const = default;
};

// Sum of two token counts held at the int64 limits: peers may send any number.
inline int64_t AddTokens(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return sum;
}

struct StreamDelta {
  std::string Text;
  std::string Reasoning;
  std::vector<ToolCallDelta> ToolCalls;
  std::optional<TokenUsage> Usage;
  std::vector<PlanStep> PlanSteps;
};

struct RateLimitCapture {
  std::map<std::string, std::string> Headers;
  std::string RetryAfter;
};

// The refusal of the maker's service for quota (HTTP 402).
struct QuotaExceededError {
  int64_t StatusCode = 402;
  std::string Code;
  std::string Message;
  std::string MessageZh;
  int64_t Used = 0;
  int64_t Limit = 0;
  std::string ResetAt;
  std::string DegradeTo;
  std::string Surface;
  std::string Reason;

  // "agentchat: quota exceeded: <message>", the Chinese message under the
  // Chinese locales.
  std::string Error() const;
};

// Error code of a quota refusal; QuotaFromError recovers its fields.
inline constexpr std::string_view kQuotaExceeded = "agentchat.quota_exceeded";
kolu::Error MakeQuotaError(const QuotaExceededError& q);
std::optional<QuotaExceededError> QuotaFromError(const kolu::Error& err);

using DeltaFn = std::function<void(StreamDelta)>;

class StreamProvider {
 public:
  virtual ~StreamProvider() = default;
  virtual Status Stream(std::stop_token stop, ChatRequest request, const DeltaFn& on_delta) = 0;
};

// Waits between attempts; the default waits on the stop token.
using SleepFn = std::function<Status(std::stop_token, std::chrono::nanoseconds)>;

// The three package clients a call may use (tests substitute their own).
struct Transports {
  std::shared_ptr<netutil::HttpClient> stream;         // system proxy
  std::shared_ptr<netutil::HttpClient> direct;         // never a proxy
  std::shared_ptr<netutil::HttpClient> windows_proxy;  // platform proxy only
};
std::shared_ptr<const Transports> DefaultTransports();

using RateLimitFn = std::function<void(const RateLimitCapture&)>;
using HeadersFn = std::function<void(const std::vector<std::pair<std::string, std::string>>&)>;
using ProviderHeadersFn =
    std::function<void(const std::string& provider, const std::vector<std::pair<std::string, std::string>>&)>;

}  // namespace kolu::agentchat::providers
