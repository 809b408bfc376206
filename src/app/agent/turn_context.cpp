/*
 * Builds the text the agent is shown when a turn starts: pane counts for the workspace, the active
 * file with an excerpt, a git status summary with branch and dirty flag, and the text behind each
 * "@" mention kind. Git-backed pieces run through git::Service with core.quotePath=false, a time
 * bound and output capped at kGitOutputCap bytes. File text comes from the editor's open buffer
 * first and from disk second. The per-kind mention formatters in the anonymous namespace are
 * reached through ResolveDynamicMention's dispatch on the kind string. No state is kept between
 * calls: each function reads its arguments and returns a new value.
 */
#include "app/agent/turn_context.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <filesystem>

#include "agentchat/engine/mentions.h"
#include "agentchat/tools/ignore.h"
#include "base/file_read.h"
#include "base/text.h"
#include "git/service.h"
#include "model/model.h"
#include "ui/agentchat/state.h"
#include "workspace/split.h"

namespace kolu::app {

namespace {

// Byte cap on each git command's output, applied before trimming.
constexpr size_t kGitOutputCap = 64 * 1024;
// Deadline span shared by every git command of one mention, so several commands together get 3 s,
// not 3 s each.
constexpr auto kGitTimeout = std::chrono::seconds(3);
// Size limit handed to base::ReadRegularFile for the disk fallback of the editor excerpt.
constexpr size_t kExcerptReadCap = 512 * 1024;

// Purely lexical containment check; no symlink is resolved. Example: root "/w", path
// "/w/x/../a.cc" gives "a.cc", true; path "/w/../b" gives "../b", false. A path equal to root
// gives ".", which counts as inside. A relative path against an absolute root gives an empty
// result, so false.
bool Inside(const std::string& root, const std::string& path) {
  if (root.empty() || path.empty()) return false;
  const std::filesystem::path rel =
      std::filesystem::path(path).lexically_normal().lexically_relative(std::filesystem::path(root).lexically_normal());
  const std::string r = rel.generic_string();
  // Rejects both a bare ".." and any path that climbs out of root first.
  return !rel.empty() && r != ".." && !r.starts_with("../");
}

constexpr auto kGitSummaryTimeout = std::chrono::seconds(2);
constexpr size_t kTerminalErrorLines = 40;
constexpr size_t kTerminalErrorKeep = 4;
constexpr size_t kTerminalErrorRunes = 320;

// Drops a CR only when an LF follows it, so "a\r\nb\r" becomes "a\nb\r"; a lone CR is kept.
std::string Normalized(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
}

std::string Capped(std::string text) {
  if (text.size() > kGitOutputCap) text.resize(kGitOutputCap);
  return text;
}

// Runs status, then diff --stat, under one context. Either command failing, or printing only
// whitespace, just drops its section; both missing gives an empty string.
std::string GitMention(std::stop_token stop, const std::string& root) {
  const git::Service svc = git::Service::New(root);
  // One deadline for both commands: a slow repository cannot hold the turn.
  const git::Context ctx{std::move(stop), std::chrono::steady_clock::now() + kGitTimeout};
  auto status = svc.Run(ctx, {"-c", "core.quotePath=false", "status", "--short", "--branch"});
  auto stat = svc.Run(ctx, {"-c", "core.quotePath=false", "diff", "--stat"});
  const std::string status_text = status ? base::TrimSpaceCopy(Capped(std::move(*status))) : std::string();
  const std::string stat_text = stat ? base::TrimSpaceCopy(Capped(std::move(*stat))) : std::string();
  std::string out;
  if (!status_text.empty()) out = "Status:\n" + status_text;
  if (!stat_text.empty()) {
    if (!out.empty()) out += "\n\n";
    out += "Diff stat:\n" + stat_text;
  }
  return out;
}

std::string TerminalMention(const std::vector<MentionTerminal>& terminals) {
  std::string out;
  for (const auto& t : terminals) {
    if (base::IsBlank(t.ScreenText)) continue;
    std::string text = Normalized(t.ScreenText);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const auto lines = base::SplitLines(text);
    const size_t from = lines.size() > kMentionTerminalLines ? lines.size() - kMentionTerminalLines : 0;
    std::string tail;
    for (size_t i = from; i < lines.size(); ++i) {
      if (i > from) tail += '\n';
      tail += lines[i];
    }
    // Every block ends in "\n\n"; ResolveDynamicMention trims the final one away.
    out += "Terminal " + t.SurfaceID + ":\n" + tail + "\n\n";
  }
  return out;
}

// Only a groups list that is empty itself gives "No diagnostics."; groups that hold no entries
// give an empty string. Otherwise each diagnostic becomes one "path:line:col [severity] message"
// line.
std::string ProblemsMention(const std::vector<std::vector<MentionProblem>>& groups) {
  if (groups.empty()) return "No diagnostics.";
  std::string out;
  for (const auto& group : groups)
    for (const auto& d : group)
      out += d.Path + ":" + std::to_string(d.Line) + ":" + std::to_string(d.Column) + " [" + d.Severity + "] " +
             d.Message + "\n";
  return out;
}

// Keeps at most the first kMentionChats chats, in the order given.
std::string ChatsMention(const std::vector<MentionChat>& chats) {
  std::string out;
  for (size_t i = 0; i < chats.size() && i < kMentionChats; ++i)
    out += "- " + chats[i].Title + " (" + chats[i].Mode + ", " + std::to_string(chats[i].Messages) + " msgs)\n";
  return out;
}

// Each section appears only when it has content. A tab with a blank title is shown by its ID.
// Snapshot is called only when it is set, and a nullopt or blank result is left out.
std::string BrowserMention(const MentionBrowser& b) {
  std::string out;
  if (const std::string url = base::TrimSpaceCopy(b.URL); !url.empty()) out += "URL: " + url + "\n";
  if (!b.Tabs.empty()) {
    out += "Tabs:\n";
    for (const auto& t : b.Tabs) out += "- " + (base::IsBlank(t.Title) ? t.ID : t.Title) + " (" + t.URL + ")\n";
  }
  if (b.Snapshot)
    if (auto snap = b.Snapshot(); snap && !base::IsBlank(*snap)) out += "Snapshot:\n" + *snap;
  return out;
}

// Lists only the top-level entries of root, not deeper levels, sorted, with directories suffixed
// "/". When root cannot be opened, only the "Root:" line is returned.
std::string WorkspaceMention(const std::string& root) {
  std::string out = "Root: " + root + "\n";
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return out;
  const std::vector<std::string> patterns = agentchat::LoadIgnorePatterns(root);
  std::vector<std::string> names;
  // An iteration error ends the loop but keeps the names gathered so far.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code dir_ec;
    // On error is_directory reports false, so such an entry is matched and listed as a plain file.
    const bool dir = it->is_directory(dir_ec);
    // Directories are tested both as "name" and as "name/", so patterns written with a trailing
    // slash match them.
    if (agentchat::IsIgnored(name, patterns) || (dir && agentchat::IsIgnored(name + "/", patterns))) continue;
    names.push_back(dir ? name + "/" : std::move(name));
  }
  std::sort(names.begin(), names.end());
  out += "Entries: ";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
  return out;
}

// Case-insensitive substring test against the markers, so "Error: x" matches through "error:". The
// two FAIL prefixes are compared case-sensitively and only at the start of the trimmed line.
bool CountsAsError(std::string_view trimmed) {
  static constexpr std::array<std::string_view, 12> kMarkers = {
      "error:",    "panic:",     "fatal:",   "traceback",   "exception", "exit status",
      "exit code", "undefined:", "npm err!", "syntaxerror", "typeerror", "referenceerror"};
  const std::string lower = base::ToLowerASCII(trimmed);
  for (std::string_view m : kMarkers)
    if (lower.find(m) != std::string::npos) return true;
  return trimmed.starts_with("FAIL\t") || trimmed.starts_with("--- FAIL:");
}

}  // namespace

