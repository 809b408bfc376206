#pragma once
// A small absolute-URL splitter with the lenient rules the network helpers
// need: scheme, user information, host (with port), escaped path, raw query
// and fragment, all as written.

#include <string>
#include <string_view>

#include "base/error.h"

namespace kolu::netutil {

struct URL {
  std::string scheme;    // lower-cased
  std::string user;      // user information without "@", empty when absent
  std::string hostport;  // host with its port as written, IPv6 in brackets
  std::string host;      // host without port and brackets
  std::string port;      // empty when absent
  std::string path;      // escaped path as written (may be empty)
  std::string query;     // raw query without "?"
  std::string fragment;  // without "#"
  bool has_query = false;
};

// Parses an absolute URL ("scheme://host..."). Texts without a scheme, with
// control characters or blanks, or with an unusable authority fail.
Result<URL> ParseURL(std::string_view text);

// Splits "host:port" / "[v6]:port"; false when there is no port part.
bool SplitHostPort(std::string_view text, std::string& host, std::string& port);

// IP literal checks; Canonical gives the standard text form ("::1").
bool IsIPLiteral(std::string_view host);
std::string CanonicalIP(std::string_view host);
bool IsLoopbackIP(std::string_view host);

// Escapes a text for a URL query component ("a b" -> "a+b").
std::string QueryEscape(std::string_view s);

}  // namespace kolu::netutil
