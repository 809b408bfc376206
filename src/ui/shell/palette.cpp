// The command palette: a query over the workspaces, their tabs and quick files, or the commands.
#include "ui/shell/palette.h"

#include <algorithm>

#include "base/text.h"
#include "i18n/i18n.h"
#include "ui/shell/areas.h"
#include "ui/shell/fuzzy.h"
#include "ui/shell/widgets.h"

namespace kolu::ui::shell {
namespace {

using kit::Style;

void sortHits(std::vector<PaletteHit>& hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const PaletteHit& a, const PaletteHit& b) { return a.score > b.score; });
}

template <typename F>
void walkSurfaces(model::SplitNode* node, const F& visit) {
  if (node == nullptr) return;
  if (node->Pane) {
    for (model::Surface& surf : node->Pane->Surfaces) visit(*node->Pane, surf);
  }
  walkSurfaces(node->First.get(), visit);
  walkSurfaces(node->Second.get(), visit);
}

std::string baseName(std::string_view path) {
  const size_t cut = path.find_last_of("/\\");
  if (cut == std::string_view::npos || cut + 1 >= path.size()) return std::string(path);
  return std::string(path.substr(cut + 1));
}

void closeAndReset(State& s) {
  s.CommandPaletteOpen = false;
  s.CommandPaletteQuery.clear();
  s.CommandPaletteIndex = 0;
  s.paletteQuerySeen.clear();
  s.paletteFromPrefix = false;
}

void moveSelection(State& s, int step, size_t count) {
  if (count == 0) return;
  const int n = static_cast<int>(count);
  s.CommandPaletteIndex = ((s.CommandPaletteIndex + step) % n + n) % n;
  s.PaletteList.ScrollTo(static_cast<size_t>(s.CommandPaletteIndex));
}

void tag(kit::Ui& ui, const State& s, std::string_view text, const theme::Resolved& r) {
  ui.Box(Style{}.Pad(1, 5).Radius(4).Border(1, C(r.Separator)).NoShrink(),
         [&] { ui.Text(text, shellText(s, 11, C(r.TextTertiary))); });
}

}  // namespace

void applyPalettePrefix(State& s) {
  std::string_view t = base::TrimSpace(s.CommandPaletteQuery);
  const bool prefixed = !t.empty() && t.front() == '>';
  if (prefixed && s.CommandPaletteMode != "commands") {
    s.CommandPaletteMode = "commands";
    s.paletteFromPrefix = true;
  } else if (!prefixed && s.paletteFromPrefix) {
    s.CommandPaletteMode = "workspace";
    s.paletteFromPrefix = false;
  }
}

std::string paletteScoreQuery(const State& s) {
  std::string_view t = base::TrimSpace(s.CommandPaletteQuery);
  if (s.paletteFromPrefix || (s.CommandPaletteMode == "commands" && t.starts_with('>'))) {
    if (t.starts_with('>')) t.remove_prefix(1);
    return std::string(base::TrimSpace(t));
  }
  return s.CommandPaletteQuery;
}

std::string pathKey(std::string_view path) {
  std::string out(base::TrimSpace(path));
  std::ranges::replace(out, '\\', '/');
  return out;
}

std::vector<CommandItem> commandItems(State& s, const Callbacks& cb) {
  if (!s.Commands.empty()) return s.Commands;
  return {
      {"new", i18n::T("titlebar.newWorkspace"), "", "Ctrl+N", cb.OnCreateWorkspace},
      {"open", i18n::T("titlebar.openFolder"), "", "Ctrl+O", cb.OnOpenFolder},
      {"ssh", i18n::T("titlebar.quickSSH"), "", "", cb.OnQuickSSH},
      {"settings", i18n::T("rail.settings"), "", "Ctrl+,",
       [&s, open = cb.OnOpenSettings] {
         s.SettingsOpen = true;
         if (open) open("app");
       }},
  };
}

