/*
 * Exercises DetectTestCommand on temporary folders holding marker files and ParseTestOutput on
 * output samples from several runners. The checks cover marker precedence, counts from result and
 * summary lines, failure names, files, lines, columns and messages, path normalisation,
 * deduplication and the failure cap.
 */
#include "explorer/testparse.h"

#include <gtest/gtest.h>

#include "explorer/test_util.h"

namespace kolu::explorer {
namespace {

using testing::TempTree;

// go.mod beats package.json, a folder named go.mod is not a marker, and a folder with no marker
// falls back to go.
TEST(DetectTestCommand, MarkerFiles) {
  {
    TempTree t;
    t.Write("go.mod", "");
    t.Write("package.json", "");
    EXPECT_EQ(DetectTestCommand(t.Root()),
              std::make_pair(std::string("go"), std::vector<std::string>{"test", "./..."}));
  }
  {
    TempTree t;
    t.Mkdir("go.mod");
    t.Write("Cargo.toml", "");
    EXPECT_EQ(DetectTestCommand(t.Root()).first, "cargo");
  }
  {
    TempTree t;
    t.Write("package.json", "");
    EXPECT_EQ(DetectTestCommand(t.Root()).second, (std::vector<std::string>{"test", "--silent"}));
  }
  {
    TempTree t;
    t.Write("setup.py", "");
    EXPECT_EQ(DetectTestCommand(t.Root()),
              std::make_pair(std::string("python"), std::vector<std::string>{"-m", "pytest"}));
  }
  TempTree empty;
  EXPECT_EQ(DetectTestCommand(empty.Root()).first, "go");
}

struct Counts {
  int64_t passed, failed, skipped;
};

// what labels every failed expectation with the input that caused it.
void ExpectCounts(const TestSuiteResult& r, Counts want, const char* what) {
  EXPECT_EQ(r.Passed, want.passed) << what;
  EXPECT_EQ(r.Failed, want.failed) << what;
  EXPECT_EQ(r.Skipped, want.skipped) << what;
}

TEST(ParseTestOutput, GoTest) {
  const char* out =
      "=== RUN   TestA\n"
      "--- PASS: TestA (0.00s)\n"
      "=== RUN   TestB\n"
      "    b_test.go:12: want 1\n"
      "--- FAIL: TestB (0.00s)\n"
      "    --- SKIP: TestB/sub (0.00s)\n"
      "FAIL\n"
      "FAIL\texample.com/m\t0.002s\n";
  // The location comes before TestB's FAIL line, so it takes the last name seen then.
  const TestSuiteResult r = ParseTestOutput(out);
  // With no summary line the counts come from the PASS, FAIL and indented SKIP lines.
  ExpectCounts(r, {1, 1, 1}, "go");
  ASSERT_EQ(r.Failures.size(), 1u);
  EXPECT_EQ(r.Failures[0].File, "b_test.go");
  EXPECT_EQ(r.Failures[0].Line, 12);
  EXPECT_EQ(r.Failures[0].Column, 0);
  EXPECT_EQ(r.Failures[0].Message, "want 1");
  // The location line is read before "--- FAIL: TestB", so the name is TestA, the last test seen
  // at that point.
  EXPECT_EQ(r.Failures[0].Name, "TestA");
  EXPECT_EQ(r.Failures[0].Status, "failed");

  // With the FAIL line first, the same location takes TestB.
  const TestSuiteResult after = ParseTestOutput("--- FAIL: TestB (0.00s)\n    b_test.go:12: want 1\n");
  ASSERT_EQ(after.Failures.size(), 1u);
  EXPECT_EQ(after.Failures[0].Name, "TestB");
}

TEST(ParseTestOutput, CargoSummaryWins) {
  const char* out =
      "running 4 tests\r\n"
      "test tests::ok_one ... ok\r\n"
      "test tests::bad ... FAILED\r\n"
      "thread 'tests::bad' panicked at src/lib.rs:10:5:\r\n"
      "test result: FAILED. 1 passed; 1 failed; 2 ignored; 0 measured\r\n";
  const TestSuiteResult r = ParseTestOutput(out);
  // The summary line overrides the running counts, which alone would give 1, 1, 0; its "2 ignored"
  // becomes the skipped count. The panic line supplies the file, line and column.
  ExpectCounts(r, {1, 1, 2}, "cargo");
  ASSERT_EQ(r.Failures.size(), 1u);
  EXPECT_EQ(r.Failures[0].Name, "tests::bad");
  EXPECT_EQ(r.Failures[0].File, "src/lib.rs");
  EXPECT_EQ(r.Failures[0].Line, 10);
  EXPECT_EQ(r.Failures[0].Column, 5);
}

TEST(ParseTestOutput, SummaryLines) {
  struct Case {
    const char* text;
    Counts want;
  };
  // Each row checks one rule: banner lines add errors to failures, later summary lines win,
  // ignored beats skipped, TAP totals are read, a non-numeric TAP total counts nothing, and the
  // label-first form is read.
  const Case cases[] = {
      {"==== 1 failed, 3 passed, 2 errors in 0.1s ====", {3, 3, 0}},
      {"1 failed, 3 passed, 2 errors in 0.1s", {3, 1, 0}},
      {"1 failed, 2 passed\nTests: 4 failed, 10 passed", {10, 4, 0}},
      {"5 passed", {5, 0, 0}},
      {"2 skipped, 1 ignored", {0, 0, 1}},
      {"# pass 7\n# fail 2\n# skipped 1", {7, 2, 1}},
      {"# pass many", {0, 0, 0}},
      {"Passed: 4 | Failed: 1", {4, 1, 0}},
  };
  for (const Case& c : cases) ExpectCounts(ParseTestOutput(c.text), c.want, c.text);
}

TEST(ParseTestOutput, PytestAndJavaScriptLocations) {
  // The Python location line supplies the file, line and message. The banner then fixes the failed
  // count at 1 even though the FAILED line also counted one.
  const TestSuiteResult py = ParseTestOutput(
      "tests/test_x.py:7: AssertionError\n"
      "FAILED tests/test_x.py::test_add - assert 1 == 2\n"
      "=== 1 failed in 0.01s ===\n");
  ASSERT_EQ(py.Failures.size(), 1u);
  EXPECT_EQ(py.Failures[0].File, "tests/test_x.py");
  EXPECT_EQ(py.Failures[0].Line, 7);
  EXPECT_EQ(py.Failures[0].Message, "AssertionError");
  EXPECT_EQ(py.Failed, 1);

  // The FAIL line's last '>' part names the first failure. Backslash paths are turned to slashes,
  // the node:internal frame is rejected for having no dot in its last element, and the file URL
  // loses its scheme and drive slash.
  const TestSuiteResult js = ParseTestOutput(
      " FAIL  src/a.test.ts > math > adds\n"
      "AssertionError: expected 1 to be 2\n"
      " ❯ src/a.test.ts:3:4\n"
      "    at Object.<anonymous> (C:\\proj\\src\\a.test.js:5:9)\n"
      "    at node:internal/x (node:internal/modules/run_main:1:2)\n"
      "    at file:///C:/proj/a.spec.ts:3:4\n");
  ASSERT_EQ(js.Failures.size(), 3u);
  EXPECT_EQ(js.Failures[0].Name, "adds");
  EXPECT_EQ(js.Failures[0].File, "src/a.test.ts");
  EXPECT_EQ(js.Failures[0].Message, "AssertionError: expected 1 to be 2");
  EXPECT_EQ(js.Failures[1].File, "C:/proj/src/a.test.js");
  EXPECT_EQ(std::make_pair(js.Failures[1].Line, js.Failures[1].Column), std::make_pair(int64_t{5}, int64_t{9}));
  EXPECT_EQ(js.Failures[2].File, "C:/proj/a.spec.ts");
  // No summary line and no counted result lines, so Failed comes from the three distinct
  // locations.
  EXPECT_EQ(js.Failed, 3);
}

TEST(ParseTestOutput, TapReporter) {
  // "not ok 2 - divides by zero" replaces the earlier "# Subtest: math" hint, and the quoted
  // location line supplies the place.
  const TestSuiteResult r = ParseTestOutput(
      "TAP version 13\n"
      "# Subtest: math\n"
      "ok 1 - adds\n"
      "not ok 2 - divides by zero\n"
      "  ---\n"
      "  location: '/home/u/proj/math.test.mjs:14:5'\n"
      "  ...\n"
      "# pass 1\n"
      "# fail 1\n");
  ExpectCounts(r, {1, 1, 0}, "tap");
  ASSERT_EQ(r.Failures.size(), 1u);
  EXPECT_EQ(r.Failures[0].Name, "divides by zero");
  EXPECT_EQ(r.Failures[0].File, "/home/u/proj/math.test.mjs");
  EXPECT_EQ(std::make_pair(r.Failures[0].Line, r.Failures[0].Column), std::make_pair(int64_t{14}, int64_t{5}));
}

TEST(ParseTestOutput, DuplicatesAndTheFailureCap) {
  // The second identical location line has the same file, line and name, so only one failure is
  // listed.
  const TestSuiteResult dup = ParseTestOutput("--- FAIL: T\n  a_test.go:1: x\n  a_test.go:1: x\n");
  EXPECT_EQ(dup.Failures.size(), 1u);
  EXPECT_EQ(dup.Failed, 1);

  std::string many;
  // 2500 distinct lines fill the list to kMaxTestFailures while Failed keeps all 2500.
  for (int i = 1; i <= 2500; ++i) many += "    x_test.go:" + std::to_string(i) + ": bad\n";
  const TestSuiteResult r = ParseTestOutput(many);
  EXPECT_EQ(r.Failures.size(), kMaxTestFailures);
  EXPECT_EQ(r.Failed, 2500);
  EXPECT_EQ(r.Failures[0].Name, "x_test.go");  // no test name seen: the file's last element
}

}  // namespace
}  // namespace kolu::explorer
