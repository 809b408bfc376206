/*
 * Holds the explorer panel's state: the folder tree with its expanded set, the name filter, file,
 * symbol and content search, outline, references, test runs and file operations. Prepare runs once
 * per frame. In background mode it starts loads on the task group. Fields shared with those tasks
 * sit under mu_, and generation counters, epochs and stop_sources make stale results drop
 * themselves. Without background mode the same work runs synchronously. Capture then copies the
 * guarded fields into frame_, which the keyboard methods read. Each file operation goes through
 * FileOp and, on success, marks the tree stale and publishes "explorer.changed".
 */
#include "explorer/state.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <algorithm>
#include <condition_variable>

#include "base/file_read.h"
#include "base/text.h"
#include "eventbus/eventbus.h"
#include "explorer/fsread.h"
#include "explorer/replace.h"
#include "i18n/i18n.h"
#include "perf/gosafe.h"
#include "procutil/run.h"

namespace kolu::explorer {
namespace {

// Parts are joined with NUL, so {"ab", "c"} and {"a", "bc"} give different signatures.
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('\0');
    out += parts[i];
  }
  return out;
}
std::string B(bool v) { return v ? "true" : "false"; }
std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

bool IsExistingDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Loads children only for folders marked open in expanded, recursing into them. A listing that
// fails marks the node Unreadable instead of failing the whole tree, and Loaded is set either way.
Status FillExpanded(Node& node, const LoadOptions& opts, const std::map<std::string, bool>& expanded) {
  if (!node.IsDir) return {};
  auto it = expanded.find(node.Path);
  if (it == expanded.end() || !it->second) return {};
  auto listed = LoadDirectory(node.Path, opts);
  node.Loaded = true;
  if (!listed) {
    node.Unreadable = true;
    return {};
  }
  node.Children = std::move(*listed);
  for (Node& child : node.Children) {
    if (auto st = FillExpanded(child, opts, expanded); !st) return st;
  }
  return {};
}

// Lists are held as shared pointers to const, so a captured frame keeps its list while the state
// swaps in a new one.
NodeList Share(std::vector<Node> nodes) { return std::make_shared<const std::vector<Node>>(std::move(nodes)); }

}  // namespace

// A one-shot timer on its own thread; Stop before it fires cancels it.
struct State::Timer {
  std::jthread thread;
  void Stop() { thread.request_stop(); }
  static std::shared_ptr<Timer> Arm(std::chrono::milliseconds delay, std::function<void()> fn) {
    auto t = std::make_shared<Timer>();
    t->thread = std::jthread([delay, fn = std::move(fn)](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      // The predicate is always false, so the wait ends only on the delay or a stop request; fn
      // then runs only if no stop came.
      cv.wait_for(lock, stop, delay, [] { return false; });
      if (!stop.stop_requested()) fn();
    });
    return t;
  }
};

Result<std::vector<Node>> BuildTree(const std::string& dir, const std::map<std::string, bool>& expanded,
                                    LoadOptions opts) {
  // An empty root gives an empty tree, not an error; only a failed listing of the root itself
  // fails the build.
  if (dir.empty()) return std::vector<Node>{};
  opts.EnsurePatterns();
  auto listed = LoadDirectory(dir, opts);
  if (!listed) return std::unexpected(listed.error());
  for (Node& n : *listed) {
    if (auto st = FillExpanded(n, opts, expanded); !st) return std::unexpected(st.error());
  }
  return listed;
}

// Every list starts out empty rather than null, so frames captured before the first load hold
// empty lists.
State::State()
    : nodes_(Share({})),
      search_(std::make_shared<SearchResult>()),
      filter_nodes_(Share({})),
      tasks_(std::make_unique<perf::TaskGroup>()) {}

State::~State() {
  // StopWatcher also cancels the debounce timer and the filter and search runs. The test run is
  // cancelled next, outside mu_.
  StopWatcher();
  std::shared_ptr<std::stop_source> test;
  {
    std::lock_guard lock(mu_);
    test = test_cancel_;
  }
  if (test) test->request_stop();
  // The cache's background refreshes hand their trees to this state: end them first.
  std::shared_ptr<TreeCache> cache;
  {
    std::lock_guard lock(mu_);
    cache = std::move(tree_cache_);
  }
  cache.reset();
  tasks_.reset();
}

void State::Go(std::string name, std::function<void()> body) {
  // Runs body on tasks_ under the given name; WaitIdle waits for those tasks.
  perf::GoSafe(*tasks_, std::move(name), nullptr, std::move(body));
}

void State::WaitIdle() { tasks_->Wait(); }

void State::OnUI(std::function<void()> fn) {
  // Without PostUI the callback runs at once on the calling thread, which is how FileOp's done
  // callbacks behave in tests.
  if (PostUI) {
    PostUI(std::move(fn));
  } else {
    fn();
  }
}

void State::Invalidate() {
  if (OnInvalidate) OnInvalidate();
}

void State::Publish() {
  if (Bus != nullptr) Bus->Publish("explorer.changed", std::string(Root));
}

// Callers hold mu_. Bumping the epoch makes any tree load already in flight finish without marking
// the tree ready.
void State::MarkStaleLocked() {
  ready_ = false;
  tree_done_.clear();
  ++tree_epoch_;
}

