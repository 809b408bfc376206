/*
 * Edits the text of an OpenSSH client configuration line by line. A Host block is its Host line
 * plus every line up to the next Host line, and every line outside the edited alias's block is
 * kept. SaveConfigHost checks the spec's fields, reads the current file, replaces or appends the
 * alias's block with text from FormatSSHHost through UpsertSSHHost, and writes the result with
 * AtomicWriteSSH. DeleteConfigHost does the same with RemoveSSHHost. Each write goes to a random
 * file in the same folder that is renamed over the target, so a reader sees either the old file or
 * the new one whole.
 */
#include "remote/host_entries.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/file_read.h"
#include "base/random.h"
#include "base/text.h"

namespace kolu::remote {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> SplitConfigLines(std::string_view text) {
  std::string norm;
  norm.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A CRLF pair becomes LF so that lines carry no trailing '\r'; a lone '\r' is kept, and the
    // file is written back with LF endings.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    norm += text[i];
  }
  std::vector<std::string> out;
  for (std::string_view l : base::SplitLines(norm)) out.emplace_back(l);
  // An empty text still gives one empty line.
  if (out.empty()) out.emplace_back();
  return out;
}

// The Host line's patterns, or nothing when the line is not a Host line.
std::optional<std::vector<std::string>> HostPatterns(std::string_view line) {
  std::string_view cut = base::TrimSpace(CutSSHComment(line));
  KeyValue kv;
  if (cut.empty() || !SplitSSHKV(cut, kv) || kv.keyword != "host") return std::nullopt;
  std::vector<std::string> out;
  std::string_view v = kv.value;
  size_t i = 0;
  // Patterns are split on runs of spaces and tabs: "Host a  b" gives a and b. A Host line with no
  // patterns gives an empty list rather than nullopt.
  while (i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    size_t start = i;
    while (i < v.size() && v[i] != ' ' && v[i] != '\t') ++i;
    if (i > start) out.emplace_back(v.substr(start, i - start));
  }
  return out;
}

// Matching is exact, so a wildcard pattern such as "*" never counts as the alias.
bool Contains(const std::vector<std::string>& v, std::string_view s) {
  for (const auto& x : v)
    if (x == s) return true;
  return false;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

Result<std::string> ResolveConfigPath(std::string_view path) {
  // A blank path selects ~/.ssh/config and fails when no home folder is known.
  if (!base::IsBlank(path)) return std::string(path);
  const std::string home = UserHome();
  if (home.empty()) return Fail("remote: cannot determine the home folder");
  return home + "/.ssh/config";
}

Status MakeFolder(const std::string& path) {
  fs::path dir = fs::path(path).parent_path();
  if (dir.empty()) return {};
  std::error_code ec;
  bool made = fs::create_directories(dir, ec);
  if (ec) return Fail(ec.message());
  // Only a folder created here is set to owner-only; an existing folder keeps its mode.
  if (made) fs::permissions(dir, fs::perms::owner_all, ec);
  return {};
}

}  // namespace

bool ValidSSHConfigAlias(std::string_view alias) {
  alias = base::TrimSpace(alias);
  // A leading '!', a blank, '*' or '?' would be read back as a pattern list or a negation rather
  // than one name, so these are refused.
  if (alias.empty() || alias.starts_with('!')) return false;
  if (alias.find_first_of(" \t\r\n*?") != std::string_view::npos) return false;
  return !HasControlByte(alias);
}

namespace {

// A value as OpenSSH's reader splits it back: in double quotes when it holds a blank, a quote
// or a comment sign (an IdentityFile below "My Keys" left bare makes ssh refuse the whole file).
std::string ConfigValue(std::string_view v) {
  // For example, "My Keys/id" is written as "\"My Keys/id\"", while "id_ed25519" stays bare.
  if (v.find_first_of(" \t#'\"") == std::string_view::npos) return std::string(v);
  return "\"" + std::string(v) + "\"";
}

}  // namespace

