#pragma once
// Error codes the HTTP client attaches to transport failures, so callers can
// classify them (DNS, proxy, certificate, end of stream...) without parsing
// texts. The classifiers below also fall back to the texts.

#include <string_view>

#include "base/error.h"

namespace kolu::netutil {

inline constexpr std::string_view kDNSError = "netutil.dns";
inline constexpr std::string_view kProxyError = "netutil.proxy";
inline constexpr std::string_view kCertError = "netutil.cert";
inline constexpr std::string_view kEOF = "netutil.eof";
inline constexpr std::string_view kNetOpError = "netutil.netop";
inline constexpr std::string_view kNetTimeout = "netutil.timeout";

// A name-resolution failure: the code kDNSError anywhere in the chain, or a
// text naming one ("no such host", "server misbehaving",
// "temporary failure in name resolution", "dns").
bool IsDNSError(const Error* err);
inline bool IsDNSError(const Error& err) { return IsDNSError(&err); }

// A failure caused by a proxy, judged by its text ("proxyconnect", "socks",
// "bad proxy", or "proxy" with "connect"/"refused"/"no such host"/"timeout").
bool IsProxyError(const Error* err);
inline bool IsProxyError(const Error& err) { return IsProxyError(&err); }

}  // namespace kolu::netutil
