#pragma once
// The maker's own agent speaks ACP with extensions: a capability block in
// the "initialize" result, a turn summary in each prompt result's "_meta",
// progress notifications ("_brisel/progress"), a health request and session
// methods for checkpoints, rewind and steering (on ACPClient). Each run also
// leaves a receipt in the workspace under .brisel/runs. Decoders never fail
// loudly: a damaged block or receipt gives empty values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolu::agentchat::acp {

// What the agent announced in "agentCapabilities" (its "_meta" for most).
struct BriselACPCapabilities {
  std::string ProgressNotificationMethod;
  bool SupportsTurnSummary = false;
  bool SupportsLivenessWatchdog = false;
  bool SupportsSteer = false;
  bool SupportsRewind = false;
  bool SupportsWarmPool = false;
  int64_t WarmPoolMaxSessions = 0;
  bool SupportsLoadSession = false;
  bool SupportsImagePrompt = false;
  int64_t MaxConcurrentPrompts = 0;
  bool ForbidGitCommit = false;
  bool WriteScopeEnforcement = false;
  std::string SessionStatusMethod;
  std::string HealthMethod;
  std::string SessionIsolation;

  bool IsBriselACP2() const;
  bool operator==(const BriselACPCapabilities&) const = default;
};

struct BriselTurnSummary {
  std::string Verdict;
  std::optional<int64_t> TTFBMs;
  int64_t StalledCount = 0;
  int64_t FilesChangedCount = 0;
  std::optional<bool> TestsPassed;
  std::string RunID;
  bool operator==(const BriselTurnSummary&) const = default;
};

struct BriselCheckpointSummary {
  std::string ID;
  int64_t Turn = 0;
  std::string Label;
  std::vector<std::string> Files;
  std::string CreatedAt;  // as the agent wrote it
  bool operator==(const BriselCheckpointSummary&) const = default;
};

struct BriselRewindResult {
  std::string CheckpointID;
  bool DryRun = false;
  std::vector<std::string> RestoredFiles;
  std::vector<std::string> DeletedFiles;
  int64_t TruncatedMessages = 0;
};

// One "_brisel/progress" notification: a live snapshot of the agent's run.
struct BriselProgress {
  std::string SessionID;
  int64_t Seq = 0;
  std::string EventType;
  std::string Phase;
  std::string Stage;
  std::string Liveness;
  bool Stalled = false;
  int64_t Turn = 0;
  int64_t ElapsedMs = 0;
  std::string Model;
  bool WaitingPermission = false;
  std::vector<std::string> ActiveTools;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheReadTokens = 0;
};

// From the raw "initialize" result.
BriselACPCapabilities DecodeBriselACPCapabilities(std::string_view initialize_result);
std::optional<BriselTurnSummary> DecodeBriselTurnSummary(std::string_view raw);
std::optional<BriselProgress> ParseBriselProgress(std::string_view params);

// Receipts are read up to this size; a larger one is not used.
inline constexpr size_t kReceiptMaxBytes = 1u << 20;
// How many of the newest run folders are tried when latest.json does not lead to a receipt.
inline constexpr size_t kReceiptFoldersTried = 8;

std::optional<BriselTurnSummary> ReadBriselReceiptFile(const std::string& path);
// The receipt of the newest run under root/.brisel/runs.
std::optional<BriselTurnSummary> ReadLatestBriselReceipt(const std::string& root);

}  // namespace kolu::agentchat::acp
