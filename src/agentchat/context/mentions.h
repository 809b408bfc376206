#pragma once
// "@" mentions in a prompt: files and folders of the workspace become bounded,
// redacted context; the workbench kinds ("@git", "@terminal", ...) are
// answered by a function of the chat wiring. A mention never reads outside
// the workspace root.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolu::agentchat::context {

inline constexpr size_t kMentionFileExcerpt = 24576;
inline constexpr size_t kMentionPromptBudget = 65536;
inline constexpr size_t kMentionFolderEntries = 40;
// Files above this size are not read at all; the mention becomes a short note.
inline constexpr int64_t kMentionHugeFile = 4 * 1024 * 1024;

struct ResolvedMention {
  std::string Kind;  // "file" or "folder"
  std::string Path;
  std::string Excerpt;
  bool Missing = false;
  bool Outside = false;
  bool Binary = false;
  bool Huge = false;       // too large to read; shown as a note
  bool Truncated = false;  // the excerpt is the start of a longer file
  int64_t Size = 0;        // bytes of a file
};

struct MentionSpan {
  size_t start = 0, end = 0;
  std::string kind;
  std::string rel;
};

std::vector<MentionSpan> FindMentionSpans(std::string_view prompt);
std::vector<ResolvedMention> ResolveMentions(std::string_view root, std::string_view prompt);
std::string FormatMentionContext(const std::vector<ResolvedMention>& mentions);

// Answers one workbench kind ("git", "terminal", ...); absent: no dynamic context.
using DynamicMentionFn = std::function<std::string(std::string_view kind)>;
std::string ResolveDynamicMentions(std::string_view prompt, const DynamicMentionFn& resolve);

// The longest prefix of at most limit bytes that is valid UTF-8.
std::string ClipUTF8Bytes(std::string_view bytes, size_t limit);

}  // namespace kolu::agentchat::context
