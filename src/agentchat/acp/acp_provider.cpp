/*
 * Runs one chat turn against an ACP agent as a StreamProvider. Stream installs a permission
 * handler, makes sure the process is initialised, then reuses or creates a session and sends any
 * changed permission mode and config options. It then prompts with the last user message as blocks
 * and turns the agent's notifications into stream deltas. Permission requests go through
 * ParseACPPermissionParams, the approval gate and PermissionOutcome. The caller's stop and an
 * IdleWatch stall both run one cancel step: it stops the turn token, sends session cancel once and
 * starts a CancelGrace, whose token ends the wait for the prompt's reply two seconds later. mu_
 * guards the session id and the mode and config remembered between turns.
 */
#include "agentchat/acp/acp_provider.h"
#include "base/json_fields.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace kolu::agentchat::acp {
namespace {

using Json = nlohmann::json;
using providers::StreamDelta;

using base::StringAt;

// Ends the prompt when the agent stays silent for the idle limit; any update restarts it.
class IdleWatch {
 public:
  // The thread waits up to limit for activity_ to move off the value it saw; each change restarts
  // the wait with a new baseline. A wait with no change sets stalled_, calls on_stall once and
  // ends the thread. A stop request from the jthread's destructor ends it without a stall.
  IdleWatch(std::chrono::nanoseconds limit, std::function<void()> on_stall) {
    thread_ = std::jthread([this, limit, on_stall = std::move(on_stall)](std::stop_token st) {
      std::unique_lock lk(mu_);
      while (!st.stop_requested()) {
        const uint64_t seen = activity_;
        // With a stop token, wait_for returns the predicate's value, so false means either a
        // timeout or a stop request; the next line tells them apart.
        if (!cv_.wait_for(lk, st, limit, [&] { return activity_ != seen; })) {
          if (st.stop_requested()) return;
          stalled_ = true;
          // The lock is dropped before on_stall, so the callback can reach code that calls Touch
          // or Stalled without blocking on mu_.
          lk.unlock();
          on_stall();
          return;
        }
      }
    });
  }
  void Touch() {
    {
      std::lock_guard lk(mu_);
      ++activity_;
    }
    // Notified after the lock is released; the waiter sees the new counter value and restarts its
    // period.
    cv_.notify_all();
  }
  bool Stalled() {
    std::lock_guard lk(mu_);
    return stalled_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  uint64_t activity_ = 0;
  bool stalled_ = false;
  // Declared last, so it is destroyed first: the thread is stopped and joined while mu_ and cv_
  // still exist.
  std::jthread thread_;
};

// After a cancel the agent still answers the prompt (stop reason "cancelled") once it has taken in
// the cancel; the wait for that answer ends only a grace period later, so the next prompt never
// overtakes the cancelled one inside the agent.
class CancelGrace {
 public:
  explicit CancelGrace(std::chrono::milliseconds grace)
      : thread_([this, grace](std::stop_token st) {
          std::unique_lock lk(mu_);
          // A stop before Start, from this object's destruction when no cancel happened, leaves
          // call_ untouched.
          if (!cv_.wait(lk, st, [&] { return started_; })) return;
          // The predicate is never true, so the wait always returns false. It ends after grace or
          // on a stop, and only the stop case skips request_stop. Example: Start at t makes
          // Token() stopped at t + 2000 ms, unless the object is destroyed first.
          if (cv_.wait_for(lk, st, grace, [] { return false; }) || st.stop_requested()) return;
          call_.request_stop();
        }) {}
  void Start() {
    {
      std::lock_guard lk(mu_);
      started_ = true;
    }
    cv_.notify_all();
  }
  // This token is stopped only once the grace period after Start has elapsed.
  std::stop_token Token() const { return call_.get_token(); }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool started_ = false;
  std::stop_source call_;
  std::jthread thread_;
};

constexpr std::chrono::milliseconds kCancelGrace{2000};

}  // namespace

// Defaults are ToolName "acp_permission" and Args set to the raw params, so "not json" gives
// exactly that. The name comes from the tool call's title, else its kind. Options missing a kind
// or an id are skipped.
PermissionRequest ParseACPPermissionParams(const std::string& params) {
  PermissionRequest req;
  req.ToolName = "acp_permission";
  if (auto doc = ParseJSONBounded(params); doc && doc->is_object()) {
    if (auto tc = doc->find("toolCall"); tc != doc->end() && tc->is_object()) {
      req.ToolCallID = StringAt(*tc, "toolCallId");
      std::string name = StringAt(*tc, "title");
      if (name.empty()) name = StringAt(*tc, "kind");
      if (!name.empty()) req.ToolName = name;
      // rawInput is kept as compact JSON text, and a null rawInput counts as absent.
      if (auto raw = tc->find("rawInput"); raw != tc->end() && !raw->is_null()) req.Args = raw->dump();
    }
    if (auto opts = doc->find("options"); opts != doc->end() && opts->is_array()) {
      for (const auto& o : *opts) {
        const std::string kind = StringAt(o, "kind");
        const std::string id = StringAt(o, "optionId");
        if (id.empty() || kind.empty()) continue;
        req.OptionByKind.emplace(kind, id);  // the agent's first option of a kind
      }
    }
  }
  if (req.Args.empty()) req.Args = params;
  return req;
}

// No decision, or a deny, picks the reject_once option, and reject_always is never picked.
// kAllowAlways picks allow_always and otherwise falls through to allow_once. kAllowOnce picks only
// allow_once. Anything not offered is answered cancelled: with only reject_once "a" and
// allow_always "b", kAllowOnce gives cancelled.
std::string PermissionOutcome(const PermissionRequest& req, std::optional<ApprovalDecision> decision) {
  auto selected = [](const std::string& id) {
    return Json{{"outcome", {{"outcome", "selected"}, {"optionId", id}}}}.dump();
  };
  const std::string cancelled = Json{{"outcome", {{"outcome", "cancelled"}}}}.dump();
  auto option = [&](const char* kind) -> const std::string* {
    auto it = req.OptionByKind.find(kind);
    return it == req.OptionByKind.end() ? nullptr : &it->second;
  };
  if (!decision || *decision == ApprovalDecision::kDeny) {
    if (const auto* id = option("reject_once")) return selected(*id);
    return cancelled;
  }
  if (*decision == ApprovalDecision::kAllowAlways) {
    if (const auto* id = option("allow_always")) return selected(*id);
  }
  if (const auto* id = option("allow_once")) return selected(*id);
  return cancelled;
}

// Only the last user message is sent. Its content comes first as a text block, then each part in
// order: inline Data as an image, otherwise a URL as an image, otherwise Text as text.
std::vector<ACPBlock> PromptBlocks(const providers::ChatRequest& request) {
  std::vector<ACPBlock> blocks;
  const providers::ChatMessage* last = nullptr;
  for (const auto& m : request.Messages) {
    if (m.Role == "user") last = &m;
  }
  if (last != nullptr) {
    if (!last->Content.empty()) blocks.push_back({"text", last->Content, "", "", "", ""});
    for (const auto& p : last->Parts) {
      if (!p.Data.empty()) {
        blocks.push_back({"image", "", p.Data, p.MIME, "", ""});
      } else if (!p.URL.empty()) {
        std::string media, payload;
        // Splits a data URL: "data:image/png;base64,AAAA" gives media "image/png" and payload
        // "AAAA". A URL without a comma gives an image block with empty media and payload.
        if (auto comma = p.URL.find(','); comma != std::string::npos) {
          std::string head = p.URL.substr(0, comma);
          payload = p.URL.substr(comma + 1);
          if (head.starts_with("data:")) head.erase(0, 5);
          media = head.substr(0, head.find(';'));
        }
        blocks.push_back({"image", "", payload, media, "", ""});
      } else if (!p.Text.empty()) {
        blocks.push_back({"text", p.Text, "", "", "", ""});
      }
    }
  }
  // The result is never empty; with nothing to send it holds one default-constructed block.
  if (blocks.empty()) blocks.push_back({});
  return blocks;
}

Status ACPProvider::Stream(std::stop_token stop, providers::ChatRequest request, const providers::DeltaFn& on_delta) {
  if (!Process || !Process->Client()) return Fail("agentchat: nil acp provider");
  ACPClient* client = Process->Client();
  // Caller's stop, no deadline; this context serves set-up calls only, while the prompt runs on
  // the grace token.
  const CallContext ctx{stop, std::nullopt};

  // The handler captures its own copy of the shared pointer, so the gate lives as long as the
  // handler.
  auto gate = Approvals;
  // Stopped by the caller's stop and by a stall: the prompt turn is cancelled then.
  std::stop_source prompt_stop;
  RequestHandler permissions = [gate, turn_stop = prompt_stop.get_token()](
                                   std::stop_token link_stop, const std::string& method,
                                   const std::string& params) -> Result<std::optional<Json>> {
    // Requests other than permission requests are answered with an empty object.
    if (method != "session/request_permission") return std::optional<Json>(Json::object());
    // Once the turn is cancelled every pending request is answered "cancelled",
    // whatever the user says afterwards.
    const Json cancelled = {{"outcome", {{"outcome", "cancelled"}}}};
    if (turn_stop.stop_requested()) return std::optional<Json>(cancelled);
    PermissionRequest req = ParseACPPermissionParams(params);
    std::optional<ApprovalDecision> decision;
    if (gate) {
      // Either the turn's end or the link's end stops the wait for the user.
      std::stop_source both;
      std::stop_callback a(turn_stop, [&] { both.request_stop(); });
      std::stop_callback b(link_stop, [&] { both.request_stop(); });
      // A failed gate call leaves decision empty, which PermissionOutcome treats like a deny.
      auto d = gate->DecideForToolWithOrigin(both.get_token(), req.ToolCallID, req.ToolName, req.Args, "local", false);
      if (d) decision = *d;
    }
    // Checked again after the wait, so an allow given after the turn's cancel is still answered
    // cancelled.
    if (turn_stop.stop_requested()) return std::optional<Json>(cancelled);
    return std::optional<Json>(Json::parse(PermissionOutcome(req, decision)));
  };
  client->HandleRequests(permissions);

  // Initialisation must come before any session call.
  if (auto st = Process->EnsureInitialized(ctx); !st) return st;

  std::string session;
  {
    std::lock_guard lk(mu_);
    // The provider's own SessionID wins, then the one stored on the process; a newly made session
    // is stored in both.
    session = SessionID.empty() ? Process->SessionID() : SessionID;
  }
  if (session.empty()) {
    auto id = client->NewSession(ctx, Cwd);
    if (!id) return Fail(id.error());
    session = *id;
    std::lock_guard lk(mu_);
    SessionID = session;
    Process->SetSessionID(session);
  }
  client->HandleSessionRequests(session, permissions);

  bool mode_changed = false;
  std::map<std::string, std::string> changes;
  {
    std::lock_guard lk(mu_);
    // The mode is sent only when it differs from the last turn's. last_perm_mode_ starts empty, so
    // a non-empty mode goes out on the first turn.
    mode_changed = PermissionMode != last_perm_mode_;
    last_perm_mode_ = PermissionMode;
    std::map<std::string, std::string> wanted;
    if (ComboRouter) {
      wanted = context::ACPConfigOptions(*ComboRouter, Model, Effort);
    } else {
      if (auto m = base::TrimSpace(Model); !m.empty()) wanted["model"] = std::string(m);
      if (auto e = base::TrimSpace(Effort); !e.empty()) wanted["effort"] = std::string(e);
    }
    // The first turn sends every wanted option. Later turns send new or changed keys, and keys
    // wanted last time but not now are sent as "". Example: m1/high, then m2 with effort " ",
    // trims the effort away and sends effort="" and model=m2.
    if (!last_config_) {
      changes = wanted;
    } else {
      for (const auto& [k, v] : wanted) {
        auto it = last_config_->find(k);
        if (it == last_config_->end() || it->second != v) changes[k] = v;
      }
      for (const auto& [k, v] : *last_config_) {
        if (!wanted.contains(k)) changes[k] = "";
      }
    }
    // Remembered even if a send below fails, since their results are discarded.
    last_config_ = wanted;
  }
  // Mode and option failures are ignored; they do not fail the turn.
  if (mode_changed && !PermissionMode.empty()) (void)client->SetPermissionMode(ctx, session, PermissionMode);
  for (const auto& [k, v] : changes) (void)client->SetConfigOption(ctx, session, k, v);

  // The prompt runs under its own stop source: the caller's stop and a stall both end it.
  std::once_flag cancel_once;
  // grace and cancel_once are declared before the callbacks that run cancel, so they outlive both.
  CancelGrace grace(kCancelGrace);
  auto cancel = [&] {
    // Stopped first, so a permission request the cancel crosses is answered "cancelled".
    prompt_stop.request_stop();
    // Both the caller's stop and a stall may run cancel; call_once sends session/cancel only once,
    // and a repeated Start only sets the flag again.
    std::call_once(cancel_once, [&] { (void)client->CancelSession(session); });
    grace.Start();
  };
  // If stop was already requested, std::stop_callback runs cancel at once, in its constructor.
  std::stop_callback forward(stop, cancel);
  std::optional<IdleWatch> idle;
  // A zero or negative IdleTimeout means no idle watch.
  if (IdleTimeout > std::chrono::nanoseconds::zero()) idle.emplace(IdleTimeout, cancel);

  // Tool-call indexes are handed out in the order ids first appear in this turn.
  int64_t counter = 0;
  std::map<std::string, int64_t> index_of;
  auto listener = [&](const std::string& method, const std::string& params) {
    // Every notification counts as activity, even one dropped below.
    if (idle) idle->Touch();
    if (method == "_brisel/progress") {
      auto p = ParseBriselProgress(params);
      if (!p) return;
      if (OnBriselProgress) OnBriselProgress(*p);
      // A usage delta is sent only when some count is positive; the total is AddTokens of input
      // and output, and the fourth field is 0.
      if (on_delta && (p->InputTokens > 0 || p->OutputTokens > 0 || p->CacheReadTokens > 0)) {
        StreamDelta d;
        d.Usage = providers::TokenUsage{p->InputTokens, p->OutputTokens, p->CacheReadTokens, 0,
                                        providers::AddTokens(p->InputTokens, p->OutputTokens)};
        on_delta(std::move(d));
      }
      return;
    }
    if (method != "session/update" || !on_delta) return;
    auto u = ParseSessionUpdate(params);
    if (!u) return;
    StreamDelta d;
    if (u->Kind == "plan") {
      if (u->PlanSteps.empty()) return;
      d.PlanSteps = u->PlanSteps;
    } else if (u->Kind == "tool_call") {
      providers::ToolCallDelta t;
      t.Index = counter;
      t.ID = u->ToolCallID;
      t.Name = u->Title.empty() ? u->ToolKind : u->Title;
      t.Args = u->RawInput;
      t.External = true;
      // A repeated tool_call with the same id takes a fresh index and overwrites the mapping.
      index_of[u->ToolCallID] = counter++;
      d.ToolCalls.push_back(std::move(t));
    } else if (u->Kind == "tool_call_update") {
      providers::ToolCallDelta t;
      auto it = index_of.find(u->ToolCallID);
      // An update for an unknown id takes the next index.
      if (it == index_of.end()) it = index_of.emplace(u->ToolCallID, counter++).first;
      t.Index = it->second;
      t.ID = u->ToolCallID;
      t.Output = u->Output;
      t.External = true;
      d.ToolCalls.push_back(std::move(t));
    } else if (u->Kind == "usage_update") {
      if (!u->Usage) return;
      d.Usage = u->Usage;
    } else if (u->Kind == "agent_message_chunk") {
      if (u->Text.empty()) return;
      d.Text = u->Text;
    } else if (u->Kind == "agent_thought_chunk") {
      if (u->Text.empty()) return;
      d.Reasoning = u->Text;
    } else {
      return;
    }
    on_delta(std::move(d));
  };

  // The prompt waits on the grace token, not on the caller's stop. After a cancel, the agent's
  // "cancelled" reply can still arrive; the wait is cut off only 2 s after the cancel.
  const CallContext prompt_ctx{grace.Token(), std::nullopt};
  auto reply = PromptMeta.empty()
                   ? client->Prompt(prompt_ctx, session, PromptBlocks(request), listener)
                   : client->PromptWithMeta(prompt_ctx, session, PromptBlocks(request), PromptMeta, listener);
  Status result;
  // A stall wins over a caller stop, a caller stop over the reply's own error; a successful reply
  // with neither leaves result a success.
  if (idle && idle->Stalled()) {
    result = Fail(std::string(kIdleStallText), base::kTimeout);
  } else if (stop.stop_requested()) {
    // The caller's stop ends the turn as cancelled, also when the agent's answer to the cancel
    // (a "cancelled" stop reason) came in before the wait saw the stop.
    Error canceled("context canceled", base::kCanceled);
    // A failed reply's message is kept inside the canceled error, still with code kCanceled.
    result = Fail(reply ? canceled : canceled.WrapAs(reply.error().Message(), base::kCanceled));
  } else if (!reply) {
    result = Fail(reply.error());
  }
  // Stops the watch thread here, so no stall can fire once the prompt has returned.
  idle.reset();
  // Also after a failure; the summary may belong to an earlier prompt.
  if (OnTurnSummary) {
    if (auto summary = client->LastTurnSummary()) OnTurnSummary(*summary);
  }
  // Failures get the agent's error-output tail; successes pass through.
  return Process->WithStderr(result);
}

}  // namespace kolu::agentchat::acp
