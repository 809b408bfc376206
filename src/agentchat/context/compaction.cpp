/*
 * Shrinks a chat history to fit a model's context window and supplies the helpers that work relies
 * on: token and code-point counting, grouping of tool calls with their results, tool-name
 * classification, and path and error extraction for a summary. CompactMessagesForWindow first
 * tries light rewrites on older groups, stubbing long tool output, evicting media and collapsing
 * read-only results. It stops there if the estimate falls below the hard limit. Otherwise it
 * replaces all but the last few groups with one summary user message. ExtractPseudoToolCalls
 * separately lifts tool calls written as tags or fenced JSON out of model text.
 */
#include "agentchat/context/compaction.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "agentchat/context/redact.h"
#include "agentchat/context/text_util.h"
#include "agentchat/providers/endpoints.h"
#include "agentchat/store/records.h"
#include "agentchat/store/store.h"
#include "base/text.h"
#include "crypto/sha256.h"

namespace kolu::agentchat::context {
namespace {

// kStubAbove and kCollapseFrom are byte sizes of tool output; kPreviewRunes counts code points,
// kSummaryLimit bytes, and kMediaTokens is the flat estimate per media part.
constexpr int64_t kDefaultWindow = 128000;
constexpr size_t kStubAbove = 400;
constexpr size_t kPreviewRunes = 160;
constexpr size_t kCollapseFrom = 160;
constexpr size_t kSummaryLimit = 4000;
constexpr int64_t kMediaTokens = 768;

using text::Contains;
using text::Trimmed;

// Drops a leading compacted header and thinking tags before trimming, so summary text never
// carries an older summary's header.
std::string CleanText(std::string_view text) {
  return Trimmed(agentchat::StripThinkingTags(StripCompactedHeader(text)));
}

// Counts data URLs as media but leaves other URLs in place.
bool IsMedia(const providers::ContentPart& p) {
  return p.Type == "image" || !p.Data.empty() || p.URL.starts_with("data:");
}

}  // namespace

// A zero length from the decoder still advances one byte, so the loop always ends and each
// undecodable byte counts as one.
size_t CountRunes(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++n) {
    size_t len = 1;
    base::DecodeUTF8(text, i, len);
    i += len == 0 ? 1 : len;
  }
  return n;
}

// Returns a byte prefix that ends on a decoded boundary.
std::string CutRunes(std::string_view text, size_t max_runes) {
  size_t i = 0, n = 0;
  while (i < text.size() && n < max_runes) {
    size_t len = 1;
    base::DecodeUTF8(text, i, len);
    i += len == 0 ? 1 : len;
    ++n;
  }
  return std::string(text.substr(0, i));
}

// About four ASCII bytes per token and one and a half tokens per other code point rounded up, plus
// one; e.g. hello gives 5/4 + 0 + 1 = 2, and héllo gives 4/4 + (3+1)/2 + 1 = 4.
int64_t EstimateTextTokens(std::string_view text) {
  if (text.empty()) return 0;
  int64_t ascii = 0, other = 0;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++ascii;
      ++i;
      continue;
    }
    size_t len = 1;
    base::DecodeUTF8(text, i, len);
    i += len == 0 ? 1 : len;
    ++other;
  }
  return ascii / 4 + (3 * other + 1) / 2 + 1;
}

// Adds 4 per message and 8 per tool call; any part with data or any URL costs 768, unlike IsMedia,
// which needs a data: URL.
int64_t EstimateTokens(const Messages& messages) {
  int64_t total = 0;
  for (const auto& m : messages) {
    total += EstimateTextTokens(m.Content) + 4;
    for (const auto& p : m.Parts) {
      total += EstimateTextTokens(p.Text);
      if (!p.Data.empty() || !p.URL.empty()) total += kMediaTokens;
    }
    for (const auto& c : m.ToolCalls) total += EstimateTextTokens(c.Name) + EstimateTextTokens(c.Args) + 8;
  }
  return total;
}

