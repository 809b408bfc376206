// Round trips of system.ping over each transport on one connection, a fresh
// connection per call (dial, authenticate, call) with the token awaited first
// or sent with the request, and whole `kvt ping` processes (dial,
// authenticate, call, print, exit).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "sdk/client/client.h"
#include "sdk/server/server.h"

// Passed to posix_spawn, so kvt inherits this process's environment, including the variables that
// Fixture sets.
extern char** environ;

namespace {

using kolu::sdk::client::Client;
using kolu::sdk::client::DialOptions;
namespace server = kolu::sdk::server;

// Starts one server in a new temporary folder, with the run and data locations in environment
// variables pointing inside it.
struct Fixture {
  std::string dir;
  std::unique_ptr<server::Server> srv;
  Fixture() {
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/kolu-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    std::filesystem::create_directories(dir + "/run");
    ::setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
    ::setenv("KOLU_DATA_DIR", (dir + "/data").c_str(), 1);
    // Gives the server the temporary folder as its file root.
    server::ServerOptions o;
    o.FSRoot = dir;
    srv = std::move(*server::ListenPlatform(o));
  }
  // Stops the server before deleting its folder.
  ~Fixture() {
    srv.reset();
    std::filesystem::remove_all(dir);
  }
};

// Function-local static: created on first use, so every case in the process shares one server.
Fixture& Shared() {
  static Fixture f;
  return f;
}

// With unix set, the client dials the server's PipeName socket; otherwise d.socket stays empty and
// the dial is left to DialPlatform.
void PingLoop(benchmark::State& state, bool unix) {
  Fixture& f = Shared();
  DialOptions d;
  d.data_dir = f.srv->DataDir();
  if (unix) d.socket = f.srv->PipeName();
  auto c = Client::DialPlatform(d);
  if (!c) {
    state.SkipWithError(c.error().Text().c_str());
    return;
  }
  // One connection is dialed before the loop and reused, so only the call itself is timed.
  for (auto _ : state) {
    auto r = (*c)->Call("system.ping", nullptr);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PingTCP(benchmark::State& state) { PingLoop(state, false); }
void BM_PingUnixSocket(benchmark::State& state) { PingLoop(state, true); }

// A new connection per call, as every kvt command makes: the handshake
// awaited before the call, or the token sent together with the call.
void FreshConnection(benchmark::State& state, bool one_shot) {
  Fixture& f = Shared();
  DialOptions d;
  d.data_dir = f.srv->DataDir();
  for (auto _ : state) {
    bool ok = false;
    if (one_shot) {
      // CallOnce gets an empty string for parameters, where Call gets nullptr.
      ok = Client::CallOnce(d, "system.ping", "").has_value();
    } else if (auto c = Client::DialPlatform(d)) {
      ok = (*c)->Call("system.ping", nullptr).has_value();
    }
    if (!ok) {
      state.SkipWithError("fresh connection call failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FreshConnectionHandshakeFirst(benchmark::State& state) { FreshConnection(state, false); }
void BM_FreshConnectionOneShot(benchmark::State& state) { FreshConnection(state, true); }

void BM_KvtPingProcess(benchmark::State& state) {
  // Called for its side effects: the server is running and the environment variables are set
  // before kvt is spawned.
  Shared();
  // KOLU_KVT_PATH must be defined when this file is compiled.
  const char* kvt = KOLU_KVT_PATH;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Sends the child's stdout to /dev/null, so its output does not mix with the report.
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // posix_spawn takes non-const char pointers, hence the casts; the list must end with nullptr.
  char* argv[] = {const_cast<char*>(kvt), const_cast<char*>("ping"), nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    // Uses break, not return, so the file actions are still destroyed after a failure.
    if (posix_spawn(&pid, kvt, &fa, nullptr, argv, environ) != 0) {
      state.SkipWithError("spawn kvt failed");
      break;
    }
    int status = 0;
    // Waits for each child before the next spawn, so each iteration covers a whole process from
    // start to exit.
    waitpid(pid, &status, 0);
    // Fails if kvt is killed by a signal or exits with any status other than 0.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("kvt ping failed");
      break;
    }
  }
  // Releases the file actions set up before the loop.
  posix_spawn_file_actions_destroy(&fa);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PingTCP);
BENCHMARK(BM_PingUnixSocket);
// The fresh-connection cases report in microseconds and the process case in milliseconds, since
// each one spans a dial or a whole process.
BENCHMARK(BM_FreshConnectionHandshakeFirst)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FreshConnectionOneShot)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KvtPingProcess)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
