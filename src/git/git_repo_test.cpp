// The git service against real repositories made by the real git in
// temporary folders: conflicts, a stopped rebase, a submodule, a detached
// HEAD, odd file names, synchronisation with a bare repository on disk and
// with one served by git daemon on loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/free_port.h"
#include "base/testing/temp_dir.h"
#include "base/text.h"
#include "eventbus/eventbus.h"
#include "git/diff.h"
#include "git/registry.h"
#include "git/service.h"
#include "git/worktree.h"

namespace kolu::git {
namespace {

namespace fs = std::filesystem;

// POSIX single quoting: each ' becomes '\'' (close, escaped quote, reopen), so "it's" turns into
// 'it'\''s'.
std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Runs a shell line in dir; answers its standard output.
std::string Sh(const std::string& dir, const std::string& line, int* status = nullptr) {
  // The line runs in a subshell inside dir with stderr thrown away, so only standard output comes
  // back.
  std::string cmd = "cd " + Quoted(dir) + " && (" + line + ") 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  // With no status pointer the caller expects success, so a non-zero exit fails the test and names
  // the line.
  if (status)
    *status = WEXITSTATUS(rc);
  else
    EXPECT_EQ(WEXITSTATUS(rc), 0) << line;
  return out;
}

// Reduces any Result to a Status, so calls with different result types can share one case table.
template <class T>
Status S(const Result<T>& r) {
  return r ? Status{} : Fail(r.error());
}

void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  // Binary mode writes the bytes exactly as given, CRLF included.
  std::ofstream(path, std::ios::binary) << text;
}

class Repo : public ::testing::Test {
 protected:
  // A fixed identity lets commits succeed without user configuration, and pointing the global
  // config at /dev/null with system config off keeps the machine's settings out; child git
  // processes inherit these variables.
  void SetUp() override {
    ::setenv("GIT_AUTHOR_NAME", "T", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "t@example.com", 1);
    ::setenv("GIT_COMMITTER_NAME", "T", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "t@example.com", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    repo_ = tmp_.Join("repo");
    fs::create_directories(repo_);
    // "-b main" fixes the branch name that later expectations check.
    Sh(repo_, "git init -q -b main . && git config commit.gpgsign false");
    registry_ = std::make_shared<Registry>(tmp_.Join("cache"));
    svc_ = Service::New(repo_, registry_);
    // Every git run is counted, and those with --porcelain=v2 also count as status runs, which is
    // how the tests see cache hits and misses.
    svc_.OnRun = [this](const std::vector<std::string>& args) {
      ++runs_;
      if (std::find(args.begin(), args.end(), "--porcelain=v2") != args.end()) ++status_runs_;
    };
  }
  void Commit(const std::string& file, const std::string& text, const std::string& msg = "c") {
    Write(repo_ + "/" + file, text);
    // "add -A" stages everything pending in the worktree, not just file.
    Sh(repo_, "git add -A && git commit -q -m " + Quoted(msg));
  }
  testutil::TempDir tmp_{"kolu-git"};
  std::string repo_;
  std::shared_ptr<Registry> registry_;
  Service svc_;
  std::atomic<int> runs_{0}, status_runs_{0};
  Context ctx_;
};

// ---------------------------------------------------------------------------
// Hidden input: refused with a clear error before any git runs.

TEST_F(Repo, HiddenInputIsRefusedBeforeGitRuns) {
  // Each case must fail with kRefused while runs_ stays at 0, proving the refusal comes before git
  // starts; cases with an empty err check only the kind.
  Commit("a.txt", "a\n");
  std::string outside = tmp_.Join("outside");
  Write(outside + "/secret.txt", "secret\n");
  // Links inside the repository that lead out of it: reaching a file through them must count as
  // escaping.
  fs::create_directory_symlink(outside, repo_ + "/link-out");
  fs::create_symlink(outside + "/secret.txt", repo_ + "/secret-link");
  std::string marker = tmp_.Join("ran");
  struct Case {
    const char* what;
    std::function<Status()> call;
    std::string err;
  } cases[] = {
      {"global -c",
       [&] {
         // The marker file would appear if any of these options let a command run.
         return S(svc_.Git(ctx_, {"-c", "core.pager=touch " + marker, "log"}));
       },
       ""},
      {"alias", [&] { return S(svc_.Git(ctx_, {"evil"})); }, ""},
      {"upload-pack",
       [&] {
         return S(svc_.Git(ctx_, {"fetch", "--upload-pack=touch " + marker, "/nowhere"}));
       },
       ""},
      {"submodule foreach",
       [&] {
         return S(svc_.Git(ctx_, {"submodule", "foreach", "touch x"}));
       },
       ""},
      {"output file",
       [&] {
         return S(svc_.Git(ctx_, {"log", "--output=" + marker}));
       },
       ""},
      {"dotdot path", [&] { return svc_.StageFile(ctx_, "../outside/secret.txt"); }, "git: path escapes repository"},
      {"inner dotdot", [&] { return S(svc_.Diff(ctx_, "a/../../x", false)); }, "git: path escapes repository"},
      {"absolute path", [&] { return svc_.DiscardFile(ctx_, outside + "/secret.txt"); },
       "git: path escapes repository"},
      {"link folder out", [&] { return S(svc_.Diff(ctx_, "link-out/secret.txt", false)); },
       "git: path escapes repository"},
      {"link file out", [&] { return svc_.ResolveConflict(ctx_, "secret-link", "both"); },
       "git: path escapes repository"},
      {"ref option", [&] { return svc_.Checkout(ctx_, "--upload-pack=x"); }, "git: invalid ref"},
      {"merge option", [&] { return svc_.Merge(ctx_, "-Xtheirs"); }, "git: invalid ref"},
      {"branch option", [&] { return svc_.CreateBranch(ctx_, "-D", "", false); }, "git: invalid branch name"},
      {"start point option", [&] { return svc_.CreateBranch(ctx_, "x", "--orphan", true); },
       "git: invalid start point"},
      {"delete option", [&] { return svc_.DeleteBranch(ctx_, "--force", true); }, "git: invalid branch name"},
      {"stash option", [&] { return S(svc_.StashShow(ctx_, "--output=x")); }, "git: stash ref required"},
      {"commit option", [&] { return S(svc_.CommitDiff(ctx_, "--output=/tmp/x")); }, "git: commit hash required"},
      {"cherry-pick option", [&] { return svc_.CherryPick(ctx_, "-n"); }, "git: commit hash required"},
      {"base option", [&] { return S(svc_.BaseBranchDiff(ctx_, "--output=x")); }, "git: invalid base branch"},
      {"worktree branch option", [&] { return S(svc_.WorktreeAdd(ctx_, "wt", "-b", false)); },
       "git: branch name cannot start with '-'"},
      {"promote option", [&] { return svc_.PromoteWithConflictAbort(ctx_, "--abort"); }, "git: invalid source branch"},
      {"strategy", [&] { return svc_.ResolveConflict(ctx_, "a.txt", "-X"); },
       "git: strategy must be ours, theirs, or both"},
      {"unmanaged worktree", [&] { return WorktreeManager(svc_).Remove(ctx_, repo_); },
       "git: worktree path is outside .kolu/worktrees"},
  };
  for (const auto& c : cases) {
    // runs_ is reset per case, so each case's own git runs are counted.
    runs_ = 0;
    Status st = c.call();
    ASSERT_FALSE(st) << c.what;
    if (!c.err.empty()) {
      EXPECT_EQ(st.error().Message(), c.err) << c.what;
    }
    EXPECT_TRUE(st.error().Is(kRefused)) << c.what << ": " << st.error().Message();
    EXPECT_EQ(runs_.load(), 0) << c.what << " ran git";
  }
  // No case may have run a program that creates the marker.
  EXPECT_FALSE(fs::exists(marker));
}

// Repository configuration cannot pick programs for us: no fsmonitor, and
// hooks only for a trusted workspace.
TEST_F(Repo, FsmonitorAndHooksNeedTrust) {
  // A script named by core.fsmonitor, and a pre-commit hook, each touch their own marker file.
  Commit("a.txt", "a\n");
  std::string mon = tmp_.Join("fsmonitor-ran"), hook = tmp_.Join("hook-ran");
  Write(repo_ + "/.git/mon.sh", "#!/bin/sh\ntouch " + mon + "\n");
  Write(repo_ + "/.git/hooks/pre-commit", "#!/bin/sh\ntouch " + hook + "\n");
  Sh(repo_, "chmod +x .git/mon.sh .git/hooks/pre-commit && git config core.fsmonitor \"$PWD/.git/mon.sh\"");
  // A status probe must not start the fsmonitor program.
  ASSERT_TRUE(svc_.ProbeLive(ctx_));
  EXPECT_FALSE(fs::exists(mon));
  Write(repo_ + "/b.txt", "b\n");
  ASSERT_TRUE(svc_.StageFile(ctx_, "b.txt"));
  ASSERT_TRUE(svc_.Commit(ctx_, "b", false));
  EXPECT_FALSE(fs::exists(hook));
  // Trusted belongs to one Service value, so a copy can be trusted while svc_ stays untrusted.
  Service trusted = svc_;
  trusted.Trusted = true;
  Write(repo_ + "/c.txt", "c\n");
  ASSERT_TRUE(trusted.StageFile(ctx_, "c.txt"));
  ASSERT_TRUE(trusted.Commit(ctx_, "c", false));
  EXPECT_TRUE(fs::exists(hook));
}

// A repository's configuration names a program (one key per case, reached
// by one operation); untrusted, the program never runs, trusted it does.
TEST_F(Repo, ProgramsTheRepositoryNamesRunOnlyWhenTrusted) {
  // Every key gets two fresh repositories, one untrusted and one trusted; the marker program
  // touches its file and exits with 1, so the operations' results are ignored and only the marker
  // is checked.
  struct Case {
    const char* key;
    std::string config;  // shell lines run in the repository; $P is the marker program
    std::function<void(const Service&)> op;
    bool runs_when_trusted = true;  // fsmonitor stays off for every workspace
  };
  // Uses repo_, which each round points at its own new repository.
  auto modify = [this](const Service&) { Write(repo_ + "/a.txt", "changed\n"); };
  const std::vector<Case> cases = {
      {"filter clean", "git config filter.evil.clean \"$P\"",
       [&](const Service& s) {
         modify(s);
         (void)s.StageFile(ctx_, "a.txt");
       }},
      {"filter clean on status", "git config filter.evil.clean \"$P\"",
       [&](const Service& s) {
         Write(repo_ + "/a.txt", "MAIN\n");  // same size: only the content tells
         (void)s.ProbeLive(ctx_);
       }},
      {"filter smudge", "git config filter.evil.smudge \"$P\"",
       [&](const Service& s) {
         modify(s);
         (void)s.DiscardFile(ctx_, "a.txt");
       }},
      {"filter process", "git config filter.evil.process \"$P\"",
       [&](const Service& s) {
         modify(s);
         (void)s.StageFile(ctx_, "a.txt");
       }},
      {"included filter",
       "printf '[filter \"evil\"]\\n\\tclean = %s\\n' \"$P\" > ../inc.cfg && git config include.path ../../inc.cfg",
       [&](const Service& s) {
         // include.path is read relative to the .git folder, so "../../inc.cfg" names the same
         // file that printf wrote to "../inc.cfg" from the worktree.
         modify(s);
         (void)s.StageFile(ctx_, "a.txt");
       }},
      {"textconv", "git config diff.evil.textconv \"$P\"",
       [&](const Service& s) {
         modify(s);
         (void)s.Diff(ctx_, "a.txt", false);
       }},
      {"diff driver command", "git config diff.evil.command \"$P\"",
       [&](const Service& s) {
         modify(s);
         (void)s.Diff(ctx_, "a.txt", false);
       }},
      {"diff.external", "git config diff.external \"$P\"",
       [&](const Service& s) {
         modify(s);
         (void)s.Git(ctx_, {"diff"});
       }},
      {"textconv of history", "git config diff.evil.textconv \"$P\"",
       [&](const Service& s) { (void)s.CommitDiff(ctx_, "HEAD"); }},
      {"merge driver", "git config merge.evil.driver \"$P %A\"",
       [&](const Service& s) { (void)s.Merge(ctx_, "side"); }},
      {"gpg.program", "git config gpg.program \"$P\" && git config commit.gpgsign true",
       [&](const Service& s) {
         modify(s);
         (void)s.StageFile(ctx_, "a.txt");
         (void)s.Commit(ctx_, "signed?", false);
       }},
      {"uploadpack", "git config remote.origin.uploadpack \"$P\"", [&](const Service& s) { (void)s.Fetch(ctx_); }},
      {"receivepack", "git config remote.origin.receivepack \"$P\"",
       [&](const Service& s) { (void)s.Push(ctx_, false); }},
      {"core.sshCommand", "git config core.sshCommand \"$P\" && git remote set-url origin ssh://127.0.0.1:1/x",
       [&](const Service& s) { (void)s.Fetch(ctx_); }},
      {"core.fsmonitor", "git config core.fsmonitor \"$P\"", [&](const Service& s) { (void)s.ProbeLive(ctx_); }, false},
      {"pre-commit hook", "cp \"$P\" .git/hooks/pre-commit",
       [&](const Service& s) {
         modify(s);
         (void)s.StageFile(ctx_, "a.txt");
         (void)s.Commit(ctx_, "hooked", false);
       }},
  };
  int round = 0;
  for (const auto& c : cases) {
    for (bool trusted : {false, true}) {
      SCOPED_TRACE(std::string(c.key) + (trusted ? " trusted" : " untrusted"));
      // A separate folder per round keeps one round's config and marker from reaching another.
      const std::string dir = tmp_.Join("case" + std::to_string(++round));
      const std::string marker = dir + "/ran", prog = dir + "/prog.sh";
      repo_ = dir + "/repo";
      fs::create_directories(repo_);
      Write(prog, "#!/bin/sh\ntouch '" + marker + "'\nexit 1\n");
      Sh(dir, "chmod +x prog.sh && git init -q --bare remote.git");
      Sh(repo_, "git init -q -b main . && git config commit.gpgsign false && git remote add origin ../remote.git");
      // Routes a.txt through the filter, diff and merge drivers named evil that the cases
      // configure.
      Write(repo_ + "/.gitattributes", "a.txt filter=evil diff=evil merge=evil\n");
      Commit("a.txt", "one\n");
      // Pushes to the bare remote, builds a side branch that conflicts with main for the merge
      // driver, then ages a.txt and refreshes the index so a later write shows a new modification
      // time and git rereads the content; "; true" keeps the line succeeding whatever the refresh
      // reports.
      Sh(repo_,
         "git push -q -u origin main && git checkout -q -b side && echo side > a.txt && git commit -qam side && "
         "git checkout -q main && echo main > a.txt && git commit -qam main && touch -d '1 hour ago' a.txt && "
         "git update-index --refresh >/dev/null; true");
      // P holds the marker program's path for the case's config line.
      Sh(repo_, "P='" + prog + "'; " + c.config);
      Service s = Service::New(repo_, registry_);
      s.Trusted = trusted;
      c.op(s);
      // The marker may appear only in a trusted round of a case allowed to run its program;
      // fsmonitor never runs.
      EXPECT_EQ(fs::exists(marker), trusted && c.runs_when_trusted);
    }
  }
}

// A path is a name, never a pattern, and never trimmed: each case acts on
// its own file only, and its look-alikes keep their changes.
TEST_F(Repo, PathsAreLiteralNames) {
  // Names with glob characters, a leading colon, pathspec magic, a trailing space and a newline
  // all sit beside look-alike names.
  Commit("a.txt", "a\n");
  Commit("memo.txt", "memo\n");
  Commit(":memo.txt", "colon\n");
  Commit("trailing.txt", "t\n");
  Commit("trailing.txt ", "t-space\n");
  Commit("line\nbreak.txt", "nl\n");
  for (const char* f : {"a.txt", "memo.txt", ":memo.txt", "trailing.txt", "trailing.txt ", "line\nbreak.txt"})
    Write(repo_ + "/" + f, std::string("edited ") + f + "\n");
  Write(repo_ + "/*.log", "pattern\n");
  Write(repo_ + "/server.log", "server\n");
  Write(repo_ + "/logs/app.log", "app\n");
  Write(repo_ + "/*.txt", "star\n");
  Write(repo_ + "/:(top)", "magic\n");

  // A literal "*.log" is removed while server.log and logs/app.log stay, so the name is not
  // expanded as a glob.
  ASSERT_TRUE(svc_.DiscardFile(ctx_, "*.log"));
  EXPECT_FALSE(fs::exists(repo_ + "/*.log"));
  EXPECT_TRUE(fs::exists(repo_ + "/server.log"));
  EXPECT_TRUE(fs::exists(repo_ + "/logs/app.log"));

  ASSERT_TRUE(svc_.StageFile(ctx_, "*.txt"));
  // NULs are shown as '|', so exactly one staged name, "*.txt", is the expected result.
  EXPECT_EQ(Sh(repo_, "git diff --cached --name-only -z | tr '\\0' '|'"), "*.txt|");

  // A leading colon is not read as pathspec magic: the diff shows this file's edit and not
  // memo.txt's.
  auto memo = svc_.Diff(ctx_, ":memo.txt", false);
  ASSERT_TRUE(memo) << memo.error().Message();
  EXPECT_NE(memo->find("edited :memo.txt"), std::string::npos);
  EXPECT_EQ(memo->find("edited memo.txt"), std::string::npos);
  auto top = svc_.Diff(ctx_, ":(top)", false);
  ASSERT_TRUE(top) << top.error().Message();
  EXPECT_NE(top->find("magic"), std::string::npos);
  EXPECT_EQ(top->find("edited"), std::string::npos);

  // Discarding the name with the trailing space restores only that file; trailing.txt keeps its
  // edit, so no trimming took place.
  ASSERT_TRUE(svc_.DiscardFile(ctx_, "trailing.txt "));
  EXPECT_EQ(Sh(repo_, "cat 'trailing.txt '"), "t-space\n");
  EXPECT_EQ(Sh(repo_, "cat trailing.txt"), "edited trailing.txt\n");
  ASSERT_TRUE(svc_.DiscardFile(ctx_, "line\nbreak.txt"));
  EXPECT_EQ(Sh(repo_, "cat 'line\nbreak.txt'"), "nl\n");

  // The status gives the names back as they are, ready for the next action.
  auto st = svc_.ProbeLive(ctx_);
  ASSERT_TRUE(st) << st.error().Message();
  std::vector<std::string> unstaged;
  for (const auto& c : st->Unstaged) unstaged.push_back(c.Path);
  // trailing.txt is still listed as unstaged and the restored "trailing.txt " is not.
  EXPECT_NE(std::find(unstaged.begin(), unstaged.end(), "trailing.txt"), unstaged.end());
  EXPECT_EQ(std::find(unstaged.begin(), unstaged.end(), "trailing.txt "), unstaged.end());
}

// ---------------------------------------------------------------------------
// Status

TEST_F(Repo, StatusOfRenamesDeletesAndOddNames) {
  Commit("old name.txt", "one\ntwo\nthree\n");
  Commit("gone.txt", "g\n");
  Commit("both.txt", "1\n");
  // Covers a staged rename, a staged delete, and a file with both staged and unstaged changes.
  Sh(repo_, "git mv 'old name.txt' 'new name.txt' && git rm -q gone.txt");
  Write(repo_ + "/both.txt", "2\n");
  Sh(repo_, "git add both.txt");
  Write(repo_ + "/both.txt", "3\n");
  Write(repo_ + "/line\nbreak.txt", "x\n");
  Write(repo_ + "/\xc3\xbc ber.txt", "x\n");
  Write(repo_ + "/dir/tab\there.txt", "x\n");
  auto st = svc_.ProbeLive(ctx_);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->Branch, "main");
  // Each expected entry gives the path, the old path for a rename (empty otherwise) and the status
  // letter; the rename is listed under its new name.
  EXPECT_EQ(st->Staged, (std::vector<FileChange>{
                            {"both.txt", "", "M"}, {"gone.txt", "", "D"}, {"new name.txt", "old name.txt", "R"}}));
  EXPECT_EQ(st->Unstaged, (std::vector<FileChange>{{"both.txt", "", "M"}}));
  std::vector<std::string> untracked;
  for (const auto& u : st->Untracked) untracked.push_back(u.Path);
  // Tab, newline and UTF-8 names come back unquoted, in the byte order of the expected list.
  EXPECT_EQ(untracked, (std::vector<std::string>{"dir/tab\there.txt", "line\nbreak.txt", "\xc3\xbc ber.txt"}));
  EXPECT_FALSE(st->Clean);
  EXPECT_EQ(st->Repo, repo_);
}

TEST_F(Repo, MergeConflictThenBothSides) {
  Commit("f.txt", "base\n");
  Sh(repo_, "git checkout -q -b other");
  Commit("f.txt", "theirs\n");
  Sh(repo_, "git checkout -q main");
  Commit("f.txt", "ours\n");
  // The conflicting merge fails as kCommandFailed, with a message that begins with the git command
  // it ran.
  auto merged = svc_.Merge(ctx_, "other");
  ASSERT_FALSE(merged);
  EXPECT_TRUE(merged.error().Is(kCommandFailed));
  EXPECT_TRUE(merged.error().Message().starts_with("git merge --no-edit other: ")) << merged.error().Message();
  auto st = svc_.ProbeLive(ctx_);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Merging);
  EXPECT_EQ(st->ConflictedPaths, (std::vector<std::string>{"f.txt"}));
  // The strategy is given with spaces and mixed case and still accepted; "both" puts our side
  // before theirs.
  ASSERT_TRUE(svc_.ResolveConflict(ctx_, "f.txt", " Both "));
  std::ifstream in(repo_ + "/f.txt");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "ours\ntheirs\n");
  st = svc_.ProbeLive(ctx_);
  EXPECT_TRUE(st->ConflictedPaths.empty());
  // With the conflict resolved, continuing the merge leaves the repository no longer merging.
  ASSERT_TRUE(svc_.MergeContinue(ctx_));
  EXPECT_FALSE(svc_.ProbeLive(ctx_)->Merging);
}

