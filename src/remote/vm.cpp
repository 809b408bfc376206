/*
 * Keeps a list of QEMU machine specs in a JSON file and launches each one as a detached emulator
 * in its own session, then tracks it until it exits. Create, Start, Stop and Delete each take mu_.
 * Start forks and execs the emulator and records a Proc under the machine's ID with a rising
 * generation number. It then hands a duplicated pidfd to a waiter jthread, whose Wait reaps the
 * child and clears Running and PID unless a newer start replaced the entry. QueryStatus talks QMP
 * over the machine's Unix socket. The destructor ends the waiters through an eventfd but leaves
 * the emulators running.
 */
#include "remote/vm.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "atomicfile/atomicfile.h"
#include "base/file_read.h"
#include "base/json_read.h"
#include "base/look_path.h"
#include "base/random.h"
#include "base/text.h"
#include "procutil/child_env.h"

namespace kolu::remote {

namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

// Limit on the state file read by Load (8 MiB); a larger file fails the read and leaves the list
// empty.
constexpr size_t kMaxVMListBytes = 8u << 20;
// Limit on buffered QMP bytes that hold no newline yet (1 MiB).
constexpr size_t kMaxQMPBytes = 1u << 20;
// Applies to each QMPConn::Next call separately, not to a whole QueryStatus exchange.
constexpr auto kQMPTimeout = std::chrono::seconds(5);

std::string Quoted(std::string_view s) { return base::Quote(s); }

// A relative path whose first element holds a ":" would read as a block-layer protocol.
std::string PlainFilePath(const std::string& path) {
  // Example: "json:{}" becomes "./json:{}", while "a/b:c" stays as it is because its colon comes
  // after the first slash; with no slash, find returns npos, so any colon counts.
  if (path.starts_with('/')) return path;
  const size_t colon = path.find(':');
  if (colon != std::string::npos && colon < path.find('/')) return "./" + path;
  return path;
}

// The socket's file name: the ID where it is plain, else its bytes in hex.
std::string SocketName(std::string_view id) {
  // Plain means 1 to 64 characters from [A-Za-z0-9._-], and neither "." nor ".."; anything else
  // becomes "x" plus the lowercase hex of its first 48 bytes, so "a b" gives "x612062" and a name
  // is at most 97 characters.
  bool plain = !id.empty() && id.size() <= 64;
  for (char c : id) plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.');
  if (plain && id != "." && id != "..") return std::string(id);
  const std::string_view kept = id.substr(0, 48);
  return "x" + base::HexLower({reinterpret_cast<const uint8_t*>(kept.data()), kept.size()});
}

// Empty strings and zero numbers are left out; "running" is written, but DecodeVMList reads
// neither it nor "pid", so a reloaded list always shows every machine stopped.
ordered_json ToJSON(const VMSpec& v) {
  ordered_json j;
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["os"] = v.OS;
  j["arch"] = v.Arch;
  j["backend"] = v.Backend;
  j["cpus"] = v.CPUs;
  j["memoryMB"] = v.MemoryMB;
  if (!v.DiskPath.empty()) j["diskPath"] = v.DiskPath;
  if (!v.ISOPath.empty()) j["isoPath"] = v.ISOPath;
  if (v.SSHPort != 0) j["sshPort"] = v.SSHPort;
  j["running"] = v.Running;
  if (v.PID != 0) j["pid"] = v.PID;
  if (!v.Workspace.empty()) j["workspace"] = v.Workspace;
  return j;
}

// Returns the fallback when the key is missing or holds the wrong JSON type; integers are read as
// int64 and narrowed to T with static_cast.
template <class T>
T Field(const nlohmann::json& j, const char* key, T fallback) {
  auto it = j.find(key);
  if (it == j.end()) return fallback;
  if constexpr (std::is_same_v<T, std::string>) {
    return it->is_string() ? it->get<std::string>() : fallback;
  } else if constexpr (std::is_same_v<T, bool>) {
    return it->is_boolean() ? it->get<bool>() : fallback;
  } else {
    return it->is_number_integer() ? static_cast<T>(it->get<int64_t>()) : fallback;
  }
}

// One JSON object per line from a QMP socket, skipping asynchronous events.
class QMPConn {
 public:
  explicit QMPConn(int fd) : fd_(fd) {}
  // Serves complete lines from buf_ before reading more, so one read holding several messages
  // feeds several calls. With skip_events, objects that carry an "event" key are dropped and the
  // loop goes on under the same deadline.
  Result<nlohmann::json> Next(bool skip_events) {
    const auto deadline = std::chrono::steady_clock::now() + kQMPTimeout;
    for (;;) {
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        nlohmann::json j;
        if (!base::ParseJSONBounded(line, j) || !j.is_object()) return Fail("vm: bad qmp message");
        if (skip_events && j.contains("event")) continue;
        return j;
      }
      // Checked only when the buffer holds no newline, so a long message that is already complete
      // still parses.
      if (buf_.size() > kMaxQMPBytes) return Fail("vm: qmp message too large");
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Fail("vm: qmp timed out", base::kTimeout);
      pollfd p{fd_, POLLIN, 0};
      // A poll time-out or interruption just loops back to the deadline check.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      // Zero means QEMU closed the socket.
      if (n <= 0) return Fail("vm: qmp connection closed");
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Appends the newline QMP expects and loops over partial sends; MSG_NOSIGNAL turns a closed peer
  // into an EPIPE error instead of a SIGPIPE.
  Status Send(std::string_view line) {
    std::string out(line);
    out += "\n";
    size_t off = 0;
    while (off < out.size()) {
      const ssize_t n = ::send(fd_, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n < 0) return FailErrno("vm: qmp write", errno);
      off += static_cast<size_t>(n);
    }
    return {};
  }

 private:
  int fd_;
  std::string buf_;
};

}  // namespace

std::string DefaultSSHUser(std::string_view os) { return os == "windows" ? "Administrator" : "ubuntu"; }
bool IsKoluManaged(std::string_view backend) { return backend == "qemu"; }
std::string QEMUBinary(std::string_view arch) { return arch == "arm64" ? "qemu-system-aarch64" : "qemu-system-x86_64"; }

// Example: "a,b" becomes "a,,b", which QEMU reads back as a single value.
std::string EscapeQEMUValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    out += c;
    if (c == ',') out += ',';
  }
  return out;
}

