#pragma once
// A stand-in for logind on a test's own system bus: Manager.Inhibit hands
// out a lock descriptor and records it (a lock ends when the caller closes
// every copy of it), and PrepareForSleep is sent on request.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <systemd/sd-bus.h>

namespace kolu::desktop {
class BusLoop;
}

namespace kolu::desktop::testing {

struct Inhibitor {
  std::string what, who, why, mode;
  bool released = false;
  friend bool operator==(const Inhibitor&, const Inhibitor&) = default;
};

class FakeLogind {
 public:
  static std::unique_ptr<FakeLogind> Start(const std::string& address);
  ~FakeLogind();

  // Every lock handed out, in order, with whether it has been released.
  std::vector<Inhibitor> Inhibitors();
  void PrepareForSleep(bool sleeping);

 private:
  FakeLogind() = default;
  static int OnInhibit(sd_bus_message* m, void* data, sd_bus_error* err);

  std::unique_ptr<BusLoop> loop_;
  sd_bus_slot* slot_ = nullptr;
  std::mutex mu_;
  struct Lock {
    Inhibitor info;
    int fd = -1;  // our end: hung up once the holder's copies are closed
  };
  std::vector<Lock> locks_;  // (mu_)
};

}  // namespace kolu::desktop::testing
