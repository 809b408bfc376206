// The control API's handler table, its conventions (target workspace,
// active root, confinement, key names) and the handlers of the system,
// workspace, pane, surface and terminal methods.

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "app/control/control_area.h"
#include "app/control/on_ui.h"
#include "app/core/rpc_reply.h"
#include "app/paths.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "sdk/model/reply_fit.h"
#include "sdk/pathguard/pathguard.h"
#include "sdk/server/server.h"
#include "sdk/wire/catalog.h"
#include "terminal/manager.h"
#include "workspace/manager.h"
#include "workspace/name.h"
#include "workspace/split.h"

namespace kolu::app {

using nlohmann::json;
using sdk::wire::ParamBinder;
using sdk::wire::RpcError;
namespace wire = sdk::wire;
namespace pathguard = sdk::pathguard;

namespace {

// Each helper wraps RpcFail with one fixed error code: Invalid gives the invalid-params code,
// Missing gives not-found, and Failed gives internal-error. Handlers return these unexpected
// values directly as their Reply.
std::unexpected<RpcError> Invalid(std::string message) { return RpcFail(wire::kCodeInvalidParams, std::move(message)); }
std::unexpected<RpcError> Missing(std::string message) { return RpcFail(wire::kCodeNotFound, std::move(message)); }
std::unexpected<RpcError> Failed(std::string message) { return RpcFail(wire::kCodeInternalError, std::move(message)); }

// Copies every name in wire::kMethods into a JSON array of strings, in catalog order. Both
// sdk.manifest and system.capabilities use it, so the two replies list the same methods.
json MethodList() {
  json list = json::array();
  for (std::string_view m : wire::kMethods) list.push_back(std::string(m));
  return list;
}

// Pane IDs come in the order in which workspace::AllPanes walks the root split. PaneSplit compares
// the length of this list before and after a split, and workspace.list reports it as "panes".
std::vector<std::string> PaneIDs(const model::Workspace& ws) {
  std::vector<std::string> out;
  for (const model::Pane* p : workspace::AllPanes(ws.RootSplit.get())) out.push_back(p->ID);
  return out;
}

// Builds one row of the workspace.list reply. The title is sent as "name" and the root path as
// "path".
json WorkspaceRow(const model::Workspace& ws) {
  return json{{"id", ws.ID},          {"name", ws.Title},     {"path", ws.RootPath},
              {"host_id", ws.HostID}, {"panes", PaneIDs(ws)}, {"progress", ws.Progress}};
}

// Returns null both when no node holds the pane and when the node found has no Pane. The pointer
// refers into ws's split tree, so it stays usable only while ws is alive.
const model::Pane* FindPaneIn(const model::Workspace& ws, std::string_view pane_id) {
  model::SplitNode* node = workspace::FindNodeWithPane(ws.RootSplit.get(), pane_id);
  return node && node->Pane ? &*node->Pane : nullptr;
}

// The pane holding a surface, with a copy of the surface.
std::pair<const model::Pane*, model::Surface> FindSurfacePane(const model::Workspace& ws, std::string_view surface_id) {
  // Returns the first surface whose ID matches, scanning panes in AllPanes order. With no match
  // the result is a null pane and a default Surface, so callers test the pane pointer, never the
  // surface.
  for (const model::Pane* p : workspace::AllPanes(ws.RootSplit.get()))
    for (const auto& s : p->Surfaces)
      if (s.ID == surface_id) return {p, s};
  return {nullptr, {}};
}

}  // namespace

// Gives the wall-clock time as decimal nanoseconds since the epoch. PaneSplit and TerminalSpawn
// append it to "term-" to form a new surface ID.
std::string UnixNanosText() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::to_string(ns.count());
}

// Named keys are matched case-insensitively. For example, "Enter" or "RETURN" becomes "\r" and
// "Esc" becomes ESC. Any other key is returned exactly as given, with its original case, so "A" is
// sent as "A" and "ctrl-c" as those six bytes.
std::string KeyBytes(std::string_view key) {
  std::string k = base::ToLowerASCII(key);
  if (k == "esc" || k == "escape") return "\x1b";
  if (k == "tab") return "\t";
  if (k == "enter" || k == "return") return "\r";
  if (k == "backspace") return "\x7f";
  return std::string(key);
}

// ---------------------------------------------------------------------------
// Conventions

std::optional<model::Workspace> ControlHandlers::Selected() const { return core_.workspaces.Selected(); }

// Resolves the workspace a call acts on. A non-blank id, after trimming, must name an existing
// workspace, or the call gets not-found. A blank id falls back to the selected workspace. With
// nothing selected the call gets invalid-params, as if workspace_id had been left out.
std::expected<model::Workspace, RpcError> ControlHandlers::Target(std::string_view id_in) const {
  std::string id = base::TrimSpaceCopy(id_in);
  if (!id.empty()) {
    auto ws = core_.workspaces.Get(id);
    if (!ws) return Missing("workspace not found");
    return *ws;
  }
  auto sel = core_.workspaces.Selected();
  if (!sel) return Invalid("workspace_id is required");
  return *sel;
}

