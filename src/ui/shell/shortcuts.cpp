/*
 * Turns named actions into keyboard chords and runs them. Each action's chord string comes from
 * the user's Shortcuts map, with a few older alias names, or else from the built-in defaults.
 * ParseShortcut turns that string into modifiers plus a key, and RegisterShortcuts binds every
 * chord that parses to a runner that receives the action name. RunShortcut is the other end: it
 * maps an action name to changes on the active workspace, pane and tab, or to host callbacks.
 * While a terminal has focus, plain Ctrl chords on keys the terminal uses stay unbound, and
 * Ctrl+Shift or Ctrl+Alt alternates take their place.
 */
#include "ui/shell/shortcuts.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/text.h"
#include "ui/shell/inbox.h"
#include "ui/shell/stage.h"
#include "ui/shell/widgets.h"

namespace kolu::ui::shell {
namespace {

using kit::Key;

// Default chord for each action. The order here is also the order of ShortcutActions.
constexpr std::array<std::pair<std::string_view, std::string_view>, 29> kDefaultChords{{
    {"goToWorkspace", "Ctrl+P"},
    {"commandPalette", "Ctrl+Shift+P"},
    {"toggleSidebar", "Ctrl+B"},
    {"toggleAgentChat", "Ctrl+Alt+L"},
    {"openSettings", "Ctrl+,"},
    {"newWorkspace", "Ctrl+N"},
    {"openFolder", "Ctrl+O"},
    {"newTerminal", "Ctrl+T"},
    {"closeSurface", "Ctrl+W"},
    {"splitHorizontal", "Ctrl+D"},
    {"splitVertical", "Ctrl+Shift+D"},
    {"zoomPane", "Ctrl+Shift+Enter"},
    {"toggleZen", "Ctrl+Alt+Z"},
    {"openNotifications", "Ctrl+Shift+I"},
    {"jumpUnread", "Ctrl+Shift+U"},
    {"nextTab", "Ctrl+Tab"},
    {"prevTab", "Ctrl+Shift+Tab"},
    {"nextTabPage", "Ctrl+PageDown"},
    {"prevTabPage", "Ctrl+PageUp"},
    {"moveTabLeft", "Ctrl+Shift+PageUp"},
    {"moveTabRight", "Ctrl+Shift+PageDown"},
    {"cyclePaneNext", "Alt+Right"},
    {"cyclePanePrev", "Alt+Left"},
    {"prevWorkspace", "Ctrl+Alt+Up"},
    {"nextWorkspace", "Ctrl+Alt+Down"},
    {"reopenClosedTab", "Ctrl+Shift+T"},
    {"saveDocument", "Ctrl+S"},
    {"saveAsDocument", "Ctrl+Shift+S"},
    {"saveAll", "Ctrl+Alt+S"},
}};

// Key names accepted at the end of a chord, matched after lowercasing and trimming. Several
// spellings map to one key, and "plus" maps to the equal key. Letters, digits, "]" and F1–F12 are
// handled in ShortcutKey instead.
constexpr std::array<std::pair<std::string_view, Key>, 28> kNamedKeys{{
    {"enter", Key::kEnter},
    {"return", Key::kEnter},
    {"esc", Key::kEscape},
    {"escape", Key::kEscape},
    {"tab", Key::kTab},
    {"space", Key::kSpace},
    {"backspace", Key::kBackspace},
    {"del", Key::kDelete},
    {"delete", Key::kDelete},
    {"up", Key::kUp},
    {"down", Key::kDown},
    {"left", Key::kLeft},
    {"right", Key::kRight},
    {"pgup", Key::kPageUp},
    {"pageup", Key::kPageUp},
    {"page-up", Key::kPageUp},
    {"pgdn", Key::kPageDown},
    {"pgdown", Key::kPageDown},
    {"pagedown", Key::kPageDown},
    {"page-down", Key::kPageDown},
    {"=", Key::kEqual},
    {"equal", Key::kEqual},
    {"plus", Key::kEqual},
    {"-", Key::kMinus},
    {",", Key::kComma},
    {".", Key::kPeriod},
    {"/", Key::kSlash},
    {"[", Key::kLeftBracket},
}};

// Plain Ctrl with these keys belongs to a focused terminal (readline, editors).
constexpr std::array<Key, 8> kTerminalCtrlKeys{Key::kB, Key::kD, Key::kN, Key::kO, Key::kP, Key::kS, Key::kT, Key::kW};

// Splits on every '+', keeping empty pieces, and always returns at least one part. "Ctrl+Shift+P"
// gives three parts, "Ctrl+" gives ["Ctrl", ""], and an empty string gives [""].
std::vector<std::string_view> SplitPlus(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '+') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// The user's trimmed chord for name, or empty when it is unset; a blank entry therefore counts as
// unset.
std::string UserEntry(const State& s, std::string_view name) {
  auto it = s.Shortcuts.find(std::string(name));
  if (it == s.Shortcuts.end()) return {};
  return std::string(base::TrimSpace(it->second));
}

// The non-negative remainder: steps wrap around in both directions.
int WrapIndex(int i, int n) { return ((i % n) + n) % n; }

// The active workspace and its focused pane. ws is null when there is no active workspace.
struct Target {
  model::Workspace* ws = nullptr;
  model::Pane* pane = nullptr;  // the focused pane, when it exists
  std::string pane_id;
};

// pane stays null when the focused id names no pane in the split tree.
Target ActiveTarget(State& s) {
  Target t;
  t.ws = ActiveWorkspace(s);
  if (t.ws == nullptr) return t;
  t.pane_id = FocusedPaneID(t.ws);
  t.pane = FindPane(t.ws->RootSplit.get(), t.pane_id);
  return t;
}

// Steps through the workspaces in list order, wrapping at both ends. If the active id is not
// found, counting starts from index 0. Example: with three workspaces, the third active and step
// +1, the first is selected.
void RunCycleWorkspace(State& s, int step, const Callbacks& cb) {
  if (s.Workspaces.empty() || step == 0) return;
  int i = 0;
  for (size_t k = 0; k < s.Workspaces.size(); ++k) {
    if (s.Workspaces[k].ID == s.ActiveWorkspaceID) i = static_cast<int>(k);
  }
  const int n = static_cast<int>(s.Workspaces.size());
  SelectWorkspace(&s, s.Workspaces[static_cast<size_t>(WrapIndex(i + step, n))].ID, cb);
}

// Selects tab n of the focused pane, counting from 1, where 9 always means the last tab. Example:
// with four tabs, n 9 picks index 3, n 2 picks index 1 and n 5 does nothing.
void RunSelectSurfaceIndex(State& s, int n, const Callbacks& cb) {
  Target t = ActiveTarget(s);
  if (t.ws == nullptr || n <= 0 || t.pane == nullptr || t.pane->Surfaces.empty()) return;
  const int count = static_cast<int>(t.pane->Surfaces.size());
  const int index = n == 9 ? count - 1 : n - 1;
  if (index < 0 || index >= count) return;
  const std::string surface = t.pane->Surfaces[static_cast<size_t>(index)].ID;
  t.pane->ActiveSurfaceID = surface;
  // The ids are copied before FocusPane runs, so the callback below does not read through t.ws or
  // t.pane.
  const std::string ws_id = t.ws->ID, pane_id = t.pane->ID;
  FocusPane(t.ws, pane_id, cb);
  if (cb.OnSelectSurface) cb.OnSelectSurface(ws_id, pane_id, surface);
}

// Moves to the neighbouring tab, wrapping at both ends, and clears that tab's attention mark. When
// no tab matches the active id, counting starts from index 0.
void RunCycleSurface(State& s, int step, const Callbacks& cb) {
  Target t = ActiveTarget(s);
  if (t.ws == nullptr || step == 0 || t.pane == nullptr || t.pane->Surfaces.empty()) return;
  const auto& tabs = t.pane->Surfaces;
  int i = 0;
  for (size_t k = 0; k < tabs.size(); ++k) {
    if (tabs[k].ID == t.pane->ActiveSurfaceID) i = static_cast<int>(k);
  }
  const std::string surface = tabs[static_cast<size_t>(WrapIndex(i + step, static_cast<int>(tabs.size())))].ID;
  t.pane->ActiveSurfaceID = surface;
  s.SurfaceAttention.erase(surface);
  const std::string ws_id = t.ws->ID, pane_id = t.pane->ID;
  FocusPane(t.ws, pane_id, cb);
  if (cb.OnSelectSurface) cb.OnSelectSurface(ws_id, pane_id, surface);
}

// Moves the active tab one place without wrapping. Nothing happens at either end, with fewer than
// two tabs, or when no active tab is found. Example: active at index 0 with step −1 gives target
// −1, which is ignored. The host callback takes precedence over the in-state reorder.
void RunMoveTab(State& s, int step, const Callbacks& cb) {
  Target t = ActiveTarget(s);
  if (t.ws == nullptr || step == 0 || t.pane == nullptr || t.pane->Surfaces.size() < 2) return;
  const auto& tabs = t.pane->Surfaces;
  auto it = std::ranges::find(tabs, t.pane->ActiveSurfaceID, &model::Surface::ID);
  if (it == tabs.end()) return;
  const int target = static_cast<int>(it - tabs.begin()) + step;
  if (target < 0 || target >= static_cast<int>(tabs.size())) return;
  const std::string ws_id = t.ws->ID, pane_id = t.pane->ID, surface = it->ID;
  if (cb.OnReorderSurface)
    cb.OnReorderSurface(ws_id, pane_id, surface, target);
  else
    ReorderSurfaceInState(&s, ws_id, pane_id, surface, target);
}

// Cycles focus through the panes in the order CollectPanes yields them, wrapping at both ends. A
// focused id that matches no pane starts counting from index 0.
void RunCyclePane(State& s, int step, const Callbacks& cb) {
  model::Workspace* ws = ActiveWorkspace(s);
  if (ws == nullptr || step == 0) return;
  std::vector<model::Pane*> panes;
  CollectPanes(ws->RootSplit.get(), &panes);
  if (panes.empty()) return;
  const std::string focused = FocusedPaneID(ws);
  int i = 0;
  for (size_t k = 0; k < panes.size(); ++k) {
    if (panes[k]->ID == focused) i = static_cast<int>(k);
  }
  const std::string target = panes[static_cast<size_t>(WrapIndex(i + step, static_cast<int>(panes.size())))]->ID;
  ws->FocusedPaneID = target;
  FocusPane(ws, target, cb);
}

// Needs a split handler and a non-blank focused pane. axis is passed through as "horizontal" or
// "vertical".
void RunSplit(State& s, const std::string& axis, const Callbacks& cb) {
  model::Workspace* ws = ActiveWorkspace(s);
  if (ws == nullptr || !cb.OnSplitPane) return;
  const std::string pane = FocusedPaneID(ws);
  if (base::TrimSpace(pane).empty()) return;
  cb.OnSplitPane(ws->ID, pane, axis);
}

// Toggles zoom on the focused pane in the state. Zooming the pane that is already zoomed clears
// the zoom; otherwise this pane replaces any other zoomed pane. The host is told in both cases.
void RunZoom(State& s, const Callbacks& cb) {
  model::Workspace* ws = ActiveWorkspace(s);
  if (ws == nullptr) return;
  const std::string pane = FocusedPaneID(ws);
  if (base::TrimSpace(pane).empty()) return;
  ws->ZoomedPaneID = ws->ZoomedPaneID == pane ? std::string() : pane;
  if (cb.OnToggleZoomPane) cb.OnToggleZoomPane(ws->ID, pane);
}

// A general new-terminal handler wins. Otherwise a tab opens in the focused pane, but only when
// that handler exists and a pane is focused.
void RunNewTerminal(State& s, const Callbacks& cb) {
  if (cb.OnNewTerminal) {
    cb.OnNewTerminal();
    return;
  }
  model::Workspace* ws = ActiveWorkspace(s);
  if (ws == nullptr || !cb.OnNewTerminalTab) return;
  const std::string pane = FocusedPaneID(ws);
  if (!base::TrimSpace(pane).empty()) cb.OnNewTerminalTab(ws->ID, pane);
}

// Closes the active tab, or the first tab when none is marked active. A pane with no tabs does
// nothing.
void RunCloseSurface(State& s, const Callbacks& cb) {
  Target t = ActiveTarget(s);
  if (t.ws == nullptr || !cb.OnCloseSurface || t.pane == nullptr) return;
  std::string surface = t.pane->ActiveSurfaceID;
  if (surface.empty() && !t.pane->Surfaces.empty()) surface = t.pane->Surfaces.front().ID;
  if (surface.empty()) return;
  cb.OnCloseSurface(t.ws->ID, t.pane->ID, surface);
}

// "workspace7" → 7; anything but decimal digits after the prefix → 0.
int NumberAfter(std::string_view action, std::string_view prefix) {
  // Expects action to begin with prefix, as the starts_with checks in RunShortcut ensure. The
  // parse must consume all remaining text, so "workspace" and "workspace7x" give 0. A leading
  // minus parses to a negative number, which both callers reject along with 0.
  std::string_view digits = action.substr(prefix.size());
  int n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc{} || p != digits.data() + digits.size()) return 0;
  return n;
}

// Runs an optional host action only when it is set.
void CallIf(const Action& a) {
  if (a) a();
}

}  // namespace

