#include "platform/window/window.h"

#include <SDL.h>
#define GL_GLEXT_PROTOTYPES 1
#include <SDL_opengl.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>
#include <imgui_freetype.h>
#include <stb_image_write.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/window/damage.h"
#include "platform/window/present.h"
#include "platform/window/window_state.h"
#include "platform/window/wm_move.h"

namespace kolu::window {

// What the window's renderer knows of the textures in its context: a stamp per upload (a tile
// showing a texture that changed is redrawn) and which ones are opaque. Found through the window
// of the current context, so the free texture functions need no state of their own.
struct TextureBook {
  uint64_t next = 1;
  std::unordered_map<uintptr_t, uint64_t> stamps;
  std::unordered_set<uintptr_t> opaque;
};
inline constexpr const char* kTextureBookKey = "kolu.textures";

TextureBook* CurrentTextureBook() {
  SDL_Window* w = SDL_GL_GetCurrentWindow();
  return w == nullptr ? nullptr : static_cast<TextureBook*>(SDL_GetWindowData(w, kTextureBookKey));
}

namespace {

constexpr const char* kCJKFont = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
constexpr const char* kLatinFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr float kDefaultFontPx = 16.0f;
constexpr int kResizeBorder = 5;
// How far (px) the pointer goes from a press on the drag area before the window moves.
constexpr int kDragSlop = 4;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void DefaultFonts() {
  ImGuiIO& io = ImGui::GetIO();
  io.Fonts->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  std::error_code ec;
  if (std::filesystem::exists(kCJKFont, ec)) {
    io.Fonts->AddFontFromFileTTF(kCJKFont, kDefaultFontPx, nullptr, io.Fonts->GetGlyphRangesChineseSimplifiedCommon());
  } else if (std::filesystem::exists(kLatinFont, ec)) {
    io.Fonts->AddFontFromFileTTF(kLatinFont, kDefaultFontPx);
  } else {
    io.Fonts->AddFontDefault();
  }
}

// The current back buffer, top row first, alpha opaque.
std::vector<unsigned char> ReadBackBuffer(int w, int h) {
  std::vector<unsigned char> pixels(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadBuffer(GL_BACK);
  glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  std::vector<unsigned char> flipped(pixels.size());
  size_t row = static_cast<size_t>(w) * 4;
  for (int y = 0; y < h; ++y) {
    std::copy_n(pixels.data() + static_cast<size_t>(h - 1 - y) * row, row,
                flipped.data() + static_cast<size_t>(y) * row);
  }
  for (size_t i = 3; i < flipped.size(); i += 4) flipped[i] = 255;
  return flipped;
}

// Saves the current back buffer as a PNG.
void SaveBackBuffer(const std::string& path, int w, int h) {
  if (w <= 0 || h <= 0) return;
  std::vector<unsigned char> flipped = ReadBackBuffer(w, h);
  size_t row = static_cast<size_t>(w) * 4;
  std::string tmp = path + ".part";
  if (stbi_write_png(tmp.c_str(), w, h, 4, flipped.data(), static_cast<int>(row)) != 0) {
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
  }
}

void AppendBytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

// The current back buffer encoded as a PNG in memory.
Result<std::string> EncodeBackBuffer(int w, int h) {
  if (w <= 0 || h <= 0) return Fail("window: nothing drawn to capture");
  std::vector<unsigned char> rgba = ReadBackBuffer(w, h);
  std::string png;
  if (stbi_write_png_to_func(AppendBytes, &png, w, h, 4, rgba.data(), w * 4) == 0)
    return Fail("window: PNG encoding failed");
  return png;
}

bool HasDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x != nullptr && *x != '\0') || (w != nullptr && *w != '\0');
}

}  // namespace

std::optional<Color> ParseHexColor(std::string_view hex) {
  if (hex.empty() || hex[0] != '#' || (hex.size() != 7 && hex.size() != 9)) return std::nullopt;
  float ch[4] = {0, 0, 0, 1};
  for (size_t i = 1, c = 0; i < hex.size(); i += 2, ++c) {
    int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    ch[c] = static_cast<float>(hi * 16 + lo) / 255.0f;
  }
  return Color{ch[0], ch[1], ch[2], ch[3]};
}

void Frame::SetClipboardText(const std::string& text) { window_.SetClipboardText(text); }

struct Window::Impl {
  Options opts;
  SDL_Window* sdl = nullptr;
  SDL_GLContext gl = nullptr;
  ImGuiContext* imgui = nullptr;
  Uint32 wake_event = 0;

  Color bg;
  Listeners listeners;
  std::function<void(Frame&)> content;
  std::function<HitArea(int, int)> hit_test;
  std::atomic<bool> item_hovered{false};
  // A press on the drag area, in root coordinates, until the move starts or the button is up.
  bool drag_armed = false;
  SDL_Point drag_press{};

  // Cross-thread hand-over: posted functions and wake-ups.
  std::mutex post_mu;
  bool accepting = true;
  std::deque<std::function<void()>> posted;
  std::atomic<bool> wake_pending{false};
  std::atomic<bool> redraw_requested{false};
  std::atomic<bool> quit_requested{false};

