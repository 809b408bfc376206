/*
 * Tests the shell-line parser and the checks built on it. ParseShellCommands must find every
 * program a line runs, including those inside quotes, substitutions, subshells, here-docs and
 * wrappers such as sh -c, env, sudo, find -exec and xargs. It also returns the words after quote
 * removal and marks interpreter inline code, or it fails when a line cannot be read with
 * certainty. CheckShellCommand applies a deny list, a credential guard and a guard on kolu's own
 * folders to that result. The Runner tests then use ExecuteWithID to show that refused lines never
 * run, that unclear lines reach the approval gate, and what a decline message says.
 */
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

// Wraps a command line in the JSON argument object that run_command and CheckShellCommand read,
// e.g. Args("ls") gives {"command":"ls"}.
std::string Args(std::string_view command) { return json{{"command", command}}.dump(); }

// Every program the line runs, by base name.
std::vector<std::string> Programs(std::string_view line) {
  // A parse failure is recorded by the EXPECT_TRUE below, but an empty list is still returned, so
  // the caller's comparison fails too instead of the test stopping.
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
  // The expected order shows that substitutions (command and process) come before the command that
  // holds them, and wrappers come before the program they start. Leading assignments, env options
  // and here-doc bodies with no substitution add no program. Text after # is a comment. A function
  // definition lists its body, and its call by name lists f.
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
  // Whole vectors are compared, so order and repeats both count; "diff <(sort a) <(sort b)" must
  // give sort twice.
  for (const auto& c : cases) EXPECT_EQ(Programs(c.line), c.programs) << c.line;
}

// Each line is refused rather than guessed at. The causes are an unbalanced quote, parenthesis or
// backtick, a program name built from a variable, substitution, glob or brace, a sh -c or eval
// script held in a variable, a case statement, and a substitution inside an unquoted here-doc.
TEST(ShellParse, LinesThatCannotBeReadWithCertainty) {
  for (const char* line : {"echo 'open", "echo \"open", "(touch x", "touch x)", "$CMD x", "\"$(echo touch)\" x",
                           "tou* x", "{touch,x}", "sh -c \"$SCRIPT\"", "case a in a) touch x;; esac",
                           "cat <<EOF\n$(touch x)\nEOF", "echo `unterminated", "eval \"$X\""}) {
    EXPECT_FALSE(ParseShellCommands(line).has_value()) << line;
  }
}

TEST(ShellParse, WrappersAreFollowedOrPutToTheUser) {
  struct Case {
    const char* line;
    std::vector<std::string> programs;
  };
  // Wrapper options are skipped up to the program they start. This covers script -c/--command, the
  // unshare and chroot flags, the new root, watch -g/-x, and a git alias whose value starts with !
  // and so runs a shell line. "sh script.sh" lists only sh, because the script file is not read.
  const Case followed[] = {
      {"script -qc 'touch x' /dev/null", {"script", "touch"}},
      {"script --command 'touch x'", {"script", "touch"}},
      {"unshare -r touch x", {"unshare", "touch"}},
      {"unshare --mount=/x -S 0 touch x", {"unshare", "touch"}},
      {"watch -g touch x", {"watch", "touch"}},
      {"watch -n 5 -x touch x", {"watch", "touch"}},
      {"nohup touch x", {"nohup", "touch"}},
      {"chroot --userspec=a:b / touch x", {"chroot", "touch"}},
      {"git -c alias.t='!touch x' t", {"git", "touch"}},
      {"git -C sub -c user.name=a -c alias.t='!touch x' t", {"git", "touch"}},
      {"sh script.sh", {"sh"}},
  };
  for (const auto& c : followed) EXPECT_EQ(Programs(c.line), c.programs) << c.line;
  // What they run comes from standard input or from a setting that starts a program.
  for (const char* line : {"echo 'touch x' | sh", "bash -s < cmds", "script -q /dev/null", "unshare -r", "chroot /",
                           "git -c core.pager='touch x' log", "git --config-env=core.editor=E commit"})
    EXPECT_FALSE(ParseShellCommands(line).has_value()) << line;
}

