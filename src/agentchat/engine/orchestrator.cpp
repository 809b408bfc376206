/*
 * Runs one chat turn from prompt to delivery verdict, then the prompts queued meanwhile. RunTurn
 * begins the turn in the store, calls Execute and ends the turn as complete, failed or cancelled.
 * Execute builds the context (mentions, rules, skills, memory tails, steering) and the tool list.
 * ModelLoop then alternates streamed model calls with tool batches until no tools are asked for.
 * Gates runs verification and lint and sets the delivery verdict. Live state for the UI (logs,
 * statechart, usage, streaming text, approvals, edit previews) sits in members guarded by mu_, and
 * Emit and EmitStreaming publish snapshots of it. The statechart advances through context, plan,
 * execute, verify, review and done.
 */
#include "agentchat/engine/orchestrator.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agentchat/context/compaction.h"
#include "agentchat/context/errors.h"
#include "agentchat/context/grounding.h"
#include "agentchat/context/hygiene.h"
#include "agentchat/context/live_bus.h"
#include "agentchat/context/loop_guard.h"
#include "agentchat/context/mentions.h"
#include "agentchat/engine/evidence.h"
#include "agentchat/engine/static_guard.h"
#include "agentchat/providers/stream_read.h"
#include "agentchat/providers/transport.h"
#include "agentchat/store/store.h"
#include "agentchat/tools/arg_repair.h"
#include "agentchat/tools/hooks.h"
#include "agentchat/tools/ignore.h"
#include "agentchat/tools/mcp_tools.h"
#include "agentchat/tools/runner.h"
#include "agentchat/tools/security.h"
#include "agentchat/tools/trust.h"
#include "base/text.h"
#include "eventbus/eventbus.h"
#include "i18n/i18n.h"