// Surfaces that are neither terminals nor browsers count as editors only when they have a file
// path. CLI names are trimmed and pushed once per terminal, so repeats stay in the list.
agentchat::context::OperatorView OperatorViewOf(const model::Workspace& ws) {
  agentchat::context::OperatorView v;
  for (const model::Pane* p : workspace::AllPanes(ws.RootSplit.get())) {
    for (const auto& s : p->Surfaces) {
      if (s.Kind == model::kSurfaceTerminal) {
        ++v.Terminals;
        if (!base::IsBlank(s.CLITool)) v.ActiveCLIs.push_back(base::TrimSpaceCopy(s.CLITool));
      } else if (s.Kind == model::kSurfaceBrowser) {
        ++v.Browsers;
      } else if (!s.FilePath.empty()) {
        ++v.Editors;
        if (s.Modified) ++v.UnsavedEditors;
      }
    }
  }
  return v;
}

// Falls back to the first pane when the focused pane ID is not found. Tries the active surface's
// file first, then the first surface that has a file. An empty path, or one outside root, gives an
// empty result.
std::string ActiveFileOf(const model::Workspace& ws, const std::string& root) {
  std::string path;
  const auto panes = workspace::AllPanes(ws.RootSplit.get());
  const model::Pane* pane = workspace::FindPane(ws.RootSplit.get(), ws.FocusedPaneID);
  if (!pane && !panes.empty()) pane = panes.front();
  if (pane) {
    for (const auto& s : pane->Surfaces)
      if (s.ID == pane->ActiveSurfaceID && !s.FilePath.empty()) path = s.FilePath;
    for (const auto& s : pane->Surfaces)
      if (path.empty() && !s.FilePath.empty()) path = s.FilePath;
  }
  return Inside(root, path) ? path : std::string();
}

