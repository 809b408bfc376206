/*
 * Caches the explorer tree for each view. A view's key is its root, its hidden flag and its open
 * folders. Its fingerprint is stat records of the root, the ignore file and each open folder, plus
 * a digest of the git map. LoadCachedTree merges concurrent loads of one key and fingerprint into
 * one stale-while-revalidate read of the tier cache. A refresh that rebuilds the tree posts the
 * hand-over to the state on the same queue, so it runs after the store. ApplyTreePatch edits one
 * level of the cached or freshly built tree and writes it back. SetCacheDir swaps the shared
 * TreeCache under the state's mutex.
 */
#include "explorer/tree_cache.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/text.h"
#include "crypto/sha256.h"
#include "explorer/fsread.h"
#include "explorer/state.h"
#include "perf/singleflight.h"
#include "perf/tiercache.h"

namespace kolu::explorer {

// MoreEntries is written only when positive, and from_json defaults it to 0, so an absent key and
// a zero value read back alike.
void to_json(nlohmann::json& j, const Node& n) {
  j = nlohmann::json{{"Name", n.Name},           {"Path", n.Path},         {"RelPath", n.RelPath}, {"IsDir", n.IsDir},
                     {"GitLetter", n.GitLetter}, {"Children", n.Children}, {"Loaded", n.Loaded}};
  if (n.MoreEntries > 0) j["MoreEntries"] = n.MoreEntries;
}
// Every field falls back to a default when its key is absent, so a sparse record still loads. A
// Children value that is not an array leaves Children as it was.
void from_json(const nlohmann::json& j, Node& n) {
  n.Name = j.value("Name", "");
  n.Path = j.value("Path", "");
  n.RelPath = j.value("RelPath", "");
  n.IsDir = j.value("IsDir", false);
  n.GitLetter = j.value("GitLetter", "");
  n.MoreEntries = j.value("MoreEntries", size_t{0});
  n.Loaded = j.value("Loaded", false);
  if (auto it = j.find("Children"); it != j.end() && it->is_array()) n.Children = it->get<std::vector<Node>>();
}

// Named, not anonymous: State::TreeCache, which has linkage, holds these types.
namespace tree_cache {

// Value type of the tier cache: wrapping the list makes each stored record an object with a
// "nodes" array rather than a bare array.
struct CachedTree {
  std::vector<Node> Nodes;
};
void to_json(nlohmann::json& j, const CachedTree& t) { j = nlohmann::json{{"nodes", t.Nodes}}; }
void from_json(const nlohmann::json& j, CachedTree& t) {
  if (auto it = j.find("nodes"); it != j.end() && it->is_array()) t.Nodes = it->get<std::vector<Node>>();
}

}  // namespace tree_cache

namespace {

// Gives path, mtime in nanoseconds and size, closed by ';'. For example, mtime 2 s plus 5 ns and
// size 10 give "p|2000000005|10;". A path that stat cannot read gives "p|missing;", so creating it
// later changes the record.
std::string StatRecord(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return path + "|missing;";
  // A folder's mtime moves when an entry is added or removed in it, which is how this record
  // notices files made in a listed folder.
  int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return fmt::format("{}|{}|{};", path, ns, static_cast<int64_t>(st.st_size));
}

// Empty never matches, so a node without a Path is not taken for an empty target. Plain equality
// is tried before cleaning either side.
bool SameTreePath(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  return a == b || CleanPath(a) == CleanPath(b);
}

// Removal runs first and drops every entry whose name, relative path or path matches. The upsert
// then replaces the first entry with the same name or path, or is appended.
void PatchChildren(std::vector<Node>& list, const TreePatch& patch) {
  std::string remove(base::TrimSpace(patch.Remove));
  if (!remove.empty()) {
    std::erase_if(
        list, [&](const Node& n) { return n.Name == remove || n.RelPath == remove || SameTreePath(n.Path, remove); });
  }
  // With no upsert the list is not re-sorted, so removal keeps the existing order.
  if (!patch.Upsert) return;
  const Node& up = *patch.Upsert;
  auto it = std::find_if(list.begin(), list.end(), [&](const Node& n) {
    return n.Name == up.Name || (!up.Path.empty() && SameTreePath(n.Path, up.Path));
  });
  if (it != list.end()) {
    *it = up;
  } else {
    list.push_back(up);
  }
  // Re-sorting puts an appended node in tree order rather than at the end.
  SortNodes(list);
}

// Pre-order, depth-first search: a node is tested before its children, and its whole subtree
// before its next sibling. So a bare name such as "src" hits lib/src before a later top-level src.
// The matched folder is marked Loaded. Without a match nothing changes and false comes back.
bool PatchFirst(std::vector<Node>& list, const std::string& parent, const TreePatch& patch) {
  for (Node& n : list) {
    if (SameTreePath(n.Path, parent) || n.RelPath == parent || n.Name == parent) {
      PatchChildren(n.Children, patch);
      n.Loaded = true;
      return true;
    }
    if (PatchFirst(n.Children, parent, patch)) return true;
  }
  return false;
}

}  // namespace

// Takes the tree by value and returns the edited copy. An empty parent, ".", or the root edits the
// top level; an unknown parent returns the tree unchanged.
std::vector<Node> MutateTree(std::vector<Node> tree, const std::string& root, const TreePatch& patch) {
  std::string parent(base::TrimSpace(patch.Parent));
  if (parent.empty() || parent == "." || SameTreePath(parent, root)) {
    PatchChildren(tree, patch);
  } else {
    PatchFirst(tree, parent, patch);
  }
  return tree;
}

// An absent or empty map gives "", so no git and an empty git map fingerprint alike. The NUL after
// each part keeps ("ab","c") apart from ("a","bc").
std::string GitMapStamp(const std::optional<GitMap>& git) {
  if (!git || git->empty()) return "";
  std::string feed;
  for (const auto& [path, code] : *git) {
    feed += path;
    feed.push_back('\0');
    feed += code;
    feed.push_back('\0');
  }
  return crypto::Sha256Hex(feed);
}

std::string TreeFingerprint(const std::string& root, const std::optional<GitMap>& git,
                            const std::map<std::string, bool>& expanded) {
  // The root and the ignore file are always stat'ed, even when missing. Folders are added only
  // while marked open.
  std::string fp = StatRecord(root) + StatRecord(JoinPath(root, ".koluignore"));
  for (const auto& [path, open] : expanded)
    if (open) fp += StatRecord(path);
  return fp + GitMapStamp(git);
}

// Cost is 1 plus the node count at every depth. For example, two top nodes, one with three
// children, give 1+2+3 = 6. The 1 keeps an empty tree's cost above zero.
int64_t NodeCost(const std::vector<Node>& nodes) {
  // Held in a std::function so the lambda can call itself through the captured reference.
  std::function<int64_t(const std::vector<Node>&)> count = [&](const std::vector<Node>& l) {
    int64_t n = static_cast<int64_t>(l.size());
    for (const Node& c : l) n += count(c.Children);
    return n;
  };
  return 1 + count(nodes);
}

namespace tree_cache {

// Runs the cache's background refreshes one at a time, in the order posted. A refresh queues
// the hand-over of its tree to the view behind itself, and the cache stores the tree before
// the refresh's task ends, so the view never hears of a tree the cache does not hold yet (a
// patch made on what the view shows then finds that tree, not the one before it).
// Destruction runs what is queued, then stops.
class RefreshQueue final : public perf::Executor {
 public:
  // The worker starts in the initializer list. Since worker_ is declared last, the mutex,
  // condition variable and deque already exist when Run begins.
  RefreshQueue() : worker_([this](std::stop_token stop) { Run(stop); }) {}
  RefreshQueue(const RefreshQueue&) = delete;
  RefreshQueue& operator=(const RefreshQueue&) = delete;