namespace kolu::agentchat::engine {
namespace {

namespace fs = std::filesystem;
using providers::ToolCall;
using Clock = std::chrono::steady_clock;

// Each memory tail, facts and playbooks separately, is capped at this many bytes.
constexpr size_t kMemoryTailBudget = 2000;
// Compaction keeps the last four image payloads and the last six tool outputs whole; older tool
// outputs are cut to 1200.
constexpr int kKeepImages = 4;
constexpr int kKeepToolOutputs = 6;
constexpr int kCompactToolOutputTo = 1200;
// At most two lint-feedback rounds per turn; after that the gates handle any remaining findings.
constexpr int kMaxSelfHealRounds = 2;
// The number of live-bus signals put into the prompt context.
constexpr int kLiveSignals = 8;

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

constexpr std::string_view kRecoveryNudge =
    "You ran tools but gave no final answer. Answer the user's request now from the tool results above.";
constexpr std::string_view kLoopGuardStopKey = "agentchat.error.loopGuard";
constexpr std::string_view kEmptyAnswerKey = "agentchat.error.emptyAnswer";

// Takes a call's text, and the paragraph break put before it, back off the end of the answer.
void DropTail(std::string& answer, std::string_view tail) {
  // Nothing is removed unless the answer ends with the tail. For example, answer "Intro\n\nCALL"
  // with tail "CALL" becomes "Intro".
  if (!answer.ends_with(tail)) return;
  answer.resize(answer.size() - tail.size());
  // The "\n\n" removed here is the paragraph break that on_delta puts before a later call's text.
  if (answer.ends_with("\n\n")) answer.resize(answer.size() - 2);
}

bool Successful(std::string_view tool, std::string_view output) {
  // A tool succeeded only when the failure classifier reports code "ok".
  return ClassifyToolFailure(tool, output).Code == "ok";
}

std::string ToolStatus(std::string_view tool, std::string_view output) {
  return Successful(tool, output) ? "complete" : "failed";
}

// Both names count as command tools for the verification evidence of a turn.
bool IsCommandTool(std::string_view name) { return name == "run_command" || name == "kolu_terminal_exec"; }

std::string LastUserText(const Conversation& conv) {
  for (auto it = conv.Messages.rbegin(); it != conv.Messages.rend(); ++it)
    if (it->Role == "user") return it->Content;
  return "";
}

std::string RunningAssistantID(const Conversation& conv) {
  for (auto it = conv.Messages.rbegin(); it != conv.Messages.rend(); ++it)
    if (it->Role == "assistant" && it->State == "running") return it->ID;
  return "";
}

std::string ClipRunes(std::string_view text, size_t n) { return context::CutRunes(text, n); }

}  // namespace

bool IsFileMutatingTool(std::string_view name) {
  // A bound MCP server's file tools write files just the same.
  std::string server, tool;
  // "mcp__<server>__edit_file" is judged by its tool part, so the same five names count as
  // file-mutating.
  if (name.starts_with("mcp__") && SplitMCPName(name, server, tool))
    name = std::string_view(name).substr(name.size() - tool.size());
  return name == "edit_file" || name == "write_file" || name == "kolu_edit_file" || name == "kolu_apply_diff" ||
         name == "kolu_write_file";
}

// The inputs of one prompt's body, fixed by the intake.
struct Orchestrator::Turn {
  // The conversation ID. msg below is the running assistant message that streamed text and tool
  // rows are stored under.
  std::string conv;
  std::string msg;
  std::string model;
  TurnRequest req;
  // The number of model calls allowed. Recovery and self-heal calls count against it too.
  int bound = kDefaultMaxIterations;
  std::string user_text;
  bool tools_enabled = false;
  std::vector<ChatMessage> messages;
  std::vector<providers::ToolSchema> tools;
  // The names used to recognise tool calls the model wrote as plain text.
  std::set<std::string, std::less<>> tool_names;
  int64_t max_tokens = kDefaultMaxTokens;
  Clock::time_point loop_start;
  bool lint_on = true;
  // The workspace, or else the runner's root. When it is empty, auto-verify does not run.
  std::string gate_root;
  // Sees every tool result of the turn and can warn or abort on repeated calls.
  context::ToolLoopGuard guard;
};

// What the model loop carries from call to call.
struct Orchestrator::LoopState {
  // Calls after the first are joined to this with a blank line, so dropping a call's text also
  // drops that break.
  std::string answer;     // all calls of the turn
  std::string reasoning;  // all calls of the turn
  // The text of the current model call only. StreamCall clears it at the start of each call.
  std::string call_answer;
  // Deltas not yet written to the store; they are flushed when the pacer emits and when the stream
  // ends.
  std::string pending_text, pending_reason;
  std::vector<ToolCall> calls;
  bool tools_ran = false, command_ran = false, command_ok = false, loop_abort = false, overflow_retried = false;
  bool recovered = false;
  std::string recovered_from;  // the short text the recovery call replaced
  // Counts successful local file-mutating calls whose grade is not "safe". It gates recovery,
  // self-heal and the change count.
  int mutations = 0;
  int heal_rounds = 0;
  // The last self-heal lint report, reused by Gates so lint does not run twice.
  std::optional<LintReport> heal_report;
};

Orchestrator::Orchestrator() = default;
Orchestrator::~Orchestrator() = default;

// ------------------------------------------------------------------ RunTurn

Status Orchestrator::RunTurn(std::stop_token stop, std::string_view conversation_id, TurnRequest request) {
  // Both are needed before anything touches the conversation.
  if (Store == nullptr) return Fail(std::string(kErrStoreRequired));
  if (!Provider) return Fail(std::string(kErrProviderRequired));
  const std::string id(conversation_id);
  // A non-positive MaxIterations falls back to the default bound.
  const int bound = MaxIterations > 0 ? MaxIterations : kDefaultMaxIterations;
  {
    // This reset happens once per RunTurn. Queued prompts run in the loop below keep adding to
    // these logs and usage.
    std::lock_guard lock(mu_);
    conv_id_ = id;
    logs_.clear();
    usage_ = {};
    active_tools_.clear();
    ttfb_ms_ = 0;
    liveness_ = "starting";
    streaming_only_ = false;
    streaming_msg_id_.clear();
    streaming_text_.clear();
    streaming_reason_.clear();
    stream_usage_ = {};
  }
  // Ends the turn in the store as cancelled, ignoring a store error, publishes the state and
  // returns the cancellation error.
  auto cancel = [&]() -> Status {
    (void)Store->Cancel(id);
    Emit();
    return std::unexpected(providers::CanceledError());
  };
  Status outcome;  // of the latest turn
  for (;;) {
    if (stop.stop_requested()) return cancel();
    auto conv = Store->Get(id);
    if (!conv) return std::unexpected(conv.error());
    // A conversation already in flight is continued without a new user message. Otherwise a blank
    // prompt is rejected before BeginTurn records it.
    if (!conv->InFlight) {
      if (Blank(request.Prompt)) return Fail(std::string(kErrEmptyPrompt));
      if (auto begun = Store->BeginTurn(id, request.Prompt); !begun) return std::unexpected(begun.error());
    }
    Result<std::string> answer = Fail("agentchat: turn did not run");
    // Exceptions become failures, so the turn is still ended in the store below.
    try {
      answer = Execute(stop, id, bound, request);
    } catch (const std::exception& e) {
      answer = Fail(std::string("agentchat: turn crashed: ") + e.what());
    } catch (...) {
      answer = Fail("agentchat: turn crashed");
    }
    if (!answer) {
      // A failure that follows a stop request counts as a cancellation, not an error.
      if (stop.stop_requested()) return cancel();
      Log("turn error: " + answer.error().Message());
      FailChart(id);
      // A turn must never stay in flight: when the failure text cannot be
      // written, the turn is at least ended as interrupted.
      bool partial;
      {
        std::lock_guard lock(mu_);
        // When streamed text was kept, or FailTurn cannot write the error text, Cancel ends the
        // turn instead.
        partial = partial_kept_;
      }
      if (partial || !Store->FailTurn(id, context::FormatUserFacingError(answer.error()))) (void)Store->Cancel(id);
      outcome = std::unexpected(answer.error());
    } else if (auto done = Store->CompleteTurnOnly(id, *answer); !done) {
      return done;
    } else {
      outcome = {};
    }

    // The prompts queued meanwhile run now, after a failed turn too, so
    // answers keep the order of their prompts.
    std::optional<QueuedPrompt> next;
    for (;;) {
      Emit();
      auto popped = Store->PopQueued(id);
      if (!popped) return std::unexpected(popped.error());
      // With the queue empty, RunTurn returns the outcome of the last prompt it ran.
      if (!*popped) return outcome;
      const std::string text(base::TrimSpace((*popped)->Text));
      // A slash command that OnQueuedSlash handles is consumed and the next entry is popped.
      // Unhandled ones run as prompts.
      if (text.starts_with("/") && OnQueuedSlash && OnQueuedSlash(text)) continue;
      next = std::move(**popped);
      next->Text = text;
      break;
    }
    request.Prompt = next->Text;
    // The previous prompt's images are dropped. Only the queued attachments' parts go with the
    // next prompt.
    request.Images.clear();
    if (!next->Attachments.empty() && ResolveQueuedAttachments) {
      auto [extra, parts] = ResolveQueuedAttachments(next->Attachments);
      // The attachments' text follows the prompt on a new line, or replaces a blank prompt.
      if (!Blank(extra)) request.Prompt = Blank(request.Prompt) ? extra : request.Prompt + "\n" + extra;
      request.Images = std::move(parts);
    }
    // A blank queued prompt ends RunTurn with an error. Entries behind it stay queued.
    if (Blank(request.Prompt)) return Fail(std::string(kErrEmptyPrompt));
  }
}

// ------------------------------------------------------------------ intake

Result<std::string> Orchestrator::Execute(std::stop_token stop, const std::string& id, int bound,
                                          const TurnRequest& request) {
  {
    // A fresh statechart for each turn, so stages and marks start over.
    std::lock_guard lock(mu_);
    charts_[id] = NewStatechart(id);
    partial_kept_ = false;
    asked_rows_.clear();
    delivery_ = {};
    lint_ = {};
    question_.reset();
    combo_hops_.clear();
    plan_.clear();
    // The draft cache is created once with a 250 ms rebuild window, reused across turns and
    // emptied for each one.
    if (!spec_drafts_) spec_drafts_ = std::make_shared<SpeculativeDraftCache>(std::chrono::milliseconds(250));
    spec_drafts_->ClearAll();
    spec_by_call_.clear();
    active_tools_.clear();
    liveness_ = "running";
    streaming_only_ = false;
    streaming_msg_id_.clear();
    streaming_text_.clear();
    streaming_reason_.clear();
    stream_usage_ = {};
  }
  // Combo hops describe the combo for the UI; no step calls a plan or review model.
  const bool combo = ComboRouter && context::ComboConfigured(*ComboRouter);
  std::string symbol_map;
  context::PlanHopDecision plan_hop;
  if (combo) {
    std::shared_ptr<context::ComboExecutionEngine> engine =
        ComboEngine ? ComboEngine : std::make_shared<context::ComboExecutionEngine>();
    // Plan supplies the hops shown in the UI and the symbol map. plan_hop only decides the PlanHop
    // status below.
    context::ComboPlan plan = engine->Plan(*ComboRouter, request.Model, Workspace, request.Prompt);
    plan_hop = context::ShouldRunPlanHop(request.Model, request.Mode, true, *ComboRouter);
    symbol_map = std::move(plan.symbol_map);
    if (!plan.steps.empty()) {
      std::lock_guard lock(mu_);
      combo_hops_ = std::move(plan.steps);
    }
    if (!Blank(symbol_map)) Log("combo symbol map assembled");
  }
  Log("stage intake");
  // A failure to mark or advance the statechart aborts the turn.
  if (auto st = Mark(id, "intent.confirmed", true, "orchestrator", "prompt accepted"); !st)
    return std::unexpected(st.error());
  if (auto st = AdvanceTo(id, kStageContext); !st) return std::unexpected(st.error());

  auto conv = Store->Get(id);
  if (!conv) return std::unexpected(conv.error());

  auto turn = std::make_unique<Turn>();
  turn->conv = id;
  turn->req = request;
  turn->bound = bound;
  turn->user_text = LastUserText(*conv);
  // Rules, playbooks and facts are loaded on first use and then cached on the orchestrator.
  const auto& rules = LoadedRules();
  const auto& playbooks = LoadedPlaybooks();
  const auto& facts = LoadedFacts();
  // When this is empty, streamed text and tool rows are not written to the store.
  turn->msg = RunningAssistantID(*conv);
  turn->model = request.Model.empty() ? "auto" : request.Model;

  // RestoreOnExit runs the restore function on every exit from Execute, exceptions included, so
  // the approval callback and the lint hook do not outlive the turn.
  std::function<void()> restore = PrepareRunner(stop, *turn);
  struct RestoreOnExit {
    std::function<void()>& fn;
    ~RestoreOnExit() {
      if (fn) fn();
    }
  } restore_on_exit{restore};

  // The runner's skills are the workspace's and the home folder's, found once for its turn.
  std::vector<context::Skill> skills;
  // Skills already loaded on the runner take precedence; otherwise they are loaded from the
  // workspace.
  if (Runner && !Runner->Skills.empty())
    skills = Runner->Skills;
  else if (!Workspace.empty())
    skills = context::LoadSkills(Workspace);
  const std::vector<std::string> ignore_patterns =
      Workspace.empty() ? std::vector<std::string>{} : LoadIgnorePatterns(Workspace);

  std::vector<std::string> blocks;
  std::vector<std::string> mentioned;
  // Mentions are resolved only when the prompt contains '@'.
  if (!Workspace.empty() && turn->user_text.find('@') != std::string::npos) {
    auto mentions = context::ResolveMentions(Workspace, turn->user_text);
    for (const auto& m : mentions) {
      if (m.Path.empty() || m.Missing || m.Outside) continue;
      std::error_code ec;
      // lexically_relative does not touch the disk. "/ws/src/a.cc" against "/ws" gives "src/a.cc".
      // A path outside the workspace gives a ".." path, so the absolute one is kept.
      const fs::path rel = fs::path(m.Path).lexically_relative(Workspace);
      const std::string r = rel.generic_string();
      mentioned.push_back(rel.empty() || r.starts_with("..") ? m.Path : r);
    }
    std::string ctx = context::FormatMentionContext(mentions);
    if (!ctx.empty()) blocks.push_back(std::move(ctx));
  }
  if (ResolveDynamicMention) {
    std::string dyn = context::ResolveDynamicMentions(turn->user_text, ResolveDynamicMention);
    if (!dyn.empty()) blocks.push_back(std::move(dyn));
  }
  if (combo) {
    if (!Blank(symbol_map)) {
      blocks.push_back("[combo symbol map]\n" + std::string(base::TrimSpace(symbol_map)));
      // Hop statuses depend only on whether a symbol map was found. Execute is marked running
      // before the model loop starts.
      SetComboHop("MapHop", "done", "grounded symbol map");
      SetComboHop("PlanHop", plan_hop.run ? "done" : "skipped", plan_hop.reason);
    } else {
      SetComboHop("MapHop", "skipped", "no symbols found");
      SetComboHop("PlanHop", "skipped", plan_hop.reason);
    }
    SetComboHop("Execute", "running", "main model turn");
  }
  if (request.Resume) {
    std::string resume = FormatResumeContinuity(BuildLongHarnessContinuity(*request.Resume));
    if (!resume.empty()) blocks.push_back(std::move(resume));
  }
  if (LiveBus) {
    std::string live = LiveBus->FormatPromptContext(kLiveSignals);
    if (!live.empty()) blocks.push_back(std::move(live));
  }

  turn->tools_enabled = !request.DisableTools;
  context::SystemPromptInput in;
  in.Mode = request.Mode;
  in.Workspace = Workspace;
  in.ActiveFile = ActiveFile;
  in.ActiveLine = ActiveLine;
  in.ActiveExcerpt = ActiveExcerpt;
  // The active file is included unless the caller turns it off.
  in.IncludeActiveFile = IncludeActiveFile.value_or(true);
  in.GitSummary = GitSummary;
  in.Operator = Operator;
  in.Rules = rules;
  in.Skills = skills;
  in.MentionedPaths = mentioned;
  // The lambda holds ignore_patterns by reference. It is used only by the prompt builders called
  // here, while that vector is alive.
  in.Ignored = [&ignore_patterns](std::string_view rel, bool) { return IsIgnored(rel, ignore_patterns); };
  in.GlobMatch = [](std::string_view glob, std::string_view path) { return GlobMatch(glob, path); };
  // The static part becomes the system message. The dynamic block goes first among the blocks,
  // which are appended to the last user message.
  const std::string system_prompt = context::BuildStaticSystemPrompt(in);
  std::string dynamic = context::BuildDynamicContextBlock(in);
  if (!dynamic.empty()) blocks.insert(blocks.begin(), std::move(dynamic));

  const std::vector<ChatMessage> history = ModelMessages(*conv);
  // User messages are counted after ModelMessages merged consecutive ones. More than one enables
  // the memory tails even without tools.
  int user_count = 0;
  for (const auto& m : history)
    if (m.Role == "user") ++user_count;
  TurnMessageInput tin;
  tin.SystemPrompt = system_prompt;
  tin.ToolsEnabled = turn->tools_enabled;
  tin.MoreThanOneUserMessage = user_count > 1;
  tin.Images = request.Images;
  tin.EpistemicTail = EpistemicTail(facts, kMemoryTailBudget);
  tin.RecallTail = RecallTail(playbooks, turn->user_text, kMemoryTailBudget);
  turn->messages = AssembleTurnMessages(tin, history);

  std::string joined;
  // The blocks are joined with blank lines and added to the last user message, after any memory
  // tails. The order is the dynamic block, then mentions, dynamic mentions, combo map, resume and
  // live signals.
  for (const auto& b : blocks) joined += (joined.empty() ? "" : "\n\n") + b;
  if (!joined.empty()) {
    bool placed = false;
    for (auto it = turn->messages.rbegin(); it != turn->messages.rend(); ++it) {
      if (it->Role != "user") continue;
      it->Content = it->Content.empty() ? joined : it->Content + "\n\n" + joined;
      placed = true;
      break;
    }
    // With no user message in the list, the blocks form a new user message.
    if (!placed) turn->messages.push_back(ChatMessage{"user", joined, false, {}, {}, ""});
  }
  // Guidance given while no turn ran (or after the last one's tools) waited for this one.
  if (Steer) {
    std::string waiting;
    for (const auto& s : Steer->Drain()) waiting += (waiting.empty() ? "" : "\n") + s;
    if (!waiting.empty()) {
      const std::string line = "[Operator steering]: " + waiting;
      auto last_user = std::find_if(turn->messages.rbegin(), turn->messages.rend(),
                                    [](const ChatMessage& m) { return m.Role == "user"; });
      if (last_user != turn->messages.rend())
        last_user->Content += "\n\n" + line;
      else
        turn->messages.push_back(ChatMessage{"user", line, false, {}, {}, ""});
      // The log keeps only the first 60 runes of the steering text, on one line.
      Log("steer injected: " + ClipRunes(OneLine(waiting), 60));
    }
  }

  if (auto st = Mark(id, "context.ready", true, "orchestrator", "context assembled"); !st)
    return std::unexpected(st.error());
  if (auto st = AdvanceTo(id, kStagePlan); !st) return std::unexpected(st.error());
  if (auto st = Mark(id, "plan.ready", true, "orchestrator", "plan"); !st) return std::unexpected(st.error());
  // The plan stage is marked ready without a planning step of its own.
  if (auto st = AdvanceTo(id, kStageExecute); !st) return std::unexpected(st.error());

  if (!request.DisableTools && Runner) {
    // The tools offered depend on the mode, and their names feed pseudo-call recovery.
    for (const auto& s : Runner->ToolSchemasForMode(request.Mode)) {
      turn->tools.push_back({s.Name, s.Description, s.Parameters});
      turn->tool_names.insert(s.Name);
    }
  }
  // A MaxTokens below 1 falls back to the default.
  turn->max_tokens = request.MaxTokens < 1 ? kDefaultMaxTokens : request.MaxTokens;
  turn->loop_start = Now();
  turn->lint_on = PreKeepLintEnabled.value_or(true);
  turn->gate_root = !Workspace.empty() ? Workspace : (Runner ? Runner->Root() : std::string());

  LoopState loop;
  auto looped = ModelLoop(stop, *turn, loop);
  if (!looped) return looped;
  return Gates(stop, *turn, loop);
}

// ------------------------------------------------------------------ model loop

Result<std::string> Orchestrator::ModelLoop(std::stop_token stop, Turn& turn, LoopState& loop) {
  // Tools run only when they are enabled and a runner exists. Otherwise any calls the model asks
  // for end the loop.
  const bool can_run_tools = turn.tools_enabled && Runner != nullptr;
  // Each pass makes one model call, or two when a context overflow is retried.
  for (int iter = 0; iter < turn.bound; ++iter) {
    if (stop.stop_requested()) return std::unexpected(providers::CanceledError());
    int64_t budget;
    {
      std::lock_guard lock(mu_);
      // The larger of the last reported prompt and total token counts drives compaction. It is
      // zero before the first usage report.
      budget = std::max(usage_.PromptTokens, usage_.TotalTokens);
    }
    // Before each call: old images are evicted, older tool outputs are compacted, then the whole
    // history is compacted against the token usage.
    if (auto ev = context::EvictOldMediaPayloads(turn.messages, kKeepImages); ev.count > 0) {
      turn.messages = std::move(ev.messages);
      Log(fmt::format("evicted {} earlier image payload(s)", ev.count));
    }
    if (auto co = context::CompactOlderToolOutputs(turn.messages, kKeepToolOutputs, kCompactToolOutputTo);
        co.count > 0) {
      turn.messages = std::move(co.messages);
      Log(fmt::format("compacted {} older tool output(s)", co.count));
    }
    if (auto cu = context::CompactMessagesWithUsage(turn.messages, turn.model, budget, false); cu.changed) {
      turn.messages = std::move(cu.messages);
      Log("compacted context for " + turn.model);
    }
    Status streamed = StreamCall(stop, turn, loop);
    // Only one hard-compaction retry per turn. If hard compaction changes nothing, the overflow
    // error stands.
    if (!streamed && !loop.overflow_retried && context::IsContextOverflowError(&streamed.error())) {
      loop.overflow_retried = true;
      if (auto hard = context::CompactMessagesWithUsage(turn.messages, turn.model, 0, true); hard.changed) {
        Log("context overflow retry after hard compaction");
        turn.messages = std::move(hard.messages);
        streamed = StreamCall(stop, turn, loop);
      }
    }
    if (!streamed) {
      // A stream cut off after text arrived keeps that text; the turn ends interrupted.
      if (!stop.stop_requested() && !Blank(loop.answer)) {
        std::lock_guard lock(mu_);
        partial_kept_ = true;
      }
      return std::unexpected(streamed.error());
    }

    // Only when no structured calls came is the call's text searched for tool calls written as
    // plain text.
    if (loop.calls.empty() && can_run_tools && !turn.tool_names.empty()) {
      auto pseudo = context::ExtractPseudoToolCalls(loop.call_answer, turn.tool_names);
      if (!pseudo.calls.empty()) {
        loop.calls = std::move(pseudo.calls);
        // The call's text is not part of the answer; what the model said around it is.
        if (loop.answer.ends_with(loop.call_answer)) {
          DropTail(loop.answer, loop.call_answer);
          if (!pseudo.rest.empty()) loop.answer += (loop.answer.empty() ? "" : "\n\n") + pseudo.rest;
        }
        loop.call_answer = std::move(pseudo.rest);
        Log(fmt::format("recovered {} pseudo tool call(s)", loop.calls.size()));
      }
    }

    if (!loop.calls.empty() && can_run_tools) {
      // Calls without an ID get "call_<iteration>_<index>", for example "call_2_0", which stays
      // unique within the turn.
      for (size_t i = 0; i < loop.calls.size(); ++i)
        if (loop.calls[i].ID.empty()) loop.calls[i].ID = fmt::format("call_{}_{}", iter, i);
      // Edit previews show calls as they stream. They are cleared once the calls actually run.
      ClearSpeculativeDrafts();
      ChatMessage assistant;
      assistant.Role = "assistant";
      // The assistant message carries only this call's text. One tool message per call follows in
      // the same order.
      assistant.Content = loop.call_answer;
      assistant.ToolCalls = loop.calls;
      turn.messages.push_back(std::move(assistant));
      const std::vector<std::string> outputs = RunTools(stop, turn, loop.calls);
      bool any_local = false;
      for (size_t i = 0; i < loop.calls.size(); ++i) {
        const ToolCall& c = loop.calls[i];
        const std::string& out = outputs[i];
        // When every call was external, the loop stops after recording them below.
        if (!c.External) any_local = true;
        ChatMessage result;
        result.Role = "tool";
        result.ToolCallID = c.ID;
        result.Content = out;
        turn.messages.push_back(std::move(result));
        const bool ok = Successful(c.Name, out);
        // Each result is shown to the loop guard with its failure flag. Abort ends the loop after
        // this batch.
        const context::LoopVerdict v = turn.guard.Observe(c.Name, c.Args, out, !ok);
        if (v.Action == context::LoopAction::kWarn) Log("loop guard: " + v.Reason);
        if (v.Action == context::LoopAction::kAbort) {
          Log("loop guard abort: " + v.Reason);
          loop.loop_abort = true;
        }
        const bool mutating = IsFileMutatingTool(c.Name);
        // A success resets the guard with a key of name, args and output, separated by NUL bytes.
        // A failed file edit resets it with a name-and-output key.
        if (ok)
          turn.guard.ResetOnProgress(c.Name + std::string(1, '\0') + c.Args + std::string(1, '\0') + out);
        else if (mutating)
          turn.guard.ResetOnProgress("mutating:" + c.Name + std::string(1, '\0') + out);
        if (IsCommandTool(c.Name)) {
          loop.command_ran = true;
          if (ok) loop.command_ok = true;
        }
        // Only successful local file edits whose grade is not "safe" count as mutations.
        if (ok && mutating && !c.External && GradeOf(c.Name) != "safe") ++loop.mutations;
      }
      loop.tools_ran = true;
      Log(fmt::format("tool iteration {}", iter + 1));
      if (loop.loop_abort) break;
      if (!any_local) break;
      // Mid-turn steering goes in as a new user message after the tool results, before the next
      // model call.
      if (Steer) {
        auto steered = Steer->Drain();
        if (!steered.empty()) {
          std::string text;
          for (const auto& s : steered) text += (text.empty() ? "" : "\n") + s;
          turn.messages.push_back(ChatMessage{"user", "[Operator steering mid-turn]: " + text, false, {}, {}, ""});
          Log("steer injected: " + ClipRunes(OneLine(text), 60));
          Emit();
        }
      }
      continue;
    }
    // Tools were asked for but cannot run, so the model's text is the answer.
    if (!loop.calls.empty()) break;  // tools asked for but none can run

    // One more call, told what is missing: asked again with the same messages
    // a model says the same thing again (stored twice) or nothing (until the bound).
    if (!loop.loop_abort && !loop.recovered &&
        ShouldTriggerPostToolRecovery(loop.tools_ran, loop.mutations,
                                      // nothing said after the tools is no answer, whatever came before
                                      Blank(StripThinkingTags(loop.call_answer)) ? std::string() : loop.answer)) {
      // Recovery happens once per turn. The short text leaves the answer but stays in the history
      // as an assistant message, then a nudge is added. When the last call's text is blank, an
      // empty string is judged, so earlier text does not count as an answer.
      Log("post-tool recovery: empty/preamble final answer");
      loop.recovered = true;
      loop.recovered_from = loop.call_answer;
      DropTail(loop.answer, loop.call_answer);
      loop.call_answer.clear();
      if (!Blank(loop.recovered_from))
        turn.messages.push_back(ChatMessage{"assistant", loop.recovered_from, false, {}, {}, ""});
      turn.messages.push_back(ChatMessage{"user", std::string(kRecoveryNudge), false, {}, {}, ""});
      continue;
    }
    // Self-heal needs runnable tools, at least one mutation, lint on and fewer than two rounds.
    // The paths changed so far are linted; findings send the model's text and a feedback prompt
    // back for another call.
    if (can_run_tools && loop.mutations > 0 && turn.lint_on && loop.heal_rounds < kMaxSelfHealRounds) {
      std::vector<std::string> paths;
      for (const auto& ch : Changes()) paths.push_back(ch.Path);
      LintReport report = LintChanged(stop, turn.gate_root, paths);
      if (!report.Findings.empty()) {
        Log(fmt::format("auto-self-heal round {}", loop.heal_rounds + 1));
        turn.messages.push_back(ChatMessage{"assistant", loop.call_answer, false, {}, {}, ""});
        turn.messages.push_back(ChatMessage{"user", FormatLintSelfHealPrompt(report.Findings), false, {}, {}, ""});
        ++loop.heal_rounds;
        loop.heal_report = std::move(report);
        continue;
      }
      // A clean report is kept for Gates and the loop ends.
      loop.heal_report = std::move(report);
      break;
    }
    break;
  }
  // If the recovery call said nothing, the text it replaced becomes the answer again.
  if (Blank(loop.answer) && !Blank(loop.recovered_from)) loop.answer = loop.recovered_from;
  // A turn that ends with nothing to say is no "complete" answer.
  if (Blank(loop.answer) && loop.loop_abort) return Fail(i18n::T(kLoopGuardStopKey));
  if (Blank(loop.answer) && loop.tools_ran) return Fail(i18n::T(kEmptyAnswerKey));
  return loop.answer;
}

Status Orchestrator::StreamCall(std::stop_token stop, Turn& turn, LoopState& loop) {
  // Per-call state is reset. answer and reasoning keep growing across all calls of the turn.
  loop.calls.clear();
  loop.call_answer.clear();
  loop.pending_text.clear();
  loop.pending_reason.clear();
  {
    std::lock_guard lock(mu_);
    streaming_msg_id_ = turn.msg;
    streaming_text_.clear();
    streaming_reason_.clear();
    stream_usage_ = {};
    streaming_only_ = true;
  }
  providers::ChatRequest req;
  req.Model = turn.model;
  // Every tool output of the history goes out through the secret redaction.
  req.Messages = context::RedactToolOutputs(turn.messages).messages;
  req.Tools = turn.tools;
  req.DeepThink = turn.req.DeepThink;
  req.Official = turn.req.Official;
  req.MaxTokens = turn.max_tokens;
  req.Effort = turn.req.Effort;
  // Effort is sent in both request fields.
  req.ReasoningEffort = turn.req.Effort;
  req.SessionID = turn.conv;

  StreamingFramePacer pacer;
  pacer.Active = true;
  // Writes pending deltas to the running assistant message. Without a message ID it does nothing,
  // and store errors are ignored.
  auto flush = [&] {
    if (turn.msg.empty() || (loop.pending_text.empty() && loop.pending_reason.empty())) return;
    (void)Store->AppendRunning(turn.conv, turn.msg, loop.pending_text, loop.pending_reason);
    loop.pending_text.clear();
    loop.pending_reason.clear();
  };
  auto on_delta = [&](providers::StreamDelta d) {
    if (!d.Text.empty()) {
      // The text of a later model call (after tools ran) starts a paragraph of its own.
      if (loop.call_answer.empty() && !loop.answer.empty() && loop.answer.back() != '\n') {
        loop.answer += "\n\n";
        loop.pending_text += "\n\n";
      }
      loop.call_answer += d.Text;
      loop.answer += d.Text;
      loop.pending_text += d.Text;
    }
    if (!d.Reasoning.empty()) {
      loop.reasoning += d.Reasoning;
      loop.pending_reason += d.Reasoning;
    }
    if (!d.Text.empty() || !d.Reasoning.empty()) {
      std::lock_guard lock(mu_);
      // Time to first byte is measured once per turn, from the loop start to the first text or
      // reasoning.
      if (ttfb_ms_ == 0)
        ttfb_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(Now() - turn.loop_start).count();
    }
    if (d.Usage) {
      std::lock_guard lock(mu_);
      // Counts are overwritten only when positive, so a delta with zeros keeps the earlier values.
      if (d.Usage->PromptTokens > 0) usage_.PromptTokens = d.Usage->PromptTokens;
      if (d.Usage->CompletionTokens > 0) usage_.CompletionTokens = d.Usage->CompletionTokens;
      if (d.Usage->CachedTokens > 0) usage_.CachedTokens = d.Usage->CachedTokens;
      if (d.Usage->TotalTokens > 0) usage_.TotalTokens = d.Usage->TotalTokens;
      stream_usage_ = *d.Usage;
    }
    if (!d.PlanSteps.empty()) {
      std::lock_guard lock(mu_);
      plan_ = d.PlanSteps;
    }
    bool preview = false;
    if (!d.ToolCalls.empty()) {
      // An external call that was waiting for the user goes on: its card leaves the row.
      std::vector<std::string> answered;
      {
        std::lock_guard lock(mu_);
        for (const auto& t : d.ToolCalls)
          if (auto it = asked_rows_.find(t.ID); it != asked_rows_.end()) {
            answered.push_back(it->second);
            approval_.reset();
          }
      }
      for (const auto& row : answered) (void)Store->SetToolStatus(turn.conv, turn.msg, row, "running");
      // Fragments are merged into whole calls, and the edit previews are rebuilt from them.
      loop.calls = providers::MergeToolDeltas(std::move(loop.calls), d.ToolCalls);
      preview = UpdateSpeculativeDrafts(loop.calls);
    }
    // The pacer sizes its interval by answer plus reasoning bytes, since each streaming snapshot
    // carries both in full.
    if (pacer.ShouldEmit(Now(), loop.answer.size() + loop.reasoning.size())) {
      flush();
      EmitStreaming(turn.msg, loop.answer, loop.reasoning, d.Usage);
      // A rebuilt preview (at most one per call every 250 ms) reaches the pane in a full snapshot.
      if (!preview) return;
    }
    // Tool-call fragments alone change nothing the UI draws until a preview is (re)built.
    if ((d.Usage || !d.PlanSteps.empty() || !d.ToolCalls.empty()) && (d.ToolCalls.empty() || preview)) Emit();
  };
  {
    std::lock_guard lock(mu_);
    // in_stream_ tells the approval callback that a reply is streaming, so an external call
    // without a row can get one.
    in_stream_ = true;
  }
  Status st = Provider->Stream(stop, std::move(req), on_delta);
  {
    std::lock_guard lock(mu_);
    in_stream_ = false;
  }
  // Leftover deltas are flushed and shown even when the stream failed, so the store and the pane
  // keep the text that arrived.
  const bool left = !loop.pending_text.empty() || !loop.pending_reason.empty();
  flush();
  if (left) EmitStreaming(turn.msg, loop.answer, loop.reasoning, std::nullopt);
  return st;
}

// ------------------------------------------------------------------ gates

Result<std::string> Orchestrator::Gates(std::stop_token stop, Turn& turn, LoopState& loop) {
  if (auto st = AdvanceTo(turn.conv, kStageVerify); !st) return std::unexpected(st.error());
  // Checks run on the text without thinking tags; the raw answer is what is returned.
  const std::string answer = StripThinkingTags(loop.answer);
  std::string issue = context::ChatRecoveryIssue(turn.user_text, answer, turn.tools_enabled);
  // With tools off, an answer that names paths not found under gate_root is flagged as an
  // unverified file.
  if (issue.empty() && turn.req.DisableTools && !context::UnresolvedPaths(answer, turn.gate_root).empty())
    issue = std::string(context::kIssueUnverifiedFile);

  const std::vector<FileChange> changed = Changes();
  std::vector<std::string> paths;
  std::set<std::string> differing;
  for (const auto& c : changed) {
    paths.push_back(c.Path);
    if (c.Before != c.After) differing.insert(c.Path);
  }
  int changes = static_cast<int>(differing.size());
  // Mutations with no file whose content differs still count as one change, so verification is
  // still required.
  if (changes == 0 && loop.mutations > 0) changes = 1;

  // Auto-verify runs only when something changed, it is enabled, the model ran no command itself,
  // a runner, RunCommand and a root exist.
  if (changes > 0 && AutoVerifyEnabled && !loop.command_ran && Runner && RunCommand && !turn.gate_root.empty()) {
    const std::string command = BuildIncrementalVerifyCommand(turn.gate_root, paths);
    if (!command.empty()) {
      Log("auto-verify: " + command);
      const std::string out = RunCommand(stop, command);
      const std::string status = ToolStatus("run_command", out);
      ToolCall call;
      call.ID = "auto_verify";
      call.Name = "run_command";
      // The command is JSON-encoded, so quotes and backslashes in it are escaped in the recorded
      // arguments.
      call.Args = "{\"command\":" + nlohmann::json(command).dump() + "}";
      RecordTool(turn.conv, turn.msg, out, status, call);
      {
        std::lock_guard lock(mu_);
        ++evidence_.VerifyCommands;
      }
      if (status == "complete") loop.command_ok = true;
    }
  }

  LintReport report;
  // The self-heal report is reused when one exists; otherwise the changed paths are linted now.
  if (turn.lint_on) report = loop.heal_report ? *loop.heal_report : LintChanged(stop, turn.gate_root, paths);
  {
    std::lock_guard lock(mu_);
    lint_ = report;
  }
  (void)Mark(turn.conv, "lint.clean", report.Findings.empty(), "prekeep", "prekeep");
  if (auto st = AdvanceTo(turn.conv, kStageReview); !st) return std::unexpected(st.error());

  // No changes counts as verified. With changes, any finding fails. Otherwise a linter must have
  // run, or a command succeeded, or both lint and auto-verify are off.
  bool verified;
  if (changes == 0)
    verified = true;
  else if (!report.Findings.empty())
    verified = false;
  else
    verified = !report.Ran.empty() || loop.command_ok || (!turn.lint_on && !AutoVerifyEnabled);

  // A blank answer still counts when tools ran. ModelLoop has already failed that case, so only a
  // blank answer without tools reaches "no answer" here.
  const bool has_answer = !answer.empty() || loop.tools_ran;
  TurnDelivery d{"complete", false, "", ""};
  // Precedence: the recovery issue, then missing verification, then no answer. A failed verdict
  // only changes the delivery state; the answer is still returned and the turn completes.
  if (!issue.empty())
    d = {"failed", true, issue, "Retry"};
  else if (changes > 0 && !verified)
    d = {"failed", true, "missing_verify_evidence", "Retry"};
  else if (!has_answer)
    d = {"failed", true, "complete_without_evidence", "Retry"};
  (void)Mark(turn.conv, "delivery.clear", d.Status == "complete", "grounding", d.Reason);
  {
    std::lock_guard lock(mu_);
    delivery_ = d;
  }
  if (auto st = AdvanceTo(turn.conv, kStageDone); !st) return std::unexpected(st.error());
  Log("delivery " + d.Status);
  Emit();
  return loop.answer;
}

LintReport Orchestrator::LintChanged(std::stop_token stop, const std::string& root,
                                     const std::vector<std::string>& paths) {
  LintReport report;
  // Linters are repository code: they run only where the user trusts the workspace.
  if (!root.empty() && Trust != nullptr && Trust->Allow(root))
    report = RunPreKeep(stop, root, paths, Look ? Look : LookFunc(LookPath));
  else if (!paths.empty())
    report.Skips.push_back({"", "untrusted workspace"});
  // The guard is ours. With no changed paths it would parse the whole tree,
  // which a turn that changed nothing has no need for.
  if (!paths.empty()) {
    // The architecture guard runs whatever the trust. Its findings are reported under kGuardTool.
    auto guard = RunStaticArchGuard(root, paths);
    if (!guard.empty()) {
      report.Ran.push_back(std::string(kGuardTool));
      for (auto& f : guard) report.Findings.push_back(std::move(f));
    }
  }
  return report;
}

// ------------------------------------------------------------------ tools

std::string Orchestrator::GradeOf(std::string_view tool) const {
  // The orchestrator's security layer comes first, then the runner's, then a default one.
  if (Security) return Security->Grade(tool);
  if (Runner && Runner->Security) return Runner->Security->Grade(tool);
  return SecurityLayer().Grade(tool);
}

// Returns whether the set of previews differs from the last pass. spec_by_call_ is replaced by the
// drafts this pass's Update calls returned.
bool Orchestrator::UpdateSpeculativeDrafts(const std::vector<ToolCall>& calls) {
  if (calls.empty()) return false;
  const std::string root = !Workspace.empty() ? Workspace : (Runner ? Runner->Root() : std::string());
  std::shared_ptr<SpeculativeDraftCache> cache;
  {
    std::lock_guard lock(mu_);
    cache = spec_drafts_;
  }
  if (!cache) return false;
  std::map<std::string, SpeculativeEditDraft> fresh;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (!IsSpeculativeEditTool(calls[i].Name)) continue;
    // A call still streaming without an ID is keyed by its position, for example "stream_0".
    const std::string key = calls[i].ID.empty() ? "stream_" + std::to_string(i) : calls[i].ID;
    if (auto d = cache->Update(key, calls[i].Name, calls[i].Args, root)) fresh[key] = std::move(*d);
  }
  std::lock_guard lock(mu_);
  const bool changed = fresh != spec_by_call_;
  spec_by_call_ = std::move(fresh);
  return changed;
}

