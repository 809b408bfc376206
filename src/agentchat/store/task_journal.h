#pragma once
// The task journal: one entry per agent run in "task-journal-v1.json", so
// that runs cut off by a crash, restart or suspend are found again and
// offered for resumption. Independent of the conversation store: its own
// lock and file. At most 64 entries stay, finished runs leave first.
//
// The record stays small and bounded: a finished run keeps no answer text
// (the transcript has it), the answer streamed so far keeps its last 64 KiB,
// and the whole encoded file never exceeds what the reader accepts. Runs
// beginning and ending are written before the call returns; the streamed
// checkpoints go to disk from a writer thread of the journal, at most once a
// second, so streaming costs the caller no disk work. A file that is too
// large or damaged is read in its valid part: every complete entry before
// the damage is kept.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <string_view>
#include <thread>
#include <vector>

#include "agentchat/store/json_io.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace kolu::agentchat {

struct TaskJournalEntry {
  std::string RunID;
  std::string ConversationID;
  std::string WorkspaceID;
  std::string Prompt;
  std::string Mode;
  std::string ModelID;
  int64_t StepIndex = 0;
  std::vector<std::string> ToolCallsCompleted;
  std::string PartialAssistantText;
  std::string IdempotencyKey;
  std::string State;  // "running", "paused", "interrupted", "completed", "failed"
  bool Resumable = false;
  base::Time LastHeartbeatAt = base::kZeroTime;
  base::Time UpdatedAt = base::kZeroTime;
  std::string Error;
  int64_t seq = 0;  // order of the last change; 0 in every copy handed out
  bool operator==(const TaskJournalEntry&) const = default;
};

// An entry copy together with the outcome; some refusals still carry the entry.
struct RunResult {
  TaskJournalEntry entry;
  Status status;
  bool Ok() const { return status.has_value(); }
};

struct TaskJournalOptions {
  std::function<base::Time()> now;  // the system clock when empty
  WriteFileFunc write_file;         // atomicfile::WriteFile when empty
  // The least time between two checkpoint writes.
  std::chrono::milliseconds checkpoint_interval{1000};
};

inline constexpr std::string_view kTaskJournalFileName = "task-journal-v1.json";

class TaskJournal {
 public:
  static constexpr int64_t kMaxFileBytes = 8LL << 20;
  static constexpr size_t kMaxEntries = 64;
  static constexpr size_t kMaxCorruptCopies = 3;
  static constexpr size_t kMaxPartialBytes = 64 << 10;
  static constexpr size_t kMaxPromptBytes = 32 << 10;
  static constexpr size_t kMaxToolCalls = 256;

  static Result<std::unique_ptr<TaskJournal>> OpenTaskJournal(std::string_view data_dir,
                                                              TaskJournalOptions options = {});

  // Writes a pending checkpoint and stops the writer.
  ~TaskJournal();
  TaskJournal(const TaskJournal&) = delete;
  TaskJournal& operator=(const TaskJournal&) = delete;

  const std::string& Path() const { return path_; }
  // Writes a pending checkpoint now.
  Status Flush();
  size_t Len();

  RunResult BeginRun(const TaskJournalEntry& entry);
  RunResult CheckpointStep(std::string_view run_id, int64_t step_index, std::string_view tool_call,
                           std::string_view partial_text);
  RunResult Heartbeat(std::string_view run_id);
  RunResult FinishRun(std::string_view run_id);
  RunResult FailRun(std::string_view run_id, std::string_view error_text);
  // A zero time means the clock's now. Copies of the changed entries, by run ID.
  std::vector<TaskJournalEntry> MarkInterruptedOnBoot(base::Time now);
  // Newest UpdatedAt first, then by run ID.
  std::vector<TaskJournalEntry> ResumableRuns();
  std::optional<TaskJournalEntry> Get(std::string_view run_id);

 private:
  TaskJournal(std::string data_dir, TaskJournalOptions options);
  base::Time Clock() const;
  TaskJournalEntry* LookupLocked(std::string_view run_id, std::string_view key);
  TaskJournalEntry* FindRunLocked(std::string_view run_id);
  bool TrimLocked();
  // Writes the current entries when anything changed since the last write;
  // writes are serialised, so a later write never carries older entries.
  Status Persist();
  void WriterLoop(std::stop_token stop);
  RunResult FinishLocked(std::string_view run_id, std::string_view state, std::string_view error_text);
  void QuarantineCorrupt();

  std::mutex write_mu_;  // taken before mu_, held for the whole write
  std::mutex mu_;
  std::condition_variable_any wake_;
  bool dirty_ = false;
  std::chrono::steady_clock::time_point last_write_{};
  const std::string data_dir_;
  const std::string path_;
  std::vector<TaskJournalEntry> entries_;
  int64_t next_seq_ = 0;
  // The last write's text of each entry, by run ID.
  struct EncodedEntry {
    int64_t seq = 0;
    size_t budget = 0;
    std::string text;
  };
  std::unordered_map<std::string, EncodedEntry> encoded_;
  std::function<base::Time()> now_;
  WriteFileFunc write_file_;
  std::chrono::milliseconds interval_;
  std::jthread writer_;  // last: stopped and joined before the members it uses go
};

// 32 hex digits from the random source; "run-<unix nanos>" when it fails.
std::string NewTaskRunID();
// RFC 3339 with up to nine fraction digits and the local offset ("Z" at UTC).
std::string FormatLocalRFC3339Nano(base::Time t);

}  // namespace kolu::agentchat
