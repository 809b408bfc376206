#include "gitstatus/gitstatus.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <set>

#include "base/text.h"
#include "git/safe_git.h"
#include "git/status.h"
#include "gitstatus/git_dir_watch.h"
#include "procutil/run.h"

namespace kolu::gitstatus {
namespace {

constexpr auto kQueryTimeout = std::chrono::seconds(20);
constexpr int64_t kMaxOutput = 8 << 20;

// The folder holding root's HEAD and index, and the one holding its refs (the
// same but in a linked work tree); none outside a repository.
std::pair<std::string, std::string> GitDirs(std::stop_token stop, const std::string& git, const std::string& root) {
  procutil::Options o;
  o.Path = git;
  o.Args = {"-C", root, "rev-parse", "--path-format=absolute", "--git-dir", "--git-common-dir"};
  o.Timeout = kQueryTimeout;
  o.MaxOutputBytes = 64 << 10;
  // rev-parse starts nothing the configuration names: no need to read it first.
  if (!git::Harden(stop, o, /*trusted=*/true)) return {};
  procutil::Outcome out = procutil::Run(stop, o);
  if (!out.status || out.result.ExitCode != 0) return {};
  std::vector<std::string_view> lines = base::SplitLines(out.result.Stdout);
  if (lines.empty() || lines[0].empty()) return {};
  return {std::string(lines[0]), std::string(lines.size() > 1 ? lines[1] : lines[0])};
}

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

Result<RepoStatus> Query(std::stop_token stop, const std::string& git, const std::string& root, bool trusted) {
  procutil::Options o;
  o.Path = git;
  // No optional locks: a status in the background must never block the user's own git.
  o.Args = {"--no-optional-locks", "-C",       root, "status",
            "--porcelain=v2",      "--branch", "-z", "--untracked-files=normal"};
  o.Timeout = kQueryTimeout;
  o.MaxOutputBytes = kMaxOutput;
  // A status refreshes the index, which runs clean filters: none the repository names unless trusted.
  if (auto safe = git::Harden(stop, o, trusted); !safe)
    return std::unexpected(Error("gitstatus: " + safe.error().Message()));
  procutil::Outcome out = procutil::Run(stop, o);
  if (!out.status) return std::unexpected(Error("gitstatus: " + out.status.error().Message()));
  if (out.result.TimedOut) return std::unexpected(Error("gitstatus: git status timed out in " + root));
  if (out.result.ExitCode != 0) return RepoStatus{};  // not a repository (128) or no such folder
  return ParsePorcelainV2(out.result.Stdout);
}

Service::Service(Options opts) : opts_(std::move(opts)), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  worker_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  std::lock_guard lock(mu_);
  worker_id_ = worker_.get_id();
}

Service::~Service() {
  worker_.request_stop();
  Wake();
}

void Service::Wake() {
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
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
  Wake();
}

void Service::Refresh(const std::string& root) {
  {
    std::lock_guard lock(mu_);
    if (!tracked_.contains(root)) return;
    QueueLocked(root);
  }
  Wake();
}

void Service::Retain(const std::vector<std::string>& roots) {
  std::set<std::string, std::less<>> keep(roots.begin(), roots.end());
  {
    std::lock_guard lock(mu_);
    std::erase_if(tracked_, [&](const std::string& r) { return !keep.contains(r); });
    std::erase_if(cache_, [&](const auto& kv) { return !keep.contains(kv.first); });
  }
  Wake();  // the worker drops the watches of folders gone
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
  std::optional<GitDirWatch> watch;
  if (opts_.WatchGitDirs) watch.emplace();
  // Folders whose metadata changed, queried once it settles.
  std::set<std::string> settling;
  Clock::time_point settle_at{};
  std::set<std::string> watched;  // folders whose metadata the watch has (or that have none)
  while (!stop.stop_requested()) {
    std::string root;
    {
      std::lock_guard lock(mu_);
      if (!queue_.empty()) {
        root = std::move(queue_.front());
        queue_.pop_front();
        queued_.erase(root);
      }
    }
    if (root.empty()) {
      // Nothing queued: wait for a wake, a change of git metadata, the
      // settling of one, or the timer.
      auto now = Clock::now();
      std::optional<Clock::time_point> due;
      if (!settling.empty()) due = settle_at;
      if (timer && (!due || next_sweep < *due)) due = next_sweep;
      int timeout = -1;
      if (due) {
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(*due - now, Clock::duration{0}));
        timeout = static_cast<int>(wait.count());
      }
      pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {watch && watch->Valid() ? watch->Fd() : -1, POLLIN, 0}};
      int r = ::poll(fds, 2, timeout);
      if (stop.stop_requested()) return;
      if (r < 0 && errno != EINTR) return;
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        (void)!::read(wake_.get(), &v, sizeof v);
      }
      if (fds[1].revents & POLLIN) {
        std::set<std::string> changed = watch->ReadChanged();
        if (!changed.empty()) {
          settling.insert(changed.begin(), changed.end());
          settle_at = Clock::now() + kSettle;  // from the last change of the burst
        }
      }
      now = Clock::now();
      std::lock_guard lock(mu_);
      if (watch) {
        // Watches of folders no longer tracked go.
        for (auto it = watched.begin(); it != watched.end();) {
          if (tracked_.contains(*it)) {
            ++it;
            continue;
          }
          watch->Remove(*it);
          it = watched.erase(it);
        }
      }
      if (!settling.empty() && now >= settle_at) {
        for (const auto& r : settling) {
          if (tracked_.contains(r)) QueueLocked(r);
        }
        settling.clear();
      }
      if (timer && now >= next_sweep) {
        // The timer: every tracked folder once more.
        next_sweep = now + opts_.RefreshInterval;
        for (const auto& r : tracked_) QueueLocked(r);
      }
      continue;
    }
    if (watch && watch->Valid() && watched.insert(root).second) {
      auto [git_dir, common_dir] = GitDirs(stop, opts_.GitPath, root);
      watch->Add(root, git_dir, common_dir);
    }
    Result<RepoStatus> got = Query(stop, opts_.GitPath, root, opts_.Trusted && opts_.Trusted(root));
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
