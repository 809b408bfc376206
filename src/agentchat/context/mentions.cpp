/*
 * Turns "@" mentions in a prompt into bounded context. FindMentionSpans scans for candidate paths,
 * and ResolveMentions passes each one to ResolveOne. ResolveOne refuses anything leaving the
 * workspace root and reads a clipped, redacted excerpt. FormatMentionContext then renders the
 * results. One byte budget is shared by all mentions of a prompt, in prompt order.
 * ResolveDynamicMentions separately finds the workbench kinds and asks a callback for each.
 */
#include "agentchat/context/mentions.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <utf8proc.h>

#include "agentchat/context/redact.h"
#include "agentchat/store/containment.h"
#include "base/text.h"

namespace kolu::agentchat::context {
namespace {

namespace fs = std::filesystem;

bool IsWordByte(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }

bool BareWord(std::string_view p) { return !p.empty() && std::all_of(p.begin(), p.end(), IsWordByte); }

bool EmailLocalBefore(std::string_view text, size_t at) {
  if (at == 0) return false;
  size_t start = at - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  size_t len = 0;
  char32_t cp = base::DecodeUTF8(text, start, len);
  // The code point must end exactly at '@'. An empty decode or U+FFFD counts as not an email, so
  // the '@' may start a mention.
  if (len == 0 || start + len != at || cp == 0xFFFD) return false;
  if (cp < 0x80) {
    char c = static_cast<char>(cp);
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
  }
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

// '.' is absent, so "@README.md." keeps its final dot.
bool EndsPath(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == ')' || c == ',' || c == '>' ||
         c == ']';
}

// Unlike EndsPath, '.' and other sentence punctuation end a workbench kind, as does the end of
// text.
bool IsMentionDelimiter(std::string_view rest) {
  if (rest.empty()) return true;
  char c = rest.front();
  return std::isspace(static_cast<unsigned char>(c)) ||
         std::string_view("\"'.,!):;>]?").find(c) != std::string_view::npos;
}

// True when any segment split on '/' or '\' is exactly "..": "a/../b" escapes, "..a" does not.
bool PathEscapes(std::string_view p) {
  size_t start = 0;
  while (start <= p.size()) {
    size_t sep = p.find_first_of("/\\", start);
    if (p.substr(start, sep == std::string_view::npos ? p.npos : sep - start) == "..") return true;
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  return false;
}

// Charges the bytes actually kept; once the budget is zero, every later non-empty text comes back
// empty.
std::string ClipBudget(std::string text, size_t& budget) {
  if (text.empty()) return text;
  if (budget == 0) return {};
  if (text.size() > budget) text = ClipUTF8Bytes(text, budget);
  budget -= std::min(budget, text.size());
  return text;
}

ResolvedMention ResolveOne(const std::string& root, const std::optional<RootDir>& dir, std::string kind,
                           const std::string& typed, size_t& budget) {
  ResolvedMention m;
  m.Kind = kind;
  m.Path = typed;
  // A NUL, a ".." segment or an unopened root marks the mention Outside before the filesystem is
  // touched.
  if (typed.find('\0') != std::string::npos || PathEscapes(typed) || !dir) {
    m.Outside = true;
    return m;
  }
  auto abs = ResolveInRoot(root, typed);
  if (!abs) {
    m.Outside = true;
    return m;
  }
  std::string path = *abs;
  std::error_code ec;
  // A link is followed, its target must stay under root, and Path then names the target.
  if (fs::is_symlink(path, ec)) {
    auto target = ResolveLinks(path);
    if (!target || !EnsureUnderRoot(root, *target)) {
      m.Outside = true;
      return m;
    }
    path = *target;
  }
  m.Path = path;
  auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) {
    m.Missing = true;
    return m;
  }
  // A directory wins over the typed kind; its excerpt is the first 40 sorted names joined by ", ".
  // An iteration error just ends the listing.
  if (fs::is_directory(status)) {
    m.Kind = "folder";
    std::vector<std::string> names;
    for (fs::directory_iterator it(path, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    std::string listing;
    for (size_t i = 0; i < names.size() && i < kMentionFolderEntries; ++i) listing += (i ? ", " : "") + names[i];
    m.Excerpt = ClipBudget(std::move(listing), budget);
    return m;
  }
  // "@folder:" naming a file is reported Missing rather than read.
  if (kind == "folder") {
    m.Missing = true;
    return m;
  }
  m.Kind = "file";
  const auto size = fs::file_size(path, ec);
  m.Size = ec ? 0 : static_cast<int64_t>(size);
  // Huge files are never read; an unreadable size counts as 0 and goes on to the read.
  if (m.Size > kMentionHugeFile) {
    m.Huge = true;
    return m;
  }
  auto data = dir->ReadFile(path, kMentionHugeFile);
  if (!data) {
    m.Missing = true;
    return m;
  }
  // The NUL test looks one byte past the excerpt limit.
  std::string_view head = std::string_view(*data).substr(0, kMentionFileExcerpt + 1);
  if (head.find('\0') != std::string_view::npos) {
    m.Binary = true;
    return m;
  }
  m.Truncated = data->size() > kMentionFileExcerpt;
  // Clipped to 24576 bytes of valid UTF-8, then redacted, then charged to the budget at its
  // redacted length.
  m.Excerpt = ClipBudget(RedactFileText(path, ClipUTF8Bytes(*data, kMentionFileExcerpt)), budget);
  return m;
}

}  // namespace

std::string ClipUTF8Bytes(std::string_view bytes, size_t limit) {
  // Drops trailing bytes until the whole prefix is valid. A cut inside a character loses it ("a中"
  // at 3 gives "a"), and an earlier invalid byte cuts the result back before it.
  std::string_view s = bytes.substr(0, std::min(limit, bytes.size()));
  while (!s.empty() && !base::IsValidUTF8(s)) s.remove_suffix(1);
  return std::string(s);
}

std::vector<MentionSpan> FindMentionSpans(std::string_view prompt) {
  std::vector<MentionSpan> out;
  size_t i = 0;
  while (i < prompt.size()) {
    if (prompt[i] != '@' || EmailLocalBefore(prompt, i)) {
      ++i;
      continue;
    }
    MentionSpan span;
    span.start = i;
    size_t path_start = i + 1;
    std::string kind;
    if (prompt.substr(i).starts_with("@file:")) {
      kind = "file";
      path_start = i + 6;
    } else if (prompt.substr(i).starts_with("@folder:")) {
      kind = "folder";
      path_start = i + 8;
    }
    size_t end = path_start;
    while (end < prompt.size() && !EndsPath(prompt[end])) ++end;
    std::string_view path = prompt.substr(path_start, end - path_start);
    bool keep = true;
    if (kind.empty()) {
      // An untyped mention is dropped when empty or the bare "file" or "folder". It is also
      // dropped when it has no '/', '\' or '.' and is not a bare word ("@a+b"); otherwise a
      // trailing slash makes it a folder.
      if (path.empty() || path == "file" || path == "folder" ||
          (path.find_first_of("/\\.") == std::string_view::npos && !BareWord(path)))
        keep = false;
      else
        kind = (path.back() == '/' || path.back() == '\\') ? "folder" : "file";
    }
    std::string_view stripped = path;
    while (!stripped.empty() && (stripped.front() == '/' || stripped.front() == '\\')) stripped.remove_prefix(1);
    while (!stripped.empty() && (stripped.back() == '/' || stripped.back() == '\\')) stripped.remove_suffix(1);
    // Stripping slashes only serves this emptiness test ("@///"); rel keeps the typed text.
    if (stripped.empty()) keep = false;
    if (!keep) {
      // Resumes past the rejected path, always at least one byte on.
      i = std::max(end, i + 1);
      continue;
    }
    span.end = end;
    span.kind = kind;
    span.rel = std::string(path);
    out.push_back(std::move(span));
    i = end;
  }
  return out;
}

std::vector<ResolvedMention> ResolveMentions(std::string_view root_text, std::string_view prompt) {
  std::vector<ResolvedMention> out;
  const std::string root(base::TrimSpace(root_text));
  // A blank root yields nothing. A root RootDir cannot open still yields entries, each marked
  // Outside by ResolveOne.
  if (root.empty()) return out;
  std::optional<RootDir> dir;
  if (auto d = RootDir::Open(root)) dir.emplace(std::move(*d));
  size_t budget = kMentionPromptBudget;
  for (const auto& span : FindMentionSpans(prompt)) {
    // A bare word stays only if it names something under root; a failed existence check drops it
    // too.
    if (BareWord(span.rel)) {
      std::error_code ec;
      if (!fs::exists(JoinPath(root, span.rel), ec)) continue;  // an ordinary word, such as a handle
    }
    out.push_back(ResolveOne(root, dir, span.kind, span.rel, budget));
  }
  return out;
}

std::string FormatMentionContext(const std::vector<ResolvedMention>& mentions) {
  std::string out;
  for (const auto& m : mentions) {
    std::string entry;
    const std::string head = "@" + (m.Kind.empty() ? std::string("file") : m.Kind) + " " + m.Path + "\n";
    // Only binary, huge and readable non-empty mentions produce text. Missing, outside and empty
    // ones vanish silently, and entries are separated by a blank line.
    if (m.Binary) {
      entry = head + "[binary file, " + std::to_string(m.Size) + " bytes, not shown]";
    } else if (m.Huge) {
      entry = head + "[file too large to include: " + std::to_string(m.Size) + " bytes]";
    } else if (!m.Missing && !m.Outside && !m.Excerpt.empty()) {
      entry = head + m.Excerpt;
      if (m.Truncated)
        entry += "\n[truncated: the first " + std::to_string(kMentionFileExcerpt) + " of " + std::to_string(m.Size) +
                 " bytes]";
    }
    if (entry.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += entry;
  }
  return out;
}

std::string ResolveDynamicMentions(std::string_view prompt, const DynamicMentionFn& resolve) {
  // Matching uses a lowercased copy, so "@Git" counts. Each kind is taken once, from its first
  // delimited occurrence not preceded by an email local part.
  if (!resolve || prompt.find('@') == std::string_view::npos) return {};
  const std::string lower = base::ToLowerASCII(prompt);
  // The keys asked for, each once, in the order of the kinds: the bare kinds,
  // then "@git:<scope>" (a scoped git view instead of the plain status).
  std::vector<std::string> keys;
  for (std::string_view kind : {"git", "terminal", "problems", "browser", "workspace", "chats", "plugins", "apps"}) {
    const std::string word = "@" + std::string(kind);
    for (size_t at = lower.find(word); at != std::string::npos; at = lower.find(word, at + 1)) {
      const std::string_view rest = std::string_view(lower).substr(at + word.size());
      if (EmailLocalBefore(lower, at) || !IsMentionDelimiter(rest)) continue;
      // "@git:" followed by a non-letter still counts as plain "@git", since ':' is a delimiter.
      if (kind == "git" && rest.size() > 1 && rest[0] == ':' && std::isalpha(static_cast<unsigned char>(rest[1])))
        continue;  // "@git:staged" is the scoped form below
      keys.emplace_back(kind);
      break;
    }
  }
  for (size_t at = lower.find("@git:"); at != std::string::npos; at = lower.find("@git:", at + 1)) {
    if (EmailLocalBefore(lower, at)) continue;
    // A scope is the run of ASCII letters after "@git:". It must be non-empty and delimited, and
    // repeats are added once.
    size_t end = at + 5;
    while (end < lower.size() && std::isalpha(static_cast<unsigned char>(lower[end]))) ++end;
    if (end == at + 5 || !IsMentionDelimiter(std::string_view(lower).substr(end))) continue;
    std::string key = lower.substr(at + 1, end - at - 1);
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
  }
  std::string out;
  for (const std::string& key : keys) {
    // Trimmed, blank answers skipped, clipped to 24576 bytes and redacted before the "@key"
    // heading.
    std::string answer(base::TrimSpace(resolve(key)));
    if (answer.empty()) continue;
    if (answer.size() > kMentionFileExcerpt) answer = ClipUTF8Bytes(answer, kMentionFileExcerpt);
    if (!out.empty()) out += "\n\n";
    out += "@" + key + "\n" + RedactSecrets(answer);
  }
  return out;
}

}  // namespace kolu::agentchat::context
