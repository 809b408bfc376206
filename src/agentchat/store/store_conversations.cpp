// Operations on whole conversations outside a running turn.

#include <cerrno>

#include <fmt/format.h>
#include <unistd.h>

#include "agentchat/store/errors.h"
#include "agentchat/store/store.h"
#include "agentchat/store/store_internal.h"
#include "base/text.h"

namespace kolu::agentchat {

namespace {

// Marks the note that Compact puts in place of the dropped messages.
constexpr std::string_view kCompactedPrefix = "[Compacted summary]\n";
constexpr size_t kSummaryTextRunes = 180;
// Checked after each line is added, so a summary can end up somewhat over this size.
constexpr size_t kSummaryMaxBytes = 2400;

// Counts UTF-8 code points; len is set to 1 before each decode, and the loop advances by whatever
// the decoder reports.
size_t CountRunes(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t len = 1;
    base::DecodeUTF8(s, i, len);
    i += len;
  }
  return n;
}

}  // namespace

// Removes each closed thinking block; an open tag without a close cuts off everything after it.
// Example: "a<thinking>x</thinking>b<thinking>y" gives "ab".
std::string StripThinkingTags(std::string_view text) {
  static constexpr std::string_view kOpen = "<thinking>";
  static constexpr std::string_view kClose = "</thinking>";
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t open = text.find(kOpen, pos);
    if (open == std::string_view::npos) break;
    const size_t close = text.find(kClose, open + kOpen.size());
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    pos = close + kClose.size();
  }
  out.append(text.substr(pos));
  // After the loop, an unclosed tag remains in the appended tail; this drops it and the rest.
  if (const size_t open = out.find(kOpen); open != std::string::npos) out.resize(open);
  return std::string(base::TrimSpace(out));
}

// One line per message, as "- role: text [tools: name(status), ...]", with text cut to 180 runes
// plus an ellipsis. Messages with neither text nor tool events are skipped; an empty result gives
// a fixed sentence.
std::string BuildTranscriptSummary(const std::vector<Message>& messages) {
  std::string out;
  for (const auto& m : messages) {
    std::string text(base::TrimSpace(StripThinkingTags(m.Content)));
    if (text.empty() && m.ToolEvents.empty()) continue;
    if (CountRunes(text) > kSummaryTextRunes) text = TruncateRunes(text, kSummaryTextRunes) + "\u2026";
    out += "- " + m.Role + ": ";
    if (!text.empty()) out += OneLine(text);
    if (!m.ToolEvents.empty()) {
      if (!text.empty()) out += " ";
      out += "[tools: ";
      for (size_t i = 0; i < m.ToolEvents.size(); ++i) {
        if (i > 0) out += ", ";
        out += m.ToolEvents[i].Name + "(" + m.ToolEvents[i].Status + ")";
      }
      out += "]";
    }
    out += "\n";
    if (out.size() > kSummaryMaxBytes) {
      out += "- \u2026\n";
      break;
    }
  }
  if (out.empty()) return "Earlier turns compacted.";
  return std::string(base::TrimSpace(out));
}

// An empty mode inherits the workspace's active conversation's mode, else "agent". The new
// conversation becomes active and is marked loaded, since it has no transcript on disk.
Result<Conversation> Store::Create(std::string_view workspace_id, std::string_view mode) {
  if (base::TrimSpace(workspace_id).empty()) {
    return Fail("agentchat: workspace id required", std::string(kErrWorkspaceIDRequired));
  }
  Guard g(*this, Notice::kPublish);
  std::string chosen(mode);
  if (chosen.empty()) {
    if (auto a = active_.find(workspace_id); a != active_.end()) {
      if (const Conversation* cur = FindLocked(a->second); cur != nullptr) chosen = cur->Mode;
    }
    if (chosen.empty()) chosen = "agent";
  }
  Conversation c;
  c.ID = NewID();
  c.WorkspaceID = std::string(workspace_id);
  c.Title = std::string(kNewChatTitle);
  c.Mode = chosen;
  c.UpdatedAt = NowLocked();
  c.RunPhase = "idle";
  c.transcriptLoaded = true;
  c.dialogueKnown = true;
  const std::string id = c.ID;
  convs_.insert_or_assign(id, std::move(c));
  active_[std::string(workspace_id)] = id;
  TouchLRULocked(id);
  // Other transcripts may be unloaded from memory; the new one is exempt.
  EvictColdTranscriptsLocked(id);
  if (auto st = PersistLocked(); !st) return Fail(st.error());
  // The returned copy is taken from the map after persisting.
  const Conversation* stored = FindLocked(id);
  if (stored == nullptr) return Fail(ErrNotFound());
  return *stored;
}

