#pragma once
// The tool runner of one agent turn: every tool call passes the repeated-
// failure check, admission (with the approval gate), the workspace hooks,
// dispatch, failure classification and the output limit, and answers one
// JSON text. Nothing is thrown to the caller.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agentchat/computer/backend.h"
#include "agentchat/context/rules.h"
#include "agentchat/providers/wire.h"
#include "agentchat/tools/arg_repair.h"
#include "agentchat/tools/bridges.h"
#include "agentchat/tools/browser_bridge.h"
#include "agentchat/tools/command_paths.h"
#include "agentchat/tools/file_changes.h"
#include "agentchat/tools/mcp_tools.h"
#include "agentchat/tools/security.h"
#include "base/error.h"

namespace kolu::procutil {
class ProcessGroupRegistry;
}

namespace kolu::agentchat {

class ApprovalGate;
class HooksRunner;
class Store;
struct Checkpoint;

// The matching engine of the edit tools, on text in LF form.
struct EditOutcome {
  std::string Text;
  int Count = 0;
  std::string Code;  // empty on success
  std::string Message;
};
EditOutcome ApplyEditReplacement(std::string_view text, std::string_view old_text, std::string_view new_text,
                                 bool replace_all);

using PlanStep = providers::PlanStep;

struct EditHunk {
  std::string OldString;
  std::string NewString;
  bool ReplaceAll = false;
};

struct PostWriteDiagnosticItem {
  std::string Severity;  // "error", "warning", "info" or "hint"
  int Line = 1;
  int Column = 1;
  std::string Source;
  std::string Message;
};
struct PostWriteDiagnostics {
  int ErrorCount = 0;
  int WarningCount = 0;
  std::vector<PostWriteDiagnosticItem> Items;  // at most 8
};
// Whatever the language-server bridge answered, as a summary; none when it
// counts no error and no warning.
std::optional<PostWriteDiagnostics> SummarizeLSPDiagnostics(const nlohmann::json& value);

// The bytes a terminal expects for a key name ("enter", "ctrl+c", "up", ...);
// an unknown name comes back as given.
std::string TranslateTerminalKey(std::string_view key);

// Whether web fetch may connect to an address (numeric text, v4 or v6).
using AddressPolicy = std::function<bool(std::string_view ip)>;
// Refuses loopback, private, link-local, unique-local, multicast, unspecified
// and cloud-metadata addresses.
bool PublicAddressOnly(std::string_view ip);

struct ToolSchema {
  std::string Name;
  std::string Description;
  std::string Parameters;  // JSON Schema text
};

using OpenFileFunc = std::function<Status(const std::string& abs_path)>;
using MCPCallFunc =
    std::function<Result<std::string>(std::stop_token, const std::string& tool, const nlohmann::json& args)>;

class Runner {
 public:
  // Set before the first call; read without the lock.
  std::unique_ptr<SecurityLayer> Security;
  std::string Origin = "user";
  DynamicGrant Grant;
  OpenFileFunc OpenFile;
  std::string ConversationID;
  bool ConfirmDangerous = false;
  std::shared_ptr<ApprovalGate> Approvals;
  // Folders of this program's own (its data, the key of saved secrets, its
  // cache): no tool reads or writes there, whatever the workspace.
  std::vector<std::string> OwnFolders;
  // Not owned; outlives the runner. Absent: writes take no checkpoint.
  Store* Checkpoints = nullptr;
  // A call's file changes and checkpoint are filed under the assistant
  // message that asked for it: the one holding the call's tool row in
  // Checkpoints, else this one (a subagent's calls, calls without a row).
  std::string AnchorMessageID;
  std::function<void(const FileChange&)> OnChange;
  std::function<void(const Checkpoint&)> OnCheckpoint;
  // The recent lines of a running command, by tool-call ID; called from the
  // command's reader threads.
  std::function<void(const std::string& tool_id, const std::string& tail)> OnToolLive;
  // Where the command tool files the process group of each command while it
  // runs, so the program can tell its descendants; may be empty.
  std::shared_ptr<procutil::ProcessGroupRegistry> ProcessGroups;
  std::shared_ptr<TerminalBridge> Terminal;
  // Empty: the git tools start git themselves in the root.
  GitFunc Git;
  std::shared_ptr<LSPBridge> LSP;
  std::shared_ptr<DebugBridge> Debug;
  // Shared by every runner of the program.
  std::shared_ptr<DebugIngestBridge> DebugIngest;
  // The built-in browser; it may also offer the page's document (BrowserDOMBridge).
  std::shared_ptr<BrowserBridge> Browser;
  // Empty: PublicAddressOnly.
  AddressPolicy FetchAddresses;
  // Folder for the full output of long commands; empty: the private
  // "tool-outputs" folder of the user's cache folder.
  std::string SpillDir;
  // The subagent tool's model stream and model ("auto" when empty).
  std::shared_ptr<providers::StreamProvider> SubagentProvider;
  std::string SubagentModel;
  AskUserFunc AskUser;
  std::vector<context::Skill> Skills;
  WorktreeCreateFunc WorktreeCreate;
  WorktreeRemoveFunc WorktreeRemove;
  // The desktop the computer-use tools drive; when unset, the first such call
  // makes one for this runner (under the lock), so it never outlives the turn.
  std::shared_ptr<computer::ComputerBackend> Computer;
  // The lint of changed files (the turn engine's); unset: kolu_lint_changes
  // is not offered and answers "unavailable".
  std::function<LintReport(std::stop_token, const std::string& root, const std::vector<std::string>& paths)>
      LintChanges;