// Picks the directory to report as the working root. The fallback order is the selected
// workspace's non-blank root, then the roots store's active root, then its last root. The last
// root is returned even if it is blank.
std::string ControlHandlers::ActiveRoot() const {
  if (auto sel = Selected(); sel && !base::IsBlank(sel->RootPath)) return sel->RootPath;
  if (std::string active = core_.roots.Active(); !base::IsBlank(active)) return active;
  return core_.roots.Last();
}

// Confines path to root, first by pure path arithmetic and then by opening root as a Beneath
// handle. own_place picks the folder list handed to Beneath::Open: just data_dir, or
// OwnFolders(data_dir). The rel field is the path relative to root, with "." turned into "" so the
// root itself is addressed by the empty string.
std::expected<ControlHandlers::Contained, RpcError> ControlHandlers::ContainedIn(std::string_view root_in,
                                                                                 std::string_view path,
                                                                                 bool own_place) const {
  std::string root = pathguard::CleanPath(base::TrimSpace(root_in));
  // IsBlank is tested first so that front() is never reached on a blank root. A root that cleans
  // to "." or is not absolute cannot anchor confinement, so it is reported as unavailable rather
  // than as bad input.
  if (base::IsBlank(root_in) || root == "." || root.front() != '/') return Failed("workspace root unavailable");
  // Names are bytes: only NUL cannot be part of a path (a line feed can; it travels base64).
  if (path.find('\0') != std::string_view::npos) return Invalid("invalid path");
  std::string candidate;
  // A blank path or "." means the root itself, an absolute path is only cleaned, and a relative
  // path is joined onto root. For example, with root /srv/p, "src/../a" becomes /srv/p/a with rel
  // "a", while "../x" becomes /srv/x and fails the within check.
  if (base::IsBlank(path) || path == ".") {
    candidate = root;
  } else if (path.front() == '/') {
    candidate = pathguard::CleanPath(path);
  } else {
    candidate = pathguard::CleanPath(root + "/" + std::string(path));
  }
  std::string rel;
  if (!pathguard::PathWithin(root, candidate) || !pathguard::RelPath(root, candidate, rel))
    return std::unexpected(wire::OutsideRoot());
  // The link part of the confinement happens when the path is opened: the
  // kernel resolves it beneath the held-open root.
  auto beneath =
      pathguard::Beneath::Open(root, own_place ? std::vector<std::string>{core_.data_dir} : OwnFolders(core_.data_dir));
  // An escape found while opening the root is reported with the same outside-root error as the
  // lexical check. Any other open failure is reported as an unavailable root.
  if (!beneath) {
    if (beneath.error().kind == pathguard::FsError::Kind::kEscape) return std::unexpected(wire::OutsideRoot());
    return Failed("workspace root unavailable");
  }
  return Contained{std::make_shared<const pathguard::Beneath>(std::move(*beneath)), candidate, rel == "." ? "" : rel};
}

// No root argument is taken. The root always comes from the selected workspace's RootPath, with
// own_place left at its default.
std::expected<ControlHandlers::Contained, RpcError> ControlHandlers::Confine(std::string_view path) const {
  // Only a selected workspace gives a root: the remembered roots of earlier
  // workspaces are not acted in.
  auto sel = Selected();
  if (!sel) return Failed("workspace root unavailable");
  return ContainedIn(sel->RootPath, path);
}

// ---------------------------------------------------------------------------
// System

Reply ControlHandlers::Identify(std::string_view params) const {
  // Workspace and surface IDs are resolved in this order: the top-level param first, then the
  // nested caller object, then, for the workspace only, the selected workspace. The surface falls
  // back to "" rather than to anything selected.
  std::string ws, surface, caller_ws, caller_surface;
  ParamBinder b(params);
  b.Str("workspace_id", ws).Str("surface_id", surface);
  b.Nested("caller", "workspace_id", caller_ws).Nested("caller", "surface_id", caller_surface);
  auto sel = Selected();
  std::string selected = sel ? sel->ID : "";
  std::string workspace = !base::IsBlank(ws) ? ws : !base::IsBlank(caller_ws) ? caller_ws : selected;
  std::string surf = !base::IsBlank(surface) ? surface : !base::IsBlank(caller_surface) ? caller_surface : "";
  return json{
      {"name", wire::kProductName},   {"version", wire::kProductVersion}, {"protocol_version", wire::kProtocolVersion},
      {"platform", wire::Platform()}, {"workspace_id", workspace},        {"surface_id", surf},
      {"selected", selected}};
}

