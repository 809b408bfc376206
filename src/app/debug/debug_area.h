#pragma once
// The run-and-debug manager of the active workspace: made when a workspace
// folder first asks for it, replaced when another folder does (the old one is
// stopped on a background task, so a running adapter never holds the frame).

#include <memory>
#include <mutex>
#include <string>

namespace kolu::debug {
class Manager;
}

namespace kolu::app {

struct Services;

class DebugArea {
 public:
  struct Deps {
    Services& core;
  };
  explicit DebugArea(Deps deps);
  ~DebugArea();
  DebugArea(const DebugArea&) = delete;
  DebugArea& operator=(const DebugArea&) = delete;

  // The manager of a workspace folder; null for an empty folder. The pointer
  // stays good until another folder is asked for.
  debug::Manager* ForWorkspace(const std::string& root);

 private:
  Services& core_;
  std::mutex mu_;
  std::string root_;
  std::shared_ptr<debug::Manager> manager_;
};

}  // namespace kolu::app
