/*
 * Serves the terminal tools from the terminal manager's sessions. Each call first resolves an ID
 * to a live session through Resolve, then reads its text, writes input to it, or lists surface
 * IDs. SendKey turns a key name into input and goes through Send.
 */
#include "agentchat/tools/terminal_bridge.h"

#include "agentchat/tools/runner.h"
#include "base/text.h"
#include "terminal/manager.h"

namespace kolu::agentchat {

// An explicit ID must name an existing session. An empty ID tries the focused surface first, and
// otherwise falls back to the first session in the manager's list.
Result<std::string> TerminalManagerBridge::Resolve(const std::string& id) const {
  if (manager_ == nullptr) return Fail("agentchat: no terminals");
  if (!id.empty()) {
    if (!manager_->Get(id)) return Fail("agentchat: unknown terminal " + base::Quote(id));
    return id;
  }
  if (focused_) {
    const std::string f = focused_();
    if (!f.empty() && manager_->Get(f)) return f;
  }
  const auto all = manager_->List();
  if (all.empty()) return Fail("agentchat: no open terminal");
  return all.front()->Snapshot().SurfaceID;
}

Result<std::string> TerminalManagerBridge::Read(const std::string& id) {
  auto sid = Resolve(id);
  if (!sid) return std::unexpected(sid.error());
  // The session is looked up again after Resolve, and it may have closed in between.
  auto s = manager_->Get(*sid);
  if (!s) return Fail("agentchat: terminal closed");
  return s->TextForAgent();
}

Status TerminalManagerBridge::Send(const std::string& id, const std::string& text) {
  auto sid = Resolve(id);
  if (!sid) return std::unexpected(sid.error());
  auto s = manager_->Get(*sid);
  if (!s) return Fail("agentchat: terminal closed");
  return s->WriteInput(text);
}

Result<std::vector<std::string>> TerminalManagerBridge::List() {
  if (manager_ == nullptr) return Fail("agentchat: no terminals");
  std::vector<std::string> ids;
  for (const auto& s : manager_->List()) ids.push_back(s->Snapshot().SurfaceID);
  return ids;
}

Status TerminalManagerBridge::SendKey(const std::string& id, const std::string& key) {
  return Send(id, TranslateTerminalKey(key));
}

}  // namespace kolu::agentchat
