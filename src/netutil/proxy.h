#pragma once
// Proxy choice per request. On this system the proxy environment variables
// are the system proxy: HTTPS_PROXY / HTTP_PROXY (and lower-case forms),
// ALL_PROXY as the fallback, NO_PROXY for exceptions. No configuration script
// is ever downloaded or evaluated. The Windows-style server and bypass texts
// are still understood, for settings imported from elsewhere.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kolu::netutil {

// A proxy URL ("http://host:port", "socks5://host:port"), none for direct.
using ProxyChoice = std::optional<std::string>;
// The proxy hook of an HTTP client: the request's absolute URL → its proxy.
using ProxyFunc = std::function<Result<ProxyChoice>(const std::string& url)>;
// Looks up one environment variable; empty when unset.
using EnvLookup = std::function<std::string(const std::string& name)>;

// The process environment.
std::string ProcessEnv(const std::string& name);

// The proxy the environment names for url. Loopback hosts and "localhost" are
// never proxied; a NO_PROXY match gives none; an unusable proxy text fails.
Result<ProxyChoice> ProxyFromEnvironment(const std::string& url, const EnvLookup& env);

// Environment first, then the platform's own settings (none here).
Result<ProxyChoice> SystemProxyFunc(const std::string& url);
// The platform's proxy settings alone; this system has none beyond the
// environment, so it names no proxy.
Result<ProxyChoice> WindowsProxyOnlyFunc(const std::string& url);

// "host:port" (one proxy for all) or "http=h:p;https=h:p;socks=h:p" → the
// proxy for scheme (empty scheme: "https").
Result<ProxyChoice> ParseWindowsProxyServer(std::string_view server, std::string_view scheme);
// A bypass list of ";"-separated hosts, shell patterns and "<local>".
bool MatchesWindowsProxyBypass(std::string_view host, std::string_view list);

// Shell-style match: "*", "?" and bracket classes.
bool ShellMatch(std::string_view pattern, std::string_view text);

}  // namespace kolu::netutil
