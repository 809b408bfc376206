#pragma once
// The terminal tools' bridge over the workbench's terminal sessions: a
// terminal is named by its surface ID; an empty ID names the focused one.

#include <functional>
#include <string>

#include "agentchat/tools/bridges.h"

namespace kolu::terminal {
class Manager;
}

namespace kolu::agentchat {

class TerminalManagerBridge : public TerminalBridge, public TerminalLister, public TerminalKeySender {
 public:
  // manager is not owned and outlives the bridge. focused answers the surface
  // the user is looking at (empty: none); unset, the first session is used.
  explicit TerminalManagerBridge(terminal::Manager* manager, std::function<std::string()> focused = {})
      : manager_(manager), focused_(std::move(focused)) {}

  Result<std::string> Read(const std::string& id) override;
  Status Send(const std::string& id, const std::string& text) override;
  Result<std::vector<std::string>> List() override;
  Status SendKey(const std::string& id, const std::string& key) override;

 private:
  Result<std::string> Resolve(const std::string& id) const;

  terminal::Manager* manager_;
  std::function<std::string()> focused_;
};

}  // namespace kolu::agentchat
