/*
 * Manager holds one workspace's debugging state behind a single mutex: the launch configurations
 * merged from launch files and detected targets, the selection and its labels, the breakpoints
 * stored in .kolu/breakpoints.json, and the current session with its stack, variable tree, watches
 * and console. Debug adapter requests go through Dispatch. They run inline when no OnInvalidate
 * hook is set, and otherwise on a background task that calls the hook afterwards. Before a
 * request, the DAP client and any needed state are copied under the lock, and the call itself runs
 * without it. Each change notifies a condition variable that WaitUntil waits on. Configurations
 * reload lazily whenever a stat stamp of the launch files differs from the one taken at the last
 * load.
 */
#include "debug/manager.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/file_read.h"
#include "base/json_read.h"
#include "base/json_write.h"
#include "base/text.h"
#include "base/unicode.h"
#include "debug/dap_client.h"
#include "debug/detect.h"
#include "i18n/i18n.h"

namespace kolu::debug {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// The console keeps only the newest 200 lines.
constexpr size_t kConsoleLines = 200;
// Each dispatched job and the destructor's shutdown get this deadline.
constexpr auto kJobTimeout = std::chrono::seconds(5);
// The breakpoint store is read up to 8 MiB.
constexpr size_t kStoreLimit = 8 * 1024 * 1024;

// One process-wide counter numbers both sessions and breakpoints, so an identifier is not reused
// across managers or threads.
std::atomic<int64_t> g_ids{0};

// Returns a by-value copy, so a snapshot's tree is not shared with the live one.
std::vector<Variable> CloneVariables(const std::vector<Variable>& in) { return in; }

// Searches depth first, and the first variable with a matching reference gets the children,
// replacing any it had; returns false when none matches.
bool AttachChildren(std::vector<Variable>& list, int64_t reference, const std::vector<Variable>& children) {
  for (auto& v : list) {
    if (v.VariablesReference == reference) {
      v.Children = children;
      return true;
    }
    if (!v.Children.empty() && AttachChildren(v.Children, reference, children)) return true;
  }
  return false;
}

// A variable's place in the tree: the names from its scope down, so an expansion outlives the
// references, which adapters hand out anew at every stop.
constexpr char kPathSep = '\x1f';
// Refilling open variables stops 16 levels down and after 256 fetches in total.
constexpr int kMaxExpandDepth = 16;
constexpr int kMaxExpandFetches = 256;

// Top-level names stand alone, and deeper ones are joined with the unit separator, e.g. "Locals",
// sep, "obj", sep, "field".
std::string ChildPath(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + kPathSep + name;
}

// The path written out includes the matched variable's own name, and the first match in
// depth-first order wins.
bool FindPath(const std::vector<Variable>& list, int64_t reference, const std::string& prefix, std::string& out) {
  for (const auto& v : list) {
    const std::string path = ChildPath(prefix, v.Name);
    if (v.VariablesReference == reference) {
      out = path;
      return true;
    }
    if (FindPath(v.Children, reference, path, out)) return true;
  }
  return false;
}

// Turns remembered paths back into this stop's references. A reference of 0 has no children to
// show, so it is never marked.
void MarkExpanded(const std::vector<Variable>& list, const std::string& prefix, const std::set<std::string>& paths,
                  std::map<int64_t, bool>& marks) {
  for (const auto& v : list) {
    const std::string path = ChildPath(prefix, v.Name);
    if (v.VariablesReference > 0 && paths.contains(path)) marks[v.VariablesReference] = true;
    MarkExpanded(v.Children, path, paths, marks);
  }
}

// Fetches the children of every variable below whose place is expanded, level by level.
void FillExpanded(dap::Client& client, std::vector<Variable>& list, const std::string& prefix,
                  const std::set<std::string>& paths, int depth, int& budget) {
  // Bounds recursion even when an adapter keeps handing out nested children.
  if (depth >= kMaxExpandDepth) return;
  for (auto& v : list) {
    const std::string path = ChildPath(prefix, v.Name);
    // Scope nodes are skipped because SelectFrame fetches their contents itself. The budget is
    // shared by reference across the whole recursion, and a failed fetch leaves the old children
    // in place.
    if (v.Type != "scope" && v.VariablesReference > 0 && paths.contains(path) && budget > 0) {
      --budget;
      if (auto children = client.Variables(v.VariablesReference)) v.Children = std::move(*children);
    }
    // Recursion also enters children that were fetched just now, so open levels nested several
    // deep all reopen.
    if (!v.Children.empty()) FillExpanded(client, v.Children, path, paths, depth + 1, budget);
  }
}

}  // namespace

// Pre-increment makes the first identifier 1, so 0 stays free as IDNumber's "no number".
int64_t NextID() { return ++g_ids; }

namespace {
// Moves the counter past n, so a new identifier never repeats a stored one.
void ReserveIDsThrough(int64_t n) {
  // On a failed exchange cur is reloaded, and the loop ends once the counter is already at or past
  // n. E.g. a stored bp-42 moves the counter to 42, so the next identifier is 43.
  int64_t cur = g_ids.load();
  while (cur < n && !g_ids.compare_exchange_weak(cur, n)) {
  }
}

// The number of an identifier of the form "bp-N" or "session-N"; 0 for any other.
int64_t IDNumber(std::string_view id) {
  const size_t dash = id.rfind('-');
  // Allows at most 18 digits, which cannot overflow int64 (whose maximum has 19 digits). "bp-"
  // with nothing after it, or "bp-7x", gives 0.
  if (dash == std::string_view::npos || dash + 1 >= id.size() || id.size() - dash > 19) return 0;
  int64_t n = 0;
  for (char c : id.substr(dash + 1)) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}
}  // namespace

Manager::Manager(std::string root) : workspace_root_(std::move(root)) {}

