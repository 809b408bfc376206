// The command palette: a query over the workspaces or the command table.
#include "base/text.h"
#include "i18n/i18n.h"
#include "ui/shell/aliases.h"
#include "ui/shell/areas.h"
#include "ui/shell/fuzzy.h"
#include "ui/shell/widgets.h"

namespace kolu::ui::shell {
namespace {

using kit::Style;

struct Row {
  std::string key;
  std::string title;
  std::string detail;
  std::function<void()> run;
  std::string cmdID;
  std::vector<int> positions;
};

// Commands mode scores the text after a leading ">".
std::string scoringText(std::string_view query) {
  std::string_view t = base::TrimSpace(query);
  if (t.starts_with('>')) return std::string(base::TrimSpace(t.substr(1)));
  return std::string(query);
}

}  // namespace

void RenderCommandPalette(Frame& f, State& s, const Callbacks& cb, const theme::Resolved& r) {
  if (f.ui == nullptr) return;
  kit::Ui& ui = *f.ui;
  bool was_open = s.paletteWasOpen;
  s.paletteWasOpen = s.CommandPaletteOpen;
  if (!s.CommandPaletteOpen) {
    if (was_open && !s.paletteExecuted && cb.OnPaletteDismissed) cb.OnPaletteDismissed();
    return;
  }
  if (!was_open) {
    s.paletteExecuted = false;
    if (cb.OnPaletteOpened) cb.OnPaletteOpened();
  }
  std::vector<Row> rows;
  if (s.CommandPaletteMode == "commands") {
    for (PaletteHit& hit : scoreCommandsWithAliases(s, s.Commands, scoringText(s.CommandPaletteQuery))) {
      rows.push_back({"pal-" + hit.cmdID, std::move(hit.title), std::move(hit.shortcut), std::move(hit.run),
                      hit.cmdID, std::move(hit.positions)});
    }
  } else {
    std::vector<std::pair<int, Row>> scored;
    for (const auto& ws : s.Workspaces) {
      const std::array<std::string_view, 3> candidates{ws.Title, ws.GitBranch, ws.RootPath};
      FuzzyMatch m = bestFuzzy(s.CommandPaletteQuery, candidates);
      if (!m.found) continue;
      std::string id = ws.ID;
      scored.push_back({m.score, Row{"pal-ws-" + id, ws.Title, shortWorkspacePath(ws.RootPath),
                                     [&s, id, &cb] { selectWorkspace(&s, id, cb); }, "", std::move(m.positions)}});
    }
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (auto& [score, row] : scored) rows.push_back(std::move(row));
  }
  if (rows.size() > 12) rows.resize(12);
  s.CommandPaletteIndex = rows.empty() ? 0 : std::clamp(s.CommandPaletteIndex, 0, static_cast<int>(rows.size()) - 1);
  std::function<void()> chosen;
  int chosenIndex = -1;
  kit::ModalOptions mo;
  mo.card = Style{}.W(520).Pad(8).Gap(4).Radius(10).Border(1, C(r.Separator)).Bg(C(r.PanelElevated));
  ui.Modal("palette", &s.CommandPaletteOpen, mo, [&] {
    kit::InputOptions in;
    in.key = "palette-input";
    in.style = Style{}.FullWidth().H(30).Pad(0, 10).Radius(6).Bg(C(r.Canvas));
    in.text.color = C(r.TextPrimary);
    in.placeholder = s.CommandPaletteMode == "commands" ? i18n::T("shell.palette.commands")
                                                        : i18n::T("titlebar.goToWorkspace.placeholder");
    in.focus = &s.PaletteHandle;
    in.on_key = [&](kit::InputKeyEvent& ev) {
      if (ev.key == kit::Key::kDown) s.CommandPaletteIndex++;
      else if (ev.key == kit::Key::kUp) s.CommandPaletteIndex = std::max(0, s.CommandPaletteIndex - 1);
      else return false;
      return true;
    };
    if (s.paletteFocus) {
      s.PaletteHandle.Focus();
      s.paletteFocus = false;
    }
    kit::InputResult res = ui.TextInput(in, &s.CommandPaletteQuery);
    if (res.submitted && !rows.empty()) {
      chosenIndex = s.CommandPaletteIndex;
      chosen = rows[static_cast<size_t>(s.CommandPaletteIndex)].run;
    }
    if (rows.empty()) {
      ui.Box(Style{}.Pad(10, 10), [&] { ui.Text(i18n::T("shell.palette.empty"), shellText(s, 12, C(r.TextTertiary))); });
    }
    for (size_t i = 0; i < rows.size(); ++i) {
      kit::Interaction st = ui.State(rows[i].key);
      bool hi = static_cast<int>(i) == s.CommandPaletteIndex;
      Style row;
      row.key = rows[i].key;
      row.axis = kit::Axis::kRow;
      row.width_pct = 100;
      row.height = 30;
      row.padding = kit::Edges::VH(0, 10);
      row.gap = 8;
      row.radius = 6;
      row.align = kit::Align::kCenter;
      row.cursor = kit::Cursor::kPointer;
      row.interactive = true;
      row.role = "button";
      row.label = rows[i].title;
      if (hi) row.background = C(r.SidebarSelected);
      else if (st.hovered) row.background = C(r.SidebarHover);
      ui.Box(row, [&] {
        ui.RichText(highlightSpans(rows[i].title, rows[i].positions, r), shellText(s, 13, C(r.TextPrimary)),
                    Style{}.Grow().MinW(0));
        if (!rows[i].detail.empty()) ui.Text(rows[i].detail, shellText(s, 11, C(r.TextTertiary)), Style{}.MinW(0));
      });
      if (st.clicked) {
        chosenIndex = static_cast<int>(i);
        chosen = rows[i].run;
      }
    }
  });
  if (chosenIndex >= 0 && !rows[static_cast<size_t>(chosenIndex)].cmdID.empty()) {
    RecordCommandMRU(&s, rows[static_cast<size_t>(chosenIndex)].cmdID);
  }
  if (chosen) {
    s.paletteExecuted = true;
    ClosePalette(s);
    s.paletteWasOpen = false;
    chosen();
  } else if (!s.CommandPaletteOpen) {
    ClosePalette(s);
  }
}

}  // namespace kolu::ui::shell
