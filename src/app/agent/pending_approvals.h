#pragma once
// The tool calls that wait for the user's approval, findable by the keys a
// person or a client knows them by: the request ID, the tool-call ID, the
// tool name, and "__last__" for the newest one still waiting. A request that
// is answered or expires leaves the table under every key at once, so no key
// is left pointing at a request that no gate holds any more.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kolu::agentchat {
struct ApprovalRequest;
}

namespace kolu::app {

inline constexpr std::string_view kLastApprovalKey = "__last__";

// Thread-safe; its lock is a leaf (nothing is called under it).
class PendingApprovals {
 public:
  // Files a waiting request, newest. Filing an ID that is already there
  // updates its keys and keeps its age, so a snapshot that shows the same
  // request again does not make it newer than a later one. owner: the chat
  // tab whose turn waits (may be empty). A request without an ID is ignored,
  // and so is one that was answered or expired already: a snapshot made
  // before the answer must not file it again.
  void Record(const agentchat::ApprovalRequest& req, std::string_view owner = {});
  // Whether the request is waiting or was settled (answered or expired) lately.
  bool Knows(std::string_view request_id) const;

  // The request ID a key names: a request ID, then a tool-call ID, then a
  // tool name (the newest waiting request of that tool), or "__last__".
  // Empty when nothing matches.
  std::string Lookup(std::string_view key) const;

  // Takes the request a key names (as Lookup finds it) out of the table and
  // answers its ID; empty when nothing matches.
  std::string Take(std::string_view key);

  // The requests of an owner whose turn has ended expire; answers how many.
  size_t DropOwner(std::string_view owner);

  bool HasPending() const;
  size_t size() const;
  // Every key with the request ID it names, "__last__" included.
  std::map<std::string, std::string> Keys() const;

 private:
  struct Entry {
    uint64_t seq = 0;  // filing order; larger is newer
    std::string id;
    std::string tool_id;
    std::string tool_name;
    std::string owner;
  };
  // Index into entries_ of the request a key names, newest first per rule;
  // -1 when none. Called under mu_.
  long FindLocked(std::string_view key) const;
  void SettleLocked(std::string id);

  // How many settled request IDs are remembered.
  static constexpr size_t kSettledKept = 256;

  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // filing order, oldest first
  uint64_t next_seq_ = 1;
  std::deque<std::string> settled_;  // oldest first
};

}  // namespace kolu::app