// Clearing filter_sig_ makes the filter run again against the new tree, even when the load turns
// out stale.
void State::FinishTreeLocked(uint64_t epoch, const std::string& sig) {
  filter_sig_.clear();
  tree_busy_ = false;
  // Marked stale while it loaded: what it shows may miss the change, and the next frame loads
  // again.
  if (epoch != tree_epoch_) return;
  ready_ = true;
  tree_done_ = sig;
}

// ---------------------------------------------------------------------------
// Tree

void State::Reload() {
  std::lock_guard lock(mu_);
  MarkStaleLocked();
  filter_sig_.clear();
}

void State::ToggleDir(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    // operator[] inserts false for an unseen path, so the first toggle opens it.
    bool& v = expanded_[path];
    v = !v;
    MarkStaleLocked();
  }
}

bool State::TreeReady() const {
  std::lock_guard lock(mu_);
  return ready_;
}

// Only open folders are listed, so opening and then closing a folder returns to the old signature
// and the tree counts as loaded again.
std::string State::TreeSignatureLocked(const std::map<std::string, bool>& expanded) const {
  std::vector<std::string> parts{Root, B(ShowHidden)};
  for (const auto& [path, open] : expanded) {
    if (open) parts.push_back(path);  // map order is byte order
  }
  return Join(parts);
}

std::string State::TreeSignature() const {
  std::lock_guard lock(mu_);
  return TreeSignatureLocked(expanded_);
}

// Copies everything the load needs under mu_, so the task never reads members without the lock.
void State::KickTree() {
  uint64_t gen = 0, epoch = 0;
  std::string sig, root;
  std::map<std::string, bool> expanded;
  LoadOptions opts;
  {
    std::lock_guard lock(mu_);
    sig = TreeSignatureLocked(expanded_);
    epoch = tree_epoch_;
    // A load of the same tree still counts only when nothing changed on disk since it began:
    // one that may have listed the folders before the change would drop it.
    if (tree_busy_ && tree_want_ == sig && tree_want_epoch_ == epoch) return;
    if (ready_ && tree_done_ == sig) return;
    // Each kick takes a new generation; a task whose generation is no longer current drops its
    // result.
    gen = ++tree_gen_;
    tree_want_ = sig;
    tree_want_epoch_ = epoch;
    tree_busy_ = true;
    root = Root;
    expanded = expanded_;
    opts.WorkspaceRoot = root;
    opts.ShowHidden = ShowHidden;
    opts.Git = Git;
  }
  Go("explorer.tree", [this, gen, epoch, sig, root, expanded = std::move(expanded), opts]() mutable {
    if (HasTreeCache()) {
      FinishCachedTree(gen, epoch, sig, root);
      return;
    }
    auto built = BuildTree(root, expanded, std::move(opts));
    {
      std::lock_guard lock(mu_);
      if (gen != tree_gen_) return;
      // On failure the tree is emptied and the error recorded.
      nodes_ = Share(built ? std::move(*built) : std::vector<Node>{});
      last_error_ = built ? std::nullopt : std::optional<Error>(built.error());
      FinishTreeLocked(epoch, sig);
    }
    Invalidate();
  });
}

// Runs the tree load on the calling thread, as Prepare does without background mode.
void State::SyncTree() {
  if (HasTreeCache()) {
    uint64_t applied;
    {
      std::lock_guard lock(mu_);
      // tree_apply_ is read before the unlocked load and compared after it. If another tree was
      // applied in between, the load is dropped as older.
      applied = tree_apply_;
    }
    auto loaded = LoadCachedTree(Root);
    std::lock_guard lock(mu_);
    if (loaded && applied == tree_apply_) {
      nodes_ = Share(std::move(*loaded));
      filter_sig_.clear();
    }
    last_error_ = loaded ? std::nullopt : std::optional<Error>(loaded.error());
    ready_ = true;
    tree_done_ = TreeSignatureLocked(expanded_);
    return;
  }
  LoadOptions opts;
  opts.WorkspaceRoot = Root;
  opts.ShowHidden = ShowHidden;
  opts.Git = Git;
  auto built = BuildTree(Root, expanded_, opts);
  std::lock_guard lock(mu_);
  // On failure the previous nodes stay shown while the error is recorded.
  if (built) {
    nodes_ = Share(std::move(*built));
    filter_sig_.clear();
    last_error_.reset();
  } else {
    last_error_ = built.error();
  }
  ready_ = true;
  tree_done_ = TreeSignatureLocked(expanded_);
}

// ---------------------------------------------------------------------------
// Filter and search

std::string State::FilterSignature() const { return Join({Trim(Filter), B(ShowHidden), Root}); }

std::string State::SearchSignature() const {
  return Join({Root, std::to_string(SearchMode), SearchQuery, B(MatchCase), B(UseRegex), B(WholeWord), Glob,
               ExcludeGlob, RGPath, B(ForceFallback)});
}

LoadOptions State::LoadOpts() const {
  LoadOptions o;
  o.WorkspaceRoot = Root;
  o.ShowHidden = ShowHidden;
  o.Git = Git;
  return o;
}

