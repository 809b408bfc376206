/*
 * Opens SSH connections with libssh, either straight over TCP or through a chain of ProxyJump
 * hosts, and runs commands over them. Dial goes to DialHop, which normalizes the spec and gathers
 * credentials before any traffic. It then reaches the host either by a cancellable TCP connect or
 * by recursively dialling the jump host and bridging a forwarded channel through a socket pair.
 * Next it does the handshake, checks the host key against known_hosts under a process-wide lock,
 * and authenticates. A password is offered at most once per target, through PasswordSource and the
 * options' guard. The Client shares its Transport with the keep-alive thread and its channels, and
 * RunExec opens one session channel per command while feeding input on a second thread.
 */
#include "remote/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "base/file_read.h"
#include "base/text.h"
#include "remote/quick_spec.h"
#include "remote/remote_fs.h"
#include "remote/session.h"
#include "remote/vault.h"

namespace kolu::remote {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Used by HopTimeout whenever the options give no positive timeout.
constexpr auto kDefaultTimeout = std::chrono::seconds(10);
// Used by StartKeepAlive when the interval is exactly zero; a negative interval starts no
// keep-alive at all.
constexpr auto kDefaultKeepAlive = std::chrono::seconds(30);
// 1 MiB read cap for private key files in LoadSignerFile.
constexpr size_t kMaxKeyFileBytes = 1 << 20;

// Carries the kPasswordAttemptUsed code so DialHop and callers can match it with Is() rather than
// by text.
Error PasswordAttemptUsed() { return Error("remote: password attempt already used", kPasswordAttemptUsed); }

// A file descriptor that closes itself.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Hands the descriptor out and leaves -1 behind, so the destructor no longer closes it;
  // ConnectTCP uses this to return the socket that succeeded.
  int Release() { return std::exchange(fd, -1); }
};

// A pipe whose read end becomes readable when stop is requested.
class StopPipe {
 public:
  // If pipe2 fails, both ends stay -1, the callback writes nothing, and poll ignores the negative
  // descriptor, so only the deadline ends a wait.
  explicit StopPipe(std::stop_token stop) {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
    // A std::stop_callback runs at once, inside this constructor, when the stop has already been
    // requested, so an earlier stop still leaves a byte in the pipe.
    cb_.emplace(stop, [this] {
      if (fds_[1] >= 0) {
        [[maybe_unused]] ssize_t n = ::write(fds_[1], "x", 1);
      }
    });
  }
  ~StopPipe() {
    // The callback is dropped before the descriptors close, so a stop arriving on another thread
    // cannot write to a closed or reused descriptor.
    cb_.reset();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  int ReadFd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
  std::optional<std::stop_callback<std::function<void()>>> cb_;
};

// Tries each address getaddrinfo returns, in order, with a non-blocking connect watched by poll
// together with the stop pipe. It returns the first socket that connects, set back to blocking
// mode. One deadline covers every address, and when all of them fail the error text is the last
// address's.
Result<int> ConnectTCP(std::stop_token stop, const std::string& host, int port, std::chrono::nanoseconds timeout,
                       const std::string& address) {
  auto fail = [&](const std::string& why) { return Fail(Error(why).Wrap(fmt::format("remote: dial {}", address))); };
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  const std::string port_text = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &res); rc != 0) return fail(gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
  // Computed once before the loop, so a slow first address uses up time the later ones would
  // otherwise have had.
  const auto deadline = Clock::now() + timeout;
  StopPipe stopper(stop);
  std::string last = "no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (fd.fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    // A non-blocking connect normally reports EINPROGRESS; any other failure moves on to the next
    // address.
    if (::connect(fd.fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = std::strerror(errno);
      continue;
    }
    while (true) {
      // When poll times out (rc 0), the loop comes back here, finds no time left and fails the
      // whole dial with "i/o timeout", not just this address.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return fail("i/o timeout");
      pollfd p[2] = {{fd.fd, POLLOUT, 0}, {stopper.ReadFd(), POLLIN, 0}};
      int rc = ::poll(p, 2, static_cast<int>(left));
      if (rc < 0 && errno == EINTR) continue;
      // The stop pipe is checked before the socket result, so a stop wins even when the socket
      // became writable in the same poll.
      if (p[1].revents != 0) return Fail(Error("remote: dial canceled", base::kCanceled));
      if (rc > 0) break;
    }
    // Writability alone does not mean success; SO_ERROR holds the connect's outcome, for example
    // ECONNREFUSED, which moves on to the next address.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      last = std::strerror(err);
      continue;
    }
    // Back to blocking for libssh; no delay so small requests go out at once.
    ::fcntl(fd.fd, F_SETFL, ::fcntl(fd.fd, F_GETFL) & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd.Release();
  }
  return fail(last);
}

