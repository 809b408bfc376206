#pragma once
// The rendezvous between a running turn and the user for calls that need
// confirmation: deny lists first, standing approvals and the project's allow
// lists next, else a request to the user that blocks the call until an
// answer arrives or the turn ends (its stop token).

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agentchat/tools/command_paths.h"
#include "agentchat/tools/permissions.h"

namespace kolu::agentchat {

// "once", "tool", "prefix", "deny".
using ApprovalScope = std::string;

struct ApprovalRequest {
  std::string ID;
  std::string ToolID;
  std::string ToolName;
  std::string Args;
  std::string CommandPrefix;
  std::string SuggestAlwaysAllow;
  std::string Origin;
  bool RequireExplicitPrompt = false;
};

std::string CommandPrefix(std::string_view args);
bool HasShellMetachars(std::string_view command);
bool IsDestructiveCommand(std::string_view command);
bool ForbidsAutoApproval(std::string_view origin);
// The refusal of a call the user (or no one) approved: what did not run.
std::string DeclinedText(std::string_view tool, std::string_view args);
// Tools whose arguments carry a shell command line: the command tools, and
// text typed into a terminal.
bool IsShellTool(std::string_view tool);
// A word of the arguments' "command" names a credential store, as written
// or after quote removal.
bool CommandNamesCredential(std::string_view args);

// What stands against a shell tool's command before anyone is asked.
struct ShellCheck {
  bool parsed = true;   // false: the line could not be read, so it is always asked
  std::string refusal;  // why it never runs; empty when nothing refuses it
};
// Reads the "command" (or the terminal "text") of the arguments: a word
// naming a credential store or leading into kolu's own folders anywhere, or
// a program of any of its commands on the deny list, refuses it. Code given
// to an interpreter is put to the user while a deny list is in force.
ShellCheck CheckShellCommand(std::string_view args, const std::vector<std::string>& denylist,
                             const CommandPlace& place = {});

class ApprovalGate {
 public:
  ApprovalGate() = default;
  ApprovalGate(const ApprovalGate&) = delete;
  ApprovalGate& operator=(const ApprovalGate&) = delete;

  bool DecideForToolWithOrigin(std::stop_token stop, std::string_view tool_id, std::string_view tool,
                               std::string_view args, std::string_view origin, bool require_explicit);
  bool DecideForTool(std::stop_token stop, std::string_view tool_id, std::string_view tool, std::string_view args) {
    return DecideForToolWithOrigin(std::move(stop), tool_id, tool, args, "local", false);
  }
  // Why the project's deny lists or a credential path refuse the call
  // (empty when they do not); applied whether or not the user is asked.
  std::string DenyReason(std::string_view tool, std::string_view args, const CommandPlace& place = {});
  // The shell check of a call with the project's deny list.
  ShellCheck Check(std::string_view tool, std::string_view args, const CommandPlace& place = {});

  bool ResolveWithScope(std::string_view id, const ApprovalScope& scope);
  bool Resolve(std::string_view id, bool yes) { return ResolveWithScope(id, yes ? "once" : "deny"); }
  void AllowToolSession(std::string_view tool);
  void AllowPrefixSession(std::string_view tool, std::string_view prefix);
  // Untrusted: the allow lists are dropped, the deny lists kept.
  void SetProjectPermissions(const ProjectPermissions& perms, bool trusted);
  void SetOnPending(std::function<void(const ApprovalRequest&)> cb);
  void SetStreakTracker(std::shared_ptr<ApprovalStreakTracker> tracker);

 private:
  struct Waiter;
  std::string RefusalLocked(std::string_view tool, const ShellCheck& shell) const;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Waiter>> waiters_;
  std::map<std::string, std::string> by_tool_id_;
  std::set<std::string> allowed_tools_;
  std::set<std::string> allowed_prefixes_;
  ProjectPermissions project_perms_;
  bool project_trusted_ = false;
  std::function<void(const ApprovalRequest&)> on_pending_;
  std::shared_ptr<ApprovalStreakTracker> streaks_;
};

}  // namespace kolu::agentchat
