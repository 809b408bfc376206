#include "app/agent/mcp.h"

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "agentchat/mcp/mcp.h"
#include "agentchat/tools/mcp_adapter.h"
#include "agentchat/tools/runner.h"
#include "app/agent/agent_area.h"
#include "base/text.h"
#include "procutil/lineage.h"

namespace kolu::app {
namespace {

constexpr std::chrono::seconds kStartLimit{5};

// The runner's client of one cached server: it keeps the server's process or
// HTTP client alive for as long as the runner may call it, even when a later
// turn replaces the cache entry.
class HeldMCPTools : public agentchat::MCPToolClient {
 public:
  HeldMCPTools(std::shared_ptr<void> keep, agentchat::MCPClientTools tools)
      : keep_(std::move(keep)), tools_(std::move(tools)) {}
  Result<std::vector<agentchat::MCPTool>> ListTools(std::stop_token stop) override {
    return tools_.ListTools(std::move(stop));
  }
  Result<std::string> CallTool(std::stop_token stop, const std::string& name,
                               const nlohmann::json& arguments) override {
    return tools_.CallTool(std::move(stop), name, arguments);
  }

 private:
  std::shared_ptr<void> keep_;
  agentchat::MCPClientTools tools_;
};

// Whether a cached server can still answer: its end is seen in /proc (a
// process not yet reaped) before the reaping thread reports it.
bool Running(agentchat::mcp::MCPStdioProcess& proc) {
  if (!proc.Alive()) return false;
  auto st = procutil::ReadProcStat(proc.Pid());
  return st && st->state != 'Z';
}

bool IsHTTPTransport(std::string_view transport) {
  const std::string t = base::ToLowerASCII(base::TrimSpace(transport));
  return t == "http" || t == "sse";
}

}  // namespace

std::string MCPServerSignature(const MCPServerConfig& server) {
  nlohmann::ordered_json sig;
  sig["Transport"] = server.Transport;
  sig["Command"] = server.Command;
  sig["Args"] = server.Args;
  sig["URL"] = server.URL;
  sig["Env"] = server.Env;  // std::map: sorted keys
  sig["Headers"] = server.Headers;
  sig["BearerToken"] = server.BearerToken;
  return sig.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A cache entry also remembers the root it was started for: a server keeps
// the working folder and trust of its start, so another workspace gets its
// own start rather than the first one's folder and trust.
struct RuntimeMCP::StdioEntry {
  std::string sig;
  std::string root;
  std::shared_ptr<agentchat::mcp::MCPStdioProcess> proc;
  std::vector<agentchat::MCPTool> tools;
  procutil::ProcessGroupRegistry::Registration registration;
};

struct RuntimeMCP::HTTPEntry {
  std::string sig;
  std::string root;
  std::shared_ptr<agentchat::mcp::MCPHTTPClient> client;
  std::vector<agentchat::MCPTool> tools;
};

RuntimeMCP::RuntimeMCP(std::shared_ptr<procutil::ProcessGroupRegistry> groups) : groups_(std::move(groups)) {}

RuntimeMCP::~RuntimeMCP() { Close(); }

void RuntimeMCP::Bind(std::stop_token stop, agentchat::Runner& runner, const std::string& root,
                      const std::vector<MCPServerConfig>& servers) {
  for (const MCPServerConfig& server : servers) {
    if (stop.stop_requested()) return;
    const std::string name(base::TrimSpace(server.Name));
    if (!server.Enabled || name.empty()) continue;
    const std::string sig = MCPServerSignature(server);
    if (IsHTTPTransport(server.Transport)) {
      if (base::TrimSpace(server.URL).empty()) continue;
      BindHTTP(stop, runner, name, root, server, sig);
    } else {
      if (base::TrimSpace(server.Command).empty()) continue;
      BindStdio(stop, runner, name, root, server, sig);
    }
  }
}

void RuntimeMCP::BindStdio(std::stop_token stop, agentchat::Runner& runner, const std::string& name,
                           const std::string& root, const MCPServerConfig& server, const std::string& sig) {
  std::shared_ptr<StdioEntry> cached;
  {
    std::lock_guard lock(mu_);
    if (auto it = stdio_.find(name); it != stdio_.end()) cached = it->second;
  }
  if (cached && cached->sig == sig && cached->root == root && cached->proc && Running(*cached->proc)) {
    runner.BindMCPClient(
        name, std::make_shared<HeldMCPTools>(cached->proc, agentchat::MCPClientTools(cached->proc->Client())),
        cached->tools);
    return;
  }
  if (cached && cached->proc) {
    cached->proc->Close();
    // A closed server is no server: a failed start below must not leave it listed.
    std::lock_guard lock(mu_);
    if (auto it = stdio_.find(name); it != stdio_.end() && it->second == cached) stdio_.erase(it);
  }

  const auto ctx = agentchat::mcp::CallContext::WithTimeout(kStartLimit, stop);
  auto started = agentchat::mcp::StartMCPStdio(ctx, server.Command, server.Args, root, server.Env);
  if (!started) return;
  std::shared_ptr<agentchat::mcp::MCPStdioProcess> proc(std::move(*started));
  auto entry = std::make_shared<StdioEntry>();
  entry->sig = sig;
  entry->root = root;
  entry->proc = proc;
  if (groups_) entry->registration = groups_->Register(proc->Pid());
  proc->Client()->Trusted = !root.empty();
  auto tools = std::make_shared<HeldMCPTools>(proc, agentchat::MCPClientTools(proc->Client()));
  if (!proc->Client()->Initialize(ctx)) {
    proc->Close();
    return;
  }
  auto listed = tools->ListTools(stop);
  if (!listed) {
    proc->Close();
    return;
  }
  entry->tools = std::move(*listed);
  std::shared_ptr<StdioEntry> replaced;
  {
    std::lock_guard lock(mu_);
    replaced = std::exchange(stdio_[name], entry);
  }
  // Two turns may have started the same server at once: the last one stays.
  if (replaced && replaced != cached && replaced->proc) replaced->proc->Close();
  runner.BindMCPClient(name, std::move(tools), entry->tools);
}

void RuntimeMCP::BindHTTP(std::stop_token stop, agentchat::Runner& runner, const std::string& name,
                          const std::string& root, const MCPServerConfig& server, const std::string& sig) {
  std::shared_ptr<HTTPEntry> cached;
  {
    std::lock_guard lock(mu_);
    if (auto it = http_.find(name); it != http_.end()) cached = it->second;
  }
  if (cached && cached->sig == sig && cached->root == root && cached->client) {
    runner.BindMCPClient(
        name, std::make_shared<HeldMCPTools>(cached->client, agentchat::MCPClientTools(cached->client.get())),
        cached->tools);
    return;
  }
  const auto ctx = agentchat::mcp::CallContext::WithTimeout(kStartLimit, stop);
  auto client = std::make_shared<agentchat::mcp::MCPHTTPClient>();
  client->BaseURL = std::string(base::TrimSpace(server.URL));
  client->Trusted = !root.empty();
  client->BearerToken = server.BearerToken;
  client->Headers = server.Headers;
  (void)client->Initialize(ctx);  // a server may list tools without the handshake
  auto tools = std::make_shared<HeldMCPTools>(client, agentchat::MCPClientTools(client.get()));
  auto listed = tools->ListTools(stop);
  if (!listed) return;
  auto entry = std::make_shared<HTTPEntry>();
  entry->sig = sig;
  entry->root = root;
  entry->client = client;
  entry->tools = std::move(*listed);
  {
    std::lock_guard lock(mu_);
    http_[name] = entry;
  }
  runner.BindMCPClient(name, std::move(tools), entry->tools);
}

void RuntimeMCP::Close() {
  std::map<std::string, std::shared_ptr<StdioEntry>> stdio;
  std::map<std::string, std::shared_ptr<HTTPEntry>> http;
  {
    std::lock_guard lock(mu_);
    stdio.swap(stdio_);
    http.swap(http_);
  }
  for (auto& [name, entry] : stdio) {
    if (entry->proc) entry->proc->Close();
  }
}

std::optional<pid_t> RuntimeMCP::ServerPid(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = stdio_.find(name);
  if (it == stdio_.end() || !it->second->proc) return std::nullopt;
  return it->second->proc->Pid();
}

// ---------------------------------------------------------------------------
// The agent area's side

// The servers end at Close.
void AgentArea::WireRuntimeMCP() {
  runtime_mcp_ = std::make_unique<RuntimeMCP>(agent_tool_groups_);
  bindRuntimeMCP = [this](std::stop_token stop, agentchat::Runner& runner, const std::string& root) {
    // The server list comes from the hub; without one nothing is bound.
    if (!mcpServerList) return;
    const std::vector<MCPServerConfig> servers = mcpServerList();
    if (!servers.empty()) runtime_mcp_->Bind(std::move(stop), runner, root, servers);
  };
}

}  // namespace kolu::app
