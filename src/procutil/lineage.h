#pragma once
// Which processes come from the process groups this program started for a
// purpose: a registry of those groups, held for as long as each group runs,
// and a walk up a process's parent chain through /proc that asks, at every
// step, whether the process belongs to a registered group.

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace kolu::procutil {

// The fields of /proc/<pid>/stat the walk needs.
struct ProcStat {
  pid_t pid = 0;
  char state = 0;  // 'R', 'S', 'Z' (ended, not yet reaped), ...
  pid_t ppid = 0;
  pid_t pgid = 0;
  pid_t sid = 0;
  // Foreground process group of the controlling terminal; -1 without one
  // (or when the line stops before the field).
  pid_t tpgid = -1;
};

// Parses one /proc/<pid>/stat line; none when it is malformed. The command
// name in parentheses may hold spaces and ')'.
std::optional<ProcStat> ParseProcStat(std::string_view line);
// Reads the stat line of a live process (a bounded read); fails with
// base::kNotFound when the process is gone.
kolu::Result<ProcStat> ReadProcStat(pid_t pid);

// Thread-safe. A registration keeps the registry's state alive, so the two
// may go in any order.
class ProcessGroupRegistry {
  struct State;

 public:
  // Files one process group until it is destroyed or reset. Move-only.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { Reset(); }

    void Reset();
    bool Active() const { return state_ != nullptr; }

   private:
    friend class ProcessGroupRegistry;
    Registration(std::shared_ptr<State> state, pid_t pgid) : state_(std::move(state)), pgid_(pgid) {}
    std::shared_ptr<State> state_;
    pid_t pgid_ = 0;
  };

  ProcessGroupRegistry();
  ProcessGroupRegistry(const ProcessGroupRegistry&) = delete;
  ProcessGroupRegistry& operator=(const ProcessGroupRegistry&) = delete;

  // A group id below 2 is not filed (the registration is inactive).
  Registration Register(pid_t pgid);
  bool Contains(pid_t pgid) const;
  // How many groups are filed.
  size_t size() const;

 private:
  std::shared_ptr<State> state_;
};

enum class Lineage {
  kOutside,  // the chain reached pid 1 without meeting a registered group
  kInside,   // the process or one of its ancestors belongs to a registered group
  kUnknown,  // the process is gone, or its chain could not be followed to the end
};

// Walks from pid through its parents up to pid 1. A parent that vanishes
// during the walk is replaced by the process's new parent (re-read once).
// The walk is bounded: a chain longer than kMaxLineageDepth is kUnknown.
Lineage TraceLineage(pid_t pid, const ProcessGroupRegistry& groups);

inline constexpr int kMaxLineageDepth = 1024;

}  // namespace kolu::procutil
