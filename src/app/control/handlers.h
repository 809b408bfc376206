#pragma once
// The control API over the live workbench: the handlers of the system,
// workspace, pane, surface, terminal, file, search, git, UI snapshot,
// notification and name-list methods. Handlers run on the server's
// connection threads; they use the thread-safe workspace and terminal
// managers directly and reach UI-thread state (the shell, the settings)
// only through the UI thread's queue, waiting for it with a deadline.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/core/services.h"
#include "model/model.h"
#include "sdk/pathguard/beneath.h"
#include "sdk/uidiff/uidiff.h"
#include "sdk/wire/call_context.h"
#include "sdk/wire/rpc.h"

namespace kolu::sdk::server {
struct ServerOptions;
}

namespace kolu::app {

class ControlArea;
class LanguageArea;
class ShellArea;

using Reply = std::expected<nlohmann::json, sdk::wire::RpcError>;

// How long a handler waits for the UI thread at most (the call's own
// deadline may be shorter).
inline constexpr auto kUIWait = std::chrono::seconds(5);
// The largest file fs.read reads; its reply is cut to the reply budget.
inline constexpr size_t kFileReadCap = 16u << 20;

// The bytes a key name stands for: esc/escape, tab, enter/return and
// backspace (any case); any other name is written as given.
std::string KeyBytes(std::string_view key);

// File names are bytes on Linux. A name or path that is not valid UTF-8 or holds a control
// character travels as {"base64": "..."} (standard, padded), any other as its text; the fs
// methods take either form for their paths.
nlohmann::json NameValue(std::string_view name);
// The path parameter key of raw params: a text, or {"base64": ...} decoded; none for any other
// value or a bad encoding (absent: empty).
std::optional<std::string> PathParam(std::string_view params, const char* key);

// The current Unix time in nanoseconds, in decimal: the tail of the IDs the
// handlers make ("term-", "ntf-", "ui-").
std::string UnixNanosText();

class ControlHandlers {
 public:
  struct Deps {
    Services& core;
    // The owner: the server's socket for sdk.manifest and terminal.spawn.
    const ControlArea& control;
    // notify.clear empties the inbox through it; unset: only this list.
    ShellArea* shell = nullptr;
    // The language servers' problems and symbols; unset: none.
    LanguageArea* language = nullptr;
  };
  explicit ControlHandlers(Deps deps) : deps_(deps), core_(deps.core) {}
  ControlHandlers(const ControlHandlers&) = delete;
  ControlHandlers& operator=(const ControlHandlers&) = delete;

  // Fills the handler table and the extra names of the server's options.
  void Bind(sdk::server::ServerOptions& opts);

  // A confined client path: the root it lies in, the lexical path and its
  // part below the root.
  struct Contained {
    std::shared_ptr<const sdk::pathguard::Beneath> root;
    std::string path;
    std::string rel;
  };
  // Fenced off: every folder of kolu's own, or with own_place (a folder of
  // kolu's own it writes to on purpose, the screenshot cache) its data folder only.
  std::expected<Contained, sdk::wire::RpcError> ContainedIn(std::string_view root, std::string_view path,
                                                            bool own_place = false) const;
  // Against the selected workspace's root; none selected: "workspace root unavailable".
  std::expected<Contained, sdk::wire::RpcError> Confine(std::string_view path) const;

  // Empties the list notify.list answers (the inbox's Clear does this too).
  void ForgetNotes();

 private:
  // --- conventions ---
  std::expected<model::Workspace, sdk::wire::RpcError> Target(std::string_view id) const;
  std::string ActiveRoot() const;
  std::optional<model::Workspace> Selected() const;
  // Runs fn on the UI thread and waits for its value (or runs it here when
  // no UI thread runs); nullopt when the UI did not answer in time.
  template <class F>
  auto OnUI(const sdk::wire::CallContext& ctx, F fn) -> std::optional<decltype(fn())>;

  // --- system, workspace, pane, surface (handlers.cpp) ---
  Reply Identify(std::string_view params) const;
  Reply Manifest() const;
  Reply Tree(std::string_view params, int limit) const;
  Reply WorkspaceList() const;
  Reply WorkspaceCreate(std::string_view params) const;
  Reply WorkspaceSelect(std::string_view params, bool focus) const;
  Reply WorkspaceClose(std::string_view params) const;
  Reply WorkspaceRename(std::string_view params) const;
  Reply WorkspaceCurrent() const;
  Reply WorkspaceProgress(std::string_view params, bool clear) const;
  Reply PaneSplit(std::string_view params) const;
  Reply PaneClose(std::string_view params) const;
  Reply PaneFocus(std::string_view params) const;
  Reply SurfaceFocus(std::string_view params) const;
  Reply SurfaceSendKey(std::string_view params) const;
  // --- terminals (handlers.cpp) ---
  Reply TerminalList() const;
  Reply TerminalSend(std::string_view params) const;
  Reply TerminalReadScreen(std::string_view params) const;
  Reply TerminalRestart(std::string_view params) const;
  Reply TerminalSpawn(const sdk::wire::CallContext& ctx, std::string_view params);
  Reply TerminalKill(std::string_view params) const;
  Reply TerminalProfiles() const;
  // --- files and search (files.cpp) ---
  Reply FSRead(std::string_view params) const;
  Reply FSOpen(std::string_view params) const;
  Reply FSWrite(std::string_view params) const;
  Reply FSList(std::string_view params) const;
  Reply FSActiveEditor() const;
  Reply SearchQuery(const sdk::wire::CallContext& ctx, std::string_view params) const;
  Reply SearchFiles(std::string_view params) const;
  Reply SearchSymbols(std::string_view params) const;
  Reply SearchProblems(std::string_view params) const;
  // --- git (git.cpp) ---
  Reply GitStatus(const sdk::wire::CallContext& ctx) const;
  Reply GitDiff(const sdk::wire::CallContext& ctx, std::string_view params) const;
  Reply GitCommit(const sdk::wire::CallContext& ctx, std::string_view params) const;
  Reply GitLog(const sdk::wire::CallContext& ctx) const;
  Reply GitBranches(const sdk::wire::CallContext& ctx) const;
  Reply GitWorktrees(const sdk::wire::CallContext& ctx) const;
  // --- UI snapshot, notifications (ui.cpp) ---
  Reply UIScreenshot(const sdk::wire::CallContext& ctx, std::string_view params);
  Reply NotifySend(std::string_view params);
  Reply NotifyList() const;
  Reply NotifyClear(const sdk::wire::CallContext& ctx);
  std::vector<sdk::uidiff::UIElementSnapshot> CaptureUISnapshot(const sdk::wire::CallContext& ctx);
  // Writes a screenshot where a client asked: inside the workspace root or
  // the user's screenshot cache folder only.
  std::expected<void, std::string> WriteScreenshot(const std::string& path, const std::string& png) const;

  Deps deps_;
  Services& core_;
  mutable std::mutex mu_;  // guards the two fields below
  std::vector<sdk::uidiff::UIElementSnapshot> last_ui_snapshot_;
  std::vector<model::Notification> sdk_notes_;
};

// A result value per call, shared between the waiting handler and the
// UI-thread closure that may outlive the wait.
template <class T>
struct UIResult {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
};

}  // namespace kolu::app
