#pragma once
// One libssh session shared by every channel opened on it. libssh sessions are
// not thread-safe, so every call on the session and its channels runs under
// one lock; a thread that waits for data lets one waiter at a time block in
// poll() on the socket without the lock, and wakes the others when it has read.

#include <libssh/libssh.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"

namespace kolu::remote {

class Transport {
 public:
  // Takes ownership of the session (already connected and authenticated) and of the socket
  // it was given, which is closed with it.
  explicit Transport(ssh_session session, int socket_fd = -1);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Runs fn(session) under the lock, then wakes waiters (fn may have read the
  // socket on their behalf). Fails once the session is closed.
  template <class Fn>
  auto With(Fn&& fn) {
    std::unique_lock lock(mu_);
    auto r = fn(closed_ ? nullptr : session_);
    NotifyLocked();
    return r;
  }

  // Waits under the lock until ready(session) is true (called with the lock
  // held; it may read the socket), the session closes, or stop is requested.
  // False when stopped or closed before ready.
  bool WaitUntil(std::unique_lock<std::mutex>& lock, const std::function<bool(ssh_session)>& ready,
                 std::stop_token stop);

  std::unique_lock<std::mutex> Lock() { return std::unique_lock(mu_); }
  ssh_session SessionLocked() const { return closed_ ? nullptr : session_; }
  bool ClosedLocked() const { return closed_; }
  void NotifyLocked();

  // Disconnects; every later call sees a closed session.
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  ssh_session session_;
  bool closed_ = false;
  bool polling_ = false;
  uint64_t wakes_ = 0;  // counts NotifyLocked calls, so a waiter knows it was woken
  int wake_[2] = {-1, -1};
  int socket_fd_ = -1;
};

std::string SSHErrorText(ssh_session session);

// One channel on a transport.
class Channel {
 public:
  Channel(std::shared_ptr<Transport> transport, ssh_channel channel);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Opens a session channel.
  static Result<std::unique_ptr<Channel>> OpenSession(const std::shared_ptr<Transport>& transport);
  // Opens a direct-tcpip channel to host:port as seen from the server.
  static Result<std::unique_ptr<Channel>> OpenForward(const std::shared_ptr<Transport>& transport,
                                                      const std::string& host, int port);

  // Reads standard output (or error); 0 at the end of the stream.
  Result<size_t> Read(char* buf, size_t n, bool is_stderr, std::stop_token stop = {});
  // Reads whatever both streams hold once either has data; both empty with
  // eof set at the end.
  struct Chunk {
    std::string out, err;
    bool eof = false;
  };
  Result<Chunk> ReadEither(std::stop_token stop, size_t max_each);
  // Appends everything the output stream holds (at most max bytes), waiting
  // for some; false at the end of the stream. One large read keeps libssh
  // from shifting its buffer once per small read.
  Result<bool> ReadAvailable(std::string& into, size_t max, std::stop_token stop = {});
  Status Write(std::string_view data);
  Status SendEOF();
  // The exit status the server reported, or -1 when it sent none.
  int ExitStatus();
  // Runs a request (pty, shell, exec, subsystem, window change) on the channel.
  Status Request(const char* what, const std::function<int(ssh_channel)>& fn);
  Status Close();

 private:
  std::shared_ptr<Transport> transport_;
  ssh_channel channel_;
  bool closed_ = false;  // under the transport's lock
};

// Copies between a channel and a socket until either side ends: the channel's
// end shuts the socket for writing, the socket's end sends the channel EOF.
class ChannelPipe {
 public:
  // Takes both; the socket is closed when the pipe is destroyed.
  ChannelPipe(std::unique_ptr<Channel> channel, int socket_fd);
  ~ChannelPipe();
  ChannelPipe(const ChannelPipe&) = delete;
  ChannelPipe& operator=(const ChannelPipe&) = delete;
  // Both directions have ended.
  bool Done() const { return down_done_ && up_done_; }

 private:
  std::unique_ptr<Channel> channel_;
  int fd_;
  std::atomic<bool> down_done_{false}, up_done_{false};
  std::jthread down_, up_;
};

}  // namespace kolu::remote
