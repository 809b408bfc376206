#pragma once
// The agent's tools reach the language servers through this bridge: the
// diagnostics the servers hold for a file, definitions, references, hover
// text and symbols, and the notice that a tool changed a file on disk.

#include <memory>

#include "agentchat/tools/bridges.h"

namespace kolu::app {

class LanguageArea;

// The area must outlive the bridge's calls (the App closes turns first).
std::shared_ptr<agentchat::LSPBridge> NewLanguageBridge(LanguageArea& area);

}  // namespace kolu::app
