#pragma once
// The control API server: a loopback TCP listener and a Unix socket (the
// named pipe of other systems), the endpoint file with a fresh token,
// authentication of every connection, and dispatch to the extra handlers, the
// handler table and the built-in model, in that order.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "sdk/server/handlers.h"
#include "sdk/wire/endpoint.h"

namespace kolu::sdk::server {

struct ServerOptions {
  // Folder of the endpoint file; empty = the folder of the tag.
  std::string DataDir;
  // Kept in the server's copy; plays no further part.
  std::string SocketPath;
  // Instance tag; empty = the environment's tag or "default".
  std::string Tag;
  // Initial root of the built-in model's file methods; empty = the data folder.
  std::string FSRoot;
  // <= 0: TimeoutFromEnv().
  wire::Duration ReadTimeout{0};
  wire::Duration WriteTimeout{0};
  std::optional<Handlers> handlers;
  std::map<std::string, HandlerFunc, std::less<>> ExtraHandlers;
  // Told after every successful focus method, on the connection's thread,
  // before the reply is written. params is the decoded params object.
  std::function<void(const std::string& method, const nlohmann::json& params)> OnFocus;
  // Where the built-in model publishes its events; may be empty.
  std::function<void(std::string_view topic, const nlohmann::json& payload)> Publish;
  // How long Close waits for connection threads (a handler that never
  // returns must not hang shutdown); <= 0 means 5 s.
  wire::Duration CloseWait{0};
  // Whether to serve the Unix socket beside TCP (ListenPlatform sets it).
  bool serve_unix = false;
};

class Server {
 public:
  ~Server();  // closes
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The TCP address "127.0.0.1:<port>".
  std::string SocketPath() const;
  std::string EndpointPath() const;
  std::string DataDir() const;
  // The Unix socket path that stands in for the pipe; empty without one.
  std::string PipeName() const;

  void SetFSRoot(std::string_view root);
  // Stops the listeners, ends every connection, deletes the endpoint file and
  // waits (a bounded time) for connection threads. Idempotent.
  Status Close();

  struct Impl;

 private:
  friend Result<std::unique_ptr<Server>> ListenLoopback(ServerOptions opts);
  friend Result<std::unique_ptr<Server>> ListenPlatform(ServerOptions opts);
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// TCP only.
Result<std::unique_ptr<Server>> ListenLoopback(ServerOptions opts);
// TCP and the Unix socket; a socket that cannot be made leaves TCP serving.
Result<std::unique_ptr<Server>> ListenPlatform(ServerOptions opts);

// The desktop program's start of its control API: ListenPlatform, and on
// failure one ListenLoopback attempt. The caller keeps the server and closes
// it (or drops it) at shutdown.
Result<std::unique_ptr<Server>> StartSDKServer(ServerOptions opts);

// Connection limits.
inline constexpr size_t kMaxConnections = 64;
// Connections that have not authenticated yet may hold only this many of the
// slots and must authenticate within kAuthDeadline (or the read time-out when
// shorter). When the share or the table is full, a new connection ends the
// oldest unauthenticated one instead of being turned away; when the table is
// full of authenticated ones, it ends the one idle longest (waiting for its
// next request), so a new client always gets in.
inline constexpr size_t kMaxUnauthenticated = 16;
inline constexpr auto kAuthDeadline = std::chrono::seconds(5);

}  // namespace kolu::sdk::server
