/*
 * Keeps one process per data folder. TryAcquire takes an exclusive, non-blocking flock on the lock
 * file, binds an owner-only Unix socket whose name is a hash of the canonical data folder, and
 * starts a listener thread. The listener serves one connection at a time. It checks the peer's
 * uid, reads one newline-terminated JSON request within kIoTimeout, and hands it to the handler,
 * or queues it until Listen is called. Only then does it reply "ok\n". Forward is the client side:
 * it connects with retries, sends the request and waits for that receipt.
 */
#include "platform/instance/instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/json_read.h"
#include "base/json_write.h"
#include "base/unique_fd.h"

namespace kolu::instance {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kLockFileName = "instance.lock";
// A single deadline per connection, shared by the read and the write that follow, so a whole
// exchange takes at most about five seconds.
constexpr auto kIoTimeout = std::chrono::seconds(5);
// A second start may find the lock taken a moment before the socket listens.
constexpr int kConnectAttempts = 50;
// 50 attempts 20 ms apart give a lock holder roughly one second to start listening before Forward
// gives up.
constexpr auto kConnectRetryDelay = std::chrono::milliseconds(20);

using Fd = base::UniqueFd;

// 64-bit FNV-1a over the bytes: xor each byte into the hash, then multiply. SocketPath prints the
// result as 16 hex digits, so each canonical data folder gets its own socket name.
uint64_t Fnv1a(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Makes "data", "./data" and "/x/a/../data" hash alike by making the path absolute and resolving
// what exists of it. If either step fails, the path is only normalized lexically.
std::string CanonicalDataDir(const std::string& dir) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(dir, ec), ec);
  if (ec) return fs::path(dir).lexically_normal().string();
  return p.string();
}

// A folder only we can enter: ours, a directory, no group or other bits.
bool PrivateDir(const std::string& dir) {
  // lstat does not follow links, so a symlink standing where the folder should be fails S_ISDIR
  // and is refused.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Order of choice: an explicit runtime_dir must already be private, and there is no fallback if it
// is not. Next comes $XDG_RUNTIME_DIR when it is set, non-empty and private. Last is
// "<data_dir>/run". A 0777 XDG folder therefore falls through to data/run.
Result<std::string> RuntimeDir(const Options& o) {
  if (!o.runtime_dir.empty()) {
    if (!PrivateDir(o.runtime_dir)) return Fail("instance: runtime folder " + o.runtime_dir + " is not private");
    return o.runtime_dir;
  }
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg != '\0' && PrivateDir(xdg)) {
    return std::string(xdg);
  }
  std::string dir = (fs::path(o.data_dir) / "run").string();
  // EEXIST is accepted so that an existing run folder from an earlier start is reused.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return FailErrno("instance: create " + dir, errno);
  struct stat st {};
  // Tightens an existing folder (say 0755) to 0700, but only when lstat shows our own real
  // directory. The PrivateDir check below still rejects anything else.
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) ::chmod(dir.c_str(), 0700);
  if (!PrivateDir(dir)) return Fail("instance: runtime folder " + dir + " is not private");
  return dir;
}

Result<sockaddr_un> Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path also needs room for the terminating NUL, so a path as long as the array is rejected.
  // The memcpy copies that NUL.
  if (path.size() >= sizeof(addr.sun_path)) return Fail("instance: socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Clamps a passed deadline to 0. poll then returns at once and reports a timeout; a negative value
// would have made it wait forever.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Reads up to and including the first '\n', at most max bytes, until deadline.
Result<std::string> ReadLine(int fd, size_t max, Clock::time_point deadline) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, RemainingMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return FailErrno("instance: poll", errno);
    if (r == 0) return Fail("instance: timed out", std::string(base::kTimeout));
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FailErrno("instance: read", errno);
    // The peer closed its side before sending a newline. An unterminated message followed by a
    // half-close ends here.
    if (n == 0) return Fail("instance: connection closed before the end of the message");
    out.append(buf, static_cast<size_t>(n));
    if (auto nl = out.find('\n'); nl != std::string::npos) {
      out.resize(nl);
      return out;
    }
    if (out.size() > max) return Fail("instance: message too large", std::string(base::kTooLarge));
  }
}

