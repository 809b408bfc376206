/*
 * Turns the text under an activated link into a target. It strips quotes, brackets and trailing
 * punctuation, and passes http and https addresses through unchanged. Any other text has a line
 * and column split off, file URLs decoded and relative paths resolved against a base folder.
 * SplitLocation tries the parenthesised form, then the "#L" form, then the colon form, which
 * always matches.
 */
#include "terminal/links.h"

#include <filesystem>

#include "base/text.h"

namespace kolu::terminal {
namespace {

using base::TrimSpace;

// Bytes of 0x80 and above pass, so UTF-8 text is accepted.
bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A ":" at index 1 after a letter that belongs to a drive ("C:", "C:\", "C:/").
bool DriveColon(std::string_view text, size_t colon) {
  if (colon != 1 || !IsLetter(text[0])) return false;
  return text.size() == 2 || text[2] == '\\' || text[2] == '/';
}

std::string_view TrimChars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// Strict percent-decoding; false on a malformed escape.
bool PercentDecode(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // An escape needs two more characters: "%4" at the end fails, while "%41" decodes to one byte.
    if (i + 2 >= s.size()) return false;
    int a = Hex(s[i + 1]), b = Hex(s[i + 2]);
    if (a < 0 || b < 0) return false;
    out.push_back(static_cast<char>(a * 16 + b));
    i += 2;
  }
  return true;
}

}  // namespace

bool AtoiPos(std::string_view text, int& value) {
  text = TrimSpace(text);
  if (text.empty()) return false;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    // The bound is checked after each digit, so long inputs stop before the accumulator can
    // overflow. Signs and "2147483648" are rejected.
    if (v >= 2147483648LL) return false;
  }
  value = static_cast<int>(v);
  return true;
}

LinkLocation SplitParen(std::string_view text) {
  LinkLocation r;
  if (text.empty() || text.back() != ')') return r;
  size_t close = text.size() - 1;
  size_t open = text.rfind('(');
  if (open == std::string_view::npos || open == 0 || open >= close) return r;
  std::string_view inner = TrimSpace(text.substr(open + 1, close - open - 1));
  size_t comma = inner.find(',');
  std::string_view first = inner.substr(0, comma);
  int line = 0, col = 0;
  if (comma != std::string_view::npos) {
    std::string_view second = inner.substr(comma + 1);
    if (second.find(',') != std::string_view::npos) return r;
    if (!AtoiPos(second, col)) return r;
  }
  if (!AtoiPos(first, line)) return r;
  r.path = std::string(TrimSpace(text.substr(0, open)));
  r.line = line;
  r.column = col;
  r.matched = true;
  return r;
}

LinkLocation SplitHash(std::string_view text) {
  LinkLocation r;
  size_t hash = text.rfind('#');
  if (hash == std::string_view::npos || hash == 0 || text.size() - hash - 1 < 2) return r;
  std::string_view rest = text.substr(hash + 1);
  if (rest.size() < 2 || (rest[0] != 'L' && rest[0] != 'l')) return r;
  rest.remove_prefix(1);
  size_t c = rest.find_first_of("Cc");
  std::string_view line_part = rest.substr(0, c);
  int line = 0, col = 0;
  if (!AtoiPos(line_part, line)) return r;
  if (c != std::string_view::npos) {
    std::string_view col_part = rest.substr(c + 1);
    if (!col_part.empty() && !AtoiPos(col_part, col)) return r;
  }
  r.path = std::string(text.substr(0, hash));
  r.line = line;
  r.column = col;
  r.matched = true;
  return r;
}

LinkLocation SplitColon(std::string_view text) {
  LinkLocation r;
  r.matched = true;
  // One trailing ":" is dropped, except from a lone ":" or a two-character text starting with a
  // letter, such as "C:".
  if (!text.empty() && text.back() == ':' && text != ":" && !(text.size() == 2 && IsLetter(text[0]))) {
    text.remove_suffix(1);
  }
  r.path = std::string(text);
  size_t last = text.rfind(':');
  if (last == std::string_view::npos || last == 0) return r;
  if (DriveColon(text, last)) return r;
  int line = 0;
  if (!AtoiPos(text.substr(last + 1), line)) return r;
  std::string_view before = text.substr(0, last);
  size_t prev = before.rfind(':');
  int first_num = 0;
  if (prev != std::string_view::npos && prev != 0 && !DriveColon(before, prev) &&
      AtoiPos(before.substr(prev + 1), first_num)) {
    r.path = std::string(before.substr(0, prev));
    r.line = first_num;
    r.column = line;
    return r;
  }
  r.path = std::string(before);
  r.line = line;
  return r;
}

