#pragma once
// The OpenAI-style chat-completions client (OpenAI, DeepSeek, xAI,
// OpenRouter, custom bases and the maker's hosted service).

#include <nlohmann/json_fwd.hpp>

#include "agentchat/providers/wire.h"

namespace kolu::agentchat::providers {

class OpenAIClient : public StreamProvider {
 public:
  std::string BaseURL;
  std::vector<std::string> FallbackBaseURLs;
  std::string APIKey;
  std::string ProviderName;
  std::shared_ptr<netutil::HttpClient> HTTP;  // null: the shared streaming client
  eventbus::Bus* Bus = nullptr;
  RateLimitFn OnRateLimit;
  ProviderHeadersFn OnRateLimitHeaders;
  HeadersFn OnQuotaHeaders;
  int MaxRetries = 0;                          // 0: 3; negative: none
  std::chrono::nanoseconds RetryBaseDelay{0};  // <= 0: 500 ms
  std::chrono::nanoseconds StreamIdleTimeout{0};
  // Waits between attempts (tests substitute a recorder).
  SleepFn Sleep;
  // The package clients (tests substitute their own).
  std::shared_ptr<const Transports> Transport;

  Status Stream(std::stop_token stop, ChatRequest request, const DeltaFn& on_delta) override;
};

bool SupportsReasoningEffort(std::string_view model);
// The request body; official: the call goes to the maker's service (flagship floor).
nlohmann::json BuildOpenAIBody(const ChatRequest& request, bool official_endpoint);

}  // namespace kolu::agentchat::providers