// Only system messages before the first other message go to leading_system; an assistant message
// with tool calls takes every tool message right after it, and any other message, such as a stray
// tool result or a later system message, is a group alone.
SplitHistory SplitAtomicGroups(const Messages& messages) {
  SplitHistory out;
  size_t i = 0;
  while (i < messages.size() && messages[i].Role == "system") out.leading_system.push_back(messages[i++]);
  while (i < messages.size()) {
    AtomicGroup g;
    g.msgs.push_back(messages[i]);
    const bool calls = messages[i].Role == "assistant" && !messages[i].ToolCalls.empty();
    ++i;
    if (calls)
      while (i < messages.size() && messages[i].Role == "tool") g.msgs.push_back(messages[i++]);
    out.groups.push_back(std::move(g));
  }
  return out;
}

namespace {
Messages Join(const Messages& lead, const std::vector<AtomicGroup>& groups, size_t from = 0) {
  Messages out = lead;
  for (size_t g = from; g < groups.size(); ++g) out.insert(out.end(), groups[g].msgs.begin(), groups[g].msgs.end());
  return out;
}
}  // namespace

// Without a newline the header line is all there is, so the result is empty.
std::string StripCompactedHeader(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (!t.starts_with(kCompactedPrefix)) return std::string(t);
  auto nl = t.find('\n');
  if (nl == std::string_view::npos) return {};
  return Trimmed(t.substr(nl + 1));
}

// The last keep messages are untouched, and a negative keep evicts from every message; each media
// part is replaced in place, so part counts stay the same.
Rewritten EvictOldMediaPayloads(const Messages& messages, int keep) {
  Rewritten out{messages, 0};
  size_t k = keep < 0 ? 0 : static_cast<size_t>(keep);
  size_t end = out.messages.size() > k ? out.messages.size() - k : 0;
  for (size_t i = 0; i < end; ++i)
    for (auto& p : out.messages[i].Parts)
      if (IsMedia(p)) {
        p = providers::ContentPart{"text", std::string(kMediaEvicted), "", "", ""};
        ++out.count;
      }
  return out;
}

// Results are matched to calls by position: the m-th tool message answers call m-1, and results
// beyond the call count reuse the last call's name.
Rewritten CollapseToolBursts(const Messages& messages, int keep) {
  SplitHistory split = SplitAtomicGroups(messages);
  size_t k = std::min(split.groups.size(), keep < 0 ? size_t{0} : static_cast<size_t>(keep));
  int count = 0;
  for (size_t g = 0; g + k < split.groups.size(); ++g) {
    auto& msgs = split.groups[g].msgs;
    if (msgs[0].Role != "assistant" || msgs[0].ToolCalls.empty()) continue;
    const auto& calls = msgs[0].ToolCalls;
    for (size_t m = 1; m < msgs.size(); ++m) {
      if (msgs[m].Role != "tool") continue;
      const std::string& name = calls[std::min(m, calls.size()) - 1].Name;
      // Parts are cleared as well, so no image stays beside the marker.
      if (CompactionIsReadOnlyTool(name) && msgs[m].Content.size() >= kCollapseFrom) {
        msgs[m].Content = std::string(kCollapsedOutput);
        msgs[m].Parts.clear();
        ++count;
      }
    }
  }
  return {Join(split.leading_system, split.groups), count};
}

// e.g. ' Kolu.Read-File ' becomes read_file: trimmed, lowercased, hyphens turned to underscores,
// and only the part after the last dot kept.
std::string CompactionNormalizeToolName(std::string_view name) {
  std::string n = base::ToLowerASCII(base::TrimSpace(name));
  for (char& c : n)
    if (c == '-') c = '_';
  if (auto dot = n.rfind('.'); dot != std::string::npos) n = n.substr(dot + 1);
  return n;
}

// Mutating words are checked first and win, so read_and_exec is not read-only; short verbs count
// only as the whole name or a prefix or suffix word, so rm_tree is refused; the exact names match
// only alone, so git_diff is not read-only.
bool CompactionIsReadOnlyTool(std::string_view raw) {
  const std::string n = CompactionNormalizeToolName(raw);
  if (n.empty()) return false;
  for (std::string_view w : {"write", "edit", "apply", "patch", "delete", "remove", "mkdir", "create", "insert",
                             "update", "chmod", "chown", "exec", "shell", "terminal"})
    if (Contains(n, w)) return false;
  for (std::string_view v : {"rm", "mv", "cp", "set"}) {
    std::string vs(v);
    if (n == vs || n.starts_with(vs + "_") || n.ends_with("_" + vs)) return false;
  }
  for (std::string_view e : {"ls", "cat", "view", "tree", "stat", "show", "grep", "glob", "find", "diff"})
    if (n == e) return true;
  for (std::string_view w : {"read", "list", "search", "get", "fetch", "inspect", "walk", "which", "where"})
    if (Contains(n, w)) return true;
  return false;
}

