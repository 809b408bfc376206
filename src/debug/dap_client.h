#pragma once
// The client side of the Debug Adapter Protocol over a pair of descriptors
// (an adapter's standard streams) or one TCP connection. Requests are framed
// by a Content-Length header and matched to their callers by sequence number;
// events reach one handler, in order, on a dispatcher thread of their own.
// A request from the adapter gets an error reply at once, every request has
// a deadline, and a message beyond the caps fails the connection.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/unique_fd.h"
#include "debug/state.h"

namespace kolu::debug::dap {

inline constexpr size_t kHeaderLimit = 65536;
inline constexpr int64_t kBodyLimit = 32 * 1024 * 1024;
inline constexpr size_t kEventQueueLimit = 4096;
inline constexpr std::chrono::seconds kRequestTimeout{30};
// Launching may build the program first (delve compiles Go before it runs).
inline constexpr std::chrono::seconds kLaunchTimeout{120};

using Clock = std::chrono::steady_clock;

struct Event {
  std::string Event;
  nlohmann::json Body;  // null when absent
  std::string Raw;
  int64_t Seq = 0;
};

struct Thread {
  int64_t ID = 0;
  std::string Name;
};
struct Scope {
  std::string Name;
  int64_t VariablesReference = 0;
};
struct BreakpointResult {
  int64_t Line = 0;
  bool Verified = false;
};

// Frames and writes one message; the payload must be JSON.
Status WriteMessage(int fd, std::string_view payload);

// Reads messages from a descriptor through its own buffer.
class MessageReader {
 public:
  explicit MessageReader(int fd, int wake_fd = -1) : fd_(fd), wake_fd_(wake_fd) {}
  // The next body; an empty body is returned empty. Fails with kUnavailable
  // at the end of the stream or when woken.
  Result<std::string> Read();

 private:
  Status Fill();
  int fd_;
  int wake_fd_;
  std::string buf_;
  size_t pos_ = 0;
};

// The length announced in a header block (the lines before the empty line).
Result<int64_t> ContentLength(std::string_view header);

struct CallOptions {
  Clock::time_point deadline = Clock::now() + kRequestTimeout;
  std::stop_token stop{};
};

class Client {
 public:
  // Takes both descriptors; read_fd and write_fd may be the same socket
  // (is_socket), which Close then shuts down.
  static std::shared_ptr<Client> New(base::UniqueFd read_fd, base::UniqueFd write_fd, bool is_socket = false);
  // One attempt to connect to host:port (or [v6]:port) before the deadline.
  static Result<std::shared_ptr<Client>> DialTCP(std::string_view address, Clock::time_point deadline,
                                                 std::stop_token stop = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Events that arrive before a handler is set are dropped.
  void SetOnEvent(std::function<void(const Event&)> handler);
  void Close();
  bool Closed() const;

  // The generic request: the response body (null when none).
  Result<nlohmann::json> Call(std::string_view command, nlohmann::json arguments, const CallOptions& opts = {});
  // The same in two steps: Begin sends and answers the sequence number,
  // Await waits for that request's response.
  Result<int64_t> Begin(std::string_view command, nlohmann::json arguments);
  Result<nlohmann::json> Await(int64_t seq, std::string_view command, const CallOptions& opts = {});

  Result<nlohmann::json> Initialize();
  Status Launch(nlohmann::json arguments);
  Status Attach(nlohmann::json arguments);
  Result<std::vector<BreakpointResult>> SetSourceBreakpoints(const std::string& path,
                                                             const std::vector<Breakpoint>& breakpoints);
  Result<std::vector<BreakpointResult>> SetBreakpoints(const std::string& path, const std::vector<int64_t>& lines);
  Status ConfigurationDone();
  Status Continue(int64_t thread_id);
  Status Next(int64_t thread_id);
  Status StepIn(int64_t thread_id);
  Status StepOut(int64_t thread_id);
  Status Pause(int64_t thread_id);
  Result<std::vector<Thread>> Threads();
  Result<std::vector<StackFrame>> StackTrace(int64_t thread_id);
  Result<std::vector<Scope>> Scopes(int64_t frame_id);
  Result<std::vector<Variable>> Variables(int64_t reference);
  Result<std::string> EvaluateInContext(const CallOptions& opts, std::string_view expression, int64_t frame_id,
                                        std::string_view context);
  Result<std::string> Evaluate(const CallOptions& opts, std::string_view expression, int64_t frame_id);
  Status Disconnect(const CallOptions& opts = {});

  // Reverse requests answered with an error so far (for tests and logs).
  int64_t RefusedReverseRequests() const;

 private:
  struct Events;
  Client(base::UniqueFd read_fd, base::UniqueFd write_fd, bool is_socket);
  void ReadLoop();
  void FailAll(Error reason);
  Status Send(const nlohmann::json& message);
  void Refuse(const nlohmann::json& request);

  base::UniqueFd read_fd_;
  base::UniqueFd write_fd_;
  bool is_socket_ = false;
  base::UniqueFd wake_read_;
  base::UniqueFd wake_write_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  int64_t seq_ = 0;
  std::map<int64_t, std::optional<nlohmann::json>> pending_;
  bool closed_ = false;
  Error fail_err_;
  int64_t refused_ = 0;

  std::mutex write_mu_;
  std::shared_ptr<Events> events_;
  std::thread dispatcher_;
  std::thread reader_;
};

}  // namespace kolu::debug::dap
