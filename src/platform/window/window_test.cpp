/*
 * Tests the window module in two layers. The pure helpers (hex colours, the state document,
 * FitToDisplay) run anywhere. The LiveWindow tests open real windows on a private Xvfb that a
 * global environment starts once, and they skip when it could not start. Each live test calls Run
 * on the test thread and scripts the frames with Post, listeners and Quit, which end the loop. The
 * last test checks that creation fails with no display and that the error box then writes to
 * standard error.
 */
#include "platform/window/window.h"

#include <SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <stb_image.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/xvfb.h"
#include "platform/window/window_state.h"

namespace kolu::window {
namespace {

namespace fs = std::filesystem;

TEST(ParseHexColor, Cases) {
  struct Case {
    const char* text;
    std::optional<Color> want;
  } cases[] = {
      {"#1a1a1a", Color{26 / 255.f, 26 / 255.f, 26 / 255.f, 1}},
      {"#FFFFFF", Color{1, 1, 1, 1}},
      {"#00000080", Color{0, 0, 0, 128 / 255.f}},
      {"1a1a1a", std::nullopt},
      {"#1a1a1", std::nullopt},
      {"#1a1a1g", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHexColor(c.text), c.want) << c.text;
}

TEST(StateDocument, RoundTripAndBadEntries) {
  std::map<std::string, SavedState> states{{"kolu.main", {{10, 20, 1440, 900}, true}},
                                           {"other", {{-5, 0, 100, 50}, false}}};
  std::string text = EncodeStateDocument(states);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("\n  \"kolu.main\": {\n    \"x\": 10,"), std::string::npos) << text;
  EXPECT_EQ(ParseStateDocument(text), states);

  // Only "a" and "e" are well-formed: "b" has a string x, "c" has width 0 and "d" is an array.
  auto parsed = ParseStateDocument(
      R"({"a":{"x":1,"y":2,"width":3,"height":4},"b":{"x":"1","y":2,"width":3,"height":4},)"
      R"("c":{"x":1,"y":2,"width":0,"height":4},"d":[1],"e":{"x":1,"y":2,"width":3,"height":4,"maximized":"yes"}})");
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed["a"], (SavedState{{1, 2, 3, 4}, false}));
  EXPECT_FALSE(parsed["e"].maximized);
  // Empty text, an array, null, a truncated object and a bare string all give an empty map.
  for (const char* junk : {"", "[]", "null", "{", "\"x\""}) EXPECT_TRUE(ParseStateDocument(junk).empty()) << junk;
}

TEST(StateDocument, LoadIgnoresOversizedFile) {
  // The process id in the directory name keeps concurrent test runs from sharing the file.
  fs::path dir = fs::temp_directory_path() / ("kolu-window-test-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path file = dir / "window-state.json";
  std::string doc = R"({"kolu.main":{"x":1,"y":2,"width":1000,"height":700}})";
  std::ofstream(file) << doc;
  EXPECT_EQ(LoadSavedState(file, "kolu.main"), (SavedState{{1, 2, 1000, 700}, false}));
  EXPECT_EQ(LoadSavedState(file, "missing"), std::nullopt);
  // The padding is valid JSON whitespace, but it pushes the file past kMaxStateFileBytes, so the
  // load yields nothing.
  std::ofstream(file) << doc << std::string(kMaxStateFileBytes, ' ');
  EXPECT_EQ(LoadSavedState(file, "kolu.main"), std::nullopt);
  fs::remove_all(dir);
}

TEST(FitToDisplay, Cases) {
  // The display matches the Xvfb screen, and the minimum of 960x620 matches the Options defaults.
  Rect display{0, 0, 1600, 1000};
  struct Case {
    const char* name;
    Rect saved, want;
  } cases[] = {
      {"kept", {100, 50, 1200, 800}, {100, 50, 1200, 800}},
      {"below minimum grows", {100, 50, 300, 200}, {100, 50, 960, 620}},
      {"larger than display shrinks", {0, 0, 4000, 3000}, {0, 0, 1600, 1000}},
      {"off to the right is centred", {5000, 50, 1200, 800}, {200, 100, 1200, 800}},
      {"barely visible is centred", {1560, 980, 1200, 800}, {200, 100, 1200, 800}},
      {"partly off but usable stays", {-300, 0, 1200, 800}, {-300, 0, 1200, 800}},
  };
  for (const auto& c : cases) EXPECT_EQ(FitToDisplay(c.saved, display, 960, 620), c.want) << c.name;
}

// A private X server for the tests that open real windows; the screen is the
// 1600x1000 display the fitting cases assume.
class XvfbEnvironment : public ::testing::Environment {
 public:
  // When Xvfb cannot start, Display() is empty, ready_ stays false and every LiveWindow test
  // skips.
  void SetUp() override {
    xvfb_ = std::make_unique<testutil::PrivateXvfb>("1600x1000x24");
    if (xvfb_->Display().empty()) return;
    // Overwriting DISPLAY makes SDL in later Window::Create calls connect to the private server.
    setenv("DISPLAY", xvfb_->Display().c_str(), 1);
    ready_ = true;
  }
  void TearDown() override { xvfb_.reset(); }
  static bool Ready() { return ready_; }

 private:
  std::unique_ptr<testutil::PrivateXvfb> xvfb_;
  static inline bool ready_ = false;
};
// Registration happens during static initialisation, and gtest takes ownership of the environment;
// the pointer exists only to trigger that call.
const auto* const kXvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

class LiveWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbEnvironment::Ready()) GTEST_SKIP() << "no Xvfb";
    // The test name keeps each test's files apart, and the removal clears leftovers from an
    // earlier aborted run.
    dir_ = fs::temp_directory_path() / ("kolu-window-live-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // 1000x700 fits inside the 1600x1000 screen, so the screenshot tests can expect exactly that
  // size.
  Options Small() {
    Options o;
    o.width = 1000;
    o.height = 700;
    return o;
  }
  fs::path dir_;
};

TEST_F(LiveWindow, PostFromOtherThreadsRunsInOrderAndQuitEndsRun) {
  auto win = Window::Create(Small());
  ASSERT_TRUE(win) << win.error().Message();
  Window& w = **win;
  std::vector<int> seen;
  std::thread poster([&] {
    // All posts come from one thread, so they must run in order, and the Quit posted last runs
    // after all 50.
    for (int i = 0; i < 50; ++i) w.Post([&seen, i] { seen.push_back(i); });
    w.Post([&w] { w.Quit(); });
  });
  ASSERT_TRUE(w.Run());
  poster.join();
  ASSERT_EQ(seen.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], i);
  // Once Run has returned, Post refuses and drops the function.
  EXPECT_FALSE(w.Post([] {})) << "the loop has ended";
}

