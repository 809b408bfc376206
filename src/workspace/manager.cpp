/*
 * Keeps the open workspaces in memory: their display order, each workspace's data keyed by ID, and
 * which one is selected, all inside State and guarded by one mutex. Each public method locks,
 * works on State and copies what it returns, then releases the lock before publishing a
 * workspaces-changed event that carries an operation name and a workspace ID; several methods skip
 * the event when nothing changed. The create, open and restore paths build workspaces with a
 * starter pane and match by path and host. The layout methods forward to the split-tree helpers,
 * then keep the focused and zoomed pane IDs consistent with the tree.
 */
#include "workspace/manager.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "base/timefmt.h"
#include "eventbus/eventbus.h"
#include "workspace/id.h"
#include "workspace/monitor.h"
#include "workspace/name.h"
#include "workspace/split.h"

namespace kolu::workspace {
namespace {

using model::Workspace;

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Only the exact lower-case spellings count after trimming, so "LOCALHOST" is treated as a remote
// host name.
bool IsLocalHostExactCase(std::string_view host) {
  const std::string_view h = base::TrimSpace(host);
  return h.empty() || h == "local" || h == "localhost";
}

// If either side is local, both must be: "" and "local" match, but "local" and "box" do not. Two
// remote names compare trimmed and case-insensitively, so "Box" matches " box ".
bool SameHost(std::string_view a, std::string_view b) {
  const bool local_a = IsLocalHostExactCase(a);
  const bool local_b = IsLocalHostExactCase(b);
  if (local_a || local_b) return local_a && local_b;
  return base::ToLowerASCII(base::TrimSpace(a)) == base::ToLowerASCII(base::TrimSpace(b));
}

// Trims before stripping controls and again after, since removing controls can expose new edge
// spaces.
std::string CleanTitleText(std::string_view title) { return Trimmed(StripNameControls(base::TrimSpace(title))); }

// One pane with one idle terminal tab in the root folder.
model::Pane StarterPane(const std::string& root_path) {
  // Both tab and pane get new IDs on every call, so two starter layouts never share IDs.
  model::Surface tab;
  tab.ID = NewID("surface");
  tab.Kind = model::kSurfaceTerminal;
  tab.Title = "Terminal";
  tab.WorkingDir = root_path;
  tab.ShellState = "idle";
  model::Pane pane;
  pane.ID = NewID("pane");
  pane.ActiveSurfaceID = tab.ID;
  pane.Surfaces.push_back(std::move(tab));
  return pane;
}

// Replaces any existing tree and moves focus to the single new pane.
void GiveStarterLayout(Workspace& ws) {
  model::Pane pane = StarterPane(ws.RootPath);
  ws.FocusedPaneID = pane.ID;
  ws.RootSplit = MakeLeaf(std::move(pane));
}

bool TreeHasPane(const Workspace& ws, std::string_view pane_id) {
  return FindPane(ws.RootSplit.get(), pane_id) != nullptr;
}

// Zoom is kept only while the zoomed pane is still somewhere in the tree.
void ClearVanishedZoom(Workspace& ws) {
  if (!ws.ZoomedPaneID.empty() && !TreeHasPane(ws, ws.ZoomedPaneID)) ws.ZoomedPaneID.clear();
}

void Stamp(Workspace& ws) { ws.LastSelectedAt = base::Now(); }

}  // namespace

// Falls back from the cleaned title to the root folder's last component, then to "Workspace".
// "/home/me/proj/" loses its trailing slash and gives "proj"; "/" trims to empty, becomes "." and
// is rejected, giving "Workspace".
std::string CleanTitle(std::string_view title, std::string_view root_path) {
  if (std::string t = CleanTitleText(title); !t.empty()) return t;
  if (!root_path.empty()) {
    std::string_view r = root_path;
    while (!r.empty() && r.back() == '/') r.remove_suffix(1);
    // A bare drive root such as "c:/" trims to "c:", which equals the lower-cased drive, so the
    // title is "C:" rather than an empty last component.
    if (IsWindowsStyle(root_path)) {
      const std::string drive = base::ToLowerASCII(root_path.substr(0, 2));
      if (r.empty() || base::ToLowerASCII(r) == drive) {
        std::string upper(root_path.substr(0, 2));
        upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
        return upper;
      }
    }
    const size_t slash = r.rfind('/');
    const std::string_view last = r.empty() ? "." : (slash == std::string_view::npos ? r : r.substr(slash + 1));
    if (std::string t = CleanTitleText(last); !t.empty() && t != "." && t != "/") return t;
  }
  return "Workspace";
}

// order is the display order, items holds the data by ID, and selected is the chosen ID or empty;
// mu guards all three, and every method below expects the caller to hold it.
struct Manager::State {
  mutable std::mutex mu;
  std::vector<std::string> order;
  std::unordered_map<std::string, Workspace> items;
  std::string selected;

