#pragma once
// Syntax colouring by tree-sitter. A Highlighter follows one document: the UI thread tells it
// every edit, a worker thread of its own re-parses (incrementally, from the previous tree), and
// Spans() colours a byte range from the newest tree it has. Spans() never waits for a parse:
// before the first whole-file parse is done it parses just the lines around the range asked.
// HighlightText colours a short text at once (code blocks in chat answers).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kolu::editor::syntax {

enum class Token : uint8_t {
  kNone,
  kKeyword,
  kString,
  kEscape,
  kComment,
  kNumber,
  kConstant,
  kFunction,
  kType,
  kBuiltin,
  kProperty,
  kParameter,
  kOperator,
  kPunctuation,
  kTag,
  kAttribute,
  kLabel,
  kNamespace,
  kHeading,
  kLink,
  kEmphasis,
};
const char* TokenName(Token t);

// A coloured byte range [start, end) of the text.
struct Span {
  uint32_t start = 0, end = 0;
  Token token = Token::kNone;
  bool operator==(const Span&) const = default;
};

// The grammar a language name gives: the editor's names ("C++", "Shell", "TypeScript"), code
// fence tags ("cpp", "py", "sh", "tsx") and file names with an extension ("main.rs").
// Empty when there is none.
std::string GrammarFor(std::string_view language_or_path);
bool HasGrammar(std::string_view language_or_path);
// The grammar names, for tests and the settings.
std::vector<std::string> GrammarNames();

// Colours a whole text at once; empty when the language has no grammar.
std::vector<Span> HighlightText(std::string_view language, std::string_view text);

// Rows and byte columns of a position (what tree-sitter keeps beside byte offsets).
struct Point {
  uint32_t row = 0, column = 0;
};
// One edit of the text: bytes [start, old_end) became [start, new_end).
struct Edit {
  uint32_t start = 0, old_end = 0, new_end = 0;
  Point start_point, old_end_point, new_end_point;
};

class Highlighter {
 public:
  // None when the language has no grammar.
  static std::unique_ptr<Highlighter> New(std::string_view language_or_path);
  ~Highlighter();
  Highlighter(const Highlighter&) = delete;
  Highlighter& operator=(const Highlighter&) = delete;

  std::string GrammarName() const;
  // The text is now `text` (version strictly increasing); `edits` lead from the previous text to
  // it, in order. Empty edits with a new version: the whole text was replaced.
  void Update(std::shared_ptr<const std::string> text, uint64_t version, std::span<const Edit> edits);
  // Spans inside [start, end) of the latest text, sorted and not overlapping.
  std::vector<Span> Spans(uint32_t start, uint32_t end);
  // The version the newest finished parse was of (0: none yet).
  uint64_t ParsedVersion() const;
  // Tests and benchmarks: blocks until the given version is parsed or the time is up.
  bool WaitParsed(uint64_t version, std::chrono::milliseconds timeout);
  // Called on the worker thread after each finished parse (the view asks for a frame).
  void SetOnParsed(std::function<void()> callback);

  struct Impl;

 private:
  explicit Highlighter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kolu::editor::syntax