// Dispatches one action name. Exact names are checked first and the numbered "workspace" and
// "surface" families last; an unknown name does nothing. Some actions only set state, such as
// opening the palette or selecting the notifications view, while others go straight to host
// callbacks.
void RunShortcut(State& s, std::string_view action, const Callbacks& cb) {
  Ensure(s);
  if (action == "goToWorkspace")
    OpenPalette(s, "workspace");
  else if (action == "commandPalette")
    OpenPalette(s, "commands");
  else if (action == "toggleSidebar")
    ToggleLeftChrome(&s);
  else if (action == "toggleAgentChat")
    ToggleAgentChat(&s);
  else if (action == "toggleZen")
    ToggleZen(&s);
  else if (action == "openSettings") {
    s.SettingsOpen = true;
    if (cb.OnOpenSettings) cb.OnOpenSettings("app");
  } else if (action == "newWorkspace")
    CallIf(cb.OnCreateWorkspace);
  else if (action == "openFolder")
    CallIf(cb.OnOpenFolder);
  else if (action == "newTerminal")
    RunNewTerminal(s, cb);
  else if (action == "closeSurface") {
    // When the documents view is selected, close acts on the open document instead of a terminal
    // tab.
    if (CurrentSelection(s) == model::kSidebarDocuments)
      CallIf(cb.OnCloseActiveDocument);
    else
      RunCloseSurface(s, cb);
  } else if (action == "splitHorizontal")
    RunSplit(s, "horizontal", cb);
  else if (action == "splitVertical")
    RunSplit(s, "vertical", cb);
  else if (action == "zoomPane")
    RunZoom(s, cb);
  else if (action == "openNotifications")
    s.Selection = model::kSidebarNotifications;
  else if (action == "jumpUnread") {
    // The host may take over jumping to unread items. Otherwise the notifications view is selected
    // and the latest unread notification, if any, is opened.
    if (cb.OnJumpUnread) {
      cb.OnJumpUnread();
    } else {
      s.Selection = model::kSidebarNotifications;
      if (auto n = LatestUnread(s.Notifications)) OpenNotification(s, cb, *n);
    }
  } else if (action == "nextTab" || action == "nextTabPage")
    RunCycleSurface(s, 1, cb);
  else if (action == "prevTab" || action == "prevTabPage")
    RunCycleSurface(s, -1, cb);
  else if (action == "moveTabLeft")
    RunMoveTab(s, -1, cb);
  else if (action == "moveTabRight")
    RunMoveTab(s, 1, cb);
  else if (action == "cyclePaneNext")
    RunCyclePane(s, 1, cb);
  else if (action == "cyclePanePrev")
    RunCyclePane(s, -1, cb);
  else if (action == "nextWorkspace")
    RunCycleWorkspace(s, 1, cb);
  else if (action == "prevWorkspace")
    RunCycleWorkspace(s, -1, cb);
  else if (action == "reopenClosedTab")
    CallIf(cb.OnReopenClosedTab);
  else if (action == "saveDocument")
    CallIf(cb.OnSaveActiveDocument);
  else if (action == "saveAsDocument")
    CallIf(cb.OnSaveAsActiveDocument);
  else if (action == "saveAll")
    CallIf(cb.OnSaveAllDocuments);
  else if (action.starts_with("workspace")) {
    // Numbered the same way as surfaces: 9 is always the last workspace, and other numbers pick by
    // position when in range. Example: with three workspaces, workspace9 selects the third and
    // workspace5 does nothing.
    const int n = NumberAfter(action, "workspace");
    const int count = static_cast<int>(s.Workspaces.size());
    if (n <= 0 || count == 0) return;
    int index = -1;
    if (n == 9)
      index = count - 1;
    else if (n <= count)
      index = n - 1;
    if (index >= 0) SelectWorkspace(&s, s.Workspaces[static_cast<size_t>(index)].ID, cb);
  } else if (action.starts_with("surface")) {
    RunSelectSurfaceIndex(s, NumberAfter(action, "surface"), cb);
  }
}

