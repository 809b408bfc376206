// The SSH client, shell stream, SFTP client and remote file system against
// real OpenSSH and dropbear servers on loopback.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "base/random.h"
#include "remote/client.h"
#include "remote/forward.h"
#include "remote/pty.h"
#include "remote/remote_fs.h"
#include "remote/session.h"
#include "remote/sftp.h"
#include "remote/testing/ssh_servers.h"
#include "remote/vault.h"

namespace kolu::remote {
namespace {

using testing::ReadText;
using testing::ServerProcess;
using testing::Servers;

// Starts the test servers once for the whole suite and shares them. Each test gets a fresh
// known_hosts file, numbered by counter_, so a host key trusted in one test is unknown in the
// next. SetUp skips the test when the servers could not be started.
class RemoteServers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { servers_ = new Servers(); }
  static void TearDownTestSuite() {
    delete servers_;
    servers_ = nullptr;
  }
  void SetUp() override {
    if (!servers_->Ok()) GTEST_SKIP() << "no usable SSH test servers: " << servers_->Why();
    known_hosts_ = servers_->Join(fmt::format("known_hosts_{}", counter_++));
  }

  Servers& S() { return *servers_; }

  // Builds a loopback target for the given server with the test account and no credentials; each
  // test adds the key or password it needs.
  SSHSpec Target(ServerProcess& server) const {
    SSHSpec spec;
    spec.Host = "127.0.0.1";
    spec.Port = server.Port();
    spec.User = servers_->User();
    return spec;
  }
  // Trust on first use lets a fresh known_hosts accept the server, and with the agent disabled
  // only the key or password in the spec is tried. Tests rewrite client_config when they need jump
  // hosts.
  Options Opts() const {
    Options o;
    o.KnownHostsFile = known_hosts_;
    o.SSHConfigFile = servers_->Join("client_config");
    o.TrustOnFirstUse = true;
    o.DisableAgent = true;
    o.Timeout = std::chrono::seconds(10);
    return o;
  }
  // Uses EXPECT so the failure message is recorded, then returns null for the caller's ASSERT_TRUE
  // to stop on.
  std::unique_ptr<Client> MustDial(const SSHSpec& spec, const Options& opts) {
    auto c = Dial({}, spec, opts);
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    return c ? std::move(*c) : nullptr;
  }

  static inline Servers* servers_ = nullptr;
  static inline int counter_ = 0;
  std::string known_hosts_;
};

TEST_F(RemoteServers, ConnectsWithKeysAndPasswordsOnBothServers) {
  // Covers key, passphrase-locked key and password logins on OpenSSH, and key and password logins
  // on dropbear; each must run a command as the test user.
  struct Case {
    const char* name;
    bool dropbear;
    std::string key, passphrase, password;
  } cases[] = {
      {"openssh key", false, S().Key(), "", ""},
      {"openssh locked key", false, S().LockedKey(), "secret phrase", ""},
      {"openssh password", false, "", "", S().Password()},
      {"dropbear key", true, S().Key(), "", ""},
      {"dropbear password", true, "", "", S().Password()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SSHSpec spec = Target(c.dropbear ? S().Dropbear() : S().SSHD());
    spec.IdentityFile = c.key;
    spec.Passphrase = c.passphrase;
    spec.Password = c.password;
    auto client = MustDial(spec, Opts());
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->ServerVersion().starts_with("SSH-2.0-")) << client->ServerVersion();
    auto r = client->Exec({}, "id -un");
    ASSERT_FALSE(r.Err) << r.Err->Message();
    EXPECT_EQ(r.Stdout, S().User() + "\n");
  }
  // A locked key given without its passphrase stops the dial with an identity error, even though a
  // valid password is also present.
  auto locked = Target(S().SSHD());
  locked.IdentityFile = S().LockedKey();
  locked.Password = S().Password();
  auto no_phrase = Dial({}, locked, Opts());
  ASSERT_FALSE(no_phrase);
  EXPECT_TRUE(no_phrase.error().Message().starts_with("remote: identity " + S().LockedKey() + ": "))
      << no_phrase.error().Message();
}

TEST_F(RemoteServers, KeyboardInteractiveAnswersWithThePassword) {
  // The password answers the keyboard-interactive prompt, and the guard records it as an attempt
  // for this target.
  auto spec = Target(S().KbdSSHD());
  spec.Password = S().Password();
  auto guard = NewAttemptGuard();
  auto opts = Opts();
  opts.Guard = guard.get();
  auto client = MustDial(spec, opts);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Exec({}, "echo kbd").Stdout, "kbd\n");
  EXPECT_TRUE(guard->Used(spec.AttemptKey()));
}