  // UI-thread state.
  bool frame_due = true;
  int settle_frames = 0;
  bool closed = false;
  uint64_t frames = 0;
  Rect normal_rect;  // last position and size while not maximised
  bool screenshot_taken = false;
  bool full_frame_seen = false;
  void* atlas_texture = nullptr;  // ImGui's atlas as a one-channel page (ShareAtlasFormat)
  // Frames are drawn into a texture of our own and copied to the window, so a frame redraws only
  // what changed (FrameDamage) and one that changed nothing is not drawn at all.
  TextureBook textures;
  FrameDamage damage;
  GLuint fbo = 0, fbo_color = 0;
  int fbo_w = 0, fbo_h = 0;
  bool fbo_failed = false;
  bool present_due = true;  // the window lost its pixels (exposed): copy the frame again
  // Frames that changed only part of the window put only those rectangles on screen.
  std::unique_ptr<SubBufferPresenter> sub_present;
  std::vector<DamageRect> presented_rects;
  enum class Presented { kNone, kWhole, kRects };
  Presented last_presented = Presented::kNone;
  std::chrono::steady_clock::time_point last_frame_at;
  static constexpr std::chrono::milliseconds kMinFrameGap{16};
  std::vector<std::function<void(Result<std::string>)>> captures;  // for the next frame

  ~Impl() {
    if (imgui != nullptr) {
      ImGui::SetCurrentContext(imgui);
      if (fbo != 0) glDeleteFramebuffers(1, &fbo);
      if (fbo_color != 0) glDeleteTextures(1, &fbo_color);
      if (atlas_texture != nullptr) {
        DestroyTexture(atlas_texture);
        ImGui::GetIO().Fonts->SetTexID(nullptr);
      }
      ImGui_ImplOpenGL3_Shutdown();
      ImGui_ImplSDL2_Shutdown();
      ImGui::DestroyContext(imgui);
    }
    if (gl != nullptr) SDL_GL_DeleteContext(gl);
    if (sdl != nullptr) SDL_DestroyWindow(sdl);
    SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
  }

  // Called with post_mu held or from the UI thread; SDL_PushEvent is thread-safe.
  void Wake() {
    if (wake_pending.exchange(true)) return;
    SDL_Event ev{};
    ev.type = wake_event;
    SDL_PushEvent(&ev);
  }

  void RememberRect() {
    if (sdl == nullptr) return;
    Uint32 flags = SDL_GetWindowFlags(sdl);
    if ((flags & (SDL_WINDOW_MAXIMIZED | SDL_WINDOW_MINIMIZED | SDL_WINDOW_FULLSCREEN)) != 0) return;
    SDL_GetWindowPosition(sdl, &normal_rect.x, &normal_rect.y);
    SDL_GetWindowSize(sdl, &normal_rect.width, &normal_rect.height);
  }

  void SaveState() {
    if (opts.state_file.empty() || !opts.write_state || sdl == nullptr) return;
    std::map<std::string, SavedState> states = LoadStateDocument(opts.state_file);
    SavedState st{normal_rect, (SDL_GetWindowFlags(sdl) & SDL_WINDOW_MAXIMIZED) != 0};
    if (st.rect.width <= 0 || st.rect.height <= 0) return;
    auto it = states.find(opts.state_key);
    if (it != states.end() && it->second == st) return;
    states[opts.state_key] = st;
    (void)opts.write_state(opts.state_file, EncodeStateDocument(states));
  }

  HitArea DefaultHitTest(int x, int y) const {
    int w = 0, h = 0;
    SDL_GetWindowSize(sdl, &w, &h);
    if (opts.frameless && (SDL_GetWindowFlags(sdl) & SDL_WINDOW_MAXIMIZED) == 0) {
      bool left = x < kResizeBorder, right = x >= w - kResizeBorder;
      bool top = y < kResizeBorder, bottom = y >= h - kResizeBorder;
      if (top && left) return HitArea::kResizeTopLeft;
      if (top && right) return HitArea::kResizeTopRight;
      if (bottom && left) return HitArea::kResizeBottomLeft;
      if (bottom && right) return HitArea::kResizeBottomRight;
      if (top) return HitArea::kResizeTop;
      if (bottom) return HitArea::kResizeBottom;
      if (left) return HitArea::kResizeLeft;
      if (right) return HitArea::kResizeRight;
    }
    if (opts.frameless && y < opts.drag_band_height && !item_hovered.load()) return HitArea::kDrag;
    return HitArea::kNormal;
  }

  static SDL_HitTestResult HitTestThunk(SDL_Window*, const SDL_Point* pt, void* data) {
    auto* self = static_cast<Impl*>(data);
    HitArea area = self->hit_test ? self->hit_test(pt->x, pt->y) : self->DefaultHitTest(pt->x, pt->y);
    switch (area) {
      case HitArea::kNormal:
      // A press on the drag area reaches the content (a double click there maximises); the
      // move starts once the pointer leaves the press (FollowDrag).
      case HitArea::kDrag:
        return SDL_HITTEST_NORMAL;
      case HitArea::kResizeTopLeft:
        return SDL_HITTEST_RESIZE_TOPLEFT;
      case HitArea::kResizeTop:
        return SDL_HITTEST_RESIZE_TOP;
      case HitArea::kResizeTopRight:
        return SDL_HITTEST_RESIZE_TOPRIGHT;
      case HitArea::kResizeRight:
        return SDL_HITTEST_RESIZE_RIGHT;
      case HitArea::kResizeBottomRight:
        return SDL_HITTEST_RESIZE_BOTTOMRIGHT;
      case HitArea::kResizeBottom:
        return SDL_HITTEST_RESIZE_BOTTOM;
      case HitArea::kResizeBottomLeft:
        return SDL_HITTEST_RESIZE_BOTTOMLEFT;
      case HitArea::kResizeLeft:
        return SDL_HITTEST_RESIZE_LEFT;
    }
    return SDL_HITTEST_NORMAL;
  }

