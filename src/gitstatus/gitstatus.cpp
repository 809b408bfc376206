#include "gitstatus/gitstatus.h"

#include <set>

#include "git/status.h"
#include "procutil/run.h"

namespace kolu::gitstatus {
namespace {

constexpr auto kQueryTimeout = std::chrono::seconds(20);
constexpr int64_t kMaxOutput = 8 << 20;

}  // namespace

// The status parser is the git service's; the sidebar keeps only the counts.
RepoStatus ParsePorcelainV2(std::string_view out) {
  git::RepoStatus full;
  git::ParsePorcelainV2(out, full);
  RepoStatus st;
  st.Repo = true;
  st.Branch = full.Branch;
  st.Ahead = full.Ahead;
  st.Behind = full.Behind;
  // One entry per changed path, wherever it is listed.
  std::set<std::string, std::less<>> paths;
  for (const auto* list : {&full.Staged, &full.Unstaged, &full.Untracked, &full.Conflicts})
    for (const auto& c : *list) paths.insert(c.Path);
  st.Dirty = static_cast<int64_t>(paths.size());
  return st;
}

Result<RepoStatus> Query(std::stop_token stop, const std::string& git, const std::string& root) {
  procutil::Options o;
  o.Path = git;
  // No optional locks: a status in the background must never block the user's own git.
  // No fsmonitor: a repository's config must not choose a program for us to run.
  o.Args = {
      "--no-optional-locks",     "-c", "core.fsmonitor=false", "-C", root, "status", "--porcelain=v2", "--branch", "-z",
      "--untracked-files=normal"};
  o.Timeout = kQueryTimeout;
  o.MaxOutputBytes = kMaxOutput;
  procutil::Outcome out = procutil::Run(stop, o);
  if (!out.status) return std::unexpected(Error("gitstatus: " + out.status.error().Message()));
  if (out.result.TimedOut) return std::unexpected(Error("gitstatus: git status timed out in " + root));
  if (out.result.ExitCode != 0) return RepoStatus{};  // not a repository (128) or no such folder
  return ParsePorcelainV2(out.result.Stdout);
}

Service::Service(Options opts) : opts_(std::move(opts)) {
  worker_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  std::lock_guard lock(mu_);
  worker_id_ = worker_.get_id();
}

Service::~Service() {
  worker_.request_stop();
  cv_.notify_all();
}

void Service::QueueLocked(const std::string& root) {
  if (queued_.insert(root).second) queue_.push_back(root);
}

void Service::Track(const std::string& root) {
  if (root.empty()) return;
  {
    std::lock_guard lock(mu_);
    if (!tracked_.insert(root).second) return;
    QueueLocked(root);
  }
  cv_.notify_one();
}

void Service::Refresh(const std::string& root) {
  {
    std::lock_guard lock(mu_);
    if (!tracked_.contains(root)) return;
    QueueLocked(root);
  }
  cv_.notify_one();
}

void Service::Retain(const std::vector<std::string>& roots) {
  std::set<std::string, std::less<>> keep(roots.begin(), roots.end());
  std::lock_guard lock(mu_);
  std::erase_if(tracked_, [&](const std::string& r) { return !keep.contains(r); });
  std::erase_if(cache_, [&](const auto& kv) { return !keep.contains(kv.first); });
}

std::optional<RepoStatus> Service::Get(const std::string& root) const {
  std::lock_guard lock(mu_);
  auto it = cache_.find(root);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

uint64_t Service::QueriesRun() const {
  std::lock_guard lock(mu_);
  return runs_;
}

std::thread::id Service::WorkerId() const {
  std::lock_guard lock(mu_);
  return worker_id_;
}

void Service::Loop(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  const bool timer = opts_.RefreshInterval.count() > 0;
  auto next_sweep = Clock::now() + opts_.RefreshInterval;
  while (!stop.stop_requested()) {
    std::string root;
    {
      std::unique_lock lock(mu_);
      auto ready = [&] { return !queue_.empty(); };
      if (timer) {
        cv_.wait_until(lock, stop, next_sweep, ready);
      } else {
        cv_.wait(lock, stop, ready);
      }
      if (stop.stop_requested()) return;
      if (queue_.empty()) {
        // The timer: every tracked folder once more.
        next_sweep = Clock::now() + opts_.RefreshInterval;
        for (const auto& r : tracked_) QueueLocked(r);
        if (queue_.empty()) continue;
      }
      root = std::move(queue_.front());
      queue_.pop_front();
      queued_.erase(root);
    }
    Result<RepoStatus> got = Query(stop, opts_.GitPath, root);
    RepoStatus st = got ? *got : RepoStatus{};
    bool changed = false;
    {
      std::lock_guard lock(mu_);
      ++runs_;
      if (!tracked_.contains(root)) continue;
      auto it = cache_.find(root);
      changed = it == cache_.end() || it->second != st;
      cache_[root] = st;
    }
    if (changed && opts_.OnUpdate) opts_.OnUpdate(root);
  }
}

}  // namespace kolu::gitstatus
