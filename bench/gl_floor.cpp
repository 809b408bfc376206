// The start-up floor of the desktop toolkit on this machine: SDL2 with the same
// OpenGL 3.3 core context the kolu window asks for, one cleared frame presented,
// then an idle event loop. bench/app_startup.sh starts it beside kolu; what kolu
// takes above this program is its own.
//
// With KVT_DEBUG_LOG set, it writes the launch log lines kolu writes: the wall
// clock of its start ("[kolu.launch] epoch_us=N") and each step reached
// ("[kolu.launch] phase=<name> +<ms>ms", counted from main).

#include <SDL.h>
#include <SDL_opengl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Steps are kept in memory and written once the frame is presented, so writing
// the log costs nothing before it.
class StepLog {
 public:
  StepLog()
      : start_(Clock::now()),
        epoch_us_(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count()) {}

  void Mark(const char* phase) {
    steps_.push_back({phase, std::chrono::duration<double, std::milli>(Clock::now() - start_).count()});
  }

  void Write() const {
    const char* path = std::getenv("KVT_DEBUG_LOG");
    if (path == nullptr || *path == '\0') return;
    std::FILE* f = std::fopen(path, "a");
    if (f == nullptr) return;
    std::fprintf(f, "[kolu.launch] epoch_us=%lld\n", static_cast<long long>(epoch_us_));
    for (const auto& s : steps_) std::fprintf(f, "[kolu.launch] phase=%s +%.0fms\n", s.phase.c_str(), s.ms);
    std::fclose(f);
  }

 private:
  struct Step {
    std::string phase;
    double ms;
  };
  Clock::time_point start_;
  long long epoch_us_;
  std::vector<Step> steps_;
};

void Clear(SDL_Window* window) {
  int w = 0, h = 0;
  SDL_GL_GetDrawableSize(window, &w, &h);
  glViewport(0, 0, w, h);
  glClearColor(0x1a / 255.0f, 0x1a / 255.0f, 0x1a / 255.0f, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  SDL_GL_SwapWindow(window);
}

}  // namespace

int main() {
  StepLog log;
  log.Mark("begin");
  // Like kolu, only under X: with no display SDL would pick a headless driver and idle unseen.
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    std::fprintf(stderr, "gl-floor: no display (DISPLAY is unset)\n");
    return 2;
  }
  // The kolu window's hints, except that SIGTERM and SIGINT are left to SDL: they end the loop.
  SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  SDL_SetHint(SDL_HINT_APP_NAME, "gl-floor");
  SDL_SetHint(SDL_HINT_IME_SUPPORT_EXTENDED_TEXT, "1");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
    std::fprintf(stderr, "gl-floor: SDL init: %s\n", SDL_GetError());
    return 1;
  }
  log.Mark("window:video");

  SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_BORDERLESS;
  SDL_Window* window = SDL_CreateWindow("gl-floor", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 1440, 900, flags);
  if (window == nullptr) {
    std::fprintf(stderr, "gl-floor: create window: %s\n", SDL_GetError());
    return 1;
  }
  SDL_SetWindowMinimumSize(window, 960, 620);
  log.Mark("window:created");
  SDL_GLContext gl = SDL_GL_CreateContext(window);
  if (gl == nullptr) {
    std::fprintf(stderr, "gl-floor: OpenGL 3.3 context: %s\n", SDL_GetError());
    return 1;
  }
  SDL_GL_MakeCurrent(window, gl);
  SDL_GL_SetSwapInterval(1);
  log.Mark("window:gl");

  Clear(window);
  log.Mark("first_frame");
  log.Write();

  // Idle: asleep in the event queue, a frame only when the window needs one.
  for (SDL_Event ev; SDL_WaitEvent(&ev) != 0;) {
    if (ev.type == SDL_QUIT) break;
    if (ev.type != SDL_WINDOWEVENT) continue;
    if (ev.window.event == SDL_WINDOWEVENT_CLOSE) break;
    if (ev.window.event == SDL_WINDOWEVENT_EXPOSED || ev.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) Clear(window);
  }
  SDL_GL_DeleteContext(gl);
  SDL_DestroyWindow(window);
  SDL_Quit();
  return 0;
}
