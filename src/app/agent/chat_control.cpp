// The control API's chat methods over the live chat: send, inject_context,
// status, cancel, approve and conversations. They run on the server's
// connection threads; the pane's state is reached on the UI thread only.

#include "app/agent/chat_control.h"

#include <chrono>
#include <condition_variable>

#include <nlohmann/json.hpp>

#include "agentchat/engine/profiles.h"
#include "agentchat/store/store.h"
#include "app/agent/agent_area.h"
#include "app/core/rpc_reply.h"
#include "app/core/ui_thread.h"
#include "base/text.h"
#include "sdk/server/handlers.h"
#include "sdk/wire/catalog.h"
#include "ui/agentchat/state.h"
#include "workspace/manager.h"

namespace kolu::app {

using nlohmann::json;
using sdk::wire::ParamBinder;
using sdk::wire::RpcError;
namespace wire = sdk::wire;

namespace {

using Reply = std::expected<json, RpcError>;

// Wall-clock nanoseconds since the epoch as a decimal string, used only to build a provisional
// turn ID.
std::string NanosNow() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::to_string(ns.count());
}

// How long chat.send waits for the UI thread to take the prompt.
inline constexpr auto kHandOffWait = std::chrono::seconds(5);

}  // namespace

// Callers pass "default" where a conversation may be created and "" where they only list.
std::string ChatControl::SelectedWorkspace(const char* fallback) const {
  if (auto sel = deps_.workspaces.Selected()) return sel->ID;
  return fallback;
}

// A non-blank ID is returned trimmed, without checking the store. Otherwise the first conversation
// the store lists for the workspace is used, or else a new "agent" conversation is created. The
// result is empty when the store is missing or creation fails.
std::string ChatControl::EnsureConversation(const std::string& id_in) {
  std::string id = base::TrimSpaceCopy(id_in);
  if (!id.empty()) return id;
  agentchat::Store* store = deps_.store;
  if (!store) return {};
  const std::string ws = SelectedWorkspace("default");
  auto list = store->ListByWorkspace(ws);
  if (!list.empty()) return list.front().ID;
  auto created = store->Create(ws, "agent");
  return created ? created->ID : std::string();
}

// Without a window, or when headless, posted work would not run, so callers run it inline.
bool ChatControl::UIThreadRuns() const { return !deps_.headless && deps_.ui.HasWindow(); }

