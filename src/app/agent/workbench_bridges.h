#pragma once
// The agent's language-server, run-and-debug and log-collector tools reach
// the workbench through these bridges, over the language and debug areas'
// public faces. They own nothing; the App closes the turns before the areas.

#include <functional>
#include <memory>
#include <string>

#include "agentchat/tools/bridges.h"

namespace kolu::editor {
class Manager;
}

namespace kolu::app {

class LanguageArea;
class DebugArea;

struct LanguageBridgeDeps {
  LanguageArea& language;
  // The editor's open documents (their text goes before the disk's); may be null.
  editor::Manager* documents = nullptr;
  // The selected workspace's root (relative paths, workspace symbols).
  std::function<std::string()> active_root;
};
std::shared_ptr<agentchat::LSPBridge> NewAgentLSPBridge(LanguageBridgeDeps deps);

std::shared_ptr<agentchat::DebugBridge> NewAgentDebugBridge(DebugArea& debug);

// The program's one log collector, made stopped.
std::shared_ptr<agentchat::DebugIngestBridge> NewAgentDebugIngest();

}  // namespace kolu::app
