#pragma once
// The control API's chat methods bound to the live chat (the agent area).

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "sdk/wire/call_context.h"
#include "sdk/wire/rpc.h"

namespace kolu::sdk::server {
class Handlers;
}
namespace kolu::workspace {
class Manager;
}
namespace kolu::agentchat {
class Store;
}

namespace kolu::app {

class AgentArea;
class UiThread;

class ChatControl {
 public:
  // What the methods reach besides the chat itself.
  struct Deps {
    workspace::Manager& workspaces;
    agentchat::Store* store = nullptr;  // null when it did not open
    UiThread& ui;
    bool headless = false;
  };
  ChatControl(AgentArea& agent, Deps deps) : agent_(agent), deps_(deps) {}
  ChatControl(const ChatControl&) = delete;
  ChatControl& operator=(const ChatControl&) = delete;

  // Fills the six chat slots; the object outlives the server.
  void Bind(sdk::server::Handlers& h);

  // The conversation a call works on: the given ID, else the selected
  // workspace's first, else a new one ("default" without a selection).
  std::string EnsureConversation(const std::string& id);

 private:
  using Reply = std::expected<nlohmann::json, sdk::wire::RpcError>;
  Reply Send(const sdk::wire::CallContext& ctx, std::string_view params);
  Reply InjectContext(std::string_view params);
  Reply Status();
  Reply Cancel(std::string_view params);
  Reply Approve(const sdk::wire::CallContext& ctx, std::string_view params);
  Reply Conversations(std::string_view params);

  std::string SelectedWorkspace(const char* fallback) const;
  bool UIThreadRuns() const;
  // Runs fn on the UI thread and waits a short while for it; at once
  // without a UI thread.
  void RunOnUIAndWait(const sdk::wire::CallContext& ctx, std::function<void()> fn);

  AgentArea& agent_;
  Deps deps_;
};

}  // namespace kolu::app
