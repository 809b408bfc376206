#pragma once
// A flat description of the user interface and a summary of how it changed
// between two descriptions.

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kolu::sdk::uidiff {

struct UIElementFrame {
  double X = 0, Y = 0, Width = 0, Height = 0;
};

struct UIElementSnapshot {
  std::string Role, Title, Ref, Value;  // "value" omitted when empty
  UIElementFrame Frame;
};

struct UIStateDiffItem {
  std::string Kind;                 // "added", "removed" or "changed"
  std::string Ref, Role, From, To;  // each omitted when empty
};

struct UIStateDiff {
  int Added = 0, Removed = 0, Changed = 0;
  std::vector<UIStateDiffItem> Items;  // at most 10; [] when empty
};

inline constexpr size_t kMaxDiffItems = 10;

// Each value that is not finite becomes 0.
UIElementFrame SanitizeUIFrame(double x, double y, double width, double height);

// Compares two snapshots by element key ("ref:" + Ref, else "rt:" + Role +
// NUL + Title); the later of two elements with one key wins.
UIStateDiff SummarizeUIStateDiff(const std::vector<UIElementSnapshot>& previous,
                                 const std::vector<UIElementSnapshot>& current);

void to_json(nlohmann::json& j, const UIElementSnapshot& s);
void to_json(nlohmann::json& j, const UIStateDiff& d);

}  // namespace kolu::sdk::uidiff
