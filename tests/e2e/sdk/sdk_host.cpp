// A stand-in for the desktop program in end-to-end tests: runs the control
// API server with its built-in model until SIGTERM, SIGINT or the end of
// standard input. With --test-handlers it adds a few handlers that exercise
// the server's own rules (large replies, crashes, slow handlers).

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "sdk/server/server.h"
#include "sdk/wire/rpc.h"

using nlohmann::json;
namespace server = kolu::sdk::server;
namespace wire = kolu::sdk::wire;

int main(int argc, char** argv) {
  server::ServerOptions opts;
  bool test_handlers = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Reads the flag's value by advancing the outer loop's i, so that value is not parsed again as
    // a flag; a flag given last, with nothing after it, exits with status 2.
    auto value = [&](const char* flag) -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s requires a value\n", flag);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--data-dir")
      opts.DataDir = value("--data-dir");
    else if (a == "--root")
      opts.FSRoot = value("--root");
    else if (a == "--tag")
      opts.Tag = value("--tag");
    else if (a == "--test-handlers")
      test_handlers = true;
    else {
      // An unknown argument also ends with status 2, the same as a missing value.
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (test_handlers) {
    opts.ExtraHandlers["test.big"] = [](const wire::CallContext&,
                                        std::string_view params) -> server::HandlerFunc::result_type {
      // Replies with a "data" string of that many 'x' characters; for example {"bytes":5} gives
      // "xxxxx".
      wire::ParamBinder b(params);
      int64_t n = 0;
      b.Int("bytes", n);
      return json{{"data", std::string(static_cast<size_t>(n), 'x')}};
    };
    opts.ExtraHandlers["test.crash"] = [](const wire::CallContext&,
                                          std::string_view) -> server::HandlerFunc::result_type {
      throw std::runtime_error("boom");
    };
    opts.ExtraHandlers["test.hang"] = [](const wire::CallContext& ctx,
                                         std::string_view) -> server::HandlerFunc::result_type {
      // Ignores its deadline on purpose; only the server's stop ends it.
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      // The predicate never becomes true, so this wait returns only when ctx.stop is requested;
      // the handler then replies {"stopped":true}.
      cv.wait(lock, ctx.stop, [] { return false; });
      return json{{"stopped", true}};
    };
  }
  // The signals are blocked before ListenPlatform, so threads started after this inherit the mask,
  // and SIGTERM and SIGINT arrive only through the signalfd below.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto srv = server::ListenPlatform(opts);
  if (!srv) {
    std::fprintf(stderr, "sdk_host: %s\n", srv.error().Message().c_str());
    return 1;
  }
  // One JSON line with the three addresses, flushed at once so a test reading the pipe can connect
  // without waiting for buffered output.
  std::printf("{\"endpoint\":\"%s\",\"addr\":\"%s\",\"pipe\":\"%s\"}\n", (*srv)->EndpointPath().c_str(),
              (*srv)->SocketPath().c_str(), (*srv)->PipeName().c_str());
  std::fflush(stdout);
  // SIGPIPE stays blocked but is left out of the signalfd, so a closed peer turns into a write
  // error rather than ending the loop.
  sigdelset(&set, SIGPIPE);
  int sfd = signalfd(-1, &set, SFD_CLOEXEC);
  pollfd fds[2] = {{sfd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  for (;;) {
    // Waits with no timeout. A signal on the signalfd breaks the loop before stdin is checked;
    // stdin input is read and dropped, and end of file or a read error also breaks.
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (fds[0].revents) break;
    if (fds[1].revents) {
      char buf[256];
      if (read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
    }
  }
  (*srv)->Close();
  return 0;
}
