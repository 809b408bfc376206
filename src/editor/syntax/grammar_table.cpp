/*
 * Maps language names and file paths to compiled-in tree-sitter grammars, builds each grammar's
 * highlight query once, and answers per-match text predicates. GrammarFor turns a name, extension
 * or path into a table name. LoadGrammar looks that name up in Entries, compiles its query parts
 * (pattern by pattern if the whole text fails), maps each capture name to a Token through
 * TokenForCapture and stores the text predicates read by ReadPredicates. Each grammar is built at
 * most once, under a once_flag, in a slot that lives for the whole process. PredicatesHold is then
 * called for each query match to filter it by those stored predicates.
 */
#include "editor/syntax/grammar_table.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/text.h"
#include "ui/textbuffer/languages.h"

extern "C" {
const TSLanguage* tree_sitter_c();
const TSLanguage* tree_sitter_cpp();
const TSLanguage* tree_sitter_python();
const TSLanguage* tree_sitter_javascript();
const TSLanguage* tree_sitter_typescript();
const TSLanguage* tree_sitter_tsx();
const TSLanguage* tree_sitter_go();
const TSLanguage* tree_sitter_rust();
const TSLanguage* tree_sitter_json();
const TSLanguage* tree_sitter_bash();
const TSLanguage* tree_sitter_html();
const TSLanguage* tree_sitter_css();
const TSLanguage* tree_sitter_markdown();
const TSLanguage* tree_sitter_yaml();
const TSLanguage* tree_sitter_toml();
}

