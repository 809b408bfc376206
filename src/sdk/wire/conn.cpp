/*
 * Socket plumbing for a newline-delimited protocol over TCP and Unix sockets. Conn owns one
 * descriptor and offers Read and WriteAll, which wait with poll against absolute deadlines set by
 * ArmRead and ArmWrite, or against now plus the fallback while a deadline is unset. FrameReader
 * feeds Conn::Read chunks into a LineFramer until it yields one line, and WriteLine sends a line
 * plus its newline. The dial functions connect non-blocking sockets under a time-out and hand the
 * descriptor to a Conn; the listen functions return bare listening descriptors.
 */
#include "sdk/wire/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sdk/wire/rpc.h"

namespace kolu::sdk::wire {

namespace {

// This is the size of the stack buffer that ReadFrame fills with one recv call per chunk.
constexpr size_t kReaderBuffer = 65'536;

int PollMillis(Clock::time_point deadline) {
  // The count rounds up, so a deadline 2.4 ms away polls 3 ms; rounding down would poll 0 and spin
  // through the last fraction. Waits over 60 s are capped, and the caller loops and rechecks the
  // deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  if (left > 60'000) return 60'000;
  return static_cast<int>(left);
}

}  // namespace

Conn::Conn(int fd, Transport transport, std::string remote, Duration fallback)
    : fd_(fd), transport_(transport), remote_(std::move(remote)), fallback_(NormalizeFallback(fallback)) {}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

void Conn::ArmRead(Duration d) {
  // The deadline is fixed when armed and covers every later Read until it is rearmed, not each
  // call separately.
  read_deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(NormalizeFallback(d));
}
void Conn::ArmWrite(Duration d) {
  write_deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(NormalizeFallback(d));
}

// This leaves fd_ open, so the destructor still closes it exactly once. After shutdown, reads see
// end of stream and writes fail.
void Conn::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

Status Conn::WaitFor(short events, Clock::time_point deadline) {
  // A default time_point means no deadline was armed, so each call gets its own fallback window.
  if (deadline == Clock::time_point{}) deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(fallback_);
  for (;;) {
    // The check runs before each poll, so an expired deadline fails without waiting, and a poll
    // that returns 0 at the 60 s cap comes back here.
    if (Clock::now() >= deadline) return Fail("sdk: i/o timeout", std::string(base::kTimeout));
    pollfd p{fd_, events, 0};
    int n = ::poll(&p, 1, PollMillis(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno("sdk: poll", errno);
    }
    // Any reported event, including POLLERR or POLLHUP, counts as ready; the following recv or
    // send surfaces the actual error.
    if (n > 0) return {};
  }
}

Result<size_t> Conn::Read(char* buf, size_t n) {
  for (;;) {
    if (auto st = WaitFor(POLLIN, read_deadline_); !st) return std::unexpected(st.error());
    ssize_t got = ::recv(fd_, buf, n, 0);
    if (got > 0) return static_cast<size_t>(got);
    // A zero-byte recv means the peer closed. It is reported with the kEOF code rather than as an
    // empty read.
    if (got == 0) return Fail("sdk: EOF", std::string(kEOF));
    // EAGAIN after a ready poll is treated as spurious readiness, so the loop waits again.
    if (errno == EINTR || errno == EAGAIN) continue;
    return FailErrno("sdk: read", errno);
  }
}

Status Conn::WriteAll(std::string_view data) {
  // One deadline spans the whole buffer, so a peer that accepts bytes piecemeal still fails once
  // the total time runs out. Empty data returns success without checking it.
  Clock::time_point deadline = write_deadline_;
  if (deadline == Clock::time_point{}) deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(fallback_);
  // A socket has room far more often than not: send first, wait only when full.
  bool wait = false;
  while (!data.empty()) {
    if (wait) {
      if (auto st = WaitFor(POLLOUT, deadline); !st) return st;
    } else if (Clock::now() >= deadline) {
      return Fail("sdk: i/o timeout", std::string(base::kTimeout));
    }
    // MSG_DONTWAIT keeps send from blocking even on a blocking descriptor. MSG_NOSIGNAL turns a
    // closed peer into an EPIPE error instead of a SIGPIPE.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait = true;
        continue;
      }
      return FailErrno("sdk: write", errno);
    }
    // Progress clears the flag, so the next piece is tried at once without polling.
    wait = false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> FrameReader::ReadFrame() {
  // partial_ is cleared first, so TakePartial reflects only the most recent failure.
  partial_.clear();
  std::string line;
  char chunk[kReaderBuffer];
  for (;;) {
    // The framer is asked before any read because an earlier chunk may already hold another
    // complete line.
    switch (framer_.Take(line)) {
      case LineFramer::Next::kLine:
        return line;
      case LineFramer::Next::kTooLarge:
        return Fail(std::string(kPayloadTooLarge), std::string(base::kTooLarge));
      case LineFramer::Next::kMore:
        break;
    }
    auto got = conn_.Read(chunk, sizeof chunk);
    if (!got) {
      // Bytes received without a terminating newline are saved for TakePartial before the error is
      // returned.
      partial_ = framer_.TakePending();
      return std::unexpected(got.error());
    }
    framer_.Append(std::string_view(chunk, *got));
  }
}

std::string FrameReader::TakePartial() {
  std::string out;
  // Swapping leaves partial_ empty, so a second call returns an empty string.
  out.swap(partial_);
  return out;
}

Status WriteLine(Conn& conn, std::string line) {
  // line is a copy, so the caller's string is untouched; the text and its newline go through one
  // WriteAll under one deadline.
  line += '\n';
  return conn.WriteAll(line);
}

bool SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  // The bracketed form "[::1]:80" gives host "::1" and port "80", while "[::1]" and "[::1]:8:0"
  // are rejected.
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    host = std::string(addr.substr(1, close - 1));
    port = std::string(addr.substr(close + 2));
    return port.find(':') == std::string::npos;
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  // An unbracketed host containing a colon, as in "::1:80", is rejected rather than split at the
  // last colon. An empty host or port, as in ":80" or "h:", still passes.
  if (addr.substr(0, colon).find(':') != std::string_view::npos) return false;  // bare IPv6
  host = std::string(addr.substr(0, colon));
  port = std::string(addr.substr(colon + 1));
  return true;
}

bool LoopbackAddress(std::string_view host) {
  std::string h(host);
  in_addr v4{};
  // Any 127.x.y.z address counts, because only the top octet of the host-order value is checked.
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // In ::ffff:a.b.c.d the embedded IPv4 address starts at byte 12. Host names such as
    // "localhost" are not resolved and return false.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

namespace {

Result<std::unique_ptr<Conn>> ConnectWithTimeout(int fd, const sockaddr* sa, socklen_t len, Transport t,
                                                 std::string remote, Duration timeout) {
  // fd was made non-blocking, so connect does not wait past the time-out.
  if (::connect(fd, sa, len) != 0) {
    // EINPROGRESS is the usual result of a non-blocking connect, and EAGAIN is waited on the same
    // way. Any other error closes fd, after saving errno because close may overwrite it.
    if (errno != EINPROGRESS && errno != EAGAIN) {
      int err = errno;
      ::close(fd);
      return FailErrno("sdk: dial " + remote, err);
    }
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(NormalizeFallback(timeout));
    for (;;) {
      pollfd p{fd, POLLOUT, 0};
      // A poll error other than EINTR falls into the n <= 0 branch and is reported as a time-out.
      int n = ::poll(&p, 1, PollMillis(deadline));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        return Fail("sdk: dial " + remote + ": i/o timeout", std::string(base::kTimeout));
      }
      break;
    }
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    // Writability only means the attempt finished; SO_ERROR tells whether it succeeded.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr != 0) {
      ::close(fd);
      return FailErrno("sdk: dial " + remote, soerr);
    }
  }
  // An immediate connect success skips the wait. The dial timeout also becomes the Conn's fallback
  // for unarmed reads and writes.
  return std::make_unique<Conn>(fd, t, std::move(remote), timeout);
}

}  // namespace

