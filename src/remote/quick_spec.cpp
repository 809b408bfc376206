#include "remote/quick_spec.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <vector>

#include "base/text.h"
#include "base/unicode.h"

namespace kolu::remote {
namespace {

// Splits on any Unicode space rune, decoding UTF-8 so that multi-byte spaces separate words too; a
// run of spaces produces no empty words.
std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 0;
    if (base::IsSpaceRune(base::DecodeUTF8(s, i, len))) {
      i += len;
      continue;
    }
    size_t start = i;
    while (i < s.size() && !base::IsSpaceRune(base::DecodeUTF8(s, i, len))) i += len;
    out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// Accepts only a whole decimal string in 1..65535: "22" gives 22, while "0", "65536", "22x", "-1"
// and an overflowing value all give nullopt.
std::optional<int> PortOf(std::string_view text) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < 1 || v > 65535) return std::nullopt;
  return v;
}

Error MissingHost() { return Error("remote: ssh spec missing host"); }

}  // namespace

// rest is what follows the host's colon or bracket. It may be empty, a path starting with '/' or
// '~', or digits for a port, optionally followed by ':/', ':~', '/' or '~' and a path. For
// "2222:/srv" the port is 2222 and the path "/srv", with the colon dropped; "2222x" and "x" fail.
Result<HostPortPath> ApplyPortPath(std::string_view host_in, std::string_view rest) {
  std::string_view host = base::TrimSpace(host_in);
  if (host.empty()) return Fail(MissingHost());
  HostPortPath out{std::string(host), 0, {}};
  if (rest.empty()) return out;
  if (rest.starts_with('/') || rest.starts_with('~')) {
    out.path = std::string(rest);
    return out;
  }
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0) return Fail(fmt::format("remote: invalid host port or path {}", base::Quote(rest)));
  auto port = PortOf(rest.substr(0, digits));
  if (!port) return Fail(fmt::format("remote: invalid port {}", base::Quote(rest.substr(0, digits))));
  out.port = *port;
  std::string_view after = rest.substr(digits);
  if (after.empty()) return out;
  if (after.starts_with(":/") || after.starts_with(":~")) {
    out.path = std::string(after.substr(1));
  } else if (after.starts_with('/') || after.starts_with('~')) {
    out.path = std::string(after);
  } else {
    return Fail(fmt::format("remote: invalid host port or path {}", base::Quote(rest)));
  }
  return out;
}

// A bracketed host such as "[::1]:2222/x" gives host "::1" and hands "2222/x" to ApplyPortPath;
// "[]" and an unclosed bracket fail.
Result<HostPortPath> SplitHostPortPath(std::string_view text_in) {
  std::string_view text = base::TrimSpace(text_in);
  if (text.empty()) return Fail(MissingHost());
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close < 2)
      return Fail(fmt::format("remote: invalid bracketed host {}", base::Quote(text)));
    std::string_view host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (rest.starts_with(':')) rest.remove_prefix(1);
    return ApplyPortPath(host, rest);
  }
  // A path with no host before it is refused rather than read as a host name.
  if (text.starts_with('/') || text.starts_with("~/")) return Fail(MissingHost());
  size_t slash = text.find('/');
  size_t colon = text.find(':');
  // A slash before any colon ends the host and no port is read: "box/srv:x" gives host "box" and
  // path "/srv:x".
  if (slash != std::string_view::npos && (colon == std::string_view::npos || colon > slash))
    return HostPortPath{std::string(text.substr(0, slash)), 0, std::string(text.substr(slash))};
  if (colon == std::string_view::npos) return HostPortPath{std::string(text), 0, {}};
  // Otherwise the first colon splits the text, so an unbracketed IPv6 address such as "fe80::1"
  // reaches ApplyPortPath with rest ":1" and fails for having no digits.
  return ApplyPortPath(text.substr(0, colon), text.substr(colon + 1));
}

Result<SSHSpec> ParseSSHURL(std::string_view text) {
  std::string_view rest = text.substr(std::min<size_t>(6, text.size()));
  std::string user;
  std::string_view host_part = rest;
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    if (at == 0) return Fail("remote: ssh url missing host");
    user = std::string(rest.substr(0, at));
    host_part = rest.substr(at + 1);
  }
  auto hpp = SplitHostPortPath(host_part);
  if (!hpp) return Fail(hpp.error());
  if (hpp->host.empty()) return Fail("remote: ssh url missing host");
  // A host can still hold a '/' when it came from inside brackets; the part from the slash on
  // becomes the path unless a path was already found.
  if (size_t slash = hpp->host.find('/'); slash != std::string::npos) {
    if (hpp->path.empty()) hpp->path = hpp->host.substr(slash);
    hpp->host.resize(slash);
  }
  if (hpp->path == "/") hpp->path.clear();
  SSHSpec s;
  s.Alias = hpp->host;
  s.Host = hpp->host;
  s.User = user;
  s.Port = hpp->port > 0 ? hpp->port : 22;
  s.RemotePath = hpp->path;
  return s;
}

