#pragma once
// The workspace's test command, chosen from marker files, and the parser
// that turns mixed test-runner output into counts and located failures.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kolu::explorer {

using TestStatus = std::string;

struct TestFailure {
  std::string Name;
  std::string File;
  int64_t Line = 0;
  int64_t Column = 0;
  std::string Message;
  TestStatus Status;
};

struct TestSuiteResult {
  int64_t Passed = 0;
  int64_t Failed = 0;
  int64_t Skipped = 0;
  std::vector<TestFailure> Failures;
};

inline constexpr size_t kMaxTestFailures = 2000;

// Program and arguments; never fails.
std::pair<std::string, std::vector<std::string>> DetectTestCommand(const std::string& root);
TestSuiteResult ParseTestOutput(std::string_view output);
bool FileExists(const std::string& path);

}  // namespace kolu::explorer
