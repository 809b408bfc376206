#pragma once
// What the git services of one process share: one action gate per
// repository folder, the repositories' generation counters and the status
// and branch caches with their single-flight groups. Tests make their own.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "git/service.h"

namespace kolu::git {

class Registry {
 public:
  // The process's own (cache files in the user's private cache folder).
  static std::shared_ptr<Registry> Shared();
  // cache_dir: the folder holding "status" and "branches"; blank = the
  // user's cache folder "git-status-cache" (owner-only).
  explicit Registry(std::string cache_dir = {});
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The gate of a canonical folder; a blank one gets a gate nobody shares.
  std::shared_ptr<ActionGate> GateFor(const std::string& canonical);
  uint64_t Generation(const std::string& repo);
  void BumpGeneration(const std::string& repo);

  struct Caches;
  Caches& caches();  // built on first use

 private:
  std::string cache_dir_;
  std::mutex mu_;  // guards the maps below
  std::unordered_map<std::string, std::shared_ptr<ActionGate>> gates_;
  std::unordered_map<std::string, std::shared_ptr<std::atomic<uint64_t>>> generations_;
  std::once_flag caches_once_;
  std::unique_ptr<Caches> caches_;
};

}  // namespace kolu::git
