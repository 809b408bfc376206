#pragma once
// Commands a workspace attaches to the agent's tool calls (".kolu/hooks.json"
// and ".cursor/hooks.json"). They get the call as JSON on standard input and
// may block it by exit status 2 or a "deny"/"block" answer.

#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace kolu::agentchat {

class WorkspaceTrust;

struct HookEntry {
  std::string Command;
  std::string Matcher;
  int TimeoutMs = 5000;
  std::shared_ptr<const re2::RE2> compiled;  // null when the matcher is no valid expression
};

struct HookDecision {
  bool Blocked = false;
  std::string Reason;
  std::string AdditionalContext;
};

std::string NormalizeHookEvent(std::string_view name);
bool HookMatches(const HookEntry& entry, std::string_view tool);

class HooksRunner {
 public:
  std::string Workspace;
  std::map<std::string, std::vector<HookEntry>> Events;

  HookDecision Run(std::stop_token stop, std::string_view event, std::string_view tool, std::string_view args,
                   std::string_view output) const;
};

// The hooks of a workspace, or nothing when it has none. Hook files come from
// the repository, so they are read only for a workspace the user trusts:
// with trust given, and not yet known, the user is asked once.
std::shared_ptr<HooksRunner> LoadWorkspaceHooks(std::string_view root, WorkspaceTrust* trust);

}  // namespace kolu::agentchat
