/*
 * Turns mentions of non-file context into labelled text blocks for the prompt. A git mention's
 * scope is looked up in a fixed table of read-only git argument lists and run through the caller's
 * runner. Remote values and provider texts go through regex redaction of URL credentials, secret
 * query values and private-key blocks. MentionProviders looks a kind up in its registered map and
 * wraps the provider's text under a "[kind:arg]" header.
 */
#include "agentchat/engine/mentions.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include "base/text.h"

namespace kolu::agentchat::engine {

const std::vector<std::string>* GitMentionArgs(std::string_view scope) {
  // The table is the whole allow-list: only these seven scopes map to a git command. Lookup is
  // exact, so callers must lower-case and trim first, as ResolveGitMention does. The std::less<>
  // comparator lets find take the string_view without building a string.
  static const std::map<std::string, std::vector<std::string>, std::less<>> kScopes = {
      {"overview", {"status", "--short", "--branch"}},
      {"staged", {"diff", "--cached", "--stat"}},
      {"unstaged", {"diff", "--stat"}},
      {"branch", {"branch", "--show-current"}},
      {"log", {"log", "-5", "--oneline"}},
      {"stash", {"stash", "list"}},
      {"worktrees", {"worktree", "list"}},
  };
  auto it = kScopes.find(scope);
  return it == kScopes.end() ? nullptr : &it->second;
}

Result<std::string> ResolveGitMention(std::string_view scope_in, const GitRunner& git) {
  // " Staged " becomes "staged" here, so the lookup below matches.
  const std::string scope = base::ToLowerASCII(base::TrimSpace(scope_in));
  const auto* args = GitMentionArgs(scope);
  if (args == nullptr) return Fail("agentchat: disallowed git mention scope " + base::Quote(scope));
  if (!git) return Fail("agentchat: git runner required");
  auto out = git(*args);
  if (!out) return std::unexpected(out.error());
  std::string text(base::TrimSpace(*out));
  // Whitespace-only output, such as an empty stash list, still yields a block with a body.
  if (text.empty()) text = "(empty)";
  return fmt::format("[git:{}]\n{}", scope, text);
}

std::string ScrubRemoteURL(std::string_view text) {
  static const RE2 kUserinfo(R"(([a-zA-Z][a-zA-Z0-9+.-]*://)[^\s/@:]+:[^\s/@]*@)");
  // Case-insensitive. The key name is kept and the value runs to whitespace or '&':
  // "?Token=abc&x=1" becomes "?Token=***&x=1".
  static const RE2 kQuery(R"((?i)(relaytoken|token|password|passwd|secret|api[_-]?key)=[^\s&]+)");
  // (?s) lets '.' cross newlines. The lazy ".*?" stops at the first END line, so two key blocks
  // become two markers and the text between them is kept.
  static const RE2 kPrivateKey(R"((?s)-----BEGIN [A-Z ]*PRIVATE KEY-----.*?-----END [A-Z ]*PRIVATE KEY-----)");
  std::string out(text);
  RE2::GlobalReplace(&out, kUserinfo, R"(\1***@)");
  RE2::GlobalReplace(&out, kQuery, R"(\1=***)");
  RE2::GlobalReplace(&out, kPrivateKey, "***PRIVATE KEY REDACTED***");
  return out;
}

Result<std::string> ResolveSecureRemoteMention(std::string_view kind, std::string_view value) {
  const std::string_view v = base::TrimSpace(value);
  if (v.empty()) return Fail(fmt::format("agentchat: empty {} mention", kind));
  return fmt::format("[{}:redacted]\n{}", kind, ScrubRemoteURL(v));
}

Result<std::string> MentionProviders::Resolve(std::string_view kind, std::string_view arg) const {
  auto it = providers_.find(kind);
  // A kind with no provider, or an empty one, is not an error: the turn gets a placeholder block.
  if (it == providers_.end() || !it->second) return fmt::format("[{}: no provider registered]", kind);
  auto text = it->second(arg);
  if (!text) return std::unexpected(text.error());
  // Provider text is scrubbed before it reaches the model. Git output above is not.
  return fmt::format("[{}:{}]\n{}", kind, arg, ScrubRemoteURL(*text));
}

}  // namespace kolu::agentchat::engine