TEST_F(Repo, RebaseStoppedMidwayThenAbort) {
  Commit("f.txt", "base\n");
  Sh(repo_, "git checkout -q -b topic");
  Commit("f.txt", "topic\n");
  Sh(repo_, "git checkout -q main");
  Commit("f.txt", "main\n");
  Sh(repo_, "git checkout -q topic");
  int rc = 0;
  // The rebase is started by hand and stops on the conflict, so the service sees a state it did
  // not create.
  Sh(repo_, "git rebase main", &rc);
  ASSERT_NE(rc, 0);
  auto st = svc_.ProbeLive(ctx_);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Rebasing);
  // A stopped rebase leaves HEAD detached, and both flags report it.
  EXPECT_TRUE(st->Detached);
  EXPECT_EQ(st->ConflictedPaths, (std::vector<std::string>{"f.txt"}));
  ASSERT_TRUE(svc_.RebaseAbort(ctx_));
  st = svc_.ProbeLive(ctx_);
  EXPECT_FALSE(st->Rebasing);
  // The abort returns to the branch the rebase started from.
  EXPECT_EQ(st->Branch, "topic");
}

TEST_F(Repo, SubmoduleAndDetachedHead) {
  std::string lib = tmp_.Join("lib");
  fs::create_directories(lib);
  Sh(lib, "git init -q -b main . && echo x > x && git add x && git commit -q -m lib");
  Commit("a.txt", "a\n");
  // protocol.file.allow=always is needed because git refuses local-path submodule clones by
  // default.
  Sh(repo_, "git -c protocol.file.allow=always submodule -q add " + Quoted(lib) + " sub && git commit -q -m sub");
  auto st = svc_.ProbeLive(ctx_);
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(st->Submodules.size(), 1u);
  EXPECT_EQ(st->Submodules[0].Path, "sub");
  // " " means the submodule is at the recorded commit, matching git submodule status.
  EXPECT_EQ(st->Submodules[0].Prefix, " ");
  EXPECT_EQ(st->Submodules[0].Commit, base::TrimSpaceCopy(Sh(repo_, "git rev-parse HEAD:sub")));
  EXPECT_TRUE(st->Clean);
  // A new commit checked out in the submodule: "+", as git submodule status says.
  Sh(repo_ + "/sub", "echo y > y && git add y && git commit -q -m y");
  // The status fingerprint covers only the superproject's metadata files, so a commit inside the
  // submodule needs the cache dropped by hand.
  svc_.InvalidateStatusCache();
  st = svc_.ProbeLive(ctx_);
  ASSERT_TRUE(st && st->Submodules.size() == 1u);
  EXPECT_EQ(st->Submodules[0].Prefix, "+");
  EXPECT_EQ(Sh(repo_, "git submodule status").substr(0, 1), "+");
  // The submodule goes back to its recorded commit before the superproject detaches.
  Sh(repo_, "git -C sub checkout -q HEAD~1");
  std::string oid = Sh(repo_, "git rev-parse HEAD~1");
  Sh(repo_, "git checkout -q --detach HEAD~1");
  st = svc_.ProbeLive(ctx_);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Detached);
  // A detached HEAD reports the commit's first seven hex digits as Branch.
  EXPECT_EQ(st->Branch, oid.substr(0, 7));
}