// Returns the numeric IPv4 or IPv6 address of the connected peer, or an empty string for other
// socket families or when getpeername fails.
std::string PeerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  } else {
    return {};
  }
  return buf;
}

// Returns the SHA-256 fingerprint text libssh formats for the key, or "unknown" when the key is
// null or hashing fails; the hash and text buffers are freed here.
std::string Fingerprint(ssh_key key) {
  unsigned char* hash = nullptr;
  size_t len = 0;
  if (key == nullptr || ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != 0) return "unknown";
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
  ssh_clean_pubkey_hash(&hash);
  std::string out = text != nullptr ? text : "unknown";
  ssh_string_free_char(text);
  return out;
}

// A function-local static, so every dial in the process serializes reading, checking and appending
// known_hosts.
std::mutex& KnownHostsLock() {
  static std::mutex mu;
  return mu;
}

// Appends one line, "name1,name2 keytype base64key\n", to known_hosts. A folder that has to be
// created is set to mode 0700, and the file is opened with O_NOFOLLOW and left with mode 0600.
Status AppendKnownHost(const std::string& path, const std::vector<std::string>& names, ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK) return Fail("remote: known_hosts: cannot encode host key");
  std::string line;
  for (size_t i = 0; i < names.size(); ++i) line += (i ? "," : "") + names[i];
  line += fmt::format(" {} {}\n", ssh_key_type_to_char(ssh_key_type(key)), b64);
  ssh_string_free_char(b64);
  fs::path dir = fs::path(path).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    // create_directories returns true only when it created something, so an existing folder keeps
    // its mode.
    if (fs::create_directories(dir, ec)) ::chmod(dir.c_str(), 0700);
    if (ec) return Fail(ec.message());
  }
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.fd < 0) return FailErrno("remote: open " + path, errno);
  size_t off = 0;
  // The loop repeats after EINTR and after partial writes until the whole line is written.
  while (off < line.size()) {
    ssize_t n = ::write(fd.fd, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FailErrno("remote: write " + path, errno);
    off += static_cast<size_t>(n);
  }
  ::fchmod(fd.fd, 0600);
  return {};
}

// The fingerprints known_hosts holds for a host name, comma-separated.
std::string StoredFingerprints(const std::string& path, const std::string& name) {
  // Reads at most 8 MiB; an unreadable file gives an empty string, which CheckHostKey reports as
  // "another key".
  auto text = base::ReadRegularFile(path, 8u << 20);
  if (!text) return {};
  std::string out;
  for (std::string_view line : base::SplitLines(*text)) {
    std::string copy(base::TrimSpace(line));
    if (copy.empty() || copy.starts_with('#')) continue;
    ssh_knownhosts_entry* entry = nullptr;
    // libssh parses the line against the given name, and only lines that match it yield an entry
    // with a key.
    if (ssh_known_hosts_parse_line(name.c_str(), copy.c_str(), &entry) == SSH_OK && entry != nullptr) {
      if (entry->publickey != nullptr) out += (out.empty() ? "" : ", ") + Fingerprint(entry->publickey);
    }
    if (entry != nullptr) ssh_knownhosts_entry_free(entry);
  }
  return out;
}

// The inputs CheckHostKey needs: the known_hosts path, the trust policy, the two callbacks, and
// the names the key is filed under.
struct HostKeyCheck {
  std::string known_hosts;
  bool trust_on_first_use = false;
  // peer_ip is the numeric address actually reached; it stays empty when connecting through a jump
  // host.
  std::string host;  // as dialled
  int port = 22;
  std::string peer_ip;
  std::function<void(const std::string&, const std::string&)> on_new;
  std::function<bool(const std::string&, const std::string&)> ask;
};