TEST_F(RemoteServers, WrongPasswordIsTriedOnceUntilReset) {
  auto spec = Target(S().SSHD());
  // Each target gets one password attempt until its guard entry is reset. The second dial is
  // refused with no handshake error, and since even a correct password uses up the attempt, the
  // last dial is refused as well.
  spec.Password = "wrong";
  auto guard = NewAttemptGuard();
  auto opts = Opts();
  opts.Guard = guard.get();
  auto first = Dial({}, spec, opts);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Message().starts_with("remote: ssh handshake: ")) << first.error().Message();
  EXPECT_TRUE(guard->Used(spec.AttemptKey()));
  auto second = Dial({}, spec, opts);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "remote: password attempt already used");
  guard->Reset(spec.AttemptKey());
  spec.Password = S().Password();
  EXPECT_TRUE(MustDial(spec, opts));
  EXPECT_FALSE(Dial({}, spec, opts)) << "the right password was recorded as an attempt too";
}

TEST_F(RemoteServers, ConnectionTestAndKeepAliveBesideTraffic) {
  auto spec = Target(S().SSHD());
  spec.IdentityFile = S().Key();
  // TestConnection reports a latency above zero and the server's OpenSSH banner.
  auto probe = TestConnection({}, spec, Opts());
  ASSERT_TRUE(probe) << probe.error().Message();
  EXPECT_GT(probe->Latency.count(), 0);
  EXPECT_TRUE(probe->ServerVersion.starts_with("SSH-2.0-OpenSSH")) << probe->ServerVersion;

  // Keep-alives every few milliseconds share the session with commands.
  auto opts = Opts();
  // With a 5 ms interval, keep-alives are sent between and during the 20 commands on the same
  // connection.
  opts.KeepAliveInterval = std::chrono::milliseconds(5);
  auto client = MustDial(spec, opts);
  ASSERT_TRUE(client);
  for (int i = 0; i < 20; ++i) {
    auto r = client->Exec({}, "echo " + std::to_string(i));
    ASSERT_FALSE(r.Err) << r.Err->Message();
    EXPECT_EQ(r.Stdout, std::to_string(i) + "\n");
  }
  // Close succeeds a second time; afterwards Exec fails with a fixed message and ServerVersion is
  // empty.
  ASSERT_TRUE(client->Close());
  EXPECT_TRUE(client->Close());
  EXPECT_EQ(client->Exec({}, "true").Err->Message(), "remote: ssh client is closed");
  EXPECT_EQ(client->ServerVersion(), "");
}

TEST_F(RemoteServers, VaultPasswordIsUsedForItsTarget) {
  // A password saved in the vault for this spec is found at dial time, although the spec itself
  // holds none.
  auto vault = OpenVault(S().Join("vault")).value();
  auto spec = Target(S().SSHD());
  ASSERT_TRUE(vault->SaveSpec(spec, S().Password()));
  auto opts = Opts();
  opts.Vault = vault.get();
  EXPECT_TRUE(MustDial(spec, opts));
}

// A password belongs to the account it was typed for: another account of the same host (here one
// whose password happens to be the same) and a jump host never receive it.
TEST_F(RemoteServers, StoredPasswordReachesOnlyItsOwnAccount) {
  if (S().OtherUser().empty()) GTEST_SKIP() << "no second test account";
  auto vault = OpenVault(S().Join("vault-accounts")).value();
  auto mine = Target(S().SSHD());
  mine.Alias = "box";
  ASSERT_TRUE(vault->SaveSpec(mine, S().Password()));
  auto guard = NewAttemptGuard();
  auto opts = Opts();
  opts.Vault = vault.get();
  opts.Guard = guard.get();
  auto client = MustDial(mine, opts);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Exec({}, "id -un").Stdout, S().User() + "\n");

  // Same host and alias with another user: the first account's vault password must not be offered,
  // so the guard records no attempt for this account.
  auto other = mine;
  other.User = S().OtherUser();
  auto refused = Dial({}, other, opts);
  ASSERT_FALSE(refused) << "the other account logged in with the first one's password";
  EXPECT_FALSE(guard->Used(other.AttemptKey())) << "a password was offered to the other account";

  // Through a jump host: the hop has no credentials of its own and gets none of the target's.
  std::ofstream(S().Join("client_config"))
      << fmt::format("Host hop\n  HostName 127.0.0.1\n  Port {}\n  User {}\n", S().SSHD().Port(), S().OtherUser());
  // The hop's config names the second account and gives no key. The dial must fail at the jump,
  // and the password saved for the dropbear target must never reach the hop.
  auto via = Target(S().Dropbear());
  via.ProxyJump = "hop";
  ASSERT_TRUE(vault->SaveSpec(via, S().Password()));
  auto jumped = Dial({}, via, opts);
  ASSERT_FALSE(jumped);
  EXPECT_TRUE(jumped.error().Message().starts_with("remote: ProxyJump dial: ")) << jumped.error().Message();
  // The hop's spec is rebuilt from the config values so that its AttemptKey can be looked up in
  // the guard.
  SSHSpec hop{.User = S().OtherUser(), .Host = "127.0.0.1", .Port = S().SSHD().Port()};
  EXPECT_FALSE(guard->Used(hop.AttemptKey())) << "the jump host was offered the target's password";
}

