// The pure parts of the git service: checks of callers' values, parsers and
// the drafted commit message.

#include <gtest/gtest.h>

#include <algorithm>

#include "base/testing/temp_dir.h"
#include "procutil/run.h"

#include "git/commit_draft.h"
#include "git/diff.h"
#include "git/parse.h"
#include "git/safe_git.h"
#include "git/service.h"
#include "git/status.h"
#include "git/worktree.h"

namespace kolu::git {
namespace {

using namespace std::string_literals;

// Each case either expects a cleaned path or an exact error message; an empty err picks the
// success branch. Dot segments and doubled slashes collapse ("a/./c/" gives "a/c"), while a ".."
// segment, a leading slash or a drive letter gives the escape error. The last input uses the s
// suffix so the embedded NUL stays in the string; a plain literal would end at the NUL and arrive
// as "a".
TEST(CleanRel, CleansAndRefuses) {
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {"a/./c/", "a/c", ""},
      {"a//b", "a/b", ""},
      // A name is what git gave: blanks, backslashes and line breaks are part of it.
      {"trailing.txt ", "trailing.txt ", ""},
      {" lead/x", " lead/x", ""},
      {"a\\b", "a\\b", ""},
      {"line\nbreak.txt", "line\nbreak.txt", ""},
      {"cr\r", "cr\r", ""},
      {":(top)", ":(top)", ""},
      {"../x", "", "git: path escapes repository"},
      {"a/../b", "", "git: path escapes repository"},
      {"/x", "", "git: path escapes repository"},
      {"C:/x", "", "git: path escapes repository"},
      {"", "", "git: invalid path"},
      {".", "", "git: invalid path"},
      {"a\0b"s, "", "git: invalid path"},
  };
  for (const auto& c : cases) {
    auto r = CleanRel(c.in);
    if (c.err.empty()) {
      // ASSERT ends the test before *r would be read from a failed result, and the message shows
      // both the input and the error text.
      ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.err) << c.in;
    }
  }
}

// Builds a NUL-separated config listing in which each entry is its scope, a NUL, "key\nvalue" and
// a NUL; for example {"local", "core.editor\n/tmp/evil"} becomes
// "local\0core.editor\n/tmp/evil\0". Starting from std::string(scope) makes '\0' an appended
// character rather than a pointer offset.
std::string Listing(std::initializer_list<std::pair<const char*, const char*>> entries) {
  std::string out;
  for (const auto& [scope, kv] : entries) out += std::string(scope) + '\0' + kv + '\0';
  return out;
}

// Only the repository's own keys are acted on; the user's value is the safe
// one where both set a key, and the user's credential helpers come back.
TEST(SafeGit, RepositoryProgramsAreOverridden) {
  // Local and worktree keys get overrides, while the command-scope and global gpg.program keys
  // give none. The local core.sshcommand is replaced by the global value, and the local credential
  // helper is emptied before the global one is added back.
  auto p = ScanRepoConfig(Listing({{"global", "core.sshcommand\nssh -i ~/.ssh/mine"},
                                   {"global", "credential.https://example.com.helper\nstore"},
                                   {"local", "core.sshcommand\n/tmp/evil"},
                                   {"local", "core.editor\n/tmp/evil"},
                                   {"local", "filter.a.b.clean\n/tmp/evil"},
                                   {"worktree", "merge.m.driver\n/tmp/evil %A"},
                                   {"local", "credential.helper\n/tmp/evil"},
                                   {"local", "commit.gpgsign\ntrue"},
                                   {"local", "remote.origin.uploadpack\n/tmp/evil"},
                                   {"local", "remote.origin.vcs\nevil"},
                                   {"command", "gpg.program\n/tmp/evil"},
                                   {"global", "gpg.program\n/usr/bin/gpg2"}}));
  // Pairs follow the order the keys appear in the listing. Filters get clean, smudge and process
  // emptied plus required=false, and the merge driver becomes git merge-file. An empty
  // credential.helper resets git's helper list, so the restored global helper comes after it.
  const std::vector<std::string> want = {"-c", "core.sshcommand=ssh -i ~/.ssh/mine",
                                         "-c", "core.editor=:",
                                         "-c", "filter.a.b.clean=",
                                         "-c", "filter.a.b.smudge=",
                                         "-c", "filter.a.b.process=",
                                         "-c", "filter.a.b.required=false",
                                         "-c", "merge.m.driver=git merge-file --marker-size=%L %A %O %B",
                                         "-c", "commit.gpgsign=false",
                                         "-c", "credential.helper=",
                                         "-c", "credential.https://example.com.helper=store"};
  EXPECT_EQ(p.Overrides, want);
  // The repository's uploadpack key is reported through this flag, not as a -c pair; no
  // receivepack key is listed, so ReceivePack stays false.
  EXPECT_TRUE(p.UploadPack);
  EXPECT_FALSE(p.ReceivePack);
  // Only the vcs key is a blocker, even though the uploadpack key sits under the same remote.
  EXPECT_EQ(p.RemoteBlockers, std::vector<std::string>{"remote.origin.vcs"});
  // Keys set only in global or system scope yield no overrides, filter keys included.
  EXPECT_TRUE(
      ScanRepoConfig(Listing({{"global", "core.pager\nless"}, {"system", "filter.lfs.clean\nx"}})).Overrides.empty());
}

