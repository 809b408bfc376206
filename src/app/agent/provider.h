#pragma once
// Which model provider a chat turn uses: the decision from the chosen
// provider name, the agent settings and the vault, kept apart from the
// clients it leads to so that it can be checked on its own.

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "config/settings.h"

namespace kolu::agentchat {
class ApprovalGate;
namespace acp {
class ApprovalGate;
}
}  // namespace kolu::agentchat

namespace kolu::app {

enum class ProviderKind { kNone, kACP, kOfficial, kAnthropic, kOpenAI };

struct ProviderChoice {
  ProviderKind Kind = ProviderKind::kNone;
  std::string Name;  // trimmed, lower case
  std::string BaseURL;
  std::string APIKey;
  // Why there is no provider: empty for a missing key (the caller shows the
  // missing-key notice), else a refusal to show as the turn's failure.
  std::string Refusal;
};

// (API key, base URL) stored for a provider name; both empty when none.
using VaultLookup = std::function<std::pair<std::string, std::string>(const std::string& provider)>;

// The record names tried for a provider name, in order.
std::vector<std::string> VaultRecordNames(const std::string& provider);

// pane_provider and model_id come from the chat pane (either may be blank).
ProviderChoice ChooseProvider(const std::string& pane_provider, const std::string& model_id,
                              const config::AgentSettings& agent, const VaultLookup& vault);

// An API key travels only over https, or over http to a loopback address.
Status CheckKeyTransport(const std::string& base_url);

// The workbench's approval gate as an ACP agent's permission requests ask it.
std::shared_ptr<agentchat::acp::ApprovalGate> ACPApprovalsFrom(std::shared_ptr<agentchat::ApprovalGate> gate);

}  // namespace kolu::app
