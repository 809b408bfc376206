#pragma once
// What the agent changed in a turn: one record per write, with the text
// before and after and its line diff, and the lint results attached later.

#include <string>
#include <vector>

namespace kolu::agentchat {

struct LintFinding {
  std::string Tool;
  std::string File;
  int Line = 0;
  int Column = 0;
  std::string Rule;
  std::string Message;
};

struct LintSkip {
  std::string Tool;
  std::string Reason;
};

struct LintReport {
  std::vector<LintFinding> Findings;
  std::vector<std::string> Ran;
  std::vector<LintSkip> Skips;
};

struct FileChange {
  std::string Path;    // absolute path written
  std::string Before;  // exactly as read; empty for a new file
  std::string After;
  bool Existed = false;
  std::string MessageID;
  int Added = 0;
  int Removed = 0;
  std::string Diff;
  std::string Lint;  // "", "error", "clean" or "not-installed"
  std::string LintSummary;
  std::vector<LintFinding> Findings;
};

// Whether a lint finding's file names a changed file: equal clean paths, or
// equal last elements.
bool SamePath(const std::string& a, const std::string& b);

}  // namespace kolu::agentchat
