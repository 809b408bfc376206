// Messages and tool events for the chat view's tests, built from the few fields a case sets.
#pragma once

#include <string>
#include <utility>

#include "ui/agentchat/state.h"

namespace kolu::ui::agentchat::testing {

inline MessageItem Msg(std::string id, std::string role, std::string text = "") {
  MessageItem m;
  m.ID = std::move(id);
  m.Role = std::move(role);
  m.Text = std::move(text);
  return m;
}

inline ToolEvent Tool(std::string id, std::string name, std::string status = "done") {
  ToolEvent t;
  t.ID = std::move(id);
  t.Name = std::move(name);
  t.Status = std::move(status);
  return t;
}

}  // namespace kolu::ui::agentchat::testing
