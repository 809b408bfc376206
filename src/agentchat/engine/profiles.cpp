/*
 * Maps a requested chat profile name to a route or a refusal, and builds and renders the resume
 * continuity of an interrupted run. ResolveProfileRoute checks in this order: a busy conversation,
 * the name table, availability, then the BYOK pin. BuildLongHarnessContinuity keeps only
 * unfinished plan steps and passes each text through ResumeContext::Scrub. FormatResumeContinuity
 * turns its result into the text block.
 */
#include "agentchat/engine/profiles.h"

#include "agentchat/context/redact.h"
#include "base/text.h"

namespace kolu::agentchat::engine {
namespace {

// Aliases resolve to canonical names: "agy" gives "antigravity". The canonical value, not the
// requested name, is what later steps use.
const std::map<std::string, std::string, std::less<>>& ProfileTable() {
  static const std::map<std::string, std::string, std::less<>> kTable = {
      {"antigravity", "antigravity"}, {"agy", "antigravity"}, {"brisel", "brisel"},
      {"claude-code", "claude-code"}, {"codex", "codex"},     {"grok-cli", "grok-cli"}};
  return kTable;
}

// The returned error wraps one carrying the code and base text, and its message adds the detail,
// e.g. "agentchat: unknown profile: foo".
std::unexpected<Error> Refuse(std::string_view base_text, std::string_view code, std::string_view detail) {
  const Error base{std::string(base_text), code};
  return std::unexpected(base.WrapAs(std::string(base_text) + ": " + std::string(detail), code));
}

}  // namespace

Result<ProfileRoute> ResolveProfileRoute(const ProfileRouteRequest& req) {
  if (req.ConversationBusy) return Fail("agentchat: conversation busy", kErrConversationBusy);
  // The name is trimmed and lowered first, so " Claude-Code " finds "claude-code".
  auto it = ProfileTable().find(base::ToLowerASCII(base::TrimSpace(req.ProfileName)));
  if (it == ProfileTable().end()) return Refuse("agentchat: unknown profile", kErrUnknownProfile, req.ProfileName);
  const std::string& profile = it->second;
  // A profile missing from the availability map counts as available; only an explicit false
  // refuses it.
  if (auto av = req.ProfileAvailability.find(profile); av != req.ProfileAvailability.end() && !av->second)
    return Refuse("agentchat: profile unavailable", kErrProfileUnavailable, profile);
  // A pin made only of spaces counts as no pin.
  const bool pinned = !base::TrimSpace(req.BYOKProviderPin).empty();
  // RouteTarget starts empty, so only brisel passes the request's target through.
  ProfileRoute route{profile, req.RouteProvider, "", false};
  if (profile == "brisel") {
    route.RouteTarget = req.RouteTarget;
    if (pinned) {
      route.RouteProvider = req.BYOKProviderPin;
      route.ProviderPinned = true;
    }
    return route;
  }
  // Every profile other than brisel refuses a pin instead of ignoring it.
  if (pinned) return Refuse("agentchat: conflicting provider pin", kErrConflictingPin, profile + " + BYOK");
  return route;
}

std::string ResumeContext::Scrub(std::string_view text) const {
  return RedactSecrets ? context::RedactSecrets(text) : std::string(text);
}

HarnessContinuity BuildLongHarnessContinuity(const ResumeContext& ctx) {
  HarnessContinuity c;
  if (!ctx.Interrupted) return c;
  c.Resumable = true;
  if (ctx.CheckpointRef) c.CheckpointID = ctx.CheckpointRef->ID;
  for (const auto& step : ctx.PlanSteps) {
    const std::string s = base::ToLowerASCII(base::TrimSpace(step.Status));
    // These statuses count as finished; "verified" is not among them, so such a step stays pending
    // here.
    if (s == "done" || s == "complete" || s == "completed" || s == "[x]") continue;
    providers::PlanStep pending = step;
    pending.Title = ctx.Scrub(step.Title);
    c.PendingSteps.push_back(std::move(pending));
  }
  const std::string remediator = ctx.Scrub(ctx.RemediatorText);
  // The remediator is kept only when it is non-empty and the scrubbed delivery status is exactly
  // "interrupted", case and spaces included.
  if (ctx.Scrub(ctx.DeliveryStatus) == "interrupted" && !remediator.empty()) c.Remediator = remediator;
  return c;
}

std::string FormatResumeContinuity(const HarnessContinuity& c) {
  // A resumable run with no checkpoint, steps or remediator still yields the bare header.
  if (!c.Resumable) return "";
  std::string out = "[resume_continuity]";
  if (!c.CheckpointID.empty()) out += "\ncheckpoint: " + c.CheckpointID;
  for (const auto& s : c.PendingSteps) out += "\n- [ ] " + s.Title;
  if (!c.Remediator.empty()) out += "\nremediator: " + c.Remediator;
  return out;
}

}  // namespace kolu::agentchat::engine
