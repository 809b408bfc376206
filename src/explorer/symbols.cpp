/*
 * Finds declarations in source files by looking at one trimmed line at a time with per-language
 * keyword rules, without parsing across lines. ExtractSymbols skips paths under listed folders
 * such as .git, build and node_modules, picks the language from the file extension, and caps both
 * the text and the number of results. It passes each line to SymbolInLine. C and C++ lines go to
 * CppSymbol, which also recognises functions by the word before the first parenthesis. Other
 * languages match a leading keyword after skipping modifier words, and KindFor maps that keyword
 * to a kind. CleanIdent trims every candidate name down to identifier characters.
 */
#include "explorer/symbols.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "base/unicode.h"
#include "explorer/unicode.h"

namespace kolu::explorer {
namespace {

// Splits on ASCII whitespace only and never yields an empty word, so "  a\tb " gives "a" and "b".
// The views point into line, which must outlive them.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\v' || line[i] == '\f' ||
                               line[i] == '\r' || line[i] == '\n'))
      ++i;
    size_t start = i;
    while (i < line.size() && !(line[i] == ' ' || line[i] == '\t' || line[i] == '\v' || line[i] == '\f' ||
                                line[i] == '\r' || line[i] == '\n'))
      ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <size_t N>
bool OneOf(std::string_view word, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// ':' and '~' are kept so scoped names and destructors survive trimming. Any other character is
// kept only if it is a Unicode letter or digit.
bool KeepIdentRune(char32_t cp) { return cp == '_' || cp == '~' || cp == ':' || base::IsLetterOrDigit(cp); }

// Trims unkept code points from both ends, cuts at the first of ( { ; < =, then strips colons at
// either end. For example, "*Foo::bar(int" becomes "Foo::bar" and "&x," becomes "x".
std::string CleanIdent(std::string_view word) {
  size_t b = 0;
  while (b < word.size()) {
    size_t len = 1;
    if (KeepIdentRune(base::DecodeUTF8(word, b, len))) break;
    b += len;
  }
  size_t e = word.size();
  while (e > b) {
    // Steps back over UTF-8 continuation bytes to the lead byte of the last code point.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(word[start]) & 0xC0) == 0x80) --start;
    size_t len = 1;
    const char32_t cp = base::DecodeUTF8(word, start, len);
    // A code point is kept at the end only when its decoded length reaches exactly to e. Otherwise
    // its bytes are dropped and the scan moves further left.
    if (KeepIdentRune(cp) && start + len == e) break;
    e = start;
  }
  std::string_view w = word.substr(b, e - b);
  const size_t cut = w.find_first_of("({;<=");
  if (cut != std::string_view::npos) w = w.substr(0, cut);
  while (!w.empty() && w.front() == ':') w.remove_prefix(1);
  while (!w.empty() && w.back() == ':') w.remove_suffix(1);
  return std::string(w);
}

std::string_view TrimRight(std::string_view w, std::string_view chars) {
  while (!w.empty() && chars.find(w.back()) != std::string_view::npos) w.remove_suffix(1);
  return w;
}

bool IsCPPMod(std::string_view word) {
  static constexpr std::array<std::string_view, 17> kMods = {
      "const",   "public",  "signed",   "static",   "extern",   "friend",   "inline",    "typedef",  "virtual",
      "mutable", "private", "unsigned", "volatile", "explicit", "template", "constexpr", "protected"};
  // The trailing colon is trimmed so access labels such as "public:" are skipped like any other
  // modifier.
  return OneOf(TrimRight(word, ":"), kMods);
}

bool IsModifier(std::string_view word) {
  static constexpr std::array<std::string_view, 16> kMods = {
      "pub",    "open",   "async",   "crate",   "final",    "export",   "extern",    "public",
      "static", "unsafe", "default", "private", "internal", "override", "protected", "fileprivate"};
  // Any word that starts with "pub(" also counts as a modifier.
  return OneOf(word, kMods) || word.starts_with("pub(");
}

struct Found {
  std::string name;
  std::string kind;
};

// For example, "static int Widget::Size() const {" skips "static", finds no type keyword in "int",
// takes "Widget::Size" as the last word before "(" and returns Size with kind func.
Found CppSymbol(std::string_view line) {
  const auto words = Words(line);
  size_t i = 0;
  while (i < words.size() && IsCPPMod(words[i])) ++i;
  if (i >= words.size()) return {};
  const std::string_view keyword = TrimRight(words[i], ":{");
  // In "enum class Name" the name is the word after class, and the kind is enum rather than class.
  if (keyword == "enum" && i + 2 < words.size() && TrimRight(words[i + 1], ":{") == "class") {
    std::string name = CleanIdent(words[i + 2]);
    if (!name.empty()) return {std::move(name), "enum"};
  }
  static constexpr std::array<std::string_view, 5> kTypeWords = {"enum", "class", "union", "struct", "namespace"};
  if (OneOf(keyword, kTypeWords) && i + 1 < words.size()) {
    std::string name = CleanIdent(words[i + 1]);
    if (!name.empty()) return {std::move(name), std::string(keyword)};
  }
  const size_t paren = line.find('(');
  if (paren == std::string_view::npos || paren == 0) return {};
  const auto before = Words(base::TrimSpace(line.substr(0, paren)));
  if (before.empty()) return {};
  const std::string_view last = before.back();
  // A lone word before "(" is taken only when it carries "::" or "~". So a bare call such as
  // "foo(x);" gives nothing, while "Foo::Foo(" does.
  if (before.size() < 2 && last.find("::") == std::string_view::npos && last.find('~') == std::string_view::npos) {
    return {};
  }
  std::string name = CleanIdent(last);
  const size_t scope = name.rfind("::");
  // Only the part after the last "::" is kept as the name.
  if (scope != std::string::npos) name = CleanIdent(std::string_view(name).substr(scope + 2));
  static constexpr std::array<std::string_view, 8> kRefused = {"if",    "for",    "else",   "catch",
                                                               "while", "return", "sizeof", "switch"};
  // Control keywords followed by "(" are not reported as functions.
  if (name.empty() || OneOf(std::string_view(name), kRefused)) return {};
  return {std::move(name), "func"};
}

// Returns "" for any keyword or language not listed, which makes SymbolInLine report no symbol.
// Python's def is reported as func.
std::string KindFor(std::string_view lang, std::string_view keyword) {
  if (lang == "Go") {
    if (keyword == "func" || keyword == "type") return std::string(keyword);
  } else if (lang == "Rust") {
    static constexpr std::array<std::string_view, 8> kKeywords = {"fn",   "mod",   "enum",  "impl",
                                                                  "type", "trait", "union", "struct"};
    if (OneOf(keyword, kKeywords)) return std::string(keyword);
  } else if (lang == "Swift") {
    static constexpr std::array<std::string_view, 7> kKeywords = {"enum",     "func",      "class",    "struct",
                                                                  "protocol", "extension", "typealias"};
    if (OneOf(keyword, kKeywords)) return std::string(keyword);
  } else if (lang == "Python") {
    if (keyword == "def") return "func";
    if (keyword == "class") return "class";
  } else if (lang == "JavaScript" || lang == "TypeScript") {
    static constexpr std::array<std::string_view, 8> kKeywords = {"let",   "var",   "enum",     "type",
                                                                  "class", "const", "function", "interface"};
    if (OneOf(keyword, kKeywords)) return std::string(keyword);
  }
  return "";
}

Found SymbolInLine(std::string_view line, std::string_view lang) {
  // The line arrives already trimmed, so indented comments and preprocessor lines are caught here
  // too.
  if (line.empty() || line.starts_with("//") || line.starts_with("#") || line.starts_with("/*") ||
      line.starts_with("*")) {
    return {};
  }
  if (lang == "C" || lang == "C++") return CppSymbol(line);
  // "macro_rules!" is 12 characters long, and the first word after it is the macro name, so
  // "macro_rules! twice {" gives twice.
  if (lang == "Rust" && line.size() >= 12 && line.starts_with("macro_rules!")) {
    const auto rest = Words(line.substr(12));
    if (rest.empty()) return {};
    std::string name = CleanIdent(rest.front());
    if (name.empty()) return {};
    return {std::move(name), "macro"};
  }
  const auto words = Words(line);
  size_t i = 0;
  while (i < words.size() && IsModifier(words[i])) ++i;
  // Both a keyword and a following name word are needed.
  if (i + 1 >= words.size()) return {};
  const std::string_view keyword = words[i];
  size_t name_at = i + 1;
  // A Go method receiver spans the words up to the first one holding ")". For "func (s *T) Name()"
  // the words "(s" and "*T)" are passed over, and "Name()" after them cleans to Name.
  if (lang == "Go" && keyword == "func" && words[name_at].starts_with("(")) {
    size_t close = name_at;
    while (close < words.size() && words[close].find(')') == std::string_view::npos) ++close;
    // There is no symbol when the receiver never closes or nothing follows it.
    if (close + 1 >= words.size()) return {};
    name_at = close + 1;
  }
  std::string kind = KindFor(lang, keyword);
  if (kind.empty()) return {};
  std::string name = CleanIdent(words[name_at]);
  if (name.empty()) return {};
  return {std::move(name), std::move(kind)};
}

// Tests every "/"-separated component, so "web/node_modules/x.js" is skipped. The loop also visits
// the empty component after a trailing slash.
bool SkippedSymbolPath(std::string_view path) {
  static constexpr std::array<std::string_view, 7> kSkipped = {".git",   "dist",        "build",       ".build",
                                                               "target", "DerivedData", "node_modules"};
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (OneOf(path.substr(start, slash - start), kSkipped)) return true;
    start = slash + 1;
  }
  return false;
}

}  // namespace

