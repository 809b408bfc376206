// Chinese/English keyword aliases for finding commands whose titles are in
// the other language.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kolu::ui::shell {

// The query as passed, then the alias terms of its whole trimmed term (a
// leading ">" ignored), each once.
std::vector<std::string> expandBilingualAliases(std::string_view query);

// The score of an alias hit: `strictScore` from the strict matcher, `position`
// counting aliases from 1. At most 59, below direct matches.
int aliasScore(int strictScore, int position);

}  // namespace kolu::ui::shell
