// One screenshot of a 1600x1000 desktop, captured and encoded as the agent's
// screenshot tool does it (MIT-SHM, change hash, JPEG or PNG), beside the
// programs people use for the same job in the same run: ImageMagick's
// `import -window root` (capture and encode) and `xwd -root` (capture and
// write the raw dump). Each reports p50 and p99 of wall time per shot.
//
// The desktop is a private Xvfb with xterms full of text and an xlogo, so the
// encoders see screen-like content; nothing of the user's display is touched.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agentchat/computer/x11_backend.h"
#include "base/testing/temp_dir.h"
#include "base/testing/xvfb.h"
#include "frame_stats.h"
#include "platform/x11/desktop.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Starts `argv[0]`, found through PATH, with stdin read from /dev/null, stdout written to `out`
// (created or truncated, mode 0600) and stderr to /dev/null. The child's environment holds only
// the three variables below, so it talks to the private display and not the caller's. Returns the
// child's pid, or -1 if the spawn fails.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& display, const std::string& out = "/dev/null") {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env = {"DISPLAY=" + display, "PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // posix_spawnp takes `char* const*`, so the arguments are copied into strings whose `data()` is
  // writable; `env` and `copy` must stay alive until the call returns.
  std::vector<std::string> copy = argv;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Answers the child's exit code, or -1 if the pid is invalid, waitpid fails, or the child was
// killed by a signal. A failed Spawn (-1) therefore reads as a failure here.
int Wait(pid_t pid) {
  int status = 0;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The desktop every case shares, made on first use and kept for the run.
struct Scene {
  // Geometry and colour depth of the private screen; the xterm and xlogo positions below are laid
  // out within 1600x1000.
  kolu::testutil::PrivateXvfb xvfb{"1600x1000x24"};
  kolu::testutil::TempDir dir{"kolu-computer-bench"};
  // Pids of the helper clients, stopped and reaped in the destructor. An entry is -1 when its
  // spawn failed.
  std::vector<pid_t> programs;
  // Set only once the desktop has settled; every benchmark skips with an error while this is
  // false.
  bool ready = false;

  Scene() {
    // An empty display means Xvfb did not start, so the constructor returns with `ready` still
    // false.
    if (xvfb.Display().empty()) return;
    const std::string d = xvfb.Display();
    // `exec sleep 3600` keeps the shell, and with it the xterm and its text, alive after the
    // listing ends.
    programs.push_back(Spawn({"xterm", "-geometry", "110x62+0+0", "-e", "sh", "-c",
                              "ls -l /usr/include /usr/lib | head -200; exec sleep 3600"},
                             d));
    programs.push_back(Spawn({"xterm", "-geometry", "100x30+780+0", "-bg", "#202830", "-fg", "#d0e0a0", "-e", "sh",
                              "-c", "od -c /usr/bin/xterm | head -100; exec sleep 3600"},
                             d));
    programs.push_back(Spawn({"xlogo", "-geometry", "500x400+900+560", "-bg", "#3070c0", "-fg", "#f0f0f0"}, d));
    // Settled once the windows have drawn: three are mapped and two captures agree.
    auto desktop = kolu::x11::Desktop::Open(d);
    if (!desktop) return;
    std::vector<uint8_t> last;
    // Polls every 200 ms for up to 20 s. On the first pass `last` is still empty, so it takes at
    // least two captures to settle.
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < until) {
      auto windows = (*desktop)->Windows();
      auto frame = (*desktop)->CaptureScreen();
      if (windows && windows->size() >= 3 && frame && frame->bgrx == last) {
        ready = true;
        break;
      }
      // Only a successful capture replaces `last`; a failed one leaves the previous frame to
      // compare against.
      if (frame) last = frame->bgrx;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  // SIGTERM each helper, then reap it. Entries of -1 are skipped by the kill, and Wait returns at
  // once for them.
  ~Scene() {
    for (pid_t p : programs) {
      if (p > 0) ::kill(p, SIGTERM);
      Wait(p);
    }
  }
};

// A function-local static: it is built by the first benchmark that asks for it, its construction
// is thread-safe, and it lives until the process exits.
Scene& TheScene() {
  static Scene scene;
  return scene;
}

// `bytes` is the size from the last iteration only; the percentiles cover every timed shot.
void Report(benchmark::State& state, std::vector<double>& ms, size_t bytes) {
  state.counters["p50_ms"] = kolu::bench::Percentile(ms, 0.50);
  state.counters["p99_ms"] = kolu::bench::Percentile(ms, 0.99);
  state.counters["bytes"] = static_cast<double>(bytes);
}

void ToolCapture(benchmark::State& state, const char* format, bool skip) {
  Scene& scene = TheScene();
  if (!scene.ready) {
    state.SkipWithError("no Xvfb desktop");
    return;
  }
  kolu::agentchat::computer::DesktopBackendOptions o;
  o.display = scene.xvfb.Display();
  auto backend = kolu::agentchat::computer::NewDesktopBackend(o);
  auto* fast = dynamic_cast<kolu::agentchat::computer::FastComputerBackend*>(backend.get());
  kolu::agentchat::computer::CaptureOptions opts;
  opts.Format = format;
  opts.SkipIfUnchanged = skip;
  // This first shot runs outside the timed loop, so the timed shots measure steady-state work.
  // With `SkipIfUnchanged`, the timed shots have a stored hash to compare against from the start.
  if (!fast->CaptureWithOptions(opts)) {  // connects and fills the change cache
    state.SkipWithError("capture failed");
    return;
  }
  std::vector<double> ms;
  size_t bytes = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto shot = fast->CaptureWithOptions(opts);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!shot) {
      state.SkipWithError("capture failed");
      return;
    }
    // `PNGBytes` holds the encoded image whichever format was asked for.
    bytes = shot->PNGBytes.size();
    benchmark::DoNotOptimize(shot->PNGBytes.data());
  }
  Report(state, ms, bytes);
}

