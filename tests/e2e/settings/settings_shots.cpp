// Draws the settings window page by page in dark and light and saves each frame as a PNG.
// Exit status 0 when every page was drawn and saved.
#include <GL/gl.h>
#include <SDL.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>
#include <stb_image_write.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "i18n/i18n.h"
#include "theme/palette.h"
#include "ui/kit/window_glyphs.h"
#include "ui/kit/fonts.h"
#include "ui/kit/ui.h"
#include "ui/settings/state.h"
#include "ui/settings/view.h"

namespace kit = kolu::ui::kit;
namespace theme = kolu::theme;
namespace st = kolu::ui::settings;

namespace {

constexpr int kWidth = 1180;
constexpr int kHeight = 820;

kit::Color C(theme::Color c) { return {c.R, c.G, c.B, c.A}; }

kit::Palette KitPalette(bool dark) {
  theme::Resolved r = theme::Resolve(dark, theme::PaletteByName("monochrome"));
  kit::Palette p;
  p.text = C(r.TextPrimary);
  p.text_secondary = C(r.TextSecondary);
  p.surface = C(r.Canvas);
  p.surface_elevated = C(r.PanelElevated);
  p.border = C(r.Separator);
  p.hover = C(r.SidebarHover);
  p.pressed = C(r.SidebarSelected);
  p.accent = C(r.AccentFill);
  p.on_accent = C(theme::OnAccent(r.AccentFill));
  p.danger = C(r.Danger);
  p.input_background = C(r.Canvas);
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path out_dir = "artifacts/settings";
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--out-dir") out_dir = argv[i + 1];
  std::filesystem::create_directories(out_dir);

  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    std::fprintf(stderr, "settings shots: SDL_Init: %s\n", SDL_GetError());
    return 2;
  }
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_Window* window = SDL_CreateWindow("kolu settings", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, kWidth,
                                        kHeight, SDL_WINDOW_OPENGL | SDL_WINDOW_SHOWN);
  if (window == nullptr) {
    std::fprintf(stderr, "settings shots: window: %s\n", SDL_GetError());
    return 2;
  }
  SDL_GLContext gl = SDL_GL_CreateContext(window);
  SDL_GL_MakeCurrent(window, gl);
  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  auto fonts = kit::FontSystem::New(ImGui::GetIO().Fonts, {}, kit::GlyphTexturesOfWindow());
  if (!fonts) {
    std::fprintf(stderr, "settings shots: %s\n", fonts.error().message().c_str());
    return 2;
  }
  ImGui_ImplSDL2_InitForOpenGL(window, gl);
  ImGui_ImplOpenGL3_Init("#version 330");
  kolu::i18n::SetLocale("en");

  int failures = 0;
  {
    kit::Ui ui(fonts->get());
    const char* pages[] = {"app", "models", "agent", "automation", "browser", "settingsJSON", "reset"};
    for (bool dark : {true, false}) {
      for (const char* page : pages) {
        st::State s = st::NewState();
        s.Locale = "en";
        s.Dark = dark;
        s.Section = page;
        s.AgentAdvanced = s.BrowserAdvanced = true;
        if (std::string(page) == "models") {
          st::ApplyProviderPreset(s, "openai");
          s.APIKey = "sk-example-key";
          s.APIKeySaved["openai"] = true;
          s.Settings.Agent.CustomModels.push_back({"openai", "gpt-5-mini", "GPT-5 mini", "", true});
        }
        ui.SetPalette(KitPalette(dark));
        std::filesystem::path png = out_dir / (std::string(page) + (dark ? "-dark" : "-light") + ".png");
        for (int f = 0; f < 4; ++f) {
          if ((*fonts)->PrepareFrame()) {
            ImGui_ImplOpenGL3_DestroyFontsTexture();
            ImGui_ImplOpenGL3_CreateFontsTexture();
          }
          ImGui_ImplOpenGL3_NewFrame();
          ImGui_ImplSDL2_NewFrame();
          ImGui::NewFrame();
          SDL_Event ev;
          while (SDL_PollEvent(&ev)) {
          }
          kit::FrameInput in;
          in.display_size = {static_cast<float>(kWidth), static_cast<float>(kHeight)};
          ui.BeginFrame(in);
          st::RenderSettings(&ui, &s, nullptr);
          ui.EndFrame();
          (*fonts)->UploadGlyphs();
          ImGui::Render();
          glViewport(0, 0, kWidth, kHeight);
          glClearColor(0, 0, 0, 1);
          glClear(GL_COLOR_BUFFER_BIT);
          ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
          if (f == 3) {
            std::vector<unsigned char> pixels(static_cast<size_t>(kWidth) * kHeight * 4);
            glPixelStorei(GL_PACK_ALIGNMENT, 1);
            glReadPixels(0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
            stbi_flip_vertically_on_write(1);
            if (stbi_write_png(png.c_str(), kWidth, kHeight, 4, pixels.data(), kWidth * 4) == 0) {
              std::fprintf(stderr, "settings shots: cannot write %s\n", png.c_str());
              ++failures;
            }
          }
          SDL_GL_SwapWindow(window);
        }
      }
    }
  }
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplSDL2_Shutdown();
  ImGui::DestroyContext();
  SDL_GL_DeleteContext(gl);
  SDL_DestroyWindow(window);
  SDL_Quit();
  return failures == 0 ? 0 : 1;
}
