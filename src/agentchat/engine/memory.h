#pragma once
// Memory that outlives a conversation: facts read from "memory-facts-v1.json"
// beside the conversation store (never written by the program), and the
// workspace's playbooks in ".kolu/playbooks". Each turns into a short tail
// for the user's last message, redacted and capped in bytes.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kolu::agentchat::engine {

inline constexpr std::string_view kMemoryFactsFile = "memory-facts-v1.json";

struct MemoryFact {
  std::string ID;
  std::string Text;
  std::string Kind;
  std::string Epistemic;
  std::string EvidenceRef;
  std::string CreatedAt;  // RFC 3339 text as stored
  bool operator==(const MemoryFact&) const = default;
};

struct Playbook {
  std::string Name;
  std::vector<std::string> Triggers;
  std::string Body;
  std::string Path;
  bool operator==(const Playbook&) const = default;
};

// A missing file is no facts; an empty or undecodable one is an error.
Result<std::vector<MemoryFact>> LoadMemoryFacts(std::string_view folder);
// The tail texts; empty when there is nothing to add.
std::string EpistemicTail(const std::vector<MemoryFact>& facts, size_t budget);
Playbook ParsePlaybook(std::string_view path, std::string_view text);
Result<std::vector<Playbook>> LoadPlaybooks(std::string_view workspace);
std::string RecallTail(const std::vector<Playbook>& playbooks, std::string_view query, size_t budget);

}  // namespace kolu::agentchat::engine