  HitArea AreaAt(int x, int y) const { return hit_test ? hit_test(x, y) : DefaultHitTest(x, y); }

  // A press on the drag area arms a move; once the pointer leaves the press by more than the
  // slop, the window manager moves the window (_NET_WM_MOVERESIZE). A bare X server has none,
  // and the window stays where it is.
  void FollowDrag(const SDL_Event& ev) {
    if (!opts.frameless) return;
    if (ev.type == SDL_MOUSEBUTTONDOWN && ev.button.button == SDL_BUTTON_LEFT) {
      drag_armed =
          AreaAt(ev.button.x, ev.button.y) == HitArea::kDrag && PointerOnRoot(sdl, &drag_press.x, &drag_press.y);
    } else if (ev.type == SDL_MOUSEBUTTONUP && ev.button.button == SDL_BUTTON_LEFT) {
      drag_armed = false;
    } else if (ev.type == SDL_MOUSEMOTION && drag_armed) {
      SDL_Point at{};
      if (!PointerOnRoot(sdl, &at.x, &at.y)) return;
      if (std::abs(at.x - drag_press.x) <= kDragSlop && std::abs(at.y - drag_press.y) <= kDragSlop) return;
      // From the press, so the window keeps its place under the pointer.
      (void)StartWindowManagerMove(sdl, drag_press.x, drag_press.y);
      drag_armed = false;
    }
  }

  void Step(std::string_view step) const {
    if (opts.startup_step) opts.startup_step(step);
  }

  // ImGui's own atlas (the shapes' white pixel, the fallback font) is white with
  // coverage in alpha, so it can live in a one-channel page like the glyph pages
  // (CreateTexture). With every texture of the first frame alike in format and
  // sampling, a software renderer such as llvmpipe compiles one fragment shader
  // for them all instead of one per kind of texture, each costing tens of ms.
  void ShareAtlasFormat() {
    ImGuiIO& io = ImGui::GetIO();
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsAlpha8(&pixels, &w, &h);
    if (pixels == nullptr || w <= 0 || h <= 0) return;
    void* tex = CreateTexture(w, h, TextureFormat::kAlpha);
    if (tex == nullptr) return;
    UpdateTexture(tex, TextureFormat::kAlpha, 0, 0, w, h, pixels, w);
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    io.Fonts->SetTexID(tex);
    atlas_texture = tex;
  }

  void Capture(int w, int h) {
    screenshot_taken = true;
    SaveBackBuffer(opts.screenshot_path, w, h);
  }

  void DrawFrame() {
    const bool first = frames == 0;
    if (opts.prepare_fonts) opts.prepare_fonts();
    ImGui_ImplOpenGL3_NewFrame();  // the first one makes the backend's atlas texture
    if (first) ShareAtlasFormat();
    ImGui_ImplSDL2_NewFrame();
    ImGui::NewFrame();
    if (first) Step("first_frame:begin");
    int w = 0, h = 0;
    SDL_GL_GetDrawableSize(sdl, &w, &h);
    if (content) {
      Window* owner = static_cast<Window*>(SDL_GetWindowData(sdl, "kolu.window"));
      Frame frame(*owner, w, h);
      content(frame);
    }
    if (first) Step("first_frame:built");
    item_hovered.store(ImGui::IsAnyItemHovered());
    if (opts.upload_fonts) opts.upload_fonts();
    ImGui::Render();
    const Presented presented =
        Render(w, h, first || !captures.empty() || (!screenshot_taken && !opts.screenshot_path.empty()));
    if (first) Step("first_frame:rendered");
    if (!screenshot_taken && !opts.screenshot_path.empty()) Capture(w, h);
    if (!captures.empty()) {
      Result<std::string> png = EncodeBackBuffer(w, h);
      for (auto& done : std::exchange(captures, {})) done(png);
    }
    last_presented = presented;
    last_frame_at = std::chrono::steady_clock::now();
    if (presented == Presented::kWhole) SDL_GL_SwapWindow(sdl);
    if (presented == Presented::kRects) sub_present->Present(presented_rects, h);
    ++frames;
    if (first) Step("first_frame");
    if (opts.fonts_pending && opts.fonts_pending()) {
      frame_due = true;
    } else if (!full_frame_seen) {
      full_frame_seen = true;
      Step("first_full_frame");
    }
    if (listeners.frame_drawn) listeners.frame_drawn();
  }

