/*
 * Watches a folder tree and reports two kinds of change, to the tree and to Git state, through an
 * event bus and optional callbacks. Watcher owns at most one Task, which runs on its own thread.
 * Run puts inotify watches on every wanted folder or, when inotify fails or hits its limit, polls
 * fingerprints from SnapshotWatchState instead. Changes are sorted by path into explorer or Git
 * notifications, each debounced in a Pending and published by Fire. Start blocks until the Task is
 * ready, and Stop requests the stop, wakes the poll through an eventfd and joins; lifecycle_mu_
 * orders Start, Stop and Retarget, while mu_ guards the root and the task pointer.
 */
#include "explorer/watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <latch>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/file_read.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "explorer/fsread.h"

namespace kolu::explorer {
namespace {

using Clock = std::chrono::steady_clock;

// FNV-1a 64-bit offset basis and prime, used by Mix and as the starting value of both
// fingerprints.
constexpr uint64_t kFNVOffset = 0xcbf29ce484222325ULL;
constexpr uint64_t kFNVPrime = 0x100000001b3ULL;
// Caps the folders walked per fingerprint; past it the walk stops, so folders later in the order
// are not covered.
constexpr int kMaxFingerprintFolders = 2500;
constexpr size_t kEventBufferBytes = 262144;
// IN_ONLYDIR and IN_DONT_FOLLOW refuse non-folders and links; IN_EXCL_UNLINK drops events for
// children already unlinked.
constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// Trims, normalises lexically and strips trailing slashes but keeps a lone "/", so " a/./b/ "
// gives "a/b"; blank input gives an empty string.
std::string CleanRoot(std::string_view root) {
  root = base::TrimSpace(root);
  if (root.empty()) return "";
  std::string clean = std::filesystem::path(std::string(root)).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "." : clean;
}

std::string Normalize(std::string_view rel) {
  rel = base::TrimSpace(rel);
  if (rel.starts_with("./")) rel.remove_prefix(2);
  return std::string(rel);
}

// Runs FNV-1a over the text's bytes, then folds in the time and size as whole words.
void Mix(uint64_t& h, std::string_view text, int64_t modified, int64_t size) {
  for (unsigned char c : text) {
    h ^= c;
    h *= kFNVPrime;
  }
  h = (h ^ static_cast<uint64_t>(modified)) * kFNVPrime;
  h = (h ^ static_cast<uint64_t>(size)) * kFNVPrime;
}

int64_t ModNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Folders below the root, depth first in name order, without following links.
void FingerprintFolders(const std::string& path, uint64_t& h, int& folders, bool& full) {
  // Hashes each folder's path, mtime and size. A folder's mtime changes when entries are created,
  // removed or renamed in it, not when an existing file is rewritten.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  Mix(h, path, ModNanos(st), static_cast<int64_t>(st.st_size));
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return;
  std::vector<DirChild> children;
  if (!ListDir(fd.get(), children)) return;
  for (const DirChild& child : children) {
    // Checked per child so that hitting the cap deep down unwinds every level.
    if (full) return;
    if (child.type != DT_DIR) continue;
    // .git is left to the separate Git fingerprint.
    if (child.name == ".git" || ShouldIgnoreWatchPath(child.name)) continue;
    if (++folders > kMaxFingerprintFolders) {
      full = true;
      return;
    }
    FingerprintFolders(JoinPath(path, child.name), h, folders, full);
  }
}

// Mixes every entry below refs by its path relative to the Git folder, its mtime and its size,
// recursing into subfolders with no folder cap.
void FingerprintRefs(const std::string& git_dir, const std::string& rel, uint64_t& h) {
  const std::string path = JoinPath(git_dir, rel);
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return;
  std::vector<DirChild> children;
  if (!ListDir(fd.get(), children)) return;
  for (const DirChild& child : children) {
    const std::string child_rel = rel + "/" + child.name;
    if (child.type == DT_DIR) {
      FingerprintRefs(git_dir, child_rel, h);
      continue;
    }
    struct stat st;
    if (::fstatat(fd.get(), child.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    Mix(h, child_rel, ModNanos(st), static_cast<int64_t>(st.st_size));
  }
}

}  // namespace

bool IsGitMetaPath(std::string_view rel) {
  const std::string p = Normalize(rel);
  return p == ".git/HEAD" || p == ".git/index" || p == ".git/ORIG_HEAD" || p == ".git/MERGE_HEAD" ||
         p == ".git/REBASE_HEAD" || p == ".git/packed-refs" || p.starts_with(".git/refs/");
}

bool ShouldIgnoreWatchPath(std::string_view rel) {
  const std::string p = Normalize(rel);
  // Git's bulk folders are ignored outright; any other path under .git counts only when
  // IsGitMetaPath accepts it.
  if (p == ".git" || p.starts_with(".git/objects") || p.starts_with(".git/logs") || p.starts_with(".git/hooks")) {
    return true;
  }
  if (p.starts_with(".git/") && !IsGitMetaPath(p)) return true;
  size_t start = 0;
  // Checks every segment, so "a/node_modules/b" is ignored while "a/targets" is not.
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string::npos) slash = p.size();
    const std::string_view seg = std::string_view(p).substr(start, slash - start);
    if (seg == ".next" || seg == ".cache" || seg == "target" || seg == "DerivedData" || seg == "__pycache__" ||
        seg == "node_modules") {
      return true;
    }
    start = slash + 1;
  }
  return false;
}

std::string ResolveGitDir(const std::string& root) {
  const std::string dot_git = JoinPath(root, ".git");
  struct stat st;
  if (::lstat(dot_git.c_str(), &st) != 0) return "";
  if (S_ISDIR(st.st_mode)) return dot_git;
  // A .git file, as in worktrees and submodules, names the real folder on a "gitdir:" line; a
  // relative path is resolved against root.
  auto text = base::ReadRegularFile(dot_git, 4096);
  if (!text) return "";
  std::string_view line = base::TrimSpace(*text);
  line = base::TrimSpace(line.substr(0, line.find('\n')));
  if (line.size() < 7 || !line.starts_with("gitdir:")) return "";
  const std::string_view rest = base::TrimSpace(line.substr(7));
  if (rest.empty()) return "";
  std::filesystem::path dir{std::string(rest)};
  if (dir.is_relative()) dir = std::filesystem::path(root) / dir;
  return CleanRoot(dir.string());
}

WatchFingerprint SnapshotWatchState(const std::string& root) {
  // Both hashes start at the offset, so with no Git folder, git stays constant and never triggers
  // a Git notification.
  WatchFingerprint fp{kFNVOffset, kFNVOffset};
  int folders = 0;
  bool full = false;
  FingerprintFolders(root, fp.tree, folders, full);
  const std::string git_dir = ResolveGitDir(root);
  if (git_dir.empty()) return fp;
  for (const char* name : {"HEAD", "index", "MERGE_HEAD", "REBASE_HEAD", "ORIG_HEAD", "packed-refs"}) {
    struct stat st;
    if (::lstat(JoinPath(git_dir, name).c_str(), &st) != 0) continue;
    Mix(fp.git, name, ModNanos(st), static_cast<int64_t>(st.st_size));
  }
  FingerprintRefs(git_dir, "refs", fp.git);
  return fp;
}

// One run of the watch, from a start to the next stop.
class Watcher::Task {
  // Pending notifications of one kind: due Debounce after the last change, and
  // never later than kDebounceMaxPeriods periods after the first.
  struct Pending {
    std::optional<Clock::time_point> first, last;

