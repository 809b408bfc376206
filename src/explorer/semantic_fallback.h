#pragma once
// Free-text question → ranked lines of code, with no index: the agent
// tools' cold-start search. Bounded by files read and hits held.

#include <string>
#include <string_view>
#include <vector>

namespace kolu::explorer {

struct SemanticHit {
  std::string Path;
  int Line = 0;
  double Score = 0;
  std::string Snippet;
  std::string Source;
};

inline constexpr int kColdMaxFilesRead = 250;
inline constexpr size_t kColdMaxFileBytes = 262144;
inline constexpr size_t kColdNulSniffBytes = 512;
inline constexpr size_t kColdMaxHits = 4000;
inline constexpr size_t kColdSnippetBytes = 200;

std::vector<SemanticHit> ColdStartLexicalSearch(const std::string& root, std::string_view query,
                                                const std::vector<std::string>& hints, int limit);

// --- pieces exposed for tests ---
std::vector<std::string> QueryTokens(std::string_view query);
std::string ColdFallbackSnippet(std::string_view line);
bool ColdFallbackIgnored(std::string_view rel, const std::vector<std::string>& patterns);

}  // namespace kolu::explorer
