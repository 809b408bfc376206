// The reading tools: read_file, list_dir, search_files, grep, kolu_glob,
// kolu_semantic_search and kolu_open_file. Every path named by the model is
// confined to the workspace: links leading out, FIFOs and devices are
// refused, and reads are capped.

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <chrono>

#include "agentchat/store/containment.h"
#include "agentchat/tools/ignore.h"
#include "agentchat/tools/json_text.h"
#include "agentchat/tools/runner.h"
#include "agentchat/tools/tool_args.h"
#include "base/file_read.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "explorer/semantic_fallback.h"
#include "procutil/run.h"

namespace kolu::agentchat {
namespace {

// kReadBudget caps the text one read_file call returns, shared across a batch; kBinarySniff is how
// many leading bytes are checked for a NUL; kMaxResults caps matches in search_files, kolu_glob
// and both grep engines; kGrepFileMax is the largest file the built-in grep reads.
constexpr size_t kReadBudget = 262144;
constexpr size_t kBinarySniff = 8192;
constexpr size_t kMaxResults = 200;
constexpr size_t kGrepFileMax = 262144;
// A named file is read whole to count its lines; beyond this it is refused.
constexpr size_t kReadFileCap = 64u << 20;
// Limits on the ripgrep child. A timeout makes GrepRipgrep give up, and the built-in scan runs
// instead.
constexpr int64_t kRGOutputCap = 262144;
constexpr std::chrono::seconds kRGTimeout{15};

// abs is what results report to the model; real is what gets opened, so a link inside the
// workspace is read at its target.
struct ToolPath {
  std::string abs;   // as the model sees it: joined to the root
  std::string real;  // links resolved, inside the resolved root
};

// The path confined to the workspace, or the failure result of the tool.
std::expected<ToolPath, std::string> Confine(const std::string& root, std::string_view path) {
  // Control characters, a newline among them, are refused before any resolution.
  if (HasControlChars(path)) return std::unexpected(ToolError("bad_args", "path contains control characters"));
  // An empty path means the root itself. Failing to place the path under the root is reported as
  // outside the workspace; failing to resolve links, as with a dangling link, as missing.
  auto abs = ResolveInRoot(root, path.empty() ? std::string_view(".") : path);
  if (!abs) return std::unexpected(ToolError("path_outside_workspace", abs.error().Message()));
  auto real = ResolveLinks(*abs);
  if (!real) return std::unexpected(ToolError("path_missing", real.error().Message()));
  return ToolPath{*abs, *real};
}

// Refuses what is neither a regular file nor a folder (FIFOs, devices, sockets).
std::optional<std::string> RefuseSpecial(const ToolPath& p, bool folder_only) {
  struct stat st {};
  // A path lstat cannot see is not refused here; the caller then fails on it.
  if (::lstat(p.real.c_str(), &st) != 0) return std::nullopt;
  // Folders always pass; regular files pass only when folder_only is false. Anything else, such as
  // a FIFO or device, gets not_a_file.
  if (S_ISDIR(st.st_mode) || (!folder_only && S_ISREG(st.st_mode))) return std::nullopt;
  return ToolError("not_a_file", folder_only ? "not a folder: " + p.abs : "not a regular file: " + p.abs);
}

std::string Rel(const std::string& root_real, const std::string& path) {
  // Makes a path relative to root_real: with root /w, /w/src/a.cpp gives src/a.cpp. The root
  // itself gives "." and a path outside comes back unchanged. The added "/" keeps /wx from
  // counting as under /w.
  if (path == root_real) return ".";
  if (path.starts_with(root_real + "/")) return path.substr(root_real.size() + 1);
  return path;
}

// Falls back to the absolute path, then to root as given, so callers always get some prefix for
// Rel.
std::string RootReal(const std::string& root) {
  auto abs = AbsolutePath(root);
  if (!abs) return root;
  auto real = ResolveLinks(*abs);
  return real ? *real : *abs;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    // A \r directly before \n is dropped so CRLF text splits like LF text; a lone \r stays in the
    // line.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\n') {
      lines.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += text[i];
    }
  }
  // The last piece is pushed even when empty: "a\nb\n" gives {"a", "b", ""}. That is why a
  // three-line file ending in a newline reports totalLines 4.
  lines.push_back(std::move(cur));
  return lines;
}

struct DirEntry {
  std::string name;
  bool dir = false;
  bool file = false;
};