  Workspace* Find(std::string_view id) {
    auto it = items.find(std::string(id));
    return it == items.end() ? nullptr : &it->second;
  }
  const Workspace* Find(std::string_view id) const { return const_cast<State*>(this)->Find(id); }

  // Linear scan; -1 means the ID is not in order.
  int64_t IndexOf(std::string_view id) const {
    for (size_t i = 0; i < order.size(); ++i) {
      if (order[i] == id) return static_cast<int64_t>(i);
    }
    return -1;
  }

  // Makes order and items hold the same IDs, each once.
  void Reconcile() {
    // Keeps order's sequence but drops duplicates and IDs missing from items, then appends IDs
    // found only in items, in the unordered map's iteration order. Example: order [a, b, a, x]
    // with items {a, b, c} becomes [a, b, c].
    std::vector<std::string> fixed;
    std::unordered_set<std::string> seen;
    for (auto& id : order) {
      if (items.count(id) && seen.insert(id).second) fixed.push_back(id);
    }
    for (const auto& [id, ws] : items) {
      if (seen.insert(id).second) fixed.push_back(id);
    }
    order = std::move(fixed);
  }

  // Every selection refreshes LastSelectedAt, which is how selection time is tracked.
  void SelectLocked(Workspace& ws) {
    selected = ws.ID;
    Stamp(ws);
  }

  // Pushes the ID without checking for duplicates and overwrites any entry with that ID, so
  // callers must pass an ID not yet stored, as CreateLocked and RestoreWorkspace ensure.
  Workspace& Store(Workspace ws) {
    const std::string id = ws.ID;
    order.push_back(id);
    Workspace& stored = items[id] = std::move(ws);
    SelectLocked(stored);
    return stored;
  }

  Workspace& CreateLocked(const CreateOptions& o) {
    Workspace ws;
    // A blank host ID defaults to "local"; the label default below matches only the exact "local"
    // or "localhost".
    ws.HostID = Trimmed(o.HostID);
    if (ws.HostID.empty()) ws.HostID = "local";
    // A remote workspace's root is a folder of its host, never resolved against this machine.
    if (Trimmed(o.Path).empty())
      ws.RootPath.clear();
    else
      ws.RootPath = IsLocalHost(ws.HostID) ? CanonicalPath(o.Path) : Trimmed(o.Path);
    ws.HostLabel = Trimmed(o.HostLabel);
    if (ws.HostLabel.empty() && (ws.HostID == "local" || ws.HostID == "localhost")) {
      ws.HostLabel = std::string(kLocalHostLabel);
    }
    // Must run after RootPath is set, because the starter terminal's working folder is taken from
    // it.
    GiveStarterLayout(ws);
    ws.ID = NewID("ws");
    ws.Title = CleanTitle(o.Title, ws.RootPath);
    ws.Glyph = o.Glyph;
    ws.CustomColorHex = o.ColorHex;
    ws.Pinned = o.Pinned;
    ws.MonitorSection = model::kSectionOther;
    const base::Time now = base::Now();
    ws.CreatedAt = now;
    Workspace& stored = Store(std::move(ws));
    // Overwrites the stamp Store made with its own clock reading, so CreatedAt and LastSelectedAt
    // are equal.
    stored.LastSelectedAt = now;  // created and first selected at one moment
    return stored;
  }

