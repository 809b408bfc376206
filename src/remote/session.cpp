#include "remote/session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <chrono>

namespace kolu::remote {
namespace {

Error Closed() { return Error("remote: ssh connection is closed"); }

}  // namespace

std::string SSHErrorText(ssh_session session) {
  if (session == nullptr) return "connection closed";
  const char* text = ssh_get_error(session);
  return text != nullptr && *text != '\0' ? text : "unknown ssh error";
}

Transport::Transport(ssh_session session, int socket_fd) : session_(session), socket_fd_(socket_fd) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

Transport::~Transport() {
  Close();
  ssh_free(session_);
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

void Transport::NotifyLocked() {
  ++wakes_;
  cv_.notify_all();
  if (polling_ && wake_[1] >= 0) {
    [[maybe_unused]] ssize_t n = ::write(wake_[1], "x", 1);
  }
}

void Transport::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  ssh_disconnect(session_);
  // libssh forgets a socket it was handed without closing it: without this close every
  // connection would stay up on both ends after its client has gone.
  if (socket_fd_ >= 0) {
    ::close(socket_fd_);
    socket_fd_ = -1;
  }
  NotifyLocked();
  if (wake_[1] >= 0) {
    [[maybe_unused]] ssize_t n = ::write(wake_[1], "x", 1);
  }
}

bool Transport::WaitUntil(std::unique_lock<std::mutex>& lock, const std::function<bool(ssh_session)>& ready,
                          std::stop_token stop) {
  std::stop_callback wake_on_stop(stop, [this] {
    if (wake_[1] >= 0) {
      [[maybe_unused]] ssize_t n = ::write(wake_[1], "x", 1);
    }
  });
  while (true) {
    if (closed_) return false;
    // The check may take in packets of other channels only when the socket holds bytes; only
    // then are the others woken, so waiters that found nothing do not wake each other in turn.
    pollfd probe{ssh_get_fd(session_), POLLIN, 0};
    const bool incoming = ::poll(&probe, 1, 0) > 0 && (probe.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    const bool ok = ready(session_);
    if (incoming || ok) NotifyLocked();
    if (ok) return true;
    if (stop.stop_requested()) return false;
    if (!polling_) {
      // This thread waits on the socket for everyone; the others wait on cv_.
      polling_ = true;
      // Output libssh could not hand to the kernel yet goes out when the
      // socket takes it; the next libssh call on the session flushes it.
      const short events = (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) ? (POLLIN | POLLOUT) : POLLIN;
      pollfd fds[2] = {{ssh_get_fd(session_), events, 0}, {wake_[0], POLLIN, 0}};
      lock.unlock();
      // The timeout only guards against a packet libssh buffered without
      // handing it out; a socket event or a wake-up ends the wait first.
      ::poll(fds, 2, 1000);
      if (fds[1].revents != 0) {
        char buf[64];
        while (::read(wake_[0], buf, sizeof buf) > 0) {
        }
      }
      lock.lock();
      polling_ = false;
    } else {
      // Back to the check as soon as anyone has read the socket: a waiter that slept out the
      // whole second here would take its data once a second (a transfer beside a terminal
      // crawled at a window per second).
      const uint64_t seen = wakes_;
      cv_.wait_for(lock, stop, std::chrono::seconds(1), [&] { return wakes_ != seen; });
    }
  }
}

Channel::Channel(std::shared_ptr<Transport> transport, ssh_channel channel)
    : transport_(std::move(transport)), channel_(channel) {}

// libssh's disconnect frees every channel of the session: a channel that outlives the close of
// its connection (a terminal or a file system still open on it) has nothing left to free.
Channel::~Channel() {
  auto lock = transport_->Lock();
  if (transport_->SessionLocked() != nullptr) {
    if (!closed_) ssh_channel_close(channel_);
    ssh_channel_free(channel_);
  }
  transport_->NotifyLocked();
}

Result<std::unique_ptr<Channel>> Channel::OpenSession(const std::shared_ptr<Transport>& transport) {
  auto lock = transport->Lock();
  ssh_session s = transport->SessionLocked();
  if (s == nullptr) return Fail(Closed());
  ssh_channel ch = ssh_channel_new(s);
  if (ch == nullptr) return Fail("remote: open session: " + SSHErrorText(s));
  if (ssh_channel_open_session(ch) != SSH_OK) {
    std::string why = SSHErrorText(s);
    ssh_channel_free(ch);
    transport->NotifyLocked();
    return Fail("remote: open session: " + why);
  }
  transport->NotifyLocked();
  return std::make_unique<Channel>(transport, ch);
}

Result<std::unique_ptr<Channel>> Channel::OpenForward(const std::shared_ptr<Transport>& transport,
                                                      const std::string& host, int port) {
  auto lock = transport->Lock();
  ssh_session s = transport->SessionLocked();
  if (s == nullptr) return Fail(Closed());
  ssh_channel ch = ssh_channel_new(s);
  if (ch == nullptr) return Fail("remote: open tcp stream: " + SSHErrorText(s));
  if (ssh_channel_open_forward(ch, host.c_str(), port, "127.0.0.1", 0) != SSH_OK) {
    std::string why = SSHErrorText(s);
    ssh_channel_free(ch);
    transport->NotifyLocked();
    return Fail("remote: open tcp stream: " + why);
  }
  transport->NotifyLocked();
  return std::make_unique<Channel>(transport, ch);
}

Result<size_t> Channel::Read(char* buf, size_t n, bool is_stderr, std::stop_token stop) {
  auto lock = transport_->Lock();
  if (closed_) return 0;
  char scratch[4096];
  const bool ok = transport_->WaitUntil(
      lock,
      [&](ssh_session) {
        // The other stream is drained and dropped so it cannot fill the window.
        while (ssh_channel_poll(channel_, is_stderr ? 0 : 1) > 0)
          if (ssh_channel_read_nonblocking(channel_, scratch, sizeof scratch, is_stderr ? 0 : 1) <= 0) break;
        return ssh_channel_poll(channel_, is_stderr ? 1 : 0) != 0 || ssh_channel_is_eof(channel_) ||
               ssh_channel_is_closed(channel_);
      },
      stop);
  if (!ok) {
    if (transport_->ClosedLocked()) return Fail(Closed());
    return Fail(Error("remote: read canceled", base::kCanceled));
  }
  int got = ssh_channel_read_nonblocking(channel_, buf, static_cast<uint32_t>(std::min<size_t>(n, 1 << 30)),
                                         is_stderr ? 1 : 0);
  transport_->NotifyLocked();
  if (got == SSH_EOF || (got == 0 && (ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_)))) return 0;
  if (got < 0) return Fail("remote: read: " + SSHErrorText(transport_->SessionLocked()));
  return static_cast<size_t>(got);
}

Result<bool> Channel::ReadAvailable(std::string& into, size_t max, std::stop_token stop) {
  auto lock = transport_->Lock();
  if (closed_) return false;
  char scratch[4096];
  const bool ok = transport_->WaitUntil(
      lock,
      [&](ssh_session) {
        while (ssh_channel_poll(channel_, 1) > 0)
          if (ssh_channel_read_nonblocking(channel_, scratch, sizeof scratch, 1) <= 0) break;
        return ssh_channel_poll(channel_, 0) != 0 || ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_);
      },
      stop);
  if (!ok) {
    if (transport_->ClosedLocked()) return Fail(Closed());
    return Fail(Error("remote: read canceled", base::kCanceled));
  }
  int avail = ssh_channel_poll(channel_, 0);
  if (avail > 0) {
    const size_t want = std::min<size_t>(static_cast<size_t>(avail), max);
    const size_t old = into.size();
    into.resize(old + want);
    int got = ssh_channel_read_nonblocking(channel_, into.data() + old, static_cast<uint32_t>(want), 0);
    into.resize(old + static_cast<size_t>(std::max(got, 0)));
    transport_->NotifyLocked();
    if (got == SSH_ERROR) return Fail("remote: read: " + SSHErrorText(transport_->SessionLocked()));
    if (got > 0) return true;
  }
  transport_->NotifyLocked();
  if (avail == SSH_ERROR && !ssh_channel_is_eof(channel_))
    return Fail("remote: read: " + SSHErrorText(transport_->SessionLocked()));
  return false;
}