// Entries in name order; links are reported as neither file nor folder.
std::optional<std::vector<DirEntry>> ReadDir(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the folder itself is a link; O_DIRECTORY makes it fail on
  // anything that is not a folder.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return std::nullopt;
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) return std::nullopt;
  (void)fd.Release();
  std::vector<DirEntry> out;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    DirEntry de{std::string(n)};
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW describes the entry itself, so a link gets neither flag and Walk skips
    // it; an entry whose stat fails also keeps both false.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      de.dir = S_ISDIR(st.st_mode);
      de.file = S_ISREG(st.st_mode);
    }
    out.push_back(std::move(de));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

// kolu's own folders as written and with their links resolved: a listing
// or search that passes through them leaves them out.
std::vector<std::string> FenceOf(const std::vector<std::string>& own) {
  std::vector<std::string> out;
  for (const auto& f : own) {
    // Empty entries are skipped. The resolved form is added only when it differs, so a fenced
    // folder is caught whether it is reached by its written path or its target.
    if (f.empty()) continue;
    out.push_back(CleanPath(f));
    if (auto real = ResolveLinks(out.back()); real && *real != out.back()) out.push_back(*real);
  }
  return out;
}

bool Fenced(const std::vector<std::string>& fence, const std::string& abs) {
  // A path is fenced when it lies lexically inside any fence entry; callers pass it cleaned or
  // resolved so the forms line up.
  return std::any_of(fence.begin(), fence.end(), [&](const std::string& f) { return LexicallyInside(f, abs); });
}

// Depth-first walk in name order below dir; visit(rel, abs) answers false to stop.
template <class Visit>
bool Walk(const std::string& root_real, const std::string& dir, const std::vector<std::string>& ignore,
          const std::vector<std::string>& fence, Visit&& visit) {
  // An unreadable folder is skipped without ending the walk. Only visit returning false ends it,
  // and that false is passed up through every level of recursion.
  auto entries = ReadDir(dir);
  if (!entries) return true;
  for (const auto& e : *entries) {
    const std::string abs = dir + "/" + e.name;
    const std::string rel = Rel(root_real, abs);
    // Ignore rules test the root-relative path and the fence tests the absolute one; a skipped
    // folder is never descended into.
    if (IsIgnored(rel, ignore) || Fenced(fence, abs)) continue;
    if (e.dir) {
      if (!Walk(root_real, abs, ignore, fence, visit)) return false;
    } else if (e.file) {
      if (!visit(rel, abs)) return false;
    }
  }
  return true;
}

// Only the first kBinarySniff bytes are checked, so a NUL further in does not mark the file
// binary.
bool LooksBinary(std::string_view data) { return data.substr(0, kBinarySniff).find('\0') != std::string_view::npos; }

// Builds the JSON result, or the tool error, for one path. budget is shared by a batch and shrinks
// by the content returned.
std::string ReadOneFile(const std::string& root, const std::string& path, long offset, long limit, size_t& budget) {
  if (base::TrimSpace(path).empty()) return ToolError("bad_args", "path required");
  auto p = Confine(root, path);
  if (!p) return p.error();
  // The whole file is read, up to kReadFileCap, and a final link is refused. Invalid argument maps
  // to not_a_file, too large to file_too_large, and any other failure to path_missing.
  auto data = base::ReadRegularFile(p->real, kReadFileCap, base::LastLink::kRefuse);
  if (!data) {
    const Error& err = data.error();
    if (err.Is(base::kInvalidArgument)) return ToolError("not_a_file", "not a regular file: " + p->abs);
    if (err.Is(base::kTooLarge)) return ToolError("file_too_large", "file is too large to read");
    return ToolError("path_missing", err.Message());
  }
  if (LooksBinary(*data)) return ToolError("binary_file", "file appears to be binary");
  const auto lines = SplitLines(*data);
  const long total = static_cast<long>(lines.size());
  const long first = offset <= 0 ? 1 : offset;
  long last = total;
  bool truncated = false;
  // With 4 lines, offset 2 and limit 1: 2+1-1 = 2 < 4, so last is 2 and truncated is set. A limit
  // reaching the end leaves last at total and truncated false.
  if (limit > 0 && first + limit - 1 < total) {
    last = first + limit - 1;
    truncated = true;
  }
  std::string content;
  // An offset past the end gives empty content with truncated false, and the offset is still
  // echoed back.
  if (first > total) {
    truncated = false;
  } else {
    // The cap is the smaller of what the batch has left and kReadBudget. A line that would
    // overflow it stops the loop and sets truncated, even the first line: one 300000-character
    // line returns empty content.
    const size_t cap = std::min(budget, kReadBudget);
    for (long i = first; i <= last; ++i) {
      std::string piece = fmt::format("{}| {}", i, lines[static_cast<size_t>(i - 1)]);
      const size_t add = piece.size() + (content.empty() ? 0 : 1);
      if (content.size() + add > cap) {
        truncated = true;
        break;
      }
      if (!content.empty()) content += '\n';
      content += piece;
    }
    // Later files in a batch get only what remains; once it is zero they return empty content,
    // marked truncated if they had lines to show.
    budget -= std::min(budget, content.size());
  }
  return MustJSON({{"ok", true},
                   {"path", p->abs},
                   {"content", content},
                   {"totalLines", total},
                   {"offset", first},
                   {"limit", limit},
                   {"truncated", truncated}});
}