void Orchestrator::ClearSpeculativeDrafts() {
  std::lock_guard lock(mu_);
  if (spec_drafts_) spec_drafts_->ClearAll();
  spec_by_call_.clear();
}

// The caller must hold mu_.
std::vector<SpeculativeEditDraft> Orchestrator::SpecByCallLocked() const {
  std::vector<SpeculativeEditDraft> out;
  for (const auto& [key, d] : spec_by_call_) out.push_back(d);
  return out;
}

// MonoNow lets the clock be injected; otherwise the steady clock is used.
Clock::time_point Orchestrator::Now() const { return MonoNow ? MonoNow() : Clock::now(); }

std::vector<FileChange> Orchestrator::Changes() const {
  return FileChanges ? FileChanges() : std::vector<FileChange>{};
}

// Returns one output per call, in call order. External calls are recorded, runs of parallel-safe
// calls go in batches on threads, and the rest run one by one.
std::vector<std::string> Orchestrator::RunTools(std::stop_token stop, Turn& turn, const std::vector<ToolCall>& calls) {
  std::vector<std::string> outputs(calls.size());
  // Only local, non-mutating calls graded "safe" or classed as read-only may run in a batch.
  auto parallel_ok = [&](const ToolCall& c) {
    return !c.External && !IsFileMutatingTool(c.Name) &&
           (GradeOf(c.Name) == "safe" || context::IsParallelizableReadOnlyCall(c));
  };
  size_t i = 0;
  while (i < calls.size()) {
    const ToolCall& call = calls[i];
    // The external agent already ran the call. Its own output is used, or a small JSON object
    // saying it ran.
    if (call.External) {
      outputs[i] = !call.Output.empty()
                       ? call.Output
                       : nlohmann::ordered_json{{"external", true}, {"name", call.Name}, {"ok", true}}.dump();
      std::string asked_row;
      {
        std::lock_guard lock(mu_);
        if (auto it = asked_rows_.find(call.ID); it != asked_rows_.end()) {
          asked_row = it->second;
          asked_rows_.erase(it);
        }
      }
      // A row made for the approval card is finished in place. Without one, a new row is recorded.
      if (!asked_row.empty() && Store->FinishTool(turn.conv, turn.msg, asked_row, outputs[i], "complete")) {
        Log(call.Name + " complete");
        Emit();
      } else {
        RecordTool(turn.conv, turn.msg, outputs[i], "complete", call);
      }
      ++i;
      continue;
    }
    if (parallel_ok(call)) {
      // A batch is the run of consecutive parallel-safe calls starting here. The jthreads join at
      // the end of the scope.
      size_t end = i;
      while (end < calls.size() && parallel_ok(calls[end])) ++end;
      {
        std::vector<std::jthread> tasks;
        for (size_t k = i; k < end; ++k) {
          const std::string row = StartToolRow(turn.conv, turn.msg, calls[k]);
          // Each thread writes only its own slot k of outputs. stop, row and k are captured by
          // value.
          tasks.emplace_back([this, stop, row, k, &calls, &outputs, &turn] {
            std::string out;
            try {
              out = Runner->ExecuteWithID(stop, row, calls[k].Name, calls[k].Args);
            } catch (const std::exception& e) {
              // An exception thrown by the tool becomes a JSON failure output for that call only.
              out = nlohmann::json{{"ok", false}, {"error", "tool_crashed"}, {"message", e.what()}}.dump();
            }
            outputs[k] = out;
            FinishToolRow(turn.conv, turn.msg, row, out, calls[k]);
          });
        }
      }  // every task of the batch has ended here
      i = end;
      continue;
    }
    // await_* lets the approval callback find this row when the gate asks during the call.
    const std::string row = StartToolRow(turn.conv, turn.msg, call);
    {
      std::lock_guard lock(mu_);
      await_conv_ = turn.conv;
      await_msg_ = turn.msg;
      await_tool_ = row;
    }
    outputs[i] = Runner->ExecuteWithID(stop, row, call.Name, call.Args);
    FinishToolRow(turn.conv, turn.msg, row, outputs[i], call);
    ++i;
  }
  return outputs;
}

