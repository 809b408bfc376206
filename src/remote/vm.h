#pragma once
// The list of local QEMU virtual machines: kept in the data folder, started
// as detached emulator processes (they outlive the program), watched until
// they end, stopped on request, and asked for their state over QMP on a Unix
// socket beside the list.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace kolu::remote {

inline constexpr std::string_view kVMListFile = "vms-v1.json";

struct VMSpec {
  std::string ID{};
  std::string Name{};
  std::string OS{};       // "linux" (default) or "windows"
  std::string Arch{};     // "x86_64" (default) or "arm64"
  std::string Backend{};  // "qemu"
  int CPUs = 0;
  int MemoryMB = 0;
  std::string DiskPath{};
  std::string ISOPath{};
  int SSHPort = 0;
  bool Running = false;
  int PID = 0;
  std::string Workspace{};
};

std::string DefaultSSHUser(std::string_view os);
bool IsKoluManaged(std::string_view backend);
std::string QEMUBinary(std::string_view arch);
// One QEMU option value: commas doubled, so a value cannot add options of its own.
std::string EscapeQEMUValue(std::string_view value);
// The emulator's arguments (without the program); the QMP socket is added by Start.
std::vector<std::string> BuildQEMUArgs(const VMSpec& spec);

std::string EncodeVMList(const std::vector<VMSpec>& vms);
// Malformed text gives an empty list.
std::vector<VMSpec> DecodeVMList(std::string_view text);

class VMManager {
 public:
  using LookUp = std::function<Result<std::string>(std::string_view program)>;
  // Loads the list at once; a blank folder keeps it in memory only.
  static std::unique_ptr<VMManager> NewVMManager(std::string dir, LookUp look_up = {});
  ~VMManager();
  VMManager(const VMManager&) = delete;
  VMManager& operator=(const VMManager&) = delete;

  Result<VMSpec> Create(VMSpec spec);
  std::vector<VMSpec> List() const;
  Status Start(const std::string& id);
  Status Stop(const std::string& id);
  Status Delete(const std::string& id);
  // The QMP "query-status" answer of a running machine ("running", "paused", ...).
  Result<std::string> QueryStatus(const std::string& id) const;
  std::string StatePath() const;
  std::string QMPSocketPath(const std::string& id) const;

 private:
  VMManager(std::string dir, LookUp look_up);
  void Load();
  Status SaveLocked();
  void Wait(std::stop_token stop, std::string id, uint64_t generation, int pid, int pidfd);

  struct Proc {
    int pid = 0;
    uint64_t generation = 0;
    base::UniqueFd pidfd;
  };

  mutable std::mutex mu_;
  const std::string dir_;
  LookUp look_up_;
  std::vector<VMSpec> vms_;
  std::map<std::string, Proc> procs_;
  uint64_t generation_ = 0;
  base::UniqueFd wake_;  // an eventfd: ends the waiters when the manager goes
  std::vector<std::jthread> waiters_;
};

}  // namespace kolu::remote
