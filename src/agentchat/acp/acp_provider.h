#pragma once
// A chat turn streamed from an external agent program over ACP, standing
// where a model provider stands. The agent runs its own tools; its
// permission requests go to the approval gate and are refused without one.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agentchat/acp/acp_process.h"
#include "agentchat/context/combo.h"
#include "agentchat/providers/wire.h"

namespace kolu::agentchat::acp {

enum class ApprovalDecision { kDeny, kAllowOnce, kAllowAlways };

// The user's say on a tool the agent wants to run; may block until the user
// answers or stop fires.
class ApprovalGate {
 public:
  virtual ~ApprovalGate() = default;
  virtual Result<ApprovalDecision> DecideForToolWithOrigin(std::stop_token stop, const std::string& tool_id,
                                                           const std::string& tool_name, const std::string& args,
                                                           const std::string& origin, bool explicit_prompt) = 0;
};

struct PermissionRequest {
  std::string ToolCallID;  // the agent's call the permission is for; may be empty
  std::string ToolName;
  std::string Args;
  // Option ids by their exact kind ("allow_once", "allow_always", "reject_once", "reject_always").
  std::map<std::string, std::string> OptionByKind;
};
PermissionRequest ParseACPPermissionParams(const std::string& params);
// The reply to the agent for the user's decision: the option of exactly the
// matching kind, or cancelled. "allow_always" only when the user chose always.
std::string PermissionOutcome(const PermissionRequest& req, std::optional<ApprovalDecision> decision);

inline constexpr std::string_view kIdleStallText = "agentchat: acp idle stall timeout";

class ACPProvider : public providers::StreamProvider {
 public:
  std::shared_ptr<ACPProcess> Process;
  std::string SessionID;
  std::string Cwd;
  std::string PermissionMode;
  std::string Model;
  std::string Effort;
  std::shared_ptr<ApprovalGate> Approvals;
  std::chrono::nanoseconds IdleTimeout{0};
  // When set, the session's config options come from the model combo.
  std::optional<context::ComboRouterConfig> ComboRouter;
  ACPMeta PromptMeta;  // sent with every prompt as its "_meta" when not empty
  // The maker's agent: each progress notification (on the link's reader
  // thread), and after each prompt the client's last turn summary.
  std::function<void(const BriselProgress&)> OnBriselProgress;
  std::function<void(const BriselTurnSummary&)> OnTurnSummary;

  Status Stream(std::stop_token stop, providers::ChatRequest request, const providers::DeltaFn& on_delta) override;

 private:
  std::mutex mu_;
  std::string last_perm_mode_;
  std::optional<std::map<std::string, std::string>> last_config_;
};

std::vector<ACPBlock> PromptBlocks(const providers::ChatRequest& request);

}  // namespace kolu::agentchat::acp