// A stored password never stands between a host and its key login: a password already tried
// (and refused) for the target is left out and the key logs in, as OpenSSH tries keys first.
TEST_F(RemoteServers, KeyLoginWorksBesideASpentStoredPassword) {
  // A wrong stored password is tried and refused first, which marks it as used. Once the key is
  // added, the next dial succeeds with it even though the stored password is spent.
  auto vault = OpenVault(S().Join("vault-keys")).value();
  auto spec = Target(S().SSHD());
  ASSERT_TRUE(vault->SaveSpec(spec, "not-the-password"));
  auto guard = NewAttemptGuard();
  auto opts = Opts();
  opts.Vault = vault.get();
  opts.Guard = guard.get();
  auto refused = Dial({}, spec, opts);
  ASSERT_FALSE(refused) << "the stored password is wrong and no key was given";
  EXPECT_TRUE(guard->Used(spec.AttemptKey()));
  spec.IdentityFile = S().Key();
  auto client = MustDial(spec, opts);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Exec({}, "id -un").Stdout, S().User() + "\n");
}

// Commands and connection tests leave neither a socket here nor a session on the server.
TEST_F(RemoteServers, ExecAndConnectionTestsCloseWhatTheyOpen) {
  auto spec = Target(S().SSHD());
  spec.IdentityFile = S().Key();
  // Counts this process's open descriptors through /proc.
  auto fds = [] {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  // Server-side sessions are counted as processes descended from sshd.
  auto sessions = [&] { return testing::Descendants(S().SSHD().Pid()).size(); };
  ASSERT_FALSE(Exec({}, "true", spec, Opts()).Err);  // the first run's one-time files
  const int fds_before = fds();
  const size_t sessions_before = sessions();
  // Each round opens and closes three connections. The capped command would send 5 MB and then
  // sleep 30 s, yet Exec comes back with exactly 4096 bytes and Truncated set, so it does not wait
  // for the command to finish.
  for (int i = 0; i < 15; ++i) {
    auto r = Exec({}, "echo " + std::to_string(i), spec, Opts());
    ASSERT_FALSE(r.Err) << r.Err->Message();
    ASSERT_TRUE(TestConnection({}, spec, Opts()));
    auto capped = Exec({}, "head -c 5000000 /dev/zero; sleep 30", spec, Opts(), 4096);
    ASSERT_FALSE(capped.Err) << capped.Err->Message();
    EXPECT_TRUE(capped.Truncated);
    EXPECT_EQ(capped.Stdout.size(), 4096u);
  }
  // One descriptor above the baseline is tolerated; the baseline was taken after the warm-up run.
  EXPECT_LE(fds(), fds_before + 1);
  // sshd ends a session's processes shortly after its client has gone.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sessions() > sessions_before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the process table has no event to wait on
  EXPECT_LE(sessions(), sessions_before);
}

TEST_F(RemoteServers, NewHostKeyIsShownAndAChangedOneRefused) {
  // OnNewHostKey records each host and fingerprint it is shown.
  std::vector<std::pair<std::string, std::string>> seen;
  auto opts = Opts();
  opts.OnNewHostKey = [&](const std::string& host, const std::string& fp) { seen.emplace_back(host, fp); };
  auto spec = Target(S().SSHD());
  spec.IdentityFile = S().Key();

  // Without trust on first use, an empty known_hosts refuses the server with the exact message
  // below.
  auto strict = Opts();
  strict.TrustOnFirstUse = false;
  auto refused = Dial({}, spec, strict);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            fmt::format("remote: ssh handshake: remote: host key for 127.0.0.1:{} is not trusted (no known_hosts)",
                        spec.Port));

  // The first trusting dial announces the key once and writes it to known_hosts with mode 0600, in
  // the bracketed host:port form.
  ASSERT_TRUE(MustDial(spec, opts));
  const std::string sshd_fp = S().Fingerprint(S().Join("host_ed25519.pub"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].second, sshd_fp);
  struct stat st {};
  ASSERT_EQ(::stat(known_hosts_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string line = ReadText(known_hosts_);
  EXPECT_TRUE(line.starts_with(fmt::format("[127.0.0.1]:{} ssh-ed25519 ", spec.Port))) << line;
  // A second dial finds the key already known and announces nothing.
  ASSERT_TRUE(MustDial(spec, opts));
  EXPECT_EQ(seen.size(), 1u) << "a known key is not announced again";

  // The same name with dropbear's key behind it: refused, both keys named.
  auto moved = Target(S().Dropbear());
  // Rewrites the host field of the saved line to dropbear's port, so the file claims sshd's key
  // for dropbear's address.
  moved.IdentityFile = S().Key();
  std::string forged = line;
  forged.replace(0, forged.find(' '), fmt::format("[127.0.0.1]:{}", moved.Port));
  std::ofstream(known_hosts_) << forged;
  // The mismatch error names both fingerprints, and known_hosts is left as it was.
  auto changed = Dial({}, moved, opts);
  ASSERT_FALSE(changed);
  const std::string& msg = changed.error().Message();
  EXPECT_TRUE(changed.error().Is(kHostKeyMismatch)) << msg;
  EXPECT_NE(msg.find("remote: host key verification failed: "), std::string::npos) << msg;
  EXPECT_NE(msg.find(sshd_fp), std::string::npos) << msg;
  EXPECT_NE(msg.find(S().Fingerprint(S().Join("dropbear_ed25519.pub"))), std::string::npos) << msg;
  EXPECT_EQ(ReadText(known_hosts_), forged) << "nothing is recorded after a change";
}

TEST_F(RemoteServers, JumpChainFromOpenSSHToDropbear) {
  // bastion is defined in client_config together with the key, so the first hop logs in on its
  // own.
  std::ofstream(S().Join("client_config"))
      << fmt::format("Host bastion\n  HostName 127.0.0.1\n  Port {}\n  User {}\n  IdentityFile {}\n", S().SSHD().Port(),
                     S().User(), S().Key());
  auto target = Target(S().Dropbear());
  target.IdentityFile = S().Key();
  target.ProxyJump = "bastion";
  auto client = MustDial(target, Opts());
  ASSERT_TRUE(client);
  // dropbear's own banner proves the stream reached the second server.
  EXPECT_NE(client->ServerVersion().find("dropbear"), std::string::npos) << client->ServerVersion();
  // The exit status 3 comes back through both hops.
  auto r = client->Exec({}, "echo through; exit 3");
  EXPECT_EQ(r.Stdout, "through\n");
  EXPECT_EQ(r.ExitStatus, 3);
  ASSERT_TRUE(client->Close());

  // The target's password is not offered to the jump host, which here has
  // no credentials of its own.
  std::ofstream(S().Join("client_config"))
      << fmt::format("Host bastion\n  HostName 127.0.0.1\n  Port {}\n  User {}\n", S().SSHD().Port(), S().User());
  // bastion now has no key; the target's password must not be sent to it, so the dial fails at the
  // jump.
  auto with_password = Target(S().Dropbear());
  with_password.Password = S().Password();
  with_password.ProxyJump = "bastion";
  auto opts = Opts();
  auto refused = Dial({}, with_password, opts);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("remote: ProxyJump dial: ")) << refused.error().Message();

  // The jump host is the target itself, at the same address and port, and the dialer must detect
  // this as a cycle.
  auto cycle = Target(S().SSHD());
  cycle.ProxyJump = fmt::format("{}@127.0.0.1:{}", S().User(), S().SSHD().Port());
  cycle.IdentityFile = S().Key();
  auto looped = Dial({}, cycle, Opts());
  ASSERT_FALSE(looped);
  EXPECT_NE(looped.error().Message().find("remote: ProxyJump cycle detected at 127.0.0.1:"), std::string::npos)
      << looped.error().Message();
}

TEST_F(RemoteServers, ExecReportsStatusAndBothStreams) {
  auto spec = Target(S().SSHD());
  spec.IdentityFile = S().Key();
  // The free Exec dials for one command and returns the status, stdout and stderr separately.
  auto r = Exec({}, "echo out; echo err >&2; exit 3", spec, Opts());
  EXPECT_FALSE(r.Err) << r.Err->Message();
  EXPECT_EQ(r.ExitStatus, 3);
  EXPECT_EQ(r.Stdout, "out\n");
  EXPECT_EQ(r.Stderr, "err\n");

  auto client = MustDial(spec, Opts());
  ASSERT_TRUE(client);
  // ExecInput sends 100000 bytes of input, and wc must count all of them.
  auto counted = client->ExecInput({}, "wc -c", std::string(100000, 'x'));
  EXPECT_EQ(counted.Stdout, "100000\n");
  // cat answers while its input still arrives: far more than one window each way.
  std::string input(4 << 20, '\0');
  // Fills the 4 MiB with a byte pattern that changes along the buffer rather than one repeated
  // value.
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7919 >> 3);
  auto echoed = client->ExecInput({}, "cat", input);
  ASSERT_FALSE(echoed.Err) << echoed.Err->Message();
  EXPECT_TRUE(echoed.Stdout == input) << echoed.Stdout.size();
  // $$ is the remote shell itself, so the command dies by SIGKILL with no exit status, and Exec
  // reports this as an error with status -1.
  auto killed = client->Exec({}, "kill -9 $$");
  EXPECT_TRUE(killed.Err) << "a command killed by a signal is not a success";
  EXPECT_EQ(killed.ExitStatus, -1);

  // 60 MB of output exceeds kMaxExecOutput: the error is kTooLarge, and the stdout kept stays
  // within the cap.
  auto flood = client->Exec({}, "head -c 60000000 /dev/zero");
  ASSERT_TRUE(flood.Err);
  EXPECT_TRUE(flood.Err->Is(base::kTooLarge)) << flood.Err->Message();
  EXPECT_LE(flood.Stdout.size(), kMaxExecOutput);

  std::stop_source stop;
  // Stops the sleeping command after 300 ms through the stop token; the result is kCanceled with
  // status -1.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  auto slow = client->Exec(stop.get_token(), "sleep 30");
  EXPECT_EQ(slow.ExitStatus, -1);
  ASSERT_TRUE(slow.Err);
  EXPECT_TRUE(slow.Err->Is(base::kCanceled)) << slow.Err->Message();
  EXPECT_EQ(client->Exec({}, "echo still").Stdout, "still\n") << "the connection survives a cancelled command";
}

