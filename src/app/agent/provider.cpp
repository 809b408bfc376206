// Provider resolution: the choice of a turn's model provider and the clients
// it leads to, including external agents over ACP from the pool.

#include "app/agent/provider.h"

#include <algorithm>

#include "agentchat/acp/acp_client.h"
#include "agentchat/acp/acp_pool.h"
#include "agentchat/acp/acp_provider.h"
#include "agentchat/providers/anthropic.h"
#include "agentchat/providers/credentials.h"
#include "agentchat/providers/endpoints.h"
#include "agentchat/providers/openai.h"
#include "agentchat/tools/approval.h"
#include "app/agent/agent_area.h"
#include "app/agent/state.h"
#include "base/text.h"
#include "netutil/url.h"
#include "workspace/manager.h"

namespace kolu::app {

namespace {

// Trimmed and lower-cased, so provider names and model IDs compare regardless of case or
// surrounding space.
std::string Key(std::string_view s) { return base::ToLowerASCII(base::TrimSpace(s)); }

bool OpenAIBaseName(const std::string& name) {
  // Provider names that fall back to the OpenAI base URL setting when nothing else supplies a URL.
  static const char* const kNames[] = {"xai", "byok", "grok", "custom", "openai", "deepseek", "openrouter"};
  return std::any_of(std::begin(kNames), std::end(kNames), [&](const char* n) { return name == n; });
}

// Scheme, host and port, the port spelled out.
std::string Origin(std::string_view url) {
  auto u = netutil::ParseURL(base::TrimSpace(url));
  // An unparsable URL is compared by its trimmed, lower-cased text instead.
  if (!u) return Key(url);
  std::string port = u->port;
  // For example, https with no port becomes port 443, and any scheme other than http or https
  // keeps an empty port.
  if (port.empty()) port = u->scheme == "https" ? "443" : u->scheme == "http" ? "80" : "";
  return u->scheme + "://" + base::ToLowerASCII(u->host) + ":" + port;
}

// A key stored with the URL it was saved for goes to that host only; one stored without a
// URL goes wherever its provider points.
bool KeySavedFor(std::string_view saved_for, std::string_view url) {
  // An empty saved_for matches any URL; otherwise both must have the same scheme, host and port.
  return base::TrimSpace(saved_for).empty() || Origin(saved_for) == Origin(url);
}

bool SameRecord(const std::string& a, const std::string& b) {
  // Compares the first vault record name of each, so "xai" and "grok" count as the same record.
  return VaultRecordNames(a).front() == VaultRecordNames(b).front();
}

// ACP agents stop waiting on a silent agent after this long.
inline constexpr auto kACPIdleTimeout = std::chrono::seconds(90);
// A model reply that sends no byte for this long ends its turn (a stalled server).
inline constexpr auto kStreamIdleTimeout = std::chrono::seconds(120);

// The tab's approval gate as the ACP provider asks it.
class ACPGateAdapter : public agentchat::acp::ApprovalGate {
 public:
  explicit ACPGateAdapter(std::shared_ptr<agentchat::ApprovalGate> gate) : gate_(std::move(gate)) {}
  Result<agentchat::acp::ApprovalDecision> DecideForToolWithOrigin(std::stop_token stop, const std::string& tool_id,
                                                                   const std::string& tool_name,
                                                                   const std::string& args, const std::string& origin,
                                                                   bool explicit_prompt) override {
    // The tab's gate answers only yes or no, so every ACP request is either allowed once or
    // denied.
    bool ok = gate_->DecideForToolWithOrigin(stop, tool_id, tool_name, args, origin, explicit_prompt);
    return ok ? agentchat::acp::ApprovalDecision::kAllowOnce : agentchat::acp::ApprovalDecision::kDeny;
  }

