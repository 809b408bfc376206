/*
 * Chooses the proxy, if any, for a request URL. ProxyFromEnvironment reads HTTP(S)_PROXY,
 * ALL_PROXY and NO_PROXY through an injectable lookup. SystemProxyFunc falls back to
 * WindowsProxyOnlyFunc, which here always answers with no proxy, when the environment picks none.
 * Windows proxy-server and bypass-list texts are interpreted separately, with ShellMatch doing the
 * wildcard matching, and IsProxyError classifies failures by marker or message text.
 */
#include "netutil/proxy.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <map>
#include <vector>

#include "base/text.h"
#include "netutil/neterr.h"
#include "netutil/url.h"

namespace kolu::netutil {
namespace {

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Empty fields are kept: "a,,b" gives "a", "", "b", and an empty input gives one empty part, so
// callers skip blanks themselves.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    parts.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

// Names are tried in order, so the upper-case variable wins over the lower-case one, and a set but
// empty variable counts as unset.
std::string FirstEnv(const EnvLookup& env, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    std::string v = env(n);
    if (!v.empty()) return v;
  }
  return {};
}

// The kind picks the scheme for a text that has none.
Result<ProxyChoice> NormalizeProxyURL(std::string_view value, std::string_view kind) {
  std::string v = Trimmed(value);
  if (v.empty()) return ProxyChoice{};
  if (v.find("://") == std::string::npos) {
    std::string k = base::ToLowerASCII(base::TrimSpace(kind));
    if (k == "socks" || k == "socks5")
      v = "socks5://" + v;
    else if (k == "socks4")
      v = "socks4://" + v;
    else
      v = "http://" + v;
  }
  auto u = ParseURL(v);
  // A parse failure is an error marked with kProxyError, while a parsed address without a host
  // just means no proxy.
  if (!u) return Fail(u.error().WrapAs("netutil: invalid proxy address " + base::Quote(v), std::string(kProxyError)));
  if (u->host.empty()) return ProxyChoice{};
  return ProxyChoice{v};
}

bool ParseCIDR(std::string_view text, unsigned char net[16], int& family, int& bits) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  std::string ip(text.substr(0, slash));
  std::string len(text.substr(slash + 1));
  // The prefix length must be one to three decimal digits, which keeps stoi in range. It is
  // checked against the family's width only after the address parses.
  if (len.empty() || len.size() > 3) return false;
  for (char c : len)
    if (c < '0' || c > '9') return false;
  bits = std::stoi(len);
  if (inet_pton(AF_INET, ip.c_str(), net) == 1)
    family = AF_INET;
  else if (inet_pton(AF_INET6, ip.c_str(), net) == 1)
    family = AF_INET6;
  else
    return false;
  return bits <= (family == AF_INET ? 32 : 128);
}

bool InCIDR(const std::string& host, std::string_view cidr) {
  unsigned char net[16], addr[16];
  int family = 0, bits = 0;
  if (!ParseCIDR(cidr, net, family, bits)) return false;
  if (inet_pton(family, host.c_str(), addr) != 1) return false;
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((net[byte] >> bit) & 1) != ((addr[byte] >> bit) & 1)) return false;
  }
  return true;
}

// NO_PROXY: comma-separated; "*" matches all; ".example.com" and
// "*.example.com" match below the domain; "example.com" matches the domain and
// below; IPs and CIDR ranges match addresses; an entry may carry a port.
bool NoProxyMatches(std::string_view no_proxy, const std::string& host, const std::string& port) {
  for (std::string_view raw : Split(no_proxy, ',')) {
    std::string entry = base::ToLowerASCII(base::TrimSpace(raw));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (InCIDR(host, entry)) return true;
      continue;
    }
    std::string ehost = entry, eport;
    std::string h, p;
    if (SplitHostPort(entry, h, p)) {
      ehost = h;
      eport = p;
    } else if (entry.starts_with('[') && entry.ends_with(']')) {
      ehost = entry.substr(1, entry.size() - 2);
    }
    // A port-qualified entry applies only to requests on that port; the caller supplies 443 or 80
    // when the URL has none.
    if (!eport.empty() && eport != port) continue;
    if (IsIPLiteral(ehost)) {
      if (CanonicalIP(ehost) == CanonicalIP(host)) return true;
      continue;
    }
    // *.example.com becomes .example.com, which matches a.example.com but not example.com itself.
    if (ehost.starts_with("*.")) ehost = ehost.substr(1);
    if (ehost.starts_with('.')) {
      if (host.ends_with(ehost)) return true;
      continue;
    }
    // The added dot keeps "example.com" from matching "badexample.com".
    if (host == ehost || host.ends_with("." + ehost)) return true;
  }
  return false;
}

}  // namespace