Status Store::Rename(std::string_view id, std::string_view title) {
  const std::string_view trimmed = base::TrimSpace(title);
  if (trimmed.empty()) return Fail("agentchat: empty title", std::string(kErrEmptyTitle));
  Guard g(*this, Notice::kPublish);
  Conversation* c = FindLocked(id);
  if (c == nullptr) return Fail(ErrNotFound());
  c->Title = TruncateRunes(trimmed, kMaxTitleRunes);
  c->UpdatedAt = NowLocked();
  return PersistOneLocked(id);
}

// Unlike Rename and SetMode, pinning leaves UpdatedAt as it was.
Status Store::SetPinned(std::string_view id, bool pinned) {
  Guard g(*this, Notice::kPublish);
  Conversation* c = FindLocked(id);
  if (c == nullptr) return Fail(ErrNotFound());
  c->Pinned = pinned;
  return PersistOneLocked(id);
}

Status Store::SetMode(std::string_view id, std::string_view mode) {
  if (mode.empty()) return Fail("agentchat: empty mode", std::string(kErrEmptyMode));
  Guard g(*this, Notice::kPublish);
  Conversation* c = FindLocked(id);
  if (c == nullptr) return Fail(ErrNotFound());
  c->Mode = std::string(mode);
  c->UpdatedAt = NowLocked();
  return PersistOneLocked(id);
}

// Keeps the last keep messages behind a summary note and returns how many were dropped. keep below
// 2 becomes 4; with 10 messages, 6 are dropped and 5 remain, the note first. With no summary
// given, one is built from the dropped messages.
Result<int> Store::Compact(std::string_view id, std::string_view summary, int keep) {
  Guard g(*this, Notice::kPublish);
  auto found = RequireConvLocked(id);
  if (!found) return Fail(found.error());
  Conversation& c = **found;
  if (keep < 2) keep = 4;
  const size_t k = static_cast<size_t>(keep);
  // Nothing to drop: returns 0 and leaves the conversation as it is.
  if (c.Messages.size() <= k) return 0;
  const size_t dropped = c.Messages.size() - k;
  std::string text(base::TrimSpace(summary));
  if (text.empty()) {
    std::vector<Message> old(c.Messages.begin(), c.Messages.begin() + static_cast<ptrdiff_t>(dropped));
    text = std::string(base::TrimSpace(BuildTranscriptSummary(old)));
  }
  const Time now = NowLocked();
  Message note;
  note.ID = NewID();
  note.Role = "assistant";
  note.Content = std::string(kCompactedPrefix) + text;
  note.State = "complete";
  note.CreatedAt = now;
  std::vector<Message> next;
  next.reserve(k + 1);
  next.push_back(std::move(note));
  for (size_t i = dropped; i < c.Messages.size(); ++i) next.push_back(std::move(c.Messages[i]));
  c.Messages = std::move(next);
  c.UpdatedAt = now;
  SaveMutatedLocked(c);
  if (auto st = PersistOneLocked(id); !st) return Fail(st.error());
  return static_cast<int>(dropped);
}

// If the deleted conversation was active, the remaining one in the workspace with the newest
// UpdatedAt takes its place.
Status Store::Delete(std::string_view id) {
  Guard g(*this, Notice::kPublish);
  auto it = convs_.find(id);
  if (it == convs_.end()) return Fail(ErrNotFound());
  const std::string workspace = it->second.WorkspaceID;
  const std::string key = it->first;
  convs_.erase(it);
  ForgetDiskLocked(key);
  DropLRULocked(key);
  if (auto a = active_.find(workspace); a != active_.end() && a->second == key) {
    active_.erase(a);
    const Conversation* newest = nullptr;
    for (const auto& [cid, c] : convs_) {
      if (c.WorkspaceID == workspace && (newest == nullptr || c.UpdatedAt > newest->UpdatedAt)) newest = &c;
    }
    if (newest != nullptr) active_[workspace] = newest->ID;
  }
  // The transcript file is unlinked only for a plain-name ID, and its result is ignored.
  if (SafeConvID(key)) ::unlink(TranscriptPath(key).c_str());
  return PersistLocked();
}