// The socket path comes from deps_.control, and workspace_directory from ActiveRoot. The focus
// allowlist is copied into an array just as MethodList copies the methods.
Reply ControlHandlers::Manifest() const {
  json focus = json::array();
  for (std::string_view f : wire::kFocusAllowlist) focus.push_back(std::string(f));
  std::string socket = deps_.control.ServerSocketPath();
  auto sel = Selected();
  return json{{"protocol_version", wire::kProtocolVersion},
              {"jsonrpc", wire::kJSONRPCVersion},
              {"version", wire::kProductVersion},
              {"platform", wire::Platform()},
              {"socket_path", socket},
              {"workspace_directory", ActiveRoot()},
              {"methods", MethodList()},
              {"focus_allowlist", focus},
              {"selected", sel ? sel->ID : ""}};
}

namespace {

// Caps the number of entries shown per directory level. Hitting the cap stops that level without
// setting the truncated flag.
constexpr size_t kTreeFolderCap = 200;
// A fixed byte estimate added to each node's encoded name and path when it is charged against the
// reply budget.
constexpr size_t kNodeOverhead = 40;  // keys and punctuation of one node

// Folders below dir, depth levels deep; budget counts the reply's bytes.
json WalkTree(const pathguard::Beneath& root, int dir_fd, const std::string& rel_base, int depth, size_t& budget,
              bool& truncated) {
  // Lists every non-hidden entry, files as well as folders, each with a dir flag. budget is shared
  // by reference across the whole recursion, so deep levels spend from the same pool as the top. A
  // failed listing yields an empty array with no error.
  json nodes = json::array();
  auto entries = pathguard::Beneath::List(dir_fd);
  if (!entries) return nodes;
  size_t shown = 0;
  for (const auto& e : *entries) {
    // Dot entries are skipped before any cost is charged, and they do not count toward
    // kTreeFolderCap.
    if (e.name.starts_with(".")) continue;
    std::string rel = rel_base.empty() ? e.name : rel_base + "/" + e.name;
    size_t cost = sdk::model::EncodedSize(e.name) + sdk::model::EncodedSize(rel) + kNodeOverhead;
    // The walk stops at the first entry that does not fit the budget and marks the reply
    // truncated. Later, smaller siblings are not tried.
    if (cost > budget) {
      truncated = true;
      break;
    }
    budget -= cost;
    json node = {{"name", NameValue(e.name)}, {"path", NameValue(rel)}, {"dir", e.dir}};
    // depth counts levels including this one. depth 1 lists only this directory, and depth 2 also
    // lists each child folder. If a child folder cannot be opened, its node is still shown, just
    // without children.
    if (e.dir && depth > 1) {
      if (auto child = root.OpenChildDir(dir_fd, e.name)) {
        json kids = WalkTree(root, child->get(), rel, depth - 1, budget, truncated);
        // The "children" key is added only when the subfolder produced nodes, so empty,
        // hidden-only or unreadable folders look alike.
        if (!kids.empty()) node["children"] = std::move(kids);
      }
    }
    nodes.push_back(std::move(node));
    if (++shown >= kTreeFolderCap) break;
  }
  return nodes;
}

}  // namespace

// limit is the handler's maximum depth, 2 for system.tree and 4 for fs.tree. A depth param narrows
// it only when it lies between 1 and limit-1. For example, fs.tree with depth 2 walks 2 levels,
// while depth 0, a negative depth or depth 9 all keep 4.
Reply ControlHandlers::Tree(std::string_view params, int limit) const {
  int64_t depth = 0;
  ParamBinder b(params);
  b.Int("depth", depth);
  std::string path = PathParam(params, "path").value_or("");
  if (depth > 0 && depth < limit) limit = static_cast<int>(depth);
  auto sel = Selected();
  // With no selected workspace and no path there is no root to walk, so the reply is an empty
  // listing rather than an error. With a path but no selection, Confine fails instead.
  if (!sel && base::IsBlank(path)) return json{{"path", NameValue(path)}, {"entries", json::array()}};
  auto c = Confine(path);
  if (!c) return std::unexpected(c.error());
  auto dir = c->root->OpenDir(c->rel);
  // OpenDir errors are mapped to replies: a missing path gives not-found, an escape gives
  // outside-root, and anything else is passed on as an internal error with its own text.
  if (!dir) {
    if (dir.error().kind == pathguard::FsError::Kind::kNotFound) return Missing("path not found");
    if (dir.error().kind == pathguard::FsError::Kind::kEscape) return std::unexpected(wire::OutsideRoot());
    return Failed(dir.error().text);
  }
  // Every tree reply starts with the full kReplyBudget. WalkTree reduces it as nodes are added.
  size_t budget = sdk::model::kReplyBudget;
  bool truncated = false;
  json out = {{"path", NameValue(path)}, {"entries", WalkTree(*c->root, dir->get(), c->rel, limit, budget, truncated)}};
  if (truncated) out["truncated"] = true;
  return out;
}

// ---------------------------------------------------------------------------
// Workspaces