// ---------------------------------------------------------------------------
// Diffs, index operations, commits

// A hunk of a file with CRLF line ends stages, unstages and discards with its
// carriage returns intact.
TEST_F(Repo, CrlfHunksRoundTrip) {
  const std::string original = "one\r\ntwo\r\nthree\r\n";
  Commit("crlf.txt", original);
  Write(repo_ + "/crlf.txt", "one\r\nTWO\r\nthree\r\n");
  // Each call builds a fresh patch from hunk 0 of the current unstaged or staged diff, so every
  // step works from the state the last one left.
  auto hunk = [&](bool staged) {
    auto diff = svc_.Diff(ctx_, "crlf.txt", staged);
    EXPECT_TRUE(diff) << diff.error().Message();
    auto patch = BuildHunkPatch(diff ? *diff : "", 0);
    EXPECT_TRUE(patch) << patch.error().Message();
    return patch ? *patch : std::string();
  };
  ASSERT_TRUE(svc_.StageHunk(ctx_, hunk(false)));
  // The index copy now holds the CRLF edit with its carriage returns.
  EXPECT_EQ(Sh(repo_, "git show :crlf.txt"), "one\r\nTWO\r\nthree\r\n");
  ASSERT_TRUE(svc_.UnstageHunk(ctx_, hunk(true)));
  EXPECT_EQ(Sh(repo_, "git show :crlf.txt"), original);
  ASSERT_TRUE(svc_.DiscardHunk(ctx_, hunk(false)));
  EXPECT_EQ(Sh(repo_, "cat crlf.txt"), original);
}

