/*
 * Table tests for ChatRecoveryIssue, for file-token detection, for UnresolvedPaths against a
 * temporary workspace, and for DetectVerifyCommand over workspaces built from marker files. Each
 * verify case writes into a fresh TempDir.
 */
#include "agentchat/context/grounding.h"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"

namespace kolu::agentchat::context {
namespace {

TEST(Grounding, RecoveryIssues) {
  struct Case {
    std::string prompt, answer;
    bool tools;
    std::string want;
  };
  // The span contains '(' and the prompt contains "fix", so every case using this prompt demands a
  // repair.
  const std::string fix = "please fix `foo(x)` it crashes";
  // The last case gets no issue because 200 dots push "does not exist" past the 180-byte window
  // starting at `src/app.ts`. The case before it gets none because tools are available.
  const std::vector<Case> cases = {
      {fix, "Sorry, I cannot access your machine.", true, "capability_disclaimer"},
      {fix, "Looks fine to me.", true, "missing_supplied_code_repair"},
      {fix, "It is `FOO( x )`.", true, "missing_supplied_code_repair"},  // the prompt's span, respaced
      {fix, "Try:\n```\nif x:\n  foo(x)\n```", true, ""},
      {fix, "You should return early.", true, ""},
      {"fix `foo`", "Looks fine.", true, ""},        // no code supplied
      {"correct `a = 1`", "Looks fine.", true, ""},  // the bare word is no request
      {"correction: `a = 1`", "Looks fine.", true, "missing_supplied_code_repair"},
      {"no tools here", "The file `src/app.ts` does not exist.", false, "unverified_file_observation"},
      {"no tools here", "The file `src/app.ts` does not exist.", true, ""},
      {"no tools here", "The file `src/app.ts` " + std::string(200, '.') + " does not exist.", false, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ChatRecoveryIssue(c.prompt, c.answer, c.tools), c.want) << c.answer;
}

TEST(Grounding, FileTokensAndUnresolvedPaths) {
  struct Case {
    std::string token;
    bool file;
  };
  for (const Case& c : std::vector<Case>{{"https://x/y.md", false},
                                         {"a b.ts", false},
                                         {"f(x).ts", false},
                                         {"kolu_read_file", false},
                                         {"-v.txt", false},
                                         {"src/app", true},
                                         {"src\\app.ts", true},
                                         {"app.ts", true},
                                         {"Makefile", false}})
    EXPECT_EQ(LooksLikeFileToken(c.token), c.file) << c.token;
  // The trailing period of `a.md.` is dropped, which makes it a duplicate of the later `a.md`.
  EXPECT_EQ(FileLikeTokens("see `a.md.` and `a.md` and `b/c`"), (std::vector<std::string>{"a.md", "b/c"}));

  testutil::TempDir ws;
  ws.Write("a.txt", "");
  ws.Write("b.txt", "");
  // Three tokens with only x.txt missing: one is below the minimum of two missing, so the result
  // is empty.
  EXPECT_TRUE(UnresolvedPaths("`a.txt` `b.txt` `x.txt`", ws.Path()).empty());
  // Four tokens with two missing: 2 ≥ 2 and 2·2 ≥ 4, so both missing tokens are returned in order.
  EXPECT_EQ(UnresolvedPaths("`a.txt` `b.txt` `x.txt` `y.txt`", ws.Path()),
            (std::vector<std::string>{"x.txt", "y.txt"}));
  // "will add" marks the files as proposed, so nothing is checked on disk.
  EXPECT_TRUE(UnresolvedPaths("I will add `x.txt` `y.txt`", ws.Path()).empty());
}

TEST(Grounding, VerifyCommands) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::string want;
  };
  // In the fourth case package.json fails to parse, so the pytest table in pyproject.toml decides.
  // In the fifth the unit script outranks Cargo.
  const std::vector<Case> cases = {
      {{{"go.mod", "module x"}, {"package.json", R"({"scripts":{"test":"jest"}})"}}, "go test ./..."},
      {{{"package.json", R"({"scripts":{"lint":"eslint","build":"tsc"}})"}}, "npm run lint"},
      {{{"package.json", R"({"scripts":{"test":"  ","check":"tsc"}})"}}, "npm run check"},
      {{{"package.json", "not json"}, {"pyproject.toml", "[tool.pytest.ini_options]"}}, "pytest -q"},
      {{{"scripts/test-unit.sh", ""}, {"Cargo.toml", ""}}, "./scripts/test-unit.sh"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    testutil::TempDir ws;
    for (const auto& [rel, text] : c.files) ws.Write(rel, text);
    EXPECT_EQ(DetectVerifyCommand(ws.Path()), c.want);
  }
  // An empty root yields no markers and so no command.
  EXPECT_EQ(DetectVerifyCommand(""), "");
}

}  // namespace
}  // namespace kolu::agentchat::context