// Texts are registered before any lookup. When the root cannot be standardized, the raw string is
// kept and no store path is set, so breakpoints then live in memory only.
std::unique_ptr<Manager> Manager::NewManager(std::string_view workspace_root) {
  RegisterTexts();
  std::string root(workspace_root);
  std::string store;
  if (auto dir = StandardizeDir(workspace_root)) {
    root = *dir;
    store = root + "/.kolu/breakpoints.json";
  }
  std::unique_ptr<Manager> m(new Manager(root));
  m->store_path_ = store;
  m->LoadBreakpoints();
  return m;
}

Manager::~Manager() {
  // The runtime is stopped first, and then every background task is waited for, since those tasks
  // capture this.
  StopRuntime(Clock::now() + kJobTimeout);
  tasks_.Wait();
}

void Manager::SetHooks(ManagerHooks hooks) {
  std::lock_guard lock(mu_);
  hooks_ = std::move(hooks);
}

void Manager::SetAdapters(AdapterLauncher adapters) {
  std::lock_guard lock(mu_);
  adapters_ = std::move(adapters);
}

ManagerHooks Manager::Hooks() const {
  std::lock_guard lock(mu_);
  return hooks_;
}

void Manager::Go(std::string name, std::function<void()> body) {
  perf::GoSafe(tasks_, "debug: " + name, nullptr, std::move(body));
}

void Manager::Changed() { changed_.notify_all(); }

// The hook is copied under the lock and called after releasing it, so it may call back into
// Manager.
void Manager::Invalidate() {
  Changed();
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    hook = hooks_.OnInvalidate;
  }
  if (hook) hook();
}

// Without an OnInvalidate hook, the job runs on the caller's thread and only waiters are woken.
// With one, it runs as a background task followed by the hook. The stop token is never asked to
// stop, so only the deadline bounds a job.
void Manager::Dispatch(std::string name, Job job) {
  if (!job) return;
  bool background = false;
  {
    std::lock_guard lock(mu_);
    background = static_cast<bool>(hooks_.OnInvalidate);
  }
  auto run = [this, job = std::move(job)] {
    std::stop_source never;
    job(never.get_token(), Clock::now() + kJobTimeout);
  };
  if (!background) {
    run();
    Changed();
    return;
  }
  Go(std::move(name), [this, run = std::move(run)] {
    run();
    Invalidate();
  });
}

// Uses the explicitly chosen thread, then the session's thread, then 1.
int64_t Manager::ActiveThreadLocked() const {
  if (thread_id_ > 0) return thread_id_;
  if (session_ && session_->ThreadID > 0) return session_->ThreadID;
  return 1;
}

// Uses the selected frame, then the top of the stack, then 0.
int64_t Manager::EvalFrameLocked() const {
  if (selected_frame_id_ > 0) return selected_frame_id_;
  if (!stack_.empty()) return stack_.front().ID;
  return 0;
}

// --- state ---

void Manager::SetLastError(std::string text) {
  {
    std::lock_guard lock(mu_);
    last_error_ = std::move(text);
  }
  Changed();
}

void Manager::AppendConsole(std::string category, std::string text) {
  {
    std::lock_guard lock(mu_);
    console_.push_back({std::move(category), std::move(text)});
    // Erases from the front, so at 201 lines the oldest one goes.
    if (console_.size() > kConsoleLines) console_.erase(console_.begin(), console_.end() - kConsoleLines);
  }
  Changed();
}

std::vector<ConsoleLine> Manager::ConsoleSnapshot() const {
  std::lock_guard lock(mu_);
  return console_;
}

void Manager::ClearConsole() {
  std::lock_guard lock(mu_);
  console_.clear();
}

// Everything is copied under one lock, so the parts of a snapshot agree with each other.
DebugSnapshot Manager::Snapshot() const {
  std::lock_guard lock(mu_);
  DebugSnapshot s;
  s.Session = session_;
  s.StatusMessage = status_message_;
  s.LastError = last_error_;
  s.Console = console_;
  s.Watches = watches_;
  s.Breakpoints = breakpoints_;
  s.Stack = stack_;
  s.Variables = CloneVariables(variables_);
  s.SelectedFrameID = selected_frame_id_;
  return s;
}

// The predicate is checked on a fresh snapshot before each wait and once more after the deadline
// passes. Changed() wakes the wait, and any other wakeup simply loops.
bool Manager::WaitUntil(const std::function<bool(const DebugSnapshot&)>& pred,
                        std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (pred(Snapshot())) return true;
    std::unique_lock lock(mu_);
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      lock.unlock();
      return pred(Snapshot());
    }
  }
}

// --- configurations ---

void Manager::SyncSelectionLocked() {
  // labels_ is parallel to configs_ by index. Names used more than once get a running number, so
  // two "App" entries become "App (1)" and "App (2)". An empty name shows the type but is counted
  // under the empty name.
  std::map<std::string, int> counts;
  for (const auto& c : configs_) ++counts[c.Name];
  std::map<std::string, int> seen;
  labels_.clear();
  for (const auto& c : configs_) {
    std::string label = c.Name.empty() ? c.Type : c.Name;
    if (counts[c.Name] > 1) label = fmt::format("{} ({})", label, ++seen[c.Name]);
    labels_.push_back(std::move(label));
  }
  if (!labels_.empty()) {
    // A selection that still names a label is kept; otherwise the first label is selected.
    if (std::find(labels_.begin(), labels_.end(), selected_name_) == labels_.end()) selected_name_ = labels_.front();
    return;
  }
  // With no configurations, a single placeholder label is shown, and a non-empty earlier selection
  // is left as it was.
  labels_ = {i18n::T("runDebug.noConfig")};
  if (selected_name_.empty()) selected_name_ = labels_.front();
}