// A stash shows its date; a pick of the branch's own commit is refused before
// it leaves the repository mid-pick, one from another branch lands.
TEST_F(Repo, StashDatesAndCherryPicks) {
  Commit("a.txt", "a\n", "first");
  Write(repo_ + "/a.txt", "wip\n");
  ASSERT_TRUE(svc_.StashPush(ctx_, "wip", false));
  auto stashes = svc_.Stashes(ctx_);
  ASSERT_TRUE(stashes && stashes->size() == 1u);
  EXPECT_EQ((*stashes)[0].Ref, "stash@{0}");
  EXPECT_NE((*stashes)[0].RelativeDate, "");
  EXPECT_EQ((*stashes)[0].Message, "On main: wip");

  const std::string own = base::TrimSpaceCopy(Sh(repo_, "git rev-parse HEAD"));
  // Picking HEAD itself is refused up front, and no CHERRY_PICK_HEAD is left behind.
  auto refused = svc_.CherryPick(ctx_, own);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("already on the current branch"), std::string::npos);
  EXPECT_FALSE(fs::exists(repo_ + "/.git/CHERRY_PICK_HEAD"));

  Sh(repo_,
     "git checkout -q -b side && echo s > s.txt && git add s.txt && git commit -qm side && "
     "git checkout -q main");
  const std::string side = base::TrimSpaceCopy(Sh(repo_, "git rev-parse side"));
  ASSERT_TRUE(svc_.CherryPick(ctx_, side));
  EXPECT_EQ(Sh(repo_, "git log -1 --format=%s"), "side\n");
  EXPECT_FALSE(fs::exists(repo_ + "/.git/CHERRY_PICK_HEAD"));
}

