// The terminal as a person sees it, in a real window (run it under Xvfb): the corpus of the
// throughput benchmark through a session whose terminal view draws at 60 frames a second, beside
// the raw pseudo-terminal read loop in the same run; and the frame time of a full 200x60 screen
// of coloured text, from the grid copy to the finished GL frame.
//
//   xvfb-run -a -s "-screen 0 1700x1100x24" build/test/bench/bench_terminal_view
#include <GL/gl.h>
#include <SDL.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <imgui.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "eventbus/eventbus.h"
#include "platform/pty/pty.h"
#include "terminal/emulator.h"
#include "terminal/grid.h"
#include "terminal/manager.h"
#include "terminal/session.h"
#include "terminal_corpus.h"
#include "ui/kit/fonts.h"
#include "ui/kit/ui.h"
#include "ui/kit/window_glyphs.h"
#include "ui/terminal/terminal_raster.h"
#include "ui/terminal/terminal_view.h"

namespace kit = kolu::ui::kit;
namespace termview = kolu::ui::termview;
using kolu::bench::TheCorpus;

namespace {

constexpr int kCols = 200, kRows = 60;
constexpr float kFontPx = 13;

// One SDL window with a GL 3.3 context, ImGui and the kit over it.
class Screen {
 public:
  static Screen* Get() {
    static Screen* screen = [] {
      auto* s = new Screen();
      if (!s->Open()) {
        delete s;
        return static_cast<Screen*>(nullptr);
      }
      return s;
    }();
    return screen;
  }

  // Draws one frame of the view over the snapshot and waits for the GL work to finish.
  // With gl false the frame stops after ImGui's draw lists: the view's CPU part alone.
  void Draw(const kolu::terminal::GridSnapshot& snap, bool gl = true,
            std::shared_ptr<termview::TerminalRaster> raster = nullptr) {
    fonts_->PrepareFrame();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    ImGui::NewFrame();
    SDL_Event ev;
    while (SDL_PollEvent(&ev)) {
    }
    kit::FrameInput in;
    in.display_size = {static_cast<float>(width_), static_cast<float>(height_)};
    ui_->BeginFrame(in);
    termview::ViewOptions o;
    o.key = "bench-term";
    o.font_px = kFontPx;
    o.focused = true;
    o.raster = std::move(raster);
    ui_->Box(kit::Style{}.Fill(), [&] { termview::RenderTerminal(*ui_, snap, o); });
    ui_->EndFrame();
    fonts_->UploadGlyphs();
    ImGui::Render();
    if (!gl) return;
    glViewport(0, 0, width_, height_);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    SDL_GL_SwapWindow(window_);
    glFinish();
  }

  // The floor of every frame: a cleared window presented, nothing drawn.
  void DrawEmpty() {
    glViewport(0, 0, width_, height_);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    SDL_GL_SwapWindow(window_);
    glFinish();
  }

 private:
  bool Open() {
    if (SDL_Init(SDL_INIT_VIDEO) != 0) return false;
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    // Big enough for 200x60 cells of the monospace face at 13 px, with the view's inset.
    width_ = 1640;
    height_ = 1000;
    window_ = SDL_CreateWindow("kolu terminal bench", 0, 0, width_, height_, SDL_WINDOW_OPENGL | SDL_WINDOW_SHOWN);
    if (window_ == nullptr) return false;
    gl_ = SDL_GL_CreateContext(window_);
    if (gl_ == nullptr) return false;
    SDL_GL_MakeCurrent(window_, gl_);
    SDL_GL_SetSwapInterval(0);  // the benchmark paces the frames itself
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    auto fonts = kit::FontSystem::New(ImGui::GetIO().Fonts, {}, kit::GlyphTexturesOfWindow());
    if (!fonts) return false;
    fonts_ = std::move(*fonts);
    ImGui_ImplSDL2_InitForOpenGL(window_, gl_);
    ImGui_ImplOpenGL3_Init("#version 330");
    ui_ = std::make_unique<kit::Ui>(fonts_.get());
    return true;
  }

