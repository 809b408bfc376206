// Repository status on a 100,000-file tree, on one whose 20,000 files all
// changed and on one with submodules, each beside git's own
// `git status --porcelain=v2` in the same run (uncached and cached), and the
// branch listing of a repository with 5,000 branches.
//
// The trees are built once in a private temporary folder (set
// KOLU_GIT_BENCH_DIR to keep them between runs).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/testing/temp_dir.h"
#include "git/registry.h"
#include "git/service.h"

namespace {

namespace fs = std::filesystem;

// Runs the line through the shell and returns its exit status, or -1 when the child did not exit
// normally, for example when it was killed by a signal.
int Sh(const std::string& line) {
  int rc = std::system(line.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string Root() {
  // Computed once. With KOLU_GIT_BENCH_DIR set, the trees persist there and are reused on later
  // runs. Otherwise a TempDir that is static inside the lambda lives until the program ends.
  static std::string root = [] {
    if (const char* d = std::getenv("KOLU_GIT_BENCH_DIR"); d && *d) {
      fs::create_directories(d);
      return std::string(d);
    }
    // Removed with everything in it when the program ends.
    static kolu::testutil::TempDir private_dir{"kolu-git-bench"};
    return private_dir.Path();
  }();
  return root;
}

// Environment assignments put before each git commit, so commits work without any user
// configuration. The trailing space separates them from the command they are joined to.
const char* kIdentity =
    "GIT_AUTHOR_NAME=b GIT_AUTHOR_EMAIL=b@example.com GIT_COMMITTER_NAME=b GIT_COMMITTER_EMAIL=b@example.com ";

// 100,000 tracked files in 1,000 folders, with a few changes.
std::string BuildBigTree() {
  std::string repo = Root() + "/big";
  // The marker is touched only as the last step of a full build. A build cut short has no marker
  // and is removed and rebuilt from scratch.
  if (fs::exists(repo + "/.git/kolu-bench-ready")) return repo;
  fs::remove_all(repo);
  fs::create_directories(repo);
  for (int d = 0; d < 1000; ++d) {
    std::string dir = repo + "/d" + std::to_string(d);
    fs::create_directories(dir);
    // 1,000 folders × 100 files = 100,000 files, each holding its own folder and file numbers, for
    // example "7 42".
    for (int f = 0; f < 100; ++f) std::ofstream(dir + "/f" + std::to_string(f) + ".txt") << d << ' ' << f << '\n';
  }
  Sh("cd " + repo + " && git init -q -b main . && git add -A && " + kIdentity + "git commit -q -m big");
  // Appending to f0.txt in d0 through d19 gives 20 modified files, and the next line adds 10
  // untracked files at the root.
  for (int i = 0; i < 20; ++i) std::ofstream(repo + "/d" + std::to_string(i) + "/f0.txt", std::ios::app) << "x\n";
  for (int i = 0; i < 10; ++i) std::ofstream(repo + "/new" + std::to_string(i) + ".txt") << "n\n";
  // One git status runs before the marker, so its index refresh happens during the build and not
  // in the first timed run.
  Sh("cd " + repo + " && git status >/dev/null && touch .git/kolu-bench-ready");
  return repo;
}

// Built on first call, so only the benchmarks that run pay for building their repository.
const std::string& BigTree() {
  static const std::string repo = BuildBigTree();
  return repo;
}

std::string BuildManyBranches() {
  std::string repo = Root() + "/branches";
  if (fs::exists(repo + "/.git/kolu-bench-ready")) return repo;
  fs::remove_all(repo);
  fs::create_directories(repo);
  // Feeds 5,000 create commands to a single update-ref --stdin instead of running git 5,000 times.
  // Together with main, the repository has 5,001 branches, the count BM_BranchesUncached checks.
  Sh("cd " + repo + " && git init -q -b main . && echo a > a && git add a && " + kIdentity +
     "git commit -q -m a && for i in $(seq 1 5000); do echo \"create refs/heads/feature/b$i HEAD\"; done | "
     "git update-ref --stdin && touch .git/kolu-bench-ready");
  return repo;
}

const std::string& ManyBranches() {
  static const std::string repo = BuildManyBranches();
  return repo;
}

// 20,000 tracked files in 200 folders, every one of them changed.
std::string BuildAllChanged() {
  std::string repo = Root() + "/changed";
  if (fs::exists(repo + "/.git/kolu-bench-ready")) return repo;
  fs::remove_all(repo);
  fs::create_directories(repo);
  for (int d = 0; d < 200; ++d) {
    std::string dir = repo + "/d" + std::to_string(d);
    fs::create_directories(dir);
    for (int f = 0; f < 100; ++f) std::ofstream(dir + "/f" + std::to_string(f) + ".txt") << d << ' ' << f << '\n';
  }
  Sh("cd " + repo + " && git init -q -b main . && git add -A && " + kIdentity + "git commit -q -m all");
  // Every one of the 20,000 files gets an extra line, so all of them show as modified.
  for (int d = 0; d < 200; ++d)
    for (int f = 0; f < 100; ++f)
      std::ofstream(repo + "/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt", std::ios::app) << "x\n";
  Sh("cd " + repo + " && git status >/dev/null && touch .git/kolu-bench-ready");
  return repo;
}

const std::string& AllChanged() {
  static const std::string repo = BuildAllChanged();
  return repo;
}

// A small repository with three submodules, one of them moved to a new commit.
std::string BuildWithSubmodules() {
  std::string repo = Root() + "/super";
  if (fs::exists(repo + "/.git/kolu-bench-ready")) return repo;
  fs::remove_all(repo);
  // The lib repository is rebuilt together with super, because super's submodules are added from
  // it.
  fs::remove_all(Root() + "/lib");
  fs::create_directories(repo);
  fs::create_directories(Root() + "/lib");
  Sh("cd " + Root() +
     "/lib && git init -q -b main . && for i in $(seq 1 200); do echo $i > f$i; done && git add -A && " + kIdentity +
     "git commit -q -m lib");
  std::string add;
  for (int i = 0; i < 3; ++i)
    add += " && git -c protocol.file.allow=always submodule -q add " + Root() + "/lib s" + std::to_string(i);
  // The extra commit inside s0 moves it away from the commit super recorded, which gives the one
  // moved submodule.
  Sh("cd " + repo + " && git init -q -b main . && echo a > a && git add a" + add + " && " + kIdentity +
     "git commit -q -m super && cd s0 && echo y > y && git add y && " + kIdentity +
     "git commit -q -m y && cd .. && git status >/dev/null && touch .git/kolu-bench-ready");
  return repo;
}

const std::string& WithSubmodules() {
  static const std::string repo = BuildWithSubmodules();
  return repo;
}

void GitStatusOf(benchmark::State& state, const std::string& repo) {
  // The flags stand for a full status run: branch header, NUL-separated output and every untracked
  // file. The output is thrown away.
  std::string cmd = "git -C " + repo + " status --porcelain=v2 --branch -z --untracked-files=all >/dev/null";
  for (auto _ : state) benchmark::DoNotOptimize(Sh(cmd));
}

void ProbeLiveOf(benchmark::State& state, const std::string& repo) {
  // Each benchmark builds its own service, but all of them share the registry folder Root()/cache.
  auto svc = kolu::git::Service::New(repo, std::make_shared<kolu::git::Registry>(Root() + "/cache"));
  kolu::git::Context ctx;
  for (auto _ : state) {
    auto st = svc.ProbeLive(ctx);
    if (!st) state.SkipWithError(st.error().Message().c_str());
    benchmark::DoNotOptimize(st);
  }
}

void BM_GitStatus_20kChanged(benchmark::State& state) { GitStatusOf(state, AllChanged()); }
BENCHMARK(BM_GitStatus_20kChanged)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_ProbeLive_20kChanged(benchmark::State& state) { ProbeLiveOf(state, AllChanged()); }
BENCHMARK(BM_ProbeLive_20kChanged)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_GitStatus_Submodules(benchmark::State& state) { GitStatusOf(state, WithSubmodules()); }
BENCHMARK(BM_GitStatus_Submodules)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_ProbeLive_Submodules(benchmark::State& state) { ProbeLiveOf(state, WithSubmodules()); }
BENCHMARK(BM_ProbeLive_Submodules)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GitStatusPorcelainV2(benchmark::State& state) {
  std::string repo = BigTree();
  std::string cmd = "git -C " + repo + " status --porcelain=v2 --branch -z --untracked-files=all >/dev/null";
  for (auto _ : state) benchmark::DoNotOptimize(Sh(cmd));
}
BENCHMARK(BM_GitStatusPorcelainV2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole live probe (rev-parse, status, two ref probes, submodules), no cache.
void BM_ProbeLive(benchmark::State& state) {
  auto svc = kolu::git::Service::New(BigTree(), std::make_shared<kolu::git::Registry>(Root() + "/cache"));
  kolu::git::Context ctx;
  for (auto _ : state) {
    auto st = svc.ProbeLive(ctx);
    if (!st) state.SkipWithError(st.error().Message().c_str());
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_ProbeLive)->Unit(benchmark::kMillisecond)->UseRealTime();

// A cached read: the fingerprint's file stamps and a memory lookup.
void BM_CachedStatusHit(benchmark::State& state) {
  auto svc = kolu::git::Service::New(BigTree(), std::make_shared<kolu::git::Registry>(Root() + "/cache"));
  kolu::git::Context ctx;
  (void)svc.CachedStatus(ctx);
  for (auto _ : state) {
    auto st = svc.CachedStatus(ctx);
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_CachedStatusHit)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_GitForEachRef(benchmark::State& state) {
  std::string repo = ManyBranches();
  std::string cmd = "git -C " + repo +
                    " for-each-ref refs/heads "
                    "'--format=%(HEAD)%09%(refname:short)%09%(objectname:short)%09%(upstream:short)' >/dev/null";
  for (auto _ : state) benchmark::DoNotOptimize(Sh(cmd));
}
BENCHMARK(BM_GitForEachRef)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BranchesUncached(benchmark::State& state) {
  auto svc = kolu::git::Service::New(ManyBranches(), std::make_shared<kolu::git::Registry>(Root() + "/cache"));
  kolu::git::Context ctx;
  for (auto _ : state) {
    // Called before every listing, so this uncached run differs from BM_BranchesCached, which
    // warms the service once and then only reads.
    svc.InvalidateStatusCache();
    auto list = svc.Branches(ctx);
    // 5,001 is the 5,000 feature branches plus main. Any other count, or an error, marks the run
    // as failed.
    if (!list || list->size() != 5001) state.SkipWithError("branch list");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_BranchesUncached)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BranchesCached(benchmark::State& state) {
  auto svc = kolu::git::Service::New(ManyBranches(), std::make_shared<kolu::git::Registry>(Root() + "/cache"));
  kolu::git::Context ctx;
  (void)svc.Branches(ctx);
  for (auto _ : state) benchmark::DoNotOptimize(svc.Branches(ctx));
}
BENCHMARK(BM_BranchesCached)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