// An empty list is sent as JSON null rather than [], and the tests check for null.
nlohmann::json ListOrNull(const std::vector<std::string>& v) {
  return v.empty() ? nlohmann::json(nullptr) : nlohmann::json(v);
}

}  // namespace

// offset and limit apply to every file in paths. With no paths, the single-path result is returned
// unwrapped.
std::string Runner::ReadFileArgs(const nlohmann::json& args) const {
  const std::string r = Root();
  const long offset = ArgInt(args, "offset"), limit = ArgInt(args, "limit");
  const auto paths = ArgList(args, "paths");
  size_t budget = kReadBudget;
  if (paths.empty()) return ReadOneFile(r, ArgText(args, "path"), offset, limit, budget);
  nlohmann::json files = nlohmann::json::array();
  for (const auto& p : paths) {
    // Each result is parsed back into JSON. A failed one gets the path as the model wrote it, so
    // the caller can tell which element failed.
    auto one = nlohmann::json::parse(ReadOneFile(r, p, offset, limit, budget), nullptr, false);
    if (one.is_object() && !one.value("ok", false)) one["path"] = p;
    files.push_back(std::move(one));
  }
  return MustJSON({{"ok", true}, {"files", files}});
}

std::string Runner::ListDir(const std::string& path) const {
  const std::string r = Root();
  // The resolved folder is listed, but each rel is built from root_real, so ignore patterns apply
  // relative to the workspace root as in the walks.
  auto p = Confine(r, path.empty() ? "." : path);
  if (!p) return p.error();
  auto entries = ReadDir(p->real);
  if (!entries) return ToolError("path_missing", "cannot list folder: " + p->abs);
  const std::string root_real = RootReal(r);
  const auto ignore = LoadIgnorePatterns(r);
  const auto fence = FenceOf(OwnFolders);
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    const std::string rel = Rel(root_real, p->real + "/" + e.name);
    if (IsIgnored(rel, ignore) || Fenced(fence, p->real + "/" + e.name)) continue;
    // Folders get a trailing slash; links and special files are listed by their bare names.
    names.push_back(e.dir ? e.name + "/" : e.name);
  }
  return MustJSON({{"ok", true}, {"path", p->abs}, {"entries", ListOrNull(names)}});
}

// A file matches if MatchSimple accepts the pattern or the pattern is a plain substring of the
// relative path. The visitor's size check stops the walk at kMaxResults matches.
std::string Runner::SearchFiles(const std::string& pattern) const {
  if (pattern.empty()) return ToolError("bad_args", "pattern required");
  const std::string r = Root();
  const std::string root_real = RootReal(r);
  std::vector<std::string> matches;
  Walk(root_real, root_real, LoadIgnorePatterns(r), FenceOf(OwnFolders),
       [&](const std::string& rel, const std::string&) {
         if (MatchSimple(pattern, rel) || rel.find(pattern) != std::string::npos) matches.push_back(rel);
         return matches.size() < kMaxResults;
       });
  return MustJSON({{"ok", true}, {"matches", ListOrNull(matches)}});
}

// The same walk as search_files, but GlobMatchPath alone decides.
std::string Runner::Glob(const std::string& pattern) const {
  if (pattern.empty()) return ToolError("bad_args", "pattern required");
  const std::string r = Root();
  const std::string root_real = RootReal(r);
  std::vector<std::string> matches;
  Walk(root_real, root_real, LoadIgnorePatterns(r), FenceOf(OwnFolders),
       [&](const std::string& rel, const std::string&) {
         if (GlobMatchPath(pattern, rel)) matches.push_back(rel);
         return matches.size() < kMaxResults;
       });
  return MustJSON({{"ok", true}, {"matches", ListOrNull(matches)}});
}

