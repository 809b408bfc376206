/*
 * Guesses which tool a terminal runs and what state it is in, from its command line, title and
 * screen text. The kind is taken from the command line first, then from the title, then from whole
 * lines on the screen, and is "shell" when nothing matches. Command tokens are normalized (quotes,
 * path, case and extensions removed), and launchers are looked through to their arguments. The
 * status is read from the last non-blank screen lines, after escapes are removed, in a fixed
 * order: a busy line, a question, a tool prompt, a shell prompt, and at last a default chosen by
 * the kind.
 */
#include "terminal/probe.h"

#include <array>

#include "base/text.h"

namespace kolu::terminal {
namespace {

using base::ToLowerASCII;
using base::TrimSpace;

// title_hints are searched for in lowercased titles and compared with whole screen lines; commands
// are compared with normalized tokens. Rows are tried in order, and the first match wins.
struct ToolRow {
  std::string_view kind;
  std::vector<std::string_view> title_hints;
  std::vector<std::string_view> commands;
};

const std::vector<ToolRow>& Tools() {
  static const std::vector<ToolRow> kRows = {
      {"cursor-agent", {"cursor agent"}, {"cursor-agent"}},
      {"agy", {"antigravity"}, {"antigravity", "agy"}},
      {"opencode", {"opencode"}, {"opencode"}},
      {"brisel", {}, {"brisel", "ibrisel"}},
      {"claude", {"claude code"}, {"claude"}},
      {"codex", {}, {"codex"}},
      {"gemini", {"gemini cli"}, {"gemini"}},
      {"grok", {"grok cli"}, {"grok"}},
      {"aider", {}, {"aider"}},
  };
  return kRows;
}

// Programs that run another one: a first token among these is not a match, and MatchCommand looks
// at its later arguments instead.
constexpr std::array<std::string_view, 16> kLaunchers = {"node", "bun",  "deno", "env",  "python", "python3",
                                                         "ruby", "bash", "sh",   "zsh",  "pwsh",   "powershell",
                                                         "cmd",  "sudo", "nice", "nohup"};
// A shell followed by -c or /c runs a command string, which MatchCommand does not try to match.
constexpr std::array<std::string_view, 6> kShellWrappers = {"sh", "bash", "zsh", "pwsh", "powershell", "cmd"};

template <size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view v) {
  for (auto s : set) {
    if (s == v) return true;
  }
  return false;
}

std::string ReplaceBackslashes(std::string s) {
  for (auto& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

// Strips every leading and trailing quote of either kind, paired or not.
std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

// Splits on whitespace only, with no quoting; the views point into s, which must outlive them.
std::vector<std::string_view> SplitSpace(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool Contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

std::vector<std::string> LastLines(const std::vector<std::string>& lines, size_t n) {
  if (lines.size() <= n) return lines;
  return {lines.end() - static_cast<std::ptrdiff_t>(n), lines.end()};
}

constexpr std::string_view kPromptChevron = "\u276F";  // ❯

// Lines longer than 160 bytes are skipped, so a long paragraph that contains a phrase does not
// count.
bool LinesNeedYou(const std::vector<std::string>& lines) {
  static const std::array<std::string_view, 11> kPhrases = {"do you want to proceed",
                                                            "do you want to allow",
                                                            "allow this",
                                                            "press enter to continue",
                                                            "enter to confirm",
                                                            "esc to cancel",
                                                            "yes/no",
                                                            "(y/n)",
                                                            "[y/n]",
                                                            "\u276F 1.",
                                                            "1. yes"};
  for (const auto& line : lines) {
    std::string lower = ToLowerASCII(line);
    if (lower.size() > 160) continue;
    for (auto p : kPhrases) {
      if (Contains(lower, p)) return true;
    }
  }
  return false;
}

bool LinesTUIPrompt(const std::vector<std::string>& lines) {
  for (const auto& l : lines) {
    std::string_view line = l;
    if (line == kPromptChevron) return true;
    if (line.starts_with(std::string(kPromptChevron) + " ")) return true;
    if (line.starts_with("\u2502 >")) return true;
    if (line.starts_with("> ")) return true;
  }
  return false;
}

}  // namespace

// Steps the start forward past UTF-8 continuation bytes so the result never begins inside a
// character; it may be a few bytes shorter than max_bytes. Example: 10 bytes with max_bytes 4
// start at index 6, and if byte 6 is a continuation byte, at 7, giving 3 bytes.
std::string TailBytes(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  size_t i = text.size() - max_bytes;
  while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  return std::string(text.substr(i));
}

// Example: "\"C:\\Tools\\Foo.EXE\"" loses its quotes, becomes "C:/Tools/Foo.EXE", keeps "Foo.EXE"
// after the last slash, lowercases to "foo.exe" and returns "foo". Each extension is tried once,
// in list order, so "a.js.exe" becomes "a".
std::string NormalizeToken(std::string_view token) {
  std::string s = ReplaceBackslashes(std::string(TrimQuotes(token)));
  size_t slash = s.rfind('/');
  if (slash != std::string::npos) s = s.substr(slash + 1);
  s = ToLowerASCII(TrimSpace(s));
  std::string_view kept = s;
  for (std::string_view ext : {".exe", ".cmd", ".bat", ".js"}) {
    if (kept.ends_with(ext)) kept.remove_suffix(ext.size());
  }
  return std::string(kept);
}

// True for name-cli, name-tui, name-code or name-agent, or for name- followed by an optional v and
// then digits and dots only. Examples: "foo-v1.2" and "foo-2" match; "foo-", "foo-v" and
// "foo-beta" do not.
bool VersionSuffix(std::string_view token, std::string_view name) {
  if (token.size() <= name.size() + 1 || !token.starts_with(name) || token[name.size()] != '-') return false;
  std::string_view rest = token.substr(name.size() + 1);
  if (rest == "cli" || rest == "tui" || rest == "code" || rest == "agent") return true;
  if (rest.starts_with('v')) rest.remove_prefix(1);
  if (rest.empty()) return false;
  for (char c : rest) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.')) return false;
  }
  return true;
}

std::string MatchNormalized(std::string_view token) {
  // A launcher name never counts as a tool, even if it also appears among a row's commands.
  if (token.empty() || In(kLaunchers, token)) return {};
  for (const auto& row : Tools()) {
    for (auto name : row.commands) {
      if (token == name || VersionSuffix(token, name)) return std::string(row.kind);
    }
  }
  return {};
}

// If the whole token fails, each path component is tried on its own, skipping the one equal to the
// normalized token that already failed. Example: "/opt/foo/bin/run" fails as "run" and then tries
// "opt", "foo" and "bin".
std::string MatchToken(std::string_view token) {
  std::string norm = NormalizeToken(token);
  if (auto k = MatchNormalized(norm); !k.empty()) return k;
  std::string plain = ReplaceBackslashes(std::string(TrimQuotes(token)));
  if (plain.find('/') == std::string::npos) return {};
  size_t start = 0;
  while (start <= plain.size()) {
    size_t end = plain.find('/', start);
    if (end == std::string::npos) end = plain.size();
    std::string part = plain.substr(start, end - start);
    if (!part.empty()) {
      std::string pn = NormalizeToken(part);
      if (pn != norm) {
        if (auto k = MatchNormalized(pn); !k.empty()) return k;
      }
    }
    start = end + 1;
  }
  return {};
}

// The first token is tried first. Only if it is a launcher are later tokens tried, skipping those
// that start with "-". Example: "node --trace /x/tool.js" skips "--trace" and tries "tool.js",
// normalized to "tool". A first token that is neither a match nor a launcher ends the search.
std::string MatchCommand(std::string_view command_line) {
  auto tokens = SplitSpace(command_line);
  if (tokens.empty()) return {};
  if (auto k = MatchToken(tokens[0]); !k.empty()) return k;
  std::string first = NormalizeToken(tokens[0]);
  if (!In(kLaunchers, first)) return {};
  if (In(kShellWrappers, first) && tokens.size() > 1 && (tokens[1] == "-c" || tokens[1] == "/c")) return {};
  for (size_t i = 1; i < tokens.size(); ++i) {
    if (tokens[i].starts_with('-')) continue;
    if (auto k = MatchToken(tokens[i]); !k.empty()) return k;
  }
  return {};
}

// Substring hints of every row come before any word match, so a hint in a later row wins over a
// command word matched by an earlier row.
std::string MatchTitle(std::string_view title) {
  std::string lower = ToLowerASCII(TrimSpace(title));
  if (lower.empty()) return {};
  for (const auto& row : Tools()) {
    for (auto hint : row.title_hints) {
      if (Contains(lower, hint)) return std::string(row.kind);
    }
  }
  for (auto word : SplitSpace(title)) {
    if (auto k = MatchToken(word); !k.empty()) return k;
  }
  return {};
}

// Removes ECMA-48 escape sequences: string controls (ESC P, ], ^ or _) run to ESC \, and an ESC ]
// string also ends at BEL; CSI runs to its final byte in 0x40–0x7E; intermediate bytes 0x20–0x2F
// take one final byte; any other ESC drops two bytes. An unterminated string or CSI, or a lone ESC
// at the end, drops the rest of the text.
std::string StripEscapes(std::string_view s) {
  if (s.find('\x1b') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c != '\x1b') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) break;
    char n = s[i + 1];
    if (n == 'P' || n == ']' || n == '^' || n == '_') {
      size_t j = i + 2;
      for (; j < s.size(); ++j) {
        if (n == ']' && s[j] == '\x07') {
          ++j;
          break;
        }
        if (s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\') {
          j += 2;
          break;
        }
      }
      i = std::min(j, s.size());
    } else if (n == '[') {
      size_t j = i + 2;
      while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7E)) ++j;
      i = std::min(j + 1, s.size());
    } else if (n >= 0x20 && n <= 0x2F) {
      size_t j = i + 1;
      while (j < s.size() && s[j] >= 0x20 && s[j] <= 0x2F) ++j;
      if (j < s.size() && s[j] >= 0x30 && s[j] <= 0x7E) ++j;
      i = j;
    } else {
      i += 2;
    }
  }
  return out;
}

