/*
 * Reads an OpenSSH client configuration into a flat list of HostEntry blocks and works out which
 * settings apply to a given host name. LoadSSHConfig reads a size-bounded file and hands it to
 * ParseSSHConfig. Each Include line goes through ExpandIncludes back into LoadSSHConfig one level
 * deeper, and every level shares one IncludeState that records each file already read and how many
 * were counted. Included blocks are spliced into the list where the Include line stood, so file
 * order is kept. Resolve walks that list in order, keeping the first value found for each field,
 * and ListSavedHosts resolves each concrete alias through it.
 */
#include "remote/ssh_config.h"

#include <fmt/format.h>
#include <glob.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>

#include "base/file_read.h"
#include "base/text.h"
#include "base/unicode.h"

namespace kolu::remote {
namespace {

namespace fs = std::filesystem;

// Wraps a host containing ':' in brackets unless it already starts with '[', so "::1" becomes
// "[::1]" while "[::1]" and "srv" stay as they are.
std::string BracketHost(std::string_view host) {
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) return fmt::format("[{}]", host);
  return std::string(host);
}

// A pattern is a concrete alias when, after trimming, it is non-empty, not negated and has no '*'
// or '?': "web" counts, "db*" and "!bastion" do not.
bool ConcretePattern(std::string_view p) {
  p = base::TrimSpace(p);
  return !p.empty() && !p.starts_with('!') && p.find_first_of("*?") == std::string_view::npos;
}

// Splits on any Unicode space rune decoded from UTF-8, collapsing runs and dropping leading and
// trailing space. Quotes are not honoured, so a quoted value with a space yields two fields, and
// blank input yields an empty vector.
std::vector<std::string> SplitFields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 0;
    char32_t cp = base::DecodeUTF8(s, i, len);
    if (base::IsSpaceRune(cp)) {
      i += len;
      continue;
    }
    size_t start = i;
    while (i < s.size()) {
      cp = base::DecodeUTF8(s, i, len);
      if (base::IsSpaceRune(cp)) break;
      i += len;
    }
    out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// from_chars must consume the whole text, so "22x" and "" fail, and the value must lie in
// 1..65535; port is written only on success.
bool ParsePort(std::string_view text, int& port) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return false;
  if (v < 1 || v > 65535) return false;
  port = v;
  return true;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::vector<HostEntry>> ExpandIncludes(std::string_view value, const std::string& folder, IncludeState& state,
                                              int depth) {
  std::vector<HostEntry> out;
  for (const std::string& word : SplitFields(value)) {
    std::string path = ExpandHome(UnquoteSSH(word));
    if (!path.starts_with('/')) path = (fs::path(folder) / path).string();
    std::vector<std::string> matches;
    glob_t g{};
    int rc = ::glob(path.c_str(), 0, nullptr, &g);
    // rc 0 means there are matches; GLOB_NOMATCH is treated as no files, and any other code as an
    // error after freeing g.
    if (rc == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) matches.emplace_back(g.gl_pathv[i]);
    } else if (rc != GLOB_NOMATCH) {
      ::globfree(&g);
      return Fail(Error(fmt::format("glob error {}", rc)).Wrap("remote: Include glob"));
    }
    ::globfree(&g);
    // When the pattern matched nothing, an existing non-directory at the literal path is still
    // loaded.
    if (matches.empty() && Exists(path) && !IsDirectory(path)) matches.push_back(path);
    for (const std::string& m : matches) {
      // Directories that a pattern matched are skipped rather than read.
      if (!Exists(m) || IsDirectory(m)) continue;
      auto sub = LoadSSHConfig(m, state, depth + 1);
      if (!sub) return Fail(sub.error());
      for (auto& e : *sub) out.push_back(std::move(e));
    }
  }
  return out;
}

// Closes the open block, if any. It is marked Wildcard when it has no concrete alias ("Host a b *"
// is not, "Host *" is), then appended, and cur is emptied so the next Host starts fresh.
void FinishBlock(std::optional<HostEntry>& cur, std::vector<HostEntry>& out) {
  if (!cur) return;
  cur->Wildcard = cur->ConcreteAliases().empty();
  out.push_back(std::move(*cur));
  cur.reset();
}

}  // namespace

