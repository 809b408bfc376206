#pragma once
// Operations on a workspace's layout: a binary tree of split nodes whose
// leaves hold panes of tabbed surfaces. They work in place on the tree they
// are given and never lock; the caller serialises access. A failed operation
// leaves the tree unchanged.
//
// Tree order is depth-first pre-order (a node, then its First subtree, then
// its Second subtree); the first match in that order wins. Tab IDs are unique
// in the whole tree, pane IDs within it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/model.h"
#include "workspace/errors.h"

namespace kolu::workspace {

using Tree = model::DeepPtr<model::SplitNode>;

// The deepest a layout may grow (the root counts as 1): a saved session
// restores no deeper, and deeper trees would not survive a save.
inline constexpr int kMaxSplitDepth = 24;

// ---- lookups ----

// The pane with that ID; nullptr for an empty ID or none.
model::Pane* FindPane(model::SplitNode* root, std::string_view pane_id);
const model::Pane* FindPane(const model::SplitNode* root, std::string_view pane_id);
// The stored tab itself (changing it changes the tree); nullptr when absent.
model::Surface* FindSurface(model::SplitNode* root, std::string_view surface_id);
// The panes in tree order.
std::vector<model::Pane*> AllPanes(model::SplitNode* root);
std::vector<const model::Pane*> AllPanes(const model::SplitNode* root);
// Copies of every tab, pane by pane in tree order, left to right.
std::vector<model::Surface> AllSurfaces(const model::SplitNode* root);

// ---- changes ----

// Splits the pane's leaf: the old pane becomes the first child, a new pane
// holding only the tab the second. Returns the new pane's ID. A pane already
// at kMaxSplitDepth is not split ("workspace: split too deep").
Result<std::string> SplitPane(Tree& root, std::string_view pane_id, std::string_view axis, model::Surface tab);
// Appends the tab to the pane and makes it active.
Status AddSurface(Tree& root, std::string_view pane_id, model::Surface tab);
Status SelectSurface(Tree& root, std::string_view pane_id, std::string_view surface_id);

struct CloseResult {
  std::string FocusPaneID;  // the pane to focus next
  bool Closed = false;
};
// Removes the tab; an emptied pane other than the root leaf leaves the tree
// and its parent split collapses into the sibling.
CloseResult CloseSurface(Tree& root, std::string_view pane_id, std::string_view surface_id);
// Moves the tab within its pane to the index (clamped).
Status ReorderSurface(Tree& root, std::string_view pane_id, std::string_view surface_id, int64_t index);
// Moves a tab out of a pane of two or more tabs into a new split-off pane.
// Returns the new pane's ID, or empty when the pane has fewer than two tabs.
Result<std::string> SplitWithSurface(Tree& root, std::string_view pane_id, std::string_view surface_id,
                                     std::string_view axis);
// Moves a tab to the index of a pane (the index counts positions before the
// removal); an emptied source pane leaves the tree.
Status MoveSurface(Tree& root, std::string_view surface_id, std::string_view target_pane_id, int64_t index);
// Sets a split node's ratio, clamped to 0.15..0.85 (NaN or infinite: 0.5).
bool SetSplitRatio(Tree& root, std::string_view split_id, float ratio);
// Sets the tab's pinned flag wherever it is in the tree.
Status SetSurfacePinned(Tree& root, std::string_view surface_id, bool pinned);
// Gives the tab a title of the user's (trimmed, not empty) and locks it, so
// titles the program sets no longer replace it.
Status RenameSurface(Tree& root, std::string_view surface_id, std::string_view title);
// Sets every split of the tree to an even share; false when none changed.
bool EvenSplits(Tree& root);
// The pane after this one in tree order, wrapping to the first; empty when
// the tree has fewer than two panes or the pane is not in it.
std::string NextPaneID(const model::SplitNode* root, std::string_view pane_id);

// ---- helpers shared with the session snapshot ----

model::SplitNode* FindNode(model::SplitNode* root, std::string_view node_id);
// The leaf node holding the pane.
model::SplitNode* FindNodeWithPane(model::SplitNode* root, std::string_view pane_id);

struct SurfaceLocation {
  model::Pane* pane = nullptr;
  int64_t index = -1;
};
SurfaceLocation FindSurfaceLocation(model::SplitNode* root, std::string_view surface_id);

struct ParentOfPane {
  model::SplitNode* parent = nullptr;
  bool is_first = false;
};
// The split whose direct child is the pane's leaf.
ParentOfPane FindParentOfPane(model::SplitNode* root, std::string_view pane_id);
// The first pane of the other child under the pane's parent; empty for the
// root leaf or an unknown pane.
std::string SiblingPaneID(model::SplitNode* root, std::string_view pane_id);

// Drops the leaf of the pane: a split left with one child is replaced by that
// child, a split left with none disappears (the tree may become empty).
void RemovePane(Tree& root, std::string_view pane_id);
// The same, for the leaf holding exactly this pane object.
void RemovePaneNode(Tree& root, const model::Pane* pane);

model::Pane* FirstPane(model::SplitNode* node);
// The node itself when it holds a pane or has no children, else the first
// leaf of First, else of Second.
model::SplitNode* FirstLeaf(model::SplitNode* node);
int64_t SurfaceIndex(const model::Pane& pane, std::string_view surface_id);
bool PaneHasSurface(const model::Pane& pane, std::string_view surface_id);
float ClampSplitRatio(float ratio);
// Empty Kind becomes "terminal", empty Title "Terminal".
void NormalizeSurface(model::Surface& tab);

// A leaf with a new "split-" ID holding the pane.
Tree MakeLeaf(model::Pane pane);

}  // namespace kolu::workspace