// Reads the shell's output until it holds want or the deadline passes.
bool ReadUntil(PTYConn& pty, const std::string& want, std::string& seen) {
  std::stop_source stop;
  // The timer thread waits up to 10 s, or until ReadUntil returns and the jthread's destructor
  // requests its stop. It then cancels any pending Read through stop.
  std::jthread timer([&](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, st, std::chrono::seconds(10), [] { return false; });
    stop.request_stop();
  });
  char buf[4096];
  while (seen.find(want) == std::string::npos) {
    auto n = pty.Read(buf, sizeof buf, stop.get_token());
    // An error, a cancelled read or the end of the session all end the wait with false.
    if (!n || *n == 0) return false;
    seen.append(buf, *n);
  }
  return true;
}

TEST_F(RemoteServers, RemoteShellFollowsResize) {
  auto spec = Target(S().SSHD());
  spec.IdentityFile = S().Key();
  spec.InitialDir = "/tmp";
  auto client = MustDial(spec, Opts());
  ASSERT_TRUE(client);
  // With zero columns and rows, stty reports the default of 24 rows by 80 columns.
  auto pty = client->OpenPTY(0, 0);
  ASSERT_TRUE(pty) << pty.error().Message();
  std::string seen;
  // The shell starts in InitialDir /tmp with TERM set to xterm-256color. The TERM line is printed
  // last, so once it is seen the first two answers are in as well.
  ASSERT_TRUE((*pty)->Write("stty size; pwd; echo $TERM\n"));
  ASSERT_TRUE(ReadUntil(**pty, "xterm-256color", seen)) << seen;
  EXPECT_NE(seen.find("24 80"), std::string::npos) << seen;
  EXPECT_NE(seen.find("/tmp"), std::string::npos) << seen;
  // 5000 rows exceeds kMaxPTYDimension and is clamped to 4096; stty prints rows first, so the
  // answer reads "4096 132".
  ASSERT_TRUE((*pty)->Resize(132, 5000));
  seen.clear();
  ASSERT_TRUE((*pty)->Write("stty size\n"));
  ASSERT_TRUE(ReadUntil(**pty, "4096 132", seen)) << seen;
  // After exit, the shell's output is drained until Read returns 0 at the end of the session.
  ASSERT_TRUE((*pty)->Write("exit\n"));
  char buf[256];
  while (true) {
    auto n = (*pty)->Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
  }
  // A closed stream refuses writes and resizes, and closing it again still succeeds.
  ASSERT_TRUE((*pty)->Close());
  EXPECT_FALSE((*pty)->Write("x"));
  EXPECT_FALSE((*pty)->Resize(1, 1));
  EXPECT_TRUE((*pty)->Close());
}

