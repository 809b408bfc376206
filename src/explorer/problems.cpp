/*
 * Holds the diagnostics shown in the Problems tab. Set drops invalid items, clamps positions and
 * counts errors and warnings outside the lock, then swaps the new list in under the writer lock;
 * SetFilter and SetQuery change the view state. Groups copies the list and view state under a
 * shared lock, filters by severity and query, merges items of one file into groups, and sorts the
 * groups by lowercased key and the items by severity rank, line and column. NormalizeSeverity
 * folds the spellings of a severity, and both counting and filtering go through it.
 */
#include "explorer/problems.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "base/text.h"
#include "explorer/tree.h"
#include "explorer/unicode.h"

namespace kolu::explorer {
namespace {

// Refuses blank paths, paths containing NUL, CR or LF, and paths that clean down to ".", such as
// "./".
bool ValidProblemPath(const std::string& path) {
  if (TrimUnicodeSpace(path).empty()) return false;
  // The explicit length 3 keeps the NUL in the set.
  if (path.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) return false;
  return CleanPath(path) != ".";
}

// A drive letter ("C:") or a start of "\\\\" or "//" marks a path from Windows.
bool IsWindowsProblemPath(std::string_view p) {
  if (p.size() < 2) return false;
  const char c = p[0];
  if (((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && p[1] == ':') return true;
  return p.starts_with("\\\\") || p.starts_with("//");
}

// Windows paths group ignoring case and separator style, so "C:\\Src\\a.go" and "c:/src/a.go"
// share one key. Other paths group by their cleaned form, with case kept.
std::string ProblemGroupKey(const std::string& raw, const std::string& cleaned) {
  if (!IsWindowsProblemPath(raw)) return cleaned;
  std::string key = cleaned;
  std::replace(key.begin(), key.end(), '\\', '/');
  return base::LowerUnicode(key);
}

// Unknown severities and hint share the last rank.
int SeverityRank(const std::string& normalized) {
  if (normalized == "error") return 0;
  if (normalized == "warning") return 1;
  if (normalized == "info") return 2;
  return 3;
}

// Any filter other than "errors" or "warnings" shows everything.
bool IncludeSeverity(const ProblemFilter& filter, const std::string& sev) {
  if (filter == "errors") return sev == "error";
  if (filter == "warnings") return sev == "error" || sev == "warning";
  return true;
}

}  // namespace

std::string NormalizeSeverity(std::string_view severity) {
  const std::string_view trimmed = TrimUnicodeSpace(severity);
  const std::string lower = base::LowerUnicode(trimmed);
  if (lower == "error" || lower == "fatal") return "error";
  if (lower == "warning" || lower == "warn") return "warning";
  if (lower == "info" || lower == "information" || lower == "note") return "info";
  if (lower == "hint") return "hint";
  // Unrecognized values come back trimmed with their case kept, e.g. " Critical " gives
  // "Critical".
  return std::string(trimmed);
}

void ProblemsStore::Set(const std::vector<DiagnosticItem>& items) {
  std::vector<DiagnosticItem> kept;
  // At most kMaxProblems items are kept, and items dropped as invalid do not use up the cap.
  kept.reserve(std::min(items.size(), kMaxProblems));
  for (const DiagnosticItem& item : items) {
    if (kept.size() >= kMaxProblems) break;
    if (!ValidProblemPath(item.Path)) continue;
    DiagnosticItem copy = item;
    if (copy.Line < 0) copy.Line = 0;
    if (copy.Column < 0) copy.Column = 1;
    kept.push_back(std::move(copy));
  }
  // Value-initialized to (0, 0).
  std::pair<int, int> counts;
  for (const DiagnosticItem& item : kept) {
    const std::string sev = NormalizeSeverity(item.Severity);
    if (sev == "error") ++counts.first;
    if (sev == "warning") ++counts.second;
  }
  // All work happens before the lock, so readers wait only for the swap.
  std::unique_lock lock(mu_);
  items_.swap(kept);
  counts_ = counts;
}

void ProblemsStore::SetFilter(const ProblemFilter& filter) {
  std::unique_lock lock(mu_);
  filter_ = filter;
}

void ProblemsStore::SetQuery(std::string_view query) {
  std::string trimmed(TrimUnicodeSpace(query));
  std::unique_lock lock(mu_);
  query_ = std::move(trimmed);
}

std::pair<int, int> ProblemsStore::Counts() const {
  std::shared_lock lock(mu_);
  return counts_;
}

std::vector<ProblemGroup> ProblemsStore::Groups() const {
  std::vector<DiagnosticItem> items;
  ProblemFilter filter;
  std::string query;
  {
    std::shared_lock lock(mu_);
    items = items_;
    filter = filter_;
    query = query_;
  }
  // Matching ignores case: both the query and the haystack are lowercased.
  query = base::LowerUnicode(query);
  struct Group {
    ProblemGroup group;
    std::string key;
  };
  std::map<std::string, Group> by_key;
  for (DiagnosticItem& item : items) {
    if (!IncludeSeverity(filter, NormalizeSeverity(item.Severity))) continue;
    if (!query.empty()) {
      // Only path, message and source are searched, not line or column. The newlines keep a query
      // without a newline from matching across two fields.
      const std::string hay = base::LowerUnicode(item.Path + "\n" + item.Message + "\n" + item.Source);
      if (hay.find(query) == std::string::npos) continue;
    }
    const std::string cleaned = CleanPath(item.Path);
    const std::string key = ProblemGroupKey(item.Path, cleaned);
    auto [it, fresh] = by_key.try_emplace(key);
    if (fresh) {
      it->second.key = key;
      it->second.group.Path = cleaned;
    } else if (cleaned < it->second.group.Path) {
      it->second.group.Path = cleaned;
    }
    it->second.group.Items.push_back(std::move(item));
  }
  std::vector<std::pair<std::string, ProblemGroup>> sorted;
  for (auto& [key, g] : by_key) sorted.emplace_back(base::LowerUnicode(key), std::move(g.group));
  // Keys are lowercased again for ordering, so "Src/a.go" sorts before "src/b.go". The stable sort
  // keeps map order among equal lowercased keys.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ProblemGroup> out;
  out.reserve(sorted.size());
  for (auto& [key, g] : sorted) {
    // Errors come first, then warnings, info and the rest; ties are ordered by line, then column.
    std::stable_sort(g.Items.begin(), g.Items.end(), [](const DiagnosticItem& a, const DiagnosticItem& b) {
      const int ra = SeverityRank(NormalizeSeverity(a.Severity));
      const int rb = SeverityRank(NormalizeSeverity(b.Severity));
      if (ra != rb) return ra < rb;
      if (a.Line != b.Line) return a.Line < b.Line;
      return a.Column < b.Column;
    });
    // Paths from a Windows peer separate with backslashes too.
    const size_t slash = IsWindowsProblemPath(g.Path) ? g.Path.find_last_of("/\\") : g.Path.rfind('/');
    const std::string base_name = slash == std::string::npos ? g.Path : g.Path.substr(slash + 1);
    // A bare root such as "C:\\" leaves an empty base name, so the whole path is shown.
    g.DisplayName = (base_name.empty() || base_name == "." || base_name == "\\") ? g.Path : base_name;
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace kolu::explorer