SearchOptions State::SearchOpts() const {
  SearchOptions o;
  o.Root = Root;
  o.Query = SearchQuery;
  o.MatchCase = MatchCase;
  o.UseRegex = UseRegex;
  o.WholeWord = WholeWord;
  o.Glob = Glob;
  o.ExcludeGlob = ExcludeGlob;
  o.RGPath = RGPath;
  o.ForceFallback = ForceFallback;
  return o;
}

void State::KickFilter() {
  std::string query = Trim(Filter);
  std::string sig = FilterSignature();
  std::shared_ptr<std::stop_source> ctx;
  uint64_t gen = 0;
  LoadOptions opts;
  std::string root;
  {
    std::lock_guard lock(mu_);
    // Nothing to do when this signature is already shown or already running. Otherwise the
    // previous run is cancelled before a new one starts.
    if (sig == filter_sig_ || (filter_busy_ && filter_want_ == sig)) return;
    if (filter_cancel_) filter_cancel_->request_stop();
    ctx = std::make_shared<std::stop_source>();
    filter_cancel_ = ctx;
    gen = ++filter_gen_;
    filter_busy_ = !query.empty() && !Root.empty();
    filter_want_ = sig;
    root = Root;
    opts = LoadOpts();
    // An empty query or root clears the results at once, with no task.
    if (!filter_busy_) {
      filter_nodes_ = Share({});
      filter_sig_ = sig;
      filter_cancel_.reset();
      return;
    }
  }
  Go("explorer.filter", [this, ctx, gen, sig, root, query, opts]() mutable {
    auto [hits, err] = CollectMatchesCtx(ctx->get_token(), root, query, kFilterLimit, std::move(opts));
    {
      std::lock_guard lock(mu_);
      // A newer kick or a cancel makes this result stale, so it is dropped unpublished.
      if (gen != filter_gen_ || ctx->stop_requested()) return;
      filter_nodes_ = Share(std::move(hits));
      last_error_ = err;
      filter_sig_ = sig;
      filter_busy_ = false;
      filter_cancel_.reset();
    }
    Invalidate();
  });
}

void State::RefreshFilter() {
  std::string sig = FilterSignature();
  // The signature is recorded before the search, so a failing search is not retried every frame.
  if (sig == filter_sig_) return;
  filter_sig_ = sig;
  std::string query = Trim(Filter);
  if (query.empty() || Root.empty()) {
    filter_nodes_ = Share({});
    return;
  }
  auto [hits, err] = CollectMatchesCtx(std::stop_token{}, Root, query, kFilterLimit, LoadOpts());
  std::lock_guard lock(mu_);
  last_error_ = err;
  filter_nodes_ = Share(std::move(hits));
}

void State::KickSearch() {
  std::string sig = SearchSignature();
  // A replaced timer is joined only after mu_ is released: its thread may be waiting for mu_.
  std::shared_ptr<Timer> old;
  std::unique_lock lock(mu_);
  if (sig == search_sig_done_ || (search_busy_ && search_want_ == sig)) return;
  // An empty query cancels the timer and any running search. It also bumps search_gen_ so a task
  // in flight drops its result, and marks the empty state as done.
  if (Trim(SearchQuery).empty() || Root.empty()) {
    if (debounce_timer_) debounce_timer_->Stop();
    old = std::move(debounce_timer_);
    if (search_cancel_) search_cancel_->request_stop();
    search_cancel_.reset();
    ++search_gen_;
    ClearSearchResults();
    search_sig_done_ = debounce_sig_ = sig;
    search_busy_ = false;
    return;
  }
  // A SearchDebounce of zero or less falls back to kSearchDebounce.
  auto delay = SearchDebounce > 0 ? std::chrono::milliseconds(SearchDebounce) : kSearchDebounce;
  SearchOptions opts = SearchOpts();
  LoadOptions lopt = LoadOpts();
  int mode = SearchMode;
  // When the signature is unchanged, later frames launch the search once the delay has passed, in
  // case the timer did not.
  if (sig == debounce_sig_) {
    if (std::chrono::steady_clock::now() - debounce_at_ < delay) return;
    lock.unlock();
    LaunchAsyncSearch(sig, mode, std::move(opts), std::move(lopt));
    return;
  }
  // A new signature restarts the debounce clock and replaces the timer, so each edit waits the
  // full delay again.
  debounce_sig_ = sig;
  debounce_at_ = std::chrono::steady_clock::now();
  if (debounce_timer_) debounce_timer_->Stop();
  old = std::move(debounce_timer_);
  debounce_timer_ = Timer::Arm(delay, [this, sig, mode, opts, lopt] { LaunchAsyncSearch(sig, mode, opts, lopt); });
}

