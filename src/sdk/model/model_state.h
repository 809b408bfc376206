/*
 * Holds everything the built-in model knows in one record behind a single mutex, shared by the
 * method files that implement AppState. Method code locks mu, reads or changes the maps, lists and
 * focus strings, then calls Publish once the lock is released, as the PublishFunc contract asks.
 * Root takes mu itself, so it must not be called while mu is held; NextID expects the caller to
 * hold it. Every id of every kind comes from the one seq counter.
 */
#pragma once
// The record behind AppState, shared by the files that implement its methods.

#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "sdk/model/model.h"
#include "sdk/model/reply_fit.h"

namespace kolu::sdk::model {

using nlohmann::json;

struct WorkspaceRec {
  std::string id, name, path;
  // Unset until a progress value is given; the tests accept values from 0 to 1 only.
  std::optional<double> progress;
  std::vector<std::string> panes;
};
struct PaneRec {
  std::string id, workspace_id;
};
struct SurfaceRec {
  std::string id;
  std::string screen;
  int64_t restarts = 0;
};
struct NoteRec {
  std::string id, title, body;
};
struct ChatRec {
  std::string id, role, text, source;
  bool context = false;
};
struct Breakpoint {
  std::string path;
  int64_t line = 0;
};

struct AppState::State {
  // Mutable so that const readers such as Root can lock it.
  mutable std::mutex mu;
  std::string fs_root;
  std::string socket_path;
  PublishFunc publish;
  std::unordered_map<std::string, WorkspaceRec> workspaces;
  // Workspace ids in the order kept for listing; the map above has no order of its own.
  std::vector<std::string> order;
  std::string selected, focused_window, focused_ws, focused_pane, focused_surface;
  std::unordered_map<std::string, PaneRec> panes;
  // An ordered map, so surfaces come out sorted by id.
  std::map<std::string, SurfaceRec> surfaces;
  std::deque<NoteRec> notes;
  std::deque<ChatRec> chats;
  std::vector<std::string> extensions, skills, mcp_servers;
  std::string active_editor;
  std::vector<Breakpoint> breakpoints;
  // Shared by every id prefix: creating a workspace, then a pane, gives "ws-1" and then "pane-2".
  int64_t seq = 0;

  // Under mu.
  std::string NextID(std::string_view prefix) { return std::string(prefix) + std::to_string(++seq); }
  // Locks mu on its own; calling it with mu held would deadlock.
  std::string Root() const {
    std::lock_guard lock(mu);
    return fs_root;
  }
  // An empty hook makes publishing a no-op.
  void Publish(std::string_view topic, const json& payload) const {
    if (publish) publish(topic, payload);
  }
};

// Method groups, each in its own file.
Reply FSMethod(AppState::State& s, std::string_view method, std::string_view params);
Reply ToolMethod(AppState::State& s, const wire::CallContext& ctx, std::string_view method, std::string_view params);
bool IsFSMethod(std::string_view method);
bool IsToolMethod(std::string_view method);

// Helpers shared by the method files (and reply_fit.h).
std::string Trimmed(std::string_view s);
// A JSON integer, or a string holding a decimal one; 0 for anything else.
int64_t ParseFlexInt(const std::string& raw);
std::string FirstNonBlank(std::initializer_list<std::string_view> values);
json CatalogList();
// Wraps an error so a method can return it directly as a Reply.
inline std::unexpected<wire::RpcError> Err(wire::RpcError e) { return std::unexpected(std::move(e)); }

}  // namespace kolu::sdk::model