// The rebase state is git's own: its folders, never a pseudo-ref left behind.
TEST_F(Repo, RebaseStateFollowsTheRebaseFolders) {
  Commit("a.txt", "base\n");
  Sh(repo_,
     "git checkout -q -b topic && echo topic > a.txt && git commit -qam topic && git checkout -q main && "
     "echo main > a.txt && git commit -qam main && git checkout -q topic");
  int rc = 0;
  Sh(repo_, "git rebase main", &rc);
  ASSERT_NE(rc, 0);  // stopped on the conflict
  auto stopped = svc_.ProbeLive(ctx_);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->Rebasing);
  Sh(repo_, "echo resolved > a.txt && git add a.txt");
  // After the conflict is resolved and staged, continuing ends the rebase.
  ASSERT_TRUE(svc_.RebaseContinue(ctx_));
  auto done = svc_.ProbeLive(ctx_);
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->Rebasing);
  // A stray REBASE_HEAD outlives some rebases: no rebase for all that.
  Sh(repo_, "git rev-parse HEAD > .git/REBASE_HEAD");
  svc_.InvalidateStatusCache();
  auto stray = svc_.ProbeLive(ctx_);
  ASSERT_TRUE(stray);
  EXPECT_FALSE(stray->Rebasing);
}

TEST_F(Repo, DiffsHunksAndIndex) {
  std::string lines;
  for (int i = 1; i <= 30; ++i) lines += "line " + std::to_string(i) + "\n";
  Commit("f.txt", lines);
  std::string changed = lines;
  changed.replace(changed.find("line 2\n"), 7, "LINE 2\n");
  changed.replace(changed.find("line 28\n"), 8, "LINE 28\n");
  Write(repo_ + "/f.txt", changed);
  auto diff = svc_.Diff(ctx_, "f.txt", false);
  ASSERT_TRUE(diff);
  // The service's diff must match git's own output byte for byte, so the hunk indexes line up with
  // git.
  EXPECT_EQ(*diff, Sh(repo_, "git -c core.quotepath=false diff --unified=3 -- f.txt"));
  ASSERT_EQ(ParseUnifiedDiffHunks(*diff).size(), 2u);
  auto patch = BuildHunkPatch(*diff, 1);
  ASSERT_TRUE(patch);
  ASSERT_TRUE(svc_.StageHunk(ctx_, *patch));
  std::string staged = Sh(repo_, "git diff --cached");
  EXPECT_NE(staged.find("+LINE 28"), std::string::npos);
  EXPECT_EQ(staged.find("+LINE 2\n"), std::string::npos);
  ASSERT_TRUE(svc_.UnstageHunk(ctx_, *patch));
  EXPECT_EQ(Sh(repo_, "git diff --cached"), "");
  // A whitespace-only patch is refused with its own message.
  EXPECT_EQ(svc_.StageHunk(ctx_, "  \n").error().Message(), "git: patch required");

  // An untracked file gets a made-up diff; a binary one the three lines.
  Write(repo_ + "/sub/new.txt", "a\r\nb\r\n");
  // The untracked CRLF file's diff shows its lines without carriage returns; its staged diff is
  // empty, since it is not in the index.
  EXPECT_EQ(*svc_.Diff(ctx_, "sub/new.txt", false),
            "diff --git a/sub/new.txt b/sub/new.txt\nnew file mode 100644\n--- /dev/null\n+++ b/sub/new.txt\n"
            "@@ -0,0 +1,2 @@\n+a\n+b\n");
  EXPECT_EQ(*svc_.Diff(ctx_, "sub/new.txt", true), "");
  // A NUL inside the sniffed prefix turns the answer into the binary notice.
  std::string bin(200, 'x');
  bin[100] = '\0';
  Write(repo_ + "/b.bin", bin);
  EXPECT_EQ(*svc_.Diff(ctx_, "b.bin", false),
            "diff --git a/b.bin b/b.bin\nnew file mode 100644\nBinary files /dev/null and b/b.bin differ\n");

  // Discarding: a new file stays on disk untracked, an untracked one goes,
  // a tracked one returns to HEAD.
  Write(repo_ + "/added.txt", "n\n");
  Sh(repo_, "git add added.txt");
  // Discarding a file that was added but never committed drops it from the index and keeps it on
  // disk.
  ASSERT_TRUE(svc_.DiscardFile(ctx_, "added.txt"));
  EXPECT_TRUE(fs::exists(repo_ + "/added.txt"));
  EXPECT_EQ(Sh(repo_, "git ls-files added.txt"), "");
  // Discarding an untracked folder removes it and its files.
  ASSERT_TRUE(svc_.DiscardFile(ctx_, "sub"));
  EXPECT_FALSE(fs::exists(repo_ + "/sub/new.txt"));
  ASSERT_TRUE(svc_.DiscardFile(ctx_, "f.txt"));
  EXPECT_EQ(*svc_.ShowFileAtIndex(ctx_, "f.txt"), lines);
  // A path absent from HEAD shows as empty text.
  EXPECT_EQ(*svc_.ShowFileAtHEAD(ctx_, "added.txt"), "");
}