Reply ControlHandlers::WorkspaceList() const {
  // Rows follow the order of workspaces.List(). "selected" is "" when no workspace is selected.
  json rows = json::array();
  for (const auto& ws : core_.workspaces.List()) rows.push_back(WorkspaceRow(ws));
  auto sel = Selected();
  return json{{"workspaces", rows}, {"selected", sel ? sel->ID : ""}};
}

namespace {

// Flags C0 control bytes and DEL. The char is cast to unsigned so that UTF-8 bytes of 0x80 and
// above are not mistaken for controls.
bool HasControlChar(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

// Either a name or a path must be given. The name is validated in trimmed form, where an empty
// result from BadName means it is acceptable. The path is checked for control bytes before
// trimming, so a trailing line feed is rejected rather than stripped. New workspaces always get
// HostID "local".
Reply ControlHandlers::WorkspaceCreate(std::string_view params) const {
  std::string name, path;
  ParamBinder b(params);
  b.Str("name", name).Str("path", path);
  if (b.Failed()) return Invalid("invalid params");
  if (base::IsBlank(name) && base::IsBlank(path)) return Invalid("name or path is required");
  if (std::string why = workspace::BadName(base::TrimSpace(name)); !why.empty()) return Invalid(why);
  if (HasControlChar(path)) return Invalid("path must not contain control characters");
  workspace::CreateOptions o;
  o.Title = base::TrimSpaceCopy(name);
  o.Path = base::TrimSpaceCopy(path);
  o.HostID = "local";
  auto ws = core_.workspaces.Create(o);
  if (!ws) return Failed(ws.error().Message());
  return json{{"id", ws->ID}, {"name", ws->Title}, {"path", ws->RootPath}};
}

// workspace.select and workspace.focus share this handler. The focus form only leaves "selected"
// out of the reply. The id is passed to Select untrimmed.
Reply ControlHandlers::WorkspaceSelect(std::string_view params, bool focus) const {
  std::string id;
  ParamBinder b(params);
  b.Str("workspace_id", id);
  if (base::IsBlank(id)) return Invalid("workspace_id is required");
  if (!core_.workspaces.Select(id)) return Missing("workspace not found");
  if (focus) return json{{"workspace_id", id}};
  return json{{"workspace_id", id}, {"selected", true}};
}

// The workspace's terminals are closed first and that result is ignored. As a result, an unknown
// id still goes through CloseWorkspace before the call reports not-found.
Reply ControlHandlers::WorkspaceClose(std::string_view params) const {
  std::string id;
  ParamBinder b(params);
  b.Str("workspace_id", id);
  if (base::IsBlank(id)) return Invalid("workspace_id is required");
  (void)core_.terminals.CloseWorkspace(id);
  if (!core_.workspaces.Close(id)) return Missing("workspace not found");
  return json{{"workspace_id", id}, {"closed", true}};
}

// The name is validated before the target is resolved, so a bad name is rejected even for an
// unknown workspace. A blank workspace_id renames the selected workspace. The reply reads the
// stored title back and uses the trimmed name only if the workspace can no longer be fetched.
Reply ControlHandlers::WorkspaceRename(std::string_view params) const {
  std::string id, name;
  ParamBinder b(params);
  b.Str("workspace_id", id).Str("name", name);
  if (b.Failed()) return Invalid("invalid params");
  if (base::IsBlank(name)) return Invalid("name is required");
  if (std::string why = workspace::BadName(base::TrimSpace(name)); !why.empty()) return Invalid(why);
  auto ws = Target(id);
  if (!ws) return std::unexpected(ws.error());
  if (auto st = core_.workspaces.Rename(ws->ID, name); !st) return Failed(st.error().Message());
  auto after = core_.workspaces.Get(ws->ID);
  return json{{"workspace_id", ws->ID}, {"name", after ? after->Title : base::TrimSpaceCopy(name)}};
}

// With no selection the reply keeps an empty workspace_id, gives the ActiveRoot fallback as path,
// and has no name key.
Reply ControlHandlers::WorkspaceCurrent() const {
  if (auto sel = Selected()) return json{{"workspace_id", sel->ID}, {"name", sel->Title}, {"path", sel->RootPath}};
  return json{{"workspace_id", ""}, {"path", ActiveRoot()}};
}

// workspace.set_progress and workspace.clear_progress share this handler. Clearing never reads
// "value" and stores 0.
Reply ControlHandlers::WorkspaceProgress(std::string_view params, bool clear) const {
  std::string id;
  std::optional<double> value;
  ParamBinder b(params);
  b.Str("workspace_id", id);
  if (!clear) {
    b.Num("value", value);
    if (b.Failed()) return Invalid("invalid params");
    if (!value) return Invalid("value is required");
    // The check is written as the negation of a range test so that NaN, which fails every
    // comparison, is also rejected. Both ends are inclusive: 0 and 1 are accepted.
    if (!(*value >= 0 && *value <= 1)) return Invalid("value must be between 0 and 1");
  }
  auto ws = Target(id);
  if (!ws) return std::unexpected(ws.error());
  double v = clear ? 0 : *value;
  core_.workspaces.UpdateMetadata(ws->ID, [v](model::Workspace& w) { w.Progress = v; });
  if (clear) return json{{"workspace_id", ws->ID}, {"cleared", true}};
  return json{{"workspace_id", ws->ID}, {"progress", v}};
}

// ---------------------------------------------------------------------------
// Panes and surfaces

Reply ControlHandlers::PaneSplit(std::string_view params) const {
  std::string id, pane_id, direction;
  ParamBinder b(params);
  b.Str("workspace_id", id).Str("pane_id", pane_id).Str("direction", direction);
  if (b.Failed()) return Invalid("invalid params");
  // Only the axis is derived from the direction. For example, "Left" and "right" both give the
  // horizontal axis, and "up" gives the vertical one. The reply echoes the lowercased word, with
  // "right" used when none is given.
  direction = base::ToLowerASCII(base::TrimSpace(direction));
  if (direction.empty()) direction = "right";
  std::string axis;
  if (direction == "up" || direction == "down" || direction == "vertical") {
    axis = model::kAxisVertical;
  } else if (direction == "left" || direction == "right" || direction == "horizontal") {
    axis = model::kAxisHorizontal;
  } else {
    return Invalid("direction must be left, right, up, or down");
  }
  auto ws = Target(id);
  if (!ws) return std::unexpected(ws.error());
  std::string pane = base::TrimSpaceCopy(pane_id);
  auto panes = PaneIDs(*ws);
  // The pane to split is the pane_id param, then the focused pane, then the first pane in AllPanes
  // order.
  if (pane.empty()) pane = ws->FocusedPaneID;
  if (pane.empty() && !panes.empty()) pane = panes.front();
  size_t before = panes.size();
  model::Surface tab;
  tab.ID = "term-" + UnixNanosText();
  tab.Kind = std::string(model::kSurfaceTerminal);
  tab.Title = "Terminal";
  tab.WorkingDir = ws->RootPath;
  // The stage starts the new tab's session when it first draws it.
  if (FindPaneIn(*ws, pane)) (void)core_.workspaces.SplitPane(ws->ID, pane, axis, std::move(tab));
  auto after = core_.workspaces.Get(ws->ID);
  // pane_id is the workspace's focused pane after the split, not the pane that was split.
  return json{{"pane_id", after ? after->FocusedPaneID : ""},
              {"workspace_id", ws->ID},
              {"direction", direction},
              {"panes", after ? PaneIDs(*after).size() : 0},
              {"before", before}};
}

Reply ControlHandlers::PaneClose(std::string_view params) const {
  std::string id, pane_id;
  ParamBinder b(params);
  b.Str("workspace_id", id).Str("pane_id", pane_id);
  if (base::IsBlank(pane_id)) return Invalid("pane_id is required");
  auto ws = Target(id);
  if (!ws) return std::unexpected(ws.error());
  if (!FindPaneIn(*ws, pane_id)) return Missing("pane not found");
  // The pane's surfaces are closed front first, at most 64 of them. The workspace is fetched again
  // on each pass because CloseSurface changes it. The loop ends when the pane is gone or empty, or
  // when a close reports Closed as false. Each surface's terminal session is closed before its
  // surface is removed.
  for (int i = 0; i < 64; ++i) {
    auto now = core_.workspaces.Get(ws->ID);
    if (!now) break;
    const model::Pane* p = FindPaneIn(*now, pane_id);
    if (!p || p->Surfaces.empty()) break;
    std::string surface = p->Surfaces.front().ID;
    (void)core_.terminals.Close(surface);
    auto closed = core_.workspaces.CloseSurface(ws->ID, pane_id, surface);
    if (!closed) return Failed(closed.error().Message());
    if (!closed->Closed) break;
  }
  return json{{"pane_id", pane_id}, {"closed", true}, {"workspace_id", ws->ID}};
}

Reply ControlHandlers::PaneFocus(std::string_view params) const {
  std::string id, pane_id;
  ParamBinder b(params);
  b.Str("workspace_id", id).Str("pane_id", pane_id);
  if (base::IsBlank(pane_id)) return Invalid("pane_id is required");
  auto ws = Target(id);
  if (!ws) return std::unexpected(ws.error());
  if (!FindPaneIn(*ws, pane_id)) return Missing("pane not found");
  // Only FocusedPaneID is changed, to the pane_id exactly as given. The pane's existence was
  // checked once, just above.
  core_.workspaces.UpdateMetadata(ws->ID, [&](model::Workspace& w) { w.FocusedPaneID = pane_id; });
  return json{{"pane_id", pane_id}, {"workspace_id", ws->ID}};
}

Reply ControlHandlers::SurfaceFocus(std::string_view params) const {
  std::string id, pane_id, surface_id;
  ParamBinder b(params);
  b.Str("workspace_id", id).Str("pane_id", pane_id).Str("surface_id", surface_id);
  if (base::IsBlank(surface_id)) return Invalid("surface_id is required");
  auto ws = Target(id);
  if (!ws) return std::unexpected(ws.error());
  std::string pane = base::TrimSpaceCopy(pane_id);
  // Without a pane_id, the pane is found by searching the workspace for the surface. If no pane
  // holds it, pane stays empty and the call reports not-found.
  if (pane.empty()) {
    auto [p, s] = FindSurfacePane(*ws, surface_id);
    if (p) pane = p->ID;
  }
  if (pane.empty() || !core_.workspaces.SelectSurface(ws->ID, pane, surface_id)) return Missing("surface not found");
  return json{{"surface_id", surface_id}, {"pane_id", pane}, {"workspace_id", ws->ID}};
}

Reply ControlHandlers::SurfaceSendKey(std::string_view params) const {
  std::string surface_id, key;
  ParamBinder b(params);
  b.Str("surface_id", surface_id).Str("key", key);
  if (b.Failed()) return Invalid("invalid params");
  // The key is checked with empty() rather than IsBlank, so a single space can be sent. A blank
  // surface_id is still refused.
  if (base::IsBlank(surface_id) || key.empty()) return Invalid("surface_id and key are required");
  auto session = core_.terminals.Get(surface_id);
  if (!session) return Missing("surface not found");
  if (auto st = session->WriteInput(KeyBytes(key)); !st) return Failed(st.error().Message());
  return json{{"surface_id", surface_id}, {"key", key}};
}

// ---------------------------------------------------------------------------
// Terminals

Reply ControlHandlers::TerminalList() const {
  json rows = json::array();
  std::vector<terminal::Activity> acts;
  // Each session is copied as a Snapshot and the list is sorted by surface ID, so repeated calls
  // list terminals in the same order. An empty CLITool is reported as "shell".
  for (const auto& s : core_.terminals.List()) acts.push_back(s->Snapshot());
  std::sort(acts.begin(), acts.end(), [](const auto& a, const auto& b) { return a.SurfaceID < b.SurfaceID; });
  for (const auto& a : acts)
    rows.push_back({{"surface_id", a.SurfaceID},
                    {"workspace_id", a.WorkspaceID},
                    {"title", a.Title},
                    {"cli_tool", a.CLITool.empty() ? "shell" : a.CLITool},
                    {"busy", a.ShellBusy},
                    {"exited", a.Exited}});
  return json{{"terminals", rows}};
}

Reply ControlHandlers::TerminalSend(std::string_view params) const {
  std::string surface_id, text;
  ParamBinder b(params);
  b.Str("surface_id", surface_id).Str("text", text);
  if (b.Failed() || base::IsBlank(surface_id)) return Invalid("surface_id is required");
  auto session = core_.terminals.Get(surface_id);
  if (!session) return Missing("surface not found");
  // Empty text is accepted and writes nothing. "sent" reports the byte count of the text, so it is
  // 0 in that case.
  if (!text.empty())
    if (auto st = session->WriteInput(text); !st) return Failed(st.error().Message());
  return json{{"surface_id", surface_id}, {"sent", text.size()}};
}

Reply ControlHandlers::TerminalReadScreen(std::string_view params) const {
  std::string surface_id;
  ParamBinder b(params);
  b.Str("surface_id", surface_id);
  if (b.Failed() || base::IsBlank(surface_id)) return Invalid("surface_id is required");
  auto session = core_.terminals.Get(surface_id);
  if (!session) return Missing("surface not found");
  std::string screen = session->ReadScreenText();
  bool cut = false;
  // The screen text is cut to fit kReplyBudget, and the reply carries truncated only when FitText
  // reports a cut.
  std::string_view fitted = sdk::model::FitText(screen, sdk::model::kReplyBudget, cut);
  json out = {{"surface_id", surface_id}, {"screen", std::string(fitted)}};
  if (cut) out["truncated"] = true;
  return out;
}

Reply ControlHandlers::TerminalRestart(std::string_view params) const {
  std::string surface_id;
  ParamBinder b(params);
  b.Str("surface_id", surface_id);
  if (b.Failed() || base::IsBlank(surface_id)) return Invalid("surface_id is required");
  // Every restart failure is reported with the not-found code, using the terminal manager's own
  // message.
  if (auto st = core_.terminals.Restart(surface_id); !st) return Missing(st.error().Message());
  return json{{"surface_id", surface_id}, {"restarted", true}};
}

Reply ControlHandlers::TerminalSpawn(const wire::CallContext& ctx, std::string_view params) {
  std::string id, pane_id, profile, cwd_param;
  ParamBinder b(params);
  b.Str("workspace_id", id).Str("pane_id", pane_id).Str("profile", profile).Str("cwd", cwd_param);
  auto ws = Target(id);
  if (!ws) return std::unexpected(ws.error());
  // A blank cwd means the workspace root. A given cwd is only trimmed here, not confined.
  std::string cwd = base::IsBlank(cwd_param) ? ws->RootPath : base::TrimSpaceCopy(cwd_param);
  terminal::SpawnRequest req;
  req.SurfaceID = "term-" + UnixNanosText();
  req.WorkspaceID = ws->ID;
  req.PaneID = base::TrimSpaceCopy(pane_id);
  req.ProfileID = profile;
  req.WorkingDir = cwd;
  req.SDKSocket = deps_.control.SocketPath();
  // The theme and terminal settings belong to the UI thread.
  auto look = OnUI(ctx, [this] {
    const config::Settings& s = core_.settings.Get();
    return std::tuple<bool, std::string, float, bool>{core_.settings.Dark(), s.TerminalTheme, s.TerminalFontSize,
                                                      !s.Notifications.TerminalBellNotify};
  });
  if (look) std::tie(req.ThemeDark, req.ThemeName, req.FontSize, req.DisableBellNotify) = *look;
  model::Surface tab;
  tab.ID = req.SurfaceID;
  tab.Kind = std::string(model::kSurfaceTerminal);
  tab.Title = profile.empty() ? "Terminal" : profile;
  tab.WorkingDir = cwd;
  // The session first, so the stage finds it instead of starting its own.
  (void)core_.terminals.Spawn(req);
  if (!core_.workspaces.AddSurface(ws->ID, req.PaneID, std::move(tab))) {
    (void)core_.terminals.Close(req.SurfaceID);
    return Failed("terminal spawn failed");
  }
  return json{{"surface_id", req.SurfaceID}, {"profile", profile}, {"cwd", cwd}, {"workspace_id", ws->ID}};
}

// Kills the terminal session and removes its tab independently, and either one counts as found. If
// Target fails, for example because nothing is selected and no workspace_id was given, the tab is
// left alone and only the session decides the outcome.
Reply ControlHandlers::TerminalKill(std::string_view params) const {
  std::string surface_id, id;
  ParamBinder b(params);
  b.Str("surface_id", surface_id).Str("workspace_id", id);
  if (b.Failed() || base::IsBlank(surface_id)) return Invalid("surface_id is required");
  bool found = false;
  if (core_.terminals.Get(surface_id)) {
    (void)core_.terminals.Close(surface_id);
    found = true;
  }
  if (auto ws = Target(id)) {
    auto [pane, surf] = FindSurfacePane(*ws, surface_id);
    if (pane) {
      (void)core_.workspaces.CloseSurface(ws->ID, pane->ID, surface_id);
      found = true;
    }
  }
  if (!found) return Missing("surface not found");
  return json{{"surface_id", surface_id}, {"killed", true}};
}

Reply ControlHandlers::TerminalProfiles() const {
  json rows = json::array();
  // Lists profiles in the order returned by terminals.Profiles(), including each one's default
  // flag.
  for (const auto& p : core_.terminals.Profiles())
    rows.push_back({{"id", p.ID}, {"name", p.Name}, {"kind", p.Kind}, {"default", p.IsDefault}});
  return json{{"profiles", rows}};
}

// ---------------------------------------------------------------------------
// Binding

void ControlHandlers::Bind(sdk::server::ServerOptions& o) {
  // Builds the method table and then moves it into the server options. set ignores the result of
  // Handlers::Set, so a name set twice or refused raises no error.
  sdk::server::Handlers h;
  using Ctx = const wire::CallContext&;
  auto set = [&h](std::string_view method, sdk::server::HandlerFunc f) { (void)h.Set(method, std::move(f)); };
  set("system.ping", [](Ctx, std::string_view) -> Reply { return json{{"pong", true}}; });
  set("system.identify", [this](Ctx, std::string_view p) { return Identify(p); });
  set("system.capabilities", [](Ctx, std::string_view) -> Reply {
    // The capabilities reply reports arch as a fixed "amd64" string rather than a value detected
    // at run time.
    return json{{"protocol", wire::kProtocolVersion},
                {"version", wire::kProductVersion},
                {"os", wire::Platform()},
                {"arch", "amd64"},
                {"methods", MethodList()}};
  });
  set("system.tree", [this](Ctx, std::string_view p) { return Tree(p, 2); });
  set("sdk.manifest", [this](Ctx, std::string_view) { return Manifest(); });
  set("window.focus", [](Ctx, std::string_view p) -> Reply {
    // Only echoes the target, with "main" when none is given. No window is touched here.
    std::string target;
    ParamBinder b(p);
    b.Str("target", target);
    return json{{"target", base::IsBlank(target) ? "main" : target}};
  });
  set("workspace.list", [this](Ctx, std::string_view) { return WorkspaceList(); });
  set("workspace.create", [this](Ctx, std::string_view p) { return WorkspaceCreate(p); });
  set("workspace.select", [this](Ctx, std::string_view p) { return WorkspaceSelect(p, false); });
  set("workspace.focus", [this](Ctx, std::string_view p) { return WorkspaceSelect(p, true); });
  set("workspace.close", [this](Ctx, std::string_view p) { return WorkspaceClose(p); });
  set("workspace.rename", [this](Ctx, std::string_view p) { return WorkspaceRename(p); });
  set("workspace.current", [this](Ctx, std::string_view) { return WorkspaceCurrent(); });
  set("workspace.set_progress", [this](Ctx, std::string_view p) { return WorkspaceProgress(p, false); });
  set("workspace.clear_progress", [this](Ctx, std::string_view p) { return WorkspaceProgress(p, true); });
  set("pane.split", [this](Ctx, std::string_view p) { return PaneSplit(p); });
  set("pane.close", [this](Ctx, std::string_view p) { return PaneClose(p); });
  set("pane.focus", [this](Ctx, std::string_view p) { return PaneFocus(p); });
  set("surface.focus", [this](Ctx, std::string_view p) { return SurfaceFocus(p); });
  set("surface.send_key", [this](Ctx, std::string_view p) { return SurfaceSendKey(p); });
  set("terminal.list", [this](Ctx, std::string_view) { return TerminalList(); });
  set("terminal.send", [this](Ctx, std::string_view p) { return TerminalSend(p); });
  set("terminal.read_screen", [this](Ctx, std::string_view p) { return TerminalReadScreen(p); });
  set("terminal.restart", [this](Ctx, std::string_view p) { return TerminalRestart(p); });
  set("terminal.spawn", [this](Ctx c, std::string_view p) { return TerminalSpawn(c, p); });
  set("terminal.kill", [this](Ctx, std::string_view p) { return TerminalKill(p); });
  set("terminal.profiles", [this](Ctx, std::string_view) { return TerminalProfiles(); });
  set("fs.read", [this](Ctx, std::string_view p) { return FSRead(p); });
  set("fs.open", [this](Ctx, std::string_view p) { return FSOpen(p); });
  set("fs.write", [this](Ctx, std::string_view p) { return FSWrite(p); });
  set("fs.list", [this](Ctx, std::string_view p) { return FSList(p); });
  set("fs.tree", [this](Ctx, std::string_view p) { return Tree(p, 4); });
  set("fs.active_editor", [this](Ctx, std::string_view) { return FSActiveEditor(); });
  // One callable is kept so that search.query and the extra search.content handler run the same
  // SearchQuery.
  auto search = [this](Ctx c, std::string_view p) { return SearchQuery(c, p); };
  set("search.query", search);
  set("search.files", [this](Ctx, std::string_view p) { return SearchFiles(p); });
  set("search.symbols", [this](Ctx, std::string_view p) { return SearchSymbols(p); });
  set("search.problems", [this](Ctx, std::string_view p) { return SearchProblems(p); });
  set("git.status", [this](Ctx c, std::string_view) { return GitStatus(c); });
  set("git.diff", [this](Ctx c, std::string_view p) { return GitDiff(c, p); });
  set("git.commit", [this](Ctx c, std::string_view p) { return GitCommit(c, p); });
  set("git.log", [this](Ctx c, std::string_view) { return GitLog(c); });
  set("git.branches", [this](Ctx c, std::string_view) { return GitBranches(c); });
  set("git.worktrees", [this](Ctx c, std::string_view) { return GitWorktrees(c); });
  set("ui.screenshot", [this](Ctx c, std::string_view p) { return UIScreenshot(c, p); });
  set("notify.send", [this](Ctx, std::string_view p) { return NotifySend(p); });
  set("notify.list", [this](Ctx, std::string_view) { return NotifyList(); });
  set("notify.clear", [this](Ctx c, std::string_view) { return NotifyClear(c); });
  // Extensions, skills and MCP servers do not exist in the workbench yet:
  // their name lists are empty.
  set("extensions.list", [](Ctx, std::string_view) -> Reply { return json{{"extensions", json::array()}}; });
  set("extensions.status", [](Ctx, std::string_view) -> Reply {
    return json{{"extensions", json::array()}, {"count", 0}};
  });
  set("skills.list", [](Ctx, std::string_view) -> Reply { return json{{"skills", json::array()}}; });
  set("mcp.list", [](Ctx, std::string_view) -> Reply { return json{{"mcp", json::array()}}; });
  set("mcp.status", [](Ctx, std::string_view) -> Reply { return json{{"servers", json::array()}, {"count", 0}}; });
  // Replaces any handler table already in o. ExtraHandlers is changed by a single key only.
  o.handlers = std::move(h);
  o.ExtraHandlers["search.content"] = search;
}

}  // namespace kolu::app