// Loops over partial sends. MSG_NOSIGNAL makes a vanished peer show up as an EPIPE error instead
// of a SIGPIPE that would end the process.
Status WriteAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, RemainingMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return FailErrno("instance: poll", errno);
    if (r == 0) return Fail("instance: timed out", std::string(base::kTimeout));
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FailErrno("instance: write", errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The encoded text must contain no newline before the trailing one, because ReadLine stops at the
// first '\n'. Example: {"args":["a"],"cwd":"/1"} followed by a newline.
std::string EncodeRequest(const Request& r) {
  nlohmann::ordered_json doc{{"args", r.args}, {"cwd", r.cwd}};
  return base::EncodeJSON(doc, {.indent = 0, .escape_html = false, .trailing_newline = true});
}

// A missing "args" gives an empty list. An "args" that is not an array, or that has any non-string
// element, rejects the whole request. A missing or non-string "cwd" is left empty without an
// error.
Result<Request> DecodeRequest(std::string_view line) {
  nlohmann::json doc;
  if (!base::ParseJSONBounded(line, doc) || !doc.is_object()) {
    return Fail("instance: request is not a JSON object", std::string(base::kCorrupt));
  }
  Request r;
  auto args = doc.find("args");
  if (args != doc.end()) {
    if (!args->is_array()) return Fail("instance: args is not a list", std::string(base::kCorrupt));
    for (const auto& a : *args) {
      if (!a.is_string()) return Fail("instance: argument is not a text", std::string(base::kCorrupt));
      r.args.push_back(a.get<std::string>());
    }
  }
  if (auto cwd = doc.find("cwd"); cwd != doc.end() && cwd->is_string()) r.cwd = cwd->get<std::string>();
  return r;
}

// Compares the connecting process's uid, taken from SO_PEERCRED, with our effective uid. If the
// credentials cannot be read, the peer counts as someone else.
bool PeerIsUs(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

}  // namespace

// lock_fd holds the flock for as long as the Impl lives. stop_fd is an eventfd that wakes Loop for
// shutdown. mu guards only handler and early.
struct Lock::Impl {
  Fd lock_fd;
  Fd listen_fd;
  Fd stop_fd;
  std::string socket_path;
  std::mutex mu;
  Handler handler;
  std::deque<Request> early;  // arrived before Listen
  std::jthread listener;

  // Copies the handler under mu and calls it after unlocking, so a slow handler does not block
  // Listen. With no handler set yet, the request is queued instead.
  void Deliver(Request r) {
    Handler h;
    {
      std::lock_guard lock(mu);
      if (!handler) {
        early.push_back(std::move(r));
        return;
      }
      h = handler;
    }
    h(std::move(r));
  }

  // Any failure drops the connection without a reply: wrong uid, timeout, bad JSON or an oversized
  // message. The client then sees end of file. "ok" is written only after Deliver returns, so a
  // successful Forward means the request was handled or queued.
  void Serve(int conn) {
    if (!PeerIsUs(conn)) return;
    auto deadline = Clock::now() + kIoTimeout;
    auto line = ReadLine(conn, kMaxRequestBytes, deadline);
    if (!line) return;
    auto req = DecodeRequest(*line);
    if (!req) return;
    Deliver(std::move(*req));
    (void)WriteAll(conn, "ok\n", deadline);
  }

  // Serves connections one after another on this thread, so a slow client or handler delays the
  // next accept. The thread ends when stop_fd becomes readable or poll fails.
  void Loop(std::stop_token) {
    for (;;) {
      pollfd fds[2] = {{listen_fd.get(), POLLIN, 0}, {stop_fd.get(), POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (fds[1].revents & POLLIN) != 0) return;
      // A wakeup without POLLIN on the listening socket, such as an error flag, just polls again.
      if ((fds[0].revents & POLLIN) == 0) continue;
      // A failed accept is skipped. conn closes the connection when each iteration ends.
      Fd conn(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.Valid()) Serve(conn.get());
    }
  }
};

Lock::Lock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Signals first so that Loop returns, then joins before the listening descriptor is closed, so the
// thread never polls a closed descriptor. Removing the socket afterwards makes later Forward calls
// fail to connect. lock_fd closes when impl_ is destroyed after this body runs.
Lock::~Lock() {
  uint64_t one = 1;
  // An eventfd write must be an 8-byte counter value. The result is discarded on purpose.
  if (impl_->stop_fd.Valid()) (void)!::write(impl_->stop_fd.get(), &one, sizeof one);
  if (impl_->listener.joinable()) impl_->listener.join();
  impl_->listen_fd.Reset();
  ::unlink(impl_->socket_path.c_str());
  // Closing the lock file's descriptor releases the flock.
}

// Requests queued before this call are swapped out under mu, then replayed in arrival order on the
// caller's thread, outside the lock. A second call replaces the handler and finds an empty queue.
void Lock::Listen(Handler handler) {
  std::deque<Request> early;
  {
    std::lock_guard lock(impl_->mu);
    impl_->handler = handler;
    early.swap(impl_->early);
  }
  for (auto& r : early) handler(std::move(r));
}

const std::string& Lock::SocketPath() const { return impl_->socket_path; }

Result<std::string> SocketPath(const Options& options) {
  auto dir = RuntimeDir(options);
  if (!dir) return std::unexpected(dir.error());
  // {:016x} zero-pads the hash to 16 digits, giving for example "<runtime>/kolu-00ab...ef.sock".
  return fmt::format("{}/kolu-{:016x}.sock", *dir, Fnv1a(CanonicalDataDir(options.data_dir)));
}

// Steps run in order: create the data folder, take the flock, then set up the socket. On any early
// return the Impl is destroyed, which closes its descriptors and releases the flock again.
Result<std::unique_ptr<Lock>> TryAcquire(const Options& options) {
  if (options.data_dir.empty()) return Fail("instance: no data folder", std::string(base::kInvalidArgument));
  std::error_code ec;
  fs::create_directories(options.data_dir, ec);
  if (ec) return Fail("instance: create " + options.data_dir + ": " + ec.message());

  auto impl = std::make_unique<Lock::Impl>();
  std::string lock_path = (fs::path(options.data_dir) / kLockFileName).string();
  impl->lock_fd = Fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!impl->lock_fd.Valid()) return FailErrno("instance: open " + lock_path, errno);
  // LOCK_NB makes a second start fail at once with EWOULDBLOCK, reported as kAlreadyExists,
  // instead of waiting for the holder to exit.
  if (::flock(impl->lock_fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return Fail("instance: another instance holds the lock", std::string(base::kAlreadyExists));
    return FailErrno("instance: lock " + lock_path, errno);
  }

  auto path = SocketPath(options);
  if (!path) return std::unexpected(path.error());
  auto addr = Address(*path);
  if (!addr) return std::unexpected(addr.error());
  impl->socket_path = *path;
  // We hold the lock, so a socket left at this path belongs to a process that is gone.
  ::unlink(path->c_str());
  impl->listen_fd = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!impl->listen_fd.Valid()) return FailErrno("instance: socket", errno);
  if (::bind(impl->listen_fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return FailErrno("instance: bind " + *path, errno);
  }
  ::chmod(path->c_str(), 0600);
  // Up to 16 connections can wait while Loop serves the current one.
  if (::listen(impl->listen_fd.get(), 16) != 0) return FailErrno("instance: listen", errno);
  impl->stop_fd = Fd(::eventfd(0, EFD_CLOEXEC));
  if (!impl->stop_fd.Valid()) return FailErrno("instance: eventfd", errno);
  // The thread gets a raw pointer. The Impl object stays at the same address when the unique_ptr
  // moves into Lock, and ~Lock joins the thread before the Impl is freed.
  Lock::Impl* raw = impl.get();
  impl->listener = std::jthread([raw](std::stop_token st) { raw->Loop(st); });
  return std::unique_ptr<Lock>(new Lock(std::move(impl)));
}

// Only ECONNREFUSED and ENOENT are retried, since both mean the socket is not listening yet; any
// other error fails at once. A fresh socket is made for each attempt. With no holder at all,
// Forward fails after about one second.
Status Forward(const Options& options, const Request& request) {
  auto path = SocketPath(options);
  if (!path) return std::unexpected(path.error());
  auto addr = Address(*path);
  if (!addr) return std::unexpected(addr.error());
  Fd conn;
  for (int attempt = 0;; ++attempt) {
    conn = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!conn.Valid()) return FailErrno("instance: socket", errno);
    if (::connect(conn.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) break;
    int err = errno;
    if ((err != ECONNREFUSED && err != ENOENT) || attempt + 1 >= kConnectAttempts) {
      return FailErrno("instance: connect " + *path, err);
    }
    std::this_thread::sleep_for(kConnectRetryDelay);
  }
  auto deadline = Clock::now() + kIoTimeout;
  if (auto st = WriteAll(conn.get(), EncodeRequest(request), deadline); !st) return st;
  // The receipt is read with a 64-byte limit, because only "ok" is expected; any other text
  // becomes an error.
  auto reply = ReadLine(conn.get(), 64, deadline);
  if (!reply) return std::unexpected(reply.error().Wrap("instance: no receipt"));
  if (*reply != "ok") return Fail("instance: unexpected receipt " + *reply);
  return {};
}

}  // namespace kolu::instance
