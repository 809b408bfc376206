/*
 * Servers ties the pieces together. Its constructor creates two TestAccounts inside a temporary
 * folder, makes host and client keys with ssh-keygen and dropbearkey, and installs the client
 * public keys for the first account. It then starts two sshd instances and one dropbear, each
 * through a ServerProcess. Any failed step leaves Ok() false with the reason in Why(), and the
 * later steps are skipped. ServerProcess forks and execs a server, then polls its loopback port
 * until it accepts or the child exits. Kill uses Descendants, which reads /proc, to reach the
 * connection children too. Creating the accounts needs root.
 */
#pragma once
// Real SSH servers for tests and benchmarks: OpenSSH's sshd and dropbear on
// 127.0.0.1, each with its own host key and configuration in a private
// folder, logging in a throwaway local account with a key and a password.
// Every process started here dies with the test process (parent-death
// signal) and is killed, with its connection children, when the fixture ends.

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/testing/free_port.h"
#include "base/testing/temp_dir.h"

namespace kolu::remote::testing {

// Runs a shell command line; its exit status.
inline int Sh(const std::string& cmd) {
  // std::system returns a wait status; a command ended by a signal, or a shell that could not run,
  // maps to -1 rather than to an exit code.
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The whole file as bytes; a missing or unreadable file reads nothing and yields an empty string.
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every descendant of pid, read from /proc.
inline std::vector<pid_t> Descendants(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      // Non-numeric /proc entries such as "self" parse to 0 under atoi and are skipped.
      pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      // A process that vanished after readdir gives an empty stat text, which the rfind check
      // below skips.
      std::string stat = ReadText("/proc/" + std::string(e->d_name) + "/stat");
      // The command name in parentheses may itself contain spaces or ')', so the last ')' marks
      // its end; the state letter and then the parent pid follow after ") ".
      size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      // Maps each parent pid to its direct children, all taken from this one snapshot of /proc.
      children[ppid].push_back(pid);
    }
    ::closedir(d);
  }
  // Depth-first walk: each child found is both reported and queued, so descendants of any depth
  // are included, but root itself is not; root 100 with child 200 and grandchild 300 gives {200,
  // 300}.
  std::vector<pid_t> out, todo = {root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : children[p]) {
      out.push_back(c);
      todo.push_back(c);
    }
  }
  return out;
}

