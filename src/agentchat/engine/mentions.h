#pragma once
// Mentions of non-file context: a read-only view of the workspace's git
// state, a remote resource, and whatever a registered provider describes.
// Remote values and provider texts lose embedded credentials on the way.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kolu::agentchat::engine {

using GitRunner = std::function<Result<std::string>(const std::vector<std::string>& args)>;
using MentionProvider = std::function<Result<std::string>(std::string_view arg)>;

// The git arguments of a scope ("overview", "staged", ...); empty when not allowed.
const std::vector<std::string>* GitMentionArgs(std::string_view scope);
Result<std::string> ResolveGitMention(std::string_view scope, const GitRunner& git);
// URL credentials, secret query values and private-key blocks become "***".
std::string ScrubRemoteURL(std::string_view text);
Result<std::string> ResolveSecureRemoteMention(std::string_view kind, std::string_view value);

// The providers the application registers by kind ("plugins", "apps").
// Filled before turns read it; registering while turns run is the caller's
// to serialise.
class MentionProviders {
 public:
  void Register(std::string kind, MentionProvider provider) { providers_[std::move(kind)] = std::move(provider); }
  Result<std::string> Resolve(std::string_view kind, std::string_view arg) const;

 private:
  std::map<std::string, MentionProvider, std::less<>> providers_;
};

}  // namespace kolu::agentchat::engine
