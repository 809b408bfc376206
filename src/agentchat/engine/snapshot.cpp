/*
 * Derives parts of the UI snapshot and hands snapshots to the UI. StagesFrom maps a statechart
 * onto six display stages. RepairObject pulls "kolu.repair" objects out of tool outputs for
 * RepairHintFromOutput and RepairsFromEvents. SnapshotMailbox::Post publishes a snapshot into one
 * of two atomic slots, ordered by version.
 */
#include "agentchat/engine/snapshot.h"

#include <array>

#include <nlohmann/json.hpp>

#include "base/json_fields.h"
#include "base/text.h"

namespace kolu::agentchat::engine {

std::vector<SnapshotStage> StagesFrom(const Statechart* chart) {
  static constexpr std::array<std::string_view, 6> kTitles = {"Intake",  "Context", "Plan",
                                                              "Execute", "Verify",  "Review"};
  std::vector<SnapshotStage> out;
  // A null chart leaves every stage pending, and "done" sits at position 6, so every stage shows
  // verified. With "plan" (position 2), Intake and Context are verified, Plan is active and the
  // rest are pending.
  const int pos = chart ? StagePosition(chart->Current) : -1;
  const bool failed = chart && chart->Current == kStageFailed;
  for (int i = 0; i < 6; ++i) {
    SnapshotStage s;
    s.ID = s.Title = std::string(kTitles[i]);
    // A failed chart has position -1, so only the stage at index History.size()-1 is marked.
    // History intake, context, failed marks Plan as failed and leaves the others pending.
    if (failed && i == static_cast<int>(chart->History.size()) - 1)
      s.Status = "failed";
    else if (pos >= 0 && i < pos)
      s.Status = "verified";
    else if (pos >= 0 && i == pos)
      s.Status = "active";
    else
      s.Status = "pending";
    s.Verified = s.Status == "verified";
    out.push_back(std::move(s));
  }
  return out;
}

namespace {

std::optional<nlohmann::json> RepairObject(std::string_view output) {
  // Parses without exceptions; text that is not JSON or not an object yields nothing.
  auto doc = nlohmann::json::parse(base::TrimSpace(output), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("kolu.repair");
  if (it == doc.end() || !it->is_object()) return std::nullopt;
  return *it;
}

}  // namespace

std::string RepairHintFromOutput(std::string_view output) {
  auto r = RepairObject(output);
  return r ? base::StringAt(*r, "hint") : std::string();
}

std::vector<ToolRepair> RepairsFromEvents(const std::vector<ToolEvent>& events) {
  std::vector<ToolRepair> out;
  for (const auto& e : events) {
    auto r = RepairObject(e.Output);
    if (!r) continue;
    ToolRepair rep{e.ID, e.Name, base::StringAt(*r, "code"), base::StringAt(*r, "hint"), false};
    // Repeated stays false unless the field is a real boolean.
    if (auto it = r->find("repeated"); it != r->end() && it->is_boolean()) rep.Repeated = it->get<bool>();
    out.push_back(std::move(rep));
  }
  return out;
}

void SnapshotMailbox::Post(const TurnSnapshot& snap) {
  auto fresh = std::make_shared<const TurnSnapshot>(snap);
  // Streaming and full snapshots use separate slots, and versions are compared only within one
  // slot.
  auto& slot = snap.StreamingOnly ? streaming_ : full_;
  auto current = slot.load(std::memory_order_acquire);
  // When compare_exchange_weak fails it reloads current, so the loop checks the version of the new
  // occupant. It stops once the slot holds an equal or higher version, so an equal version never
  // replaces.
  while (!current || current->Version < fresh->Version) {
    if (slot.compare_exchange_weak(current, fresh, std::memory_order_acq_rel)) break;
  }
}

}  // namespace kolu::agentchat::engine