// Where the guards go: before the command, after it for its own options, and
// a stash's paths marked literal one by one.
TEST(SafeGit, ArgumentsOfTheHardenedRun) {
  // Only the start and end of the hardened list are pinned, so guards placed between the head and
  // the command's arguments are not checked here.
  struct Case {
    std::vector<std::string> args;
    bool trusted;
    std::vector<std::string> head, tail;  // what the run begins with and ends with
  } cases[] = {
      {{"-C", "/r", "status", "-z"},
       true,
       {"--no-pager", "-c", "core.fsmonitor=false", "--literal-pathspecs"},
       {"-C", "/r", "status", "-z"}},
      {{"diff", "--", "a"},
       false,
       {"--no-pager"},
       {"diff", "--no-ext-diff", "--no-textconv", "--ignore-submodules=dirty", "--", "a"}},
      {{"stash", "show", "-p"}, false, {"--no-pager"}, {"stash", "show", "--no-ext-diff", "--no-textconv", "-p"}},
      {{"stash", "push", "--", "*.log"}, true, {"--no-pager"}, {"stash", "push", "--", ":(literal)*.log"}},
      {{"blame", "--", "a"}, false, {"--no-pager"}, {"blame", "--no-textconv", "--", "a"}},
  };
  // Each run gets the same fresh temporary directory as its working directory.
  testutil::TempDir dir{"kolu-safe-git"};
  for (const auto& c : cases) {
    procutil::Options o;
    o.Path = "git";
    o.Dir = dir.Path();
    o.Args = c.args;
    // Harden rewrites o.Args in place, and the checks below read the result; the call must succeed
    // in every case.
    ASSERT_TRUE(Harden({}, o, c.trusted));
    // Keeps the head and tail comparisons from reading past either end of o.Args.
    ASSERT_GE(o.Args.size(), c.head.size() + c.tail.size());
    EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), o.Args.begin())) << c.args[0];
    // Reverse iterators match the tail against the last elements of o.Args.
    EXPECT_TRUE(std::equal(c.tail.rbegin(), c.tail.rend(), o.Args.rbegin())) << c.args[0];
    const bool literal = std::find(o.Args.begin(), o.Args.end(), "--literal-pathspecs") != o.Args.end();
    // --literal-pathspecs is expected for every command except stash, where the "*.log" case shows
    // each path gets its own ":(literal)" prefix instead.
    EXPECT_EQ(literal, c.args[0] != "stash") << c.args[0];
    const bool hooks_off = std::find(o.Args.begin(), o.Args.end(), "core.hooksPath=/dev/null") != o.Args.end();
    // Hooks are pointed at /dev/null only when the run is not trusted.
    EXPECT_EQ(hooks_off, !c.trusted) << c.args[0];
  }
}

