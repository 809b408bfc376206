// The workspace sidebar's frame: header with its buttons, the search field, the host-scope
// pills, the list body or its empty states, and the quota footer.
#include "ui/shell/sidebar.h"

#include <chrono>

#include "base/text.h"
#include "i18n/i18n.h"
#include "ui/shell/areas.h"
#include "ui/shell/keys.h"
#include "ui/shell/quota.h"
#include "ui/shell/widgets.h"
#include "ui/shell/workbench.h"

namespace kolu::ui::shell {
namespace {

using kit::Style;

// Shows one translated message, padded, in secondary text with no line cap. The same translation
// is the text role's label.
void Message(kit::Ui& ui, const State& s, std::string_view key, const theme::Resolved& r) {
  ui.Box(Style{}.FullWidth().Pad(8), [&] {
    kit::TextStyle t = ShellText(s, 12, C(r.TextSecondary));
    t.max_lines = 0;
    ui.Text(i18n::T(key), t, Style{}.Role("text", i18n::T(key)));
  });
}

// An accent-filled button centred in its column, with its text coloured by OnAccent against that
// fill. Hover lowers the fill to 0.9 alpha. The interaction is looked up by key before the box is
// drawn; a click runs action after drawing, and only when it is set.
void EmptyButton(kit::Ui& ui, const State& s, std::string_view key, std::string_view text, const Action& action,
                 const theme::Resolved& r) {
  kit::Interaction st = ui.State(key);
  Style b;
  b.key = std::string(key);
  b.axis = kit::Axis::kRow;
  b.padding = kit::Edges::VH(6, 12);
  b.radius = 6;
  b.background = st.hovered ? C(r.AccentFill).WithAlpha(0.9f) : C(r.AccentFill);
  b.cursor = kit::Cursor::kPointer;
  b.interactive = true;
  b.role = "button";
  b.label = std::string(text);
  b.align_self = kit::Align::kCenter;
  ui.Box(b, [&] { ui.Text(text, ShellText(s, 12, C(theme::OnAccent(r.AccentFill)))); });
  if (st.clicked && action) action();
}

// Shown when there are no workspaces at all and the scope is not remote; it offers opening a
// folder.
void RenderSidebarEmpty(kit::Ui& ui, const State& s, const Callbacks& cb, const theme::Resolved& r) {
  ui.Box(Style{}.FullWidth().Pad(12).Gap(8).AlignItems(kit::Align::kCenter), [&] {
    ui.Icon("folder", 20, C(r.TextTertiary));
    kit::TextStyle t = ShellText(s, 13, C(r.TextSecondary));
    t.max_lines = 0;
    t.align = kit::TextAlign::kCenter;
    ui.Text(i18n::T("sidebar.empty"), t, Style{}.Role("text", i18n::T("sidebar.empty")));
    EmptyButton(ui, s, "sb-empty-open", i18n::T("sidebar.openFolderAction"), cb.OnOpenFolder, r);
  });
}

// The remote scope's empty state; its button goes through OnOpenRemoteSSH.
void RenderRemoteWorkspaceEmpty(kit::Ui& ui, const State& s, const Callbacks& cb, const theme::Resolved& r) {
  ui.Box(Style{}.FullWidth().Pad(12).Gap(8).AlignItems(kit::Align::kCenter), [&] {
    ui.Icon("remote", 26, C(r.TextTertiary));
    ui.Text(i18n::T("sidebar.remote.emptyTitle"), ShellText(s, 13, C(r.TextPrimary)),
            Style{}.Role("text", i18n::T("sidebar.remote.emptyTitle")));
    kit::TextStyle t = ShellText(s, 12, C(r.TextSecondary));
    t.max_lines = 0;
    t.align = kit::TextAlign::kCenter;
    ui.Text(i18n::T("sidebar.remote.emptyMessage"), t);
    EmptyButton(ui, s, "sb-remote-empty-connect", i18n::T("sidebar.remote.connectHost"), cb.OnOpenRemoteSSH, r);
  });
}

// The key "sb-scope-<scope>" ties the pill to its interaction state. grow = 1 lets the three pills
// share the row evenly, and the selected fill wins over hover. A click asks for a redraw and
// stores the scope through SetWorkspaceHostScope, which calls back only on change.
void RenderScopePill(kit::Ui& ui, State& s, std::string_view scope, const std::string& label, bool selected, bool dot,
                     const Callbacks& cb, const theme::Resolved& r) {
  std::string key = "sb-scope-" + std::string(scope);
  kit::Interaction st = ui.State(key);
  Style b;
  b.key = key;
  b.axis = kit::Axis::kRow;
  b.height = 22;
  b.padding = kit::Edges::VH(0, 4);
  b.radius = 6;
  b.gap = 4;
  b.grow = 1;
  b.justify = kit::Justify::kCenter;
  b.align = kit::Align::kCenter;
  b.cursor = kit::Cursor::kPointer;
  b.interactive = true;
  b.role = "button";
  b.label = label;
  if (selected)
    b.background = C(r.SidebarSelected);
  else if (st.hovered)
    b.background = C(r.Sidebar).WithAlpha(0.5f);
  ui.Box(b, [&] {
    ui.Text(label, ShellText(s, 11, C(selected ? r.TextPrimary : r.TextSecondary)));
    if (dot) ui.Spacer(Style{}.Size(5.5f, 5.5f).Radius(2.75f).NoShrink().Bg(C(RemoteScopeDot(&s, r))));
  });
  if (st.clicked) {
    ui.RequestRedraw();
    SetWorkspaceHostScope(&s, scope, cb);
  }
}

void RenderWorkspaceScopeTabs(kit::Ui& ui, State& s, const Callbacks& cb, const theme::Resolved& r) {
  int local = 0, remote = 0;
  // Each workspace counts once, as local or remote. The "all" pill shows the sum, and only the
  // remote pill carries the status dot, and only when remote workspaces exist.
  for (const auto& ws : s.Workspaces) (IsLocalWorkspace(ws) ? local : remote)++;
  std::string current = WorkspaceHostScope(&s);
  ui.Box(Style{}.Row().FullWidth().AlignItems(kit::Align::kCenter).Gap(2), [&] {
    ui.Box(Style{}.Row().Grow().Gap(2).Pad(2).Radius(6).Bg(C(r.SidebarHover)), [&] {
      RenderScopePill(ui, s, "all", ScopeTabLabel("all", local + remote), current == "all", false, cb, r);
      RenderScopePill(ui, s, "local", ScopeTabLabel("local", local), current == "local", false, cb, r);
      RenderScopePill(ui, s, "remote", ScopeTabLabel("remote", remote), current == "remote", remote > 0, cb, r);
    });
  });
}

// remote decides whether the scope pills appear. A non-empty query keeps the search field and the
// accent toggle showing even after the search is closed.
void RenderSidebarHeader(kit::Ui& ui, State& s, const Callbacks& cb, const theme::Resolved& r) {
  int remote = 0;
  for (const auto& ws : s.Workspaces) remote += IsLocalWorkspace(ws) ? 0 : 1;
  bool search_shown = s.SidebarSearchOpen || !s.SidebarSearch.empty();
  Style col = Style{}.FullWidth().NoShrink().Pad(kit::Edges{8, 8, 4, 8}).Gap(4).Clip().Z(2).Bg(C(r.Sidebar));
  ui.Box(col, [&] {
    ui.Box(Style{}.Row().FullWidth().AlignItems(kit::Align::kCenter).Gap(2), [&] {
      ui.Box(Style{}.Row().Grow().MinW(0).AlignItems(kit::Align::kCenter).Gap(6), [&] {
        kit::TextStyle title = ShellText(s, 12, C(r.TextSecondary));
        title.weight = kit::Weight::kBold;
        ui.Text(i18n::T("sidebar.workspaces"), title, Style{}.MinW(0));
        if (!s.Workspaces.empty()) {
          std::string n = std::to_string(s.Workspaces.size());
          ui.Text(n, ShellText(s, 11, C(r.TextTertiary)), Style{}.Key("sb-count").Role("text", n));
        }
      });
      IconButton(
          ui, "sb-search-toggle", "search",
          i18n::T(search_shown ? "shell.palette.search" : "sidebar.searchPlaceholder"),
          [&] {
            ToggleSidebarSearch(s);
            ui.RequestRedraw();
          },
          22, 12, C(search_shown ? r.Accent : r.TextSecondary), C(r.SidebarHover));
      IconButton(ui, "sb-remote-ssh", "remote", i18n::T("sidebar.header.remoteSSH"), cb.OnOpenRemoteSSH, 22, 12,
                 C(r.TextSecondary), C(r.SidebarHover));
      IconButton(ui, "sb-open", "folderOpen", i18n::T("titlebar.openFolder"), cb.OnOpenFolder, 22, 12,
                 C(r.TextSecondary), C(r.SidebarHover));
      IconButton(ui, "sb-new", "plus", i18n::T("titlebar.newWorkspace"), cb.OnCreateWorkspace, 22, 12,
                 C(r.TextSecondary), C(r.SidebarHover));
    });
    if (s.SidebarSearchOpen || !s.SidebarSearch.empty()) {
      // The focus request set by ToggleSidebarSearch is applied once, before the input is drawn,
      // then cleared so the field does not grab focus again every frame.
      if (s.sidebarSearchFocusPending) {
        s.SearchHandle.Focus();
        s.sidebarSearchFocusPending = false;
      }
      kit::InputOptions in;
      in.key = "sb-search";
      in.style = Style{}.FullWidth().H(26).Pad(0, 8).Radius(6).Border(1, C(r.Separator)).Bg(C(r.Canvas));
      in.text = ShellText(s, 12, C(r.TextPrimary));
      in.placeholder = i18n::T("sidebar.searchPlaceholder");
      in.label = in.placeholder;
      in.focus = &s.SearchHandle;
      ui.TextInput(in, &s.SidebarSearch);
    }
    // Pills also show while the scope is "remote" with no remote workspaces left, so the user can
    // switch back to all or local.
    if (remote > 0 || WorkspaceHostScope(&s) == "remote") RenderWorkspaceScopeTabs(ui, s, cb, r);
  });
}

// Order matters: an empty workspace list shows the scope's empty state, and a search with no hits
// shows noMatch before any scope filter runs. Only then is the scope applied. For example, a
// search that matches only a remote workspace under scope "local" shows emptyLocal.
void RenderListBody(kit::Ui& ui, State& s, const Callbacks& cb, const theme::Resolved& r, base::Time now) {
  std::string scope = WorkspaceHostScope(&s);
  if (s.Workspaces.empty()) {
    if (scope == "remote") {
      RenderRemoteWorkspaceEmpty(ui, s, cb, r);
    } else {
      RenderSidebarEmpty(ui, s, cb, r);
    }
    return;
  }
  std::vector<model::Workspace> list = FilterWorkspaces(s.Workspaces, s.SidebarSearch);
  if (list.empty()) {
    Message(ui, s, "shell.sidebar.noMatch", r);
    return;
  }
  list = FilterWorkspacesByHostScope(list, scope);
  if (!list.empty()) {
    RenderWorkspaceGroups(ui, s, list, cb, r, now);
  } else if (scope == "remote") {
    RenderRemoteWorkspaceEmpty(ui, s, cb, r);
  } else if (scope == "local") {
    Message(ui, s, "sidebar.scope.emptyLocal", r);
  } else {
    Message(ui, s, "shell.sidebar.noMatch", r);
  }
}

}  // namespace

// The query goes through NormalizedKey and is matched as a substring of the lowercased title or
// git branch. An empty normalized query returns the whole list; matches are copied in their
// original order.
std::vector<model::Workspace> FilterWorkspaces(const std::vector<model::Workspace>& list, std::string_view search) {
  std::string q = NormalizedKey(search);
  if (q.empty()) return list;
  std::vector<model::Workspace> out;
  for (const auto& ws : list) {
    if (base::ToLowerASCII(ws.Title).find(q) != std::string::npos ||
        base::ToLowerASCII(ws.GitBranch).find(q) != std::string::npos) {
      out.push_back(ws);
    }
  }
  return out;
}

std::vector<model::Workspace> FilterWorkspacesByHostScope(const std::vector<model::Workspace>& list,
                                                          std::string_view scope) {
  // Any scope other than "local" or "remote", "all" included, keeps the whole list.
  if (scope != "local" && scope != "remote") return list;
  std::vector<model::Workspace> out;
  for (const auto& ws : list) {
    if (IsLocalWorkspace(ws) == (scope == "local")) out.push_back(ws);
  }
  return out;
}

// A null state gives "all". The session value wins whenever IsHostScope accepts it; otherwise the
// config's value counts only when it is "local" or "remote".
std::string WorkspaceHostScope(const State* s) {
  if (s == nullptr) return "all";
  std::string a = NormalizedKey(s->WorkspaceHostScope);
  if (IsHostScope(a)) return a;
  std::string b = NormalizedKey(s->SidebarCfg.HostScope);
  if (b == "local" || b == "remote") return b;
  return "all";
}

void SetWorkspaceHostScope(State* s, std::string_view scope, const Callbacks& cb) {
  if (s == nullptr) return;
  // A scope IsHostScope rejects is stored as "all".
  std::string sc = IsHostScope(scope) ? std::string(scope) : "all";
  // Both fields are written together, and the callback fires only when at least one of them
  // changes.
  if (s->WorkspaceHostScope == sc && s->SidebarCfg.HostScope == sc) return;
  s->WorkspaceHostScope = sc;
  s->SidebarCfg.HostScope = sc;
  if (cb.OnWorkspaceHostScopeChanged) cb.OnWorkspaceHostScopeChanged(sc);
}

// For example, scope "local" with count 3 gives the translation of "sidebar.scope.local" followed
// by " (3)".
std::string ScopeTabLabel(std::string_view scope, int count) {
  return i18n::T("sidebar.scope." + std::string(scope)) + " (" + std::to_string(count) + ")";
}

theme::Color RemoteScopeDot(const State* s, const theme::Resolved& r) {
  std::string status = "disconnected";
  if (s != nullptr) {
    // Only the first remote workspace sets the colour. Its trimmed HostStatus entry is used; a
    // missing or blank entry falls back to HostOffline. With no remote workspace the status stays
    // "disconnected", which gets TextTertiary like any unknown status.
    for (const auto& ws : s->Workspaces) {
      if (IsLocalWorkspace(ws)) continue;
      status.clear();
      if (auto it = s->HostStatus.find(ws.HostID); it != s->HostStatus.end()) {
        status = std::string(base::TrimSpace(it->second));
      }
      if (status.empty()) status = ws.HostOffline ? "disconnected" : "connected";
      break;
    }
  }
  if (status == "connected") return r.Success;
  if (status == "connecting") return r.Warning;
  if (status == "error") return r.Danger;
  return r.TextTertiary;
}

void ToggleSidebarSearch(State& s) {
  // Closes only when open with an empty query. Otherwise it opens and asks for focus, so pressing
  // it with a query present refocuses the field.
  if (s.SidebarSearchOpen && s.SidebarSearch.empty()) {
    s.SidebarSearchOpen = false;
    return;
  }
  s.SidebarSearchOpen = true;
  s.sidebarSearchFocusPending = true;
}

// Draws nothing without quotas, or when the 240-wide layout places none. Only the first placed
// quota appears.
void RenderSidebarQuotaFooter(kit::Ui& ui, State& s, const Callbacks& cb, const theme::Resolved& r) {
  if (s.Status.Quotas.empty()) return;
  QuotaLayout lay = QuotaClusterLayout(s.Status.Quotas, 240);
  if (lay.placed.empty()) return;
  const model::ProviderQuota& q = lay.placed.front();
  ui.Box(Style{}.FullWidth().NoShrink(), [&] {
    HairlineH(ui, kit::kAuto, C(r.Separator));
    kit::Interaction st = ui.State("sb-quota-footer");
    Style b;
    b.key = "sb-quota-footer";
    b.axis = kit::Axis::kRow;
    b.width_pct = 100;
    b.height = 28;
    b.padding = kit::Edges::VH(0, 8);
    b.gap = 6;
    b.align = kit::Align::kCenter;
    b.cursor = kit::Cursor::kPointer;
    b.interactive = true;
    b.role = "button";
    b.label = InlineQuotaLabel(q);
    if (st.hovered) b.background = C(r.SidebarHover);
    ui.Box(b, [&] {
      ui.Spacer(Style{}.Size(6, 6).Radius(3).NoShrink().Bg(C(QuotaTint(r, q))));
      ui.Text(q.Provider, ShellText(s, 12, C(r.TextPrimary)), Style{}.Grow().MinW(0));
      // An empty RemainingText falls back to the inline label.
      ui.Text(q.RemainingText.empty() ? InlineQuotaLabel(q) : q.RemainingText, ShellText(s, 11, C(r.TextSecondary)),
              Style{}.NoShrink());
    });
    if (st.clicked) {
      ui.RequestRedraw();
      // Without OnOpenAccounts, a click toggles the quota popover instead.
      if (cb.OnOpenAccounts) {
        cb.OnOpenAccounts();
      } else {
        s.QuotaPopoverOpen = !s.QuotaPopoverOpen;
      }
    }
  });
}

void RenderWorkspaceSidebar(Frame& f, State& s, const Callbacks& cb, const theme::Resolved& r) {
  // With no Ui nothing is drawn. Ensure runs before any state is read, and the frame time is taken
  // once for the workspace groups.
  if (f.ui == nullptr) return;
  kit::Ui& ui = *f.ui;
  Ensure(s);
  base::Time now = FrameTime(f);
  Style row;
  row.key = std::string(kKeySidebar);
  row.role = "region";
  row.label = std::string(kKeySidebar);
  row.axis = kit::Axis::kRow;
  row.width_pct = 100;
  row.height_pct = 100;
  row.background = C(r.Sidebar);
  ui.Box(row, [&] {
    // Header and footer keep their size, while MinH(0) on the growing body lets it shrink below
    // its content, so the list scrolls instead of pushing the footer out.
    ui.Box(Style{}.Column().Grow().MinW(0).FullHeight(), [&] {
      RenderSidebarHeader(ui, s, cb, r);
      // The workspace rows scroll in a list of their own; the messages of an empty list sit here.
      ui.Box(Style{}.Grow().MinH(0).FullWidth().Pad(kit::Edges{4, 0, 4, 0}).Gap(4),
             [&] { RenderListBody(ui, s, cb, r, now); });
      RenderSidebarQuotaFooter(ui, s, cb, r);
    });
    // The split's divider draws the separator line at the right edge.
  });
}

}  // namespace kolu::ui::shell
