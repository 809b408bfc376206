/*
 * Compares two flat lists of UI element snapshots and serializes elements and diffs to JSON.
 * SummarizeUIStateDiff indexes both lists by a key built from Ref, or from Role and Title when Ref
 * is empty. It then walks the current index for added and changed elements and the previous index
 * for removed ones, each in byte order of the key. Frames are compared only after non-finite
 * values are replaced by zero.
 */
#include "sdk/uidiff/uidiff.h"

#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

namespace kolu::sdk::uidiff {

namespace {

// NaN and both infinities map to 0, so a NaN coordinate compares equal to 0 and to another NaN.
double Finite(double v) { return std::isfinite(v) ? v : 0; }

std::string Key(const UIElementSnapshot& e) {
  if (!e.Ref.empty()) return "ref:" + e.Ref;
  std::string k = "rt:" + e.Role;
  // The NUL separator keeps Role "ab" with Title "c" apart from Role "a" with Title "bc". Because
  // 'e' is below 't', every "ref:" key sorts before every "rt:" key.
  k += '\0';
  k += e.Title;
  return k;
}

// std::map orders std::string keys by byte value, as the walk needs.
std::map<std::string, const UIElementSnapshot*> Index(const std::vector<UIElementSnapshot>& list) {
  std::map<std::string, const UIElementSnapshot*> out;
  // A later element with the same key overwrites the earlier one. The stored pointers aim into
  // list, which must outlive the returned map.
  for (const auto& e : list) out[Key(e)] = &e;
  return out;
}

bool FramesDiffer(const UIElementFrame& a, const UIElementFrame& b) {
  UIElementFrame x = SanitizeUIFrame(a.X, a.Y, a.Width, a.Height);
  UIElementFrame y = SanitizeUIFrame(b.X, b.Y, b.Width, b.Height);
  // Comparison is exact after sanitizing: X of 1 against 1.0000001 differs, while NaN against
  // infinity does not, since both become 0.
  return x.X != y.X || x.Y != y.Y || x.Width != y.Width || x.Height != y.Height;
}

}  // namespace

UIElementFrame SanitizeUIFrame(double x, double y, double width, double height) {
  return {Finite(x), Finite(y), Finite(width), Finite(height)};
}

UIStateDiff SummarizeUIStateDiff(const std::vector<UIElementSnapshot>& previous,
                                 const std::vector<UIElementSnapshot>& current) {
  auto prev = Index(previous);
  auto cur = Index(current);
  UIStateDiff d;
  // Items stops growing at kMaxDiffItems, but the three counters keep counting, so a count can
  // exceed Items.size(). Added and changed items fill slots before any removed item is considered.
  auto add_item = [&](UIStateDiffItem item) {
    if (d.Items.size() < kMaxDiffItems) d.Items.push_back(std::move(item));
  };
  for (const auto& [key, c] : cur) {
    auto it = prev.find(key);
    if (it == prev.end()) {
      ++d.Added;
      add_item({"added", c->Ref, c->Role, "", ""});
      continue;
    }
    const UIElementSnapshot* p = it->second;
    // With a ref, a Title or Role change is reported here. Without a ref, Role and Title are part
    // of the key, so such an element shows up as one removal plus one addition instead.
    if (FramesDiffer(p->Frame, c->Frame) || p->Title != c->Title || p->Value != c->Value || p->Role != c->Role) {
      ++d.Changed;
      // From and To always carry Value, even when only the frame or title changed; in that case
      // both may be equal or empty.
      add_item({"changed", c->Ref, c->Role, p->Value, c->Value});
    }
  }
  for (const auto& [key, p] : prev) {
    if (cur.count(key)) continue;
    ++d.Removed;
    add_item({"removed", p->Ref, p->Role, "", ""});
  }
  return d;
}

void to_json(nlohmann::json& j, const UIElementSnapshot& s) {
  // Frame values are written as stored, not passed through SanitizeUIFrame.
  nlohmann::json frame = {{"x", s.Frame.X}, {"y", s.Frame.Y}, {"width", s.Frame.Width}, {"height", s.Frame.Height}};
  j = {{"role", s.Role}, {"title", s.Title}, {"ref", s.Ref}, {"frame", frame}};
  if (!s.Value.empty()) j["value"] = s.Value;
}

void to_json(nlohmann::json& j, const UIStateDiff& d) {
  // Starting from an explicit array makes an empty diff serialize "items" as [] rather than null.
  nlohmann::json items = nlohmann::json::array();
  for (const auto& it : d.Items) {
    nlohmann::json i = {{"kind", it.Kind}};
    if (!it.Ref.empty()) i["ref"] = it.Ref;
    if (!it.Role.empty()) i["role"] = it.Role;
    if (!it.From.empty()) i["from"] = it.From;
    if (!it.To.empty()) i["to"] = it.To;
    items.push_back(std::move(i));
  }
  j = {{"added", d.Added}, {"removed", d.Removed}, {"changed", d.Changed}, {"items", items}};
}

}  // namespace kolu::sdk::uidiff