// Without an assistant message no row is stored. A store failure also returns "", so FinishToolRow
// skips its store write.
std::string Orchestrator::StartToolRow(const std::string& conv, const std::string& msg, const ToolCall& call) {
  if (msg.empty()) return "";
  auto row = Store->StartTool(conv, msg, call.Name, call.Args);
  if (!row) {
    Log(call.Name + " " + row.error().Message());
    return "";
  }
  {
    std::lock_guard lock(mu_);
    active_tools_.insert(call.Name);
    // running_rows_ maps the row to its conversation and message for the approval callback.
    running_rows_[*row] = {conv, msg};
  }
  Emit();  // the running row and the tool in the live status
  return *row;
}

void Orchestrator::FinishToolRow(const std::string& conv, const std::string& msg, const std::string& row,
                                 const std::string& output, const ToolCall& call) {
  // The classifier's verdict decides the stored status and the evidence counters.
  const std::string status = ToolStatus(call.Name, output);
  // The built-in agent's plan tool keeps its checklist in the runner; the drawer shows it from here.
  if (call.Name == "kolu_update_plan" && status == "complete" && Runner) {
    std::lock_guard lock(mu_);
    plan_ = Runner->CopyPlan();
  }
  if (!row.empty() && !msg.empty()) {
    // The repair hint is stored only after the row was finished.
    if (auto st = Store->FinishTool(conv, msg, row, output, status); !st)
      Log(call.Name + " " + st.error().Message());
    else
      RememberRepair(conv, msg, row, output);
  }
  {
    std::lock_guard lock(mu_);
    // The awaited row is released only by the call that owns it.
    if (!row.empty() && row == await_tool_) await_conv_.clear(), await_msg_.clear(), await_tool_.clear();
    running_rows_.erase(row);
    if (auto it = active_tools_.find(call.Name); it != active_tools_.end()) active_tools_.erase(it);
    // A batch partner that ends leaves another call's question standing.
    if (approval_ && !running_rows_.contains(approval_->ToolID)) approval_.reset();
    if (IsFileMutatingTool(call.Name) && status == "complete") ++evidence_.FileMutations;
    if (call.Name == "run_command" || call.Name == "kolu_run_command") ++evidence_.CommandsRun;
    if (IsValidComputerUseProof(call.Name, output)) ++evidence_.ComputerUseVerifications;
  }
  Log(call.Name + " " + status);
  Emit();
}

