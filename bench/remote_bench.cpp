// The SSH client beside OpenSSH's own programs against the same local sshd:
// a command round trip on a fresh connection beside `ssh -o BatchMode=yes
// host true`, and a 200 MB file over SFTP each way beside `sftp`; the download also on a
// connection that carries a live terminal, whose reader waits on the same socket.
// Needs root (a throwaway account is created for the servers).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "remote/client.h"
#include "remote/pty.h"
#include "remote/remote_fs.h"
#include "remote/sftp.h"
#include "remote/testing/ssh_servers.h"

namespace {

using kolu::remote::testing::Servers;
using kolu::remote::testing::Sh;
namespace remote = kolu::remote;

// 200 MB unless KOLU_BENCH_REMOTE_MB says otherwise (a loaded machine moves it slowly).
const size_t kFileBytes = [] {
  // atol gives 0 for text that is not a number, so an unset, zero, negative or non-numeric value
  // falls back to 200.
  const char* mb = std::getenv("KOLU_BENCH_REMOTE_MB");
  const long n = mb != nullptr ? std::atol(mb) : 0;
  // Shifting by 20 turns mebibytes into bytes: KOLU_BENCH_REMOTE_MB=50 gives 52,428,800.
  return (n > 0 ? static_cast<size_t>(n) : size_t(200)) << 20;
}();

// One Servers object, created on first use and shared by every case in the process; Ready checks
// whether it started.
Servers& S() {
  static Servers servers;
  return servers;
}

// Builds a new connection spec on each call, pointing at the local sshd with the account and key
// that Servers holds.
remote::SSHSpec Spec() {
  remote::SSHSpec spec;
  spec.Host = "127.0.0.1";
  spec.Port = S().SSHD().Port();
  spec.User = S().User();
  spec.IdentityFile = S().Key();
  return spec;
}

// Uses a known-hosts file of its own, apart from the OpenSSH one, and accepts the host key the
// first time it sees it, so the first connection needs no prompt.
remote::Options Opts() {
  remote::Options o;
  o.KnownHostsFile = S().Join("bench_known_hosts");
  o.TrustOnFirstUse = true;
  o.DisableAgent = true;
  // Sets a negative keep-alive interval.
  o.KeepAliveInterval = std::chrono::nanoseconds(-1);
  return o;
}

// BatchMode stops prompts, accept-new records an unknown host key, -F /dev/null ignores any user
// config, and IdentitiesOnly limits authentication to the -i key.
std::string OpenSSHArgs() {
  return "-q -o BatchMode=yes -o StrictHostKeyChecking=accept-new -o UserKnownHostsFile=" +
         S().Join("bench_known_hosts_openssh") + " -o IdentitiesOnly=yes -F /dev/null -i " + S().Key();
}

// The file is written once, on first call, and its path is cached; the fixed seed 7 makes its
// bytes the same on every run.
const std::string& LocalFile() {
  static const std::string kPath = [] {
    std::string p = S().Join("local.bin");
    std::string data(kFileBytes, '\0');
    std::mt19937_64 rng(7);
    // Fills whole 8-byte words; kFileBytes is always a multiple of 1 MiB, so no byte is left zero.
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(data.data() + i, &v, 8);
    }
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before the path is returned.
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }();
  return kPath;
}

// Skips the case with the reason the servers gave, so a machine without root reports why instead
// of failing later.
bool Ready(benchmark::State& state) {
  if (!S().Ok()) {
    state.SkipWithError(("no SSH test servers: " + S().Why()).c_str());
    return false;
  }
  return true;
}

void BM_ExecRoundTrip_Kolu(benchmark::State& state) {
  if (!Ready(state)) return;
  for (auto _ : state) {
    // Exec takes only the spec and options, and per the header comment each call runs on a fresh
    // connection, so the time includes connecting and authenticating.
    auto r = remote::Exec({}, "true", Spec(), Opts());
    if (r.Err || r.ExitStatus != 0) state.SkipWithError(r.Err ? r.Err->Message().c_str() : "status");
  }
}

// The command runs through Sh, so each iteration also pays for starting a shell and an ssh
// process.
void BM_ExecRoundTrip_OpenSSH(benchmark::State& state) {
  if (!Ready(state)) return;
  const std::string cmd =
      "ssh " + OpenSSHArgs() + " -p " + std::to_string(S().SSHD().Port()) + " " + S().User() + "@127.0.0.1 true";
  for (auto _ : state)
    if (Sh(cmd) != 0) state.SkipWithError("ssh failed");
}

void BM_SFTPUpload_Kolu(benchmark::State& state) {
  if (!Ready(state)) return;
  // Reads the whole file into memory before timing, so the upload times only the transfer, not
  // local disk reads.
  std::ifstream in(LocalFile(), std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), {});
  auto client = remote::Dial({}, Spec(), Opts());
  // SkipWithError returns void, so the case can skip and return in one statement.
  if (!client) return state.SkipWithError(client.error().Message().c_str());
  auto fs = (*client)->OpenFS();
  if (!fs) return state.SkipWithError(fs.error().Message().c_str());
  for (auto _ : state)
    if (auto st = (*fs)->WriteFile(S().Home() + "/up_kolu.bin", data); !st)
      state.SkipWithError(st.error().Message().c_str());
  // Counts kFileBytes per iteration, so the report shows upload throughput.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileBytes));
}

