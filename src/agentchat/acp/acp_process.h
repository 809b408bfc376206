#pragma once
// An agent program run as a child in its own process group, speaking ACP on
// its standard input and output. Its error output is kept as a short tail
// for diagnostics; initialisation runs once.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agentchat/acp/acp_client.h"
#include "base/error.h"

namespace kolu::agentchat::acp {

class PipedChild;

inline constexpr size_t kStderrTailBytes = 16384;
inline constexpr std::string_view kNotRunningText = "agentchat: acp process is not running";

class ACPProcess {
 public:
  static Result<std::unique_ptr<ACPProcess>> StartACP(const CallContext& ctx, const std::string& path,
                                                      const std::vector<std::string>& args, const std::string& dir,
                                                      const std::map<std::string, std::string>& extra_env = {});
  ~ACPProcess();
  ACPProcess(const ACPProcess&) = delete;
  ACPProcess& operator=(const ACPProcess&) = delete;

  ACPClient* Client() { return client_.get(); }
  const std::string& TargetPath() const { return target_path_; }
  const std::string& Cwd() const { return cwd_; }
  pid_t Pid() const;
  bool Alive() const;
  // The exit code once the agent has ended (128 + signal), -1 before.
  int ExitCode() const;
  bool WaitExited(std::chrono::nanoseconds timeout) const;
  std::string StderrTail() const;
  std::string SessionID() const;
  void SetSessionID(const std::string& id);

  // The "initialize" exchange, once per process (20 s at most); a failure is
  // retried on the next call.
  Status EnsureInitialized(const CallContext& ctx);
  // Adds the error-output tail to a failure. A success stays a success: what
  // an agent writes to its error output is only a diagnostic.
  Status WithStderr(Status result) const;
  Status Cancel();
  // Ends the session, the link and the whole process group. Idempotent.
  void Close();

 private:
  ACPProcess() = default;
  std::unique_ptr<PipedChild> child_;
  std::unique_ptr<ACPClient> client_;
  std::string target_path_;
  std::string cwd_;
  mutable std::mutex mu_;
  std::string session_;
  bool initialized_ = false;
  mutable std::mutex stderr_mu_;
  std::string stderr_buf_;
};

}  // namespace kolu::agentchat::acp
