/*
 * Maps a file path to a language name: it keeps what follows the last '/', lowercases it, checks
 * three whole file names, then matches the part from the last dot against a fixed table. An
 * unknown name gives an empty string.
 */
#include "ui/textbuffer/languages.h"

#include <array>
#include <utility>

#include "base/text.h"

namespace kolu::ui::textbuffer {
namespace {

// Keys are lowercase and include the dot; several extensions may name the same language.
constexpr std::array<std::pair<std::string_view, std::string_view>, 42> kByExtension{{
    {".c", "C"},
    {".h", "C"},
    {".cc", "C++"},
    {".cpp", "C++"},
    {".cxx", "C++"},
    {".hh", "C++"},
    {".hpp", "C++"},
    {".hxx", "C++"},
    {".go", "Go"},
    {".rs", "Rust"},
    {".py", "Python"},
    {".pyi", "Python"},
    {".js", "JavaScript"},
    {".mjs", "JavaScript"},
    {".cjs", "JavaScript"},
    {".jsx", "JavaScript"},
    {".ts", "TypeScript"},
    {".tsx", "TypeScript"},
    {".java", "Java"},
    {".kt", "Kotlin"},
    {".swift", "Swift"},
    {".rb", "Ruby"},
    {".sh", "Shell"},
    {".bash", "Shell"},
    {".zsh", "Shell"},
    {".json", "JSON"},
    {".yaml", "YAML"},
    {".yml", "YAML"},
    {".toml", "TOML"},
    {".html", "HTML"},
    {".htm", "HTML"},
    {".xml", "XML"},
    {".css", "CSS"},
    {".sql", "SQL"},
    {".md", "Markdown"},
    {".mkd", "Markdown"},
    {".mdown", "Markdown"},
    {".markdown", "Markdown"},
    {".lua", "Lua"},
    {".cs", "C#"},
    {".cmake", "CMake"},
    {".proto", "Protocol Buffers"},
}};

}  // namespace

std::string LanguageForPath(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  // Only '/' splits the path; lowercasing lets "src/Main.CPP" reach ".cpp" and so "C++", and lets
  // "Makefile" match "makefile".
  const std::string name = base::ToLowerASCII(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (name == "dockerfile") return "Dockerfile";
  if (name == "makefile") return "Makefile";
  if (name == "cmakelists.txt") return "CMake";
  // The extension runs from the last dot, so "a.tar.gz" looks up ".gz" and ".bashrc" looks up
  // itself; a name with no dot is unknown.
  const size_t dot = name.find_last_of('.');
  if (dot == std::string::npos) return {};
  const std::string_view ext = std::string_view(name).substr(dot);
  for (const auto& [e, lang] : kByExtension) {
    if (e == ext) return std::string(lang);
  }
  return {};
}

}  // namespace kolu::ui::textbuffer
