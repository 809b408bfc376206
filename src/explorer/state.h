#pragma once
// The explorer's model and controller: the panel's settings, the results it
// shows, the callbacks into the workbench, and the background loads that keep
// the results current. The panel calls Prepare once per frame on the UI
// thread; it starts the loads whose inputs changed and ends with a frame copy
// (Frame) that all drawing reads, so drawing never holds the lock.
//
// With OnInvalidate set, loads, file operations, replace and test runs happen
// on background tasks and land under mu; without it everything runs inside
// the call (tests, tools).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "explorer/problems.h"
#include "explorer/search.h"
#include "explorer/symbols.h"
#include "explorer/testparse.h"
#include "explorer/transfer.h"
#include "explorer/tree.h"
#include "explorer/watcher.h"

namespace kolu::eventbus {
class Bus;
}
namespace kolu::perf {
class TaskGroup;
}

namespace kolu::explorer {

struct TreePatch;

inline constexpr int kTabFiles = 0;
inline constexpr int kTabSearch = 1;
inline constexpr int kTabProblems = 2;
inline constexpr int kTabTests = 3;
inline constexpr std::chrono::milliseconds kSearchDebounce{180};
inline constexpr std::chrono::seconds kTestTimeout{120};
inline constexpr int64_t kTestOutputCap = 1048576;
inline constexpr int kFilterLimit = 400;
inline constexpr int kSearchLimit = 200;

struct ReferenceItem {
  std::string Path;
  int Line = 0;
  int Column = 0;
  std::string Preview;
};

struct VisibleTreeRow {
  std::string Path;
  std::string Name;
  bool IsDir = false;
  std::string Parent;
};

using NodeList = std::shared_ptr<const std::vector<Node>>;

// The frame copy: what one frame draws.
struct Published {
  NodeList nodes;
  std::map<std::string, bool> expanded;
  NodeList filter;
  bool filterBusy = false;
  std::shared_ptr<const SearchResult> search;
  std::vector<Node> fileSearch;
  std::vector<Symbol> symbolSearch;
  bool symbolTrunc = false;
  bool searchBusy = false;
  std::optional<Error> searchErr;
  std::optional<Error> lastErr;
  TestSuiteResult tests;
  std::vector<TestSuiteResult> suites;
  std::vector<Symbol> outline;
  std::string outlinePath;
  std::vector<ReferenceItem> references;
  std::string refSymbol;
  bool testing = false;
  // A file operation or replace is running; its label for the progress row.
  bool working = false;
  std::string workingLabel;
};

using TestRunnerFn = std::function<std::pair<std::string, std::optional<Error>>(
    const std::string& dir, const std::string& program, const std::vector<std::string>& args,
    std::chrono::nanoseconds timeout, std::stop_token stop)>;

class State {
 public:
  State();
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // --- settings (UI thread) ---
  bool Dark = true;
  std::string Root;
  int Tab = kTabFiles;
  std::string Filter;
  bool ShowHidden = false;
  std::optional<GitMap> Git;
  eventbus::Bus* Bus = nullptr;
  ProblemsStore* Problems = nullptr;  // absent: an own empty store
  ProblemFilter ProblemFilterValue = "all";
  std::string ProblemQuery;

  // The inline name draft.
  bool creating = false;
  bool createIsDir = false;
  std::string createParent;
  std::string renaming;
  std::string Draft;
  bool focusInline = false;

  explorer::Clipboard Clipboard;
  std::string LastCopied;

  std::string SearchQuery;
  int SearchMode = 0;  // 0 content, 1 file names, 2 symbols
  bool MatchCase = false;
  bool UseRegex = false;
  bool WholeWord = false;
  std::string Glob;
  std::string ExcludeGlob;
  std::string ReplaceText;
  int SearchDebounce = 0;  // ms; 0: 180 in background mode, none otherwise
  bool ForceFallback = false;
  std::string RGPath;

  std::string ConfirmDeletePath;
  bool confirmDeleteOpen = false;
  bool confirmDeletePerm = false;
  bool confirmReplaceOpen = false;

