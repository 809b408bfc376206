/*
 * Implements an in-memory application model that answers control-API methods. Dispatch matches the
 * method name and hands it to a group handler, or to the fs and tool handlers. Each handler binds
 * its params with ParamBinder and validates them before it takes s.mu. It then reads or changes
 * the shared State under that lock. Methods that publish an event (terminal.send, notify.send,
 * chat.send, chat.inject_context) copy what they need under the lock and call s.Publish only after
 * releasing it. Results are JSON objects, and failures are RpcError values wrapped by Err.
 */
#include "sdk/model/model.h"

#include <cmath>
#include <cstdlib>

#include "base/json_write.h"
#include "base/text.h"
#include "sdk/model/model_state.h"
#include "sdk/pathguard/pathguard.h"
#include "sdk/wire/catalog.h"

namespace kolu::sdk::model {

using wire::InvalidParams;
using wire::NotFound;
using wire::ParamBinder;

namespace {

// Caps on the kept notifications and chat messages; once a push goes past the cap, the oldest
// entries are dropped from the front.
constexpr size_t kMaxNotes = 500;
constexpr size_t kMaxChats = 500;
// Screens are sent whole only while their JSON text stays well inside a frame.
constexpr size_t kScreenReplyBudget = 768 * 1024;

// An unset variable gives an empty string, which FirstNonBlank then skips just like a blank value.
std::string EnvVar(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A workspace without panes lists "panes" as null rather than an empty array.
json PanesOrNull(const std::vector<std::string>& panes) {
  if (panes.empty()) return nullptr;
  return panes;
}

// The "progress" key appears only while a progress value is set.
json WorkspaceEntry(const WorkspaceRec& w) {
  json e = {{"id", w.id}, {"name", w.name}, {"path", w.path}, {"panes", PanesOrNull(w.panes)}};
  if (w.progress) e["progress"] = *w.progress;
  return e;
}

// The length of the text once written as a JSON string, which grows past s.size() for every
// character that needs an escape; it is used to test screens against kScreenReplyBudget.
size_t EscapedSize(std::string_view s) {
  std::string out;
  base::AppendJSONString(out, s);
  return out.size();
}

}  // namespace

// A string holding only whitespace counts as blank.
bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }
std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }
// Returns the first value that is not blank, trimmed, so {"", " ws-2 ", "ws-3"} gives "ws-2"; if
// all of them are blank it returns an empty string.
std::string FirstNonBlank(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values)
    if (!Blank(v)) return Trimmed(v);
  return {};
}

// The method names, in the order of wire::kMethods.
json CatalogList() {
  json list = json::array();
  for (std::string_view m : wire::kMethods) list.push_back(std::string(m));
  return list;
}

// A blank root becomes "."; any other root is stored in its cleaned form.
AppState::AppState(std::string_view root, std::string socket_path, PublishFunc publish)
    : s_(std::make_unique<State>()) {
  s_->fs_root = Blank(root) ? "." : pathguard::CleanPath(root);
  s_->socket_path = std::move(socket_path);
  s_->publish = std::move(publish);
}

AppState::~AppState() = default;

// A blank root is ignored and the previous one kept; the write is locked because handlers read the
// root while they run.
void AppState::SetFSRoot(std::string_view root) {
  if (Blank(root)) return;
  std::lock_guard lock(s_->mu);
  s_->fs_root = pathguard::CleanPath(base::TrimSpace(root));
}

std::string AppState::FSRoot() const { return s_->Root(); }

