// Draws the settings window page by page in dark and light and saves each frame as a PNG.
// Exit status 0 when every page was drawn and saved.
#include <cstdio>
#include <filesystem>
#include <string>

#include "i18n/i18n.h"
#include "shot_host.h"
#include "theme/palette.h"
#include "ui/kit/theme_palette.h"
#include "ui/settings/state.h"
#include "ui/settings/view.h"

namespace kit = kolu::ui::kit;
namespace theme = kolu::theme;
namespace st = kolu::ui::settings;

namespace {

// The window and every view share this size, because FrameAt refuses views larger than the window.
constexpr int kWidth = 1180;
constexpr int kHeight = 820;

// The settings window's own colours: the canvas as its surface and the filled accent.
kit::Palette KitPalette(bool dark) {
  using kit::C;
  // The colours come from the resolved "monochrome" palette in the requested brightness; the
  // canvas serves as both surface and input background.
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
  // --out-dir takes the next argument. The loop stops one short of argc, so a trailing flag
  // without a value is ignored, and the last occurrence wins.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--out-dir") out_dir = argv[i + 1];
  std::filesystem::create_directories(out_dir);

  kolu::e2e::ShotHostOptions options;
  options.title = "kolu settings";
  options.width = kWidth;
  options.height = kHeight;
  auto host = kolu::e2e::ShotHost::New(options);
  if (!host) {
    std::fprintf(stderr, "settings shots: %s\n", host.error().Message().c_str());
    // A host that cannot start exits with 2, while failed pages exit with 1.
    return 2;
  }
  kolu::i18n::SetLocale("en");

  int failures = 0;
  const char* pages[] = {"app", "models", "agent", "automation", "browser", "settingsJSON", "reset"};
  // Two brightnesses times seven pages give 14 PNGs, named like models-dark.png.
  for (bool dark : {true, false}) {
    for (const char* page : pages) {
      // Each page gets a fresh state, so the models preset and key cannot leak into later pages.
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
      (*host)->Ui().SetPalette(KitPalette(dark));
      std::filesystem::path png = out_dir / (std::string(page) + (dark ? "-dark" : "-light") + ".png");
      kolu::e2e::ShotView view;
      view.width = kWidth;
      view.height = kHeight;
      // Four frames are drawn and only the last is saved; with start unset, each frame uses the
      // wall clock.
      auto shot = (*host)->Shoot(
          view, 4, [&](kit::Ui& ui) { st::RenderSettings(&ui, &s, nullptr); }, png);
      if (!shot) {
        std::fprintf(stderr, "settings shots: %s\n", shot.error().Message().c_str());
        // A failed page is counted and the loop goes on to the rest.
        ++failures;
      }
    }
  }
  return failures == 0 ? 0 : 1;
}
