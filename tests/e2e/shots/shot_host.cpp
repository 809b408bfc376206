/*
 * Implements ShotHost. New brings up SDL video, a GL 3.3 core window context, ImGui, the kit
 * fonts, the ImGui SDL and OpenGL backends, optional theme icons and a kit::Ui, in that order. A
 * flag or pointer records each step, so the destructor undoes only what was made. Frame and Shoot
 * both go through FrameAt, which refreshes the font atlas when needed and runs one kit::Ui frame
 * around the caller's draw callback. When given a path, FrameAt also reads the view back and
 * writes it as a PNG. Shoot steps a fixed clock per frame when the view sets a start, so
 * animations land at repeatable times.
 */
#include "shot_host.h"

#include <GL/gl.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>
#include <stb_image_write.h>

#include <cstdint>

#include "ui/kit/window_glyphs.h"

namespace kolu::e2e {

namespace kit = ui::kit;

namespace {

// Icon textures for the theme's white-on-transparent masks.
kit::TextureRef UploadIcon(int w, int h, const uint8_t* rgba) {
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  // Row length 0 means the mask's rows are packed exactly w pixels wide.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  kit::TextureRef ref;
  // The GL texture name is carried in the opaque id; ReleaseIcon converts it back the same way.
  ref.id = reinterpret_cast<void*>(static_cast<intptr_t>(tex));
  return ref;
}

void ReleaseIcon(kit::TextureRef t) {
  GLuint tex = static_cast<GLuint>(reinterpret_cast<intptr_t>(t.id));
  glDeleteTextures(1, &tex);
}

}  // namespace

Result<std::unique_ptr<ShotHost>> ShotHost::New(const ShotHostOptions& options) {
  if (options.width <= 0 || options.height <= 0) return Fail("shot host: the window needs a size");
  std::unique_ptr<ShotHost> host(new ShotHost());
  host->width_ = options.width;
  host->height_ = options.height;
  // Any Fail after this point drops the half-built host, and its destructor tears down only the
  // parts whose flags or pointers are set.
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return Fail(std::string("shot host: SDL_Init: ") + SDL_GetError());
  host->sdl_ = true;
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  host->window_ = SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, options.width,
                                   options.height, SDL_WINDOW_OPENGL | SDL_WINDOW_SHOWN);
  if (host->window_ == nullptr) return Fail(std::string("shot host: window: ") + SDL_GetError());
  host->gl_ = SDL_GL_CreateContext(host->window_);
  if (host->gl_ == nullptr) return Fail(std::string("shot host: GL context: ") + SDL_GetError());
  SDL_GL_MakeCurrent(host->window_, host->gl_);
  ImGui::CreateContext();
  host->imgui_ = true;
  // With no ini file name, ImGui neither loads nor saves window layout, so earlier runs cannot
  // change the shots.
  ImGui::GetIO().IniFilename = nullptr;
  auto fonts = kit::FontSystem::New(ImGui::GetIO().Fonts, {}, kit::GlyphTexturesOfWindow());
  if (!fonts) return Fail(fonts.error().Wrap("shot host"));
  host->fonts_ = std::move(*fonts);
  if (options.bake_budget) host->fonts_->SetBakeBudget(*options.bake_budget);
  ImGui_ImplSDL2_InitForOpenGL(host->window_, host->gl_);
  ImGui_ImplOpenGL3_Init("#version 330");
  host->backends_ = true;
  if (options.icons) host->icons_ = std::make_unique<kit::ThemeIcons>(UploadIcon, ReleaseIcon);
  host->ui_ = std::make_unique<kit::Ui>(host->fonts_.get(), host->icons_.get());
  return host;
}

ShotHost::~ShotHost() {
  // Textures (icons, glyphs) go while the GL context is there.
  ui_.reset();
  icons_.reset();
  fonts_.reset();
  // Teardown runs in reverse order of creation: backends, then the ImGui context, then the GL
  // context, the window and SDL.
  if (backends_) {
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplSDL2_Shutdown();
  }
  if (imgui_) ImGui::DestroyContext();
  if (gl_ != nullptr) SDL_GL_DeleteContext(gl_);
  if (window_ != nullptr) SDL_DestroyWindow(window_);
  if (sdl_) SDL_Quit();
}

Result<ShotFrame> ShotHost::Frame(const ShotView& view, const Draw& draw, const std::filesystem::path& png) {
  return FrameAt(view, view.start.value_or(kit::Clock::now()), draw, png);
}

Result<ShotFrame> ShotHost::Shoot(const ShotView& view, int frames, const Draw& draw,
                                  const std::filesystem::path& png) {
  if (frames < 1) return Fail("shot host: no frame to capture");
  Result<ShotFrame> last;
  for (int f = 0; f < frames; ++f) {
    // With start set, frame f is drawn at start + 16 ms × (f + 1); for example, 4 frames land at
    // +16, +32, +48 and +64 ms.
    const auto now = view.start ? *view.start + std::chrono::milliseconds(16) * (f + 1) : kit::Clock::now();
    // Only the final frame gets the path; earlier frames pass an empty path and skip the readback.
    last = FrameAt(view, now, draw, f + 1 == frames ? png : std::filesystem::path{});
    if (!last) return last;
  }
  return last;
}

Result<ShotFrame> ShotHost::FrameAt(const ShotView& view, kit::Clock::time_point now, const Draw& draw,
                                    const std::filesystem::path& png) {
  // The view must fit inside the window, because it is laid out and read back from the window's
  // bottom-left corner.
  if (view.width <= 0 || view.height <= 0 || view.width > width_ || view.height > height_)
    return Fail("shot host: the view does not fit the window");
  // When PrepareFrame reports a changed atlas, the backend's font texture is rebuilt before
  // NewFrame uses it.
  if (fonts_->PrepareFrame()) {
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
  }
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplSDL2_NewFrame();
  ImGui::NewFrame();
  SDL_Event ev;
  // Window events are drained and thrown away; input comes only from view.events.
  while (SDL_PollEvent(&ev)) {
  }
  kit::FrameInput in;
  in.display_size = {static_cast<float>(view.width), static_cast<float>(view.height)};
  in.now = now;
  in.events = view.events;
  ui_->BeginFrame(in);
  draw(*ui_);
  ShotFrame frame;
  frame.out = ui_->EndFrame();
  // Glyphs baked during this frame are uploaded after EndFrame and before Render draws with them.
  fonts_->UploadGlyphs();
  ImGui::Render();
  glViewport(0, 0, width_, height_);
  glClearColor(view.clear[0], view.clear[1], view.clear[2], view.clear[3]);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  if (!png.empty()) {
    frame.pixels.resize(static_cast<size_t>(view.width) * view.height * 4);
    // A pack alignment of 1 makes each row exactly width × 4 bytes, matching the buffer's size.
    // Because GL returns the bottom row first, the PNG writer flips the image.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, view.width, view.height, GL_RGBA, GL_UNSIGNED_BYTE, frame.pixels.data());
    stbi_flip_vertically_on_write(1);
    if (stbi_write_png(png.c_str(), view.width, view.height, 4, frame.pixels.data(), view.width * 4) == 0) {
      // The frame is still swapped before failing, so it gets presented.
      SDL_GL_SwapWindow(window_);
      return Fail("shot host: cannot write " + png.string());
    }
  }
  SDL_GL_SwapWindow(window_);
  return frame;
}

}  // namespace kolu::e2e
