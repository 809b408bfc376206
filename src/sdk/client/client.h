#pragma once
// The client side of the control API: finds the endpoint, connects over the
// Unix socket or loopback TCP, authenticates with the token and makes calls
// one at a time on one connection.

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "sdk/wire/endpoint.h"
#include "sdk/wire/rpc.h"

namespace kolu::sdk::wire {
class Conn;
class FrameReader;
}  // namespace kolu::sdk::wire

namespace kolu::sdk::client {

// A failed call: the server's error object, or a text of the client or the
// platform ("sdk: client closed", "context deadline exceeded", a connect error).
struct CallError {
  std::optional<wire::RpcError> rpc;
  std::string text;
  // The error object's "code: message", else the text.
  std::string Text() const;
};

template <class T>
using CallResult = std::expected<T, CallError>;

struct DialOptions {
  std::string data_dir;       // empty: the folder of the tag
  std::string socket;         // the --socket value
  std::string endpoint_path;  // empty: found from data_dir / tag / socket
  std::string tag;
  wire::Duration timeout{0};  // <= 0: TimeoutFromEnv()
};

// Reads the endpoint file the options point at and applies an address
// override from the socket text.
CallResult<wire::Endpoint> LoadEndpoint(const DialOptions& opts);
// The socket text names an endpoint file (".json") or a loopback address.
bool LoopbackDialPath(std::string_view socket);

using TimePoint = std::chrono::steady_clock::time_point;

class Client {
 public:
  // The Unix socket when the socket text names one, else loopback TCP
  // through the endpoint file.
  static CallResult<std::unique_ptr<Client>> DialPlatform(const DialOptions& opts);
  static CallResult<std::unique_ptr<Client>> DialPipe(const DialOptions& opts);
  static CallResult<std::unique_ptr<Client>> DialLoopback(const DialOptions& opts);
  // Authenticates when token is not empty. Without await_auth nothing is
  // sent yet: the token goes out in one write with the first call, which
  // reads the token's reply before its own (an error when it was refused).
  static CallResult<std::unique_ptr<Client>> New(std::unique_ptr<wire::Conn> conn, wire::Duration timeout,
                                                 const std::string& token, bool await_auth = true);
  // One call on a connection of its own, found as DialPlatform finds it,
  // with the token and the request sent together: one round trip instead
  // of two. A socket that refuses the token is left for loopback TCP, as
  // DialPlatform does; the server runs nothing for a refused token, so the
  // call is never made twice.
  static CallResult<nlohmann::json> CallOnce(const DialOptions& opts, std::string_view method,
                                             std::string_view params_json, TimePoint deadline = TimePoint::max());

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One request; params may be null (the member is left out). The result is
  // the reply's "result" (null when absent).
  CallResult<nlohmann::json> Call(std::string_view method, const nlohmann::json* params,
                                  TimePoint deadline = TimePoint::max());
  // The same with params already encoded as JSON text (empty: left out).
  CallResult<nlohmann::json> CallRaw(std::string_view method, std::string_view params_json,
                                     TimePoint deadline = TimePoint::max());
  Status Close();

 private:
  Client(std::unique_ptr<wire::Conn> conn, wire::Duration timeout);
  CallResult<nlohmann::json> CallLocked(std::string_view method, bool auth, std::string_view params_json,
                                        TimePoint deadline);
  // Reads frames until the reply with this id; others are skipped.
  CallResult<nlohmann::json> ReadReply(wire::Conn& conn, wire::FrameReader& reader, const std::string& id,
                                       TimePoint reply_deadline);
  void ResetConn();

  std::mutex conn_mu_;  // guards conn_ and reader_
  std::shared_ptr<wire::Conn> conn_;
  std::shared_ptr<wire::FrameReader> reader_;
  wire::Duration timeout_;
  std::timed_mutex gate_;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> next_{0};
  std::string auth_line_;      // the token's request, sent with the first call (guarded by gate_)
  bool auth_pending_ = false;  // the token's reply is still to be read (guarded by gate_)
  bool auth_refused_ = false;  // the server answered the token with a refusal
};

}  // namespace kolu::sdk::client