// Each bad name breaks one rule: a leading dash, a blank, "..", "@{", "~", "^", ":" or a
// backslash. A name of only blanks gives the "required" message instead of "invalid".
TEST(Checks, BranchNamesAndTokens) {
  for (const char* bad : {"-x", "a b", "a..b", "a@{1}", "a~1", "a^", "a:b", "a\\b"})
    EXPECT_EQ(ValidateBranch(bad).error().Message(), "git: invalid branch name") << bad;
  EXPECT_EQ(ValidateBranch("  ").error().Message(), "git: branch name required");
  EXPECT_TRUE(ValidateBranch("feature/x"));
  // A leading dash, a tab and DEL make a token unsafe, but "HEAD~1" passes, so "~" is allowed in
  // tokens although it is refused in branch names.
  EXPECT_TRUE(UnsafeGitToken("--orphan"));
  EXPECT_TRUE(UnsafeGitToken("a\tb"));
  EXPECT_TRUE(UnsafeGitToken("a\x7f"));
  EXPECT_FALSE(UnsafeGitToken("HEAD~1"));
}

// Global options before the subcommand, an unknown word such as an alias, and options that run a
// program or write a file are refused, as is an empty list. "log -c" fails while "grep -c x"
// passes, so the verdict depends on the subcommand.
TEST(Checks, RawArgumentsOfCallers) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
  } cases[] = {
      {{"log", "-n", "20", "--oneline"}, true},
      {{"worktree", "list", "--porcelain"}, true},
      {{"grep", "-c", "x"}, true},
      {{"log", "--", "--output=x"}, true},  // a path after "--"
      {{"-c", "core.pager=sh", "log"}, false},
      {{"--config-env=core.pager=X", "log"}, false},
      {{"--exec-path=/tmp", "log"}, false},
      {{"myalias"}, false},
      {{"submodule", "foreach", "sh"}, false},
      {{"bisect", "run", "sh"}, false},
      {{"difftool", "-x", "sh"}, false},
      {{"fetch", "--upload-pack=touch /tmp/x", "origin"}, false},
      {{"fetch", "-u", "x"}, false},
      {{"ls-remote", "--upload-pack", "sh", "x"}, false},
      {{"push", "--receive-pack=sh"}, false},
      {{"rebase", "--exec=sh", "main"}, false},
      {{"rebase", "-x", "sh"}, false},
      {{"log", "--output=/tmp/x"}, false},
      {{"diff", "--ext-diff"}, false},
      {{"log", "-c"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    // The joined text, with a trailing blank, serves only as the failure message.
    for (const auto& a : c.args) shown += a + " ";
    // Only success or failure is compared, not the error text.
    EXPECT_EQ(CheckGitArgs(c.args).has_value(), c.ok) << shown;
  }
}

// A trailing \r is dropped from each line and the final newline adds no empty element, but a blank
// line in the middle stays ("a\n\n" gives {"a", ""}). Empty input yields no lines.
TEST(Text, SplitLinesAndLessFold) {
  EXPECT_EQ(SplitLines("a\r\nb\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(SplitLines("a\n\n"), (std::vector<std::string>{"a", ""}));
  EXPECT_TRUE(SplitLines("").empty());
  // Folded text compares as lowercase: "_x" sorts before "Bx" because '_' (95) is below 'b' (98).
  // Ties put uppercase first, a prefix sorts first, bytes from 0x80 up sort after ASCII, and equal
  // strings are not less.
  EXPECT_TRUE(LessFold("a.txt", "B.txt"));
  EXPECT_TRUE(LessFold("A.txt", "a.txt"));
  EXPECT_TRUE(LessFold("ab", "ABC"));
  EXPECT_FALSE(LessFold("ABC", "ab"));
  EXPECT_TRUE(LessFold("_x", "Bx"));
  EXPECT_TRUE(LessFold("Z", "\xc3\xa9"));
  EXPECT_FALSE(LessFold("a", "a"));
}

// The message is the program and its arguments joined by blanks, then ": " and the fourth field;
// when that field is empty, "exit <code>" is used instead.
TEST(CommandError, Message) {
  CommandError e{"git", {"checkout", "main"}, 1, "error: pathspec", ""};
  EXPECT_EQ(e.Message(), "git checkout main: error: pathspec");
  CommandError empty{"git", {"status"}, 128, "", ""};
  EXPECT_EQ(empty.Message(), "git status: exit 128");
}

// Records end in NUL, so the s suffix is needed to keep them in one string. A type 2 record takes
// the next NUL field as the old path, and "new file.txt" shows the path is the rest of the record
// after the fixed fields.
TEST(Porcelain, NulSeparatedRecords) {
  std::string out =
      "# branch.oid 0123456789abcdef\0# branch.head (detached)\0# branch.ab +3 -1\0"
      "1 MM N... 100644 100644 100644 aaa bbb both.txt\0"
      "1 .D N... 100644 100644 000000 aaa bbb gone.txt\0"
      "1 A. N... 000000 100644 100644 aaa bbb new file.txt\0"
      "2 R. N... 100644 100644 100644 aaa bbb R100 b.txt\0a.txt\0"
      "u UU N... 100644 100644 100644 100644 a b c f.txt\0"
      "u UU N... 100644 100644 100644 100644 a b c f.txt\0"
      "u XY N... 100644 100644 100644 100644 a b c g.txt\0"
      "? Zeta.txt\0? alpha.txt\0? Beta.txt\0? line\nbreak.txt\0? \xc3\xa4.txt\0"s;
  RepoStatus st;
  ParsePorcelainV2(out, st);
  EXPECT_TRUE(st.Detached);
  // When detached, the branch shown is the first 7 characters of branch.oid.
  EXPECT_EQ(st.Branch, "0123456");
  EXPECT_EQ(st.Ahead, 3);
  EXPECT_EQ(st.Behind, 1);
  // In each "1" record, X feeds Staged and Y feeds Unstaged, and '.' means no change. The lists
  // come out sorted by path, so b.txt ('.') sorts before both.txt ('o').
  EXPECT_EQ(st.Staged,
            (std::vector<FileChange>{{"b.txt", "a.txt", "R"}, {"both.txt", "", "M"}, {"new file.txt", "", "A"}}));
  EXPECT_EQ(st.Unstaged, (std::vector<FileChange>{{"both.txt", "", "M"}, {"gone.txt", "", "D"}}));
  // The duplicate f.txt record collapses to one path and g.txt (status XY) is not listed, yet
  // Conflicts keeps all three records.
  EXPECT_EQ(st.ConflictedPaths, (std::vector<std::string>{"f.txt"}));
  EXPECT_EQ(st.Conflicts.size(), 3u);
  // Untracked paths follow LessFold order: alpha, Beta, "line\nbreak", Zeta, then ä, whose first
  // byte 0xC3 sorts after ASCII. The line break survives because -z records are not quoted.
  ASSERT_EQ(st.Untracked.size(), 5u);
  EXPECT_EQ(st.Untracked[0].Path, "alpha.txt");
  EXPECT_EQ(st.Untracked[1].Path, "Beta.txt");
  EXPECT_EQ(st.Untracked[2].Path, "line\nbreak.txt");
  EXPECT_EQ(st.Untracked[3].Path, "Zeta.txt");
  EXPECT_EQ(st.Untracked[4].Path, "\xc3\xa4.txt");
  EXPECT_FALSE(st.Clean);
}

TEST(Porcelain, HeadersAndLineForm) {
  RepoStatus st;
  // The newline form is accepted too. With oid "abc" the branch reads "HEAD", and "+x" leaves
  // Ahead at 0 while "-2" still sets Behind.
  ParsePorcelainV2("# branch.oid abc\n# branch.head (detached)\n# branch.ab +x -2\n", st);
  EXPECT_EQ(st.Branch, "HEAD");
  EXPECT_EQ(st.Ahead, 0);
  EXPECT_EQ(st.Behind, 2);
  EXPECT_TRUE(st.Clean);
  // st is reused: Detached returns to false and Untracked holds only the new entry, so these
  // fields are reset rather than added to. The quoted line-form path is unquoted.
  ParsePorcelainV2("# branch.oid (initial)\n# branch.head main\n? \"a\\tb\"\n", st);
  EXPECT_FALSE(st.Detached);
  EXPECT_EQ(st.Branch, "main");
  ASSERT_EQ(st.Untracked.size(), 1u);
  EXPECT_EQ(st.Untracked[0].Path, "a\tb");
}

TEST(Unquote, Escapes) {
  // Octal escapes are decoded only when the bytes form UTF-8, as \303\244 does for ä. \777 does
  // not fit in a byte, so its escape is left as written; the surrounding quotes are removed in
  // both cases, and unquoted input comes back unchanged with its blanks.
  EXPECT_EQ(UnquoteGitPath("\"a\\tb\""), "a\tb");
  EXPECT_EQ(UnquoteGitPath("\"\\303\\244.txt\""), "\xc3\xa4.txt");
  EXPECT_EQ(UnquoteGitPath("\"\\777\""), "\\777");
  EXPECT_EQ(UnquoteGitPath("\"\\377x\""), "\\377x");  // not UTF-8: left undecoded
  EXPECT_EQ(UnquoteGitPath(" plain "), " plain ");
}

TEST(Submodules, Listing) {
  // Each line is a one-character prefix, the hash, the path and an optional describe in
  // parentheses. The "short" line yields no entry, and the "X" line is reported with prefix " ".
  auto s = ParseSubmoduleStatus(" 1a2b sub (v1.0)\n+3c4d other (heads/main)\n-5e6f uninit\nXabc weird\nshort\n");
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0], (SubmoduleStatus{" ", "1a2b", "sub", "v1.0"}));
  EXPECT_EQ(s[1].Prefix, "+");
  EXPECT_EQ(s[2], (SubmoduleStatus{"-", "5e6f", "uninit", ""}));
  EXPECT_EQ(s[3].Prefix, " ");
}

TEST(Hunks, ParseAndCut) {
  const std::string diff =
      "diff --git a/x b/x\nindex 1..2 100644\n--- a/x\n+++ b/x\n"
      "@@ -1 +1 @@ fn()\n-a\n+b\n\\ No newline at end of file\n\nletters\n"
      "@@ -10,2 +10,3 @@\n c\n+d\n c\n"
      "diff --git a/y b/y\n--- a/y\n+++ b/y\n@@ -0,0 +1,2 @@\n+1\n+2\n";
  auto hunks = ParseUnifiedDiffHunks(diff);
  ASSERT_EQ(hunks.size(), 3u);
  EXPECT_EQ(hunks[0].OldCount, 1);
  EXPECT_EQ(hunks[0].NewCount, 1);
  EXPECT_EQ(hunks[0].Header, "fn()");
  ASSERT_EQ(hunks[0].Lines.size(), 3u);
  EXPECT_EQ(hunks[0].Lines[2].Kind, '\\');
  EXPECT_EQ(hunks[1].NewStart, 10);
  EXPECT_EQ(hunks[1].NewCount, 3);

  // Hunk indexes run across files, so index 2 is the only hunk of y. The patch keeps that file's
  // header lines and just the chosen hunk.
  auto second_file = BuildHunkPatch(diff, 2);
  ASSERT_TRUE(second_file);
  EXPECT_EQ(*second_file, "diff --git a/y b/y\n--- a/y\n+++ b/y\n@@ -0,0 +1,2 @@\n+1\n+2\n");
  auto last_of_first = BuildHunkPatch(diff, 1);
  ASSERT_TRUE(last_of_first);
  // For index 1 the file header of x is kept while the first hunk and its trailing stray lines are
  // left out.
  EXPECT_EQ(*last_of_first, "diff --git a/x b/x\nindex 1..2 100644\n--- a/x\n+++ b/x\n@@ -10,2 +10,3 @@\n c\n+d\n c\n");
  EXPECT_EQ(BuildHunkPatch(diff, 3).error().Message(), "git: hunk 3 out of range (3 hunks)");
  // A negative index gets its own message, distinct from the range error that names the hunk
  // count.
  EXPECT_EQ(BuildHunkPatch(diff, -1).error().Message(), "git: invalid hunk index -1");
}

TEST(Hunks, SyntheticNewFile) {
  // Backslashes in the path become slashes, and CRLF content becomes two "+" lines, giving "+1,2"
  // in the header.
  EXPECT_EQ(SyntheticNewFileDiff("sub\\a.txt", "x\r\ny\r\n"),
            "diff --git a/sub/a.txt b/sub/a.txt\nnew file mode 100644\n--- /dev/null\n+++ b/sub/a.txt\n"
            "@@ -0,0 +1,2 @@\n+x\n+y\n");
  // Empty content gives only the file header, with no hunk.
  EXPECT_EQ(SyntheticNewFileDiff("e", ""), "diff --git a/e b/e\nnew file mode 100644\n--- /dev/null\n+++ b/e\n");
}

TEST(Listings, BranchesRemotesStashesLog) {
  // Fields are separated by tabs: marker, name, hash, upstream. "*" marks the current branch, and
  // a line with too few fields is dropped.
  auto b = ParseBranches("*\tmain\t1a2b3c4\torigin/main\n \tfeat\t5d6e7f8\t\nonly\ttwo\n", false);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0], (Branch{"main", "1a2b3c4", "origin/main", true, false}));
  EXPECT_FALSE(b[1].Current);

  // Fetch and push lines with the same name merge into one Remote; a URL with no "(fetch)" or
  // "(push)" suffix becomes the fetch URL.
  auto r = ParseRemotes("origin\thttps://a (fetch)\norigin\tssh://b (push)\nup\t/x/y\n");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], (Remote{"origin", "https://a", "ssh://b"}));
  EXPECT_EQ(r[1].FetchURL, "/x/y");

  // With tabs, the last field is the date and the middle fields form the message, tabs included.
  // The "stash@{0}:" form gives an empty date, and a non-numeric index or a line without stash@ is
  // dropped.
  auto s = ParseStashList(
      "stash@{2}\tOn main: wip\t2 days ago\nstash@{1}\tsub\twith tab\tnow\nstash@{0}: WIP on main: 1a2b fix\n"
      "stash@{x}\tbad\tnow\nnostash\n");
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], (Stash{2, "stash@{2}", "On main: wip", "2 days ago"}));
  EXPECT_EQ(s[1].Message, "sub\twith tab");
  EXPECT_EQ(s[2], (Stash{0, "stash@{0}", "WIP on main: 1a2b fix", ""}));

  // The record with only four fields and the one with an empty first field are dropped, so only
  // the full six-field record survives.
  auto l = ParseLog("h1\ts1\tsubj\tme\tnow\tHEAD -> main\nh2\ts2\tsubj\tme\n\ts3\tx\ty\tz\n");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].Refs, "HEAD -> main");
}

