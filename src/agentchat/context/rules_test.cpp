#include "agentchat/context/rules.h"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "netutil/proxy.h"

namespace kolu::agentchat::context {
namespace {

GlobMatchFn Shell() {
  return [](std::string_view g, std::string_view p) { return netutil::ShellMatch(g, p); };
}

TEST(Frontmatter, BlocksListsAndUnclosed) {
  Frontmatter fm = SplitFrontmatter("---\r\nname: x\r\nglobs:\r\n- \"a\"\r\n-\r\n- 'b'\r\nname: y\r\n---\r\nbody\r\n");
  EXPECT_EQ(fm.keys["name"], "y");
  EXPECT_EQ(fm.keys["globs"], "a, b");
  EXPECT_EQ(fm.body, "body\n");
  EXPECT_EQ(SplitFrontmatter("---\nname: x\nbody").body, "---\nname: x\nbody");
  EXPECT_TRUE(SplitFrontmatter("---\nname: x\nbody").keys.empty());
  EXPECT_EQ(SplitFrontmatter("---\nk: v\n----rest").body, "-rest");
}

TEST(Skills, DiscoveryOrderAndDuplicates) {
  testutil::TempDir ws, home;
  ws.Write(".kolu/skills/deploy/SKILL.md", "---\nname: Deploy\ndescription:  Ship it  \n---\n\nDo it.\n");
  ws.Write(".claude/skills/other/SKILL.md", "---\nname: deploy\n---\nshadowed");
  ws.Write(".claude/skills/plain/SKILL.md", "whole file");
  ws.Write(".claude/skills/empty/README.md", "no skill file");
  ws.Write(".kolu/skills/loose.md", "a plain file");
  home.Write(".kolu/skills/mine/SKILL.md", "mine");
  auto skills = DiscoverSkills(ws.Path(), home.Path());
  ASSERT_EQ(skills.size(), 3u);
  EXPECT_EQ(skills[0].Name, "Deploy");
  EXPECT_EQ(skills[0].Description, "Ship it");
  EXPECT_EQ(skills[0].Body, "Do it.");
  EXPECT_EQ(skills[1].Name, "plain");
  EXPECT_EQ(skills[1].Body, "whole file");
  EXPECT_EQ(skills[2].Name, "mine");
  EXPECT_EQ(LoadSkills(ws.Path()).size(), 2u);
  EXPECT_EQ(InvokePrompt(skills[0], "  "), "# Skill: Deploy\n\nDo it.");
  EXPECT_EQ(InvokePrompt(skills[0], "go "), "# Skill: Deploy\n\nDo it.\n\nUser query:\ngo ");
}

TEST(Rules, LoadingAndSelection) {
  testutil::TempDir ws;
  ws.Write(".kolu/rules/ts.md", "---\nglobs:\n- src/**\n- '*.ts'\n---\nTS rule");
  ws.Write(".kolu/rules/inline.md", "---\nglobs: [\"src/**\", '*.ts']\nalwaysApply: yes\n---\nInline");
  ws.Write(".kolu/rules/Style.MD", "---\nglobs: docs/*\nalwaysApply: TRUE\n---\nStyle");
  ws.Write(".kolu/rules/empty.md", "");
  ws.Write(".cursor/rules/c.mdc", "Cursor rule");
  ws.Write("AGENTS.md", "  \n ");
  ws.Write("CLAUDE.md", "---\nx: y\n---\nClaude");
  auto rules = LoadRules(ws.Path());
  std::vector<std::string> names;
  for (const auto& r : rules) names.push_back(r.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Style.MD", "empty", "inline", "ts", "c", "CLAUDE.md"}));
  EXPECT_EQ(rules[3].Globs, (std::vector<std::string>{"src/**", "*.ts"}));
  EXPECT_EQ(rules[2].Globs, rules[3].Globs);
  EXPECT_TRUE(rules[0].AlwaysApply);
  EXPECT_FALSE(rules[2].AlwaysApply);
  EXPECT_EQ(rules[1].Body, "");

  auto pick = [&](std::vector<std::string> paths, const GlobMatchFn& m) {
    std::vector<std::string> out;
    for (const auto& r : SelectRulesForPaths(rules, paths, m)) out.push_back(r.Name);
    return out;
  };
  EXPECT_EQ(pick({"README.md"}, Shell()), (std::vector<std::string>{"Style.MD", "empty", "c", "CLAUDE.md"}));
  EXPECT_EQ(pick({"", "src\\a.go"}, Shell()),
            (std::vector<std::string>{"Style.MD", "empty", "inline", "ts", "c", "CLAUDE.md"}));
  // Without a glob matcher only the rules that always apply are taken.
  EXPECT_EQ(pick({"src/a.go"}, nullptr), (std::vector<std::string>{"Style.MD", "empty", "c", "CLAUDE.md"}));
}

TEST(Rules, FilesThatLeaveTheWorkspaceAreNotRead) {
  testutil::TempDir ws, outside;
  outside.Write("secret.md", "outside text");
  std::filesystem::create_directories(ws.Join(".kolu/rules"));
  std::filesystem::create_symlink(outside.Join("secret.md"), ws.Join(".kolu/rules/link.md"));
  std::filesystem::create_symlink(outside.Path(), ws.Join(".cursor"));
  ws.Write("AGENTS.md", std::string(kMarkdownFileCap + 1, 'x'));
  EXPECT_TRUE(LoadRules(ws.Path()).empty());
}

TEST(SlashCommands, CustomAndBuiltin) {
  testutil::TempDir ws;
  ws.Write(".kolu/commands/Review.md", "\n" + std::string(70, 'r') + "\nsecond");
  ws.Write(".kolu/commands/fix.md", "---\nname: Fix-It\ndescription: Fixes\n---\nFix $ARGUMENTS now");
  auto cmds = LoadCustomCommands(ws.Path());
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].Name, "fix-it");
  EXPECT_EQ(cmds[1].Name, "review");
  EXPECT_EQ(cmds[1].Description, std::string(64, 'r'));
  EXPECT_EQ(ExpandCustomCommand(cmds[0], "  the tests "), "Fix the tests now");
  CustomCommand plain{"p", "", "Body", ""};
  EXPECT_EQ(ExpandCustomCommand(plain, ""), "Body");
  EXPECT_EQ(ExpandCustomCommand(plain, "x"), "Body\n\nx");

  EXPECT_EQ(BuiltinSlashCommands().size(), 27u);
  struct Case {
    std::string in, name, args;
    bool builtin;
  };
  for (const Case& c : std::vector<Case>{{"  /Status  now ", "status", "now", true},
                                         {"/", "", "", false},
                                         {"/ x", "", "", false},
                                         {"/my-cmd", "my-cmd", "", false},
                                         {"status", "", "", false}}) {
    ParsedSlash p = ParseSlash(c.in);
    EXPECT_EQ(p.Name, c.name) << c.in;
    EXPECT_EQ(p.Args, c.args) << c.in;
    EXPECT_EQ(p.Builtin, c.builtin) << c.in;
  }
}

}  // namespace
}  // namespace kolu::agentchat::context