TEST_F(LiveWindow, InvalidateWakesAnIdleLoopForOneFrame) {
  auto win = Window::Create(Small());
  ASSERT_TRUE(win) << win.error().Message();
  Window& w = **win;
  uint64_t frames_at_start = 0;
  std::thread waker;
  // Once the start-up frames are done the loop sleeps; a burst of invalidations
  // from another thread must wake it and be drawn as a single frame.
  w.Post([&] {
    frames_at_start = w.FramesDrawn();
    waker = std::thread([&] {
      w.Post([&] {
        Listeners l;
        l.frame_drawn = [&] { w.Quit(); };
        w.SetListeners(std::move(l));
        for (int i = 0; i < 100; ++i) w.Invalidate();
      });
    });
  });
  ASSERT_TRUE(w.Run());
  waker.join();
  EXPECT_GE(w.FramesDrawn(), frames_at_start + 1);
  // The upper bound allows the redraw that a Post itself causes, but 100 invalidations must not
  // become 100 frames.
  EXPECT_LE(w.FramesDrawn(), frames_at_start + 3);
}

TEST_F(LiveWindow, FirstFrameScreenshotShowsTheBackground) {
  Options o = Small();
  o.background = "#ffffff";
  o.screenshot_path = (dir_ / "shot.png").string();
  auto win = Window::Create(o);
  ASSERT_TRUE(win) << win.error().Message();
  Window& w = **win;
  Listeners l;
  l.frame_drawn = [&] { w.Quit(); };
  w.SetListeners(std::move(l));
  ASSERT_TRUE(w.Run());
  int width = 0, height = 0, channels = 0;
  // Asking for 4 channels makes stbi return RGBA whatever the PNG holds.
  unsigned char* px = stbi_load(o.screenshot_path.c_str(), &width, &height, &channels, 4);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(width, 1000);
  EXPECT_EQ(height, 700);
  // This is the byte offset of the centre pixel: (350 * 1000 + 500) * 4.
  size_t mid = (static_cast<size_t>(height / 2) * width + width / 2) * 4;
  EXPECT_EQ(px[mid], 255);
  EXPECT_EQ(px[mid + 1], 255);
  EXPECT_EQ(px[mid + 2], 255);
  stbi_image_free(px);
}

