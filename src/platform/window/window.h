#pragma once
// The desktop window: one SDL2 window with an OpenGL 3.3 core context and Dear
// ImGui on top, the frame loop, waking that loop from any thread, clipboard,
// remembered position and size, and the fatal-error message box.
//
// Threads: Create, Run and every method marked "UI thread" belong to the thread
// that created the window (the process's main thread). Post, Invalidate and Quit
// may be called from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

union SDL_Event;

namespace kolu::window {

struct Color {
  float r = 0, g = 0, b = 0, a = 1;
  friend bool operator==(const Color&, const Color&) = default;
};
// "#rrggbb" or "#rrggbbaa" (case-insensitive).
std::optional<Color> ParseHexColor(std::string_view hex);

// What a point of a frameless window does when the mouse is pressed there.
enum class HitArea {
  kNormal,  // the content gets the click
  kDrag,    // moves the window
  kResizeTopLeft,
  kResizeTop,
  kResizeTopRight,
  kResizeRight,
  kResizeBottomRight,
  kResizeBottom,
  kResizeBottomLeft,
  kResizeLeft,
};

class Window;

// Drawing context handed to the content function once per frame.
class Frame {
 public:
  explicit Frame(Window& window, int width, int height) : window_(window), width_(width), height_(height) {}
  Window& GetWindow() { return window_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetClipboardText(const std::string& text);

 private:
  Window& window_;
  int width_;
  int height_;
};

struct Options {
  std::string title = "kolu";
  int width = 1440;
  int height = 900;
  int min_width = 960;
  int min_height = 620;
  bool frameless = true;
  std::string background = "#1a1a1a";
  // Position and size are remembered under state_key in state_file (a JSON
  // document shared by all windows); no file: nothing is remembered.
  std::string state_key = "kolu.main";
  std::string state_file;
  // Writes the state document; the caller decides how (atomic replacement).
  std::function<Status(const std::string& path, const std::string& data)> write_state;
  // Loads the fonts into the ImGui atlas; empty: a CJK-capable default.
  std::function<void()> setup_fonts;
  // For fonts that bake glyphs into textures of their own (see CreateTexture):
  // called before each frame ...
  std::function<void()> prepare_fonts;
  // ... after the content ran and before it is drawn, to upload what it baked ...
  std::function<void()> upload_fonts;
  // ... and after each frame, true while glyphs wait to be baked (another
  // frame follows).
  std::function<bool()> fonts_pending;
  // Height of the band at the top of a frameless window that drags it where
  // no widget is under the mouse.
  int drag_band_height = 40;
  // Sees every event from the system (input, window, drop) before ImGui does,
  // on the UI thread; for view layers that translate SDL input themselves.
  std::function<void(const SDL_Event&)> on_sdl_event;
  // When set, the first painted frame is also saved there as a PNG (tests).
  std::string screenshot_path;
  // Told each start-up step once it is done, for launch timing: "window:video",
  // "window:created", "window:gl", "window:fonts" (setup_fonts), "window:ready";
  // then for the first frame "first_frame:begin" (ImGui's frame and renderer
  // objects), "first_frame:built" (the content), "first_frame:rendered" (draw
  // calls issued) and "first_frame" once it was presented; "first_full_frame"
  // for the first one presented with no glyphs left waiting.
  std::function<void(std::string_view step)> startup_step;
};

struct Listeners {
  std::function<void()> focused;
  std::function<void()> blurred;
  std::function<void()> maximized;
  std::function<void()> restored;
  // Asked when the user or the system closes the window; false keeps it open.
  std::function<bool()> close_requested;
  // The window has closed; the loop ends after this returns.
  std::function<void()> closed;
  // After every frame the window has drawn (the first one included).
  std::function<void()> frame_drawn;
};

class Window {
 public:
  static Result<std::unique_ptr<Window>> Create(Options options);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Any thread. Runs fn on the UI thread, then redraws. False (fn dropped) once
  // the loop has ended. Functions posted from one thread run in posting order.
  bool Post(std::function<void()> fn);
  // Any thread. Asks for one redraw; many requests before the next frame give one.
  void Invalidate();
  // Any thread. Ends Run after the work already queued.
  void Quit();

  // UI thread.
  void SetContent(std::function<void(Frame&)> view);
  void SetListeners(Listeners listeners);
  void SetBackground(std::string_view hex);
  Color Background() const;
  void SetHitTest(std::function<HitArea(int x, int y)> hit_test);
  void Show();
  void Hide();
  void Raise();
  void Restore();
  void Minimize();
  void Maximize();
  bool IsMaximized() const;
  bool IsMinimized() const;
  bool IsVisible() const;
  // Closes as the user would: asks close_requested first.
  void RequestClose();
  void SetClipboardText(const std::string& text);
  std::string ClipboardText() const;
  // The X11 PRIMARY selection: what was last selected anywhere, pasted with the middle button.
  void SetPrimarySelectionText(const std::string& text);
  std::string PrimarySelectionText() const;
  uint64_t FramesDrawn() const;
  // UI thread. The next frame drawn is also encoded as a PNG and handed to
  // done on the UI thread (with the error when the image cannot be made).
  void CaptureNextFrame(std::function<void(Result<std::string> png)> done);

  // UI thread. The frame loop; returns when Quit was called or the window
  // closed. It blocks while nothing happens, so an idle window costs no CPU.
  Status Run();

 private:
  struct Impl;
  explicit Window(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Textures in the window's GL context for pixels that content bakes itself
// (glyph pages). UI thread, with the context current: inside setup_fonts,
// prepare_fonts, upload_fonts or the content function. Textures still alive
// when the window closes go with its context.
enum class TextureFormat {
  kAlpha,   // one byte of coverage per pixel, drawn as white with that alpha
  kRGBA,    // straight alpha
  kOpaque,  // RGBA whose alpha is taken as one: the renderer skips whatever lies under it
};
// A zero-filled texture; nullptr when GL refuses it.
void* CreateTexture(int width, int height, TextureFormat format);
// Replaces a region; pixels hold its first pixel, rows row_bytes apart.
void UpdateTexture(void* texture, TextureFormat format, int x, int y, int width, int height, const uint8_t* pixels,
                   int row_bytes);
void DestroyTexture(void* texture);

struct ErrorBoxOptions {
  // Shown in SDL's own box when no GL context can be had: that box cannot
  // draw CJK text under X11, so these should be English. Empty: title/text.
  std::string fallback_title;
  std::string fallback_text;
  // When set, the box's first drawn frame is also saved there as a PNG (tests).
  std::string screenshot_path;
};

// An error message box with an OK button, blocking until dismissed (OK,
// Enter, Escape, closing it, or SIGINT/SIGTERM while the program has no
// handler of its own for them). It is a small window of our own drawn with
// the CJK fonts, so every language reads, running in this process. With no
// display, or when no box can be shown, the text goes to
// standard error. Text holding a NUL character is not shown at all (false).
bool ShowErrorBox(std::string_view title, std::string_view text, const ErrorBoxOptions& options = {});

}  // namespace kolu::window