Result<Conversation> Store::Fork(std::string_view id) {
  Guard g(*this, Notice::kPublish);
  auto found = RequireConvLocked(id);
  if (!found) return Fail(found.error());
  const Conversation& src = **found;
  Conversation f;
  f.ID = NewID();
  f.WorkspaceID = src.WorkspaceID;
  f.Mode = src.Mode;
  // A title already starting with "Fork of " is reused, so repeated forks do not stack the prefix.
  f.Title = src.Title.starts_with("Fork of ") ? src.Title : TruncateRunes("Fork of " + src.Title, kMaxTitleRunes);
  f.UpdatedAt = NowLocked();
  f.RunPhase = "idle";
  f.ForkedFrom = src.ID;
  f.Messages = src.Messages;
  f.transcriptLoaded = true;
  f.dialogueKnown = true;
  f.dialogue = HoldsDialogue(f.Messages);
  const std::string fid = f.ID;
  const std::string workspace = f.WorkspaceID;
  convs_.insert_or_assign(fid, std::move(f));
  active_[workspace] = fid;
  TouchLRULocked(fid);
  EvictColdTranscriptsLocked(fid);
  if (auto st = PersistLocked(); !st) return Fail(st.error());
  const Conversation* stored = FindLocked(fid);
  if (stored == nullptr) return Fail(ErrNotFound());
  return *stored;
}

// Title as a heading, then each message under its role, followed by its tool events as list items.
Result<std::string> Store::ExportMarkdown(std::string_view id) {
  Guard g(*this, Notice::kSilent);
  auto found = RequireConvLocked(id);
  if (!found) return Fail(found.error());
  const Conversation& c = **found;
  std::string out = "# " + c.Title + "\n\n";
  for (const auto& m : c.Messages) {
    out += "## " + m.Role + "\n\n" + m.Content + "\n\n";
    for (const auto& t : m.ToolEvents) out += "- tool `" + t.Name + "` (" + t.Status + ")\n\n";
  }
  return out;
}

// A user message is refused while a turn is in flight; the first user message in a new chat
// becomes its title, cut to one line.
Result<Message> Store::AppendMessage(std::string_view id, std::string_view role, std::string_view content,
                                     std::string_view state) {
  Guard g(*this, Notice::kPublish);
  auto found = RequireConvLocked(id);
  if (!found) return Fail(found.error());
  Conversation& c = **found;
  if (c.InFlight && role == "user") return Fail(ErrTurnInFlight());
  Message m;
  m.ID = NewID();
  m.Role = std::string(role);
  m.Content = std::string(content);
  m.State = state.empty() ? "complete" : std::string(state);
  m.CreatedAt = NowLocked();
  c.UpdatedAt = m.CreatedAt;
  if (c.Title == kNewChatTitle && role == "user") c.Title = TruncateRunes(OneLine(content), kMaxTitleRunes);
  c.Messages.push_back(m);
  // Passed the index of the new message, the only one that changed.
  SaveChangedLocked(c, c.Messages.size() - 1);
  if (auto st = PersistOneLocked(id); !st) return Fail(st.error());
  return m;
}

// Removes the given message and everything after it, and marks the conversation idle; an unknown
// message ID fails without changing anything.
Status Store::TruncateFrom(std::string_view id, std::string_view message_id) {
  Guard g(*this, Notice::kPublish);
  auto found = RequireConvLocked(id);
  if (!found) return Fail(found.error());
  Conversation& c = **found;
  auto it = std::find_if(c.Messages.begin(), c.Messages.end(), [&](const Message& m) { return m.ID == message_id; });
  if (it == c.Messages.end()) return Fail(ErrNotFound());
  c.Messages.erase(it, c.Messages.end());
  c.InFlight = false;
  c.RunPhase = "idle";
  c.UpdatedAt = NowLocked();
  SaveMutatedLocked(c);
  return PersistOneLocked(id);
}

}  // namespace kolu::agentchat
