#pragma once
// JSON-RPC 2.0 over a pair of byte streams, one JSON object per line. One
// link carries both directions: our calls and notifications to the peer, and
// the peer's requests and notifications back. Peer requests are served by a
// fixed pool of workers, so a flooding peer can grow neither threads nor
// memory; every line read is capped.

#include <chrono>
#include <condition_variable>
#include <cstdint>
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

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace kolu::agentchat::acp {

// Error codes of this link.
inline constexpr std::string_view kRPCClosed = "rpc_closed";
inline constexpr std::string_view kRPCError = "rpc_error";

// The text of the error a call gets once the link has closed.
inline constexpr std::string_view kRPCClosedText = "agentchat: rpc closed";

// How long a call may wait: a stop token and an optional deadline.
struct CallContext {
  std::stop_token stop;
  std::optional<std::chrono::steady_clock::time_point> deadline;

  static CallContext WithTimeout(std::chrono::nanoseconds d, std::stop_token stop = {}) {
    return {std::move(stop), std::chrono::steady_clock::now() + d};
  }
  // The error of an ended context: canceled or deadline exceeded; none while live.
  std::optional<Error> Ended() const;
};

// A JSON-RPC id in the form it came in.
struct RPCID {
  int64_t n = 0;
  std::string s;
  bool str = false;
  bool ok = false;
};

// One decoded incoming line. Params and Result are raw JSON text (empty when absent).
struct RPCMsg {
  RPCID ID;
  std::string Method;
  std::string Params;
  std::string Result;
  bool HasError = false;
  int ErrorCode = 0;
  std::string ErrorMessage;
};

// Decodes one line; nullopt for anything that is not a JSON-RPC object.
std::optional<RPCMsg> DecodeRPCMsg(std::string_view line);

// Parses JSON text whose nesting is at most max_depth levels; nullopt otherwise.
std::optional<nlohmann::json> ParseJSONBounded(std::string_view text, int max_depth = 128);

// The error a failed call returns: the peer's code, its message as the text.
Error RPCError(int code, std::string message);
// The peer's code of an RPCError, if err is one.
std::optional<int> RPCErrorCode(const Error& err);

// Serves a peer request: method, raw params (a private copy). The stop token
// fires when the link closes. nullopt result with no error replies null.
using RequestHandler = std::function<Result<std::optional<nlohmann::json>>(
    std::stop_token stop, const std::string& method, const std::string& params)>;
using NoteListener = std::function<void(const RPCMsg&)>;

struct LineRPCLimits {
  size_t max_line = 8u << 20;  // a line with its line feed
  int max_inflight = 8;        // peer requests served at once
  size_t max_queued = 32;      // held while no handler is set
  std::chrono::nanoseconds serve_timeout = std::chrono::seconds(120);
};

class LineRPC {
 public:
  // Starts reading at once. The link never closes the descriptors; the owner
  // keeps them open while the link lives.
  static std::unique_ptr<LineRPC> New(int read_fd, int write_fd, LineRPCLimits limits = {});
  ~LineRPC();
  LineRPC(const LineRPC&) = delete;
  LineRPC& operator=(const LineRPC&) = delete;

  // Sends a request and waits for its reply, the end of ctx, or the link's end.
  // Returns the reply's raw result text.
  Result<RPCMsg> Call(const CallContext& ctx, const std::string& method, const nlohmann::json& params);
  Status Notify(const std::string& method, const nlohmann::json& params);
  // Idempotent; waiting calls fail with "agentchat: rpc closed". The reader
  // keeps going until its input ends.
  void Close();
  bool Closed() const;
  // Blocks until the reader has seen the end of its input.
  void WaitReaderDone();

  void AddNoteListener(const std::string& key, NoteListener cb);
  void RemoveNoteListener(const std::string& key);
  void SetRequestHandler(RequestHandler handler);

 private:
  struct Impl;
  explicit LineRPC(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kolu::agentchat::acp
