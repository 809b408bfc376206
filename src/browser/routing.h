#pragma once
// Where a URL opens: inside the workbench's browser or in the system browser. Sign-in and payment
// pages always leave; local servers, documentation and dashboards stay. Also what typed text
// becomes: a URL, or a search of the chosen engine. Pure functions, safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kolu::browser {

inline constexpr std::string_view kBuiltIn = "builtIn";
inline constexpr std::string_view kExternalSystem = "externalSystem";
inline constexpr std::string_view kLinkClick = "linkClick";
inline constexpr std::string_view kAddressBar = "addressBar";

struct RouteDecision {
  std::string Destination;
  std::string Reason;
  bool ForcedBySecurityHost = false;
  bool External() const { return Destination == kExternalSystem; }
};

// The error code of a navigation handed to the system browser; HandoffURL reads its URL back.
inline constexpr std::string_view kHandoff = "browser_handoff";
Error HandoffError(const std::string& url, const RouteDecision& decision);
bool IsHandoff(const Error& err);
std::string HandoffURL(const Error& err);

RouteDecision RouteURLWithOptions(std::string_view raw, std::string_view link_open_mode,
                                  const std::vector<std::string>& extra_rules, std::string_view source,
                                  const std::vector<std::string>& http_allowlist);
std::string BuildSearchURLWithAllowlist(std::string_view text, std::string_view engine,
                                        const std::vector<std::string>& allowlist);
std::string NormalizeNavigableURL(std::string_view text, const std::vector<std::string>& allowlist);
std::string NormalizeEngine(std::string_view name);

bool HostMatch(std::string_view host, std::string_view pattern);
bool PathHasSegmentPrefix(std::string_view path, std::string_view prefix);
bool PathHasMarker(std::string_view path, std::string_view marker);
bool RuleMatches(std::string_view host, std::string_view path, std::string_view rule);
bool IsLocalHost(std::string_view host);
bool PlausibleHost(std::string_view hostport);

}  // namespace kolu::browser
