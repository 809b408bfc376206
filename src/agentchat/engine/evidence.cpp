/*
 * Works out which command would verify a turn's edits, and whether a UI tool's output counts as
 * proof that a check ran. AffectedGoPackages maps changed .go files to package patterns inside the
 * workspace. BuildIncrementalVerifyCommand turns those patterns into a go test command when the
 * workspace holds go.mod, and otherwise uses the project's detected command.
 * IsValidComputerUseProof parses a UI tool's JSON result and requires ok to be true plus a member
 * that depends on the tool.
 */
#include "agentchat/engine/evidence.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "agentchat/context/grounding.h"
#include "base/text.h"

namespace kolu::agentchat::engine {
namespace {

namespace fs = std::filesystem;
// With more than this many packages, the command runs ./... over the whole module instead of
// listing each one.
constexpr size_t kMaxListedPackages = 8;

// Only letters, digits, '/', '.', '_' and '-' pass, so a directory with spaces, quotes or shell
// characters never reaches the command string.
bool PlainWord(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' || c == '-';
  });
}

}  // namespace

std::vector<std::string> AffectedGoPackages(std::string_view workspace, const std::vector<std::string>& changed) {
  std::error_code ec;
  // If making the path absolute fails, the raw workspace path is used. Both paths are then
  // normalized so that lexically_relative compares them in the same form.
  fs::path base = fs::absolute(fs::path(workspace), ec);
  if (ec) base = fs::path(workspace);
  base = base.lexically_normal();
  std::set<std::string> patterns;
  for (const auto& raw : changed) {
    const std::string_view p = base::TrimSpace(raw);
    // The extension check is case-insensitive, so "main.GO" counts.
    if (p.empty() || !base::ToLowerASCII(p).ends_with(".go")) continue;
    fs::path full(p);
    if (full.is_relative()) full = base / full;
    const fs::path dir = full.lexically_normal().parent_path();
    std::string rel = dir.lexically_relative(base).generic_string();
    // A directory outside the workspace yields a ".." prefix, or an empty result when no relative
    // path exists; either way it is skipped. Example: with base /w, the file /w/a/b.go gives rel
    // "a" and the pattern "./a", while /w/x.go gives "." and the pattern ".".
    if ((rel.empty() && dir != base) || rel.starts_with("..")) continue;
    // Backslashes become forward slashes, so patterns always use '/'.
    std::replace(rel.begin(), rel.end(), '\\', '/');
    if (!PlainWord(rel)) continue;
    // The set removes duplicate directories and keeps the patterns sorted.
    patterns.insert(rel.empty() || rel == "." ? "." : "./" + rel);
  }
  return {patterns.begin(), patterns.end()};
}

std::string BuildIncrementalVerifyCommand(std::string_view workspace, const std::vector<std::string>& changed) {
  const std::string_view ws = base::TrimSpace(workspace);
  if (ws.empty()) return "";
  std::error_code ec;
  // The incremental path needs go.mod directly in the workspace and at least one changed path. An
  // error from exists counts as no go.mod.
  if (fs::exists(fs::path(ws) / "go.mod", ec) && !changed.empty()) {
    const auto pkgs = AffectedGoPackages(ws, changed);
    // Example: nine affected packages exceed the limit and give ./... instead. -count=1 makes go
    // test skip its cached results.
    if (pkgs.size() > kMaxListedPackages) return "go test -count=1 ./...";
    if (!pkgs.empty()) {
      std::string cmd = "go test -count=1";
      for (const auto& p : pkgs) cmd += " " + p;
      return cmd;
    }
  }
  // This is reached with no go.mod, no changed paths, or no changed Go file inside the workspace.
  return context::DetectVerifyCommand(ws);
}

bool HasVerifyEvidence(const EvidenceFlags& flags) {
  return flags.VerifyCommands > 0 || flags.ComputerUseVerifications > 0;
}

bool IsValidComputerUseProof(std::string_view tool, std::string_view output) {
  // Each known tool maps to the JSON member that carries its proof. Any other tool name gives
  // nullptr and returns false.
  const char* member = tool == "kolu_ui_act"          ? "outcome"
                       : tool == "kolu_ui_wait"       ? "matched"
                       : tool == "kolu_ui_observe"    ? "stateId"
                       : tool == "kolu_ui_screenshot" ? "path"
                                                      : nullptr;
  if (member == nullptr || base::TrimSpace(output).empty()) return false;
  // Exactly one object; a second value or trailing text fails the parse.
  auto doc = nlohmann::json::parse(output, nullptr, false);
  // Parsing with exceptions off yields a discarded value on bad JSON. Only a top-level object is
  // accepted.
  if (doc.is_discarded() || !doc.is_object()) return false;
  auto ok = doc.find("ok");
  if (ok == doc.end() || !ok->is_boolean() || !ok->get<bool>()) return false;
  auto v = doc.find(member);
  if (v == doc.end()) return false;
  // For a wait, the matched member must be the boolean true.
  if (tool == "kolu_ui_wait") return v->is_boolean() && v->get<bool>();
  if (!v->is_string()) return false;
  const std::string s(base::TrimSpace(v->get<std::string>()));
  // For act, outcome must equal "worked" after trimming, ignoring case. For observe and
  // screenshot, any non-blank string passes.
  if (tool == "kolu_ui_act") return base::ToLowerASCII(s) == "worked";
  return !s.empty();
}

}  // namespace kolu::agentchat::engine
