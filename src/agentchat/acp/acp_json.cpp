/*
 * Converts the ACP capability, turn summary, checkpoint, rewind and fleet records to nlohmann
 * ordered_json, so keys come out in the order they are set here. Optional or empty members go
 * through SetOmitEmpty or an explicit check and are left out. Required members such as the
 * verdict, the counts and the status are always written. The fleet snapshot nests each worker
 * through the worker overload, which nests the turn summary through its own overload.
 */
#include "agentchat/acp/acp_json.h"

#include "agentchat/providers/wire_json.h"
#include "base/json_fields.h"
#include "base/timefmt.h"

namespace kolu::agentchat::acp {

using base::SetOmitEmpty;
using Ojson = nlohmann::ordered_json;

void to_json(Ojson& j, const BriselACPCapabilities& c) {
  // Resetting to an empty object first means a record with every member empty still serializes to
  // {} rather than null, and any earlier contents of j are dropped.
  j = Ojson::object();
  SetOmitEmpty(j, "briselProgressNotification", c.ProgressNotificationMethod);
  SetOmitEmpty(j, "briselTurnSummary", c.SupportsTurnSummary);
  SetOmitEmpty(j, "briselLivenessWatchdog", c.SupportsLivenessWatchdog);
  SetOmitEmpty(j, "briselSteer", c.SupportsSteer);
  SetOmitEmpty(j, "briselRewind", c.SupportsRewind);
  SetOmitEmpty(j, "briselWarmPool", c.SupportsWarmPool);
  SetOmitEmpty(j, "warmPoolMaxSessions", c.WarmPoolMaxSessions);
  SetOmitEmpty(j, "loadSession", c.SupportsLoadSession);
  SetOmitEmpty(j, "imagePrompt", c.SupportsImagePrompt);
  SetOmitEmpty(j, "maxConcurrentPrompts", c.MaxConcurrentPrompts);
  SetOmitEmpty(j, "forbidGitCommit", c.ForbidGitCommit);
  SetOmitEmpty(j, "writeScopeEnforcement", c.WriteScopeEnforcement);
  SetOmitEmpty(j, "sessionStatusMethod", c.SessionStatusMethod);
  SetOmitEmpty(j, "healthMethod", c.HealthMethod);
  SetOmitEmpty(j, "sessionIsolation", c.SessionIsolation);
}

void to_json(Ojson& j, const BriselTurnSummary& s) {
  j = Ojson::object();
  j["verdict"] = s.Verdict;
  // TTFBMs and TestsPassed are optionals: when absent the key is omitted, but a present zero or
  // false is still written, which SetOmitEmpty would drop.
  if (s.TTFBMs) j["ttfbMs"] = *s.TTFBMs;
  j["stalledCount"] = s.StalledCount;
  j["filesChangedCount"] = s.FilesChangedCount;
  if (s.TestsPassed) j["testsPassed"] = *s.TestsPassed;
  SetOmitEmpty(j, "runId", s.RunID);
}

void to_json(Ojson& j, const BriselCheckpointSummary& c) {
  j = Ojson::object();
  j["id"] = c.ID;
  j["turn"] = c.Turn;
  j["label"] = c.Label;
  SetOmitEmpty(j, "files", c.Files);
  SetOmitEmpty(j, "createdAt", c.CreatedAt);
}

void to_json(Ojson& j, const BriselRewindResult& r) {
  j = Ojson::object();
  j["checkpointId"] = r.CheckpointID;
  j["dryRun"] = r.DryRun;
  SetOmitEmpty(j, "restoredFiles", r.RestoredFiles);
  SetOmitEmpty(j, "deletedFiles", r.DeletedFiles);
  j["truncatedMessages"] = r.TruncatedMessages;
}

void to_json(Ojson& j, const MultiACPWorkerState& s) {
  j = Ojson::object();
  j["id"] = s.ID;
  j["role"] = s.Role;
  j["targetName"] = s.TargetName;
  SetOmitEmpty(j, "branch", s.Branch);
  SetOmitEmpty(j, "cwd", s.Cwd);
  j["status"] = s.Status;
  SetOmitEmpty(j, "phase", s.Phase);
  SetOmitEmpty(j, "liveness", s.Liveness);
  SetOmitEmpty(j, "activeTools", s.ActiveTools);
  SetOmitEmpty(j, "output", s.Output);
  SetOmitEmpty(j, "reasoning", s.Reasoning);
  // Usage is written only when it differs from a default-constructed TokenUsage, so a worker with
  // no recorded usage has no usage key.
  if (s.Usage != providers::TokenUsage{}) j["usage"] = s.Usage;
  if (s.TurnSummary) j["turnSummary"] = *s.TurnSummary;
  // A zero time point means not set and is omitted; set times are written as RFC 3339 text with
  // nanoseconds.
  if (!base::IsZero(s.StartedAt)) j["startedAt"] = base::FormatRFC3339Nano(s.StartedAt);
  if (!base::IsZero(s.FinishedAt)) j["finishedAt"] = base::FormatRFC3339Nano(s.FinishedAt);
  SetOmitEmpty(j, "error", s.Error);
}

void to_json(Ojson& j, const MultiACPFleetSnapshot& s) {
  j = Ojson::object();
  // The array is created before the loop, so a fleet with no workers still serializes "workers" as
  // an empty array rather than leaving the key out.
  j["workers"] = Ojson::array();
  for (const auto& w : s.Workers) j["workers"].push_back(w);
  j["running"] = s.Running;
  j["completed"] = s.Completed;
  j["failed"] = s.Failed;
  j["cancelled"] = s.Cancelled;
}

}  // namespace kolu::agentchat::acp
