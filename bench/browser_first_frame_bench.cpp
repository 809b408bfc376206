// Time from opening a page in the built-in browser to its first frame ready for the tab, beside
// `chromium --headless --screenshot` of the same page (the engine's own floor: start, load,
// paint, encode), cold (browser started in the timing) and warm; and the CPU that a page with a
// running animation costs while its frames stream (this process and the browser's processes).

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/testing/temp_dir.h"
#include "browser/panel.h"
#include "platform/webview/chromium.h"
#include "platform/webview/testing/page_server.h"
#include "platform/webview/webview.h"

namespace {

using namespace std::chrono_literals;
using kolu::browser::PanelState;
using kolu::browser::WebViewRef;
namespace wv = kolu::webview;

// Zero margin lets the orange background reach the bottom row that ShowsPage samples, below the
// heading's text.
constexpr const char* kPage = "<html><body style='margin:0;background:#ff8800'><h1>first frame</h1></body></html>";
// A box slides 600px back and forth forever, so the page never stops producing new frames.
constexpr const char* kAnimated =
    "<html><head><style>@keyframes s{from{transform:translateX(0)}to{transform:translateX(600px)}}"
    "div{width:80px;height:80px;background:#08f;animation:s 1s linear infinite alternate}</style></head>"
    "<body><div></div></body></html>";

// The page's colour in the middle of a frame: the frame shows the page, not a blank.
bool ShowsPage(const wv::Frame& f) {
  // The probe reads row height-2 at column width/2. Frames under 4 pixels a side are rejected
  // rather than probed.
  if (f.width < 4 || f.height < 4) return false;
  // Four bytes per pixel. At 1280 by 800 the offset is (798*1280 + 640)*4 = 4088320, a background
  // pixel near the bottom centre.
  const uint8_t* p = f.rgba.data() + (size_t(f.height - 2) * f.width + f.width / 2) * 4;
  // The ranges accept #ff8800 (ff, 88, 00) with some tolerance. A white or black blank frame fails
  // on green or red.
  return p[0] > 0xf0 && p[1] > 0x78 && p[1] < 0x98 && p[2] < 0x10;
}

std::shared_ptr<PanelState> NewPanel(wv::Chromium* c) {
  auto p = std::make_shared<PanelState>();
  // The URL is ignored. Each view is 1280 by 800, the same size as the screenshot case's window.
  p->WebViewFactory = [c](const std::string& url) -> kolu::Result<WebViewRef> {
    // Blank first: the panel's own load brings the page, so it loads once.
    (void)url;
    auto v = c->NewView("", 1280, 800);
    if (!v) return std::unexpected(v.error());
    WebViewRef ref(std::move(*v));
    ref->StartFrames();
    return ref;
  };
  p->Ensure();
  return p;
}

// Opens the page and waits for a frame that shows it.
bool OpenToFrame(PanelState& p, const std::string& url) {
  // A failed navigation or a missing active page counts as no frame for the caller.
  if (!p.Navigate(url)) return false;
  auto v = p.ActivePage();
  if (!v) return false;
  (*v)->StartFrames();
  // The wait gives up after 30 s and returns false, which callers report as "no frame".
  const auto end = std::chrono::steady_clock::now() + 30s;
  wv::Frame f;
  uint64_t seq = 0;
  while (std::chrono::steady_clock::now() < end) {
    // The last seen sequence number is passed in and updated from each frame taken.
    if ((*v)->LatestFrame(seq, f)) {
      seq = f.seq;
      if (ShowsPage(f)) return true;
    }
    // Polling every millisecond bounds the timing's resolution to about a millisecond.
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

void BM_OpenToFirstFrameWarm(benchmark::State& state) {
  // Warm case: one browser is launched before the loop, so each iteration times only a new panel
  // opening the page.
  kolu::testutil::TempDir dir("kolu-bench-browser");
  kolu::testutil::PageServer server;
  server.Set("/", kPage);
  wv::LaunchOptions o;
  o.profile_dir = dir.Join("profile");
  auto c = wv::Chromium::Launch(o);
  if (!c) return state.SkipWithError(c.error().Message().c_str());
  for (auto _ : state) {
    auto p = NewPanel(c->get());
    if (!OpenToFrame(*p, server.URL("/"))) return state.SkipWithError("no frame");
    // Closing the pages is left out of the timing.
    state.PauseTiming();
    p->CloseAll();
    state.ResumeTiming();
  }
}

void BM_OpenToFirstFrameCold(benchmark::State& state) {
  kolu::testutil::PageServer server;
  server.Set("/", kPage);
  for (auto _ : state) {
    // Cold case: a fresh profile and browser launch sit inside the timing.
    kolu::testutil::TempDir dir("kolu-bench-browser");
    wv::LaunchOptions o;
    o.profile_dir = dir.Join("profile");
    auto c = wv::Chromium::Launch(o);
    if (!c) return state.SkipWithError(c.error().Message().c_str());
    auto p = NewPanel(c->get());
    if (!OpenToFrame(*p, server.URL("/"))) return state.SkipWithError("no frame");
    state.PauseTiming();
    p->CloseAll();
    // The browser itself is torn down with the clock paused.
    c->reset();
    state.ResumeTiming();
  }
}

// The engine's floor: one headless run that starts, loads, paints and writes the PNG.
void BM_ChromiumHeadlessScreenshot(benchmark::State& state) {
  const std::string exe = wv::FindChromium();
  if (exe.empty()) return state.SkipWithError("chromium is not installed");
  kolu::testutil::PageServer server;
  server.Set("/", kPage);
  for (auto _ : state) {
    kolu::testutil::TempDir dir("kolu-bench-browser");
    const std::string shot = dir.Join("shot.png");
    std::vector<std::string> argv = {exe,
                                     "--headless=new",
                                     "--user-data-dir=" + dir.Join("profile"),
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--window-size=1280,800",
                                     "--screenshot=" + shot,
                                     server.URL("/")};
    // Chromium will not run sandboxed as root, so the flag goes in right after the executable.
    if (geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      // The child leads its own process group, so kill(-pid) later reaches every helper process it
      // spawned.
      setpgid(0, 0);
      freopen("/dev/null", "w", stderr);
      freopen("/dev/null", "w", stdout);
      execv(args[0], args.data());
      // If execv fails the child exits 127, no PNG appears, and the case is skipped.
      _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // Helpers still alive in the group after the main process exits are killed before the next
    // run.
    kill(-pid, SIGKILL);
    if (!std::filesystem::exists(shot)) return state.SkipWithError("no screenshot");
  }
}

double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  // The command name in parentheses may hold spaces, so parsing starts after the last ')'.
  // Skipping ") " makes the first token field 3. An unreadable file gives 0.
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  long long ut = 0, stime = 0;
  for (int i = 3; in >> field; ++i) {
    // Fields 14 and 15 are user and system time in clock ticks.
    if (i == 14) ut = std::stoll(field);
    if (i == 15) {
      stime = std::stoll(field);
      break;
    }
  }
  // For example, 250 ticks at 100 ticks per second gives 2.5 s.
  return double(ut + stime) / double(sysconf(_SC_CLK_TCK));
}

// CPU of every process in the browser's group.
double GroupCpu(pid_t pgid) {
  double total = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const pid_t pid = std::stoi(name);
    // The browser's pid is passed as the group id, so only processes in the group it leads are
    // summed.
    if (getpgid(pid) == pgid) total += CpuSeconds(pid);
  }
  return total;
}

double SelfCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Both seconds and microseconds add user and system time together.
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_AnimatingPageCpu(benchmark::State& state) {
  kolu::testutil::TempDir dir("kolu-bench-browser");
  kolu::testutil::PageServer server;
  server.Set("/", kAnimated);
  wv::LaunchOptions o;
  o.profile_dir = dir.Join("profile");
  auto c = wv::Chromium::Launch(o);
  if (!c) return state.SkipWithError(c.error().Message().c_str());
  auto p = NewPanel(c->get());
  if (!p->Navigate(server.URL("/"))) return state.SkipWithError("no page");
  auto v = p->ActivePage();
  if (!v) return state.SkipWithError("no page");
  (*v)->StartFrames();
  // One second of animation runs before measuring starts.
  std::this_thread::sleep_for(1s);
  for (auto _ : state) {
    const double self0 = SelfCpu(), br0 = GroupCpu((*c)->Pid());
    wv::Frame f;
    uint64_t seq = 0, frames = 0;
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
      // The view's side: each new frame copied out once, as the tab uploads it.
      if ((*v)->LatestFrame(seq, f)) {
        seq = f.seq;
        ++frames;
      }
      std::this_thread::sleep_for(16ms);
    }
    // Everything is divided by the 5 s window: 300 frames give 60 frames/s, and 0.5 s of CPU gives
    // 10%.
    state.counters["frames_per_s"] = double(frames) / 5;
    state.counters["kolu_cpu_pct"] = (SelfCpu() - self0) / 5 * 100;
    state.counters["chromium_cpu_pct"] = (GroupCpu((*c)->Pid()) - br0) / 5 * 100;
  }
  p->CloseAll();
}

// Fixed iteration counts keep browser launches few: 5 warm opens, 3 cold, 3 screenshots, 1
// animation window.
BENCHMARK(BM_OpenToFirstFrameWarm)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OpenToFirstFrameCold)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ChromiumHeadlessScreenshot)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AnimatingPageCpu)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