void State::LaunchAsyncSearch(const std::string& sig, int mode, SearchOptions opts, LoadOptions lopt) {
  std::shared_ptr<std::stop_source> ctx;
  uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    // Both the timer and KickSearch can get here, so this check lets only one launch happen. It
    // also drops launches after StopWatcher and launches for a signature already superseded.
    if (stopped_ || sig != debounce_sig_ || sig == search_sig_done_ || (search_busy_ && search_want_ == sig)) return;
    if (search_cancel_) search_cancel_->request_stop();
    ctx = std::make_shared<std::stop_source>();
    search_cancel_ = ctx;
    gen = ++search_gen_;
    search_busy_ = true;
    search_want_ = sig;
  }
  Invalidate();
  Go("explorer.search", [this, ctx, gen, sig, mode, opts = std::move(opts), lopt = std::move(lopt)]() mutable {
    std::stop_token stop = ctx->get_token();
    std::vector<Node> files;
    SymbolSearchOutcome symbols;
    SearchOutcome content;
    std::optional<Error> err;
    // Mode 1 searches file names, mode 2 workspace symbols, and any other mode file contents.
    if (mode == 1) {
      auto [hits, e] = CollectMatchesCtx(stop, opts.Root, opts.Query, kSearchLimit, std::move(lopt));
      files = std::move(hits);
      err = e;
    } else if (mode == 2) {
      symbols = SearchWorkspaceSymbols(stop, opts.Root, opts.Query, kSearchLimit);
      err = symbols.error;
    } else {
      content = SearchWorkspace(stop, opts);
      err = content.error;
    }
    {
      std::lock_guard lock(mu_);
      // As with the filter, a newer launch or a cancel drops this result.
      if (gen != search_gen_ || ctx->stop_requested()) return;
      if (mode == 1) {
        file_search_ = std::move(files);
      } else if (mode == 2) {
        symbol_search_ = std::move(symbols.symbols);
        symbol_trunc_ = symbols.truncated;
      } else {
        search_ = std::make_shared<SearchResult>(std::move(content.result));
      }
      search_error_ = err;
      search_sig_done_ = sig;
      search_busy_ = false;
      search_cancel_.reset();
    }
    Invalidate();
  });
}

void State::ClearSearchResults() {
  search_ = std::make_shared<SearchResult>();
  file_search_.clear();
  symbol_search_.clear();
  symbol_trunc_ = false;
  search_error_.reset();
}

// Debounces without a timer. With SearchDebounce 300, an edit at t=0 only records the time; frames
// before t=300 do nothing, and the first frame after that runs the search.
void State::RunSearchSync() {
  std::string sig = SearchSignature();
  if (sig == search_sig_done_) return;
  if (SearchDebounce > 0) {
    auto now = std::chrono::steady_clock::now();
    if (sig != debounce_sig_) {
      debounce_sig_ = sig;
      debounce_at_ = now;
      return;
    }
    if (now - debounce_at_ < std::chrono::milliseconds(SearchDebounce)) return;
  }
  search_error_.reset();
  if (!Trim(SearchQuery).empty() && !Root.empty()) {
    if (SearchMode == 1) {
      auto [hits, e] = CollectMatchesCtx(std::stop_token{}, Root, SearchQuery, kSearchLimit, LoadOpts());
      file_search_ = std::move(hits);
      search_error_ = e;
    } else if (SearchMode == 2) {
      auto out = SearchWorkspaceSymbols(std::stop_token{}, Root, SearchQuery, kSearchLimit);
      symbol_search_ = std::move(out.symbols);
      symbol_trunc_ = out.truncated;
      search_error_ = out.error;
    } else {
      auto out = SearchWorkspace(std::stop_token{}, SearchOpts());
      search_ = std::make_shared<SearchResult>(std::move(out.result));
      search_error_ = out.error;
    }
  } else {
    ClearSearchResults();
  }
  search_sig_done_ = sig;
}

// ---------------------------------------------------------------------------
// Frame

void State::Prepare() {
  // These defaults make Problems non-null and the problem filter "all" from the first frame on.
  if (Problems == nullptr) Problems = &own_problems_;
  if (ProblemFilterValue.empty()) ProblemFilterValue = "all";
  // The first frame only records ShowHidden and Root. A later change to either one reloads the
  // tree.
  if (!saw_hidden_) {
    saw_hidden_ = true;
    show_hidden_applied_ = ShowHidden;
    applied_root_ = Root;
  }
  if (show_hidden_applied_ != ShowHidden || applied_root_ != Root) {
    show_hidden_applied_ = ShowHidden;
    applied_root_ = Root;
    Reload();
  }
  bool ready = TreeReady();
  if (Background()) {
    EnsureWatcher();
    if (!ready) KickTree();
    if (Tab == kTabFiles) KickFilter();
    if (Tab == kTabSearch) KickSearch();
  } else {
    if (!ready) SyncTree();
    if (Tab == kTabFiles) RefreshFilter();
    if (Tab == kTabSearch) RunSearchSync();
  }
  Capture();
}

void State::Capture() {
  // Shared lists are shared by pointer, and the other fields are copied, so frame_ stays fixed
  // until the next Capture.
  std::lock_guard lock(mu_);
  Published p;
  p.nodes = nodes_;
  p.expanded = expanded_;
  p.filter = filter_nodes_;
  p.filterBusy = filter_busy_;
  p.search = search_;
  p.fileSearch = file_search_;
  p.symbolSearch = symbol_search_;
  p.symbolTrunc = symbol_trunc_;
  p.searchBusy = search_busy_;
  p.searchErr = search_error_;
  p.lastErr = last_error_;
  p.tests = tests_;
  p.suites = test_suites_;
  p.outline = outline_;
  p.outlinePath = outline_path_;
  p.references = references_;
  p.refSymbol = reference_symbol_;
  p.testing = testing_;
  p.working = working_ > 0;
  p.workingLabel = working_label_;
  frame_ = std::move(p);
}

