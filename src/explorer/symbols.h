#pragma once
// Declarations of one source file found by per-language line rules.

#include <string>
#include <string_view>
#include <vector>

namespace kolu::explorer {

struct Symbol {
  std::string Name;
  std::string Path;
  int Line = 0;
  std::string Kind;
  std::string Language;
};

inline constexpr size_t kSymbolTextMaxBytes = 2097152;
inline constexpr size_t kMaxSymbolsPerFile = 5000;

// "C", "C++", "Go", "Rust", "TypeScript", "JavaScript", "Python", "Swift", or "".
std::string LanguageOf(std::string_view path);
std::vector<Symbol> ExtractSymbols(std::string_view path, std::string_view text);

}  // namespace kolu::explorer
