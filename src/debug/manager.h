#pragma once
// The run-and-debug state of one workspace: its launch configurations and the
// selection, the current session and the runtime behind it (a debug adapter,
// a managed process, a page, or a command handed to a terminal), the stack,
// variables, watches, breakpoints (kept in .kolu/breakpoints.json) and the
// debug console. Safe from any thread; one lock, never held while calling an
// adapter, a process, the file system or a hook.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "debug/launch_command.h"
#include "debug/launch_config.h"
#include "debug/state.h"
#include "perf/gosafe.h"

namespace kolu::debug {

namespace dap {
class Client;
struct Event;
}  // namespace dap

// The process-wide counter behind "session-%d" and "bp-%d".
int64_t NextID();

// Registers the "runDebug." texts; repeated calls do nothing.
void RegisterTexts();

struct ManagerHooks {
  std::function<void()> OnInvalidate{};
  std::function<void(const std::string& file, int64_t line)> OnOpenLocation{};
  std::function<void(const std::string& url)> OnOpenURL{};
  std::function<bool(const LaunchConfig&, const std::string& program, const std::vector<std::string>& args)>
      OnRunInTerminal{};
  std::function<void(const std::string& file, const std::vector<int64_t>& lines)> OnBreakpointsChanged{};
  std::function<void(const std::string& path)> OnEditLaunchJSON{};
  // Asked before a configuration from the repository (a launch file or a detected target)
  // runs: true when the workspace is trusted. Unset: every configuration runs.
  std::function<bool()> TrustRepository{};
};

// Whether a configuration's program comes from the workspace (its launch files or its project files).
bool FromRepository(const LaunchConfig& config);

class Manager {
 public:
  static std::unique_ptr<Manager> NewManager(std::string_view workspace_root);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Set before the manager is used from other threads.
  void SetHooks(ManagerHooks hooks);
  void SetAdapters(AdapterLauncher adapters);
  ManagerHooks Hooks() const;

  const std::string& WorkspaceRoot() const { return workspace_root_; }
  const std::string& StorePath() const { return store_path_; }

  // Configurations.
  Status Reload(std::string_view active_file = {});
  // Loads the configurations unless they were loaded before and neither launch file nor the
  // active file has changed since.
  void EnsureLoaded();
  // The editor's active file, which ${file} and its family name.
  void SetActiveFile(std::string path);
  std::string ActiveFile() const;
  std::vector<LaunchConfig> Configs() const;
  std::vector<std::string> Labels() const;
  std::string SelectedName() const;
  void SetSelectedName(std::string name);
  std::string DebugURL() const;
  void SetDebugURL(std::string url);
  std::string LaunchJSONPath() const;
  Result<std::string> Generate();
  // Puts the first configuration whose Name or ID is name at the front (a
  // shell probe of that name when none is) and leaves the selection on the
  // front one; empty name: just the front one. Loads the configurations
  // first, so the order holds for the next RunSelected.
  void PreferConfig(std::string_view name);
  bool ConfirmLaunch() const;
  void SetAllowOverwriteLaunch(bool allow);
  void ClearConfirmLaunch();

  // Runs.
  LaunchConfig RunSelected();
  // The controls act only in the states that allow them (pause while running, continue and the
  // steps while paused, stop while live) and answer whether they did.
  bool Pause();
  bool Continue();
  bool StepOver();
  bool StepInto();
  bool StepOut();
  void Restart();
  bool Stop();

  // State.
  void SetLastError(std::string text);
  void AppendConsole(std::string category, std::string text);
  std::vector<ConsoleLine> ConsoleSnapshot() const;
  void ClearConsole();
  DebugSnapshot Snapshot() const;
  // Blocks until pred holds for a snapshot, or the timeout passes; answers
  // whether it held. For callers that wait on a run (tools, tests).
  bool WaitUntil(const std::function<bool(const DebugSnapshot&)>& pred, std::chrono::milliseconds timeout) const;
  // True while an adapter or managed process of this manager runs.
  bool RuntimeActive() const;
  // The process ids of the current runtime: the started process and what it
  // started, as far as they are alive.
  std::vector<int> RuntimeProcesses() const;

  // Breakpoints.
  bool ToggleBreakpoint(std::string_view file, int64_t line);
  void RemoveBreakpoint(std::string_view id);
  void SetBreakpointEnabled(std::string_view id, bool enabled);
  void SetBreakpointDetails(std::string_view id, std::string_view condition, std::string_view hit_condition,
                            std::string_view log_message);
  std::vector<Breakpoint> Breakpoints() const;
  // 1-based lines of the enabled breakpoints of a file.
  std::vector<int64_t> BreakpointLines(std::string_view file) const;