std::string FormatSSHHost(std::string_view alias, const SSHSpec& spec) {
  // HostName is always written; User, IdentityFile and ProxyJump appear only when set, and Port
  // only when it is set and not 22. Host "h" with no user and port 22 gives "Host a\n  HostName
  // h\n".
  std::string out = fmt::format("Host {}\n  HostName {}\n", alias, ConfigValue(base::TrimSpace(spec.Host)));
  if (auto u = base::TrimSpace(spec.User); !u.empty()) out += fmt::format("  User {}\n", ConfigValue(u));
  if (spec.Port > 0 && spec.Port != 22) out += fmt::format("  Port {}\n", spec.Port);
  if (auto id = base::TrimSpace(spec.IdentityFile); !id.empty())
    out += fmt::format("  IdentityFile {}\n", ConfigValue(id));
  if (auto pj = base::TrimSpace(spec.ProxyJump); !pj.empty()) out += fmt::format("  ProxyJump {}\n", ConfigValue(pj));
  if (spec.ForwardAgent) out += "  ForwardAgent yes\n";
  return out;
}

std::string UpsertSSHHost(std::string_view text, std::string_view alias, std::string_view block) {
  std::string_view body = block;
  // The block's own final newline is cut because Join puts the separators between lines.
  if (body.ends_with('\n')) body.remove_suffix(1);
  std::vector<std::string> out;
  bool found = false, skipping = false;
  for (auto& line : SplitConfigLines(text)) {
    auto patterns = HostPatterns(line);
    if (patterns && Contains(*patterns, alias)) {
      // The new block takes the place of the first matching Host line; later matches are removed
      // or narrowed, so duplicate blocks for the alias collapse into one.
      if (!found) out.emplace_back(body);
      found = true;
      std::vector<std::string> others;
      for (auto& p : *patterns)
        if (p != alias) others.push_back(p);
      if (others.empty()) {
        // The old block's option lines are dropped until the next Host line.
        skipping = true;
        continue;
      }
      // A block shared with other names stays theirs: only this name leaves its Host line,
      // and the new block before it matches this name first.
      std::string shared = "Host";
      for (auto& p : others) shared += " " + p;
      // "Host a b" followed by "  User x" becomes the new block, a blank line and "Host b", and "
      // User x" then stays under b.
      out.emplace_back();
      out.push_back(std::move(shared));
      skipping = false;
      continue;
    }
    // Any other Host line ends a skip.
    if (patterns) skipping = false;
    if (skipping) continue;
    out.push_back(std::move(line));
  }
  if (!found) {
    // When no block matched, the new block is appended after one blank line.
    if (!out.empty() && !base::IsBlank(out.back())) out.emplace_back();
    out.emplace_back(body);
  }
  std::string joined = Join(out);
  if (!joined.ends_with('\n')) joined += '\n';
  return joined;
}

std::string RemoveSSHHost(std::string_view text, std::string_view alias) {
  // A block that names only the alias goes away with its options; a shared Host line loses only
  // the alias.
  std::vector<std::string> out;
  bool skipping = false;
  for (auto& line : SplitConfigLines(text)) {
    auto patterns = HostPatterns(line);
    if (patterns && Contains(*patterns, alias)) {
      std::vector<std::string> left;
      for (auto& p : *patterns)
        if (p != alias) left.push_back(p);
      if (left.empty()) {
        skipping = true;
        continue;
      }
      std::string joined = "Host";
      for (auto& p : left) joined += " " + p;
      out.push_back(joined);
      skipping = false;
      continue;
    }
    if (patterns) skipping = false;
    if (skipping) continue;
    out.push_back(std::move(line));
  }
  // The result is trimmed at both ends and given one final newline, and it stays empty when
  // nothing is left, so the file is then written with zero bytes.
  std::string joined = base::TrimSpaceCopy(Join(out));
  if (!joined.empty()) joined += '\n';
  return joined;
}