// Every bindable action name, built once: the 29 table entries in order, then
// workspace1–workspace9 and surface1–surface9, 47 in all.
const std::vector<std::string>& ShortcutActions() {
  static const std::vector<std::string> kActions = [] {
    std::vector<std::string> out;
    for (const auto& [action, chord] : kDefaultChords) out.emplace_back(action);
    for (int n = 1; n <= 9; ++n) out.push_back("workspace" + std::to_string(n));
    for (int n = 1; n <= 9; ++n) out.push_back("surface" + std::to_string(n));
    return out;
  }();
  return kActions;
}

// Builds a fresh map on each call. workspaceN maps to Ctrl+N and surfaceN to Alt+N, for N from 1
// to 9.
std::map<std::string, std::string> DefaultShortcuts() {
  std::map<std::string, std::string> out;
  for (const auto& [action, chord] : kDefaultChords) out.emplace(action, chord);
  for (int n = 1; n <= 9; ++n) {
    out.emplace("workspace" + std::to_string(n), "Ctrl+" + std::to_string(n));
    out.emplace("surface" + std::to_string(n), "Alt+" + std::to_string(n));
  }
  return out;
}

// Looks up the user's chord for the action, then, for three actions, older alias names in a fixed
// order; for example, saveDocument checks saveDocument, saveFile, then save. The first non-blank
// entry wins. Without one, the default applies, and an action with no default gives an empty
// string.
std::string ShortcutSpec(const State& s, std::string_view action) {
  std::vector<std::string_view> names{action};
  if (action == "closeSurface")
    names.push_back("closePane");
  else if (action == "saveDocument")
    names.insert(names.end(), {"saveFile", "save"});
  else if (action == "saveAsDocument")
    names.push_back("saveAs");
  for (std::string_view name : names) {
    std::string entry = UserEntry(s, name);
    if (!entry.empty()) return entry;
  }
  std::map<std::string, std::string> defaults = DefaultShortcuts();
  auto it = defaults.find(std::string(action));
  return it == defaults.end() ? std::string() : it->second;
}