  // Inspection.
  int64_t SelectedFrameID() const;
  void SelectFrame(int64_t frame_id);
  bool IsVariableExpanded(int64_t reference) const;
  void ToggleVariable(int64_t reference);
  Result<std::vector<Variable>> ExpandVariable(int64_t reference);
  void AddWatch(std::string_view expression);
  void RemoveWatch(std::string_view expression);
  Result<std::string> EvaluateWatch(std::string_view expression);
  Result<std::string> EvaluateConsole(std::string_view expression);
  void SetConsoleInput(std::string text);
  std::string ConsoleInput() const;
  void SubmitConsoleInput();

  // The Markdown debug context for an agent.
  std::string FormatDebugSnapshotForChat() const;
  std::string SendSnapshot();
  std::string LastSnapshot() const;

  static std::string NormalizeFile(std::string_view path);

 private:
  struct Runtime;
  explicit Manager(std::string root);

  using Job = std::function<void(std::stop_token, std::chrono::steady_clock::time_point deadline)>;
  void Dispatch(std::string name, Job job);
  void Go(std::string name, std::function<void()> body);
  void Invalidate();
  void Changed();
  int64_t ActiveThreadLocked() const;
  int64_t EvalFrameLocked() const;
  void SyncSelectionLocked();
  // Identity, size and time of both launch files, to tell a change since the last load.
  std::string LaunchFilesStamp() const;
  std::optional<LaunchConfig> SelectedConfig() const;
  bool Control(std::string command, std::string state, std::string status);

  // Runtime.
  void Launch(const LaunchConfig& config);
  void LaunchBrowserDebug(const LaunchConfig& config);
  void StartManaged(const std::string& program, const std::vector<std::string>& args, const LaunchConfig& config);
  void StartAdapter(const AdapterProgram& adapter, const LaunchConfig& config);
  void SetUpAdapter(std::shared_ptr<Runtime> rt, LaunchConfig config);
  void Pump(std::shared_ptr<Runtime> rt, int fd, std::string category, std::shared_ptr<std::string> leftover);
  void Waiter(std::shared_ptr<Runtime> rt);
  void EndRuntime(const std::shared_ptr<Runtime>& rt, int exit_code, bool wait_failed);
  void StopRuntime(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {});
  void StopRuntimeIf(const std::shared_ptr<Runtime>& rt);
  void HandleDAP(dap::Client* from, const dap::Event& ev);
  void PopulateStopped(std::shared_ptr<dap::Client> client, int64_t thread_id, std::string reason);
  bool EmulateLogPoint(dap::Client& client, int64_t thread_id, const StackFrame& top);
  void PushBreakpoints(dap::Client& client);
  // Children of the expanded places of a fresh tree, fetched without the lock; then the marks
  // by reference, under it.
  void RefetchExpanded(dap::Client& client, std::vector<Variable>& tree);
  void RemarkExpandedLocked(const std::vector<Variable>& tree);
  void FailSession(const std::string& text);

  // Breakpoints.
  void LoadBreakpoints();
  void SaveBreakpoints();
  void EmitBreakpoints(const std::string& file);
  void ApplyVerifiedBreakpoints(const std::string& file, const std::vector<Breakpoint>& sent,
                                const std::vector<std::pair<int64_t, bool>>& results);
  static void SortBreakpoints(std::vector<Breakpoint>& list);

  const std::string workspace_root_;
  std::string store_path_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  ManagerHooks hooks_;
  AdapterLauncher adapters_;
  std::string active_file_;
  std::vector<LaunchConfig> configs_;
  std::vector<std::string> labels_;
  std::string selected_name_;
  // The configuration a named start put in front; a reload keeps it there.
  std::string preferred_;
  bool loaded_ = false;
  std::string loaded_stamp_;
  bool active_file_changed_ = false;
  std::optional<Session> session_;
  std::vector<StackFrame> stack_;
  std::vector<Variable> variables_;
  std::vector<Watch> watches_;
  std::vector<Breakpoint> breakpoints_;
  std::vector<ConsoleLine> console_;
  // The adapter's last output ended inside a line: its next output of that kind goes on with it.
  bool console_line_open_ = false;
  std::string debug_url_ = "http://localhost:3000";
  std::string console_input_;
  std::string last_snapshot_;
  std::string status_message_;
  std::string last_error_;
  bool allow_overwrite_launch_ = false;
  bool confirm_launch_ = false;
  std::shared_ptr<dap::Client> dap_;
  // The adapter writes log points itself; else they stop and are written here.
  bool adapter_log_points_ = true;
  std::shared_ptr<Runtime> proc_;
  int64_t thread_id_ = 0;
  int64_t selected_frame_id_ = 0;
  std::map<int64_t, bool> expanded_vars_;
  // The places (scope and names) of the expanded variables, kept across stops.
  std::set<std::string> expanded_paths_;

  // Last member: destroyed first, so no task outlives the fields it uses.
  perf::TaskGroup tasks_;
};

}  // namespace kolu::debug
