/*
 * Checks the symbol extractor and the path-to-language mapping. A table of single declaration
 * lines, one per case, pins down for each language which lines yield a symbol and with what name
 * and kind, and which yield none. Further cases cover extension matching, skipped build and vendor
 * folders, CRLF line ends, the per-file symbol cap and the byte cap on scanned text.
 */
#include "explorer/symbols.h"

#include <gtest/gtest.h>

namespace kolu::explorer {
namespace {

// One table row: the file name picks the language rules, and an empty name means the line must
// produce no symbol at all.
struct LineCase {
  const char* file;
  const char* line;
  const char* name;  // "" = no symbol
  const char* kind;
};

// One declaration line per case, run through the whole extractor.
TEST(ExtractSymbols, PerLanguageLineRules) {
  // Negative rows sit beside positive ones so each rule is pinned from both sides, for example a
  // Go method with a receiver is named by its method, while a bare "func(x int)" literal is not a
  // declaration.
  const LineCase cases[] = {
      {"a.go", "type Config struct {", "Config", "type"},
      {"a.go", "func main() {", "main", "func"},
      {"a.go", "func (r Repo) Get(id string)", "Get", "func"},
      {"a.go", "func (s *Server) Start(ctx context.Context) error {", "Start", "func"},
      {"a.go", "type (", "", ""},
      {"a.go", "func(x int)", "", ""},
      {"a.rs", "pub(crate) async fn run(cfg: Config) {", "run", "fn"},
      {"a.rs", "impl Display for Point {", "Display", "impl"},
      {"a.rs", "impl<T> Stack<T> {", "", ""},
      {"a.rs", "pub struct Stack<T> {", "Stack", "struct"},
      {"a.rs", "macro_rules! square {", "square", "macro"},
      {"a.rs", "#[derive(Debug)]", "", ""},
      {"a.swift", "public final class ViewController: UIViewController {", "ViewController", "class"},
      {"a.swift", "override func viewDidLoad() {", "viewDidLoad", "func"},
      {"a.swift", "mutating func push()", "", ""},
      {"a.py", "    async def handler(req):", "handler", "func"},
      {"a.py", "class Foo(Base):", "Foo", "class"},
      {"a.py", "# def not_code", "", ""},
      {"a.js", "export default async function load() {", "load", "function"},
      {"a.ts", "export const handler = async (req) => {", "handler", "const"},
      {"a.ts", "let x;", "x", "let"},
      {"a.tsx", "type Props<T> = {", "Props", "type"},
      {"a.ts", "export declare function f()", "", ""},
      {"a.mjs", "function* gen()", "", ""},
      {"a.c", "static int parse_args(int argc, char **argv)", "parse_args", "func"},
      {"a.cpp", "enum class Color : uint8_t {", "Color", "enum"},
      {"a.hpp", "class Widget : public Base {", "Widget", "class"},
      {"a.h", "typedef struct Node {", "Node", "struct"},
      {"a.cc", "Foo::~Foo()", "~Foo", "func"},
      {"a.cc", "void ns::Impl::run(int)", "run", "func"},
      {"a.cc", "} else if (x) {", "", ""},
      {"a.cc", "while (n--)", "", ""},
      {"a.cc", "foo(x);", "", ""},
      {"a.cc", "return foo(x);", "foo", "func"},
      {"a.c", "struct Foo *make_foo(void);", "Foo", "struct"},
      {"a.c", "#define MAX(a, b)", "", ""},
      {"a.cpp", "public:", "", ""},
      {"a.cpp", "namespace kolu {", "kolu", "namespace"},
  };
  for (const LineCase& c : cases) {
    const auto symbols = ExtractSymbols(c.file, std::string("\n") + c.line + "\n");
    if (std::string(c.name).empty()) {
      // On a failure the message shows the first symbol that was wrongly found.
      EXPECT_TRUE(symbols.empty()) << c.line << " gave " << (symbols.empty() ? "" : symbols[0].Name);
      continue;
    }
    // ASSERT rather than EXPECT stops this case before symbols[0] is read when the count is wrong.
    ASSERT_EQ(symbols.size(), 1u) << c.line;
    EXPECT_EQ(symbols[0].Name, c.name) << c.line;
    EXPECT_EQ(symbols[0].Kind, c.kind) << c.line;
    EXPECT_EQ(symbols[0].Line, 2) << c.line;
    EXPECT_EQ(symbols[0].Language, LanguageOf(c.file));
  }
}

TEST(LanguageOf, Extensions) {
  const std::pair<const char*, const char*> cases[] = {
      {"README.H", "C"},     {"types.d.ts", "TypeScript"}, {"x.java", ""},  {"Makefile", ""},    {"notes.txt", ""},
      {"a/b.PYI", "Python"}, {"x.cjs", "JavaScript"},      {"x.hh", "C++"}, {"dir.go/file", ""},
  };
  // The cases show matching ignores case ("README.H", "a/b.PYI"), uses only the last path element
  // ("dir.go/file" is no language), and knows multi-part names such as "types.d.ts".
  for (auto [path, lang] : cases) EXPECT_EQ(LanguageOf(path), lang) << path;
}

TEST(ExtractSymbols, SkippedPathsLineEndsAndCaps) {
  // Files under node_modules, target and .git folders give no symbols, while a folder named
  // "Build" is still scanned.
  EXPECT_TRUE(ExtractSymbols("web/node_modules/x.ts", "function f() {}").empty());
  EXPECT_TRUE(ExtractSymbols("/w/target/a.rs", "fn f() {}").empty());
  EXPECT_TRUE(ExtractSymbols(".git/hooks/a.py", "def f(): pass").empty());
  EXPECT_EQ(ExtractSymbols("Build/a.py", "def f(): pass").size(), 1u);

  const auto lf = ExtractSymbols("a.go", "package a\n\nfunc A() {}\nfunc B() {}\n");
  const auto crlf = ExtractSymbols("a.go", "package a\r\n\r\nfunc A() {}\r\nfunc B() {}\r\n");
  ASSERT_EQ(lf.size(), 2u);
  ASSERT_EQ(crlf.size(), 2u);
  for (size_t i = 0; i < lf.size(); ++i) {
    EXPECT_EQ(lf[i].Name, crlf[i].Name);
    EXPECT_EQ(lf[i].Line, crlf[i].Line);
  }
  EXPECT_EQ(lf[1].Line, 4);

  std::string many;
  // 6000 one-line definitions exceed the cap, so exactly kMaxSymbolsPerFile (5000) come back.
  for (int i = 0; i < 6000; ++i) many += "def f" + std::to_string(i) + "(): pass\n";
  EXPECT_EQ(ExtractSymbols("m.py", many).size(), kMaxSymbolsPerFile);

  // Only the first 2 MiB are scanned.
  std::string big(kSymbolTextMaxBytes - 4, '\n');
  // Only four bytes, "def ", of the first definition fall inside the cap, so neither definition is
  // found.
  big += "def early(): pass\ndef late(): pass\n";
  const auto capped = ExtractSymbols("big.py", big);
  EXPECT_TRUE(capped.empty());
  // 18 bytes of "def early(): pass\n" end 2 bytes before the cap, while the extra MiB of newlines
  // pushes "late" past it.
  std::string fits(kSymbolTextMaxBytes - 20, '\n');
  fits += "def early(): pass\n";
  fits.append(1 << 20, '\n');
  fits += "def late(): pass\n";
  const auto first = ExtractSymbols("fits.py", fits);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Name, "early");
}

}  // namespace
}  // namespace kolu::explorer
