#pragma once
// Provider endpoints, context windows and model lists.

#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "netutil/http.h"

namespace kolu::agentchat::providers {

// The maker's hosted service.
std::string OfficialBaseURL();    // maker web origin + "/api/membership/v1"
std::string OfficialModelsURL();  // OfficialBaseURL() + "/models"
inline constexpr std::string_view kFlagshipModelID = "brisel-pro";
inline constexpr std::string_view kGuestToken = "wren-quail";

std::string DefaultProviderBaseURL(std::string_view provider);
bool IsOfficialProviderName(std::string_view provider);
bool IsOfficialEndpoint(std::string_view url, std::string_view provider, std::string_view api_key, bool quota_hook,
                        bool official);

int64_t ContextWindow(std::string_view model);
// Replaces the service-reported windows (a built-in window may only shrink).
void UpdateOfficialRemoteWindows(const std::map<std::string, int64_t>& windows);

std::string ModelsEndpoint(std::string_view base_url);
// The model-list client's redirect rule: at most 10 requests per chain, never
// from https down to http (credentials are dropped on a host change anyway).
Status CheckModelsRedirect(netutil::HttpRequest& next, const std::vector<netutil::HttpRequest>& via);
// The model ids a provider lists at its models endpoint.
Result<std::vector<std::string>> FetchModels(std::stop_token stop, std::string_view base_url, std::string_view api_key);

}  // namespace kolu::agentchat::providers