// Accepts a key that known_hosts already lists for this host. It rejects a changed key outright,
// and records an unknown key only when trust on first use is on or the ask callback agrees. A
// missing known_hosts file counts as unknown.
Status CheckHostKey(ssh_session s, const HostKeyCheck& c) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK) return Fail("remote: no host key from server");
  std::unique_ptr<std::remove_pointer_t<ssh_key>, decltype(&ssh_key_free)> key_guard(key, &ssh_key_free);
  const std::string shown = fmt::format("{}:{}", c.host, c.port);
  const std::string fingerprint = Fingerprint(key);
  // Held from before the lookup until this function returns, except while the user is being asked,
  // so two dials cannot both append the same host.
  std::unique_lock lock(KnownHostsLock());
  std::vector<std::string> names = {KnownHostName(c.host, c.port)};
  if (!c.peer_ip.empty() && c.peer_ip != c.host) names.push_back(KnownHostName(c.peer_ip, c.port));
  auto record = [&]() -> Status {
    if (c.ask) {
      // The user is asked without the file's lock held: other dials go on meanwhile.
      lock.unlock();
      const bool yes = c.ask(shown, fingerprint);
      lock.lock();
      if (!yes) return Fail(fmt::format("remote: host key for {} was not trusted ({})", shown, fingerprint));
    }
    if (auto st = AppendKnownHost(c.known_hosts, names, key); !st) return st;
    if (c.on_new) c.on_new(shown, fingerprint);
    return {};
  };
  // With no known_hosts file at all, libssh is not consulted; the policy alone decides whether the
  // file gets its first line.
  struct stat st {};
  if (::stat(c.known_hosts.c_str(), &st) != 0) {
    if (!c.trust_on_first_use && !c.ask)
      return Fail(fmt::format("remote: host key for {} is not trusted (no known_hosts)", shown));
    return record();
  }
  ssh_knownhosts_entry* entry = nullptr;
  // Only the state is used; the entry libssh returns is freed straight away.
  enum ssh_known_hosts_e state = ssh_session_get_known_hosts_entry(s, &entry);
  if (entry != nullptr) ssh_knownhosts_entry_free(entry);
  switch (state) {
    case SSH_KNOWN_HOSTS_OK:
      return {};
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND:
      if (c.trust_on_first_use || c.ask) return record();
      return Fail(Error(fmt::format("host {} is unknown ({})", shown, fingerprint))
                      .Wrap("remote: host key verification failed"));
    // SSH_KNOWN_HOSTS_OTHER, a stored key of another type for the host, is treated like a changed
    // key and carries kHostKeyMismatch.
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER: {
      // Never accepted after a change: the user must remove the old line.
      std::string stored = StoredFingerprints(c.known_hosts, names.front());
      return Fail(Error(fmt::format("host key for {} changed: known_hosts has {}, the server offered {}", shown,
                                    stored.empty() ? "another key" : stored, fingerprint),
                        kHostKeyMismatch)
                      .Wrap("remote: host key verification failed"));
    }
    case SSH_KNOWN_HOSTS_ERROR:
    default:
      return Fail(Error(SSHErrorText(s)).Wrap("remote: known_hosts"));
  }
}

using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, decltype(&ssh_key_free)>;

// Tries the file first without a passphrase, then with the passphrase if one is given. The error
// hint depends on whether a passphrase was supplied.
Result<KeyPtr> LoadSignerFile(const std::string& path, const std::string& passphrase) {
  auto text = base::ReadRegularFile(path, kMaxKeyFileBytes);
  if (!text) return Fail(text.error());
  ssh_key key = nullptr;
  // An unencrypted key loads here, even when a passphrase was also supplied.
  if (ssh_pki_import_privkey_base64(text->c_str(), nullptr, nullptr, nullptr, &key) == SSH_OK)
    return KeyPtr(key, &ssh_key_free);
  if (!passphrase.empty() &&
      ssh_pki_import_privkey_base64(text->c_str(), passphrase.c_str(), nullptr, nullptr, &key) == SSH_OK)
    return KeyPtr(key, &ssh_key_free);
  return Fail(passphrase.empty() ? "cannot parse the private key (is it protected by a passphrase?)"
                                 : "cannot parse the private key (wrong passphrase?)");
}