  SDL_Window* window_ = nullptr;
  SDL_GLContext gl_ = nullptr;
  int width_ = 0, height_ = 0;
  std::unique_ptr<kit::FontSystem> fonts_;
  std::unique_ptr<kit::Ui> ui_;
};

void BM_RawPty(benchmark::State& state) { kolu::bench::RawPtyLoop(state); }

// The session of a terminal tab while its view draws at 60 frames a second on this thread.
void BM_SessionDrawnAt60fps(benchmark::State& state) {
  Screen* screen = Screen::Get();
  if (screen == nullptr) {
    state.SkipWithError("no window (run under Xvfb)");
    return;
  }
  auto& corpus = TheCorpus();
  kolu::eventbus::Bus bus;
  auto manager = kolu::terminal::NewManager(&bus);
  int64_t frames = 0, copies = 0;
  double frame_ms_max = 0;
  for (auto _ : state) {
    kolu::terminal::SpawnRequest req;
    req.SurfaceID = "bench";
    req.Command = {"cat", corpus.Path()};
    req.Cols = kCols;
    req.Rows = kRows;
    auto s = manager->Spawn(req);
    if (!s) {
      state.SkipWithError(s.error().Message().c_str());
      return;
    }
    std::atomic<bool> done{false};
    std::jthread waiter([&, session = *s] {
      (void)session->WaitExit(std::stop_token{});
      done = true;
    });
    auto term = (*s)->Term();
    kolu::terminal::GridSnapshot snap;
    auto next = std::chrono::steady_clock::now();
    while (!done.load()) {
      auto t0 = std::chrono::steady_clock::now();
      if (term->ReadGrid(snap)) ++copies;
      screen->Draw(snap);
      ++frames;
      frame_ms_max = std::max(frame_ms_max,
                              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      next += std::chrono::microseconds(16667);
      std::this_thread::sleep_until(next);  // the frame clock of a 60 Hz display
    }
    state.PauseTiming();
    waiter = {};
    (void)manager->Close("bench");
    state.ResumeTiming();
  }
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["grid_copies"] = static_cast<double>(copies);
  state.counters["frame_ms_max"] = frame_ms_max;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus.size()));
}

// A full 200x60 screen of coloured text, every cell a new colour pair.
kolu::terminal::GridSnapshot ColouredScreen(int variant) {
  kolu::terminal::Emulator emu(kCols, kRows);
  std::string screen;
  for (int row = 0; row < kRows; ++row) {
    for (int col = 0; col < kCols; col += 10) {
      screen += fmt::format("\x1b[38;5;{}m\x1b[48;2;{};{};{}mcoloured{} ", (row * 7 + col + variant) % 256, row * 4,
                            col, 90, variant % 10);
    }
    if (row < kRows - 1) screen += "\r\n";
  }
  emu.Write(screen, nullptr, nullptr);
  kolu::terminal::GridSnapshot grid;
  emu.FillGrid(grid, 0);
  return grid;
}

// Frame time of the full screen, with the GL work finished (gl) or up to ImGui's draw lists
// (the view, layout and painting alone).
void FullColouredFrame(benchmark::State& state, bool gl, bool composed = false) {
  Screen* screen = Screen::Get();
  if (screen == nullptr) {
    state.SkipWithError("no window (run under Xvfb)");
    return;
  }
  kolu::terminal::GridSnapshot frames[2] = {ColouredScreen(0), ColouredScreen(1)};
  frames[1].version = frames[0].version + 1;
  std::shared_ptr<termview::TerminalRaster> r = composed ? std::make_shared<termview::TerminalRaster>() : nullptr;
  screen->Draw(frames[0], true, r);  // glyphs baked before timing
  screen->Draw(frames[1], true, r);
  int i = 0;
  for (auto _ : state) screen->Draw(frames[i++ & 1], gl, r);
}
void BM_EmptyFrame(benchmark::State& state) {
  Screen* screen = Screen::Get();
  if (screen == nullptr) {
    state.SkipWithError("no window (run under Xvfb)");
    return;
  }
  for (auto _ : state) screen->DrawEmpty();
}
// The same frame composed into the view's own image (every row changes each frame).
void BM_FullColouredFrameComposed(benchmark::State& state) { FullColouredFrame(state, true, true); }
void BM_FullColouredFrame(benchmark::State& state) { FullColouredFrame(state, true); }
void BM_FullColouredFrameNoGL(benchmark::State& state) { FullColouredFrame(state, false); }

// The view's own part of that frame (plan of cells, runs and glyphs), without the window.
void BM_FullColouredPlan(benchmark::State& state) {
  kolu::terminal::GridSnapshot grid = ColouredScreen(0);
  termview::ViewColors colors;
  for (auto _ : state) {
    auto plan = termview::PlanFrame(grid, colors, {7.8f, 16}, true);
    benchmark::DoNotOptimize(plan.glyphs.data());
  }
}

BENCHMARK(BM_RawPty)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SessionDrawnAt60fps)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_FullColouredFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EmptyFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FullColouredFrameComposed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FullColouredFrameNoGL)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FullColouredPlan)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
