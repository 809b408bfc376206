// The command palette: a query over the workspaces, their tabs and quick files, or the commands.
#include "ui/shell/palette.h"

#include <algorithm>
#include <deque>
#include <memory>

#include <fmt/format.h>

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

std::string_view baseName(std::string_view path) {
  const size_t cut = path.find_last_of("/\\");
  if (cut == std::string_view::npos || cut + 1 >= path.size()) return path;
  return path.substr(cut + 1);
}

// The comparison keys of the paths open in tabs, gathered and then sorted once
// for lookups. Most paths are their own key and are kept as views; only the
// ones pathKey changes are copied.
class OpenPaths {
 public:
  void Insert(std::string_view path) {
    std::string_view key = base::TrimSpace(path);
    if (key.find('\\') != std::string_view::npos) key = rewritten_.emplace_back(pathKey(key));
    if (!key.empty()) keys_.push_back(key);
  }
  void Seal() { std::ranges::sort(keys_); }
  bool Contains(std::string_view path) const {
    std::string_view key = base::TrimSpace(path);
    if (key.find('\\') == std::string_view::npos) return std::ranges::binary_search(keys_, key);
    return std::ranges::binary_search(keys_, std::string_view(pathKey(key)));
  }

 private:
  std::deque<std::string> rewritten_;  // stable addresses for the views in keys_
  std::vector<std::string_view> keys_;
};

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
  OpenPaths open_paths;
  const std::string kind_ws = i18n::T("shell.palette.kind.workspace");
  const std::string kind_tab = i18n::T("shell.palette.kind.tab");
  auto add = [&](PaletteRow row, FuzzyMatch& m) {
    hits.push_back({nullptr, std::make_shared<const PaletteRow>(std::move(row)), m.score, std::move(m.positions)});
  };
  for (model::Workspace& ws : s.Workspaces) {
    {
      const std::array<std::string_view, 3> candidates{ws.Title, ws.GitBranch, ws.RootPath};
      FuzzyMatch m = bestFuzzy(prepared, candidates);
      if (m.found) {
        add({.cmdID = {}, .title = ws.Title, .detail = ws.GitBranch.empty() ? ws.RootPath : ws.GitBranch,
             .shortcut = {}, .run = nullptr, .kind = kind_ws, .wsID = ws.ID},
            m);
      }
    }
    walkSurfaces(ws.RootSplit.get(), [&](model::Pane& pane, model::Surface& surf) {
      std::string_view shown = base::TrimSpace(surf.Title);
      if (shown.empty()) shown = base::TrimSpace(surf.FilePath);
      if (!surf.FilePath.empty()) open_paths.Insert(surf.FilePath);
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
      add({.cmdID = {}, .title = std::string(shown), .detail = std::move(detail), .shortcut = {}, .run = run,
           .kind = kind_tab, .wsID = ws.ID},
          m);
    });
  }
  open_paths.Seal();
  const std::string kind_file = i18n::T("shell.palette.kind.file");
  for (const std::string& raw : s.QuickFiles) {
    const std::string_view path = base::TrimSpace(raw);
    if (path.empty() || open_paths.Contains(path)) continue;
    const std::string_view name = baseName(path);
    const std::array<std::string_view, 2> candidates{name, path};
    FuzzyMatch m = bestFuzzy(prepared, candidates);
    if (!m.found) continue;
    auto run = [open = cb.OnOpenFile, path = std::string(path)] {
      if (open) open(path);
    };
    add({.cmdID = {}, .title = std::string(name), .detail = std::string(path), .shortcut = {}, .run = run,
         .kind = kind_file, .wsID = {}},
        m);
  }
  sortHits(hits);
  return hits;
}

std::vector<PaletteHit> paletteHits(State& s, const Callbacks& cb) {
  const std::string query = paletteScoreQuery(s);
  if (s.CommandPaletteMode != "commands") return scoreWorkspaces(s, query, cb);
  // The application's commands are scored where they are; the fallbacks live
  // only for this call, so their hits keep a row of their own.
  if (!s.Commands.empty()) return scoreCommandsWithAliases(s, s.Commands, query);
  const std::vector<CommandItem> fallbacks = commandItems(s, cb);
  std::vector<PaletteHit> hits = scoreCommandsWithAliases(s, fallbacks, query);
  for (PaletteHit& h : hits) {
    const CommandItem& c = *h.command;
    h.row = std::make_shared<const PaletteRow>(PaletteRow{.cmdID = std::string(h.CmdID()), .title = c.Title,
                                                          .detail = c.Detail, .shortcut = c.Shortcut, .run = c.Run,
                                                          .kind = {}, .wsID = {}});
    h.command = nullptr;
  }
  return hits;
}

void executePalette(State& s, const std::vector<PaletteHit>& hits, const Callbacks& cb) {
  if (hits.empty()) return;
  int index = s.CommandPaletteIndex;
  if (index < 0 || index >= static_cast<int>(hits.size())) index = 0;
  // Copied first: the hit may point into the command list, which running it may change.
  const PaletteHit& hit = hits[static_cast<size_t>(index)];
  const std::string cmd_id(hit.CmdID());
  const std::string ws_id(hit.WsID());
  const std::function<void()> run = hit.Run();
  if (!cmd_id.empty()) RecordCommandMRU(&s, cmd_id);
  s.paletteExecuted = true;
  closeAndReset(s);
  if (!ws_id.empty()) selectWorkspace(&s, ws_id, cb);
  if (run) run();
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
      rows_height += h.Detail().empty() ? 32 : 46;
      if (rows_height > 360) break;
    }
    lo.style = Style{}.FullWidth().H(std::min(rows_height, 360.0f));
    lo.estimated_row_height = 34;
    auto identity = [&](size_t i) {
      if (i >= hits.size()) return std::to_string(i);
      const PaletteHit& h = hits[i];
      std::string id(h.Kind());
      id += '\0';
      id += h.Title();
      id += '\0';
      id += h.Detail();
      return id;
    };
    ui.VirtualList(s.PaletteList, lo, hits.size(), identity, [&](size_t i) {
      const PaletteHit& h = hits[i];
      const std::string key = fmt::format("pal-{}-{}-{}", h.Kind(), h.Title(), i);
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
      row.label = std::string(h.Title());
      if (selected) {
        row.background = C(r.SidebarFocused);
        row.border_width = 1;
        row.border_color = C(r.SidebarSelectionBorder);
      } else if (st.hovered) {
        row.background = C(r.SidebarHover);
      }
      ui.Box(row, [&] {
        if (!h.Kind().empty()) tag(ui, s, h.Kind(), r);
        ui.Box(Style{}.Grow().MinW(0).Gap(1), [&] {
          ui.RichText(highlightSpans(h.Title(), h.positions, r), shellText(s, 13, C(r.TextPrimary)), Style{}.MinW(0));
          if (!h.Detail().empty()) ui.Text(h.Detail(), shellText(s, 11, C(r.TextTertiary)), Style{}.MinW(0));
        });
        if (!h.Shortcut().empty()) tag(ui, s, h.Shortcut(), r);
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
