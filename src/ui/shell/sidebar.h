// The workspace sidebar's rules, apart from its drawing: the search and host-scope filters, the
// host lanes and sections, the texts of a row, and the workspace order. Tests and the frame use
// them; the drawing lives in sidebar.cpp, sidebar_groups.cpp and sidebar_row.cpp.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"
#include "theme/palette.h"
#include "ui/shell/callbacks.h"
#include "ui/shell/state.h"
#include "workspace/monitor.h"

namespace kolu::ui::shell {

// --- filters and the host scope ---
std::vector<model::Workspace> FilterWorkspaces(const std::vector<model::Workspace>& list, std::string_view search);
std::vector<model::Workspace> FilterWorkspacesByHostScope(const std::vector<model::Workspace>& list,
                                                          std::string_view scope);
std::string WorkspaceHostScope(const State* s);
void SetWorkspaceHostScope(State* s, std::string_view scope, const Callbacks& cb);
std::string ScopeTabLabel(std::string_view scope, int count);
theme::Color RemoteScopeDot(const State* s, const theme::Resolved& r);
// The search button: closes an empty open search, otherwise opens it and asks for the focus.
void ToggleSidebarSearch(State& s);

// --- host lanes and sections ---
struct HostLane {
  std::string id;
  std::string label;
  std::string status;
  int workspaces = 0;
  int sessions = 0;
};
std::vector<HostLane> HostLanes(const State* s, const std::vector<workspace::HostSectionGroup>& groups);
std::string HostLaneStatus(const State* s, std::string_view host_id, bool local, bool offline);
std::string SectionLabel(std::string_view section);
// The section a row counts as in (decides section headers and the session list).
std::string EffectiveSection(const model::Workspace& ws);
// What the list draws, in order: host headers, section headers and rows.
struct SidebarItem {
  enum class Kind { kHost, kSection, kRow } kind = Kind::kRow;
  size_t lane = 0;         // kHost
  size_t group = 0;        // kSection, kRow
  size_t item = 0;         // kRow
  std::string section_id;  // kSection: lane ID + "-" + section
  bool collapsed = false;  // kHost, kSection
};
struct SidebarPlan {
  std::vector<workspace::HostSectionGroup> groups;
  std::vector<HostLane> lanes;
  bool host_headers = false;
  bool section_headers = false;
  std::vector<SidebarItem> items;
};
SidebarPlan PlanWorkspaceGroups(State& s, const std::vector<model::Workspace>& list, base::Time now);

// --- row texts ---
std::string FormatPorts(const std::vector<int64_t>& ports);
std::string SessionSummaryText(int64_t cli, int64_t agent, int64_t chat);
std::string CleanSessionTitle(std::string_view title);
std::string SessionTool(const model::ActiveSession& session);
bool SidebarWide(const State& s);
// Whether the row lists its sessions (else the one-line count).
bool ShowsSessionList(const State& s, const model::Workspace& ws);

// --- commands ---
int WorkspacePosition(const State& s, std::string_view id);
void MoveWorkspaceOrder(State* s, std::string_view id, int step, const Callbacks& cb);
void StartWorkspaceRename(State& s, const model::Workspace& ws);
// Enter in the rename field: true when the key was the field's (Enter or Escape).
bool RenameKey(State& s, std::string_view id, kit::Key key, const Callbacks& cb);

// --- drawing entry points below the frame ---
void RenderWorkspaceGroups(kit::Ui& ui, State& s, const std::vector<model::Workspace>& list, const Callbacks& cb,
                           const theme::Resolved& r, base::Time now);
void RenderWorkspaceRow(kit::Ui& ui, State& s, const model::Workspace& ws, const Callbacks& cb,
                        const theme::Resolved& r);
void RenderSidebarQuotaFooter(kit::Ui& ui, State& s, const Callbacks& cb, const theme::Resolved& r);

}  // namespace kolu::ui::shell
