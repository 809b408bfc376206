/*
 * Turns one command-line word into the absolute paths it may name, and refuses words that name a
 * credential store or lead into kolu's own folders. Expand builds lexical candidates from home,
 * root and glob matches on disk. WordTargets adds each candidate again with its links resolved.
 * RefusedWord checks every target twice: relative to root or home for credential stores, and
 * against the list of own folders.
 */
#include "agentchat/tools/command_paths.h"

#include <glob.h>

#include <set>

#include "agentchat/store/containment.h"
#include "agentchat/tools/permissions.h"

namespace kolu::agentchat {
namespace {

// Caps how many glob matches are kept for one candidate path.
constexpr size_t kMaxGlobMatches = 256;

bool HasPattern(std::string_view s) { return s.find_first_of("*?[{") != std::string_view::npos; }

// One word to the absolute paths it stands for, before links are resolved.
void Expand(std::string_view word, const CommandPlace& place, std::set<std::string>& out) {
  if (word.empty()) return;
  std::string w(word);
  std::vector<std::string> bases;
  if (w == "~" || w.starts_with("~/")) {
    // Without a home, a tilde word names nothing.
    if (place.home.empty()) return;
    w = place.home + w.substr(1);
    bases.push_back(w);
  } else if (w.starts_with("/")) {
    bases.push_back(w);
  } else {
    // A relative word yields up to two candidates, one under the root and one under home.
    if (!place.root.empty()) bases.push_back(place.root + "/" + w);
    if (!place.home.empty()) bases.push_back(place.home + "/" + w);
  }
  for (const auto& b : bases) {
    // The pattern itself is kept as a path too. GLOB_NOCHECK also returns the pattern when nothing
    // matches, and GLOB_BRACE expands {a,b} forms.
    out.insert(CleanPath(b));
    if (!HasPattern(b)) continue;
    glob_t g{};
    if (::glob(b.c_str(), GLOB_NOSORT | GLOB_BRACE | GLOB_NOCHECK, nullptr, &g) == 0) {
      for (size_t i = 0; i < g.gl_pathc && i < kMaxGlobMatches; ++i) out.insert(CleanPath(g.gl_pathv[i]));
    }
    ::globfree(&g);
  }
}

// The path below the root or home, so that the folders holding them do not
// count as part of what a word names.
std::string Below(const CommandPlace& place, const std::string& path) {
  for (const std::string* base : {&place.root, &place.home}) {
    if (base->empty()) continue;
    const std::string b = CleanPath(*base);
    if (path == b) return ".";
    // Example: with root /w, /w/.ssh/id becomes .ssh/id. When the base is /, no separator is cut,
    // so /etc/x becomes etc/x.
    if (LexicallyInside(b, path)) return path.substr(b.size() + (b == "/" ? 0 : 1));
  }
  return path;
}

}  // namespace

std::vector<std::string> WordTargets(std::string_view word, const CommandPlace& place) {
  std::set<std::string> lexical;
  Expand(word, place, lexical);
  // For a word such as --out=~/x, the value after the last = is expanded as well.
  if (const size_t eq = word.rfind('='); eq != std::string_view::npos) Expand(word.substr(eq + 1), place, lexical);
  std::set<std::string> all = lexical;
  for (const auto& p : lexical)
    if (auto real = ResolveLinks(p)) all.insert(*real);
  return {all.begin(), all.end()};
}

bool InsideAnyFolder(const std::vector<std::string>& folders, std::string_view path) {
  for (const auto& f : folders) {
    if (f.empty()) continue;
    const std::string clean = CleanPath(f);
    if (LexicallyInside(clean, path)) return true;
    if (auto real = ResolveLinks(clean); real && LexicallyInside(*real, path)) return true;
  }
  return false;
}

std::string RefusedWord(std::string_view word, const CommandPlace& place) {
  if (IsSensitiveCredentialPath(word)) return "command names a credential store";
  const size_t eq = word.rfind('=');
  if (eq != std::string_view::npos && IsSensitiveCredentialPath(word.substr(eq + 1)))
    return "command names a credential store";
  // With neither a root nor a home there is nothing to expand against, so only the word's own text
  // is checked.
  if (place.root.empty() && place.home.empty()) return {};
  for (const auto& t : WordTargets(word, place)) {
    if (IsSensitiveCredentialPath(Below(place, t))) return "command names a credential store";
    if (InsideAnyFolder(place.own_folders, t)) return "command reaches into kolu's own folders";
  }
  return {};
}

}  // namespace kolu::agentchat