std::string Manager::LaunchFilesStamp() const {
  if (base::IsBlank(workspace_root_)) return {};
  std::string stamp;
  for (const char* dir : {"/.kolu/launch.json", "/.vscode/launch.json"}) {
    struct stat st {};
    if (::stat((workspace_root_ + dir).c_str(), &st) != 0) {
      stamp += "-;";
      continue;
    }
    // Inode, size and nanosecond mtime change when a file is rewritten or replaced, and "-;"
    // stands for a missing file.
    stamp += fmt::format("{}:{}:{}.{};", st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  }
  return stamp;
}

Status Manager::Reload(std::string_view active_file) {
  std::string root, file;
  // Taken before the files are read: a change while they are read reloads again.
  const std::string stamp = LaunchFilesStamp();
  {
    std::lock_guard lock(mu_);
    // An empty argument keeps the previously set active file.
    if (!active_file.empty()) active_file_ = std::string(active_file);
    loaded_ = true;
    loaded_stamp_ = stamp;
    root = base::TrimSpaceCopy(workspace_root_);
    file = base::TrimSpaceCopy(active_file_);
    // With a blank root no file is read, and configs_ is left as it is while the labels are
    // rebuilt.
    if (root.empty()) {
      SyncSelectionLocked();
      return {};
    }
  }
  LoadedConfigs loaded = LoadWorkspaceLaunchConfigs(root, file, nullptr);
  std::set<std::string> names;
  // A detected target whose name matches a loaded one, ignoring case, is dropped, so a file entry
  // "Go: Go Run" hides the detected "Go: go run".
  for (const auto& c : loaded.configs) names.insert(base::LowerUnicode(c.Name));
  std::vector<LaunchConfig> merged = std::move(loaded.configs);
  for (auto& t : DetectProjectTargets(root)) {
    if (names.contains(base::LowerUnicode(t.Name))) continue;
    // A target's own env feeds ${env:}, and with none the process environment is read.
    const EnvMap* env = t.Env.empty() ? nullptr : &t.Env;
    // Only these fields of detected targets are expanded here; the loader already expanded the
    // file configurations.
    auto x = [&](const std::string& s) { return ExpandVariables(s, root, file, env); };
    t.Program = x(t.Program);
    t.Cwd = x(t.Cwd);
    t.URL = x(t.URL);
    t.RuntimeExecutable = x(t.RuntimeExecutable);
    if (t.Args)
      for (auto& a : *t.Args) a = x(a);
    merged.push_back(std::move(t));
  }
  {
    std::lock_guard lock(mu_);
    // A load error replaces the last error, and a clean load clears it.
    last_error_ = loaded.error ? loaded.error->Message() : std::string();
    configs_ = std::move(merged);
    if (!preferred_.empty()) {
      auto it = std::find_if(configs_.begin(), configs_.end(),
                             [&](const LaunchConfig& c) { return c.Name == preferred_ || c.ID == preferred_; });
      // Rotating one element moves the preferred configuration to the front and keeps the others
      // in order.
      if (it != configs_.end()) std::rotate(configs_.begin(), it, it + 1);
    }
    SyncSelectionLocked();
  }
  Changed();
  // The configurations are installed even when an error is returned.
  if (loaded.error) return Fail(*loaded.error);
  return {};
}

void Manager::EnsureLoaded() {
  const std::string stamp = LaunchFilesStamp();
  bool current;
  std::string file;
  {
    std::lock_guard lock(mu_);
    // A launch file written, replaced or removed since the last load is read again.
    current = loaded_ && stamp == loaded_stamp_ && !active_file_changed_;
    // The flag is cleared here because a set flag already forces the reload below.
    active_file_changed_ = false;
    file = active_file_;
  }
  if (!current) (void)Reload(file);
}

void Manager::SetActiveFile(std::string path) {
  std::lock_guard lock(mu_);
  if (path == active_file_) return;
  active_file_ = std::move(path);
  // ${file} and its family are expanded at load: the next use loads with this file.
  active_file_changed_ = true;
}

std::string Manager::ActiveFile() const {
  std::lock_guard lock(mu_);
  return active_file_;
}

std::vector<LaunchConfig> Manager::Configs() const {
  std::lock_guard lock(mu_);
  return configs_;
}

std::vector<std::string> Manager::Labels() const {
  std::lock_guard lock(mu_);
  return labels_;
}

std::string Manager::SelectedName() const {
  std::lock_guard lock(mu_);
  return selected_name_;
}

void Manager::SetSelectedName(std::string name) {
  std::lock_guard lock(mu_);
  selected_name_ = std::move(name);
}

std::string Manager::DebugURL() const {
  std::lock_guard lock(mu_);
  return debug_url_;
}

void Manager::SetDebugURL(std::string url) {
  std::lock_guard lock(mu_);
  debug_url_ = std::move(url);
}

void Manager::PreferConfig(std::string_view name) {
  // A match moves to the front and is remembered in preferred_, which makes later reloads put it
  // first again.
  EnsureLoaded();
  // No label equals it, so the selection falls back to the front configuration.
  static const std::string kFrontSelection("\0sdk", 4);
  std::lock_guard lock(mu_);
  if (!name.empty()) {
    auto it = std::find_if(configs_.begin(), configs_.end(),
                           [&](const LaunchConfig& c) { return c.Name == name || c.ID == name; });
    if (it != configs_.end()) {
      preferred_ = it->Name.empty() ? it->ID : it->Name;
      std::rotate(configs_.begin(), it, it + 1);
    } else {
      LaunchConfig probe;
      probe.Name = std::string(name);
      probe.Type = "shell";
      probe.Request = "launch";
      probe.Program = "go";
      probe.Args = std::vector<std::string>{"version"};
      configs_.insert(configs_.begin(), std::move(probe));
    }
    SyncSelectionLocked();
  }
  // Because this matches no label, SelectedConfig falls back to the front configuration, until a
  // later SyncSelectionLocked replaces it with the first label.
  selected_name_ = kFrontSelection;
}

std::optional<LaunchConfig> Manager::SelectedConfig() const {
  std::lock_guard lock(mu_);
  // Label i belongs to configs_[i]; the placeholder label shown for an empty list has no
  // configuration behind it.
  for (size_t i = 0; i < labels_.size(); ++i) {
    if (labels_[i] == selected_name_ && i < configs_.size()) return configs_[i];
  }
  if (!configs_.empty()) return configs_.front();
  return std::nullopt;
}

std::string Manager::LaunchJSONPath() const { return workspace_root_ + "/.kolu/launch.json"; }

bool Manager::ConfirmLaunch() const {
  std::lock_guard lock(mu_);
  return confirm_launch_;
}

void Manager::ClearConfirmLaunch() {
  std::lock_guard lock(mu_);
  confirm_launch_ = false;
}

void Manager::SetAllowOverwriteLaunch(bool allow) {
  std::lock_guard lock(mu_);
  allow_overwrite_launch_ = allow;
}

Result<std::string> Manager::Generate() {
  const std::string path = LaunchJSONPath();
  bool allow;
  {
    std::lock_guard lock(mu_);
    allow = allow_overwrite_launch_;
  }
  std::error_code ec;
  // An existing file without permission to overwrite raises the confirmation flag and fails with
  // kAlreadyExists. Calling SetAllowOverwriteLaunch(true) and then trying again proceeds.
  if (fs::exists(path, ec) && !allow) {
    std::lock_guard lock(mu_);
    confirm_launch_ = true;
    return Fail(i18n::T("runDebug.launchExists"), base::kAlreadyExists);
  }
  // GenerateLaunchJSON writes the file itself, as the tests read it back; the text is also
  // returned to the caller.
  auto text = GenerateLaunchJSON(workspace_root_);
  if (!text) {
    std::lock_guard lock(mu_);
    last_error_ = text.error().Message();
    status_message_ = last_error_;
    return Fail(text.error());
  }
  std::string file;
  {
    std::lock_guard lock(mu_);
    // Marked unloaded, so the new file is read even if a reload below were skipped.
    loaded_ = false;
    confirm_launch_ = false;
    last_error_.clear();
    file = active_file_;
  }
  (void)Reload(file);
  {
    std::lock_guard lock(mu_);
    status_message_ = i18n::T("runDebug.wroteLaunch");
  }
  Changed();
  return text;
}

// --- runs and controls ---

LaunchConfig Manager::RunSelected() {
  // Reloads if stale. With nothing to select, a bare shell session is started so that a run still
  // begins.
  EnsureLoaded();
  LaunchConfig config;
  if (auto c = SelectedConfig()) {
    config = *c;
  } else {
    config.Name = i18n::T("runDebug.sessionName");
    config.Type = "shell";
    config.Request = "launch";
  }
  {
    std::lock_guard lock(mu_);
    Session s;
    s.ID = fmt::format("session-{}", NextID());
    s.Name = config.Name;
    s.State = kStateRunning;
    s.Workspace = workspace_root_;
    // The configuration's URL wins over the manager-wide debug URL.
    s.DebugURL = config.URL.empty() ? debug_url_ : config.URL;
    session_ = std::move(s);
    // Cleared so that ActiveThreadLocked falls back to the thread the new session reports.
    thread_id_ = 0;
    status_message_ = i18n::T("runDebug.status.running");
    // Nothing of the previous session is shown for this one: its error, stack and variables.
    last_error_.clear();
    stack_.clear();
    variables_.clear();
    selected_frame_id_ = 0;
    expanded_vars_.clear();
  }
  Changed();
  Launch(config);
  return config;
}

bool Manager::Control(std::string command, std::string state, std::string status) {
  {
    // Continue and the steps act on a stopped debuggee only: on a running or ended session they
    // would claim a state that no process has.
    std::lock_guard lock(mu_);
    if (!session_ || session_->State != kStatePaused) return false;
    // The new state is shown before the request is sent. If the request fails, only the error is
    // recorded and the state stays.
    session_->State = state;
    status_message_ = status;
  }
  Changed();
  Dispatch(command, [this, command](std::stop_token stop, Clock::time_point deadline) {
    std::shared_ptr<dap::Client> client;
    int64_t thread = 1;
    {
      std::lock_guard lock(mu_);
      client = dap_;
      thread = ActiveThreadLocked();
    }
    if (!client) return;
    auto r = client->Call(command, nlohmann::json{{"threadId", thread}}, {.deadline = deadline, .stop = stop});
    if (!r) SetLastError(r.error().Message());
  });
  return true;
}

bool Manager::Pause() {
  {
    std::lock_guard lock(mu_);
    // Only running or starting sessions can be paused, and the state is not changed here.
    if (!session_ || (session_->State != kStateRunning && session_->State != kStateStarting)) return false;
  }
  Dispatch("pause", [this](std::stop_token stop, Clock::time_point deadline) {
    std::shared_ptr<dap::Client> client;
    int64_t thread = 1;
    {
      std::lock_guard lock(mu_);
      client = dap_;
      thread = ActiveThreadLocked();
    }
    if (!client) return;
    auto r = client->Call("pause", nlohmann::json{{"threadId", thread}}, {.deadline = deadline, .stop = stop});
    if (!r) SetLastError(r.error().Message());
  });
  return true;
}

bool Manager::Continue() { return Control("continue", kStateRunning, i18n::T("runDebug.status.running")); }
bool Manager::StepOver() { return Control("next", kStatePaused, i18n::T("runDebug.status.stepOver")); }
bool Manager::StepInto() { return Control("stepIn", kStatePaused, i18n::T("runDebug.status.stepInto")); }
bool Manager::StepOut() { return Control("stepOut", kStatePaused, i18n::T("runDebug.status.stepOut")); }

void Manager::Restart() {
  // Stop and run share one job, so the new session, with a fresh identifier, starts only after the
  // old runtime is stopped.
  Dispatch("restart", [this](std::stop_token stop, Clock::time_point deadline) {
    StopRuntime(deadline, stop);
    RunSelected();
    {
      std::lock_guard lock(mu_);
      if (session_) status_message_ = i18n::T("runDebug.status.restart");
    }
    Changed();
  });
}

bool Manager::Stop() {
  {
    // An ended session keeps its end (stopped with its exit code, or failed with its error).
    std::lock_guard lock(mu_);
    if (!session_) return false;
    const bool live =
        session_->State == kStateRunning || session_->State == kStatePaused || session_->State == kStateStarting;
    // An ended session that still has a process can be stopped.
    if (!live && !proc_) return false;
  }
  Dispatch("stop", [this](std::stop_token stop, Clock::time_point deadline) {
    StopRuntime(deadline, stop);
    {
      std::lock_guard lock(mu_);
      if (session_) session_->State = kStateStopped;
      status_message_ = i18n::T("runDebug.status.stopped");
    }
    Changed();
  });
  return true;
}

// --- breakpoints ---

std::string Manager::NormalizeFile(std::string_view path) {
  // Trims the text, expands "~", makes the path absolute and normalizes it, then drops trailing
  // slashes except for "/". E.g. " ./src//a.go/ " from /w gives "/w/src/a.go". If absolute fails,
  // the normalized input is used, and blank input gives empty text.
  std::string_view t = base::TrimSpace(path);
  if (t.empty()) return {};
  std::string p(t);
  if (p == "~" || p.starts_with("~/")) p = ExpandHome(p).value_or(p);
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  std::string out = (ec ? fs::path(p) : abs).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

void Manager::SortBreakpoints(std::vector<Breakpoint>& list) {
  // Sorts by file text, then by line, and the stable sort keeps the insertion order of equal keys.
  std::stable_sort(list.begin(), list.end(), [](const Breakpoint& a, const Breakpoint& b) {
    if (a.File != b.File) return a.File < b.File;
    return a.Line < b.Line;
  });
}

bool Manager::ToggleBreakpoint(std::string_view file_in, int64_t line) {
  const std::string file = NormalizeFile(file_in);
  if (line < 1) line = 1;
  bool added = false;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(breakpoints_.begin(), breakpoints_.end(),
                           [&](const Breakpoint& b) { return b.File == file && b.Line == line; });
    if (it != breakpoints_.end()) {
      breakpoints_.erase(it);
    } else {
      Breakpoint bp;
      bp.ID = fmt::format("bp-{}", NextID());
      bp.File = file;
      bp.Line = line;
      breakpoints_.push_back(std::move(bp));
      // Sorting after each insert keeps breakpoints_ ordered for display and for the snapshot.
      SortBreakpoints(breakpoints_);
      added = true;
    }
  }
  // Saving and emitting take the lock themselves, so they run after it is released. The return
  // value is true only when a breakpoint was added.
  SaveBreakpoints();
  EmitBreakpoints(file);
  return added;
}

void Manager::RemoveBreakpoint(std::string_view id) {
  if (id.empty()) return;
  std::string file;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(breakpoints_.begin(), breakpoints_.end(), [&](const Breakpoint& b) { return b.ID == id; });
    if (it == breakpoints_.end()) return;
    file = it->File;
    breakpoints_.erase(it);
  }
  SaveBreakpoints();
  EmitBreakpoints(file);
}

