#pragma once
// The branch and the number of changed files of the folders the sidebar lists.
// `git status` runs on the service's own thread, one folder at a time, when a
// folder is first tracked, when a watcher asks for it, and when git changes
// the folder's metadata (HEAD, the index, the refs; seen through inotify, so
// an idle window never wakes for it). A timer that sweeps every folder is
// there for callers that ask for one. Readers only ever see the cache.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace kolu::gitstatus {

struct RepoStatus {
  bool Repo = false;   // the folder is inside a work tree
  std::string Branch;  // the checked-out branch, or the short commit when detached
  int64_t Dirty = 0;   // changed, staged, unmerged and untracked entries
  int64_t Ahead = 0;
  int64_t Behind = 0;
  bool operator==(const RepoStatus&) const = default;
};

// Reads the output of `git status --porcelain=v2 --branch -z`.
RepoStatus ParsePorcelainV2(std::string_view out);

// Runs git once for the folder (blocking). A folder outside any repository is
// a RepoStatus with Repo false, not an error; a git that cannot run is an error.
// trusted: the repository's configuration may name programs for git to run.
Result<RepoStatus> Query(std::stop_token stop, const std::string& git, const std::string& root, bool trusted = false);

struct Options {
  std::string GitPath = "git";
  std::chrono::milliseconds RefreshInterval{0};  // zero or less: no timer
  // Watch each folder's git metadata and query it again after a change.
  bool WatchGitDirs = true;
  // Whether the user trusts a folder's workspace (any thread); unset: none is.
  std::function<bool(const std::string& root)> Trusted;
  // Called on the service's thread after a folder's status changed.
  std::function<void(const std::string& root)> OnUpdate;
};

class Service {
 public:
  explicit Service(Options opts);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Any thread, cheap: remembers the folder; the first time it also queues a query.
  void Track(const std::string& root);
  // Any thread: queues a fresh query of a tracked folder (a watcher saw a change).
  void Refresh(const std::string& root);
  // Forgets every folder not in the list.
  void Retain(const std::vector<std::string>& roots);
  // The cached status; none before the first query of the folder has finished.
  std::optional<RepoStatus> Get(const std::string& root) const;
  // Queries run so far, and whether any of them ran on another thread than the service's.
  uint64_t QueriesRun() const;
  std::thread::id WorkerId() const;

 private:
  void Loop(std::stop_token stop);
  void QueueLocked(const std::string& root);
  void Wake();

  // Changes of git metadata come in bursts (a lock file, a write, a rename):
  // one query follows the last of them by this much.
  static constexpr std::chrono::milliseconds kSettle{150};

  Options opts_;
  mutable std::mutex mu_;
  base::UniqueFd wake_;  // an eventfd: the queue or the tracked set changed, or stop
  std::set<std::string, std::less<>> tracked_;
  std::set<std::string, std::less<>> queued_;
  std::deque<std::string> queue_;
  std::map<std::string, RepoStatus, std::less<>> cache_;
  uint64_t runs_ = 0;
  std::thread::id worker_id_;
  std::jthread worker_;  // last: stops before the fields it uses go
};

}  // namespace kolu::gitstatus