// A port of zero or below dials 22, and IPv6 hosts get brackets: "::1" with Port 0 gives
// "[::1]:22".
std::string SSHSpec::Address() const { return fmt::format("{}:{}", BracketHost(Host), Port <= 0 ? 22 : Port); }

// Trims user and host but, unlike Address, adds no brackets, so "::1" gives "::1:22"; an empty
// trimmed user drops the "user@" part.
std::string SSHSpec::AttemptKey() const {
  std::string_view user = base::TrimSpace(User);
  std::string_view host = base::TrimSpace(Host);
  int port = Port <= 0 ? 22 : Port;
  if (user.empty()) return fmt::format("{}:{}", host, port);
  return fmt::format("{}@{}:{}", user, host, port);
}

// On port 22 the port is left out and a path follows a colon ("ops@srv:/var/www"). On any other
// port the path follows the port directly, with a '/' inserted when it starts with neither '/' nor
// '~' ("h:2200/rel"). User and host are not trimmed.
std::string SSHSpec::String() const {
  std::string out;
  if (!User.empty()) out = User + "@";
  out += BracketHost(Host);
  if (Port <= 0 || Port == 22) {
    if (!RemotePath.empty()) out += ":" + RemotePath;
  } else {
    out += fmt::format(":{}", Port);
    if (!RemotePath.empty()) {
      if (!RemotePath.starts_with('/') && !RemotePath.starts_with('~')) out += "/";
      out += RemotePath;
    }
  }
  return out;
}

// Keeps pattern order and does not remove duplicates; each alias is returned trimmed.
std::vector<std::string> HostEntry::ConcreteAliases() const {
  std::vector<std::string> out;
  for (const auto& p : Patterns)
    if (ConcretePattern(p)) out.emplace_back(base::TrimSpace(p));
  return out;
}

Result<std::vector<HostEntry>> LoadSSHConfig(const std::string& path) {
  IncludeState state;
  return LoadSSHConfig(path, state, 0);
}

// Depth is checked first, so a chain of includes fails once it reaches depth 9. A file whose
// normalised absolute path was already loaded returns no entries, which stops cycles and double
// reads. A file is recorded as loaded before the count rises, so repeats never count, but a file
// that then fails to read still does. With the limit of 64, a top file including 64 others fails
// on the last one.
Result<std::vector<HostEntry>> LoadSSHConfig(const std::string& path, IncludeState& state, int depth) {
  if (depth > kMaxIncludeDepth) return Fail("remote: ssh config Include depth exceeded");
  std::error_code ec;
  std::string abs = fs::absolute(path, ec).lexically_normal().string();
  // If the path cannot be made absolute, the raw path serves as the key.
  if (ec) abs = path;
  if (state.loaded.contains(abs)) return std::vector<HostEntry>{};
  state.loaded.insert(abs);
  if (++state.files > kMaxIncludeFiles)
    return Fail(fmt::format("remote: ssh config Include file limit exceeded ({} files)", kMaxIncludeFiles));
  auto text = ReadBoundedSSHConfig(path);
  if (!text) return Fail(text.error().Wrap("remote: read ssh config"));
  return ParseSSHConfig(*text, path, &state, depth);
}

// Only the too-large error is reworded to name the byte limit, keeping its kind; other read errors
// pass through unchanged.
Result<std::string> ReadBoundedSSHConfig(const std::string& path) {
  auto text = base::ReadRegularFile(path, kMaxSSHConfigBytes);
  if (!text && text.error().Is(base::kTooLarge))
    return Fail(Error(fmt::format("file exceeds {} bytes", kMaxSSHConfigBytes), base::kTooLarge));
  return text;
}