void Manager::SetBreakpointEnabled(std::string_view id, bool enabled) {
  std::string file;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(breakpoints_.begin(), breakpoints_.end(), [&](const Breakpoint& b) { return b.ID == id; });
    if (it == breakpoints_.end()) return;
    it->Enabled = enabled;
    file = it->File;
  }
  SaveBreakpoints();
  EmitBreakpoints(file);
}

void Manager::SetBreakpointDetails(std::string_view id, std::string_view condition, std::string_view hit_condition,
                                   std::string_view log_message) {
  if (id.empty()) return;
  std::string file;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(breakpoints_.begin(), breakpoints_.end(), [&](const Breakpoint& b) { return b.ID == id; });
    if (it == breakpoints_.end()) return;
    it->Condition = base::TrimSpaceCopy(condition);
    it->HitCondition = base::TrimSpaceCopy(hit_condition);
    it->LogMessage = base::TrimSpaceCopy(log_message);
    file = it->File;
  }
  SaveBreakpoints();
  EmitBreakpoints(file);
}

std::vector<Breakpoint> Manager::Breakpoints() const {
  std::lock_guard lock(mu_);
  return breakpoints_;
}

std::vector<int64_t> Manager::BreakpointLines(std::string_view file_in) const {
  const std::string file = NormalizeFile(file_in);
  std::lock_guard lock(mu_);
  std::vector<int64_t> lines;
  for (const auto& b : breakpoints_)
    if (b.Enabled && b.File == file) lines.push_back(b.Line);
  return lines;
}