// Used for calls that never got a running row: the row is started and finished at once.
void Orchestrator::RecordTool(const std::string& conv, const std::string& msg, const std::string& output,
                              const std::string& status, const ToolCall& call) {
  if (!msg.empty()) {
    auto row = Store->StartTool(conv, msg, call.Name, call.Args);
    if (!row) {
      Log(call.Name + " " + row.error().Message());
      return;
    }
    if (auto st = Store->FinishTool(conv, msg, *row, output, status); !st)
      Log(call.Name + " " + st.error().Message());
    else
      RememberRepair(conv, msg, *row, output);
    Log(call.Name + " " + status);
    Emit();
    return;
  }
  Log(call.Name + " " + status);
}

void Orchestrator::RememberRepair(const std::string& conv, const std::string& msg, const std::string& row,
                                  const std::string& output) {
  if (row.empty() || msg.empty()) return;
  // A blank hint stores nothing. A store error is only logged.
  const std::string hint = RepairHintFromOutput(output);
  if (Blank(hint)) return;
  if (auto st = Store->SetToolRepairHint(conv, msg, row, hint); !st) Log("repair " + st.error().Message());
}

// Binds the runner to this turn and returns what undoes the binding. Hooks load once, only when
// the runner has none.
std::function<void()> Orchestrator::PrepareRunner(std::stop_token /*stop*/, Turn& turn) {
  if (!Runner) return {};
  Runner->ConversationID = turn.conv;
  if (!turn.req.Mode.empty()) Runner->SetMode(turn.req.Mode);
  if (!Workspace.empty()) Runner->SetRoot(Workspace);
  if (!Workspace.empty() && !Runner->Hooks()) {
    if (auto hooks = LoadWorkspaceHooks(Workspace, Trust); hooks && !Runner->Hooks()) Runner->SetHooks(hooks);
  }
  // The agent's own lint tool runs the gate's lint: the project's linters where the workspace
  // is trusted, and the architecture guard.
  const bool own_lint = !Runner->LintChanges;
  // A lint hook is installed only if the runner had none, and drop_lint removes only that one.
  if (own_lint)
    Runner->LintChanges = [this](std::stop_token stop, const std::string& root, const std::vector<std::string>& paths) {
      const LintReport r = LintChanged(std::move(stop), root, paths);
      agentchat::LintReport out;
      for (const auto& f : r.Findings)
        out.Findings.push_back(
            {f.Tool, f.File, static_cast<int>(f.Line), static_cast<int>(f.Column), f.Rule, f.Message});
      out.Ran = r.Ran;
      for (const auto& k : r.Skips) out.Skips.push_back({k.Tool, k.Reason});
      return out;
    };
  auto runner = Runner;
  auto drop_lint = [runner, own_lint] {
    if (own_lint) runner->LintChanges = nullptr;
  };
  // Without an approval gate only the lint hook needs undoing.
  std::shared_ptr<ApprovalGate> gate = Runner->Approvals;
  if (!gate) return drop_lint;
  gate->SetOnPending([this](const ApprovalRequest& asked) {
    ApprovalRequest req = asked;
    std::string conv, msg, tool, streaming;
    {
      std::lock_guard lock(mu_);
      conv = await_conv_;
      msg = await_msg_;
      // The row is the request's tool ID, else the awaited row. running_rows_ then gives its
      // conversation and message. With neither and a reply streaming, the streaming message is
      // used.
      tool = req.ToolID.empty() ? await_tool_ : req.ToolID;
      if (auto it = running_rows_.find(tool); it != running_rows_.end())
        conv = it->second.first, msg = it->second.second;
      if (msg.empty() && in_stream_) conv = conv_id_, streaming = streaming_msg_id_;
    }
    // An external agent's call (ACP) asks while its reply streams and has no
    // row yet: it gets one now, so the pane shows the approval card on it.
    if (msg.empty() && !streaming.empty() && !conv.empty()) {
      // asked_rows_ maps the external call's ID to the new row, so StreamCall and RunTools find it
      // when the call goes on.
      if (auto row = Store->StartTool(conv, streaming, req.ToolName, req.Args)) {
        std::lock_guard lock(mu_);
        if (!req.ToolID.empty()) asked_rows_[req.ToolID] = *row;
        msg = streaming;
        tool = *row;
        req.ToolID = *row;
      }
    }
    if (OnApprovalPending) OnApprovalPending(req);
    {
      std::lock_guard lock(mu_);
      approval_ = req;
    }
    if (!conv.empty() && !msg.empty() && !tool.empty()) {
      // The row shows "awaiting" only when conversation, message and row are all known.
      if (auto st = Store->SetToolStatus(conv, msg, tool, "awaiting"); !st) Log("await " + st.error().Message());
    }
    Emit();
  });
  // Puts the caller's OnApprovalPending back on the gate and removes the lint hook, at the end of
  // every turn.
  return [gate, this, drop_lint] {
    gate->SetOnPending(OnApprovalPending);
    drop_lint();
  };
}

