#pragma once
// The workspace roots the program acts in: the selected workspace's root as
// the shell last projected it, and the root the control API and the agent were
// started for. Any thread.

#include <mutex>
#include <string>

namespace kolu::app {

class WorkspaceRoots {
 public:
  std::string Last() const {
    std::lock_guard lock(mu_);
    return last_;
  }
  void SetLast(std::string root) {
    std::lock_guard lock(mu_);
    last_ = std::move(root);
  }
  std::string Active() const {
    std::lock_guard lock(mu_);
    return active_;
  }
  void SetActive(std::string root) {
    std::lock_guard lock(mu_);
    active_ = std::move(root);
  }

 private:
  mutable std::mutex mu_;
  std::string last_;
  std::string active_;
};

}  // namespace kolu::app
