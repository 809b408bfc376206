#pragma once
// The conversation store of one data folder: a catalog of every conversation,
// one JSONL transcript per conversation (at most 24 kept in memory), the
// checkpoint list with its file blobs, and attachment media.
//
// A transcript grows by appended lines: a changed message is written again
// as a new line that replaces its older one on reading, and text streamed
// into a message already on disk goes out as a text-tail record holding only
// the new text, which the reader appends to that message. The file is
// replaced whole (atomically) only when messages are removed or reordered,
// when it is not what the store left there, or when replaced lines pile up
// (beyond the live bytes, and beyond 1 MiB). No line is longer than the
// reader accepts.
//
// Opening settles turns a crash left in flight, removes the writer's
// leftover temporary files in the store's own folders, and rebuilds a lost
// or unreadable catalog from the transcripts folder.
//
// One mutex guards everything, file input and output included. Every
// changing operation releases it and then publishes "agentchat.updated"
// (no payload) on the attached bus; reads publish nothing. Everything handed
// out is a deep copy.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentchat/store/clock.h"
#include "agentchat/store/json_io.h"
#include "agentchat/store/records.h"
#include "base/error.h"

namespace kolu::eventbus {
class Bus;
}

namespace kolu::agentchat {

struct StoreOptions {
  std::shared_ptr<Clock> clock;  // a SystemClock when empty
  WriteFileFunc write_file;      // atomicfile::WriteFile when empty
  AppendFileFunc append_file;    // DefaultAppendFile when empty
};

struct MediaGCResult {
  int64_t OriginalsRemoved = 0;
  int64_t DerivedRemoved = 0;
};

inline constexpr std::string_view kCatalogFileName = "agent-chat-v1.json";
inline constexpr std::string_view kTranscriptDirName = "agent-chat-transcripts";
inline constexpr std::string_view kCheckpointListFileName = "agent-chat-checkpoints.json";
inline constexpr std::string_view kCheckpointBlobDirName = "agent-chat-checkpoint-blobs";
inline constexpr std::string_view kMediaDirName = "agent-chat-media";

class Store {
 public:
  static constexpr size_t kMaxResidentTranscripts = 24;
  static constexpr size_t kMaxConversations = 80;
  static constexpr std::chrono::milliseconds kStreamPersistInterval{750};
  static constexpr int64_t kMaxTranscriptLineBytes = 8LL << 20;
  static constexpr int64_t kMaxCheckpointFileBytes = 16LL << 20;
  static constexpr int kDefaultMaxCheckpoints = 32;
  static constexpr std::chrono::minutes kMediaGrace{10};

  // An empty or blank dir means the application's data folder.
  static Result<std::unique_ptr<Store>> OpenStore(std::string_view dir, StoreOptions options = {});
  // Writes what is unwritten (as Close) and stops the flush timer; waits for
  // a running flush, so it must not run inside a change-notice handler.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  void SetBus(eventbus::Bus* bus);
  const std::string& Dir() const { return dir_; }
  // Writes every conversation with unwritten changes; the store stays usable.
  Status Close();

  // --- reads (deep copies, no notice) ---
  Status HydrateConversation(std::string_view id);
  size_t LoadedTranscriptCount();
  Result<Conversation> Get(std::string_view id);
  Result<std::vector<Message>> Messages(std::string_view id);
  std::optional<Message> GetMessageTail(std::string_view id, std::string_view message_id);
  // One page of a conversation's messages, newest last: at most limit
  // messages ending before index `before` (the end when negative), each
  // text cut to max_text_bytes, the page no larger than max_page_bytes of
  // text; the rest of the transcript is never copied.
  struct MessagePage {
    std::vector<Message> Messages;   // ToolEvents and Attachments left out
    int64_t First = 0;               // index of Messages.front() in the transcript
    int64_t Total = 0;               // messages in the transcript
    std::vector<int64_t> FullBytes;  // the uncut length of each page message's text
  };
  Result<MessagePage> MessagesPage(std::string_view id, int64_t before, size_t limit, size_t max_text_bytes,
                                   size_t max_page_bytes);
  // The ID of the message holding the tool row, newest first; empty when no
  // resident message holds it (a cold transcript is not read).
  std::string MessageOfTool(std::string_view id, std::string_view tool_id);
  // The catalog records of one workspace, without messages (nothing is
  // read from disk); pinned first, then newest UpdatedAt first.
  std::vector<Conversation> ListByWorkspace(std::string_view workspace_id);
  // The catalog records of every workspace's running chats and chats with a dialogue, in one
  // pass (the sidebar's rows); ordered as ListByWorkspace.
  std::vector<Conversation> ListLiveChats();
  // Releases inactive transcripts from memory (never from disk); returns the
  // number of messages beyond keep that were released.
  int64_t ColdTrimInactive(std::string_view spare_id, int keep);