  std::string Selected;
  bool SelectedDir = false;
  std::string PaletteName;

  // --- callbacks (all may be absent) ---
  std::function<void(const std::string& path, int line, int column)> OnOpenLocation;
  std::function<void(const std::string& path)> OnOpenFile;
  std::function<void(const std::string& dir)> OnOpenTerminal;
  std::function<void(const std::string& text)> OnMention;
  std::function<void()> OnGitFilesChanged;  // read under mu
  std::function<void()> OnInvalidate;       // any thread; selects background mode
  std::function<void()> OnRunTests;
  TestRunnerFn TestRunner;
  std::function<void(const TestSuiteResult&)> OnTestsFinished;
  std::function<void(const std::string& old_path, const std::string& new_path)> OnPathRenamed;
  std::function<void(const std::string& path)> OnPathDeleted;
  std::function<void(const std::vector<std::string>& paths)> OnFilesReplaced;
  // Hands work to the UI thread; absent: run in place.
  std::function<void(std::function<void()>)> PostUI;

  // --- per frame (UI thread) ---
  // Starts the loads whose inputs changed, then takes the frame copy.
  void Prepare();
  const Published& Frame() const { return frame_; }

  // --- loads ---
  void Reload();
  void ToggleDir(const std::string& path);
  std::string TreeSignature() const;
  std::string FilterSignature() const;
  std::string SearchSignature() const;
  // Whether the tree is current for its inputs (tests).
  bool TreeReady() const;
  void EnsureWatcher();
  void StopWatcher();
  // Waits for every background task started so far (tests, shutdown).
  void WaitIdle();

  void SetReferences(const std::string& symbol, std::vector<ReferenceItem> items);
  void ClearReferences();
  void OutlineText(const std::string& path, std::string_view text);
  // The file the outline was last built for.
  std::string OutlinePath() const;
  void OutlineFile(const std::string& path);
  // No document to outline: the list is emptied and OutlinePath becomes empty.
  void ClearOutline();

  // --- keyboard model ---
  std::vector<VisibleTreeRow> VisibleTreeRows() const;
  void MoveSelection(int step);
  void ExpandOrAdvanceSelected();
  void CollapseOrParentSelected();
  void ActivateSelected();
  void SelectPath(const std::string& path, bool is_dir);

  // --- small actions ---
  std::string Rel(const std::string& path) const;
  void Mention(const std::string& path, bool is_dir);
  void OpenTerminal(const std::string& path, bool is_dir);
  void FindInFolder(const std::string& path, bool is_dir);
  void OpenFile(const std::string& path);
  void Jump(const std::string& path, int line, int column);
  void CopyPath(const std::string& path, bool relative);
  void SetLastError(std::optional<Error> err);
  std::optional<Error> LastError() const;
  void Invalidate();
  bool Background() const { return static_cast<bool>(OnInvalidate); }

  // --- file actions ---
  std::string CreateParentDir() const;
  void BeginCreate(bool is_dir);
  void BeginCreateIn(const std::string& dir, bool is_dir);
  void BeginRename(const std::string& path, const std::string& name);
  void CancelDraft();
  void CommitDraft();
  static std::optional<Error> ValidateEntryName(std::string_view name);
  void DuplicatePath(const std::string& path);
  void DuplicateSelected();
  void CopySelected();
  void CutSelected();
  void PasteIntoSelected();
  // Paste into a folder (the context menu's Paste).
  void PasteInto(const std::string& dir);
  void RequestDelete(const std::string& path, bool permanent);
  void PermanentDeleteSelected();
  void DeletePath(const std::string& path);  // to the Trash
  void DeletePathPermanent(const std::string& path);
  void AcceptDrop(const std::string& source, const std::string& target_dir, bool force_copy);