// Any slash or backslash makes it a path; otherwise it needs a dot and no space, tab or newline,
// so main.go counts and 'v1.2 beta' does not.
bool CompactionPathLike(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty() || t.starts_with("data:")) return false;
  if (Contains(t, "/") || Contains(t, "\\")) return true;
  return Contains(t, ".") && t.find_first_of(" \t\n") == std::string_view::npos;
}

// Three passes and the first hit wins: the listed keys in list order, then any key whose
// normalized form matches a normalized listed key (File-Path counts as file_path), then any
// path-like quoted string anywhere, which also covers text that is not JSON.
std::string CompactionExtractPathArg(std::string_view args) {
  static const std::vector<std::string> kKeys = {"path",      "file_path", "filepath", "filePath",    "filename",
                                                 "file_name", "file",      "target",   "target_path", "uri"};
  std::string_view t = base::TrimSpace(args);
  if (t.empty()) return {};
  auto doc = nlohmann::json::parse(t, nullptr, false);
  if (doc.is_object()) {
    for (const auto& k : kKeys) {
      auto it = doc.find(k);
      if (it != doc.end() && it->is_string() && !base::TrimSpace(it->get_ref<const std::string&>()).empty())
        return Trimmed(it->get_ref<const std::string&>());
    }
    std::set<std::string> normal;
    for (const auto& k : kKeys) normal.insert(CompactionNormalizeToolName(k));
    for (auto it = doc.begin(); it != doc.end(); ++it)
      if (normal.count(CompactionNormalizeToolName(it.key())) && it->is_string() &&
          !base::TrimSpace(it->get_ref<const std::string&>()).empty())
        return Trimmed(it->get_ref<const std::string&>());
  }
  // The captured text keeps its backslash escapes as written, and keys are scanned too, so a
  // path-like key can be returned.
  static const RE2 kQuoted(R"re("((?:[^"\\]|\\.)*)")re");
  re2::StringPiece input(t.data(), t.size());
  std::string inner;
  while (RE2::FindAndConsume(&input, kQuoted, &inner))
    if (CompactionPathLike(inner)) return Trimmed(inner);
  return {};
}

namespace {
// Keeps first-seen order; entries blank or repeated after trimming are skipped.
void AppendUnique(std::vector<std::string>& list, std::string_view text) {
  std::string t = Trimmed(text);
  if (t.empty() || std::find(list.begin(), list.end(), t) != list.end()) return;
  list.push_back(std::move(t));
}
}  // namespace

// Uses the first user message that has any text, trying its cleaned content before its first
// non-blank text part, as one line of at most 240 code points.
std::string CompactionFirstUserGoal(const Messages& messages) {
  for (const auto& m : messages) {
    if (m.Role != "user") continue;
    std::string goal = CleanText(m.Content);
    if (goal.empty())
      for (const auto& p : m.Parts)
        if (p.Type == "text" && !base::TrimSpace(p.Text).empty()) {
          goal = Trimmed(p.Text);
          break;
        }
    if (!goal.empty()) return CutRunes(agentchat::OneLine(goal), 240);
  }
  return {};
}

// Scans back from the newest message and stops at five lines; each hit goes to the front, so
// newest-message lines L1 then L2 followed by older-message line K give K, L2, L1.
std::vector<std::string> CompactionRecentErrorLines(const Messages& messages) {
  std::vector<std::string> found;
  for (auto it = messages.rbegin(); it != messages.rend() && found.size() < 5; ++it) {
    std::vector<std::string_view> texts = {it->Content};
    for (const auto& p : it->Parts) texts.push_back(p.Text);
    for (std::string_view text : texts) {
      size_t start = 0;
      while (start <= text.size() && found.size() < 5) {
        size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        // A line starting with the compacted prefix has no newline of its own, so cleaning empties
        // it and it is skipped.
        std::string clean = CleanText(line);
        if (clean.empty()) continue;
        std::string lower = base::ToLowerASCII(clean);
        bool hit = false;
        for (std::string_view w : {"error", "failed", "panic", "exception", "fatal", "traceback", "stderr"})
          hit = hit || Contains(lower, w);
        if (!hit) continue;
        std::string cut = CutRunes(agentchat::OneLine(clean), 200);
        if (std::find(found.begin(), found.end(), cut) == found.end()) found.insert(found.begin(), cut);
      }
      if (found.size() >= 5) break;
    }
  }
  return found;
}

std::string ExtractContextAnchors(const Messages& messages) {
  // Names are normalized before lookup, so kolu.Edit-File matches edit_file.
  static const std::set<std::string, std::less<>> kMutating = {"edit_file",      "apply_diff",      "write_file",
                                                               "kolu_edit_file", "kolu_apply_diff", "kolu_write_file"};
  std::string goal = CompactionFirstUserGoal(messages);
  std::vector<std::string> files;
  for (const auto& m : messages)
    for (const auto& c : m.ToolCalls)
      if (kMutating.count(CompactionNormalizeToolName(c.Name))) AppendUnique(files, CompactionExtractPathArg(c.Args));
  auto errors = CompactionRecentErrorLines(messages);
  std::string out;
  if (!goal.empty()) out += "Goal: " + goal + "\n";
  if (!files.empty()) {
    out += "Mutated files: ";
    for (size_t i = 0; i < files.size(); ++i) out += (i ? ", " : "") + CutRunes(files[i], 160);
    out += "\n";
  }
  if (!errors.empty()) {
    out += "Recent errors:\n";
    for (const auto& e : errors) out += "- " + e + "\n";
  }
  // Empty when there is no goal, no mutated file and no error line.
  return Trimmed(out);
}

Compacted CompactMessagesWithUsage(const Messages& messages, std::string_view model, int64_t reported_tokens,
                                   bool force) {
  // Histories of two messages or fewer are never compacted.
  if (messages.size() <= 2) return {messages, false};
  return CompactMessagesForWindow(messages, providers::ContextWindow(model), reported_tokens, force);
}

namespace {

// originalChars is the byte size of the full content; the replace handler substitutes invalid
// UTF-8 rather than letting the dump fail.
std::string StubJSON(const std::string& content) {
  nlohmann::ordered_json stub;
  stub["ok"] = true;
  stub["compacted"] = true;
  stub["originalChars"] = content.size();
  // Redacted before the cut so a key across the cut is still found; bounded so a long line stays cheap.
  stub["preview"] = CutRunes(RedactSecrets(CutRunes(agentchat::OneLine(content), 4 * kPreviewRunes)), kPreviewRunes);
  return stub.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A message with no text and no tool calls adds nothing; tool names follow the text in brackets.
void AppendSummaryLine(std::string& out, const ChatMessage& m) {
  std::string line = agentchat::OneLine(CleanText(m.Content));
  if (CountRunes(line) > kPreviewRunes) line = CutRunes(line, kPreviewRunes) + "…";
  if (line.empty() && m.ToolCalls.empty()) return;
  out += "- " + m.Role + ": " + line;
  if (!m.ToolCalls.empty()) {
    out += line.empty() ? "[tools: " : " [tools: ";
    for (size_t i = 0; i < m.ToolCalls.size(); ++i) out += (i ? ", " : "") + m.ToolCalls[i].Name;
    out += "]";
  }
  out += "\n";
}

}  // namespace

Compacted CompactMessagesForWindow(const Messages& messages, int64_t window, int64_t reported_tokens, bool force) {
  if (messages.size() <= 2) return {messages, false};
  // e.g. a window of 128000 gives a soft limit of 89600 and a hard limit of 108800 tokens.
  if (window < 1) window = kDefaultWindow;
  const int64_t soft = window * 70 / 100, hard = window * 85 / 100;
  // The larger of the local estimate and the provider's reported count decides.
  const int64_t used = std::max(EstimateTokens(messages), reported_tokens);
  if (!force && used < soft) return {messages, false};

  SplitHistory split = SplitAtomicGroups(messages);
  const size_t n = split.groups.size();
  // With one group there is nothing older to rewrite, even when forced.
  if (n < 2) return {messages, false};
  size_t keep = std::min<size_t>(n, 4);
  // Forced with four groups or fewer, one group still counts as old; e.g. n=3 gives keep=2 and one
  // old group.
  if (force && keep >= n) keep = n - 1;
  const size_t old_groups = n - keep;

  bool light_changed = false;
  for (size_t g = 0; g < old_groups; ++g)
    for (auto& m : split.groups[g].msgs)
      if (m.Role == "tool" && m.Content.size() > kStubAbove) {
        m.Content = StubJSON(m.Content);
        light_changed = true;
      }
  size_t recent_msgs = 0;
  for (size_t g = old_groups; g < n; ++g) recent_msgs += split.groups[g].msgs.size();
  // Leading system messages are left out of the join, so their media is never evicted; keep here
  // counts messages, so media in every recent group stays.
  Rewritten evicted = EvictOldMediaPayloads(Join({}, split.groups), static_cast<int>(recent_msgs));
  Rewritten collapsed = CollapseToolBursts(evicted.messages, static_cast<int>(keep));
  light_changed = light_changed || evicted.count > 0 || collapsed.count > 0;
  Messages rebuilt = split.leading_system;
  rebuilt.insert(rebuilt.end(), collapsed.messages.begin(), collapsed.messages.end());
  // Unforced runs stop after the light stage once below the hard limit; the flag says whether
  // anything was rewritten.
  if (!force && EstimateTokens(rebuilt) < hard) return {std::move(rebuilt), light_changed};

  SplitHistory r = SplitAtomicGroups(rebuilt);
  // Leading system messages are split off again; a rebuilt history keeps the same grouping.
  const size_t c = r.groups.size();
  // g is the number of trailing groups kept whole: 4 normally and 2 when forced, dropping to 2 and
  // then 1 when there are not more groups than that; the light stage only rewrites contents, so c
  // equals n, at least 2, and kept is never empty.
  size_t g = (force && c > 2) ? 2 : 4;
  if (g >= c) g = 2;
  if (g >= c) g = 1;
  // When even the last two groups reach the hard limit, only the last is kept.
  if (g == 2 && c > 2) {
    Messages tail = Join(r.leading_system, r.groups, c - 2);
    if (EstimateTokens(tail) >= hard) g = 1;
  }
  size_t first_kept = c - g;

  // The latest user message never leaves the history: when it falls among the
  // summarised groups it is carried verbatim in front of the kept ones.
  std::optional<size_t> latest_user;
  for (size_t i = c; i-- > 0;)
    if (r.groups[i].msgs[0].Role == "user") {
      latest_user = i;
      break;
    }
  const bool carry_user = latest_user && *latest_user < first_kept;

  std::string summary = std::string(kCompactedHeader) + "\n";
  // Anchors come from the original messages, before any stubbing, so paths and error lines are
  // read from the full text.
  if (std::string anchors = ExtractContextAnchors(messages); !anchors.empty())
    summary += "Context anchors:\n" + anchors + "\n\n";
  for (size_t i = 0; i < first_kept; ++i) {
    if (carry_user && i == *latest_user) continue;
    for (const auto& m : r.groups[i].msgs)
      if (m.Role != "tool") AppendSummaryLine(summary, m);
    // The limit is checked after each whole group, so the summary can pass 4000 bytes by one
    // group's lines before the marker.
    if (summary.size() > kSummaryLimit) {
      summary += "- … (earlier turns omitted)\n";
      break;
    }
  }
  summary = Trimmed(summary);

  Messages out = r.leading_system;
  std::vector<AtomicGroup> kept(r.groups.begin() + static_cast<std::ptrdiff_t>(first_kept), r.groups.end());
  if (carry_user) kept.insert(kept.begin(), r.groups[*latest_user]);
  // head is the carried user message if any, else the first kept message; a user head takes the
  // summary in front of its own text, any other head gets a separate summary message before it.
  ChatMessage& head = kept.front().msgs.front();
  if (head.Role == "user") {
    std::string old = Trimmed(head.Content);
    head.Content = old.empty() ? summary : summary + "\n\n" + old;
  } else {
    ChatMessage s;
    s.Role = "user";
    s.Content = summary;
    out.push_back(std::move(s));
  }
  for (auto& grp : kept) out.insert(out.end(), grp.msgs.begin(), grp.msgs.end());
  return {std::move(out), true};
}

// Case-insensitive substring match on the error message; a null error is never an overflow.
bool IsContextOverflowError(const Error* err) {
  if (err == nullptr) return false;
  const std::string lower = base::ToLowerASCII(err->Message());
  for (std::string_view w : {"context_length_exceeded", "maximum context length", "context window",
                             "prompt is too long", "too many tokens", "exceeds the model", "token limit"})
    if (Contains(lower, w)) return true;
  return false;
}

// First six hex characters of the SHA-256 digest.
std::string ShortHash6(std::string_view text) { return crypto::Sha256Hex(text).substr(0, 6); }

// On a parse failure out is left as it was; on success it is the compact dump with keys sorted,
// since nlohmann::json keeps objects ordered by key.
bool CanonicalJSONText(std::string_view json_text, std::string& out) {
  auto doc = nlohmann::json::parse(json_text, nullptr, false);
  if (doc.is_discarded()) return false;
  out = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return true;
}

PseudoCalls ExtractPseudoToolCalls(std::string_view text, const std::set<std::string, std::less<>>& known_tools) {
  // With nothing to look for, the text comes back as given, untrimmed.
  if (base::TrimSpace(text).empty() || known_tools.empty()) return {{}, std::string(text)};
  // A tag may close with any of the three names; a fence needs the object on its own lines, and
  // the lazy match ends at the first closing brace that is followed by the closing fence.
  static const RE2 kTag(
      R"((?s)(<(?:tool_call|function_call|invoke)\b[^>]*>(.*?)</(?:tool_call|function_call|invoke)>))");
  static const RE2 kFence(R"((?s)(```(?:tool_call|json)?\s*\n(\{.*?\})\s*\n```))");
  PseudoCalls out;
  std::string working(text);

  // A match counts only if its body is a JSON object naming a tool in known_tools exactly;
  // rejected matches stay in the text.
  auto take = [&](const std::string& whole, const std::string& content) {
    std::string_view body = base::TrimSpace(content);
    if (!body.starts_with("{")) return;
    auto doc = nlohmann::json::parse(body, nullptr, false);
    if (!doc.is_object()) return;
    std::string name;
    // The first key holding a string decides, even if it trims to empty, which then rejects the
    // match.
    for (const char* key : {"name", "tool", "function"}) {
      auto it = doc.find(key);
      if (it != doc.end() && it->is_string()) {
        name = Trimmed(it->get_ref<const std::string&>());
        break;
      }
    }
    if (name.empty() || !known_tools.count(name)) return;
    std::string args = "{}";
    // The first present non-null key decides: an object is dumped compact, a non-blank string is
    // used trimmed, and anything else leaves {}.
    for (const char* key : {"arguments", "args", "parameters", "input"}) {
      auto it = doc.find(key);
      if (it == doc.end() || it->is_null()) continue;
      if (it->is_object())
        args = it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      else if (it->is_string() && !base::TrimSpace(it->get_ref<const std::string&>()).empty())
        args = Trimmed(it->get_ref<const std::string&>());
      break;
    }
    ToolCall call;
    call.Index = static_cast<int64_t>(out.calls.size());
    std::string hashed = name;
    // A NUL separates name and arguments, so name ab with args c hashes differently from a with
    // bc.
    hashed.push_back('\0');
    hashed += args;
    call.ID = "pseudo_" + std::to_string(call.Index) + "_" + ShortHash6(hashed);
    call.Name = name;
    call.Args = args;
    out.calls.push_back(std::move(call));
    // Removes one occurrence from the working copy; matching itself always scans the original
    // text.
    if (auto pos = working.find(whole); pos != std::string::npos) working.erase(pos, whole.size());
  };

  // Fenced blocks are tried only when no tag produced a call, so fences beside valid tags stay in
  // the rest.
  for (const RE2* re : {&kTag, &kFence}) {
    re2::StringPiece input(text.data(), text.size());
    std::string whole, content;
    while (RE2::FindAndConsume(&input, *re, &whole, &content)) take(whole, content);
    if (!out.calls.empty()) break;
  }
  out.rest = Trimmed(working);
  return out;
}

}  // namespace kolu::agentchat::context
