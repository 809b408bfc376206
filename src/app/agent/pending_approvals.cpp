/*
 * Holds the tool calls waiting for approval under one mutex, in filing order, and remembers the
 * last kSettledKept IDs that were answered or expired. Record adds or refreshes an entry, but not
 * one already settled. FindLocked resolves a key in three passes (request ID, then tool-call ID,
 * then tool name), each from newest to oldest. Take and DropOwner move IDs into the settled list,
 * so a snapshot that arrives late cannot file them again.
 */
#include "app/agent/pending_approvals.h"

#include <algorithm>
#include <set>

#include "agentchat/tools/approval.h"

namespace kolu::app {

void PendingApprovals::Record(const agentchat::ApprovalRequest& req, std::string_view owner) {
  // A request without an ID could never be answered, so it is not filed.
  if (req.ID.empty()) return;
  std::lock_guard lock(mu_);
  // A settled ID is ignored even when it comes back with new keys, because it came from a snapshot
  // made before the answer.
  if (std::find(settled_.begin(), settled_.end(), req.ID) != settled_.end()) return;
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == req.ID; });
  // Refiling keeps the entry's position and seq, so "__last__" keeps naming the request that was
  // filed most recently. An empty owner does not wipe a known one.
  if (it != entries_.end()) {
    it->tool_id = req.ToolID;
    it->tool_name = req.ToolName;
    if (!owner.empty()) it->owner = owner;
    return;
  }
  entries_.push_back(Entry{next_seq_++, req.ID, req.ToolID, req.ToolName, std::string(owner)});
}

long PendingApprovals::FindLocked(std::string_view key) const {
  if (key.empty() || entries_.empty()) return -1;
  // Entries are kept oldest first, so the newest is the last index.
  const long newest = static_cast<long>(entries_.size()) - 1;
  if (key == kLastApprovalKey) return newest;
  // A request ID is unique; a tool-call ID names one call; a tool name
  // names the newest waiting call of the tool.
  for (auto field : {&Entry::id, &Entry::tool_id, &Entry::tool_name}) {
    for (long i = newest; i >= 0; --i) {
      const std::string& value = entries_[static_cast<size_t>(i)].*field;
      // Empty fields never match, so an entry without a tool-call ID cannot be found by one.
      if (!value.empty() && value == key) return i;
    }
  }
  return -1;
}

void PendingApprovals::SettleLocked(std::string id) {
  settled_.push_back(std::move(id));
  // Only the newest 256 settled IDs are kept. Past that, an old ID can be filed again by a late
  // snapshot.
  if (settled_.size() > kSettledKept) settled_.pop_front();
}

bool PendingApprovals::Knows(std::string_view request_id) const {
  if (request_id.empty()) return false;
  std::lock_guard lock(mu_);
  return std::find(settled_.begin(), settled_.end(), request_id) != settled_.end() ||
         std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == request_id; });
}

std::string PendingApprovals::Lookup(std::string_view key) const {
  std::lock_guard lock(mu_);
  const long i = FindLocked(key);
  return i < 0 ? std::string() : entries_[static_cast<size_t>(i)].id;
}

std::string PendingApprovals::Take(std::string_view key) {
  std::lock_guard lock(mu_);
  const long i = FindLocked(key);
  if (i < 0) return {};
  // The ID is moved out before the erase, because the erase invalidates the entry.
  std::string id = std::move(entries_[static_cast<size_t>(i)].id);
  entries_.erase(entries_.begin() + i);
  SettleLocked(id);
  return id;
}

size_t PendingApprovals::DropOwner(std::string_view owner) {
  if (owner.empty()) return 0;
  std::lock_guard lock(mu_);
  // Every entry of the owner is settled as it is removed, so any of its IDs that come back later
  // are ignored.
  return std::erase_if(entries_, [&](const Entry& e) {
    if (e.owner != owner) return false;
    SettleLocked(e.id);
    return true;
  });
}

bool PendingApprovals::HasPending() const {
  std::lock_guard lock(mu_);
  return !entries_.empty();
}

size_t PendingApprovals::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::map<std::string, std::string> PendingApprovals::Keys() const {
  std::lock_guard lock(mu_);
  std::set<std::string> keys;
  for (const Entry& e : entries_) {
    for (const std::string* k : {&e.id, &e.tool_id, &e.tool_name}) {
      if (!k->empty()) keys.insert(*k);
    }
  }
  // "__last__" is added only when something waits, so the lookup below always finds an entry for
  // every key.
  if (!entries_.empty()) keys.insert(std::string(kLastApprovalKey));
  std::map<std::string, std::string> out;
  // Each key is resolved with the same rules as Lookup; for example, a tool name shared by two
  // requests maps to the newer one.
  for (const std::string& k : keys) out[k] = entries_[static_cast<size_t>(FindLocked(k))].id;
  return out;
}

}  // namespace kolu::app