Result<std::unique_ptr<Conn>> DialTCP(std::string_view addr, Duration timeout) {
  std::string host, port;
  if (!SplitHostPort(addr, host, port))
    return Fail("sdk: dial: bad address " + std::string(addr), std::string(base::kInvalidArgument));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Only IPv4 literals are accepted, with no name lookup, so "localhost:80" and "[::1]:80" fail at
  // inet_pton. The port must parse through atoi to a value from 1 to 65535.
  int p = std::atoi(port.c_str());
  if (p <= 0 || p > 65535 || inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1)
    return Fail("sdk: dial: bad address " + std::string(addr), std::string(base::kInvalidArgument));
  sa.sin_port = htons(static_cast<uint16_t>(p));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return FailErrno("sdk: socket", errno);
  int one = 1;
  // Disabling Nagle batching sends short request lines at once; a failure of this call is ignored.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return ConnectWithTimeout(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa, Transport::kTCP, std::string(addr),
                            timeout);
}

Result<std::unique_ptr<Conn>> DialUnix(const std::string& path, Duration timeout) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The zeroed sockaddr keeps a NUL after the path, so the path must be shorter than sun_path (at
  // most 107 bytes on Linux).
  if (path.size() >= sizeof sa.sun_path)
    return Fail("sdk: socket path too long: " + path, std::string(base::kInvalidArgument));
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return FailErrno("sdk: socket", errno);
  return ConnectWithTimeout(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa, Transport::kUnix, path, timeout);
}

Result<int> ListenTCPLoopback(std::string& addr_out) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return FailErrno("sdk: socket", errno);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  sa.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 128) != 0) {
    int err = errno;
    ::close(fd);
    return FailErrno("sdk: listen tcp 127.0.0.1:0", err);
  }
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  char host[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &sa.sin_addr, host, sizeof host);
  addr_out = std::string(host) + ":" + std::to_string(ntohs(sa.sin_port));
  return fd;
}

Result<int> ListenUnix(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path)
    return Fail("sdk: socket path too long: " + path, std::string(base::kInvalidArgument));
  std::memcpy(sa.sun_path, path.data(), path.size());
  struct stat st {};
  // lstat does not follow symbolic links, so a symlink at path is reported as existing and not a
  // socket.
  if (::lstat(path.c_str(), &st) == 0) {
    // A socket left behind, or one of another server of this tag: the newer
    // server takes the name over. Anything else is not ours to remove.
    if (!S_ISSOCK(st.st_mode))
      return Fail("sdk: " + path + " exists and is not a socket", std::string(base::kAlreadyExists));
    ::unlink(path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return FailErrno("sdk: socket", errno);
  // bind fails while the name still exists, which is why a leftover socket was unlinked above.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    ::close(fd);
    return FailErrno("sdk: listen unix " + path, err);
  }
  ::chmod(path.c_str(), 0600);
  // By now the socket file is limited to its owner (0600). If listen fails, the file that bind
  // created is removed before returning.
  if (::listen(fd, 128) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return FailErrno("sdk: listen unix " + path, err);
  }
  return fd;
}

}  // namespace kolu::sdk::wire