// True only when agent use is allowed and SSH_AUTH_SOCK names a Unix socket path that fits
// sun_path and accepts a connection.
bool AgentAvailable(const Options& opts) {
  if (opts.DisableAgent) return false;
  const char* sock = std::getenv("SSH_AUTH_SOCK");
  std::string path = sock != nullptr ? base::TrimSpaceCopy(sock) : std::string();
  // A value starting with the named-pipe prefix "\\.\pipe\" cannot be reached as a Unix socket.
  if (path.empty() || path.starts_with("\\\\.\\pipe\\")) return false;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd.fd < 0 || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // The probe socket is closed again as fd leaves scope; libssh opens its own connection to the
  // agent later.
  return ::connect(fd.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// Gives the password at most once per connection attempt, and only when the
// guard has not seen a password attempt for the target.
class PasswordSource {
 public:
  PasswordSource(std::string password, AttemptGuard* guard, std::string key)
      : password_(std::move(password)), guard_(guard), key_(std::move(key)) {}
  bool Has() const { return !password_.empty(); }
  // taken_ is set before the guard is asked, so a refusal from the guard also uses up this
  // source's single attempt.
  Result<std::string> Take() {
    std::lock_guard lock(mu_);
    if (taken_) return Fail(PasswordAttemptUsed());
    taken_ = true;
    if (guard_ != nullptr && !guard_->Allow(key_)) return Fail(PasswordAttemptUsed());
    return password_;
  }

 private:
  std::mutex mu_;
  std::string password_;
  AttemptGuard* guard_;
  std::string key_;
  bool taken_ = false;
};

// keys and agent are tried for public-key authentication; password is null when there is no
// password or when password_spent applies.
struct Credentials {
  std::vector<KeyPtr> keys;
  bool agent = false;
  std::unique_ptr<PasswordSource> password;
  // A password was left out because it was tried before.
  bool password_spent = false;
};

// Tries, in this order, "none", the agent, each loaded key, the password, and keyboard-interactive
// answered with the same password. Each method is tried only when the server lists it. An
// SSH_AUTH_ERROR fails at once only if the connection has dropped; otherwise the next method gets
// its turn.
Status Authenticate(ssh_session s, Credentials& creds) {
  // Some servers accept "none"; the call also makes the server publish its list of methods, which
  // ssh_userauth_list reads.
  int rc = ssh_userauth_none(s, nullptr);
  if (rc == SSH_AUTH_SUCCESS) return {};
  if (rc == SSH_AUTH_ERROR) return Fail(SSHErrorText(s));
  const int methods = ssh_userauth_list(s, nullptr);
  std::vector<std::string> tried;
  if (methods & SSH_AUTH_METHOD_PUBLICKEY) {
    if (creds.agent) {
      tried.push_back("agent");
      rc = ssh_userauth_agent(s, nullptr);
      if (rc == SSH_AUTH_SUCCESS) return {};
      if (rc == SSH_AUTH_ERROR && !ssh_is_connected(s)) return Fail(SSHErrorText(s));
    }
    for (auto& key : creds.keys) {
      tried.push_back("publickey");
      rc = ssh_userauth_publickey(s, nullptr, key.get());
      if (rc == SSH_AUTH_SUCCESS) return {};
      if (rc == SSH_AUTH_ERROR && !ssh_is_connected(s)) return Fail(SSHErrorText(s));
    }
  }
  std::optional<Error> password_error;
  if (creds.password && creds.password->Has()) {
    if (methods & SSH_AUTH_METHOD_PASSWORD) {
      tried.push_back("password");
      auto pw = creds.password->Take();
      if (!pw) {
        password_error = pw.error();
      } else {
        rc = ssh_userauth_password(s, nullptr, pw->c_str());
        if (rc == SSH_AUTH_SUCCESS) return {};
        if (rc == SSH_AUTH_ERROR && !ssh_is_connected(s)) return Fail(SSHErrorText(s));
      }
    }
    // Reached even when the password method just failed. Take then fails and the loop stops with
    // the attempt-used error, so the password never reaches the server twice in one attempt.
    if (methods & SSH_AUTH_METHOD_INTERACTIVE) {
      tried.push_back("keyboard-interactive");
      rc = ssh_userauth_kbdint(s, nullptr, nullptr);
      // Each round with prompts takes the password once more and gives it as the answer to every
      // prompt in that round. A round with zero prompts is answered with nothing.
      while (rc == SSH_AUTH_INFO) {
        const int n = ssh_userauth_kbdint_getnprompts(s);
        if (n > 0) {
          auto pw = creds.password->Take();
          if (!pw) {
            password_error = pw.error();
            break;
          }
          for (int i = 0; i < n; ++i) ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), pw->c_str());
        }
        rc = ssh_userauth_kbdint(s, nullptr, nullptr);
      }
      if (rc == SSH_AUTH_SUCCESS) return {};
    }
  }
  // An attempt-used refusal takes precedence over the generic "tried: ..." message.
  if (password_error) return Fail(*password_error);
  // When the password was held back because it had been tried before, and the server would have
  // taken one, callers get the attempt-used error.
  if (creds.password_spent && (methods & (SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_INTERACTIVE)))
    return Fail(PasswordAttemptUsed());
  std::string list;
  for (auto& t : tried) list += (list.empty() ? "" : ", ") + t;
  return Fail(fmt::format("unable to authenticate (tried: {})", list.empty() ? "none" : list));
}

// Example: a zero or negative Timeout gives the 10 s default; 3 s stays 3 s.
std::chrono::nanoseconds HopTimeout(const Options& opts) {
  return opts.Timeout >= std::chrono::nanoseconds(1) ? opts.Timeout : std::chrono::nanoseconds(kDefaultTimeout);
}

}  // namespace

