#pragma once
// The server's built-in, in-memory workbench: the answer of last resort for
// every control method that no application handler takes.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "sdk/wire/call_context.h"
#include "sdk/wire/rpc.h"

namespace kolu::sdk::model {

// Receives the model's events ("terminal.activity", "agentchat.updated",
// "notification.added") after the model lock is released.
using PublishFunc = std::function<void(std::string_view topic, const nlohmann::json& payload)>;

using Reply = std::expected<nlohmann::json, wire::RpcError>;

// Largest screen text a surface keeps after terminal.send.
inline constexpr size_t kScreenLimit = 262'144;

class AppState {
 public:
  // root "" or blank means "."; socket_path is reported by sdk.manifest.
  AppState(std::string_view root, std::string socket_path, PublishFunc publish);
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Answers one method; unknown names give -32601 "Method not found".
  Reply Dispatch(const wire::CallContext& ctx, std::string_view method, std::string_view params);

  // Moves the file-system root (cleaned); blank roots are ignored.
  void SetFSRoot(std::string_view root);
  std::string FSRoot() const;

  // The record behind the model; defined in model_state.h.
  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace kolu::sdk::model
