/*
 * Assembles the system prompt in two parts. BuildStaticSystemPrompt writes identity and mode
 * instructions, the workspace root with a capped top-level listing, the rules selected for the
 * active and mentioned paths, and the skills. BuildDynamicContextBlock adds the active editor, a
 * capped git status, the operator snapshot and recent files. BuildSystemPrompt joins the two with
 * a blank line. Rule bodies, the editor excerpt, git status and the operator snapshot pass through
 * RedactSecrets.
 */
#include "agentchat/context/prompt.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "agentchat/context/compaction.h"
#include "agentchat/context/errors.h"
#include "agentchat/context/redact.h"
#include "agentchat/context/text_util.h"
#include "agentchat/store/containment.h"
#include "agentchat/store/records.h"
#include "base/text.h"
#include "i18n/i18n.h"

#ifndef KOLU_VERSION
// Must stay a string literal, since it is spliced into the identity line by literal concatenation.
#define KOLU_VERSION "0.0.0"
#endif

namespace kolu::agentchat::context {
namespace {

namespace fs = std::filesystem;

using text::Trimmed;

std::string Slashes(std::string p) {
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

// An absolute path inside the root becomes root-relative; one that leaves it stays as it was.
std::string RelativeToRoot(const std::string& root, const std::string& path) {
  if (root.empty() || path.empty() || path.front() != '/') return path;
  const std::string r = CleanPath(root), p = CleanPath(path);
  if (p == r) return ".";
  // With root "/ws", "/ws/src/a.ts" gives "src/a.ts"; under root "/" only the leading slash is
  // cut.
  if (LexicallyInside(r, p)) return p.substr(r == "/" ? 1 : r.size() + 1);
  return path;
}

struct ModeBlock {
  std::string_view title, instruction;
};

// Any mode other than ask, plan or debug, unknown ones included, gets the Agent block.
ModeBlock ModeFor(std::string_view mode) {
  if (mode == "ask")
    return {"Ask (read-only)",
            "Answer questions and explain code using read-only inspection tools only; do not modify files or run "
            "mutating commands."};
  if (mode == "plan")
    return {"Plan (read-only)",
            "Investigate the codebase thoroughly with read-only tools and produce a concrete, file-level "
            "implementation plan; track the steps with `kolu_update_plan`; do not modify workspace files."};
  if (mode == "debug")
    return {"Debug",
            "Diagnose root causes systematically from logs, terminal output, language-server diagnostics, debug "
            "snapshots and targeted tests; verify every fix with concrete test or command evidence."};
  return {"Agent",
          "Read relevant files before editing, make minimal surgical changes, and verify edits with tests or linters "
          "before reporting completion."};
}

std::string Fenced(std::string_view text) { return "```\n" + std::string(text) + "\n```\n"; }

}  // namespace

std::string TopLevelListing(std::string_view root, const IgnoreFn& ignored) {
  std::error_code ec;
  fs::directory_iterator it{std::string(root), ec};
  // Any error opening or advancing the iterator gives an empty listing, even one met part way.
  if (ec) return {};
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return {};
    std::string name = it->path().filename().string();
    // Skipped before the ignore callback sees them.
    if (name == ".git" || name == "node_modules") continue;
    std::error_code type_ec;
    // An entry whose type cannot be read counts as a file.
    const bool dir = it->is_directory(type_ec);
    if (ignored && ignored(name, dir)) continue;
    // The "/" suffix is added before sorting, so it takes part in the order.
    names.push_back(dir ? name + "/" : name);
  }
  std::sort(names.begin(), names.end());
  std::string out;
  // At most 60 names; 65 entries end with ", ... (+5 more)".
  const size_t shown = std::min<size_t>(names.size(), 60);
  for (size_t i = 0; i < shown; ++i) out += (i ? ", " : "") + names[i];
  if (names.size() > 60) out += ", ... (+" + std::to_string(names.size() - 60) + " more)";
  return out;
}

std::string BuildStaticSystemPrompt(const SystemPromptInput& in) {
  std::string out = "You are kolu Agent (Brisel IDE v" KOLU_VERSION
                    "), a high-velocity software engineering assistant inside the kolu desktop IDE.\n";
  out +=
      "Be direct and concise, stay grounded in the files you observed and the tool output you received, and "
      "never fabricate file contents or test results.\n\n";
  const ModeBlock mode = ModeFor(in.Mode.empty() ? "agent" : std::string_view(in.Mode));
  out += "## Active Mode: " + std::string(mode.title) + "\n" + std::string(mode.instruction) + "\n";

  const std::string root = Trimmed(in.Workspace);
  if (!root.empty()) {
    out += "\n## Workspace\n- Root: " + root + "\n";
    if (std::string listing = TopLevelListing(root, in.Ignored); !listing.empty())
      out += "- Top-level entries: " + listing + "\n";
  }

  std::vector<std::string> paths;
  // The active file is made root-relative for rule matching, while mentioned paths only get
  // forward slashes. With a blank root the active path passes unchanged.
  if (!in.ActiveFile.empty()) paths.push_back(Slashes(RelativeToRoot(root, in.ActiveFile)));
  for (const auto& p : in.MentionedPaths)
    if (!p.empty()) paths.push_back(Slashes(p));
  auto rules = SelectRulesForPaths(in.Rules, paths, in.GlobMatch);
  if (!rules.empty()) {
    out += "\n## Rules\n";
    for (const auto& r : rules) out += "### " + r.Name + "\n" + RedactSecrets(r.Body) + "\n\n";
  }
  if (!in.Skills.empty()) {
    out += "\n## Available Skills\nInvoke a skill with `kolu_invoke_skill` when relevant to the user's request:\n";
    for (const auto& s : in.Skills) {
      out += "- `" + s.Name + "`";
      // A blank description leaves just the quoted name.
      if (!base::TrimSpace(s.Description).empty()) out += ": " + OneLine(s.Description);
      out += "\n";
    }
  }
  return Trimmed(out);
}

std::string OperatorViewSnapshot(const OperatorView& v) {
  std::vector<std::string> lines;
  std::vector<std::string> panes;
  // A pane count appears only when at least 1, and the unsaved count only inside the editor entry.
  if (v.Terminals >= 1) panes.push_back(std::to_string(v.Terminals) + " terminal(s)");
  if (v.Editors >= 1) {
    std::string e = std::to_string(v.Editors) + " editor(s)";
    if (v.UnsavedEditors >= 1) e += " (" + std::to_string(v.UnsavedEditors) + " unsaved)";
    panes.push_back(e);
  }
  if (v.Browsers >= 1) panes.push_back(std::to_string(v.Browsers) + " browser(s)");
  // Joins at most limit items; proposals state their full count but list only the first three.
  auto join = [](const std::vector<std::string>& xs, std::string_view sep, size_t limit = SIZE_MAX) {
    std::string out;
    for (size_t i = 0; i < xs.size() && i < limit; ++i) out += (i ? std::string(sep) : "") + xs[i];
    return out;
  };
  if (!panes.empty()) lines.push_back("- Panes: " + join(panes, ", "));
  if (!v.ActiveCLIs.empty()) lines.push_back("- Active CLI tools: " + join(v.ActiveCLIs, ", "));
  if (std::string b = Trimmed(v.GitBranch); !b.empty())
    lines.push_back("- Git branch: " + b + (v.GitDirty ? " (dirty)" : " (clean)"));
  if (!v.Proposals.empty())
    lines.push_back("- Open proposals (" + std::to_string(v.Proposals.size()) + "): " + join(v.Proposals, " | ", 3));
  if (!base::TrimSpace(v.TerminalError).empty())
    lines.push_back("- Recent terminal error signal: " + RedactSecrets(v.TerminalError));
  // No lines means no snapshot, not even the header.
  if (lines.empty()) return {};
  std::string header = i18n::T(kOperatorViewHeaderKey);
  // Falls back to English when the lookup is empty or returns the key itself.
  if (header.empty() || header == kOperatorViewHeaderKey) header = std::string(kOperatorViewHeaderEn);
  std::string out = RedactSecrets(header + "\n" + join(lines, "\n"));
  // The whole snapshot is redacted again. Past 900 by CountRunes it is cut to 899 and given an
  // ellipsis, 900 in all.
  if (CountRunes(out) > 900) out = CutRunes(out, 899) + "…";
  return out;
}

std::string BuildDynamicContextBlock(const SystemPromptInput& in) {
  const std::string root = Trimmed(in.Workspace);
  std::string out;
  const std::string active = Trimmed(in.ActiveFile);
  if (in.IncludeActiveFile && !active.empty()) {
    std::string shown = active;
    // Only an absolute path is made relative and slashed; a relative one is shown as given.
    if (active.front() == '/') shown = Slashes(RelativeToRoot(root, active));
    out += "## Active Editor\n";
    out += in.ActiveLine >= 1 ? "- File: " + shown + " (cursor line " + std::to_string(in.ActiveLine) + ")\n"
                              : "- File: " + shown + "\n";
    if (!base::TrimSpace(in.ActiveExcerpt).empty()) out += Fenced(RedactSecrets(in.ActiveExcerpt));
  }
  if (!base::TrimSpace(in.GitSummary).empty()) {
    std::string git;
    for (size_t i = 0; i < in.GitSummary.size(); ++i) {
      // CRLF becomes LF by dropping the '\r'; a lone '\r' stays.
      if (in.GitSummary[i] == '\r' && i + 1 < in.GitSummary.size() && in.GitSummary[i + 1] == '\n') continue;
      git.push_back(in.GitSummary[i]);
    }
    git = Trimmed(git);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= git.size()) {
      size_t nl = git.find('\n', start);
      lines.push_back(git.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    // More than 20 lines keep the first 20 plus a note: 25 lines end with "... (5 more lines)".
    if (lines.size() > 20) {
      const size_t dropped = lines.size() - 20;
      lines.resize(20);
      lines.push_back("... (" + std::to_string(dropped) + " more lines)");
    }
    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
    // Sections end with a newline, so this one leaves a blank line between them.
    if (!out.empty()) out += "\n";
    out += "## Git Status\n" + Fenced(RedactSecrets(joined));
  }
  if (std::string snapshot = OperatorViewSnapshot(in.Operator); !snapshot.empty()) {
    if (!out.empty()) out += "\n";
    out += snapshot + "\n";
  }
  // Appended with no blank line before it, and not redacted.
  if (!in.Operator.DebugIngestURL.empty())
    out += "Debug NDJSON ingest active: " + in.Operator.DebugIngestURL + " → " + in.Operator.DebugIngestLogPath + " (" +
           std::to_string(in.Operator.DebugIngestEntries) + " entries)\n";
  // Needs a root. Up to six distinct paths are kept, all root-relative. Absolute paths outside the
  // root, relative ones climbing out through "..", and "." itself are dropped. The ignore callback
  // is asked with dir false, and duplicates are judged after normalizing.
  if (!in.Operator.RecentlyViewedFiles.empty() && !root.empty()) {
    std::vector<std::string> taken;
    for (const auto& raw : in.Operator.RecentlyViewedFiles) {
      if (taken.size() >= 6) break;
      std::string p = Trimmed(raw);
      if (p.empty()) continue;
      if (p.front() == '/') {
        const std::string r = CleanPath(root), c = CleanPath(p);
        if (!LexicallyInside(r, c)) continue;
        p = c == r ? "." : c.substr(r == "/" ? 1 : r.size() + 1);
      } else {
        p = CleanPath(Slashes(p));
        if (p == ".." || p.starts_with("../")) continue;
      }
      if (p == ".") continue;
      p = Slashes(p);
      if (in.Ignored && in.Ignored(p, false)) continue;
      if (std::find(taken.begin(), taken.end(), p) != taken.end()) continue;
      taken.push_back(p);
    }
    if (!taken.empty()) {
      out += "Recently viewed files: ";
      for (size_t i = 0; i < taken.size(); ++i) out += (i ? ", " : "") + taken[i];
      out += "\n";
    }
  }
  return Trimmed(out);
}

// An empty part drops the separator.
std::string BuildSystemPrompt(const SystemPromptInput& in) {
  std::string s = BuildStaticSystemPrompt(in), d = BuildDynamicContextBlock(in);
  if (d.empty()) return s;
  if (s.empty()) return d;
  return s + "\n\n" + d;
}

// Returns up to 31 numbered lines around the cursor as "N| text", with ">" before the cursor line
// and a space before the others.
std::string FormatActiveFileExcerpt(std::string_view content, int64_t line) {
  if (content.empty()) return {};
  std::string text;
  for (size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
    text.push_back(content[i]);
  }
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    // A trailing newline leaves a final empty line that counts like any other.
    lines.push_back(std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  const int64_t count = static_cast<int64_t>(lines.size());
  line = std::clamp<int64_t>(line, 1, count);
  std::string out;
  for (int64_t i = std::max<int64_t>(1, line - 15); i <= std::min(count, line + 15); ++i)
    out += (i == line ? ">" : " ") + std::to_string(i) + "| " + std::string(lines[static_cast<size_t>(i - 1)]) + "\n";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace kolu::agentchat::context
