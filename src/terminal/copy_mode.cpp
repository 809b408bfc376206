/*
 * Turns single key presses into copy-mode actions and keeps vi-style state between calls in
 * CopyModeInputState. That state is a numeric count plus the first key of the sequences "gg" and
 * "yy". ResolveKey returns an action with a flag telling whether the key was consumed; a consumed
 * key can yield the empty action while a count or sequence is still being typed. During a
 * selection, movement keys become adjust_selection actions instead of scrolling.
 * KeyTableIndicatorText separately turns a key table's name into display text.
 */
#include "terminal/copy_mode.h"

#include <algorithm>

#include "base/text.h"

namespace kolu::terminal {
namespace {

// Act fills the kind, count and delta and leaves the move name empty; Adjust builds an
// adjust_selection action that carries one.
CopyModeAction Act(std::string kind, int count, int delta = 0) { return {std::move(kind), delta, "", count}; }
CopyModeAction Adjust(std::string move, int count) { return {"adjust_selection", 0, std::move(move), count}; }
const CopyModeAction kNone{};

}  // namespace

void CopyModeInputState::Reset() {
  CountPrefix = 0;
  HasCountPrefix = false;
  PendingYankLine = false;
  PendingG = false;
}

std::pair<CopyModeAction, bool> CopyModeInputState::ResolveKey(std::string_view raw_key, bool shift, bool ctrl,
                                                               bool selecting) {
  std::string key(base::TrimSpace(raw_key));
  std::string lower = base::ToLowerASCII(key);
  auto take = [&] {
    // take yields the pending count clamped to 1–9999, or 1 when none was typed, and clears all
    // state, so a count applies to one action only.
    int c = HasCountPrefix ? std::clamp(CountPrefix, 1, 9999) : 1;
    Reset();
    return c;
  };
  auto handled = [](CopyModeAction a) { return std::pair{std::move(a), true}; };

  if (key == "Escape" || lower == "esc") {
    Reset();
    return handled(Act("exit", 1));
  }
  // A leading '0' is not a count: with no count pending it falls through to the beginning-of-line
  // motion. Typing "1", "2", "j" scrolls 12 lines, and further digits stay capped at 9999.
  if (!shift && !ctrl && key.size() == 1 && key[0] >= '0' && key[0] <= '9') {
    int digit = key[0] - '0';
    if (digit > 0 || HasCountPrefix) {
      // A digit cancels a half-typed "g" or "y".
      PendingYankLine = false;
      PendingG = false;
      CountPrefix = std::clamp(CountPrefix * 10 + digit, 1, 9999);
      HasCountPrefix = true;
      return handled(kNone);
    }
  }
  // Any key other than a plain second "g" drops the sequence and its count, then is handled as a
  // fresh key, so "5", "g", "j" scrolls one line.
  if (PendingG) {
    PendingG = false;
    if (lower == "g" && !shift && !ctrl) {
      int c = take();
      return handled(selecting ? Adjust("home", c) : Act("scroll_to_top", c));
    }
    Reset();
  } else if (PendingYankLine) {
    PendingYankLine = false;
    if (lower == "y" && !shift && !ctrl) return handled(Act("copy_line_and_exit", take()));
    Reset();
  }

  struct Named {
    std::string_view a, b, move, kind;
    int delta;
  };
  static constexpr Named kNamed[] = {
      {"Up", "ArrowUp", "up", "scroll_lines", -1},
      {"Down", "ArrowDown", "down", "scroll_lines", 1},
      {"Left", "ArrowLeft", "left", "", 0},
      {"Right", "ArrowRight", "right", "", 0},
      {"Home", "Home", "home", "scroll_to_top", 0},
      {"End", "End", "end", "scroll_to_bottom", 0},
      {"PageUp", "PageUp", "page_up", "scroll_page", -1},
      {"PageDown", "PageDown", "page_down", "scroll_page", 1},
  };
  for (const auto& n : kNamed) {
    if (key == n.a || key == n.b) {
      int c = take();
      if (selecting) return handled(Adjust(std::string(n.move), c));
      // Outside a selection, Left and Right do nothing but are still consumed.
      if (n.kind.empty()) return handled(kNone);
      return handled(Act(std::string(n.kind), c, n.delta));
    }
  }

  // Any Ctrl key uses up the count, even an unbound one that is returned as unhandled.
  if (ctrl) {
    int c = take();
    if (lower == "f") return handled(selecting ? Adjust("page_down", c) : Act("scroll_page", c, 1));
    if (lower == "b") return handled(selecting ? Adjust("page_up", c) : Act("scroll_page", c, -1));
    if (lower == "d") return handled(selecting ? Adjust("page_down", c) : Act("scroll_half_page", c, 1));
    if (lower == "u") return handled(selecting ? Adjust("page_up", c) : Act("scroll_half_page", c, -1));
    if (lower == "e") return handled(Act("scroll_lines", c, 1));
    if (lower == "y") return handled(Act("scroll_lines", c, -1));
    return {kNone, false};
  }

  if (lower == "q") {
    Reset();
    return handled(Act("exit", 1));
  }
  if (lower == "v") {
    Reset();
    return handled(Act(selecting ? "clear_selection" : "start_selection", 1));
  }
  // Outside a selection a plain "y" only starts the "yy" sequence, while Shift+Y copies the line
  // at once.
  if (lower == "y") {
    if (shift) {
      int c = take();
      return handled(Act(selecting ? "copy_and_exit" : "copy_line_and_exit", c));
    }
    if (selecting) return handled(Act("copy_and_exit", take()));
    PendingYankLine = true;
    return handled(kNone);
  }
  if (lower == "g") {
    if (shift) {
      int c = take();
      return handled(selecting ? Adjust("end", c) : Act("scroll_to_bottom", c));
    }
    PendingG = true;
    return handled(kNone);
  }
  if (lower == "j" || lower == "k") {
    int c = take();
    bool down = lower == "j";
    return handled(selecting ? Adjust(down ? "down" : "up", c) : Act("scroll_lines", c, down ? 1 : -1));
  }
  if (lower == "h" || lower == "l") {
    int c = take();
    return handled(selecting ? Adjust(lower == "h" ? "left" : "right", c) : kNone);
  }
  // '0' reaches this point only with Shift held or with no count pending.
  if (key.size() == 1) {
    char k = key[0];
    if (k == '0' || k == '^') {
      int c = take();
      return handled(selecting ? Adjust("beginning_of_line", c) : kNone);
    }
    if (k == '$') {
      int c = take();
      return handled(selecting ? Adjust("end_of_line", c) : kNone);
    }
    if (k == '{') return handled(Act("jump_to_prompt", take(), -1));
    if (k == '}') return handled(Act("jump_to_prompt", take(), 1));
    if (k == '/') {
      Reset();
      return handled(Act("start_search", 1));
    }
  }
  if (lower == "n") {
    int c = take();
    return handled(Act(shift ? "search_previous" : "search_next", c));
  }
  // An unknown key clears any count or pending sequence and is left to the caller.
  Reset();
  return {kNone, false};
}

// A blank name or "set" gives "key table", and "vi" or "vim" gives "vim". Other names have '_' and
// '-' turned into spaces, so "my_table-x" shows as "my table x", while "__" trims to nothing and
// falls back to "key table".
std::string KeyTableIndicatorText(std::string_view name) {
  std::string t(base::TrimSpace(name));
  std::string lower = base::ToLowerASCII(t);
  if (t.empty() || lower == "set") return "key table";
  if (lower == "vi" || lower == "vim") return "vim";
  for (auto& c : t) {
    if (c == '_' || c == '-') c = ' ';
  }
  std::string r(base::TrimSpace(t));
  return r.empty() ? "key table" : r;
}

}  // namespace kolu::terminal