namespace kolu::editor::syntax {
namespace queries {
extern const std::string_view k_c, k_cpp_only, k_python, k_javascript, k_javascript_jsx, k_javascript_params,
    k_typescript_only, k_go, k_rust, k_json, k_bash, k_html, k_css, k_markdown, k_yaml, k_toml;
}  // namespace queries

// One text predicate of a pattern. kind selects which of literal or other_capture, regex or any_of
// is read, and negate inverts the outcome.
struct Grammar::Predicate {
  enum class Kind { kEq, kMatch, kAnyOf } kind = Kind::kEq;
  bool negate = false;
  // Capture id whose node text is tested.
  uint32_t capture = 0;
  bool other_is_capture = false;  // #eq? @a @b
  uint32_t other_capture = 0;
  std::string literal;
  std::vector<std::string> any_of;
  std::unique_ptr<RE2> regex;
};

namespace {

// One row of the grammar table: name, language constructor and the query texts joined to form its
// query.
struct Entry {
  std::string_view name;
  const TSLanguage* (*language)();
  // In priority order: a node matched by an earlier pattern keeps its colour.
  std::vector<const std::string_view*> queries;
};

const std::vector<Entry>& Entries() {
  using namespace queries;
  // The index of an entry here is also its slot index in LoadGrammar, whose array holds 16, so the
  // table must stay at most that long.
  static const std::vector<Entry> entries = {
      {"c", tree_sitter_c, {&k_c}},
      {"cpp", tree_sitter_cpp, {&k_c, &k_cpp_only}},
      {"python", tree_sitter_python, {&k_python}},
      {"javascript", tree_sitter_javascript, {&k_javascript, &k_javascript_jsx, &k_javascript_params}},
      {"typescript", tree_sitter_typescript, {&k_typescript_only, &k_javascript}},
      {"tsx", tree_sitter_tsx, {&k_typescript_only, &k_javascript_jsx, &k_javascript}},
      {"go", tree_sitter_go, {&k_go}},
      {"rust", tree_sitter_rust, {&k_rust}},
      {"json", tree_sitter_json, {&k_json}},
      {"bash", tree_sitter_bash, {&k_bash}},
      {"html", tree_sitter_html, {&k_html}},
      {"css", tree_sitter_css, {&k_css}},
      {"markdown", tree_sitter_markdown, {&k_markdown}},
      {"yaml", tree_sitter_yaml, {&k_yaml}},
      {"toml", tree_sitter_toml, {&k_toml}},
  };
  return entries;
}

// The query's top-level patterns, so that one pattern this library version cannot compile
// (written for a newer tree-sitter) costs only itself.
std::vector<std::string_view> TopLevelPatterns(std::string_view q) {
  std::vector<std::string_view> out;
  // start is the offset of the pattern being collected, or npos while none is open.
  size_t i = 0, start = std::string_view::npos;
  int depth = 0;
  bool closed = false;  // a whole expression ended at depth 0
  // Emits the open pattern up to end, which may include trailing whitespace, and resets for the
  // next one.
  auto finish = [&](size_t end) {
    if (start != std::string_view::npos) out.push_back(q.substr(start, end - start));
    start = std::string_view::npos;
    closed = false;
  };
  while (i < q.size()) {
    const char c = q[i];
    // A ';' comment runs to the end of the line and is skipped whole, so brackets inside it never
    // change depth.
    if (c == ';') {
      while (i < q.size() && q[i] != '\n') ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if (depth == 0) {
      // Captures and quantifiers after a closed expression belong to it. Any other token starts a
      // new pattern: "(call) @fn (id)" splits into "(call) @fn " and "(id)".
      const bool continues = c == '@' || c == '*' || c == '+' || c == '?';
      if (closed && !continues) finish(i);
      if (start == std::string_view::npos) start = i;
    }
    if (c == '"') {
      ++i;
      while (i < q.size() && q[i] != '"') i += q[i] == '\\' ? 2 : 1;
      ++i;
      // A quoted anonymous node at depth 0 is a whole expression by itself.
      if (depth == 0) closed = true;
      continue;
    }
    if (c == '(' || c == '[') {
      ++depth;
    } else if (c == ')' || c == ']') {
      --depth;
      if (depth == 0) closed = true;
    } else if (depth == 0 && c == '@') {
      while (i + 1 < q.size() && q[i + 1] != ' ' && q[i + 1] != '\n' && q[i + 1] != '\t' && q[i + 1] != ')') ++i;
    } else if (depth == 0) {
      closed = true;  // a bare word (an anonymous node name or "_")
    }
    ++i;
  }
  // Flushes the last pattern, which has no following token to close it.
  finish(q.size());
  return out;
}

// Returns null when the text does not compile; the error offset and kind are discarded.
TSQuery* CompileQuery(const TSLanguage* lang, const std::string& text) {
  uint32_t error_offset = 0;
  TSQueryError error = TSQueryErrorNone;
  return ts_query_new(lang, text.data(), static_cast<uint32_t>(text.size()), &error_offset, &error);
}

// Parts are joined in priority order, one newline after each, so pattern indices follow
// Entry::queries.
TSQuery* CompileTolerant(const TSLanguage* lang, const std::vector<const std::string_view*>& parts) {
  std::string all;
  for (const std::string_view* p : parts) {
    all.append(*p);
    all.push_back('\n');
  }
  if (TSQuery* q = CompileQuery(lang, all)) return q;
  // Each top-level pattern that compiles alone is kept in its original order, and the kept text is
  // compiled once more as a single query.
  std::string kept;
  for (std::string_view pattern : TopLevelPatterns(all)) {
    std::string one(pattern);
    if (TSQuery* q = CompileQuery(lang, one)) {
      ts_query_delete(q);
      kept.append(one);
      kept.push_back('\n');
    }
  }
  return CompileQuery(lang, kept);
}

// Fills g.predicates with one list per pattern index, the index PredicatesHold receives in
// TSQueryMatch::pattern_index.
void ReadPredicates(Grammar& g) {
  const uint32_t patterns = ts_query_pattern_count(g.query);
  g.predicates.resize(patterns);
  for (uint32_t p = 0; p < patterns; ++p) {
    uint32_t steps = 0;
    const TSQueryPredicateStep* s = ts_query_predicates_for_pattern(g.query, p, &steps);
    uint32_t i = 0;
    while (i < steps) {
      uint32_t j = i;
      while (j < steps && s[j].type != TSQueryPredicateStepTypeDone) ++j;
      // Only predicates whose first step is the name and whose second is the tested capture are
      // read; other shapes are skipped.
      if (j - i >= 2 && s[i].type == TSQueryPredicateStepTypeString &&
          s[i + 1].type == TSQueryPredicateStepTypeCapture) {
        uint32_t len = 0;
        std::string name = ts_query_string_value_for_id(g.query, s[i].value_id, &len);
        auto pred = std::make_unique<Grammar::Predicate>();
        pred->capture = s[i + 1].value_id;
        // "not-eq?" becomes "eq?" with negate set.
        pred->negate = name.starts_with("not-");
        if (pred->negate) name = name.substr(4);
        bool known = true;
        // eq? takes exactly three steps: name, capture, then a second capture or a literal string.
        if (name == "eq?" && j - i == 3) {
          pred->kind = Grammar::Predicate::Kind::kEq;
          if (s[i + 2].type == TSQueryPredicateStepTypeCapture) {
            pred->other_is_capture = true;
            pred->other_capture = s[i + 2].value_id;
          } else {
            pred->literal = ts_query_string_value_for_id(g.query, s[i + 2].value_id, &len);
          }
        } else if ((name == "match?" || name == "lua-match?") && j - i == 3 &&
                   s[i + 2].type == TSQueryPredicateStepTypeString) {
          pred->kind = Grammar::Predicate::Kind::kMatch;
          std::string re = ts_query_string_value_for_id(g.query, s[i + 2].value_id, &len);
          if (name == "lua-match?") {
            // Lua class escapes become RE2 escapes, for example "%d+" to "\d+".
            std::replace(re.begin(), re.end(), '%', '\\');
          }
          // Quiet keeps RE2 from logging a bad pattern; such a predicate is dropped as unknown.
          pred->regex = std::make_unique<RE2>(re, RE2::Quiet);
          if (!pred->regex->ok()) known = false;
        } else if (name == "any-of?") {
          pred->kind = Grammar::Predicate::Kind::kAnyOf;
          for (uint32_t k = i + 2; k < j; ++k) {
            if (s[k].type == TSQueryPredicateStepTypeString) {
              pred->any_of.emplace_back(ts_query_string_value_for_id(g.query, s[k].value_id, &len));
            }
          }
        } else {
          known = false;  // #set!, #has-ancestor? and the like: no effect on colour here
        }
        // The grammar keeps the raw pointer once the unique_ptr releases it; unknown predicates
        // are freed here.
        if (known) g.predicates[p].push_back(pred.release());
      }
      // Continues past the Done step to the next predicate of the same pattern.
      i = j + 1;
    }
  }
}

// Text of the first capture with this id in the match, or empty when the capture is absent or its
// byte range falls outside text.
std::string_view CaptureText(const TSQueryMatch& m, uint32_t capture, std::string_view text) {
  for (uint16_t i = 0; i < m.capture_count; ++i) {
    if (m.captures[i].index != capture) continue;
    const uint32_t a = ts_node_start_byte(m.captures[i].node), b = ts_node_end_byte(m.captures[i].node);
    if (a > b || b > text.size()) return {};
    return text.substr(a, b - a);
  }
  return {};
}

}  // namespace

Token TokenForCapture(std::string_view c) {
  // Matches the head exactly or as a dotted prefix, so "keyword.control" matches "keyword" but
  // "keywords" does not.
  auto is = [&](std::string_view head) { return c == head || c.starts_with(std::string(head) + "."); };
  if (is("comment")) return Token::kComment;
  // Order matters: specific names such as "string.escape" and "constant.builtin" are tested before
  // the general "string" and "constant".
  if (is("string.escape") || is("escape") || is("string.special.regex") || is("string.regexp")) return Token::kEscape;
  if (is("string") || is("character") || is("text.literal") || is("markup.raw")) return Token::kString;
  if (is("keyword") || is("conditional") || is("repeat") || is("include") || is("exception") || is("storageclass") ||
      is("type.qualifier"))
    return Token::kKeyword;
  if (is("number") || is("float") || is("boolean") || is("constant.numeric")) return Token::kNumber;
  if (is("constant.builtin") || is("variable.builtin") || is("function.builtin") || is("type.builtin") ||
      is("module.builtin"))
    return c.starts_with("type") ? Token::kType : c.starts_with("function") ? Token::kFunction : Token::kBuiltin;
  if (is("constant")) return Token::kConstant;
  if (is("function") || is("method") || is("constructor")) return Token::kFunction;
  if (is("type")) return Token::kType;
  if (is("variable.parameter") || is("parameter")) return Token::kParameter;
  if (is("property") || is("field") || is("variable.member")) return Token::kProperty;
  if (is("attribute")) return Token::kAttribute;
  if (is("tag")) return Token::kTag;
  if (is("operator")) return Token::kOperator;
  if (is("punctuation")) return Token::kPunctuation;
  if (is("label")) return Token::kLabel;
  if (is("namespace") || is("module")) return Token::kNamespace;
  if (is("text.title") || is("markup.heading")) return Token::kHeading;
  if (is("text.uri") || is("text.reference") || is("markup.link")) return Token::kLink;
  if (is("text.emphasis") || is("text.strong") || is("markup.italic") || is("markup.strong")) return Token::kEmphasis;
  return Token::kNone;
}

bool PredicatesHold(const Grammar& g, const TSQueryMatch& m, std::string_view text) {
  // Patterns with no stored predicates always pass.
  if (m.pattern_index >= g.predicates.size()) return true;
  for (const Grammar::Predicate* p : g.predicates[m.pattern_index]) {
    const std::string_view value = CaptureText(m, p->capture, text);
    bool ok = true;
    switch (p->kind) {
      case Grammar::Predicate::Kind::kEq:
        // A missing capture reads as empty text and is compared like any other value.
        ok = value == (p->other_is_capture ? CaptureText(m, p->other_capture, text) : std::string_view(p->literal));
        break;
      case Grammar::Predicate::Kind::kMatch:
        // PartialMatch succeeds if the regex matches anywhere in the text, unless the pattern is
        // anchored.
        ok = RE2::PartialMatch(re2::StringPiece(value.data(), value.size()), *p->regex);
        break;
      case Grammar::Predicate::Kind::kAnyOf:
        ok = std::find(p->any_of.begin(), p->any_of.end(), value) != p->any_of.end();
        break;
    }
    // Fails when ok equals negate, that is a plain predicate that is false or a negated one that
    // is true; every predicate must hold.
    if (ok == p->negate) return false;
  }
  return true;
}

// Takes a table name as GrammarFor returns it; an unknown name gives null. A grammar whose query
// does not compile keeps a null query and no capture tokens or predicates.
const Grammar* LoadGrammar(std::string_view name) {
  struct Slot {
    std::once_flag once;
    std::unique_ptr<Grammar> grammar;
  };
  // Compiled grammars are immutable once built and live as long as the
  // process: a highlighter still parsing while statics are destroyed at exit
  // must not find its grammar gone.
  static auto& slots = *new std::array<Slot, 16>;
  const auto& entries = Entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].name != name) continue;
    Slot& slot = slots[i];
    // Concurrent first callers build the grammar once; the others wait, then read the finished
    // slot.
    std::call_once(slot.once, [&] {
      auto g = std::make_unique<Grammar>();
      g->name = entries[i].name;
      g->language = entries[i].language();
      TSQuery* q = CompileTolerant(g->language, entries[i].queries);
      g->query = q;
      if (q != nullptr) {
        const uint32_t n = ts_query_capture_count(q);
        for (uint32_t c = 0; c < n; ++c) {
          uint32_t len = 0;
          const char* s = ts_query_capture_name_for_id(q, c, &len);
          // capture_tokens is indexed by capture id, matching TSQueryCapture::index.
          g->capture_tokens.push_back(TokenForCapture(std::string_view(s, len)));
        }
        ReadPredicates(*g);
      }
      slot.grammar = std::move(g);
    });
    return slot.grammar.get();
  }
  return nullptr;
}