  void Post(std::function<void()> task) override {
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
  }

 private:
  void Run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    // After a stop request the stop-aware wait returns the predicate's value. It still returns
    // true while tasks remain, so the queue drains before the loop ends.
    while (wake_.wait(lock, stop, [&] { return !tasks_.empty(); })) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      // The lock is released while a task runs, so a task can Post without deadlock, as a refresh
      // does with its hand-over.
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any wake_;
  std::deque<std::function<void()>> tasks_;
  std::jthread worker_;  // last: joined first
};

}  // namespace tree_cache

// Shared between the state and each captured view, so an in-flight load keeps the cache alive
// after SetCacheDir replaces it.
struct State::TreeCache {
  std::unique_ptr<perf::TierCache<tree_cache::CachedTree>> cache;
  perf::Group<std::string, std::vector<Node>> flight;
  tree_cache::RefreshQueue refreshes;  // after the cache: it stops before the cache it feeds goes
};

// Snapshot taken under mu_, so a load or patch can build, stat and read the cache without holding
// the state's lock.
struct State::TreeView {
  std::string root, key, fp;
  LoadOptions opt;
  std::map<std::string, bool> expanded;
  uint64_t epoch = 0;
  bool showHidden = false;
  std::shared_ptr<TreeCache> cache;
};

// dropped is declared before the lock, so the old cache is destroyed after the lock is released.
// Its queue may still run hand-overs that lock mu_ in NoteRefreshedTree.
void State::SetCacheDir(const std::string& dir_in) {
  std::string dir(base::TrimSpace(dir_in));
  std::shared_ptr<TreeCache> dropped;
  std::lock_guard lock(mu_);
  // Nothing to do when the folder is unchanged and already in the wanted state. An empty folder
  // stays off, and a non-empty one keeps its existing cache.
  if (dir == cache_dir_ && (dir.empty() || tree_cache_)) return;
  cache_dir_ = dir;
  dropped = std::move(tree_cache_);
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // On failure the cache stays off and cache_dir_ is cleared, so a later call with the same folder
  // tries again.
  if (ec) {
    cache_dir_.clear();
    return;
  }
  auto tc = std::make_shared<TreeCache>();
  perf::TierCacheOptions options;
  options.executor = &tc->refreshes;
  tc->cache = perf::NewTierCache<tree_cache::CachedTree>(dir, kTreeCacheTTL, kTreeCacheMaxCost, kTreeCacheMaxCount,
                                                         std::move(options));
  tree_cache_ = std::move(tc);
}

bool State::HasTreeCache() const {
  std::lock_guard lock(mu_);
  return tree_cache_ != nullptr;
}

// The key is root, NUL, "true" or "false", then NUL and path for each open folder. For example,
// root "/r", hidden off and "/r/a" open give "/r\0false\0/r/a". The fingerprint stats files while
// mu_ is held.
State::TreeView State::CaptureTreeView(const std::string& root) const {
  TreeView v;
  std::lock_guard lock(mu_);
  v.root = root;
  v.opt.WorkspaceRoot = root;
  v.opt.ShowHidden = ShowHidden;
  v.opt.Git = Git;
  v.expanded = expanded_;
  v.epoch = tree_epoch_;
  v.showHidden = ShowHidden;
  v.cache = tree_cache_;
  std::string key = root;
  key.push_back('\0');
  key += ShowHidden ? "true" : "false";
  for (const auto& [path, open] : expanded_) {
    if (!open) continue;
    key.push_back('\0');
    key += path;
  }
  v.key = key;
  v.fp = TreeFingerprint(root, Git, expanded_);
  return v;
}

// An empty root returns an empty list without touching the disk. Without a cache, every call
// builds from the disk.
Result<std::vector<Node>> State::LoadCachedTree(const std::string& root_in) {
  std::string root(base::TrimSpace(root_in));
  if (root.empty()) return std::vector<Node>{};
  TreeView v = CaptureTreeView(root);
  if (!v.cache) return BuildTree(v.root, v.expanded, v.opt);
  std::shared_ptr<TreeCache> tc = v.cache;
  // The refresh may outlive this call on the cache's refresh queue: it holds the view's inputs and
  // that queue, never the cache, so dropping the cache ends it. It runs only on the queue or in
  // this call, while the queue exists.
  perf::Executor* hand_over = &tc->refreshes;
  auto refresh = [this, hand_over, root = v.root, expanded = v.expanded, opt = v.opt, epoch = v.epoch,
                  hidden = v.showHidden](std::stop_token) -> Result<tree_cache::CachedTree> {
    auto built = BuildTree(root, expanded, opt);
    if (!built) return std::unexpected(built.error());
    // One copy goes to the view through the hand-over; the original is returned for the cache to
    // store.
    std::vector<Node> copy = *built;
    // Behind this refresh, so after the cache has stored the tree.
    perf::GoSafe(*hand_over, "explorer.tree.refreshed", nullptr,
                 [this, root, epoch, hidden, copy = std::move(copy)]() mutable {
                   NoteRefreshedTree(root, epoch, hidden, std::move(copy));
                 });
    return tree_cache::CachedTree{std::move(*built)};
  };
  // Key and fingerprint together make the flight key. Concurrent loads of the same view and disk
  // state share one GetSWR call, while a changed fingerprint starts its own.
  std::string flight_key = v.key;
  flight_key.push_back('\0');
  flight_key += v.fp;
  auto out = tc->flight.Do(flight_key, [&]() -> Result<std::vector<Node>> {
    auto got = tc->cache->GetSWR(std::stop_token{}, v.key, v.fp, refresh);
    if (!got.Ok()) return std::unexpected(got.status.error());
    return std::move(got.value.Nodes);
  });
  return out.result;
}

// Drops a refreshed tree whose epoch, root or hidden flag no longer matches the state. Clearing
// filter_sig_ forces a refilter. Bumping tree_apply_ tells an in-flight FinishCachedTree that a
// newer tree has already landed.
void State::NoteRefreshedTree(const std::string& root, uint64_t epoch, bool show_hidden, std::vector<Node> nodes) {
  {
    std::lock_guard lock(mu_);
    if (epoch != tree_epoch_ || root != Root || show_hidden != ShowHidden) return;
    nodes_ = std::make_shared<const std::vector<Node>>(std::move(nodes));
    filter_sig_.clear();
    ++tree_apply_;
  }
  Invalidate();
}

// tree_apply_ is read before the load. If a refresh was applied meanwhile, its tree is kept rather
// than overwritten by this possibly stale answer. A changed gen discards the result entirely.
void State::FinishCachedTree(uint64_t gen, uint64_t epoch, const std::string& sig, const std::string& root) {
  uint64_t applied;
  {
    std::lock_guard lock(mu_);
    applied = tree_apply_;
  }
  auto loaded = LoadCachedTree(root);
  {
    std::lock_guard lock(mu_);
    if (gen != tree_gen_) return;
    if (applied == tree_apply_)
      nodes_ = std::make_shared<const std::vector<Node>>(loaded ? std::move(*loaded) : std::vector<Node>{});
    last_error_ = loaded ? std::nullopt : std::optional<Error>(loaded.error());
    FinishTreeLocked(epoch, sig);
  }
  Invalidate();
}

// The base comes from the cache by key alone, without a fingerprint check, else from a fresh
// build. The view is captured again after the edit, so the store goes to whichever cache the state
// holds by then.
Result<std::vector<Node>> State::ApplyTreePatch(const std::string& root_in, const TreePatch& patch) {
  std::string root(base::TrimSpace(root_in));
  if (root.empty()) return std::vector<Node>{};
  TreeView v = CaptureTreeView(root);
  std::vector<Node> base;
  std::optional<tree_cache::CachedTree> cached = v.cache ? v.cache->cache->Get(v.key) : std::nullopt;
  if (cached) {
    base = std::move(cached->Nodes);
  } else {
    auto built = BuildTree(v.root, v.expanded, v.opt);
    if (!built) return std::unexpected(built.error());
    base = std::move(*built);
  }
  std::vector<Node> result = MutateTree(std::move(base), root, patch);
  TreeView again = CaptureTreeView(root);
  if (again.cache) (void)again.cache->cache->Set(again.key, tree_cache::CachedTree{result}, NodeCost(result));
  return result;
}

}  // namespace kolu::explorer