  // --- tree cache (off unless a folder is given) ---
  void SetCacheDir(const std::string& dir);
  bool HasTreeCache() const;
  Result<std::vector<Node>> LoadCachedTree(const std::string& root);
  Result<std::vector<Node>> ApplyTreePatch(const std::string& root, const TreePatch& patch);
  // A tree rebuilt in the background for a view: taken only while that view is current.
  void NoteRefreshedTree(const std::string& root, uint64_t epoch, bool show_hidden, std::vector<Node> nodes);

  // --- replace and tests ---
  void ReplaceAll();
  void RunTests();
  void RunTestsWith(const std::string& dir);
  void CancelTests();

 private:
  struct Timer;
  struct TreeCache;
  struct TreeView;
  TreeView CaptureTreeView(const std::string& root) const;
  void FinishCachedTree(uint64_t gen, uint64_t epoch, const std::string& sig, const std::string& root);
  // A finished load of the tree at epoch, under mu_.
  void FinishTreeLocked(uint64_t epoch, const std::string& sig);
  std::string TreeSignatureLocked(const std::map<std::string, bool>& expanded) const;
  void KickTree();
  void SyncTree();
  void KickFilter();
  void RefreshFilter();
  void KickSearch();
  void LaunchAsyncSearch(const std::string& sig, int mode, SearchOptions opts, LoadOptions lopt);
  void RunSearchSync();
  // Under mu_ in background mode.
  void ClearSearchResults();
  SearchOptions SearchOpts() const;
  LoadOptions LoadOpts() const;
  void Capture();
  void Go(std::string name, std::function<void()> body);
  void OnUI(std::function<void()> fn);
  void Publish();
  void MarkStaleLocked();
  // Runs a file operation off the UI thread; done runs on the UI thread with
  // its outcome.
  void FileOp(std::string label, std::function<Status()> op, std::function<void(const Status&)> done);

  mutable std::mutex mu_;
  // (mu_) guarded results and bookkeeping.
  NodeList nodes_;
  std::map<std::string, bool> expanded_;  // UI thread; copied for loads
  bool ready_ = false;
  std::optional<Error> last_error_;
  std::shared_ptr<const SearchResult> search_;
  std::vector<Node> file_search_;
  std::vector<Symbol> symbol_search_;
  bool symbol_trunc_ = false;
  std::optional<Error> search_error_;
  std::string search_sig_done_, debounce_sig_, search_want_;
  std::chrono::steady_clock::time_point debounce_at_{};
  std::shared_ptr<Timer> debounce_timer_;
  std::vector<ReferenceItem> references_;
  std::string reference_symbol_;
  TestSuiteResult tests_;
  std::vector<TestSuiteResult> test_suites_;
  bool testing_ = false;
  std::vector<Symbol> outline_;
  std::string outline_path_;
  NodeList filter_nodes_;
  std::string filter_sig_, filter_want_, tree_want_, tree_done_;
  uint64_t tree_gen_ = 0, filter_gen_ = 0, search_gen_ = 0, test_gen_ = 0, tree_epoch_ = 0;
  uint64_t tree_want_epoch_ = 0;  // the epoch the running tree load began at
  bool tree_busy_ = false, filter_busy_ = false, search_busy_ = false;
  std::shared_ptr<std::stop_source> filter_cancel_, search_cancel_, test_cancel_;
  int working_ = 0;
  std::string working_label_;
  std::unique_ptr<Watcher> watcher_;
  std::string cache_dir_;
  std::shared_ptr<TreeCache> tree_cache_;
  uint64_t tree_apply_ = 0;
  bool stopped_ = false;

  // UI thread.
  bool show_hidden_applied_ = false;
  bool saw_hidden_ = false;
  bool draft_pending_ = false;
  std::string applied_root_;
  ProblemsStore own_problems_;
  Published frame_;

  std::unique_ptr<perf::TaskGroup> tasks_;  // last: waits for the tasks first
};

// Builds the tree of a folder: its listing with every expanded folder's
// children. An unreadable folder below the root becomes a row marked
// Unreadable instead of failing the whole tree.
Result<std::vector<Node>> BuildTree(const std::string& dir, const std::map<std::string, bool>& expanded,
                                    LoadOptions opts);

}  // namespace kolu::explorer