// The context carries no deadline here; kGitTimeout is passed to Run as a separate argument
// instead.
RepoContext QueryRepoContext(std::stop_token stop, const std::string& root) {
  RepoContext g;
  if (root.empty()) return g;
  // Through the git door: a repository's fsmonitor or hooks never run for the context block.
  const git::Service svc = git::Service::New(root);
  auto out = svc.Run(git::Context{std::move(stop), std::nullopt},
                     {"-c", "core.quotePath=false", "status", "--short", "--branch"}, kGitTimeout);
  if (!out) return g;
  // Capped before trimming, so the summary never exceeds kGitOutputCap bytes.
  if (out->size() > kGitOutputCap) out->resize(kGitOutputCap);
  g.Summary = base::TrimSpaceCopy(*out);
  bool first = true;
  // Only the first line may be the "## " header. Example: "## main...origin/main [ahead 1]" gives
  // Branch "main", and "## HEAD (no branch)" gives "HEAD". Any other non-blank line, including a
  // first line without "## ", sets Dirty.
  for (std::string_view line : base::SplitLines(g.Summary)) {
    if (first && line.starts_with("## ")) {
      std::string head(line.substr(3));
      // 18 is the length of "No commits yet on ", so "## No commits yet on dev" gives "dev".
      if (head.starts_with("No commits yet on ")) head = head.substr(18);
      if (size_t dots = head.find("..."); dots != std::string::npos) head.resize(dots);
      if (size_t space = head.find(' '); space != std::string::npos) head.resize(space);
      g.Branch = head;
    } else if (!base::IsBlank(line)) {
      g.Dirty = true;
    }
    first = false;
  }
  return g;
}

// Scoped "git:" kinds go to the engine with a runner that prefixes core.quotePath=false and caps
// output, all under one shared deadline. "plugins", "apps" and "git" return untrimmed. Every other
// kind is trimmed as a whole, and an unknown kind gives an empty string.
std::string ResolveDynamicMention(std::stop_token stop, std::string_view kind, const MentionSources& sources) {
  std::string out;
  if (kind.starts_with("git:")) {
    if (!sources.HasGit || sources.Root.empty()) return {};
    const git::Service svc = git::Service::New(sources.Root);
    const git::Context ctx{std::move(stop), std::chrono::steady_clock::now() + kGitTimeout};
    auto scoped = agentchat::engine::ResolveGitMention(kind.substr(4), [&](const std::vector<std::string>& args) {
      std::vector<std::string> full = {"-c", "core.quotePath=false"};
      full.insert(full.end(), args.begin(), args.end());
      auto run = svc.Run(ctx, full);
      return run ? Result<std::string>(Capped(std::move(*run))) : Result<std::string>(std::unexpected(run.error()));
    });
    return scoped ? *scoped : std::string();
  }
  // A nullopt list gives the "none" text, while an empty list gives an empty string; names are
  // joined by ", ".
  const auto names = [](const std::optional<std::vector<std::string>>& list, std::string_view none) {
    if (!list) return std::string(none);
    std::string joined;
    for (const auto& n : *list) joined += (joined.empty() ? "" : ", ") + n;
    return joined;
  };
  if (kind == "plugins") return names(sources.Plugins, "no plugin hub");
  if (kind == "apps") return names(sources.Apps, "no app hub");
  if (kind == "git") {
    // Not trimmed as a whole: the two parts keep their own framing.
    return sources.HasGit && !sources.Root.empty() ? GitMention(std::move(stop), sources.Root) : std::string();
  } else if (kind == "terminal") {
    out = TerminalMention(sources.Terminals);
  } else if (kind == "problems") {
    if (sources.ProblemGroups) out = ProblemsMention(*sources.ProblemGroups);
  } else if (kind == "chats") {
    if (sources.Chats) out = ChatsMention(*sources.Chats);
  } else if (kind == "browser") {
    if (sources.Browser) out = BrowserMention(*sources.Browser);
  } else if (kind == "workspace") {
    if (!sources.Root.empty()) out = WorkspaceMention(sources.Root);
  }
  return base::TrimSpaceCopy(out);
}