inline bool PortAccepts(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// One server process.
class ServerProcess {
 public:
  ServerProcess() = default;
  // Copies are deleted so two owners never kill or reap the same pid.
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() { Kill(); }

  // argv[0] must be a full path because execv does no PATH search. Returns true once the port
  // accepts within ten seconds; false if fork fails or the child exits first. On timeout it also
  // returns false, but pid_ stays set, so Kill still ends that child.
  bool Start(const std::vector<std::string>& argv, int port, const std::string& log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::setpgid(0, 0);
      // Child side, after the parent-death signal and its own process group: stdout and stderr go
      // to the log, truncated on each start, which callers read back when a start fails. If open
      // fails, the inherited descriptors stay.
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      // The c_str pointers stay valid because argv lives until execv replaces this child; the
      // array must end with nullptr.
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    if (pid_ < 0) return false;
    port_ = port;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (PortAccepts(port)) return true;
      int status = 0;
      // A reaped child means the server exited early (bad config, port taken); clearing pid_ makes
      // a later Kill a no-op.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      // Polling every 20 ms gives about 500 tries before the deadline.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The server and every connection it serves.
  void Kill() {
    // Nothing to do when never started, already killed, or reaped during Start.
    if (pid_ <= 0) return;
    // Descendants are collected while the server still lives; killed first, its connection
    // children would be reparented and fall outside this walk.
    for (pid_t p : Descendants(pid_)) ::kill(p, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// A throwaway account that sshd and dropbear can log in, removed at the end.
class TestAccount {
 public:
  // Account names are this prefix, the test process's pid and an optional lowercase suffix;
  // RemoveStaleAccounts parses exactly that shape.
  static constexpr std::string_view kPrefix = "kolussh";
  // suffix tells a second account of the same process apart; password: "" makes one.
  explicit TestAccount(const std::string& home, const std::string& suffix = "", const std::string& password = "") {
    if (::geteuid() != 0) {
      why_ = "not root: cannot create a test account";
      return;
    }
    if (Sh("command -v useradd >/dev/null && command -v chpasswd >/dev/null") != 0) {
      why_ = "useradd/chpasswd missing";
      return;
    }
    // Leftovers of killed runs are cleared before this run's name is taken.
    RemoveStaleAccounts();
    // Pid 4242 with suffix "b" gives "kolussh4242b".
    name_ = std::string(kPrefix) + std::to_string(::getpid()) + suffix;
    if (Sh("useradd -M -d " + home + " -s /bin/sh " + name_ + " >/dev/null 2>&1") != 0) {
      why_ = "useradd failed";
      name_.clear();
      return;
    }
    // Without a password argument it is "pw-<pid>-ok", e.g. "pw-4242-ok"; Servers passes this
    // value on to its second account.
    password_ = !password.empty() ? password : "pw-" + std::to_string(::getpid()) + "-ok";
    Sh("echo '" + name_ + ":" + password_ + "' | chpasswd");
    std::filesystem::create_directories(home + "/.ssh");
    // The home stays readable by others (755) while .ssh is owner-only (700); "name:" also sets
    // the group to the account's login group.
    Sh("chown -R " + name_ + ": " + home + " && chmod 755 " + home + " && chmod 700 " + home + "/.ssh");
  }
  ~TestAccount() {
    // Only an account this object created is removed; userdel -f removes it even while it still
    // has processes.
    if (!name_.empty()) Sh("userdel -f " + name_ + " >/dev/null 2>&1");
  }
  bool Ok() const { return !name_.empty(); }
  const std::string& Why() const { return why_; }
  const std::string& Name() const { return name_; }

  // Accounts left by a test process that was killed: their pid is gone.
  static void RemoveStaleAccounts() {
    std::istringstream passwd(ReadText("/etc/passwd"));
    std::string line;
    while (std::getline(passwd, line)) {
      if (!line.starts_with(kPrefix)) continue;
      // The name is the first passwd field, up to the first ':'.
      std::string name = line.substr(0, line.find(':'));
      // Stripping the lowercase suffix leaves only pid digits, "kolussh4242b" becomes "4242";
      // names with anything else left are kept.
      std::string pid = name.substr(std::string_view(kPrefix).size());
      while (!pid.empty() && pid.back() >= 'a' && pid.back() <= 'z') pid.pop_back();
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      // Removed only when no /proc entry exists for that pid; accounts of live test processes,
      // this one included, stay.
      if (::access(("/proc/" + pid).c_str(), F_OK) != 0) Sh("userdel -f " + name + " >/dev/null 2>&1");
    }
  }
  const std::string& Password() const { return password_; }

 private:
  std::string name_, password_, why_;
};

class Servers {
 public:
  // Members initialize in declaration order: dir_ exists before home_ is joined, and account_ is
  // built before other_ copies its password. other_ gets suffix "b" and its own home.
  Servers() : home_(dir_.Join("home")), account_(home_), other_(dir_.Join("home-b"), "b", account_.Password()) {
    // Only the first account is checked; without it nothing else is set up.
    if (!account_.Ok()) {
      why_ = account_.Why();
      return;
    }
    for (const char* tool : {"/usr/sbin/sshd", "/usr/sbin/dropbear", "/usr/bin/dropbearkey", "/usr/bin/ssh-keygen"}) {
      if (::access(tool, X_OK) != 0) {
        why_ = std::string(tool) + " missing";
        return;
      }
    }
    // sshd refuses to start without this privilege separation folder.
    std::filesystem::create_directories("/run/sshd");
    const std::string d = dir_.Path();
    // The account's processes (sftp-server, shells) work inside this folder.
    ::chmod(d.c_str(), 0755);
    // sshd_ and kbd_ share host_ed25519, while extra servers use other_host_ed25519 so clients see
    // a different host identity. id_locked has a passphrase, id_ed25519 has none.
    Sh("ssh-keygen -q -t ed25519 -N '' -f " + d + "/host_ed25519");
    Sh("ssh-keygen -q -t ed25519 -N '' -f " + d + "/other_host_ed25519");
    Sh("ssh-keygen -q -t ed25519 -N '' -C kolu-test -f " + d + "/id_ed25519");
    Sh("ssh-keygen -q -t ed25519 -N 'secret phrase' -C kolu-test -f " + d + "/id_locked");
    Sh("dropbearkey -t ed25519 -f " + d + "/dropbear_ed25519 >/dev/null 2>&1");
    // Of dropbearkey -y output, only the OpenSSH-format public key line is kept.
    Sh("dropbearkey -y -f " + d + "/dropbear_ed25519 | grep '^ssh-' > " + d + "/dropbear_ed25519.pub");
    // Both client keys are authorized, so each can log in once unlocked.
    const std::string keys = ReadText(d + "/id_ed25519.pub") + ReadText(d + "/id_locked.pub");
    {
      // sshd reads the copy in the fixture folder through AuthorizedKeysFile; dropbear reads the
      // one under the account's home.
      std::ofstream(d + "/authorized_keys") << keys;
      std::ofstream(home_ + "/.ssh/authorized_keys") << keys;
    }
    // The home copy must belong to the account and be 0600.
    Sh("chmod 644 " + d + "/authorized_keys; chown " + account_.Name() + ": " + home_ +
       "/.ssh/authorized_keys; chmod 600 " + home_ + "/.ssh/authorized_keys");
    // Servers start in this order; the first failure stops the rest, leaves ok_ false and leaves
    // why_ set by the failing start. kbd_ offers only PAM keyboard-interactive for passwords.
    if (!StartSSHD(sshd_, "sshd", "host_ed25519", "PasswordAuthentication yes\nKbdInteractiveAuthentication no\n") ||
        !StartSSHD(kbd_, "kbd", "host_ed25519",
                   "UsePAM yes\nPasswordAuthentication no\nKbdInteractiveAuthentication yes\n") ||
        !StartDropbear()) {
      // Servers already started keep running until the fixture is destroyed.
      return;
    }
    ok_ = true;
  }

  bool Ok() const { return ok_; }
  const std::string& Why() const { return why_; }
  const std::string& Dir() const { return dir_.Path(); }
  std::string Join(const std::string& rel) const { return dir_.Join(rel); }
  const std::string& Home() const { return home_; }
  const std::string& User() const { return account_.Name(); }
  const std::string& Password() const { return account_.Password(); }
  // A second account on the same servers, with the same password as the first and a home of
  // its own: sharing one would hand the first account's keys to it.
  const std::string& OtherUser() const { return other_.Name(); }
  // Private key paths; the public halves sit beside them with ".pub" added.
  std::string Key() const { return dir_.Join("id_ed25519"); }
  std::string LockedKey() const { return dir_.Join("id_locked"); }
  ServerProcess& SSHD() { return sshd_; }
  ServerProcess& KbdSSHD() { return kbd_; }
  ServerProcess& Dropbear() { return dropbear_; }

  // Another sshd (own host key, own port), for tests that kill it.
  bool StartExtraSSHD(ServerProcess& p, const std::string& name, bool sftp = true) {
    return StartSSHD(p, name, "other_host_ed25519", "PasswordAuthentication yes\n", sftp);
  }

  // "SHA256:..." of a host key file's public half.
  std::string Fingerprint(const std::string& pub) const {
    std::string out = dir_.Join("fp.txt");
    Sh("ssh-keygen -lf " + pub + " > " + out);
    std::string text = ReadText(out);
    size_t a = text.find("SHA256:");
    return a == std::string::npos ? std::string() : text.substr(a, text.find(' ', a) - a);
  }

 private:
  // Writes <name>_config and adds "UsePAM no" unless auth sets UsePAM itself. StrictModes no keeps
  // sshd from rejecting keys over the modes and ownership of the fixture folder.
  bool StartSSHD(ServerProcess& p, const std::string& name, const std::string& host_key, const std::string& auth,
                 bool sftp = true) {
    const std::string d = dir_.Path();
    const int port = testutil::FreeLoopbackPort();
    const std::string conf = d + "/" + name + "_config";
    // The temporary stream is flushed and closed at the end of this statement, before sshd reads
    // the file.
    std::ofstream(conf) << "ListenAddress 127.0.0.1\n"
                        << "HostKey " << d << "/" << host_key << "\n"
                        << "PidFile none\n"
                        << "AuthorizedKeysFile " << d << "/authorized_keys\n"
                        << "StrictModes no\n"
                        << (auth.find("UsePAM") == std::string::npos ? "UsePAM no\n" : "") << auth
                        << "PubkeyAuthentication yes\n"
                        << "AllowTcpForwarding yes\n"
                        << "AllowAgentForwarding yes\n"
                        << "PrintMotd no\n"
                        << "MaxStartups 100\n"
                        << "MaxSessions 50\n"
                        << "LogLevel ERROR\n"
                        << (sftp ? "Subsystem sftp /usr/lib/openssh/sftp-server\n" : "");
    // -D keeps sshd in the foreground so the forked pid is the server itself; -e sends its log to
    // stderr, which Start redirects into the log file.
    if (!p.Start({"/usr/sbin/sshd", "-D", "-e", "-f", conf, "-p", std::to_string(port)}, port,
                 d + "/" + name + ".log")) {
      why_ = name + " did not start: " + ReadText(d + "/" + name + ".log");
      return false;
    }
    return true;
  }

  bool StartDropbear() {
    const std::string d = dir_.Path();
    const int port = testutil::FreeLoopbackPort();
    // -F keeps dropbear in the foreground and -E logs to stderr, for the same reasons as sshd's -D
    // and -e; it listens on loopback only.
    if (!dropbear_.Start({"/usr/sbin/dropbear", "-F", "-E", "-m", "-r", d + "/dropbear_ed25519", "-P",
                          d + "/dropbear.pid", "-p", "127.0.0.1:" + std::to_string(port)},
                         port, d + "/dropbear.log")) {
      why_ = "dropbear did not start: " + ReadText(d + "/dropbear.log");
      return false;
    }
    return true;
  }

  // Declared first, so it is built before every member that joins paths under it and destroyed
  // last: servers die first, then the accounts are deleted, then the folder.
  testutil::TempDir dir_{"kolu-ssh"};
  std::string home_;
  TestAccount account_;
  TestAccount other_;
  ServerProcess sshd_, kbd_, dropbear_;
  bool ok_ = false;
  std::string why_;
};

}  // namespace kolu::remote::testing
