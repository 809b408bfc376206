/*
 * Starts an agent executable as a piped child, connects its standard output and input to an
 * ACPClient, and keeps only the newest kStderrTailBytes of its error output in a buffer guarded by
 * stderr_mu_. StartACP is the only way to build one, and every other member works on what it set
 * up. The session id and the initialised flag share mu_, a lock separate from the error-output
 * buffer's. EnsureInitialized runs the initialize exchange until it first succeeds, and WithStderr
 * adds the error tail to failures. Close, which the destructor also runs, ends the child with a
 * polite stop and then a forced one.
 */
#include "agentchat/acp/acp_process.h"
#include "procutil/child_env.h"

#include <filesystem>

#include "agentchat/acp/piped_child.h"
#include "base/text.h"

namespace kolu::agentchat::acp {

Result<std::unique_ptr<ACPProcess>> ACPProcess::StartACP(const CallContext& ctx, const std::string& path,
                                                         const std::vector<std::string>& args, const std::string& dir,
                                                         const std::map<std::string, std::string>& extra_env) {
  // A whitespace-only path is refused before the context is checked, and an already-ended context
  // fails with its own error before any process is started.
  if (base::TrimSpace(path).empty()) return Fail("procutil: executable path required", base::kInvalidArgument);
  if (auto err = ctx.Ended()) return Fail(*err);
  // The constructor is private, so the object is built with new here rather than through
  // std::make_unique.
  std::unique_ptr<ACPProcess> proc(new ACPProcess());
  proc->target_path_ = path;
  proc->cwd_ = dir;
  PipedChildOptions opts;
  opts.command = path;
  opts.args = args;
  opts.dir = dir;
  opts.env = procutil::ChildEnvironment(extra_env);
  // The callback captures the raw pointer because proc itself is moved out on return. The
  // destructor resets child_ while stderr_mu_ and stderr_buf_ still exist.
  ACPProcess* raw = proc.get();
  opts.on_stderr = [raw](std::string_view chunk) {
    std::lock_guard lk(raw->stderr_mu_);
    raw->stderr_buf_ += chunk;
    // Keeps the newest bytes: a 16384-byte buffer plus a 100-byte chunk erases the first 100
    // bytes, leaving the latest 16384.
    if (raw->stderr_buf_.size() > kStderrTailBytes)
      raw->stderr_buf_.erase(0, raw->stderr_buf_.size() - kStderrTailBytes);
  };
  auto child = PipedChild::Start(opts);
  if (!child) return Fail(child.error());
  proc->child_ = std::move(*child);
  // The client reads the child's standard output and writes its standard input, so it can only be
  // made once the child has started.
  proc->client_ = std::make_unique<ACPClient>(proc->child_->StdoutFd(), proc->child_->StdinFd());
  // Only the file name is kept: "/usr/bin/gemini" gives "gemini".
  proc->client_->Target = std::filesystem::path(path).filename().string();
  return proc;
}

ACPProcess::~ACPProcess() {
  // Close runs first, so the child is ended before the client on its pipes is destroyed; the
  // client then goes before the child that owns those pipes.
  Close();
  client_.reset();
  child_.reset();
}

// -1 stands for no child.
pid_t ACPProcess::Pid() const { return child_ ? child_->Pid() : -1; }
// A worker whose link has closed (the agent sent a line past the limit, or
// closed its output) can serve no call, though its process may still run.
bool ACPProcess::Alive() const {
  return child_ && child_->Alive() && client_ && client_->Link() != nullptr && !client_->Link()->Closed();
}
// Without a child, the process counts as already exited.
bool ACPProcess::WaitExited(std::chrono::nanoseconds timeout) const { return !child_ || child_->WaitExited(timeout); }
int ACPProcess::ExitCode() const { return child_ ? child_->ExitCode() : -1; }

std::string ACPProcess::StderrTail() const {
  std::lock_guard lk(stderr_mu_);
  return stderr_buf_;
}

std::string ACPProcess::SessionID() const {
  std::lock_guard lk(mu_);
  return session_;
}

void ACPProcess::SetSessionID(const std::string& id) {
  std::lock_guard lk(mu_);
  session_ = id;
}

Status ACPProcess::WithStderr(Status result) const {
  // A success passes through untouched. A failure with a blank tail is also returned as it is;
  // otherwise the trimmed tail is appended and the code is kept, e.g. "agentchat: rpc closed"
  // becomes "agentchat: rpc closed (stderr: fatal: agent crashed)".
  if (result) return result;
  const std::string tail(base::TrimSpace(StderrTail()));
  if (tail.empty()) return result;
  return Fail(result.error().WrapAs(result.error().Message() + " (stderr: " + tail + ")", result.error().Code()));
}

Status ACPProcess::EnsureInitialized(const CallContext& ctx) {
  if (!client_) return Fail(std::string(kNotRunningText));
  {
    std::lock_guard lk(mu_);
    // mu_ is held only for this check and for setting the flag, not during the exchange itself.
    if (initialized_) return {};
  }
  CallContext bounded = ctx;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The deadline is the earlier of the caller's and 20 s from now: a 300 ms caller deadline stays,
  // while a 60 s deadline or none becomes 20 s.
  if (!bounded.deadline || *bounded.deadline > limit) bounded.deadline = limit;
  auto info = client_->Initialize(bounded);
  // On failure initialized_ stays false, so the next call tries the exchange again.
  if (!info) return WithStderr(Fail(info.error()));
  std::lock_guard lk(mu_);
  initialized_ = true;
  return {};
}

Status ACPProcess::Cancel() {
  if (!client_) return Fail(std::string(kNotRunningText));
  // Uses whatever session id is stored, which is empty until SetSessionID has run.
  return client_->CancelSession(SessionID());
}

void ACPProcess::Close() {
  if (!child_) return;
  // Closing standard input comes first. A child that is still running then gets Terminate and up
  // to 2 s to exit before Kill.
  child_->CloseStdin();
  if (child_->Alive()) {
    child_->Terminate();
    if (!child_->WaitExited(std::chrono::seconds(2))) child_->Kill();
  }
  child_->Kill();  // whatever the agent left in its group
  // A final bounded wait after the group kill; a second Close finds the child exited and does no
  // more than repeat these steps.
  child_->WaitExited(std::chrono::seconds(2));
}

}  // namespace kolu::agentchat::acp