  bool EnsureFrameTarget(int w, int h) {
    if (fbo_failed) return false;
    if (fbo != 0 && fbo_w == w && fbo_h == h) return true;
    if (fbo == 0) glGenFramebuffers(1, &fbo);
    if (fbo_color == 0) glGenTextures(1, &fbo_color);
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    glBindTexture(GL_TEXTURE_2D, fbo_color);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, fbo_color, 0);
    const bool ok = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (!ok) {
      fbo_failed = true;
      return false;
    }
    fbo_w = w;
    fbo_h = h;
    damage.Invalidate();
    return true;
  }

  FrameDamage::Textures DamageTextures() {
    FrameDamage::Textures t;
    t.stamp = [this](void* tex) {
      auto it = textures.stamps.find(reinterpret_cast<uintptr_t>(tex));
      return it == textures.stamps.end() ? uint64_t{0} : it->second;
    };
    t.opaque = [this](void* tex) { return textures.opaque.contains(reinterpret_cast<uintptr_t>(tex)); };
    const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
    t.white_u = white.x;
    t.white_v = white.y;
    return t;
  }

  // Draws the frame's changed rectangles into the frame texture and copies them to the window:
  // kRects when only those rectangles go on screen, kWhole when the back buffer holds the whole
  // frame for a swap, kNone when nothing changed and nothing needs presenting.
  Presented Render(int w, int h, bool must_present) {
    ImDrawData* dd = ImGui::GetDrawData();
    if (sub_present == nullptr) sub_present = std::make_unique<SubBufferPresenter>(sdl);
    const FrameDamage::Textures tex = DamageTextures();
    if (sub_present->Available()) {
      // The window keeps what is on it: the changed rectangles are drawn straight into the back
      // buffer and copied out alone, with no frame texture to keep or copy. What the back buffer
      // holds beyond them is stale, so a whole present draws everything anew.
      if (must_present || present_due) damage.Invalidate();
      std::vector<DamageRect> rects = damage.Compute(*dd, w, h, tex);
      if (rects.empty()) return Presented::kNone;
      glBindFramebuffer(GL_FRAMEBUFFER, 0);
      DrawRects(*dd, rects, w, h, tex);
      if (rects.size() == 1 && rects[0] == DamageRect{0, 0, w, h}) {
        present_due = false;
        return Presented::kWhole;
      }
      presented_rects = std::move(rects);
      return Presented::kRects;
    }
    if (!EnsureFrameTarget(w, h)) {
      glViewport(0, 0, w, h);
      glClearColor(bg.r, bg.g, bg.b, bg.a);
      glClear(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL3_RenderDrawData(dd);
      return Presented::kWhole;
    }
    std::vector<DamageRect> rects = damage.Compute(*dd, w, h, tex);
    if (rects.empty() && !must_present && !present_due) return Presented::kNone;
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    DrawRects(*dd, rects, w, h, tex);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    glBlitFramebuffer(0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    present_due = false;
    return Presented::kWhole;
  }

  // Draws the rectangles of the frame into the bound framebuffer, each from the topmost opaque
  // rectangle that covers it up.
  void DrawRects(ImDrawData& dd, const std::vector<DamageRect>& rects, int w, int h, const FrameDamage::Textures& tex) {
    glViewport(0, 0, w, h);
    std::vector<DamageRect> pieces;
    for (const DamageRect& r : rects) {
      for (const DamageRect& piece : FrameDamage::SplitAtCover(dd, r, tex)) pieces.push_back(piece);
    }
    glEnable(GL_SCISSOR_TEST);
    for (const DamageRect& r : pieces) {
      glScissor(r.x0, h - r.y1, r.x1 - r.x0, r.y1 - r.y0);
      FrameDamage::Saved saved = FrameDamage::Narrow(dd, r, tex);
      // A clip-limited clear is one more pass over the pixels for a software renderer: none
      // where an opaque rectangle paints all of them anyway.
      if (!saved.covered) {
        glClearColor(bg.r, bg.g, bg.b, bg.a);
        glClear(GL_COLOR_BUFFER_BIT);
      }
      ImGui_ImplOpenGL3_RenderDrawData(&dd);
      FrameDamage::Restore(dd, saved);
    }
    glDisable(GL_SCISSOR_TEST);
  }

  void RunPosted() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(post_mu);
      batch.swap(posted);
    }
    for (auto& fn : batch) {
      if (fn) fn();
      frame_due = true;
    }
  }

  void CloseNow() {
    if (closed) return;
    closed = true;
    SaveState();
    SDL_HideWindow(sdl);
    if (listeners.closed) listeners.closed();
    quit_requested.store(true);
  }

  // The extended editing event owns its text.
  void HandleAndRelease(SDL_Event& ev) {
    Handle(ev);
    if (ev.type == SDL_TEXTEDITING_EXT) {
      SDL_free(ev.editExt.text);
      ev.editExt.text = nullptr;
    }
    if (ev.type == SDL_DROPFILE || ev.type == SDL_DROPTEXT) {
      SDL_free(ev.drop.file);
      ev.drop.file = nullptr;
    }
  }

  void Handle(const SDL_Event& ev) {
    if (ev.type == wake_event) {
      wake_pending.store(false);
      return;
    }
    if (opts.on_sdl_event) opts.on_sdl_event(ev);
    FollowDrag(ev);
    if (ev.type == SDL_QUIT) {
      // Only reaches us when the system asks every window to go (we handle
      // signals and single-window closes ourselves).
      if (!listeners.close_requested || listeners.close_requested()) CloseNow();
      return;
    }
    if (ev.type == SDL_WINDOWEVENT) {
      switch (ev.window.event) {
        case SDL_WINDOWEVENT_FOCUS_GAINED:
          if (listeners.focused) listeners.focused();
          break;
        case SDL_WINDOWEVENT_FOCUS_LOST:
          if (listeners.blurred) listeners.blurred();
          break;
        case SDL_WINDOWEVENT_MAXIMIZED:
          if (listeners.maximized) listeners.maximized();
          break;
        case SDL_WINDOWEVENT_RESTORED:
          if (listeners.restored) listeners.restored();
          RememberRect();
          break;
        case SDL_WINDOWEVENT_EXPOSED:
        case SDL_WINDOWEVENT_SHOWN:
          present_due = true;
          break;
        case SDL_WINDOWEVENT_MOVED:
        case SDL_WINDOWEVENT_SIZE_CHANGED:
          present_due = true;
          RememberRect();
          break;
        case SDL_WINDOWEVENT_CLOSE:
          if (!listeners.close_requested || listeners.close_requested()) CloseNow();
          return;
        default:
          break;
      }
    }
    ImGui_ImplSDL2_ProcessEvent(&ev);
    frame_due = true;
    // ImGui settles hover and click state one frame after the input.
    settle_frames = 1;
  }
};

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Window::~Window() {
  {
    std::lock_guard lock(impl_->post_mu);
    impl_->accepting = false;
    impl_->posted.clear();
  }
}

