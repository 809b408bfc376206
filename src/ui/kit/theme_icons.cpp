#include "ui/kit/theme_icons.h"

#include "theme/icons.h"

namespace kolu::ui::kit {

ThemeIcons::ThemeIcons(Upload upload, Release release) : upload_(std::move(upload)), release_(std::move(release)) {}

ThemeIcons::~ThemeIcons() {
  if (!release_) return;
  for (auto& [key, tex] : textures_)
    if (tex.Valid()) release_(tex);
}

TextureRef ThemeIcons::Icon(std::string_view name, int pixel_size) {
  auto key = std::make_pair(std::string(name), pixel_size);
  if (auto it = textures_.find(key); it != textures_.end()) return it->second;
  TextureRef tex;
  // A failed icon is remembered too, so it is not rasterised again every frame.
  if (auto img = theme::Icon(name, pixel_size); img && upload_)
    tex = upload_(img->Width, img->Height, img->RGBA.data());
  textures_.emplace(std::move(key), tex);
  return tex;
}

}  // namespace kolu::ui::kit
