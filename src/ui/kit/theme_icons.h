// The theme's named icons as textures: rasterised once per name and pixel size by the theme
// package, uploaded once through the host's renderer, released with the provider.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "ui/kit/ui.h"

namespace kolu::ui::kit {

class ThemeIcons : public IconProvider {
 public:
  // upload: RGBA pixels (white, alpha = coverage) to a texture; release: frees one.
  using Upload = std::function<TextureRef(int width, int height, const uint8_t* rgba)>;
  using Release = std::function<void(TextureRef)>;
  ThemeIcons(Upload upload, Release release);
  ~ThemeIcons() override;
  ThemeIcons(const ThemeIcons&) = delete;
  ThemeIcons& operator=(const ThemeIcons&) = delete;

  TextureRef Icon(std::string_view name, int pixel_size) override;

 private:
  Upload upload_;
  Release release_;
  std::map<std::pair<std::string, int>, TextureRef> textures_;
};

}  // namespace kolu::ui::kit