// ORs together the modifiers named, ignoring case and surrounding spaces; repeated modifiers are
// harmless. Any unknown or empty token rejects the whole chord, and no tokens at all means no
// modifiers.
std::optional<unsigned> ParseModifierTokens(std::span<const std::string_view> tokens) {
  unsigned mods = kit::kModNone;
  for (std::string_view raw : tokens) {
    std::string t = base::ToLowerASCII(base::TrimSpace(raw));
    if (t == "shift")
      mods |= kit::kShift;
    else if (t == "ctrl" || t == "control" || t == "cmdorctrl")
      mods |= kit::kCtrl;
    else if (t == "alt" || t == "opt" || t == "option")
      mods |= kit::kAlt;
    else if (t == "cmd" || t == "command" || t == "meta" || t == "super" || t == "win")
      mods |= kit::kMeta;
    else
      return std::nullopt;
  }
  return mods;
}

// Resolves a key name. Letters and digits are computed as offsets from kA and k0, which relies on
// those enum values being consecutive. Function keys accept f1 to f12, so "F5" gives kF1 + 4,
// while "f0" and "f13" are rejected.
std::optional<Key> ShortcutKey(std::string_view name) {
  std::string k = base::ToLowerASCII(base::TrimSpace(name));
  if (k.size() == 1 && k[0] >= 'a' && k[0] <= 'z') return static_cast<Key>(static_cast<int>(Key::kA) + (k[0] - 'a'));
  if (k.size() == 1 && k[0] >= '0' && k[0] <= '9') return static_cast<Key>(static_cast<int>(Key::k0) + (k[0] - '0'));
  if (k == "]") return Key::kRightBracket;
  for (const auto& [n, key] : kNamedKeys) {
    if (k == n) return key;
  }
  if (k.size() >= 2 && k.size() <= 4 && k[0] == 'f') {
    int n = 0;
    const char* end = k.data() + k.size();
    auto [p, ec] = std::from_chars(k.data() + 1, end, n);
    if (ec == std::errc{} && p == end && n >= 1 && n <= 12) return static_cast<Key>(static_cast<int>(Key::kF1) + n - 1);
  }
  return std::nullopt;
}

