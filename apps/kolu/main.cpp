// The desktop program: start-up log, command line, single instance, the App,
// the main window and its loop.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/command_line.h"
#include "app/identity.h"
#include "app/main_window.h"
#include "app/session_signals.h"
#include "app/startup_budget.h"
#include "app/startup_log.h"
#include "atomicfile/atomicfile.h"
#include "config/store.h"
#include "perf/launch.h"
#include "platform/instance/instance.h"
#include "platform/window/window.h"
#include "ui/kit/fonts.h"
#include "ui/kit/window_glyphs.h"

#include <imgui.h>

namespace {

using kolu::app::StartupLog;
namespace fs = std::filesystem;

constexpr int kPostUpdateRetries = 25;
// How long a session end during start-up waits for the window before it ends the process.
constexpr auto kStartupSignalGrace = std::chrono::seconds(10);
constexpr auto kPostUpdateRetryDelay = std::chrono::milliseconds(200);
// Only the end-to-end tests set it: the first painted frame is saved there.
constexpr const char* kTestScreenshotEnv = "KOLU_TEST_SCREENSHOT";

std::string CurrentDir() {
  std::error_code ec;
  auto p = fs::current_path(ec);
  return ec ? std::string() : p.string();
}

// The lock, or nothing when another instance runs (this start's arguments
// have then been handed to it). With no data folder there is no lock: the
// App's construction reports that folder's error.
struct LockOutcome {
  bool proceed = true;
  std::unique_ptr<kolu::instance::Lock> lock;
};

// Glyph pages live in textures of the window's GL context.
LockOutcome AcquireSingleInstanceLock(bool post_update, const std::vector<std::string>& args) {
  auto data_dir = kolu::config::AppDataDir();
  if (!data_dir) return {};
  kolu::instance::Options opts{*data_dir, ""};
  auto lock = kolu::instance::TryAcquire(opts);
  // After an update the old instance may still be on its way out.
  for (int retry = 0; !lock && lock.error().Is(kolu::base::kAlreadyExists) && post_update && retry < kPostUpdateRetries;
       ++retry) {
    std::this_thread::sleep_for(kPostUpdateRetryDelay);
    lock = kolu::instance::TryAcquire(opts);
  }
  if (lock) return {true, std::move(*lock)};
  if (!lock.error().Is(kolu::base::kAlreadyExists)) {
    // A lock that cannot be set up at all does not stop the program.
    std::fprintf(stderr, "kolu: single instance: %s\n", lock.error().Message().c_str());
    return {};
  }
  if (auto st = kolu::instance::Forward(opts, {args, CurrentDir()}); !st) {
    std::fprintf(stderr, "kolu: hand-over to the running instance failed: %s\n", st.error().Message().c_str());
  }
  return {false, nullptr};
}

// The fatal box in tests also saves its first frame.
void UseTestScreenshotForTheFatalBox(StartupLog& log) {
  const char* shot = std::getenv(kTestScreenshotEnv);
  if (shot == nullptr || *shot == '\0') return;
  log.SetDialog(
      [path = std::string(shot)](const std::string& title, const std::string& body, const std::string& english_body) {
        kolu::window::ShowErrorBox(
            title, body,
            {.fallback_title = kolu::app::kFatalEnglishTitle, .fallback_text = english_body, .screenshot_path = path});
      });
}

int Run(int argc, char** argv) {
  StartupLog& log = StartupLog::Process();
  UseTestScreenshotForTheFatalBox(log);
  std::vector<std::string> args(argv + 1, argv + argc);
  kolu::app::CommandLine cmd = kolu::app::ScanCommandLine(args);
  // Answered here, before any window, lock or running instance is touched.
  if (cmd.help) {
    std::fputs(kolu::app::Usage().c_str(), stdout);
    return 0;
  }
  if (cmd.version) {
    std::printf("kolu %.*s\n", static_cast<int>(kolu::app::kVersion.size()), kolu::app::kVersion.data());
    return 0;
  }
  if (!cmd.unknown.empty() && !cmd.daemon) {
    std::fprintf(stderr, "kolu: unknown option %s\n%s", cmd.unknown.c_str(), kolu::app::Usage().c_str());
    return 2;
  }
  if (cmd.daemon) {
    // The automation daemon is not part of this build yet.
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    std::fprintf(stderr, "%s kolu: automation daemon not available\n", stamp);
    return 1;
  }

  auto signals = kolu::app::SessionSignals::Install();
  if (!signals) {
    log.ReportFatal("signals", signals.error());
    return 1;
  }

  LockOutcome instance = AcquireSingleInstanceLock(cmd.post_update, args);
  if (!instance.proceed) return 0;

  // A session end during start-up closes in order once the window runs; a
  // start-up that does not get there soon after the signal ends at once.
  struct {
    std::mutex mu;
    std::condition_variable cv;
    kolu::window::Window* win = nullptr;
    kolu::app::App* app = nullptr;
  } live;
  (*signals)->Watch([&live](int signo) {
    std::unique_lock lock(live.mu);
    if (!live.cv.wait_for(lock, kStartupSignalGrace, [&live] { return live.win != nullptr; })) {
      std::fprintf(stderr, "kolu: signal %d during start-up: ending\n", signo);
      std::_Exit(128 + signo);
    }
    kolu::window::Window* win = live.win;
    kolu::app::App* app = live.app;
    lock.unlock();
    win->Post([win, app] {
      app->Close();
      win->Quit();
    });
  });
  // A start that hangs (on a file, a peer or the display) is reported and
  // ends, which lets go of the single-instance lock for the next start.
  kolu::app::StartupBudget budget(kolu::app::kStartupBudget, [&log](std::chrono::milliseconds limit) {
    const std::string text = "start-up did not finish within " + std::to_string(limit.count() / 1000) + " s: ending";
    std::fprintf(stderr, "kolu: %s\n", text.c_str());
    log.Log(text);
    std::_Exit(1);
  });

  // A failed start lets go of the instance before its box waits for the user:
  // the next start runs normally instead of handing its arguments to a process
  // that is only showing an error, and SIGINT/SIGTERM end the box.
  auto fatal = [&](std::string_view phase, const kolu::Error& error) {
    budget.Done();
    instance.lock.reset();
    signals->reset();
    log.ReportFatal(phase, error);
  };

  kolu::app::Options opts;
  opts.OpenPaths = cmd.paths;
  auto made = kolu::app::App::New(std::move(opts));
  if (!made) {
    fatal("app.New", made.error());
    return 1;
  }
  kolu::app::App& app = **made;
  app.LaunchPerf().Mark("app:started");

  if (instance.lock) {
    instance.lock->Listen([&app](kolu::instance::Request r) { app.RouteExternalArgs(r.args, r.cwd); });
  }

  kolu::window::Options wopts;
  wopts.title = std::string(kolu::app::kAppName);
  wopts.width = 1440;
  wopts.height = 900;
  wopts.min_width = 960;
  wopts.min_height = 620;
  wopts.frameless = true;
  wopts.background = app.Dark() ? "#1a1a1a" : "#ffffff";
  wopts.state_key = "kolu.main";
  wopts.state_file = (fs::path(app.DataDir()) / "window-state.json").string();
  wopts.write_state = [](const std::string& path, const std::string& data) {
    return kolu::atomicfile::WriteFile(path, data, 0600);
  };
  // The kit's fonts map their files and bake each glyph the first time text
  // needs it, into pages of their own, so the first frame waits only for the
  // glyphs it shows.
  std::unique_ptr<kolu::ui::kit::FontSystem> fonts;
  wopts.setup_fonts = [&fonts, size = app.Settings().FontSize, locale = app.Settings().Locale] {
    kolu::ui::kit::FontFiles files;
    files.cjk_region = kolu::ui::kit::CjkRegionForLocale(locale);
    auto made_fonts =
        kolu::ui::kit::FontSystem::New(ImGui::GetIO().Fonts, files, kolu::ui::kit::GlyphTexturesOfWindow());
    if (!made_fonts) {
      std::fprintf(stderr, "kolu: fonts: %s\n", made_fonts.error().Message().c_str());
      ImGui::GetIO().Fonts->AddFontDefault();
      return;
    }
    fonts = std::move(*made_fonts);
    fonts->SetUIFontSize(size);
  };
  wopts.prepare_fonts = [&fonts] {
    if (fonts) fonts->PrepareFrame();
  };
  wopts.upload_fonts = [&fonts] {
    if (fonts) fonts->UploadGlyphs();
  };
  // The view host exists once the window does; events before that have nothing to reach.
  kolu::app::ViewHost* view_host = nullptr;
  wopts.on_sdl_event = [&view_host](const SDL_Event& ev) {
    if (view_host != nullptr) view_host->OnEvent(ev);
  };
  wopts.fonts_pending = [&fonts] { return fonts && fonts->HasPendingWork(); };
  if (const char* shot = std::getenv(kTestScreenshotEnv); shot != nullptr && *shot != '\0') {
    wopts.screenshot_path = shot;
  }
  wopts.startup_step = [&app](std::string_view step) { app.LaunchPerf().Mark(step); };
  auto created = kolu::window::Window::Create(std::move(wopts));
  if (!created) {
    // The App stops before the lock goes, so a next start never shares the data folder with it.
    app.Close();
    fatal("window", created.error());
    return 1;
  }
  kolu::window::Window& win = **created;
  kolu::app::MainWindow host(win);
  std::unique_ptr<kolu::app::ViewHost> view;
  if (fonts) {
    view = std::make_unique<kolu::app::ViewHost>(win, *fonts, kolu::app::DisplayScale());
    view_host = view.get();
    win.SetHitTest([&view](int x, int y) { return view->HitTest(x, y); });
  }
  app.LaunchPerf().Mark("view:ready");
  win.SetContent([&app, &view](kolu::window::Frame& frame) {
    if (view) {
      view->Draw(frame, app);
      return;
    }
    kolu::app::PlatformFrame ctx(frame);
    app.View(&ctx);
  });
  app.AttachWindow(&host);
  host.SetCloseHandlers([&app] { return app.HandleWindowClose(); }, [&app] { app.Close(); });
  for (const auto& link : cmd.links) app.HandleExternalURL(link);

  // From here a session end (SIGINT, SIGTERM) is an orderly shutdown.
  budget.Done();
  {
    std::lock_guard lock(live.mu);
    live.win = &win;
    live.app = &app;
  }
  live.cv.notify_all();

  auto ran = win.Run();
  view_host = nullptr;
  // The view's icons and the glyph textures go while the window's GL context is still there.
  view.reset();
  fonts.reset();
  // Nothing from other threads may reach the window or the App from here on.
  signals->reset();
  instance.lock.reset();
  app.AttachWindow(nullptr);
  app.Close();
  if (!ran) {
    log.ReportFatal("window.Run", ran.error());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  StartupLog::Process().Install();
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    StartupLog::Process().ReportFatal("panic", e.what());
  } catch (...) {
    StartupLog::Process().ReportFatal("panic", "unknown exception");
  }
  return 1;
}