  // --- conversations ---
  Result<Conversation> Create(std::string_view workspace_id, std::string_view mode);
  Status Rename(std::string_view id, std::string_view title);
  Status SetPinned(std::string_view id, bool pinned);
  Status SetMode(std::string_view id, std::string_view mode);
  Result<int> Compact(std::string_view id, std::string_view summary, int keep);
  Status Delete(std::string_view id);
  Result<Conversation> Fork(std::string_view id);
  Result<std::string> ExportMarkdown(std::string_view id);
  Result<Message> AppendMessage(std::string_view id, std::string_view role, std::string_view content,
                                std::string_view state);
  Status TruncateFrom(std::string_view id, std::string_view message_id);

  // --- turns ---
  // "started" or "enqueued".
  Result<std::string> Submit(std::string_view id, std::string_view prompt);
  // The ID of the new running assistant message.
  Result<std::string> BeginTurn(std::string_view id, std::string_view prompt);
  // Streamed text is written at most every 750 ms; the rest follows by timer.
  Status AppendRunning(std::string_view id, std::string_view message_id, std::string_view text_delta,
                       std::string_view reasoning_delta);
  Result<std::string> StartTool(std::string_view id, std::string_view message_id, std::string_view name,
                                std::string_view args);
  Status SetToolStatus(std::string_view id, std::string_view message_id, std::string_view tool_id,
                       std::string_view status);
  void UpdateToolLive(std::string_view id, std::string_view message_id, std::string_view tool_id,
                      std::string_view tail);
  Status FinishTool(std::string_view id, std::string_view message_id, std::string_view tool_id, std::string_view output,
                    std::string_view status);
  Status SetToolRepairHint(std::string_view id, std::string_view message_id, std::string_view tool_id,
                           std::string_view hint);
  Status CompleteTurnOnly(std::string_view id, std::string_view final_text);
  // The queued prompt that was started as the next turn, if any.
  Result<std::optional<QueuedPrompt>> CompleteTurn(std::string_view id, std::string_view final_text);
  Status FailTurn(std::string_view id, std::string_view failure_text);
  Status Cancel(std::string_view id);

  // --- prompt queue ---
  Result<QueuedPrompt> Enqueue(std::string_view id, std::string_view text);
  Result<QueuedPrompt> EnqueueWithAttachments(std::string_view id, std::string_view text,
                                              const std::vector<Attachment>& attachments);
  Result<std::optional<QueuedPrompt>> PopQueued(std::string_view id);
  Status EditQueued(std::string_view id, std::string_view prompt_id, std::string_view text);
  Status DeleteQueued(std::string_view id, std::string_view prompt_id);

