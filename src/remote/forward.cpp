/*
 * Client::ForwardLocal checks the remote address, binds a nonblocking IPv4 listener on the local
 * address and starts an accept thread. For each incoming connection, that thread opens a TCP
 * stream through the SSH client and keeps the pair in a ChannelPipe in pipes_. A pipe pair wakes
 * the thread's poll, which has no timeout: a byte written by the caller's stop callback or by
 * Close makes AcceptLoop return. Close stops and joins the thread and closes the listener; the
 * destructor then drops the pipes under mu_ and closes both ends of the wake pipe.
 */
#include "remote/forward.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/text.h"
#include "remote/client.h"
#include "remote/quick_spec.h"
#include "remote/session.h"

namespace kolu::remote {
namespace {

// "host:port" or "[v6]:port".
bool SplitAddr(std::string_view addr, std::string& host, int& port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = addr.substr(0, colon), p = addr.substr(colon + 1);
  if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
  int v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  // The whole field must parse, so "80x" fails; port 0 passes, which for the local side means any
  // free port.
  if (ec != std::errc() || end != p.data() + p.size() || v < 0 || v > 65535) return false;
  host = std::string(h.empty() ? "127.0.0.1" : h);
  port = v;
  return true;
}

}  // namespace

Result<std::unique_ptr<LocalForward>> Client::ForwardLocal(std::stop_token stop, std::string_view local_in,
                                                           std::string_view remote_in) {
  if (closed_ || !transport_) return Fail("remote: ssh client is closed");
  std::string remote_addr = base::TrimSpaceCopy(remote_in);
  if (remote_addr.empty()) return Fail("remote: forward remoteAddr is empty");
  std::string local = base::TrimSpaceCopy(local_in);
  if (stop.stop_requested()) return Fail(Error("remote: canceled", base::kCanceled));
  // Port 0 on loopback lets the kernel choose the port, which getsockname reads back below.
  if (local.empty()) local = "127.0.0.1:0";
  std::unique_ptr<LocalForward> f(new LocalForward());
  if (!SplitAddr(remote_addr, f->remote_host_, f->remote_port_))
    return Fail(fmt::format("remote: forward remoteAddr {} is not host:port", remote_addr));
  f->remote_addr_ = remote_addr;
  std::string host;
  int port = 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The listener is IPv4 only: inet_pton refuses an IPv6 literal or a name such as "localhost".
  if (!SplitAddr(local, host, port) || ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1)
    return Fail(Error("expected an IPv4 host:port").Wrap(fmt::format("remote: listen {}", local)));
  sa.sin_port = htons(static_cast<uint16_t>(port));
  f->listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  ::setsockopt(f->listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = sizeof sa;
  // A failed socket() is caught here. getsockname overwrites sa with the bound address, so a
  // requested port 0 becomes the real port in local_addr_.
  if (f->listener_ < 0 || ::bind(f->listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(f->listener_, 64) != 0 || ::getsockname(f->listener_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return Fail(Error::Errno("listen", errno).Wrap(fmt::format("remote: listen {}", local)));
  if (::pipe2(f->wake_, O_CLOEXEC | O_NONBLOCK) != 0)
    return Fail(Error::Errno("pipe", errno).Wrap(fmt::format("remote: listen {}", local)));
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
  f->local_addr_ = fmt::format("{}:{}", text, ntohs(sa.sin_port));
  // The Client is reached through a raw pointer from this thread, so it must outlive the forward.
  f->accept_ = std::jthread([raw = f.get(), this](std::stop_token st) { raw->AcceptLoop(st, this); });
  if (stop.stop_possible()) {
    LocalForward* raw = f.get();
    // When the caller's token fires, one byte lands in the wake pipe and the loop returns; the
    // listener stays open until Close.
    f->on_stop_.emplace(stop, [raw] { [[maybe_unused]] ssize_t n = ::write(raw->wake_[1], "x", 1); });
  }
  return f;
}

void LocalForward::AcceptLoop(std::stop_token stop, Client* client) {
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // An interrupted poll leaves revents at zero, so the nonblocking accept below finds nothing
    // and the loop polls again.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    // A failed stream open drops only this connection; the listener keeps accepting.
    auto stream = client->OpenTCPStream(remote_host_, remote_port_);
    if (!stream) {
      ::close(conn);
      continue;
    }
    std::lock_guard lock(mu_);
    // Finished connections are let go as new ones arrive.
    std::erase_if(pipes_, [](const auto& p) { return p->Done(); });
    pipes_.push_back(std::make_unique<ChannelPipe>(std::move(*stream), conn));
  }
}

Status LocalForward::Close() {
  {
    std::lock_guard lock(mu_);
    // A second Close returns success without touching descriptors, so an explicit Close followed
    // by the destructor is fine.
    if (closed_) return {};
    closed_ = true;
  }
  // Dropping the stop callback first means the caller's token can no longer write to the wake pipe
  // while Close proceeds.
  on_stop_.reset();
  if (wake_[1] >= 0) {
    // request_stop alone cannot wake a poll with no timeout; the byte in the pipe does.
    [[maybe_unused]] ssize_t n = ::write(wake_[1], "x", 1);
  }
  if (accept_.joinable()) {
    accept_.request_stop();
    accept_.join();
  }
  int rc = ::close(listener_);
  listener_ = -1;
  if (rc != 0) return FailErrno("remote: close listener", errno);
  return {};
}

LocalForward::~LocalForward() {
  Close();
  {
    std::lock_guard lock(mu_);
    pipes_.clear();
  }
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

}  // namespace kolu::remote