// A backslash skips the next character only inside quotes, and each quote kind toggles only
// outside the other, so 'HostName "a # b"' keeps its hash; an unclosed quote keeps the rest of the
// line.
std::string_view CutSSHComment(std::string_view line) {
  bool in_single = false, in_double = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if ((in_single || in_double) && c == '\\') {
      ++i;
    } else if (c == '"' && !in_single) {
      in_double = !in_double;
    } else if (c == '\'' && !in_double) {
      in_single = !in_single;
    } else if (c == '#' && !in_single && !in_double) {
      return line.substr(0, i);
    }
  }
  return line;
}

// The keyword ends at the first '=' or space, then any mix of '=' and spaces is skipped, so "Port
// 2200", "Port=2200" and "Port = 2200" all give value "2200". The value runs to the end of the
// line as given; the caller passes a trimmed line.
bool SplitSSHKV(std::string_view line, KeyValue& out) {
  size_t i = 0;
  while (i < line.size()) {
    size_t len = 0;
    char32_t cp = base::DecodeUTF8(line, i, len);
    if (cp == '=' || base::IsSpaceRune(cp)) break;
    i += len;
  }
  std::string_view key = line.substr(0, i);
  while (i < line.size()) {
    size_t len = 0;
    char32_t cp = base::DecodeUTF8(line, i, len);
    if (cp != '=' && !base::IsSpaceRune(cp)) break;
    i += len;
  }
  std::string_view value = line.substr(i);
  if (key.empty() || value.empty()) return false;
  out.keyword = base::ToLowerASCII(key);
  out.value = std::string(value);
  return true;
}

// Settings before the first Host, and unknown keywords such as Match, are skipped. Within a block,
// HostName, User and Port take the last value and ForwardAgent the last recognised one, while
// IdentityFile and ProxyJump keep the first. An Include closes the open block, so lines after it
// up to the next Host are dropped. A malformed line or bad Port fails the whole parse with its
// 1-based line number.
Result<std::vector<HostEntry>> ParseSSHConfig(std::string_view text, const std::string& source, IncludeState* state,
                                              int depth) {
  const std::string folder = source.empty() ? std::string() : fs::path(source).parent_path().string();
  std::vector<HostEntry> out;
  std::optional<HostEntry> cur;
  int line_no = 0;
  for (std::string_view raw : base::SplitLines(text)) {
    ++line_no;
    std::string_view line = raw;
    while (line.ends_with('\r')) line.remove_suffix(1);
    line = base::TrimSpace(CutSSHComment(line));
    if (line.empty()) continue;
    KeyValue kv;
    if (!SplitSSHKV(line, kv)) return Fail(fmt::format("remote: ssh config line {}: {}", line_no, base::Quote(raw)));
    const std::string& k = kv.keyword;
    if (k == "host") {
      FinishBlock(cur, out);
      auto patterns = SplitFields(kv.value);
      if (patterns.empty()) return Fail(fmt::format("remote: Host on line {} has no patterns", line_no));
      cur = HostEntry{};
      cur->Patterns = std::move(patterns);
      cur->Source = source;
    } else if (k == "include") {
      FinishBlock(cur, out);
      // Without a source file or shared state, Include lines only close the current block.
      if (!source.empty() && state != nullptr) {
        auto sub = ExpandIncludes(kv.value, folder, *state, depth);
        if (!sub) return Fail(sub.error());
        for (auto& e : *sub) out.push_back(std::move(e));
      }
    } else if (!cur) {
      continue;
    } else if (k == "hostname") {
      cur->HostName = UnquoteSSH(kv.value);
    } else if (k == "user") {
      cur->User = UnquoteSSH(kv.value);
    } else if (k == "port") {
      int port = 0;
      // The value is unquoted and trimmed before checking, but the error quotes it as written.
      if (!ParsePort(base::TrimSpace(UnquoteSSH(kv.value)), port))
        return Fail(fmt::format("remote: invalid Port on line {}: {}", line_no, kv.value));
      cur->Port = port;
    } else if (k == "identityfile") {
      if (cur->IdentityFile.empty()) cur->IdentityFile = ExpandHome(UnquoteSSH(kv.value));
    } else if (k == "proxyjump") {
      // The first ProxyJump wins even when it is "none" in any case. That value is stored as empty
      // with ProxyJumpSet true, so Resolve stops looking at later blocks.
      if (!cur->ProxyJumpSet) {
        cur->ProxyJumpSet = true;
        std::string v = UnquoteSSH(kv.value);
        cur->ProxyJump = base::ToLowerASCII(v) == "none" ? std::string() : v;
      }
    } else if (k == "forwardagent") {
      // Unrecognised values such as "maybe" leave the field and its Set flag untouched.
      auto [v, ok] = ParseYesNo(kv.value);
      if (ok) {
        cur->ForwardAgent = v;
        cur->ForwardAgentSet = true;
      }
    }
  }
  FinishBlock(cur, out);
  return out;
}