// Non-positive CPUs or memory fall back to 2 and 2048 here as well, for specs that did not pass
// through Create. The order is name, smp, m, nographic, then machine (arm64 only), drive, cdrom
// and the network pair.
std::vector<std::string> BuildQEMUArgs(const VMSpec& s) {
  std::vector<std::string> a = {"-name",     EscapeQEMUValue(s.Name),
                                "-smp",      std::to_string(s.CPUs > 0 ? s.CPUs : 2),
                                "-m",        std::to_string(s.MemoryMB > 0 ? s.MemoryMB : 2048),
                                "-nographic"};
  if (s.Arch == "arm64") a.insert(a.end(), {"-machine", "virt"});
  if (!base::IsBlank(s.DiskPath))
    a.insert(a.end(), {"-drive", "file=" + EscapeQEMUValue(PlainFilePath(s.DiskPath)) + ",if=virtio,format=qcow2"});
  // -cdrom takes its value as the file name itself, not as options.
  if (!base::IsBlank(s.ISOPath)) a.insert(a.end(), {"-cdrom", PlainFilePath(s.ISOPath)});
  std::string net = "user,id=net0";
  if (s.SSHPort > 0) net += fmt::format(",hostfwd=tcp:127.0.0.1:{}-:22", s.SSHPort);
  a.insert(a.end(), {"-netdev", net, "-device", "virtio-net-pci,netdev=net0"});
  return a;
}

std::string EncodeVMList(const std::vector<VMSpec>& vms) {
  ordered_json arr = ordered_json::array();
  for (const VMSpec& v : vms) arr.push_back(ToJSON(v));
  return arr.dump(2) + "\n";
}