Result<Channel::Chunk> Channel::ReadEither(std::stop_token stop, size_t max_each) {
  auto lock = transport_->Lock();
  Chunk chunk;
  if (closed_) {
    chunk.eof = true;
    return chunk;
  }
  const bool ok = transport_->WaitUntil(
      lock,
      [&](ssh_session) {
        return ssh_channel_poll(channel_, 0) != 0 || ssh_channel_poll(channel_, 1) != 0 ||
               ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_);
      },
      stop);
  if (!ok) {
    if (transport_->ClosedLocked()) return Fail(Closed());
    return Fail(Error("remote: read canceled", base::kCanceled));
  }
  for (int stream = 0; stream < 2; ++stream) {
    std::string& into = stream == 0 ? chunk.out : chunk.err;
    while (into.size() < max_each && ssh_channel_poll(channel_, stream) > 0) {
      char buf[65536];
      int got = ssh_channel_read_nonblocking(
          channel_, buf, static_cast<uint32_t>(std::min(sizeof buf, max_each - into.size())), stream);
      if (got == SSH_ERROR) return Fail("remote: read: " + SSHErrorText(transport_->SessionLocked()));
      if (got <= 0) break;
      into.append(buf, static_cast<size_t>(got));
    }
  }
  transport_->NotifyLocked();
  if (chunk.out.empty() && chunk.err.empty()) {
    if (ssh_channel_poll(channel_, 0) == SSH_ERROR && !ssh_channel_is_eof(channel_))
      return Fail("remote: read: " + SSHErrorText(transport_->SessionLocked()));
    chunk.eof = ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_);
  }
  return chunk;
}