LinkLocation SplitLocation(std::string_view text) {
  if (auto p = SplitParen(text); p.matched) return p;
  if (auto h = SplitHash(text); h.matched) return h;
  return SplitColon(text);
}

std::string UnescapeLinkPath(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Unlike PercentDecode this is lenient: a malformed escape is kept literally.
    if (text[i] == '%' && i + 2 < text.size() && Hex(text[i + 1]) >= 0 && Hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(Hex(text[i + 1]) * 16 + Hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string FileURLPath(std::string_view url) {
  std::string_view rest = url;
  bool parsed = false;
  std::string host, path;
  std::string lower = base::ToLowerASCII(url.substr(0, 7));
  if (lower == "file://") {
    rest = url.substr(7);
    size_t slash = rest.find('/');
    std::string_view h = rest.substr(0, slash);
    std::string_view p = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    std::string decoded_host;
    // Host and path are decoded strictly. A decoding failure, or a text without the file scheme,
    // falls back to lenient unescaping.
    parsed = PercentDecode(p, path) && PercentDecode(h, decoded_host);
    host = decoded_host;
  }
  if (!parsed) {
    std::string_view r = url;
    if (r.starts_with("file://")) r.remove_prefix(7);
    return UnescapeLinkPath(r);
  }
  std::string result = path;
  if (!host.empty()) {
    if (host.size() == 2 && host[1] == ':') {
      result = host + path;
    } else if (base::ToLowerASCII(host) != "localhost") {
      result = "//" + host + path;
    }
  }
  if (result.size() >= 3 && result[0] == '/' && IsLetter(result[1]) && result[2] == ':') result.erase(0, 1);
  return result;
}

bool LinkPathAbs(std::string_view p) {
  if (p.starts_with('/')) return true;
  // A drive letter counts only when followed by a separator, so "C:foo" is relative.
  if (p.size() >= 3 && IsLetter(p[0]) && p[1] == ':' && (p[2] == '\\' || p[2] == '/')) return true;
  return p.starts_with("\\\\");
}

std::string ResolveLinkPath(std::string_view path, std::string_view base) {
  std::string p(TrimSpace(path));
  if (p.empty() || TrimSpace(base).empty() || LinkPathAbs(p)) return p;
  // lexically_normal collapses "." and ".." in the text only, without looking at the disk. An
  // empty base leaves the path as it is.
  return (std::filesystem::path(std::string(base)) / p).lexically_normal().string();
}

TerminalLink ParseTerminalLink(std::string_view raw, std::string_view base) {
  // A control character anywhere rejects the text with an empty target.
  if (HasControl(raw)) return {};
  std::string_view t = TrimSpace(raw);
  // Quotes and angle brackets come off both ends first, then one enclosing pair of square
  // brackets, then trailing '.', ',' and ';'. For example, "a.c:3." loses only its final period.
  t = TrimChars(t, "\"'<>");
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  while (!t.empty() && (t.back() == '.' || t.back() == ',' || t.back() == ';')) t.remove_suffix(1);
  t = TrimSpace(t);
  if (t.empty()) return {};
  std::string lower = base::ToLowerASCII(t);
  // Web addresses are returned as the trimmed text, with no location split.
  if (lower.starts_with("http://") || lower.starts_with("https://")) return {std::string(t), 0, 0, true};
  if (lower.starts_with("file://")) {
    auto loc = SplitLocation(t);
    std::string p = FileURLPath(loc.path);
    // The check is repeated because decoding can produce control bytes, such as a newline from
    // "%0A".
    if (HasControl(p)) return {};
    return {ResolveLinkPath(p, base), loc.line, loc.column, false};
  }
  auto loc = SplitLocation(t);
  return {ResolveLinkPath(loc.path, base), loc.line, loc.column, false};
}

}  // namespace kolu::terminal