// Returns a table name from Entries, or an empty string when nothing matches.
std::string GrammarFor(std::string_view language_or_path) {
  static const std::map<std::string, std::string, std::less<>> kAliases = {
      {"c", "c"},
      {"h", "c"},
      {"c++", "cpp"},
      {"cpp", "cpp"},
      {"cc", "cpp"},
      {"cxx", "cpp"},
      {"hpp", "cpp"},
      {"hh", "cpp"},
      {"python", "python"},
      {"py", "python"},
      {"javascript", "javascript"},
      {"js", "javascript"},
      {"jsx", "javascript"},
      {"mjs", "javascript"},
      {"cjs", "javascript"},
      {"node", "javascript"},
      {"typescript", "typescript"},
      {"ts", "typescript"},
      {"tsx", "tsx"},
      {"go", "go"},
      {"golang", "go"},
      {"rust", "rust"},
      {"rs", "rust"},
      {"json", "json"},
      {"jsonc", "json"},
      {"shell", "bash"},
      {"bash", "bash"},
      {"sh", "bash"},
      {"zsh", "bash"},
      {"console", "bash"},
      {"html", "html"},
      {"htm", "html"},
      {"css", "css"},
      {"markdown", "markdown"},
      {"md", "markdown"},
      {"yaml", "yaml"},
      {"yml", "yaml"},
      {"toml", "toml"},
  };
  // Exact alias first, after trimming and lowercasing: " Python" gives "python".
  const std::string lower = base::ToLowerASCII(base::TrimSpace(language_or_path));
  if (auto it = kAliases.find(lower); it != kAliases.end()) return it->second;
  // A file name: its extension, else the editor's language table (Makefile and the like).
  const size_t slash = lower.find_last_of('/');
  // Takes the part after the last '/': "src/Main.RS" gives "main.rs", extension "rs", grammar
  // "rust".
  const std::string_view name =
      slash == std::string::npos ? std::string_view(lower) : std::string_view(lower).substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  // A name ending in '.' has no extension to look up.
  if (dot != std::string_view::npos && dot + 1 < name.size()) {
    if (auto it = kAliases.find(name.substr(dot + 1)); it != kAliases.end()) return it->second;
  }
  // The editor's table receives the argument untrimmed, and its answer is lowercased before
  // lookup.
  const std::string lang = base::ToLowerASCII(ui::textbuffer::LanguageForPath(language_or_path));
  if (auto it = kAliases.find(lang); it != kAliases.end()) return it->second;
  return {};
}

// True exactly when GrammarFor finds a table name; the grammar itself is not compiled here.
bool HasGrammar(std::string_view language_or_path) { return !GrammarFor(language_or_path).empty(); }

// Names in table order, the same names LoadGrammar accepts.
std::vector<std::string> GrammarNames() {
  std::vector<std::string> out;
  for (const Entry& e : Entries()) out.emplace_back(e.name);
  return out;
}

}  // namespace kolu::editor::syntax
