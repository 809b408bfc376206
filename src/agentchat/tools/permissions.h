#pragma once
// The project's own allow and deny lists (".kolu/permissions.json"), the
// matching rules for them, the credential-path test and the approval streaks.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kolu::agentchat {

struct ProjectPermissions {
  std::vector<std::string> TerminalAllowlist;
  std::vector<std::string> MCPAllowlist;
  std::vector<std::string> TerminalDenylist;
  std::vector<std::string> MCPDenylist;

  bool HasAllowLists() const { return !TerminalAllowlist.empty() || !MCPAllowlist.empty(); }
};

// Reads the file of a workspace. A missing file gives empty lists; a
// malformed one empty lists and the error. The deny lists are read whatever
// the trust; the allow lists only for a trusted workspace.
std::pair<ProjectPermissions, std::optional<Error>> LoadProjectPermissions(std::string_view root, bool trusted);

bool MatchMCPAllowlist(std::string_view pattern, std::string_view tool);
bool MatchTerminalDenylist(std::string_view pattern, std::string_view prefix);
bool IsSensitiveCredentialPath(std::string_view word);

class ApprovalStreakTracker {
 public:
  // The key once it has been approved once more than twice in a row.
  std::pair<std::string, bool> RecordAllowOnce(std::string_view tool, std::string_view key);
  void Reset(std::string_view tool, std::string_view key);
  int Peek(std::string_view tool, std::string_view key);

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, int> counts_;
};

}  // namespace kolu::agentchat
