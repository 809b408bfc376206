// The command palette's query handling and result lists, apart from drawing.
#pragma once

#include <string>
#include <vector>

#include "ui/shell/aliases.h"
#include "ui/shell/callbacks.h"
#include "ui/shell/state.h"

namespace kolu::ui::shell {

// A leading ">" switches workspace mode to commands mode; removing a typed one switches back.
void applyPalettePrefix(State& s);
// The text that is matched: the query without a leading ">" in commands mode.
std::string paletteScoreQuery(const State& s);
// The comparison key of a file path: trimmed, backslashes as "/", case kept.
std::string pathKey(std::string_view path);
// The application's commands, or four fallbacks when it has none.
std::vector<CommandItem> commandItems(State& s, const Callbacks& cb);
// Workspaces, their tabs and the quick files matching the query, best first.
std::vector<PaletteHit> scoreWorkspaces(State& s, std::string_view query, const Callbacks& cb);
std::vector<PaletteHit> paletteHits(State& s, const Callbacks& cb);
// Runs the selected hit: usage record, close, workspace selection, then its action.
void executePalette(State& s, const std::vector<PaletteHit>& hits, const Callbacks& cb);

}  // namespace kolu::ui::shell
