/*
 * Runs `git blame --porcelain` on one file, turns the output into a map from current line number
 * to commit details, sorts git failures into short reason codes, and renders both as localized
 * footer text. ParseBlamePorcelain splits the output into headers and metadata and copies a
 * commit's details to later lines that name it again. BlameCache keys results by path, size and
 * modification time, evicts in insertion order, and lets concurrent Load calls for one key share
 * one git run: the first caller runs git outside the lock and publishes through a Flight that the
 * others wait on.
 */
#include "editor/blame/blame.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <vector>

#include "base/look_path.h"
#include "base/text.h"
#include "git/safe_git.h"
#include "i18n/i18n.h"

namespace kolu::editor {
namespace {

// Accepts either hex case; ParseHeader lowercases the id afterwards, so the same commit in both
// cases maps to one entry.
bool IsHex40(std::string_view s) {
  return s.size() == 40 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

template <class T>
bool ParseInt(std::string_view s, T& out) {
  // The whole field must be consumed: "12x", "" and "+3" all fail, because from_chars takes no
  // sign other than a leading '-'.
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Splits on runs of spaces and tabs and yields no empty fields, so "  a\tb  c " gives ["a", "b",
// "c"].
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

struct Header {
  std::string sha;
  int final_line = 0;
};

std::optional<Header> ParseHeader(std::string_view line) {
  const auto f = Fields(line);
  // A metadata line such as "author Jane" fails here because its first field is not 40 hex digits,
  // which is what separates headers from the lines after them.
  if (f.size() < 3 || f.size() > 4 || !IsHex40(f[0])) return std::nullopt;
  int64_t orig = 0, final_line = 0, count = 0;
  // final_line must be positive because it becomes the 1-based key of the result map.
  if (!ParseInt(f[1], orig) || !ParseInt(f[2], final_line) || final_line <= 0) return std::nullopt;
  if (f.size() == 4 && !ParseInt(f[3], count)) return std::nullopt;
  return Header{base::ToLowerASCII(f[0]), static_cast<int>(final_line)};
}

BlameInfo MakeInfo(const std::string& sha, std::string author, base::Time when, std::string summary) {
  BlameInfo b;
  b.CommitSHA = sha;
  // For a full id this is its first 7 characters; a shorter id is kept whole.
  b.ShortSHA = sha.substr(0, std::min<size_t>(7, sha.size()));
  b.Author = std::move(author);
  b.When = when;
  b.Summary = std::move(summary);
  // Only a 40-character id made entirely of '0' characters is flagged as uncommitted.
  b.Uncommitted = sha.size() == 40 && std::all_of(sha.begin(), sha.end(), [](char c) { return c == '0'; });
  return b;
}

base::Time Epoch() { return base::Time{}; }

}  // namespace

// Returns nullptr for any line that has no blame entry, including lines past the end.
const BlameInfo* BlameFile::Line(int line) const {
  auto it = Lines.find(line);
  return it == Lines.end() ? nullptr : &it->second;
}

std::map<int, BlameInfo> ParseBlamePorcelain(std::string_view output) {
  std::map<int, BlameInfo> out;
  if (output.empty()) return out;
  std::string text;
  text.reserve(output.size());
  // Both "\r\n" and a lone "\r" become "\n", so "a\r\nb\rc" is read as "a\nb\nc".
  for (size_t i = 0; i < output.size(); ++i) {
    if (output[i] == '\r') {
      text.push_back('\n');
      if (i + 1 < output.size() && output[i + 1] == '\n') ++i;
    } else {
      text.push_back(output[i]);
    }
  }
  std::vector<std::string_view> lines;
  std::string_view rest(text);
  while (!rest.empty() || lines.empty()) {
    const size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
    if (rest.empty()) break;  // one empty last line is dropped
  }
  // Details by commit id, filled from the first header of a commit that carries metadata lines and
  // reused for its later headers that carry none.
  std::map<std::string, BlameInfo> commits;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto header = ParseHeader(lines[i]);
    // Content lines and any other non-header line are skipped here.
    if (!header) continue;
    size_t j = i + 1;
    bool any = false;
    base::Time when = base::kZeroTime;
    std::string author, summary;
    // Metadata ends at the tab-prefixed content line or at the next header.
    for (; j < lines.size(); ++j) {
      const std::string_view l = lines[j];
      if (!l.empty() && l.front() == '\t') break;
      if (ParseHeader(l)) break;
      any = true;
      if (l.starts_with("author-time ")) {
        int64_t secs = 0;
        // An unparsable author-time leaves the time at zero, which RelativeTime renders as "just
        // now".
        if (ParseInt(base::TrimSpace(l.substr(12)), secs)) when = Epoch() + std::chrono::seconds(secs);
      } else if (l.starts_with("author ")) {
        author = std::string(l.substr(7));
      } else if (l == "author") {
        author.clear();
      } else if (l.starts_with("summary ")) {
        summary = std::string(l.substr(8));
      } else if (l == "summary") {
        summary.clear();
      }
    }
    BlameInfo info;
    if (any) {
      info = MakeInfo(header->sha, std::move(author), base::IsZero(when) ? base::kZeroTime : when, std::move(summary));
      commits[header->sha] = info;
    } else if (auto it = commits.find(header->sha); it != commits.end()) {
      info = it->second;
    } else {
      // An unknown commit with no metadata still gets an entry, with empty author and summary.
      info = MakeInfo(header->sha, "", Epoch(), "");
    }
    out[header->final_line] = std::move(info);
    // Chosen so the loop's ++i lands after the content line, or on the line that stopped the scan;
    // a following header is therefore parsed, not skipped.
    i = (j < lines.size() && !lines[j].empty() && lines[j].front() == '\t') ? j : j - 1;
  }
  return out;
}

// The checks run in order and match case-insensitively, so "fatal: no such path 'x' in HEAD"
// yields "untracked"; only "failed" carries the trimmed stderr as detail.
std::pair<BlameReason, std::string> ClassifyBlame(std::string_view stderr_text, bool timed_out) {
  if (timed_out) return {"timedOut", ""};
  const std::string lower = base::ToLowerASCII(stderr_text);
  if (lower.find("not a git repository") != std::string::npos) return {"notRepository", ""};
  if (lower.find("unmerged") != std::string::npos || lower.find("needs merge") != std::string::npos)
    return {"unmerged", ""};
  if (lower.find("no such path") != std::string::npos || lower.find("no such file") != std::string::npos)
    return {"untracked", ""};
  return {"failed", std::string(base::TrimSpace(stderr_text))};
}

// Each unit is tried only when the previous one reaches its limit: 3000 seconds gives m = 50, past
// 45, then h = 1, so "one hour"; 45 days gives mo = 1; 400 days gives mo = 13, then y = 1. A time
// in the future gives a negative s and "just now".
std::string RelativeTime(base::Time then, base::Time now) {
  if (base::IsZero(then) || base::IsZero(now)) return i18n::T("editor.blame.justNow");
  const double s = std::chrono::duration<double>(now - then).count();
  if (s < 45) return i18n::T("editor.blame.justNow");
  const int64_t m = std::max<int64_t>(1, static_cast<int64_t>(s / 60));
  if (m == 1) return i18n::T("editor.blame.oneMinute");
  if (m < 45) return i18n::Tf("editor.blame.minutes", m);
  const int64_t h = std::max<int64_t>(1, static_cast<int64_t>(s / 3600));
  if (h == 1) return i18n::T("editor.blame.oneHour");
  if (h < 24) return i18n::Tf("editor.blame.hours", h);
  const int64_t d = std::max<int64_t>(1, static_cast<int64_t>(s / 86400));
  if (d == 1) return i18n::T("editor.blame.oneDay");
  if (d < 30) return i18n::Tf("editor.blame.days", d);
  const int64_t mo = d / 30;
  if (mo == 1) return i18n::T("editor.blame.oneMonth");
  if (mo < 12) return i18n::Tf("editor.blame.months", mo);
  const int64_t y = std::max<int64_t>(1, d / 365);
  if (y == 1) return i18n::T("editor.blame.oneYear");
  return i18n::Tf("editor.blame.years", y);
}

std::string FormatBlame(base::Time now, const BlameInfo& info) {
  // An empty author shows as an em dash, and the parts are joined with a middle dot.
  const std::string author = info.Author.empty() ? "\u2014" : info.Author;
  if (info.Uncommitted) return author + " \u00B7 " + i18n::T("editor.blame.uncommitted");
  std::string id = info.ShortSHA;
  if (id.empty() && info.CommitSHA.size() >= 7) id = info.CommitSHA.substr(0, 7);
  return author + " \u00B7 " + id + " \u00B7 " + RelativeTime(info.When, now);
}

std::string BlameReasonText(const BlameReason& reason, std::string_view detail) {
  if (reason == "timedOut") return i18n::T("editor.blame.timedOut");
  if (reason == "unmerged") return i18n::T("editor.blame.unmerged");
  if (reason == "untracked") return i18n::T("editor.blame.untracked");
  if (reason == "notRepository") return i18n::T("editor.blame.notRepository");
  std::string text = i18n::T("editor.blame.failed");
  // The detail is appended as given, but only when it is not blank.
  if (!base::TrimSpace(detail).empty()) text += ": " + std::string(detail);
  return text;
}

std::string FormatBlameUnavailable(const BlameReason& reason, std::string_view detail) {
  return i18n::T("editor.blame.unavailable") + ": " + BlameReasonText(reason, detail);
}

// Size and mtime are part of the key, so after the file changes the old entry no longer matches.
std::optional<BlameFile> BlameCache::Get(const std::string& path, Stamp stamp) const {
  std::lock_guard lock(mu_);
  auto it = items_.find(Key{path, stamp.size, stamp.mtime});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void BlameCache::Put(const std::string& path, Stamp stamp, BlameFile file) {
  std::lock_guard lock(mu_);
  StoreLocked(Key{path, stamp.size, stamp.mtime}, std::move(file));
}

void BlameCache::Clear() {
  std::lock_guard lock(mu_);
  items_.clear();
  order_.clear();
}

void BlameCache::Trim(int n) {
  std::lock_guard lock(mu_);
  TrimLocked(static_cast<size_t>(std::max(n, 0)));
}

size_t BlameCache::Len() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

void BlameCache::StoreLocked(const Key& key, BlameFile file) {
  auto [it, fresh] = items_.insert_or_assign(key, std::move(file));
  if (fresh) order_.push_back(key);  // a replaced entry keeps its place
  // Eviction follows insertion order, not use: a Get or a cache hit does not protect an entry.
  TrimLocked(kBlameCacheFiles);
}

// Trim(0), and through Trim any negative count, empties the cache.
void BlameCache::TrimLocked(size_t n) {
  while (items_.size() > n && !order_.empty()) {
    items_.erase(order_.front());
    order_.pop_front();
  }
  if (items_.empty()) order_.clear();
}

Result<BlameFile> BlameCache::Load(std::stop_token stop, const std::string& path, Stamp stamp) {
  // Empty paths and paths with an embedded NUL are rejected before any git run.
  if (path.empty() || path.find('\0') != std::string::npos) return Fail("editor: invalid document path");
  const Key key{path, stamp.size, stamp.mtime};
  std::shared_ptr<Flight> flight;
  bool owner = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = items_.find(key); it != items_.end()) return it->second;
    if (auto it = inflight_.find(key); it != inflight_.end()) {
      flight = it->second;
    } else {
      flight = std::make_shared<Flight>();
      inflight_[key] = flight;
      owner = true;
    }
  }
  // A waiter copies the owner's file and status; a stop request ends only its own wait, with
  // base::kCanceled, while the owner's run continues.
  if (!owner) {
    std::unique_lock lock(flight->mu);
    if (!flight->cv.wait(lock, stop, [&] { return flight->done; }))
      return Fail("editor: blame canceled", base::kCanceled);
    if (!flight->status) return std::unexpected(flight->status.error());
    return flight->file;
  }

  BlameFile file;
  Status status;
  // Cleared for failures that say nothing about the file, such as git missing or a failure with no
  // stderr, so a later Load tries again.
  bool cache = true;
  std::string git = "git";
  // With an injected runner there is no PATH lookup, and the plain name "git" is passed to it.
  if (!run_) {
    auto found = base::LookPath("git");
    if (!found) {
      file.Reason = "failed";
      file.Detail = found.error().Message();
      status = std::unexpected(found.error());
      cache = false;
    } else {
      git = *found;
    }
  }
  if (status) {
    procutil::Options o;
    o.Path = git;
    o.Args = {"blame", "--porcelain", "--", path};
    // Git runs in the file's directory so it finds the repository holding the file; "--" keeps a
    // path starting with '-' from being read as an option.
    o.Dir = std::filesystem::path(path).parent_path().string();
    o.Timeout = kBlameTimeout;
    o.MaxOutputBytes = kBlameOutputLimit;
    // Blame converts text through the repository's textconv programs: never those.
    procutil::Outcome out;
    if (auto safe = git::Harden(stop, o, /*trusted=*/false); !safe)
      out.status = std::unexpected(safe.error());
    else
      out = run_ ? run_(stop, o) : procutil::Run(stop, o);
    if (out.result.TimedOut || stop.stop_requested()) {
      file.Reason = ClassifyBlame("", true).first;
      status = out.status;
    } else if (!out.status && out.result.Stderr.empty()) {
      file.Reason = "failed";
      file.Detail = out.status.error().Message();
      status = out.status;
      cache = false;
    } else if (out.result.ExitCode == 0) {
      file.Lines = ParseBlamePorcelain(out.result.Stdout);
    } else {
      std::tie(file.Reason, file.Detail) = ClassifyBlame(out.result.Stderr, false);
      status = out.status;
    }
  }
  {
    // Storing the result and removing the flight under one lock means a later Load either hits the
    // cache or starts a fresh run, never waits on a finished flight.
    std::lock_guard lock(mu_);
    if (cache) StoreLocked(key, file);
    inflight_.erase(key);
  }
  {
    std::lock_guard lock(flight->mu);
    flight->file = file;
    flight->status = status;
    flight->done = true;
  }
  // Waiters are woken only after done is set under the flight's lock, so none misses the result.
  flight->cv.notify_all();
  // On error the caller gets only the error; a classified file stored above can still be read back
  // through Get.
  if (!status) return std::unexpected(status.error());
  return file;
}

}  // namespace kolu::editor
