// Prefix sums over row extents that change one at a time (a Fenwick tree): the top of a row
// and the row at an offset in O(log n), so a long list costs what its visible rows cost.
#pragma once

#include <cstddef>
#include <vector>

namespace kolu::ui::kit {

class RowOffsets {
 public:
  size_t size() const { return values_.size(); }
  void Clear() {
    values_.clear();
    tree_.clear();
  }
  // Builds from scratch in O(n).
  void Assign(std::vector<double> values) {
    values_ = std::move(values);
    tree_.assign(values_.size() + 1, 0);
    for (size_t i = 1; i <= values_.size(); ++i) {
      tree_[i] += values_[i - 1];
      size_t parent = i + (i & (~i + 1));
      if (parent <= values_.size()) tree_[parent] += tree_[i];
    }
  }
  void Append(double v) {
    values_.push_back(v);
    size_t i = values_.size();
    // The new node covers (i - lowbit(i), i]: its own value plus the earlier part of that span.
    tree_.push_back(v + Prefix(i - 1) - Prefix(i - (i & (~i + 1))));
  }
  double Get(size_t i) const { return values_[i]; }
  void Set(size_t i, double v) {
    double delta = v - values_[i];
    if (delta == 0) return;
    values_[i] = v;
    for (size_t k = i + 1; k < tree_.size(); k += k & (~k + 1)) tree_[k] += delta;
  }
  // Sum of the first n values (the top of row n).
  double Prefix(size_t n) const {
    double sum = 0;
    for (size_t k = n; k > 0; k -= k & (~k + 1)) sum += tree_[k];
    return sum;
  }
  // The row whose extent holds offset (the last row when offset is past the end; 0 below 0).
  size_t Find(double offset) const {
    if (values_.empty() || offset < 0) return 0;
    size_t pos = 0;
    size_t step = 1;
    while (step * 2 < tree_.size()) step *= 2;
    for (; step > 0; step /= 2) {
      if (pos + step < tree_.size() && tree_[pos + step] <= offset) {
        pos += step;
        offset -= tree_[pos];
      }
    }
    return pos < values_.size() ? pos : values_.size() - 1;
  }

 private:
  std::vector<double> values_;
  std::vector<double> tree_;  // 1-based
};

}  // namespace kolu::ui::kit