// Parses "Mod+...+Key": the last '+'-separated part is the key and every earlier part is a
// modifier. "Ctrl+Shift+P" gives Ctrl|Shift with P, while "Ctrl+" fails because its key part is
// empty. A lone "+" or a trailing "++" names the equal key, so "Ctrl++" gives Ctrl with equal.
std::optional<ShortcutChord> ParseShortcut(std::string_view chord) {
  std::string_view text = base::TrimSpace(chord);
  if (text.empty()) return std::nullopt;
  if (text == "+") return ShortcutChord{kit::kModNone, Key::kEqual};
  if (text.ends_with("++")) {
    std::string_view head = text.substr(0, text.size() - 2);
    std::vector<std::string_view> tokens;
    // For "++" alone the head is empty and must mean no modifiers; splitting it would give one
    // empty token, which ParseModifierTokens rejects.
    if (!head.empty()) tokens = SplitPlus(head);
    std::optional<unsigned> mods = ParseModifierTokens(tokens);
    if (!mods) return std::nullopt;
    return ShortcutChord{*mods, Key::kEqual};
  }
  std::vector<std::string_view> parts = SplitPlus(text);
  // parts is never empty, because SplitPlus returns at least one piece.
  std::optional<Key> key = ShortcutKey(parts.back());
  if (!key) return std::nullopt;
  std::optional<unsigned> mods = ParseModifierTokens(std::span(parts).first(parts.size() - 1));
  if (!mods) return std::nullopt;
  return ShortcutChord{*mods, *key};
}

