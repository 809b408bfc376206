#pragma once
// Previews of edits whose arguments are still streaming: the partial
// arguments are parsed, the edit applied to the file in memory and a short
// unified diff built. A preview never touches the file on disk; rebuilds of
// one call are throttled while its arguments are incomplete.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kolu::agentchat::engine {

struct SpeculativeEditDraft {
  std::string Path;
  std::string UnifiedDiff;
  int64_t AddedLines = 0;
  int64_t RemovedLines = 0;
  bool IsComplete = false;
  bool operator==(const SpeculativeEditDraft&) const = default;
};

inline constexpr int64_t kMaxPreviewFileBytes = 512 * 1024;

bool IsSpeculativeEditTool(std::string_view name);
std::optional<SpeculativeEditDraft> BuildSpeculativePreview(std::string_view tool, std::string_view args,
                                                            std::string_view root);
std::optional<std::string> ApplyPreviewEdit(std::string_view text, std::string_view old_text, std::string_view new_text,
                                            bool replace_all);
struct UnifiedDiff {
  std::string text;
  int64_t added = 0;
  int64_t removed = 0;
};
UnifiedDiff BuildSimpleUnifiedDiff(std::string_view path, std::string_view before, std::string_view after);

class SpeculativeDraftCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit SpeculativeDraftCache(std::chrono::milliseconds throttle = std::chrono::milliseconds(250), Clock clock = {})
      : throttle_(throttle), clock_(std::move(clock)) {}

  std::optional<SpeculativeEditDraft> Update(std::string_view key, std::string_view tool, std::string_view args,
                                             std::string_view root);
  std::optional<SpeculativeEditDraft> Get(std::string_view key);
  void Clear(std::string_view key);
  void ClearAll();

 private:
  std::chrono::milliseconds throttle_;
  Clock clock_;
  std::mutex mu_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> last_at_;
  std::map<std::string, SpeculativeEditDraft, std::less<>> drafts_;
};

}  // namespace kolu::agentchat::engine
