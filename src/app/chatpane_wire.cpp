// Chat pane wiring: the App's one pane state, made with the main window.
#include "app/app.h"
#include "ui/agentchat/state.h"

namespace kolu::app {

void App::attachChatPane() {
  if (AgentUI_) return;
  ui::agentchat::RegisterTexts();
  AgentUI_ = std::make_unique<ui::agentchat::PaneState>();
}

}  // namespace kolu::app
