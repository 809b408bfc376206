#include "sdk/server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/file_read.h"
#include "base/json_read.h"
#include "sdk/model/model.h"
#include "sdk/server/hangup.h"
#include "sdk/wire/catalog.h"
#include "sdk/wire/conn.h"
#include "sdk/wire/rpc.h"

namespace kolu::sdk::server {

namespace fs = std::filesystem;
using nlohmann::json;
using wire::Conn;
using wire::RpcError;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  ServerOptions opts;
  std::string token;
  std::string socket_path;  // TCP address
  std::string endpoint_path;
  std::string pipe_name;  // Unix socket path
  std::string data_dir;
  wire::Duration read_to, write_to;
  std::unique_ptr<model::AppState> state;
  Handlers handlers;
  std::map<std::string, HandlerFunc, std::less<>> extra;

  int tcp_fd = -1;
  int unix_fd = -1;
  dev_t unix_dev = 0;
  ino_t unix_ino = 0;
  int stop_fd = -1;  // eventfd that wakes the waiting workers; stays set once raised

  struct Entry {
    std::shared_ptr<std::mutex> write;  // serialises whole frames
    bool evicted = false;
  };
  std::mutex mu;  // guards conns, unauthenticated, idle, evicted and the admission test
  std::map<Conn*, Entry> conns;
  std::list<Conn*> unauthenticated;  // oldest first
  // Authenticated connections waiting for their next request, longest idle first.
  std::list<Conn*> idle;
  size_t evicted = 0;
  std::atomic<bool> closed{false};
  std::stop_source stop;  // raised by Close; every call's own stop follows it
  HangupWatch hangups;    // raises a call's stop when its peer goes

  // Workers: each waits on both listeners, and the one the kernel wakes
  // accepts and serves that peer itself, so a connection costs neither a
  // thread start nor a hand-over to another thread. Workers outlive their
  // connections; another is started when the last waiting one takes a peer.
  std::mutex pool_mu;  // guards waiting and the closed test of a worker about to wait
  std::condition_variable pool_cv;
  size_t waiting = 0;  // workers on the listeners (they may touch the descriptors)

  std::mutex wg_mu;
  std::condition_variable wg_cv;
  size_t running = 0;  // worker threads

  std::once_flag close_once;
  Status close_status;