// Example: ("host", 22) or port 0 gives "host"; ("host", 2222) gives "[host]:2222".
std::string KnownHostName(std::string_view host, int port) {
  if (port <= 0 || port == 22) return std::string(host);
  return fmt::format("[{}]:{}", host, port);
}

// Trims the text fields and sets the port to 22 when below 1. It fills an empty user with the
// local account's name and an empty alias with the host, and expands the identity file path.
SSHSpec NormalizeSpec(const SSHSpec& in) {
  SSHSpec s = in;
  s.Host = base::TrimSpaceCopy(s.Host);
  s.User = base::TrimSpaceCopy(s.User);
  s.Alias = base::TrimSpaceCopy(s.Alias);
  if (s.Port < 1) s.Port = 22;
  // As OpenSSH does: no user means the local account's name.
  if (s.User.empty()) s.User = LocalUserName();
  if (s.Alias.empty()) s.Alias = s.Host;
  s.IdentityFile = ExpandHome(base::TrimSpace(s.IdentityFile));
  s.InitialDir = base::TrimSpaceCopy(s.InitialDir);
  s.RemotePath = base::TrimSpaceCopy(s.RemotePath);
  return s;
}

// Turns a ProxyJump list into the spec of the hop nearest the target. Example: "a,b,c" gives hop
// "c", and "a,b" goes into its ProxyJump so that c itself is reached through a and b.
Result<SSHSpec> ResolveJumpSpec(std::string_view proxy_jump, const Options& opts) {
  std::string_view text = base::TrimSpace(proxy_jump);
  if (text.empty()) return Fail("empty jump host");
  std::string rest;
  std::string_view hop_text = text;
  // rfind takes the last entry as the hop to dial here; everything before it stays a chain for
  // that hop.
  if (size_t comma = text.rfind(','); comma != std::string_view::npos) {
    rest = base::TrimSpaceCopy(text.substr(0, comma));
    hop_text = base::TrimSpace(text.substr(comma + 1));
  }
  auto hop = ParseQuickSSHSpec(hop_text);
  if (!hop) return Fail(hop.error());
  std::string config = base::TrimSpaceCopy(opts.SSHConfigFile);
  if (config.empty()) config = DefaultSSHConfigPath();
  SSHSpec out = *hop;
  if (auto entries = LoadSSHConfig(config); entries && !entries->empty()) {
    auto [resolved, matched] = Resolve(*entries, hop->Host);
    if (matched) {
      out = resolved;
      if (!hop->User.empty()) out.User = hop->User;
      // The config's port is overridden only when the hop text contains ':', so a port from the
      // parse is used only when one was written.
      if (hop_text.find(':') != std::string_view::npos && hop->Port > 0) out.Port = hop->Port;
      if (!hop->IdentityFile.empty()) out.IdentityFile = hop->IdentityFile;
      if (!hop->RemotePath.empty()) out.RemotePath = hop->RemotePath;
    }
  }
  // The remaining hops come first, ahead of any ProxyJump the config gives the hop: "a,b" plus a
  // config value "x" becomes "a,b,x".
  if (!rest.empty()) out.ProxyJump = out.ProxyJump.empty() ? rest : rest + "," + out.ProxyJump;
  return out;
}

Client::Client() = default;

Client::~Client() { Close(); }

// Repeated calls do nothing. The keep-alive thread is stopped first because it uses the transport.
// The jump client is closed last, after the relay whose channel runs over it.
Status Client::Close() {
  if (closed_) return {};
  closed_ = true;
  if (keep_alive_.joinable()) {
    keep_alive_.request_stop();
    keep_alive_.join();
  }
  if (transport_) transport_->Close();
  relay_.reset();
  if (jump_) jump_->Close();
  return {};
}

// Empty once the client is closed.
std::string Client::ServerVersion() const { return closed_ ? std::string() : server_version_; }

// A negative interval or a missing transport starts nothing; zero means every 30 s.
void Client::StartKeepAlive(std::chrono::nanoseconds interval) {
  if (!transport_ || interval < std::chrono::nanoseconds(0)) return;
  if (interval == std::chrono::nanoseconds(0)) interval = kDefaultKeepAlive;
  // The thread holds its own shared_ptr to the transport, so the transport stays alive while the
  // thread uses it.
  keep_alive_ = std::jthread([transport = transport_, interval](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is never true, so wait_for returns false both on time-out and on stop; the
    // explicit stop check tells the two apart.
    while (!cv.wait_for(lock, stop, interval, [] { return false; }) && !stop.stop_requested()) {
      // The server's answer is ignored; a dead connection ends the task.
      bool alive = transport->With([](ssh_session s) {
        if (s == nullptr) return false;
        ssh_send_keepalive(s);
        return ssh_is_connected(s) != 0;
      });
      if (!alive) return;
    }
  });
}

