#pragma once
// The language servers' diagnostics for the Problems tab: replaced whole on
// every Set, counted, and handed out filtered and grouped by file.

#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kolu::explorer {

using Severity = std::string;
using ProblemFilter = std::string;

inline constexpr size_t kMaxProblems = 10000;

struct DiagnosticItem {
  std::string Path;
  int Line = 0;
  int Column = 0;
  std::string Severity;
  std::string Message;
  std::string Source;
};

struct ProblemGroup {
  std::string Path;
  std::string DisplayName;
  std::vector<DiagnosticItem> Items;
};

class ProblemsStore {
 public:
  void Set(const std::vector<DiagnosticItem>& items);
  void SetFilter(const ProblemFilter& filter);
  void SetQuery(std::string_view query);
  // (errors, warnings), whatever the filter and query; counted at Set, since the status strip
  // asks on every projection.
  std::pair<int, int> Counts() const;
  std::vector<ProblemGroup> Groups() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<DiagnosticItem> items_;
  std::pair<int, int> counts_;
  ProblemFilter filter_;
  std::string query_;
};

std::string NormalizeSeverity(std::string_view severity);

}  // namespace kolu::explorer
