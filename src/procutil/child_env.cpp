#include "procutil/child_env.h"

#include <set>

#include <unistd.h>  // environ

namespace kolu::procutil {
namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

bool IsSecretVariable(std::string_view name) {
  const std::string n = Upper(name);
  auto ends = [&](std::string_view s) { return n.size() > s.size() && n.ends_with(s); };
  auto has = [&](std::string_view s) { return n.find(s) != std::string::npos; };
  return has("API_KEY") || has("APIKEY") || ends("_TOKEN") || n == "TOKEN" || has("SECRET") || has("PASSWORD") ||
         ends("_PASSWD") || has("PRIVATE_KEY") || ends("_ACCESS_KEY") || has("_AUTH_TOKEN") ||
         n == "AWS_SECRET_ACCESS_KEY" || n == "AWS_SESSION_TOKEN";
}

std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string name(entry.substr(0, entry.find('=')));
    if (extra.contains(name) || IsSecretVariable(name)) continue;
    out.emplace_back(entry);
  }
  for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
  if (out.empty()) out.emplace_back("KOLU_CHILD=1");  // an empty list would mean "inherit"
  return out;
}

std::vector<std::string> ChildEnvironmentWith(const std::vector<std::string>& extra_entries) {
  std::map<std::string, std::string> extra;
  for (const auto& e : extra_entries) {
    const size_t eq = e.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    extra[e.substr(0, eq)] = e.substr(eq + 1);
  }
  return ChildEnvironment(extra);
}

}  // namespace kolu::procutil
