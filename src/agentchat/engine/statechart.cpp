/*
 * Implements the forward-only stage line and a snapshot cache with a time-to-live. StagePosition
 * indexes kOrder, and Advance uses it to allow only a step to the next stage or a jump to failed.
 * AttachMark admits only marks that pass HostSealed. StatechartSnapshotCache looks up by
 * fingerprint under mu_, builds missing or expired entries outside the lock, and sweeps expired
 * entries when the map grows past kSweepAbove.
 */
#include "agentchat/engine/statechart.h"

#include <array>

#include <fmt/format.h>

namespace kolu::agentchat::engine {
namespace {

// "failed" is not listed, so its position is -1.
constexpr std::array<std::string_view, 7> kOrder = {kStageIntake, kStageContext, kStagePlan, kStageExecute,
                                                    kStageVerify, kStageReview,  kStageDone};

}  // namespace

int StagePosition(std::string_view stage) {
  for (size_t i = 0; i < kOrder.size(); ++i)
    if (kOrder[i] == stage) return static_cast<int>(i);
  return -1;
}

Statechart NewStatechart(std::string conversation_id) {
  Statechart s;
  s.ConversationID = std::move(conversation_id);
  s.Current = std::string(kStageIntake);
  s.History = {std::string(kStageIntake)};
  return s;
}

Status Statechart::Advance(std::string_view to) {
  // Done and failed are terminal; every later Advance is an error.
  if (Current == kStageDone || Current == kStageFailed)
    return Fail(fmt::format("agentchat: statechart already {}", Current));
  // Failed can be reached from every stage that is not terminal.
  if (to == kStageFailed) {
    Current = std::string(kStageFailed);
    History.push_back(Current);
    return {};
  }
  const int from_pos = StagePosition(Current);
  const int to_pos = StagePosition(to);
  // Only the next stage is accepted: plan to execute passes, while plan to verify, plan to plan,
  // or any move from an unlisted Current is refused.
  if (from_pos >= 0 && to_pos == from_pos + 1) {
    Current = std::string(to);
    History.push_back(Current);
    return {};
  }
  return Fail(fmt::format("agentchat: cannot move {} -> {}", Current, to));
}

Status Statechart::AttachMark(RuntimeMark mark) {
  if (!HostSealed(mark)) return Fail("agentchat: runtime mark is host-only");
  Marks.push_back(std::move(mark));
  return {};
}

std::chrono::steady_clock::time_point StatechartSnapshotCache::Now() const {
  // An injected clock lets callers drive expiry.
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::optional<std::any> StatechartSnapshotCache::Snapshot(const StatechartSnapshotFingerprint& fp,
                                                          const std::function<std::optional<std::any>()>& build) {
  if (!build) return std::nullopt;
  const auto now = Now();
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(fp);
    // An entry is live only strictly before its expiry time.
    if (it != entries_.end() && now < it->second.expires) return it->second.snapshot;
  }
  // The builder runs without the lock, so two concurrent misses may both build; the later store
  // wins.
  std::optional<std::any> value = build();
  // Nothing is stored, and any stale entry stays until it is overwritten or swept.
  if (!value) return std::nullopt;
  std::lock_guard lock(mu_);
  entries_[fp] = Entry{*value, now + kTTL};
  // The sweep runs only above 64 entries and removes just those already expired, so the map can
  // stay above 64 when all entries are live.
  if (entries_.size() > kSweepAbove) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.expires <= Now())
        it = entries_.erase(it);
      else
        ++it;
    }
  }
  return value;
}

size_t StatechartSnapshotCache::Size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace kolu::agentchat::engine