// ---------------------------------------------------------------------------
// Watcher

void State::EnsureWatcher() {
  // Runs only in background mode with a non-blank root. stopped_ keeps a stopped state from
  // starting a watcher again.
  if (!Background() || Trim(Root).empty()) return;
  std::string want = CleanPath(Root);
  Watcher* retarget = nullptr;
  Watcher* start = nullptr;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    if (watcher_) {
      // A watcher on another root is retargeted rather than replaced; the call itself happens
      // after mu_ is released.
      if (watcher_->Root() == want) return;
      retarget = watcher_.get();
    } else {
      WatcherOptions o;
      o.Debounce = kWatchDebounce;
      o.OnExplorerChange = [this](const std::string&) {
        Reload();
        Invalidate();
      };
      o.OnGitChange = [this](const std::string&) {
        // The callback is copied under mu_ and called outside it, so it may call back into this
        // state.
        std::function<void()> cb;
        {
          std::lock_guard l(mu_);
          cb = OnGitFilesChanged;
        }
        if (cb) cb();
      };
      watcher_ = NewWatcher(want, Bus, std::move(o));
      start = watcher_.get();
    }
  }
  // The watcher lives until StopWatcher, which runs on this same thread.
  if (retarget != nullptr) retarget->Retarget(want);
  if (start != nullptr) start->Start();
}

void State::StopWatcher() {
  std::unique_ptr<Watcher> w;
  std::shared_ptr<Timer> timer;
  {
    std::lock_guard lock(mu_);
    // stopped_ also makes LaunchAsyncSearch and EnsureWatcher refuse from now on.
    stopped_ = true;
    w = std::move(watcher_);
    if (debounce_timer_) debounce_timer_->Stop();
    timer = std::move(debounce_timer_);
    if (filter_cancel_) filter_cancel_->request_stop();
    if (search_cancel_) search_cancel_->request_stop();
    filter_cancel_.reset();
    search_cancel_.reset();
  }
  // Stop runs outside mu_. The moved-out timer is joined when timer leaves scope, also after the
  // lock is released.
  if (w) w->Stop();
}

// ---------------------------------------------------------------------------
// References and outline

void State::SetReferences(const std::string& symbol, std::vector<ReferenceItem> items) {
  {
    std::lock_guard lock(mu_);
    // The symbol is stored trimmed.
    reference_symbol_ = Trim(symbol);
    references_ = std::move(items);
  }
  Invalidate();
}

void State::ClearReferences() {
  {
    std::lock_guard lock(mu_);
    reference_symbol_.clear();
    references_.clear();
  }
  Invalidate();
}

void State::OutlineText(const std::string& path, std::string_view text) {
  if (path.empty()) return;
  auto symbols = ExtractSymbols(path, text);
  {
    std::lock_guard lock(mu_);
    outline_ = std::move(symbols);
    outline_path_ = path;
  }
  Invalidate();
}

void State::ClearOutline() {
  {
    std::lock_guard lock(mu_);
    outline_.clear();
    outline_path_.clear();
  }
  Invalidate();
}

std::string State::OutlinePath() const {
  std::lock_guard lock(mu_);
  return outline_path_;
}

void State::OutlineFile(const std::string& path) {
  if (path.empty()) return;
  auto work = [this, path] {
    // A file that cannot be read gives an empty outline, but the path is still recorded as
    // outlined.
    auto text = base::ReadRegularFile(path, kSymbolTextMaxBytes);
    auto symbols = text ? ExtractSymbols(path, *text) : std::vector<Symbol>{};
    {
      std::lock_guard lock(mu_);
      outline_ = std::move(symbols);
      outline_path_ = path;
    }
    Invalidate();
  };
  if (Background()) {
    Go("explorer.outline", work);
  } else {
    work();
  }
}

// ---------------------------------------------------------------------------
// Keyboard model

std::vector<VisibleTreeRow> State::VisibleTreeRows() const {
  std::vector<VisibleTreeRow> rows;
  // With a filter typed, rows are the flat filter hits with no parent; otherwise the tree is
  // walked depth-first into open folders only. Both read frame_, so they match the last Capture.
  if (!Trim(Filter).empty()) {
    if (frame_.filter) {
      for (const Node& n : *frame_.filter) rows.push_back({n.Path, n.Name, n.IsDir, ""});
    }
    return rows;
  }
  std::function<void(const std::vector<Node>&, const std::string&)> walk = [&](const std::vector<Node>& nodes,
                                                                               const std::string& parent) {
    for (const Node& n : nodes) {
      rows.push_back({n.Path, n.Name, n.IsDir, parent});
      auto it = frame_.expanded.find(n.Path);
      if (n.IsDir && it != frame_.expanded.end() && it->second) walk(n.Children, n.Path);
    }
  };
  if (frame_.nodes) walk(*frame_.nodes, "");
  return rows;
}

void State::SelectPath(const std::string& path, bool is_dir) {
  Selected = path;
  SelectedDir = is_dir;
}

