#include "agentchat/context/prompt.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "agentchat/context/compaction.h"
#include "agentchat/context/errors.h"
#include "base/testing/temp_dir.h"
#include "netutil/proxy.h"

namespace kolu::agentchat::context {
namespace {

std::string Sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

const std::string kIdentity = "You are kolu Agent (Brisel IDE v" KOLU_VERSION
                              "), a high-velocity software engineering assistant inside the kolu desktop IDE.\n"
                              "Be direct and concise, stay grounded in the files you observed and the tool output you "
                              "received, and never fabricate file contents or test results.\n\n";

// A small real workspace: a git repository with a rule, a skill, a planted
// secret in a tracked file and an uncommitted change.
class PromptFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_.Write("README.md", "# demo\n");
    ws_.Write("src/main.cpp", "int main() {\n  // password=hunter2\n  return 0;\n}\n");
    ws_.Write("build/out.o", "x");
    ws_.Write(".kolu/rules/style.md", "---\nglobs:\n- src/**\n---\nKeep functions short. api_key = sk-live1234567\n");
    ws_.Write(".kolu/rules/docs.md", "---\nglobs: [docs/**]\n---\nWrite docs in English.\n");
    ws_.Write("AGENTS.md", "Run the tests before you finish.\n");
    ws_.Write(".kolu/skills/release/SKILL.md",
              "---\nname: release\ndescription: Cut a release\nsecond line\n---\nSteps.\n");
    const std::string git =
        "cd '" + ws_.Path() + "' && git -c init.defaultBranch=main init -q && " +
        "git add README.md src AGENTS.md && git -c user.name=t -c user.email=t@t commit -qm init && " +
        "printf 'more\\n' >> README.md";
    ASSERT_EQ(std::system(git.c_str()), 0);
    git_summary_ = Sh("cd '" + ws_.Path() + "' && git status --short --branch");
  }

  SystemPromptInput Input(std::string mode) {
    SystemPromptInput in;
    in.Mode = std::move(mode);
    in.Workspace = ws_.Path();
    in.ActiveFile = ws_.Join("src/main.cpp");
    in.ActiveLine = 2;
    in.ActiveExcerpt = FormatActiveFileExcerpt("int main() {\n  // password=hunter2\n  return 0;\n}\n", 2);
    in.GitSummary = git_summary_;
    in.Operator.Editors = 2;
    in.Operator.UnsavedEditors = 1;
    in.Operator.GitBranch = "main";
    in.Operator.GitDirty = true;
    in.Operator.RecentlyViewedFiles = {ws_.Join("src/main.cpp"), "/elsewhere/x.txt", "../up.txt", "README.md",
                                       "src/main.cpp",           "build/out.o"};
    in.Rules = LoadRules(ws_.Path());
    in.Skills = LoadSkills(ws_.Path());
    in.Ignored = [](std::string_view rel, bool) { return rel == "build" || rel.starts_with("build/"); };
    in.GlobMatch = [](std::string_view glob, std::string_view path) { return netutil::ShellMatch(glob, path); };
    return in;
  }

  testutil::TempDir ws_{"kolu-prompt"};
  std::string git_summary_;
};

