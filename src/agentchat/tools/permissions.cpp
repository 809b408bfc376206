/*
 * Reads .kolu/permissions.json into deny and allow lists, matches terminal and MCP patterns
 * against them, flags words that name credential stores, and counts repeated one-time approvals.
 * Denylists are always read; allowlists only for a trusted workspace. IsSensitiveCredentialPath
 * lowercases the word, expands one level of braces, and checks each alternative's segments against
 * fixed store names.
 */
#include "agentchat/tools/permissions.h"

#include <fnmatch.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <span>

#include "base/file_read.h"
#include "base/text.h"

namespace kolu::agentchat {
namespace {

constexpr size_t kPermissionsMaxBytes = 1 << 20;

// A missing or non-array key gives an empty list; non-string items are skipped.
std::vector<std::string> StringList(const nlohmann::json& obj, const char* key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

std::string Lower(std::string_view s) { return base::ToLowerASCII(base::TrimSpace(s)); }

}  // namespace

// A missing file is not an error. Other read errors and malformed JSON are returned together with
// empty permissions.
std::pair<ProjectPermissions, std::optional<Error>> LoadProjectPermissions(std::string_view root, bool trusted) {
  ProjectPermissions p;
  const std::string_view r = base::TrimSpace(root);
  if (r.empty()) return {p, std::nullopt};
  auto data = base::ReadRegularFile(std::string(r) + "/.kolu/permissions.json", kPermissionsMaxBytes);
  if (!data) {
    if (base::IsNotExist(data.error())) return {p, std::nullopt};
    return {p, data.error()};
  }
  auto doc = nlohmann::json::parse(*data, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return {p, Error("agentchat: malformed permissions file", base::kCorrupt)};
  p.TerminalDenylist = StringList(doc, "terminalDenylist");
  p.MCPDenylist = StringList(doc, "mcpDenylist");
  if (trusted) {
    p.TerminalAllowlist = StringList(doc, "terminalAllowlist");
    p.MCPAllowlist = StringList(doc, "mcpAllowlist");
  }
  return {p, std::nullopt};
}

// Case and surrounding space are ignored. A trailing "*" makes a prefix match, so "git push*"
// matches "git push --force"; otherwise the match is exact.
bool MatchTerminalDenylist(std::string_view pattern, std::string_view prefix) {
  const std::string p = Lower(pattern), x = Lower(prefix);
  if (p.empty() || x.empty()) return false;
  if (p.back() == '*') return x.starts_with(std::string_view(p).substr(0, p.size() - 1));
  return p == x;
}

// The tool must look like mcp__server__name, split at the first "__" after the prefix, with both
// parts non-empty. A pattern without ":" matches the whole server; "github:*" or "*:search" match
// by server, by tool, or by both.
bool MatchMCPAllowlist(std::string_view pattern, std::string_view tool) {
  const std::string p = Lower(pattern), t = Lower(tool);
  if (p.empty() || !t.starts_with("mcp__")) return false;
  const std::string_view rest = std::string_view(t).substr(5);
  const size_t sep = rest.find("__");
  if (sep == std::string_view::npos) return false;
  const std::string_view server = rest.substr(0, sep), name = rest.substr(sep + 2);
  if (server.empty() || name.empty()) return false;
  const size_t colon = p.find(':');
  if (colon == std::string::npos) return p == server;
  const std::string_view ps = base::TrimSpace(std::string_view(p).substr(0, colon));
  const std::string_view pt = base::TrimSpace(std::string_view(p).substr(colon + 1));
  return (ps == "*" || ps == server) && (pt == "*" || pt == name);
}

namespace {

// Folder names count at any segment, file names only at the last segment, and endings only on the
// last segment.
constexpr std::string_view kStoreFolders[] = {".aws",   ".ssh",    ".kube",    ".gnupg",     ".netrc",
                                              ".npmrc", ".docker", "keychain", "credentials"};
constexpr std::string_view kStoreFiles[] = {"id_rsa", "id_ed25519", "id_dsa", "id_ecdsa",         "credentials.json",
                                            ".env",   ".env.local", ".envrc", ".git-credentials", ".pgpass"};
constexpr std::string_view kStoreEndings[] = {".pem", ".pfx", ".p12"};

bool HasGlob(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

// A segment as the shell would match it against a name: itself, or as a
// pattern when it has one. A pattern of wildcards alone (*, ?*) could name
// anything, so only what it globs into on disk counts for it.
bool SegmentMatches(std::string_view seg, std::string_view name) {
  if (!HasGlob(seg)) return seg == name;
  if (seg.find_first_not_of("*?") == std::string_view::npos) return false;
  const std::string pat(seg), n(name);
  // FNM_PERIOD makes a leading dot literal: ".s*" matches ".ssh" but "*ssh" does not.
  return ::fnmatch(pat.c_str(), n.c_str(), FNM_PERIOD) == 0;
}

bool SegmentMatchesAny(std::string_view seg, std::span<const std::string_view> names) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return SegmentMatches(seg, n); });
}

// Empty segments are kept, so the list is never empty; a trailing slash makes the last segment "".
// Examples: "~/.ssh/config" is caught by folder and "deploy/key.pem" by ending.
bool IsStorePath(std::string_view w) {
  std::vector<std::string_view> segs;
  size_t start = 0;
  while (start <= w.size()) {
    size_t end = w.find('/', start);
    if (end == std::string_view::npos) end = w.size();
    segs.push_back(w.substr(start, end - start));
    start = end + 1;
  }
  for (size_t i = 0; i < segs.size(); ++i) {
    if (SegmentMatchesAny(segs[i], kStoreFolders)) return true;
    // The GitHub command-line tool keeps its tokens in gh/hosts.yml.
    if (i + 1 < segs.size() && SegmentMatches(segs[i], "gh") && SegmentMatches(segs[i + 1], "hosts.yml")) return true;
  }
  const std::string_view last = segs.back();
  if (SegmentMatchesAny(last, kStoreFiles)) return true;
  for (std::string_view end : kStoreEndings) {
    if (last.ends_with(end)) return true;
    // A glob in the last segment is tried on a sample name with the ending, so "*.pem" matches
    // "x.pem".
    if (HasGlob(last) && SegmentMatches(last, "x" + std::string(end))) return true;
  }
  return false;
}

// {a,b} alternatives, one level deep, as the shell expands them before globbing.
std::vector<std::string> ExpandBraces(const std::string& w) {
  const size_t open = w.find('{');
  const size_t close = open == std::string::npos ? std::string::npos : w.find('}', open);
  if (close == std::string::npos) return {w};
  std::vector<std::string> out;
  const std::string head = w.substr(0, open), tail = w.substr(close + 1);
  size_t start = open + 1;
  for (;;) {
    size_t comma = w.find(',', start);
    if (comma == std::string::npos || comma > close) comma = close;
    for (auto& rest : ExpandBraces(tail)) {
      out.push_back(head + w.substr(start, comma - start) + rest);
      if (out.size() >= 64) return out;
    }
    if (comma == close) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

// Lowercasing and turning backslashes into slashes first means "C:\Users\Me\.SSH\id_rsa" is
// caught.
bool IsSensitiveCredentialPath(std::string_view word) {
  std::string w = base::ToLowerASCII(word);
  for (char& c : w)
    if (c == '\\') c = '/';
  for (const auto& alt : ExpandBraces(w))
    if (IsStorePath(alt)) return true;
  return false;
}

// Counts calls per (tool, key) pair under the mutex. The first two return ("", false); the third
// and every later one return the key and true. A blank tool or key is never counted.
std::pair<std::string, bool> ApprovalStreakTracker::RecordAllowOnce(std::string_view tool, std::string_view key) {
  if (base::TrimSpace(tool).empty() || base::TrimSpace(key).empty()) return {"", false};
  std::lock_guard lock(mu_);
  const int n = ++counts_[{std::string(tool), std::string(key)}];
  if (n > 2) return {std::string(key), true};
  return {"", false};
}

// Erasing the pair restarts its count from zero.
void ApprovalStreakTracker::Reset(std::string_view tool, std::string_view key) {
  std::lock_guard lock(mu_);
  counts_.erase({std::string(tool), std::string(key)});
}

// Returns 0 for an unknown pair without adding it.
int ApprovalStreakTracker::Peek(std::string_view tool, std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = counts_.find({std::string(tool), std::string(key)});
  return it == counts_.end() ? 0 : it->second;
}

}  // namespace kolu::agentchat