void State::MoveSelection(int step) {
  auto rows = VisibleTreeRows();
  if (rows.empty()) return;
  auto it = std::find_if(rows.begin(), rows.end(), [&](const VisibleTreeRow& r) { return r.Path == Selected; });
  size_t target;
  // When the selection is not visible, a forward step picks the first row and a backward step the
  // last. Otherwise the index is clamped: with 3 rows, index 2 plus 5 stays at 2.
  if (it == rows.end()) {
    target = step >= 0 ? 0 : rows.size() - 1;
  } else {
    long i = static_cast<long>(it - rows.begin()) + step;
    target = static_cast<size_t>(std::clamp(i, 0L, static_cast<long>(rows.size()) - 1));
  }
  SelectPath(rows[target].Path, rows[target].IsDir);
}

void State::ExpandOrAdvanceSelected() {
  auto rows = VisibleTreeRows();
  auto it = std::find_if(rows.begin(), rows.end(), [&](const VisibleTreeRow& r) { return r.Path == Selected; });
  if (it == rows.end() || !it->IsDir) return;
  auto ex = frame_.expanded.find(it->Path);
  // A closed folder opens; an open one moves the selection to the next row; a file does nothing.
  if (ex == frame_.expanded.end() || !ex->second) {
    ToggleDir(it->Path);
  } else if (it + 1 != rows.end()) {
    SelectPath((it + 1)->Path, (it + 1)->IsDir);
  }
}

void State::CollapseOrParentSelected() {
  auto rows = VisibleTreeRows();
  auto it = std::find_if(rows.begin(), rows.end(), [&](const VisibleTreeRow& r) { return r.Path == Selected; });
  if (it == rows.end()) return;
  auto ex = frame_.expanded.find(it->Path);
  // An open folder collapses; anything else moves to its parent. Top-level rows and filter rows
  // have no parent, so nothing happens.
  if (it->IsDir && ex != frame_.expanded.end() && ex->second) {
    ToggleDir(it->Path);
  } else if (!it->Parent.empty()) {
    SelectPath(it->Parent, true);
  }
}

void State::ActivateSelected() {
  if (Selected.empty()) return;
  if (SelectedDir) {
    ToggleDir(Selected);
  } else if (OnOpenFile) {
    OnOpenFile(Selected);
  }
}

// ---------------------------------------------------------------------------
// Small actions

std::string State::Rel(const std::string& path) const {
  if (Root.empty()) return path;
  std::string r = RelSlash(Root, path);
  // The root itself maps to ".".
  return r.empty() ? "." : r;
}

void State::Mention(const std::string& path, bool is_dir) {
  // Gives "@folder:src" or "@file:src/a.ts" with the path relative to Root.
  if (OnMention) OnMention(fmt::format("@{}:{}", is_dir ? "folder" : "file", Rel(path)));
}

void State::OpenTerminal(const std::string& path, bool is_dir) {
  if (OnOpenTerminal) OnOpenTerminal(is_dir ? path : DirName(path));
}

void State::FindInFolder(const std::string& path, bool is_dir) {
  std::string dir = is_dir ? path : DirName(path);
  std::string rel = Rel(dir);
  if (rel == "." || rel.empty()) {
    Glob.clear();
  } else {
    if (rel.back() == '/') rel.pop_back();
    Glob = rel + "/**";
  }
  Tab = kTabSearch;
  SearchMode = 0;
  {
    std::lock_guard lock(mu_);
    // Clearing the done signature makes the next frame search again, even if nothing else changed.
    search_sig_done_.clear();
  }
  Invalidate();
}

void State::OpenFile(const std::string& path) {
  if (OnOpenFile) OnOpenFile(path);
}

void State::Jump(const std::string& path, int line, int column) {
  if (OnOpenLocation) OnOpenLocation(path, line, column);
}

void State::CopyPath(const std::string& path, bool relative) { LastCopied = relative ? Rel(path) : path; }

void State::SetLastError(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  last_error_ = std::move(err);
}

std::optional<Error> State::LastError() const {
  std::lock_guard lock(mu_);
  return last_error_;
}

// ---------------------------------------------------------------------------
// File actions

void State::FileOp(std::string label, std::function<Status()> op, std::function<void(const Status&)> done) {
  // Without background mode the operation and its callback run at once, in order.
  if (!Background()) {
    Status st = op();
    done(st);
    return;
  }
  {
    std::lock_guard lock(mu_);
    // working_ counts pending operations, so a frame shows work until the last one ends; the label
    // is the latest one's.
    ++working_;
    working_label_ = label;
  }
  Invalidate();
  Go("explorer.fileop", [this, op = std::move(op), done = std::move(done)] {
    auto st = std::make_shared<Status>(op());
    {
      std::lock_guard lock(mu_);
      --working_;
    }
    // The callback goes to the UI thread through OnUI. The status is shared there rather than
    // moved into the posted function.
    OnUI([done, st] { done(*st); });
    Invalidate();
  });
}

std::string State::CreateParentDir() const {
  if (Selected.empty()) return Root;
  return SelectedDir ? Selected : DirName(Selected);
}

void State::BeginCreateIn(const std::string& dir, bool is_dir) {
  if (Root.empty()) return;
  creating = true;
  createIsDir = is_dir;
  // An empty dir falls back to Root.
  createParent = dir.empty() ? Root : dir;
  renaming.clear();
  Draft.clear();
  focusInline = true;
}