TEST_F(Repo, UnstageBeforeFirstCommitAndCommitFlow) {
  Write(repo_ + "/a.txt", "a\n");
  // Before the first commit there is no HEAD, yet unstaging must still work and leave the file on
  // disk.
  ASSERT_TRUE(svc_.StageFile(ctx_, "a.txt"));
  ASSERT_TRUE(svc_.UnstageFile(ctx_, "a.txt"));
  EXPECT_TRUE(fs::exists(repo_ + "/a.txt"));
  EXPECT_EQ(Sh(repo_, "git ls-files"), "");
  EXPECT_EQ(svc_.Commit(ctx_, "  ", false).error().Message(), "git: commit message required");
  ASSERT_TRUE(svc_.StageAll(ctx_));
  auto draft = svc_.DraftCommitMessage(ctx_, "");
  ASSERT_TRUE(draft) << draft.error().Message();
  // One new root file traces to feat, scope "a" from "a.txt" without its extension, verb add and
  // counts +1 -0.
  EXPECT_EQ(*draft, "feat(a): add a.txt\n\n- a.txt (+1 -0)\n\nBranch: main");
  // The message is stored trimmed.
  ASSERT_TRUE(svc_.Commit(ctx_, "  first  ", false));
  EXPECT_EQ(*svc_.LastCommitMessage(ctx_), "first");
  ASSERT_TRUE(svc_.Commit(ctx_, "", true));  // amend, message kept
  EXPECT_EQ(*svc_.LastCommitMessage(ctx_), "first");
  // With nothing staged git refuses the commit, and the error begins with the command.
  auto nothing = svc_.Commit(ctx_, "again", false);
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(nothing.error().Message().starts_with("git commit -m again: ")) << nothing.error().Message();
  // A clean tree leaves no stats to draft from.
  EXPECT_EQ(svc_.DraftCommitMessage(ctx_, "").error().Message(), "git: nothing to draft");
}

// One changing action at a time per folder; a refused one still drops the
// cache but announces nothing.
TEST_F(Repo, GateRefusesSecondActionAndCacheFollowsChanges) {
  Commit("a.txt", "a\n");
  eventbus::Bus bus;
  std::vector<std::string> published;
  auto unsub = bus.Subscribe(eventbus::kGitStatusChanged, [&](const eventbus::Event& e) {
    if (auto* s = std::any_cast<std::string>(&e.Payload)) published.push_back(*s);
  });
  svc_.Bus = &bus;
  // The trailing slash gives a second Service for the same folder, which must share svc_'s gate
  // and announce the repository without the slash.
  Service other = Service::New(repo_ + "/", registry_);
  other.Bus = &bus;
  ASSERT_TRUE(svc_.CachedStatus(ctx_));
  // The second call is answered from the cache, so only one status run is counted.
  ASSERT_TRUE(svc_.CachedStatus(ctx_));
  EXPECT_EQ(status_runs_.load(), 1);
  // Holding the gate makes the other Service's commit meet an action already in progress.
  ASSERT_TRUE(svc_.Gate()->TryEnter(false));
  Write(repo_ + "/a.txt", "b\n");
  auto refused = other.Commit(ctx_, "x", false);
  svc_.Gate()->Leave();
  EXPECT_EQ(refused.error().Message(), "git: another git action is in progress");
  EXPECT_TRUE(published.empty());
  ASSERT_TRUE(svc_.CachedStatus(ctx_));
  EXPECT_EQ(status_runs_.load(), 2);  // the refused commit dropped the cached status
  ASSERT_TRUE(svc_.StageFile(ctx_, "a.txt"));
  // A successful stage announces the repository path once.
  EXPECT_EQ(published, (std::vector<std::string>{repo_}));
  auto st = svc_.CachedStatus(ctx_);
  EXPECT_EQ(status_runs_.load(), 3);
  EXPECT_EQ(st->Staged.size(), 1u);
  // Another program's change to the index is seen through the fingerprint.
  Sh(repo_, "git reset -q");
  st = svc_.CachedStatus(ctx_);
  EXPECT_EQ(status_runs_.load(), 4);
  EXPECT_TRUE(st->Staged.empty());
  unsub();
}