namespace {

// Runs rg with JSON output and turns its match events into "rel:line:text" strings. It returns
// nullopt whenever rg cannot be used (not started, timed out, or bad exit code), which makes
// GrepArgs fall back to the built-in engine.
std::optional<std::vector<std::string>> GrepRipgrep(std::stop_token stop, const std::string& root_real,
                                                    const std::string& pattern, const std::string& search_path,
                                                    const std::string& glob, bool case_insensitive,
                                                    const std::vector<std::string>& ignore,
                                                    const std::vector<std::string>& fence) {
  procutil::Options opts;
  opts.Path = "rg";
  // rg limits itself to 50 matches per file and skips files over 1M.
  opts.Args = {"--json", "--no-heading", "--max-count", "50", "--max-filesize", "1M"};
  if (case_insensitive) opts.Args.push_back("-i");
  if (!glob.empty()) opts.Args.insert(opts.Args.end(), {"-g", glob});
  // Hidden from every listing and search, whatever the ignore file says.
  opts.Args.insert(opts.Args.end(), {"-g", "!.git", "-g", "!node_modules"});
  for (const auto& p : ignore) {
    const std::string_view t = base::TrimSpace(p);
    if (!t.empty()) opts.Args.insert(opts.Args.end(), {"-g", "!" + std::string(t)});
  }
  // "--" ends option parsing, so a pattern starting with "-" is still taken as the pattern.
  opts.Args.insert(opts.Args.end(), {"--", pattern, search_path});
  opts.Dir = root_real;
  opts.Timeout = kRGTimeout;
  opts.MaxOutputBytes = kRGOutputCap;
  const procutil::Outcome out = procutil::Run(stop, opts);
  // rg exits with 1 when nothing matched, which is not a failure; anything above that, or a
  // negative code, is.
  if (!out.status || out.result.TimedOut || out.result.ExitCode > 1 || out.result.ExitCode < 0) return std::nullopt;
  std::vector<std::string> matches;
  std::string_view text = out.result.Stdout;
  size_t start = 0;
  // Output can be cut at kRGOutputCap; a partial last line then fails to parse and is skipped like
  // any other non-match message.
  while (start < text.size() && matches.size() < kMaxResults) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = base::TrimSpace(text.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    auto msg = nlohmann::json::parse(line, nullptr, false);
    if (msg.is_discarded() || !msg.is_object() || msg.value("type", "") != "match") continue;
    const auto& data = msg["data"];
    if (!data.is_object()) continue;
    std::string path, body;
    if (data.contains("path") && data["path"].is_object()) path = data["path"].value("text", "");
    if (data.contains("lines") && data["lines"].is_object()) body = data["lines"].value("text", "");
    const long number =
        data.contains("line_number") && data["line_number"].is_number() ? data["line_number"].get<long>() : 0;
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    // A relative name is taken as relative to root_real, rg's working folder, so the fence test
    // and Rel always see an absolute path.
    if (!path.starts_with("/")) path = root_real + "/" + path;
    if (Fenced(fence, CleanPath(path))) continue;
    const std::string rel = Rel(root_real, CleanPath(path));
    matches.push_back(fmt::format("{}:{}:{}", rel.starts_with("..") ? path : rel, number, body));
  }
  return matches;
}

}  // namespace