// Removes one pair of matching outer quotes after trimming; inner quotes and backslashes stay, and
// a lone quote character is returned as is.
std::string UnquoteSSH(std::string_view value) {
  value = base::TrimSpace(value);
  if (value.size() >= 2 &&
      ((value.front() == '"' && value.back() == '"') || (value.front() == '\'' && value.back() == '\'')))
    value = value.substr(1, value.size() - 2);
  return std::string(value);
}

// Matching is case-insensitive after unquoting; the second member says whether the word was one of
// the six known ones.
std::pair<bool, bool> ParseYesNo(std::string_view value) {
  std::string v = base::ToLowerASCII(base::TrimSpace(UnquoteSSH(value)));
  if (v == "yes" || v == "on" || v == "true") return {true, true};
  if (v == "no" || v == "off" || v == "false") return {false, true};
  return {false, false};
}

// HOME first, as every other part of the program finds the user's files (a session or a test
// that points HOME elsewhere keeps its SSH files there too), then the account's own folder.
std::string UserHome() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0')
    return pw->pw_dir;
  // USERPROFILE is the last fallback; with none set the result is empty.
  if (const char* h = std::getenv("USERPROFILE"); h != nullptr && *h != '\0') return h;
  return {};
}

// The passwd entry for the real user id comes first, then USER, then LOGNAME; the result is empty
// if all are missing.
std::string LocalUserName() {
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_name != nullptr && *pw->pw_name != '\0')
    return pw->pw_name;
  if (const char* u = std::getenv("USER"); u != nullptr && *u != '\0') return u;
  if (const char* u = std::getenv("LOGNAME"); u != nullptr && *u != '\0') return u;
  return {};
}

// With no home, the path is returned unchanged. "~" and "~/" or "~\" prefixes are replaced by the
// home folder, but "~user" forms are not. Every %USERPROFILE% is replaced, and the search goes on
// past the inserted home: with home "/h", "%USERPROFILE%/k" becomes "/h/k".
std::string ExpandHome(std::string_view path) {
  if (path.empty()) return {};
  const std::string home = UserHome();
  if (home.empty()) return std::string(path);
  if (path == "~") return home;
  if (path.starts_with("~/") || path.starts_with("~\\")) return (fs::path(home) / path.substr(2)).string();
  std::string out(path);
  constexpr std::string_view kProfile = "%USERPROFILE%";
  for (size_t at = out.find(kProfile); at != std::string::npos; at = out.find(kProfile, at + home.size()))
    out.replace(at, kProfile.size(), home);
  return out;
}

bool HasControlByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 32 || b == 127;
  });
}

namespace {
// '*' tries every suffix of the name, including the empty one, so a trailing '*' matches anything;
// '?' consumes exactly one byte. With "h?" and "h12", h and 1 match, then the pattern runs out
// with "2" left, so the result is false.
bool WildMatchFold(std::string_view p, std::string_view n) {
  while (!p.empty()) {
    if (p.front() == '*') {
      p.remove_prefix(1);
      if (p.empty()) return true;
      for (size_t i = 0; i <= n.size(); ++i)
        if (WildMatchFold(p, n.substr(i))) return true;
      return false;
    }
    if (n.empty()) return false;
    if (p.front() != '?' && p.front() != n.front()) return false;
    p.remove_prefix(1);
    n.remove_prefix(1);
  }
  return n.empty();
}
}  // namespace