void Manager::EmitBreakpoints(const std::string& file) {
  std::vector<Breakpoint> group;
  std::vector<int64_t> lines;
  std::function<void(const std::string&, const std::vector<int64_t>&)> hook;
  std::shared_ptr<dap::Client> client;
  {
    std::lock_guard lock(mu_);
    for (const auto& b : breakpoints_) {
      // Only enabled breakpoints of this file are sent, and the file's whole set goes at once, so
      // a disabled or removed one drops out of the adapter's list.
      if (b.Enabled && b.File == file) {
        group.push_back(b);
        lines.push_back(b.Line);
      }
    }
    hook = hooks_.OnBreakpointsChanged;
    client = dap_;
  }
  Changed();
  if (hook) hook(file, lines);
  if (!client) return;
  // The adapter request runs as a background task, and its answers come back through
  // ApplyVerifiedBreakpoints.
  Go("set breakpoints", [this, client, file, group] {
    auto results = client->SetSourceBreakpoints(file, group);
    if (!results) return;
    std::vector<std::pair<int64_t, bool>> answers;
    for (const auto& r : *results) answers.emplace_back(r.Line, r.Verified);
    ApplyVerifiedBreakpoints(file, group, answers);
  });
}

void Manager::ApplyVerifiedBreakpoints(const std::string& file, const std::vector<Breakpoint>& sent,
                                       const std::vector<std::pair<int64_t, bool>>& results) {
  // Answers are matched to the sent breakpoints by position. A line of 0 or less falls back to the
  // sent line at the same index, and the verified flag is set on every stored breakpoint at that
  // file and line.
  if (results.empty()) return;
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < results.size(); ++i) {
      int64_t line = results[i].first;
      if (line <= 0 && i < sent.size()) line = sent[i].Line;
      for (auto& b : breakpoints_)
        if (b.File == file && b.Line == line) b.Verified = results[i].second;
    }
  }
  Changed();
}