    void Mark(Clock::time_point now) {
      if (!first) first = now;
      last = now;
    }
    // Due is Debounce after the last mark but no later than kDebounceMaxPeriods Debounces after
    // the first. With Debounce 100 ms and marks at 0, 50 and 120 ms, due is 220 ms unless the cap
    // falls earlier, so steady activity still fires.
    std::optional<Clock::time_point> Due(Clock::duration debounce) const {
      if (!first) return std::nullopt;
      return std::min(*last + debounce, *first + debounce * kDebounceMaxPeriods);
    }
  };

 public:
  // The eventfd is non-blocking and only lets Stop wake the poll in Run.
  Task(std::string root, eventbus::Bus* bus, const WatcherOptions& opts)
      : root_(std::move(root)), bus_(bus), opts_(opts), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }
  bool Polling() const { return polling_.load(); }
  // Returns once the watches are in place (or the poll has its baseline).
  void WaitReady() { ready_.wait(); }

  void Run(const std::stop_token& stop) {
    inotify_.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (inotify_.get() < 0) watch_limit_ = errno == EMFILE;  // the per-user instance limit
    // Any inotify failure, including a root that cannot be watched, moves this run to polling.
    if (inotify_.get() < 0 || !WatchTree("")) SwitchToPolling();
    std::vector<char> buffer(polling_ ? 0 : kEventBufferBytes);
    WatchFingerprint last{};
    auto next_poll = Clock::now();
    // The first snapshot is the baseline, so polling reports only later changes.
    if (polling_) {
      last = SnapshotWatchState(root_);
      next_poll += opts_.PollInterval;
    }
    // Released after setup, so WaitReady in StartLocked returns with the watches or the baseline
    // in place.
    ready_.count_down();
    while (!stop.stop_requested()) {
      std::optional<Clock::time_point> due;
      for (const Pending* p : {&explorer_, &git_}) {
        if (auto d = p->Due(opts_.Debounce); d && (!due || *d < *due)) due = d;
      }
      // The poll tick counts as a deadline too.
      if (polling_ && (!due || next_poll < *due)) due = next_poll;
      int timeout = -1;
      if (due) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count();
        // Rounded up so poll never wakes just before a deadline, and clamped to 0..60 s. With
        // nothing due in inotify mode, timeout stays -1 and poll waits for an event.
        timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
      }
      pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {inotify_.get(), POLLIN, 0}};
      // In polling mode inotify_ is closed, so only the wake fd is polled.
      const int ready = ::poll(fds, polling_ ? 1 : 2, timeout);
      // An interrupted poll just loops; any other failure ends the run.
      if (ready < 0 && errno != EINTR) break;
      if (stop.stop_requested()) break;
      if (!polling_ && (fds[1].revents & POLLIN) != 0) ReadEvents(buffer);
      const auto now = Clock::now();
      if (polling_ && now >= next_poll) {
        const WatchFingerprint fp = SnapshotWatchState(root_);
        if (fp.tree != last.tree) explorer_.Mark(now);
        if (fp.git != last.git) git_.Mark(now);
        last = fp;
        next_poll = now + opts_.PollInterval;
      }
      // Both are checked on every pass; Fire does nothing until its Pending is due.
      Fire(explorer_, eventbus::kExplorerChanged, opts_.OnExplorerChange, now);
      Fire(git_, eventbus::kGitStatusChanged, opts_.OnGitChange, now);
    }
  }

 private:
  void Fire(Pending& pending, std::string_view topic, const std::function<void(const std::string&)>& fn,
            Clock::time_point now) {
    const auto due = pending.Due(opts_.Debounce);
    if (!due || now < *due) return;
    // Cleared before publishing, so marks made from here on start a new window.
    pending = Pending{};
    if (bus_ != nullptr) bus_->Publish(topic, root_);
    if (!fn) return;
    try {
      fn(root_);
    } catch (...) {  // a failing callback must not end the watch
    }
  }

  void NotifyPath(std::string_view rel, Clock::time_point now) {
    // Git meta paths feed the Git notification and other unignored paths the explorer one; ignored
    // paths, including the rest of .git, feed neither.
    const std::string p = Normalize(rel);
    if (p.empty()) return;
    if (IsGitMetaPath(p)) {
      git_.Mark(now);
    } else if (!ShouldIgnoreWatchPath(p)) {
      explorer_.Mark(now);
    }
  }

  static bool WantWatch(const std::string& rel) {
    // The .git and refs folders must be watched to see HEAD, index and ref changes, even though
    // ShouldIgnoreWatchPath rejects .git itself.
    if (rel.empty() || rel == ".git" || rel == ".git/refs" || rel.starts_with(".git/refs/")) return true;
    return !ShouldIgnoreWatchPath(rel);
  }

  // Adds watches for a folder and every folder below it; false when the
  // watch limit was reached (or inotify failed otherwise).
  bool WatchTree(const std::string& rel) {
    if (!WantWatch(rel)) return true;
    const std::string path = JoinPath(root_, rel);
    const int wd = ::inotify_add_watch(inotify_.get(), path.c_str(), kFolderEvents);
    if (wd < 0) {
      if (errno == ENOSPC) {
        watch_limit_ = true;
        return false;
      }
      if (errno == ENOMEM) return false;
      return !rel.empty();  // a folder gone meanwhile is no failure; the root is
    }
    // Events carry only the watch descriptor; this map turns it back into the folder's relative
    // path.
    wds_[wd] = rel;
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return true;
    std::vector<DirChild> children;
    if (!ListDir(fd.get(), children)) return true;
    // Closed before recursing so open descriptors do not pile up with depth.
    fd.Reset();
    for (const DirChild& child : children) {
      if (child.type != DT_DIR) continue;
      if (!WatchTree(rel.empty() ? child.name : rel + "/" + child.name)) return false;
    }
    return true;
  }

  // Until the next stop. The limit is the user's to raise: said once.
  void SwitchToPolling() {
    if (watch_limit_) {
      fmt::print(stderr, "explorer: watcher: inotify watch limit reached, polling {} every {} ms\n", root_,
                 opts_.PollInterval.count());
    }
    // Closing the inotify descriptor drops every watch at once.
    inotify_.Reset();
    wds_.clear();
    polling_ = true;
  }

  void ReadEvents(std::vector<char>& buffer) {
    while (!polling_) {
      // The descriptor is non-blocking, so the loop drains all queued events and stops when read
      // returns nothing more.
      const ssize_t n = ::read(inotify_.get(), buffer.data(), buffer.size());
      if (n <= 0) return;
      const auto now = Clock::now();
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buffer.data() + off);
        // Each record is the fixed header plus len name bytes.
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if ((ev->mask & IN_Q_OVERFLOW) != 0) {
          // Events were lost: watch every folder again and refresh both.
          explorer_.Mark(now);
          git_.Mark(now);
          if (!WatchTree("")) return SwitchToPolling();
          continue;
        }
        auto it = wds_.find(ev->wd);
        if (it == wds_.end()) continue;
        const std::string dir = it->second;
        // The kernel removed the watch, as when the folder was deleted, so the mapping is dropped.
        if ((ev->mask & IN_IGNORED) != 0) {
          wds_.erase(it);
          continue;
        }
        if (ev->len == 0) {  // the folder itself moved or went away
          NotifyPath(dir, now);
          continue;
        }
        const std::string rel = dir.empty() ? std::string(ev->name) : dir + "/" + ev->name;
        NotifyPath(rel, now);
        // A new folder: watch it and what was made in it before the watch.
        if ((ev->mask & IN_ISDIR) != 0 && (ev->mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
          if (!WatchTree(rel)) return SwitchToPolling();
        }
      }
    }
  }

  const std::string root_;
  eventbus::Bus* const bus_;
  const WatcherOptions opts_;
  base::UniqueFd wake_;
  base::UniqueFd inotify_;
  std::unordered_map<int, std::string> wds_;
  Pending explorer_, git_;
  bool watch_limit_ = false;
  // Atomic because Watcher::Polling reads it from other threads.
  std::atomic<bool> polling_{false};
  std::latch ready_{1};
};

