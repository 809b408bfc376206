#pragma once
// What the workbench shows the agent at the start of a turn: the operator
// view of the selected workspace (its panes and their CLIs), the file of the
// active editor tab with an excerpt, and the work tree's git status.

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agentchat/context/prompt.h"

namespace kolu::model {
struct Workspace;
}
namespace kolu::ui::agentchat {
struct MentionOption;
}

namespace kolu::app {

// Counts the workspace's panes by kind; the git fields are left to the caller.
agentchat::context::OperatorView OperatorViewOf(const model::Workspace& ws);

// The file of the focused pane's active tab (else of its first file tab),
// when it lies inside root; empty otherwise.
std::string ActiveFileOf(const model::Workspace& ws, const std::string& root);

struct RepoContext {
  std::string Summary;  // `git status --short --branch`, at most 64 KiB
  std::string Branch;
  bool Dirty = false;
};
// Runs git in root through git::Service (blocking, bounded in time and
// output; no repository program runs). Outside a work tree, or when git
// cannot run: empty.
RepoContext QueryRepoContext(std::stop_token stop, const std::string& root);

// The editor's buffer of a file it has open, with its 1-based cursor line (0: none).
struct OpenBuffer {
  std::string Text;
  int64_t CursorLine = 0;
};
using OpenBufferFn = std::function<std::optional<OpenBuffer>(const std::string& path)>;

struct ActiveEditorContext {
  std::string Path;
  int64_t Line = 0;
  std::string Excerpt;
};
// The active file for a prompt: the focused surface's file, else the chip
// ("name" or "name:line", relative to root) when that file exists. The text is
// the open buffer, else the file from disk when at most 512 KiB.
ActiveEditorContext CollectActiveEditorContext(const std::string& surface_file, std::string_view chip,
                                               const std::string& root, const OpenBufferFn& open_buffer);

// What the workbench kinds of "@" mentions read, snapshot where the turn starts.
// An absent source (no git service, no store, no browser) gives empty text.
struct MentionTerminal {
  std::string SurfaceID;
  std::string ScreenText;
};
struct MentionProblem {
  std::string Path;
  int Line = 0, Column = 0;
  std::string Severity, Message;
};
struct MentionChat {
  std::string Title, Mode;
  int Messages = 0;
};
struct MentionBrowserTab {
  std::string ID, Title, URL;
};
struct MentionBrowser {
  std::string URL;
  std::vector<MentionBrowserTab> Tabs;
  std::function<std::optional<std::string>()> Snapshot;  // the page's DOM; absent on failure
};
struct MentionSources {
  std::string Root;
  bool HasGit = false;
  std::vector<MentionTerminal> Terminals;
  // nullopt: no problems store; an empty list of groups: "No diagnostics.".
  std::optional<std::vector<std::vector<MentionProblem>>> ProblemGroups;
  std::optional<std::vector<MentionChat>> Chats;  // in the store's list order
  std::optional<MentionBrowser> Browser;
  // The names of the hub's MCP servers and skills; nullopt: no hub.
  std::optional<std::vector<std::string>> Plugins;
  std::optional<std::vector<std::string>> Apps;
};

inline constexpr size_t kMentionChats = 10;
inline constexpr size_t kMentionTerminalLines = 60;

// The text of one workbench kind ("git", "terminal", "problems", "browser",
// "workspace", "chats"), of a scoped git view ("git:staged", "git:log", ...),
// or of the hub's "plugins" and "apps"; any other kind, or a kind without its
// source: empty.
std::string ResolveDynamicMention(std::stop_token stop, std::string_view kind, const MentionSources& sources);

// Puts the built-in workbench mentions ("git", "terminal", ...) that the list
// lacks (compared in lower case) in front of it, in their fixed order.
void EnsureVirtualMentions(std::vector<ui::agentchat::MentionOption>& suggestions);

// `git status --short --branch` of root within 2 s, trimmed; empty on failure.
std::string CollectGitSummary(std::stop_token stop, const std::string& root);

// The last few error-looking lines of a terminal's text, joined by " | " and
// at most 320 code points; empty when none.
std::string ExtractTerminalError(std::string_view text);

}  // namespace kolu::app
