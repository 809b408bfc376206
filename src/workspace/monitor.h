#pragma once
// The sidebar as a monitor: which section a workspace belongs to (needs the
// user, at work, ready for review, nothing), the grouping by host and section,
// and the one-line subtitle of a row. Pure functions over copies.

#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"
#include "model/model.h"
#include "workspace/manager.h"

namespace kolu::workspace {

// A session updated longer ago than this no longer counts as at work.
inline constexpr std::chrono::seconds kActivityFreshness{90};

struct HostSectionGroup {
  std::string HostID;
  std::string HostLabel;
  bool Local = false;
  model::MonitorSection Section;
  std::vector<model::Workspace> Items;
};

// HostID trimmed and lower-cased is empty, "local" or "localhost".
bool IsLocalHost(std::string_view host_id);
bool ActivityFresh(base::Time updated_at, base::Time now);
model::MonitorSection ClassifySection(const model::Workspace& ws, base::Time now);
std::vector<HostSectionGroup> GroupByHostAndSection(const std::vector<model::Workspace>& list, std::string_view query,
                                                    base::Time now);
std::string RowSubtitle(bool expanded, const model::Workspace& ws);

struct SessionWindowResult {
  std::vector<model::ActiveSession> Shown;
  int Hidden = 0;
};
inline constexpr size_t kSessionWindowSize = 6;
SessionWindowResult SessionWindow(const std::vector<model::ActiveSession>& sessions, bool expanded);

}  // namespace kolu::workspace