Watcher::Watcher(std::string root, eventbus::Bus* bus, WatcherOptions opts)
    : root_(CleanRoot(root)), bus_(bus), opts_(std::move(opts)) {
  // Non-positive durations fall back to the defaults.
  if (opts_.Debounce.count() <= 0) opts_.Debounce = kWatchDebounce;
  if (opts_.PollInterval.count() <= 0) opts_.PollInterval = kWatchPollInterval;
}

Watcher::~Watcher() { Stop(); }

std::unique_ptr<Watcher> NewWatcher(std::string root, eventbus::Bus* bus, WatcherOptions opts) {
  return std::make_unique<Watcher>(std::move(root), bus, std::move(opts));
}

std::string Watcher::Root() const {
  std::lock_guard lock(mu_);
  return root_;
}

bool Watcher::Polling() const {
  std::lock_guard lock(mu_);
  return task_ != nullptr && task_->Polling();
}

void Watcher::Start() {
  std::lock_guard lifecycle(lifecycle_mu_);
  StartLocked();
}

void Watcher::Stop() {
  std::lock_guard lifecycle(lifecycle_mu_);
  StopLocked();
}

void Watcher::Retarget(std::string root) {
  root = CleanRoot(root);
  std::lock_guard lifecycle(lifecycle_mu_);
  // mu_ is only taken after lifecycle_mu_, never the reverse. An unchanged root keeps the running
  // task, and an empty root just stops it.
  if (root == Root()) return;
  StopLocked();
  {
    std::lock_guard lock(mu_);
    root_ = root;
  }
  if (!root.empty()) StartLocked();
}

void Watcher::StartLocked() {
  std::shared_ptr<Task> task;
  {
    std::lock_guard lock(mu_);
    // A task already running, or a root that is empty or ".", means no start.
    if (task_ != nullptr || root_.empty() || root_ == ".") return;
    task_ = std::make_shared<Task>(root_, bus_, opts_);
    task = task_;
  }
  // The thread holds its own shared_ptr, so the Task lives until Run returns even after task_ is
  // cleared.
  thread_ = std::jthread([task](std::stop_token stop) { task->Run(stop); });
  // Changes made once Start returns are seen.
  task->WaitReady();
}

void Watcher::StopLocked() {
  std::shared_ptr<Task> task;
  {
    std::lock_guard lock(mu_);
    // Cleared under mu_ first so Polling reports false while the thread shuts down.
    task = std::move(task_);
    task_.reset();
  }
  if (task == nullptr) return;
  thread_.request_stop();
  // Wake is needed because poll may be waiting with no timeout, which request_stop alone cannot
  // end.
  task->Wake();
  thread_.join();
  thread_ = std::jthread{};
}

}  // namespace kolu::explorer