Result<std::unique_ptr<Window>> Window::Create(Options options) {
  if (!HasDisplay())
    return Fail("window: no display (DISPLAY and WAYLAND_DISPLAY are unset)", std::string(base::kUnavailable));
  auto bg = ParseHexColor(options.background);
  if (!bg) return Fail("window: bad background colour " + options.background, std::string(base::kInvalidArgument));

  // Signals are the program's business, and one closed window is not a quit.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  SDL_SetHint(SDL_HINT_APP_NAME, options.title.c_str());
  // Long IME pre-edit text arrives whole (SDL_TEXTEDITING_EXT) instead of cut at 32 bytes.
  SDL_SetHint(SDL_HINT_IME_SUPPORT_EXTENDED_TEXT, "1");

  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(options);
  impl->bg = *bg;
  if (SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
    std::string msg = std::string("window: SDL init: ") + SDL_GetError();
    impl.reset();
    return Fail(msg, std::string(base::kUnavailable));
  }
  impl->Step("window:video");
  impl->wake_event = SDL_RegisterEvents(1);
  if (impl->wake_event == static_cast<Uint32>(-1)) return Fail("window: no SDL user event left");

  SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);

  const Options& o = impl->opts;
  Rect want{SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, o.width, o.height};
  bool maximize = false;
  if (auto saved = LoadSavedState(o.state_file, o.state_key)) {
    SDL_Rect usable{};
    if (SDL_GetDisplayUsableBounds(0, &usable) == 0) {
      want = FitToDisplay(saved->rect, {usable.x, usable.y, usable.w, usable.h}, o.min_width, o.min_height);
    }
    maximize = saved->maximized;
  }
  Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
  if (o.frameless) flags |= SDL_WINDOW_BORDERLESS;
  impl->sdl = SDL_CreateWindow(o.title.c_str(), want.x, want.y, want.width, want.height, flags);
  if (impl->sdl == nullptr)
    return Fail(std::string("window: create: ") + SDL_GetError(), std::string(base::kUnavailable));
  SDL_SetWindowMinimumSize(impl->sdl, o.min_width, o.min_height);
  SDL_SetWindowData(impl->sdl, kTextureBookKey, &impl->textures);
  impl->Step("window:created");
  impl->gl = SDL_GL_CreateContext(impl->sdl);
  if (impl->gl == nullptr)
    return Fail(std::string("window: OpenGL 3.3 context: ") + SDL_GetError(), std::string(base::kUnavailable));
  SDL_GL_MakeCurrent(impl->sdl, impl->gl);
  SDL_GL_SetSwapInterval(1);
  if (o.frameless) SDL_SetWindowHitTest(impl->sdl, &Impl::HitTestThunk, impl.get());
  impl->Step("window:gl");

  IMGUI_CHECKVERSION();
  impl->imgui = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // window layout is ours, not ImGui's
  io.LogFilename = nullptr;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  ImGui::StyleColorsDark();
  if (impl->opts.setup_fonts) {
    impl->opts.setup_fonts();
  } else {
    DefaultFonts();
  }
  impl->Step("window:fonts");
  if (!ImGui_ImplSDL2_InitForOpenGL(impl->sdl, impl->gl)) return Fail("window: imgui SDL2 backend");
  if (!ImGui_ImplOpenGL3_Init("#version 330 core")) return Fail("window: imgui OpenGL3 backend");
  impl->Step("window:ready");

  impl->RememberRect();
  if (maximize) SDL_MaximizeWindow(impl->sdl);
  auto win = std::unique_ptr<Window>(new Window(std::move(impl)));
  SDL_SetWindowData(win->impl_->sdl, "kolu.window", win.get());
  return win;
}