// Both sides are ASCII lower-cased first, so "WEB" matches "web".
bool WildMatch(std::string_view pattern, std::string_view name) {
  return WildMatchFold(base::ToLowerASCII(pattern), base::ToLowerASCII(name));
}

// A name with a control byte never matches. A negated pattern that matches returns false at once
// wherever it stands in the list, so "Host * !bastion" rejects "bastion". A bare "!", empty
// patterns and patterns with control bytes are ignored.
bool MatchesHostPattern(const std::vector<std::string>& patterns, std::string_view name) {
  if (HasControlByte(name)) return false;
  bool matched = false;
  for (const auto& raw : patterns) {
    std::string_view p = base::TrimSpace(raw);
    if (p.empty() || HasControlByte(p)) continue;
    if (p.starts_with('!')) {
      if (p.size() == 1) continue;
      if (WildMatch(p.substr(1), name)) return false;
      continue;
    }
    if (WildMatch(p, name)) matched = true;
  }
  return matched;
}

// Entries are taken in file order, and each field keeps the first non-empty value, or the first
// non-zero port. ProxyJump and ForwardAgent use their Set flags, so an explicit "none" or "no" in
// an earlier block shuts out later ones. With no match, or no HostName, the host is the trimmed
// name and the port defaults to 22; the bool tells whether any entry matched.
std::pair<SSHSpec, bool> Resolve(const std::vector<HostEntry>& entries, std::string_view name_in) {
  std::string_view name = base::TrimSpace(name_in);
  if (name.empty()) return {SSHSpec{}, false};
  std::string host_name, user, identity, proxy;
  int port = 0;
  bool proxy_found = false, agent_found = false, agent = false, any = false;
  for (const auto& e : entries) {
    if (!MatchesHostPattern(e.Patterns, name)) continue;
    any = true;
    if (host_name.empty()) host_name = e.HostName;
    if (user.empty()) user = e.User;
    if (identity.empty()) identity = e.IdentityFile;
    if (port == 0) port = e.Port;
    if (!proxy_found && e.ProxyJumpSet) {
      proxy_found = true;
      proxy = e.ProxyJump;
    }
    if (!agent_found && e.ForwardAgentSet) {
      agent_found = true;
      agent = e.ForwardAgent;
    }
  }
  SSHSpec s;
  s.Alias = std::string(name);
  s.Host = host_name.empty() ? std::string(name) : host_name;
  s.Port = port == 0 ? 22 : port;
  s.User = user;
  s.IdentityFile = identity;
  s.ProxyJump = proxy;
  s.ForwardAgent = agent;
  return {s, any};
}

// Aliases are deduplicated case-insensitively, keeping the first spelling. Each is resolved
// against all entries so that wildcard blocks contribute, and the result is ordered by lower-cased
// alias.
std::vector<SSHSpec> ListSavedHosts(const std::vector<HostEntry>& entries) {
  std::vector<SSHSpec> out;
  std::set<std::string> seen;
  for (const auto& e : entries) {
    for (const auto& alias : e.ConcreteAliases()) {
      if (!seen.insert(base::ToLowerASCII(alias)).second) continue;
      SSHSpec s = Resolve(entries, alias).first;
      s.Alias = alias;
      out.push_back(std::move(s));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const SSHSpec& a, const SSHSpec& b) {
    return base::ToLowerASCII(a.Alias) < base::ToLowerASCII(b.Alias);
  });
  return out;
}

std::string DefaultSSHConfigPath() {
  const std::string home = UserHome();
  // Without a home folder these paths are relative to the working folder.
  return home.empty() ? std::string(".ssh/config") : home + "/.ssh/config";
}

std::string DefaultKnownHostsPath() {
  const std::string home = UserHome();
  return home.empty() ? std::string(".ssh/known_hosts") : home + "/.ssh/known_hosts";
}

// Candidate keys in order, ed25519 before rsa; there are none without a home folder.
std::vector<std::string> DefaultIdentityFiles() {
  const std::string home = UserHome();
  if (home.empty()) return {};
  return {home + "/.ssh/id_ed25519", home + "/.ssh/id_rsa"};
}

}  // namespace kolu::remote
