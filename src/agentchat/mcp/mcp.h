#pragma once
// Clients of outside tool servers speaking the Model Context Protocol: a
// local server started as a child over its standard input and output, and a
// remote one over streamable HTTP. Both do the handshake, list tools with
// pagination and call a tool, and refuse tool calls until marked trusted.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agentchat/acp/line_rpc.h"
#include "base/error.h"

namespace kolu::netutil {
class HttpClient;
}

namespace kolu::agentchat::acp {
class PipedChild;
}

namespace kolu::agentchat::mcp {

using acp::CallContext;

inline constexpr std::string_view kNotTrustedText = "agentchat: workspace is not trusted";
inline constexpr std::string_view kNotTrusted = "not_trusted";

struct MCPTool {
  std::string Name;
  std::string Description;
  std::string InputSchema;  // raw JSON object text; empty when absent
};

class MCPClient {
 public:
  explicit MCPClient(acp::LineRPC* rpc) : rpc_(rpc) {}
  Result<std::string> Initialize(const CallContext& ctx);
  Result<std::vector<MCPTool>> ListTools(const CallContext& ctx);
  // arguments: a JSON object's text, or empty for {}. Returns the raw result.
  Result<std::string> CallTool(const CallContext& ctx, const std::string& name, const std::string& arguments);

  std::atomic<bool> Trusted{false};

 private:
  acp::LineRPC* rpc_;
};

class MCPStdioProcess {
 public:
  ~MCPStdioProcess();
  MCPStdioProcess(const MCPStdioProcess&) = delete;
  MCPStdioProcess& operator=(const MCPStdioProcess&) = delete;

  MCPClient* Client() { return client_.get(); }
  bool Alive() const;
  // Ends the server: its input closed, then killed with its process group at
  // once if still running, waiting at most 2 s for it to go. Idempotent.
  void Close();
  pid_t Pid() const;

 private:
  friend Result<std::unique_ptr<MCPStdioProcess>> StartMCPStdio(const CallContext&, const std::string&,
                                                                const std::vector<std::string>&, const std::string&,
                                                                const std::map<std::string, std::string>&);
  MCPStdioProcess() = default;
  std::unique_ptr<acp::PipedChild> child_;
  std::unique_ptr<acp::LineRPC> rpc_;
  std::unique_ptr<MCPClient> client_;
};

// Starts a local server. It gets this program's environment with the extra
// entries laid over it, minus the program's API-key variables.
Result<std::unique_ptr<MCPStdioProcess>> StartMCPStdio(const CallContext& ctx, const std::string& command,
                                                       const std::vector<std::string>& args, const std::string& dir,
                                                       const std::map<std::string, std::string>& extra_env);

struct SSEEvent {
  std::string Event;
  std::string Data;
};
Result<std::vector<SSEEvent>> ParseSSEEvents(std::string_view body);

// Replaces ${NAME} and $NAME with the variable's value, but only for names in
// allowed; any other reference expands to nothing.
std::string ExpandAllowedEnv(std::string_view text, const std::set<std::string>& allowed);

class MCPHTTPClient {
 public:
  MCPHTTPClient();
  ~MCPHTTPClient();

  // Configuration, set before first use.
  std::string BaseURL;
  std::shared_ptr<netutil::HttpClient> HTTP;   // null: a client with a 15 s time-out
  std::string BearerToken;                     // may hold environment references
  std::map<std::string, std::string> Headers;  // values may hold environment references
  std::set<std::string> EnvAllow;              // the variables this server may read
  std::atomic<bool> Trusted{false};

  Result<std::string> Initialize(const CallContext& ctx);
  Result<std::vector<MCPTool>> ListTools(const CallContext& ctx);
  Result<std::string> CallToolHTTP(const CallContext& ctx, const std::string& name, const std::string& arguments);
  // One request and its reply; returns the raw "result" text.
  Result<std::string> PostRPC(const CallContext& ctx, const std::string& method, const nlohmann::json& params);

  std::string SessionID() const;

 private:
  Status PostNotification(const CallContext& ctx, const std::string& method, const nlohmann::json& params);
  void SetSessionID(const std::string& id);
  std::shared_ptr<netutil::HttpClient> Transport();

  mutable std::mutex session_mu_;
  std::string session_id_;
  std::atomic<int64_t> next_id_{0};
  std::mutex default_mu_;
  std::shared_ptr<netutil::HttpClient> default_http_;
};

}  // namespace kolu::agentchat::mcp
