#pragma once
// Which workspaces the user lets run code that comes from the repository
// (hooks, permission allow lists, repository commands). Trusted roots are
// kept in "trusted-workspaces.json" in the data folder.

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kolu::agentchat {

class WorkspaceTrust {
 public:
  // data_dir: the data folder; the record is read on construction.
  explicit WorkspaceTrust(std::string data_dir);

  bool IsTrusted(std::string_view root);
  // Records the root (resolved) as trusted and writes the record atomically.
  Status Trust(std::string_view root);
  Status Revoke(std::string_view root);

  // Called the first time an untrusted workspace asks to run repository
  // code; answers whether the user trusts it. Unset: nothing is trusted.
  std::function<bool(std::string_view root)> Prompt;
  // Told once per workspace that its repository code was ignored.
  std::function<void(std::string_view root)> OnUntrusted;

  // The gate for repository code: true when trusted (asking the user the
  // first time); false otherwise, telling the user once.
  bool Allow(std::string_view root);

 private:
  std::string Key(std::string_view root) const;
  Status Save();

  std::string path_;
  std::mutex mu_;
  std::set<std::string> roots_;
  std::set<std::string> asked_;
  std::set<std::string> told_;
};

}  // namespace kolu::agentchat