  ~Impl() {
    if (tcp_fd >= 0) ::close(tcp_fd);
    if (unix_fd >= 0) ::close(unix_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  // How long a worker waits when the process is out of descriptors.
  static constexpr std::chrono::milliseconds kAcceptBackoff{100};
  // Workers kept waiting between connections.
  static constexpr size_t kSpareWorkers = 2;

  void StartWorker();
  void Work();
  // The next peer of either listener; null once the server closes.
  std::unique_ptr<Conn> Accept();
  std::unique_ptr<Conn> AcceptFrom(int listen_fd, wire::Transport transport);
  // Takes the peer into the table; false when it is turned away.
  bool Admit(Conn& conn);
  void Forget(Conn& conn);
  void ServeConn(Conn& conn);
  bool PeerAllowed(Conn& conn, std::optional<wire::PeerCredentials>& peer);
  bool Handshake(Conn& conn, wire::FrameReader& reader);
  // watch_peer: the peer's hang-up ends the call (not for a last line read at its end).
  bool DispatchLine(Conn& conn, std::string_view line, const std::optional<wire::PeerCredentials>& peer,
                    bool watch_peer = true);
  std::expected<json, RpcError> Invoke(const std::string& method, const std::string& params,
                                       const std::optional<wire::PeerCredentials>& peer, std::stop_token call_stop);
  Status WriteReply(Conn& conn, std::string line);
  // Whether the endpoint file still announces this server: a newer server
  // of the same data folder may have replaced it.
  bool EndpointIsOurs() const;
  void DoClose();
};

namespace {

void LogDropped(const std::string& remote, bool closed, size_t active) {
  std::fprintf(stderr, "sdk: dropping client connection from %s (closed=%s, active=%zu/%zu)\n", remote.c_str(),
               closed ? "true" : "false", active, kMaxConnections);
}

}  // namespace

void Server::Impl::StartWorker() {
  {
    std::lock_guard wg(wg_mu);
    ++running;
  }
  try {
    std::thread([self = shared_from_this()] { self->Work(); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the peers wait in the backlog until a worker
    // finishes its connection and comes back to the listeners.
    std::lock_guard wg(wg_mu);
    --running;
    wg_cv.notify_all();
  }
}

void Server::Impl::Work() {
  for (;;) {
    std::unique_ptr<Conn> conn = Accept();
    if (!conn) break;
    if (Admit(*conn)) {
      ServeConn(*conn);
      Forget(*conn);
    }
    conn.reset();
    std::lock_guard lock(pool_mu);
    if (closed.load() || waiting >= kSpareWorkers) break;
  }
  std::lock_guard wg(wg_mu);
  --running;
  wg_cv.notify_all();
}

std::unique_ptr<Conn> Server::Impl::Accept() {
  {
    std::lock_guard lock(pool_mu);
    if (closed.load()) return nullptr;
    ++waiting;
  }
  std::unique_ptr<Conn> conn;
  while (!conn && !closed.load()) {
    pollfd fds[3] = {{stop_fd, POLLIN, 0}, {tcp_fd, POLLIN, 0}, {unix_fd, POLLIN, 0}};
    nfds_t n = unix_fd >= 0 ? 3 : 2;
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    bool listener_gone = false;
    for (nfds_t i = 1; i < n && !conn; ++i) {
      if (fds[i].revents & POLLIN) {
        conn = AcceptFrom(fds[i].fd, i == 1 ? wire::Transport::kTCP : wire::Transport::kUnix);
      } else if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        listener_gone = true;
      }
    }
    if (listener_gone && !conn) break;
  }
  bool last = false;
  {
    std::lock_guard lock(pool_mu);
    --waiting;
    last = conn && waiting == 0 && !closed.load();
  }
  pool_cv.notify_all();
  // Someone must keep accepting while this worker serves.
  if (last) StartWorker();
  return conn;
}

std::unique_ptr<Conn> Server::Impl::AcceptFrom(int listen_fd, wire::Transport transport) {
  // The listeners do not block: another waiting worker may have taken the peer.
  int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      // The pending peer stays queued and the listener stays readable, so
      // retrying at once would spin: give descriptors time to come back,
      // waking early only for Close.
      pollfd stop_wait{stop_fd, POLLIN, 0};
      (void)::poll(&stop_wait, 1, static_cast<int>(kAcceptBackoff.count()));
    }
    return nullptr;
  }
  std::string remote;
  if (transport == wire::Transport::kTCP) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    char host[64] = {};
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
      if (sa.ss_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&sa);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        remote = std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
      } else if (sa.ss_family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        remote = "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
      }
    }
  } else {
    remote = pipe_name;
  }
  return std::make_unique<Conn>(fd, transport, remote, read_to);
}

bool Server::Impl::Admit(Conn& conn) {
  std::unique_lock lock(mu);
  size_t live = conns.size() - evicted;
  bool full = live >= kMaxConnections || unauthenticated.size() >= kMaxUnauthenticated;
  // Room is made by ending the oldest connection that has not authenticated,
  // else (the table full of authenticated ones) the one idle longest, so
  // idle peers cannot keep a real client out.
  std::list<Conn*>* from = !unauthenticated.empty()                   ? &unauthenticated
                           : live >= kMaxConnections && !idle.empty() ? &idle
                                                                      : nullptr;
  if (!closed.load() && full && from != nullptr) {
    Conn* oldest = from->front();
    from->pop_front();
    conns[oldest].evicted = true;
    ++evicted;
    oldest->Shutdown();
    full = false;
  }
  if (closed.load() || full) {
    bool was_closed = closed.load();
    size_t active = conns.size() - evicted;
    lock.unlock();
    LogDropped(conn.Remote(), was_closed, active);
    return false;  // the caller closes it; nothing is sent
  }
  conns.emplace(&conn, Entry{std::make_shared<std::mutex>(), false});
  unauthenticated.push_back(&conn);
  return true;
}

void Server::Impl::Forget(Conn& conn) {
  std::lock_guard lock(mu);
  if (auto it = conns.find(&conn); it != conns.end()) {
    if (it->second.evicted) --evicted;
    conns.erase(it);
  }
  unauthenticated.remove(&conn);
  idle.remove(&conn);
}

bool Server::Impl::PeerAllowed(Conn& conn, std::optional<wire::PeerCredentials>& peer) {
  if (conn.GetTransport() == wire::Transport::kUnix) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(conn.Fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    if (cred.uid != ::geteuid()) return false;
    peer = wire::PeerCredentials{cred.pid, cred.uid};
    return true;
  }
  if (conn.Remote().empty()) return true;
  std::string host, port;
  if (!wire::SplitHostPort(conn.Remote(), host, port)) return false;
  return wire::LoopbackAddress(host);
}

