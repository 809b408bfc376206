// The sidebar list grouped into host lanes and, inside each, sections; each with a header that
// collapses it, shown only when the grouping tells the user something.
#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "i18n/i18n.h"
#include "ui/shell/areas.h"
#include "ui/shell/sidebar.h"
#include "ui/shell/widgets.h"

namespace kolu::ui::shell {
namespace {

using kit::Style;

// True only for the four known section names; any other value, empty included, makes
// EffectiveSection fall back to its own rules.
bool IsSection(std::string_view s) {
  return s == model::kSectionOther || s == model::kSectionReview || s == model::kSectionNeedsYou ||
         s == model::kSectionInProgress;
}

// Any status other than these three, such as the "disconnected" that HostLaneStatus can return,
// gets the tertiary text color.
kit::Color StatusDot(std::string_view status, const theme::Resolved& r) {
  if (status == "connected") return C(r.Success);
  if (status == "connecting") return C(r.Warning);
  if (status == "error") return C(r.Danger);
  return C(r.TextTertiary);
}

// A click toggles the lane ID in s.CollapsedHosts. PlanWorkspaceGroups reads that set on its next
// call, so the change shows only on the redraw requested here.
void HostHeader(kit::Ui& ui, State& s, const HostLane& lane, const theme::Resolved& r) {
  std::string key = "host-" + lane.id;
  kit::Interaction st = ui.State(key);
  Style b;
  b.key = key;
  b.axis = kit::Axis::kRow;
  b.width_pct = 100;
  b.padding = kit::Edges::VH(4, 8);
  b.radius = 6;
  b.background = C(r.SidebarSelected);
  b.role = "button";
  b.label = lane.label;
  b.cursor = kit::Cursor::kPointer;
  b.interactive = true;
  b.align = kit::Align::kCenter;
  b.gap = 4;
  ui.Box(b, [&] {
    ui.Spacer(Style{}.Size(7, 7).Radius(3.5f).NoShrink().Bg(StatusDot(lane.status, r)));
    ui.Text(lane.label, ShellText(s, 11, C(r.TextSecondary)), Style{}.Grow().MinW(0));
    ui.Text(i18n::Tf("sidebar.host.counts", lane.workspaces, lane.sessions), ShellText(s, 10, C(r.TextTertiary)),
            Style{}.NoShrink());
  });
  if (st.clicked) {
    ui.RequestRedraw();
    if (s.CollapsedHosts.contains(lane.id)) {
      s.CollapsedHosts.erase(lane.id);
    } else {
      s.CollapsedHosts.insert(lane.id);
    }
  }
}

// Takes the collapsed flag from the plan rather than reading the set again. The ID is lane ID plus
// section, so the same section under two hosts collapses separately.
void SectionHeader(kit::Ui& ui, State& s, const std::string& id, std::string_view section, size_t count, bool collapsed,
                   const theme::Resolved& r) {
  std::string key = "sec-" + id;
  kit::Interaction st = ui.State(key);
  Style b;
  b.key = key;
  b.axis = kit::Axis::kRow;
  b.width_pct = 100;
  b.height = 22;
  b.padding = kit::Edges::VH(0, 4);
  b.radius = 6;
  b.role = "button";
  b.label = SectionLabel(section);
  b.cursor = kit::Cursor::kPointer;
  b.interactive = true;
  b.align = kit::Align::kCenter;
  b.gap = 4;
  if (st.hovered) b.background = C(r.SidebarHover);
  ui.Box(b, [&] {
    ui.Icon(collapsed ? "chevronRight" : "chevronDown", 10, C(r.TextTertiary), Style{}.NoShrink());
    ui.Text(SectionLabel(section), ShellText(s, 11, C(r.TextTertiary)));
    ui.Text(std::to_string(count), ShellText(s, 10, C(r.TextTertiary).WithAlpha(0.75f)));
  });
  if (st.clicked) {
    ui.RequestRedraw();
    if (collapsed) {
      s.CollapsedSections.erase(id);
    } else {
      s.CollapsedSections.insert(id);
    }
  }
}

}  // namespace

// A non-blank, trimmed entry in s->HostStatus wins. Without one, a local lane or a host that is
// not offline is "connected", and anything else is "disconnected". A null s skips the map.
std::string HostLaneStatus(const State* s, std::string_view host_id, bool local, bool offline) {
  if (s != nullptr) {
    if (auto it = s->HostStatus.find(std::string(host_id)); it != s->HostStatus.end()) {
      std::string t(base::TrimSpace(it->second));
      if (!t.empty()) return t;
    }
  }
  return local || !offline ? "connected" : "disconnected";
}

// Merges groups that share a HostID into one lane, in order of first appearance, using a linear
// search per group. Example: groups [A/needs, B/other, A/other] give lanes [A, B], and A's counts
// cover both of its groups.
std::vector<HostLane> HostLanes(const State* s, const std::vector<workspace::HostSectionGroup>& groups) {
  std::vector<HostLane> lanes;
  for (const auto& g : groups) {
    auto it = std::find_if(lanes.begin(), lanes.end(), [&](const HostLane& l) { return l.id == g.HostID; });
    if (it == lanes.end()) {
      HostLane l;
      l.id = g.HostID;
      l.label = g.Local ? i18n::T("sidebar.host.localLinux") : g.HostLabel;
      // The lane starts out as not offline. The loop below recomputes it as offline, but only
      // while it still reads "connected", so a HostStatus entry keeps priority.
      l.status = HostLaneStatus(s, g.HostID, g.Local, false);
      lanes.push_back(std::move(l));
      it = lanes.end() - 1;
    }
    // Workspaces are counted per group and sessions per workspace, so both totals add up across
    // every group of the lane.
    it->workspaces += static_cast<int>(g.Items.size());
    for (const auto& ws : g.Items) {
      it->sessions += static_cast<int>(ws.ActiveSessions.size());
      if (ws.HostOffline && !g.Local && it->status == "connected")
        it->status = HostLaneStatus(s, g.HostID, false, true);
    }
  }
  return lanes;
}

std::string SectionLabel(std::string_view section) {
  if (section == model::kSectionNeedsYou) return i18n::T("sidebar.section.needsYou");
  if (section == model::kSectionInProgress) return i18n::T("sidebar.section.inProgress");
  if (section == model::kSectionReview) return i18n::T("sidebar.section.review");
  return i18n::T("sidebar.section.other");
}

// Checks in this order: the monitor's section if it is a known one, then NeedsAttention, then any
// running, waiting or needs_you session, then progress strictly between 0 and 1, and finally
// "other". Example: no monitor section, no attention, only idle sessions and Progress 0.4 give "in
// progress".
std::string EffectiveSection(const model::Workspace& ws) {
  if (IsSection(ws.MonitorSection)) return ws.MonitorSection;
  if (ws.NeedsAttention) return std::string(model::kSectionNeedsYou);
  for (const auto& s : ws.ActiveSessions) {
    if (s.Status == "running" || s.Status == "waiting" || s.Status == "needs_you") {
      return std::string(model::kSectionInProgress);
    }
  }
  // isfinite keeps NaN and infinite progress out of the open-interval test.
  if (std::isfinite(ws.Progress) && ws.Progress > 0 && ws.Progress < 1) return std::string(model::kSectionInProgress);
  return std::string(model::kSectionOther);
}

// Flattens the groups into the item list the virtual list draws. Host headers appear when forced
// or when there is more than one lane. Section headers appear only if some workspace is outside
// "other".
SidebarPlan PlanWorkspaceGroups(State& s, const std::vector<model::Workspace>& list, base::Time now) {
  SidebarPlan p;
  p.groups = workspace::GroupByHostAndSection(list, "", now);
  p.lanes = HostLanes(&s, p.groups);
  p.host_headers = s.AlwaysShowHostHeaders || p.lanes.size() > 1;
  p.section_headers = std::any_of(list.begin(), list.end(),
                                  [](const auto& ws) { return EffectiveSection(ws) != model::kSectionOther; });
  for (size_t li = 0; li < p.lanes.size(); ++li) {
    const HostLane& lane = p.lanes[li];
    // A host counts as collapsed only while host headers show, so a remembered collapse never
    // hides rows that have no header to reopen them.
    bool host_collapsed = p.host_headers && s.CollapsedHosts.contains(lane.id);
    if (p.host_headers) p.items.push_back({SidebarItem::Kind::kHost, li, 0, 0, {}, host_collapsed});
    if (host_collapsed) continue;
    // Scans every group for each lane, so within a lane the sections keep the order the grouping
    // returned.
    for (size_t gi = 0; gi < p.groups.size(); ++gi) {
      const auto& g = p.groups[gi];
      if (g.HostID != lane.id) continue;
      std::string id = lane.id + "-" + g.Section;
      bool collapsed = s.CollapsedSections.contains(id);
      if (p.section_headers) p.items.push_back({SidebarItem::Kind::kSection, li, gi, 0, id, collapsed});
      // As with hosts, a collapsed section hides its rows only when its header is drawn.
      if (p.section_headers && collapsed) continue;
      for (size_t i = 0; i < g.Items.size(); ++i) p.items.push_back({SidebarItem::Kind::kRow, li, gi, i, {}, false});
    }
  }
  return p;
}

// One entry of the plan: a host header, a section header or a workspace row.
void RenderSidebarItem(kit::Ui& ui, State& s, const SidebarPlan& p, const SidebarItem& it, const Callbacks& cb,
                       const theme::Resolved& r) {
  // The indices point into p.lanes and p.groups of this same plan, so the plan must live through
  // the call. RenderWorkspaceGroups keeps it alive for the whole list.
  switch (it.kind) {
    case SidebarItem::Kind::kHost:
      HostHeader(ui, s, p.lanes[it.lane], r);
      break;
    case SidebarItem::Kind::kSection:
      SectionHeader(ui, s, it.section_id, p.groups[it.group].Section, p.groups[it.group].Items.size(), it.collapsed, r);
      break;
    case SidebarItem::Kind::kRow:
      RenderWorkspaceRow(ui, s, p.groups[it.group].Items[it.item], cb, r);
      break;
  }
}

void RenderWorkspaceGroups(kit::Ui& ui, State& s, const std::vector<model::Workspace>& list, const Callbacks& cb,
                           const theme::Resolved& r, base::Time now) {
  SidebarPlan p = PlanWorkspaceGroups(s, list, now);
  // Each kind gets its own key prefix, so a host, a section and a workspace that share an ID still
  // get distinct list keys.
  auto key_of = [&](size_t i) {
    const SidebarItem& it = p.items[i];
    switch (it.kind) {
      case SidebarItem::Kind::kHost:
        return "host:" + p.lanes[it.lane].id;
      case SidebarItem::Kind::kSection:
        return "section:" + it.section_id;
      case SidebarItem::Kind::kRow:
        break;
    }
    return "ws-" + p.groups[it.group].Items[it.item].ID;
  };
  kit::VirtualListOptions o;
  o.key = "sb-list";
  o.style = Style{}.Grow().MinH(0).FullWidth();
  // Only an estimate for rows not yet measured. Host and section headers are shorter than
  // workspace rows.
  o.estimated_row_height = 44;
  o.gap = 4;
  // A list of hundreds of workspaces costs what the rows in view cost.
  ui.VirtualList(s.SidebarList, o, p.items.size(), key_of, [&](size_t i) {
    const SidebarItem& it = p.items[i];
    ui.Box(Style{}.FullWidth().Pad(0, 4), [&] { RenderSidebarItem(ui, s, p, it, cb, r); });
  });
}

}  // namespace kolu::ui::shell
