#pragma once
// Pieces shared by the store's source files.

#include <mutex>
#include <string>

#include "agentchat/store/store.h"
#include "base/error.h"
#include "eventbus/eventbus.h"

namespace kolu::agentchat {

enum class Notice { kPublish, kSilent };

// Holds the store's mutex; on release publishes the change notice when asked
// to (the bus is read while the lock is still held).
class Store::Guard {
 public:
  Guard(Store& store, Notice notice) : store_(store), lock_(store.mu_), publish_(notice == Notice::kPublish) {}
  ~Guard() { Release(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  void SetPublish(bool publish) { publish_ = publish; }
  void Release() {
    if (!lock_.owns_lock()) return;
    eventbus::Bus* bus = store_.bus_;
    lock_.unlock();
    if (publish_ && bus != nullptr) bus->Publish(eventbus::kAgentChatUpdated);
  }

 private:
  Store& store_;
  std::unique_lock<std::mutex> lock_;
  bool publish_;
};

// The flush timer's way back into the store; cleared when the store goes, and
// held while a callback runs so the store cannot go mid-callback.
struct Store::FlushGate {
  std::mutex mu;
  Store* store = nullptr;
};

// mkdir -p with the given mode for each folder made.
Status MkdirAll(const std::string& path, uint32_t mode);
// rm -rf; errors are ignored by every caller, so none is returned.
void RemoveAll(const std::string& path);

// Running rows become "interrupted", awaiting ones "failed"; the turn is over.
void SettleInterrupted(Conversation& c, Time updated_at);

constexpr uint32_t kFolderPerm = 0700;  // the data folder is owner-only
constexpr uint32_t kStateFilePerm = 0600;
constexpr uint32_t kBlobPerm = 0600;

}  // namespace kolu::agentchat
