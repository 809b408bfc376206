// The workbench's keyboard shortcuts: named actions, their default chords, the
// user's overrides, the chord parser, and the per-frame hotkey registration.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ui/kit/types.h"
#include "ui/kit/ui.h"
#include "ui/shell/callbacks.h"
#include "ui/shell/state.h"

namespace kolu::ui::shell {

struct ShortcutChord {
  unsigned mods = kit::kModNone;  // kit::Mods bits; Ctrl is Control, Meta the Super key
  kit::Key key = kit::Key::kNone;
  bool operator==(const ShortcutChord&) const = default;
};

// The 47 action names, always in this order.
const std::vector<std::string>& ShortcutActions();
// A fresh table on every call.
std::map<std::string, std::string> DefaultShortcuts();
// The effective chord text of an action: the user's entry (with its legacy
// names), else the default; blank when unbound.
std::string ShortcutSpec(const State& s, std::string_view action);

std::optional<ShortcutChord> ParseShortcut(std::string_view chord);
std::optional<unsigned> ParseModifierTokens(std::span<const std::string_view> tokens);
std::optional<kit::Key> ShortcutKey(std::string_view name);

// Performs one named action on the State and through the callbacks; other names do nothing.
void RunShortcut(State& s, std::string_view action, const Callbacks& cb);

// Runs one named action when its hotkey is pressed.
using ShortcutRunner = std::function<void(const std::string& action)>;

// Registers this frame's window hotkeys for every bound action. While a
// terminal has focus, plain Ctrl with B, D, N, O, P, S, T or W is left to the
// terminal; Ctrl+Shift+W/N/B then still reach the workbench.
void RegisterShortcuts(kit::Ui* ui, State* s, const ShortcutRunner& run);

// Go to Workspace bound to plain Ctrl with a key a terminal keeps (Ctrl+P) also answers to
// Ctrl+Alt with that key, which reaches the workbench from a terminal. The chord text that works
// everywhere: the title bar shows it.
std::string GoToWorkspaceChord(const State& s);

}  // namespace kolu::ui::shell
