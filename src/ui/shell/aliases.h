// Chinese/English keyword aliases for finding commands whose titles are in
// the other language.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ui/shell/fuzzy.h"
#include "ui/shell/state.h"

namespace kolu::ui::shell {

// The query as passed, then the alias terms of its whole trimmed term (a
// leading ">" ignored), each once.
std::vector<std::string> ExpandBilingualAliases(std::string_view query);

// The score of an alias hit: `strictScore` from the strict matcher, `position`
// counting aliases from 1. At most 59, below direct matches.
int AliasScore(int strict_score, int position);

// A query prepared once for scoring many commands: its tokens, and the alias terms of the
// whole query, which are matched strictly.
struct CommandQuery {
  PreparedQuery direct;
  std::vector<PreparedStrict> aliases;  // in the order ExpandBilingualAliases gives them
  bool blank = false;                   // nothing but white space
};
CommandQuery PrepareCommandQuery(std::string_view query);

// A command's match on its texts (title first), before recent use: a direct match, else the
// first alias that matches, scored by AliasScore. Positions only with `positions`.
FuzzyMatch MatchCommand(const CommandQuery& query, std::span<const std::string_view> candidates);
FuzzyMatch MatchCommand(const CommandQuery& query, const FuzzyTexts& texts, uint32_t first, uint32_t count,
                        bool positions);

// What recent use adds to the score of a command last used at `used` (0: never), `newest`
// being the latest use of any command.
int64_t RecentUseBoost(int64_t used, int64_t newest, bool blank);

// A palette row built for one query: a workspace, tab or quick file, or a
// fallback command that lives no longer than the query.
struct PaletteRow {
  std::string cmdID;  // the usage key of a command; empty for other rows
  std::string title;
  std::string detail;
  std::string shortcut;
  std::function<void()> run;
  std::string kind;  // "Workspace", "Tab" or "File" (translated); empty for commands
  std::string wsID;  // the workspace to select first
};

// One listed row of the palette: either a command of the list it was scored
// from, pointed at rather than copied (the list outlives the hits), or a row
// built for the query. Cheap to move, so sorting 10,000 of them is too.
struct PaletteHit {
  const CommandItem* command = nullptr;
  std::shared_ptr<const PaletteRow> row;
  int64_t score = 0;
  std::vector<int> positions;  // code points of title to highlight

  // The usage key: ID, or Title when ID is empty; empty for rows that are not commands.
  std::string_view CmdID() const;
  std::string_view Title() const;
  std::string_view Detail() const;
  std::string_view Shortcut() const;
  std::string_view Kind() const;
  std::string_view WsID() const;
  const std::function<void()>& Run() const;
};

// The commands matching `query` (the scoring text), directly or through an
// alias, boosted by recent use, best first; equal scores keep list order. The
// hits point into `items`.
std::vector<PaletteHit> ScoreCommandsWithAliases(const State& s, std::span<const CommandItem> items,
                                                 std::string_view query);

}  // namespace kolu::ui::shell
