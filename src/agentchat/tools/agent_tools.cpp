// The tools that work on the agent's own course: a subagent with a narrower
// grant (optionally in a worktree of its own), the plan checklist, a question
// to the user and a skill's instructions.

#include <fmt/format.h>

#include "agentchat/context/hygiene.h"
#include "agentchat/context/prompt.h"
#include "agentchat/providers/stream_read.h"
#include "agentchat/store/records.h"
#include "agentchat/tools/json_text.h"
#include "agentchat/tools/runner.h"
#include "base/text.h"

namespace kolu::agentchat {
namespace {

// Used when the caller gives zero or a negative request limit.
constexpr long kDefaultSubagentRequests = 8;
// The cap on any request limit the caller gives.
constexpr long kMostSubagentRequests = 12;
// The reply token limit for each request the subagent sends.
constexpr int64_t kSubagentMaxTokens = 2048;

// Maps a role name to the subagent's mode and permission ceiling, whether it is held to the verify
// tool list, and whether the parent must be in a writing mode.
struct Role {
  const char* word;
  const char* shown;
  const char* child_mode;  // empty: the parent's mode
  const char* permission;  // empty: the parent grant's ceiling
  bool verify_tools;
  bool needs_writing_parent;
};

// Role names are matched in lower case; the role given to the user is the capitalized name.
constexpr Role kRoles[] = {
    {"explore", "Explore", "plan", "plan", false, false},
    {"plan", "Plan", "plan", "plan", false, false},
    {"verify", "Verify", "agent", "automatic", true, true},
    {"general", "General", "", "", false, true},
};

// An allow-list for verify subagents: reading, searching, git and lint tools, plus running
// commands and reading terminals.
const std::vector<std::string>& VerifyTools() {
  static const std::vector<std::string> kTools = {
      "read_file",    "list_dir",        "search_files",      "grep",        "kolu_glob",     "git_status", "git_diff",
      "kolu_git_log", "kolu_git_branch", "kolu_lint_changes", "run_command", "terminal_read", "kolu_lsp"};
  return kTools;
}

providers::ChatMessage ChatMsg(std::string role, std::string content) {
  providers::ChatMessage m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// Only "agent" and "debug" count as modes that write; any other mode is read-only for the readOnly
// flag.
bool WritingMode(std::string_view mode) { return mode == "agent" || mode == "debug"; }

}  // namespace

// Returns a copy under the lock so callers never see the plan mid-update.
std::vector<PlanStep> Runner::CopyPlan() const {
  std::lock_guard lock(mu_);
  return plan_;
}

void Runner::SetPlan(std::vector<PlanStep> steps) {
  std::lock_guard lock(mu_);
  plan_ = std::move(steps);
}

// A missing "steps" key is an error, but null clears the plan. Field names are matched in any
// case. Unknown fields and null values are skipped, and a non-string value for id, title or status
// rejects the whole call. The plan is replaced only after every step decodes.
std::string Runner::UpdatePlan(const nlohmann::json& args) {
  auto it = args.find("steps");
  if (it == args.end()) return ToolError("bad_args", "steps required");
  std::vector<PlanStep> steps;
  if (!it->is_null()) {
    if (!it->is_array())
      return ToolError("bad_args", "steps: cannot decode " + std::string(it->type_name()) + " into a list of steps");
    for (const auto& v : *it) {
      if (!v.is_object()) return ToolError("bad_args", "steps: each step must be an object");
      PlanStep step;
      for (auto f = v.begin(); f != v.end(); ++f) {
        const std::string key = base::ToLowerASCII(f.key());
        // Picks the step field that this key fills; a null pointer means the key is ignored.
        std::string* field = key == "id"       ? &step.ID
                             : key == "title"  ? &step.Title
                             : key == "status" ? &step.Status
                                               : nullptr;
        if (field == nullptr || f->is_null()) continue;
        if (!f->is_string()) return ToolError("bad_args", "steps: field " + f.key() + " must be a string");
        *field = f->get<std::string>();
      }
      steps.push_back(std::move(step));
    }
  }
  const size_t n = steps.size();
  SetPlan(std::move(steps));
  // Reports the number of steps stored.
  return MustJSON({{"ok", true}, {"steps", n}});
}

std::string Runner::AskUserTool(std::stop_token stop, const std::string& question,
                                const std::vector<std::string>& options) {
  // Without a bridge attached, no question can be asked.
  if (!AskUser) return ToolError("not_attached", "no ask-user bridge");
  auto answer = AskUser(stop, question, options);
  if (!answer) return ToolError("ask_failed", answer.error().Message());
  return MustJSON({{"ok", true}, {"answer", *answer}});
}

// The first skill whose name matches in any case wins. Its prompt is built from the skill and the
// query.
std::string Runner::InvokeSkill(const std::string& name, const std::string& query) const {
  const std::string want = base::ToLowerASCII(name);
  for (const auto& skill : Skills) {
    if (base::ToLowerASCII(skill.Name) != want) continue;
    return MustJSON({{"ok", true}, {"name", skill.Name}, {"prompt", context::InvokePrompt(skill, query)}});
  }
  return ToolError("not_found", "skill not loaded");
}

std::string Runner::LintChangesTool(std::stop_token stop, std::vector<std::string> paths) {
  // With no paths given, every path recorded in the run's changes is linted.
  if (paths.empty()) {
    std::lock_guard lock(mu_);
    for (const auto& c : changes_) paths.push_back(c.Path);
  }
  const LintReport report = LintChanges(stop, Root(), paths);
  AnnotateLint(report);
  // The arrays start as JSON null, so an empty list is reported as null; push_back turns null into
  // an array.
  nlohmann::json findings = nullptr, ran = nullptr, skips = nullptr;
  for (const auto& f : report.Findings)
    findings.push_back({{"Tool", f.Tool},
                        {"File", f.File},
                        {"Line", f.Line},
                        {"Column", f.Column},
                        {"Rule", f.Rule},
                        {"Message", f.Message}});
  for (const auto& r : report.Ran) ran.push_back(r);
  for (const auto& s : report.Skips) skips.push_back({{"Tool", s.Tool}, {"Reason", s.Reason}});
  return MustJSON({{"ok", true}, {"findings", findings}, {"ran", ran}, {"skips", skips}});
}

// A blank prompt is refused, as is a grant without subagent rights or depth. The role defaults to
// explore, and roles that need a writing parent are refused in read-only modes. The child gets a
// grant narrowed from the parent's and a runner sharing the parent's bridges, and runs a bounded
// loop of requests and tool calls. The reply gathers the streamed text into a summary.
std::string Runner::SpawnSubagent(std::stop_token stop, const std::string& role_in, const std::string& prompt_in,
                                  long max_iterations, bool isolate, const std::string& anchor) {
  const std::string prompt(base::TrimSpace(prompt_in));
  if (prompt.empty()) return ToolError("bad_args", "prompt required");
  if (!Grant.AllowsSubagent || Grant.MaxDepthRemaining <= 0)
    return ToolError("grant_subagent_depth_exceeded", "nested subagent delegation disallowed at current grant depth");
  std::string word = base::ToLowerASCII(base::TrimSpace(role_in));
  if (word.empty()) word = "explore";
  const Role* role = nullptr;
  for (const auto& r : kRoles)
    if (word == r.word) role = &r;
  if (role == nullptr) return ToolError("bad_args", "role must be Explore, Plan, Verify, or General");
  const std::string parent_mode = Mode();
  if (role->needs_writing_parent && !WritingMode(parent_mode))
    return ToolError("mode_ceiling", fmt::format("{} subagent requires Agent or Debug mode", role->shown));

  std::optional<std::vector<std::string>> allowed;
  if (role->verify_tools) allowed = VerifyTools();
  // The role's own ceiling applies unless it is empty, in which case the parent grant's ceiling is
  // used.
  const std::string permission = *role->permission ? role->permission : Grant.MaxPermissionMode;
  const DynamicGrant role_grant = NewGrant(permission, "workspace", Origin, allowed, {}, Grant.MaxDepthRemaining);
  // Narrowing keeps the child within both the parent grant and the role grant.
  const DynamicGrant child_grant = Grant.Narrowed(role_grant, true);
  if (!SubagentProvider) return ToolError("not_attached", "no subagent provider attached");

  std::string child_root = Root();
  std::optional<CreatedWorktree> worktree;
  // General subagents always try a worktree. If creation fails or gives an empty folder, the child
  // silently works in the parent's root.
  if ((isolate || word == "general") && WorktreeCreate) {
    auto made = WorktreeCreate(stop, "sub-" + NewID());
    if (made && !made->Dir.empty()) {
      worktree = *made;
      child_root = made->Dir;
    }
  }
  // An empty child mode means the child runs in the parent's mode.
  const std::string child_mode = *role->child_mode ? role->child_mode : parent_mode;

  auto child = NewRunner(child_root, child_mode);
  child->Grant = child_grant;
  child->Origin = child_grant.Origin;
  child->Terminal = Terminal;
  child->LSP = LSP;
  child->Git = Git;
  child->OpenFile = OpenFile;
  child->AskUser = AskUser;
  child->SetHooks(Hooks());
  child->Skills = Skills;
  child->Checkpoints = Checkpoints;
  child->ConversationID = ConversationID;
  // Child tool calls are attached to the parent's anchor message.
  child->AnchorMessageID = anchor;  // the child's calls have no rows of their own
  child->ConfirmDangerous = ConfirmDangerous;
  child->Approvals = Approvals;
  child->OnChange = OnChange;
  child->OnCheckpoint = OnCheckpoint;
  child->WorktreeCreate = WorktreeCreate;
  child->WorktreeRemove = WorktreeRemove;
  child->SubagentProvider = SubagentProvider;
  child->SubagentModel = SubagentModel;
  child->FetchAddresses = FetchAddresses;
  child->SpillDir = SpillDir;
  child->LintChanges = LintChanges;
  {
    std::lock_guard lock(mu_);
    std::lock_guard child_lock(child->mu_);
    child->mcp_ = mcp_;
  }

  context::SystemPromptInput in;
  in.Mode = child_mode;
  in.Workspace = child_root;
  in.Skills = Skills;
  const std::string system =
      context::BuildSystemPrompt(in) + fmt::format(
                                           "\n\n## Subagent Role: {}\nComplete the delegated subtask concisely and "
                                           "return concrete findings.",
                                           role->shown);
  std::vector<providers::ChatMessage> messages;
  messages.push_back(ChatMsg("system", system));
  // The system prompt is marked cacheable, since it is the same on each request of the loop.
  messages.back().Cache = true;
  messages.push_back(ChatMsg("user", prompt));
  std::vector<providers::ToolSchema> tools;
  for (const auto& s : child->ToolSchemasForMode(child_mode)) tools.push_back({s.Name, s.Description, s.Parameters});

  // For example, 0 gives 8 requests, 5 gives 5, and 20 is capped to 12.
  const long most = max_iterations <= 0 ? kDefaultSubagentRequests : std::min(max_iterations, kMostSubagentRequests);
  std::string all_text;
  int tool_count = 0;
  long requests = 0;
  for (long i = 0; i < most; ++i) {
    if (stop.stop_requested()) return ToolError("canceled", "context canceled");
    providers::ChatRequest req;
    req.Model = SubagentModel.empty() ? "auto" : SubagentModel;
    // The subagent's tool outputs go out through the same secret redaction as the turn's.
    req.Messages = context::RedactToolOutputs(messages).messages;
    req.Tools = tools;
    req.MaxTokens = kSubagentMaxTokens;
    // The text and tool calls of this request only; all_text gathers the text of every request for
    // the summary.
    std::string text;
    std::vector<providers::ToolCall> calls;
    auto st = SubagentProvider->Stream(stop, req, [&](providers::StreamDelta d) {
      text += d.Text;
      all_text += d.Text;
      // Tool call deltas are merged as they stream in, so calls split across chunks become whole
      // calls.
      if (!d.ToolCalls.empty()) calls = providers::MergeToolDeltas(std::move(calls), d.ToolCalls);
    });
    if (!st) return ToolError("subagent_failed", st.error().Message());
    ++requests;
    // A reply with no tool calls ends the loop early.
    if (calls.empty()) break;
    // Calls missing an ID get one built from the round and call index, such as "sub_2_0", so each
    // tool result can refer back to its call.
    for (size_t j = 0; j < calls.size(); ++j)
      if (calls[j].ID.empty()) calls[j].ID = fmt::format("sub_{}_{}", i, j);
    messages.push_back(ChatMsg("assistant", text));
    messages.back().ToolCalls = calls;
    for (const auto& call : calls) {
      // The empty first argument gives no row ID; results go back to the model in call order.
      const std::string result = child->ExecuteWithID(stop, "", call.Name, call.Args);
      messages.push_back(ChatMsg("tool", result));
      messages.back().ToolCallID = call.ID;
      ++tool_count;
    }
  }
  nlohmann::json out = {{"ok", true},
                        {"role", role->shown},
                        {"summary", std::string(base::TrimSpace(providers::StripThinkingTags(all_text)))},
                        {"toolCount", tool_count},
                        {"iterations", requests},
                        {"readOnly", !WritingMode(child_mode)}};
  if (worktree) {
    out["worktreePath"] = worktree->Dir;
    out["worktreeBranch"] = worktree->Branch;
  }
  return MustJSON(out);
}

}  // namespace kolu::agentchat