void Manager::SaveBreakpoints() {
  std::vector<Breakpoint> copy;
  std::string path;
  {
    std::lock_guard lock(mu_);
    // The list is copied under the lock, and the file is written without holding it.
    copy = breakpoints_;
    path = store_path_;
  }
  if (path.empty()) return;
  // An empty list is stored as null rather than [], which LoadBreakpoints reads back as empty.
  nlohmann::ordered_json doc = copy.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json::array();
  for (const auto& b : copy) {
    nlohmann::ordered_json o;
    o["id"] = b.ID;
    o["file"] = b.File;
    o["line"] = b.Line;
    o["enabled"] = b.Enabled;
    if (!b.Condition.empty()) o["condition"] = b.Condition;
    if (!b.HitCondition.empty()) o["hitCondition"] = b.HitCondition;
    if (!b.LogMessage.empty()) o["logMessage"] = b.LogMessage;
    o["verified"] = b.Verified;
    doc.push_back(std::move(o));
  }
  const std::string text = base::EncodeJSON(doc, {.indent = 2, .escape_html = false, .trailing_newline = true});
  (void)atomicfile::WriteFile(path, text, 0644);
}

void Manager::LoadBreakpoints() {
  if (store_path_.empty()) return;
  auto data = base::ReadRegularFile(store_path_, kStoreLimit);
  // A missing, unreadable or unparsable store leaves the current list as it is.
  if (!data) return;
  nlohmann::json doc;
  if (!base::ParseJSONBounded(*data, doc)) return;
  if (doc.is_null()) {
    breakpoints_.clear();
    return;
  }
  if (!doc.is_array()) return;
  std::vector<Breakpoint> list;
  for (const auto& item : doc) {
    // A single non-object item abandons the whole load.
    if (!item.is_object()) return;
    Breakpoint b;
    // A breakpoint without an "enabled" key loads as disabled.
    b.Enabled = false;
    for (auto it = item.begin(); it != item.end(); ++it) {
      // Keys match in any case. Values of the wrong type are skipped, leaving the defaults.
      const std::string key = base::ToLowerASCII(it.key());
      const auto& v = it.value();
      if (key == "id" && v.is_string())
        b.ID = v.get<std::string>();
      else if (key == "file" && v.is_string())
        b.File = v.get<std::string>();
      else if (key == "line" && v.is_number())
        b.Line = v.get<int64_t>();
      else if (key == "enabled" && v.is_boolean())
        b.Enabled = v.get<bool>();
      else if (key == "condition" && v.is_string())
        b.Condition = v.get<std::string>();
      else if (key == "hitcondition" && v.is_string())
        b.HitCondition = v.get<std::string>();
      else if (key == "logmessage" && v.is_string())
        b.LogMessage = v.get<std::string>();
      else if (key == "verified" && v.is_boolean())
        b.Verified = v.get<bool>();
    }
    list.push_back(std::move(b));
  }
  SortBreakpoints(list);
  // Reserving first makes the fresh identifiers below lie past every stored one. E.g. two stored
  // bp-5 entries keep bp-5 and then get bp-6 when the counter was at 5 or less.
  for (const auto& b : list) ReserveIDsThrough(IDNumber(b.ID));
  // A store written with repeated or missing identifiers gets fresh ones, so every
  // operation by identifier names exactly one breakpoint.
  std::set<std::string> seen;
  bool renamed = false;
  for (auto& b : list) {
    if (!b.ID.empty() && seen.insert(b.ID).second) continue;
    b.ID = fmt::format("bp-{}", NextID());
    seen.insert(b.ID);
    renamed = true;
  }
  {
    std::lock_guard lock(mu_);
    breakpoints_ = std::move(list);
  }
  // The store is rewritten only when an identifier changed.
  if (renamed) SaveBreakpoints();
}

// --- inspection ---

int64_t Manager::SelectedFrameID() const {
  std::lock_guard lock(mu_);
  if (selected_frame_id_ > 0) return selected_frame_id_;
  return stack_.empty() ? 0 : stack_.front().ID;
}

