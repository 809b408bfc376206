#pragma once
// Watches the bytes held in live heap allocations and, when the figure crosses
// a threshold, runs named reclaim callbacks with the pressure level so caches
// elsewhere can shrink. Counts how often it did so.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace kolu::perf {

enum PressureLevel : int { kPressureNone = 0, kPressureWarning = 1, kPressureCritical = 2 };

struct ReclamationStats {
  int64_t WarningCount = 0;
  int64_t CriticalCount = 0;
  PressureLevel LastLevel = kPressureNone;
  int64_t Triggers = 0;
  bool operator==(const ReclamationStats&) const = default;
};

inline constexpr uint64_t kDefaultWarningBytes = uint64_t{512} << 20;
inline constexpr uint64_t kDefaultCriticalBytes = uint64_t{1} << 30;
inline constexpr std::chrono::seconds kDefaultMonitorInterval{2};

// glibc's in-use arena bytes plus mmapped bytes (mallinfo2).
uint64_t LiveHeapBytes();

using ReclaimCallback = std::function<void(PressureLevel)>;
using ReclaimPanicHandler = std::function<void(const std::string& name, std::exception_ptr crash)>;

class MemoryPressureGovernor {
 public:
  // heap_reader: the live-heap figure; default LiveHeapBytes.
  explicit MemoryPressureGovernor(std::function<uint64_t()> heap_reader = {});
  ~MemoryPressureGovernor();  // stops and joins every monitor
  MemoryPressureGovernor(const MemoryPressureGovernor&) = delete;
  MemoryPressureGovernor& operator=(const MemoryPressureGovernor&) = delete;

  // Critical becomes the larger of the two.
  void SetThresholds(uint64_t warning_bytes, uint64_t critical_bytes);
  // Replaces any callback of that name; an empty callback is ignored.
  void Register(const std::string& name, ReclaimCallback callback);
  void Unregister(const std::string& name);
  // Called with a crashing callback's name; no stack.
  void SetOnPanic(ReclaimPanicHandler handler);

  PressureLevel LevelFor(uint64_t heap_bytes) const;
  // Reads the heap and runs a pass at its level when that is not 0.
  PressureLevel Poll();
  // One reclaim pass at any level (0 included), callbacks run on this thread.
  void Trigger(PressureLevel level);
  ReclamationStats Stats() const;

  // Starts one more monitor: every interval (0 or less: 2 s) it reads the heap
  // and runs a pass when the level changed to a non-zero one. Ends when
  // context stops or the governor is destroyed.
  void StartMonitor(std::stop_token context, std::chrono::nanoseconds interval);

 private:
  void MonitorLoop(std::stop_token stop, std::chrono::nanoseconds interval);

  const std::function<uint64_t()> heap_reader_;

  mutable std::shared_mutex mu_;
  std::map<std::string, ReclaimCallback> callbacks_;
  ReclamationStats stats_;
  ReclaimPanicHandler on_panic_;
  uint64_t warning_bytes_ = kDefaultWarningBytes;
  uint64_t critical_bytes_ = kDefaultCriticalBytes;

  struct Monitor {
    std::jthread thread;
    std::unique_ptr<std::stop_callback<std::function<void()>>> forward;  // caller's stop → thread's
  };
  std::mutex monitors_mu_;
  std::vector<Monitor> monitors_;
};

// The governor the application runs with: thresholds 512 MiB and 1 GiB.
std::unique_ptr<MemoryPressureGovernor> NewMemoryPressureGovernor(std::function<uint64_t()> heap_reader = {});

}  // namespace kolu::perf