TEST_F(PromptFixture, StaticPromptPerMode) {
  const std::string workspace = "\n## Workspace\n- Root: " + ws_.Path() +
                                "\n- Top-level entries: .kolu/, AGENTS.md, README.md, src/\n"
                                "\n## Rules\n### style\nKeep functions short. [redacted]\n\n"
                                "### AGENTS.md\nRun the tests before you finish.\n\n"
                                "\n## Available Skills\nInvoke a skill with `kolu_invoke_skill` when relevant to the "
                                "user's request:\n- `release`: Cut a release";
  struct Case {
    std::string mode, block;
  };
  const std::vector<Case> cases = {
      {"agent",
       "Agent\nRead relevant files before editing, make minimal surgical changes, and verify edits with "
       "tests or linters before reporting completion."},
      {"Ask",
       "Agent\nRead relevant files before editing, make minimal surgical changes, and verify edits with "
       "tests or linters before reporting completion."},
      {"ask",
       "Ask (read-only)\nAnswer questions and explain code using read-only inspection tools only; do not "
       "modify files or run mutating commands."},
      {"plan",
       "Plan (read-only)\nInvestigate the codebase thoroughly with read-only tools and produce a concrete, "
       "file-level implementation plan; track the steps with `kolu_update_plan`; do not modify workspace "
       "files."},
      {"debug",
       "Debug\nDiagnose root causes systematically from logs, terminal output, language-server "
       "diagnostics, debug snapshots and targeted tests; verify every fix with concrete test or command "
       "evidence."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(BuildStaticSystemPrompt(Input(c.mode)), kIdentity + "## Active Mode: " + c.block + "\n" + workspace)
        << c.mode;

  // The active file still selects rules when the editor section is off.
  SystemPromptInput off = Input("agent");
  off.IncludeActiveFile = false;
  EXPECT_NE(BuildStaticSystemPrompt(off).find("### style"), std::string::npos);
  EXPECT_EQ(BuildDynamicContextBlock(off).find("## Active Editor"), std::string::npos);
}

TEST_F(PromptFixture, ContextBlockFromWorkspace) {
  RegisterAgentTexts();
  i18n::SetLocale("en");
  SystemPromptInput in = Input("agent");
  in.Operator.TerminalError = "fatal: auth failed for token=ghp_0123456789abcdefghijABCDEFGHIJ";
  const std::string block = BuildDynamicContextBlock(in);
  EXPECT_EQ(block,
            "## Active Editor\n- File: src/main.cpp (cursor line 2)\n```\n 1| int main() {\n"
            ">2|   // [redacted]\n 3|   return 0;\n 4| }\n 5| \n```\n\n"
            "## Git Status\n```\n## main\n M README.md\n?? .kolu/\n?? build/\n```\n\n" +
                std::string(kOperatorViewHeaderEn) +
                "\n- Panes: 2 editor(s) (1 unsaved)\n- Git branch: main (dirty)\n"
                "- Recent terminal error signal: fatal: auth failed for [redacted]\n"
                "Recently viewed files: src/main.cpp, README.md");
  EXPECT_EQ(BuildSystemPrompt(in), BuildStaticSystemPrompt(in) + "\n\n" + block);
}

TEST(Prompt, EmptyInputAndBounds) {
  SystemPromptInput empty;
  EXPECT_EQ(BuildStaticSystemPrompt(empty),
            kIdentity +
                "## Active Mode: Agent\nRead relevant files before editing, make minimal surgical changes, "
                "and verify edits with tests or linters before reporting completion.");
  EXPECT_EQ(BuildDynamicContextBlock(empty), "");
  EXPECT_EQ(BuildSystemPrompt(empty), BuildStaticSystemPrompt(empty));

  std::string hundred;
  for (int i = 1; i <= 100; ++i) hundred += "l" + std::to_string(i) + "\n";
  hundred.pop_back();
  std::string ex = FormatActiveFileExcerpt(hundred, 3);
  EXPECT_TRUE(ex.starts_with(" 1| l1\n 2| l2\n>3| l3"));
  EXPECT_TRUE(ex.ends_with(" 18| l18"));
  EXPECT_TRUE(FormatActiveFileExcerpt(hundred, 500).ends_with(">100| l100"));
  EXPECT_TRUE(FormatActiveFileExcerpt(hundred, 0).starts_with(">1| l1"));

  SystemPromptInput git;
  for (int i = 0; i < 25; ++i) git.GitSummary += " M f" + std::to_string(i) + "\r\n";
  std::string block = BuildDynamicContextBlock(git);
  EXPECT_NE(block.find(" M f19\n... (5 more lines)\n```"), std::string::npos);
  EXPECT_EQ(block.find("f20"), std::string::npos);

  OperatorView v;
  v.UnsavedEditors = 3;
  EXPECT_EQ(OperatorViewSnapshot(v), "");
  v.Proposals = {"a", "b", "c", "d", "e"};
  v.TerminalError = std::string(1000, 'e');
  std::string snap = OperatorViewSnapshot(v);
  EXPECT_NE(snap.find("- Open proposals (5): a | b | c\n"), std::string::npos);
  EXPECT_EQ(CountRunes(snap), 900u);
  EXPECT_TRUE(snap.ends_with("…"));
}

TEST(Prompt, TopLevelListingCapsAt60) {
  testutil::TempDir dir;
  for (int i = 0; i < 61; ++i) dir.Write("f" + std::to_string(100 + i), "");
  dir.Write(".git/HEAD", "");
  dir.Write("node_modules/x", "");
  dir.Write("skip.log", "");
  std::string listing = TopLevelListing(dir.Path(), [](std::string_view rel, bool) { return rel.ends_with(".log"); });
  EXPECT_TRUE(listing.starts_with("f100, f101"));
  EXPECT_TRUE(listing.ends_with("f159, ... (+1 more)"));
}

}  // namespace
}  // namespace kolu::agentchat::context