// Each call opens a new session channel on the shared transport.
Result<std::unique_ptr<Channel>> Client::OpenSessionChannel() {
  if (closed_ || !transport_) return Fail("remote: ssh client is closed");
  return Channel::OpenSession(transport_);
}

Result<std::unique_ptr<Channel>> Client::OpenTCPStream(const std::string& host, int port) {
  if (closed_ || !transport_) return Fail("remote: ssh client is closed");
  return Channel::OpenForward(transport_, host, port);
}

ExecResult Client::Exec(std::stop_token stop, std::string_view command) { return ExecInput(stop, command, {}); }

ExecResult Client::ExecInput(std::stop_token stop, std::string_view command, std::string_view input) {
  return RunExec(stop, command, input, 0);
}

ExecResult Client::ExecCapped(std::stop_token stop, std::string_view command, size_t cap) {
  return RunExec(stop, command, {}, cap);
}

// Runs one command on a new session channel and collects both streams. cap > 0 cuts output at cap
// bytes per stream without an error. Output past kMaxExecOutput is an error with code kTooLarge. A
// missing exit status is also an error, and a non-zero exit code is not.
ExecResult Client::RunExec(std::stop_token stop, std::string_view command, std::string_view input, size_t cap) {
  ExecResult r;
  if (closed_ || !transport_) {
    r.Err = Error("remote: ssh client is closed");
    return r;
  }
  if (stop.stop_requested()) {
    r.Err = Error("remote: canceled", base::kCanceled);
    return r;
  }
  auto ch = OpenSessionChannel();
  if (!ch) {
    r.Err = ch.error();
    return r;
  }
  const std::string cmd(command);
  if (auto st = (*ch)->Request("exec", [&](ssh_channel c) { return ssh_channel_request_exec(c, cmd.c_str()); }); !st) {
    r.Err = st.error();
    return r;
  }
  // Input goes in beside the output coming back, so a command that answers
  // before it has read everything cannot stall either side.
  std::optional<Error> write_error;
  // On every early return, the jthread's destructor joins this writer before ch is destroyed,
  // since writer is declared after ch.
  std::jthread writer([&] {
    if (!input.empty()) {
      if (auto st = (*ch)->Write(input); !st) {
        write_error = st.error();
        return;
      }
    }
    (*ch)->SendEOF();
  });
  // ReadEither returns whatever either stream delivered, up to 1 MiB at a time, until EOF.
  while (true) {
    auto chunk = (*ch)->ReadEither(stop, 1 << 20);
    if (!chunk) {
      r.Err = stop.stop_requested() ? Error("remote: canceled", base::kCanceled) : chunk.error();
      (*ch)->Close();
      return r;
    }
    if (chunk->eof) break;
    r.Stdout += chunk->out;
    r.Stderr += chunk->err;
    // Example: cap 100, with stdout reaching 150 bytes after a chunk, keeps the first 100 bytes of
    // stdout, keeps stderr as it is when it is below 100, and stops reading.
    if (cap > 0 && (r.Stdout.size() > cap || r.Stderr.size() > cap)) {
      r.Stdout.resize(std::min(r.Stdout.size(), cap));
      r.Stderr.resize(std::min(r.Stderr.size(), cap));
      r.Truncated = true;
      break;
    }
    // Checked after the cap, so a cap above kMaxExecOutput still ends with the size error.
    if (r.Stdout.size() > kMaxExecOutput || r.Stderr.size() > kMaxExecOutput) {
      r.Stdout.resize(std::min(r.Stdout.size(), kMaxExecOutput));
      r.Stderr.resize(std::min(r.Stderr.size(), kMaxExecOutput));
      r.Err = Error(fmt::format("remote: command output exceeds {} bytes", kMaxExecOutput), base::kTooLarge);
      (*ch)->Close();
      return r;
    }
  }
  // A truncated run gives back no exit status and no write error.
  if (r.Truncated) {
    // Closing the channel ends the command's session on the server; its writer sees the close.
    (*ch)->Close();
    writer.join();
    return r;
  }
  // A failed input write is reported only after the output has been read in full.
  writer.join();
  if (write_error) {
    r.Err = write_error;
    (*ch)->Close();
    return r;
  }
  r.ExitStatus = (*ch)->ExitStatus();
  // ExitStatus reports a negative value when the server sent no exit status.
  if (r.ExitStatus < 0) {
    // Killed by a signal or cut off: never reported as success.
    r.Err = Error("remote: command ended without an exit status");
  }
  (*ch)->Close();
  return r;
}

