#include "gitstatus/gitstatus.h"

#include <charconv>

#include "procutil/run.h"

namespace kolu::gitstatus {
namespace {

constexpr auto kQueryTimeout = std::chrono::seconds(20);
constexpr int64_t kMaxOutput = 8 << 20;

int64_t Number(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

}  // namespace

RepoStatus ParsePorcelainV2(std::string_view out) {
  RepoStatus st;
  st.Repo = true;
  std::string oid;
  bool skip_next = false;  // a rename record is followed by its original path
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\0', pos);
    if (end == std::string_view::npos) end = out.size();
    std::string_view rec = out.substr(pos, end - pos);
    pos = end + 1;
    if (skip_next) {
      skip_next = false;
      continue;
    }
    if (rec.empty()) continue;
    if (rec.starts_with("# branch.head ")) {
      st.Branch = std::string(rec.substr(14));
    } else if (rec.starts_with("# branch.oid ")) {
      oid = std::string(rec.substr(13));
    } else if (rec.starts_with("# branch.ab ")) {
      std::string_view ab = rec.substr(12);
      size_t sp = ab.find(' ');
      st.Ahead = Number(ab.substr(0, sp));
      if (sp != std::string_view::npos) st.Behind = Number(ab.substr(sp + 1));
    } else if (rec[0] == '1' || rec[0] == 'u' || rec[0] == '?') {
      ++st.Dirty;
    } else if (rec[0] == '2') {
      ++st.Dirty;
      skip_next = true;
    }
  }
  if (st.Branch == "(detached)" && oid.size() >= 7 && oid != "(initial)") st.Branch = oid.substr(0, 7);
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