namespace {

using State = AppState::State;

// The workspace a request names, else the selected one. Under s.mu.
std::expected<WorkspaceRec*, wire::RpcError> ResolveWorkspace(State& s, const std::string& id_param) {
  // An empty id falls back to the selected workspace; if both are empty the params are invalid,
  // and an unknown id gives not found. The pointer points into s.workspaces, so it may be used
  // only while s.mu is held and the entry is not erased.
  std::string id = id_param.empty() ? s.selected : id_param;
  if (id.empty()) return Err(InvalidParams("workspace_id is required"));
  auto it = s.workspaces.find(id);
  if (it == s.workspaces.end()) return Err(NotFound("workspace not found"));
  return &it->second;
}

// Order of precedence for each id: the explicit param, then caller.*, then KOLU_*, then KVT_* from
// the environment. Only the workspace then falls back to the selected one, so surface_id can come
// back empty.
Reply Identify(State& s, std::string_view params) {
  std::string ws, surface, caller_ws, caller_surface;
  ParamBinder b(params);
  b.Str("workspace_id", ws).Str("surface_id", surface);
  b.Nested("caller", "workspace_id", caller_ws).Nested("caller", "surface_id", caller_surface);
  if (b.Failed()) return Err(*b.Error());
  std::string kolu_ws = EnvVar("KOLU_WORKSPACE_ID"), kvt_ws = EnvVar("KVT_WORKSPACE_ID");
  std::string workspace = FirstNonBlank({ws, caller_ws, kolu_ws, kvt_ws});
  std::string kolu_sf = EnvVar("KOLU_SURFACE_ID"), kvt_sf = EnvVar("KVT_SURFACE_ID");
  std::string surf = FirstNonBlank({surface, caller_surface, kolu_sf, kvt_sf});
  std::lock_guard lock(s.mu);
  if (workspace.empty()) workspace = s.selected;
  return json{
      {"name", wire::kProductName},   {"version", wire::kProductVersion}, {"protocol_version", wire::kProtocolVersion},
      {"platform", wire::Platform()}, {"workspace_id", workspace},        {"surface_id", surf},
      {"selected", s.selected}};
}

// The focus allowlist is built before locking; only selected and the paths read from State need
// s.mu.
Reply Manifest(State& s) {
  json focus = json::array();
  for (std::string_view f : wire::kFocusAllowlist) focus.push_back(std::string(f));
  std::lock_guard lock(s.mu);
  return json{{"protocol_version", wire::kProtocolVersion},
              {"jsonrpc", wire::kJSONRPCVersion},
              {"version", wire::kProductVersion},
              {"platform", wire::Platform()},
              {"socket_path", s.socket_path},
              {"workspace_directory", s.fs_root},
              {"methods", CatalogList()},
              {"focus_allowlist", focus},
              {"selected", s.selected}};
}

// Every string field is bound for every method in this group, so a wrong type under any of these
// keys fails the call even when the method does not use it; for example, "name": 5 fails
// workspace.list.
Reply WorkspaceMethod(State& s, std::string_view method, std::string_view params) {
  std::string id, name, path, direction, target, pane_id, surface_id;
  std::optional<double> value;
  ParamBinder b(params);
  b.Str("workspace_id", id).Str("name", name).Str("path", path).Str("direction", direction);
  b.Str("target", target).Str("pane_id", pane_id).Str("surface_id", surface_id);
  // "value" means a number only to set_progress; another method's call may
  // carry the key with a text.
  if (method == "workspace.set_progress") b.Num("value", value);
  if (b.Failed()) return Err(*b.Error());

  // A blank target defaults to "main".
  if (method == "window.focus") {
    if (Blank(target)) target = "main";
    std::lock_guard lock(s.mu);
    s.focused_window = target;
    return json{{"target", target}};
  }
  if (method == "workspace.list") {
    std::lock_guard lock(s.mu);
    json list = json::array();
    // create and close keep order and workspaces in step, so .at finds each listed id.
    for (const auto& wid : s.order) list.push_back(WorkspaceEntry(s.workspaces.at(wid)));
    return json{{"workspaces", list}, {"selected", s.selected}};
  }
  // The name is trimmed and required. A non-empty path must resolve inside the root, and that
  // check runs before s.mu is taken; an empty path is stored as "". The first workspace created
  // becomes the selected one.
  if (method == "workspace.create") {
    std::string trimmed = Trimmed(name);
    if (trimmed.empty()) return Err(InvalidParams("name is required"));
    std::string stored;
    if (std::string p = Trimmed(path); !p.empty()) {
      auto resolved = pathguard::ResolveContained(s.Root(), p);
      if (!resolved) return Err(resolved.error());
      stored = *resolved;
    }
    std::lock_guard lock(s.mu);
    // NextID is called under the lock, so concurrent creates get different ids.
    WorkspaceRec w{s.NextID("ws-"), trimmed, stored, std::nullopt, {}};
    s.order.push_back(w.id);
    if (s.selected.empty()) s.selected = w.id;
    // The entry is built before w is moved into the map.
    json entry = WorkspaceEntry(w);
    s.workspaces.emplace(w.id, std::move(w));
    return entry;
  }
  // Falls back to the selected workspace and stores the name as given, without trimming.
  if (method == "workspace.rename") {
    if (Blank(name)) return Err(InvalidParams("name is required"));
    std::lock_guard lock(s.mu);
    std::string wid = id.empty() ? s.selected : id;
    auto it = s.workspaces.find(wid);
    if (wid.empty() || it == s.workspaces.end()) return Err(NotFound("workspace not found"));
    it->second.name = name;
    return json{{"workspace_id", wid}, {"name", name}};
  }
  if (method == "workspace.current") {
    std::lock_guard lock(s.mu);
    // The focused workspace wins over the selected one. If neither names an existing workspace,
    // the reply has an empty id and the root as its path.
    std::string wid = s.focused_ws.empty() ? s.selected : s.focused_ws;
    if (auto it = s.workspaces.find(wid); !wid.empty() && it != s.workspaces.end())
      return json{{"workspace_id", wid}, {"name", it->second.name}, {"path", it->second.path}};
    return json{{"workspace_id", ""}, {"path", s.fs_root}};
  }
  if (method == "workspace.set_progress") {
    // Checked before locking and then falls through to the shared code below; NaN and infinities
    // are rejected, and the range is inclusive, so 1 passes and 1.2 fails.
    if (!value) return Err(InvalidParams("value is required"));
    if (!std::isfinite(*value) || *value < 0 || *value > 1) return Err(InvalidParams("value must be between 0 and 1"));
  }
  if (method == "pane.split") {
    // " Up " becomes "up" and an empty value becomes "right"; vertical and horizontal are accepted
    // too. The split itself happens at the end, after the workspace has been resolved.
    direction = base::ToLowerASCII(Trimmed(direction));
    if (direction.empty()) direction = "right";
    static constexpr std::string_view kDirs[] = {"left", "right", "up", "down", "vertical", "horizontal"};
    if (std::find(std::begin(kDirs), std::end(kDirs), direction) == std::end(kDirs))
      return Err(InvalidParams("direction must be left, right, up, or down"));
  }
  // Closing a pane removes it from its workspace's list, clears the focus if it pointed there, and
  // only then erases the record, since it still reads it->second.
  if (method == "pane.close" || method == "pane.focus") {
    std::lock_guard lock(s.mu);
    auto it = s.panes.find(pane_id);
    if (it == s.panes.end()) return Err(NotFound("pane not found"));
    if (method == "pane.focus") {
      s.focused_pane = pane_id;
      return json{{"pane_id", pane_id}, {"workspace_id", it->second.workspace_id}};
    }
    if (auto w = s.workspaces.find(it->second.workspace_id); w != s.workspaces.end()) {
      std::erase(w->second.panes, pane_id);
    }
    if (s.focused_pane == pane_id) s.focused_pane.clear();
    s.panes.erase(it);
    return json{{"pane_id", pane_id}, {"closed", true}};
  }
  if (method == "surface.focus") {
    // The surface is created if it is missing; try_emplace leaves an existing record, and its
    // screen, untouched.
    if (Blank(surface_id)) return Err(InvalidParams("surface_id is required"));
    std::lock_guard lock(s.mu);
    s.surfaces.try_emplace(surface_id, SurfaceRec{surface_id, {}, 0});
    s.focused_surface = surface_id;
    return json{{"surface_id", surface_id}};
  }

  // The methods below resolve the workspace under the lock.
  std::lock_guard lock(s.mu);
  // Only select, focus, close, set_progress, clear_progress and pane.split get this far, each
  // resolving its workspace under the one lock.
  auto ws = ResolveWorkspace(s, id);
  if (!ws) return Err(ws.error());
  WorkspaceRec& w = **ws;
  if (method == "workspace.select") {
    s.selected = w.id;
    return json{{"workspace_id", w.id}, {"selected", true}};
  }
  if (method == "workspace.focus") {
    s.selected = w.id;
    s.focused_ws = w.id;
    return json{{"workspace_id", w.id}};
  }
  if (method == "workspace.close") {
    // The id is copied first because w refers into the map and is left dangling by the erase; the
    // selection moves to the first remaining workspace in order, or to "" when none is left.
    std::string wid = w.id;
    s.workspaces.erase(wid);
    std::erase(s.order, wid);
    if (s.selected == wid) s.selected = s.order.empty() ? "" : s.order.front();
    if (s.focused_ws == wid) s.focused_ws.clear();
    return json{{"workspace_id", wid}, {"closed", true}};
  }
  if (method == "workspace.set_progress") {
    // value was validated above for this method, so it is set here.
    w.progress = *value;
    return json{{"workspace_id", w.id}, {"progress", *value}};
  }
  if (method == "workspace.clear_progress") {
    w.progress.reset();
    return json{{"workspace_id", w.id}, {"cleared", true}};
  }
  // pane.split
  PaneRec p{s.NextID("pane-"), w.id};
  w.panes.push_back(p.id);
  s.panes.emplace(p.id, p);
  return json{{"pane_id", p.id}, {"workspace_id", w.id}, {"direction", direction}};
}

// Returns the existing record or a new empty one; the reference is valid while s.mu is held.
SurfaceRec& FindOrCreate(State& s, const std::string& id) {
  return s.surfaces.try_emplace(id, SurfaceRec{id, {}, 0}).first->second;
}

// spawn, profiles and list are answered even when binding failed; every other method here fails on
// a wrongly typed field.
Reply TerminalMethod(State& s, std::string_view method, std::string_view params) {
  std::string id, text, key, profile, cwd;
  ParamBinder b(params);
  b.Str("surface_id", id).Str("text", text).Str("key", key).Str("profile", profile).Str("cwd", cwd);
  if (method == "terminal.spawn") {
    // A wrongly typed field only clears profile and cwd, so spawn still creates a new surface.
    if (b.Failed()) profile.clear(), cwd.clear();
    std::lock_guard lock(s.mu);
    std::string sid = s.NextID("term");
    SurfaceRec& sf = FindOrCreate(s, sid);
    if (!profile.empty()) sf.screen = profile;
    return json{{"surface_id", sid}, {"profile", profile}, {"cwd", cwd}};
  }
  if (method == "terminal.profiles") return json{{"profiles", {"PowerShell", "cmd", "Git Bash", "WSL"}}};
  if (method == "terminal.list") {
    std::lock_guard lock(s.mu);
    json list = json::array();
    for (const auto& [sid, sf] : s.surfaces) list.push_back({{"surface_id", sid}, {"restarts", sf.restarts}});
    return json{{"terminals", list}};
  }
  if (b.Failed()) return Err(*b.Error());
  // key is tested only for being empty, so a key that is a single space is accepted; it is
  // appended to the surface's screen.
  if (method == "surface.send_key") {
    if (Blank(id) || key.empty()) return Err(InvalidParams("surface_id and key are required"));
    std::lock_guard lock(s.mu);
    FindOrCreate(s, id).screen += key;
    return json{{"surface_id", id}, {"key", key}};
  }
  // The methods below all need a non-blank surface_id.
  if (Blank(id)) return Err(InvalidParams("surface_id is required"));
  // The text is appended and the screen is cut to its last kScreenLimit bytes: if it grows to
  // kScreenLimit + 10, the first 10 bytes go. The event is published after the lock is released,
  // and "sent" counts bytes.
  if (method == "terminal.send") {
    {
      std::lock_guard lock(s.mu);
      SurfaceRec& sf = FindOrCreate(s, id);
      sf.screen += text;
      if (sf.screen.size() > kScreenLimit) sf.screen.erase(0, sf.screen.size() - kScreenLimit);
    }
    s.Publish("terminal.activity", json{{"surface_id", id}});
    return json{{"surface_id", id}, {"sent", text.size()}};
  }
  // A missing surface is created before it is restarted, so its first restart reports 1.
  if (method == "terminal.restart") {
    std::lock_guard lock(s.mu);
    SurfaceRec& sf = FindOrCreate(s, id);
    sf.screen.clear();
    ++sf.restarts;
    return json{{"surface_id", id}, {"restarted", true}, {"restarts", sf.restarts}};
  }
  std::lock_guard lock(s.mu);
  // kill and read_screen create nothing, so an unknown surface is not found.
  auto it = s.surfaces.find(id);
  if (it == s.surfaces.end()) return Err(NotFound("surface not found"));
  if (method == "terminal.kill") {
    s.surfaces.erase(it);
    return json{{"surface_id", id}, {"killed", true}};
  }
  // terminal.read_screen: a screen whose JSON text would not fit a frame is
  // cut to its newest part and marked.
  const std::string& screen = it->second.screen;
  // The common case: the whole screen fits and is sent unmarked.
  if (EscapedSize(screen) <= kScreenReplyBudget) return json{{"surface_id", id}, {"screen", screen}};
  size_t keep = screen.size();
  // keep is scaled by budget/size with a 5% margin, because escapes are not spread evenly, and the
  // loop repeats until the tail fits. For example, 1,000,000 bytes escaping to 1,200,000 give keep
  // = 1,000,000 × 786,432 / 1,200,000 × 0.95 ≈ 622,592.
  for (;;) {
    size_t size = EscapedSize(std::string_view(screen).substr(screen.size() - keep));
    if (size <= kScreenReplyBudget) break;
    keep = static_cast<size_t>(static_cast<double>(keep) * kScreenReplyBudget / size * 0.95);
  }
  // Moving start past UTF-8 continuation bytes (10xxxxxx) makes the kept tail begin on a character
  // boundary; it only shortens the tail, so it stays within the budget.
  size_t start = screen.size() - keep;
  while (start < screen.size() && (static_cast<unsigned char>(screen[start]) & 0xC0) == 0x80) ++start;
  return json{{"surface_id", id}, {"screen", screen.substr(start)}, {"truncated", true}};
}

Reply NotifyChatMethod(State& s, std::string_view method, std::string_view params) {
  // The clear, list and status methods read no params, so anything passed with them is ignored.
  if (method == "notify.clear") {
    std::lock_guard lock(s.mu);
    s.notes.clear();
    return json{{"cleared", true}};
  }
  if (method == "notify.list") {
    std::lock_guard lock(s.mu);
    json list = json::array();
    for (const auto& n : s.notes) list.push_back({{"id", n.id}, {"title", n.title}, {"body", n.body}});
    return json{{"notifications", list}};
  }
  if (method == "chat.status") {
    std::lock_guard lock(s.mu);
    return json{{"phase", "idle"},
                {"messages", s.chats.size()},
                {"pending_confirmation", false},
                {"conversation_id", "chat-main"}};
  }
  if (method == "chat.conversations") {
    std::lock_guard lock(s.mu);
    json list = json::array();
    for (const auto& c : s.chats) list.push_back({{"id", c.id}, {"role", c.role}, {"text", c.text}});
    return json{{"conversations", list}};
  }
  std::string title, body, text, conv, source, title2, id;
  // cancel and approve only echo the id and change no state; a wrongly typed id is treated as
  // empty.
  if (method == "chat.cancel" || method == "chat.approve") {
    ParamBinder b(params);
    b.Str("id", id);
    if (b.Failed()) id.clear();
    std::lock_guard lock(s.mu);
    return json{{"ok", true},
                {"id", id},
                {"status", method == "chat.cancel" ? "cancelled" : "approved"},
                {"conversations", s.chats.size()}};
  }
  // Only the fields of the method itself are bound: a notification may carry
  // a chat field of another type ("text": 5) and still be valid.
  ParamBinder b(params);
  if (method == "notify.send")
    b.Str("title", title).Str("body", body);
  else
    b.Str("text", text).Str("conversation_id", conv).Str("source", source);
  if (b.Failed()) return Err(*b.Error());
  if (method == "notify.send") {
    if (Blank(title)) return Err(InvalidParams("title is required"));
    // The record is built and copied out under the lock, so the reply and the published event do
    // not read State after it is released.
    NoteRec n;
    {
      std::lock_guard lock(s.mu);
      n = NoteRec{s.NextID("ntf-"), title, body};
      s.notes.push_back(n);
      while (s.notes.size() > kMaxNotes) s.notes.pop_front();
    }
    json rec = {{"id", n.id}, {"title", n.title}, {"body", n.body}};
    s.Publish("notification.added", rec);
    return rec;
  }
  // chat.send, chat.inject_context
  bool context = method == "chat.inject_context";
  // Text is required; a blank conversation_id falls back to "chat-main", and a given one is
  // trimmed, so " c1 " becomes "c1".
  if (Blank(text)) return Err(InvalidParams("text is required"));
  std::string cid = FirstNonBlank({conv, "chat-main"});
  size_t count = 0;
  {
    std::lock_guard lock(s.mu);
    // Injected context is stored with the role "context", anything else as "user".
    s.chats.push_back(ChatRec{cid, context ? "context" : "user", text, source, context});
    while (s.chats.size() > kMaxChats) s.chats.pop_front();
    // The count is taken under the lock, so the event and the reply report the size at this push.
    count = s.chats.size();
  }
  s.Publish("agentchat.updated", json{{"messages", count}});
  return json{{"accepted", true}, {"conversation_id", cid}, {"messages", count}, {"context", context}};
}

// The list methods return an empty array when nothing is registered, while the status methods
// return null together with a count. mcp.status ends at the last line.
Reply NamedList(State& s, std::string_view method) {
  std::lock_guard lock(s.mu);
  auto list_or_null = [](const std::vector<std::string>& v) -> json {
    if (v.empty()) return nullptr;
    return v;
  };
  if (method == "extensions.list")
    return json{{"extensions", json(s.extensions.empty() ? json::array() : json(s.extensions))}};
  if (method == "skills.list") return json{{"skills", json(s.skills.empty() ? json::array() : json(s.skills))}};
  if (method == "mcp.list") return json{{"servers", json(s.mcp_servers.empty() ? json::array() : json(s.mcp_servers))}};
  if (method == "extensions.status")
    return json{{"extensions", list_or_null(s.extensions)}, {"count", s.extensions.size()}};
  return json{{"servers", list_or_null(s.mcp_servers)}, {"count", s.mcp_servers.size()}};
}

// Exact, case-sensitive comparison against each name.
bool In(std::string_view m, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (m == n) return true;
  return false;
}

}  // namespace