// Drops carriage returns, turns the UTF-8 no-break space into a plain space, splits on newlines,
// trims each line and keeps only non-blank lines.
std::vector<std::string> SanitizedLines(std::string_view screen) {
  std::string text = StripEscapes(screen);
  std::string clean;
  clean.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') continue;
    if (static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) == 0xA0) {
      clean.push_back(' ');
      ++i;
      continue;
    }
    clean.push_back(text[i]);
  }
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= clean.size()) {
    size_t end = clean.find('\n', start);
    if (end == std::string::npos) end = clean.size();
    auto line = TrimSpace(std::string_view(clean).substr(start, end - start));
    if (!line.empty()) lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

// Only whole-line equality counts, over the last 12 non-blank lines, so a tool name inside
// ordinary output does not match.
std::string MatchScreen(std::string_view screen) {
  for (const auto& line : LastLines(SanitizedLines(screen), 12)) {
    std::string lower = ToLowerASCII(TrimSpace(line));
    for (const auto& row : Tools()) {
      for (auto hint : row.title_hints) {
        if (lower == hint) return std::string(row.kind);
      }
      for (auto name : row.commands) {
        if (lower == name) return std::string(row.kind);
      }
    }
  }
  return {};
}

// Expects lowercased text. A bare "thinking" line counts, and so does "thinking …" when the line
// is under 40 bytes, so a longer sentence starting with the word does not.
bool LineBusy(std::string_view lower) {
  for (std::string_view p :
       {"esc to interrupt", "esc interrupt", "ctrl+c to cancel", "retrying in", "\u00B7 attempt "}) {
    if (Contains(lower, p)) return true;
  }
  std::string_view t = TrimSpace(lower);
  if (t == "thinking" || t == "thinking..." || t == "thinking\u2026") return true;
  return t.starts_with("thinking ") && t.size() < 40;
}

// Accepts a bare prompt sign, a line starting "PS " and ending in ">", or one ending in $, % or #
// after a space or tab. Example: "user@host:~ $" counts, "cost: 5$" does not.
bool ShellPrompt(std::string_view line) {
  if (line == "$" || line == "#" || line == "%" || line == ">" || line == kPromptChevron) return true;
  if (line.starts_with("PS ") && line.ends_with('>')) return true;
  if (line.size() >= 2) {
    char last = line.back();
    char before = line[line.size() - 2];
    if ((last == '$' || last == '%' || last == '#') && (before == ' ' || before == '\t')) return true;
  }
  return false;
}

// The checks run in priority order: a busy line in the last 12 means running, a question there
// means needs-you, a tool prompt in the last 8 means waiting (never for a shell), an empty screen
// or a shell prompt in the last 8 means idle, and otherwise a tool counts as running and a shell
// as idle.
std::string ClassifyStatus(std::string_view kind, std::string_view screen) {
  auto lines = SanitizedLines(screen);
  auto recent = LastLines(lines, 12);
  auto prompt = LastLines(lines, 8);
  for (const auto& l : recent) {
    if (LineBusy(ToLowerASCII(l))) return std::string(kStatusRunning);
  }
  if (LinesNeedYou(recent)) return std::string(kStatusNeedsYou);
  if (kind != "shell" && LinesTUIPrompt(prompt)) return std::string(kStatusWaiting);
  if (lines.empty()) return std::string(kStatusIdle);
  for (const auto& l : prompt) {
    if (ShellPrompt(TrimSpace(l))) return std::string(kStatusIdle);
  }
  return std::string(kind != "shell" ? kStatusRunning : kStatusIdle);
}

ProbeResult Probe(std::string_view title, std::string_view screen, std::string_view command_line) {
  ProbeResult r;
  r.kind = MatchCommand(command_line);
  if (r.kind.empty()) r.kind = MatchTitle(title);
  if (r.kind.empty()) r.kind = MatchScreen(screen);
  if (r.kind.empty()) r.kind = "shell";
  r.status = ClassifyStatus(r.kind, screen);
  // busy repeats the running status for callers that only need a yes or no.
  r.busy = r.status == kStatusRunning;
  return r;
}

}  // namespace kolu::terminal