TEST_F(RemoteServers, LocalPortForwardReachesAnAddressBehindTheServer) {
  auto spec = Target(S().SSHD());
  spec.IdentityFile = S().Key();
  auto client = MustDial(spec, Opts());
  ASSERT_TRUE(client);
  // An empty local address is allowed, as the forward below shows, but a blank remote address is
  // refused.
  EXPECT_EQ(client->ForwardLocal({}, "", " ").error().Message(), "remote: forward remoteAddr is empty");
  auto fwd = client->ForwardLocal({}, "", fmt::format("127.0.0.1:{}", S().Dropbear().Port()));
  ASSERT_TRUE(fwd) << fwd.error().Message();
  ASSERT_TRUE((*fwd)->LocalAddr().starts_with("127.0.0.1:")) << (*fwd)->LocalAddr();
  const int port = std::stoi((*fwd)->LocalAddr().substr(10));
  ASSERT_NE(port, 0);
  // Two separate connections through the one forward must each reach dropbear, which they show by
  // its version banner.
  for (int round = 0; round < 2; ++round) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string got;
    char buf[256];
    while (got.find('\n') == std::string::npos) {
      ssize_t n = ::recv(s, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(s);
    EXPECT_TRUE(got.starts_with("SSH-2.0-dropbear")) << got;
  }
  // Close can be repeated, and afterwards the local port no longer accepts connections.
  ASSERT_TRUE((*fwd)->Close());
  EXPECT_TRUE((*fwd)->Close());
  EXPECT_FALSE(testing::PortAccepts(port));
}

// Seeded with 42, so every call with the same n returns the same bytes. It fills whole 8-byte
// words and leaves the last n % 8 bytes zero.
std::string RandomBytes(size_t n) {
  std::string s(n, '\0');
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

TEST_F(RemoteServers, SFTPMovesFiftyMegabytesByteExact) {
  auto spec = Target(S().SSHD());
  spec.IdentityFile = S().Key();
  auto client = MustDial(spec, Opts());
  ASSERT_TRUE(client);
  auto fs = client->OpenFS();
  ASSERT_TRUE(fs) << fs.error().Message();
  // The test sshd offers SFTP, so the file system is not in shell mode.
  ASSERT_FALSE((*fs)->ShellMode());
  const std::string dir = S().Home() + "/sftp";
  ASSERT_TRUE((*fs)->Mkdir(dir));
  const std::string data = RandomBytes(50 << 20);
  ASSERT_TRUE((*fs)->WriteFile(dir + "/big.bin", data));
  // The server runs on this machine, so ReadText reads the server's copy straight from disk.
  EXPECT_TRUE(ReadText(dir + "/big.bin") == data) << "the server's copy differs";
  ASSERT_TRUE((*fs)->WriteFile(dir + "/empty", ""));
  ASSERT_TRUE((*fs)->Mkdir(dir + "/Sub"));

  // CleanRemote removes the trailing "/./". The order is folders first, then "big.bin" before
  // "empty".
  auto list = (*fs)->List(dir + "/./");
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Name, "Sub");
  EXPECT_TRUE((*list)[0].IsDir);
  EXPECT_EQ((*list)[1].Name, "big.bin");
  EXPECT_EQ((*list)[1].Size, int64_t(50 << 20));
  EXPECT_EQ((*list)[1].Path, dir + "/big.bin");
  EXPECT_EQ((*list)[2].Name, "empty");

  // The file system caps a read at 32 MiB; the SFTP client reads it whole.
  auto capped = (*fs)->ReadFile(dir + "/big.bin", 0);
  ASSERT_TRUE(capped) << capped.error().Message();
  EXPECT_EQ(capped->size(), size_t(kMaxRemoteRead));
  EXPECT_TRUE(*capped == data.substr(0, kMaxRemoteRead));
  EXPECT_EQ((*fs)->ReadFile(dir + "/big.bin", 10).value(), data.substr(0, 10));
  // A separate SFTP client on the same connection reads past the cap with its own 64 MiB limit and
  // gets all 50 MiB.
  auto sftp = SFTPClient::Open(*client);
  ASSERT_TRUE(sftp);
  auto handle = (*sftp)->OpenFile(dir + "/big.bin", kOpenRead);
  ASSERT_TRUE(handle);
  auto whole = (*sftp)->ReadUpTo(*handle, 64 << 20);
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_TRUE(*whole == data) << "round trip differs";
  ASSERT_TRUE((*sftp)->CloseHandle(*handle));

  ASSERT_TRUE((*fs)->Rename(dir + "/big.bin", dir + "/Sub/moved.bin"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/big.bin"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/Sub/moved.bin"));
  // After the rename the old path is missing, and the SFTP error comes back with its prefix.
  auto missing = (*fs)->ReadFile(dir + "/big.bin", 0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("remote: sftp: ")) << missing.error().Message();
  ASSERT_TRUE((*fs)->Delete(dir));  // not empty: removed through the shell
  EXPECT_FALSE(std::filesystem::exists(dir));
  // "/.." cleans to "/", which Delete refuses. A newline in the rename target fails validation
  // before anything runs.
  EXPECT_EQ((*fs)->Delete("/..").error().Message(), "remote: refusing to delete root directory");
  EXPECT_EQ((*fs)->Rename("/a", "/b\nc").error().Message(), "remote: invalid control byte in path");

  // After Close, List fails in the SFTP client, and Close can still be called again.
  ASSERT_TRUE((*fs)->Close());
  EXPECT_EQ((*fs)->List("/").error().Message(), "remote: sftp client is closed");
  EXPECT_TRUE((*fs)->Close());
}

// One connection carries a terminal and a large download: the shell goes on answering while the
// file moves, and the file arrives whole.
TEST_F(RemoteServers, TerminalKeepsEchoingDuringABigTransfer) {
  auto spec = Target(S().SSHD());
  spec.IdentityFile = S().Key();
  auto client = MustDial(spec, Opts());
  ASSERT_TRUE(client);
  // One connection carries both the terminal and the SFTP transfer below.
  auto pty = client->OpenPTY(80, 24);
  ASSERT_TRUE(pty) << pty.error().Message();
  std::mutex mu;
  std::condition_variable cv;
  std::string seen;
  // Collects all shell output under mu and wakes answered after each chunk. It ends on a read
  // error, at the end of the session, or when the jthread is stopped.
  std::jthread reader([&](std::stop_token st) {
    char buf[4096];
    while (true) {
      auto n = (*pty)->Read(buf, sizeof buf, st);
      if (!n || *n == 0) break;
      {
        std::lock_guard lock(mu);
        seen.append(buf, *n);
      }
      cv.notify_all();
    }
  });
  // The shell computes each mark, so the echo of the typed line never matches it.
  auto answered = [&](int n) {
    if (!(*pty)->Write(fmt::format("echo $(({} + 100000))k\n", n))) return false;
    const std::string want = fmt::format("{}k", n + 100000);
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return seen.find(want) != std::string::npos; });
  };
  ASSERT_TRUE(answered(0)) << seen;

  // 256 MiB of zeros is written on this machine, where the server reads it.
  constexpr size_t kSize = size_t(256) << 20;
  const std::string file = S().Home() + "/big-transfer.bin";
  ASSERT_EQ(testing::Sh(fmt::format("head -c {} /dev/zero > {} && chmod 644 {}", kSize, file, file)), 0);
  auto sftp = SFTPClient::Open(*client);
  ASSERT_TRUE(sftp) << sftp.error().Message();
  auto handle = (*sftp)->OpenFile(file, kOpenRead);
  ASSERT_TRUE(handle) << handle.error().Message();
  std::atomic<bool> done{false};
  Result<std::string> got = Fail("not run");
  // The transfer runs in its own thread while the loop below keeps typing into the terminal.
  std::jthread transfer([&] {
    got = (*sftp)->ReadUpTo(*handle, kSize);
    done = true;
  });
  int during = 0;
  // Each answer must arrive within 30 s, and during counts the answers that completed while the
  // transfer was still running.
  for (int i = 1; i < 100000 && !done; ++i) {
    ASSERT_TRUE(answered(i)) << "the terminal stopped answering beside the transfer";
    if (!done) ++during;
  }
  transfer.join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), kSize);
  // The file is all zeros, so any nonzero byte would mean corrupted data.
  EXPECT_EQ(got->find_first_not_of('\0'), std::string::npos);
  // A starved terminal answers only once the transfer is over.
  EXPECT_GE(during, 3) << "the terminal answered " << during << " times while 256 MiB moved";
  EXPECT_TRUE((*sftp)->CloseHandle(*handle));
  std::filesystem::remove(file);
  (*pty)->Write("exit\n");
  // exit ends the session, so the reader's Read returns 0 and its thread finishes.
  reader.join();
}

