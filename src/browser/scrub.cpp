/*
 * Redacts credentials and sensitive parameters from URLs, and from URLs found inside free text.
 * ScrubBrowserURL parses the URL, decodes the path, query and fragment, replaces the values of
 * sensitive names and the userinfo with [REDACTED], and re-encodes the result. When parsing or
 * decoding fails it uses ScrubURLFallback, which applies the same rules to the raw text through
 * regexes. ScrubURLsInText finds http and https URLs in text and runs each one through
 * ScrubBrowserURL.
 */
#include "browser/scrub.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "base/text.h"
#include "netutil/url.h"

namespace kolu::browser {

namespace {

// A macro so the name list can be pasted into the regex literals at compile time; it matches
// SensitiveNames entry for entry.
#define KOLU_SENSITIVE                                                                                           \
  "token|access_token|id_token|refresh_token|api_key|apikey|key|secret|password|passwd|sig|signature|code|auth|" \
  "session"

const std::set<std::string>& SensitiveNames() {
  static const std::set<std::string> kNames = {"token",  "access_token", "id_token", "refresh_token", "api_key",
                                               "apikey", "key",          "secret",   "password",      "passwd",
                                               "sig",    "signature",    "code",     "auth",          "session"};
  return kNames;
}

struct Patterns {
  // Also matches at the start of the text, because the decoded fragment has no leading '#'.
  RE2 fragment_parsed{"(?i)(^|[#&])((?:" KOLU_SENSITIVE ")=)[^&]*"};
  RE2 query{"(?i)([?&](?:" KOLU_SENSITIVE ")=)[^&#]*"};
  RE2 fragment{"(?i)([#&](?:" KOLU_SENSITIVE ")=)[^&]*"};
  RE2 userinfo{"(?i)(https?://)[^/@\\s]+@"};
};
const Patterns& P() {
  static const Patterns kPatterns;
  return kPatterns;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one component; false on a broken escape.
bool Unescape(std::string_view s, bool plus_space, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Needs two characters after '%'; a trailing "%4" fails the whole decode.
      if (i + 2 >= s.size()) return false;
      int a = Hex(s[i + 1]), b = Hex(s[i + 2]);
      if (a < 0 || b < 0) return false;
      out += char(a * 16 + b);
      i += 2;
    } else if (s[i] == '+' && plus_space) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return true;
}

// Escaping of a serialiser: what may stand in the part stays, the rest is percent-encoded.
std::string Escape(std::string_view s, std::string_view keep) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || keep.find(char(c)) != std::string_view::npos) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string ScrubURLFallback(std::string_view text) {
  std::string s(text);
  RE2::GlobalReplace(&s, P().query, "\\1[REDACTED]");
  RE2::GlobalReplace(&s, P().fragment, "\\1[REDACTED]");
  RE2::GlobalReplace(&s, P().userinfo, "\\1[REDACTED]@");
  return s;
}

std::string WithoutUserInfo(std::string_view url) {
  std::string out(url);
  const size_t sep = out.find("://");
  if (sep == std::string::npos) return out;
  const size_t start = sep + 3;
  const size_t end = out.find_first_of("/?#", start);
  const size_t at = out.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
  if (at == std::string::npos || at < start) return out;
  out.erase(start, at + 1 - start);
  return out;
}

// Text between matches is copied unchanged; each match ends at whitespace, a quote or an angle
// bracket.
std::string ScrubURLsInText(std::string_view text) {
  static const RE2 kURLPattern("(?i)(https?://[^\\s\"'<>]+)");
  std::string out;
  re2::StringPiece in(text.data(), text.size()), match;
  const char* last = text.data();
  while (RE2::FindAndConsume(&in, kURLPattern, &match)) {
    out.append(last, match.data());
    out += ScrubBrowserURL(std::string_view(match.data(), match.size()));
    last = match.data() + match.size();
  }
  out.append(last, text.data() + text.size());
  return out;
}

std::string ScrubBrowserURL(std::string_view raw) {
  std::string_view text = base::TrimSpace(raw);
  if (text.empty()) return "";
  auto u = netutil::ParseURL(text);
  // Needs both a scheme and a host before taking the rebuild path; anything else goes to the regex
  // fallback.
  if (!u || u->scheme.empty() || u->host.empty()) return ScrubURLFallback(text);
  std::string path, fragment, tmp;
  if (!Unescape(u->path, false, path) || !Unescape(u->fragment, false, fragment)) return ScrubURLFallback(text);

  std::string query = u->query;
  std::map<std::string, std::vector<std::string>> pairs;
  size_t start = 0;
  // The <= bound lets the last pair after the final '&' be read; start moves past the end to stop
  // the loop.
  while (start <= u->query.size()) {
    size_t amp = u->query.find('&', start);
    std::string_view pair =
        std::string_view(u->query).substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    start = amp == std::string::npos ? u->query.size() + 1 : amp + 1;
    // Empty pairs, pairs containing ';' and pairs that fail to decode are skipped.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string name, value;
    if (!Unescape(pair.substr(0, eq), true, name)) continue;
    if (eq != std::string_view::npos && !Unescape(pair.substr(eq + 1), true, value)) continue;
    // The map groups repeated names and sorts them, so b=1&token=x&a=2 is rebuilt as
    // a=2&b=1&token=[REDACTED], and several values of a sensitive name collapse into one.
    pairs[name].push_back(value);
  }
  // When no pair was read, the raw query text is kept as it was.
  if (!pairs.empty()) {
    query.clear();
    for (auto& [name, values] : pairs) {
      if (SensitiveNames().contains(base::ToLowerASCII(name))) values = {"[REDACTED]"};
      for (const auto& v : values) {
        if (!query.empty()) query += '&';
        std::string n = Escape(name, "-_.~ "), val = Escape(v, "-_.~ ");
        std::replace(n.begin(), n.end(), ' ', '+');
        std::replace(val.begin(), val.end(), ' ', '+');
        query += n + "=" + val;
      }
    }
  }
  if (!fragment.empty()) RE2::GlobalReplace(&fragment, P().fragment_parsed, "\\1\\2[REDACTED]");

  std::string out = u->scheme + "://";
  if (!u->user.empty()) out += "[REDACTED]@";
  out += u->hostport;
  out += Escape(path, "-_.~/!$&'()*+,;=:@");
  if (u->has_query) out += "?" + query;
  if (!u->fragment.empty() || text.find('#') != std::string_view::npos)
    if (!fragment.empty()) out += "#" + Escape(fragment, "-_.~/!$&'()*+,;=:@?");
  // Escape turned the brackets of each [REDACTED] into %5B and %5D; they are restored here so the
  // marker reads literally.
  std::string marker = "%5BREDACTED%5D";
  for (size_t p; (p = out.find(marker)) != std::string::npos;) out.replace(p, marker.size(), "[REDACTED]");
  return out;
}

}  // namespace kolu::browser