ActiveEditorContext CollectActiveEditorContext(const std::string& surface_file, std::string_view chip,
                                               const std::string& root, const OpenBufferFn& open_buffer) {
  ActiveEditorContext out;
  int64_t line = 0;
  std::string path = surface_file;
  if (path.empty() && !chip.empty()) {
    const size_t colon = chip.find(':');
    const std::string_view name = chip.substr(0, colon);
    if (colon != std::string_view::npos) {
      const std::string_view digits = chip.substr(colon + 1);
      int64_t n = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (ec == std::errc() && end == digits.data() + digits.size() && n > 0) line = n;
    }
    std::error_code ec;
    if (!root.empty() && !name.empty()) {
      const std::string joined = (std::filesystem::path(root) / std::string(name)).string();
      if (std::filesystem::exists(joined, ec)) path = joined;
    }
  }
  if (path.empty()) return out;
  std::string text;
  // A cursor line from the open buffer overrides the chip's line; open_buffer may be an empty
  // function.
  if (auto buffer = open_buffer ? open_buffer(path) : std::nullopt) {
    text = std::move(buffer->Text);
    if (buffer->CursorLine > 0) line = buffer->CursorLine;
  }
  // An open buffer with empty text still falls back to the disk copy.
  if (text.empty())
    if (auto disk = base::ReadRegularFile(path, kExcerptReadCap)) text = std::move(*disk);
  out.Path = path;
  // Path is set even when no text was found; then the line defaults to 1 and Excerpt stays empty.
  out.Line = line > 0 ? line : 1;
  if (!text.empty()) out.Excerpt = agentchat::context::FormatActiveFileExcerpt(text, out.Line);
  return out;
}

// Built-ins already present in any case, such as "Git", are left where they are. The missing ones
// are placed in front together, in kBuiltIn order.
void EnsureVirtualMentions(std::vector<ui::agentchat::MentionOption>& suggestions) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kBuiltIn = {{
      {"git", "git (status & diff)"},
      {"terminal", "terminal (visible output)"},
      {"problems", "problems (diagnostics)"},
      {"browser", "browser (tabs & page)"},
      {"workspace", "workspace (project summary)"},
      {"chats", "chats (recent conversations)"},
      {"git:staged", "git:staged (index diff)"},
      {"ssh", "ssh (redacted remote context)"},
      {"plugins", "plugins (enabled MCP servers)"},
      {"apps", "apps (connected apps)"},
  }};
  std::vector<ui::agentchat::MentionOption> missing;
  for (const auto& [path, label] : kBuiltIn) {
    const bool listed = std::any_of(suggestions.begin(), suggestions.end(),
                                    [path](const auto& s) { return base::ToLowerASCII(s.Path) == path; });
    if (!listed) missing.push_back({std::string(path), std::string(label)});
  }
  suggestions.insert(suggestions.begin(), std::make_move_iterator(missing.begin()),
                     std::make_move_iterator(missing.end()));
}

// Unlike QueryRepoContext, this uses a deadline in the context, 2 s from the call.
std::string CollectGitSummary(std::stop_token stop, const std::string& root) {
  if (root.empty()) return {};
  const git::Service svc = git::Service::New(root);
  auto out = svc.Run(git::Context{std::move(stop), std::chrono::steady_clock::now() + kGitSummaryTimeout},
                     {"-c", "core.quotePath=false", "status", "--short", "--branch"});
  return out ? base::TrimSpaceCopy(Capped(std::move(*out))) : std::string();
}

// Scans only the last kTerminalErrorLines lines and keeps the last kTerminalErrorKeep matching
// lines in their order. Example: six hits keep hits 3 to 6. The string_views in hits point into
// normal, which lives until the function returns.
std::string ExtractTerminalError(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return {};
  const std::string normal = Normalized(trimmed);
  const auto lines = base::SplitLines(normal);
  const size_t from = lines.size() > kTerminalErrorLines ? lines.size() - kTerminalErrorLines : 0;
  std::vector<std::string_view> hits;
  for (size_t i = from; i < lines.size(); ++i) {
    const std::string_view line = base::TrimSpace(lines[i]);
    if (!line.empty() && CountsAsError(line)) hits.push_back(line);
  }
  if (hits.size() > kTerminalErrorKeep) hits.erase(hits.begin(), hits.end() - kTerminalErrorKeep);
  std::string out;
  for (size_t i = 0; i < hits.size(); ++i) {
    if (i) out += " | ";
    out += hits[i];
  }
  if (base::RuneCount(out) <= kTerminalErrorRunes) return out;
  // Cut on a code point boundary: 319 of them and an ellipsis.
  size_t at = 0;
  for (size_t n = 0; n < kTerminalErrorRunes - 1 && at < out.size(); ++n) {
    size_t len = 0;
    base::DecodeUTF8(out, at, len);
    // Advancing at least one byte stops a zero-length decode on a bad byte from stalling the loop.
    at += std::max<size_t>(len, 1);
  }
  return out.substr(0, at) + "…";
}

}  // namespace kolu::app
