#pragma once
// Admission of tool calls: grades, chat-mode ceiling, origin, confirmation,
// the caller's grant and the network rate limit.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"

namespace kolu::agentchat {

// "safe", "confirm" or "deny".
using ToolGrade = std::string;

std::map<std::string, ToolGrade> BuiltinGrades();

struct DynamicGrant {
  std::string MaxPermissionMode;
  std::string MaxAccessScope;
  std::string Origin;
  std::set<std::string> AllowedTools;
  bool AllowAll = false;
  std::set<std::string> DeniedTools;
  bool AllowsSubagent = false;
  int MaxDepthRemaining = 0;

  bool IsZero() const;
  struct Verdict {
    bool Allowed = true;
    std::string Code;
    std::string Reason;
  };
  Verdict Evaluate(std::string_view name, std::string_view grade) const;
  DynamicGrant Narrowed(const DynamicGrant& child, bool consume_depth) const;
};

DynamicGrant NewGrant(std::string_view permission_mode, std::string_view access_scope, std::string_view origin,
                      const std::optional<std::vector<std::string>>& allowed, const std::vector<std::string>& denied,
                      int depth);

class RateLimiter {
 public:
  RateLimiter(int limit, std::chrono::nanoseconds window) : limit_(limit), window_(window) {}
  bool TryAcquire(std::chrono::system_clock::time_point now);

 private:
  std::mutex mu_;
  int limit_;
  std::chrono::nanoseconds window_;
  std::deque<std::chrono::system_clock::time_point> stamps_;
};

// The identity of one call, carried with it so that a confirmation sees the
// very call it serves even when calls run side by side.
struct PendingCall {
  std::string ToolID;
  std::string Args;
  // The turn's stop token: a wait for the user ends with it.
  std::stop_token Stop;
};

struct ToolRequest {
  std::string Name;
  std::string Mode;
  std::string Origin;
  DynamicGrant Grant;
  bool UserConfirmed = false;
  std::chrono::system_clock::time_point Now{};
  PendingCall Call;
};

struct Decision {
  bool Allowed = false;
  ToolGrade Grade;
  std::string Code;
  std::string Reason;
};

class SecurityLayer {
 public:
  SecurityLayer();
  ToolGrade Grade(std::string_view name) const;
  Decision Admit(const ToolRequest& req);

  // Asked first for every call that needs confirmation: a standing refusal
  // (a deny list, a credential path) as its reason, empty when none holds.
  std::function<std::string(std::string_view name, const PendingCall& call)> Refuse;
  // Asked for every call that needs confirmation; unset refuses them all.
  std::function<bool(std::string_view name, const PendingCall& call)> Confirm;
  std::function<std::chrono::system_clock::time_point()> now;

 private:
  std::map<std::string, ToolGrade> grades_;
  std::set<std::string> network_;
  std::unique_ptr<RateLimiter> limiter_;
};

// A proof record of a turn stage that only the host can mint: the seal is set
// by AdmitRuntimeMark alone and never serialised (runtime_mark_json.h), so a
// mark that arrives from outside (a model, a tool output, a file) never counts
// as admitted by the host.
struct RuntimeMark {
  std::string ID;
  bool Admitted = false;
  std::string Verifier;
  std::string ArtifactRef;
  std::string Detail;
  base::Time RecordedAt = base::kZeroTime;

 private:
  friend RuntimeMark AdmitRuntimeMark(std::string id, bool admitted, std::string verifier, std::string artifact_ref,
                                      std::string detail, base::Time recorded_at);
  friend bool HostSealed(const RuntimeMark& mark);
  std::string seal_;
};

// A sealed mark with these fields; the zero time becomes now (UTC, whole milliseconds).
RuntimeMark AdmitRuntimeMark(std::string id, bool admitted, std::string verifier, std::string artifact_ref,
                             std::string detail, base::Time recorded_at = base::kZeroTime);
// Whether the host made the mark (whatever its verdict): what the turn's state chart accepts.
bool HostSealed(const RuntimeMark& mark);
// Whether the host made the mark and it admits its stage: what a consumer relies on.
bool HostAdmitted(const RuntimeMark& mark);

}  // namespace kolu::agentchat
