// The writing tools: write_file, edit_file (exact and whitespace-tolerant
// replacement, one hunk or several all-or-nothing) and kolu_apply_diff, with
// the pre-write checkpoint, the change list and the lint annotation.
// Writes go beneath the workspace root only (a link leading out, also among
// missing parent folders, is refused) and are atomic, keeping the file's mode.

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>

#include "agentchat/store/containment.h"
#include "agentchat/store/errors.h"
#include "agentchat/store/store.h"
#include "agentchat/tools/diff.h"
#include "agentchat/tools/json_text.h"
#include "agentchat/tools/runner.h"
#include "agentchat/tools/tool_args.h"
#include "base/text.h"

namespace kolu::agentchat {
namespace {

// Applies to files that did not exist. The tests show an existing file keeps its own mode, such as
// 0440 or 0755.
constexpr uint32_t kNewFileMode = 0644;
// Files larger than a checkpoint can hold are not edited.
constexpr int64_t kEditFileCap = Store::kMaxCheckpointFileBytes;

bool IsBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

std::string_view LeadingIndent(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(0, i);
}

std::string_view TrimRightBlanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits on '\n' only and keeps an empty last element after a trailing newline: "a\nb\n" gives
// ["a","b",""] and "" gives [""]. JoinLF reverses it exactly.
std::vector<std::string> SplitLF(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::string JoinLF(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// One tolerant match: the file line where it starts, and the indentation the file showed on the
// first non-blank line that matched only loosely. The indentation is empty when every line matched
// up to trailing blanks.
struct Window {
  size_t start;
  std::string indent;
};

}  // namespace

EditOutcome ApplyEditReplacement(std::string_view text, std::string_view old_in, std::string_view new_in,
                                 bool replace_all) {
  EditOutcome r;
  // An empty old_string would match everywhere, so it is reported as not found.
  if (old_in.empty()) {
    r.Code = "edit_not_found";
    r.Message = "old_string not found";
    return r;
  }
  const std::string old_text = NormalizeLF(old_in), new_text = NormalizeLF(new_in);
  size_t count = 0;
  // Counts non-overlapping matches by searching on past each hit, so "aaa" holds "aa" once.
  for (size_t pos = text.find(old_text); pos != std::string_view::npos;
       pos = text.find(old_text, pos + old_text.size()))
    ++count;
  if (count > 1 && !replace_all) {
    r.Code = "edit_multiple";
    r.Message = "multiple matches; pass replace_all";
    return r;
  }
  // With one match, or several plus replace_all, the exact text is replaced, and Count reports
  // every match found.
  if (count > 0) {
    std::string out;
    size_t from = 0;
    for (size_t pos = text.find(old_text); pos != std::string_view::npos;
         pos = text.find(old_text, pos + old_text.size())) {
      out.append(text.substr(from, pos - from)).append(new_text);
      from = pos + old_text.size();
      if (!replace_all) break;
    }
    out.append(text.substr(from));
    r.Text = std::move(out);
    r.Count = static_cast<int>(count);
    return r;
  }

  // Line-wise tolerant match.
  std::vector<std::string> lines = SplitLF(text);
  // Reached only when there is no exact match; file, old and new texts are compared as line lists
  // from here on.
  const std::vector<std::string> old_lines = SplitLF(old_text), new_lines = SplitLF(new_text);
  auto not_found = [&] {
    r.Code = "edit_not_found";
    r.Message = "old_string not found";
    return r;
  };
  if (old_lines.size() > lines.size()) return not_found();
  std::string old_indent;
  // The indentation of the first non-blank old line is the prefix that new lines are re-based
  // from.
  for (const auto& l : old_lines)
    if (!IsBlank(l)) {
      old_indent = LeadingIndent(l);
      break;
    }
  std::vector<Window> windows;
  for (size_t start = 0; start + old_lines.size() <= lines.size();) {
    bool match = true;
    std::string indent;
    bool indent_set = false;
    for (size_t k = 0; k < old_lines.size() && match; ++k) {
      const std::string_view f = lines[start + k], o = old_lines[k];
      // A line matches if it is equal after dropping trailing blanks, or equal after trimming both
      // ends. A one-line old_string must also keep the same leading indentation, so a tab-indented
      // one does not match a space-indented line.
      if (TrimRightBlanks(f) == TrimRightBlanks(o)) continue;
      const bool loose =
          base::TrimSpace(f) == base::TrimSpace(o) && (old_lines.size() >= 2 || LeadingIndent(f) == LeadingIndent(o));
      if (!loose) {
        match = false;
        break;
      }
      if (!indent_set && !IsBlank(o)) {
        indent = LeadingIndent(f);
        indent_set = true;
      }
    }
    if (match) {
      windows.push_back({start, indent});
      // Matches do not overlap: scanning resumes after the matched block.
      start += old_lines.size();
    } else {
      ++start;
    }
  }
  if (windows.empty()) return not_found();
  if (windows.size() > 1 && !replace_all) {
    r.Code = "edit_multiple";
    r.Message = "multiple matches; pass replace_all";
    return r;
  }
  // Windows are replaced from last to first, so the line indices of earlier windows stay valid.
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
    std::vector<std::string> repl;
    for (const auto& nl : new_lines) {
      // A new line starting with old_indent gets that prefix swapped for the window's indentation.
      // For example, with an old indent of two spaces and a file indent of a tab, "    w();"
      // becomes a tab plus "  w();". Blank lines and lines without the prefix go in unchanged.
      if (!it->indent.empty() && !IsBlank(nl) && std::string_view(nl).starts_with(old_indent)) {
        repl.push_back(it->indent + nl.substr(old_indent.size()));
      } else {
        repl.push_back(nl);
      }
    }
    const auto first = lines.begin() + static_cast<long>(it->start);
    lines.erase(first, first + static_cast<long>(old_lines.size()));
    lines.insert(lines.begin() + static_cast<long>(it->start), repl.begin(), repl.end());
  }
  r.Text = JoinLF(lines);
  r.Count = static_cast<int>(windows.size());
  return r;
}

// Resolves path inside the root and records the file's current bytes, treating a missing file as
// new (existed false, empty before). When a store and a conversation are set, the file is also
// copied into the turn's checkpoint before any write, and a failure there stops the write.
Result<Runner::Snapshot> Runner::TakeSnapshot(const std::string& path, const std::string& anchor) {
  const std::string r = Root();
  if (HasControlChars(path)) return Fail("agentchat: path contains control characters", base::kInvalidArgument);
  auto abs = ResolveInRoot(r, path);
  if (!abs) return std::unexpected(abs.error());
  auto dir = RootDir::Open(r);
  if (!dir) return std::unexpected(dir.error());
  Snapshot snap;
  snap.abs = *abs;
  auto data = dir->ReadFile(*abs, kEditFileCap);
  if (data) {
    // A file above the cap is refused, since its checkpoint copy could not hold it.
    if (static_cast<int64_t>(data->size()) > kEditFileCap)
      return Fail("agentchat: file too large to edit", base::kTooLarge);
    snap.before = std::move(*data);
    snap.existed = true;
  } else if (data.error().SysErrno() != ENOENT) {
    return std::unexpected(data.error());
  }
  if (Checkpoints == nullptr || ConversationID.empty()) return snap;
  std::string turn_id;
  std::function<void(const Checkpoint&)> on_checkpoint;
  {
    std::lock_guard lock(mu_);
    // A follow-up answer on this runner gets a checkpoint of its own.
    if (turn_checkpoint_anchor_ == anchor) turn_id = turn_checkpoint_id_;
    // The callback is copied under the lock and called after the lock is released, so it runs
    // without mu_ held.
    on_checkpoint = OnCheckpoint;
  }
  auto cp = Checkpoints->SnapshotFileIntoCheckpoint(turn_id, ConversationID, anchor, r, path);
  if (!cp) {
    // A store that does not know the conversation returns not-found, and the write then goes ahead
    // without a checkpoint.
    if (cp.error().Is(kErrNotFound)) return snap;
    return std::unexpected(cp.error());
  }
  if (!cp->ID.empty()) {
    {
      std::lock_guard lock(mu_);
      // Later writes with the same anchor add their files to this checkpoint until the anchor
      // changes or ResetTurnCheckpoint clears it.
      turn_checkpoint_id_ = cp->ID;
      turn_checkpoint_anchor_ = anchor;
    }
    if (on_checkpoint) on_checkpoint(*cp);
  }
  return snap;
}

void Runner::NoteChange(const std::string& abs, const std::string& before, const std::string& after, bool existed,
                        const std::string& anchor) {
  // The diff is built outside the lock; only the append and the callback copy are guarded.
  UnifiedDiffResult d = UnifiedDiff(abs, before, after);
  FileChange change;
  change.Path = abs;
  change.Before = before;
  change.After = after;
  change.Existed = existed;
  change.MessageID = anchor;
  change.Added = d.Added;
  change.Removed = d.Removed;
  change.Diff = std::move(d.Diff);
  std::function<void(const FileChange&)> on_change;
  {
    std::lock_guard lock(mu_);
    changes_.push_back(change);
    on_change = OnChange;
  }
  if (on_change) on_change(change);
}

std::vector<FileChange> Runner::FileChanges() const {
  std::lock_guard lock(mu_);
  return changes_;
}

// After this, the next snapshot starts a new checkpoint even if the anchor is unchanged.
void Runner::ResetTurnCheckpoint() {
  std::lock_guard lock(mu_);
  turn_checkpoint_id_.clear();
  turn_checkpoint_anchor_.clear();
}

// Recomputes every recorded change on each call. Matching findings mark a change error, with their
// messages joined by "; "; otherwise it is clean if any linter ran, else not-installed if linters
// were skipped. With neither, Lint keeps its earlier value.
void Runner::AnnotateLint(const LintReport& report) {
  std::lock_guard lock(mu_);
  for (auto& change : changes_) {
    change.Findings.clear();
    std::string summary;
    for (const auto& f : report.Findings) {
      if (!SamePath(change.Path, f.File)) continue;
      change.Findings.push_back(f);
      if (!summary.empty()) summary += "; ";
      summary += f.Message;
    }
    if (!change.Findings.empty()) {
      change.Lint = "error";
      change.LintSummary = summary;
    } else if (!report.Ran.empty()) {
      change.Lint = "clean";
    } else if (!report.Skips.empty()) {
      change.Lint = "not-installed";
    }
  }
}

// Equal cleaned paths or equal final names count as the same, so a finding for "a.go" matches
// "/ws/pkg/a.go".
bool SamePath(const std::string& a, const std::string& b) {
  const std::string ca = CleanPath(a), cb = CleanPath(b);
  return ca == cb || BaseName(ca) == BaseName(cb);
}

// The root is opened again for each write; kNewFileMode applies only to files that did not exist.
Status Runner::WriteInRoot(const std::string& abs, std::string_view data) const {
  auto dir = RootDir::Open(Root());
  if (!dir) return std::unexpected(dir.error());
  return dir->WriteFile(abs, data, kNewFileMode);
}

// Content is written byte for byte, line endings included.
std::string Runner::WriteFileTool(const std::string& path, const std::string& content, const std::string& anchor) {
  if (IsBlank(path)) return ToolError("bad_args", "path required");
  auto snap = TakeSnapshot(path, anchor);
  if (!snap) {
    const Error& e = snap.error();
    if (e.Is(base::kOutsideRoot)) return ToolError("path_outside_workspace", e.Message());
    // Invalid-argument errors without an errno come from the path checks, such as control
    // characters, and map to bad_args. Other failures are reported as checkpoint_failed.
    if (e.Is(base::kInvalidArgument) && !e.SysErrno()) return ToolError("bad_args", e.Message());
    return ToolError("checkpoint_failed", e.Message());
  }
  if (auto st = WriteInRoot(snap->abs, content); !st) return ToolError("write_failed", st.error().Message());
  NoteChange(snap->abs, snap->before, content, snap->existed, anchor);
  nlohmann::json out = {{"ok", true}, {"path", snap->abs}, {"bytes", content.size()}};
  AttachDiagnostics(out, snap->abs, "lsp_diagnostics");
  return MustJSON(out);
}

// The edit runs on an LF-only copy before any snapshot is taken, so a failed edit takes no
// checkpoint and writes nothing. The callback aborts by returning a non-empty tool error.
std::string Runner::EditWith(const std::string& path, const std::string& anchor,
                             const std::function<std::string(std::string& text, nlohmann::json& out)>& edit) {
  if (IsBlank(path)) return ToolError("bad_args", "path required");
  const std::string r = Root();
  if (HasControlChars(path)) return ToolError("bad_args", "path contains control characters");
  auto abs = ResolveInRoot(r, path);
  if (!abs) return ToolError("path_outside_workspace", abs.error().Message());
  auto dir = RootDir::Open(r);
  if (!dir) return ToolError("path_missing", dir.error().Message());
  auto data = dir->ReadFile(*abs, kEditFileCap);
  // A missing file is path_missing: editing never creates a file.
  if (!data) return ToolError("path_missing", data.error().Message());
  if (static_cast<int64_t>(data->size()) > kEditFileCap)
    return ToolError("file_too_large", "file is too large to edit");
  // If any CRLF is present, the whole result is written with CRLF, so a mixed file comes out all
  // CRLF.
  const bool crlf = HasCRLF(*data);
  std::string text = NormalizeLF(*data);
  nlohmann::json out = {{"ok", true}};
  if (std::string failure = edit(text, out); !failure.empty()) return failure;
  const std::string final_text = RestoreLineEndings(text, crlf);
  // The snapshot reads the file again, and its bytes become the change list's before.
  auto snap = TakeSnapshot(path, anchor);
  if (!snap) return ToolError("checkpoint_failed", snap.error().Message());
  if (auto st = WriteInRoot(snap->abs, final_text); !st) return ToolError("write_failed", st.error().Message());
  NoteChange(snap->abs, snap->before, final_text, snap->existed, anchor);
  out["path"] = snap->abs;
  AttachDiagnostics(out, snap->abs, "lsp_diagnostics");
  return MustJSON(out);
}

std::string Runner::EditFile(const std::string& path, const std::string& old_text, const std::string& new_text,
                             bool replace_all, const std::string& anchor) {
  return EditWith(path, anchor, [&](std::string& text, nlohmann::json& out) -> std::string {
    EditOutcome e = ApplyEditReplacement(text, old_text, new_text, replace_all);
    if (!e.Code.empty()) return ToolError(e.Code, e.Message);
    text = std::move(e.Text);
    out["replacements"] = e.Count;
    return {};
  });
}

std::string Runner::EditFileArgs(const nlohmann::json& args, const std::string& anchor) {
  const std::string path = ArgText(args, "path");
  auto it = args.find("edits");
  // Without an edits member, or with a null one, the single old_string/new_string form is used.
  if (it == args.end() || it->is_null())
    return EditFile(path, ArgText(args, "old_string"), ArgText(args, "new_string"), ArgBool(args, "replace_all"),
                    anchor);
  const std::string kShape = "edits must be a non-empty array of {old_string, new_string}";
  if (!it->is_array() || it->empty()) return ToolError("bad_args", kShape);
  std::vector<EditHunk> hunks;
  for (const auto& h : *it) {
    if (!h.is_object()) return ToolError("bad_args", kShape);
    EditHunk eh;
    for (const char* key : {"old_string", "new_string"}) {
      auto f = h.find(key);
      // Each hunk field may be absent or null, but not of another type.
      if (f != h.end() && !f->is_string() && !f->is_null()) return ToolError("bad_args", kShape);
    }
    if (auto f = h.find("replace_all"); f != h.end() && !f->is_boolean() && !f->is_null())
      return ToolError("bad_args", kShape);
    eh.OldString = ArgText(h, "old_string");
    eh.NewString = ArgText(h, "new_string");
    eh.ReplaceAll = ArgBool(h, "replace_all");
    hunks.push_back(std::move(eh));
  }
  return EditFileMulti(path, hunks, anchor);
}

std::string Runner::EditFileMulti(const std::string& path, const std::vector<EditHunk>& hunks,
                                  const std::string& anchor) {
  return EditWith(path, anchor, [&](std::string& text, nlohmann::json& out) -> std::string {
    int total = 0;
    // Hunks apply in order to a working copy, each seeing the earlier results; text is replaced
    // only once all of them succeed.
    std::string cur = text;
    for (size_t i = 0; i < hunks.size(); ++i) {
      EditOutcome e = ApplyEditReplacement(cur, hunks[i].OldString, hunks[i].NewString, hunks[i].ReplaceAll);
      // The hunk index is prefixed, e.g. "edit[1] old_string not found".
      if (!e.Code.empty()) return ToolError(e.Code, fmt::format("edit[{}] {}", i, e.Message));
      cur = std::move(e.Text);
      total += e.Count;
    }
    text = std::move(cur);
    out["edits"] = hunks.size();
    out["replacements"] = total;
    return {};
  });
}

std::string Runner::ApplyDiffTool(const nlohmann::json& args, const std::string& anchor) {
  const std::string path = ArgText(args, "path");
  std::string diff = ArgText(args, "diff");
  // "patch" is read when "diff" is empty; with neither, the call becomes a plain replacement.
  if (diff.empty()) diff = ArgText(args, "patch");
  if (diff.empty())
    return EditFile(path, ArgText(args, "old_string"), ArgText(args, "new_string"), ArgBool(args, "replace_all"),
                    anchor);
  if (IsBlank(path)) return ToolError("bad_args", "path required");
  auto snap = TakeSnapshot(path, anchor);
  if (!snap) {
    const Error& e = snap.error();
    // A missing path, or an error whose message mentions outside, is reported as path_missing.
    if (e.SysErrno() == ENOENT || e.Message().find("outside") != std::string::npos)
      return ToolError("path_missing", e.Message());
    return ToolError("checkpoint_failed", e.Message());
  }
  // The diff is applied to the raw bytes, so CRLF and a missing final newline survive; a missing
  // file starts from empty text.
  auto next = ApplyUnifiedDiff(snap->before, diff);
  if (!next) return ToolError("bad_diff", next.error().Message());
  if (auto st = WriteInRoot(snap->abs, *next); !st) return ToolError("write_failed", st.error().Message());
  NoteChange(snap->abs, snap->before, *next, snap->existed, anchor);
  nlohmann::json out = {{"ok", true}, {"path", snap->abs}};
  AttachDiagnostics(out, snap->abs, "diagnostics");
  return MustJSON(out);
}

}  // namespace kolu::agentchat