void Manager::SelectFrame(int64_t frame_id) {
  // The selection is recorded even when not paused; only a paused session refetches scopes,
  // variables and watches.
  if (frame_id <= 0) return;
  std::shared_ptr<dap::Client> client;
  bool paused;
  {
    std::lock_guard lock(mu_);
    selected_frame_id_ = frame_id;
    client = dap_;
    paused = session_ && session_->State == kStatePaused;
  }
  if (!client || !paused) return;
  Dispatch("select frame", [this, client, frame_id](std::stop_token stop, Clock::time_point deadline) {
    auto scopes = client->Scopes(frame_id);
    if (!scopes) {
      SetLastError(scopes.error().Message());
      return;
    }
    std::vector<Variable> tree;
    for (const auto& s : *scopes) {
      auto vars = client->Variables(s.VariablesReference);
      // A scope whose variables fail to load is left out of the tree.
      if (!vars) continue;
      // Marking the node as "scope" keeps FillExpanded from fetching it again.
      tree.push_back({s.Name, "", "scope", s.VariablesReference, std::move(*vars)});
    }
    RefetchExpanded(*client, tree);
    std::vector<Watch> watches;
    {
      std::lock_guard lock(mu_);
      // A frame selected again while this job ran wins, and this result is discarded.
      if (selected_frame_id_ != frame_id) return;
      RemarkExpandedLocked(tree);
      variables_ = tree;
      if (session_) session_->Variables = tree;
      watches = watches_;
    }
    // Watches are evaluated on copies without the lock, and stored only if the frame is still
    // selected.
    for (auto& w : watches) {
      auto r = client->Evaluate({.deadline = deadline, .stop = stop}, w.Expression, frame_id);
      w.Result = r ? *r : r.error().Message();
      w.Error = !r;
    }
    std::lock_guard lock(mu_);
    if (selected_frame_id_ == frame_id) watches_ = std::move(watches);
  });
}

void Manager::RefetchExpanded(dap::Client& client, std::vector<Variable>& tree) {
  std::set<std::string> paths;
  {
    std::lock_guard lock(mu_);
    // The paths are copied under the lock, so the fetches run without it.
    paths = expanded_paths_;
  }
  int budget = kMaxExpandFetches;
  if (!paths.empty()) FillExpanded(client, tree, "", paths, 0, budget);
}

void Manager::RemarkExpandedLocked(const std::vector<Variable>& tree) {
  expanded_vars_.clear();
  MarkExpanded(tree, "", expanded_paths_, expanded_vars_);
}

bool Manager::IsVariableExpanded(int64_t reference) const {
  if (reference < 1) return false;
  std::lock_guard lock(mu_);
  auto it = expanded_vars_.find(reference);
  return it != expanded_vars_.end() && it->second;
}

void Manager::ToggleVariable(int64_t reference) {
  if (reference <= 0) return;
  bool now_expanded;
  {
    std::lock_guard lock(mu_);
    // Flips the mark, so a reference not seen before becomes expanded.
    bool& mark = expanded_vars_[reference];
    mark = !mark;
    now_expanded = mark;
    std::string path;
    // The path is remembered so the expansion survives the new references of the next stop;
    // collapsing only forgets it.
    if (FindPath(variables_, reference, "", path)) {
      if (now_expanded)
        expanded_paths_.insert(path);
      else
        expanded_paths_.erase(path);
    }
  }
  if (!now_expanded) return;
  Dispatch("expand variable",
           [this, reference](std::stop_token, Clock::time_point) { (void)ExpandVariable(reference); });
}

Result<std::vector<Variable>> Manager::ExpandVariable(int64_t reference) {
  if (reference <= 0) return Fail("rundebug: invalid variablesReference");
  std::shared_ptr<dap::Client> client;
  {
    std::lock_guard lock(mu_);
    client = dap_;
  }
  // The error text returned here is not recorded as the last error, unlike the failure of the
  // fetch below.
  if (!client) return Fail("rundebug: no active dap client");
  auto children = client->Variables(reference);
  if (!children) {
    SetLastError(children.error().Message());
    return Fail(children.error());
  }
  std::string path;
  std::set<std::string> paths;
  {
    std::lock_guard lock(mu_);
    if (FindPath(variables_, reference, "", path)) expanded_paths_.insert(path);
    paths = expanded_paths_;
  }
  // Levels below that were open before come back open, with their children.
  int budget = kMaxExpandFetches;
  // The path is empty when the reference is not in the current tree; then nothing below is
  // refilled or marked.
  if (!path.empty()) FillExpanded(*client, *children, path, paths, 0, budget);
  {
    std::lock_guard lock(mu_);
    expanded_vars_[reference] = true;
    if (!path.empty()) MarkExpanded(*children, path, expanded_paths_, expanded_vars_);
    // Children are attached to both the manager's tree and the session's copy, which are separate
    // vectors.
    AttachChildren(variables_, reference, *children);
    if (session_) AttachChildren(session_->Variables, reference, *children);
  }
  Changed();
  return *children;
}

void Manager::AddWatch(std::string_view expression) {
  const std::string expr = base::TrimSpaceCopy(expression);
  if (expr.empty()) return;
  // The watch is evaluated once when added, and only while paused; otherwise it is stored with a
  // "not paused" error. The same expression may be added again.
  Dispatch("add watch", [this, expr](std::stop_token stop, Clock::time_point deadline) {
    Watch w{expr, "", false};
    std::shared_ptr<dap::Client> client;
    bool paused;
    int64_t frame;
    {
      std::lock_guard lock(mu_);
      client = dap_;
      paused = session_ && session_->State == kStatePaused;
      frame = EvalFrameLocked();
    }
    if (client && paused) {
      auto r = client->Evaluate({.deadline = deadline, .stop = stop}, expr, frame);
      w.Result = r ? *r : r.error().Message();
      w.Error = !r;
    } else {
      w.Result = "rundebug: not paused";
      w.Error = true;
    }
    std::lock_guard lock(mu_);
    watches_.push_back(std::move(w));
  });
}

void Manager::RemoveWatch(std::string_view expression) {
  const std::string expr = base::TrimSpaceCopy(expression);
  {
    std::lock_guard lock(mu_);
    // Removes every watch with this expression.
    std::erase_if(watches_, [&](const Watch& w) { return w.Expression == expr; });
  }
  Changed();
}