std::string ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

Result<ProxyChoice> ProxyFromEnvironment(const std::string& url, const EnvLookup& env) {
  auto u = ParseURL(url);
  // An unparseable URL is not an error here; like localhost, loopback addresses and schemes other
  // than http and https, it simply gets no proxy.
  if (!u) return ProxyChoice{};
  std::string host = base::ToLowerASCII(u->host);
  if (host.empty() || host == "localhost" || IsLoopbackIP(host)) return ProxyChoice{};
  std::string proxy;
  if (u->scheme == "https")
    proxy = FirstEnv(env, {"HTTPS_PROXY", "https_proxy"});
  else if (u->scheme == "http")
    proxy = FirstEnv(env, {"HTTP_PROXY", "http_proxy"});
  else
    return ProxyChoice{};
  // ALL_PROXY is read only when the scheme-specific variables are empty. A value of only
  // whitespace then means no proxy.
  if (proxy.empty()) proxy = FirstEnv(env, {"ALL_PROXY", "all_proxy"});
  if (Trimmed(proxy).empty()) return ProxyChoice{};
  std::string port = u->port.empty() ? (u->scheme == "https" ? "443" : "80") : u->port;
  if (NoProxyMatches(FirstEnv(env, {"NO_PROXY", "no_proxy"}), host, port)) return ProxyChoice{};
  auto choice = NormalizeProxyURL(proxy, "");
  if (!choice) return choice;
  if (*choice) {
    auto pu = ParseURL(**choice);
    const std::string& s = pu->scheme;
    if (s != "http" && s != "https" && s != "socks5" && s != "socks5h" && s != "socks4") {
      return Fail("netutil: invalid proxy address " + base::Quote(**choice) + ": unsupported scheme",
                  std::string(kProxyError));
    }
  }
  return choice;
}

Result<ProxyChoice> SystemProxyFunc(const std::string& url) {
  if (url.empty()) return ProxyChoice{};
  auto env = ProxyFromEnvironment(url, ProcessEnv);
  // An error or a chosen proxy from the environment is returned as is; only an empty choice
  // reaches the Windows lookup.
  if (!env || *env) return env;
  return WindowsProxyOnlyFunc(url);
}

Result<ProxyChoice> WindowsProxyOnlyFunc(const std::string&) { return ProxyChoice{}; }

Result<ProxyChoice> ParseWindowsProxyServer(std::string_view server, std::string_view scheme) {
  std::string s = Trimmed(server);
  if (s.empty()) return ProxyChoice{};
  std::string sch = base::ToLowerASCII(base::TrimSpace(scheme));
  if (sch.empty()) sch = "https";
  if (s.find('=') == std::string::npos) return NormalizeProxyURL(s, "");
  std::map<std::string, std::string> values;
  std::string first_key, first_value;
  for (std::string_view part : Split(s, ';')) {
    std::string p = Trimmed(part);
    if (p.empty()) continue;
    size_t eq = p.find('=');
    if (eq == std::string::npos) continue;
    std::string key = base::ToLowerASCII(base::TrimSpace(std::string_view(p).substr(0, eq)));
    std::string value = Trimmed(std::string_view(p).substr(eq + 1));
    if (key.empty() || value.empty()) continue;
    values.emplace(key, value);
    if (first_key.empty()) {
      first_key = key;
      first_value = value;
    }
  }
  for (const std::string& key : {sch, std::string(sch == "https" ? "http" : "https"), std::string("socks"),
                                 std::string("socks5"), std::string("socks4")}) {
    if (auto it = values.find(key); it != values.end()) return NormalizeProxyURL(it->second, key);
  }
  if (!first_key.empty()) return NormalizeProxyURL(first_value, first_key);
  return ProxyChoice{};
}

