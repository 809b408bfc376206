#pragma once
// Agent Client Protocol client over a line-delimited JSON-RPC link: the
// handshake, sessions, prompts with their streamed updates, the agent's
// requests routed per session, and protocol errors with sign-in guidance.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agentchat/acp/acp_extensions.h"
#include "agentchat/acp/line_rpc.h"
#include "agentchat/providers/wire.h"
#include "base/error.h"

namespace kolu::agentchat::acp {

// An agent program that can be started.
struct ACPTarget {
  std::string Name;
  std::string Path;
  std::vector<std::string> Args;
};

using LookPathFn = std::function<Result<std::string>(const std::string& name)>;
// The agent programs of the built-in table found on the search path, in table order.
std::vector<ACPTarget> DiscoverACP(const LookPathFn& look_path = {});

struct ACPAgentInfo {
  std::string Name;
  int ProtocolVersion = 0;
  std::vector<std::string> AuthMethods;
  BriselACPCapabilities Capabilities;
};

// "_meta" members sent with a request: key to raw JSON text. A value that
// does not parse as JSON is left out.
using ACPMeta = std::map<std::string, std::string>;

// One element of a prompt; empty strings are left out on the wire.
struct ACPBlock {
  std::string Type = "text";
  std::string Text;
  std::string Data;
  std::string MimeType;
  std::string URI;
  std::string Name;
};

// Error code of an agent's protocol error; the error text carries the guidance.
inline constexpr std::string_view kACPError = "acp_error";

Result<std::string> NormalizePermissionMode(const std::string& mode);
Result<std::string> WirePermissionMode(const std::string& target, const std::string& mode);
std::string AuthenticationGuidance(const std::string& name);

// One parsed "session/update".
struct ACPSessionUpdate {
  std::string Kind;
  std::string Text;  // message and thought chunks
  std::string ToolCallID;
  std::string Title;
  std::string ToolKind;
  std::string Status;
  std::string RawInput;  // raw JSON text
  std::string Output;    // text of the content blocks of a tool call update
  std::vector<providers::PlanStep> PlanSteps;
  std::optional<providers::TokenUsage> Usage;
};
std::optional<ACPSessionUpdate> ParseSessionUpdate(const std::string& params);

using UpdateFn = std::function<void(const std::string& method, const std::string& params)>;

class ACPClient {
 public:
  // Over a new link on the agent's output (read) and input (write).
  ACPClient(int read_fd, int write_fd);

  std::string Target;  // the agent program's file name, for guidance and modes

  Result<ACPAgentInfo> Initialize(const CallContext& ctx);
  Result<std::string> NewSession(const CallContext& ctx, const std::string& cwd);
  Result<std::string> NewSessionWithMeta(const CallContext& ctx, const std::string& cwd, const ACPMeta& meta);
  Status SetPermissionMode(const CallContext& ctx, const std::string& session, const std::string& mode);
  Status SetConfigOption(const CallContext& ctx, const std::string& session, const std::string& id,
                         const std::string& value);
  Status CancelSession(const std::string& session);
  // The maker's health request ("_brisel/health"); the raw result.
  Result<std::string> Health(const CallContext& ctx);
  // Streams the updates of this session to on_update (on the link's reader
  // thread) until the prompt's reply; returns the stop reason.
  Result<std::string> Prompt(const CallContext& ctx, const std::string& session, const std::vector<ACPBlock>& blocks,
                             const UpdateFn& on_update);
  Result<std::string> PromptWithMeta(const CallContext& ctx, const std::string& session,
                                     const std::vector<ACPBlock>& blocks, const ACPMeta& meta,
                                     const UpdateFn& on_update);

  // The maker's session methods. Local checks fail before anything is sent.
  Result<std::vector<BriselCheckpointSummary>> ListCheckpoints(const CallContext& ctx, const std::string& session);
  Result<BriselRewindResult> Rewind(const CallContext& ctx, const std::string& session, const std::string& checkpoint,
                                    bool dry_run);
  // An operator message into the session's running turn.
  Status Steer(const CallContext& ctx, const std::string& session, const std::string& text);

  // Agent requests go to the session's handler, else the fallback, else get {}.
  void HandleRequests(RequestHandler fallback);
  void HandleSessionRequests(const std::string& session, RequestHandler handler);

  ACPAgentInfo LastAgentInfo() const;
  // The turn summary of the last prompt that returned one; never cleared.
  std::optional<BriselTurnSummary> LastTurnSummary() const;
  LineRPC* Link() { return rpc_.get(); }

 private:
  Error Wrap(const Error& err) const;

  std::unique_ptr<LineRPC> rpc_;
  mutable std::mutex mu_;
  ACPAgentInfo agent_info_;
  std::optional<BriselTurnSummary> last_turn_summary_;
  RequestHandler fallback_;
  std::map<std::string, RequestHandler> session_requests_;
};

}  // namespace kolu::agentchat::acp