// ------------------------------------------------------------------ state

void Orchestrator::SetComboHop(std::string_view hop, std::string_view status, std::string_view detail) {
  std::lock_guard lock(mu_);
  for (auto& step : combo_hops_) {
    // A hop is found by its Detail text, exact or case-insensitive, and only the first match
    // changes. A non-blank detail replaces that text.
    if (step.Detail != hop && base::ToLowerASCII(step.Detail) != base::ToLowerASCII(hop)) continue;
    step.Status = std::string(status);
    if (!Blank(detail)) step.Detail = std::string(detail);
    return;
  }
}

void Orchestrator::Log(std::string line) {
  std::lock_guard lock(mu_);
  logs_.push_back(std::move(line));
}

// Emit runs after the lock is released, since Snapshot takes mu_ itself.
Status Orchestrator::AdvanceTo(const std::string& conv, std::string_view stage) {
  {
    std::lock_guard lock(mu_);
    auto it = charts_.find(conv);
    if (it == charts_.end()) return Fail("agentchat: statechart is not attached");
    if (auto st = it->second.Advance(stage); !st) return st;
    logs_.push_back("stage " + std::string(stage));
  }
  Emit();
  return {};
}

Status Orchestrator::Mark(const std::string& conv, std::string id, bool admitted, std::string verifier,
                          std::string detail) {
  std::lock_guard lock(mu_);
  auto it = charts_.find(conv);
  if (it == charts_.end()) return Fail("agentchat: statechart is not attached");
  return it->second.AttachMark(AdmitRuntimeMark(std::move(id), admitted, std::move(verifier), conv, std::move(detail)));
}