  ~Runner();

  std::string ExecuteWithID(std::stop_token stop, std::string_view tool_id, std::string_view name,
                            std::string_view args);
  std::string Execute(std::stop_token stop, std::string_view name, std::string_view args) {
    return ExecuteWithID(std::move(stop), "", name, args);
  }

  std::string Root() const;
  std::string Mode() const;
  std::shared_ptr<HooksRunner> Hooks() const;
  void SetRoot(std::string root);
  void SetMode(std::string mode);
  void SetHooks(std::shared_ptr<HooksRunner> hooks);

  void BindMCP(const std::string& server, const std::vector<MCPTool>& tools, MCPCallFunc call);
  void BindMCPClient(const std::string& server, std::shared_ptr<MCPToolClient> client,
                     const std::vector<MCPTool>& tools);

  std::vector<ToolSchema> ToolSchemas() const { return ToolSchemasForMode(Mode()); }
  std::vector<ToolSchema> ToolSchemasForMode(std::string_view mode) const;

  // How often a fingerprint has failed (for tests and the loop guard).
  int FailureCount(std::string_view fingerprint) const;

  // The files written so far, in write order (a copy).
  std::vector<FileChange> FileChanges() const;
  void AnnotateLint(const LintReport& report);
  // Called when the runner is prepared for a turn: the next write picks or
  // makes the turn's checkpoint.
  void ResetTurnCheckpoint();

  // The plan checklist of the turn (copies in and out).
  std::vector<PlanStep> CopyPlan() const;
  void SetPlan(std::vector<PlanStep> steps);

 private:
  friend std::unique_ptr<Runner> NewRunner(std::string root, std::string mode);
  Runner() = default;

  bool ConfirmTool(std::string_view name, const PendingCall& call);
  std::string RefusalOf(std::string_view name, const PendingCall& call) const;
  // Where this runner's commands start and what they may not reach.
  CommandPlace Place() const;
  // The refusal of a call whose path arguments reach into OwnFolders; empty when none does.
  std::string RefuseOwnFolders(const nlohmann::json& args) const;
  // The assistant message a call is filed under (see AnchorMessageID).
  std::string AnchorFor(std::string_view tool_id) const;
  std::string Dispatch(std::stop_token stop, const PendingCall& call, const std::string& anchor, std::string_view name,
                       std::string_view args);
  std::string LookupAllowance(const std::string& tool) const;
  std::string CallMCP(std::stop_token stop, std::string_view full, const nlohmann::json& args);
  // The kolu_browser_* tools (browser_tools.cpp).
  std::string BrowserTool(std::string_view name, const nlohmann::json& args);
  // The language-server and run-and-debug tools (workbench_tools.cpp).
  std::string LSPQuery(std::stop_token stop, const nlohmann::json& args);
  std::string DebugTool(std::string_view name, const nlohmann::json& args);