// Shapes take ImGui's white pixel from its atlas, which the window keeps as a
// one-channel page: a wrong format or swizzle would draw them red or black.
TEST_F(LiveWindow, StartUpStepsArriveOnceInOrderAndShapesDrawWhite) {
  Options o = Small();
  o.background = "#000000";
  o.screenshot_path = (dir_ / "shot.png").string();
  std::vector<std::string> steps;
  o.startup_step = [&steps](std::string_view step) { steps.emplace_back(step); };
  auto win = Window::Create(o);
  ASSERT_TRUE(win) << win.error().Message();
  Window& w = **win;
  // A white rectangle from (100,100) to (300,200): (200,150) lies inside it, and (400,150) shows
  // the black background.
  w.SetContent([](Frame&) { ImGui::GetBackgroundDrawList()->AddRectFilled({100, 100}, {300, 200}, IM_COL32_WHITE); });
  Listeners l;
  l.frame_drawn = [&w] {
    if (w.FramesDrawn() == 1) w.Invalidate();  // a second frame adds no steps
    if (w.FramesDrawn() == 2) w.Quit();
  };
  w.SetListeners(std::move(l));
  ASSERT_TRUE(w.Run());
  EXPECT_EQ(steps, (std::vector<std::string>{"window:video", "window:created", "window:gl", "window:fonts",
                                             "window:ready", "first_frame:begin", "first_frame:built",
                                             "first_frame:rendered", "first_frame", "first_full_frame"}));
  int width = 0, height = 0, channels = 0;
  unsigned char* px = stbi_load(o.screenshot_path.c_str(), &width, &height, &channels, 4);
  ASSERT_NE(px, nullptr);
  auto at = [&](int x, int y) {
    const unsigned char* p = px + (static_cast<size_t>(y) * width + x) * 4;
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  EXPECT_EQ(at(200, 150), (std::array<int, 3>{255, 255, 255}));
  EXPECT_EQ(at(400, 150), (std::array<int, 3>{0, 0, 0}));
  stbi_image_free(px);
}

TEST_F(LiveWindow, PositionAndSizeAreRememberedUnderTheKey) {
  Options o = Small();
  o.state_file = (dir_ / "window-state.json").string();
  int writes = 0;
  // The writer counts its calls, and the whole window lifetime must produce exactly one write.
  o.write_state = [&](const std::string& path, const std::string& data) -> Status {
    ++writes;
    std::ofstream(path) << data;
    return {};
  };
  {
    auto win = Window::Create(o);
    ASSERT_TRUE(win) << win.error().Message();
    Window& w = **win;
    bool closed = false;
    Listeners l;
    l.closed = [&] { closed = true; };
    w.SetListeners(std::move(l));
    w.Post([&] {
      // The SDL window is reached through the GL context that Create made current.
      SDL_SetWindowPosition(SDL_GL_GetCurrentWindow(), 120, 80);
      SDL_SetWindowSize(SDL_GL_GetCurrentWindow(), 1100, 760);
    });
    // Let the move and resize events arrive before closing.
    w.Post([&] { w.Post([&] { w.RequestClose(); }); });
    ASSERT_TRUE(w.Run());
    EXPECT_TRUE(closed);
  }
  // The block has ended and the window is destroyed by now.
  EXPECT_EQ(writes, 1);
  auto saved = LoadSavedState(o.state_file, "kolu.main");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->rect.width, 1100);
  EXPECT_EQ(saved->rect.height, 760);

  auto again = Window::Create(o);
  ASSERT_TRUE(again);
  int w = 0, h = 0;
  SDL_GetWindowSize(SDL_GL_GetCurrentWindow(), &w, &h);
  SDL_Rect usable{};
  ASSERT_EQ(SDL_GetDisplayUsableBounds(0, &usable), 0);
  // The saved size comes back, as far as the display allows.
  Rect want = FitToDisplay(saved->rect, {usable.x, usable.y, usable.w, usable.h}, 960, 620);
  EXPECT_EQ(w, want.width);
  EXPECT_EQ(h, want.height);
}