void BM_SFTPDownload_Kolu(benchmark::State& state) {
  if (!Ready(state)) return;
  // The server runs on this machine, so the remote file is copied straight into the account's
  // home, overwriting the last copy.
  std::filesystem::copy_file(LocalFile(), S().Home() + "/down.bin", std::filesystem::copy_options::overwrite_existing);
  auto client = remote::Dial({}, Spec(), Opts());
  if (!client) return state.SkipWithError(client.error().Message().c_str());
  // Opens the SFTP session straight on the client, where the upload goes through OpenFS.
  auto sftp = remote::SFTPClient::Open(**client);
  if (!sftp) return state.SkipWithError(sftp.error().Message().c_str());
  for (auto _ : state) {
    // Each iteration opens, reads and closes its own handle, so no handle is left open between
    // iterations.
    auto handle = (*sftp)->OpenFile(S().Home() + "/down.bin", remote::kOpenRead);
    if (!handle) return state.SkipWithError(handle.error().Message().c_str());
    auto data = (*sftp)->ReadUpTo(*handle, kFileBytes);
    // A read shorter than kFileBytes is reported as a failure, not timed as a success.
    if (!data || data->size() != kFileBytes) state.SkipWithError("short read");
    (*sftp)->CloseHandle(*handle);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileBytes));
}

// The terminal's reader takes every byte the shell prints (with busy: a line every 10 ms).
void BM_SFTPDownload_KoluBesideTerminal(benchmark::State& state) {
  if (!Ready(state)) return;
  // Argument 0 or 1, registered as "busy", chooses between an idle terminal and one printing a
  // line every 10 ms.
  const bool busy = state.range(0) != 0;
  std::filesystem::copy_file(LocalFile(), S().Home() + "/down.bin", std::filesystem::copy_options::overwrite_existing);
  auto client = remote::Dial({}, Spec(), Opts());
  if (!client) return state.SkipWithError(client.error().Message().c_str());
  // Opens an 80 by 24 terminal on the same client that will carry the SFTP session.
  auto pty = (*client)->OpenPTY(80, 24);
  if (!pty) return state.SkipWithError(pty.error().Message().c_str());
  // The reader drains the terminal until Read reports an error or zero bytes; jthread hands it a
  // stop token, and on destruction requests a stop and joins, including after an early return.
  std::jthread reader([&](std::stop_token st) {
    char buf[4096];
    while (true) {
      auto n = (*pty)->Read(buf, sizeof buf, st);
      if (!n || *n == 0) return;
    }
  });
  // Starts a shell loop that prints "tick" every 10 ms, so the terminal's data arrives on the
  // socket during the download.
  if (busy) (void)(*pty)->Write("while :; do echo tick; sleep 0.01; done\n");
  auto sftp = remote::SFTPClient::Open(**client);
  if (!sftp) return state.SkipWithError(sftp.error().Message().c_str());
  for (auto _ : state) {
    auto handle = (*sftp)->OpenFile(S().Home() + "/down.bin", remote::kOpenRead);
    if (!handle) return state.SkipWithError(handle.error().Message().c_str());
    auto data = (*sftp)->ReadUpTo(*handle, kFileBytes);
    if (!data || data->size() != kFileBytes) state.SkipWithError("short read");
    (*sftp)->CloseHandle(*handle);
  }
  // After the timed loop, the terminal is closed and a stop is requested before the jthread
  // destructor joins the reader.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileBytes));
  (*pty)->Close();
  reader.request_stop();
}

// Writes the single command to a batch file for sftp -b, which runs it without prompting; sftp
// takes the port as -P, where ssh uses -p.
void SFTPPeer(benchmark::State& state, const std::string& batch_line) {
  if (!Ready(state)) return;
  const std::string batch = S().Join("sftp_batch");
  std::ofstream(batch) << batch_line << "\n";
  const std::string cmd = "sftp " + OpenSSHArgs() + " -b " + batch + " -P " + std::to_string(S().SSHD().Port()) + " " +
                          S().User() + "@127.0.0.1 >/dev/null";
  for (auto _ : state)
    if (Sh(cmd) != 0) state.SkipWithError("sftp failed");
  // Counts the same kFileBytes per iteration as the client cases, so the throughputs can be
  // compared.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileBytes));
}

void BM_SFTPUpload_OpenSSH(benchmark::State& state) {
  SFTPPeer(state, "put " + LocalFile() + " " + S().Home() + "/up_openssh.bin");
}

void BM_SFTPDownload_OpenSSH(benchmark::State& state) {
  // Copies the file into the account's home before each download, as the client's download case
  // does.
  std::filesystem::copy_file(LocalFile(), S().Home() + "/down.bin", std::filesystem::copy_options::overwrite_existing);
  SFTPPeer(state, "get " + S().Home() + "/down.bin " + S().Join("got_openssh.bin"));
}

// UseRealTime reports wall time, since most of the work runs in other threads and processes; the
// round trips run for at least 3 seconds.
BENCHMARK(BM_ExecRoundTrip_Kolu)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_ExecRoundTrip_OpenSSH)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
// The large transfers run a fixed 5 iterations, each moving kFileBytes.
BENCHMARK(BM_SFTPUpload_Kolu)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_SFTPUpload_OpenSSH)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_SFTPDownload_Kolu)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
// Two runs, reported as busy:0 and busy:1, three iterations each.
BENCHMARK(BM_SFTPDownload_KoluBesideTerminal)
    ->ArgName("busy")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_SFTPDownload_OpenSSH)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