void Server::Impl::ServeConn(Conn& conn) {
  std::optional<wire::PeerCredentials> peer;
  if (!PeerAllowed(conn, peer)) return;
  wire::FrameReader reader(conn);
  if (!token.empty()) {
    if (!Handshake(conn, reader)) return;
  }
  // Between requests the connection is idle: the first to give way when the
  // table is full.
  auto set_idle = [&](bool now_idle) {
    std::lock_guard lock(mu);
    unauthenticated.remove(&conn);
    idle.remove(&conn);
    if (auto it = conns.find(&conn); now_idle && it != conns.end() && !it->second.evicted) idle.push_back(&conn);
  };
  set_idle(true);
  while (!closed.load()) {
    conn.ArmRead(read_to);
    auto frame = reader.ReadFrame();
    set_idle(false);
    if (!frame) {
      const Error& e = frame.error();
      if (e.Is(base::kTooLarge)) {
        (void)WriteReply(conn, wire::EncodeError("", wire::PayloadTooLarge()));
      } else if (e.Is(wire::kEOF) || e.Is(base::kTimeout)) {
        std::string tail = reader.TakePartial();
        if (!tail.empty()) DispatchLine(conn, tail, peer, /*watch_peer=*/false);
      }
      return;
    }
    if (wire::TrimASCIISpace(*frame).empty()) {
      set_idle(true);
      continue;
    }
    if (!DispatchLine(conn, *frame, peer)) return;
    set_idle(true);
  }
}

bool Server::Impl::Handshake(Conn& conn, wire::FrameReader& reader) {
  conn.ArmRead(std::min<wire::Duration>(read_to, kAuthDeadline));
  auto frame = reader.ReadFrame();
  if (!frame) return false;
  wire::ParseOutcome parsed = wire::ParseRequest(*frame);
  if (!parsed.ok) {
    (void)WriteReply(conn, wire::EncodeError("", *parsed.error));
    return false;
  }
  const wire::Request& r = parsed.request;
  if (r.method != "auth.token") {
    if (r.has_id)
      (void)WriteReply(conn, wire::EncodeError(r.id, RpcError{wire::kCodeAuthRequired, "auth required", {}}));
    return false;
  }
  std::string got;
  wire::ParamBinder b(r.params);
  b.Str("token", got);
  if (b.Failed()) {
    if (r.has_id) (void)WriteReply(conn, wire::EncodeError(r.id, *b.Error()));
    return false;
  }
  if (!wire::TokensEqual(got, token)) {
    if (r.has_id) (void)WriteReply(conn, wire::EncodeError(r.id, RpcError{wire::kCodeAuthFailed, "auth failed", {}}));
    return false;
  }
  std::string id = r.has_id ? r.id : "\"auth\"";
  return WriteReply(conn, wire::EncodeResult(id, json{{"authenticated", true}})).has_value();
}

bool Server::Impl::DispatchLine(Conn& conn, std::string_view line, const std::optional<wire::PeerCredentials>& peer,
                                bool watch_peer) {
  wire::ParseOutcome parsed = wire::ParseRequest(line);
  if (!parsed.ok) {
    (void)WriteReply(conn, wire::EncodeError("", *parsed.error));
    return parsed.error->code != wire::kCodeParseError;
  }
  const wire::Request& r = parsed.request;
  if (!wire::ValidRequest(r)) {
    if (r.has_id) (void)WriteReply(conn, wire::EncodeError(r.id, wire::InvalidRequest()));
    return true;
  }
  // The call stops when the server closes or, while it runs, when its peer hangs up.
  std::expected<json, RpcError> result;
  {
    std::stop_source call;
    std::stop_callback on_close(stop.get_token(), [&call] { call.request_stop(); });
    auto watched = watch_peer ? hangups.Watch(conn.Fd(), conn.GetTransport() == wire::Transport::kUnix, call)
                              : HangupWatch::Guard();
    result = Invoke(r.method, r.params, peer, call.get_token());
  }
  if (!r.has_id) return true;
  std::string reply = result ? wire::EncodeResult(r.id, *result) : wire::EncodeError(r.id, result.error());
  return WriteReply(conn, std::move(reply)).has_value();
}

