#pragma once
// The agent's ignore file (".koluignore") and the glob dialects of the tools.

#include <string>
#include <string_view>
#include <vector>

namespace kolu::agentchat {

std::vector<std::string> LoadIgnorePatterns(std::string_view root);
// path is relative to the workspace root.
bool IsIgnored(std::string_view path, const std::vector<std::string>& patterns);
// The ignore and rule glob: "*" and "?" cross "/" except in the "**" forms.
bool GlobMatch(std::string_view pattern, std::string_view path);
// The file-search pattern: the whole path ("*" crosses "/"), else its last element.
bool MatchSimple(std::string_view pattern, std::string_view path);
// The kolu_glob matcher: slash-separated, with the "**" fallbacks.
bool GlobMatchPath(std::string_view pattern, std::string_view path);

// fnmatch with no escape character; a pattern with an unclosed "[" matches nothing.
bool ShellMatch(std::string_view pattern, std::string_view text, bool slash_is_separator);

}  // namespace kolu::agentchat