// inline_code is set when program text is on the line: -c, -e, -pe, --eval, an awk program, and
// also through xargs.
TEST(ShellParse, InterpretersGivenCodeAreMarked) {
  for (const char* line : {"python3 -c 'import os'", "perl -e 1", "perl -pe s/a/b/ f", "awk '{print}' f",
                           "node --eval 1", "ruby -e 1", "xargs python -c 1"}) {
    auto parsed = ParseShellCommands(line);
    ASSERT_TRUE(parsed) << line;
    EXPECT_TRUE(parsed->inline_code) << line;
  }
  // These name a script file, so inline_code stays false; in "python3 tool.py -c x" the -c comes
  // after the script and does not count.
  for (const char* line : {"python3 tool.py -c x", "perl script.pl", "node app.js"}) {
    auto parsed = ParseShellCommands(line);
    ASSERT_TRUE(parsed) << line;
    EXPECT_FALSE(parsed->inline_code) << line;
  }
}

TEST(ShellParse, WordsAfterQuoteRemovalIncludeRedirectionTargets) {
  auto parsed = ParseShellCommands("cat ~/.s''sh/config > \"o u\"");
  ASSERT_TRUE(parsed);
  // The redirection target comes first in words, quotes are removed, and the tilde is left
  // unexpanded.
  EXPECT_EQ(parsed->words, (std::vector<std::string>{"o u", "cat", "~/.ssh/config"}));
}

TEST(ShellCheck, DenyListAndCredentialGuardSeeThroughTheLine) {
  // "touch" matches the program wherever it runs, and "git push*" matches the start of a command's
  // text; the "GIT push" case expects that match to ignore case.
  const std::vector<std::string> deny = {"touch", "git push*"};
  struct Case {
    const char* command;
    bool refused;
  };
  // "echo touch" passes because touch is only an argument there. The credential guard also catches
  // a store read through a redirection and one named in an --option=value word.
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
  // A program name taken from a variable cannot be read, so the check reports the line as not
  // parsed.
  EXPECT_FALSE(CheckShellCommand(Args("$X touch"), deny).parsed);
  // Interpreter code is put to the user only while a deny list is in force.
  EXPECT_FALSE(CheckShellCommand(Args("python3 -c 'import os'"), deny).parsed);
  EXPECT_TRUE(CheckShellCommand(Args("python3 -c 'import os'"), {}).parsed);
}

// Credential stores named by patterns the shell expands, and the stores
// beyond keys and cloud profiles.
TEST(ShellCheck, CredentialWordsAsTheShellExpandsThem) {
  // The temporary directory stands for the home folder. Real files are planted there so that
  // patterns the guard expands have something to match.
  testutil::TempDir home{"kolu-cred-home"};
  home.Write(".ssh/config", "Host x\n");
  home.Write(".git-credentials", "https://u:p@host\n");
  home.Write("proj/readme", "x\n");
  // The command runs in proj with the temp directory as home, so both ~ and ../ reach the planted
  // stores.
  const CommandPlace place{home.Path() + "/proj", home.Path(), {}};
  struct Case {
    const char* command;
    bool refused;
  };
  // Globs, brackets and braces are expanded against the real files, like the shell does. Stores
  // such as .netrc, .kube/config and .aws/credentials are refused by name even though they were
  // never created. "cat *" in proj only reaches readme, so it passes.
  const Case cases[] = {
      {"cat ~/.ss?/config", true},
      {"cat ~/.s[s]h/config", true},
      {"cd ~ && cat .s*/config", true},
      {"cat ~/.{ssh,x}/config", true},
      {"cat ~/.git-credential?", true},
      {"cat ~/.git-credentials", true},
      {"cat ~/.netrc", true},
      {"cat ~/.docker/config.json", true},
      {"cat ~/.kube/config", true},
      {"cat ~/.aws/credentials", true},
      {"cat ~/.config/gh/hosts.yml", true},
      {"cat ../.s*/config", true},
      {"cat *", false},
      {"cat readme", false},
      {"ls ~/.config/git", false},
  };
  for (const auto& c : cases) {
    const ShellCheck check = CheckShellCommand(Args(c.command), {}, place);
    EXPECT_EQ(!check.refusal.empty(), c.refused) << c.command << ": " << check.refusal;
  }
  // A link in the workspace that leads to a store names it too.
  std::filesystem::create_directory_symlink(home.Path() + "/.ssh", home.Path() + "/proj/keys");
  // The symlink keys points at .ssh, so the guard must follow the link to see that the path names
  // the store.
  EXPECT_FALSE(CheckShellCommand(Args("cat keys/config"), {}, place).refusal.empty());
}