bool Window::Post(std::function<void()> fn) {
  std::lock_guard lock(impl_->post_mu);
  if (!impl_->accepting) return false;
  impl_->posted.push_back(std::move(fn));
  impl_->Wake();
  return true;
}

void Window::Invalidate() {
  std::lock_guard lock(impl_->post_mu);
  if (!impl_->accepting) return;
  impl_->redraw_requested.store(true);
  impl_->Wake();
}

void Window::Quit() {
  std::lock_guard lock(impl_->post_mu);
  if (!impl_->accepting) return;
  impl_->quit_requested.store(true);
  impl_->Wake();
}

void Window::SetContent(std::function<void(Frame&)> view) {
  impl_->content = std::move(view);
  impl_->frame_due = true;
}
void Window::SetListeners(Listeners listeners) { impl_->listeners = std::move(listeners); }
void Window::SetBackground(std::string_view hex) {
  if (auto c = ParseHexColor(hex)) {
    if (!(impl_->bg == *c)) impl_->damage.Invalidate();
    impl_->bg = *c;
    impl_->frame_due = true;
  }
}
Color Window::Background() const { return impl_->bg; }
void Window::SetHitTest(std::function<HitArea(int, int)> hit_test) { impl_->hit_test = std::move(hit_test); }
void Window::Show() { SDL_ShowWindow(impl_->sdl); }
void Window::Hide() { SDL_HideWindow(impl_->sdl); }
void Window::Raise() { SDL_RaiseWindow(impl_->sdl); }
void Window::Restore() { SDL_RestoreWindow(impl_->sdl); }
void Window::Minimize() { SDL_MinimizeWindow(impl_->sdl); }
void Window::Maximize() { SDL_MaximizeWindow(impl_->sdl); }
bool Window::IsMaximized() const { return (SDL_GetWindowFlags(impl_->sdl) & SDL_WINDOW_MAXIMIZED) != 0; }
bool Window::IsMinimized() const { return (SDL_GetWindowFlags(impl_->sdl) & SDL_WINDOW_MINIMIZED) != 0; }
bool Window::IsVisible() const { return (SDL_GetWindowFlags(impl_->sdl) & SDL_WINDOW_SHOWN) != 0 && !impl_->closed; }
void Window::RequestClose() {
  if (!impl_->listeners.close_requested || impl_->listeners.close_requested()) impl_->CloseNow();
}
void Window::SetClipboardText(const std::string& text) { SDL_SetClipboardText(text.c_str()); }
std::string Window::ClipboardText() const {
  char* text = SDL_GetClipboardText();
  std::string out = text != nullptr ? text : "";
  SDL_free(text);
  return out;
}
void Window::SetPrimarySelectionText(const std::string& text) { SDL_SetPrimarySelectionText(text.c_str()); }
std::string Window::PrimarySelectionText() const {
  char* text = SDL_GetPrimarySelectionText();
  std::string out = text != nullptr ? text : "";
  SDL_free(text);
  return out;
}
uint64_t Window::FramesDrawn() const { return impl_->frames; }

void Window::CaptureNextFrame(std::function<void(Result<std::string> png)> done) {
  if (!done) return;
  impl_->captures.push_back(std::move(done));
  impl_->frame_due = true;
}

Status Window::Run() {
  Impl& s = *impl_;
  SDL_Event ev;
  // The window shows its background at once: the first whole frame waits for the views to be
  // laid out, glyphs to be baked and the renderer's shaders to be compiled.
  if (s.frames == 0) {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    int w = 0, h = 0;
    SDL_GL_GetDrawableSize(s.sdl, &w, &h);
    glViewport(0, 0, w, h);
    glClearColor(s.bg.r, s.bg.g, s.bg.b, s.bg.a);
    glClear(GL_COLOR_BUFFER_BIT);
    SDL_GL_SwapWindow(s.sdl);
  }
  while (!s.quit_requested.load()) {
    if (!s.frame_due && !s.redraw_requested.load()) {
      // Nothing to draw: sleep in the event queue until input or a wake-up.
      if (SDL_WaitEvent(&ev) == 0) {
        std::string msg = std::string("window: wait for events: ") + SDL_GetError();
        std::lock_guard lock(s.post_mu);
        s.accepting = false;
        return Fail(msg);
      }
      s.HandleAndRelease(ev);
    }
    while (!s.closed && SDL_PollEvent(&ev) != 0) s.HandleAndRelease(ev);
    s.RunPosted();
    if (s.quit_requested.load() || s.closed) break;
    // A copied-out rectangle does not wait for the display as a swap does: a redraw asked for by
    // another thread (a streaming terminal) waits for the next refresh instead of drawing at once.
    if (!s.frame_due && s.redraw_requested.load() && s.last_presented == Impl::Presented::kRects) {
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(s.last_frame_at + Impl::kMinFrameGap -
                                                                              std::chrono::steady_clock::now());
      if (wait.count() > 0) {
        if (SDL_WaitEventTimeout(&ev, static_cast<int>(wait.count())) != 0) s.HandleAndRelease(ev);
        continue;
      }
    }
    if (s.redraw_requested.exchange(false)) s.frame_due = true;
    if (s.frame_due) {
      s.frame_due = false;
      s.DrawFrame();
      if (s.settle_frames > 0) {
        --s.settle_frames;
        s.frame_due = true;
      }
    }
  }
  {
    std::lock_guard lock(s.post_mu);
    s.accepting = false;
    s.posted.clear();
  }
  if (!s.closed) s.SaveState();
  return {};
}

