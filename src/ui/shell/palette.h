// The command palette's query handling and result lists, apart from drawing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ui/shell/aliases.h"
#include "ui/shell/callbacks.h"
#include "ui/shell/fuzzy.h"
#include "ui/shell/state.h"

namespace kolu::ui::shell {

// A leading ">" switches workspace mode to commands mode; removing a typed one switches back.
void ApplyPalettePrefix(State& s);
// The text that is matched: the query without a leading ">" in commands mode.
std::string PaletteScoreQuery(const State& s);
// The comparison key of a file path: trimmed, backslashes as "/", case kept.
std::string PathKey(std::string_view path);
// The application's commands, or four fallbacks when it has none.
std::vector<CommandItem> CommandItems(State& s, const Callbacks& cb);

struct PaletteEntries;

// The matches of one query over the palette's entries, best first (equal scores in list
// order). A match names its entry; the row a user sees is built only when asked for, from
// the State the entries were taken from.
class PaletteResults {
 public:
  struct Match {
    uint32_t entry = 0;  // its place in the entries' list order
    int64_t score = 0;
  };

  // `query`: what the matches were scored on, by which each row shown finds its highlights.
  PaletteResults(std::shared_ptr<const PaletteEntries> entries, CommandQuery query, std::vector<Match> matches);

  size_t size() const { return matches_.size(); }
  bool empty() const { return matches_.empty(); }
  const Match& operator[](size_t index) const { return matches_[index]; }
  // The row at `index`; an empty hit when the State no longer holds its entry.
  PaletteHit Hit(State& s, const Callbacks& cb, size_t index) const;
  // A short name of the entry at `index`, the same while the entries are.
  std::string Key(size_t index) const;
  const CommandQuery& Query() const { return query_; }

 private:
  std::shared_ptr<const PaletteEntries> entries_;
  CommandQuery query_;
  std::vector<Match> matches_;
};

// The open palette's matches: workspaces, their tabs and the quick files, or the commands.
// They are scored again only when the mode, the scoring query, the recent use or the entries
// changed; a query typed on from the last one scores only what matched that one.
std::shared_ptr<const PaletteResults> GetPaletteResults(State& s, const Callbacks& cb);
// Every matching row, built.
std::vector<PaletteHit> PaletteHits(State& s, const Callbacks& cb);
// Runs the selected match: usage record, close, workspace selection, then its action.
void ExecutePalette(State& s, const PaletteResults& results, const Callbacks& cb);

}  // namespace kolu::ui::shell
