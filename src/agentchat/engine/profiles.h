#pragma once
// Chat profiles a control-API client may name when it sends a message, and
// the continuity of a run that an earlier turn left interrupted.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentchat/providers/wire.h"
#include "agentchat/store/records.h"
#include "base/error.h"

namespace kolu::agentchat::engine {

// Codes of the four refusals (the errors wrap values carrying them).
inline constexpr std::string_view kErrConversationBusy = "agentchat.conversation_busy";
inline constexpr std::string_view kErrUnknownProfile = "agentchat.unknown_profile";
inline constexpr std::string_view kErrProfileUnavailable = "agentchat.profile_unavailable";
inline constexpr std::string_view kErrConflictingPin = "agentchat.conflicting_provider_pin";

struct ProfileRouteRequest {
  std::string ProfileName;
  std::string RouteProvider;
  std::string RouteTarget;
  std::string BYOKProviderPin;
  std::map<std::string, bool> ProfileAvailability;
  bool ConversationBusy = false;
};

struct ProfileRoute {
  std::string ProfileName;
  std::string RouteProvider;
  std::string RouteTarget;
  bool ProviderPinned = false;
};

Result<ProfileRoute> ResolveProfileRoute(const ProfileRouteRequest& req);

struct ResumeContext {
  std::optional<Checkpoint> CheckpointRef;
  std::vector<providers::PlanStep> PlanSteps;
  std::string DeliveryStatus;
  bool Interrupted = false;
  std::string RemediatorText;
  bool RedactSecrets = false;

  std::string Scrub(std::string_view text) const;
};

struct HarnessContinuity {
  std::string CheckpointID;
  std::vector<providers::PlanStep> PendingSteps;
  std::string Remediator;
  bool Resumable = false;
};

HarnessContinuity BuildLongHarnessContinuity(const ResumeContext& ctx);
// The "[resume_continuity]" block of a resumable run; empty otherwise.
std::string FormatResumeContinuity(const HarnessContinuity& c);

}  // namespace kolu::agentchat::engine