// Evaluates in the current frame without storing a watch.
Result<std::string> Manager::EvaluateWatch(std::string_view expression) {
  const std::string expr = base::TrimSpaceCopy(expression);
  if (expr.empty()) return Fail("rundebug: empty expression");
  std::shared_ptr<dap::Client> client;
  bool paused;
  int64_t frame;
  {
    std::lock_guard lock(mu_);
    client = dap_;
    paused = session_ && session_->State == kStatePaused;
    frame = EvalFrameLocked();
  }
  if (!client || !paused) return Fail("rundebug: not paused");
  return client->Evaluate({.deadline = Clock::now() + kJobTimeout}, expr, frame);
}

Result<std::string> Manager::EvaluateConsole(std::string_view expression) {
  const std::string expr = base::TrimSpaceCopy(expression);
  if (expr.empty()) return Fail("rundebug: empty expression");
  // The input is echoed to the console before evaluating, so it appears even when no adapter
  // answers.
  AppendConsole("input", "> " + expr);
  std::shared_ptr<dap::Client> client;
  int64_t frame;
  {
    std::lock_guard lock(mu_);
    client = dap_;
    frame = EvalFrameLocked();
  }
  if (!client) {
    AppendConsole("stderr", "rundebug: no active debug adapter");
    return Fail("rundebug: no active debug adapter");
  }
  // Evaluates in the "repl" context, and the result or error becomes the next console line.
  auto r = client->EvaluateInContext({.deadline = Clock::now() + kJobTimeout}, expr, frame, "repl");
  if (!r) {
    AppendConsole("stderr", r.error().Message());
    return Fail(r.error());
  }
  AppendConsole("stdout", *r);
  return r;
}

void Manager::SetConsoleInput(std::string text) {
  std::lock_guard lock(mu_);
  console_input_ = std::move(text);
}

std::string Manager::ConsoleInput() const {
  std::lock_guard lock(mu_);
  return console_input_;
}

void Manager::SubmitConsoleInput() {
  std::string text;
  {
    std::lock_guard lock(mu_);
    // The buffer is cleared only when it holds text, and evaluation runs through Dispatch.
    text = base::TrimSpaceCopy(console_input_);
    if (text.empty()) return;
    console_input_.clear();
  }
  Dispatch("console", [this, text](std::stop_token, Clock::time_point) { (void)EvaluateConsole(text); });
}

// --- the agent's snapshot ---

namespace {
void WriteVars(std::string& out, const std::vector<Variable>& vars, const std::string& indent) {
  for (const auto& v : vars) {
    // Writes one Markdown bullet per variable, e.g. "- `x: int` = `3`", with children indented two
    // more spaces.
    out += fmt::format("{}- `{}{}` = `{}`\n", indent, v.Name, v.Type.empty() ? "" : ": " + v.Type, v.Value);
    if (!v.Children.empty()) WriteVars(out, v.Children, indent + "  ");
  }
}
}  // namespace

std::string Manager::FormatDebugSnapshotForChat() const {
  // The lock is held while formatting, so every section comes from one consistent state.
  std::lock_guard lock(mu_);
  std::string out = "## Run & Debug Context\n\n";
  if (!workspace_root_.empty()) out += fmt::format("- **Workspace**: `{}`\n", workspace_root_);
  if (session_) {
    out += fmt::format("- **Session**: {} (`{}`)\n", session_->Name, session_->State);
    if (session_->PID != 0) out += fmt::format("- **PID**: {}\n", session_->PID);
    if (!session_->DebugURL.empty()) out += fmt::format("- **Debug URL**: {}\n", session_->DebugURL);
    if (!session_->StoppedFile.empty())
      out += fmt::format("- **Stopped At**: `{}:{}`\n", session_->StoppedFile, session_->StoppedLine);
  } else {
    out += "- No active debug session.\n";
  }
  if (!stack_.empty()) {
    out += "\n### Call Stack\n";
    // At most 10 frames are shown.
    for (size_t i = 0; i < stack_.size() && i < 10; ++i) {
      const auto& f = stack_[i];
      const std::string where =
          f.File.empty() ? i18n::Tf("runDebug.line", f.Line) : fmt::format("{}:{}", f.File, f.Line);
      out += fmt::format("- `{}` ({})\n", f.Name, where);
    }
  }
  if (!variables_.empty()) {
    out += "\n### Variables\n";
    WriteVars(out, variables_, "");
  }
  if (!watches_.empty()) {
    out += "\n### Watch\n";
    for (const auto& w : watches_)
      out += fmt::format("- `{}` = `{}`\n", w.Expression, w.Result.empty() ? "(not evaluated)" : w.Result);
  }
  if (std::any_of(breakpoints_.begin(), breakpoints_.end(), [](const Breakpoint& b) { return b.Enabled; })) {
    out += "\n### Breakpoints\n";
    int n = 0;
    for (const auto& b : breakpoints_) {
      if (!b.Enabled) continue;
      // At most 15 enabled breakpoints are listed.
      if (++n > 15) break;
      out += fmt::format("- `{}:{}`", b.File, b.Line);
      if (!b.Condition.empty()) out += fmt::format(" when `{}`", b.Condition);
      out += "\n";
    }
  }
  if (!console_.empty()) {
    out += "\n### Debug Console\n```\n";
    // Only the last 40 console lines are included.
    const size_t from = console_.size() > 40 ? console_.size() - 40 : 0;
    for (size_t i = from; i < console_.size(); ++i) {
      if (console_[i].Category == "stderr") out += "[stderr] ";
      out += console_[i].Text + "\n";
    }
    out += "```\n";
  }
  out += "\nPlease inspect the debug context above and help diagnose or fix any issue.\n";
  return out;
}

std::string Manager::SendSnapshot() {
  // Formatting takes the lock itself, so it runs before this method locks.
  std::string text = FormatDebugSnapshotForChat();
  std::lock_guard lock(mu_);
  last_snapshot_ = text;
  return text;
}

std::string Manager::LastSnapshot() const {
  std::lock_guard lock(mu_);
  return last_snapshot_;
}

}  // namespace kolu::debug
