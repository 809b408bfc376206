#include "agentchat/tools/approval.h"

#include <condition_variable>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <vector>

#include "agentchat/store/records.h"
#include "agentchat/tools/command_paths.h"
#include "agentchat/tools/shell_parse.h"
#include "base/text.h"

namespace kolu::agentchat {

struct ApprovalGate::Waiter {
  ApprovalRequest request;
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<ApprovalScope> answer;
};

namespace {

std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// The command line of a shell tool's arguments: "command", or the "text"
// typed into a terminal (a line the terminal's shell runs once it ends).
std::string CommandOf(std::string_view args) {
  auto doc = nlohmann::json::parse(base::TrimSpace(args), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return {};
  for (const char* key : {"command", "text"}) {
    auto it = doc.find(key);
    if (it != doc.end() && it->is_string()) return std::string(base::TrimSpace(it->get_ref<const std::string&>()));
  }
  return {};
}

std::string StreakKey(std::string_view tool, std::string_view prefix) {
  return IsShellTool(tool) && !prefix.empty() ? std::string(prefix) : std::string(tool);
}

}  // namespace

bool IsShellTool(std::string_view tool) {
  return tool == "run_command" || tool == "kolu_terminal_exec" || tool == "terminal_send" ||
         tool == "kolu_terminal_send";
}

std::string DeclinedText(std::string_view tool, std::string_view args) {
  if (IsShellTool(tool)) {
    std::string cmd = CommandOf(args);
    if (cmd.size() > 200) cmd = cmd.substr(0, 200) + "…";
    if (!cmd.empty()) return "the command was declined and did not run: " + cmd;
  }
  return "the call of " + std::string(tool) + " was declined and did not run";
}

bool ForbidsAutoApproval(std::string_view origin) {
  const std::string o = base::ToLowerASCII(base::TrimSpace(origin));
  return o == "mcp" || o == "plugin" || o == "external";
}

bool HasShellMetachars(std::string_view command) {
  bool single = false, dbl = false, escaped = false;
  for (size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (escaped) {
      escaped = false;
      continue;
    }
    if (c == '\\' && !single) {
      escaped = true;
      continue;
    }
    if (c == '\'' && !dbl) {
      single = !single;
      continue;
    }
    if (c == '"' && !single) {
      dbl = !dbl;
      continue;
    }
    if (c == '\n' || c == '\r') return true;
    if (!single && (c == '`' || (c == '$' && i + 1 < command.size() && command[i + 1] == '('))) return true;
    if (!single && !dbl && (c == '&' || c == ';' || c == '<' || c == '>' || c == '|')) return true;
  }
  return false;
}

bool IsDestructiveCommand(std::string_view command) {
  std::string joined = " ";
  for (const auto& w : Words(command)) joined += w + " ";
  if (joined.size() > 1) joined.pop_back();
  joined = base::ToLowerASCII(joined) + " ";
  for (const char* p :
       {" rm -rf ", " rm -fr ", " git push --force ", " git push -f ", " git reset --hard ", " mkfs", " format "})
    if (joined.find(p) != std::string::npos) return true;
  return false;
}

std::string CommandPrefix(std::string_view args) {
  const std::string cmd = CommandOf(args);
  if (cmd.empty() || HasShellMetachars(cmd) || IsDestructiveCommand(cmd)) return {};
  const auto words = Words(cmd);
  if (words.empty()) return {};
  if (words.size() == 1 || words[1].starts_with("-")) return words[0];
  return words[0] + " " + words[1];
}

namespace {

// The first refusal of a word of the line, as written and, when the line
// reads, after quote removal.
std::string RefusedWords(const std::string& cmd, const std::expected<ShellCommands, std::string>& parsed,
                         const CommandPlace& place) {
  for (const auto& w : Words(cmd))
    if (std::string why = RefusedWord(w, place); !why.empty()) return why;
  if (parsed)
    for (const auto& w : parsed->words)
      if (std::string why = RefusedWord(w, place); !why.empty()) return why;
  return {};
}

bool Denied(const std::vector<std::string>& denylist, std::string_view prefix) {
  for (const auto& p : denylist)
    if (MatchTerminalDenylist(p, prefix)) return true;
  return false;
}

}  // namespace

bool CommandNamesCredential(std::string_view args) {
  const std::string cmd = CommandOf(args);
  return !RefusedWords(cmd, ParseShellCommands(cmd), {}).empty();
}

ShellCheck CheckShellCommand(std::string_view args, const std::vector<std::string>& denylist,
                             const CommandPlace& place) {
  ShellCheck out;
  const std::string cmd = CommandOf(args);
  auto parsed = ParseShellCommands(cmd);
  if (std::string why = RefusedWords(cmd, parsed, place); !why.empty()) {
    out.refusal = std::move(why);
    return out;
  }
  out.parsed = parsed.has_value();
  if (!parsed) {
    // Unreadable: its first words are still held against the list, and the user decides the rest.
    const auto words = Words(cmd);
    if (!words.empty() && (Denied(denylist, words[0]) || Denied(denylist, CommandPrefix(args))))
      out.refusal = "command is on the project's deny list: " + words[0];
    return out;
  }
  for (const auto& argv : parsed->commands) {
    if (argv.empty()) continue;
    // The program by its base name and as written, alone and with its first argument.
    for (const std::string& program : {std::string(ProgramBaseName(argv[0])), argv[0]}) {
      std::string two = program;
      if (argv.size() > 1 && !argv[1].starts_with("-")) two += " " + argv[1];
      if (Denied(denylist, program) || Denied(denylist, two)) {
        out.refusal = "command is on the project's deny list: " + two;
        return out;
      }
    }
  }
  // Code handed to an interpreter could run a denied program unseen: the user decides.
  if (parsed->inline_code && !denylist.empty()) out.parsed = false;
  return out;
}

std::string ApprovalGate::RefusalLocked(std::string_view tool, const ShellCheck& shell) const {
  if (base::ToLowerASCII(tool).starts_with("mcp__")) {
    for (const auto& p : project_perms_.MCPDenylist)
      if (MatchMCPAllowlist(p, tool)) return "tool is on the project's deny list: " + std::string(tool);
  }
  if (IsShellTool(tool)) return shell.refusal;
  return {};
}

std::string ApprovalGate::DenyReason(std::string_view tool, std::string_view args, const CommandPlace& place) {
  const ShellCheck shell = Check(tool, args, place);
  std::lock_guard lock(mu_);
  return RefusalLocked(tool, shell);
}

ShellCheck ApprovalGate::Check(std::string_view tool, std::string_view args, const CommandPlace& place) {
  if (!IsShellTool(tool)) return {};
  std::vector<std::string> denylist;
  {
    std::lock_guard lock(mu_);
    denylist = project_perms_.TerminalDenylist;
  }
  return CheckShellCommand(args, denylist, place);
}

bool ApprovalGate::DecideForToolWithOrigin(std::stop_token stop, std::string_view tool_id, std::string_view tool,
                                           std::string_view args, std::string_view origin, bool require_explicit) {
  const std::string prefix = CommandPrefix(args);
  std::vector<std::string> denylist;
  {
    std::lock_guard lock(mu_);
    denylist = project_perms_.TerminalDenylist;
  }
  const ShellCheck shell = IsShellTool(tool) ? CheckShellCommand(args, denylist) : ShellCheck{};
  // A line that cannot be read is always put to the user: no standing answer covers it.
  require_explicit = require_explicit || !shell.parsed;
  const bool explicit_prompt = require_explicit || ForbidsAutoApproval(origin);
  auto waiter = std::make_shared<Waiter>();
  std::function<void(const ApprovalRequest&)> on_pending;
  {
    std::lock_guard lock(mu_);
    if (!RefusalLocked(tool, shell).empty()) return false;
    if (!explicit_prompt) {
      if (allowed_tools_.contains(std::string(tool))) return true;
      if (!prefix.empty() && allowed_prefixes_.contains(std::string(tool) + ":" + prefix)) return true;
      if (project_trusted_) {
        if (IsShellTool(tool) && !prefix.empty()) {
          for (const auto& e : project_perms_.TerminalAllowlist)
            if (base::TrimSpace(e) == prefix) return true;
        }
        for (const auto& p : project_perms_.MCPAllowlist)
          if (MatchMCPAllowlist(p, tool)) return true;
      }
    }
    ApprovalRequest& req = waiter->request;
    req.ID = NewID();
    req.ToolID = tool_id;
    req.ToolName = tool;
    req.Args = args;
    req.CommandPrefix = prefix;
    req.Origin = origin;
    req.RequireExplicitPrompt = require_explicit;
    const std::string key = StreakKey(tool, prefix);
    if (!explicit_prompt && streaks_ && streaks_->Peek(tool, key) > 2) req.SuggestAlwaysAllow = key;
    waiters_[req.ID] = waiter;
    if (!req.ToolID.empty()) by_tool_id_[req.ToolID] = req.ID;
    on_pending = on_pending_;
  }
  if (on_pending) on_pending(waiter->request);
  std::optional<ApprovalScope> answer;
  {
    std::unique_lock lock(waiter->mu);
    waiter->cv.wait(lock, stop, [&] { return waiter->answer.has_value(); });
    answer = waiter->answer;
  }
  if (!answer) {
    // The turn ended first: the request is withdrawn as a refusal.
    ResolveWithScope(waiter->request.ID, "deny");
    return false;
  }
  return *answer != "deny" && !answer->empty();
}

bool ApprovalGate::ResolveWithScope(std::string_view id, const ApprovalScope& scope) {
  if (id.empty()) return false;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mu_);
    auto it = waiters_.find(std::string(id));
    if (it == waiters_.end()) {
      auto t = by_tool_id_.find(std::string(id));
      if (t != by_tool_id_.end()) it = waiters_.find(t->second);
    }
    if (it == waiters_.end()) return false;
    waiter = it->second;
    waiters_.erase(it);
    const ApprovalRequest& req = waiter->request;
    if (!req.ToolID.empty()) by_tool_id_.erase(req.ToolID);
    const std::string key = StreakKey(req.ToolName, req.CommandPrefix);
    if (streaks_) {
      if (scope == "once")
        streaks_->RecordAllowOnce(req.ToolName, key);
      else if (scope == "deny" || scope == "tool" || scope == "prefix")
        streaks_->Reset(req.ToolName, key);
    }
    const bool explicit_prompt = req.RequireExplicitPrompt || ForbidsAutoApproval(req.Origin);
    if (!explicit_prompt) {
      if (scope == "tool") allowed_tools_.insert(req.ToolName);
      if (scope == "prefix" && !req.CommandPrefix.empty())
        allowed_prefixes_.insert(req.ToolName + ":" + req.CommandPrefix);
    }
  }
  {
    std::lock_guard lock(waiter->mu);
    waiter->answer = scope;
  }
  waiter->cv.notify_all();
  return true;
}

void ApprovalGate::AllowToolSession(std::string_view tool) {
  if (tool.empty()) return;
  std::lock_guard lock(mu_);
  allowed_tools_.insert(std::string(tool));
}

void ApprovalGate::AllowPrefixSession(std::string_view tool, std::string_view prefix) {
  if (tool.empty() || prefix.empty()) return;
  std::lock_guard lock(mu_);
  allowed_prefixes_.insert(std::string(tool) + ":" + std::string(prefix));
}

void ApprovalGate::SetProjectPermissions(const ProjectPermissions& perms, bool trusted) {
  std::lock_guard lock(mu_);
  project_perms_ = perms;
  project_trusted_ = trusted;
  if (!trusted) {
    project_perms_.TerminalAllowlist.clear();
    project_perms_.MCPAllowlist.clear();
  }
}

void ApprovalGate::SetOnPending(std::function<void(const ApprovalRequest&)> cb) {
  std::lock_guard lock(mu_);
  on_pending_ = std::move(cb);
}

void ApprovalGate::SetStreakTracker(std::shared_ptr<ApprovalStreakTracker> tracker) {
  std::lock_guard lock(mu_);
  streaks_ = std::move(tracker);
}

}  // namespace kolu::agentchat
