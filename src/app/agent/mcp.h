#pragma once
// The configured MCP servers as tools of every agent turn. Starting a server
// and listing its tools is slow, so server processes and HTTP clients are
// held across turns and reused while the server's configuration (and the
// workspace it was started for) stays the same; they end at shutdown.

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace kolu::agentchat {
class Runner;
}
namespace kolu::procutil {
class ProcessGroupRegistry;
}

namespace kolu::app {

// One configured server, as the hub lists it.
struct MCPServerConfig {
  std::string Name;
  std::string Transport;  // "http" or "sse": HTTP; anything else: a local process
  std::string Command;
  std::vector<std::string> Args;
  std::string URL;
  std::map<std::string, std::string> Env;
  std::map<std::string, std::string> Headers;
  std::string BearerToken;
  bool Enabled = false;
};

// What a server was started with: its transport, command, arguments, URL,
// environment, headers and token (not its name or enabled flag). Compared in
// memory only; it holds secrets and is never written anywhere.
std::string MCPServerSignature(const MCPServerConfig& server);

// Thread-safe. The lock is held only to read or replace one cache entry,
// never while a server starts or answers.
class RuntimeMCP {
 public:
  // groups: where local server processes are filed while they run, since
  // the agent drives them (may be null).
  explicit RuntimeMCP(std::shared_ptr<procutil::ProcessGroupRegistry> groups = nullptr);
  ~RuntimeMCP();  // closes
  RuntimeMCP(const RuntimeMCP&) = delete;
  RuntimeMCP& operator=(const RuntimeMCP&) = delete;

  // Binds every enabled server with a name to the runner as "mcp__<name>__<tool>".
  // A server that cannot be started, initialised or listed within 5 s is
  // left out of this turn; the next turn tries again. Never fails. Clients
  // are trusted only with a workspace root.
  void Bind(std::stop_token stop, agentchat::Runner& runner, const std::string& root,
            const std::vector<MCPServerConfig>& servers);

  // Ends every cached server process and drops the HTTP clients. Idempotent;
  // a later Bind starts servers anew.
  void Close();

  // The pid of the cached process of a local server, for diagnostics.
  std::optional<pid_t> ServerPid(const std::string& name) const;

 private:
  struct StdioEntry;
  struct HTTPEntry;
  void BindStdio(std::stop_token stop, agentchat::Runner& runner, const std::string& name, const std::string& root,
                 const MCPServerConfig& server, const std::string& sig);
  void BindHTTP(std::stop_token stop, agentchat::Runner& runner, const std::string& name, const std::string& root,
                const MCPServerConfig& server, const std::string& sig);

  std::shared_ptr<procutil::ProcessGroupRegistry> groups_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<StdioEntry>> stdio_;  // by server name
  std::map<std::string, std::shared_ptr<HTTPEntry>> http_;
};

}  // namespace kolu::app
