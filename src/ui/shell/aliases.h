// Chinese/English keyword aliases for finding commands whose titles are in
// the other language.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ui/shell/state.h"

namespace kolu::ui::shell {

// The query as passed, then the alias terms of its whole trimmed term (a
// leading ">" ignored), each once.
std::vector<std::string> expandBilingualAliases(std::string_view query);

// The score of an alias hit: `strictScore` from the strict matcher, `position`
// counting aliases from 1. At most 59, below direct matches.
int aliasScore(int strictScore, int position);

// One listed command of the palette.
struct PaletteHit {
  std::string cmdID;  // the usage key: ID, or Title when ID is empty; empty for other rows
  std::string title;
  std::string detail;
  std::string shortcut;
  std::function<void()> run;
  int64_t score = 0;
  std::vector<int> positions;  // code points of title to highlight
  std::string kind;  // "Workspace", "Tab" or "File" (translated); empty for commands
  std::string wsID;  // the workspace to select first
};

// The commands matching `query` (the scoring text), directly or through an
// alias, boosted by recent use, best first; equal scores keep list order.
std::vector<PaletteHit> scoreCommandsWithAliases(const State& s, std::span<const CommandItem> items,
                                                 std::string_view query);

}  // namespace kolu::ui::shell