std::vector<PaletteHit> scoreWorkspaces(State& s, std::string_view query, const Callbacks& cb) {
  std::vector<PaletteHit> hits;
  const PreparedQuery prepared = prepareQuery(query);
  StringSet open_paths;
  const std::string kind_ws = i18n::T("shell.palette.kind.workspace");
  const std::string kind_tab = i18n::T("shell.palette.kind.tab");
  for (model::Workspace& ws : s.Workspaces) {
    {
      const std::array<std::string_view, 3> candidates{ws.Title, ws.GitBranch, ws.RootPath};
      FuzzyMatch m = bestFuzzy(prepared, candidates);
      if (m.found) {
        hits.push_back({"", ws.Title, ws.GitBranch.empty() ? ws.RootPath : ws.GitBranch, "", nullptr, m.score,
                        std::move(m.positions), kind_ws, ws.ID});
      }
    }
    walkSurfaces(ws.RootSplit.get(), [&](model::Pane& pane, model::Surface& surf) {
      std::string shown(base::TrimSpace(surf.Title));
      const std::string path(base::TrimSpace(surf.FilePath));
      if (shown.empty()) shown = path;
      if (!surf.FilePath.empty()) {
        if (std::string k = pathKey(surf.FilePath); !k.empty()) open_paths.insert(k);
      }
      if (shown.empty()) return;
      const std::array<std::string_view, 3> candidates{shown, surf.FilePath, surf.URL};
      FuzzyMatch m = bestFuzzy(prepared, candidates);
      if (!m.found) return;
      std::string detail = ws.Title;
      if (!surf.FilePath.empty() && surf.FilePath != shown) detail += " · " + surf.FilePath;
      auto run = [&s, select = cb.OnSelectSurface, w = ws.ID, p = pane.ID, t = surf.ID] {
        s.Selection = model::kSidebarTabs;
        if (select) select(w, p, t);
      };
      hits.push_back({"", shown, std::move(detail), "", run, m.score, std::move(m.positions), kind_tab, ws.ID});
    });
  }
  const std::string kind_file = i18n::T("shell.palette.kind.file");
  for (const std::string& raw : s.QuickFiles) {
    const std::string path(base::TrimSpace(raw));
    if (path.empty() || open_paths.contains(pathKey(path))) continue;
    const std::string name = baseName(path);
    const std::array<std::string_view, 2> candidates{name, path};
    FuzzyMatch m = bestFuzzy(prepared, candidates);
    if (!m.found) continue;
    auto run = [open = cb.OnOpenFile, path] {
      if (open) open(path);
    };
    hits.push_back({"", name, path, "", run, m.score, std::move(m.positions), kind_file, ""});
  }
  sortHits(hits);
  return hits;
}

std::vector<PaletteHit> paletteHits(State& s, const Callbacks& cb) {
  const std::string query = paletteScoreQuery(s);
  if (s.CommandPaletteMode == "commands") {
    const std::vector<CommandItem> items = commandItems(s, cb);
    return scoreCommandsWithAliases(s, items, query);
  }
  return scoreWorkspaces(s, query, cb);
}

void executePalette(State& s, const std::vector<PaletteHit>& hits, const Callbacks& cb) {
  if (hits.empty()) return;
  int index = s.CommandPaletteIndex;
  if (index < 0 || index >= static_cast<int>(hits.size())) index = 0;
  const PaletteHit hit = hits[static_cast<size_t>(index)];
  if (!hit.cmdID.empty()) RecordCommandMRU(&s, hit.cmdID);
  s.paletteExecuted = true;
  closeAndReset(s);
  if (!hit.wsID.empty()) selectWorkspace(&s, hit.wsID, cb);
  if (hit.run) hit.run();
}