// Words that lead into kolu's own folders refuse the command, however written.
TEST(ShellCheck, OwnFoldersAreRefusedInCommands) {
  testutil::TempDir home{"kolu-own-home"};
  home.Write(".local/share/kolu/keys/secret-key-v1", "k");
  home.Write(".config/kolu/agent-chat-v1.json", "{}");
  home.Write("notes.txt", "n");
  // The third field lists kolu's own folders. A word that reaches into them is refused even when
  // no credential store is involved.
  const CommandPlace place{
      home.Path(), home.Path(), {home.Path() + "/.config/kolu", home.Path() + "/.local/share/kolu"}};
  // Each line reaches a folder a different way: through a tilde, a glob, a recursive grep, an
  // --option=value word, sh -c, or an archive of the parent folder.
  for (const char* cmd : {"cat ~/.local/share/kolu/keys/secret-key-v1", "cat .local/share/ko*/keys/*",
                          "grep -r role .config/kolu", "cat --file=.config/kolu/agent-chat-v1.json",
                          "sh -c 'cat .config/kol?/agent-chat-v1.json'", "tar cf - .local/share/kolu"}) {
    const ShellCheck check = CheckShellCommand(Args(cmd), {}, place);
    // The refusal text must name the own-folder rule, not just refuse.
    EXPECT_NE(check.refusal.find("kolu's own folders"), std::string::npos) << cmd << ": " << check.refusal;
  }
  EXPECT_TRUE(CheckShellCommand(Args("cat notes.txt"), {}, place).refusal.empty());
}

// A workspace whose deny list holds "touch", with confirmation off.
struct TouchDenied {
  // The members are built in declaration order, so the workspace exists before NewRunner receives
  // its path. made is the file "touch x" would create.
  testutil::TempDir ws{"kolu-deny-ws"};
  std::unique_ptr<Runner> runner = NewRunner(ws.Path(), "agent");
  std::shared_ptr<ApprovalGate> gate = std::make_shared<ApprovalGate>();
  const std::filesystem::path made = std::filesystem::path(ws.Path()) / "x";
  TouchDenied() {
    ProjectPermissions perms;
    perms.TerminalDenylist = {"touch"};
    gate->SetProjectPermissions(perms, false);
    runner->Approvals = gate;
    // With ConfirmDangerous off, nothing is asked for ordinary commands, so any refusal below
    // comes from the deny list itself.
    runner->ConfirmDangerous = false;
  }
};

// The deny list holds through the runner even with confirmation off: the
// command never runs, and the refusal names the deny list.
TEST(ShellCheck, DeniedCommandsNeverRun) {
  TouchDenied f;
  auto& runner = f.runner;
  const std::filesystem::path& made = f.made;
  for (const char* cmd : {"\"touch\" x", "touch x;", "true && touch x", "touch x | cat", "sh -c 'touch x'",
                          "env touch x", "FOO=1 touch x", "(touch x)", "/usr/bin/touch x"}) {
    // Each spelling must be refused with denied_by_policy, its message must mention the deny list,
    // and no file x may appear.
    const json out = json::parse(runner->ExecuteWithID({}, "", "run_command", Args(cmd)));
    EXPECT_EQ(out.value("error", ""), "denied_by_policy") << cmd << " " << out.dump();
    EXPECT_NE(out.dump().find("deny list"), std::string::npos) << out.dump();
    EXPECT_FALSE(std::filesystem::exists(made)) << cmd;
  }
  // An allowed command still runs and its output comes back, which shows the runner was not
  // refusing everything.
  const json ok = json::parse(runner->ExecuteWithID({}, "", "run_command", Args("echo fine")));
  EXPECT_NE(ok.dump().find("fine"), std::string::npos) << ok.dump();
}

