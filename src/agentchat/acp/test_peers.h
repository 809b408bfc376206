#pragma once
// The npm protocol peers of the tests and the agents built from them.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agentchat/acp/acp_client.h"

namespace kolu::agentchat::acp::testpeers {

inline const std::filesystem::path kPeers = KOLU_TEST_PEERS_DIR;

inline bool Installed() { return std::filesystem::exists(kPeers / "node_modules" / "@agentclientprotocol" / "sdk"); }

// The SDK-based test agent with extra flags ("--brisel", "--hang-health").
inline ACPTarget SDKAgent(std::vector<std::string> flags = {}) {
  std::vector<std::string> args{(kPeers / "acp_agent.mjs").string()};
  args.insert(args.end(), flags.begin(), flags.end());
  return {"kolu-test-agent", "node", std::move(args)};
}

inline ACPTarget FaultAgent(const std::string& mode) {
  return {"fault", "node", {(kPeers / "fault_agent.mjs").string(), mode}};
}

inline CallContext Within(std::chrono::nanoseconds d = std::chrono::seconds(30)) { return CallContext::WithTimeout(d); }

}  // namespace kolu::agentchat::acp::testpeers

#define REQUIRE_PEERS() \
  if (!::kolu::agentchat::acp::testpeers::Installed()) GTEST_SKIP() << "npm peers not installed"