// The first match wins: fixed replies first, then the groups, and the fs and tool checks last; any
// other name gives method not found. Only the tool methods receive ctx.
Reply AppState::Dispatch(const wire::CallContext& ctx, std::string_view method, std::string_view params) {
  State& s = *s_;
  // ping, capabilities and the search and screenshot stubs read no state and take no lock.
  if (method == "system.ping") return json{{"pong", true}};
  if (method == "system.identify") return Identify(s, params);
  if (method == "sdk.manifest") return Manifest(s);
  if (method == "system.capabilities")
    return json{{"protocol", wire::kProtocolVersion},
                {"version", wire::kProductVersion},
                {"os", wire::Platform()},
                {"arch", wire::Arch()},
                {"methods", CatalogList()}};
  if (In(method, {"window.focus", "workspace.list", "workspace.create", "workspace.select", "workspace.focus",
                  "workspace.close", "workspace.rename", "workspace.current", "workspace.set_progress",
                  "workspace.clear_progress", "pane.split", "pane.close", "pane.focus", "surface.focus"}))
    return WorkspaceMethod(s, method, params);
  if (In(method, {"surface.send_key", "terminal.send", "terminal.read_screen", "terminal.list", "terminal.restart",
                  "terminal.spawn", "terminal.kill", "terminal.profiles"}))
    return TerminalMethod(s, method, params);
  if (In(method, {"notify.send", "notify.list", "notify.clear", "chat.send", "chat.inject_context", "chat.status",
                  "chat.cancel", "chat.approve", "chat.conversations"}))
    return NotifyChatMethod(s, method, params);
  if (In(method, {"extensions.list", "extensions.status", "skills.list", "mcp.list", "mcp.status"}))
    return NamedList(s, method);
  if (method == "fs.active_editor") {
    std::lock_guard lock(s.mu);
    return json{{"path", s.active_editor}};
  }
  if (method == "search.symbols") return json{{"symbols", json::array()}};
  if (method == "search.problems") return json{{"problems", json::array()}};
  if (method == "ui.screenshot") return json{{"ok", true}, {"mime", "image/png"}, {"bytes", 0}, {"data_base64", ""}};
  if (IsFSMethod(method)) return FSMethod(s, method, params);
  if (IsToolMethod(method)) return ToolMethod(s, ctx, method, params);
  return Err(wire::MethodNotFound());
}

}  // namespace kolu::sdk::model
