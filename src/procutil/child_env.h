#pragma once
// The environment every child of this program starts with: this process's
// own, less the variables that hold secrets (model API keys, tokens,
// passwords, cloud credentials), so a command, agent or tool server never
// sees what the user gave this program.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kolu::procutil {

// NAME marks a secret: *_API_KEY, *_APIKEY, *_TOKEN, *_SECRET*, *PASSWORD*,
// *_PASSWD, *_PRIVATE_KEY, *_ACCESS_KEY and AWS_SECRET_ACCESS_KEY,
// AWS_SESSION_TOKEN (any letter case).
bool IsSecretVariable(std::string_view name);

// This process's environment without secret variables, with extra entries in
// place of those of the same name. An extra entry is kept even when its name
// marks a secret: the caller gave it to this child on purpose. Never empty.
std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& extra = {});
// The same with extras as "NAME=value" entries.
std::vector<std::string> ChildEnvironmentWith(const std::vector<std::string>& extra_entries);

}  // namespace kolu::procutil
