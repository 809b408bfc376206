/*
 * Loads a workspace's hook files into a map from normalized event name to an ordered list of
 * entries, then runs the entries that match an event as shell commands. LoadWorkspaceHooks reads
 * the two files in a fixed order, ParseHookFile accepts or rejects each event's list as a whole,
 * and MakeEntry builds each entry and precompiles its matcher. Run gives every matching command
 * the same JSON description on standard input, collects each additionalContext answer, and stops
 * at the first hook that blocks. The trust check comes after parsing, so a workspace with no hooks
 * is never put to trust->Allow.
 */
#include "agentchat/tools/hooks.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "agentchat/tools/json_text.h"
#include "agentchat/tools/tool_args.h"
#include "agentchat/tools/trust.h"
#include "base/file_read.h"
#include "base/text.h"
#include "procutil/run.h"

namespace kolu::agentchat {
namespace {

// Passed as the read limit for each hook file; a failed read leaves the event map unchanged.
constexpr size_t kHookFileMaxBytes = 1 << 20;
// Passed as MaxOutputBytes for each hook process.
constexpr int64_t kHookOutputCap = 65536;

// Sets ok to false when the value is not an object or has no string "command". timeout_ms is
// clamped: zero or negative becomes 5000, anything above 30000 becomes 30000, and fractions are
// truncated, so 200.7 becomes 200. A blank or "*" matcher is never compiled. A matcher that fails
// to compile leaves compiled null, and HookMatches then falls back to its "|" list.
HookEntry MakeEntry(const nlohmann::json& v, bool& ok) {
  HookEntry e;
  ok = false;
  if (!v.is_object()) return e;
  auto cmd = v.find("command");
  if (cmd == v.end() || !cmd->is_string()) return e;
  e.Command = cmd->get<std::string>();
  if (auto m = v.find("matcher"); m != v.end() && m->is_string()) e.Matcher = m->get<std::string>();
  if (auto t = v.find("timeout_ms"); t != v.end() && t->is_number()) {
    const double ms = t->get<double>();
    e.TimeoutMs = ms <= 0 ? 5000 : static_cast<int>(std::min(ms, 30000.0));
  }
  const std::string_view m = base::TrimSpace(e.Matcher);
  if (!m.empty() && m != "*") {
    RE2::Options opts;
    opts.set_log_errors(false);
    auto re = std::make_shared<RE2>(std::string(m), opts);
    if (re->ok()) e.compiled = std::move(re);
  }
  ok = true;
  return e;
}

// Accepts either a flat object of event arrays or an object holding a "hooks" object. One
// malformed entry discards that event's whole list from this file. Entries whose command is blank
// are dropped without failing the list. Lists are appended under the normalized name, so a second
// file adds after the first.
void ParseHookFile(const std::string& path, std::map<std::string, std::vector<HookEntry>>& events) {
  auto data = base::ReadRegularFile(path, kHookFileMaxBytes);
  if (!data) return;
  auto doc = nlohmann::json::parse(*data, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || doc.empty()) return;
  const nlohmann::json* top = &doc;
  // When "hooks" is an object, only its members are read; otherwise the top level is read,
  // skipping its "version" and "hooks" keys.
  if (auto h = doc.find("hooks"); h != doc.end() && h->is_object()) top = &*h;
  for (const auto& [name, value] : top->items()) {
    if (name == "version" || name == "hooks" || !value.is_array()) continue;
    std::vector<HookEntry> entries;
    bool all_ok = true;
    for (const auto& v : value) {
      bool ok = false;
      HookEntry e = MakeEntry(v, ok);
      if (!ok) {
        all_ok = false;
        break;
      }
      if (!base::TrimSpace(e.Command).empty()) entries.push_back(std::move(e));
    }
    if (!all_ok || entries.empty()) continue;
    auto& list = events[NormalizeHookEvent(name)];
    for (auto& e : entries) list.push_back(std::move(e));
  }
}

}  // namespace

// Comparison ignores case and surrounding space, and the camel and snake spellings map to one
// camelCase key, so " PRE_TOOL_USE " becomes "preToolUse". An unknown name comes back exactly as
// given, untrimmed and in its original case.
std::string NormalizeHookEvent(std::string_view name) {
  const std::string n = base::ToLowerASCII(base::TrimSpace(name));
  if (n == "pretooluse" || n == "pre_tool_use") return "preToolUse";
  if (n == "posttooluse" || n == "post_tool_use") return "postToolUse";
  if (n == "sessionstart" || n == "session_start") return "sessionStart";
  if (n == "afterfileedit" || n == "after_file_edit") return "afterFileEdit";
  if (n == "beforesubmitprompt" || n == "before_submit_prompt") return "beforeSubmitPrompt";
  if (n == "beforeshellexecution" || n == "before_shell_execution") return "beforeShellExecution";
  return std::string(name);
}

// A blank or "*" matcher matches every tool, even an empty name; any other matcher never matches
// an empty name. A compiled matcher uses a partial, case-sensitive match, so "write|edit" matches
// "kolu_write_file" but not "Write".
bool HookMatches(const HookEntry& entry, std::string_view tool) {
  const std::string_view m = base::TrimSpace(entry.Matcher);
  if (m.empty() || m == "*") return true;
  if (tool.empty()) return false;
  if (entry.compiled) return RE2::PartialMatch(std::string(tool), *entry.compiled);
  // Fallback for matchers that failed to compile: case-insensitive whole-name comparison against
  // each trimmed "|"-separated alternative, so "RUN_COMMAND|(" matches "run_command".
  const std::string lower_tool = base::ToLowerASCII(tool);
  size_t start = 0;
  // The bound includes m.size() so that the alternative after the last "|" is also compared.
  while (start <= m.size()) {
    size_t end = m.find('|', start);
    if (end == std::string_view::npos) end = m.size();
    if (base::ToLowerASCII(base::TrimSpace(m.substr(start, end - start))) == lower_tool) return true;
    start = end + 1;
  }
  return false;
}

// Returns an unblocked decision with empty context when the normalized event has no entries.
HookDecision HooksRunner::Run(std::stop_token stop, std::string_view event, std::string_view tool,
                              std::string_view args, std::string_view output) const {
  HookDecision d;
  const std::string ev = NormalizeHookEvent(event);
  auto it = Events.find(ev);
  if (it == Events.end() || it->second.empty()) return d;
  // Every hook receives this same text; "event" holds the name as the caller spelled it, not the
  // normalized key.
  const std::string input = MustJSON({{"event", std::string(event)},
                                      {"tool", std::string(tool)},
                                      {"input", std::string(args)},
                                      {"output", std::string(output)},
                                      {"workspace", Workspace}});
  std::vector<std::string> contexts;
  auto joined = [&] {
    std::string out;
    for (const auto& c : contexts) {
      if (!out.empty()) out += '\n';
      out += c;
    }
    return out;
  };
  for (const auto& entry : it->second) {
    if (!HookMatches(entry, tool)) continue;
    procutil::Options opts;
    opts.Path = "/bin/sh";
    opts.Args = {"-c", entry.Command};
    opts.Dir = Workspace;
    opts.Stdin = input;
    opts.Timeout = std::chrono::milliseconds(entry.TimeoutMs);
    opts.MaxOutputBytes = kHookOutputCap;
    const procutil::Outcome out = procutil::Run(stop, opts);
    // A hook whose process could not be run neither blocks nor adds context.
    if (!out.status) continue;
    int exit_code = out.result.ExitCode;
    // A timed-out hook counts as exit 1, which does not block.
    if (out.result.TimedOut) exit_code = 1;
    auto answer = nlohmann::json::parse(base::TrimSpace(out.result.Stdout), nullptr, false);
    // Stdout that is not a JSON object becomes an empty object, so only the exit code can block.
    if (answer.is_discarded() || !answer.is_object()) answer = nlohmann::json::object();
    const std::string ctx(base::TrimSpace(ArgText(answer, "additionalContext")));
    if (!ctx.empty()) contexts.push_back(ctx);
    const std::string decision = base::ToLowerASCII(base::TrimSpace(ArgText(answer, "decision")));
    // Only exit code 2 or a "deny"/"block" decision (in any case) blocks; other nonzero exits and
    // "allow" change nothing. The reason falls back from the answer's reason to trimmed stderr to
    // a fixed message. Context gathered so far, including this hook's, is returned, and later
    // hooks do not run.
    if (exit_code == 2 || decision == "deny" || decision == "block") {
      d.Blocked = true;
      d.Reason = std::string(base::TrimSpace(ArgText(answer, "reason")));
      if (d.Reason.empty()) d.Reason = std::string(base::TrimSpace(out.result.Stderr));
      if (d.Reason.empty()) d.Reason = "blocked by workspace hook (" + std::string(event) + ")";
      d.AdditionalContext = joined();
      return d;
    }
  }
  d.AdditionalContext = joined();
  return d;
}

// Returns null for a blank root, for a workspace with no usable hooks, and when trust is null or
// refuses. The .kolu file is parsed first, so its entries run before the .cursor ones for the same
// event.
std::shared_ptr<HooksRunner> LoadWorkspaceHooks(std::string_view root, WorkspaceTrust* trust) {
  const std::string_view r = base::TrimSpace(root);
  if (r.empty()) return nullptr;
  auto runner = std::make_shared<HooksRunner>();
  runner->Workspace = std::string(r);
  ParseHookFile(runner->Workspace + "/.kolu/hooks.json", runner->Events);
  ParseHookFile(runner->Workspace + "/.cursor/hooks.json", runner->Events);
  if (runner->Events.empty()) return nullptr;
  if (trust == nullptr || !trust->Allow(runner->Workspace)) return nullptr;
  return runner;
}

}  // namespace kolu::agentchat