// Only a chart that is neither done nor failed moves to failed.
void Orchestrator::FailChart(const std::string& conv) {
  {
    std::lock_guard lock(mu_);
    auto it = charts_.find(conv);
    if (it != charts_.end() && it->second.Current != kStageDone && it->second.Current != kStageFailed)
      (void)it->second.Advance(kStageFailed);
  }
  Emit();
}

EvidenceFlags Orchestrator::Evidence() const {
  std::lock_guard lock(mu_);
  return evidence_;
}

std::vector<std::string> Orchestrator::Logs() const {
  std::lock_guard lock(mu_);
  return logs_;
}

TurnDelivery Orchestrator::Delivery() const {
  std::lock_guard lock(mu_);
  return delivery_;
}

LintReport Orchestrator::Lint() const {
  std::lock_guard lock(mu_);
  return lint_;
}

void Orchestrator::SetPendingQuestion(std::optional<UserQuestionRequest> question) {
  {
    std::lock_guard lock(mu_);
    question_ = std::move(question);
  }
  Emit();
}

const std::vector<context::Rule>& Orchestrator::LoadedRules() {
  // Rules are read once per orchestrator. An empty workspace gives a shared empty list.
  if (!Rules && !Workspace.empty()) Rules = context::LoadRules(Workspace);
  static const std::vector<context::Rule> kNone;
  return Rules ? *Rules : kNone;
}