TEST(Worktrees, PorcelainAndTokens) {
  // A "worktree" line starts a new record even without a blank line before it, so the locked entry
  // and /r/d still count as two; "refs/heads/" is stripped from branch names.
  auto w = ParseWorktreeListPorcelain(
      "worktree /r\nHEAD abc\nbranch refs/heads/main\n\nworktree /r/bare\nbare\n\n"
      "worktree /r/locked\nHEAD def\nbranch refs/heads/x\nlocked\nworktree /r/d\nHEAD 123\ndetached\n");
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0].Branch, "main");
  EXPECT_EQ(w[2].Branch, "x");
  EXPECT_TRUE(w[3].Detached);
  // Dashes, blanks and non-ASCII bytes go, the rest is lowercased, and the token is cut to 8
  // characters: "Agent-Thread 42" gives "agentthr". When nothing is left, "thread" is returned.
  EXPECT_EQ(ThreadToken("Agent-Thread 42"), "agentthr");
  EXPECT_EQ(ThreadToken("!!"), "thread");
  EXPECT_EQ(ThreadToken("\xc3\xa9t\xc3\xa9"), "t");
}

TEST(Worktrees, ManagedPathsOnLinux) {
  // thread-ab and task-1, one level below the repository's .kolu/worktrees, pass, and trailing
  // slashes on either argument are ignored. The name "other", a deeper path, the directory itself,
  // a ".." path and a different root all fail.
  EXPECT_TRUE(ManagedWorktree("/r", "/r/.kolu/worktrees/thread-ab"));
  EXPECT_TRUE(ManagedWorktree("/r/", "/r/.kolu/worktrees/task-1/"));
  EXPECT_FALSE(ManagedWorktree("/r", "/r/.kolu/worktrees/other"));
  EXPECT_FALSE(ManagedWorktree("/r", "/r/.kolu/worktrees/thread-ab/sub"));
  EXPECT_FALSE(ManagedWorktree("/r", "/r/.kolu/worktrees"));
  EXPECT_FALSE(ManagedWorktree("/r", "/r/.kolu/worktrees/thread-ab/../../../etc"));
  EXPECT_FALSE(ManagedWorktree("/r", "/other/.kolu/worktrees/thread-ab"));
}

