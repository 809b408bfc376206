// Draws the chat pane with a conversation in it (a prompt, a streaming answer with code, a tool
// call waiting for approval, an inline diff, a failed turn) in dark and light, English and
// Chinese, and saves each frame as a PNG for review. Exit status 0 when every shot was saved.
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
#include "ui/agentchat/pane.h"
#include "ui/agentchat/state.h"
#include "ui/kit/fonts.h"
#include "ui/kit/theme_icons.h"
#include "ui/kit/ui.h"
#include "ui/kit/window_glyphs.h"

namespace kit = kolu::ui::kit;
namespace ac = kolu::ui::agentchat;

namespace {

constexpr int kHeight = 900;

kit::TextureRef UploadIcon(int w, int h, const uint8_t* rgba) {
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  kit::TextureRef ref;
  ref.id = reinterpret_cast<void*>(static_cast<intptr_t>(tex));
  return ref;
}

void ReleaseIcon(kit::TextureRef t) {
  GLuint tex = static_cast<GLuint>(reinterpret_cast<intptr_t>(t.id));
  glDeleteTextures(1, &tex);
}

void Conversation(ac::PaneState& s, bool zh) {
  s.Tabs = {{"c1", zh ? "重构登录模块" : "Refactor the login module", true, "running", "", {}, {}},
            {"c2", zh ? "修复构建" : "Fix the build", false, "idle", "", {}, {}}};
  s.ActiveTabID = "c1";
  ac::MessageItem user;
  user.ID = "u1";
  user.Role = "user";
  user.Text = zh ? "请把 notes.txt 写成一段简短的说明。" : "Please write notes.txt with a short summary.";
  ac::MessageItem answer;
  answer.ID = "a1";
  answer.Role = "assistant";
  answer.Text = zh ? "好的，我先看看现在的文件，然后写入：\n\n```sh\ncat notes.txt\n```\n\n- 保留原有标题\n- 补充 **用法** 一节"
                   : "Sure. I'll look at the file first, then write it:\n\n```sh\ncat notes.txt\n```\n\n- keep the title\n- add a **Usage** section";
  ac::ToolEvent tool;
  tool.ID = "call_1";
  tool.Name = "write_file";
  tool.ArgsPreview = R"({"path":"notes.txt","content":"hello from the agent"})";
  tool.Status = "awaiting";
  answer.Tools = {tool};
  ac::InlineDiff diff;
  diff.Path = "notes.txt";
  diff.Hunks = {{0, "@@ -1,2 +1,3 @@", {{" ", "# Notes"}, {"-", "old line"}, {"+", "hello from the agent"}, {"+", "usage: kolu"}}}};
  answer.Diffs = {diff};
  ac::MessageItem failed;
  failed.ID = "a2";
  failed.Role = "assistant";
  failed.Failed = true;
  failed.Error = "Post \"http://127.0.0.1:9/v1/chat/completions\": dial tcp 127.0.0.1:9: connect: connection refused";
  ac::MessageItem streaming;
  streaming.ID = "a3";
  streaming.Role = "assistant";
  streaming.Streaming = true;
  streaming.Text = zh ? "正在写入文件，马上就好" : "Writing the file now, almost done";
  s.Messages = {user, answer, failed, streaming};
  s.IsStreaming = true;
  s.LiveLiveness = "awaiting";
  s.LivePhase = "execute";
  s.LiveActiveTools = {"write_file"};
  s.LiveTTFBMs = 850;
  s.LiveElapsedMs = 12345;
  s.PendingChanges.resize(3);
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path out_dir = "artifacts/chatpane";
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--out-dir") out_dir = argv[i + 1];
  std::filesystem::create_directories(out_dir);

  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    std::fprintf(stderr, "pane shots: SDL_Init: %s\n", SDL_GetError());
    return 2;
  }
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  const int max_width = 640;
  SDL_Window* window = SDL_CreateWindow("kolu chat pane", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, max_width,
                                        kHeight, SDL_WINDOW_OPENGL | SDL_WINDOW_SHOWN);
  if (window == nullptr) {
    std::fprintf(stderr, "pane shots: window: %s\n", SDL_GetError());
    return 2;
  }
  SDL_GLContext gl = SDL_GL_CreateContext(window);
  SDL_GL_MakeCurrent(window, gl);
  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  auto fonts = kit::FontSystem::New(ImGui::GetIO().Fonts, {}, kit::GlyphTexturesOfWindow());
  if (!fonts) {
    std::fprintf(stderr, "pane shots: %s\n", fonts.error().message().c_str());
    return 2;
  }
  (*fonts)->SetBakeBudget(std::chrono::hours(1));
  ImGui_ImplSDL2_InitForOpenGL(window, gl);
  ImGui_ImplOpenGL3_Init("#version 330");
  ac::RegisterTexts();

  int failures = 0;
  {
    kit::ThemeIcons icons(UploadIcon, ReleaseIcon);
    kit::Ui ui(fonts->get(), &icons);
    struct Shot {
      int width;
      bool dark;
      const char* locale;
    };
    const Shot shots[] = {{460, true, "en"}, {460, false, "en"}, {460, true, "zh-Hans"}, {460, false, "zh-Hans"},
                          {640, true, "en"}};
    for (const Shot& shot : shots) {
      kolu::i18n::SetLocale(shot.locale);
      const bool zh = std::string(shot.locale) != "en";
      ac::PaneState s;
      s.Dark = shot.dark;
      s.ColumnWidth = static_cast<float>(shot.width);
      Conversation(s, zh);
      const std::string name = std::string("chatpane-conversation-") + (shot.dark ? "dark-" : "light-") +
                               shot.locale + "-" + std::to_string(shot.width) + ".png";
      const std::filesystem::path png = out_dir / name;
      auto now = kit::Clock::now();
      for (int f = 0; f < 8; ++f) {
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
        in.display_size = {static_cast<float>(shot.width), static_cast<float>(kHeight)};
        in.now = now += std::chrono::milliseconds(16);
        ui.BeginFrame(in);
        ac::Pane(&ui, &s, nullptr);
        ui.EndFrame();
        (*fonts)->UploadGlyphs();
        ImGui::Render();
        glViewport(0, 0, max_width, kHeight);
        glClearColor(1, 0, 1, 1);  // magenta shows wherever the pane leaves a gap
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        if (f == 7) {
          std::vector<unsigned char> pixels(static_cast<size_t>(shot.width) * kHeight * 4);
          glPixelStorei(GL_PACK_ALIGNMENT, 1);
          glReadPixels(0, 0, shot.width, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
          stbi_flip_vertically_on_write(1);
          if (stbi_write_png(png.c_str(), shot.width, kHeight, 4, pixels.data(), shot.width * 4) == 0) {
            std::fprintf(stderr, "pane shots: cannot write %s\n", png.c_str());
            ++failures;
          }
        }
        SDL_GL_SwapWindow(window);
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
