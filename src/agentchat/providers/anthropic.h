#pragma once
// The Anthropic messages client: request bodies with system blocks, folded
// tool results and rolling prompt-cache markers, and the event-stream reader.

#include <nlohmann/json_fwd.hpp>

#include "agentchat/providers/stream_read.h"
#include "agentchat/providers/wire.h"

namespace kolu::agentchat::providers {

class AnthropicClient : public StreamProvider {
 public:
  std::string BaseURL;  // empty: the public endpoint
  std::string APIKey;
  std::string ProviderName;
  std::shared_ptr<netutil::HttpClient> HTTP;
  eventbus::Bus* Bus = nullptr;
  RateLimitFn OnRateLimit;
  ProviderHeadersFn OnRateLimitHeaders;
  int MaxRetries = 0;
  std::chrono::nanoseconds RetryBaseDelay{0};
  std::chrono::nanoseconds StreamIdleTimeout{0};
  SleepFn Sleep;
  std::shared_ptr<const Transports> Transport;

  Status Stream(std::stop_token stop, ChatRequest request, const DeltaFn& on_delta) override;
};

int64_t AnthropicThinkingBudget(std::string_view effort);
nlohmann::json BuildAnthropicBody(const std::string& model, const std::vector<ChatMessage>& messages,
                                  const std::vector<ToolSchema>& tools, bool deep_think, int64_t max_tokens,
                                  std::string_view effort);
void ApplyRollingMessageCacheBreakpoints(nlohmann::json* body);
int CountCacheControls(const nlohmann::json& value);
// "data:image/jpeg;base64,AAAA" → ("image/jpeg", "AAAA"); both empty without a comma.
std::pair<std::string, std::string> SplitDataURL(std::string_view url);

// The deltas carry each tool call's input fragments as they stream.
Status ReadAnthropicStream(ReadFn read, bool deep_think, const DeltaFn& on_delta);

}  // namespace kolu::agentchat::providers