TEST_F(RemoteServers, ShellModeOnAServerWithoutSFTP) {
  ServerProcess plain;
  // An extra sshd started without the SFTP subsystem forces shell mode.
  ASSERT_TRUE(S().StartExtraSSHD(plain, "nosftp", false)) << S().Why();
  auto spec = Target(plain);
  spec.IdentityFile = S().Key();
  auto client = MustDial(spec, Opts());
  ASSERT_TRUE(client);
  auto fs = client->OpenFS();
  ASSERT_TRUE(fs) << fs.error().Message();
  ASSERT_TRUE((*fs)->ShellMode());
  // The name holds a quote, a command substitution, backticks, a semicolon and a glob. If quoting
  // let the substitution run, it would create PWNED in the home folder.
  const std::string tricky = "it's $(touch PWNED) `x`; *";
  // kolu_path expands the "~/" prefix on the host.
  const std::string dir = "~/" + tricky;
  ASSERT_TRUE((*fs)->Mkdir(dir)) << (*fs)->Mkdir(dir).error().Message();
  // 1048576 random bytes plus "tail", 1048580 bytes in all, well under kMaxShellWrite.
  const std::string data = RandomBytes(1 << 20) + "tail";
  ASSERT_TRUE((*fs)->WriteFile(dir + "/f.bin", data));
  EXPECT_TRUE(ReadText(S().Home() + "/" + tricky + "/f.bin") == data);
  EXPECT_EQ((*fs)->ReadFile(dir + "/f.bin", 0).value(), data);
  EXPECT_EQ((*fs)->ReadFile(dir + "/f.bin", 10).value(), data.substr(0, 10));
  ASSERT_TRUE((*fs)->Mkdir(dir + "/sub"));
  // The link is made directly on disk. The listing must report it as a symlink rather than a
  // folder, which also makes it sort after f.bin.
  std::filesystem::create_symlink(S().Home() + "/" + tricky + "/sub", S().Home() + "/" + tricky + "/link");
  auto list = (*fs)->List(dir);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Name, "sub");
  EXPECT_TRUE((*list)[0].IsDir);
  EXPECT_EQ((*list)[1].Name, "f.bin");
  EXPECT_EQ((*list)[1].Size, int64_t(data.size()));
  EXPECT_TRUE((*list)[2].Symlink);
  EXPECT_FALSE((*list)[2].IsDir);
  // The error keeps the path's "~/" form, since CleanRemote leaves the tilde for the host to
  // expand.
  auto missing = (*fs)->ReadFile(dir + "/nope", 0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("remote: read ~/" + tricky + "/nope: "))
      << missing.error().Message();
  ASSERT_TRUE((*fs)->Rename(dir + "/f.bin", dir + "/g.bin"));
  // The folder still holds sub, link and g.bin, so the script's rmdir fails and rm -rf removes
  // everything.
  ASSERT_TRUE((*fs)->Delete(dir));
  EXPECT_FALSE(std::filesystem::exists(S().Home() + "/" + tricky));
  // The absence of a file named PWNED shows that the command substitution in the name never ran.
  EXPECT_FALSE(std::filesystem::exists(S().Home() + "/PWNED"));
  // One byte over kMaxShellWrite is refused before any command runs.
  EXPECT_EQ((*fs)->WriteFile("/x", std::string(kMaxShellWrite + 1, 'a')).error().Message(),
            "remote: write size 33554433 exceeds 33554432 bytes");
}

