/*
 * Splits absolute URLs and handles host and IP text for the network helpers. ParseURL peels the
 * text from the outside in (scheme, then fragment, then query, then the authority after "//") and
 * keeps what is left as the path, using SplitHostPort on the authority. CanonicalIP underlies
 * IsIPLiteral and IsLoopbackIP, so all three agree on what counts as an address.
 */
#include "netutil/url.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>

#include "base/text.h"

namespace kolu::netutil {

Result<URL> ParseURL(std::string_view text) {
  URL u;
  // Any byte below 0x20, DEL or a blank fails the whole text before any splitting is done.
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') {
      return Fail("netutil: invalid character in url", std::string(base::kInvalidArgument));
    }
  }
  size_t colon = text.find(':');
  // The scheme must be non-empty and start with a letter, so "//host" and "1x:y" fail here.
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) {
    return Fail("netutil: missing protocol scheme", std::string(base::kInvalidArgument));
  }
  for (size_t i = 0; i < colon; ++i) {
    char c = text[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return Fail("netutil: missing protocol scheme", std::string(base::kInvalidArgument));
    }
  }
  u.scheme = base::ToLowerASCII(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    u.has_query = true;
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.user = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    u.hostport = std::string(authority);
    std::string host, port;
    if (SplitHostPort(authority, host, port)) {
      // An empty port, as in "host:", passes this check and is stored empty.
      for (char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
          return Fail("netutil: invalid port in url", std::string(base::kInvalidArgument));
        }
      }
      u.host = host;
      u.port = port;
    } else {
      // Without a port, a bracketed host loses its brackets ("[::1]" gives "::1"), and an
      // unbracketed host holding a colon, such as a bare IPv6 address, is refused.
      std::string_view h = authority;
      if (h.starts_with('[') && h.ends_with(']'))
        h = h.substr(1, h.size() - 2);
      else if (h.find(':') != std::string_view::npos) {
        return Fail("netutil: invalid host in url", std::string(base::kInvalidArgument));
      }
      u.host = std::string(h);
    }
  }
  u.path = std::string(rest);
  return u;
}

bool SplitHostPort(std::string_view text, std::string& host, std::string& port) {
  if (text.starts_with('[')) {
    size_t end = text.find(']');
    // "[::1]" with no ":" after the bracket returns false, and the caller strips the brackets
    // itself.
    if (end == std::string_view::npos || end + 1 >= text.size() || text[end + 1] != ':') return false;
    host = std::string(text.substr(1, end - 1));
    port = std::string(text.substr(end + 2));
    return true;
  }
  size_t colon = text.rfind(':');
  // Two or more colons without brackets, as in a bare IPv6 address, are not a host:port pair.
  if (colon == std::string_view::npos || text.find(':') != colon) return false;
  host = std::string(text.substr(0, colon));
  port = std::string(text.substr(colon + 1));
  return true;
}

bool IsIPLiteral(std::string_view host) { return !CanonicalIP(host).empty(); }

std::string CanonicalIP(std::string_view host) {
  std::string h(host);
  char out[INET6_ADDRSTRLEN] = {};
  unsigned char buf[16];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1) {
    inet_ntop(AF_INET, buf, out, sizeof out);
    return out;
  }
  if (inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    // An IPv4-mapped address prints as plain IPv4, like the standard form.
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, kMapped, 12) == 0) {
      inet_ntop(AF_INET, buf + 12, out, sizeof out);
    } else {
      inet_ntop(AF_INET6, buf, out, sizeof out);
    }
    return out;
  }
  return {};
}

bool IsLoopbackIP(std::string_view host) {
  std::string ip = CanonicalIP(host);
  if (ip.empty()) return false;
  unsigned char v4[4];
  if (inet_pton(AF_INET, ip.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  static const unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return inet_pton(AF_INET6, ip.c_str(), v6) == 1 && std::memcmp(v6, kLoop6, 16) == 0;
}

std::string QueryEscape(std::string_view s) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Unreserved bytes pass through and a blank becomes "+". Every other byte becomes "%" and two
    // upper-case hex digits, from its high and low nibble: "a b&" gives "a+b%26".
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace kolu::netutil