std::expected<json, RpcError> Server::Impl::Invoke(const std::string& method, const std::string& params,
                                                   const std::optional<wire::PeerCredentials>& peer,
                                                   std::stop_token call_stop) {
  wire::CallContext ctx;
  ctx.peer = peer;
  ctx.deadline = wire::Clock::now() + std::chrono::duration_cast<wire::Clock::duration>(wire::ResolveTimeout(read_to));
  ctx.stop = std::move(call_stop);
  try {
    std::expected<json, RpcError> out;
    if (auto it = extra.find(method); it != extra.end()) {
      out = it->second(ctx, params);
    } else if (const HandlerFunc* h = handlers.Override(method)) {
      out = (*h)(ctx, params);
    } else if (state) {
      out = state->Dispatch(ctx, method, params);
    } else {
      return std::unexpected(wire::InternalError());
    }
    if (!out) return out;
    bool focus = wire::IsFocusMethod(method);
    if (focus && opts.OnFocus) {
      json table = json::object();
      if (!wire::TrimASCIISpace(params).empty()) {
        json p;
        if (base::ParseJSONBounded(params, p) && p.is_object()) table = std::move(p);
      }
      opts.OnFocus(method, table);
    }
    return wire::WithFocus(*out, focus);
  } catch (...) {
    return std::unexpected(wire::InternalError());
  }
}

Status Server::Impl::WriteReply(Conn& conn, std::string line) {
  // A reply the client could not read is refused here, with its id kept.
  if (line.size() > wire::kMaxFrameBytes) {
    json doc = json::parse(line, nullptr, false);
    std::string id = doc.is_object() && doc.contains("id") ? wire::Encode(doc["id"]) : "";
    line = wire::EncodeError(id, wire::PayloadTooLarge());
  }
  std::shared_ptr<std::mutex> wmu;
  {
    std::lock_guard lock(mu);
    if (auto it = conns.find(&conn); it != conns.end()) wmu = it->second.write;
  }
  std::unique_lock<std::mutex> wlock;
  if (wmu) wlock = std::unique_lock(*wmu);
  conn.ArmWrite(write_to);
  return wire::WriteLine(conn, std::move(line));
}

bool Server::Impl::EndpointIsOurs() const {
  // The shared reader: a FIFO put in the endpoint's place cannot hang the shutdown.
  auto text = base::ReadRegularPrefix(endpoint_path, 64 * 1024, base::LastLink::kRefuse);
  if (!text) return false;
  auto ep = wire::DecodeEndpoint(text->bytes);
  return ep && wire::TokensEqual(ep->token, token);
}