// Binds each action's chord to run, which receives the action name; specs that are empty or fail
// to parse are skipped. registered records every chord bound, so the fallbacks below never bind a
// chord that is already taken.
void RegisterShortcuts(kit::Ui* ui, State* s, const ShortcutRunner& run) {
  if (ui == nullptr || s == nullptr || !run) return;
  std::vector<ShortcutChord> registered;
  auto add = [&](ShortcutChord chord, const std::string& action) {
    registered.push_back(chord);
    ui->Hotkey(chord.mods, chord.key, [run, action] { run(action); });
  };
  for (const std::string& action : ShortcutActions()) {
    std::optional<ShortcutChord> chord = ParseShortcut(ShortcutSpec(*s, action));
    if (!chord) continue;
    // While a terminal has focus, chords that are exactly Ctrl on a reserved key are left to the
    // terminal. Ctrl combined with another modifier is still bound.
    if (s->TerminalFocused && chord->mods == kit::kCtrl &&
        std::ranges::find(kTerminalCtrlKeys, chord->key) != kTerminalCtrlKeys.end()) {
      continue;
    }
    add(*chord, action);
  }
  // Ctrl+Shift alternates for closing, new workspace and the sidebar, whose defaults are reserved
  // plain-Ctrl chords, so these actions stay reachable while a terminal has focus. Each alternate
  // is bound only if no action already uses it.
  const std::array<std::pair<ShortcutChord, std::string>, 3> extras{{
      {{kit::kCtrl | kit::kShift, Key::kW}, "closeSurface"},
      {{kit::kCtrl | kit::kShift, Key::kN}, "newWorkspace"},
      {{kit::kCtrl | kit::kShift, Key::kB}, "toggleSidebar"},
  }};
  for (const auto& [chord, action] : extras) {
    if (std::ranges::find(registered, chord) == registered.end()) add(chord, action);
  }
  // Adds the terminal-safe go-to-workspace chord as a second binding unless it is already taken.
  // When it equals the normal chord, nothing extra is bound.
  if (std::optional<ShortcutChord> go = ParseShortcut(GoToWorkspaceChord(*s))) {
    if (std::ranges::find(registered, *go) == registered.end()) add(*go, "goToWorkspace");
  }
}

// The go-to-workspace chord, moved to Ctrl+Alt when it is plain Ctrl on a terminal-reserved key,
// keeping the key text as written. The default "Ctrl+P" becomes "Ctrl+Alt+P", while "Ctrl+Shift+P"
// or a spec that fails to parse is returned unchanged.
std::string GoToWorkspaceChord(const State& s) {
  std::string spec = ShortcutSpec(s, "goToWorkspace");
  std::optional<ShortcutChord> chord = ParseShortcut(spec);
  if (!chord || chord->mods != kit::kCtrl ||
      std::ranges::find(kTerminalCtrlKeys, chord->key) == kTerminalCtrlKeys.end())
    return spec;
  std::vector<std::string_view> parts = SplitPlus(base::TrimSpace(spec));
  return "Ctrl+Alt+" + std::string(parts.back());
}

}  // namespace kolu::ui::shell