TEST_F(RemoteServers, ServerKilledMidTransferFailsTheTransfer) {
  ServerProcess extra;
  // A separate sshd that the test can kill without affecting the shared servers.
  ASSERT_TRUE(S().StartExtraSSHD(extra, "doomed")) << S().Why();
  auto spec = Target(extra);
  spec.IdentityFile = S().Key();
  auto client = MustDial(spec, Opts());
  ASSERT_TRUE(client);
  auto fs = client->OpenFS();
  ASSERT_TRUE(fs);
  // 200 MiB, so the kill below comes while the write is still under way.
  const std::string data = RandomBytes(200 << 20);
  std::atomic<bool> started{false};
  Status result;
  std::jthread writer([&] {
    started = true;
    result = (*fs)->WriteFile(S().Home() + "/doomed.bin", data);
  });
  // Kill once the transfer is under way.
  const std::string remote = S().Home() + "/doomed.bin";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::error_code ec;
  // Waits until at least 4 MiB has reached the server's file, or until 20 s pass, before killing
  // the server; the error_code overloads keep a missing file from throwing.
  while (std::chrono::steady_clock::now() < deadline &&
         !(std::filesystem::exists(remote, ec) && std::filesystem::file_size(remote, ec) >= (4u << 20)))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  extra.Kill();
  writer.join();
  ASSERT_FALSE(result) << "a cut-off transfer must not report success";
  // The connection is gone as well, so a later command does not exit with status 0.
  EXPECT_FALSE(client->Exec({}, "true").ExitStatus == 0);
  std::filesystem::remove(S().Home() + "/doomed.bin");
}

}  // namespace
}  // namespace kolu::remote