// Text typed into a terminal is a command line: the same deny list and
// credential guard hold for it, and wrappers are followed or put to the user.
TEST(ShellCheck, TerminalTextAndWrappersMeetTheDenyList) {
  TouchDenied f;
  auto& runner = f.runner;
  auto& gate = f.gate;
  std::vector<ApprovalRequest> asked;
  // The callback records each request and declines it at once, so every question the runner puts
  // is both counted and refused.
  gate->SetOnPending([&](const ApprovalRequest& r) {
    asked.push_back(r);
    gate->Resolve(r.ID, false);
  });
  const std::filesystem::path& made = f.made;
  struct Case {
    const char* tool;
    std::string args;
    const char* error;
  };
  // Terminal text is checked whether or not it ends in a newline, and one line can break both the
  // deny list and the credential guard. Followed wrappers hit the deny list directly. A pipe into
  // sh, python -c and awk cannot be checked, so they go to the user even with confirmation off.
  const Case cases[] = {
      {"terminal_send", json{{"id", "t"}, {"text", "touch fterm; cat ~/.ssh/id_rsa\n"}}.dump(), "denied_by_policy"},
      {"kolu_terminal_send", json{{"id", "t"}, {"text", "touch x\n"}}.dump(), "denied_by_policy"},
      {"kolu_terminal_send", json{{"id", "t"}, {"text", "cat ~/.ssh/id_rsa"}}.dump(), "denied_by_policy"},
      {"run_command", Args("script -qc 'touch x' /dev/null"), "denied_by_policy"},
      {"run_command", Args("unshare touch x"), "denied_by_policy"},
      {"run_command", Args("watch -g touch x"), "denied_by_policy"},
      {"run_command", Args("git -c alias.t='!touch x' t"), "denied_by_policy"},
      {"run_command", Args("echo 'touch x' | sh"), "confirmation_denied"},
      {"run_command", Args("python3 -c 'open(\"x\", \"w\")'"), "confirmation_denied"},
      {"run_command", Args("awk 'BEGIN{system(\"touch x\")}'"), "confirmation_denied"},
  };
  for (const auto& c : cases) {
    const json out = json::parse(runner->ExecuteWithID({}, "", c.tool, c.args));
    EXPECT_EQ(out.value("error", ""), c.error) << c.args << " " << out.dump();
    EXPECT_FALSE(std::filesystem::exists(made)) << c.args;
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(f.ws.Path()) / "fterm"));
  // The three questions are exactly the three confirmation_denied cases; none of the denied cases
  // asked.
  EXPECT_EQ(asked.size(), 3u);
}

// A declined call says what did not run.
TEST(ShellCheck, DeclineNamesWhatWasDeclined) {
  testutil::TempDir ws{"kolu-decline-ws"};
  auto runner = NewRunner(ws.Path(), "agent");
  auto gate = std::make_shared<ApprovalGate>();
  runner->Approvals = gate;
  runner->ConfirmDangerous = true;
  gate->SetOnPending([&](const ApprovalRequest& r) { gate->Resolve(r.ID, false); });
  // With confirmation on, make install is put to the user. After the decline, the message quotes
  // the command line.
  json out = json::parse(runner->ExecuteWithID({}, "c1", "run_command", Args("make install")));
  EXPECT_EQ(out.value("error", ""), "confirmation_denied");
  EXPECT_EQ(out.value("message", ""), "the command was declined and did not run: make install") << out.dump();
  out = json::parse(runner->ExecuteWithID({}, "c2", "write_file", json{{"path", "a"}, {"content", "b"}}.dump()));
  // For a tool other than run_command, the decline message names the tool instead of its
  // arguments.
  EXPECT_EQ(out.value("message", ""), "the call of write_file was declined and did not run") << out.dump();
}

// An unreadable line is put to the user even with confirmation off, and
// refused when there is no one to ask.
TEST(ShellCheck, UnreadableLineAsksOrIsRefused) {
  testutil::TempDir ws{"kolu-unread-ws"};
  auto runner = NewRunner(ws.Path(), "agent");
  runner->ConfirmDangerous = false;
  // Without an approval gate there is no one to ask, so the unreadable line is refused outright.
  const json alone = json::parse(runner->ExecuteWithID({}, "", "run_command", Args("$X touch y")));
  EXPECT_EQ(alone.value("error", ""), "denied_by_policy") << alone.dump();

  auto gate = std::make_shared<ApprovalGate>();
  runner->Approvals = gate;
  // The session-wide allowance for run_command would normally skip the question, but an unreadable
  // line must still be asked with an explicit prompt.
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
