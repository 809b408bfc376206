// The two-second status and branch cache. An entry counts only while the
// repository's generation (raised by every change this program makes) and
// the fingerprint of its git metadata files (which sees other programs'
// changes) are what they were when it was read.

#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/file_read.h"
#include "base/text.h"
#include "eventbus/eventbus.h"
#include "git/cache.h"
#include "git/parse.h"
#include "git/registry.h"
#include "perf/cache_dir.h"
#include "perf/singleflight.h"
#include "perf/tiercache.h"

namespace kolu::git {

// Defines the JSON conversions for every field of these types, which the snapshot records below
// contain.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(FileChange, Path, OriginalPath, Code)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(SubmoduleStatus, Prefix, Commit, Path, Describe)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(RepoStatus, Repo, OID, Branch, Upstream, Ahead, Behind, Staged, Unstaged, Untracked,
                                   Conflicts, ConflictedPaths, Submodules, Detached, Rebasing, Merging, Clean)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Branch, Name, Hash, Upstream, Current, Remote)

// The stored records (outside the anonymous namespace: the caches' types name them).
struct StatusSnap {
  // The generation and fingerprint from the moment the status was read; a lookup accepts the
  // record only if both still match.
  uint64_t gen = 0;
  std::string fingerprint;
  RepoStatus status;
};
struct BranchSnap {
  uint64_t gen = 0;
  std::string fingerprint;
  std::vector<Branch> branches;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(StatusSnap, gen, fingerprint, status)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(BranchSnap, gen, fingerprint, branches)

namespace {

constexpr auto kTTL = std::chrono::seconds(2);

// Stamps a path as its modification time in nanoseconds plus its size, for example "5000000007:41"
// for 5 s 7 ns and 41 bytes. It gives "-" when stat fails, so a file that appears or vanishes also
// changes the stamp.
std::string FileStamp(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "-";
  int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return std::to_string(ns) + ":" + std::to_string(st.st_size);
}

}  // namespace

struct Registry::Caches {
  explicit Caches(const std::string& dir)
      : status(perf::NewTierCache<StatusSnap>(dir.empty() ? "" : dir + "/status", kTTL, 4'194'304, 128)),
        branches(perf::NewTierCache<BranchSnap>(dir.empty() ? "" : dir + "/branches", kTTL, 2'097'152, 128)) {}
  std::unique_ptr<perf::TierCache<StatusSnap>> status;
  std::unique_ptr<perf::TierCache<BranchSnap>> branches;
  // Invalidation holds this lock while it bumps the generation and drops entries, and each store
  // holds it while it checks and writes. This way a result read before an invalidation cannot be
  // stored after it.
  std::mutex mu;  // invalidation against stores
  perf::Group<std::string, RepoStatus> status_flight;
  perf::Group<std::string, std::vector<Branch>> branch_flight;
};

std::shared_ptr<Registry> Registry::Shared() {
  static std::shared_ptr<Registry> shared = std::make_shared<Registry>();
  return shared;
}

Registry::Registry(std::string cache_dir) : cache_dir_(std::move(cache_dir)) {}
Registry::~Registry() = default;

// An empty path gets a new gate each time, so it shares the gate with no one. Any other path keeps
// one gate, made on its first request.
std::shared_ptr<ActionGate> Registry::GateFor(const std::string& canonical) {
  if (canonical.empty()) return std::make_shared<ActionGate>();
  std::lock_guard lock(mu_);
  auto& g = gates_[canonical];
  if (!g) g = std::make_shared<ActionGate>();
  return g;
}

// A repository's counter starts at zero on first use; BumpGeneration creates it the same way
// before raising it.
uint64_t Registry::Generation(const std::string& repo) {
  std::lock_guard lock(mu_);
  auto& g = generations_[repo];
  if (!g) g = std::make_shared<std::atomic<uint64_t>>(0);
  return g->load();
}

void Registry::BumpGeneration(const std::string& repo) {
  std::lock_guard lock(mu_);
  auto& g = generations_[repo];
  if (!g) g = std::make_shared<std::atomic<uint64_t>>(0);
  g->fetch_add(1);
}

// Builds the caches once, on first use. With no configured folder it uses the user cache folder.
// Errors creating folders are ignored, and if no folder is found the caches get an empty path.
Registry::Caches& Registry::caches() {
  std::call_once(caches_once_, [this] {
    std::string dir = cache_dir_;
    if (dir.empty()) {
      // The user's own cache folder (0700), never a shared temporary one.
      if (auto d = perf::UserCacheDir("git-status-cache")) dir = *d;
    }
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(dir + "/status", ec);
      std::filesystem::create_directories(dir + "/branches", ec);
      ::chmod(dir.c_str(), 0700);
    }
    caches_ = std::make_unique<Caches>(dir);
  });
  return *caches_;
}

