// File and search methods of the built-in model. Every client path is
// confined to the root before the file system is touched; reads are capped
// and walks bounded.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "atomicfile/atomicfile.h"
#include "base/text.h"
#include "base/unicode.h"
#include "sdk/model/model_state.h"
#include "sdk/pathguard/pathguard.h"

namespace kolu::sdk::model {

using wire::InvalidParams;
using wire::NotFound;
using wire::ParamBinder;

namespace {

// fs.read returns at most this many bytes; one extra byte is read to tell whether the file was
// longer.
constexpr size_t kReadCap = 131'072;
// search.query passes over any file larger than this, rather than reading part of it.
constexpr size_t kSearchFileCap = 1'048'576;
// At most this many nodes are kept per folder in fs.tree and system.tree, for example 200 of a
// folder's 250 files.
constexpr size_t kTreeEntriesPerFolder = 200;
// search.files stops once it has this many paths.
constexpr size_t kSearchFilesLimit = 50;
// Match texts beyond this total are left out (and the answer marked) so the
// reply stays well inside one frame.
constexpr size_t kMatchTextBudget = 512 * 1024;

// Whether path is a link whose target lies outside root (or cannot be
// resolved): such entries are passed over by the walks that read files.
bool LinkLeavesRoot(const std::string& root, const std::string& path) {
  // realpath with a null buffer allocates the result, freed below; a failure gives null, which
  // counts as outside.
  char* real_root = ::realpath(root.c_str(), nullptr);
  char* real_path = ::realpath(path.c_str(), nullptr);
  bool inside = real_root && real_path && pathguard::PathWithin(real_root, real_path);
  std::free(real_root);
  std::free(real_path);
  return !inside;
}

// Sorted entry names of a folder; errno on failure.
int ReadDirNames(const std::string& dir, std::vector<std::string>& names) {
  DIR* d = ::opendir(dir.c_str());
  // errno is returned before anything is appended; names is only added to, so callers pass an
  // empty vector.
  if (!d) return errno;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  // Plain byte order, which is the lexical order both walks promise.
  std::sort(names.begin(), names.end());
  return 0;
}

std::string JoinPath(const std::string& a, const std::string& b) {
  // A root of "." gives bare names, so JoinPath(".", "src") is "src" rather than "./src".
  if (a == ".") return b;
  if (!a.empty() && a.back() == '/') return a + b;
  return a + "/" + b;
}

std::string RelTo(const std::string& root, const std::string& path) {
  std::string rel;
  // A path that cannot be made relative is returned unchanged.
  if (!pathguard::RelPath(root, path, rel)) return path;
  return rel;
}

// A depth-first walk in lexical order that does not follow links to folders.
// visit(path, is_dir, name) returns false to stop, or sets skip_dir.
struct Walker {
  std::function<bool(const std::string& path, bool is_dir, const std::string& name, bool& skip_dir)> visit;
  // Set once visit returns false, and checked after each child so the stop unwinds the whole
  // recursion.
  bool stopped = false;

