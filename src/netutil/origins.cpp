/*
 * Decides which origins a request may go to. A URL on one of the fixed official origins expands
 * into the same path and query on the origin last recorded as healthy, then on its own origin,
 * then on every official origin. Any other URL is passed through alone. OriginMemory keeps that
 * healthy origin for five minutes behind a shared mutex, and the free functions route through one
 * process-wide instance.
 */
#include "netutil/origins.h"

#include <mutex>
#include <optional>

#include "base/text.h"
#include "netutil/neterr.h"
#include "netutil/url.h"

namespace kolu::netutil {
namespace {

constexpr auto kHealthyFor = std::chrono::minutes(5);

struct Canonical {
  std::string origin;
  URL url;
};

std::optional<Canonical> CanonicalOrigin(std::string_view text) {
  auto u = ParseURL(base::TrimSpace(text));
  if (!u || u->scheme.empty() || u->hostport.empty()) return std::nullopt;
  return Canonical{u->scheme + "://" + base::ToLowerASCII(u->hostport), *u};
}

bool IsOfficial(const std::string& origin) {
  for (const auto& o : OfficialOrigins()) {
    if (o == origin) return true;
  }
  return false;
}

}  // namespace

const std::vector<std::string>& OfficialOrigins() {
  static const std::vector<std::string> kOrigins = {
      "https://brisel.dev",
      "https://api.brisel.dev",
      "https://brisel.app",
  };
  return kOrigins;
}

bool IsDefaultOfficialOrigin(std::string_view text) {
  auto c = CanonicalOrigin(text);
  return c && IsOfficial(c->origin);
}

OriginMemory::OriginMemory(Now now) : now_(std::move(now)) {}

std::chrono::steady_clock::time_point OriginMemory::Clock() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

void OriginMemory::RecordHealthyOrigin(std::string_view url) {
  auto c = CanonicalOrigin(url);
  // Only official origins are ever remembered, so the memory can steer requests only among them.
  // Each record restarts the five-minute window.
  if (!c || !IsOfficial(c->origin)) return;
  std::unique_lock lock(mu_);
  healthy_ = c->origin;
  valid_until_ = Clock() + kHealthyFor;
}

std::vector<std::string> OriginMemory::CandidateEndpoints(std::string_view url_in) const {
  std::string url(base::TrimSpace(url_in));
  if (url.empty()) return {};
  auto c = CanonicalOrigin(url);
  // A URL that does not parse, or that is not on an official origin, is tried as given with no
  // alternates.
  if (!c || !IsOfficial(c->origin)) return {url};
  // A fragment is dropped; only the path and query carry over to the alternate origins.
  std::string suffix = c->url.path;
  if (!c->url.query.empty()) suffix += "?" + c->url.query;
  std::vector<std::string> used, out;
  auto add = [&](std::string_view origin) {
    std::string o(base::TrimSpace(origin));
    while (!o.empty() && o.back() == '/') o.pop_back();
    o = base::ToLowerASCII(o);
    if (o.empty() || std::find(used.begin(), used.end(), o) != used.end()) return;
    used.push_back(o);
    out.push_back(o + suffix);
  };
  {
    std::shared_lock lock(mu_);
    // An expired memory is skipped but left in place. It is read under the shared lock, while
    // records take the exclusive one.
    if (!healthy_.empty() && Clock() < valid_until_) add(healthy_);
  }
  add(c->origin);
  for (const auto& o : OfficialOrigins()) add(o);
  return out;
}

OriginMemory& DefaultOriginMemory() {
  static OriginMemory memory;
  return memory;
}

void RecordHealthyOrigin(std::string_view url) { DefaultOriginMemory().RecordHealthyOrigin(url); }
std::vector<std::string> CandidateEndpoints(std::string_view url) {
  return DefaultOriginMemory().CandidateEndpoints(url);
}

bool IsRetryableNetError(std::stop_token stop, const Error* err) {
  if (!err) return false;
  // A stop or a cancellation ends retrying before any transport check, and certificate failures
  // are never retried even when their text contains a listed word.
  if (stop.stop_requested()) return false;
  if (err->Is(base::kCanceled)) return false;
  if (err->Is(kCertError)) return false;
  if (IsDNSError(err) || IsProxyError(err)) return true;
  if (err->Is(kEOF) || err->Is(kNetOpError) || err->Is(kNetTimeout)) return true;
  static const char* const kWords[] = {
      "connection reset",      "connection refused",     "broken pipe",        "wsarecv",     "wsasend", "connectex",
      "tls handshake timeout", "client connection lost", "server sent goaway", "i/o timeout", "eof"};
  // Texts of the whole chain count, as a wrapped error's text contains its cause's.
  for (const Error* e = err; e; e = e->Cause()) {
    std::string m = base::ToLowerASCII(e->Message());
    for (const char* w : kWords) {
      if (m.find(w) != std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace kolu::netutil