// Follows a ".git" file to the folder named on its first line, as in a worktree. A missing ".git",
// a ".git" folder, an unreadable file or a file with no "gitdir:" line all give repo + "/.git".
std::string ResolveGitDir(const std::string& repo) {
  std::string cand = repo + "/.git";
  struct stat st;
  if (::stat(cand.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return cand;
  auto head = base::ReadRegularPrefix(cand, 512);
  if (!head) return cand;
  std::string_view t = base::TrimSpace(head->bytes);
  if (t.size() > 2 && t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);
  t = base::TrimSpace(t.substr(0, t.find('\n')));
  if (base::ToLowerASCII(t.substr(0, 7)) != "gitdir:") return cand;
  std::string_view rest = base::TrimSpace(t.substr(7));
  if (rest.empty()) return cand;
  std::filesystem::path p{std::string(rest)};
  // A relative target is joined to the repository and normalized, so "gitdir:
  // ../main/.git/worktrees/wt" in /w/wt gives /w/main/.git/worktrees/wt. Only the prefix is
  // lowercased before the check, so "GITDIR:" also matches.
  if (p.is_relative()) p = std::filesystem::path(repo) / p;
  return p.lexically_normal().string();
}

// Joins "name=stamp;" for each listed path. A folder such as refs/heads is stamped by its own
// entry, which changes only when entries directly inside it are added, removed or renamed.
std::string GitMetaFingerprint(const std::string& repo) {
  static constexpr const char* kNames[] = {"HEAD",        "index",        "packed-refs", "FETCH_HEAD",
                                           "ORIG_HEAD",   "MERGE_HEAD",   "REBASE_HEAD", "CHERRY_PICK_HEAD",
                                           "refs/heads",  "refs/remotes", "refs/tags",   "rebase-merge",
                                           "rebase-apply"};
  std::string dir = ResolveGitDir(repo);
  std::string out;
  for (const char* n : kNames) {
    out += n;
    out += '=';
    out += FileStamp(dir + "/" + n);
    out += ';';
  }
  return out;
}

// Bumps the generation before dropping the status entry and both branch entries. The branch keys
// are built exactly as CachedBranches builds them: repository, NUL, then "local" or "remote".
void Service::InvalidateStatusCache() const {
  if (Repo.empty()) return;
  auto& c = registry_->caches();
  std::lock_guard lock(c.mu);
  registry_->BumpGeneration(Repo);
  (void)c.status->Invalidate(Repo);
  (void)c.branches->Invalidate(Repo + std::string(1, '\0') + "local");
  (void)c.branches->Invalidate(Repo + std::string(1, '\0') + "remote");
}

namespace {

// Reads the generation and fingerprint before anything else. A matching record is returned at
// once; otherwise one live probe runs per key. Because the key includes the generation and
// fingerprint, callers that saw different states never share a result.
Result<RepoStatus> LookupCachedStatus(const Service& s, Registry& reg, const Context& ctx) {
  if (s.Repo.empty()) return Fail("git: repository path required");
  if (auto ended = ctx.Ended(); !ended) return Fail(ended.error());
  auto& c = reg.caches();
  const uint64_t gen = reg.Generation(s.Repo);
  const std::string fp = GitMetaFingerprint(s.Repo);
  auto load = [&]() -> std::optional<RepoStatus> {
    auto snap = c.status->Get(s.Repo);
    if (snap && snap->gen == gen && snap->fingerprint == fp) return std::move(snap->status);
    return std::nullopt;
  };
  if (auto hit = load()) return *hit;
  std::string key = s.Repo + '\0' + "status" + '\0' + std::to_string(gen) + '\0' + fp;
  auto out = c.status_flight.Do(key, [&]() -> Result<RepoStatus> {
    // Checked again, because another run may have stored a record since the first check.
    if (auto hit = load()) return *hit;
    auto st = s.ProbeLive(ctx);
    if (!st) return st;
    std::lock_guard lock(c.mu);
    // Stores the result only if nothing changed during the probe; either way the fresh result is
    // returned.
    if (reg.Generation(s.Repo) == gen && GitMetaFingerprint(s.Repo) == fp)
      (void)c.status->Set(s.Repo, StatusSnap{gen, fp, *st}, 1);
    return st;
  });
  return std::move(out.result);
}

}  // namespace

// Publishes kGitStatusChanged on every success, cache hits included.
Result<RepoStatus> Service::CachedStatus(const Context& ctx) const {
  auto st = LookupCachedStatus(*this, *registry_, ctx);
  if (!st) return st;
  if (Bus) Bus->Publish(eventbus::kGitStatusChanged, *st);
  return st;
}

// Works like LookupCachedStatus, with one entry per repository and kind; an empty Repo skips the
// cache entirely.
Result<std::vector<Branch>> Service::CachedBranches(const Context& ctx, bool remote) const {
  if (Repo.empty()) return BranchesUncached(*this, ctx, remote);
  if (auto ended = ctx.Ended(); !ended) return Fail(ended.error());
  auto& c = registry_->caches();
  const uint64_t gen = registry_->Generation(Repo);
  const std::string fp = GitMetaFingerprint(Repo);
  const std::string kind = remote ? "remote" : "local";
  const std::string entry = Repo + '\0' + kind;
  auto load = [&]() -> std::optional<std::vector<Branch>> {
    auto snap = c.branches->Get(entry);
    if (snap && snap->gen == gen && snap->fingerprint == fp) return std::move(snap->branches);
    return std::nullopt;
  };
  if (auto hit = load()) return *hit;
  std::string key = entry + '\0' + std::to_string(gen) + '\0' + fp;
  auto out = c.branch_flight.Do(key, [&]() -> Result<std::vector<Branch>> {
    if (auto hit = load()) return *hit;
    auto list = BranchesUncached(*this, ctx, remote);
    if (!list) return list;
    std::lock_guard lock(c.mu);
    if (registry_->Generation(Repo) == gen && GitMetaFingerprint(Repo) == fp)
      (void)c.branches->Set(entry, BranchSnap{gen, fp, *list}, 1);
    return list;
  });
  return std::move(out.result);
}

}  // namespace kolu::git