  void Walk(const std::string& path, const std::string& name) {
    struct stat st {};
    // lstat does not follow links, so a link to a folder reports is_dir false and is never
    // descended.
    if (::lstat(path.c_str(), &st) != 0) return;  // an entry reported with an error is passed over
    bool is_dir = S_ISDIR(st.st_mode);
    bool skip = false;
    // visit also sees the starting folder itself, under the name the caller passed.
    if (!visit(path, is_dir, name, skip)) {
      stopped = true;
      return;
    }
    if (!is_dir || skip) return;
    std::vector<std::string> names;
    // A folder that cannot be read is passed over without stopping the walk.
    if (ReadDirNames(path, names) != 0) return;
    for (const auto& n : names) {
      Walk(JoinPath(path, n), n);
      if (stopped) return;
    }
  }
};

struct ReadParams {
  std::string path;
  int64_t start_line = 0, max_lines = 0;
};

Reply FSRead(AppState::State& s, std::string_view params) {
  ReadParams p;
  ParamBinder b(params);
  // Absent fields keep their defaults, so start_line and max_lines of 0 mean the whole file.
  b.Str("path", p.path).Int("start_line", p.start_line).Int("max_lines", p.max_lines);
  if (b.Failed()) return Err(*b.Error());
  if (Blank(p.path)) return Err(InvalidParams("path is required"));
  auto resolved = pathguard::ResolveContained(s.Root(), p.path);
  if (!resolved) return Err(resolved.error());
  // Non-blocking open and a regular-file check on the open descriptor: a
  // FIFO or device must not hold the connection.
  int fd = ::open(resolved->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return Err(NotFound("file not found"));
    return Err(wire::InternalError());
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Err(InvalidParams("not a regular file"));
  }
  // One byte past the expected size, at most one past the cap: a 131072-byte file gets a
  // 131073-byte buffer, reads 131072 and is not truncated, while anything longer fills the extra
  // byte.
  std::string data(std::min<size_t>(kReadCap + 1, static_cast<size_t>(st.st_size) + 1), '\0');
  size_t got = 0;
  bool failed = false;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (failed) return Err(wire::InternalError());
  bool truncated = got > kReadCap;
  data.resize(std::min(got, kReadCap));
  // Without a window the content is returned as read; splitting happens only when one is asked
  // for.
  if (p.start_line > 1 || p.max_lines > 0) {
    std::vector<std::string_view> lines;
    std::string_view rest = data;
    for (;;) {
      size_t lf = rest.find('\n');
      // The last piece has no newline after it, so text ending in '\n' yields a final empty line.
      if (lf == std::string_view::npos) {
        lines.push_back(rest);
        break;
      }
      lines.push_back(rest.substr(0, lf));
      rest.remove_prefix(lf + 1);
    }
    size_t n = lines.size();
    // start_line is 1-based and clamped to the line count: for "a\nb\nc\nd\ne" (5 lines), start 3
    // and max 2 give first 2 and last 4, that is "c\nd"; start 9 gives first 5 and an empty
    // window.
    size_t first = p.start_line >= 2 ? std::min<size_t>(static_cast<size_t>(p.start_line - 1), n) : 0;
    size_t last = p.max_lines > 0 ? std::min<size_t>(first + static_cast<size_t>(p.max_lines), n) : n;
    std::string window;
    for (size_t i = first; i < last; ++i) {
      if (i > first) window += '\n';
      window += lines[i];
    }
    data = std::move(window);
  }
  // The reply names the resolved path, not the one the client sent.
  json r = {{"path", *resolved}, {"content", data}};
  if (truncated) r["truncated"] = true;
  return r;
}

Reply FSWrite(AppState::State& s, std::string_view params) {
  std::string path, content;
  ParamBinder b(params);
  b.Str("path", path).Str("content", content);
  if (b.Failed()) return Err(*b.Error());
  if (Blank(path)) return Err(InvalidParams("path is required"));
  auto resolved = pathguard::ResolveContained(s.Root(), path);
  if (!resolved) return Err(resolved.error());
  std::error_code ec;
  std::filesystem::path parent = std::filesystem::path(*resolved).parent_path();
  if (!parent.empty()) {
    // Only the folders made here get a mode; existing ones keep theirs.
    std::vector<std::filesystem::path> missing;
    // Climbs from the parent until an existing entry is found; symlink_status makes a dangling
    // link count as existing, so it is not recreated.
    for (auto p = parent; !p.empty() && p != p.root_path(); p = p.parent_path()) {
      if (std::filesystem::exists(std::filesystem::symlink_status(p, ec))) break;
      missing.push_back(p);
    }
    std::filesystem::create_directories(parent, ec);
    if (ec) return Err(wire::InternalError());
    // Errors from setting the mode are not reported; the write goes ahead.
    for (const auto& made : missing) std::filesystem::permissions(made, std::filesystem::perms(0755), ec);
  }
  // The file is written with mode 0600 through atomicfile.
  if (!atomicfile::WriteFile(*resolved, content, 0600)) return Err(wire::InternalError());
  // bytes counts UTF-8 bytes: "é" is 2.
  return json{{"path", *resolved}, {"bytes", content.size()}};
}

Reply FSList(AppState::State& s, std::string_view params) {
  std::string path;
  ParamBinder b(params);
  b.Str("path", path);
  if (b.Failed()) return Err(*b.Error());
  auto resolved = pathguard::ResolveContained(s.Root(), path);
  if (!resolved) return Err(resolved.error());
  std::vector<std::string> names;
  // Listing a regular file fails with an error other than ENOENT and so comes back as an internal
  // error.
  if (int err = ReadDirNames(*resolved, names); err != 0) {
    if (err == ENOENT) return Err(NotFound("directory not found"));
    return Err(wire::InternalError());
  }
  size_t used = 0;
  size_t keep = 0;
  for (; keep < names.size(); ++keep) {
    // Each name costs its JSON-escaped size plus 3 for its quotes and comma; names stop once the
    // running total passes the reply budget.
    used += EncodedSize(names[keep]) + 3;
    if (used > kReplyBudget) break;
  }
  bool truncated = keep < names.size();
  names.resize(keep);
  json r = {{"path", *resolved}, {"entries", names}};
  if (truncated) r["truncated"] = true;
  return r;
}

json ListTree(const std::string& root, const std::string& dir, int64_t depth, bool& top_failed, int& top_err, bool top,
              size_t& budget, bool& truncated) {
  json nodes = json::array();
  std::vector<std::string> names;
  if (int err = ReadDirNames(dir, names); err != 0) {
    if (top) {
      top_failed = true;
      top_err = err;
    }
    return nodes;
  }
  for (const auto& n : names) {
    // Hidden entries, .git among them, never appear in a tree; node_modules does.
    if (n.starts_with(".")) continue;
    std::string full = JoinPath(dir, n);
    struct stat st {};
    // lstat again: links to folders are listed as plain entries and not descended.
    bool is_dir = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    std::string rel = RelTo(root, full);
    size_t cost = EncodedSize(n) + EncodedSize(rel) + 48;  // with the keys and punctuation
    // An entry that would overrun the remaining budget marks the reply and ends this folder's
    // loop; outer folders go on checking their later entries against what is left.
    if (cost > budget) {
      truncated = true;
      break;
    }
    budget -= cost;
    json node = {{"name", n}, {"path", rel}, {"dir", is_dir}};
    // depth counts levels: at 4, a/b/c/d is listed but gets no children.
    if (is_dir && depth > 1) {
      bool f = false;
      int e = 0;
      json children = ListTree(root, full, depth - 1, f, e, false, budget, truncated);
      // Empty and unreadable folders get no children key at all.
      if (!children.empty()) node["children"] = std::move(children);
    }
    nodes.push_back(std::move(node));
    if (nodes.size() >= kTreeEntriesPerFolder) break;
  }
  return nodes;
}

Reply FSTree(AppState::State& s, std::string_view params, int64_t limit) {
  std::string path;
  int64_t depth = 0;
  ParamBinder b(params);
  b.Str("path", path).Int("depth", depth);
  // Any depth outside 1 to limit-1 becomes limit, so fs.tree with depth 9 uses 4 and system.tree
  // with depth 3 uses 2.
  if (!(depth > 0 && depth < limit)) depth = limit;
  std::string root = s.Root();
  std::string start = root;
  // A blank path lists the root itself.
  if (!Blank(path)) {
    auto resolved = pathguard::ResolveContained(root, path);
    if (!resolved) return Err(resolved.error());
    start = *resolved;
  }
  bool failed = false;
  int err = 0;
  size_t budget = kReplyBudget;
  bool truncated = false;
  json entries = ListTree(root, start, depth, failed, err, true, budget, truncated);
  if (failed) {
    if (err == ENOENT) return Err(NotFound("path not found"));
    return Err(wire::InternalError());
  }
  // Echoes the path as the client gave it, so a call without one returns "".
  json r = {{"path", path}, {"entries", entries}};
  if (truncated) r["truncated"] = true;
  return r;
}

Reply Search(AppState::State& s, std::string_view params) {
  std::string query;
  int64_t max_results = 0;
  ParamBinder b(params);
  b.Str("query", query).Int("max_results", max_results);
  if (b.Failed()) return Err(*b.Error());
  // Surrounding blanks are dropped, and the reply echoes the trimmed query.
  query = Trimmed(query);
  if (query.empty()) return Err(InvalidParams("query is required"));
  // max_results outside 1 to 200, including absent, gives 50.
  size_t limit = (max_results >= 1 && max_results <= 200) ? static_cast<size_t>(max_results) : 50;
  // Needle and each line are lowered the same way, so the match ignores case.
  std::string needle = base::LowerUnicodeKeepingInvalid(query);
  std::string root = s.Root();
  json matches = json::array();
  size_t text_bytes = 0;
  bool truncated = false;
  Walker w;
  w.visit = [&](const std::string& path, bool is_dir, const std::string& name, bool& skip) {
    // Returning false ends the whole walk once the list is full or the text budget is spent.
    if (matches.size() >= limit || truncated) return false;
    if (is_dir) {
      // .git and node_modules are skipped below the root; other hidden folders are still searched.
      if (path != root && (name == ".git" || name == "node_modules")) skip = true;
      return true;
    }
    if (name.starts_with(".")) return true;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return true;
    // Links whose targets stay inside the root are read through; those leading out are passed
    // over.
    if (S_ISLNK(st.st_mode) && LinkLeavesRoot(root, path)) return true;
    // Non-blocking open plus the fstat check on the descriptor keep a FIFO or device from blocking
    // the walk, and the size is checked on the open file itself.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return true;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kSearchFileCap) {
      ::close(fd);
      return true;
    }
    std::string data;
    data.resize(kSearchFileCap + 1);
    size_t got = 0;
    while (got < data.size()) {
      ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    // A file that grew past the cap after fstat is cut to the cap.
    data.resize(std::min(got, kSearchFileCap));
    std::string_view rest = data;
    int64_t line_no = 0;
    while (!rest.empty()) {
      size_t lf = rest.find('\n');
      std::string_view line = rest.substr(0, lf);
      // The loop ends when nothing is left, so a trailing newline adds no empty last line.
      rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
      // CRLF lines lose their '\r', so the text of "second needle\r\n" is "second needle".
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      ++line_no;
      if (base::LowerUnicodeKeepingInvalid(line).find(needle) == std::string::npos) continue;
      std::string text(line);
      // Raw byte lengths of match texts are counted, not their escaped size.
      if (text_bytes + text.size() > kMatchTextBudget) {
        truncated = true;
        return false;
      }
      text_bytes += text.size();
      // path is the walked path from the root, not made relative.
      matches.push_back({{"path", path}, {"line", line_no}, {"text", text}});
      if (matches.size() >= limit) return false;
    }
    return true;
  };
  // The root's own name is passed in; folders are never skipped for their name at the root.
  w.Walk(root, std::filesystem::path(root).filename().string());
  json r = {{"query", query}, {"matches", matches}};
  if (truncated) r["truncated"] = true;
  return r;
}

Reply SearchFiles(AppState::State& s, std::string_view params) {
  std::string query;
  ParamBinder b(params);
  b.Str("query", query);
  // An empty query lowers to an empty needle, which matches every file.
  std::string needle = base::LowerUnicodeKeepingInvalid(Trimmed(query));
  std::string root = s.Root();
  json files = json::array();
  Walker w;
  w.visit = [&](const std::string& path, bool is_dir, const std::string& name, bool&) {
    // Every folder is descended, .git and node_modules included: "CONFIG" finds ".git/config".
    if (is_dir) return true;
    // Checked before each file, so the list never grows past the limit.
    if (files.size() >= kSearchFilesLimit) return false;
    if (name.starts_with(".")) return true;
    if (needle.empty() || base::LowerUnicodeKeepingInvalid(name).find(needle) != std::string::npos)
      files.push_back(RelTo(root, path));
    return true;
  };
  w.Walk(root, std::filesystem::path(root).filename().string());
  return json{{"files", files}};
}

}  // namespace

size_t EncodedSize(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t' || c == '\b' || c == '\f')
      n += 2;
    else if (c < 0x20 || c == 0x7F)
      n += 6;
    else if (c == '<' || c == '>' || c == '&')
      n += 6;  // escaped as HTML-safe \u00XX
    else
      n += 1;
  }
  return n;
}

