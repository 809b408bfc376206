#pragma once
// The compiled-in grammars and their highlight queries (internal to the syntax package).

#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "editor/syntax/syntax.h"

namespace kolu::editor::syntax {

struct Grammar {
  std::string_view name;
  const TSLanguage* language = nullptr;
  // Compiled once, on first use; shared by every thread (queries are read-only).
  const TSQuery* query = nullptr;
  std::vector<Token> capture_tokens;  // by capture index
  // Text predicates per pattern (tree-sitter leaves them to the caller).
  struct Predicate;
  std::vector<std::vector<const Predicate*>> predicates;
};

// The grammar of a name (as GrammarFor answers), its query compiled; null for none.
const Grammar* LoadGrammar(std::string_view name);
// Whether the pattern's predicates hold for this match over the text.
bool PredicatesHold(const Grammar& g, const TSQueryMatch& match, std::string_view text);
// The colour a capture name gives ("keyword.control" -> keyword); kNone for names not coloured.
Token TokenForCapture(std::string_view capture);

}  // namespace kolu::editor::syntax
