#pragma once
// The conversation store's records. They are plain values: copying one is a
// deep copy that shares nothing with the original, which is how the store
// hands them out.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agentchat/store/clock.h"
#include "base/timefmt.h"

namespace kolu::agentchat {

using base::Time;
using ChatMode = std::string;  // "agent", "ask", "plan", "debug"

struct Attachment {
  std::string Path;  // full path of the stored copy
  std::string Name;  // the name under which the file was attached
  bool operator==(const Attachment&) const = default;
};

struct QueuedPrompt {
  std::string ID;
  std::string Text;
  std::vector<Attachment> Attachments;
  bool operator==(const QueuedPrompt&) const = default;
};

struct ToolEvent {
  std::string ID;
  std::string Name;
  std::string Args;
  std::string Output;
  std::string Status;  // "running", "complete", "failed", "awaiting", "interrupted"
  std::string RepairHint;
  Time StartedAt = base::kZeroTime;
  Time CompletedAt = base::kZeroTime;
  int64_t DurationMs = 0;
  std::string LiveTail;
  bool operator==(const ToolEvent&) const = default;
};

struct Message {
  std::string ID;
  std::string Role;  // "user", "assistant", "context"
  std::string Content;
  std::string State;  // "running", "complete", "failed", "interrupted", "awaiting"
  std::vector<ToolEvent> ToolEvents;
  std::vector<Attachment> Attachments;
  std::string Reasoning;
  Time CreatedAt = base::kZeroTime;
  bool operator==(const Message&) const = default;
};

struct Conversation {
  std::string ID;
  std::string WorkspaceID;
  std::string Title;
  ChatMode Mode;
  bool Pinned = false;
  Time UpdatedAt = base::kZeroTime;
  bool InFlight = false;
  std::string RunPhase;  // "idle", "queued", "running"
  std::vector<QueuedPrompt> Queue;
  std::string ForkedFrom;
  std::vector<Message> Messages;  // the whole transcript while it is resident

  // In memory only.
  bool transcriptLoaded = false;
  bool transcriptDirty = false;
  bool dialogueKnown = false;
  bool dialogue = false;
};

struct CheckpointFile {
  std::string Path;  // absolute, as ResolveInRoot returned it
  bool Existed = false;
  std::string Blob;  // full path of the saved copy (set also when !Existed)
  bool operator==(const CheckpointFile&) const = default;
};

struct Checkpoint {
  std::string ID;
  std::string ConversationID;
  std::string AnchorMessageID;
  std::string WorkspaceRoot;
  Time CreatedAt = base::kZeroTime;
  std::vector<std::string> MessageIDs;
  std::vector<CheckpointFile> Files;
  bool operator==(const Checkpoint&) const = default;
};

inline constexpr std::string_view kNewChatTitle = "New chat";
inline constexpr size_t kMaxTitleRunes = 80;

// 32 lower-case hex digits from 16 random bytes; "id-<unix nanos>" when the
// random source fails.
std::string NewID();
// Clock time in UTC truncated down to a whole millisecond.
Time NowUTC(Clock& clock);
// Trimmed, cut before the first CR or LF, trimmed again.
std::string OneLine(std::string_view text);
// The first n code points of text.
std::string TruncateRunes(std::string_view text, size_t n);
// A user or assistant message is present.
bool HoldsDialogue(const std::vector<Message>& messages);

}  // namespace kolu::agentchat