  // --- checkpoints ---
  void SetMaxCheckpoints(int n);     // clamped to 8..128, 0 or less: 32
  void SetMaxCheckpointsRaw(int n);  // at least 1
  Result<Checkpoint> CreateCheckpoint(std::string_view conversation_id, std::string_view workspace_root,
                                      const std::vector<std::string>& paths);
  Result<Checkpoint> SnapshotFileIntoCheckpoint(std::string_view checkpoint_id, std::string_view conversation_id,
                                                std::string_view anchor_message_id, std::string_view workspace_root,
                                                std::string_view path);
  std::vector<Checkpoint> Checkpoints();
  std::vector<Checkpoint> CheckpointsForConversation(std::string_view conversation_id);
  Status Rollback(std::string_view checkpoint_id);
  // Rolls back every checkpoint at or after the message, then cuts the
  // conversation there. restored gets the restored paths, also on failure.
  Status RollbackToMessage(std::string_view conversation_id, std::string_view message_id,
                           std::vector<std::string>& restored);
  // The paths RollbackToMessage would put back, each once, without touching anything.
  Result<std::vector<std::string>> RollbackPaths(std::string_view conversation_id, std::string_view message_id);

  // --- media ---
  Result<std::string> SaveAttachment(std::string_view conversation_id, std::string_view message_id,
                                     std::string_view name, std::string_view data);
  // result holds the counts reached, also on failure.
  Status GCMedia(Time now, MediaGCResult& result);

  // File names, for callers and tests.
  std::string TranscriptPath(std::string_view id) const;
  std::string CatalogPath() const;
  std::string CheckpointListPath() const;
  std::string CheckpointBlobDir() const;
  std::string MediaDir() const;

 private:
  struct FlushGate;
  class Guard;

  Store(std::string dir, StoreOptions options);
  Status Load();
  Status LoadCheckpoints();
  void RebuildCatalogLocked();
  void SettleCrashedTurnsLocked();
  void RemoveStaleTempFilesLocked();

  Conversation* FindLocked(std::string_view id);
  Result<Conversation*> RequireConvLocked(std::string_view id);
  // The conversation (loaded) and one tool event of one of its messages.
  struct ToolRef {
    Conversation* conv;
    ToolEvent* tool;
    size_t message_index;
  };
  Result<ToolRef> RequireToolLocked(std::string_view id, std::string_view message_id, std::string_view tool_id);
  Status EnsureLoadedLocked(std::string_view id);
  // The checkpoints a rollback to the message undoes, oldest first.
  Result<std::vector<std::string>> RollbackSelectionLocked(std::string_view conversation_id,
                                                           std::string_view message_id);
  void EvictColdTranscriptsLocked(std::string_view spare);
  std::string ColdestEvictableLocked(std::string_view spare);
  void TouchLRULocked(std::string_view id);
  void DropLRULocked(std::string_view id);
  // Commits changed messages: SaveMutatedLocked when messages may have been
  // removed or reordered (the transcript file is replaced), SaveChangedLocked
  // when only messages from index first_changed on changed or were added
  // (their lines are appended).
  void SaveMutatedLocked(Conversation& conv);
  void SaveChangedLocked(Conversation& conv, size_t first_changed);
  void MarkChangedLocked(const Conversation& conv, size_t first_changed);
  // Before text is streamed into a message: when the message's line is on
  // disk and unchanged, only the text added from here on will be written.
  void MarkStreamedLocked(const Conversation& conv, size_t index);
  void NoteUnwrittenLocked(Conversation& conv);
  void ForgetDiskLocked(std::string_view id);

  Status PersistOneLocked(std::string_view id);
  // The transcript and, unless only streamed text changed, the catalog.
  Status PersistStreamLocked(std::string_view id);
  Status WriteTranscriptLocked(Conversation& conv);
  Status ReplaceTranscriptLocked(Conversation& conv);
  Status WriteCatalogLocked();
  Status PersistLocked();
  std::vector<std::string> PruneLocked();
  bool ConvHasKeepableDialogueLocked(Conversation& conv);
  Status SaveCheckpointsLocked();
  std::string EncodeCatalogLocked();

  void ClearDirtyIDLocked(std::string_view id);
  void StopAppendFlushLocked();
  bool NoteStreamingPersistLocked(std::string_view id);
  void ArmAppendFlushLocked();
  void FlushAppendPersist(uint64_t generation);

  void BeginTurnLocked(Conversation& conv, std::string_view prompt);
  void TrimCheckpointsLocked();
  Status CaptureLocked(const std::string& root, const std::string& target, const std::string& blob_dir,
                       CheckpointFile& out);
  Status CollectReferencedMediaLocked(std::set<std::string>& referenced);

