/*
 * Decides whether a tool call may run. BuiltinGrades maps known tool names to safe, confirm or
 * deny, and SecurityLayer::Admit applies its checks in a fixed order: grade, policy refusal, mode
 * ceiling, external origin, user confirmation, the request's dynamic grant, then a rate limit on
 * network tools. A DynamicGrant only narrows when combined with a child grant: allowlists
 * intersect, denylists unite, and the stricter mode and scope win. AdmitRuntimeMark stamps marks
 * with a host seal, which HostSealed and HostAdmitted check.
 */
#include "agentchat/tools/security.h"

#include <algorithm>

#include "agentchat/tools/approval.h"

namespace kolu::agentchat {

// Names missing from this map are graded confirm by SecurityLayer::Grade.
std::map<std::string, ToolGrade> BuiltinGrades() {
  std::map<std::string, ToolGrade> g;
  for (const char* n : {"read_file",
                        "list_dir",
                        "search_files",
                        "grep",
                        "git_status",
                        "git_diff",
                        "terminal_read",
                        "kolu_invoke_skill",
                        "kolu_lookup_allowance",
                        "kolu_read_file",
                        "kolu_list_files",
                        "kolu_search_files",
                        "kolu_git_status",
                        "kolu_git_diff",
                        "kolu_terminal_read",
                        "kolu_glob",
                        "kolu_open_file",
                        "kolu_git_log",
                        "kolu_git_branch",
                        "kolu_terminal_list",
                        "kolu_browser_tabs",
                        "kolu_browser_screenshot",
                        "kolu_browser_snapshot",
                        "kolu_lint_changes",
                        "kolu_update_plan",
                        "kolu_ask_user",
                        "kolu_lsp",
                        "kolu_debug_list",
                        "kolu_debug_snapshot",
                        "kolu_debug_ingest",
                        "kolu_spawn_subagent",
                        "kolu_semantic_search",
                        "kolu_computer_windows",
                        "kolu_computer_screenshot"})
    g[n] = "safe";
  for (const char* n : {"write_file",
                        "edit_file",
                        "run_command",
                        "terminal_send",
                        "kolu_write_file",
                        "kolu_edit_file",
                        "kolu_terminal_send",
                        "kolu_terminal_exec",
                        "kolu_apply_diff",
                        "kolu_git_stage",
                        "kolu_git_unstage",
                        "kolu_git_commit",
                        "kolu_terminal_send_key",
                        "kolu_web_fetch",
                        "kolu_browser_navigate",
                        "kolu_browser_eval",
                        "kolu_browser_click",
                        "kolu_browser_fill",
                        "kolu_debug_run",
                        "kolu_debug_control",
                        "kolu_computer_move",
                        "kolu_computer_click",
                        "kolu_computer_scroll",
                        "kolu_computer_type",
                        "kolu_computer_key"})
    g[n] = "confirm";
  // Admit refuses deny-graded names before any other check, and Evaluate refuses them through its
  // forbidden-grade rule.
  for (const char* n : {"mint_runtime_mark", "kolu_mint_runtime_mark", "kolu_emit_mark", "admit_mark"}) g[n] = "deny";
  return g;
}

// A grant counts as zero only when no field was set, and Admit then skips Evaluate; AllowsSubagent
// is not part of the test.
bool DynamicGrant::IsZero() const {
  return MaxPermissionMode.empty() && MaxAccessScope.empty() && Origin.empty() && !AllowAll && AllowedTools.empty() &&
         DeniedTools.empty() && MaxDepthRemaining <= 0;
}

// The checks run in order and the first refusal wins, so a deny entry beats AllowAll or an
// allowlist entry, and a forbidden grade is reported ahead of either.
DynamicGrant::Verdict DynamicGrant::Evaluate(std::string_view name, std::string_view grade) const {
  const std::string n(name);
  if (grade == "deny" || grade == "forbidden")
    return {false, "grant_forbidden_grade", "Tool '" + n + "' has forbidden grade."};
  if (DeniedTools.contains(n))
    return {false, "grant_tool_denied", "Tool '" + n + "' is explicitly denied by active grant."};
  if (!AllowAll && !AllowedTools.contains(n))
    return {false, "grant_tool_outside_allowlist", "Tool '" + n + "' is outside the active grant allowlist."};
  if ((n == "kolu_spawn_subagent" || n == "kolu_run_workflow") && !AllowsSubagent)
    return {false, "grant_subagent_depth_exceeded", "Nested subagent delegation is disallowed at current grant depth."};
  // Only a plan ceiling refuses confirm-grade tools here; other mode values pass this check.
  if (MaxPermissionMode == "plan" && grade == "confirm")
    return {false, "grant_readonly_ceiling",
            "Active grant ceiling is read-only (plan); mutating tool '" + n + "' denied."};
  return {};
}

namespace {

// A lower rank is stricter; plan and any unknown string both rank 0.
int ModeRank(std::string_view m) {
  if (m == "ask") return 1;
  if (m == "automatic") return 2;
  if (m == "fullAccess") return 3;
  return 0;
}
bool KnownMode(std::string_view m) { return m == "plan" || m == "ask" || m == "automatic" || m == "fullAccess"; }

// An empty side means no limit, and any unknown result collapses to plan. E.g. automatic with ask
// gives ask; fullAccess with a misspelled mode picks the misspelling (rank 0), which then becomes
// plan.
std::string StrictestMode(const std::string& a, const std::string& b) {
  if (a.empty() && b.empty()) return {};
  if (a.empty()) return KnownMode(b) ? b : "plan";
  if (b.empty()) return KnownMode(a) ? a : "plan";
  std::string r = ModeRank(b) < ModeRank(a) ? b : a;
  return KnownMode(r) ? r : "plan";
}

}  // namespace

// AllowAll survives only if both grants have it; otherwise the result allows what both allow.
// Depth first loses one when consume_depth is set, then takes the child's if that is smaller. E.g.
// parent 2 with consume_depth and child 5 gives 1, subagents still allowed; parent 1 gives 0, and
// subagents are then off.
DynamicGrant DynamicGrant::Narrowed(const DynamicGrant& child, bool consume_depth) const {
  DynamicGrant g;
  if (AllowAll && child.AllowAll) {
    g.AllowAll = true;
  } else if (AllowAll) {
    g.AllowedTools = child.AllowedTools;
  } else if (child.AllowAll) {
    g.AllowedTools = AllowedTools;
  } else {
    std::set_intersection(AllowedTools.begin(), AllowedTools.end(), child.AllowedTools.begin(),
                          child.AllowedTools.end(), std::inserter(g.AllowedTools, g.AllowedTools.end()));
  }
  g.DeniedTools = DeniedTools;
  g.DeniedTools.insert(child.DeniedTools.begin(), child.DeniedTools.end());
  g.MaxPermissionMode = StrictestMode(MaxPermissionMode, child.MaxPermissionMode);
  int depth = MaxDepthRemaining;
  if (consume_depth && depth > 0) --depth;
  depth = std::min(depth, child.MaxDepthRemaining);
  g.AllowsSubagent = AllowsSubagent && child.AllowsSubagent && depth > 0;
  g.MaxDepthRemaining = std::max(depth, 0);
  // Scope stays empty only if both sides are empty; otherwise it is fullAccess only when every set
  // side is fullAccess, and any other value narrows it to workspace.
  const bool any = !MaxAccessScope.empty() || !child.MaxAccessScope.empty();
  const bool full = (MaxAccessScope.empty() || MaxAccessScope == "fullAccess") &&
                    (child.MaxAccessScope.empty() || child.MaxAccessScope == "fullAccess");
  g.MaxAccessScope = !any ? "" : (full ? "fullAccess" : "workspace");
  // external origin is sticky: once either side has it, every narrowed grant below keeps it.
  g.Origin = (Origin == "external" || child.Origin == "external") ? "external" : "user";
  return g;
}

// Unset mode, scope and origin get fullAccess, workspace and user. With no allowlist every tool is
// allowed, but an empty allowlist allows none; a depth below 1 is stored as 0 and turns subagents
// off.
DynamicGrant NewGrant(std::string_view permission_mode, std::string_view access_scope, std::string_view origin,
                      const std::optional<std::vector<std::string>>& allowed, const std::vector<std::string>& denied,
                      int depth) {
  DynamicGrant g;
  g.AllowsSubagent = true;
  g.MaxPermissionMode = permission_mode;
  g.MaxAccessScope = access_scope;
  g.Origin = origin;
  g.MaxDepthRemaining = depth;
  g.DeniedTools.insert(denied.begin(), denied.end());
  if (!allowed) {
    g.AllowAll = true;
  } else {
    g.AllowedTools.insert(allowed->begin(), allowed->end());
  }
  if (depth < 1) {
    g.MaxDepthRemaining = 0;
    g.AllowsSubagent = false;
  }
  if (g.Origin.empty()) g.Origin = "user";
  if (g.MaxAccessScope.empty()) g.MaxAccessScope = "workspace";
  if (g.MaxPermissionMode.empty()) g.MaxPermissionMode = "fullAccess";
  return g;
}

// Sliding window: a zero time means now, and stamps older than the window or later than now are
// dropped. A nonpositive window or limit falls back to 60 s and 24. E.g. with limit 24, a 25th
// call inside one minute returns false and records nothing, so refusals do not extend the wait.
bool RateLimiter::TryAcquire(std::chrono::system_clock::time_point now) {
  if (now == std::chrono::system_clock::time_point{}) now = std::chrono::system_clock::now();
  std::lock_guard lock(mu_);
  const auto window = window_.count() > 0 ? window_ : std::chrono::nanoseconds(std::chrono::seconds(60));
  const auto cutoff = now - window;
  std::erase_if(stamps_, [&](auto t) { return t <= cutoff || t > now; });
  const int limit = limit_ > 0 ? limit_ : 24;
  if (static_cast<int>(stamps_.size()) >= limit) return false;
  stamps_.push_back(now);
  return true;
}

// By default the clock is system time, and the three web tools share one limiter of 24 calls per
// 60 seconds.
SecurityLayer::SecurityLayer()
    : now([] { return std::chrono::system_clock::now(); }),
      grades_(BuiltinGrades()),
      network_{"kolu_web_search", "kolu_web_fetch", "web_search"},
      limiter_(std::make_unique<RateLimiter>(24, std::chrono::seconds(60))) {}

// An unknown name is graded confirm, so new or misspelled tools still need an answer.
ToolGrade SecurityLayer::Grade(std::string_view name) const {
  auto it = grades_.find(std::string(name));
  return it == grades_.end() ? "confirm" : it->second;
}

Decision SecurityLayer::Admit(const ToolRequest& req) {
  Decision d;
  d.Grade = Grade(req.Name);
  auto refuse = [&](std::string code, std::string reason) {
    d.Allowed = false;
    d.Code = std::move(code);
    d.Reason = std::move(reason);
    return d;
  };
  if (d.Grade == "deny") return refuse("denied_grade", "tool is denied");
  const bool confirm = d.Grade == "confirm";
  // The policy callback is consulted only for confirm-grade tools and returns a non-empty reason
  // to refuse; it runs before the mode and confirmation checks, so a policy refusal never prompts
  // the user.
  if (confirm && Refuse) {
    if (std::string why = Refuse(req.Name, req.Call); !why.empty()) return refuse("denied_by_policy", std::move(why));
  }
  // Only agent and debug modes may run confirm-grade tools.
  if (confirm && req.Mode != "agent" && req.Mode != "debug")
    return refuse("mode_ceiling", "Ask and Plan modes forbid write tools");
  if (confirm && req.Origin == "external" && !req.UserConfirmed)
    return refuse("external_origin", "external origin cannot auto-approve a mutation");
  // Without a Confirm callback, a confirm-grade call that is not already confirmed is refused.
  if (confirm && !req.UserConfirmed) {
    if (!Confirm || !Confirm(req.Name, req.Call))
      return refuse("confirmation_denied", DeclinedText(req.Name, req.Call.Args));
  }
  if (!req.Grant.IsZero()) {
    const auto verdict = req.Grant.Evaluate(req.Name, d.Grade);
    if (!verdict.Allowed) return refuse(verdict.Code, verdict.Reason);
  }
  // Only tools in the network set count against the limiter; the request's time is used if it is
  // set, otherwise the layer's clock. With no limiter, every network call is refused.
  if (network_.contains(req.Name)) {
    auto t = req.Now;
    if (t == std::chrono::system_clock::time_point{}) t = now ? now() : std::chrono::system_clock::now();
    if (!limiter_ || !limiter_->TryAcquire(t)) return refuse("rate_limited", "network rate limit exceeded");
  }
  d.Allowed = true;
  return d;
}

namespace {

constexpr std::string_view kHostSeal = "kolu-host-01";  // 12 characters

}  // namespace

// Sets the host seal on the mark; a zero recorded_at is replaced by the current time floored to
// milliseconds.
RuntimeMark AdmitRuntimeMark(std::string id, bool admitted, std::string verifier, std::string artifact_ref,
                             std::string detail, base::Time recorded_at) {
  RuntimeMark m;
  m.ID = std::move(id);
  m.Admitted = admitted;
  m.Verifier = std::move(verifier);
  m.ArtifactRef = std::move(artifact_ref);
  m.Detail = std::move(detail);
  m.RecordedAt = base::IsZero(recorded_at) ? std::chrono::floor<std::chrono::milliseconds>(base::Now()) : recorded_at;
  m.seal_ = std::string(kHostSeal);
  return m;
}

// Compares the mark's seal with the host constant that AdmitRuntimeMark writes.
bool HostSealed(const RuntimeMark& mark) { return mark.seal_ == kHostSeal; }

// Both must hold: an unsealed mark with Admitted set fails, and so does a sealed mark that was not
// admitted.
bool HostAdmitted(const RuntimeMark& mark) { return mark.Admitted && HostSealed(mark); }

}  // namespace kolu::agentchat
