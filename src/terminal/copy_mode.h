#pragma once
// Keyboard copy mode: a vim-style key table that turns one key press into an
// action. The session applies the actions it knows.

#include <string>
#include <string_view>

namespace kolu::terminal {

struct CopyModeAction {
  std::string Kind;  // empty: the key was consumed without an action
  int Delta = 0;
  std::string Move;  // for "adjust_selection"
  int Count = 0;
  bool operator==(const CopyModeAction&) const = default;
};

struct CopyModeInputState {
  bool Active = false;
  int CountPrefix = 0;
  bool HasCountPrefix = false;
  bool PendingYankLine = false;
  bool PendingG = false;

  // One key; the second result says whether the key was handled.
  std::pair<CopyModeAction, bool> ResolveKey(std::string_view key, bool shift, bool ctrl, bool selecting);
  // Clears the count and the pending keys; Active stays.
  void Reset();
};

std::string KeyTableIndicatorText(std::string_view name);

}  // namespace kolu::terminal
