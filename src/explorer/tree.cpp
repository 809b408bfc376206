/*
 * Lists one directory level at a time as Node records and walks a whole tree for filter matches.
 * Both paths skip default-hidden folders and entries hit by ".koluignore" patterns, and both tag
 * entries with git status letters. Both LoadDirectory and CollectMatchesCtx call
 * LoadOptions::EnsurePatterns on their own copy of the options before testing any entry. Glob
 * patterns are compiled into tokens by CompiledGlob and kept in a process-wide cache guarded by a
 * shared mutex, while IgnoreRules holds its own compiled globs. CleanPath and RelSlash supply the
 * lexical path forms that the ignore and git lookups compare against.
 */
#include "explorer/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/text.h"
#include "explorer/fsread.h"
#include "explorer/unicode.h"

namespace kolu::explorer {
namespace {

// When the glob cache reaches this many entries it is emptied all at once rather than trimmed
// entry by entry.
constexpr size_t kGlobCacheMax = 512;

// Keeps empty segments, so "a//b" gives "a", "", "b", "/a" gives "", "a" and "" gives one empty
// segment; the views point into s, which must outlive them.
std::vector<std::string_view> SplitSlash(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t slash = s.find('/', start);
    out.push_back(s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace

// A glob compiled to tokens and matched directly (one pass per token over
// the text), which is much cheaper than a regular expression for the short
// paths it sees.
class CompiledGlob {
 public:
  static std::shared_ptr<const CompiledGlob> Compile(std::string_view pattern) {
    // Text that is not UTF-8 cannot be read one character at a time: such a
    // pattern matches by equality only.
    if (!base::IsValidUTF8(pattern)) return nullptr;
    auto glob = std::make_shared<CompiledGlob>();
    size_t i = 0;
    while (i < pattern.size()) {
      if (pattern.compare(i, 3, "**/") == 0) {
        glob->tokens_.push_back({Kind::kAnyDirs, 0});
        i += 3;
      } else if (pattern.compare(i, 2, "**") == 0) {
        glob->tokens_.push_back({Kind::kAnything, 0});
        i += 2;
      } else if (pattern[i] == '*') {
        glob->tokens_.push_back({Kind::kSegmentRun, 0});
        ++i;
      } else if (pattern[i] == '?') {
        glob->tokens_.push_back({Kind::kOneChar, 0});
        ++i;
      } else {
        glob->tokens_.push_back({Kind::kByte, pattern[i]});
        ++i;
      }
    }
    return glob;
  }

  // Tracks which text positions are reachable: cur[j] means the tokens seen so far can consume
  // exactly the first j bytes, and each token maps cur to next, at a cost of tokens times bytes.
  // The text matches when the last token can reach position n.
  bool Match(std::string_view text) const {
    const size_t n = text.size();
    std::vector<char> cur(n + 1, 0), next(n + 1, 0);
    cur[0] = 1;
    for (const Token& tok : tokens_) {
      std::fill(next.begin(), next.end(), 0);
      switch (tok.kind) {
        case Kind::kByte:
          for (size_t j = 0; j < n; ++j) next[j + 1] = cur[j] && text[j] == tok.byte;
          break;
        case Kind::kOneChar:
          for (size_t j = 0; j < n; ++j) {
            // '?' never crosses a '/'. DecodeUTF8 widens len to the byte length of the character
            // at j, so "?" consumes both bytes of "é".
            if (!cur[j] || text[j] == '/') continue;
            size_t len = 1;
            base::DecodeUTF8(text, j, len);
            next[j + len] = 1;
          }
          break;
        case Kind::kSegmentRun:
          // Zero or more bytes that are not '/': from the position "a" is reached at, "ab/c" gives
          // positions 0, 1 and 2, but not 3 or 4.
          next[0] = cur[0];
          for (size_t j = 1; j <= n; ++j) next[j] = cur[j] || (next[j - 1] && text[j - 1] != '/');
          break;
        case Kind::kAnything:
          // "**" without a slash reaches every position at or after the first one already
          // reachable, slashes included.
          next[0] = cur[0];
          for (size_t j = 1; j <= n; ++j) next[j] = cur[j] || next[j - 1];
          break;
        case Kind::kAnyDirs: {
          bool any_before = false;
          for (size_t j = 0; j <= n; ++j) {
            next[j] = cur[j] || (any_before && j > 0 && text[j - 1] == '/');
            any_before = any_before || cur[j];
          }
          break;
        }
      }
      // After the swap cur holds this token's result; next is cleared at the top of the following
      // pass.
      cur.swap(next);
    }
    return cur[n] != 0;
  }

 private:
  enum class Kind { kByte, kOneChar, kSegmentRun, kAnything, kAnyDirs };
  // byte is read only for kByte tokens.
  struct Token {
    Kind kind;
    char byte;
  };
  std::vector<Token> tokens_;
};

namespace {

// Process-wide cache of compiled globs; a null entry marks a pattern that
// did not compile and then matches by equality only.
class GlobCache {
 public:
  // Lookups take the shared lock. On a miss the pattern is compiled outside any lock, so two
  // threads can compile the same pattern, and the later store replaces an equal result. A null
  // result is cached too, so a pattern that is not UTF-8 is not compiled again.
  std::shared_ptr<const CompiledGlob> Get(std::string_view pattern) {
    {
      std::shared_lock lock(mu_);
      auto it = entries_.find(pattern);
      if (it != entries_.end()) return it->second;
    }
    std::shared_ptr<const CompiledGlob> compiled = CompiledGlob::Compile(pattern);
    std::unique_lock lock(mu_);
    if (entries_.size() >= kGlobCacheMax) entries_.clear();
    entries_[std::string(pattern)] = compiled;
    return compiled;
  }

 private:
  // is_transparent together with std::equal_to<> lets find take a string_view without first
  // building a std::string.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const CompiledGlob>, Hash, std::equal_to<>> entries_;
};

// A function-local static is built on first use, and the language makes that initialization
// thread-safe.
GlobCache& Globs() {
  static GlobCache cache;
  return cache;
}

// A pattern hits in three ways: as a glob over the whole path; for a slash-free pattern, as a glob
// over any single segment ("build" hits "a/build/x.o"); or as a literal folder prefix ("docs/api"
// hits "docs/api/x").
bool MatchIgnore(std::string_view pattern, std::string_view path) {
  pattern = TrimUnicodeSpace(pattern);
  if (!pattern.empty() && pattern.back() == '/') pattern.remove_suffix(1);
  if (pattern.empty()) return false;
  if (GlobMatch(pattern, path)) return true;
  if (pattern.find('/') == std::string_view::npos) {
    for (std::string_view seg : SplitSlash(path)) {
      if (GlobMatch(pattern, seg)) return true;
    }
  }
  return path.size() > pattern.size() && path.substr(0, pattern.size()) == pattern && path[pattern.size()] == '/';
}

// Keeps the higher-ranked letter. An empty held string ranks 0, so any known letter replaces it,
// and on a tie the first letter stays.
void MergeGit(std::string& held, std::string_view letter) {
  if (RankGit(letter) > RankGit(held)) held = std::string(letter);
}

struct GitKey {
  std::string rel;
  std::string abs;
};

// Builds both a root-relative key and an absolute key, so git paths given either way can meet an
// entry. A relative path with an empty root gets no absolute key.
GitKey NormalizeGitKey(std::string_view path, const std::string& root) {
  path = TrimUnicodeSpace(path);
  if (path.starts_with("./")) path.remove_prefix(2);
  GitKey key;
  if (path.starts_with("/")) {
    key.abs = CleanPath(path);
    key.rel = RelSlash(root, path);
  } else {
    key.rel = CleanPath(path);
    if (!root.empty()) key.abs = CleanPath(JoinPath(root, path));
  }
  return key;
}

// Letters of one listed level through map lookups.
class GitBadgeIndex {
 public:
  // Built once per listed level, so each entry costs a few map lookups instead of GitLetterFor's
  // scan of the whole map. The exact maps hold a path's own letter; the dir maps hold, under every
  // ancestor folder, the strongest letter found below it.
  GitBadgeIndex(const std::optional<GitMap>& git, const std::string& root) {
    if (!git) return;
    for (const auto& [path, code] : *git) {
      const std::string letter = NormalizeGitLetter(code);
      if (letter.empty()) continue;
      const GitKey key = NormalizeGitKey(path, root);
      MergeGit(exact_rel_[key.rel], letter);
      AddAncestors(dir_rel_, key.rel, letter);
      if (!key.abs.empty()) {
        MergeGit(exact_abs_[key.abs], letter);
        AddAncestors(dir_abs_, key.abs, letter);
      }
    }
  }

  // Files take only their own letter, while folders also take the strongest letter below them:
  // with "src/a/b.c" marked M, both "src/a" and "src" get M.
  std::string LetterFor(const std::string& rel, const std::string& abs, bool is_dir) const {
    std::string held;
    Take(held, exact_rel_, rel);
    Take(held, exact_abs_, abs);
    if (is_dir) {
      Take(held, dir_rel_, rel);
      Take(held, dir_abs_, abs);
    }
    return held;
  }

 private:
  using Map = std::unordered_map<std::string, std::string>;

  static void AddAncestors(Map& into, const std::string& path, const std::string& letter) {
    // Walks back from the last '/'. Stopping at pos 0 means the bare root of an absolute path is
    // never a key, so "/w/src/x" adds "/w/src" and "/w".
    for (size_t pos = path.rfind('/'); pos != std::string::npos && pos > 0; pos = path.rfind('/', pos - 1)) {
      MergeGit(into[path.substr(0, pos)], letter);
      if (pos == 0) break;
    }
  }
  static void Take(std::string& held, const Map& from, const std::string& key) {
    auto it = from.find(key);
    if (it != from.end()) MergeGit(held, it->second);
  }

  Map exact_rel_, exact_abs_, dir_rel_, dir_abs_;
};

}  // namespace

Error CanceledError() { return Error("explorer: canceled", std::string(base::kCanceled)); }

bool IsDefaultHiddenDir(std::string_view name) {
  static constexpr std::string_view kHidden[] = {".git",   "node_modules", "dist",  "build", ".build",   "DerivedData",
                                                 "target", "__pycache__",  ".next", "out",   "coverage", ".cache"};
  return std::find(std::begin(kHidden), std::end(kHidden), name) != std::end(kHidden);
}

// With an empty WorkspaceRoot, Patterns keeps whatever the caller set. A failed read replaces it
// with an empty list. Callers pass options by value, so the loaded flag does not reach the
// caller's copy.
void LoadOptions::EnsurePatterns() {
  if (PatternsLoaded) return;
  if (!WorkspaceRoot.empty()) Patterns = LoadIgnore(WorkspaceRoot).value_or(std::vector<std::string>{});
  PatternsLoaded = true;
}

std::optional<std::vector<std::string>> LoadIgnore(const std::string& root) {
  if (root.empty()) return std::nullopt;
  std::string text;
  const std::string path = JoinPath(root, ".koluignore");
  // Read at most the head; a longer file is cut, not refused.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st;
  // O_NOFOLLOW makes open fail on a symlink and O_NONBLOCK keeps a FIFO from blocking open; fstat
  // then turns away anything that is not a regular file.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  text.resize(kIgnoreFileMaxBytes);
  size_t got = 0;
  // Fills the buffer up to kIgnoreFileMaxBytes, retrying on EINTR and stopping at end of file; a
  // 1,000-byte file leaves got at 1,000, and the string is cut back to that length below.
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  return ParseIgnore(text);
}

std::vector<std::string> ParseIgnore(std::string_view input) {
  // Drops a UTF-8 byte order mark before splitting on "\n", "\r\n" or a lone "\r".
  if (input.size() >= 3 && input.substr(0, 3) == "\xEF\xBB\xBF") input.remove_prefix(3);
  std::vector<std::string> out;
  size_t start = 0;
  size_t lines = 0;
  // Using "<=" lets a last line with no newline be read, and an empty input yields one empty line,
  // which is then skipped. Blank and comment lines also count toward kIgnoreFileMaxLines.
  while (start <= input.size() && lines < kIgnoreFileMaxLines) {
    size_t end = input.find_first_of("\r\n", start);
    std::string_view line = input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    ++lines;
    if (end == std::string_view::npos) {
      start = input.size() + 1;
    } else {
      start = end + ((input[end] == '\r' && end + 1 < input.size() && input[end + 1] == '\n') ? 2 : 1);
    }
    line = TrimUnicodeSpace(line);
    if (line.empty() || line.front() == '#') continue;
    // An inline comment needs a space before '#', so "a#b" stays whole.
    const size_t comment = line.find(" #");
    if (comment != std::string_view::npos) {
      line = TrimUnicodeSpace(line.substr(0, comment));
      if (line.empty()) continue;
    }
    // Duplicates are dropped and the first occurrence keeps its place.
    if (std::find(out.begin(), out.end(), line) == out.end()) out.emplace_back(line);
  }
  return out;
}

// The last pattern that matches decides the outcome: with "*.log" then "!keep.log", "x.log" is
// ignored and "keep.log" is not.
bool Ignored(std::string_view path, const std::vector<std::string>& patterns) {
  // A backslash is an ordinary name character here, so it is left as it is.
  if (path.starts_with("./")) path.remove_prefix(2);
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path == ".") return false;
  bool ignored = false;
  for (const std::string& raw : patterns) {
    std::string_view pattern = TrimUnicodeSpace(raw);
    bool negate = false;
    if (pattern.starts_with("!")) {
      negate = true;
      pattern = TrimUnicodeSpace(pattern.substr(1));
    }
    if (pattern.empty()) continue;
    if (MatchIgnore(pattern, path)) ignored = !negate;
  }
  return ignored;
}

// Each pattern is prepared once so Ignored needs no cache or lock. A glob is compiled only when
// the pattern holds '*' or '?'; otherwise the rule matches by equality.
IgnoreRules::IgnoreRules(const std::vector<std::string>& patterns) {
  for (const std::string& raw : patterns) {
    std::string_view pattern = TrimUnicodeSpace(raw);
    Rule rule;
    if (pattern.starts_with("!")) {
      rule.negate = true;
      pattern = TrimUnicodeSpace(pattern.substr(1));
    }
    if (pattern.empty()) continue;
    // As MatchIgnore reads it.
    pattern = TrimUnicodeSpace(pattern);
    if (!pattern.empty() && pattern.back() == '/') pattern.remove_suffix(1);
    if (pattern.empty()) {
      rules_.push_back(std::move(rule));  // matches nothing, but still a rule
      continue;
    }
    rule.pattern = std::string(pattern);
    // A wildcard pattern that is not UTF-8 compiles to null and so matches by equality only, as in
    // the shared cache.
    if (pattern.find_first_of("*?") != std::string_view::npos) rule.glob = CompiledGlob::Compile(pattern);
    rules_.push_back(std::move(rule));
  }
}

bool IgnoreRules::Matches(const Rule& rule, std::string_view text) const {
  return rule.pattern == text || (rule.glob != nullptr && rule.glob->Match(text));
}

// Applies the same three tests as MatchIgnore, but scans the segments in place without building a
// vector.
bool IgnoreRules::Ignored(std::string_view path) const {
  if (path.starts_with("./")) path.remove_prefix(2);
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path == ".") return false;
  bool ignored = false;
  for (const Rule& rule : rules_) {
    const std::string_view pattern = rule.pattern;
    if (pattern.empty()) continue;
    bool hit = Matches(rule, path);
    if (!hit && pattern.find('/') == std::string_view::npos) {
      size_t start = 0;
      while (!hit) {
        const size_t slash = path.find('/', start);
        hit =
            Matches(rule, path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
      }
    }
    if (!hit) {
      hit = path.size() > pattern.size() && path.substr(0, pattern.size()) == pattern && path[pattern.size()] == '/';
    }
    if (hit) ignored = !rule.negate;
  }
  return ignored;
}

bool GlobMatch(std::string_view pattern, std::string_view text) {
  // Equality is tried first, and wildcard-free patterns never reach the cache, so the cache holds
  // only real globs.
  if (pattern == text) return true;
  // Without wildcards only equality can match: no cache lookup needed.
  if (pattern.find_first_of("*?") == std::string_view::npos) return false;
  std::shared_ptr<const CompiledGlob> glob = Globs().Get(pattern);
  return glob != nullptr && glob->Match(text);
}

// Order of strength: M, then A, then D, then U, and anything else ranks 0.
int RankGit(std::string_view letter) {
  if (letter == "M") return 4;
  if (letter == "A") return 3;
  if (letter == "D") return 2;
  if (letter == "U") return 1;
  return 0;
}

std::string NormalizeGitLetter(std::string_view code) {
  code = TrimUnicodeSpace(code);
  if (code == "A" || code == "D" || code == "M" || code == "U") return std::string(code);
  if (code == "??") return "U";
  if (code.size() < 2) return "";
  const char x = code[0], y = code[1];
  if (x == '?' && y == '?') return "U";
  if (x == 'D' || y == 'D') return "D";
  if ((x == 'A' && (y == ' ' || y == 'A')) || (x == ' ' && y == 'A')) return "A";
  if (x == 'A' && y == 'M') return "M";
  if (x == '?' || y == '?') return "U";
  if (x == ' ' && y == ' ') return "";
  return "M";
}

// Scans the whole map for every call, suiting the filter walk, whose entries come from scattered
// folders. A folder reaches keys below it by relative or absolute prefix; a relative form of "" or
// "." is not used as a prefix.
std::string GitLetterFor(const std::string& path, const std::string& root, bool is_dir,
                         const std::optional<GitMap>& git) {
  if (!git || git->empty()) return "";
  const std::string rel = RelSlash(root, path);
  const std::string abs = CleanPath(path);
  std::string held;
  for (const auto& [key_path, code] : *git) {
    const std::string letter = NormalizeGitLetter(code);
    if (letter.empty()) continue;
    const GitKey key = NormalizeGitKey(key_path, root);
    bool reaches = key.rel == rel || (!key.abs.empty() && key.abs == abs);
    if (!reaches && is_dir) {
      reaches = (!rel.empty() && rel != "." && key.rel.starts_with(rel + "/")) ||
                (!key.abs.empty() && key.abs.starts_with(abs == "/" ? abs : abs + "/"));
    }
    if (reaches) MergeGit(held, letter);
  }
  return held;
}

// Sorts an index array with lower-cased keys computed once per node rather than once per
// comparison, then moves the nodes into that order. The final byte comparison orders names that
// differ only by case.
void SortNodes(std::vector<Node>& nodes) {
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) keys.emplace_back(base::LowerUnicode(nodes[i].Name), i);
  std::vector<size_t> order(nodes.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (nodes[a].IsDir != nodes[b].IsDir) return nodes[a].IsDir;
    if (keys[a].first != keys[b].first) return keys[a].first < keys[b].first;
    return nodes[a].Name < nodes[b].Name;
  });
  std::vector<Node> sorted;
  sorted.reserve(nodes.size());
  for (size_t i : order) sorted.push_back(std::move(nodes[i]));
  nodes = std::move(sorted);
}

Result<std::vector<Node>> LoadDirectory(const std::string& dir, LoadOptions opts) {
  opts.EnsurePatterns();
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return FailErrno(fmt::format("explorer: open {}", dir), errno);
  const int dir_fd = ::dirfd(handle);
  // Relative paths count from the workspace root when one is set, else from the listed folder.
  const std::string base = opts.WorkspaceRoot.empty() ? dir : opts.WorkspaceRoot;
  const GitBadgeIndex index(opts.Git, base);
  std::vector<Node> nodes;
  while (dirent* ent = ::readdir(handle)) {
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = ent->d_type == DT_DIR;
    // Some file systems report DT_UNKNOWN, so fstatat is asked instead. AT_SYMLINK_NOFOLLOW makes
    // a symlink to a folder count as a file, as a DT_LNK entry already does.
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::fstatat(dir_fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    // Default-hidden names are skipped only for folders, and before any ignore pattern is tried.
    if (is_dir && !opts.ShowHidden && IsDefaultHiddenDir(name)) continue;
    Node node;
    node.Name = std::string(name);
    node.Path = JoinPath(dir, name);
    node.RelPath = RelSlash(base, node.Path);
    if (Ignored(node.RelPath, opts.Patterns)) continue;
    node.IsDir = is_dir;
    node.GitLetter = index.LetterFor(node.RelPath, CleanPath(node.Path), is_dir);
    nodes.push_back(std::move(node));
  }
  ::closedir(handle);
  // Sorting comes before cutting so the kept entries are the first in tree order: 2,300 entries
  // keep 2,000, and the last kept node gets MoreEntries 300.
  SortNodes(nodes);
  if (nodes.size() > kMaxLevelEntries) {
    const size_t left_out = nodes.size() - kMaxLevelEntries;
    nodes.resize(kMaxLevelEntries);
    nodes.back().MoreEntries = left_out;
  }
  return nodes;
}

std::pair<std::vector<Node>, std::optional<Error>> CollectMatchesCtx(std::stop_token stop, const std::string& root,
                                                                     std::string_view query, int limit,
                                                                     LoadOptions opts) {
  opts.EnsurePatterns();
  const std::string_view q = TrimUnicodeSpace(query);
  // A limit of zero or less means kDefaultFilterLimit.
  const size_t cap = limit <= 0 ? kDefaultFilterLimit : static_cast<size_t>(limit);
  const std::string base = opts.WorkspaceRoot.empty() ? root : opts.WorkspaceRoot;
  std::vector<Node> out;
  std::optional<Error> err;
  Walk(root, [&](const WalkEntry& e) {
    // Cancellation is checked on every entry; the matches found so far are returned beside the
    // error.
    if (stop.stop_requested()) {
      err = CanceledError();
      return WalkAction::kStop;
    }
    // The cap is checked before an entry is added, so the result never holds more than cap nodes.
    if (out.size() >= cap) return WalkAction::kStop;
    if (e.is_dir && !opts.ShowHidden && IsDefaultHiddenDir(e.name)) return WalkAction::kSkip;
    const std::string path(e.path);
    const std::string rel = RelSlash(base, path);
    if (Ignored(rel, opts.Patterns)) return WalkAction::kSkip;
    // An entry matches on its name or on its relative path.
    if (FuzzyMatch(q, e.name) || FuzzyMatch(q, rel)) {
      Node node;
      node.Name = std::string(e.name);
      node.Path = path;
      node.RelPath = rel;
      node.IsDir = e.is_dir;
      node.GitLetter = GitLetterFor(path, base, e.is_dir, opts.Git);
      out.push_back(std::move(node));
    }
    return WalkAction::kContinue;
  });
  return {std::move(out), std::move(err)};
}

std::pair<std::vector<Node>, std::optional<Error>> CollectMatches(const std::string& root, std::string_view query,
                                                                  int limit, LoadOptions opts) {
  // A default-constructed stop_token has no stop state, so stop_requested is always false here.
  return CollectMatchesCtx(std::stop_token{}, root, query, limit, std::move(opts));
}

// After lower-casing, a substring hit matches at once; otherwise the query's code points must
// appear in order. "fb" matches "foo_bar" through the f at 0 and the b at 4, but "bf" does not. An
// empty query matches everything.
bool FuzzyMatch(std::string_view query, std::string_view candidate) {
  const std::string q = base::LowerUnicode(TrimUnicodeSpace(query));
  if (q.empty()) return true;
  const std::string c = base::LowerUnicode(candidate);
  if (c.find(q) != std::string::npos) return true;
  size_t qi = 0;
  size_t ci = 0;
  while (qi < q.size() && ci < c.size()) {
    size_t qlen = 1, clen = 1;
    const char32_t qc = base::DecodeUTF8(q, qi, qlen);
    const char32_t cc = base::DecodeUTF8(c, ci, clen);
    if (qc == cc) qi += qlen;
    ci += clen;
  }
  return qi >= q.size();
}

// Turns byte offsets into UTF-16 unit offsets. settle moves an offset that falls inside a
// character back to that character's first byte. For "é1" (bytes C3 A9 31) with start 2 and end 3,
// start is 1, column is 2 and length is 1; a code point above U+FFFF counts as 2 units.
Utf16Span GetUtf16Span(std::string_view line, int64_t start, int64_t end) {
  const auto n = static_cast<int64_t>(line.size());
  if (start < 0) start = 0;
  if (end < start) end = start;
  auto settle = [&](int64_t v) {
    v = std::min(v, n);
    while (v > 0 && v < n && (static_cast<unsigned char>(line[v]) & 0xC0) == 0x80) --v;
    return v;
  };
  start = settle(start);
  end = settle(end);
  auto units = [&](int64_t from, int64_t to) {
    int count = 0;
    for (int64_t i = from; i < to;) {
      size_t len = 1;
      const char32_t cp = base::DecodeUTF8(line, static_cast<size_t>(i), len);
      count += (cp > 0xFFFF) ? 2 : 1;
      i += static_cast<int64_t>(len);
    }
    return count;
  };
  Utf16Span span;
  span.start = units(0, start);
  span.column = span.start + 1;
  span.length = units(start, end);
  return span;
}

// Resolves "." and ".." lexically: "a/./b/../../../c" gives "../c", "/../x" gives "/x", and both
// "" and "a/.." give ".".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  for (std::string_view seg : SplitSlash(path)) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// Base "/w" with target "/w/src/a.c" gives "src/a.c", base "/w/src" with target "/w/lib" gives
// "../lib", and a base paired with a target of the other kind (rooted and unrooted) returns the
// cleaned target.
std::string RelSlash(std::string_view base, std::string_view target) {
  const std::string clean_target = CleanPath(target);
  if (base.empty()) return clean_target;
  const std::string clean_base = CleanPath(base);
  if ((clean_base.front() == '/') != (clean_target.front() == '/')) return clean_target;
  auto parts = [](const std::string& p) {
    std::vector<std::string_view> out;
    for (std::string_view seg : SplitSlash(p)) {
      if (!seg.empty() && seg != ".") out.push_back(seg);
    }
    return out;
  };
  const auto b = parts(clean_base);
  const auto t = parts(clean_target);
  size_t common = 0;
  while (common < b.size() && common < t.size() && b[common] == t[common]) ++common;
  std::string out;
  for (size_t i = common; i < b.size(); ++i) {
    // A ".." left in the base past the common part names an unknown folder, so no relative path
    // can be formed.
    if (b[i] == "..") return clean_target;  // no lexical answer
    out += out.empty() ? ".." : "/..";
  }
  for (size_t i = common; i < t.size(); ++i) {
    if (!out.empty()) out.push_back('/');
    out += t[i];
  }
  return out;
}

}  // namespace kolu::explorer
