/*
 * A table test of RunDebugTerminalCommand: each case gives a program, its arguments and the exact
 * line expected, covering plain words, blanks, tabs, quotes, shell metacharacters, newlines, an
 * empty argument and non-ASCII text.
 */
#include "app/debug/terminal_command.h"

#include <gtest/gtest.h>

namespace kolu::app {
namespace {

TEST(RunDebugTerminalCommandTest, PlainPartsStayAndTheRestAreQuotedForTheShell) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {"go", {"run", "./cmd/app", "--port=8080"}, "go run ./cmd/app --port=8080"},
      {"/usr/bin/python3", {}, "/usr/bin/python3"},
      {"/opt/my tools/run", {"a\tb"}, "'/opt/my tools/run' 'a\tb'"},
      {"echo", {"say \"hi\""}, "echo 'say \"hi\"'"},
      {"echo", {"it's"}, "echo 'it'\\''s'"},
      // What the shell would expand or run must reach the program as written.
      {"echo", {"$HOME", "`id`", "a;rm -rf x", "x|y", "*"}, "echo '$HOME' '`id`' 'a;rm -rf x' 'x|y' '*'"},
      {"echo", {"two\nlines"}, "echo 'two\nlines'"},
      {"echo", {""}, "echo ''"},
      {"echo", {"grüße"}, "echo 'grüße'"},
  };
  for (const auto& c : cases) EXPECT_EQ(RunDebugTerminalCommand(c.program, c.args), c.want) << c.want;
}

}  // namespace
}  // namespace kolu::app
