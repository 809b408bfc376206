#pragma once
// The task journal: one entry per agent run in "task-journal-v1.json", so
// that runs cut off by a crash, restart or suspend are found again and
// offered for resumption. Independent of the conversation store: its own
// lock and file. At most 64 entries stay, finished runs leave first.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
};

inline constexpr std::string_view kTaskJournalFileName = "task-journal-v1.json";

class TaskJournal {
 public:
  static constexpr int64_t kMaxFileBytes = 8LL << 20;
  static constexpr size_t kMaxEntries = 64;
  static constexpr size_t kMaxCorruptCopies = 3;

  static Result<std::unique_ptr<TaskJournal>> OpenTaskJournal(std::string_view data_dir,
                                                              TaskJournalOptions options = {});

  const std::string& Path() const { return path_; }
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
  Status PersistLocked();
  RunResult FinishLocked(std::string_view run_id, std::string_view state, std::string_view error_text);
  void QuarantineCorrupt();

  std::mutex mu_;
  const std::string data_dir_;
  const std::string path_;
  std::vector<TaskJournalEntry> entries_;
  int64_t next_seq_ = 0;
  std::function<base::Time()> now_;
  WriteFileFunc write_file_;
};

// 32 hex digits from the random source; "run-<unix nanos>" when it fails.
std::string NewTaskRunID();
// RFC 3339 with up to nine fraction digits and the local offset ("Z" at UTC).
std::string FormatLocalRFC3339Nano(base::Time t);

}  // namespace kolu::agentchat