void BM_ToolJPEG(benchmark::State& state) { ToolCapture(state, "jpeg", false); }
void BM_ToolPNG(benchmark::State& state) { ToolCapture(state, "png", false); }
void BM_ToolUnchangedSkip(benchmark::State& state) { ToolCapture(state, "jpeg", true); }

// The bare MIT-SHM grab, with no hashing or encoding: the floor under the tool cases. It opens its
// own connection to the desktop.
void BM_ShmGrabOnly(benchmark::State& state) {
  Scene& scene = TheScene();
  auto desktop = kolu::x11::Desktop::Open(scene.xvfb.Display());
  if (!scene.ready || !desktop) {
    state.SkipWithError("no Xvfb desktop");
    return;
  }
  std::vector<double> ms;
  size_t bytes = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto frame = (*desktop)->CaptureScreen();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!frame) {
      state.SkipWithError("capture failed");
      return;
    }
    bytes = frame->bgrx.size();
  }
  Report(state, ms, bytes);
}

void Peer(benchmark::State& state, const std::vector<std::string>& argv, const std::string& out) {
  Scene& scene = TheScene();
  if (!scene.ready) {
    state.SkipWithError("no Xvfb desktop");
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // A missing program makes Spawn return -1, which Wait turns into -1, so it is reported as a
    // failure.
    const int rc = Wait(Spawn(argv, scene.xvfb.Display(), out));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (rc != 0) {
      state.SkipWithError((argv[0] + " failed (is it installed?)").c_str());
      return;
    }
  }
  struct stat st {};
  // Finds the file the peer wrote. For `jpeg:/tmp/d/shot.jpg`, the text after the first colon
  // gives `/tmp/d/shot.jpg`. Without a colon, the stdout target `out` is used, unless it is
  // /dev/null, in which case the last argument is used.
  const std::string file = argv.back().find(':') != std::string::npos ? argv.back().substr(argv.back().find(':') + 1)
                                                                      : (out == "/dev/null" ? argv.back() : out);
  // Reports 0 bytes if the file cannot be stat'ed.
  Report(state, ms, ::stat(file.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0);
}

void BM_PeerImportJPEG(benchmark::State& state) {
  const std::string f = TheScene().dir.Path() + "/shot.jpg";
  Peer(state, {"import", "-window", "root", "-quality", "82", "jpeg:" + f}, "/dev/null");
}
void BM_PeerImportPNG(benchmark::State& state) {
  const std::string f = TheScene().dir.Path() + "/shot.png";
  Peer(state, {"import", "-window", "root", "png:" + f}, "/dev/null");
}
void BM_PeerXwd(benchmark::State& state) {
  const std::string f = TheScene().dir.Path() + "/shot.xwd";
  // xwd writes its dump to stdout, so Spawn sends it to `f`.
  Peer(state, {"xwd", "-root", "-silent"}, f);
}

}  // namespace

// Iteration counts are fixed; the peers get fewer because each shot starts a new process.
BENCHMARK(BM_ShmGrabOnly)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_ToolJPEG)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_ToolPNG)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_ToolUnchangedSkip)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_PeerImportJPEG)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_PeerImportPNG)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_PeerXwd)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK_MAIN();