void* CreateTexture(int width, int height, TextureFormat format) {
  if (width <= 0 || height <= 0) return nullptr;
  const bool alpha = format == TextureFormat::kAlpha;
  const bool opaque = format == TextureFormat::kOpaque;
  GLint bound = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  GLuint tex = 0;
  glGenTextures(1, &tex);
  if (tex == 0) return nullptr;
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  // Filtering reads the padding between glyphs: it must start out clear. A large
  // calloc comes from fresh zero pages, so clearing a page costs no writes here.
  const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * (alpha ? 1 : 4);
  std::unique_ptr<uint8_t, decltype(&std::free)> zeros(static_cast<uint8_t*>(std::calloc(bytes, 1)), &std::free);
  if (zeros == nullptr) {
    glDeleteTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
    return nullptr;
  }
  if (alpha) {
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, width, height, 0, GL_RED, GL_UNSIGNED_BYTE, zeros.get());
    // ImGui's shader multiplies the vertex colour by the texel: coverage becomes white with alpha.
    const GLint swizzle[4] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
    glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
  } else {
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, zeros.get());
    if (opaque) {
      const GLint swizzle[4] = {GL_RED, GL_GREEN, GL_BLUE, GL_ONE};
      glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
      // Drawn pixel for pixel: nearest sampling is exact there and far cheaper for a software renderer.
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    }
  }
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
  if (TextureBook* book = CurrentTextureBook()) {
    book->stamps[tex] = book->next++;
    if (opaque) book->opaque.insert(tex);
  }
  return reinterpret_cast<void*>(static_cast<intptr_t>(tex));
}

void UpdateTexture(void* texture, TextureFormat format, int x, int y, int width, int height, const uint8_t* pixels,
                   int row_bytes) {
  if (texture == nullptr || width <= 0 || height <= 0 || pixels == nullptr) return;
  const int bpp = format == TextureFormat::kAlpha ? 1 : 4;
  GLint bound = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<intptr_t>(texture)));
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, row_bytes / bpp);
  glTexSubImage2D(GL_TEXTURE_2D, 0, x, y, width, height, bpp == 1 ? GL_RED : GL_RGBA, GL_UNSIGNED_BYTE, pixels);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
  if (TextureBook* book = CurrentTextureBook()) book->stamps[reinterpret_cast<uintptr_t>(texture)] = book->next++;
}

void DestroyTexture(void* texture) {
  if (texture == nullptr || SDL_GL_GetCurrentContext() == nullptr) return;
  GLuint tex = static_cast<GLuint>(reinterpret_cast<intptr_t>(texture));
  glDeleteTextures(1, &tex);
  if (TextureBook* book = CurrentTextureBook()) {
    book->stamps.erase(tex);
    book->opaque.erase(tex);
  }
}