TEST(Draft, Format) {
  // One added Markdown file under docs gives type docs, scope docs and "add <name>". The body
  // lists each file with its counts, followed by the branch line.
  EXPECT_EQ(FormatDraft("main", {{"docs/guide.md", 40, 0, false}}),
            "docs(docs): add guide.md\n\n- docs/guide.md (+40 -0)\n\nBranch: main");
  // Two src files, 6 lines added against 9 removed, give fix(src) with "update 2 files".
  EXPECT_EQ(FormatDraft("", {{"src/a.txt", 5, 9, false}, {"src/b.txt", 1, 0, false}}).substr(0, 25),
            "fix(src): update 2 files\n");
  EXPECT_TRUE(FormatDraft("", {{"a_test.go", 0, 4, false}, {"test_b.py", 1, 0, false}}).starts_with("test: "));
  // "top" and "TOP" share a lowercase scope, while files under different first directories get no
  // scope.
  EXPECT_TRUE(FormatDraft("", {{"top/a", 1, 0, false}, {"TOP/b", 1, 0, false}}).starts_with("feat(top): "));
  EXPECT_TRUE(FormatDraft("", {{"a/x", 1, 0, false}, {"b/y", 1, 0, false}}).starts_with("feat: "));
  std::vector<NumStat> many;
  for (int i = 0; i < 25; ++i) many.push_back({"f" + std::to_string(i), 1, 1, false});
  std::string d = FormatDraft("", many);
  // Of the 25 files, 20 are listed, and the body ends with "… 5 more".
  EXPECT_NE(d.find("- \u2026 5 more"), std::string::npos);
  std::string longname(80, 'x');
  std::string subj = FormatDraft("", {{longname, 1, 0, false}});
  // An 80-character name makes the subject line cut to 72 characters.
  EXPECT_EQ(subj.substr(0, subj.find('\n')).size(), 72u);
  // A binary entry ("-") gets 0 additions, and the malformed "bad" line is dropped.
  auto n = ParseNumStat("3\t1\ta.txt\n-\t-\tbin.dat\nbad\n");
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[1].Add, 0);
}

}  // namespace
}  // namespace kolu::git