// A single non-object element rejects the whole list.
std::vector<VMSpec> DecodeVMList(std::string_view text) {
  nlohmann::json doc;
  if (!base::ParseJSONBounded(text, doc) || !doc.is_array()) return {};
  std::vector<VMSpec> out;
  for (const auto& j : doc) {
    if (!j.is_object()) return {};
    VMSpec v;
    v.ID = Field<std::string>(j, "id", "");
    v.Name = Field<std::string>(j, "name", "");
    v.OS = Field<std::string>(j, "os", "");
    v.Arch = Field<std::string>(j, "arch", "");
    v.Backend = Field<std::string>(j, "backend", "");
    v.CPUs = Field<int>(j, "cpus", 0);
    v.MemoryMB = Field<int>(j, "memoryMB", 0);
    v.DiskPath = Field<std::string>(j, "diskPath", "");
    v.ISOPath = Field<std::string>(j, "isoPath", "");
    v.SSHPort = Field<int>(j, "sshPort", 0);
    v.Workspace = Field<std::string>(j, "workspace", "");
    out.push_back(std::move(v));
  }
  return out;
}

// Without a lookup, programs are found on PATH; Load runs once, here.
std::unique_ptr<VMManager> VMManager::NewVMManager(std::string dir, LookUp look_up) {
  if (!look_up) look_up = [](std::string_view program) { return base::LookPath(program); };
  std::unique_ptr<VMManager> m(new VMManager(std::move(dir), std::move(look_up)));
  m->Load();
  return m;
}