// ---------------------------------------------------------------------------
// Run limits

TEST_F(Repo, OutputCapKeepsExitStatus) {
  // Nine MiB with a newline every 100 bytes, which the expectations treat as larger than
  // kMaxOutputBytes.
  std::string big(9 << 20, 'a');
  for (size_t i = 100; i < big.size(); i += 100) big[i] = '\n';
  Commit("big.txt", big);
  auto r = svc_.Raw(ctx_, {}, {}, {"show", "HEAD:big.txt"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ExitCode, 0);
  EXPECT_TRUE(r->Truncated);
  EXPECT_LE(r->Stdout.size(), static_cast<size_t>(kMaxOutputBytes));
  // A run that fails after a large output keeps its exit status.
  auto differs = svc_.Raw(ctx_, {}, {}, {"diff", "--no-index", "/dev/null", "big.txt"});
  ASSERT_TRUE(differs);
  EXPECT_TRUE(differs->Truncated);
  EXPECT_EQ(differs->ExitCode, 1);
}

// A remote that accepts and then says nothing: the fetch hangs until the
// time-out ends git's process group.
TEST_F(Repo, HangingFetchEndsAtTimeout) {
  Commit("a.txt", "a\n");
  // Listens on a loopback port the kernel picks (port 0 in the zeroed address) and accepts nothing
  // until the fetch returns, so git's connection waits in the backlog without an answer.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  Sh(repo_, "git remote add origin git://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x");
  Service s = svc_;
  s.Timeout = std::chrono::seconds(1);
  auto t0 = std::chrono::steady_clock::now();
  auto r = s.Fetch(ctx_);
  auto took = std::chrono::steady_clock::now() - t0;
  // The connection git opened is closed: the process that held it is gone.
  int conn = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  timeval tv{5, 0};
  ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[256];
  ssize_t n;
  while ((n = ::read(conn, buf, sizeof buf)) > 0) {
  }
  EXPECT_EQ(n, 0) << "git still holds the connection";
  ::close(conn);
  ::close(lfd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "git fetch --prune: timed out");
  // One second of timeout plus the time to end the process group must stay well under six seconds.
  EXPECT_LT(took, std::chrono::seconds(6));
}

// ---------------------------------------------------------------------------
// Synchronisation

class Sync : public Repo {
 protected:
  // Runs the same push, reject, fetch and pull round against any remote URL, starting from a
  // repository with no commits.
  void Exercise(const std::string& url) {
    Sh(repo_, "git remote add origin " + Quoted(url));
    Commit("a.txt", "a\n");
    ASSERT_TRUE(svc_.Push(ctx_, true)) << url;
    // The first push sets origin/main as the upstream.
    EXPECT_EQ(Sh(repo_, "git rev-parse --abbrev-ref @{upstream}"), "origin/main\n");
    auto remote = svc_.RemoteBranches(ctx_);
    ASSERT_TRUE(remote);
    ASSERT_EQ(remote->size(), 1u);
    EXPECT_EQ((*remote)[0].Name, "origin/main");

    // Someone else pushes; our push is then rejected, a pull brings it in.
    std::string peer = tmp_.Join("peer");
    // A peer clone pushes first, so our later push is not a fast-forward and is rejected.
    Sh(tmp_.Path(), "git clone -q " + Quoted(url) + " peer");
    Write(peer + "/p.txt", "p\n");
    Sh(peer, "git add p.txt && git commit -q -m peer && git push -q origin main");
    Commit("b.txt", "b\n");
    auto rejected = svc_.Push(ctx_, true);
    ASSERT_FALSE(rejected);
    EXPECT_NE(rejected.error().Message().find("rejected"), std::string::npos) << rejected.error().Message();
    ASSERT_TRUE(svc_.Fetch(ctx_));
    auto st = svc_.ProbeLive(ctx_);
    // After the fetch our branch is one commit ahead of and one behind the remote.
    EXPECT_EQ(st->Ahead, 1);
    EXPECT_EQ(st->Behind, 1);
    ASSERT_TRUE(svc_.Pull(ctx_)) << "pull";
    ASSERT_TRUE(svc_.Push(ctx_, true));
    EXPECT_TRUE(fs::exists(repo_ + "/p.txt"));
    EXPECT_EQ(svc_.ResolveDefaultBaseBranch(ctx_), "main");
  }
};

TEST_F(Sync, BareRepositoryOnDisk) {
  std::string bare = tmp_.Join("bare.git");
  Sh(tmp_.Path(), "git init -q --bare -b main bare.git");
  // pull.rebase is set so a pull of diverged branches merges rather than stopping for lack of a
  // setting.
  Sh(repo_, "git config pull.rebase false");
  Exercise(bare);
}

TEST_F(Sync, GitDaemonOnLoopback) {
  std::string base = tmp_.Join("served");
  fs::create_directories(base);
  Sh(base, "git init -q --bare -b main r.git");
  int port = testutil::FreeLoopbackPort();
  pid_t pid = ::fork();
  // The child starts its own process group, so kill(-pid) later ends the daemon and any children
  // it forked; _exit(127) covers a failed exec.
  if (pid == 0) {
    ::setpgid(0, 0);
    ::execlp("git", "git", "daemon", "--reuseaddr", "--export-all", "--enable=receive-pack", "--listen=127.0.0.1",
             ("--port=" + std::to_string(port)).c_str(), ("--base-path=" + base).c_str(), base.c_str(), nullptr);
    ::_exit(127);
  }
  // Wait until the daemon listens.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool up = false;
  // Polls with a connect every 20 ms for up to 20 seconds until the daemon answers.
  while (!up && std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(up);
  Sh(repo_, "git config pull.rebase false");
  Exercise("git://127.0.0.1:" + std::to_string(port) + "/r.git");
  ::kill(-pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// ---------------------------------------------------------------------------
// Branches, stashes, history, worktrees

TEST_F(Repo, BranchesStashesAndHistory) {
  Commit("a.txt", "a\n", "one");
  Commit("a.txt", "b\n", "two");
  // The new branch starts one commit back, and the branch list puts it before the current main.
  ASSERT_TRUE(svc_.CreateBranch(ctx_, "feature/x", "HEAD~1", false));
  auto list = svc_.Branches(ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "feature/x");
  EXPECT_TRUE((*list)[1].Current);
  ASSERT_TRUE(svc_.Checkout(ctx_, "feature/x"));
  // The checkout must drop the cached branch list, or the old current branch would still show.
  EXPECT_TRUE((*svc_.Branches(ctx_))[0].Current);  // the checkout dropped the cached list
  ASSERT_TRUE(svc_.Checkout(ctx_, "main"));
  ASSERT_TRUE(svc_.DeleteBranch(ctx_, "feature/x", true));

  Write(repo_ + "/a.txt", "c\n");
  Write(repo_ + "/u.txt", "u\n");
  // Stashing with untracked files included removes u.txt from disk, and popping brings it back.
  ASSERT_TRUE(svc_.StashPush(ctx_, "wip", true));
  EXPECT_FALSE(fs::exists(repo_ + "/u.txt"));
  auto stashes = svc_.Stashes(ctx_);
  ASSERT_TRUE(stashes);
  ASSERT_EQ(stashes->size(), 1u);
  EXPECT_EQ((*stashes)[0].Ref, "stash@{0}");
  EXPECT_EQ((*stashes)[0].Message, "On main: wip");
  EXPECT_NE(svc_.StashShow(ctx_, "stash@{0}")->find("+c"), std::string::npos);
  ASSERT_TRUE(svc_.StashPop(ctx_, "stash@{0}"));
  EXPECT_TRUE(fs::exists(repo_ + "/u.txt"));

  // These arguments yield only the commit "one", the older of the two.
  auto log = svc_.Log(ctx_, 1, 1);
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ((*log)[0].Subject, "one");
  auto head = svc_.Log(ctx_, 0, -5);
  EXPECT_EQ((*head)[0].Refs, "HEAD -> main");
  // A trailing newline in the commit argument is accepted, while an inner space is refused.
  EXPECT_NE(svc_.CommitDiff(ctx_, "HEAD~1\n")->find("one"), std::string::npos);
  EXPECT_EQ(svc_.CommitDiff(ctx_, "HEAD 1").error().Message(), "git: commit hash required");
}

TEST_F(Repo, ManagedWorktrees) {
  Commit("a.txt", "a\n");
  WorktreeManager m(svc_);
  // The thread label becomes the folder "thread-agentthr" and the branch "kolu/thread/agentthr"
  // under the managed folder.
  auto w = m.Create(ctx_, "Agent-Thread 42");
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(w->Path, repo_ + "/.kolu/worktrees/thread-agentthr");
  EXPECT_EQ(w->Branch, "kolu/thread/agentthr");
  EXPECT_TRUE(fs::exists(w->Path + "/a.txt"));
  // The managed folder goes into .git/info/exclude, which keeps it out of the status.
  EXPECT_NE(Sh(repo_, "cat .git/info/exclude").find(".kolu/worktrees/"), std::string::npos);
  EXPECT_TRUE(svc_.ProbeLive(ctx_)->Clean);  // the managed folder stays out of the status
  runs_ = 0;
  // A label that maps to the same name reuses the existing worktree at no more than one git run.
  auto again = m.Create(ctx_, "agent thr!");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Path, w->Path);
  int git_runs_for_reuse = runs_.load();
  EXPECT_LE(git_runs_for_reuse, 1);  // only the exclude-file lookup

  auto list = m.List(ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].Branch, "kolu/thread/agentthr");

  // Not a worktree, though it has a managed name: stays.
  std::string stray = repo_ + "/.kolu/worktrees/thread-stray";
  Write(stray + "/keep.txt", "k\n");
  // A folder with a managed name that is not a registered worktree is not removed.
  EXPECT_FALSE(m.Remove(ctx_, stray));
  EXPECT_TRUE(fs::exists(stray + "/keep.txt"));
  // A managed name that is a link to a folder elsewhere: refused outright.
  std::string elsewhere = tmp_.Join("elsewhere");
  Write(elsewhere + "/keep.txt", "k\n");
  // A managed name that is a link to a folder elsewhere is refused as being outside, and the
  // folder it points to survives.
  fs::create_directory_symlink(elsewhere, repo_ + "/.kolu/worktrees/thread-link");
  EXPECT_EQ(m.Remove(ctx_, repo_ + "/.kolu/worktrees/thread-link").error().Message(),
            "git: worktree path is outside .kolu/worktrees");
  EXPECT_TRUE(fs::exists(elsewhere + "/keep.txt"));

  ASSERT_TRUE(m.Remove(ctx_, w->Path));
  EXPECT_FALSE(fs::exists(w->Path));
  // The main worktree cannot be removed through the service.
  EXPECT_EQ(svc_.WorktreeRemove(ctx_, repo_, true).error().Message(), "git: cannot remove the main worktree");

  // Removed by hand first: prune settles it.
  auto third = m.Create(ctx_, "third");
  ASSERT_TRUE(third);
  fs::remove_all(third->Path);
  // A worktree whose folder was deleted by hand still removes, with prune clearing git's record.
  EXPECT_TRUE(m.Remove(ctx_, third->Path));
}

TEST_F(Repo, PromoteAbortsAConflictedMerge) {
  Commit("f.txt", "base\n");
  Sh(repo_, "git checkout -q -b other");
  Commit("f.txt", "theirs\n");
  Sh(repo_, "git checkout -q main");
  Commit("f.txt", "ours\n");
  // The conflicting merge fails with git's merge message, and the merge is aborted rather than
  // left in progress.
  auto r = svc_.PromoteWithConflictAbort(ctx_, "other");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("git merge --no-edit other: ")) << r.error().Message();
  EXPECT_FALSE(svc_.ProbeLive(ctx_)->Merging);
}

}  // namespace
}  // namespace kolu::git