// The Box is shared because the posted task can still run after this wait has given up and
// returned. The task then writes to a Box that stays alive, not to a dead stack frame.
void ChatControl::RunOnUIAndWait(const wire::CallContext& ctx, std::function<void()> fn) {
  if (!UIThreadRuns()) {
    fn();
    return;
  }
  struct Box {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto box = std::make_shared<Box>();
  deps_.ui.Post([box, fn = std::move(fn)] {
    fn();
    {
      std::lock_guard lock(box->mu);
      box->done = true;
    }
    box->cv.notify_all();
  });
  // The wait ends at the earlier of the call's deadline and five seconds. When it times out, fn
  // still runs later on the UI thread.
  auto deadline = std::min(ctx.deadline, std::chrono::steady_clock::now() + kHandOffWait);
  std::unique_lock lock(box->mu);
  box->cv.wait_until(lock, deadline, [&] { return box->done; });
}

// "text" wins over "prompt" unless it is blank. The profile is only validated here: a route that
// does not resolve rejects the call before anything is handed to the UI. A blank mode becomes
// empty, and the UI task then fills it from the pane, else uses "agent".
Reply ChatControl::Send(const wire::CallContext& ctx, std::string_view params) {
  std::string text, prompt, conv_id, mode, profile_id, profile_alias, pin;
  bool deep = false;
  ParamBinder b(params);
  b.Str("text", text).Str("prompt", prompt).Str("conversation_id", conv_id).Str("mode", mode);
  b.Bool("deep_think", deep).Str("profile_id", profile_id).Str("profile_alias", profile_alias);
  b.Str("byok_provider_pin", pin);
  // Any binding failure is reported as "text is required", whichever parameter failed.
  if (b.Failed()) return RpcFail(wire::kCodeInvalidParams, "text is required");
  std::string message = !base::IsBlank(text) ? text : prompt;
  if (base::IsBlank(message)) return RpcFail(wire::kCodeInvalidParams, "text is required");
  agentchat::Store* store = deps_.store;
  if (!store) return RpcFail(wire::kCodeInternalError, "agent store unavailable");
  const std::string conversation = EnsureConversation(conv_id);

  // "profile_id" wins over "profile_alias" unless it is blank.
  std::string profile = base::TrimSpaceCopy(!base::IsBlank(profile_id) ? profile_id : profile_alias);
  if (!profile.empty()) {
    bool busy = false;
    // A conversation the store marks in flight counts as busy for the route check. A missing
    // conversation counts as idle.
    if (auto c = store->Get(conversation)) busy = c->InFlight;
    agentchat::engine::ProfileRouteRequest req;
    req.ProfileName = profile;
    req.BYOKProviderPin = pin;
    req.ConversationBusy = busy;
    if (auto route = agentchat::engine::ResolveProfileRoute(req); !route)
      return RpcFail(wire::kCodeInvalidParams, route.error().Message());
  }
  if (!base::IsBlank(mode)) {
    mode = base::TrimSpaceCopy(mode);
  } else {
    mode.clear();
  }

  std::string turn_id = "turn-" + NanosNow();
  // The prompt is handed to the send path and the call waits until it has
  // been taken, so that a status asked right after it sees the turn.
  RunOnUIAndWait(ctx, [this, conversation, message, mode, deep] {
    std::string m = mode;
    if (agent_.agent_ui_) {
      if (m.empty()) m = agent_.agent_ui_->Mode;
      // The outgoing tab's panels are saved before the target's are restored, so the prompt lands
      // in the requested conversation.
      if (!conversation.empty() && agent_.agent_ui_->ActiveTabID != conversation) {
        agent_.SaveTabUIState(agent_.agent_ui_->ActiveTabID);
        agent_.agent_ui_->ActiveTabID = conversation;
        agent_.RestoreTabUIState(conversation);
      }
    } else if (!conversation.empty()) {
      std::lock_guard lock(agent_.mu_);
      auto& tabs = agent_.agent_tabs_;
      std::erase(tabs, conversation);
      tabs.insert(tabs.begin(), conversation);
    }
    if (m.empty()) m = "agent";
    agent_.HandleAgentSend(message, m, deep, {});
  });
  // The newest stored message's ID replaces the provisional one. The provisional ID is kept only
  // when the conversation is missing or has no messages.
  if (auto c = store->Get(conversation); c && !c->Messages.empty()) turn_id = c->Messages.back().ID;
  return json{{"accepted", true}, {"conversation_id", conversation}, {"turn_id", turn_id}};
}

// The message is stored as a completed "context" message first. It is then mirrored into the pane
// asynchronously, without waiting. "source" is only echoed back.
Reply ChatControl::InjectContext(std::string_view params) {
  std::string text, conv_id, source;
  ParamBinder b(params);
  b.Str("text", text).Str("conversation_id", conv_id).Str("source", source);
  if (b.Failed() || base::IsBlank(text)) return RpcFail(wire::kCodeInvalidParams, "text is required");
  agentchat::Store* store = deps_.store;
  if (!store) return RpcFail(wire::kCodeInternalError, "agent store unavailable");
  const std::string conversation = EnsureConversation(conv_id);
  auto msg = store->AppendMessage(conversation, "context", text, "complete");
  if (!msg) return RpcFail(wire::kCodeInternalError, msg.error().Message());
  deps_.ui.RunOnUI([this, conversation, id = msg->ID, text] {
    auto* pane = agent_.AgentUI();
    if (!pane) return;
    ui::agentchat::MessageItem item;
    item.ID = id;
    item.Role = "context";
    item.Text = text;
    pane->Messages.push_back(std::move(item));
    // A pane with no active tab adopts this conversation.
    if (pane->ActiveTabID.empty()) pane->ActiveTabID = conversation;
  });
  return json{
      {"accepted", true}, {"conversation_id", conversation}, {"context", true}, {"id", msg->ID}, {"source", source}};
}

// Messages are summed over every conversation of the selected workspace. The reported conversation
// is the first in the list, unless one is running; then it is the last running one in list order.
// Without a store the reply is idle with zero messages.
Reply ChatControl::Status() {
  agentchat::Store* store = deps_.store;
  if (!store) return json{{"phase", "idle"}, {"messages", 0}};
  auto list = store->ListByWorkspace(SelectedWorkspace(""));
  bool running = false;
  int64_t messages = 0;
  std::string conversation = list.empty() ? std::string() : list.front().ID;
  for (const auto& meta : list) {
    auto conv = store->Get(meta.ID);
    if (!conv) continue;
    messages += static_cast<int64_t>(conv->Messages.size());
    // A turn whose task has started counts before the engine marks it in flight.
    if (conv->InFlight || agent_.AgentTurnRunning(conv->ID)) {
      running = true;
      conversation = conv->ID;
    }
  }
  return json{{"phase", running ? "running" : "idle"},
              {"messages", messages},
              {"conversation_id", conversation},
              {"pending_confirmation", agent_.HasPendingApprovals()}};
}

// The ID is only echoed. The current turn is cancelled whatever ID is given, and "cancelled" is
// reported before the UI thread has run the cancel.
Reply ChatControl::Cancel(std::string_view params) {
  std::string id;
  ParamBinder b(params);
  b.Str("id", id);
  if (b.Failed()) id.clear();
  deps_.ui.RunOnUI([this] { agent_.CancelAgentTurn(); });
  return json{{"ok", true}, {"id", id}, {"status", "cancelled"}};
}

// "allow" is true unless its raw JSON is exactly the literal false, so "0" or the string "false"
// approve. A blank ID targets the last pending approval. "ok" is whether ResolveApproval matched a
// waiting call.
Reply ChatControl::Approve(const wire::CallContext& ctx, std::string_view params) {
  // An agent must not approve its own tool calls.
  if (auto refused = agent_.RefuseAgentToolCaller(ctx)) return std::unexpected(*refused);
  std::string id;
  std::string allow_raw;
  bool allow = true;
  ParamBinder b(params);
  b.Str("id", id).Raw("allow", allow_raw);
  if (b.Failed()) {
    id.clear();
    allow_raw.clear();
  }
  if (allow_raw == "false") allow = false;
  std::string key = base::TrimSpaceCopy(id);
  if (key.empty()) key = agent_.LastPendingApproval();
  const bool resolved = agent_.ResolveApproval(key, allow);
  return json{{"ok", resolved}, {"id", key}, {"status", allow ? "approved" : "denied"}};
}

// A reply must fit the wire's frame however long the transcripts are: texts
// are cut, and a conversation gives its newest messages; "id" with "before"
// (a message index) and "limit" pages through one transcript.
namespace {
// Each message text is cut to 8 KiB.
constexpr size_t kListTextBytes = 8 << 10;
// This is the text budget shared by the whole reply, across all conversations.
constexpr size_t kListReplyTextBytes = 128 << 10;  // escaping may multiply it by six, still under the frame
// This is the most messages one conversation returns, and the upper bound of "limit".
constexpr size_t kListMessages = 200;
}  // namespace

Reply ChatControl::Conversations(std::string_view params) {
  std::string only;
  int64_t before = -1;
  int64_t limit = static_cast<int64_t>(kListMessages);
  ParamBinder b(params);
  b.Str("id", only).Int("before", before).Int("limit", limit);
  if (b.Failed()) return std::unexpected(*b.Error());
  // For example, a limit of 0 becomes 1 and a limit of 500 becomes 200.
  limit = std::clamp<int64_t>(limit, 1, static_cast<int64_t>(kListMessages));
  agentchat::Store* store = deps_.store;
  json list = json::array();
  if (!store) return json{{"conversations", list}};
  size_t budget = kListReplyTextBytes;
  for (const auto& meta : store->ListByWorkspace(SelectedWorkspace(""))) {
    if (!only.empty() && meta.ID != only) continue;
    // "before" applies only when one conversation is asked for by ID; otherwise each gives its
    // newest page. Once the budget is spent, later conversations are asked for zero messages but
    // are still listed with their first index and total.
    auto page = store->MessagesPage(meta.ID, only.empty() ? -1 : before, budget == 0 ? 0 : static_cast<size_t>(limit),
                                    kListTextBytes, budget);
    if (!page) continue;
    json msgs = json::array();
    for (size_t i = 0; i < page->Messages.size(); ++i) {
      const auto& m = page->Messages[i];
      json row{{"id", m.ID}, {"role", m.Role}, {"text", m.Content}};
      // A stored size larger than the returned text marks the row as cut and carries the full
      // size.
      if (page->FullBytes[i] > static_cast<int64_t>(m.Content.size())) {
        row["truncated"] = true;
        row["bytes"] = page->FullBytes[i];
      }
      // The subtraction is clamped so the unsigned budget stops at zero instead of wrapping. For
      // example, a budget of 1000 and a 1500-byte text give 0.
      budget -= std::min(budget, m.Content.size());
      msgs.push_back(std::move(row));
    }
    list.push_back({{"id", meta.ID},
                    {"title", meta.Title},
                    {"mode", meta.Mode},
                    {"messages", msgs},
                    {"first_message", page->First},
                    {"total_messages", page->Total}});
  }
  return json{{"conversations", list}};
}

// The results of Set are discarded. Each handler captures this, and only Send and Approve receive
// the call context.
void ChatControl::Bind(sdk::server::Handlers& h) {
  using Ctx = const wire::CallContext&;
  (void)h.Set("chat.send", [this](Ctx c, std::string_view p) { return Send(c, p); });
  (void)h.Set("chat.inject_context", [this](Ctx, std::string_view p) { return InjectContext(p); });
  (void)h.Set("chat.status", [this](Ctx, std::string_view) { return Status(); });
  (void)h.Set("chat.cancel", [this](Ctx, std::string_view p) { return Cancel(p); });
  (void)h.Set("chat.approve", [this](Ctx c, std::string_view p) { return Approve(c, p); });
  (void)h.Set("chat.conversations", [this](Ctx, std::string_view p) { return Conversations(p); });
}

}  // namespace kolu::app
