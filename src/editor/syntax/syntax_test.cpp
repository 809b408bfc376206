/*
 * Tests the tree-sitter colouring end to end: whole-text highlighting for each language, grammar
 * lookup by name, fence tag or path, clipping of spans to the asked range, incremental edits fed
 * to a Highlighter, and colouring of a visible range before the worker has parsed a very large
 * file. The Highlighter cases follow the editor's protocol: a first Update with empty edits and
 * version 1, then edits whose versions rise by one, and WaitParsed before any result must match a
 * fresh parse. ApplyEdit and PointOf build the Edit records from the text before and after each
 * change.
 */
#include "editor/syntax/syntax.h"

#include <gtest/gtest.h>

#include <string>

#include "editor/syntax/grammar_table.h"

namespace kolu::editor::syntax {
namespace {

// The token covering the first occurrence of `needle` (all of it), else kNone.
Token TokenAt(const std::vector<Span>& spans, std::string_view text, std::string_view needle) {
  // Only the first occurrence is looked up, so each needle must be unique in its text or at least
  // first where the expected token is.
  const size_t at = text.find(needle);
  if (at == std::string_view::npos) return Token::kNone;
  for (const Span& s : spans) {
    // A span must cover the whole needle; a span that only overlaps it, or a needle split over two
    // spans, counts as no token.
    if (s.start <= at && s.end >= at + needle.size()) return s.token;
  }
  return Token::kNone;
}

// One row of the language table: the text is coloured with HighlightText and the span over
// `needle` must carry `want`.
struct Case {
  const char* language;
  const char* text;
  const char* needle;
  Token want;
};

// Runs every row even after a failure; comparing TokenName strings rather than enum values makes a
// failing row print readable token names.
TEST(SyntaxTest, EveryGrammarColoursItsLanguage) {
  const Case cases[] = {
      {"C", "int main(void) { return 0; /* done */ }\n", "return", Token::kKeyword},
      {"C", "#define MAX_LEN 10\nchar *s = \"hi\";\n", "\"hi\"", Token::kString},
      {"C", "int x = MAX_LEN;\n", "MAX_LEN", Token::kConstant},  // a #match? predicate
      {"C++", "namespace app { class Parser {}; }\n", "class", Token::kKeyword},
      {"C++", "auto f() -> int { return nullptr == 0; } // note\n", "// note", Token::kComment},
      {"Python", "def run(x):\n    return 'ok'\n", "def", Token::kKeyword},
      {"Python", "def run(x):\n    return 'ok'\n", "'ok'", Token::kString},
      {"JavaScript", "const f = () => { return `t`; };\n", "const", Token::kKeyword},
      {"TypeScript", "interface Point { x: number }\n", "interface", Token::kKeyword},
      {"tsx", "const a = <div className=\"x\">hi</div>;\n", "div", Token::kTag},
      {"Go", "package main\nfunc main() { println(\"x\") }\n", "func", Token::kKeyword},
      {"Rust", "fn main() { let s = \"x\"; }\n", "fn", Token::kKeyword},
      {"JSON", "{\"key\": 12}\n", "12", Token::kNumber},
      {"Shell", "if [ -f x ]; then echo \"y\"; fi\n", "then", Token::kKeyword},
      {"HTML", "<p class=\"a\">text</p>\n", "class", Token::kAttribute},
      {"CSS", "body { color: red; }\n", "color", Token::kProperty},
      {"Markdown", "# Title\n\ntext\n", "Title", Token::kHeading},
      {"YAML", "name: value # c\n", "# c", Token::kComment},
      {"TOML", "[server]\nport = 8080\n", "8080", Token::kNumber},
  };
  // Language names are passed in the editor's spelling ("C++", "Shell") and once as a fence tag
  // ("tsx"), so GrammarFor's name mapping is exercised too.
  for (const Case& c : cases) {
    const std::vector<Span> spans = HighlightText(c.language, c.text);
    EXPECT_EQ(TokenName(TokenAt(spans, c.text, c.needle)), std::string(TokenName(c.want)))
        << c.language << ": " << c.needle << " in " << c.text;
  }
}

// Loads each grammar through the grammar table and requires its highlight query to have at least
// six patterns, so a query that compiled to almost nothing still fails.
TEST(SyntaxTest, EveryQueryCompilesWithMostOfItsPatterns) {
  for (const std::string& name : GrammarNames()) {
    const Grammar* g = LoadGrammar(name);
    ASSERT_NE(g, nullptr) << name;
    ASSERT_NE(g->query, nullptr) << name;
    EXPECT_GT(ts_query_pattern_count(g->query), 5u) << name;
  }
}

// Pairs of input and expected grammar: case is ignored ("c++", "App.TSX"), surrounding spaces are
// trimmed (" yaml "), directories are skipped, ".h" maps to C, and a name with no grammar
// ("Dockerfile", "ruby", empty) gives an empty string.
TEST(SyntaxTest, NamesFencesAndPathsFindTheirGrammar) {
  const std::pair<const char*, const char*> cases[] = {
      {"C++", "cpp"},     {"c++", "cpp"},       {"py", "python"},        {"src/main.rs", "rust"},
      {"a/b/App.TSX", "tsx"}, {"Shell", "bash"}, {"notes.markdown", "markdown"}, {"Dockerfile", ""},
      {"", ""},           {"ruby", ""},         {" yaml ", "yaml"},      {"x.h", "c"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(GrammarFor(in), want) << in;
}

// Checks two rules: a whole-text result is sorted with no overlaps, and a Highlighter answer is
// cut to the asked range even when the token extends beyond it.
TEST(SyntaxTest, SpansSpanTheRangeAskedOnlyAndDoNotOverlap) {
  const std::string text = "int a = 1; /* one */ int b = 2; /* two */\n";
  const std::vector<Span> all = HighlightText("c", text);
  ASSERT_FALSE(all.empty());
  for (size_t i = 1; i < all.size(); ++i) EXPECT_LE(all[i - 1].end, all[i].start);
  auto h = Highlighter::New("c");
  auto shared = std::make_shared<const std::string>(text);
  // Empty edits with a new version mean the whole text was replaced, which is how a document's
  // first text is given.
  h->Update(shared, 1, {});
  ASSERT_TRUE(h->WaitParsed(1, std::chrono::seconds(10)));
  const uint32_t from = static_cast<uint32_t>(text.find("/* one"));
  const uint32_t to = from + 4;  // part of the comment
  const std::vector<Span> part = h->Spans(from, to);
  ASSERT_EQ(part.size(), 1u);
  EXPECT_EQ(part[0], (Span{from, to, Token::kComment}));
}

// Point of a byte offset in a text.
Point PointOf(const std::string& text, size_t at) {
  Point p;
  for (size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++p.row;
      p.column = 0;
    } else {
      ++p.column;
    }
  }
  return p;
}

// Applies one replacement to the text and to the highlighter, as the editor does.
void ApplyEdit(Highlighter& h, std::string& text, uint64_t& version, size_t at, size_t len, std::string_view with) {
  Edit e;
  e.start = static_cast<uint32_t>(at);
  e.old_end = static_cast<uint32_t>(at + len);
  e.new_end = static_cast<uint32_t>(at + with.size());
  e.start_point = PointOf(text, at);
  e.old_end_point = PointOf(text, at + len);
  text.replace(at, len, with);
  e.new_end_point = PointOf(text, at + with.size());
  // Pre-incrementing keeps versions strictly increasing, as Update requires.
  h.Update(std::make_shared<const std::string>(text), ++version, std::span<const Edit>(&e, 1));
}

TEST(SyntaxTest, IncrementalEditsEndInTheColoursOfAFreshParse) {
  std::string text;
  // 2000 lines is large enough that the first parse may still be running when the edits below
  // arrive.
  for (int i = 0; i < 2000; ++i) text += "int f" + std::to_string(i) + "(void) { return " + std::to_string(i) + "; }\n";
  auto h = Highlighter::New("main.c");
  uint64_t version = 1;
  h->Update(std::make_shared<const std::string>(text), version, {});
  // Edits while the first parse may still run: open a comment, type into it, close it later.
  ApplyEdit(*h, text, version, 0, 0, "/* ");
  // Each "x" lands right after the previous one (bytes 3 to 52), which is like typing inside the
  // comment just opened.
  for (int i = 0; i < 50; ++i) ApplyEdit(*h, text, version, 3 + i, 0, "x");
  // Searched after the typing, so the offset accounts for the 53 bytes inserted before it.
  const size_t close_at = text.find("int f10(");
  ApplyEdit(*h, text, version, close_at, 0, " */ ");
  // Every line ends in "}\n", so size() - 2 is the last "}"; replacing that one byte keeps the
  // final newline.
  ApplyEdit(*h, text, version, text.size() - 2, 1, "} // tail");
  ASSERT_TRUE(h->WaitParsed(version, std::chrono::seconds(20)));
  const uint32_t end = static_cast<uint32_t>(text.size());
  // After all versions are parsed, the incremental result must equal a one-shot parse of the same
  // text.
  EXPECT_EQ(h->Spans(0, end), HighlightText("c", text));
  const std::vector<Span> head = h->Spans(0, static_cast<uint32_t>(close_at));
  ASSERT_FALSE(head.empty());
  // Everything before close_at is inside the comment opened at byte 0, so the first span of that
  // range must be a comment.
  EXPECT_EQ(head.front().token, Token::kComment);
}

TEST(SyntaxTest, AVisibleScreenIsColouredBeforeTheWholeFileIsParsed) {
  std::string text;
  // 200000 lines make the whole-file parse slow enough that Spans is called before it finishes.
  for (int i = 0; i < 200000; ++i) text += "static int v" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
  auto h = Highlighter::New("c");
  h->Update(std::make_shared<const std::string>(text), 1, {});
  const uint32_t mid = static_cast<uint32_t>(text.find("static int v150000 "));
  // Spans is called with no WaitParsed, so the result must come either from the finished tree or
  // from the local parse of nearby lines.
  const std::vector<Span> spans = h->Spans(mid, mid + 400);  // whatever the worker has done
  bool keyword = false;
  // The keyword must start exactly at mid, which fails if the local parse begins in the middle of
  // a line.
  for (const Span& s : spans) keyword |= s.start == mid && s.token == Token::kKeyword;
  EXPECT_TRUE(keyword);
}

}  // namespace
}  // namespace kolu::editor::syntax