// The extension is taken after the last dot of the final component and lowercased, so "x.H" counts
// as C and "Makefile" has no language.
std::string LanguageOf(std::string_view path) {
  // A backslash is an ordinary name character on this system.
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  const std::string ext = base::ToLowerASCII(name.substr(dot + 1));
  static const std::array<std::pair<std::string_view, std::string_view>, 19> kTable = {{
      {"c", "C"},
      {"h", "C"},
      {"cc", "C++"},
      {"cpp", "C++"},
      {"cxx", "C++"},
      {"hh", "C++"},
      {"hpp", "C++"},
      {"hxx", "C++"},
      {"go", "Go"},
      {"rs", "Rust"},
      {"ts", "TypeScript"},
      {"tsx", "TypeScript"},
      {"js", "JavaScript"},
      {"jsx", "JavaScript"},
      {"mjs", "JavaScript"},
      {"cjs", "JavaScript"},
      {"py", "Python"},
      {"pyi", "Python"},
      {"swift", "Swift"},
  }};
  for (const auto& [e, lang] : kTable) {
    if (e == ext) return std::string(lang);
  }
  return "";
}

std::vector<Symbol> ExtractSymbols(std::string_view raw_path, std::string_view text) {
  const std::string path(raw_path);
  if (SkippedSymbolPath(path)) return {};
  const std::string lang = LanguageOf(path);
  if (lang.empty()) return {};
  // The cap can cut the last line short; that partial line is then scanned like any other.
  if (text.size() > kSymbolTextMaxBytes) text = text.substr(0, kSymbolTextMaxBytes);
  std::vector<Symbol> out;
  int line_no = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    start = nl + 1;
    // Line numbers count from 1, and the final piece counts as a line even when the text does not
    // end with "\n".
    ++line_no;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Found found = SymbolInLine(TrimUnicodeSpace(line), lang);
    if (found.name.empty()) continue;
    out.push_back({std::move(found.name), path, line_no, std::move(found.kind), lang});
    // Stops once kMaxSymbolsPerFile symbols are found, so the rest of the file is not scanned.
    if (out.size() >= kMaxSymbolsPerFile) break;
  }
  return out;
}

}  // namespace kolu::explorer