  // The reading tools (read_tools.cpp).
  std::string ReadFileArgs(const nlohmann::json& args) const;
  std::string ListDir(const std::string& path) const;
  std::string SearchFiles(const std::string& pattern) const;
  std::string GrepArgs(std::stop_token stop, const std::string& pattern, const std::string& path,
                       const std::string& glob, bool case_insensitive) const;
  std::string Glob(const std::string& pattern) const;
  std::string SemanticSearch(const nlohmann::json& args) const;
  std::string OpenFileTool(const std::string& path) const;

  // The writing tools (write_tools.cpp, diagnostics.cpp).
  struct Snapshot {
    std::string before;
    bool existed = false;
    std::string abs;
  };
  // anchor: the assistant message the write is filed under.
  Result<Snapshot> TakeSnapshot(const std::string& path, const std::string& anchor);
  void NoteChange(const std::string& abs, const std::string& before, const std::string& after, bool existed,
                  const std::string& anchor);
  Status WriteInRoot(const std::string& abs, std::string_view data) const;
  std::string WriteFileTool(const std::string& path, const std::string& content, const std::string& anchor);
  std::string EditWith(const std::string& path, const std::string& anchor,
                       const std::function<std::string(std::string& text, nlohmann::json& out)>& edit);
  std::string EditFile(const std::string& path, const std::string& old_text, const std::string& new_text,
                       bool replace_all, const std::string& anchor);
  std::string EditFileArgs(const nlohmann::json& args, const std::string& anchor);
  std::string EditFileMulti(const std::string& path, const std::vector<EditHunk>& hunks, const std::string& anchor);
  std::string ApplyDiffTool(const nlohmann::json& args, const std::string& anchor);
  void AttachDiagnostics(nlohmann::json& out, const std::string& abs, const char* key) const;

  // The command, git and terminal tools (command_tools.cpp).
  std::string RunCommand(std::stop_token stop, const std::string& tool_id, const std::string& command, long timeout_ms);
  std::string RunGit(std::stop_token stop, const std::vector<std::string>& args);
  std::string GitDiff(std::stop_token stop, const std::string& scope, const std::string& path);
  std::string GitPaths(std::stop_token stop, bool add, std::vector<std::string> paths);
  std::string GitCommit(std::stop_token stop, const std::string& message, const std::vector<std::string>& paths);
  std::string TerminalRead(const std::string& id);
  std::string TerminalSend(const std::string& id, const std::string& text);
  std::string TerminalList();
  std::string TerminalSendKey(const std::string& id, const std::string& key);

  // The subagent, plan, question and skill tools (agent_tools.cpp).
  std::string SpawnSubagent(std::stop_token stop, const std::string& role, const std::string& prompt,
                            long max_iterations, bool isolate, const std::string& anchor);
  std::string UpdatePlan(const nlohmann::json& args);
  std::string AskUserTool(std::stop_token stop, const std::string& question, const std::vector<std::string>& options);
  std::string InvokeSkill(const std::string& name, const std::string& query) const;
  std::string LintChangesTool(std::stop_token stop, std::vector<std::string> paths);

  std::shared_ptr<computer::ComputerBackend> ComputerInUse();

  // Web fetch (web_fetch.cpp).
  std::string WebFetch(std::stop_token stop, const std::string& url, long max_chars) const;

  struct MCPBinding {
    MCPCallFunc call;
    std::vector<ToolSchema> tools;
  };

  mutable std::mutex mu_;
  std::string root_;
  std::string mode_;
  std::shared_ptr<HooksRunner> hooks_;
  std::map<std::string, MCPBinding> mcp_;
  FailureCounts failures_;
  std::vector<FileChange> changes_;
  std::string turn_checkpoint_id_;
  std::string turn_checkpoint_anchor_;  // the message turn_checkpoint_id_ was made for
  std::vector<PlanStep> plan_;
};

std::unique_ptr<Runner> NewRunner(std::string root, std::string mode);

}  // namespace kolu::agentchat
