/*
 * Shared helpers for the shell's chrome: small button and card widgets built on kit::Ui boxes, and
 * lookups over the model and State such as workspace selection, path shortening, provider names,
 * pane lookup in the split tree, severity colours and frame time. The buttons follow one pattern:
 * query ui.State for the key, emit a box, then run the action only if that key was clicked.
 * MenuAction and TextButton differ only in the height, width and text colour they pass to
 * RowButton.
 */
#include "ui/shell/widgets.h"

#include <algorithm>

#include "base/text.h"
#include "i18n/i18n.h"
#include "ui/kit/widgets.h"

namespace kolu::ui::shell {

// Resolved anew on every call; Render calls it once per frame.
theme::Resolved ColorsOf(const State& s) { return theme::Resolve(s.Dark, theme::PaletteByName(s.PaletteName)); }

kit::Interaction IconButton(kit::Ui& ui, std::string_view key, std::string_view icon, std::string_view label,
                            const std::function<void()>& click, float size, float icon_size, kit::Color icon_color,
                            kit::Color hover_background) {
  // Lets callers pass the click action inline. An empty std::function is skipped, and the
  // interaction is returned either way.
  kit::Interaction st = kit::IconButton(ui, key, icon, label, size, icon_size, icon_color, hover_background);
  if (st.clicked && click) click();
  return st;
}

// Fills its parent in both directions and uses the title as the region's accessible label. An
// empty subtitle draws the title alone.
void FallbackCard(kit::Ui& ui, std::string_view title, std::string_view subtitle, const theme::Resolved& r) {
  kit::Style card;
  card.width_pct = 100;
  card.height_pct = 100;
  card.min_width = 0;
  card.padding = kit::Edges::All(12);
  card.gap = 4;
  card.align = kit::Align::kStart;
  card.role = "fallback";
  card.label = std::string(title);
  ui.Box(card, [&] {
    kit::TextStyle t;
    t.size = 14;
    t.fixed_size = true;
    t.color = C(r.TextPrimary);
    ui.Text(title, t);
    if (!subtitle.empty()) {
      kit::TextStyle sub;
      sub.size = 12;
      sub.fixed_size = true;
      sub.color = C(r.TextSecondary);
      sub.max_lines = 0;
      ui.Text(subtitle, sub);
    }
  });
}

namespace {

// A left-justified label in a rounded row, with a background only on hover. The action runs after
// the box is emitted, and only when the key was clicked and the action is non-empty.
void RowButton(kit::Ui& ui, std::string_view key, std::string_view label, const std::function<void()>& action,
               const theme::Resolved& r, float height, bool full_width, kit::Color text_color) {
  kit::Interaction st = ui.State(key);
  kit::Style s;
  s.key = std::string(key);
  s.axis = kit::Axis::kRow;
  if (full_width) s.width_pct = 100;
  s.height = height;
  s.padding = kit::Edges::VH(0, 8);
  s.radius = 6;
  s.align = kit::Align::kCenter;
  s.justify = kit::Justify::kStart;
  s.cursor = kit::Cursor::kPointer;
  s.interactive = true;
  s.role = "button";
  s.label = std::string(label);
  if (st.hovered) s.background = C(r.SidebarHover);
  ui.Box(s, [&] {
    kit::TextStyle t;
    t.size = 12;
    t.color = text_color;
    // MinW(0) lets a long label shrink below its natural width instead of forcing the row wider.
    ui.Text(label, t, kit::Style{}.MinW(0));
  });
  if (st.clicked && action) action();
}

}  // namespace

void MenuAction(kit::Ui& ui, std::string_view key, std::string_view label, const std::function<void()>& action,
                const theme::Resolved& r) {
  RowButton(ui, key, label, action, r, 28, true, C(r.TextPrimary));
}

void TextButton(kit::Ui& ui, std::string_view key, std::string_view text, const std::function<void()>& action,
                const theme::Resolved& r) {
  RowButton(ui, key, text, action, r, 24, false, C(r.TextSecondary));
}

// A null state is ignored. When CoversTerminal holds for the current selection, Selection becomes
// the tabs view; otherwise it is left as is. The host callback runs last, after local state has
// changed.
void SelectWorkspace(State* s, const std::string& id, const Callbacks& cb) {
  if (s == nullptr) return;
  s->ActiveWorkspaceID = id;
  if (model::CoversTerminal(CurrentSelection(*s))) s->Selection = model::kSidebarTabs;
  if (cb.OnSelectWorkspace) cb.OnSelectWorkspace(id);
}

// Host IDs are trimmed and lowercased, so a blank ID, " Local " and "LOCALHOST" all count as
// local.
bool IsLocalWorkspace(const model::Workspace& ws) {
  std::string host = base::ToLowerASCII(base::TrimSpace(ws.HostID));
  return host.empty() || host == "local" || host == "localhost";
}

// Draws nothing for a missing Ui or workspace, or for a local workspace. The status comes from
// HostStatus looked up by the untrimmed HostID, then trimmed; when it is absent or blank it falls
// back to HostOffline. Only error, connected and connecting get coloured dots, and any other
// status gets the tertiary colour. The status is the accessible label, while the visible text is
// the fixed ssh label.
void RenderRemoteSSHBadge(kit::Ui* ui, const State* s, const model::Workspace* ws, const theme::Resolved& r) {
  if (ui == nullptr || ws == nullptr || IsLocalWorkspace(*ws)) return;
  std::string status;
  if (s != nullptr) {
    if (auto it = s->HostStatus.find(ws->HostID); it != s->HostStatus.end()) {
      status = std::string(base::TrimSpace(it->second));
    }
  }
  if (status.empty()) status = ws->HostOffline ? "disconnected" : "connected";
  kit::Color dot = C(r.TextTertiary);
  if (status == "error")
    dot = C(r.Danger);
  else if (status == "connected")
    dot = C(r.Success);
  else if (status == "connecting")
    dot = C(r.Warning);
  kit::Style row;
  row.axis = kit::Axis::kRow;
  row.shrink = 0;
  row.align = kit::Align::kCenter;
  row.gap = 3;
  row.padding = kit::Edges::VH(1, 5);
  row.radius = 8;
  row.background = C(r.Accent).WithAlpha(0.12f);
  row.border_width = 1;
  row.border_color = C(r.Accent).WithAlpha(0.35f);
  row.role = "badge";
  row.label = status;
  ui->Box(row, [&] {
    ui->Spacer(kit::Style{}.Size(5.5f, 5.5f).Radius(2.75f).NoShrink().Bg(dot));
    kit::TextStyle t;
    t.size = 9;
    t.fixed_size = true;
    t.color = C(r.Accent);
    ui->Text(i18n::T("sidebar.badge.ssh"), t);
  });
}

// Turns backslashes into slashes and drops trailing slashes, then counts the non-empty pieces.
// More than two pieces keeps only the last two behind an ellipsis: "C:\src\kolu\app\" becomes
// "C:/src/kolu/app", with pieces C:, src, kolu and app, giving "…/kolu/app". Two or fewer pieces
// return the normalized path, so "/home" stays "/home" and "/" becomes empty.
std::string ShortWorkspacePath(std::string_view path) {
  std::string p(base::TrimSpace(path));
  if (p.empty()) return {};
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  while (!p.empty() && p.back() == '/') p.pop_back();
  std::vector<std::string_view> pieces;
  std::string_view rest(p);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    if (!piece.empty()) pieces.push_back(piece);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (pieces.size() > 2) {
    return "…/" + std::string(pieces[pieces.size() - 2]) + "/" + std::string(pieces.back());
  }
  return p;
}

// Known tool IDs are matched exactly and case-sensitively against the table. Empty, "shell", and
// "brisel" in any case give an empty string, meaning no provider label; any other tool is returned
// unchanged.
std::string ProviderDisplay(std::string_view tool) {
  static const std::pair<std::string_view, std::string_view> kNames[] = {
      {"claude", "Claude"}, {"codex", "Codex"},       {"gemini", "Gemini"},       {"grok", "Grok"},
      {"aider", "Aider"},   {"opencode", "OpenCode"}, {"cursor-agent", "Cursor"}, {"agy", "Antigravity"},
  };
  for (const auto& [id, name] : kNames) {
    if (tool == id) return std::string(name);
  }
  if (tool.empty() || tool == "shell" || base::ToLowerASCII(tool) == "brisel") return {};
  return std::string(tool);
}

// Searches depth-first, the first child before the second. A node holding a Pane is returned
// without looking at its children, and a null node gives null.
const model::Pane* FirstShellPane(const model::SplitNode* node) {
  if (node == nullptr) return nullptr;
  if (node->Pane) return &*node->Pane;
  if (const model::Pane* p = FirstShellPane(node->First.get())) return p;
  return FirstShellPane(node->Second.get());
}

namespace {
// Walks the tree in the same order as FirstShellPane, and is true as soon as any pane carries the
// ID.
bool HasPane(const model::SplitNode* node, std::string_view id) {
  if (node == nullptr) return false;
  if (node->Pane && node->Pane->ID == id) return true;
  return HasPane(node->First.get(), id) || HasPane(node->Second.get(), id);
}
}  // namespace

// Keeps the stored focus only if it is non-blank and still names a pane in the tree. A stale ID
// falls back to the first pane, and a tree without panes gives an empty string.
std::string FocusedPaneID(const model::Workspace* ws) {
  if (ws == nullptr) return {};
  if (!base::TrimSpace(ws->FocusedPaneID).empty() && HasPane(ws->RootSplit.get(), ws->FocusedPaneID)) {
    return ws->FocusedPaneID;
  }
  const model::Pane* first = FirstShellPane(ws->RootSplit.get());
  return first != nullptr ? first->ID : std::string();
}

// An empty or unknown severity gets the tertiary text colour.
kit::Color SeverityColor(std::string_view severity, const theme::Resolved& r) {
  if (severity == "error") return C(r.Danger);
  if (severity == "success") return C(r.Success);
  if (severity == "warning") return C(r.Warning);
  return C(r.TextTertiary);
}

// A default-constructed time point means the frame set no time. The result is cast down to
// model::Time's precision, which truncates toward zero.
model::Time FrameTime(const Frame& f) {
  auto now = f.now != std::chrono::system_clock::time_point{} ? f.now : std::chrono::system_clock::now();
  return std::chrono::time_point_cast<model::Time::duration>(now);
}

// Scans linearly and returns the first workspace whose ID matches, or null when none does.
model::Workspace* ActiveWorkspace(State& s) {
  if (s.ActiveWorkspaceID.empty()) return nullptr;
  for (auto& ws : s.Workspaces) {
    if (ws.ID == s.ActiveWorkspaceID) return &ws;
  }
  return nullptr;
}

}  // namespace kolu::ui::shell
