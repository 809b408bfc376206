// The store's side of one agent turn, and the prompt queue.

#include "agentchat/store/errors.h"
#include "agentchat/store/store.h"
#include "agentchat/store/store_internal.h"
#include "base/text.h"

namespace kolu::agentchat {

namespace {

// Linear scan returning the first message with that id, or null.
Message* FindMessage(Conversation& c, std::string_view message_id) {
  for (auto& m : c.Messages) {
    if (m.ID == message_id) return &m;
  }
  return nullptr;
}

ToolEvent* FindTool(Message& m, std::string_view tool_id) {
  for (auto& t : m.ToolEvents) {
    if (t.ID == tool_id) return &t;
  }
  return nullptr;
}

// m must point into c.Messages; null maps to Messages.size(), one past the end, e.g. 5 messages
// and no match give 5.
size_t IndexOf(const Conversation& c, const Message* m) {
  return m == nullptr ? c.Messages.size() : static_cast<size_t>(m - c.Messages.data());
}

// Walks newest first and returns the latest assistant message whose state is one of those given,
// passing over assistant messages in other states.
Message* LastAssistant(Conversation& c, std::initializer_list<std::string_view> states) {
  for (auto it = c.Messages.rbegin(); it != c.Messages.rend(); ++it) {
    if (it->Role != "assistant") continue;
    for (auto s : states) {
      if (it->State == s) return &*it;
    }
  }
  return nullptr;
}

// The running answer gets its final text, its running tools complete, and the
// turn is over.
// Returns the index of the first message changed.
size_t CompleteRunningAnswer(Conversation& c, std::string_view final_text, Time now) {
  // With no running answer, changed is Messages.size() and only the turn flags and time change.
  Message* m = LastAssistant(c, {"running"});
  const size_t changed = IndexOf(c, m);
  if (m != nullptr) {
    m->Content = std::string(final_text);
    m->State = "complete";
    for (auto& t : m->ToolEvents) {
      if (t.Status == "running") t.Status = "complete";
    }
  }
  c.InFlight = false;
  c.UpdatedAt = now;
  return changed;
}

}  // namespace

// Every message and tool event is settled, not only the latest; other states are kept, and
// RunPhase is forced to idle, which Cancel turns back to queued when prompts wait.
void SettleInterrupted(Conversation& c, Time now) {
  auto settle = [](std::string& s) {
    if (s == "running") {
      s = "interrupted";
    } else if (s == "awaiting") {
      s = "failed";
    }
  };
  for (auto& m : c.Messages) {
    settle(m.State);
    for (auto& t : m.ToolEvents) settle(t.Status);
  }
  c.InFlight = false;
  c.RunPhase = "idle";
  c.UpdatedAt = now;
}

// Bundles the conversation, the tool and its message's index; the pointers are meaningful only
// while the caller still holds the lock.
Result<Store::ToolRef> Store::RequireToolLocked(std::string_view id, std::string_view message_id,
                                                std::string_view tool_id) {
  auto found = RequireConvLocked(id);
  if (!found) return Fail(found.error());
  Message* m = FindMessage(**found, message_id);
  if (m == nullptr) return Fail(ErrNotFound());
  ToolEvent* t = FindTool(*m, tool_id);
  if (t == nullptr) return Fail(ErrNotFound());
  return ToolRef{*found, t, IndexOf(**found, m)};
}

// Searches newest first, using FindLocked, so no transcript is loaded; an empty tool id, an
// unknown conversation or no match all give an empty string.
std::string Store::MessageOfTool(std::string_view id, std::string_view tool_id) {
  if (tool_id.empty()) return {};
  Guard g(*this, Notice::kSilent);
  Conversation* c = FindLocked(id);
  if (c == nullptr) return {};
  for (auto m = c->Messages.rbegin(); m != c->Messages.rend(); ++m) {
    if (FindTool(*m, tool_id) != nullptr) return m->ID;
  }
  return {};
}

// Appends a complete user message and a running empty assistant answer with the same time; callers
// rely on the pair being the last two messages. The title is replaced only while it is still
// kNewChatTitle, e.g. "fix <this> & that\nmore detail" becomes "fix <this> & that".
void Store::BeginTurnLocked(Conversation& conv, std::string_view prompt) {
  const Time now = NowLocked();
  Message user;
  user.ID = NewID();
  user.Role = "user";
  user.Content = std::string(prompt);
  user.State = "complete";
  user.CreatedAt = now;
  Message answer;
  answer.ID = NewID();
  answer.Role = "assistant";
  answer.State = "running";
  answer.CreatedAt = now;
  conv.Messages.push_back(std::move(user));
  conv.Messages.push_back(std::move(answer));
  conv.InFlight = true;
  conv.RunPhase = "running";
  conv.UpdatedAt = now;
  if (conv.Title == kNewChatTitle) conv.Title = TruncateRunes(OneLine(prompt), kMaxTitleRunes);
}

// The prompt is trimmed and must not be blank; while a turn runs it is queued without attachments,
// otherwise a turn starts, and the returned word tells the caller which happened.
Result<std::string> Store::Submit(std::string_view id, std::string_view prompt) {
  Guard g(*this, Notice::kPublish);
  auto found = RequireConvLocked(id);
  if (!found) return Fail(found.error());
  Conversation& c = **found;
  const std::string_view text = base::TrimSpace(prompt);
  if (text.empty()) return Fail(ErrEmptyPrompt());
  if (c.InFlight) {
    c.Queue.push_back(QueuedPrompt{NewID(), std::string(text), {}});
    c.RunPhase = "running";
    c.UpdatedAt = NowLocked();
    if (auto st = PersistOneLocked(id); !st) return Fail(st.error());
    return std::string("enqueued");
  }
  BeginTurnLocked(c, text);
  // size() - 2 is the new user message, the first of the pair just appended.
  SaveChangedLocked(c, c.Messages.size() - 2);
  if (auto st = PersistOneLocked(id); !st) return Fail(st.error());
  return std::string("started");
}

// Unlike Submit, the prompt is used as given, without trimming or a blank check, and a running
// turn is an error. The returned id is the assistant answer that streaming calls then name as
// message_id.
Result<std::string> Store::BeginTurn(std::string_view id, std::string_view prompt) {
  Guard g(*this, Notice::kPublish);
  auto found = RequireConvLocked(id);
  if (!found) return Fail(found.error());
  Conversation& c = **found;
  if (c.InFlight) return Fail(ErrTurnInFlight());
  BeginTurnLocked(c, prompt);
  SaveChangedLocked(c, c.Messages.size() - 2);
  const std::string answer_id = c.Messages.back().ID;
  if (auto st = PersistOneLocked(id); !st) return Fail(st.error());
  return answer_id;
}

Status Store::AppendRunning(std::string_view id, std::string_view message_id, std::string_view text_delta,
                            std::string_view reasoning_delta) {
  // Empty deltas return success before the lock is taken, so even an unknown id passes.
  if (text_delta.empty() && reasoning_delta.empty()) return {};
  Guard g(*this, Notice::kSilent);
  auto found = RequireConvLocked(id);
  if (!found) return Fail(found.error());
  Conversation& c = **found;
  Message* m = FindMessage(c, message_id);
  if (m == nullptr) return Fail(ErrNotFound());
  MarkStreamedLocked(c, IndexOf(c, m));  // before the text grows
  m->Content.append(text_delta);
  m->Reasoning.append(reasoning_delta);
  c.UpdatedAt = NowLocked();
  NoteUnwrittenLocked(c);
  // A failed write is not reported: the conversation stays marked and the
  // flush timer tries again.
  g.SetPublish(NoteStreamingPersistLocked(id));
  return {};
}

// StartedAt is recorded here so FinishTool can compute the duration; the new tool id is returned
// for later status and output calls.
Result<std::string> Store::StartTool(std::string_view id, std::string_view message_id, std::string_view name,
                                     std::string_view args) {
  Guard g(*this, Notice::kPublish);
  auto found = RequireConvLocked(id);
  if (!found) return Fail(found.error());
  Conversation& c = **found;
  Message* m = FindMessage(c, message_id);
  if (m == nullptr) return Fail(ErrNotFound());
  ToolEvent t;
  t.ID = NewID();
  t.Name = std::string(name);
  t.Args = std::string(args);
  t.Status = "running";
  t.StartedAt = NowLocked();
  const std::string tool_id = t.ID;
  m->ToolEvents.push_back(std::move(t));
  SaveChangedLocked(c, IndexOf(c, m));
  if (auto st = PersistOneLocked(id); !st) return Fail(st.error());
  return tool_id;
}

Status Store::SetToolStatus(std::string_view id, std::string_view message_id, std::string_view tool_id,
                            std::string_view status) {
  // The status is checked before the lock is taken.
  if (status.empty()) return Fail("agentchat: tool status required", std::string(kErrToolStatusRequired));
  Guard g(*this, Notice::kPublish);
  Conversation* c = FindLocked(id);  // no load: a cold transcript has no messages here
  if (c == nullptr) return Fail(ErrNotFound());
  Message* m = FindMessage(*c, message_id);
  if (m == nullptr) return Fail(ErrNotFound());
  ToolEvent* t = FindTool(*m, tool_id);
  if (t == nullptr) return Fail(ErrNotFound());
  t->Status = std::string(status);
  c->UpdatedAt = NowLocked();
  MarkChangedLocked(*c, IndexOf(*c, m));
  return PersistOneLocked(id);
}

void Store::UpdateToolLive(std::string_view id, std::string_view message_id, std::string_view tool_id,
                           std::string_view tail) {
  // Returns nothing: missing ids and failed lookups are ignored, and no write happens here
  // although a change notice is published.
  if (id.empty() || message_id.empty() || tool_id.empty()) return;
  Guard g(*this, Notice::kPublish);
  auto found = RequireToolLocked(id, message_id, tool_id);
  if (!found) return;
  Conversation& c = *found->conv;
  ToolEvent* t = found->tool;
  t->LiveTail = std::string(tail);
  SaveChangedLocked(c, found->message_index);  // reaches disk with the next write of this conversation
}

Status Store::FinishTool(std::string_view id, std::string_view message_id, std::string_view tool_id,
                         std::string_view output, std::string_view status) {
  Guard g(*this, Notice::kPublish);
  auto found = RequireToolLocked(id, message_id, tool_id);
  if (!found) return Fail(found.error());
  Conversation& c = *found->conv;
  ToolEvent* t = found->tool;
  t->Output = std::string(output);
  // An empty status means "complete".
  t->Status = status.empty() ? "complete" : std::string(status);
  t->CompletedAt = NowLocked();
  // A zero StartedAt leaves DurationMs unset. Example: started 10:00:00.000 and completed
  // 10:00:01.250 give 1250.
  if (!base::IsZero(t->StartedAt)) {
    t->DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(t->CompletedAt - t->StartedAt).count();
  }
  // The live tail is dropped once the final output is stored.
  t->LiveTail.clear();
  SaveChangedLocked(c, found->message_index);
  return PersistOneLocked(id);
}

Status Store::SetToolRepairHint(std::string_view id, std::string_view message_id, std::string_view tool_id,
                                std::string_view hint) {
  const std::string_view trimmed = base::TrimSpace(hint);
  // A blank hint succeeds at once, even for unknown ids, and changes nothing.
  if (trimmed.empty()) return {};
  Guard g(*this, Notice::kPublish);
  auto found = RequireToolLocked(id, message_id, tool_id);
  if (!found) return Fail(found.error());
  Conversation& c = *found->conv;
  ToolEvent* t = found->tool;
  t->RepairHint = std::string(trimmed);
  SaveChangedLocked(c, found->message_index);
  return PersistOneLocked(id);
}

// Finishes the running answer but starts nothing from the queue; RunPhase reads queued when
// prompts wait, for the caller to pop one.
Status Store::CompleteTurnOnly(std::string_view id, std::string_view final_text) {
  Guard g(*this, Notice::kPublish);
  auto found = RequireConvLocked(id);
  if (!found) return Fail(found.error());
  Conversation& c = **found;
  if (!c.InFlight) return Fail(ErrNoTurnInFlight());
  const size_t changed = CompleteRunningAnswer(c, final_text, NowLocked());
  c.RunPhase = c.Queue.empty() ? "idle" : "queued";
  SaveChangedLocked(c, changed);
  return PersistOneLocked(id);
}

// Finishes the answer and, when prompts wait, removes the first and starts its turn under the same
// lock and single persist; the popped prompt is returned so the caller can run it, or empty when
// the queue was empty.
Result<std::optional<QueuedPrompt>> Store::CompleteTurn(std::string_view id, std::string_view final_text) {
  Guard g(*this, Notice::kPublish);
  auto found = RequireConvLocked(id);
  if (!found) return Fail(found.error());
  Conversation& c = **found;
  if (!c.InFlight) return Fail(ErrNoTurnInFlight());
  const size_t changed = CompleteRunningAnswer(c, final_text, NowLocked());
  std::optional<QueuedPrompt> next;
  if (!c.Queue.empty()) {
    next = std::move(c.Queue.front());
    c.Queue.erase(c.Queue.begin());
    BeginTurnLocked(c, next->Text);
  } else {
    c.RunPhase = "idle";
  }
  SaveChangedLocked(c, changed);  // the new turn's messages come after it
  if (auto st = PersistOneLocked(id); !st) return Fail(st.error());
  return next;
}

// Works whether or not a turn is in flight. The latest running or awaiting answer and its
// unfinished tools become failed; with none, a failed notice is appended only for non-blank text,
// and with neither, changed stays Messages.size().
Status Store::FailTurn(std::string_view id, std::string_view failure_text) {
  Guard g(*this, Notice::kPublish);
  auto found = RequireConvLocked(id);
  if (!found) return Fail(found.error());
  Conversation& c = **found;
  const std::string_view text = base::TrimSpace(failure_text);
  const Time now = NowLocked();
  size_t changed = c.Messages.size();
  if (Message* m = LastAssistant(c, {"running", "awaiting"})) {
    changed = IndexOf(c, m);
    m->State = "failed";
    if (!text.empty()) m->Content = std::string(text);
    for (auto& t : m->ToolEvents) {
      if (t.Status == "running" || t.Status == "awaiting") t.Status = "failed";
    }
  } else if (!text.empty()) {
    Message notice;
    notice.ID = NewID();
    notice.Role = "assistant";
    notice.Content = std::string(text);
    notice.State = "failed";
    notice.CreatedAt = now;
    c.Messages.push_back(std::move(notice));
  }
  c.InFlight = false;
  c.RunPhase = c.Queue.empty() ? "idle" : "queued";
  c.UpdatedAt = now;
  SaveChangedLocked(c, changed);
  return PersistOneLocked(id);
}

Status Store::Cancel(std::string_view id) {
  Guard g(*this, Notice::kPublish);
  Conversation* c = FindLocked(id);
  if (c == nullptr) return Fail(ErrNotFound());
  // A conversation with no turn in flight needs nothing, so its transcript is not loaded.
  if (!c->InFlight) return {};
  // The transcript is loaded because settling touches every message, and the pointer is fetched
  // again after the load.
  if (auto st = EnsureLoadedLocked(id); !st) return st;
  c = FindLocked(id);
  SettleInterrupted(*c, NowLocked());
  if (!c->Queue.empty()) c->RunPhase = "queued";
  SaveMutatedLocked(*c);
  return PersistOneLocked(id);
}

// ---------- prompt queue ----------

Result<QueuedPrompt> Store::Enqueue(std::string_view id, std::string_view text) {
  return EnqueueWithAttachments(id, text, {});
}

Result<QueuedPrompt> Store::EnqueueWithAttachments(std::string_view id, std::string_view text,
                                                   const std::vector<Attachment>& attachments) {
  const std::string_view trimmed = base::TrimSpace(text);
  // Blank text is accepted when attachments come with it.
  if (trimmed.empty() && attachments.empty()) return Fail(ErrEmptyPrompt());
  Guard g(*this, Notice::kPublish);
  Conversation* c = FindLocked(id);
  if (c == nullptr) return Fail(ErrNotFound());
  // The prompt goes into the queue and the same value is returned to the caller.
  QueuedPrompt q{NewID(), std::string(trimmed), attachments};
  c->Queue.push_back(q);
  c->UpdatedAt = NowLocked();
  if (auto st = PersistOneLocked(id); !st) return Fail(st.error());
  return q;
}

Result<std::optional<QueuedPrompt>> Store::PopQueued(std::string_view id) {
  Guard g(*this, Notice::kPublish);
  Conversation* c = FindLocked(id);
  if (c == nullptr) return Fail(ErrNotFound());
  if (c->Queue.empty()) return std::optional<QueuedPrompt>{};
  std::optional<QueuedPrompt> first = std::move(c->Queue.front());
  c->Queue.erase(c->Queue.begin());
  // RunPhase drops to idle only when nothing remains queued and no turn is running.
  if (c->Queue.empty() && !c->InFlight) c->RunPhase = "idle";
  c->UpdatedAt = NowLocked();
  if (auto st = PersistOneLocked(id); !st) return Fail(st.error());
  return first;
}

Status Store::EditQueued(std::string_view id, std::string_view prompt_id, std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return Fail(ErrEmptyPrompt());
  Guard g(*this, Notice::kPublish);
  Conversation* c = FindLocked(id);
  if (c == nullptr) return Fail(ErrNotFound());
  // Only the first prompt with that id is edited; UpdatedAt is left as it was.
  for (auto& q : c->Queue) {
    if (q.ID == prompt_id) {
      q.Text = std::string(trimmed);
      return PersistOneLocked(id);
    }
  }
  return Fail(ErrNotFound());
}

Status Store::DeleteQueued(std::string_view id, std::string_view prompt_id) {
  Guard g(*this, Notice::kPublish);
  Conversation* c = FindLocked(id);
  if (c == nullptr) return Fail(ErrNotFound());
  for (auto it = c->Queue.begin(); it != c->Queue.end(); ++it) {
    if (it->ID == prompt_id) {
      c->Queue.erase(it);
      return PersistOneLocked(id);
    }
  }
  return Fail(ErrNotFound());
}

}  // namespace kolu::agentchat