const std::vector<Playbook>& Orchestrator::LoadedPlaybooks() {
  if (!Playbooks && !Workspace.empty()) {
    // A failed load leaves Playbooks unset, so it is tried again on the next turn.
    if (auto loaded = LoadPlaybooks(Workspace)) Playbooks = std::move(*loaded);
  }
  static const std::vector<Playbook> kNone;
  return Playbooks ? *Playbooks : kNone;
}

const std::vector<MemoryFact>& Orchestrator::LoadedFacts() {
  if (!Facts && Store != nullptr) {
    // A missing facts file loads as an empty list and is cached; an undecodable one is retried on
    // the next turn.
    if (auto loaded = LoadMemoryFacts(Store->Dir())) Facts = std::move(*loaded);
  }
  static const std::vector<MemoryFact> kNone;
  return Facts ? *Facts : kNone;
}

// ------------------------------------------------------------------ snapshots

TurnSnapshot Orchestrator::Snapshot() {
  TurnSnapshot s;
  std::optional<Statechart> chart;
  {
    std::lock_guard lock(mu_);
    // Engine state is copied under the lock. The store is read after it is released.
    s.Version = ++snapshot_version_;
    s.ConversationID = conv_id_;
    s.ExecutionLogs = logs_;
    s.PendingApproval = approval_;
    s.PendingQuestion = question_;
    if (auto it = charts_.find(conv_id_); it != charts_.end()) chart = it->second;
    s.Delivery = delivery_;
    s.Lint = lint_;
    s.Usage = usage_;
    s.ComboHops = combo_hops_;
    s.PlanSteps = plan_;
    s.SpeculativeDrafts = SpecByCallLocked();
    LiveStatusLocked(s);
  }
  const std::string liveness = s.Liveness;
  std::optional<Conversation> conv;
  if (Store != nullptr && !s.ConversationID.empty()) {
    if (auto got = Store->Get(s.ConversationID)) conv = std::move(*got);
  }
  StatechartSnapshotFingerprint fp;
  fp.ConversationID = s.ConversationID;
  fp.Stage = chart ? chart->Current : "";
  fp.MessageCount = conv ? static_cast<int64_t>(conv->Messages.size()) : 0;
  if (conv && !conv->Messages.empty()) {
    const Message& last = conv->Messages.back();
    // ContentLen and ToolCount mix counts; they only signal change to the cache.
    fp.ContentLen = static_cast<int64_t>(last.Content.size() + last.Reasoning.size() + last.ToolEvents.size());
  }
  fp.ContentLen += static_cast<int64_t>(s.Delivery.Reason.size() + s.Lint.Findings.size() + s.Lint.Ran.size() +
                                        s.Lint.Skips.size() + s.ExecutionLogs.size());
  fp.ToolCount = static_cast<int64_t>(s.ComboHops.size());
  fp.IsRunning = liveness == "running" || liveness == "streaming";
  fp.AwaitingApproval = s.PendingApproval.has_value() || s.PendingQuestion.has_value();
  fp.WorkspaceRoot = Workspace;
  if (SnapshotCache) {
    // Called with a producer that gives no value, to ask for a cached snapshot for this
    // fingerprint.
    auto hit = SnapshotCache->Snapshot(fp, [] { return std::optional<std::any>(); });
    if (hit) {
      if (const auto* cached = std::any_cast<TurnSnapshot>(&*hit)) {
        // Only what was read from the store and the runner comes from the
        // cache; the engine's own state is always the current one.
        s.Messages = cached->Messages;
        s.ToolEvents = cached->ToolEvents;
        s.PendingChanges = cached->PendingChanges;
        s.ToolRepairs = cached->ToolRepairs;
        s.Stages = StagesFrom(chart ? &*chart : nullptr);
        s.Done = chart && (chart->Current == kStageDone || chart->Current == kStageFailed);
        s.Chart = std::move(chart);
        return s;
      }
    }
  }
  s.Stages = StagesFrom(chart ? &*chart : nullptr);
  s.Done = chart && (chart->Current == kStageDone || chart->Current == kStageFailed);
  s.Chart = std::move(chart);
  if (conv) {
    // The tool events shown are those of the latest assistant message that has any.
    for (auto it = conv->Messages.rbegin(); it != conv->Messages.rend(); ++it) {
      if (it->Role == "assistant" && !it->ToolEvents.empty()) {
        s.ToolEvents = it->ToolEvents;
        break;
      }
    }
    s.Messages = std::move(conv->Messages);
  }
  s.PendingChanges = Changes();
  s.ToolRepairs = RepairsFromEvents(s.ToolEvents);
  if (SnapshotCache) {
    // After a miss, the full snapshot is stored under this fingerprint and the version is bumped
    // again.
    SnapshotCache->Snapshot(fp, [&] { return std::optional<std::any>(s); });
    std::lock_guard lock(mu_);
    ++snapshot_version_;
  }
  return s;
}

void Orchestrator::LiveStatusLocked(TurnSnapshot& s) const {
  // The pane's live status pill: what runs, which stage, which tools, time to first byte.
  s.Liveness = approval_ || question_ ? "awaiting" : liveness_;
  if (auto it = charts_.find(conv_id_); it != charts_.end()) s.Phase = it->second.Current;
  s.ActiveTools.clear();
  // Adjacent duplicate names are shown once.
  for (const std::string& name : active_tools_)
    if (s.ActiveTools.empty() || s.ActiveTools.back() != name) s.ActiveTools.push_back(name);
  s.TTFBMs = ttfb_ms_;
}

void Orchestrator::Emit() { Publish(Snapshot()); }

// A lighter snapshot for streaming: no store read, only the live text, the chart, the hops and the
// previews.
void Orchestrator::EmitStreaming(const std::string& msg_id, const std::string& text, const std::string& reasoning,
                                 const std::optional<TokenUsage>& usage) {
  TurnSnapshot s;
  {
    std::lock_guard lock(mu_);
    s.Version = ++snapshot_version_;
    s.ConversationID = conv_id_;
    if (auto it = charts_.find(conv_id_); it != charts_.end()) {
      s.Stages = StagesFrom(&it->second);
      s.Chart = it->second;
    } else {
      s.Stages = StagesFrom(nullptr);
    }
    s.ComboHops = combo_hops_;
    s.SpeculativeDrafts = SpecByCallLocked();
    // The usage of this delta, else the last usage seen in the stream.
    s.Usage = usage ? *usage : stream_usage_;
    LiveStatusLocked(s);
  }
  s.StreamingOnly = true;
  s.StreamingMsgID = msg_id;
  s.StreamingText = text;
  s.StreamingReasoning = reasoning;
  Publish(s);
}

void Orchestrator::Publish(const TurnSnapshot& snap) {
  // Both the callback and the event bus get every snapshot.
  if (OnUpdate) OnUpdate(snap);
  if (Bus != nullptr) Bus->Publish(kUpdatedTopic, snap);
}

}  // namespace kolu::agentchat::engine
