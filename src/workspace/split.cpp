/*
 * Keeps a workspace layout as a binary tree whose leaves hold panes of tabbed surfaces and whose
 * inner nodes split space along an axis by a ratio. Every lookup goes through a pre-order walk, so
 * "first" always means first in pre-order. Changes take the caller's owning root Tree and may
 * replace it, collapse splits or rebuild a lone leaf, so pointers found before a change can dangle
 * after it. Surface IDs are checked for duplicates across the whole tree, and a pane's active ID
 * is repaired whenever its tabs change.
 */
#include "workspace/split.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "base/text.h"
#include "workspace/id.h"

namespace kolu::workspace {
namespace {

using model::Pane;
using model::SplitNode;
using model::Surface;

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// An unknown axis, including an empty one, falls back to horizontal instead of failing.
std::string NormalizeAxis(std::string_view axis) {
  if (axis == model::kAxisHorizontal || axis == model::kAxisVertical) return std::string(axis);
  return std::string(model::kAxisHorizontal);
}

// Pre-order walk; stops when visit returns true.
bool Walk(SplitNode* node, const std::function<bool(SplitNode&)>& visit) {
  // The visitor sees a node before its children, and the First subtree is finished before Second,
  // which fixes the order for every search and list below.
  if (!node) return false;
  if (visit(*node)) return true;
  return Walk(node->First.get(), visit) || Walk(node->Second.get(), visit);
}

// After removing the tab at `removed` from a pane that still has tabs: the
// tab before it becomes active when it was the active one or the active ID
// names none of the remaining tabs.
void RepairActiveAfterRemoval(Pane& pane, size_t removed, bool removed_was_active) {
  if (pane.Surfaces.empty()) return;
  if (!removed_was_active && PaneHasSurface(pane, pane.ActiveSurfaceID)) return;
  // The index falls back to the neighbour before the removed tab. Example: removing index 2 from
  // four tabs leaves three, so index 1 becomes active. Removing index 0 picks the new index 0. The
  // min guards against an index past the shrunken end.
  size_t next = removed == 0 ? 0 : removed - 1;
  next = std::min(next, pane.Surfaces.size() - 1);
  pane.ActiveSurfaceID = pane.Surfaces[next].ID;
}

// Drops matching leaves; a split keeps itself with both children, becomes its
// remaining child with one, and disappears with none.
void RemoveLeaves(Tree& node, const std::function<bool(const Pane&)>& match) {
  if (!node) return;
  if (node->Pane) {
    if (match(*node->Pane)) node.reset();
    return;
  }
  RemoveLeaves(node->First, match);
  RemoveLeaves(node->Second, match);
  // Children are pruned first, so an emptied subtree is already gone before this node decides
  // whether it survives. A leaf node without a pane and without children also ends up removed
  // here.
  if (node->First && node->Second) return;
  if (!node->First && !node->Second) {
    node.reset();
    return;
  }
  // The lone child is moved out before the assignment, because assigning to node destroys the old
  // split node that owns it.
  Tree child = node->First ? std::move(node->First) : std::move(node->Second);
  node = std::move(child);
}

// Depth (the root counts as 1) of the node holding the pane, 0 when absent.
int DepthOfPane(const SplitNode* node, std::string_view pane_id, int depth) {
  if (!node) return 0;
  if (node->Pane && node->Pane->ID == pane_id) return depth;
  // A nonzero depth means the pane was found, so Second is searched only when First misses.
  if (int d = DepthOfPane(node->First.get(), pane_id, depth + 1)) return d;
  return DepthOfPane(node->Second.get(), pane_id, depth + 1);
}

}  // namespace

// ---- lookups ----

SplitNode* FindNode(SplitNode* root, std::string_view node_id) {
  if (node_id.empty()) return nullptr;
  SplitNode* found = nullptr;
  // Returns the first node in pre-order with this ID, whether it is a leaf or a split.
  Walk(root, [&](SplitNode& n) {
    if (n.ID != node_id) return false;
    found = &n;
    return true;
  });
  return found;
}

SplitNode* FindNodeWithPane(SplitNode* root, std::string_view pane_id) {
  if (pane_id.empty()) return nullptr;
  SplitNode* found = nullptr;
  Walk(root, [&](SplitNode& n) {
    if (!n.Pane || n.Pane->ID != pane_id) return false;
    found = &n;
    return true;
  });
  return found;
}

Pane* FindPane(SplitNode* root, std::string_view pane_id) {
  SplitNode* leaf = FindNodeWithPane(root, pane_id);
  // The pointer aims into the leaf's stored Pane, so it stays valid only while that leaf is not
  // restructured.
  return leaf ? &*leaf->Pane : nullptr;
}

const Pane* FindPane(const SplitNode* root, std::string_view pane_id) {
  // The cast only reuses the non-const search, which reads the tree without changing it.
  return FindPane(const_cast<SplitNode*>(root), pane_id);
}

SurfaceLocation FindSurfaceLocation(SplitNode* root, std::string_view surface_id) {
  SurfaceLocation loc;
  if (surface_id.empty()) return loc;
  Walk(root, [&](SplitNode& n) {
    if (!n.Pane) return false;
    // A surface ID is looked for in every pane, and the first match in pre-order wins.
    const int64_t i = SurfaceIndex(*n.Pane, surface_id);
    if (i < 0) return false;
    loc = {&*n.Pane, i};
    return true;
  });
  return loc;
}

Surface* FindSurface(SplitNode* root, std::string_view surface_id) {
  const SurfaceLocation loc = FindSurfaceLocation(root, surface_id);
  return loc.pane ? &loc.pane->Surfaces[static_cast<size_t>(loc.index)] : nullptr;
}

std::vector<Pane*> AllPanes(SplitNode* root) {
  std::vector<Pane*> panes;
  Walk(root, [&](SplitNode& n) {
    if (n.Pane) panes.push_back(&*n.Pane);
    return false;
  });
  return panes;
}

std::vector<const Pane*> AllPanes(const SplitNode* root) {
  std::vector<const Pane*> out;
  for (Pane* p : AllPanes(const_cast<SplitNode*>(root))) out.push_back(p);
  return out;
}

std::vector<Surface> AllSurfaces(const SplitNode* root) {
  std::vector<Surface> out;
  // Surfaces are copied in pane pre-order and, within each pane, in tab order.
  for (const Pane* p : AllPanes(root)) out.insert(out.end(), p->Surfaces.begin(), p->Surfaces.end());
  return out;
}

ParentOfPane FindParentOfPane(SplitNode* root, std::string_view pane_id) {
  ParentOfPane result;
  if (pane_id.empty()) return result;
  // Only a direct child that is a leaf counts, so a pane at the root has no parent and yields an
  // empty result.
  auto holds = [&](const Tree& child) { return child && child->Pane && child->Pane->ID == pane_id; };
  Walk(root, [&](SplitNode& n) {
    if (holds(n.First)) {
      result = {&n, true};
      return true;
    }
    if (holds(n.Second)) {
      result = {&n, false};
      return true;
    }
    return false;
  });
  return result;
}

std::string SiblingPaneID(SplitNode* root, std::string_view pane_id) {
  const ParentOfPane p = FindParentOfPane(root, pane_id);
  if (!p.parent) return {};
  // The sibling may be a whole subtree, so its first pane in pre-order stands in for it.
  Pane* sibling = FirstPane(p.is_first ? p.parent->Second.get() : p.parent->First.get());
  return sibling ? sibling->ID : std::string();
}

Pane* FirstPane(SplitNode* node) {
  if (!node) return nullptr;
  if (node->Pane) return &*node->Pane;
  if (Pane* p = FirstPane(node->First.get())) return p;
  return FirstPane(node->Second.get());
}

SplitNode* FirstLeaf(SplitNode* node) {
  if (!node) return nullptr;
  // A node with neither a pane nor children is treated as a leaf too, unlike FirstPane, which
  // skips it.
  if (node->Pane || (!node->First && !node->Second)) return node;
  if (SplitNode* leaf = FirstLeaf(node->First.get())) return leaf;
  return FirstLeaf(node->Second.get());
}

int64_t SurfaceIndex(const Pane& pane, std::string_view surface_id) {
  for (size_t i = 0; i < pane.Surfaces.size(); ++i) {
    if (pane.Surfaces[i].ID == surface_id) return static_cast<int64_t>(i);
  }
  return -1;
}

bool PaneHasSurface(const Pane& pane, std::string_view surface_id) { return SurfaceIndex(pane, surface_id) >= 0; }

float ClampSplitRatio(float ratio) {
  // NaN and infinity reset to an even split, and other values are held in 0.15..0.85. For example,
  // 0.1 becomes 0.15 and 0.9 becomes 0.85.
  if (!std::isfinite(ratio)) return 0.5f;
  if (ratio < 0.15f) return 0.15f;
  if (ratio > 0.85f) return 0.85f;
  return ratio;
}

void NormalizeSurface(Surface& tab) {
  if (tab.Kind.empty()) tab.Kind = model::kSurfaceTerminal;
  if (tab.Title.empty()) tab.Title = "Terminal";
}

void RemovePane(Tree& root, std::string_view pane_id) {
  RemoveLeaves(root, [&](const Pane& p) { return p.ID == pane_id; });
}

void RemovePaneNode(Tree& root, const Pane* pane) {
  RemoveLeaves(root, [&](const Pane& p) { return &p == pane; });
}

Tree MakeLeaf(Pane pane) {
  SplitNode leaf;
  leaf.ID = NewID("split");
  leaf.Pane = std::move(pane);
  return Tree(std::move(leaf));
}

// ---- changes ----

Result<std::string> SplitPane(Tree& root, std::string_view pane_id, std::string_view axis, Surface tab) {
  // All checks run before the tree is touched, so a failure leaves the layout unchanged.
  // SplitWithSurface relies on this to restore its pane.
  if (!root || Blank(pane_id)) return Fail(ErrPaneNotFound());
  SplitNode* leaf = FindNodeWithPane(root.get(), pane_id);
  if (!leaf) return Fail(ErrPaneNotFound());
  // The root counts as depth 1, so the limit applies to the leaf that would be pushed one level
  // down.
  if (DepthOfPane(root.get(), pane_id, 1) >= kMaxSplitDepth) return Fail(ErrSplitTooDeep());
  if (tab.ID.empty()) tab.ID = NewID("surface");
  if (FindSurface(root.get(), tab.ID)) return Fail(ErrDuplicateSurface());
  NormalizeSurface(tab);

  Pane fresh;
  fresh.ID = NewID("pane");
  fresh.ActiveSurfaceID = tab.ID;
  fresh.Surfaces.push_back(std::move(tab));
  const std::string new_pane_id = fresh.ID;

  SplitNode first;
  // The existing pane keeps its old leaf ID on the new First child, and the old node becomes a
  // split with a fresh ID.
  first.ID = Blank(leaf->ID) ? NewID("split") : leaf->ID;
  // The pane is moved out before the node is turned into a split, because the reset below would
  // otherwise destroy it.
  first.Pane = std::move(leaf->Pane);
  SplitNode second;
  second.ID = NewID("split");
  second.Pane = std::move(fresh);

  leaf->ID = NewID("split");
  leaf->Axis = NormalizeAxis(axis);
  leaf->Ratio = 0.5f;
  leaf->Pane.reset();
  leaf->First = Tree(std::move(first));
  leaf->Second = Tree(std::move(second));
  // Returns the new pane's ID. That pane sits in Second and shows the given tab as its active one.
  return new_pane_id;
}

Status AddSurface(Tree& root, std::string_view pane_id, Surface tab) {
  if (!root || Blank(pane_id)) return Fail(ErrPaneNotFound());
  Pane* pane = FindPane(root.get(), pane_id);
  if (!pane) return Fail(ErrPaneNotFound());
  if (Blank(tab.ID)) tab.ID = NewID("surface");
  if (FindSurface(root.get(), tab.ID)) return Fail(ErrDuplicateSurface());
  NormalizeSurface(tab);
  // A newly added tab is appended at the end and always becomes active.
  pane->ActiveSurfaceID = tab.ID;
  pane->Surfaces.push_back(std::move(tab));
  return {};
}

Status SelectSurface(Tree& root, std::string_view pane_id, std::string_view surface_id) {
  if (!root || Blank(pane_id)) return Fail(ErrPaneNotFound());
  if (Blank(surface_id)) return Fail(ErrSurfaceNotFound());
  Pane* pane = FindPane(root.get(), pane_id);
  if (!pane) return Fail(ErrPaneNotFound());
  if (!PaneHasSurface(*pane, surface_id)) return Fail(ErrSurfaceNotFound());
  pane->ActiveSurfaceID = std::string(surface_id);
  return {};
}

CloseResult CloseSurface(Tree& root, std::string_view pane_id, std::string_view surface_id) {
  // Every miss returns the default CloseResult instead of an error.
  if (!root || pane_id.empty() || surface_id.empty()) return {};
  SplitNode* leaf = FindNodeWithPane(root.get(), pane_id);
  if (!leaf) return {};
  Pane& pane = *leaf->Pane;
  const int64_t index = SurfaceIndex(pane, surface_id);
  if (index < 0) return {};
  const bool was_active = pane.ActiveSurfaceID == surface_id;
  pane.Surfaces.erase(pane.Surfaces.begin() + index);
  const std::string id(pane_id);

  // When tabs remain, the same pane stays focused.
  if (!pane.Surfaces.empty()) {
    RepairActiveAfterRemoval(pane, static_cast<size_t>(index), was_active);
    return {id, true};
  }
  // A root leaf is never removed; it simply stays as an empty pane.
  if (leaf == root.get()) {
    pane.ActiveSurfaceID.clear();
    return {id, true};
  }
  // The sibling and a copy of the pane are taken first, because RemovePane destroys this leaf and
  // pane then dangles.
  const std::string sibling = SiblingPaneID(root.get(), pane_id);
  Pane emptied = pane;
  const std::string root_id = root->ID;
  RemovePane(root, pane_id);
  if (!root) {
    // Nothing else held a pane: keep this one, empty, as the root leaf.
    emptied.ActiveSurfaceID.clear();
    SplitNode only;
    only.ID = root_id;
    only.Pane = std::move(emptied);
    root = Tree(std::move(only));
    return {id, true};
  }
  // Focus moves to the sibling subtree's first pane, or else to the tree's first pane.
  if (!sibling.empty()) return {sibling, true};
  Pane* first = FirstPane(root.get());
  return {first ? first->ID : std::string(), true};
}

Status ReorderSurface(Tree& root, std::string_view pane_id, std::string_view surface_id, int64_t index) {
  if (!root || Blank(pane_id)) return Fail(ErrPaneNotFound());
  if (Blank(surface_id)) return Fail(ErrSurfaceNotFound());
  Pane* pane = FindPane(root.get(), pane_id);
  if (!pane) return Fail(ErrPaneNotFound());
  const int64_t from = SurfaceIndex(*pane, surface_id);
  if (from < 0) return Fail(ErrSurfaceNotFound());
  const auto count = static_cast<int64_t>(pane->Surfaces.size());
  if (count < 2) return {};
  // The target is clamped to a real slot. Example: with three tabs, index 10 becomes 2 and -1
  // becomes 0.
  const int64_t to = std::clamp<int64_t>(index, 0, count - 1);
  if (to == from) return {};
  Surface moving = std::move(pane->Surfaces[static_cast<size_t>(from)]);
  pane->Surfaces.erase(pane->Surfaces.begin() + from);
  pane->Surfaces.insert(pane->Surfaces.begin() + to, std::move(moving));
  return {};
}

Result<std::string> SplitWithSurface(Tree& root, std::string_view pane_id, std::string_view surface_id,
                                     std::string_view axis) {
  if (!root) return Fail(ErrPaneNotFound());
  Pane* pane = FindPane(root.get(), pane_id);
  if (!pane) return Fail(ErrPaneNotFound());
  const int64_t index = SurfaceIndex(*pane, surface_id);
  if (index < 0) return Fail(ErrSurfaceNotFound());
  // A pane with a single tab is not split; the call succeeds with an empty ID.
  if (pane->Surfaces.size() < 2) return std::string();

  // The pane copy is taken before the tab is removed. On failure, SplitPane has not changed the
  // tree yet, so pane still points at live storage.
  const Pane before = *pane;  // to undo, should the split refuse
  const bool was_active = pane->ActiveSurfaceID == surface_id;
  Surface tab = std::move(pane->Surfaces[static_cast<size_t>(index)]);
  pane->Surfaces.erase(pane->Surfaces.begin() + index);
  // Because the tab is gone from the tree before SplitPane runs, its own ID does not trip the
  // duplicate check.
  RepairActiveAfterRemoval(*pane, static_cast<size_t>(index), was_active);
  auto split = SplitPane(root, pane_id, axis, std::move(tab));
  if (!split) *pane = before;
  return split;
}

Status MoveSurface(Tree& root, std::string_view surface_id, std::string_view target_pane_id, int64_t index) {
  if (!root) return Fail(ErrPaneNotFound());
  if (Blank(surface_id)) return Fail(ErrSurfaceNotFound());
  const SurfaceLocation from = FindSurfaceLocation(root.get(), surface_id);
  if (!from.pane) return Fail(ErrSurfaceNotFound());
  if (Blank(target_pane_id)) return Fail(ErrPaneNotFound());
  Pane* target = FindPane(root.get(), target_pane_id);
  if (!target) return Fail(ErrPaneNotFound());

  Pane* source = from.pane;
  const bool same_pane = source == target;
  // The tab is taken out before index is clamped, so n counts the target without it.
  Surface tab = std::move(source->Surfaces[static_cast<size_t>(from.index)]);
  source->Surfaces.erase(source->Surfaces.begin() + from.index);
  // Within one pane the index names a slot in the list before removal. Example: moving a to index
  // 2 in [a, b, c] yields index 1 and [b, a, c].
  if (same_pane && from.index < index) --index;
  const auto n = static_cast<int64_t>(target->Surfaces.size());
  index = std::clamp<int64_t>(index, 0, n);
  const std::string moved_id = tab.ID;
  target->Surfaces.insert(target->Surfaces.begin() + index, std::move(tab));

  if (same_pane) {
    // A same-pane move only repairs the active ID, and only when it names no tab.
    if (!PaneHasSurface(*target, target->ActiveSurfaceID)) target->ActiveSurfaceID = target->Surfaces.front().ID;
    return {};
  }
  // A tab moved into another pane becomes active there. The source falls back to its first tab
  // when its active one left.
  target->ActiveSurfaceID = moved_id;
  if (!source->Surfaces.empty()) {
    if (!PaneHasSurface(*source, source->ActiveSurfaceID)) source->ActiveSurfaceID = source->Surfaces.front().ID;
    return {};
  }
  // The root DeepPtr is the caller's reference; it stays valid when the root collapses.
  RemovePaneNode(root, source);
  return {};
}

bool SetSplitRatio(Tree& root, std::string_view split_id, float ratio) {
  if (!root || Blank(split_id)) return false;
  SplitNode* node = FindNode(root.get(), split_id);
  // Only a split with both children takes a ratio; leaves and unknown IDs return false.
  if (!node || !node->First || !node->Second) return false;
  node->Ratio = ClampSplitRatio(ratio);
  return true;
}

Status SetSurfacePinned(Tree& root, std::string_view surface_id, bool pinned) {
  Surface* tab = Blank(surface_id) ? nullptr : FindSurface(root.get(), surface_id);
  if (!tab) return Fail(ErrSurfaceNotFound());
  tab->Pinned = pinned;
  return {};
}

Status RenameSurface(Tree& root, std::string_view surface_id, std::string_view title) {
  std::string clean(base::TrimSpace(title));
  // The title is trimmed before the empty check, so a title of only spaces is rejected.
  if (clean.empty()) return Fail(ErrEmptyTitle());
  Surface* tab = Blank(surface_id) ? nullptr : FindSurface(root.get(), surface_id);
  if (!tab) return Fail(ErrSurfaceNotFound());
  tab->Title = std::move(clean);
  // TitleLocked records that a title was set by this call.
  tab->TitleLocked = true;
  return {};
}

bool EvenSplits(Tree& root) {
  bool changed = false;
  Walk(root.get(), [&](SplitNode& n) {
    // Only inner nodes with two children are reset, so the result is true only if at least one
    // ratio actually changed.
    if (n.First && n.Second && n.Ratio != 0.5f) {
      n.Ratio = 0.5f;
      changed = true;
    }
    return false;
  });
  return changed;
}

std::string NextPaneID(const model::SplitNode* root, std::string_view pane_id) {
  std::vector<const Pane*> panes = AllPanes(root);
  if (panes.size() < 2) return {};
  for (size_t i = 0; i < panes.size(); ++i) {
    // Panes cycle in pre-order and wrap from the last to the first. Fewer than two panes, or an
    // unknown ID, gives an empty string.
    if (panes[i]->ID == pane_id) return panes[(i + 1) % panes.size()]->ID;
  }
  return {};
}

}  // namespace kolu::workspace