TEST_F(LiveWindow, CloseRequestCanBeRefused) {
  auto win = Window::Create(Small());
  ASSERT_TRUE(win);
  Window& w = **win;
  int asked = 0;
  bool closed = false;
  Listeners l;
  // False on the first request and true from the second onwards.
  l.close_requested = [&] { return ++asked > 1; };
  l.closed = [&] { closed = true; };
  w.SetListeners(std::move(l));
  w.Post([&] {
    w.RequestClose();
    // A refused request leaves the window open and does not fire closed.
    EXPECT_FALSE(closed);
    EXPECT_TRUE(w.IsVisible());
    w.RequestClose();
  });
  ASSERT_TRUE(w.Run());
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(closed);
}

TEST_F(LiveWindow, SystemEventsReachTheHookButWakeUpsDoNot) {
  Options o = Small();
  std::vector<Uint32> seen;
  o.on_sdl_event = [&](const SDL_Event& ev) { seen.push_back(ev.type); };
  auto win = Window::Create(o);
  ASSERT_TRUE(win);
  Window& w = **win;
  w.Post([&] {
    SDL_Event key{};
    key.type = SDL_KEYDOWN;
    key.key.keysym.sym = SDLK_a;
    SDL_PushEvent(&key);
    w.Post([&] { w.Quit(); });
  });
  ASSERT_TRUE(w.Run());
  EXPECT_NE(std::find(seen.begin(), seen.end(), static_cast<Uint32>(SDL_KEYDOWN)), seen.end());
  // Types from SDL_USEREVENT up are application-defined; all recorded types lie below it, so none
  // of the loop's own events reached the hook.
  for (Uint32 t : seen) EXPECT_LT(t, static_cast<Uint32>(SDL_USEREVENT)) << "the loop's own wake-up leaked";
}

TEST_F(LiveWindow, ClipboardRoundTrip) {
  auto win = Window::Create(Small());
  ASSERT_TRUE(win);
  (*win)->SetClipboardText("a\n中文");
  EXPECT_EQ((*win)->ClipboardText(), "a\n中文");
}

TEST(CreateWithoutDisplay, FailsInsteadOfHanging) {
  // DISPLAY is restored at the end because other tests in the binary rely on the private server.
  std::string saved = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  unsetenv("DISPLAY");
  // Both variables are cleared so that neither X11 nor Wayland is reachable.
  unsetenv("WAYLAND_DISPLAY");
  auto win = Window::Create(Options{});
  EXPECT_FALSE(win);
  if (!win) {
    EXPECT_TRUE(win.error().Is(base::kUnavailable));
  }
  // Building the string with length 3 keeps the embedded NUL that a C string would cut off.
  EXPECT_FALSE(ShowErrorBox("t", std::string("a\0b", 3))) << "text with NUL is not shown";
  testing::internal::CaptureStderr();
  // With no display, the box prints the title and the text on separate lines to standard error and
  // still reports true.
  EXPECT_TRUE(ShowErrorBox("kolu 启动失败", "阶段：app.New"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "kolu 启动失败\n阶段：app.New\n");
  if (!saved.empty()) setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
}  // namespace kolu::window