void State::BeginCreate(bool is_dir) { BeginCreateIn(CreateParentDir(), is_dir); }

void State::BeginRename(const std::string& path, const std::string& name) {
  renaming = path;
  creating = false;
  Draft = name;
  createParent = DirName(path);
  focusInline = true;
}

void State::CancelDraft() {
  creating = false;
  renaming.clear();
  Draft.clear();
}

// Linux names are bytes: only "/" and NUL cannot be part of one ("CON", "a:b", "a\\b" and a
// trailing dot are ordinary names here).
std::optional<Error> State::ValidateEntryName(std::string_view name) {
  std::string trimmed = Trim(name);
  if (trimmed.empty()) return Error(i18n::T("explorer.name.empty"));
  if (trimmed == "." || trimmed == "..") return Error(i18n::T("explorer.name.dot"));
  // The "/" and NUL test runs on the untrimmed name. The two-byte string_view is needed because a
  // plain "/\0" literal would end at the NUL.
  if (name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
    return Error(i18n::T("explorer.name.illegal"));
  return std::nullopt;
}

void State::CommitDraft() {
  // An invalid name keeps the draft open and refocuses it with the error shown.
  if (auto bad = ValidateEntryName(Draft)) {
    SetLastError(*bad);
    focusInline = true;
    return;
  }
  if (!creating && renaming.empty()) return;
  if (draft_pending_) return;  // the previous Enter is still on disk
  std::string name = Trim(Draft);
  std::string dir = createParent.empty() ? Root : createParent;
  std::string target = JoinPath(dir, name);
  std::string old = renaming;
  bool is_rename = !renaming.empty();
  bool is_dir = createIsDir;
  // The operation captures copies, so it does not read the draft fields while it runs.
  std::function<Status()> op = [=] {
    if (is_rename) return Rename(old, target);
    return is_dir ? CreateFolder(target) : CreateFile(target);
  };
  draft_pending_ = true;
  FileOp(is_rename ? "rename" : "create", std::move(op), [this, is_rename, old, target](const Status& st) {
    draft_pending_ = false;
    {
      std::lock_guard lock(mu_);
      last_error_ = st ? std::nullopt : std::optional<Error>(st.error());
      if (st) MarkStaleLocked();
    }
    // On failure the draft stays open and focused for another try.
    if (!st) {
      focusInline = true;
      return;
    }
    renaming.clear();
    creating = false;
    Draft.clear();
    if (is_rename && OnPathRenamed) OnPathRenamed(old, target);
    Publish();
  });
}

void State::DuplicatePath(const std::string& path) {
  FileOp(
      "duplicate",
      [path]() -> Status {
        auto d = Duplicate(path);
        if (!d) return std::unexpected(d.error());
        return {};
      },
      [this](const Status& st) {
        {
          std::lock_guard lock(mu_);
          last_error_ = st ? std::nullopt : std::optional<Error>(st.error());
          if (st) MarkStaleLocked();
        }
        if (st) Publish();
      });
}

void State::DuplicateSelected() {
  if (!Selected.empty()) DuplicatePath(Selected);
}

void State::CopySelected() {
  if (Selected.empty()) return;
  Clipboard.Copy({Selected});
  SetLastError(std::nullopt);
  Invalidate();
}

void State::CutSelected() {
  if (Selected.empty()) return;
  Clipboard.Cut({Selected});
  SetLastError(std::nullopt);
  Invalidate();
}

void State::PasteInto(const std::string& dir) {
  if (Clipboard.Paths().empty()) return;
  // An empty dir means Root; with no Root either, nothing is pasted.
  std::string dest = dir.empty() ? Root : dir;
  if (dest.empty()) return;
  // The clipboard belongs to the UI thread: paste a copy, then take back
  // what the paste left on it. Even the folder test touches the disk, so it
  // runs with the paste.
  auto clip = std::make_shared<explorer::Clipboard>(Clipboard);
  FileOp(
      "paste", [clip, dest] { return clip->Paste(IsExistingDir(dest) ? dest : DirName(dest)).status; },
      [this, clip](const Status& st) {
        Clipboard = *clip;
        {
          std::lock_guard lock(mu_);
          last_error_ = st ? std::nullopt : std::optional<Error>(st.error());
          if (st) MarkStaleLocked();
        }
        if (st) {
          Publish();
          Invalidate();
        }
      });
}

void State::PasteIntoSelected() { PasteInto(Selected); }

void State::RequestDelete(const std::string& path, bool permanent) {
  if (path.empty()) return;
  ConfirmDeletePath = path;
  confirmDeleteOpen = true;
  confirmDeletePerm = permanent;
}

void State::PermanentDeleteSelected() { RequestDelete(Selected, true); }

void State::DeletePath(const std::string& path) {
  FileOp(
      "trash",
      [path]() -> Status {
        auto t = MoveToTrash(path);
        if (!t) return std::unexpected(t.error());
        return {};
      },
      [this, path](const Status& st) {
        {
          std::lock_guard lock(mu_);
          last_error_ = st ? std::nullopt : std::optional<Error>(st.error());
          if (st) {
            // Only the entry for path itself leaves the expanded set.
            expanded_.erase(path);
            MarkStaleLocked();
          }
        }
        if (!st) return;
        if (OnPathDeleted) OnPathDeleted(path);
        Publish();
      });
}

void State::DeletePathPermanent(const std::string& path) {
  FileOp(
      "delete", [path] { return DeletePermanent(path); },
      [this, path](const Status& st) {
        {
          std::lock_guard lock(mu_);
          last_error_ = st ? std::nullopt : std::optional<Error>(st.error());
          if (st) {
            expanded_.erase(path);
            MarkStaleLocked();
          }
        }
        if (!st) return;
        if (OnPathDeleted) OnPathDeleted(path);
        Publish();
      });
}

void State::AcceptDrop(const std::string& source, const std::string& target_dir, bool force_copy) {
  // Root is read now, on the calling thread, not later inside the task.
  std::string root = Root;
  FileOp(
      "drop",
      [=]() -> Status {
        auto r = PerformDrop(source, target_dir, root, force_copy);
        if (!r) return std::unexpected(r.error());
        return {};
      },
      [this](const Status& st) {
        {
          std::lock_guard lock(mu_);
          last_error_ = st ? std::nullopt : std::optional<Error>(st.error());
          if (st) MarkStaleLocked();
        }
        if (st) {
          Publish();
          Invalidate();
        }
      });
}

// ---------------------------------------------------------------------------
// Replace and tests

void State::ReplaceAll() {
  if (Trim(SearchQuery).empty() || Root.empty()) return;
  SearchOptions opts = SearchOpts();
  std::string replacement = ReplaceText;
  // The list of changed files is filled by the operation and read by the callback through this
  // shared vector.
  auto changed = std::make_shared<std::vector<std::string>>();
  FileOp(
      "replace",
      [opts, replacement, changed]() -> Status {
        auto r = ReplaceWorkspace(opts, replacement);
        if (!r) return std::unexpected(r.error());
        *changed = std::move(*r);
        return {};
      },
      [this, changed](const Status& st) {
        {
          std::lock_guard lock(mu_);
          last_error_ = st ? std::nullopt : std::optional<Error>(st.error());
          if (st) {
            MarkStaleLocked();
            // Clearing the done signature makes the search run again and show the text after the
            // replace.
            search_sig_done_.clear();
          }
        }
        if (!st) return;
        if (OnFilesReplaced) OnFilesReplaced(*changed);
        Publish();
        Invalidate();
      });
}

void State::RunTests() {
  // OnRunTests, when set, replaces the built-in runner completely.
  if (OnRunTests) {
    OnRunTests();
    return;
  }
  if (Background()) {
    std::string root = Root;
    {
      std::lock_guard lock(mu_);
      // testing_ is set before the task starts, so the next frame already shows the run.
      testing_ = true;
    }
    Invalidate();
    Go("explorer.tests", [this, root] { RunTestsWith(root); });
    return;
  }
  RunTestsWith(Root);
}

void State::RunTestsWith(const std::string& dir) {
  auto [program, args] = DetectTestCommand(dir);
  auto ctx = std::make_shared<std::stop_source>();
  uint64_t gen = 0;
  TestRunnerFn runner;
  {
    std::lock_guard lock(mu_);
    // A new run cancels the previous one, and its generation makes the older result drop itself.
    if (test_cancel_) test_cancel_->request_stop();
    test_cancel_ = ctx;
    testing_ = true;
    gen = ++test_gen_;
    runner = TestRunner;
  }
  std::string output;
  std::optional<Error> err;
  // An injected TestRunner is used instead of starting the process.
  if (runner) {
    auto [out, e] = runner(dir, program, args, kTestTimeout, ctx->get_token());
    output = std::move(out);
    err = std::move(e);
  } else {
    procutil::Options o;
    o.Path = program;
    o.Args = args;
    o.Dir = dir;
    o.Timeout = kTestTimeout;
    o.MaxOutputBytes = kTestOutputCap;
    procutil::Outcome run = procutil::Run(ctx->get_token(), o);
    output = run.result.Stdout + "\n" + run.result.Stderr;
    if (!run.status) err = run.status.error();
    // Blank output is replaced by the timeout message, by the error message, or left empty.
    if (base::TrimSpace(output).empty()) {
      output = run.result.TimedOut ? i18n::T("explorer.tests.timeout") : (err ? err->Message() : "");
    }
  }
  TestSuiteResult result = ParseTestOutput(output);
  std::function<void(const TestSuiteResult&)> finished;
  {
    std::lock_guard lock(mu_);
    if (gen != test_gen_) return;
    test_cancel_.reset();
    tests_ = result;
    test_suites_ = {result};
    testing_ = false;
    last_error_ = err;
    finished = OnTestsFinished;
  }
  Invalidate();
  // The callback is copied under mu_ and called outside it.
  if (finished) finished(result);
}

void State::CancelTests() {
  std::shared_ptr<std::stop_source> c;
  {
    std::lock_guard lock(mu_);
    c = test_cancel_;
  }
  // The stop request is made outside mu_; the run sees it through its stop token.
  if (c) c->request_stop();
}

}  // namespace kolu::explorer
