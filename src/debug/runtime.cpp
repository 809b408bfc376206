// The runtime of a Manager: starting and ending adapters, managed processes
// and pages; the adapter's set-up and events; the stopped state.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "debug/dap_client.h"
#include "debug/manager.h"
#include "i18n/i18n.h"
#include "procutil/lineage.h"
#include "procutil/process_group.h"

namespace kolu::debug {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Longest piece a program's output line can reach before LineReader splits it.
constexpr size_t kPumpLineLimit = 1 << 20;
// Limit for the adapter's stdout lines while they are scanned for the address it announces.
constexpr size_t kAnnounceLineLimit = 4 << 20;
// Each console line is cut to this many bytes after it is read.
constexpr size_t kConsoleLineLimit = 64 * 1024;
// How long Launch lets the previous runtime's disconnect take.
constexpr auto kStopTimeout = std::chrono::seconds(5);
constexpr auto kDialTimeout = std::chrono::seconds(10);
// How long the waiter waits for the output pumps to drain after the process exits.
constexpr auto kPumpDrainTimeout = std::chrono::seconds(2);
// How long StopRuntimeIf waits for an adapter to exit by itself after its disconnect.
constexpr auto kAdapterExitGrace = std::chrono::seconds(2);

// Reads lines from a descriptor; a line longer than the limit comes back in
// pieces of the limit, so a reader never stops draining the pipe.
class LineReader {
 public:
  // The reader does not own fd. The caller keeps it open for as long as Next is called.
  LineReader(int fd, size_t limit) : fd_(fd), limit_(limit) {}
  // Returns the next line without its '\n' or a trailing '\r'. It returns nullopt only after end
  // of input, once the buffer is empty.
  std::optional<std::string> Next() {
    for (;;) {
      const size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // With no newline in the first limit bytes, a piece of exactly limit bytes is returned. For
      // example, 10 MiB of 'x' with a 1 MiB limit comes back as ten pieces.
      if (buf_.size() - pos_ >= limit_) {
        std::string piece = buf_.substr(pos_, limit_);
        pos_ += limit_;
        return piece;
      }
      // The consumed prefix is dropped before more is read, so buf_ holds only unreturned bytes.
      if (pos_ > 0) {
        buf_.erase(0, pos_);
        pos_ = 0;
      }
      // At end of input, an unterminated tail comes back as one last line without '\r' stripping.
      // The call after that returns nullopt.
      if (eof_) {
        if (buf_.empty()) return std::nullopt;
        std::string last = std::move(buf_);
        buf_.clear();
        return last;
      }
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      // An interrupted read is retried. Any other error counts as end of input, like a zero-byte
      // read.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  size_t limit_;
  // Bytes read but not yet returned start at pos_.
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

// Every live descendant of pid, found through the parent links of /proc.
std::vector<pid_t> Descendants(pid_t root) {
  // Maps each parent pid to its children, built from one pass over /proc that skips zombies.
  std::multimap<pid_t, pid_t> children;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      // Only entries whose whole name is a positive number are processes.
      if (end == e->d_name || *end != '\0' || pid <= 0) continue;
      if (auto st = procutil::ReadProcStat(static_cast<pid_t>(pid)); st && st->state != 'Z')
        children.emplace(st->ppid, st->pid);
    }
    ::closedir(d);
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo{root};
  // Seen keeps each pid to a single visit even if the parent links read from /proc form a loop.
  std::set<pid_t> seen{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    auto [lo, hi] = children.equal_range(p);
    for (auto it = lo; it != hi; ++it) {
      if (!seen.insert(it->second).second) continue;
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  // The root itself is not in the result. Children come in the order they were discovered.
  return out;
}

struct Pipe {
  base::UniqueFd read, write;
  bool Open() {
    int p[2];
    // On failure neither field changes and errno holds the cause, which callers turn into a failed
    // session.
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    read.Reset(p[0]);
    write.Reset(p[1]);
    return true;
  }
};

}  // namespace

// Holds one started process and its set-up state. It is shared through shared_ptr by the Manager's
// proc_ and by the pump, waiter and set-up threads. A thread compares its Runtime with proc_ to
// learn whether it is still current. The fields below are guarded by mu, and cv is signalled after
// each change.
struct Manager::Runtime {
  std::mutex mu;
  // The _any variant allows waits that a stop_token can interrupt, as SetUpAdapter's waits are.
  std::condition_variable_any cv;
  std::unique_ptr<procutil::ProcessGroup> group;
  pid_t pid = 0;
  // True for an adapter process. EndRuntime then closes the client and records no exit code.
  bool adapter = false;
  // Requested by Kill and by the waiter once the process exits. It cancels dialling and the set-up
  // waits.
  std::stop_source stop;
  // Adapter set-up.
  base::UniqueFd out_read;
  base::UniqueFd in_write;
  bool initialized = false;
  bool launch_answered = false;
  std::optional<Error> launch_error;
  // Counts the reader threads still draining output; the waiter waits for it to reach zero.
  int pumps = 0;
  bool exited = false;

  // Kills what the runtime started, the debuggee of an adapter included even
  // when it left the process group; does not wait.
  void Kill() {
    // The stop is requested before taking mu, so set-up waits blocked on it wake first.
    stop.request_stop();
    std::lock_guard lock(mu);
    if (!group) return;
    // Descendants are found before the group is killed, while their parent links still lead back
    // to pid.
    for (pid_t p : Descendants(pid)) ::kill(p, SIGKILL);
    group->ForceKillTree();
  }
};

namespace {
// The catalogue's word for a reason of the adapter's "stopped" event; empty for another one.
std::string PauseReasonText(const std::string& reason) {
  // Each known reason maps to a catalogue key, with its spaces turned into underscores. For
  // example, "function breakpoint" becomes runDebug.reason.function_breakpoint.
  static constexpr std::string_view kKnown[] = {"breakpoint",
                                                "step",
                                                "exception",
                                                "pause",
                                                "entry",
                                                "goto",
                                                "function breakpoint",
                                                "data breakpoint",
                                                "instruction breakpoint"};
  for (std::string_view k : kKnown) {
    if (reason != k) continue;
    std::string key = "runDebug.reason." + std::string(k);
    std::replace(key.begin(), key.end(), ' ', '_');
    return i18n::T(key);
  }
  // A reason not in the table comes back unchanged. A blank reason therefore gives a blank text
  // and the plain paused status.
  return reason;
}
}  // namespace

// These sources are configurations read from the workspace or detected in it, so Launch asks the
// trust hook before running them.
bool FromRepository(const LaunchConfig& config) {
  return config.Source == "kolu_launch_json" || config.Source == "vscode_launch_json" ||
         config.Source == "auto_detected";
}

// Any current runtime is stopped first. Launch then takes exactly one route, in this order:
// adapter, browser page, terminal hook, managed process.
void Manager::Launch(const LaunchConfig& config) {
  StopRuntime(Clock::now() + kStopTimeout);
  AdapterLauncher adapters;
  std::function<bool()> trust;
  {
    // The adapters and the hook are copied under the lock so they are called without it.
    std::lock_guard lock(mu_);
    adapters = adapters_;
    trust = hooks_.TrustRepository;
  }
  // Every way in (the sidebar, the control API, an agent, a restart) passes here.
  if (FromRepository(config) && trust && !trust()) return FailSession(i18n::Tf("runDebug.untrusted", config.Name));
  if (auto adapter = AdapterCommand(adapters, config)) {
    StartAdapter(*adapter, config);
    return;
  }
  // A browser target with no runtime executable opens a URL instead of spawning anything.
  if (IsBrowserDebugTarget(config) && base::IsBlank(config.RuntimeExecutable)) {
    LaunchBrowserDebug(config);
    return;
  }
  auto cmd = CommandFromConfig(config);
  // Without a command, nothing is launched here.
  if (!cmd) return;
  std::function<bool(const LaunchConfig&, const std::string&, const std::vector<std::string>&)> terminal;
  {
    std::lock_guard lock(mu_);
    terminal = hooks_.OnRunInTerminal;
  }
  // When the terminal hook takes the program, the Manager tracks no process and only updates its
  // status.
  if (terminal && terminal(config, cmd->program, cmd->args)) {
    {
      std::lock_guard lock(mu_);
      status_message_ = i18n::Tf("runDebug.status.launching", config.Name);
    }
    Invalidate();
    return;
  }
  StartManaged(cmd->program, cmd->args, config);
}

void Manager::LaunchBrowserDebug(const LaunchConfig& config) {
  // The config's URL is used first, then DebugURL(). A blank or invalid one fails the session.
  std::string url = base::IsBlank(config.URL) ? DebugURL() : config.URL;
  if (base::IsBlank(url)) return FailSession(fmt::format("rundebug: missing debug URL for {}", config.Name));
  if (!ValidDebugURL(url)) return FailSession(fmt::format("rundebug: invalid debug URL scheme for {}", config.Name));
  AppendConsole("console", "Debug URL: " + url);
  std::function<void(const std::string&)> open;
  {
    std::lock_guard lock(mu_);
    if (session_) {
      session_->DebugURL = url;
      // Nothing is tracked for a page, so the session is marked stopped right away.
      session_->State = kStateStopped;
    }
    status_message_ = "opened " + url;
    open = hooks_.OnOpenURL;
  }
  if (open) open(url);
  Invalidate();
}

void Manager::FailSession(const std::string& text) {
  // An empty text is ignored, so callers may pass a message that may be blank.
  if (text.empty()) return;
  {
    std::lock_guard lock(mu_);
    last_error_ = text;
    status_message_ = text;
    // Only the recorded state changes here; any running process is left alone.
    if (session_) session_->State = kStateFailed;
  }
  Invalidate();
}

void Manager::StartManaged(const std::string& program, const std::vector<std::string>& args,
                           const LaunchConfig& config) {
  Pipe out, err;
  if (!out.Open() || !err.Open()) return FailSession(Error::Errno("rundebug: pipe", errno).Message());
  std::string active;
  {
    std::lock_guard lock(mu_);
    active = active_file_;
  }
  procutil::SpawnRequest req;
  req.path = program;
  req.args = args;
  // The config's cwd is used only when it is set and holds no unexpanded "${" variable. Otherwise
  // the workspace root is used.
  req.dir = (!config.Cwd.empty() && config.Cwd.find("${") == std::string::npos) ? config.Cwd : workspace_root_;
  if (auto env = ManagedEnv(workspace_root_, active, config)) req.env = std::move(*env);
  req.stdout_fd = out.write.get();
  req.stderr_fd = err.write.get();
  auto group = procutil::ProcessGroup::Start(req);
  // The parent's write ends are closed right after the spawn. Without this, the pumps would never
  // see end of input once the program and its children close theirs.
  out.write.Reset();
  err.write.Reset();
  if (!group) return FailSession(group.error().Message());
  auto rt = std::make_shared<Runtime>();
  rt->pid = group->Pid();
  rt->group = std::make_unique<procutil::ProcessGroup>(std::move(*group));
  // There are two pumps, stdout and stderr, and the waiter waits for both.
  rt->pumps = 2;
  {
    std::lock_guard lock(mu_);
    // Setting proc_ makes rt current, which EndRuntime and the set-up code check before acting.
    proc_ = rt;
    if (session_) {
      session_->PID = rt->pid;
      session_->State = kStateRunning;
    }
  }
  Invalidate();
  // The read ends live in shared_ptrs held by the thread captures, so each stays open until its
  // pump's closure goes.
  auto out_fd = std::make_shared<base::UniqueFd>(std::move(out.read));
  auto err_fd = std::make_shared<base::UniqueFd>(std::move(err.read));
  Go("stdout pump", [this, rt, out_fd] { Pump(rt, out_fd->get(), "stdout", nullptr); });
  Go("stderr pump", [this, rt, err_fd] { Pump(rt, err_fd->get(), "stderr", nullptr); });
  Go("waiter", [this, rt] { Waiter(rt); });
}

void Manager::Pump(std::shared_ptr<Runtime> rt, int fd, std::string category, std::shared_ptr<std::string>) {
  LineReader reader(fd, kPumpLineLimit);
  while (auto line = reader.Next()) {
    // Lines arrive in pieces of at most 1 MiB and are then cut to 64 KiB for the console.
    if (line->size() > kConsoleLineLimit) line->resize(kConsoleLineLimit);
    AppendConsole(category, std::move(*line));
    Invalidate();
  }
  {
    std::lock_guard lock(rt->mu);
    // The count drops under rt->mu, and the waiter is woken after the lock is released.
    --rt->pumps;
  }
  rt->cv.notify_all();
}

void Manager::Waiter(std::shared_ptr<Runtime> rt) {
  // Blocks until the root process exits. The result is empty when the wait itself fails.
  auto code = rt->group->WaitExited();
  {
    std::lock_guard lock(rt->mu);
    rt->exited = true;
    // Leftover descendants are killed before the group is released, so none survives the run or
    // holds the pipes open.
    for (pid_t p : Descendants(rt->pid)) ::kill(p, SIGKILL);
    rt->group->Release();
  }
  rt->cv.notify_all();
  {
    // The output of the ended process reaches the console before its end does.
    std::unique_lock lock(rt->mu);
    // At most 2 s is spent waiting for the pumps to empty the pipes.
    rt->cv.wait_for(lock, kPumpDrainTimeout, [&] { return rt->pumps <= 0; });
  }
  // Waking any set-up still waiting lets it fail rather than run against a dead process.
  rt->stop.request_stop();
  // A failed wait ends the run with code -1 and wait_failed set.
  EndRuntime(rt, code ? *code : -1, !code);
}

void Manager::EndRuntime(const std::shared_ptr<Runtime>& rt, int exit_code, bool wait_failed) {
  std::shared_ptr<dap::Client> client;
  {
    std::lock_guard lock(mu_);
    // A runtime that has been replaced or stopped ends without touching the session.
    if (proc_ != rt) return;
    proc_.reset();
    // The adapter's client is taken out so it is closed outside the lock.
    if (rt->adapter) client = std::move(dap_);
    // A session already stopped or failed keeps that state, for example after Stop or an adapter's
    // exit event.
    if (session_ && session_->State != kStateStopped && session_->State != kStateFailed) {
      // Any nonzero status fails the session, for example "rundebug: exit status 4".
      if (exit_code != 0 || wait_failed) {
        session_->State = kStateFailed;
        last_error_ = wait_failed ? "rundebug: wait failed" : fmt::format("rundebug: exit status {}", exit_code);
      } else {
        session_->State = kStateStopped;
      }
      // Only a managed process's status is recorded, since an adapter's own exit status is not its
      // debuggee's.
      if (!rt->adapter && !wait_failed) session_->ExitCode = exit_code;
      // ExitCode may have been set earlier by an adapter's "exited" event, and that value then
      // shapes the status.
      status_message_ = session_->ExitCode ? i18n::Tf("runDebug.status.exited", *session_->ExitCode)
                                           : i18n::T("runDebug.status.stopped");
    }
  }
  if (client) client->Close();
  Invalidate();
}

void Manager::StartAdapter(const AdapterProgram& adapter, const LaunchConfig& config) {
  Pipe in, out, err;
  // The adapter gets three pipes, and its stdin and stdout will carry the protocol or an address
  // announcement.
  if (!in.Open() || !out.Open() || !err.Open()) return FailSession(Error::Errno("rundebug: pipe", errno).Message());
  procutil::SpawnRequest req;
  req.path = adapter.path;
  req.args = adapter.args;
  req.dir = workspace_root_;
  req.stdin_fd = in.read.get();
  req.stdout_fd = out.write.get();
  req.stderr_fd = err.write.get();
  auto group = procutil::ProcessGroup::Start(req);
  // The child's ends are closed in the parent, so the adapter sees end of input when the Manager
  // lets in_write go.
  in.read.Reset();
  out.write.Reset();
  err.write.Reset();
  if (!group) return FailSession(group.error().Message());
  auto rt = std::make_shared<Runtime>();
  rt->adapter = true;
  rt->pid = group->Pid();
  rt->group = std::make_unique<procutil::ProcessGroup>(std::move(*group));
  rt->out_read = std::move(out.read);
  rt->in_write = std::move(in.write);
  // Only the stderr pump is counted at first. SetUpAdapter adds one if it drains stdout.
  rt->pumps = 1;
  {
    std::lock_guard lock(mu_);
    proc_ = rt;
    // The session is not marked running here; the adapter's events set its state.
    if (session_) session_->PID = rt->pid;
  }
  auto err_fd = std::make_shared<base::UniqueFd>(std::move(err.read));
  Go("adapter stderr", [this, rt, err_fd] { Pump(rt, err_fd->get(), "stderr", nullptr); });
  Go("adapter waiter", [this, rt] { Waiter(rt); });
  Go("adapter set-up", [this, rt, config] { SetUpAdapter(rt, config); });
}

void Manager::SetUpAdapter(std::shared_ptr<Runtime> rt, LaunchConfig config) {
  const auto stop = rt->stop.get_token();
  // Failure acts only while rt is current. It fails the session, closes the client, and kills the
  // adapter.
  auto fail = [&](const Error& err) {
    std::shared_ptr<dap::Client> client;
    bool current;
    {
      std::lock_guard lock(mu_);
      current = proc_ == rt;
      if (current) client = std::move(dap_);
    }
    if (!current) return;
    FailSession(err.Message());
    if (client) client->Close();
    rt->Kill();
  };

  std::shared_ptr<dap::Client> client;
  // A positive port means the adapter listens on that local port.
  if (config.Port > 0) {
    auto dialled = dap::Client::DialTCP(fmt::format("127.0.0.1:{}", config.Port), Clock::now() + kDialTimeout, stop);
    if (!dialled) return fail(dialled.error());
    client = std::move(*dialled);
  } else if (UsesStdioDAP(config)) {
    client = dap::Client::New(std::move(rt->out_read), std::move(rt->in_write));
  } else {
    auto out_fd = std::make_shared<base::UniqueFd>(std::move(rt->out_read));
    auto reader = std::make_shared<LineReader>(out_fd->get(), kAnnounceLineLimit);
    std::string address;
    while (address.empty()) {
      auto line = reader->Next();
      if (!line) return fail(Error("rundebug: adapter output ended before it announced an address"));
      address = DAPListenAddr(*line);
      AppendConsole("stdout", std::move(*line));
    }
    auto dialled = dap::Client::DialTCP(address, Clock::now() + kDialTimeout, stop);
    if (!dialled) return fail(dialled.error());
    client = std::move(*dialled);
    // The adapter keeps writing to its output; drain it so it never blocks.
    {
      std::lock_guard lock(rt->mu);
      // The count rises before the thread starts, so the waiter cannot miss this pump.
      ++rt->pumps;
    }
    // The same reader carries on, so any bytes it buffered past the address line still reach the
    // console.
    Go("adapter stdout", [this, rt, out_fd, reader] {
      while (auto line = reader->Next()) {
        if (line->size() > kConsoleLineLimit) line->resize(kConsoleLineLimit);
        AppendConsole("stdout", std::move(*line));
        Invalidate();
      }
      {
        std::lock_guard lock(rt->mu);
        --rt->pumps;
      }
      rt->cv.notify_all();
    });
  }
  {
    std::lock_guard lock(mu_);
    // A stop or a new launch during dialling replaced rt, so the new client is closed instead of
    // published.
    if (proc_ != rt) {
      client->Close();
      return;
    }
    dap_ = client;
  }
  // Passing this client's raw pointer lets HandleDAP drop events once the client is no longer
  // dap_.
  client->SetOnEvent([this, rt, raw = client.get()](const dap::Event& ev) {
    if (ev.Event == "initialized") {
      {
        std::lock_guard lock(rt->mu);
        rt->initialized = true;
      }
      rt->cv.notify_all();
    }
    HandleDAP(raw, ev);
  });

  auto caps = client->Initialize();
  if (!caps) return fail(caps.error());
  {
    std::lock_guard lock(mu_);
    auto it = caps->find("supportsLogPoints");
    // Log points count as supported only for a boolean true. Otherwise EmulateLogPoint handles
    // them at each stop.
    adapter_log_points_ = it != caps->end() && it->is_boolean() && it->get<bool>();
  }
  // The adapter may hold its answer to "launch" until the configuration is
  // done (debugpy does), so the answer is awaited apart, and the breakpoints
  // follow the "initialized" event as the protocol asks.
  const bool attach = base::ToLowerASCII(config.Request) == "attach";
  const std::string command = attach ? "attach" : "launch";
  auto seq = client->Begin(command, attach ? AttachArgs(config, workspace_root_) : LaunchArgs(config));
  if (!seq) return fail(seq.error());
  // The same deadline bounds both waits below and the wait for the answer.
  const auto launch_deadline = Clock::now() + dap::kLaunchTimeout;
  // A separate thread awaits the answer, so this thread can go on to configuration.
  Go("adapter launch", [rt, client, seq = *seq, command, launch_deadline] {
    auto r = client->Await(seq, command, {.deadline = launch_deadline});
    {
      std::lock_guard lock(rt->mu);
      rt->launch_answered = true;
      if (!r) rt->launch_error = r.error();
    }
    rt->cv.notify_all();
  });
  {
    std::unique_lock lock(rt->mu);
    // Waits until "initialized" arrives or the request has failed. A stop ends the wait early.
    const bool ready =
        rt->cv.wait_until(lock, stop, launch_deadline, [&] { return rt->initialized || rt->launch_error.has_value(); });
    if (rt->launch_error) {
      const Error e = *rt->launch_error;
      lock.unlock();
      return fail(e);
    }
    // A stop gives the canceled message; the deadline passing gives a timeout.
    if (!ready) {
      lock.unlock();
      return fail(
          Error(stop.stop_requested() ? "dap: set-up canceled" : "dap: adapter never initialized", base::kTimeout));
    }
  }
  // Breakpoints go before configurationDone, as the protocol's order requires.
  PushBreakpoints(*client);
  if (auto st = client->ConfigurationDone(); !st) return fail(st.error());
  {
    std::unique_lock lock(rt->mu);
    // Reaching the deadline or a stop without an answer is not a failure here; only a recorded
    // error fails.
    rt->cv.wait_until(lock, stop, launch_deadline, [&] { return rt->launch_answered; });
    if (rt->launch_error) {
      const Error e = *rt->launch_error;
      lock.unlock();
      return fail(e);
    }
  }
  Invalidate();
}

void Manager::PushBreakpoints(dap::Client& client) {
  // Enabled breakpoints are grouped by file. Each group goes in one request, and files go in
  // sorted order.
  std::map<std::string, std::vector<Breakpoint>> groups;
  {
    std::lock_guard lock(mu_);
    for (const auto& b : breakpoints_)
      if (b.Enabled) groups[b.File].push_back(b);
  }
  for (const auto& [file, group] : groups) {
    auto results = client.SetSourceBreakpoints(file, group);
    // A file whose request fails is reported in the console and skipped. The other files still go.
    if (!results) {
      AppendConsole("stderr", results.error().Message());
      continue;
    }
    std::vector<std::pair<int64_t, bool>> answers;
    for (const auto& r : *results) answers.emplace_back(r.Line, r.Verified);
    ApplyVerifiedBreakpoints(file, group, answers);
  }
}

// Runs for each adapter event. Session changes happen under mu. Work that needs the adapter runs
// later in its own thread.
void Manager::HandleDAP(dap::Client* from, const dap::Event& ev) {
  std::shared_ptr<dap::Client> client;
  std::shared_ptr<Runtime> rt;
  int64_t stopped_thread = 0;
  std::string reason;
  {
    std::lock_guard lock(mu_);
    // Events of a client that a stop or restart has let go belong to no session.
    if (dap_.get() != from) return;
    // An event with no session creates one, named from the catalogue and marked running.
    if (!session_) {
      Session s;
      s.Name = i18n::T("runDebug.sessionName");
      s.State = kStateRunning;
      session_ = std::move(s);
    }
    const json& body = ev.Body;
    if (ev.Event == "stopped") {
      int64_t tid = 0;
      if (body.is_object() && body.contains("threadId") && body["threadId"].is_number_integer())
        tid = body["threadId"].get<int64_t>();
      // A missing or non-positive threadId becomes 1.
      if (tid <= 0) tid = 1;
      thread_id_ = tid;
      session_->ThreadID = tid;
      session_->State = kStatePaused;
      client = dap_;
      stopped_thread = tid;
      if (body.is_object() && body.contains("reason") && body["reason"].is_string()) reason = body["reason"];
      // Why it stopped, in the window's language: the adapter's own words for a fault (a signal,
      // an exception), else the reason's name.
      std::string why;
      for (const char* key : {"description", "text"})
        if (why.empty() && body.is_object() && body.contains(key) && body[key].is_string()) why = body[key];
      if (why.empty()) why = PauseReasonText(reason);
      status_message_ = why.empty() ? i18n::T("runDebug.status.paused") : i18n::Tf("runDebug.status.pausedWhy", why);
    } else if (ev.Event == "continued") {
      session_->State = kStateRunning;
      status_message_ = i18n::T("runDebug.status.running");
    } else if (ev.Event == "exited" || ev.Event == "terminated") {
      if (ev.Event == "exited" && body.is_object() && body.contains("exitCode") && body["exitCode"].is_number())
        session_->ExitCode = body["exitCode"].get<int64_t>();
      session_->State = kStateStopped;
      status_message_ = session_->ExitCode ? i18n::Tf("runDebug.status.exited", *session_->ExitCode)
                                           : i18n::T("runDebug.status.stopped");
      // On "terminated", the current runtime is kept so the adapter can be ended below.
      if (ev.Event == "terminated") rt = proc_;
    } else if (ev.Event == "output") {
      std::string category = body.is_object() && body.contains("category") && body["category"].is_string()
                                 ? body["category"].get<std::string>()
                                 : std::string();
      // An output event with no category counts as stdout.
      if (category.empty()) category = "stdout";
      // The adapter's reports about itself are not the program's output.
      if (category == "telemetry") return;
      std::string text = body.is_object() && body.contains("output") && body["output"].is_string()
                             ? body["output"].get<std::string>()
                             : std::string();
      // A program's print may come in pieces ("ran", " ", "42", "\n"): a piece goes on the line
      // the last one left open.
      const bool continues = console_line_open_ && !console_.empty() && console_.back().Category == category;
      console_line_open_ = !text.empty() && text.back() != '\n';
      while (!text.empty() && text.back() == '\n') text.pop_back();
      // One console line per line of the output, the last lines only of a
      // large chunk, each cut to a readable length.
      std::vector<std::string_view> lines;
      std::string_view rest = text;
      // Lines are collected from the end with rfind and stop at 200, so older lines of a huge
      // chunk are never copied.
      while (true) {
        const size_t nl = rest.rfind('\n');
        std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos || lines.size() >= 200) break;
        rest = rest.substr(0, nl);
      }
      // Walking back restores their order. Only the oldest line kept may join the open line.
      for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string piece(it->substr(0, 64 * 1024));
        if (it == lines.rbegin() && continues)
          console_.back().Text += piece;
        else
          console_.push_back({category, std::move(piece)});
      }
      // The console keeps its last 200 lines.
      if (console_.size() > 200) console_.erase(console_.begin(), console_.end() - 200);
    } else if (ev.Event == "thread") {
      // Thread and breakpoint events change the status only while not paused, so a pause reason
      // stays visible.
      if (session_->State != kStatePaused) status_message_ = i18n::T("runDebug.status.thread");
    } else if (ev.Event == "breakpoint") {
      if (session_->State != kStatePaused) status_message_ = i18n::T("runDebug.status.breakpoint");
    }
  }
  if (stopped_thread > 0) {
    Changed();
    // The stop is filled in on its own thread, so this handler returns before the adapter requests
    // it makes.
    Go("stopped", [this, client, stopped_thread, reason] { PopulateStopped(client, stopped_thread, reason); });
    return;
  }
  if (rt) {
    // The debuggee is gone: end the adapter too, so nothing stays behind.
    Go("terminated", [this, rt] { StopRuntimeIf(rt); });
  }
  Invalidate();
}

bool Manager::EmulateLogPoint(dap::Client& client, int64_t thread_id, const StackFrame& top) {
  std::string message;
  {
    std::lock_guard lock(mu_);
    // With the adapter's own log points available, a stop is never treated as a log point.
    if (adapter_log_points_) return false;
    for (const auto& b : breakpoints_)
      if (b.Enabled && !b.LogMessage.empty() && b.File == top.File && b.Line == top.Line) message = b.LogMessage;
  }
  if (message.empty()) return false;
  // "{expression}" parts are evaluated in the stopped frame, as adapters do.
  std::string text;
  // For example, "x={x} y={y" evaluates x. The unclosed "{y" is copied as written. An expression
  // that fails keeps its braces in the text.
  for (size_t i = 0; i < message.size();) {
    const size_t open = message.find('{', i);
    const size_t close = open == std::string::npos ? std::string::npos : message.find('}', open);
    if (close == std::string::npos) {
      text += message.substr(i);
      break;
    }
    text += message.substr(i, open - i);
    auto value = client.Evaluate({}, message.substr(open + 1, close - open - 1), top.ID);
    text += value ? *value : "{" + message.substr(open + 1, close - open - 1) + "}";
    i = close + 1;
  }
  AppendConsole("console", text);
  {
    std::lock_guard lock(mu_);
    // The session is marked running before Continue, so no paused view is shown.
    if (session_) session_->State = kStateRunning;
  }
  if (auto st = client.Continue(thread_id); !st) SetLastError(st.error().Message());
  Invalidate();
  // Returning true tells PopulateStopped the stop was only a log point and is already over.
  return true;
}

void Manager::PopulateStopped(std::shared_ptr<dap::Client> client, int64_t thread_id, std::string reason) {
  if (!client) return Invalidate();
  if (auto threads = client->Threads(); threads && !threads->empty()) {
    // A thread the adapter no longer lists is replaced by the first listed thread.
    if (std::none_of(threads->begin(), threads->end(), [&](const dap::Thread& t) { return t.ID == thread_id; }))
      thread_id = threads->front().ID;
  }
  auto frames = client->StackTrace(thread_id);
  if (!frames) {
    SetLastError(frames.error().Message());
    return Invalidate();
  }
  // Only a breakpoint stop with a known top frame can be a log point.
  if (reason == "breakpoint" && !frames->empty() && EmulateLogPoint(*client, thread_id, frames->front())) return;
  std::vector<Variable> tree;
  // With no frames, 0 stands for no frame in the evaluations below.
  const int64_t top = frames->empty() ? 0 : frames->front().ID;
  if (!frames->empty()) {
    if (auto scopes = client->Scopes(top)) {
      for (const auto& s : *scopes) {
        auto vars = client->Variables(s.VariablesReference);
        if (!vars) continue;
        // Each scope becomes a tree node holding its variables. A scope whose variables fail is
        // left out.
        tree.push_back({s.Name, "", "scope", s.VariablesReference, std::move(*vars)});
      }
    }
  }
  // What the user had open stays open at the next stop, with its children fetched again.
  RefetchExpanded(*client, tree);
  std::vector<Watch> watches;
  {
    std::lock_guard lock(mu_);
    // The results are dropped if the session resumed or ended, or if the client was replaced while
    // fetching.
    if (!session_ || session_->State != kStatePaused || dap_ != client) {
      watches.clear();  // the stop is over: only a redraw
    } else {
      RemarkExpandedLocked(tree);
      thread_id_ = thread_id;
      session_->ThreadID = thread_id;
      selected_frame_id_ = top;
      session_->Frames = *frames;
      stack_ = *frames;
      session_->Variables = tree;
      variables_ = tree;
      if (!frames->empty()) {
        session_->StoppedFile = frames->front().File;
        session_->StoppedLine = frames->front().Line;
      }
      // The watches are copied so they can be evaluated without the lock.
      watches = watches_;
    }
  }
  for (auto& w : watches) {
    auto r = client->Evaluate({}, w.Expression, top);
    w.Result = r ? *r : r.error().Message();
    w.Error = !r;
  }
  std::string file;
  int64_t line = 0;
  std::function<void(const std::string&, int64_t)> open;
  {
    std::lock_guard lock(mu_);
    // Thread and client are checked again, so a newer stop's results are not overwritten.
    if (session_ && session_->State == kStatePaused && thread_id_ == thread_id && dap_ == client) {
      // An empty list means the first check failed, and watches_ then stays as it is.
      if (!watches.empty()) {
        // Watches added meanwhile keep their place after the evaluated ones.
        for (size_t i = watches.size(); i < watches_.size(); ++i) watches.push_back(watches_[i]);
        watches_ = std::move(watches);
      }
      file = session_->StoppedFile;
      line = session_->StoppedLine;
      open = hooks_.OnOpenLocation;
    }
  }
  // The open-location hook runs outside the lock.
  if (open && !file.empty()) open(file, line);
  Invalidate();
}

void Manager::StopRuntime(Clock::time_point deadline, std::stop_token stop) {
  std::shared_ptr<Runtime> rt;
  std::shared_ptr<dap::Client> client;
  {
    std::lock_guard lock(mu_);
    // Clearing proc_ here makes the waiter's later EndRuntime find rt no longer current, so it
    // leaves the session alone.
    rt = std::move(proc_);
    client = std::move(dap_);
  }
  if (client) {
    (void)client->Call("disconnect", json::object(), {.deadline = deadline, .stop = stop});
    client->Close();
  }
  // Kill does not wait for the processes to go.
  if (rt) rt->Kill();
  Changed();
}

void Manager::StopRuntimeIf(const std::shared_ptr<Runtime>& rt) {
  std::shared_ptr<dap::Client> client;
  {
    std::lock_guard lock(mu_);
    // Nothing happens if rt was already stopped or replaced.
    if (proc_ != rt) return;
    client = dap_;
  }
  // The client stays current through the disconnect, so the adapter's last
  // events (the exit code among them) still reach the session.
  if (client) (void)client->Call("disconnect", json::object(), {.deadline = Clock::now() + kStopTimeout});
  {
    // An adapter ends by itself after the disconnect; its last words (the
    // debuggee's exit status among them) come before it does.
    std::unique_lock lock(rt->mu);
    // At most 2 s is spent waiting for the waiter to mark the adapter exited.
    rt->cv.wait_for(lock, kAdapterExitGrace, [&] { return rt->exited; });
  }
  {
    std::lock_guard lock(mu_);
    // This is checked again, since a stop or a new launch may have come during the waits.
    if (proc_ != rt) return;
    proc_.reset();
    dap_.reset();
  }
  if (client) client->Close();
  // Whatever the adapter left running is killed.
  rt->Kill();
  Invalidate();
}

bool Manager::RuntimeActive() const {
  std::lock_guard lock(mu_);
  // True from a managed or adapter start until EndRuntime or a stop clears proc_.
  return proc_ != nullptr;
}

// Lists the root pid first, then its live descendants read from /proc outside the lock. The list
// is empty with no runtime.
std::vector<int> Manager::RuntimeProcesses() const {
  pid_t pid = 0;
  {
    std::lock_guard lock(mu_);
    if (proc_) pid = proc_->pid;
  }
  std::vector<int> out;
  if (pid <= 0) return out;
  out.push_back(pid);
  for (pid_t p : Descendants(pid)) out.push_back(p);
  return out;
}

}  // namespace kolu::debug