VMManager::VMManager(std::string dir, LookUp look_up)
    : dir_(std::move(dir)), look_up_(std::move(look_up)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// The emulators keep running; only their waiters end.
VMManager::~VMManager() {
  // The eventfd counter is never read, so it stays readable and every waiter blocked in poll sees
  // it. clear() then joins each jthread before mu_ and wake_ are destroyed, which the waiters use.
  for (auto& w : waiters_) w.request_stop();
  if (wake_.Valid()) {
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }
  waiters_.clear();
}

std::string VMManager::StatePath() const { return (fs::path(dir_) / kVMListFile).string(); }

std::string VMManager::QMPSocketPath(const std::string& id) const {
  return (fs::path(dir_) / "qmp" / (SocketName(id) + ".sock")).string();
}

// A blank folder or an unreadable or oversized file leaves the list empty, and so does malformed
// text.
void VMManager::Load() {
  if (base::IsBlank(dir_)) return;
  auto text = base::ReadRegularFile(StatePath(), kMaxVMListBytes);
  if (!text) return;
  vms_ = DecodeVMList(*text);
}

// Callers hold mu_; with a blank folder nothing is written and the call succeeds.
Status VMManager::SaveLocked() {
  if (base::IsBlank(dir_)) return {};
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return Fail("vm: " + ec.message());
  return atomicfile::WriteFile(StatePath(), EncodeVMList(vms_), 0600);
}

// The trimmed name is used only to derive the ID; Name keeps its spaces. Example: "My VM" gives
// "vm-my-vm", since only spaces and ASCII capitals are changed. The duplicate check is made on the
// ID.
Result<VMSpec> VMManager::Create(VMSpec spec) {
  const std::string trimmed = base::TrimSpaceCopy(spec.Name);
  if (trimmed.empty()) return Fail("vm: name is required", base::kInvalidArgument);
  if (spec.ID.empty()) {
    std::string id = "vm-" + trimmed;
    for (char& c : id) {
      if (c == ' ') c = '-';
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    spec.ID = id;
  }
  if (spec.OS.empty()) spec.OS = "linux";
  if (spec.Arch.empty()) spec.Arch = "x86_64";
  if (spec.Backend.empty()) spec.Backend = "qemu";
  if (spec.CPUs <= 0) spec.CPUs = 2;
  if (spec.MemoryMB <= 0) spec.MemoryMB = 2048;
  spec.Running = false;
  spec.PID = 0;
  std::lock_guard lock(mu_);
  for (const VMSpec& v : vms_)
    if (v.ID == spec.ID) return Fail("vm " + Quoted(spec.ID) + " already exists", base::kAlreadyExists);
  vms_.push_back(spec);
  if (Status st = SaveLocked(); !st) return std::unexpected(st.error());
  return spec;
}

std::vector<VMSpec> VMManager::List() const {
  std::lock_guard lock(mu_);
  return vms_;
}

// Holds mu_ through the fork and the exec-result read. A second Start of the same ID replaces the
// procs_ entry with a higher generation, so the older waiter leaves the new one alone.
Status VMManager::Start(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(vms_.begin(), vms_.end(), [&](const VMSpec& v) { return v.ID == id; });
  if (it == vms_.end()) return Fail("vm " + Quoted(id) + " not found", base::kNotFound);
  const std::string program = QEMUBinary(it->Arch);
  auto path = look_up_(program);
  if (!path || path->empty()) return Fail("vm: " + program + " not installed on PATH", base::kNotFound);
  std::vector<std::string> args = BuildQEMUArgs(*it);
  if (!base::IsBlank(dir_)) {
    const std::string sock = QMPSocketPath(id);
    // The path and its terminating NUL must fit sun_path; this is checked before any folder is
    // made.
    if (sock.size() >= sizeof(sockaddr_un{}.sun_path)) return Fail("vm: data folder path too long for the qmp socket");
    std::error_code ec;
    fs::create_directories(fs::path(sock).parent_path(), ec);
    fs::permissions(fs::path(sock).parent_path(), fs::perms::owner_all, ec);
    // Removes a socket left by an earlier run so the new emulator can bind to the path; errors are
    // ignored through ec.
    fs::remove(sock, ec);
    // With server=on the emulator listens on the socket, and wait=off lets it boot without waiting
    // for a client.
    args.insert(args.end(), {"-qmp", "unix:" + EscapeQEMUValue(sock) + ",server=on,wait=off"});
  }
  std::vector<std::string> argv = {*path};
  argv.insert(argv.end(), args.begin(), args.end());
  // The argv and envp arrays are built before fork, so the child only makes system calls between
  // fork and exec.
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  // The emulator outlives this program: none of its secrets go with it.
  std::vector<std::string> env = procutil::ChildEnvironment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int err_pipe[2];
  // The write end closes on a successful exec, so the parent's read returns 0; a failed exec
  // writes its errno there instead.
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return FailErrno("vm: pipe", errno);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    return FailErrno("vm: start " + program, e);
  }
  if (pid == 0) {
    // A session of its own: the emulator outlives the program and its terminal.
    ::setsid();
    // If /dev/null cannot be opened, the inherited streams stay.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    // Only the standard streams pass on; the error pipe closes on exec.
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    ::signal(SIGPIPE, SIG_DFL);
    // The child inherits the forking thread's signal mask, and an ignored SIGPIPE would survive
    // exec, so both are reset before the emulator starts.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(raw[0], raw.data(), envp.data());
    // _exit skips the parent's atexit handlers and stdio flushing in the copied process.
    const int e = errno;
    (void)!::write(err_pipe[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  int child_errno = 0;
  // Blocks until the child either execs or exits; only a full errno-sized read counts as failure,
  // and then the child is reaped.
  const ssize_t got = ::read(err_pipe[0], &child_errno, sizeof child_errno);
  ::close(err_pipe[0]);
  if (got == sizeof child_errno) {
    ::waitpid(pid, nullptr, 0);
    return FailErrno("vm: start " + program, child_errno);
  }
  // pidfd_open can fail, and then watch is -1 and Wait falls straight to a blocking waitpid. The
  // duplicate gives the waiter its own descriptor, while Proc keeps the original.
  base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const uint64_t generation = ++generation_;
  it->Running = true;
  it->PID = pid;
  const int watch = pidfd.Valid() ? ::dup(pidfd.get()) : -1;
  procs_[id] = Proc{.pid = pid, .generation = generation, .pidfd = std::move(pidfd)};
  // The thread captures this, which is why the destructor joins it.
  waiters_.emplace_back(
      [this, id, generation, pid, watch](std::stop_token stop) { Wait(stop, id, generation, pid, watch); });
  return {};
}

// Takes ownership of pidfd. It polls the process and the wake eventfd, reaps the child outside the
// lock, and then clears the machine's state only if procs_ still holds this start's generation.
void VMManager::Wait(std::stop_token stop, std::string id, uint64_t generation, int pid, int pidfd) {
  base::UniqueFd own(pidfd);
  if (own.Valid()) {
    pollfd fds[2] = {{own.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    while (!stop.stop_requested()) {
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // If the wake and the exit arrive together, the waiter leaves without reaping.
      if (fds[1].revents != 0 || stop.stop_requested()) return;  // the manager goes; the emulator stays
      if (fds[0].revents != 0) break;
    }
  }
  ::waitpid(pid, nullptr, 0);
  std::lock_guard lock(mu_);
  auto p = procs_.find(id);
  // A newer emulator of the same machine is not this waiter's to forget.
  if (p == procs_.end() || p->second.generation != generation) return;
  procs_.erase(p);
  for (VMSpec& v : vms_) {
    if (v.ID != id) continue;
    v.Running = false;
    v.PID = 0;
    break;
  }
}

// An unknown or stopped ID succeeds. Erasing the procs_ entry first makes the waiter, which still
// reaps the killed child, skip its own clearing. The signal is sent outside mu_, ESRCH counts as
// already gone, and the list is not saved.
Status VMManager::Stop(const std::string& id) {
  int pid = 0;
  {
    std::lock_guard lock(mu_);
    auto p = procs_.find(id);
    if (p != procs_.end()) {
      pid = p->second.pid;
      procs_.erase(p);
    }
    for (VMSpec& v : vms_) {
      if (v.ID != id) continue;
      v.Running = false;
      v.PID = 0;
    }
  }
  if (pid > 0 && ::kill(pid, SIGKILL) != 0 && errno != ESRCH) return FailErrno("vm: stop", errno);
  return {};
}

// Stop's result is ignored, so a failed kill still removes the entry; the change is saved.
Status VMManager::Delete(const std::string& id) {
  (void)Stop(id);
  std::lock_guard lock(mu_);
  auto it = std::find_if(vms_.begin(), vms_.end(), [&](const VMSpec& v) { return v.ID == id; });
  if (it == vms_.end()) return Fail("vm " + Quoted(id) + " not found", base::kNotFound);
  vms_.erase(it);
  return SaveLocked();
}

// Only the procs_ check holds mu_; the socket exchange runs unlocked so a slow emulator does not
// block other calls. The greeting must carry "QMP", and qmp_capabilities is answered before
// query-status is sent; a missing status gives an empty string.
Result<std::string> VMManager::QueryStatus(const std::string& id) const {
  {
    std::lock_guard lock(mu_);
    if (!procs_.contains(id)) return Fail("vm " + Quoted(id) + " is not running", base::kNotFound);
  }
  const std::string path = QMPSocketPath(id);
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return FailErrno("vm: qmp socket", errno);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Fail("vm: qmp socket path too long");
  // Copies the terminating NUL too; the size check above leaves room for it.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return FailErrno("vm: qmp connect", errno);
  QMPConn q(fd.get());
  auto greeting = q.Next(true);
  if (!greeting) return std::unexpected(greeting.error());
  if (!greeting->contains("QMP")) return Fail("vm: not a qmp greeting");
  for (const char* cmd : {R"({"execute":"qmp_capabilities"})", R"({"execute":"query-status"})"}) {
    if (Status st = q.Send(cmd); !st) return std::unexpected(st.error());
    auto reply = q.Next(true);
    if (!reply) return std::unexpected(reply.error());
    // Uses the error's "desc", or "error" when there is none.
    if (reply->contains("error")) return Fail("vm: qmp: " + (*reply)["error"].value("desc", std::string("error")));
    if (std::string_view(cmd).find("query-status") == std::string_view::npos) continue;
    const auto& ret = (*reply)["return"];
    if (!ret.is_object()) return Fail("vm: bad qmp reply");
    return ret.value("status", std::string());
  }
  return Fail("vm: no qmp status");
}

}  // namespace kolu::remote
