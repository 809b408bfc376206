/*
 * Decides whether a URL opens in the built-in browser or is handed to the system browser, and
 * turns typed text into a navigable URL or a search-engine URL. BuildSearchURLWithAllowlist first
 * tries NormalizeNavigableURL, which uses PlausibleHost, StripPort, IsLocalHost and the HTTP
 * allowlist to pick a scheme and then rewrites the URL through NormalForm. RouteURLWithOptions
 * applies its checks in a fixed order: validity, scheme, security pages, extra rules, link mode,
 * the HTTP allowlist, then local and built-in categories. HandoffError and HandoffURL share one
 * message format, so a routing result can travel inside an Error and its URL can be read back.
 */
#include "browser/routing.h"

#include <arpa/inet.h>

#include <array>
#include <cctype>

#include "base/text.h"
#include "netutil/url.h"

namespace kolu::browser {

namespace {

// HandoffURL strips exactly this text to recover the URL, so the two functions depend on it being
// identical.
constexpr std::string_view kHandoffPrefix = "browser: open in system browser: ";

// Sign-in and payment pages of outside services.
constexpr std::array<std::string_view, 12> kSecurityHosts = {
    "accounts.google.com", "appleid.apple.com",   "login.microsoftonline.com",
    "login.live.com",      "checkout.stripe.com", "billing.stripe.com",
    "pay.google.com",      "auth0.com",           "okta.com",
    "accounts.x.ai",       "auth.openai.com",     "login.anthropic.com",
};
// PathHasMarker matches these as whole segments anywhere in the path, not only at the start.
constexpr std::array<std::string_view, 8> kSecurityPaths = {"/oauth",  "/authorize", "/login",   "/sign-in",
                                                            "/signin", "/checkout",  "/upgrade", "/subscribe"};
constexpr std::string_view kGitHub = "github.com";
// Every name under it resolves to the loopback address.
constexpr std::string_view kLoopbackDomain = "localtest.me";

// Trims, lower-cases and drops one trailing dot, so "Example.COM." becomes "example.com".
std::string NormHost(std::string_view h) {
  std::string s = base::ToLowerASCII(base::TrimSpace(h));
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Only bytes below 0x20 and DEL count; bytes of 0x80 and above pass because c is unsigned.
bool HasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

bool IsGitHubOAuth(std::string_view host, std::string_view path) {
  return HostMatch(host, kGitHub) && PathHasSegmentPrefix(path, "/login/oauth");
}

// Checks the host list, then GitHub OAuth, then path markers; reason is written only on a match,
// e.g. host "eu.okta.com" gives "security-host:okta.com".
bool MatchSecurity(std::string_view host, std::string_view path, std::string& reason) {
  for (auto entry : kSecurityHosts)
    if (HostMatch(host, entry)) {
      reason = "security-host:" + std::string(entry);
      return true;
    }
  if (IsGitHubOAuth(host, path)) {
    reason = "security-host:" + std::string(kGitHub) + "/login/oauth";
    return true;
  }
  // Local hosts skip path markers, so a dev server's /login stays in the built-in browser.
  if (!IsLocalHost(host))
    for (auto m : kSecurityPaths)
      if (PathHasMarker(path, m)) {
        reason = "security-path:" + std::string(m);
        return true;
      }
  return false;
}

// Each rule is trimmed and lower-cased on every call, blank rules are skipped, the first match
// wins, and matched may be null.
bool MatchRules(std::string_view host, std::string_view path, const std::vector<std::string>& rules,
                std::string* matched) {
  for (const auto& r : rules) {
    std::string rule = base::ToLowerASCII(base::TrimSpace(r));
    if (rule.empty()) continue;
    if (RuleMatches(host, path, rule)) {
      if (matched) *matched = rule;
      return true;
    }
  }
  return false;
}

// A local host passes whatever the rules say; with an empty rule list, only local hosts pass.
bool MatchHTTPAllowlist(std::string_view host, std::string_view path, const std::vector<std::string>& rules) {
  return IsLocalHost(host) || MatchRules(host, path, rules, nullptr);
}

// These are substring heuristics: "/docsearch" matches through the "/docs" prefix, and
// "/api/docs/v1" matches through "/docs/".
bool IsDocumentation(std::string_view host, std::string_view path) {
  return host.starts_with("docs.") || host.starts_with("developer.") ||
         host.find("readthedocs") != std::string_view::npos || path.starts_with("/docs") ||
         path.find("/docs/") != std::string_view::npos;
}

bool IsDashboard(std::string_view host, std::string_view path) {
  return host.starts_with("dashboard.") || host.starts_with("console.") ||
         host.find("dashboard") != std::string_view::npos || path.find("/dashboard") != std::string_view::npos ||
         path.find("/billing") != std::string_view::npos;
}

// A bracketed host returns its inside without brackets ("[::1]:8080" gives "::1"); otherwise the
// text is cut at the last colon ("example.com:443" gives "example.com").
std::string StripPort(std::string_view hp) {
  if (hp.starts_with('[')) {
    if (size_t e = hp.find(']'); e != std::string_view::npos) return std::string(hp.substr(1, e - 1));
  }
  if (size_t c = hp.rfind(':'); c != std::string_view::npos) return std::string(hp.substr(0, c));
  return std::string(hp);
}

// The URL written back in the form the router compares: lower-case scheme and host.
std::string NormalForm(std::string_view text) {
  auto u = netutil::ParseURL(text);
  // An empty result is what callers treat as rejection.
  if (!u) return "";
  std::string out = u->scheme + ":";
  // The authority is written back only when the input had "//" after "scheme:", so "about:blank"
  // stays "about:blank"; the port is lower-cased together with the host.
  if (text.substr(u->scheme.size() + 1).starts_with("//")) {
    out += "//";
    if (!u->user.empty()) out += u->user + "@";
    out += base::ToLowerASCII(u->hostport);
  }
  out += u->path;
  // has_query keeps a bare "?", and a '#' anywhere in the input keeps a fragment marker even when
  // the fragment is empty.
  if (u->has_query) out += "?" + u->query;
  if (text.find('#') != std::string_view::npos) out += "#" + u->fragment;
  return out;
}

}  // namespace

// Produces messages such as "browser: open in system browser: <url> (<reason>)".
Error HandoffError(const std::string& url, const RouteDecision& d) {
  return Error(std::string(kHandoffPrefix) + url + " (" + d.Reason + ")", kHandoff);
}
bool IsHandoff(const Error& err) { return err.Is(kHandoff); }
std::string HandoffURL(const Error& err) {
  const Error* e = err.Find(kHandoff);
  if (e == nullptr) return "";
  std::string_view m = e->Message();
  if (!m.starts_with(kHandoffPrefix)) return "";
  m.remove_prefix(kHandoffPrefix.size());
  // Cuts at the last " (", which is where the reason suffix starts.
  if (size_t p = m.rfind(" ("); p != std::string_view::npos) m = m.substr(0, p);
  return std::string(m);
}

// A subdomain match needs a dot boundary: "a.okta.com" matches "okta.com" but "evilokta.com" does
// not. An empty pattern never matches.
bool HostMatch(std::string_view host, std::string_view pattern) {
  std::string h = NormHost(host), p = NormHost(pattern);
  if (p.empty()) return false;
  return h == p || (h.size() > p.size() && h.ends_with("." + p));
}

// "/login/oauth" matches "/login/oauth" and "/login/oauth/authorize" but not "/login/oauthx". The
// comparison is case-sensitive, so callers lower-case the path. An empty prefix matches every
// path.
bool PathHasSegmentPrefix(std::string_view path, std::string_view prefix) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  if (prefix.empty()) return true;
  return path == prefix || (path.starts_with(prefix) && path.size() > prefix.size() && path[prefix.size()] == '/');
}

// If the marker is not a leading segment, it may still appear as an inner "/m/" or a trailing
// "/m": "/en/checkout/cart" and "/app/login" match, "/loginhelp" does not.
bool PathHasMarker(std::string_view path, std::string_view marker) {
  if (PathHasSegmentPrefix(path, marker)) return true;
  while (!marker.empty() && marker.front() == '/') marker.remove_prefix(1);
  while (!marker.empty() && marker.back() == '/') marker.remove_suffix(1);
  if (marker.empty()) return false;
  const std::string inner = "/" + std::string(marker) + "/", tail = "/" + std::string(marker);
  return path.find(inner) != std::string_view::npos || path.ends_with(tail);
}

// Accepts three rule forms: "*.host", "host/path", or a full URL. The first two also match the
// bare host and any subdomain.
bool RuleMatches(std::string_view host, std::string_view path, std::string_view raw_rule) {
  const std::string h = NormHost(host);
  const std::string rule = NormHost(raw_rule);
  if (rule.find("://") == std::string::npos) {
    if (rule.starts_with("*.")) {
      std::string rest = rule.substr(2);
      return !rest.empty() && (h == rest || h.ends_with("." + rest));
    }
    if (size_t slash = rule.find('/'); slash != std::string::npos)
      return HostMatch(h, rule.substr(0, slash)) && PathHasSegmentPrefix(path, rule.substr(slash));
    return HostMatch(h, rule);
  }
  auto u = netutil::ParseURL(rule);
  if (!u || u->host.empty()) return false;
  if (!HostMatch(h, u->host)) return false;
  std::string p = base::ToLowerASCII(u->path);
  return p.empty() || p == "/" || PathHasSegmentPrefix(path, p);
}

bool IsLocalHost(std::string_view raw) {
  std::string h = NormHost(raw);
  // Brackets are removed so that "[::1]" is checked as "::1".
  if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
  if (h == "localhost" || h == "0.0.0.0" || h.ends_with(".local")) return true;
  if (netutil::IsLoopbackIP(h)) return true;
  return HostMatch(h, kLoopbackDomain);
}

// Requires a port of 1–5 digits after the last colon, so "example.com:" and "foo:bar" fail.
// Dotless names are rejected unless they are local, so "localhost:3000" passes while "intranet" is
// treated as a search.
bool PlausibleHost(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return false;
  if (t.starts_with('[')) return t.find(']') != std::string_view::npos;
  std::string_view host = t;
  if (size_t c = t.rfind(':'); c != std::string_view::npos) {
    std::string_view port = t.substr(c + 1);
    if (port.empty() || port.size() > 5) return false;
    for (char ch : port)
      if (ch < '0' || ch > '9') return false;
    host = t.substr(0, c);
  }
  std::string h = base::ToLowerASCII(host);
  if (IsLocalHost(h)) return true;
  if (h.find('.') == std::string::npos || h.front() == '.' || h.back() == '.') return false;
  for (char ch : h)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.')) return false;
  return true;
}

std::string NormalizeNavigableURL(std::string_view text, const std::vector<std::string>& allowlist) {
  // Any control character or space rejects the text, and the caller then falls back to a search.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f || c == ' ') return "";
  const std::string lower = base::ToLowerASCII(text);
  // Schemes are recognised case-insensitively, but the original text is what gets normalised.
  if (lower.starts_with("http://") || lower.starts_with("https://") || lower.starts_with("file://") ||
      lower.starts_with("about:"))
    return NormalForm(text);
  // The host and port run up to the first '/', '?' or '#', or to the end of the text.
  size_t end = text.find_first_of("/?#");
  std::string_view hostport = text.substr(0, end);
  if (!PlausibleHost(hostport)) return "";
  const std::string bare = StripPort(hostport);
  const bool local = IsLocalHost(bare);
  // The check uses path "/", so only rules covering a whole host can pick http; "host/sub" rules
  // never do.
  const bool allowed =
      !allowlist.empty() && MatchHTTPAllowlist(base::ToLowerASCII(base::TrimSpace(bare)), "/", allowlist);
  std::string url = std::string(local || allowed ? "http" : "https") + "://" + std::string(text);
  auto u = netutil::ParseURL(url);
  if (!u || u->host.empty()) return "";
  return NormalForm(url);
}

std::string NormalizeEngine(std::string_view name) {
  std::string n = base::ToLowerASCII(base::TrimSpace(name));
  if (n == "g" || n == "google") return "google";
  if (n == "sp" || n == "startpage") return "startpage";
  if (n == "ddg" || n == "duckduckgo") return "duckduckgo";
  if (n == "bing" || n == "kagi") return n;
  // Empty or unknown names fall back to baidu.
  return "baidu";
}

std::string BuildSearchURLWithAllowlist(std::string_view raw, std::string_view engine,
                                        const std::vector<std::string>& allowlist) {
  std::string_view text = base::TrimSpace(raw);
  if (text.empty()) return "";
  // Text that forms a URL is returned as-is; anything else, e.g. "weather today", is escaped into
  // a search query.
  if (std::string url = NormalizeNavigableURL(text, allowlist); !url.empty()) return url;
  const std::string q = netutil::QueryEscape(text);
  const std::string e = NormalizeEngine(engine);
  if (e == "google") return "https://www.google.com/search?q=" + q;
  if (e == "bing") return "https://www.bing.com/search?q=" + q;
  if (e == "kagi") return "https://kagi.com/search?q=" + q;
  if (e == "startpage") return "https://www.startpage.com/do/search?q=" + q;
  if (e == "duckduckgo") return "https://duckduckgo.com/?q=" + q;
  return "https://www.baidu.com/s?wd=" + q;
}

RouteDecision RouteURLWithOptions(std::string_view raw, std::string_view mode, const std::vector<std::string>& extra,
                                  std::string_view source, const std::vector<std::string>& allowlist) {
  // The third field is set true only for security pages and non-http schemes.
  auto ext = [](std::string reason, bool forced) {
    return RouteDecision{std::string(kExternalSystem), std::move(reason), forced};
  };
  auto in = [](std::string reason) { return RouteDecision{std::string(kBuiltIn), std::move(reason), false}; };
  std::string_view text = base::TrimSpace(raw);
  // Invalid input is routed externally but is not forced.
  if (text.empty() || HasControl(text)) return ext("invalid-url", false);
  auto u = netutil::ParseURL(text);
  if (!u || u->scheme.empty()) return ext("invalid-url", false);
  if ((u->scheme == "http" || u->scheme == "https") && u->host.empty()) return ext("invalid-url", false);
  if (u->scheme == "about") return in("about");
  if (u->scheme != "http" && u->scheme != "https") return ext("non-http-scheme", true);
  const std::string host = base::ToLowerASCII(u->host);
  std::string path = base::ToLowerASCII(u->path);
  // An empty path becomes "/" so that root rules and markers still see a path.
  if (path.empty()) path = "/";
  std::string reason;
  // Security checks run before extra rules and link mode, so neither can keep a sign-in page
  // inside.
  if (MatchSecurity(host, path, reason)) return ext(reason, true);
  std::string rule;
  if (MatchRules(host, path, extra, &rule)) return ext("external-rule:" + rule, false);
  // Address-bar navigation ignores the external link mode; only links from other sources obey it.
  if (source != kAddressBar && base::ToLowerASCII(mode) == "external") return ext("link-open-mode", false);
  const bool local = IsLocalHost(host);
  // Plain http to a non-local host stays inside only when allowlisted.
  if (u->scheme == "http" && !local) {
    if (MatchHTTPAllowlist(host, path, allowlist)) return in("http-allowlist");
    return ext("http-not-allowlisted", false);
  }
  if (local) return in("local-dev");
  // Documentation, dashboard and the default case all open built-in and differ only in reason.
  if (IsDocumentation(host, path)) return in("documentation");
  if (IsDashboard(host, path)) return in("dashboard");
  return in("builtin");
}

}  // namespace kolu::browser
