/*
 * Applies a batch of text replacements to files as one unit. ApplyAtomicRenameBatch first runs
 * every edit in memory: CheckFile checks and reads each distinct file once into a FileState keyed
 * by absolute path. Each edit replaces every occurrence of its old text in that file's running
 * content, so later edits see the results of earlier ones. Only when all edits pass are the
 * changed files written with atomicfile, in first-seen order. If a write fails, the files already
 * written get their old content and mode back, newest first.
 */
#include "explorer/rename_batch.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "atomicfile/atomicfile.h"
#include "explorer/fsread.h"
#include "explorer/tree.h"

namespace kolu::explorer {
namespace {

constexpr std::string_view kPreflightText = "explorer: rename preflight failed";

// A relative path is joined with the working folder, so two spellings of one file share one
// FileState. If getcwd fails, the cleaned relative path is used as is.
std::string AbsolutePath(const std::string& path) {
  const std::string cleaned = CleanPath(path);
  if (cleaned.starts_with("/")) return cleaned;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return cleaned;
  return CleanPath(JoinPath(cwd, cleaned));
}

struct FileState {
  std::string old_content;
  std::string next;
  uint32_t mode = 0;
};

// Replaces every occurrence, left to right, without overlaps.
std::string ReplaceAllBytes(const std::string& text, const std::string& from, const std::string& to) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    // e.g. ReplaceAllBytes("foo foo bar", "foo", "x") gives "x x bar".
    const size_t at = text.find(from, pos);
    if (at == std::string::npos) break;
    out.append(text, pos, at - pos);
    out += to;
    pos = at + from.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// The reason a file cannot take part, or empty when it can.
std::string CheckFile(const std::string& abs, FileState& state) {
  struct stat st;
  // lstat comes first so that a symlink is refused rather than followed.
  if (::lstat(abs.c_str(), &st) != 0) return errno == ENOENT ? "missing" : std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return "symlink not allowed";
  if (::stat(abs.c_str(), &st) != 0) return errno == ENOENT ? "missing" : std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "not a file";
  // Opening for writing, without truncating, shows the file is writable before anything changes;
  // O_NONBLOCK keeps the open from waiting.
  const int fd = ::open(abs.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return "not writable";
  ::close(fd);
  // kRefuse refuses a final symlink on the read as well, and a file above kEditMaxFileBytes
  // reports "too large".
  auto read = base::ReadRegularFile(abs, kEditMaxFileBytes, base::LastLink::kRefuse);
  if (!read) return read.error().Is(base::kTooLarge) ? "too large" : read.error().Message();
  state.old_content = std::move(*read);
  state.next = state.old_content;
  // Only the permission bits are kept, so the rewritten file gets the same mode.
  state.mode = st.st_mode & 0777;
  return "";
}

Status Preflight(const RenameEdit& edit, std::string reason, PreflightError* out) {
  PreflightError err{edit.Path, std::move(reason)};
  // out may be null; the error is returned either way.
  if (out != nullptr) *out = err;
  return Fail(err.Error(), std::string(kRenamePreflightFailed));
}

}  // namespace

std::string PreflightError::Error() const { return fmt::format("{}: {} ({})", kPreflightText, Reason, Path); }

Status ApplyAtomicRenameBatch(const std::vector<RenameEdit>& edits, PreflightError* preflight) {
  if (edits.empty()) return {};
  std::map<std::string, FileState> files;
  std::vector<std::string> order;
  for (const RenameEdit& edit : edits) {
    // An empty old text would match everywhere, so it fails the check.
    if (edit.OldText.empty()) return Preflight(edit, "empty old text", preflight);
    const std::string abs = AbsolutePath(edit.Path);
    auto it = files.find(abs);
    if (it == files.end()) {
      FileState state;
      std::string reason = CheckFile(abs, state);
      if (!reason.empty()) return Preflight(edit, std::move(reason), preflight);
      it = files.emplace(abs, std::move(state)).first;
      // order keeps first-seen order for writing, while the map holds one state per file.
      order.push_back(abs);
    }
    // The match is checked against the content after earlier edits; e.g. after foo→x, "foo foo
    // bar" is "x x bar", so a following "x bar" edit matches.
    if (it->second.next.find(edit.OldText) == std::string::npos) {
      return Preflight(edit, "old text mismatch", preflight);
    }
    it->second.next = ReplaceAllBytes(it->second.next, edit.OldText, edit.NewText);
  }
  std::vector<const std::string*> written;
  for (const std::string& abs : order) {
    const FileState& state = files.at(abs);
    // A file whose edits leave its content unchanged is not written and never needs restoring.
    if (state.next == state.old_content) continue;
    auto wrote = atomicfile::WriteFile(abs, state.next, state.mode);
    if (wrote) {
      // Points into order, which no longer changes, so the pointer stays valid.
      written.push_back(&abs);
      continue;
    }
    // Failures of these restoring writes are ignored, so the first error is the one reported; the
    // file whose write failed is not written again.
    for (auto back = written.rbegin(); back != written.rend(); ++back) {
      const FileState& prior = files.at(**back);
      (void)atomicfile::WriteFile(**back, prior.old_content, prior.mode);
    }
    // The returned error names the file, and the tests check that it keeps the failed write's
    // errno.
    return Fail(wrote.error().WrapAs(fmt::format("explorer: rename write {}: {}", abs, wrote.error().Message())));
  }
  return {};
}

}  // namespace kolu::explorer
