/*
 * Carries out each tool call of the Runner: ExecuteWithID refuses a tool+args fingerprint that has
 * already failed twice, admits the call through the security layer (whose Refuse and Confirm
 * callbacks NewRunner points back at this runner), runs the workspace hooks, parses the arguments
 * and dispatches by tool name, then classifies the output, counts failures and caps the size.
 * Root, mode, hooks, MCP bindings and failure counts live under mu_, while the public fields are
 * read without it. MCP servers are bound by name and reached through tool names of the form
 * mcp__server__tool.
 */
#include "agentchat/tools/runner.h"

#include <cstdlib>
#include <set>

#include "agentchat/computer/computer_tools.h"
#include "agentchat/computer/x11_backend.h"
#include "agentchat/store/containment.h"
#include "agentchat/store/store.h"
#include "agentchat/tools/approval.h"
#include "agentchat/tools/hooks.h"
#include "agentchat/tools/json_text.h"
#include "agentchat/tools/permissions.h"
#include "agentchat/tools/tool_args.h"

namespace kolu::agentchat {

// "mcp__srv__read" splits into server "srv" and tool "read" at the first "__" after the optional
// prefix, so "a__b__c" gives tool "b__c". "srv__" or "__x" fails because one part is empty.
bool SplitMCPName(std::string_view full, std::string& server, std::string& tool) {
  if (full.size() > 4 && full.starts_with("mcp__")) full.remove_prefix(5);
  const size_t sep = full.find("__");
  if (sep == std::string_view::npos) return false;
  server = full.substr(0, sep);
  tool = full.substr(sep + 2);
  return !server.empty() && !tool.empty();
}

// The callbacks capture the raw runner pointer; they are stored in the SecurityLayer that this
// same runner holds.
std::unique_ptr<Runner> NewRunner(std::string root, std::string mode) {
  std::unique_ptr<Runner> r(new Runner());
  r->Security = std::make_unique<SecurityLayer>();
  Runner* self = r.get();
  r->Security->Refuse = [self](std::string_view name, const PendingCall& call) { return self->RefusalOf(name, call); };
  r->Security->Confirm = [self](std::string_view name, const PendingCall& call) {
    return self->ConfirmTool(name, call);
  };
  r->root_ = std::move(root);
  r->mode_ = std::move(mode);
  r->Grant = NewGrant("fullAccess", "workspace", "user", std::nullopt, {}, 2);
  return r;
}

Runner::~Runner() = default;

std::string Runner::Root() const {
  std::lock_guard lock(mu_);
  return root_;
}
std::string Runner::Mode() const {
  std::lock_guard lock(mu_);
  return mode_;
}
std::shared_ptr<HooksRunner> Runner::Hooks() const {
  std::lock_guard lock(mu_);
  return hooks_;
}
void Runner::SetRoot(std::string root) {
  std::lock_guard lock(mu_);
  root_ = std::move(root);
}
void Runner::SetMode(std::string mode) {
  std::lock_guard lock(mu_);
  mode_ = std::move(mode);
}
void Runner::SetHooks(std::shared_ptr<HooksRunner> hooks) {
  std::lock_guard lock(mu_);
  hooks_ = std::move(hooks);
}

// An unseen fingerprint reads as 0.
int Runner::FailureCount(std::string_view fingerprint) const {
  std::lock_guard lock(mu_);
  auto it = failures_.find(std::string(fingerprint));
  return it == failures_.end() ? 0 : it->second;
}

std::string Runner::RefusalOf(std::string_view name, const PendingCall& call) const {
  // Deny lists and credential paths hold on every call; switching
  // confirmation off only skips the question.
  const CommandPlace place = Place();
  // With an approval gate, its deny reason is the whole answer, and the shell check below runs
  // only when there is no gate.
  if (Approvals) return Approvals->DenyReason(name, call.Args, place);
  // Without a gate, non-shell tools are not refused here; for shell tools the parser's own refusal
  // wins, and a command it cannot parse is refused outright.
  if (!IsShellTool(name)) return {};
  const ShellCheck shell = CheckShellCommand(call.Args, {}, place);
  if (!shell.refusal.empty()) return shell.refusal;
  if (!shell.parsed) return "command cannot be read and there is no one to confirm it";
  return {};
}

// Admit has put the call to RefusalOf already. A command line that cannot be
// read is asked about even with confirmation off; the gate itself asks about
// it without a standing answer. Driving the desktop reaches past the
// workspace into every program of the user, so it is always put to the gate.
bool Runner::ConfirmTool(std::string_view name, const PendingCall& call) {
  // Readability is judged by the gate's Check when a gate exists, else by the bare shell parser; a
  // non-shell tool always counts as readable.
  const bool unreadable =
      IsShellTool(name) && !(Approvals ? Approvals->Check(name, call.Args) : CheckShellCommand(call.Args, {})).parsed;
  // The call passes unasked only when confirmation is off, the tool does not drive desktop input
  // and its command line could be read.
  if (!ConfirmDangerous && !computer::IsComputerInputTool(name) && !unreadable) return true;
  // Anything that must be asked is denied when there is no gate to ask.
  if (!Approvals) return false;
  return Approvals->DecideForToolWithOrigin(call.Stop, call.ToolID, name, call.Args, "local", false);
}

CommandPlace Runner::Place() const {
  CommandPlace place;
  place.root = Root();
  // HOME is used only when it holds an absolute path; otherwise place.home stays empty.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') place.home = home;
  place.own_folders = OwnFolders;
  return place;
}

std::string Runner::ExecuteWithID(std::stop_token stop, std::string_view tool_id, std::string_view name,
                                  std::string_view args) {
  const std::string tool(name);
  const PendingCall call{std::string(tool_id), std::string(args), stop};
  const std::string fp = Fingerprint(name, args);
  // Enrichment reads the counts before the increment, so the first failure of a fingerprint
  // reports repeated as false and the second as true. Both steps run under mu_, so concurrent
  // calls do not lose a count.
  auto record_failure = [&](const std::string& result) {
    std::lock_guard lock(mu_);
    std::string enriched = EnrichFailureOutput(name, args, result, &failures_);
    ++failures_[fp];
    return enriched;
  };
  {
    std::unique_lock lock(mu_);
    auto it = failures_.find(fp);
    // Example: after two failures, the third identical call is answered here at once and never
    // reaches admission or the tool. The counts are copied so enrichment runs after the lock is
    // released, and this answer adds nothing to the count.
    if (it != failures_.end() && it->second >= 2) {
      const FailureCounts copy = failures_;
      lock.unlock();
      return EnrichFailureOutput(name, args,
                                 MustJSON({{"ok", false},
                                           {"error", "duplicate_tool_fingerprint"},
                                           {"tool", tool},
                                           {"message", "This exact tool+args already failed repeatedly."}}),
                                 &copy);
    }
  }
  SecurityLayer fallback;
  // A local default SecurityLayer is used when Security is null, so admission runs on every call.
  SecurityLayer* security = Security ? Security.get() : &fallback;
  ToolRequest req;
  req.Name = tool;
  req.Mode = Mode();
  req.Origin = Origin;
  req.Grant = Grant;
  req.Call = call;
  const Decision decision = security->Admit(req);
  // A refusal is returned as a failure and counts toward the repeat limit of its fingerprint.
  if (!decision.Allowed) return record_failure(ToolError(decision.Code, decision.Reason));

  // Hooks are fetched under the lock and held by shared_ptr, so a concurrent SetHooks does not
  // free them mid-call. beforeShellExecution runs only for shell tools, and only when preToolUse
  // did not block.
  if (auto h = Hooks()) {
    HookDecision d = h->Run(stop, "preToolUse", tool, args, "");
    if (!d.Blocked && IsShellTool(tool)) d = h->Run(stop, "beforeShellExecution", tool, args, "");
    if (d.Blocked) return record_failure(ToolError("hook_blocked", d.Reason));
  }

  // The anchor is found before dispatch, so any write is filed under the message that asked for
  // this call.
  std::string output = Dispatch(stop, call, AnchorFor(tool_id), tool, args);

  if (auto h = Hooks()) {
    // The decisions of the post hooks are not read, so they cannot block or change the output.
    h->Run(stop, "postToolUse", tool, args, output);
    static const std::set<std::string> kEdits = {"edit_file", "write_file", "kolu_edit_file", "kolu_write_file",
                                                 "kolu_apply_diff"};
    if (kEdits.contains(tool)) h->Run(stop, "afterFileEdit", tool, args, output);
  }
  // Failures reported in the tool's own output are enriched and counted as well, so a tool that
  // keeps failing on the same arguments is cut off on the third try.
  if (ClassifyToolFailure(tool, output).Code != "ok") output = record_failure(output);
  // Truncation comes last, so it applies to the enriched text too.
  return TruncateToolOutput(output, kToolOutputLimit);
}

std::string Runner::AnchorFor(std::string_view tool_id) const {
  // Calls of one model reply may run at once, and a turn's follow-ups reuse
  // the runner: each call finds its own message through its row.
  if (Checkpoints != nullptr && !tool_id.empty() && !ConversationID.empty()) {
    // An empty lookup falls back to AnchorMessageID, as does a missing store, tool ID or
    // conversation ID.
    if (std::string id = Checkpoints->MessageOfTool(ConversationID, tool_id); !id.empty()) return id;
  }
  return AnchorMessageID;
}

std::string Runner::Dispatch(std::stop_token stop, const PendingCall& call, const std::string& anchor,
                             std::string_view name, std::string_view args_text) {
  const ParsedArgs parsed = ParseToolArgumentsResult(args_text);
  // Extracted and repaired arguments are accepted; only text that yields no JSON object is
  // refused.
  if (!parsed.Ok) return ToolError("bad_args", "arguments must be a JSON object");
  const nlohmann::json& a = parsed.Args;
  // The own-folder check runs before any tool, whatever its name.
  if (std::string refused = RefuseOwnFolders(a); !refused.empty()) return refused;
  const std::string n(name);
  if (n == "read_file" || n == "kolu_read_file") return ReadFileArgs(a);
  if (n == "list_dir" || n == "kolu_list_files") return ListDir(ArgText(a, "path"));
  if (n == "search_files" || n == "kolu_search_files") return SearchFiles(ArgText(a, "pattern"));
  if (n == "grep")
    return GrepArgs(stop, ArgText(a, "pattern"), ArgText(a, "path"), ArgText(a, "glob"),
                    ArgBool(a, "case_insensitive"));
  if (n == "kolu_glob") return Glob(ArgText(a, "pattern"));
  if (n == "kolu_semantic_search") return SemanticSearch(a);
  if (n == "kolu_open_file") return OpenFileTool(ArgText(a, "path"));
  if (n == "kolu_lookup_allowance") return LookupAllowance(ArgText(a, "tool"));
  if (n == "write_file" || n == "kolu_write_file")
    return WriteFileTool(ArgText(a, "path"), ArgText(a, "content"), anchor);
  if (n == "edit_file" || n == "kolu_edit_file") return EditFileArgs(a, anchor);
  if (n == "kolu_apply_diff") return ApplyDiffTool(a, anchor);
  if (n == "run_command" || n == "kolu_terminal_exec")
    return RunCommand(stop, call.ToolID, ArgText(a, "command"), ArgInt(a, "timeout_ms"));
  if (n == "git_status" || n == "kolu_git_status") return RunGit(stop, {"status", "--short"});
  if (n == "kolu_git_branch") return RunGit(stop, {"branch", "--show-current"});
  if (n == "git_diff" || n == "kolu_git_diff") return GitDiff(stop, ArgText(a, "scope"), ArgText(a, "path"));
  if (n == "kolu_git_log") {
    const long limit = ArgInt(a, "limit");
    // A missing, zero or negative limit gives 20 entries.
    return RunGit(stop, {"log", "-n", std::to_string(limit > 0 ? limit : 20), "--oneline"});
  }
  if (n == "kolu_git_stage") return GitPaths(stop, true, ArgList(a, "paths"));
  if (n == "kolu_git_unstage") return GitPaths(stop, false, ArgList(a, "paths"));
  if (n == "kolu_git_commit") return GitCommit(stop, ArgText(a, "message"), ArgList(a, "paths"));
  if (n == "terminal_read" || n == "kolu_terminal_read") return TerminalRead(ArgText(a, "id"));
  if (n == "terminal_send" || n == "kolu_terminal_send") return TerminalSend(ArgText(a, "id"), ArgText(a, "text"));
  if (n == "kolu_terminal_list") return TerminalList();
  if (n == "kolu_terminal_send_key") return TerminalSendKey(ArgText(a, "id"), ArgText(a, "key"));
  if (n == "kolu_spawn_subagent")
    return SpawnSubagent(stop, ArgText(a, "role"), ArgText(a, "prompt"), ArgInt(a, "max_iterations"),
                         ArgBool(a, "isolate"), anchor);
  if (n == "kolu_update_plan") return UpdatePlan(a);
  if (n == "kolu_ask_user") return AskUserTool(stop, ArgText(a, "question"), ArgList(a, "options"));
  if (n == "kolu_invoke_skill") return InvokeSkill(ArgText(a, "name"), ArgText(a, "query"));
  if (n == "kolu_lint_changes") {
    // Checked here as well, since a model may name the tool even when it was not offered.
    if (!LintChanges) return ToolError("unavailable", "the lint tools are not available in this session");
    return LintChangesTool(stop, ArgList(a, "paths"));
  }
  if (n == "kolu_web_fetch") return WebFetch(stop, ArgText(a, "url"), ArgInt(a, "max_chars"));
  if (computer::IsComputerTool(n)) return MustJSON(computer::RunComputerTool(*ComputerInUse(), n, a));
  // Any mcp__ name goes to CallMCP, which refuses servers not bound on this runner.
  if (n.size() >= 5 && n.starts_with("mcp__")) return CallMCP(stop, n, a);
  if (n.starts_with("kolu_browser_")) return BrowserTool(n, a);
  if (n == "kolu_lsp") return LSPQuery(stop, a);
  if (n.starts_with("kolu_debug_")) return DebugTool(n, a);
  return ToolError("unknown_tool", "unknown tool");
}

std::shared_ptr<computer::ComputerBackend> Runner::ComputerInUse() {
  std::lock_guard lock(mu_);
  // The backend is made under mu_, so concurrent first calls share one desktop backend.
  if (!Computer) Computer = computer::NewDesktopBackend();
  return Computer;
}

std::string Runner::RefuseOwnFolders(const nlohmann::json& args) const {
  if (OwnFolders.empty() || !args.is_object()) return {};
  std::vector<std::string> paths;
  for (const char* key : {"path", "file", "file_path", "target"})
    if (auto it = args.find(key); it != args.end() && it->is_string()) paths.push_back(it->get<std::string>());
  if (auto it = args.find("paths"); it != args.end() && it->is_array())
    for (const auto& p : *it)
      if (p.is_string()) paths.push_back(p.get<std::string>());
  if (paths.empty()) return {};
  const std::string root = Root();
  for (const auto& p : paths) {
    // An empty path is checked as the root itself.
    auto abs = ResolveInRoot(root, p.empty() ? std::string_view(".") : std::string_view(p));
    if (!abs) continue;  // the tool gives its own answer
    auto real = ResolveLinks(*abs);
    const std::string target = real ? *real : *abs;
    for (const auto& f : OwnFolders) {
      auto fence = ResolveLinks(f);
      // Link-resolved targets are checked against each folder resolved through its links, and the
      // unresolved path against the folder merely cleaned, so both a symlink into an own folder
      // and a plain path through one are refused.
      if (LexicallyInside(fence ? *fence : CleanPath(f), target) || LexicallyInside(CleanPath(f), *abs))
        return ToolError("path_outside_workspace", "path is in one of kolu's own folders: " + p);
    }
  }
  return {};
}

std::string Runner::LookupAllowance(const std::string& tool_in) const {
  // An empty tool name asks about read_file.
  const std::string tool = tool_in.empty() ? "read_file" : tool_in;
  SecurityLayer fallback;
  const SecurityLayer* security = Security ? Security.get() : &fallback;
  const ToolGrade grade = security->Grade(tool);
  const auto verdict = Grant.Evaluate(tool, grade);
  const std::string m = Mode();
  // Outside the agent and debug modes, a tool graded confirm is reported as not allowed even when
  // the grant admits it.
  const bool allowed = verdict.Allowed && (m == "agent" || m == "debug" || grade != "confirm");
  return MustJSON({{"ok", true}, {"tool", tool}, {"grade", grade}, {"allowed", allowed}, {"code", verdict.Code}});
}

void Runner::BindMCP(const std::string& server, const std::vector<MCPTool>& tools, MCPCallFunc call) {
  // An empty server name binds nothing; binding again under the same name replaces the earlier
  // tools and call function.
  if (server.empty()) return;
  MCPBinding b;
  b.call = std::move(call);
  for (const auto& t : tools) {
    ToolSchema s;
    s.Name = "mcp__" + server + "__" + t.Name;
    s.Description = t.Description;
    // Names take the mcp__server__tool form that SplitMCPName later takes apart, and a tool
    // without an input schema gets the text null.
    s.Parameters = t.InputSchema ? MustJSON(*t.InputSchema) : "null";
    b.tools.push_back(std::move(s));
  }
  std::lock_guard lock(mu_);
  mcp_[server] = std::move(b);
}

void Runner::BindMCPClient(const std::string& server, std::shared_ptr<MCPToolClient> client,
                           const std::vector<MCPTool>& tools) {
  // A null client leaves the bindings as they were.
  if (!client) return;
  BindMCP(server, tools, [client](std::stop_token stop, const std::string& tool, const nlohmann::json& args) {
    return client->CallTool(std::move(stop), tool, args);
  });
}

std::string Runner::CallMCP(std::stop_token stop, std::string_view full, const nlohmann::json& args) {
  std::string server, tool;
  MCPCallFunc call;
  if (SplitMCPName(full, server, tool)) {
    std::lock_guard lock(mu_);
    // The call function is copied out under the lock and run without it, so a slow server does not
    // hold mu_.
    if (auto it = mcp_.find(server); it != mcp_.end()) call = it->second.call;
  }
  if (!call) return ToolError("mcp_unbound", "MCP tool is not bound on this runner");
  auto result = call(std::move(stop), tool, args);
  if (!result) return ToolError("mcp_error", result.error().Message());
  auto v = nlohmann::json::parse(*result, nullptr, false);
  // A reply that parses as JSON passes through as given; other text is wrapped as the result
  // string of a successful answer.
  if (!v.is_discarded()) return *result;
  return MustJSON({{"ok", true}, {"result", *result}});
}

}  // namespace kolu::agentchat