void Server::Impl::DoClose() {
  uint64_t one = 1;
  {
    std::lock_guard lock(pool_mu);
    closed.store(true);
  }
  if (stop_fd >= 0) (void)!::write(stop_fd, &one, sizeof one);
  {
    // Waiting workers see the raised stop at once; none starts waiting now.
    std::unique_lock lock(pool_mu);
    pool_cv.wait(lock, [&] { return waiting == 0; });
  }
  // With no worker on the listeners nothing accepts: close them so new
  // peers are refused instead of waiting in the backlog.
  for (int* fd : {&tcp_fd, &unix_fd}) {
    if (*fd < 0) continue;
    if (::close(*fd) != 0 && close_status) close_status = FailErrno("sdk: close listener", errno);
    *fd = -1;
  }
  {
    // Under the lock: a connection thread that ends frees its Conn only
    // after taking it out of the table under the same lock.
    std::lock_guard lock(mu);
    for (auto& [c, entry] : conns) c->Shutdown();
  }
  if (!endpoint_path.empty() && EndpointIsOurs()) {
    std::error_code ec;
    fs::remove(endpoint_path, ec);
  }
  if (!pipe_name.empty()) {
    // Only our own socket: a newer server of the same tag may hold the name now.
    struct stat st {};
    if (::lstat(pipe_name.c_str(), &st) == 0 && st.st_dev == unix_dev && st.st_ino == unix_ino)
      ::unlink(pipe_name.c_str());
  }
  stop.request_stop();
  wire::Duration wait = opts.CloseWait > wire::Duration::zero() ? opts.CloseWait : std::chrono::seconds(5);
  std::unique_lock wg(wg_mu);
  wg_cv.wait_for(wg, wait, [&] { return running == 0; });
  // Connections whose handler is still running keep this record alive
  // through their own reference and end when the handler returns.
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() { (void)Close(); }

std::string Server::SocketPath() const { return impl_ ? impl_->socket_path : ""; }
std::string Server::EndpointPath() const { return impl_ ? impl_->endpoint_path : ""; }
std::string Server::DataDir() const { return impl_ ? impl_->data_dir : ""; }
std::string Server::PipeName() const { return impl_ ? impl_->pipe_name : ""; }

void Server::SetFSRoot(std::string_view root) {
  if (impl_ && impl_->state) impl_->state->SetFSRoot(root);
}

Status Server::Close() {
  if (!impl_) return {};
  std::call_once(impl_->close_once, [&] { impl_->DoClose(); });
  return impl_->close_status;
}

namespace {

// Every worker waits on the listeners and all of them wake for one peer;
// the ones that lose the race must not block in accept.
Status SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return FailErrno("sdk: listener flags", errno);
  return {};
}

Result<std::shared_ptr<Server::Impl>> Build(ServerOptions opts) {
  auto dir = wire::ResolveDataDirForTag(opts.DataDir, opts.Tag);
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return FailErrno("sdk: create data folder " + *dir, ec.value());
  std::string addr;
  auto tcp = wire::ListenTCPLoopback(addr);
  if (!tcp) return std::unexpected(tcp.error());
  auto impl = std::make_shared<Server::Impl>();
  impl->tcp_fd = *tcp;
  if (auto st = SetNonBlocking(*tcp); !st) return std::unexpected(st.error());
  std::string host, port;
  if (!wire::SplitHostPort(addr, host, port) || host != "127.0.0.1") return Fail("loopback listener is not 127.0.0.1");
  auto token = wire::RandomToken();
  if (!token) return std::unexpected(token.error());
  std::string tag = wire::SanitizeTag(opts.Tag);
  impl->pipe_name = opts.serve_unix ? wire::SocketPathForTag(tag, *dir) : "";
  wire::Endpoint ep;
  ep.addr = addr;
  ep.token = *token;
  ep.pipe = opts.serve_unix ? impl->pipe_name : wire::SocketPathForTag(tag, *dir);
  ep.tag = tag;
  impl->endpoint_path = (fs::path(*dir) / wire::kEndpointFileName).string();
  if (auto st = wire::WritePrivateFile(impl->endpoint_path, wire::EncodeEndpoint(ep)); !st) {
    impl->endpoint_path.clear();
    return std::unexpected(st.error());
  }
  impl->token = *token;
  impl->socket_path = addr;
  impl->data_dir = *dir;
  impl->read_to = wire::ResolveTimeout(opts.ReadTimeout);
  impl->write_to = wire::ResolveTimeout(opts.WriteTimeout);
  std::string root = opts.FSRoot.empty() ? *dir : opts.FSRoot;
  impl->state = std::make_unique<model::AppState>(root, addr, opts.Publish);
  if (opts.handlers) impl->handlers = *opts.handlers;
  for (auto& [name, f] : opts.ExtraHandlers)
    if (f) impl->extra.emplace(name, f);
  impl->opts = std::move(opts);
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->stop_fd < 0) return FailErrno("sdk: eventfd", errno);
  return impl;
}

void StartUnix(Server::Impl& impl) {
  if (impl.pipe_name.empty()) return;
  std::error_code ec;
  fs::path folder = fs::path(impl.pipe_name).parent_path();
  if (!fs::exists(folder, ec)) {
    fs::create_directories(folder, ec);
    fs::permissions(folder, fs::perms::owner_all, ec);
  }
  auto fd = wire::ListenUnix(impl.pipe_name);
  if (fd && !SetNonBlocking(*fd)) {
    ::close(*fd);
    fd = Fail("sdk: listener flags");
  }
  if (!fd) {
    impl.pipe_name.clear();  // TCP keeps serving
    return;
  }
  struct stat st {};
  ::lstat(impl.pipe_name.c_str(), &st);
  impl.unix_dev = st.st_dev;
  impl.unix_ino = st.st_ino;
  impl.unix_fd = *fd;
}

}  // namespace

Result<std::unique_ptr<Server>> ListenLoopback(ServerOptions opts) {
  opts.serve_unix = false;
  auto impl = Build(std::move(opts));
  if (!impl) return std::unexpected(impl.error());
  for (size_t n = 0; n < Server::Impl::kSpareWorkers; ++n) (*impl)->StartWorker();
  return std::unique_ptr<Server>(new Server(*impl));
}

Result<std::unique_ptr<Server>> ListenPlatform(ServerOptions opts) {
  opts.serve_unix = true;
  auto impl = Build(std::move(opts));
  if (!impl) return std::unexpected(impl.error());
  StartUnix(**impl);
  for (size_t n = 0; n < Server::Impl::kSpareWorkers; ++n) (*impl)->StartWorker();
  return std::unique_ptr<Server>(new Server(*impl));
}

Result<std::unique_ptr<Server>> StartSDKServer(ServerOptions opts) {
  ServerOptions copy = opts;
  auto s = ListenPlatform(std::move(copy));
  if (s) return s;
  return ListenLoopback(std::move(opts));
}

}  // namespace kolu::sdk::server