std::string_view FitText(std::string_view s, size_t budget, bool& cut) {
  cut = false;
  // Text that fits is returned whole with cut false.
  if (EncodedSize(s) <= budget) return s;
  cut = true;
  size_t used = 0;
  size_t end = 0;
  while (end < s.size()) {
    size_t len = 0;
    (void)base::DecodeUTF8(s, end, len);
    size_t cost = EncodedSize(s.substr(end, len));
    if (len > 1 || static_cast<unsigned char>(s[end]) >= 0x80)
      cost = std::max<size_t>(cost, 6 * len);  // U+FFFD or \u escapes
    if (used + cost > budget) break;
    used += cost;
    end += len;
  }
  return s.substr(0, end);
}

// These are the names FSMethod answers; any name here without its own branch there falls to
// Search.
bool IsFSMethod(std::string_view m) {
  return m == "fs.read" || m == "fs.write" || m == "fs.list" || m == "fs.open" || m == "fs.tree" ||
         m == "system.tree" || m == "search.query" || m == "search.content" || m == "search.files";
}

Reply FSMethod(AppState::State& s, std::string_view method, std::string_view params) {
  if (method == "fs.read") return FSRead(s, params);
  // fs.open is fs.read plus a side effect: only after a successful read is the path, as the client
  // gave it, recorded as the active editor under mu.
  if (method == "fs.open") {
    auto r = FSRead(s, params);
    if (!r) return r;
    std::string path;
    ParamBinder b(params);
    b.Str("path", path);
    {
      std::lock_guard lock(s.mu);
      s.active_editor = path;
    }
    (*r)["opened"] = true;
    return r;
  }
  if (method == "fs.write") return FSWrite(s, params);
  if (method == "fs.list") return FSList(s, params);
  // fs.tree allows up to 4 levels, system.tree up to 2.
  if (method == "fs.tree") return FSTree(s, params, 4);
  if (method == "system.tree") return FSTree(s, params, 2);
  if (method == "search.files") return SearchFiles(s, params);
  // Every other name reaching here is answered as a content search.
  return Search(s, params);
}

}  // namespace kolu::sdk::model