Result<SSHSpec> ParseQuickSSHSpec(std::string_view text_in) {
  std::string_view text = base::TrimSpace(text_in);
  if (text.empty()) return Fail("remote: empty ssh spec");
  if (base::ToLowerASCII(text.substr(0, 6)) == "ssh://") return ParseSSHURL(text);
  std::vector<std::string> words = Words(text);
  // A leading "ssh", or a word such as "ssh.exe", is the program name and is dropped, in any
  // letter case.
  if (!words.empty()) {
    std::string first = base::ToLowerASCII(words.front());
    if (first == "ssh" || first.starts_with("ssh.")) words.erase(words.begin());
  }
  if (words.empty()) return Fail("remote: empty ssh spec");
  int opt_port = 0;
  std::string identity, jump, opt_user;
  bool jump_set = false;
  std::vector<std::string> targets;
  // Options may come before or after the target. Only the first non-option word is used as the
  // target, so trailing words such as a remote command are ignored.
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    bool has_next = i + 1 < words.size();
    if (w == "-p" || w == "-P") {
      if (!has_next) return Fail("remote: -p needs a port");
      auto port = PortOf(words[i + 1]);
      if (!port) return Fail(fmt::format("remote: invalid port {}", base::Quote(words[i + 1])));
      opt_port = *port;
      ++i;
    } else if (w.starts_with("-p") && w.size() > 2) {
      // The port may be glued to the flag, as in "-p2222".
      auto port = PortOf(std::string_view(w).substr(2));
      if (!port) return Fail(fmt::format("remote: invalid port {}", base::Quote(w)));
      opt_port = *port;
    } else if (w == "-i") {
      if (!has_next) return Fail("remote: -i needs a path");
      identity = ExpandHome(words[++i]);
    } else if (w == "-J") {
      if (!has_next) return Fail("remote: -J needs a jump host");
      jump = words[++i];
      jump_set = true;
    } else if (w.starts_with("-J") && w.size() > 2) {
      jump = w.substr(2);
      jump_set = true;
    } else if (w == "-l") {
      if (!has_next) return Fail("remote: -l needs a user");
      opt_user = words[++i];
    } else if (!w.starts_with('-') || w == "-") {
      // A lone "-" counts as a target word, not as an option.
      targets.push_back(w);
    } else if (w.size() == 2) {
      // Any other two-character option is taken to carry a value, so in "-o X=1" the X=1 is
      // skipped; a following word that starts with '-' is left to be read as the next option.
      // Longer unknown options are dropped on their own.
      if (has_next && !words[i + 1].starts_with('-')) ++i;
    }
  }
  if (targets.empty()) return Fail(MissingHost());
  const std::string& cand = targets.front();
  std::string user;
  std::string_view rest = cand;
  // The last '@' in the target splits off the user; "root@" with nothing after it fails for a
  // missing host.
  if (size_t at = cand.rfind('@'); at != std::string::npos) {
    if (at + 1 == cand.size()) return Fail(MissingHost());
    user = cand.substr(0, at);
    rest = std::string_view(cand).substr(at + 1);
  }
  auto hpp = SplitHostPortPath(rest);
  if (!hpp) return Fail(hpp.error());
  if (hpp->host.empty()) return Fail(MissingHost());
  SSHSpec s;
  s.Alias = hpp->host;
  s.Host = hpp->host;
  // A user written in the target wins over -l, and -p wins over a port in the target: "ssh -p 2200
  // -l me you@box:2222" gives user "you" and port 2200.
  s.User = user.empty() ? opt_user : user;
  s.Port = opt_port > 0 ? opt_port : (hpp->port > 0 ? hpp->port : 22);
  s.IdentityFile = identity;
  // "-J none", in any letter case and with surrounding space, leaves ProxyJump unset.
  if (jump_set && base::ToLowerASCII(base::TrimSpace(jump)) != "none") s.ProxyJump = jump;
  s.RemotePath = hpp->path;
  return s;
}

// Returns the new box text. A text that parses keeps its host, port, path and options, and only
// the user is replaced. Empty text, "@", or an unparsable text ending in '@' such as "root@" all
// become "alice@" for the user "alice"; any other parse failure is returned as it is.
Result<std::string> ApplyUserPreset(std::string_view text_in, std::string_view user_in) {
  std::string_view user = base::TrimSpace(user_in);
  if (user.empty()) return Fail("remote: empty user preset");
  std::string_view text = base::TrimSpace(text_in);
  if (!text.empty() && text != "@") {
    auto spec = ParseQuickSSHSpec(text);
    if (spec) {
      spec->User = std::string(user);
      return spec->String();
    }
    if (!text.ends_with('@')) return Fail(spec.error());
  }
  return std::string(user) + "@";
}

}  // namespace kolu::remote
