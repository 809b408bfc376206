#pragma once
// A stream connection (loopback TCP or Unix socket) whose reads and writes
// always have a finite deadline, and a frame reader over it.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "sdk/wire/endpoint.h"
#include "sdk/wire/rpc.h"

namespace kolu::sdk::wire {

using Clock = std::chrono::steady_clock;

// Error codes of connection I/O.
inline constexpr std::string_view kEOF = "eof";
inline constexpr std::string_view kClosed = "closed";
// base::kTimeout marks an expired deadline; base::kTooLarge an over-long frame.

enum class Transport { kTCP, kUnix };

class Conn {
 public:
  // Takes ownership of fd. fallback is used when a deadline is unset.
  Conn(int fd, Transport transport, std::string remote, Duration fallback);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Deadlines: now + d, with the fallback rule for d <= 0.
  void ArmRead(Duration d);
  void ArmWrite(Duration d);
  void SetReadDeadline(Clock::time_point t) { read_deadline_ = t; }
  void SetWriteDeadline(Clock::time_point t) { write_deadline_ = t; }

  // Reads what is available (at least one byte) before the read deadline.
  Result<size_t> Read(char* buf, size_t n);
  // Writes everything before the write deadline.
  Status WriteAll(std::string_view data);
  // Ends the connection for both sides; blocked Read/WriteAll return. Safe
  // from any thread; the descriptor is released by the destructor.
  void Shutdown();

  Transport GetTransport() const { return transport_; }
  const std::string& Remote() const { return remote_; }
  int Fd() const { return fd_; }

 private:
  Status WaitFor(short events, Clock::time_point deadline);

  int fd_;
  Transport transport_;
  std::string remote_;
  Duration fallback_;
  Clock::time_point read_deadline_{};
  Clock::time_point write_deadline_{};
};

// Reads frames through a 64 KiB buffer, keeping bytes after a line feed for
// the next frame.
class FrameReader {
 public:
  explicit FrameReader(Conn& conn, size_t cap = kMaxFrameBytes) : conn_(conn), framer_(cap) {}
  // One frame of at most the cap's content bytes, without its line feed. On
  // a read failure the error is returned and TakePartial() gives the
  // unterminated tail read so far; on an over-long line the error has code
  // base::kTooLarge.
  Result<std::string> ReadFrame();
  std::string TakePartial();

 private:
  Conn& conn_;
  LineFramer framer_;
  std::string partial_;
};

// Encodes a value (or a prepared line) and writes it with one line feed.
Status WriteLine(Conn& conn, std::string line);

// Dialing with a time-out. addr is "127.0.0.1:port".
Result<std::unique_ptr<Conn>> DialTCP(std::string_view addr, Duration timeout);
Result<std::unique_ptr<Conn>> DialUnix(const std::string& path, Duration timeout);

// Listeners.
Result<int> ListenTCPLoopback(std::string& addr_out);
Result<int> ListenUnix(const std::string& path);

// Whether a TCP peer address text ("host:port") is a loopback address.
bool LoopbackAddress(std::string_view host);
// Splits "host:port" (with [v6]:port); false on failure.
bool SplitHostPort(std::string_view addr, std::string& host, std::string& port);

}  // namespace kolu::sdk::wire