  // The pane rule of AddSurface and SplitPane.
  std::string TargetPane(Workspace& ws, std::string_view pane_id) {
    // An empty tree gets an empty root pane with the given ID or a new one, and that pane becomes
    // focused.
    if (!ws.RootSplit) {
      model::Pane pane;
      pane.ID = Trimmed(pane_id);
      if (pane.ID.empty()) pane.ID = NewID("pane");
      ws.FocusedPaneID = pane.ID;
      ws.RootSplit = MakeLeaf(std::move(pane));
      return ws.FocusedPaneID;
    }
    // No pane named: the focused pane if it is still in the tree, else the first pane, else an
    // empty ID.
    if (pane_id.empty()) {
      if (TreeHasPane(ws, ws.FocusedPaneID)) return ws.FocusedPaneID;
      const model::Pane* first = FirstPane(ws.RootSplit.get());
      return first ? first->ID : std::string();
    }
    // A named pane is returned unchecked; the split helper called next decides whether it exists.
    return std::string(pane_id);
  }
};

// A null bus is allowed; Publish then does nothing.
Manager::Manager(eventbus::Bus* bus) : bus_(bus), state_(std::make_unique<State>()) {}
Manager::~Manager() = default;

std::unique_ptr<Manager> NewManager(eventbus::Bus* bus) { return std::make_unique<Manager>(bus); }

// Each caller publishes only after its lock scope closes, so a subscriber that calls back into the
// manager does not meet a held std::mutex, which is not recursive.
void Manager::Publish(std::string_view op, std::string_view id) const {
  if (bus_) bus_->Publish(eventbus::kWorkspacesChanged, Change{std::string(op), std::string(id)});
}

Result<Workspace> Manager::Create(const CreateOptions& opts) {
  Workspace copy;
  {
    std::lock_guard lock(state_->mu);
    copy = state_->CreateLocked(opts);
  }
  Publish("create", copy.ID);
  return copy;
}

// Matches on the validated root path alone, taking the first hit in display order; a hit is
// selected, otherwise a new workspace is created on that path.
Result<Workspace> Manager::OpenFolder(std::string_view path) {
  const PathValidation v = workspace::ValidatePath(path);
  if (!v.OK) return Fail(ErrInvalidPath().WrapAs("workspace: invalid path: " + v.Reason));
  Workspace copy;
  std::string op;
  {
    std::lock_guard lock(state_->mu);
    Workspace* found = nullptr;
    for (const auto& id : state_->order) {
      Workspace* ws = state_->Find(id);
      if (ws && EqualPath(ws->RootPath, v.Path)) {
        found = ws;
        break;
      }
    }
    if (found) {
      state_->SelectLocked(*found);
      copy = *found;
      op = "select";
    } else {
      CreateOptions o;
      o.Path = v.Path;
      copy = state_->CreateLocked(o);
      op = "create";
    }
  }
  Publish(op, copy.ID);
  return copy;
}

// A workspace matches only when both the host, compared by SameHost, and the canonical folder
// agree; Existed tells the caller which branch ran.
Result<OpenResult> Manager::OpenOrFocusWorkspace(const CreateOptions& opts) {
  const std::string folder = CanonicalWorkspaceDirectory(opts.Path);
  if (folder.empty()) return Fail(ErrInvalidPath().WrapAs("workspace: invalid path: empty path"));
  OpenResult result;
  {
    std::lock_guard lock(state_->mu);
    Workspace* found = nullptr;
    for (const auto& id : state_->order) {
      Workspace* ws = state_->Find(id);
      if (ws && SameHost(ws->HostID, opts.HostID) && CanonicalWorkspaceDirectory(ws->RootPath) == folder) {
        found = ws;
        break;
      }
    }
    if (found) {
      state_->SelectLocked(*found);
      result = {*found, true};
    } else {
      CreateOptions o = opts;
      o.Path = folder;
      result = {state_->CreateLocked(o), false};
    }
  }
  Publish(result.Existed ? "select" : "create", result.Workspace.ID);
  return result;
}

Result<Workspace> Manager::CreateAndOpenWorktreeWorkspace(std::stop_token stop, std::string_view worktree_path,
                                                          std::string_view fallback_title, const WorktreeAdd& add,
                                                          CreateOptions opts) {
  // The worktree is added first, receiving the stop token; only if that succeeds is a workspace
  // opened or focused on its path.
  if (!add) return Fail("workspace: worktree add function required");
  if (auto st = add(std::move(stop)); !st) return Fail(st.error());
  opts.Path = std::string(worktree_path);
  // An explicit title wins; the fallback is used trimmed.
  if (opts.Title.empty()) opts.Title = Trimmed(fallback_title);
  auto opened = OpenOrFocusWorkspace(opts);
  if (!opened) return Fail(opened.error());
  return std::move(opened->Workspace);
}

Status Manager::Select(std::string_view id) {
  {
    std::lock_guard lock(state_->mu);
    // Reconciles first so a stale order entry cannot survive; selecting the already selected
    // workspace returns without stamping or an event.
    state_->Reconcile();
    Workspace* ws = state_->Find(id);
    if (!ws) return Fail(ErrNotFound());
    if (state_->selected == id) return {};
    state_->SelectLocked(*ws);
  }
  Publish("select", id);
  return {};
}

std::optional<Workspace> Manager::Selected() const {
  std::lock_guard lock(state_->mu);
  if (state_->selected.empty()) return std::nullopt;
  const Workspace* ws = state_->Find(state_->selected);
  if (!ws) return std::nullopt;
  return *ws;
}

std::vector<Workspace> Manager::List() {
  std::lock_guard lock(state_->mu);
  state_->Reconcile();
  std::vector<Workspace> out;
  out.reserve(state_->order.size());
  // Reconcile has just made every ID in order present in items, so the lookup cannot yield null.
  for (const auto& id : state_->order) out.push_back(*state_->Find(id));
  return out;
}

std::optional<Workspace> Manager::Get(std::string_view id) const {
  std::lock_guard lock(state_->mu);
  const Workspace* ws = state_->Find(id);
  if (!ws) return std::nullopt;
  return *ws;
}

Status Manager::Close(std::string_view id_view) {
  const std::string id(id_view);
  {
    std::lock_guard lock(state_->mu);
    // Reconciles first so that IndexOf and the erase at that index refer to the same position.
    state_->Reconcile();
    const int64_t index = state_->IndexOf(id);
    if (index < 0) return Fail(ErrNotFound());
    state_->items.erase(id);
    state_->order.erase(state_->order.begin() + index);
    if (state_->selected == id) {
      state_->selected.clear();
      if (!state_->order.empty()) {
        // Selection moves to whatever now sits at the closed index, or to the last workspace when
        // the end was closed. With [a, b, c], closing a selected b picks c; closing a selected c
        // gives min(2, 1) = 1, which is b.
        const size_t next = std::min<size_t>(static_cast<size_t>(index), state_->order.size() - 1);
        state_->SelectLocked(*state_->Find(state_->order[next]));
      }
    }
  }
  Publish("close", id);
  return {};
}

Status Manager::Rename(std::string_view id, std::string_view title) {
  const std::string clean = Trimmed(title);
  if (clean.empty()) return Fail(ErrEmptyTitle());
  // BadName returns an empty string when the name is acceptable and a reason otherwise.
  if (std::string why = BadName(clean); !why.empty()) return Fail(ErrInvalidTitle(why));
  {
    std::lock_guard lock(state_->mu);
    Workspace* ws = state_->Find(id);
    if (!ws) return Fail(ErrNotFound());
    if (ws->Title == clean) return {};
    ws->Title = clean;
  }
  Publish("rename", id);
  return {};
}

Status Manager::SetPinned(std::string_view id, bool pinned) {
  {
    std::lock_guard lock(state_->mu);
    Workspace* ws = state_->Find(id);
    if (!ws) return Fail(ErrNotFound());
    // An unchanged value returns success without an event, here and in SetGlyph.
    if (ws->Pinned == pinned) return {};
    ws->Pinned = pinned;
  }
  Publish("pin", id);
  return {};
}

Status Manager::SetGlyph(std::string_view id, std::string_view glyph, std::string_view color_hex) {
  {
    std::lock_guard lock(state_->mu);
    Workspace* ws = state_->Find(id);
    if (!ws) return Fail(ErrNotFound());
    if (ws->Glyph == glyph && ws->CustomColorHex == color_hex) return {};
    ws->Glyph = std::string(glyph);
    ws->CustomColorHex = std::string(color_hex);
  }
  Publish("glyph", id);
  return {};
}

Status Manager::Reorder(const std::vector<std::string>& ids) {
  std::string selected;
  {
    std::lock_guard lock(state_->mu);
    state_->Reconcile();
    std::vector<std::string> order;
    std::unordered_set<std::string> placed;
    // Listed IDs come first in the given order, and unknown or repeated ones are dropped; the rest
    // follow in their old order. With order [a, b, c], ids [c, z, c] gives [c, a, b]. The event
    // carries the selected ID, which may be empty, and is published even when nothing moved.
    for (const auto& id : ids) {
      if (state_->items.count(id) && placed.insert(id).second) order.push_back(id);
    }
    for (const auto& id : state_->order) {
      if (placed.insert(id).second) order.push_back(id);
    }
    state_->order = std::move(order);
    selected = state_->selected;
  }
  Publish("reorder", selected);
  return {};
}

std::optional<Workspace> Manager::Cycle(int step) {
  Workspace copy;
  {
    std::lock_guard lock(state_->mu);
    state_->Reconcile();
    const auto count = static_cast<int64_t>(state_->order.size());
    if (count == 0) return std::nullopt;
    const int64_t at = state_->IndexOf(state_->selected);
    // The double modulo keeps negative steps in range: with 3 workspaces, at 0 and step -1, ((-1 %
    // 3) + 3) % 3 = 2. Without a selection, the first workspace is chosen.
    const int64_t next = at < 0 ? 0 : ((at + step) % count + count) % count;
    Workspace& ws = *state_->Find(state_->order[static_cast<size_t>(next)]);
    // A lone workspace that is already selected is returned without stamping or an event.
    if (count == 1 && state_->selected == ws.ID) return ws;
    state_->SelectLocked(ws);
    copy = ws;
  }
  Publish("select", copy.ID);
  return copy;
}

std::optional<Workspace> Manager::Next() { return Cycle(+1); }
std::optional<Workspace> Manager::Previous() { return Cycle(-1); }

PathValidation Manager::ValidatePath(std::string_view path) const { return workspace::ValidatePath(path); }

// Replaces all state; blank IDs get new ones, and for repeated IDs only the first workspace is
// kept. Layouts are taken as given. The selection is select_id if present, else the first
// workspace, else none, in which case the event's ID is empty.
void Manager::Restore(const std::vector<Workspace>& workspaces, std::string_view select_id) {
  std::string selected;
  {
    std::lock_guard lock(state_->mu);
    state_->items.clear();
    state_->order.clear();
    state_->selected.clear();
    for (const Workspace& given : workspaces) {
      Workspace ws = given;
      if (Trimmed(ws.ID).empty()) ws.ID = NewID("ws");
      if (state_->items.count(ws.ID)) continue;
      state_->order.push_back(ws.ID);
      state_->items.emplace(ws.ID, std::move(ws));
    }
    Workspace* chosen = state_->Find(select_id);
    if (!chosen && !state_->order.empty()) chosen = state_->Find(state_->order.front());
    if (chosen) {
      state_->SelectLocked(*chosen);
      selected = chosen->ID;
    }
  }
  Publish("restore", selected);
}

Result<Workspace> Manager::RestoreWorkspace(const Workspace& given) {
  Workspace copy;
  {
    std::lock_guard lock(state_->mu);
    Workspace ws = given;
    // Gets a new ID when blank or already taken, so Store never overwrites an existing workspace.
    if (Trimmed(ws.ID).empty() || state_->items.count(ws.ID)) ws.ID = NewID("ws");
    if (ws.RootSplit) {
      // A missing or stale focus falls back to the first pane; a workspace without a tree gets the
      // starter layout instead.
      if (ws.FocusedPaneID.empty() || !TreeHasPane(ws, ws.FocusedPaneID)) {
        const model::Pane* first = FirstPane(ws.RootSplit.get());
        ws.FocusedPaneID = first ? first->ID : std::string();
      }
    } else {
      GiveStarterLayout(ws);
    }
    ClearVanishedZoom(ws);
    copy = state_->Store(std::move(ws));
  }
  Publish("create", copy.ID);
  return copy;
}

// fn runs while mu is held, so it must not call back into this manager; the event is published
// whenever the workspace exists and fn is set, whether or not fn changed anything.
void Manager::UpdateMetadata(std::string_view id, const std::function<void(Workspace&)>& fn) {
  if (!fn) return;
  {
    std::lock_guard lock(state_->mu);
    Workspace* ws = state_->Find(id);
    if (!ws) return;
    fn(*ws);
  }
  Publish("metadata", id);
}

// ---- layout ----

Status Manager::SetZoomedPane(std::string_view id, std::string_view pane_id) {
  {
    std::lock_guard lock(state_->mu);
    Workspace* ws = state_->Find(id);
    if (!ws) return Fail(ErrNotFound());
    // An empty pane_id clears the zoom; any other ID must name a pane in this workspace's tree.
    if (!pane_id.empty() && !TreeHasPane(*ws, pane_id)) return Fail(ErrPaneNotFound());
    if (ws->ZoomedPaneID == pane_id) return {};
    ws->ZoomedPaneID = std::string(pane_id);
  }
  Publish("zoom", id);
  return {};
}

Status Manager::AddSurface(std::string_view id, std::string_view pane_id, model::Surface tab) {
  {
    std::lock_guard lock(state_->mu);
    Workspace* ws = state_->Find(id);
    if (!ws) return Fail(ErrNotFound());
    const std::string target = state_->TargetPane(*ws, pane_id);
    if (auto st = workspace::AddSurface(ws->RootSplit, target, std::move(tab)); !st) return st;
    // Focus moves to the target pane only after the surface was added.
    ws->FocusedPaneID = target;
  }
  Publish("surface", id);
  return {};
}

Result<std::string> Manager::SplitPane(std::string_view id, std::string_view pane_id, std::string_view axis,
                                       model::Surface tab) {
  std::string new_pane;
  {
    std::lock_guard lock(state_->mu);
    Workspace* ws = state_->Find(id);
    if (!ws) return Fail(ErrNotFound());
    const std::string target = state_->TargetPane(*ws, pane_id);
    auto split = workspace::SplitPane(ws->RootSplit, target, axis, std::move(tab));
    if (!split) return split;
    new_pane = *split;
    // The new pane takes focus, and its ID is returned to the caller.
    ws->FocusedPaneID = new_pane;
  }
  Publish("split", id);
  return new_pane;
}

Result<Manager::CloseSurfaceResult> Manager::CloseSurface(std::string_view id, std::string_view pane_id,
                                                          std::string_view surface_id) {
  CloseResult closed;
  {
    std::lock_guard lock(state_->mu);
    Workspace* ws = state_->Find(id);
    if (!ws) return Fail(ErrNotFound());
    closed = workspace::CloseSurface(ws->RootSplit, pane_id, surface_id);
    // Nothing closed counts as success: a default result is returned and no event is published.
    if (!closed.Closed) return CloseSurfaceResult{};
    ws->FocusedPaneID = closed.FocusPaneID;
    // The close may have removed the zoomed pane, so zoom is dropped if that pane is gone.
    ClearVanishedZoom(*ws);
  }
  Publish("surface", id);
  return CloseSurfaceResult{closed.FocusPaneID, true};
}

Status Manager::SelectSurface(std::string_view id, std::string_view pane_id, std::string_view surface_id) {
  {
    std::lock_guard lock(state_->mu);
    Workspace* ws = state_->Find(id);
    if (!ws) return Fail(ErrNotFound());
    if (auto st = workspace::SelectSurface(ws->RootSplit, pane_id, surface_id); !st) return st;
    // Focus follows the pane whose surface was selected.
    ws->FocusedPaneID = std::string(pane_id);
  }
  Publish("surface", id);
  return {};
}

Status Manager::MoveSurface(std::string_view id, std::string_view surface_id, std::string_view target_pane_id,
                            int64_t index) {
  {
    std::lock_guard lock(state_->mu);
    Workspace* ws = state_->Find(id);
    if (!ws) return Fail(ErrNotFound());
    if (auto st = workspace::MoveSurface(ws->RootSplit, surface_id, target_pane_id, index); !st) return st;
    ws->FocusedPaneID = std::string(target_pane_id);
    // Focus moves to the target pane, and zoom is cleared if the zoomed pane is no longer in the
    // tree after the move.
    ClearVanishedZoom(*ws);
  }
  Publish("surface", id);
  return {};
}

Status Manager::ReorderSurface(std::string_view id, std::string_view pane_id, std::string_view surface_id,
                               int64_t index) {
  {
    std::lock_guard lock(state_->mu);
    Workspace* ws = state_->Find(id);
    if (!ws) return Fail(ErrNotFound());
    // Reordering within a pane leaves focus and zoom untouched.
    if (auto st = workspace::ReorderSurface(ws->RootSplit, pane_id, surface_id, index); !st) return st;
  }
  Publish("surface", id);
  return {};
}

Result<std::string> Manager::SplitWithSurface(std::string_view id, std::string_view pane_id,
                                              std::string_view surface_id, std::string_view axis) {
  std::string new_pane;
  {
    std::lock_guard lock(state_->mu);
    Workspace* ws = state_->Find(id);
    if (!ws) return Fail(ErrNotFound());
    auto split = workspace::SplitWithSurface(ws->RootSplit, pane_id, surface_id, axis);
    // An empty pane ID means nothing was split; it is returned as-is without a focus change or
    // event.
    if (!split || split->empty()) return split;
    new_pane = *split;
    ws->FocusedPaneID = new_pane;
  }
  Publish("split", id);
  return new_pane;
}

// Reports plain success: false for an unknown workspace or when the helper rejects the change, and
// only true publishes.
bool Manager::SetSplitRatio(std::string_view id, std::string_view split_id, float ratio) {
  {
    std::lock_guard lock(state_->mu);
    Workspace* ws = state_->Find(id);
    if (!ws) return false;
    if (!workspace::SetSplitRatio(ws->RootSplit, split_id, ratio)) return false;
  }
  Publish("ratio", id);
  return true;
}

Status Manager::SetSurfacePinned(std::string_view id, std::string_view surface_id, bool pinned) {
  {
    std::lock_guard lock(state_->mu);
    Workspace* ws = state_->Find(id);
    if (!ws) return Fail(ErrNotFound());
    if (auto st = workspace::SetSurfacePinned(ws->RootSplit, surface_id, pinned); !st) return st;
  }
  Publish("surface", id);
  return {};
}

Status Manager::RenameSurface(std::string_view id, std::string_view surface_id, std::string_view title) {
  {
    std::lock_guard lock(state_->mu);
    Workspace* ws = state_->Find(id);
    if (!ws) return Fail(ErrNotFound());
    if (auto st = workspace::RenameSurface(ws->RootSplit, surface_id, title); !st) return st;
  }
  Publish("surface", id);
  return {};
}

Status Manager::EvenSplits(std::string_view id) {
  {
    std::lock_guard lock(state_->mu);
    Workspace* ws = state_->Find(id);
    if (!ws) return Fail(ErrNotFound());
    // When the helper reports no change, this returns success without an event.
    if (!workspace::EvenSplits(ws->RootSplit)) return {};
  }
  Publish("ratio", id);
  return {};
}

Result<std::string> Manager::MoveSurfaceToNextPane(std::string_view id, std::string_view surface_id) {
  std::string target;
  {
    std::lock_guard lock(state_->mu);
    Workspace* ws = state_->Find(id);
    if (!ws) return Fail(ErrNotFound());
    SurfaceLocation at = FindSurfaceLocation(ws->RootSplit.get(), surface_id);
    if (at.pane == nullptr) return Fail(ErrSurfaceNotFound());
    target = NextPaneID(ws->RootSplit.get(), at.pane->ID);
    // No next pane returns an empty ID as success, without a move or event.
    if (target.empty()) return target;
    const model::Pane* dest = FindPane(ws->RootSplit.get(), target);
    // Using the destination's surface count as the index appends the surface last: a pane with 2
    // surfaces receives it at index 2.
    const auto end = static_cast<int64_t>(dest->Surfaces.size());
    if (auto st = workspace::MoveSurface(ws->RootSplit, surface_id, target, end); !st) return Fail(st.error());
    ws->FocusedPaneID = target;
    ClearVanishedZoom(*ws);
  }
  Publish("surface", id);
  return target;
}

}  // namespace kolu::workspace
