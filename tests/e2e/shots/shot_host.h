// An off-screen screenshot host for the e2e picture tests: one SDL window with an OpenGL
// context, ImGui, the kit's fonts (and optionally its theme icons) and a kit::Ui, drawing a
// caller's view for a few frames and saving the last one as a PNG.
#pragma once

#include <SDL.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "ui/kit/fonts.h"
#include "ui/kit/theme_icons.h"
#include "ui/kit/ui.h"

namespace kolu::e2e {

struct ShotHostOptions {
  std::string title = "kolu shots";
  int width = 0;  // the window; every view is drawn inside it from the bottom-left corner
  int height = 0;
  bool icons = false;                                    // draw the theme's icons
  std::optional<std::chrono::microseconds> bake_budget;  // glyph baking time per frame
};

// What one frame is drawn at.
struct ShotView {
  int width = 0;  // the size the view is laid out and read back at
  int height = 0;
  std::array<float, 4> clear{0, 0, 0, 1};  // RGBA; shows wherever the view leaves a gap
  // Set: each frame's clock runs 16 ms after the last, from here; unset: the wall clock.
  std::optional<ui::kit::Clock::time_point> start;
  std::vector<ui::kit::InputEvent> events;  // input of every frame drawn with this view
};

struct ShotFrame {
  ui::kit::FrameOutput out;
  std::vector<unsigned char> pixels;  // RGBA, bottom row first; empty unless captured
};

class ShotHost {
 public:
  using Draw = std::function<void(ui::kit::Ui&)>;

  static Result<std::unique_ptr<ShotHost>> New(const ShotHostOptions& options);
  ~ShotHost();
  ShotHost(const ShotHost&) = delete;
  ShotHost& operator=(const ShotHost&) = delete;

  ui::kit::Ui& Ui() { return *ui_; }
  ui::kit::FontSystem& Fonts() { return *fonts_; }

  // Draws one frame; with a png path, reads it back and writes it there.
  Result<ShotFrame> Frame(const ShotView& view, const Draw& draw, const std::filesystem::path& png = {});
  // Draws `frames` frames and captures the last one into png.
  Result<ShotFrame> Shoot(const ShotView& view, int frames, const Draw& draw, const std::filesystem::path& png);

 private:
  ShotHost() = default;
  Result<ShotFrame> FrameAt(const ShotView& view, ui::kit::Clock::time_point now, const Draw& draw,
                            const std::filesystem::path& png);

  int width_ = 0;
  int height_ = 0;
  bool sdl_ = false;
  SDL_Window* window_ = nullptr;
  SDL_GLContext gl_ = nullptr;
  bool imgui_ = false;
  bool backends_ = false;
  std::unique_ptr<ui::kit::FontSystem> fonts_;
  std::unique_ptr<ui::kit::ThemeIcons> icons_;
  std::unique_ptr<ui::kit::Ui> ui_;
};

}  // namespace kolu::e2e