void RenderCommandPalette(Frame& f, State& s, const Callbacks& cb, const theme::Resolved& r) {
  if (f.ui == nullptr) return;
  kit::Ui& ui = *f.ui;
  if (s.CommandPaletteOpen && !s.paletteWasOpen) {
    s.paletteWasOpen = true;
    s.paletteExecuted = false;
    if (cb.OnPaletteOpened) cb.OnPaletteOpened();
  }
  applyPalettePrefix(s);
  if (s.CommandPaletteQuery != s.paletteQuerySeen) {
    s.CommandPaletteIndex = 0;
    s.paletteQuerySeen = s.CommandPaletteQuery;
  }
  std::vector<PaletteHit> hits;
  if (s.CommandPaletteOpen) hits = paletteHits(s, cb);
  if (s.CommandPaletteIndex < 0 || s.CommandPaletteIndex >= static_cast<int>(hits.size())) s.CommandPaletteIndex = 0;

  bool execute = false;
  bool escaped = false;
  kit::ModalOptions mo;
  mo.card = Style{}.W(560).MaxH(440).Pad(8).Gap(4).Radius(10).Border(1, C(r.Separator)).Bg(C(r.PanelElevated));
  mo.dismiss_on_escape = false;  // the search box's own Escape resets the palette
  const bool was_open = s.CommandPaletteOpen;
  ui.Modal("palette", &s.CommandPaletteOpen, mo, [&] {
    kit::InputOptions in;
    in.key = "palette-search";
    in.style = Style{}.FullWidth().H(32).Pad(0, 10).Radius(6).Bg(C(r.Canvas));
    in.text = shellText(s, 13, C(r.TextPrimary));
    in.placeholder = s.CommandPaletteMode == "commands" ? i18n::T("shell.palette.commands")
                                                        : i18n::T("titlebar.goToWorkspace.placeholder");
    in.focus = &s.PaletteHandle;
    in.on_key = [&](kit::InputKeyEvent& ev) {
      using kit::Key;
      if (ev.key == Key::kEnter) execute = true;
      else if (ev.key == Key::kEscape) escaped = true;
      else if (ev.key == Key::kDown || (ev.key == Key::kN && ev.mods == kit::kCtrl)) moveSelection(s, 1, hits.size());
      else if (ev.key == Key::kUp || (ev.key == Key::kP && ev.mods == kit::kCtrl)) moveSelection(s, -1, hits.size());
      else return false;
      return true;
    };
    if (s.paletteFocus) {
      s.PaletteHandle.Focus();
      s.paletteFocus = false;
    }
    ui.TextInput(in, &s.CommandPaletteQuery);
    if (hits.empty()) {
      ui.Box(Style{}.Pad(8), [&] { ui.Text(i18n::T("shell.palette.empty"), shellText(s, 12, C(r.TextTertiary))); });
      return;
    }
    kit::VirtualListOptions lo;
    lo.key = "palette-list";
    // The list is as tall as its rows, up to 360: a viewport of its own needs a height.
    float rows_height = 0;
    for (const PaletteHit& h : hits) {
      rows_height += h.detail.empty() ? 32 : 46;
      if (rows_height > 360) break;
    }
    lo.style = Style{}.FullWidth().H(std::min(rows_height, 360.0f));
    lo.estimated_row_height = 34;
    auto identity = [&](size_t i) {
      if (i >= hits.size()) return std::to_string(i);
      return hits[i].kind + '\0' + hits[i].title + '\0' + hits[i].detail;
    };
    ui.VirtualList(s.PaletteList, lo, hits.size(), identity, [&](size_t i) {
      const PaletteHit& h = hits[i];
      const std::string key = "pal-" + h.kind + "-" + h.title + "-" + std::to_string(i);
      kit::Interaction st = ui.State(key);
      const bool selected = static_cast<int>(i) == s.CommandPaletteIndex;
      Style row;
      row.key = key;
      row.axis = kit::Axis::kRow;
      row.width_pct = 100;
      row.min_height = 32;
      row.padding = kit::Edges::VH(6, 8);
      row.gap = 4;
      row.radius = 6;
      row.align = kit::Align::kCenter;
      row.cursor = kit::Cursor::kPointer;
      row.interactive = true;
      row.role = "button";
      row.label = h.title;
      if (selected) {
        row.background = C(r.SidebarFocused);
        row.border_width = 1;
        row.border_color = C(r.SidebarSelectionBorder);
      } else if (st.hovered) {
        row.background = C(r.SidebarHover);
      }
      ui.Box(row, [&] {
        if (!h.kind.empty()) tag(ui, s, h.kind, r);
        ui.Box(Style{}.Grow().MinW(0).Gap(1), [&] {
          ui.RichText(highlightSpans(h.title, h.positions, r), shellText(s, 13, C(r.TextPrimary)), Style{}.MinW(0));
          if (!h.detail.empty()) ui.Text(h.detail, shellText(s, 11, C(r.TextTertiary)), Style{}.MinW(0));
        });
        if (!h.shortcut.empty()) tag(ui, s, h.shortcut, r);
      });
      if (st.clicked) {
        s.CommandPaletteIndex = static_cast<int>(i);
        execute = true;
      }
    });
  });
  if (was_open && !s.CommandPaletteOpen) closeAndReset(s);  // the modal's own dismissal
  if (escaped) closeAndReset(s);
  if (execute && s.CommandPaletteOpen) {
    // Hits are recomputed from the current State, as a click may follow a change in this frame.
    executePalette(s, paletteHits(s, cb), cb);
  }
  if (!s.CommandPaletteOpen && s.paletteWasOpen) {
    s.paletteWasOpen = false;
    const bool executed = s.paletteExecuted;
    s.paletteExecuted = false;
    if (!executed && cb.OnPaletteDismissed) cb.OnPaletteDismissed();
  }
}

}  // namespace kolu::ui::shell
