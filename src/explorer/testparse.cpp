/*
 * Picks a workspace's test command and turns the mixed output of go test, cargo, pytest,
 * JavaScript runners and TAP into pass, fail and skip counts plus located failures.
 * ParseTestOutput walks the output line by line against a shared set of compiled patterns. Summary
 * lines update kept totals, and per-test result lines bump running counts while remembering the
 * last test name. Hint lines name the failure under way, and message lines remember error text.
 * Location lines become failures deduplicated by file, line and name. Totals come from summary
 * lines when any were seen, otherwise from the running counts, and the failed total is never below
 * the number of distinct failures.
 */
#include "explorer/testparse.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <charconv>
#include <optional>
#include <set>

#include "explorer/fsread.h"
#include "explorer/unicode.h"

namespace kolu::explorer {
namespace {

using re2::StringPiece;

// The loc_* patterns are tried by FindLocation in a fixed order, so a line is claimed by the first
// form that fits.
struct Patterns {
  RE2 go_case{R"(^--- (PASS|FAIL|SKIP):\s+(\S+))"};
  RE2 go_sub{R"(^\s+--- (PASS|FAIL|SKIP):\s+(\S+))"};
  RE2 cargo{R"(^test\s+(\S+)\s+\.\.\.\s+(ok|FAILED|ignored)\b)"};
  RE2 pytest{R"(^FAILED\s+\S+::(\S+)\s+-\s+(.*)$)"};
  RE2 hint_bullet{R"(^[●•]\s+(.+)$)"};
  RE2 hint_subtest{R"(^# Subtest:\s+(.+)$)"};
  RE2 hint_tap{R"(^not ok\s+\d+\s+-\s+(.+)$)"};
  RE2 hint_fail{R"(^FAIL\s+(\S+)$)"};
  RE2 loc_go{R"(^(\S+_test\.go):(\d+):\s*(.*)$)"};
  RE2 loc_py{R"(^(\S+\.py):(\d+):\s*(.*)$)"};
  RE2 loc_panic{R"(panicked at\s+(\S+):(\d+):(\d+))"};
  RE2 loc_arrow{R"(^[❯>]\s+(\S+):(\d+):(\d+))"};
  RE2 loc_location{R"(location:\s+'?([^'\s]+):(\d+):(\d+))"};
  RE2 loc_paren{R"(\(([^()\s]+):(\d+):(\d+)\))"};
  RE2 loc_spec{R"((\S+\.(?:test|spec)\.[cm]?[jt]sx?):(\d+):(\d+))"};
  RE2 loc_at{R"(\bat\s+(\S+):(\d+):(\d+))"};
  // Both count patterns are case-insensitive and allow either order, "3 passed" or "Passed: 3" /
  // "passed | 3".
  RE2 count_label{R"((?i)(\d+)\s+(passed|failed|skipped|ignored|errors|error))"};
  RE2 label_count{R"((?i)(passed|failed|skipped|ignored|errors|error)\s*[|:]\s*(\d+))"};
};

// A function-local static compiles the patterns once, on first use, with thread-safe
// initialisation.
const Patterns& P() {
  static const Patterns kPatterns;
  return kPatterns;
}

// The whole string must be a number: "12x", an empty string or an out-of-range value all give
// nullopt.
std::optional<int64_t> ToInt(std::string_view s) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string Lower(std::string_view s) { return base::LowerUnicode(s); }

// Tries the count-then-label form first and the label-then-count form only if that finds nothing.
// The first matching label in the line wins; for "1 failed, 3 passed" with label "passed", "1
// failed" is skipped and 3 is returned.
std::optional<int64_t> LabelledCount(std::string_view t, std::string_view label) {
  StringPiece input(t.data(), t.size());
  std::string num, word;
  while (RE2::FindAndConsume(&input, P().count_label, &num, &word)) {
    // starts_with lets the label "error" also accept "errors".
    if (Lower(word).starts_with(label)) {
      if (auto v = ToInt(num)) return v;
    }
  }
  // The input is rewound because the first loop consumed it.
  input = StringPiece(t.data(), t.size());
  while (RE2::FindAndConsume(&input, P().label_count, &word, &num)) {
    if (Lower(word).starts_with(label)) {
      if (auto v = ToInt(num)) return v;
    }
  }
  return std::nullopt;
}

struct Summary {
  std::optional<int64_t> passed, failed, skipped;
};

// Splits on spaces and tabs, dropping empty pieces, so runs of blanks count once.
std::vector<std::string_view> SplitSpace(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    const size_t b = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

// TAP totals come as "# pass N", with N as the third word. "# pass many" has no number and gives
// nullopt rather than a zero count.
std::optional<Summary> SummaryLine(std::string_view t) {
  if (t.starts_with("# pass ") || t.starts_with("# fail ") || t.starts_with("# skipped ")) {
    const auto words = SplitSpace(t);
    if (words.size() < 3) return std::nullopt;
    auto n = ToInt(words[2]);
    if (!n) return std::nullopt;
    Summary s;
    if (t.starts_with("# pass ")) s.passed = n;
    if (t.starts_with("# fail ")) s.failed = n;
    if (t.starts_with("# skipped ")) s.skipped = n;
    return s;
  }
  // Lines naming none of the outcome words are rejected before any regex runs.
  const std::string lower = Lower(t);
  if (lower.find("passed") == std::string::npos && lower.find("failed") == std::string::npos &&
      lower.find("skipped") == std::string::npos && lower.find("ignored") == std::string::npos) {
    return std::nullopt;
  }
  const auto passed = LabelledCount(t, "passed");
  const auto failed = LabelledCount(t, "failed");
  const auto skipped = LabelledCount(t, "skipped");
  const auto ignored = LabelledCount(t, "ignored");
  std::optional<int64_t> errors;
  // Errors count only on lines with "===", the banner form. "1 failed, 3 passed, 2 errors" gives
  // failed 1, but the same text inside "====" banners gives failed 3.
  if (lower.find("error") != std::string::npos && t.find("===") != std::string_view::npos) {
    errors = LabelledCount(t, "error");
  }
  if (!passed && !failed && !skipped && !ignored && !errors) return std::nullopt;
  Summary s;
  s.passed = passed;
  if (failed || errors) s.failed = failed.value_or(0) + errors.value_or(0);
  // An ignored count takes precedence over a skipped one: "2 skipped, 1 ignored" yields 1 skipped.
  if (ignored) {
    s.skipped = ignored;
  } else if (skipped) {
    s.skipped = skipped;
  }
  return s;
}

std::string_view LastElement(std::string_view file) {
  const size_t cut = file.find_last_of("/\\");
  return cut == std::string_view::npos ? file : file.substr(cut + 1);
}

// Go and Python location lines and pytest's FAILED summary are excluded, so they never overwrite
// the remembered message. Lines with "Error" or "Assertion", or starting "Expected" or the U+2718
// mark, are kept as the message.
bool IsMessageLine(std::string_view t) {
  if (t.starts_with("FAILED ") || t.find(".go:") != std::string_view::npos ||
      t.find(".py:") != std::string_view::npos) {
    return false;
  }
  return t.find("Error") != std::string_view::npos || t.find("Assertion") != std::string_view::npos ||
         t.starts_with("Expected") || t.starts_with("\u2718");
}

struct Location {
  std::string file, line, column, message;
};

// Go and Python forms carry their own message after the line number, used unless it is blank. The
// other forms take the message remembered from earlier lines.
std::optional<Location> FindLocation(std::string_view t, const std::string& current_message) {
  const Patterns& p = P();
  StringPiece in(t.data(), t.size());
  std::string f, l, c, m;
  if (RE2::PartialMatch(in, p.loc_go, &f, &l, &m)) {
    return Location{f, l, "", TrimUnicodeSpace(m).empty() ? current_message : m};
  }
  if (!t.starts_with("FAILED ") && RE2::PartialMatch(in, p.loc_py, &f, &l, &m)) {
    return Location{f, l, "", TrimUnicodeSpace(m).empty() ? current_message : m};
  }
  if (RE2::PartialMatch(in, p.loc_panic, &f, &l, &c)) return Location{f, l, c, current_message};
  if (RE2::PartialMatch(in, p.loc_arrow, &f, &l, &c)) return Location{f, l, c, current_message};
  if (RE2::PartialMatch(in, p.loc_location, &f, &l, &c)) return Location{f, l, c, current_message};
  // A dot is required in the file's last element, so "(node:internal/modules/run_main:1:2)" is not
  // taken as a file.
  if (RE2::PartialMatch(in, p.loc_paren, &f, &l, &c) && LastElement(f).find('.') != std::string_view::npos) {
    return Location{f, l, c, current_message};
  }
  // Lines with a parenthesis are left out of the spec form, since the parenthesised form has
  // already had its chance on them.
  if (t.find('(') == std::string_view::npos && RE2::PartialMatch(in, p.loc_spec, &f, &l, &c)) {
    return Location{f, l, c, current_message};
  }
  if (RE2::PartialMatch(in, p.loc_at, &f, &l, &c) && LastElement(f).find('.') != std::string_view::npos) {
    return Location{f, l, c, current_message};
  }
  return std::nullopt;
}

}  // namespace

// stat follows symlinks, and a folder with a marker's name does not count as the marker.
bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The first marker found wins, in the order go.mod, package.json, Cargo.toml, then the Python
// files; with none, go test is the fallback.
std::pair<std::string, std::vector<std::string>> DetectTestCommand(const std::string& root) {
  auto has = [&](const char* name) { return FileExists(JoinPath(root, name)); };
  if (has("go.mod")) return {"go", {"test", "./..."}};
  if (has("package.json")) return {"npm", {"test", "--silent"}};
  if (has("Cargo.toml")) return {"cargo", {"test"}};
  if (has("pytest.ini") || has("pyproject.toml") || has("setup.py")) return {"python", {"-m", "pytest"}};
  return {"go", {"test", "./..."}};
}

TestSuiteResult ParseTestOutput(std::string_view output) {
  const Patterns& p = P();
  TestSuiteResult result;
  int64_t passed = 0, failed = 0, skipped = 0;
  std::string last_name, last_failing, message;
  std::set<std::string> identities;
  int64_t distinct = 0;
  Summary kept;
  bool saw_summary = false;

  size_t start = 0;
  // The "<=" bound also visits text after the last newline; an empty final piece is dropped by the
  // emptiness check below.
  while (start <= output.size()) {
    size_t nl = output.find('\n', start);
    if (nl == std::string_view::npos) nl = output.size();
    std::string_view raw = output.substr(start, nl - start);
    start = nl + 1;
    // Stripping a trailing CR makes CRLF output parse like LF output.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string_view t = TrimUnicodeSpace(raw);
    if (t.empty()) continue;
    StringPiece tp(t.data(), t.size());
    // Go patterns run on the untrimmed line because subtest results are told apart by their
    // leading indentation.
    StringPiece rp(raw.data(), raw.size());

    // Summary fields merge one by one and later lines overwrite earlier ones: "1 failed, 2 passed"
    // followed by "Tests: 4 failed, 10 passed" keeps 10 and 4.
    if (auto s = SummaryLine(t)) {
      saw_summary = true;
      if (s->passed) kept.passed = s->passed;
      if (s->failed) kept.failed = s->failed;
      if (s->skipped) kept.skipped = s->skipped;
    }

    std::string a, b;
    if (RE2::PartialMatch(rp, p.go_case, &a, &b) || RE2::PartialMatch(rp, p.go_sub, &a, &b)) {
      last_name = b;
      if (a == "PASS") ++passed;
      if (a == "FAIL") {
        ++failed;
        last_failing = b;
      }
      if (a == "SKIP") ++skipped;
    }
    if (RE2::PartialMatch(tp, p.cargo, &a, &b)) {
      last_name = a;
      if (b == "ok") ++passed;
      if (b == "FAILED") {
        ++failed;
        last_failing = a;
      }
      if (b == "ignored") ++skipped;
    }
    // A pytest FAILED line counts a failure and takes the text after " - " as the message.
    if (RE2::PartialMatch(tp, p.pytest, &a, &b)) {
      last_name = a;
      last_failing = a;
      if (!b.empty()) message = b;
      ++failed;
    }

    // Hints name the failure being reported. "FAIL path/x.ts" keeps only x.ts, and "FAIL file >
    // suite > title" keeps the text after the last '>'.
    std::optional<std::string> hint;
    if (RE2::PartialMatch(tp, p.hint_bullet, &a) || RE2::PartialMatch(tp, p.hint_subtest, &a) ||
        RE2::PartialMatch(tp, p.hint_tap, &a)) {
      hint = std::string(TrimUnicodeSpace(a));
    } else if (RE2::PartialMatch(tp, p.hint_fail, &a) && a.find('.') != std::string::npos) {
      const size_t slash = a.rfind('/');
      hint = slash == std::string::npos ? a : a.substr(slash + 1);
    } else if (t.starts_with("FAIL ") && t.find('>') != std::string_view::npos) {
      const std::string_view title = TrimUnicodeSpace(t.substr(t.rfind('>') + 1));
      if (!title.empty()) hint = std::string(title);
    }
    if (hint) {
      last_name = *hint;
      last_failing = *hint;
    }

    if (IsMessageLine(t)) message = std::string(t);

    if (auto loc = FindLocation(t, message)) {
      std::string file = loc->file;
      if (file.starts_with("file://")) file.erase(0, 7);
      if (file.size() >= 3 && file[0] == '/' &&
          ((file[1] >= 'A' && file[1] <= 'Z') || (file[1] >= 'a' && file[1] <= 'z')) && file[2] == ':') {
        file.erase(0, 1);
      }
      TestFailure failure;
      // The latest failing name is used first, then the latest name of any test, then the file's
      // last element.
      failure.Name = !last_failing.empty() ? last_failing : last_name;
      if (failure.Name.empty()) failure.Name = std::string(LastElement(file));
      failure.Line = ToInt(loc->line).value_or(0);
      failure.Column = ToInt(loc->column).value_or(0);
      std::replace(file.begin(), file.end(), '\\', '/');
      failure.File = file;
      failure.Message = std::string(TrimUnicodeSpace(loc->message));
      failure.Status = "failed";
      const std::string identity = fmt::format("{}|{}|{}", failure.File, failure.Line, failure.Name);
      // Dedup is by file, line and name, so a repeated location line adds nothing.
      if (identities.insert(identity).second) {
        // Failures past kMaxTestFailures are dropped from the list but still counted in distinct.
        if (result.Failures.size() < kMaxTestFailures) result.Failures.push_back(std::move(failure));
        ++distinct;
      }
    }
  }
  if (saw_summary) {
    result.Passed = kept.passed.value_or(0);
    result.Failed = kept.failed.value_or(0);
    result.Skipped = kept.skipped.value_or(0);
  } else {
    result.Passed = passed;
    result.Failed = failed;
    result.Skipped = skipped;
  }
  // The failed total is at least the number of distinct failures: 2500 distinct locations with no
  // summary report 2500.
  result.Failed = std::max(result.Failed, distinct);
  return result;
}

}  // namespace kolu::explorer