Status Channel::Write(std::string_view data) {
  auto lock = transport_->Lock();
  while (!data.empty()) {
    if (transport_->SessionLocked() == nullptr) return Fail(Closed());
    if (closed_) return Fail("remote: channel is closed");
    // Only what the peer's window takes is written, and the lock is let go
    // while waiting for more, so readers of this session (this channel's own
    // output included) go on meanwhile: a peer that answers before it has
    // read all its input cannot stall the writer.
    const bool ok = transport_->WaitUntil(lock,
                                          [&](ssh_session) {
                                            if (ssh_channel_window_size(channel_) > 0) return true;
                                            ssh_channel_poll(channel_, 1);  // takes in window adjustments
                                            return ssh_channel_window_size(channel_) > 0 ||
                                                   ssh_channel_is_closed(channel_) || !ssh_channel_is_open(channel_);
                                          },
                                          {});
    ssh_session s = transport_->SessionLocked();
    if (!ok || s == nullptr) return Fail(Closed());
    const uint32_t window = ssh_channel_window_size(channel_);
    if (window == 0) return Fail("remote: write: channel closed by the server");
    const uint32_t part = static_cast<uint32_t>(std::min<size_t>({data.size(), window, size_t(1) << 20}));
    int n = ssh_channel_write(channel_, data.data(), part);
    transport_->NotifyLocked();
    if (n < 0) return Fail("remote: write: " + SSHErrorText(s));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status Channel::SendEOF() {
  return Request("eof", [](ssh_channel ch) { return ssh_channel_send_eof(ch); });
}

int Channel::ExitStatus() {
  auto lock = transport_->Lock();
  if (transport_->SessionLocked() == nullptr) return -1;
  int status = ssh_channel_get_exit_status(channel_);
  transport_->NotifyLocked();
  return status;
}

Status Channel::Request(const char* what, const std::function<int(ssh_channel)>& fn) {
  auto lock = transport_->Lock();
  ssh_session s = transport_->SessionLocked();
  if (s == nullptr) return Fail(Closed());
  if (closed_) return Fail("remote: channel is closed");
  int rc = fn(channel_);
  transport_->NotifyLocked();
  if (rc != SSH_OK) return Fail(std::string("remote: ") + what + ": " + SSHErrorText(s));
  return {};
}

Status Channel::Close() {
  auto lock = transport_->Lock();
  if (closed_) return {};
  closed_ = true;
  ssh_session s = transport_->SessionLocked();
  if (s == nullptr) return {};
  int rc = ssh_channel_close(channel_);
  transport_->NotifyLocked();
  if (rc != SSH_OK) return Fail("remote: close channel: " + SSHErrorText(s));
  return {};
}

ChannelPipe::ChannelPipe(std::unique_ptr<Channel> channel, int socket_fd)
    : channel_(std::move(channel)), fd_(socket_fd) {
  down_ = std::jthread([this](std::stop_token stop) {
    std::vector<char> buf(1 << 16);
    while (!stop.stop_requested()) {
      auto n = channel_->Read(buf.data(), buf.size(), false, stop);
      if (!n || *n == 0) break;
      size_t off = 0;
      while (off < *n) {
        ssize_t w = ::send(fd_, buf.data() + off, *n - off, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          down_done_ = true;
          return;
        }
        off += static_cast<size_t>(w);
      }
    }
    ::shutdown(fd_, SHUT_WR);
    down_done_ = true;
  });
  up_ = std::jthread([this] {
    std::vector<char> buf(1 << 16);
    while (true) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (!channel_->Write(std::string_view(buf.data(), static_cast<size_t>(n)))) {
        up_done_ = true;
        return;
      }
    }
    channel_->SendEOF();
    up_done_ = true;
  });
}

ChannelPipe::~ChannelPipe() {
  ::shutdown(fd_, SHUT_RDWR);
  down_.request_stop();
  if (down_.joinable()) down_.join();
  if (up_.joinable()) up_.join();
  channel_->Close();
  ::close(fd_);
}

}  // namespace kolu::remote