std::string Runner::GrepArgs(std::stop_token stop, const std::string& pattern, const std::string& path,
                             const std::string& glob, bool case_insensitive) const {
  if (pattern.empty()) return ToolError("bad_args", "pattern required");
  const std::string r = Root();
  const std::string root_real = RootReal(r);
  std::string search = root_real;
  if (!path.empty()) {
    auto p = Confine(r, path);
    if (!p) return p.error();
    // A path may name one regular file or a folder; FIFOs, devices and sockets are refused before
    // either engine runs.
    if (auto refused = RefuseSpecial(*p, false)) return *refused;
    search = p->real;
  }
  const auto ignore = LoadIgnorePatterns(r);
  const auto fence = FenceOf(OwnFolders);
  // ripgrep is tried first; only its reply carries "engine":"rg", which is how the tests tell the
  // engines apart.
  if (auto rg = GrepRipgrep(stop, root_real, pattern, search, glob, case_insensitive, ignore, fence)) {
    return MustJSON({{"ok", true}, {"matches", ListOrNull(*rg)}, {"count", rg->size()}, {"engine", "rg"}});
  }
  std::string expr = pattern;
  // RE2 gets case-insensitivity from a (?i) prefix, added only if the pattern does not already
  // start with one.
  if (case_insensitive && !expr.starts_with("(?i)")) expr = "(?i)" + expr;
  RE2::Options ro;
  ro.set_log_errors(false);
  RE2 re(expr, ro);
  // With error logging off, an invalid pattern surfaces only as this bad_args reply.
  if (!re.ok()) return ToolError("bad_args", "invalid regex: " + re.error());
  std::vector<std::string> matches;
  // Visitor for the built-in engine. It ends the walk on a stop request or at kMaxResults, and
  // skips files outside glob, unreadable ones, files over kGrepFileMax and binary files. Line
  // numbers are 1-based, as with rg.
  auto scan = [&](const std::string& rel, const std::string& abs) {
    if (stop.stop_requested()) return false;
    if (!glob.empty() && !GlobMatchPath(glob, rel)) return true;
    auto data = base::ReadRegularFile(abs, kGrepFileMax, base::LastLink::kRefuse);
    if (!data || LooksBinary(*data)) return true;
    const auto lines = SplitLines(*data);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (!RE2::PartialMatch(lines[i], re)) continue;
      matches.push_back(fmt::format("{}:{}:{}", rel, i + 1, lines[i]));
      if (matches.size() >= kMaxResults) return false;
    }
    return true;
  };
  struct stat st {};
  // A regular file is scanned directly, because Walk starts by listing a folder and would find
  // nothing.
  if (::lstat(search.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    scan(Rel(root_real, search), search);
  } else {
    Walk(root_real, search, ignore, fence, scan);
  }
  return MustJSON({{"ok", true}, {"matches", ListOrNull(matches)}, {"count", matches.size()}});
}

std::string Runner::SemanticSearch(const nlohmann::json& args) const {
  const std::string query(base::TrimSpace(ArgText(args, "query")));
  if (query.empty()) return ToolError("bad_args", "query required");
  const std::string r = Root();
  std::string search = RootReal(r);
  const std::string root_arg(base::TrimSpace(ArgText(args, "root")));
  if (!root_arg.empty()) {
    auto p = Confine(r, root_arg);
    if (!p) return p.error();
    // Passing true means root must be a folder; a regular file is refused too.
    if (auto refused = RefuseSpecial(*p, true)) return *refused;
    search = p->real;
  }
  long limit = ArgInt(args, "limit");
  // limit is clamped to 1..100, with 20 when it is missing or below 1; asking for 500 gives 100.
  if (limit < 1) limit = 20;
  if (limit > 100) limit = 100;
  const auto hits =
      explorer::ColdStartLexicalSearch(search, query, ArgList(args, "focusPaths"), static_cast<int>(limit));
  nlohmann::json list = nlohmann::json::array();
  const auto fence = FenceOf(OwnFolders);
  for (const auto& h : hits) {
    // A hit path may be relative to the search folder, so it is joined to that folder before the
    // fence test, but reported as returned.
    if (Fenced(fence, CleanPath(h.Path.starts_with("/") ? h.Path : search + "/" + h.Path))) continue;
    nlohmann::ordered_json hit;
    list.push_back({{"path", h.Path},
                    {"line", h.Line},
                    {"column", 0},
                    {"score", h.Score},
                    {"snippet", h.Snippet},
                    {"source", h.Source}});
  }
  return MustJSON(
      {{"ok", true}, {"query", query}, {"source", "cold_fallback"}, {"count", list.size()}, {"hits", list}});
}

std::string Runner::OpenFileTool(const std::string& path) const {
  // Without a bridge nothing is opened. The bridge receives abs, the path joined to the root, not
  // the resolved one.
  if (!OpenFile) return ToolError("not_attached", "no open-file bridge");
  auto p = Confine(Root(), path);
  if (!p) return p.error();
  if (auto refused = RefuseSpecial(*p, false)) return *refused;
  if (auto st = OpenFile(p->abs); !st) return ToolError("open_failed", st.error().Message());
  return MustJSON({{"ok", true}, {"path", p->abs}});
}

}  // namespace kolu::agentchat