namespace {
// Drops a port when SplitHostPort yields a non-empty host, then strips brackets from both ends, so
// a bracketed IPv6 literal compares bare.
std::string BareHost(std::string_view text) {
  std::string h(text);
  std::string host, port;
  if (SplitHostPort(h, host, port) && !host.empty()) h = host;
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.erase(h.begin());
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.pop_back();
  return h;
}
}  // namespace

bool MatchesWindowsProxyBypass(std::string_view host_in, std::string_view list) {
  std::string host = base::ToLowerASCII(base::TrimSpace(host_in));
  if (host.empty()) return false;
  host = BareHost(host);
  std::string l = Trimmed(list);
  if (l.empty()) return false;
  for (std::string_view raw : Split(l, ';')) {
    std::string part = base::ToLowerASCII(base::TrimSpace(raw));
    if (part.empty()) continue;
    if (part == "<local>") {
      // <local> matches names without a dot, localhost and loopback addresses.
      if (host.find('.') == std::string::npos || host == "localhost" || IsLoopbackIP(host)) return true;
      continue;
    }
    if (size_t s = part.find("://"); s != std::string::npos) part = part.substr(s + 3);
    if (size_t s = part.find('/'); s != std::string::npos) part = part.substr(0, s);
    part = BareHost(part);
    if (part.empty()) continue;
    if (part == host) return true;
    // ShellMatch is case-sensitive, which is why both sides were lowercased above.
    if (part.find_first_of("*?") != std::string::npos && ShellMatch(part, host)) return true;
  }
  return false;
}

// Matches p against all of t: * takes any run, ? one character, and [...] one character from a set
// with ranges and ^ or ! negation. On a mismatch it backtracks to the last * and lets it absorb
// one more character. For "a*c" against "abbc", the * grows over "b", then "bb", before c matches.
bool ShellMatch(std::string_view p, std::string_view t) {
  size_t pi = 0, ti = 0, star_p = std::string_view::npos, star_t = 0;
  auto class_match = [&](size_t& i, char c, bool& ok) {
    // p[i] == '['; on return i is past the class.
    size_t j = i + 1;
    bool negate = j < p.size() && (p[j] == '^' || p[j] == '!');
    if (negate) ++j;
    bool matched = false;
    bool first = true;
    // The first member may be ']' itself, so "[]a]" is the set of ']' and 'a'.
    while (j < p.size() && (p[j] != ']' || first)) {
      first = false;
      char lo = p[j];
      char hi = lo;
      // A '-' forms a range unless the closing ']' follows it; in that case it is a literal
      // member.
      if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
        hi = p[j + 2];
        j += 2;
      }
      if (lo <= c && c <= hi) matched = true;
      ++j;
    }
    if (j >= p.size()) return false;  // unterminated class
    i = j + 1;
    ok = matched != negate;
    return true;
  };
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star_p = pi++;
      star_t = ti;
      continue;
    }
    if (pi < p.size()) {
      if (p[pi] == '?') {
        ++pi;
        ++ti;
        continue;
      }
      if (p[pi] == '[') {
        size_t i = pi;
        bool ok = false;
        // An unterminated class fails the whole match even when an earlier * could have absorbed
        // more.
        if (!class_match(i, t[ti], ok)) return false;
        if (ok) {
          pi = i;
          ++ti;
          continue;
        }
      } else if (p[pi] == t[ti]) {
        ++pi;
        ++ti;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    pi = star_p + 1;
    ti = ++star_t;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // Once the text is used up, only trailing stars may remain in the pattern.
  return pi == p.size();
}

namespace {
bool TextIsProxyError(std::string_view msg) {
  std::string m = base::ToLowerASCII(msg);
  if (m.find("proxyconnect") != std::string::npos || m.find("socks") != std::string::npos ||
      m.find("bad proxy") != std::string::npos) {
    return true;
  }
  // A bare "proxy" counts only together with a connect, refusal, lookup or timeout word, while
  // "proxyconnect", "socks" and "bad proxy" count on their own.
  if (m.find("proxy") == std::string::npos) return false;
  for (const char* w : {"connect", "refused", "no such host", "timeout"}) {
    if (m.find(w) != std::string::npos) return true;
  }
  return false;
}
}  // namespace

bool IsProxyError(const Error* err) {
  if (!err) return false;
  if (err->Is(kProxyError)) return true;
  for (const Error* e = err; e; e = e->Cause()) {
    if (TextIsProxyError(e->Message())) return true;
  }
  return false;
}

}  // namespace kolu::netutil