 private:
  std::shared_ptr<agentchat::ApprovalGate> gate_;
};

}  // namespace

std::shared_ptr<agentchat::acp::ApprovalGate> ACPApprovalsFrom(std::shared_ptr<agentchat::ApprovalGate> gate) {
  return std::make_shared<ACPGateAdapter>(std::move(gate));
}

std::vector<std::string> VaultRecordNames(const std::string& provider) {
  const std::string k = Key(provider);
  // Aliases share records; the first name listed is the one SameRecord compares, and VaultKey
  // tries the names in this order.
  if (k == "xai" || k == "grok") return {"grok", "xai"};
  if (k == "byok" || k == "openai") return {"openai", "byok"};
  // An empty provider name also maps to the "official" records.
  if (k.empty() || k == "official" || k == "brisel") return {"official", "brisel"};
  return {k};
}

Status CheckKeyTransport(const std::string& base_url) {
  auto url = netutil::ParseURL(base::TrimSpace(base_url));
  if (!url) return std::unexpected(Error{"agentchat: invalid provider base URL " + base_url});
  // https is always accepted; plain http only for localhost or a loopback IP. Every other scheme,
  // or http to any other host, is refused with the scheme and host:port in the message.
  if (url->scheme == "https") return {};
  if (url->scheme == "http") {
    const std::string host = base::ToLowerASCII(url->host);
    if (host == "localhost" || netutil::IsLoopbackIP(host)) return {};
  }
  return std::unexpected(Error{"agentchat: the API key is sent only over https or to a loopback address; refusing " +
                               url->scheme + "://" + url->hostport});
}

ProviderChoice ChooseProvider(const std::string& pane_provider, const std::string& model_id,
                              const config::AgentSettings& agent, const VaultLookup& vault) {
  ProviderChoice c;
  // The pane's provider wins; the settings default applies only when the pane names none.
  c.Name = Key(pane_provider);
  if (c.Name.empty()) c.Name = Key(agent.DefaultProvider);
  // Without a vault lookup every key comes back empty, so only the official path can still produce
  // a client, with the guest token.
  auto lookup = [&](const std::string& name) { return vault ? vault(name) : std::pair<std::string, std::string>{}; };
  if (c.Name == "acp") {
    c.Kind = ProviderKind::kACP;
    // ACP takes no key or URL here, so the transport check below is never reached.
    return c;
  }
  if (c.Name.empty() || c.Name == "official" || c.Name == "brisel") {
    // Without an account service: a stored key, else the guest token.
    auto [key, base] = lookup("official");
    c.Kind = ProviderKind::kOfficial;
    // A stored key goes with its saved base URL, or with the official URL when none was saved.
    // Without a stored key the guest token is used, always against the official URL.
    if (!base::TrimSpace(key).empty()) {
      c.APIKey = key;
      c.BaseURL = base::TrimSpace(base).empty() ? agentchat::providers::OfficialBaseURL() : base;
    } else {
      c.APIKey = std::string(agentchat::providers::kGuestToken);
      c.BaseURL = agentchat::providers::OfficialBaseURL();
    }
  } else if (c.Name == "anthropic") {
    auto [key, saved_for] = lookup("anthropic");
    // Returning early without a key leaves Kind unset here and Refusal empty.
    if (base::TrimSpace(key).empty()) return c;
    std::string url(base::TrimSpace(agent.AnthropicBaseURL));
    if (url.empty()) url = agentchat::providers::DefaultProviderBaseURL("anthropic");
    // A key saved for another host is not sent to the configured URL.
    if (!KeySavedFor(saved_for, url)) return c;
    c.Kind = ProviderKind::kAnthropic;
    c.APIKey = key;
    c.BaseURL = url;
  } else {
    auto [key, saved_for] = lookup(c.Name);
    if (base::TrimSpace(key).empty()) return c;
    const std::string model = Key(model_id);
    std::string url;
    // The first custom model matching both provider and model that has a URL supplies it.
    for (const auto& cm : agent.CustomModels) {
      if (Key(cm.Provider) == c.Name && Key(cm.ModelID) == model && !base::TrimSpace(cm.BaseURL).empty()) {
        url = std::string(base::TrimSpace(cm.BaseURL));
        break;
      }
    }
    const bool model_names_url = !url.empty();
    // The settings page edits the endpoint of the default provider: its URL now, not the
    // one the key was saved with.
    if (url.empty() && SameRecord(c.Name, agent.DefaultProvider)) {
      url = std::string(base::TrimSpace(agent.OpenAIBaseURL));
      if (url.empty()) url = agentchat::providers::DefaultProviderBaseURL(c.Name);
    }
    if (url.empty()) url = std::string(base::TrimSpace(saved_for));
    if (url.empty() && OpenAIBaseName(c.Name)) url = std::string(base::TrimSpace(agent.OpenAIBaseURL));
    if (url.empty()) url = agentchat::providers::DefaultProviderBaseURL(c.Name);
    if (url.empty()) return c;
    // A URL named by a custom model skips the check that the key was saved for that host; any
    // other URL must match the host the key was saved for.
    if (!model_names_url && !KeySavedFor(saved_for, url)) return c;
    c.Kind = ProviderKind::kOpenAI;
    c.APIKey = key;
    c.BaseURL = url;
  }
  // Every kind except ACP passes this check, guest token included. On failure the key is cleared
  // and the message is kept for the caller.
  if (auto ok = CheckKeyTransport(c.BaseURL); !ok) {
    c.Kind = ProviderKind::kNone;
    c.APIKey.clear();
    c.Refusal = ok.error().Message();
  }
  return c;
}

std::pair<std::string, std::string> AgentArea::VaultKey(const std::string& provider) {
  if (!core_.vault) return {};
  // The first alias record with a non-empty key wins; its base URL is trimmed, and the key is
  // returned untrimmed.
  for (const std::string& name : VaultRecordNames(provider)) {
    auto rec = core_.vault->Get(name);
    if (!rec || base::TrimSpace(rec->api_key).empty()) continue;
    return {rec->api_key, std::string(base::TrimSpace(rec->base_url))};
  }
  return {};
}

std::shared_ptr<agentchat::providers::StreamProvider> AgentArea::ResolveAgentProvider(std::string* why) {
  return ProviderFor(GetProviderRequest(ActiveAgentTab()), why);
}

std::shared_ptr<agentchat::providers::StreamProvider> AgentArea::ProviderFor(const ProviderRequest& r,
                                                                             std::string* why) {
  // A provider set in the options replaces every choice, so no vault lookup or transport check
  // happens.
  if (core_.options.AgentProvider) return core_.options.AgentProvider;
  ProviderChoice c = ChooseProvider(r.provider, r.model, r.agent, [this](const std::string& n) { return VaultKey(n); });
  // why gets the refusal even when it is empty, so a reused string is reset.
  if (why) *why = c.Refusal;
  switch (c.Kind) {
    case ProviderKind::kNone:
      return nullptr;
    case ProviderKind::kACP:
      // A default std::stop_token can never report a stop, so acquiring the ACP lease here cannot
      // be cancelled.
      return AcpProviderFor(std::stop_token{}, r);
    case ProviderKind::kOfficial: {
      auto p = std::make_shared<agentchat::providers::OpenAIClient>();
      p->BaseURL = c.BaseURL;
      p->APIKey = c.APIKey;
      // The official kind always reports the name "brisel", whichever alias the pane used.
      p->ProviderName = "brisel";
      p->StreamIdleTimeout = kStreamIdleTimeout;
      return p;
    }
    case ProviderKind::kAnthropic: {
      auto p = std::make_shared<agentchat::providers::AnthropicClient>();
      p->BaseURL = c.BaseURL;
      p->APIKey = c.APIKey;
      p->ProviderName = "anthropic";
      p->StreamIdleTimeout = kStreamIdleTimeout;
      return p;
    }
    case ProviderKind::kOpenAI: {
      auto p = std::make_shared<agentchat::providers::OpenAIClient>();
      p->BaseURL = c.BaseURL;
      p->APIKey = c.APIKey;
      p->ProviderName = c.Name;
      p->StreamIdleTimeout = kStreamIdleTimeout;
      return p;
    }
  }
  // Reached only if Kind holds a value that the switch does not list.
  return nullptr;
}

std::shared_ptr<agentchat::providers::StreamProvider> AgentArea::AcpProviderFor(std::stop_token stop,
                                                                                const ProviderRequest& r) {
  const std::string& tab_id = r.tab;
  const std::string& model_id = r.model;
  std::vector<agentchat::acp::ACPTarget> agents = agentchat::acp::DiscoverACP();
  if (agents.empty()) return nullptr;
  // The first discovered agent is the fallback when no agent matches the model.
  const agentchat::acp::ACPTarget* chosen = &agents.front();
  const std::string model = base::ToLowerASCII(model_id);
  for (const auto& a : agents) {
    const std::string name = base::ToLowerASCII(a.Name);
    // An agent matches when its lower-cased name occurs in the model ID, or when both the model ID
    // and the agent's path contain "agy". The first match wins.
    if ((!name.empty() && model.find(name) != std::string::npos) ||
        (model.find("agy") != std::string::npos && a.Path.find("agy") != std::string::npos)) {
      chosen = &a;
      break;
    }
  }
  auto pool = AcpPoolFor();
  if (!pool) return nullptr;
  const std::string& root = r.root;
  agentchat::acp::CallContext ctx;
  ctx.stop = stop;
  // The lease is keyed by the tab and the workspace root, so each conversation gets its own agent
  // process and session.
  auto lease = pool->AcquireForConversation(ctx, tab_id, root, *chosen);
  // Without a process or a session ID there is nothing to talk to, so no provider is made.
  if (!lease || !lease->Process || lease->SessionID.empty()) return nullptr;

  auto gate = SessionApprovalGateFor(tab_id);
  // Requests waiting at the gate are filed under this tab, so DropOwner can expire them when the
  // tab's turn ends.
  gate->SetOnPending([this, tab_id](const agentchat::ApprovalRequest& r) { RecordPendingApprovalFor(tab_id, r); });
  auto p = std::make_shared<agentchat::acp::ACPProvider>();
  p->Process = lease->Process;
  p->SessionID = lease->SessionID;
  p->Cwd = root;
  p->Model = model_id;
  // "default" when dangerous tools need confirmation, otherwise "auto".
  p->PermissionMode = r.agent.ConfirmDangerousTool ? "default" : "auto";
  p->IdleTimeout = kACPIdleTimeout;
  p->Approvals = ACPApprovalsFrom(gate);
  return p;
}

}  // namespace kolu::app
