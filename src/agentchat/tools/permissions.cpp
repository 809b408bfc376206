#include "agentchat/tools/permissions.h"

#include <nlohmann/json.hpp>

#include "base/file_read.h"
#include "base/text.h"

namespace kolu::agentchat {
namespace {

constexpr size_t kPermissionsMaxBytes = 1 << 20;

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

bool MatchTerminalDenylist(std::string_view pattern, std::string_view prefix) {
  const std::string p = Lower(pattern), x = Lower(prefix);
  if (p.empty() || x.empty()) return false;
  if (p.back() == '*') return x.starts_with(std::string_view(p).substr(0, p.size() - 1));
  return p == x;
}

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

bool IsSensitiveCredentialPath(std::string_view word) {
  std::string w = base::ToLowerASCII(word);
  for (char& c : w)
    if (c == '\\') c = '/';
  std::string_view last;
  size_t start = 0;
  while (start <= w.size()) {
    size_t end = w.find('/', start);
    if (end == std::string::npos) end = w.size();
    const std::string_view seg = std::string_view(w).substr(start, end - start);
    for (const char* s : {".aws", ".ssh", ".kube", ".gnupg", ".netrc", ".npmrc", "keychain", "credentials"})
      if (seg == s) return true;
    last = seg;
    start = end + 1;
  }
  for (const char* s :
       {"id_rsa", "id_ed25519", "id_dsa", "id_ecdsa", "credentials.json", ".env", ".env.local", ".envrc"})
    if (last == s) return true;
  return last.ends_with(".pem") || last.ends_with(".pfx") || last.ends_with(".p12");
}

std::pair<std::string, bool> ApprovalStreakTracker::RecordAllowOnce(std::string_view tool, std::string_view key) {
  if (base::TrimSpace(tool).empty() || base::TrimSpace(key).empty()) return {"", false};
  std::lock_guard lock(mu_);
  const int n = ++counts_[{std::string(tool), std::string(key)}];
  if (n > 2) return {std::string(key), true};
  return {"", false};
}

void ApprovalStreakTracker::Reset(std::string_view tool, std::string_view key) {
  std::lock_guard lock(mu_);
  counts_.erase({std::string(tool), std::string(key)});
}

int ApprovalStreakTracker::Peek(std::string_view tool, std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = counts_.find({std::string(tool), std::string(key)});
  return it == counts_.end() ? 0 : it->second;
}

}  // namespace kolu::agentchat
