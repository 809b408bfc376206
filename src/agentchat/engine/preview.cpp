/*
 * Builds read-only previews of edit tool calls while their arguments still stream. The partial
 * arguments are parsed, the path is resolved inside the root, the replacement is applied to the
 * file's text in memory and the change is rendered as a single-hunk diff. SpeculativeDraftCache
 * keeps the last draft per call key and decides under its mutex whether a rebuild is due; the
 * build itself runs outside the lock.
 */
#include "agentchat/engine/preview.h"

#include <sys/stat.h>

#include <vector>

#include <fmt/format.h>

#include "agentchat/store/containment.h"
#include "agentchat/tools/arg_repair.h"
#include "base/file_read.h"
#include "base/text.h"

namespace kolu::agentchat::engine {
namespace {

// A missing key or a non-string value reads as empty.
std::string StringArg(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

bool IsSpeculativeEditTool(std::string_view name) {
  const std::string n = base::ToLowerASCII(base::TrimSpace(name));
  return n == "edit" || n == "edit_file" || n == "kolu_edit_file";
}

std::optional<std::string> ApplyPreviewEdit(std::string_view text, std::string_view old_text, std::string_view new_text,
                                            bool replace_all) {
  // An empty old text would match at every position, so it yields no edit.
  if (old_text.empty()) return std::nullopt;
  size_t at = text.find(old_text);
  if (at == std::string_view::npos) return std::nullopt;
  std::string out;
  size_t from = 0;
  // Each search resumes after the replaced occurrence in the original text, so inserted text is
  // never searched again. With X replaced by Y, "aXbX" gives "aYbX", or "aYbY" with replace_all.
  while (at != std::string_view::npos) {
    out.append(text.substr(from, at - from));
    out.append(new_text);
    from = at + old_text.size();
    if (!replace_all) break;
    at = text.find(old_text, from);
  }
  out.append(text.substr(from));
  return out;
}

UnifiedDiff BuildSimpleUnifiedDiff(std::string_view path, std::string_view before, std::string_view after) {
  const auto a = base::SplitLines(before);
  const auto b = base::SplitLines(after);
  size_t p = 0;
  while (p < a.size() && p < b.size() && a[p] == b[p]) ++p;
  size_t k = a.size(), e = b.size();
  while (k > p && e > p && a[k - 1] == b[e - 1]) --k, --e;
  UnifiedDiff d;
  if (k == p && e == p) return d;
  // Up to two context lines are kept on each side. If only index 4 of ten lines differs, then p =
  // 4, k = e = 5, start = 2 and both ends are 7, which gives "@@ -3,5 +3,5 @@".
  const size_t start = p >= 2 ? p - 2 : 0;
  const size_t old_end = std::min(a.size(), k + 2);
  const size_t new_end = std::min(b.size(), e + 2);
  d.text = fmt::format("--- a/{}\n+++ b/{}\n@@ -{},{} +{},{} @@\n", path, path, start + 1, old_end - start, start + 1,
                       new_end - start);
  for (size_t i = start; i < p; ++i) d.text += " " + std::string(a[i]) + "\n";
  for (size_t i = p; i < k; ++i, ++d.removed) d.text += "-" + std::string(a[i]) + "\n";
  for (size_t i = p; i < e; ++i, ++d.added) d.text += "+" + std::string(b[i]) + "\n";
  for (size_t i = k; i < old_end; ++i) d.text += " " + std::string(a[i]) + "\n";
  return d;
}

std::optional<SpeculativeEditDraft> BuildSpeculativePreview(std::string_view tool, std::string_view args_text,
                                                            std::string_view root) {
  const std::string_view trimmed = base::TrimSpace(args_text);
  if (!IsSpeculativeEditTool(tool) || trimmed.empty()) return std::nullopt;
  const ParsedArgs parsed = ParseToolArgumentsResult(args_text);
  if (!parsed.Ok || !parsed.Args.is_object() || parsed.Args.empty()) return std::nullopt;
  SpeculativeEditDraft draft;
  // The draft is complete only when the trimmed arguments end with a brace and the parser reports
  // the direct mode; otherwise the preview is still built but marked incomplete.
  draft.IsComplete = trimmed.ends_with("}") && parsed.Mode == "direct";
  std::string path = StringArg(parsed.Args, "path");
  if (base::TrimSpace(path).empty()) path = StringArg(parsed.Args, "file_path");
  if (base::TrimSpace(path).empty()) return std::nullopt;
  const std::string old_text = StringArg(parsed.Args, "old_string");
  if (old_text.empty()) return std::nullopt;
  // An absent new_string reads as empty and previews a deletion.
  const std::string new_text = StringArg(parsed.Args, "new_string");
  const auto ra = parsed.Args.find("replace_all");
  const bool replace_all = ra != parsed.Args.end() && ra->is_boolean() && ra->get<bool>();
  const std::string_view r = base::TrimSpace(root);
  if (r.empty()) return std::nullopt;
  auto target = ResolveInRoot(r, base::TrimSpace(path));
  if (!target) return std::nullopt;
  auto text = base::ReadRegularFile(*target, kMaxPreviewFileBytes);
  // There is no preview when ReadRegularFile returns no text or the text holds a NUL byte.
  if (!text || text->find('\0') != std::string::npos) return std::nullopt;
  auto edited = ApplyPreviewEdit(*text, old_text, new_text, replace_all);
  if (!edited || *edited == *text) return std::nullopt;
  UnifiedDiff diff = BuildSimpleUnifiedDiff(path, *text, *edited);
  if (diff.text.empty()) return std::nullopt;
  draft.Path = path;
  draft.UnifiedDiff = std::move(diff.text);
  draft.AddedLines = diff.added;
  draft.RemovedLines = diff.removed;
  return draft;
}

std::optional<SpeculativeEditDraft> SpeculativeDraftCache::Update(std::string_view key, std::string_view tool,
                                                                  std::string_view args, std::string_view root) {
  // An empty key bypasses the cache and the throttle.
  if (base::TrimSpace(key).empty()) return BuildSpeculativePreview(tool, args, root);
  const auto now = clock_ ? clock_() : std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    auto last = last_at_.find(key);
    auto stored = drafts_.find(key);
    // A stored draft is reused while the arguments lack a closing brace and the last build is
    // younger than the throttle. With 250 ms, calls at 0 and 100 ms build once; a call at 300 ms,
    // or any call whose arguments end with a brace, rebuilds.
    if (!base::TrimSpace(args).ends_with("}") && last != last_at_.end() && now - last->second < throttle_ &&
        stored != drafts_.end())
      return stored->second;
    last_at_[std::string(key)] = now;
  }
  auto built = BuildSpeculativePreview(tool, args, root);
  std::lock_guard lock(mu_);
  // A failed build drops the key's old draft, so Get does not return a preview of earlier
  // arguments.
  if (built)
    drafts_[std::string(key)] = *built;
  else if (auto it = drafts_.find(key); it != drafts_.end())
    drafts_.erase(it);
  return built;
}

std::optional<SpeculativeEditDraft> SpeculativeDraftCache::Get(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = drafts_.find(key);
  if (it == drafts_.end()) return std::nullopt;
  return it->second;
}

void SpeculativeDraftCache::Clear(std::string_view key) {
  std::lock_guard lock(mu_);
  if (auto it = last_at_.find(key); it != last_at_.end()) last_at_.erase(it);
  if (auto it = drafts_.find(key); it != drafts_.end()) drafts_.erase(it);
}

void SpeculativeDraftCache::ClearAll() {
  std::lock_guard lock(mu_);
  last_at_.clear();
  drafts_.clear();
}

}  // namespace kolu::agentchat::engine
