#include "agentchat/tools/shell_parse.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "agentchat/tools/approval.h"
#include "agentchat/tools/runner.h"
#include "base/testing/temp_dir.h"

namespace kolu::agentchat {
namespace {

using nlohmann::json;

std::string Args(std::string_view command) { return json{{"command", command}}.dump(); }

// Every program the line runs, by base name.
std::vector<std::string> Programs(std::string_view line) {
  auto parsed = ParseShellCommands(line);
  EXPECT_TRUE(parsed.has_value()) << line << ": " << (parsed ? "" : parsed.error());
  std::vector<std::string> out;
  if (parsed)
    for (const auto& argv : parsed->commands) out.emplace_back(ProgramBaseName(argv.at(0)));
  return out;
}

TEST(ShellParse, EveryCommandOfTheLineIsFound) {
  struct Case {
    const char* line;
    std::vector<std::string> programs;
  };
  const Case cases[] = {
      {"touch x", {"touch"}},
      {"\"touch\" x", {"touch"}},
      {"t'ou'ch x", {"touch"}},
      {"tou\\ch x", {"touch"}},
      {"touch x;", {"touch"}},
      {"true && touch x || false", {"true", "touch", "false"}},
      {"ls | cat |& wc -l", {"ls", "cat", "wc"}},
      {"(cd /tmp; touch x)", {"cd", "touch"}},
      {"{ touch x; }", {"touch"}},
      {"echo $(touch x) `rm y`", {"touch", "rm", "echo"}},
      {"echo \"$(touch x)\"", {"touch", "echo"}},
      {"FOO=1 BAR='a b' touch x", {"touch"}},
      {"env -i FOO=1 -u BAR touch x", {"env", "touch"}},
      {"/usr/bin/touch x", {"touch"}},
      {"sh -c 'touch x'", {"sh", "touch"}},
      {"bash -ec \"true; touch x\"", {"bash", "true", "touch"}},
      {"sudo -u root nice -n 5 timeout 3 touch x", {"sudo", "nice", "timeout", "touch"}},
      {"find . -name '*.o' -exec rm {} \\;", {"find", "rm"}},
      {"ls | xargs -n1 touch", {"ls", "xargs", "touch"}},
      {"eval 'touch x'", {"eval", "touch"}},
      {"if test -f a; then touch x; fi", {"test", "touch"}},
      {"for f in a b; do touch $f; done", {"touch"}},
      {"while read l; do echo $l; done < in.txt", {"read", "echo"}},
      {"cat <<EOF > out\nplain $HOME text\nEOF\ntouch x", {"cat", "touch"}},
      {"cat <<'EOF'\n$(quoted)\nEOF", {"cat"}},
      {"diff <(sort a) <(sort b)", {"sort", "sort", "diff"}},
      {"echo a # ; touch x", {"echo"}},
      {"2>/dev/null touch x &", {"touch"}},
      {"f() { touch x; }; f", {"touch", "f"}},
      {"ls \\\n  -la", {"ls"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Programs(c.line), c.programs) << c.line;
}

TEST(ShellParse, LinesThatCannotBeReadWithCertainty) {
  for (const char* line : {"echo 'open", "echo \"open", "(touch x", "touch x)", "$CMD x", "\"$(echo touch)\" x",
                           "tou* x", "{touch,x}", "sh -c \"$SCRIPT\"", "case a in a) touch x;; esac",
                           "cat <<EOF\n$(touch x)\nEOF", "echo `unterminated", "eval \"$X\""}) {
    EXPECT_FALSE(ParseShellCommands(line).has_value()) << line;
  }
}

TEST(ShellParse, WordsAfterQuoteRemovalIncludeRedirectionTargets) {
  auto parsed = ParseShellCommands("cat ~/.s''sh/config > \"o u\"");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->words, (std::vector<std::string>{"o u", "cat", "~/.ssh/config"}));
}

TEST(ShellCheck, DenyListAndCredentialGuardSeeThroughTheLine) {
  const std::vector<std::string> deny = {"touch", "git push*"};
  struct Case {
    const char* command;
    bool refused;
  };
  const Case cases[] = {
      {"\"touch\" x", true},          {"touch x;", true},
      {"true && touch x", true},      {"touch x | cat", true},
      {"sh -c 'touch x'", true},      {"env touch x", true},
      {"FOO=1 touch x", true},        {"(touch x)", true},
      {"/usr/bin/touch x", true},     {"echo $(touch x)", true},
      {"git push origin", true},      {"GIT push", true},
      {"cat ~/.s''sh/config", true},  {"cat < ~/.ssh/id_rsa", true},
      {"cp a --to=id_ed25519", true}, {"ls -la", false},
      {"echo touch", false},          {"git status", false},
  };
  for (const auto& c : cases) {
    const ShellCheck check = CheckShellCommand(Args(c.command), deny);
    EXPECT_TRUE(check.parsed) << c.command;
    EXPECT_EQ(!check.refusal.empty(), c.refused) << c.command << ": " << check.refusal;
  }
  EXPECT_FALSE(CheckShellCommand(Args("$X touch"), deny).parsed);
}

// The deny list holds through the runner even with confirmation off: the
// command never runs, and the refusal names the deny list.
TEST(ShellCheck, DeniedCommandsNeverRun) {
  testutil::TempDir ws{"kolu-deny-ws"};
  auto runner = NewRunner(ws.Path(), "agent");
  auto gate = std::make_shared<ApprovalGate>();
  ProjectPermissions perms;
  perms.TerminalDenylist = {"touch"};
  gate->SetProjectPermissions(perms, false);
  runner->Approvals = gate;
  runner->ConfirmDangerous = false;
  const std::filesystem::path made = std::filesystem::path(ws.Path()) / "x";
  for (const char* cmd : {"\"touch\" x", "touch x;", "true && touch x", "touch x | cat", "sh -c 'touch x'",
                          "env touch x", "FOO=1 touch x", "(touch x)", "/usr/bin/touch x"}) {
    const json out = json::parse(runner->ExecuteWithID({}, "", "run_command", Args(cmd)));
    EXPECT_EQ(out.value("error", ""), "denied_by_policy") << cmd << " " << out.dump();
    EXPECT_NE(out.dump().find("deny list"), std::string::npos) << out.dump();
    EXPECT_FALSE(std::filesystem::exists(made)) << cmd;
  }
  const json ok = json::parse(runner->ExecuteWithID({}, "", "run_command", Args("echo fine")));
  EXPECT_NE(ok.dump().find("fine"), std::string::npos) << ok.dump();
}

// An unreadable line is put to the user even with confirmation off, and
// refused when there is no one to ask.
TEST(ShellCheck, UnreadableLineAsksOrIsRefused) {
  testutil::TempDir ws{"kolu-unread-ws"};
  auto runner = NewRunner(ws.Path(), "agent");
  runner->ConfirmDangerous = false;
  const json alone = json::parse(runner->ExecuteWithID({}, "", "run_command", Args("$X touch y")));
  EXPECT_EQ(alone.value("error", ""), "denied_by_policy") << alone.dump();

  auto gate = std::make_shared<ApprovalGate>();
  runner->Approvals = gate;
  gate->AllowToolSession("run_command");  // a standing answer does not cover it
  std::vector<ApprovalRequest> asked;
  gate->SetOnPending([&](const ApprovalRequest& r) {
    asked.push_back(r);
    gate->Resolve(r.ID, false);
  });
  const json refused = json::parse(runner->ExecuteWithID({}, "t1", "run_command", Args("$X touch y")));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].RequireExplicitPrompt);
  EXPECT_EQ(refused.value("error", ""), "confirmation_denied") << refused.dump();
}

}  // namespace
}  // namespace kolu::agentchat
