#pragma once
// Single instance per data folder. The first process takes an flock on a lock
// file in the data folder and listens on an owner-only Unix socket named from a
// hash of that folder; a later start hands its arguments and working folder
// to it over that socket and ends. Programs with different data folders run
// side by side.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace kolu::instance {

// What a second start hands to the first one.
struct Request {
  std::vector<std::string> args;  // without the program name
  std::string cwd;
  friend bool operator==(const Request&, const Request&) = default;
};

using Handler = std::function<void(Request)>;

struct Options {
  std::string data_dir;
  // Folder for the socket. Empty: $XDG_RUNTIME_DIR when it is ours and 0700,
  // else "<data_dir>/run" (created 0700).
  std::string runtime_dir;
};

// Largest request accepted from a second start.
inline constexpr size_t kMaxRequestBytes = 1 << 20;

// The held lock and its listener. Destruction stops listening, removes the
// socket and releases the lock.
class Lock {
 public:
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Delivers every request (those that arrived before this call first, in
  // arrival order) to handler on the listener's thread. Only requests from
  // processes of the same user are accepted.
  void Listen(Handler handler);
  const std::string& SocketPath() const;

 private:
  friend Result<std::unique_ptr<Lock>> TryAcquire(const Options& options);
  struct Impl;
  explicit Lock(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The lock, or an error with code base::kAlreadyExists when another process
// holds it. Other errors: the data folder or the socket could not be set up.
Result<std::unique_ptr<Lock>> TryAcquire(const Options& options);

// Hands request to the process holding the lock and waits for its receipt.
Status Forward(const Options& options, const Request& request);

// The socket path used for options (exposed for tests and diagnostics).
Result<std::string> SocketPath(const Options& options);

}  // namespace kolu::instance