  Time NowLocked() { return NowUTC(*clock_); }

  const std::string dir_;
  std::shared_ptr<Clock> clock_;
  WriteFileFunc write_file_;
  AppendFileFunc append_file_;

  // What the transcript file of a resident conversation holds. A message's
  // line may be followed by newer lines for the same message ID, which take
  // its place when the file is read.
  static constexpr size_t kClean = SIZE_MAX;
  // A message whose line is on disk and that only had text streamed into it
  // since: how much of its texts the file holds.
  struct StreamedText {
    size_t index = 0;
    size_t content_on_disk = 0;
    size_t reasoning_on_disk = 0;
  };
  struct TranscriptDisk {
    int64_t bytes = -1;                  // file size; -1: unknown, the next write replaces the file
    std::vector<uint64_t> line_bytes;    // bytes in force for each message (its line and text tails), in order
    int64_t superseded = 0;              // bytes of lines that newer ones replaced
    size_t changed_from = kClean;        // first message changed since the last write
    bool rewrite = false;                // messages removed or reordered
    std::vector<StreamedText> streamed;  // messages below changed_from with unwritten streamed text
  };
  std::map<std::string, TranscriptDisk, std::less<>> disk_;
  bool catalog_stale_ = false;  // streamed changes not yet in the catalog

  std::mutex mu_;
  std::map<std::string, Conversation, std::less<>> convs_;
  std::map<std::string, std::string, std::less<>> active_;
  int max_checkpoints_ = kDefaultMaxCheckpoints;
  std::vector<Checkpoint> checkpoints_;
  bool checkpoints_null_ = true;  // never held a list: written as null
  eventbus::Bus* bus_ = nullptr;
  std::chrono::nanoseconds media_grace_ = kMediaGrace;
  std::optional<MonoTime> last_persist_;
  std::set<std::string, std::less<>> append_dirty_;
  TimerID append_flush_ = 0;
  uint64_t append_flush_generation_ = 0;
  uint64_t next_flush_generation_ = 0;
  AtomicWriteCoalescer coalescer_;
  std::vector<std::string> lru_;  // least recently used first
  std::shared_ptr<FlushGate> flush_gate_;
};

// Identifier rules for transcript file names.
bool SafeConvID(std::string_view id);
// The transcript lines as messages; undecodable lines are skipped, a line
// longer than 8 MiB fails the whole read. A later line with the ID of an
// earlier message replaces that message in its place; a text-tail record
// appends its texts to the message of its ID as it stands at that point of
// the file (one naming no earlier message is skipped).
Result<std::vector<Message>> ReadTranscript(std::string_view path);
struct TranscriptFileInfo {
  int64_t bytes = 0;
  std::vector<uint64_t> line_bytes;  // bytes in force for each message: its last line and the tails after it
  bool ends_clean = true;            // empty, or the last line ends in a line feed
};
Result<std::vector<Message>> ReadTranscript(std::string_view path, TranscriptFileInfo* info);
// The message's transcript line with its line feed appended to out. A message
// whose line would exceed the read limit has its largest texts cut (with a
// note saying so) first, in place, so every stored line can be read back.
void AppendTranscriptLine(std::string& out, Message& m);
// Text-tail records adding content[content_from..] and reasoning[reasoning_from..]
// to the message of the ID, each record under the line limit. A character
// whose bytes are not all there yet is left for a later record. Returns the
// ends of the texts written: {content end, reasoning end}.
std::pair<size_t, size_t> AppendTextTailLines(std::string& out, std::string_view message_id, std::string_view content,
                                              size_t content_from, std::string_view reasoning, size_t reasoning_from);
// Removes "<thinking>...</thinking>" sections and everything from an
// unclosed "<thinking>" on, then trims.
std::string StripThinkingTags(std::string_view text);
std::string BuildTranscriptSummary(const std::vector<Message>& messages);

}  // namespace kolu::agentchat