// Starts the chain at depth 0 with no hosts visited yet.
Result<std::unique_ptr<Client>> Dial(std::stop_token stop, const SSHSpec& spec, const Options& opts) {
  return DialHop(stop, 0, {}, spec, opts);
}

// Dials one hop, recursing first for its jump host when it has one. depth and visited limit the
// recursion, so a chain such as a→b→a fails instead of looping.
Result<std::unique_ptr<Client>> DialHop(std::stop_token stop, int depth, const std::set<std::string>& visited,
                                        const SSHSpec& in, const Options& opts) {
  if (depth >= kMaxJumpDepth) return Fail("remote: ProxyJump depth exceeded");
  if (stop.stop_requested()) return Fail(Error("remote: dial canceled", base::kCanceled));
  const SSHSpec spec = NormalizeSpec(in);
  if (spec.Host.empty()) return Fail("remote: missing host");
  const std::string address = spec.Address();
  // Addresses are compared in lower case, so "Host:22" and "host:22" count as the same hop.
  const std::string cycle_key = base::ToLowerASCII(address);
  if (visited.contains(cycle_key)) return Fail(fmt::format("remote: ProxyJump cycle detected at {}", address));
  // Each branch gets its own copy, so only the hops on the path to this target count toward a
  // cycle.
  std::set<std::string> next_visited = visited;
  next_visited.insert(cycle_key);

  // The password: typed for this target, else stored for it. Never one that
  // was entered for another hop.
  std::string password = SanitizeSecret(spec.Password);
  // The vault is used only when no password was typed, and its value only when the lookup reports
  // that a stored password exists.
  if (password.empty() && opts.Vault != nullptr) {
    auto stored = opts.Vault->LoadSpec(spec);
    if (!stored) return Fail(stored.error());
    if (stored->second) password = stored->first;
  }
  // A password already tried for this target is not offered again, but the keys still are:
  // a stored password never stands between a host and its key login.
  const bool password_spent = !password.empty() && opts.Guard != nullptr && opts.Guard->Used(spec.AttemptKey());
  // The password is dropped, and keys and agent are still offered; the empty password means no
  // PasswordSource is made below.
  if (password_spent) password.clear();
  const auto timeout = HopTimeout(opts);

  // Credentials are gathered before any traffic, so a missing key file fails fast.
  Credentials creds;
  const std::string passphrase = !spec.Passphrase.empty() ? spec.Passphrase : opts.IdentityPassphrase;
  // An explicit identity file is the only key offered, and no agent. Otherwise the agent and every
  // default key file that loads are offered, and unreadable defaults are skipped.
  if (!spec.IdentityFile.empty()) {
    auto key = LoadSignerFile(spec.IdentityFile, passphrase);
    if (!key) return Fail(key.error().Wrap(fmt::format("remote: identity {}", spec.IdentityFile)));
    creds.keys.push_back(std::move(*key));
  } else {
    creds.agent = AgentAvailable(opts);
    for (const auto& path : DefaultIdentityFiles())
      if (auto key = LoadSignerFile(path, passphrase)) creds.keys.push_back(std::move(*key));
  }
  if (!password.empty()) creds.password = std::make_unique<PasswordSource>(password, opts.Guard, spec.AttemptKey());
  creds.password_spent = password_spent;
  // With nothing at all to offer, the dial fails before opening any connection.
  if (!creds.agent && creds.keys.empty() && !creds.password) {
    if (password_spent) return Fail(PasswordAttemptUsed());
    return Fail(fmt::format("remote: no ssh credentials for {}", address));
  }

  std::unique_ptr<Client> client(new Client());
  client->spec_ = spec;
  int fd = -1;
  std::string peer_ip;
  std::string_view jump_text = base::TrimSpace(spec.ProxyJump);
  // A ProxyJump of "none", in any case, means a direct connection.
  if (jump_text.empty() || base::ToLowerASCII(jump_text) == "none") {
    auto connected = ConnectTCP(stop, spec.Host, spec.Port, timeout, address);
    if (!connected) return Fail(connected.error());
    fd = *connected;
    peer_ip = PeerAddress(fd);
  } else {
    auto jump_spec = ResolveJumpSpec(jump_text, opts);
    if (!jump_spec) return Fail(jump_spec.error().Wrap("remote: ProxyJump"));
    // The jump host keeps its own credentials: the target's password and
    // passphrase stay with the target.
    auto jump = DialHop(stop, depth + 1, next_visited, *jump_spec, opts);
    if (!jump) return Fail(jump.error().Wrap("remote: ProxyJump dial"));
    auto stream = (*jump)->OpenTCPStream(spec.Host, spec.Port);
    if (!stream) return Fail(stream.error().Wrap("remote: ProxyJump connect"));
    // pair[1] goes to the ChannelPipe, which relays between it and the forwarded channel; libssh
    // gets pair[0] as its socket.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
      return Fail(Error::Errno("socketpair", errno).Wrap("remote: ProxyJump connect"));
    client->jump_ = std::move(*jump);
    // The stream through the jump host reaches libssh as one end of a socket pair.
    client->relay_ = std::make_unique<ChannelPipe>(std::move(*stream), pair[1]);
    fd = pair[0];
  }

  // From here on the socket is either closed on failure or handed to the Transport.
  ssh_session s = ssh_new();
  if (s == nullptr) {
    ::close(fd);
    return Fail("remote: ssh handshake: cannot create a session");
  }
  client->transport_ = std::make_shared<Transport>(s, fd);
  const std::string known_hosts =
      base::IsBlank(opts.KnownHostsFile) ? DefaultKnownHostsPath() : base::TrimSpaceCopy(opts.KnownHostsFile);
  // libssh takes whole seconds; anything below one second becomes 1, for example 500 ms gives 1.
  long secs = std::max<long>(1, std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  int port = spec.Port;
  int no = 0;
  int verbosity = SSH_LOG_NOLOG;
  ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
  // ~/.ssh/config processing by libssh is off; settings come only from the spec and options.
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_HOST, spec.Host.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, spec.User.c_str());
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &secs);
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, known_hosts.c_str());
  // The same file is set as the global list too, so the host-key check consults only that one
  // file.
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, known_hosts.c_str());
  ssh_options_set(s, SSH_OPTIONS_FD, &fd);

  Status handshake;
  {
    // A stop cuts the socket, which ends whatever libssh is waiting for.
    std::stop_callback cut(stop, [fd] { ::shutdown(fd, SHUT_RDWR); });
    // Held for the whole handshake, so no other user of the transport touches the session
    // meanwhile.
    auto lock = client->transport_->Lock();
    if (ssh_connect(s) != SSH_OK) {
      handshake = Fail(SSHErrorText(s));
    } else {
      const char* banner = ssh_get_serverbanner(s);
      client->server_version_ = banner != nullptr ? banner : "";
      HostKeyCheck check{known_hosts, opts.TrustOnFirstUse, spec.Host,         spec.Port,
                         peer_ip,     opts.OnNewHostKey,    opts.AskNewHostKey};
      handshake = CheckHostKey(s, check);
      if (handshake) handshake = Authenticate(s, creds);
    }
  }
  // Close also tears down the jump client and relay set up above.
  if (!handshake) {
    client->Close();
    // A stop that cut the socket makes libssh fail with some I/O error; it is reported as a
    // cancellation instead.
    if (stop.stop_requested()) return Fail(Error("remote: dial canceled", base::kCanceled));
    // Returned unwrapped, so callers see the attempt-used error itself.
    if (handshake.error().Is(kPasswordAttemptUsed)) return Fail(PasswordAttemptUsed());
    return Fail(handshake.error().Wrap("remote: ssh handshake"));
  }
  // Started only after a successful handshake.
  client->StartKeepAlive(opts.KeepAliveInterval);
  return client;
}

// The measured time covers the whole dial, including every jump hop, the host-key check and
// authentication; the client is closed before returning.
Result<ConnectionTest> TestConnection(std::stop_token stop, const SSHSpec& spec, const Options& opts) {
  const auto start = Clock::now();
  auto client = Dial(stop, spec, opts);
  if (!client) return Fail(client.error());
  ConnectionTest out{Clock::now() - start, (*client)->ServerVersion()};
  (*client)->Close();
  return out;
}

// Dials, runs one command, and closes the connection. A dial failure comes back in Err with no
// output, and cap > 0 selects the truncating variant.
ExecResult Exec(std::stop_token stop, std::string_view command, const SSHSpec& spec, const Options& opts, size_t cap) {
  auto client = Dial(stop, spec, opts);
  if (!client) {
    ExecResult r;
    r.Err = client.error();
    return r;
  }
  ExecResult r = cap > 0 ? (*client)->ExecCapped(stop, command, cap) : (*client)->Exec(stop, command);
  (*client)->Close();
  return r;
}

}  // namespace kolu::remote
