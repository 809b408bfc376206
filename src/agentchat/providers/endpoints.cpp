/*
 * Maps provider names to default base URLs, decides whether a request goes to the maker's hosted
 * service, estimates model context windows, and fetches model lists. ContextWindow first consults
 * a process-wide table of service-reported windows, then the built-in table of hosted models, then
 * substring rules on the model id, falling back to 128000. The service-reported table sits behind
 * a shared mutex, and UpdateOfficialRemoteWindows replaces it whole. FetchModels builds the models
 * URL, tries each candidate endpoint in turn on one shared HTTP client whose redirects
 * CheckModelsRedirect vets, and returns the ids from the "data" array.
 */
#include "agentchat/providers/endpoints.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "agentchat/providers/transport.h"
#include "base/json_read.h"
#include "base/text.h"
#include "netutil/http.h"
#include "netutil/origins.h"
#include "netutil/url.h"

namespace kolu::agentchat::providers {
namespace {

// Every lookup key is trimmed and lowercased, so provider and model matching ignores case and
// surrounding spaces.
std::string Key(std::string_view s) { return base::ToLowerASCII(base::TrimSpace(s)); }

const std::map<std::string, int64_t, std::less<>>& BuiltinOfficialWindows() {
  static const std::map<std::string, int64_t, std::less<>> kTable = {
      {"auto", 32000},          {"brisel-lite", 32000},       {"brisel-swift", 32000},
      {"brisel-mini", 32000},   {"brisel-coder-lite", 32000}, {"brisel-pro", 128000},
      {"brisel-coder", 128000}, {"brisel-max", 128000},       {"brisel-vision", 56000},
  };
  return kTable;
}

// Readers take a shared lock; only UpdateOfficialRemoteWindows takes the exclusive lock, to swap
// in a new table.
struct RemoteWindows {
  std::shared_mutex mu;
  std::map<std::string, int64_t, std::less<>> table;
};
RemoteWindows& Remote() {
  static RemoteWindows r;
  return r;
}

bool OfficialRemoteWindow(const std::string& k, int64_t& out) {
  auto& r = Remote();
  std::shared_lock lock(r.mu);
  auto it = r.table.find(k);
  if (it == r.table.end()) return false;
  out = it->second;
  return true;
}

std::string TrimBase(std::string_view s) {
  std::string t(base::TrimSpace(s));
  while (!t.empty() && t.back() == '/') t.pop_back();
  return t;
}

}  // namespace

std::string OfficialBaseURL() { return MakerWebURL() + "/api/membership/v1"; }
std::string OfficialModelsURL() { return OfficialBaseURL() + "/models"; }

std::string DefaultProviderBaseURL(std::string_view provider) {
  std::string k = Key(provider);
  if (k == "xai" || k == "grok") return "https://api.x.ai/v1";
  if (k == "openai") return "https://api.openai.com/v1";
  if (k == "deepseek") return "https://api.deepseek.com/v1";
  if (k == "anthropic") return "https://api.anthropic.com";
  if (k == "openrouter") return "https://openrouter.ai/api/v1";
  if (k == "official" || k == "brisel") return OfficialBaseURL();
  return {};
}

bool IsOfficialProviderName(std::string_view provider) {
  std::string k = Key(provider);
  return k.empty() || k == "official" || k == "brisel";
}

bool IsOfficialEndpoint(std::string_view url, std::string_view provider, std::string_view api_key, bool quota_hook,
                        bool official) {
  // Any one signal is enough: the official flag, the quota hook, the guest token (compared
  // exactly, untrimmed), a provider alias, or a URL under OfficialBaseURL (compared
  // case-insensitively) or containing "/api/membership/".
  if (official || quota_hook) return true;
  if (api_key == kGuestToken) return true;
  std::string p = Key(provider);
  if (p == "official" || p == "brisel") return true;
  std::string u = Key(url);
  return u.starts_with(base::ToLowerASCII(OfficialBaseURL())) || u.find("/api/membership/") != std::string::npos;
}

int64_t ContextWindow(std::string_view model) {
  std::string k = Key(model);
  int64_t remote = 0;
  // The remote table never holds an empty key, because updates skip empty ids, so an empty model
  // always falls through to 32000.
  if (OfficialRemoteWindow(k, remote)) return remote;
  if (k.empty()) return 32000;
  const auto& builtin = BuiltinOfficialWindows();
  if (auto it = builtin.find(k); it != builtin.end()) return it->second;
  auto has = [&](std::initializer_list<const char*> words) {
    for (const char* w : words) {
      if (k.find(w) != std::string::npos) return true;
    }
    return false;
  };
  // Order matters because "grok-4.7" also contains "grok-4": "grok-4.7-fast" gives 500000 here,
  // "grok-4-mini" gives 256000 on the next rule, and "gpt-4.1-mini" gives 1000000.
  if (has({"grok-4.7", "grok-4.6"})) return 500000;
  if (has({"grok-4"})) return 256000;
  if (has({"gpt-4.1", "gemini"})) return 1000000;
  if (has({"gpt-5"})) return 400000;
  if (has({"kimi-k3", "deepseek-v4"})) return 256000;
  if (has({"claude", "sonnet", "opus", "haiku", "glm-5"})) return 200000;
  return 128000;
}

void UpdateOfficialRemoteWindows(const std::map<std::string, int64_t>& windows) {
  std::map<std::string, int64_t, std::less<>> next;
  const auto& builtin = BuiltinOfficialWindows();
  for (const auto& [id, window] : windows) {
    std::string k = Key(id);
    // Ids that are empty after trimming, and non-positive windows, are ignored.
    if (k.empty() || window <= 0) continue;
    // A built-in model keeps a reported window only when it is smaller, and because ContextWindow
    // reads the remote table first, that smaller value wins: brisel-pro reported at 64000 gives
    // 64000, but reported at 200000 it stays 128000. Ids that are not built in keep any positive
    // value.
    if (auto it = builtin.find(k); it != builtin.end() && window >= it->second) continue;
    next[k] = window;
  }
  auto& r = Remote();
  std::unique_lock lock(r.mu);
  // The swap replaces the whole table, so ids missing from the new map lose their earlier remote
  // window.
  r.table.swap(next);
}

std::string ModelsEndpoint(std::string_view base_url) {
  std::string t = TrimBase(base_url);
  if (t.empty()) return OfficialModelsURL();
  if (t.ends_with("/models")) return t;
  if (t.ends_with("/v1")) return t + "/models";
  return t + "/v1/models";
}

Status CheckModelsRedirect(netutil::HttpRequest& next, const std::vector<netutil::HttpRequest>& via) {
  // via holds the requests already made in the chain, so once it holds 10 the next hop is refused.
  if (via.size() >= 10) return Fail("agentchat: too many models redirects");
  auto from = netutil::ParseURL(via.back().url);
  auto to = netutil::ParseURL(next.url);
  // From an https origin, a target that is not https or does not parse is refused; from any other
  // scheme, every target is allowed.
  if (from && from->scheme == "https" && (!to || to->scheme != "https")) {
    return Fail("agentchat: refusing HTTPS to HTTP models redirect");
  }
  return {};
}

namespace {
// Built once on first use and shared by every FetchModels call; the timeouts, system proxy and
// redirect rule apply to all of them.
std::shared_ptr<netutil::HttpClient> ModelsHTTPClient() {
  static const std::shared_ptr<netutil::HttpClient> kClient = [] {
    netutil::ClientOptions o = netutil::ResilientTransportOptions();
    o.response_header_timeout = std::chrono::seconds(30);
    o.timeout = std::chrono::seconds(60);
    o.proxy = netutil::SystemProxyFunc;
    o.check_redirect = CheckModelsRedirect;
    return std::make_shared<netutil::HttpClient>(std::move(o));
  }();
  return kClient;
}
}  // namespace

Result<std::vector<std::string>> FetchModels(std::stop_token stop, std::string_view base_url,
                                             std::string_view api_key) {
  std::string u = ModelsEndpoint(base_url);
  auto candidates = netutil::CandidateEndpoints(u);
  // With no candidates from CandidateEndpoints, the models URL itself is the only attempt.
  if (candidates.empty()) candidates = {u};
  auto client = ModelsHTTPClient();
  std::unique_ptr<netutil::HttpResponse> resp;
  std::string used;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const bool last = i + 1 == candidates.size();
    netutil::HttpRequest req;
    req.url = candidates[i];
    req.headers.emplace_back("Accept", "application/json");
    // Empty provider and false flags leave only the URL and the guest token to decide whether the
    // User-Agent is added.
    if (IsOfficialEndpoint(req.url, "", api_key, false, false)) req.headers.emplace_back("User-Agent", UserAgent());
    if (!api_key.empty()) req.headers.emplace_back("Authorization", "Bearer " + std::string(api_key));
    auto got = client->Do(stop, req);
    if (!got) {
      // A retryable network error moves on to the next candidate; on the last candidate, or for
      // any other error, the error is returned.
      if (last || !netutil::IsRetryableNetError(stop, got.error())) return std::unexpected(got.error());
      continue;
    }
    int code = (*got)->Status();
    // A gateway error drains up to 4096 bytes and moves on, except on the last candidate, whose
    // response is kept and reported as an HTTP error below.
    if ((code == 502 || code == 503 || code == 504) && !last) {
      (void)(*got)->ReadAll(4096);
      continue;
    }
    // Only a 2xx response marks the origin healthy.
    if (code >= 200 && code <= 299) netutil::RecordHealthyOrigin(candidates[i]);
    resp = std::move(*got);
    break;
  }
  // resp is always set here: each pass either returns, continues (only when it is not the last
  // candidate), or breaks after storing the response.
  auto body = resp->ReadAll(1 << 20);
  resp->Close();
  if (!body) return std::unexpected(body.error());
  // The error carries the status text and the response body.
  if (resp->Status() < 200 || resp->Status() > 299) {
    return Fail("agentchat: models http " + resp->StatusText() + " " + *body);
  }
  std::vector<std::string> ids;
  if (base::JSONNestingDepth(*body, base::kMaxJSONDepth) > base::kMaxJSONDepth) {
    return Fail("agentchat: decode models: nesting deeper than " + std::to_string(base::kMaxJSONDepth) + " levels");
  }
  try {
    auto doc = nlohmann::json::parse(*body);
    if (!doc.is_object()) return Fail("agentchat: decode models: not an object");
    // A missing or null "data" gives an empty list; entries that are not objects or have an empty
    // id are skipped, and a non-string id throws into the catch below.
    if (auto it = doc.find("data"); it != doc.end() && !it->is_null()) {
      for (const auto& m : *it) {
        std::string id = m.is_object() ? m.value("id", std::string()) : std::string();
        if (!id.empty()) ids.push_back(id);
      }
    }
  } catch (const std::exception& e) {
    return Fail(std::string("agentchat: decode models: ") + e.what());
  }
  return ids;
}

}  // namespace kolu::agentchat::providers