Status AtomicWriteSSH(const std::string& path, std::string_view bytes) {
  fs::path dir = fs::path(path).parent_path();
  uint8_t rnd[8];
  if (!base::FillRandom(rnd)) return Fail("remote: random source failed");
  // Eight random bytes give 16 hex digits. The temporary file sits in the target's folder so that
  // the rename stays within one filesystem.
  const std::string tmp = (dir / (".ssh-config-" + base::HexLower(rnd) + ".tmp")).string();
  // O_EXCL and O_NOFOLLOW refuse an existing file or symlink at that name, and mode 0600 keeps the
  // file private.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return FailErrno("remote: create " + tmp, errno);
  size_t off = 0;
  // Short writes are continued and EINTR is retried; any other error removes the temporary file.
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return FailErrno("remote: write " + tmp, err);
    }
    off += static_cast<size_t>(n);
  }
  // close is checked because a deferred write error can surface there.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return FailErrno("remote: close " + tmp, err);
  }
  // The rename replaces the target in one step; on every failure path the temporary file is
  // unlinked and the target is left untouched.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return FailErrno("remote: rename " + tmp, err);
  }
  return {};
}

Status SaveConfigHost(std::string_view path_in, const SSHSpec& spec) {
  auto path = ResolveConfigPath(path_in);
  if (!path) return Fail(path.error());
  std::string alias = base::TrimSpaceCopy(spec.Alias);
  // With no alias, the host name serves as the alias.
  if (alias.empty()) alias = base::TrimSpaceCopy(spec.Host);
  if (!ValidSSHConfigAlias(alias)) return Fail("remote: invalid host alias");
  std::string_view host = base::TrimSpace(spec.Host);
  if (host.empty() || HasControlByte(host)) return Fail("remote: host name required or contains control characters");
  if (HasControlByte(base::TrimSpace(spec.User)) || HasControlByte(base::TrimSpace(spec.IdentityFile)) ||
      HasControlByte(base::TrimSpace(spec.ProxyJump)))
    return Fail("remote: control character in SSH config field");
  // OpenSSH cannot read a double quote back inside a value, nor a blank in a host name.
  for (std::string_view v : {std::string_view(spec.Host), std::string_view(spec.User),
                             std::string_view(spec.IdentityFile), std::string_view(spec.ProxyJump)})
    if (v.find('"') != std::string_view::npos)
      return Fail("remote: a double quote cannot be written to the SSH config");
  if (host.find_first_of(" \t") != std::string_view::npos) return Fail("remote: a host name cannot hold blanks");
  // Port 0 passes, and FormatSSHHost then writes no Port line.
  if (spec.Port < 0 || spec.Port > 65535) return Fail("remote: invalid port");
  std::string text;
  // A missing file counts as empty text; any other read error stops the save before anything is
  // written.
  if (auto cur = ReadBoundedSSHConfig(*path)) {
    text = std::move(*cur);
  } else if (!base::IsNotExist(cur.error())) {
    return Fail(cur.error());
  }
  std::string merged = UpsertSSHHost(text, alias, FormatSSHHost(alias, spec));
  if (auto st = MakeFolder(*path); !st) return st;
  return AtomicWriteSSH(*path, merged);
}

Status DeleteConfigHost(std::string_view path_in, std::string_view alias_in) {
  auto path = ResolveConfigPath(path_in);
  if (!path) return Fail(path.error());
  std::string alias = base::TrimSpaceCopy(alias_in);
  if (!ValidSSHConfigAlias(alias)) return Fail("remote: invalid host alias");
  auto cur = ReadBoundedSSHConfig(*path);
  if (!cur) {
    // Deleting from a file that does not exist succeeds and writes nothing.
    if (base::IsNotExist(cur.error())) return {};
    return Fail(cur.error());
  }
  if (auto st = MakeFolder(*path); !st) return st;
  return AtomicWriteSSH(*path, RemoveSSHHost(*cur, alias));
}

Result<int> PortFromForm(std::string_view text) {
  text = base::TrimSpace(text);
  // Unlike the forward's address parser, port 0 is refused here.
  if (text.empty()) return 22;
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 1 || v > 65535) return Fail("remote: invalid port");
  return v;
}

}  // namespace kolu::remote
