#pragma once
// The SSH client of the remote hosts: a target and options become a live,
// authenticated connection, through ProxyJump chains, with the agent, key
// files and a password offered in a fixed order, host keys checked against
// the OpenSSH known-hosts file, and a keep-alive.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "remote/ssh_config.h"

namespace kolu::remote {

class AttemptGuard;
class Vault;
class Transport;
class Channel;
class ChannelPipe;
class LocalForward;
class PTYConn;
class RemoteFS;

struct Options {
  remote::Vault* Vault = nullptr;
  remote::AttemptGuard* Guard = nullptr;
  std::string KnownHostsFile{};  // empty: ~/.ssh/known_hosts
  std::string SSHConfigFile{};   // empty: ~/.ssh/config
  bool TrustOnFirstUse = false;
  std::chrono::nanoseconds Timeout{0};            // connect timeout per hop; zero: 10 s
  std::chrono::nanoseconds KeepAliveInterval{0};  // zero: 30 s; negative: off
  std::string IdentityPassphrase{};
  bool DisableAgent = false;
  // Called when a host key is recorded on first use, with the address and the
  // key's SHA-256 fingerprint, so the user sees what was trusted.
  std::function<void(const std::string& host, const std::string& fingerprint)> OnNewHostKey{};
  // Asked, as OpenSSH asks, about a host key that known_hosts lacks, with the address and the
  // key's fingerprint: true records the key and goes on, false refuses. Takes precedence over
  // TrustOnFirstUse. May block the dialling thread until the user answers.
  std::function<bool(const std::string& host, const std::string& fingerprint)> AskNewHostKey{};
};

// Returned as is (compare the code) when a password was already tried for the target.
inline constexpr std::string_view kPasswordAttemptUsed = "password_attempt_used";
inline constexpr std::string_view kHostKeyMismatch = "host_key_mismatch";
// Remote command output beyond this (each stream) fails the command: a server
// that streams forever cannot exhaust memory. It holds a 32 MiB file as base64.
inline constexpr size_t kMaxExecOutput = 48u << 20;
inline constexpr int kMaxJumpDepth = 5;

struct ExecResult {
  std::string Stdout{};
  std::string Stderr{};
  int ExitStatus = -1;
  std::optional<Error> Err{};
  // The output went past the caller's cap: Stdout and Stderr hold its head, the command was cut off.
  bool Truncated = false;
};

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs once; closes the jump chain after this connection.
  Status Close();
  const SSHSpec& Spec() const { return spec_; }
  std::string ServerVersion() const;

  ExecResult Exec(std::stop_token stop, std::string_view command);
  ExecResult ExecInput(std::stop_token stop, std::string_view command, std::string_view input);
  // Keeps at most cap bytes of each stream; past it the command is cut off and the result says
  // Truncated (no error), so a chatty command costs no more than the cap to read.
  ExecResult ExecCapped(std::stop_token stop, std::string_view command, size_t cap);

  Result<std::unique_ptr<PTYConn>> OpenPTY(int cols, int rows);
  Result<std::unique_ptr<RemoteFS>> OpenFS();
  // Forwards every connection to local_addr (empty: 127.0.0.1 at a free port)
  // to remote_addr as seen from the server, until closed or stopped.
  Result<std::unique_ptr<LocalForward>> ForwardLocal(std::stop_token stop, std::string_view local_addr,
                                                     std::string_view remote_addr);

  // For the SFTP client and the shell stream.
  Result<std::unique_ptr<Channel>> OpenSessionChannel();
  Result<std::unique_ptr<Channel>> OpenTCPStream(const std::string& host, int port);

 private:
  ExecResult RunExec(std::stop_token stop, std::string_view command, std::string_view input, size_t cap);
  friend Result<std::unique_ptr<Client>> DialHop(std::stop_token, int, const std::set<std::string>&, const SSHSpec&,
                                                 const Options&);
  Client();
  void StartKeepAlive(std::chrono::nanoseconds interval);

  std::shared_ptr<Transport> transport_;
  std::unique_ptr<ChannelPipe> relay_;  // the stream through the jump host
  std::unique_ptr<Client> jump_;
  SSHSpec spec_;
  std::string server_version_;
  std::jthread keep_alive_;
  bool closed_ = false;
};

Result<std::unique_ptr<Client>> Dial(std::stop_token stop, const SSHSpec& spec, const Options& opts);
// One hop of a possibly chained connection.
Result<std::unique_ptr<Client>> DialHop(std::stop_token stop, int depth, const std::set<std::string>& visited,
                                        const SSHSpec& spec, const Options& opts);

struct ConnectionTest {
  std::chrono::nanoseconds Latency{0};
  std::string ServerVersion{};
};
Result<ConnectionTest> TestConnection(std::stop_token stop, const SSHSpec& spec, const Options& opts);
// Dials a fresh connection, runs the command, closes.
ExecResult Exec(std::stop_token stop, std::string_view command, const SSHSpec& spec, const Options& opts,
                size_t cap = 0);

// The normalised target: trimmed, port 22, the local user's name for an empty user.
SSHSpec NormalizeSpec(const SSHSpec& spec);
// The next hop of a ProxyJump list, resolved against the configuration.
Result<SSHSpec> ResolveJumpSpec(std::string_view proxy_jump, const Options& opts);
// "host" for port 22, else "[host]:port", as the known-hosts file names hosts.
std::string KnownHostName(std::string_view host, int port);

}  // namespace kolu::remote