namespace {

constexpr int kErrorBoxWidth = 560;
constexpr int kErrorBoxMinHeight = 180;
constexpr int kErrorBoxMaxHeight = 640;
constexpr float kErrorBoxFontPx = 16.0f;
constexpr float kErrorBoxPad = 20.0f;
constexpr const char* kErrorBoxButton = "OK";

// Everything the box owns, released in reverse order whatever step failed.
struct ErrorBoxWindow {
  SDL_Window* sdl = nullptr;
  SDL_GLContext gl = nullptr;
  ImGuiContext* imgui = nullptr;
  ImGuiContext* previous = nullptr;
  bool sdl_backend = false, gl_backend = false, video = false;
  ~ErrorBoxWindow() {
    if (imgui != nullptr) {
      ImGui::SetCurrentContext(imgui);
      if (gl_backend) ImGui_ImplOpenGL3_Shutdown();
      if (sdl_backend) ImGui_ImplSDL2_Shutdown();
      ImGui::DestroyContext(imgui);
      ImGui::SetCurrentContext(previous);
    }
    if (gl != nullptr) SDL_GL_DeleteContext(gl);
    if (sdl != nullptr) SDL_DestroyWindow(sdl);
    if (video) SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
  }
};

// Our own box; false when it could not be made (no GL context, no font).
bool ShowOwnErrorBox(const std::string& title, const std::string& text, const std::string& screenshot_path) {
  std::error_code ec;
  const char* font_file = std::filesystem::exists(kCJKFont, ec) ? kCJKFont : kLatinFont;
  if (!std::filesystem::exists(font_file, ec)) return false;
  // Unlike the main window, the box leaves SIGINT and SIGTERM to SDL: they close it.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "0");
  ErrorBoxWindow box;
  if (SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) return false;
  box.video = true;

  // Fonts first: only the glyphs of this text are baked, and the text's height sizes the window.
  box.previous = ImGui::GetCurrentContext();
  box.imgui = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.Fonts->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  ImFontGlyphRangesBuilder glyphs;
  glyphs.AddRanges(io.Fonts->GetGlyphRangesDefault());
  glyphs.AddText(title.c_str());
  glyphs.AddText(text.c_str());
  ImVector<ImWchar> ranges;
  glyphs.BuildRanges(&ranges);
  ImFont* font = io.Fonts->AddFontFromFileTTF(font_file, kErrorBoxFontPx, nullptr, ranges.Data);
  if (font == nullptr || !io.Fonts->Build()) return false;
  const float wrap = kErrorBoxWidth - 2 * kErrorBoxPad;
  ImVec2 body = font->CalcTextSizeA(kErrorBoxFontPx, FLT_MAX, wrap, text.c_str());
  float want_h = kErrorBoxPad * 3 + kErrorBoxFontPx * 1.4f + body.y + kErrorBoxFontPx * 2.2f;
  int height = std::clamp(static_cast<int>(want_h), kErrorBoxMinHeight, kErrorBoxMaxHeight);

  SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  box.sdl = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, kErrorBoxWidth, height,
                             SDL_WINDOW_OPENGL | SDL_WINDOW_ALLOW_HIGHDPI);
  if (box.sdl == nullptr) return false;
  box.gl = SDL_GL_CreateContext(box.sdl);
  if (box.gl == nullptr) return false;
  SDL_GL_MakeCurrent(box.sdl, box.gl);
  SDL_GL_SetSwapInterval(1);
  ImGui::StyleColorsLight();
  ImGuiStyle& style = ImGui::GetStyle();
  style.WindowPadding = ImVec2(kErrorBoxPad, kErrorBoxPad);
  style.FrameRounding = 4;
  style.FramePadding = ImVec2(18, 6);
  box.sdl_backend = ImGui_ImplSDL2_InitForOpenGL(box.sdl, box.gl);
  if (!box.sdl_backend) return false;
  box.gl_backend = ImGui_ImplOpenGL3_Init("#version 330 core");
  if (!box.gl_backend) return false;
  SDL_RaiseWindow(box.sdl);

  bool done = false;
  bool saved = screenshot_path.empty();
  int settle = 2;  // ImGui lays out and settles hover a frame after input
  while (!done) {
    if (settle == 0) {
      SDL_Event ev;
      if (SDL_WaitEvent(&ev) == 0) break;
      do {
        ImGui_ImplSDL2_ProcessEvent(&ev);
        if (ev.type == SDL_QUIT) done = true;
        if (ev.type == SDL_WINDOWEVENT && ev.window.event == SDL_WINDOWEVENT_CLOSE) done = true;
        if (ev.type == SDL_KEYDOWN) {
          SDL_Keycode k = ev.key.keysym.sym;
          if (k == SDLK_RETURN || k == SDLK_KP_ENTER || k == SDLK_ESCAPE || k == SDLK_SPACE) done = true;
        }
      } while (!done && SDL_PollEvent(&ev) != 0);
      settle = 1;
    } else {
      --settle;
    }
    if (done) break;
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    ImGui::NewFrame();
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->Pos);
    ImGui::SetNextWindowSize(vp->Size);
    ImGui::Begin("##error", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(0xb4, 0x23, 0x18, 0xff));
    ImGui::TextUnformatted(title.c_str());
    ImGui::PopStyleColor();
    ImGui::Spacing();
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopTextWrapPos();
    ImVec2 button = ImGui::CalcTextSize(kErrorBoxButton);
    button.x += style.FramePadding.x * 2;
    button.y += style.FramePadding.y * 2;
    ImGui::SetCursorPos(ImVec2(vp->Size.x - kErrorBoxPad - button.x, vp->Size.y - kErrorBoxPad - button.y));
    if (ImGui::Button(kErrorBoxButton, button)) done = true;
    ImGui::End();
    ImGui::Render();
    int w = 0, h = 0;
    SDL_GL_GetDrawableSize(box.sdl, &w, &h);
    glViewport(0, 0, w, h);
    glClearColor(0.96f, 0.96f, 0.96f, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    // The first frame lays out, the second is the one worth keeping.
    if (!saved && settle == 0) {
      SaveBackBuffer(screenshot_path, w, h);
      saved = true;
    }
    SDL_GL_SwapWindow(box.sdl);
  }
  return true;
}

}  // namespace

bool ShowErrorBox(std::string_view title, std::string_view text, const ErrorBoxOptions& options) {
  if (title.find('\0') != std::string_view::npos || text.find('\0') != std::string_view::npos) return false;
  std::string t(title), body(text);
  if (HasDisplay()) {
    if (ShowOwnErrorBox(t, body, options.screenshot_path)) return true;
    std::string ft = options.fallback_title.empty() ? t : options.fallback_title;
    std::string fb = options.fallback_text.empty() ? body : options.fallback_text;
    if (ft.find('\0') == std::string::npos && fb.find('\0') == std::string::npos &&
        SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, ft.c_str(), fb.c_str(), nullptr) == 0) {
      return true;
    }
  }
  std::fprintf(stderr, "%s\n%s\n", t.c_str(), body.c_str());
  std::fflush(stderr);
  return true;
}

}  // namespace kolu::window
