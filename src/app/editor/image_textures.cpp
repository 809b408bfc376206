/*
 * Keeps one GL texture per decoded pixel buffer. Entries are keyed by the buffer's address and
 * hold a weak pointer to it. Get creates and uploads the texture on first request, and Sweep
 * destroys textures whose buffer has expired.
 */
#include "app/editor/image_textures.h"

#include "platform/window/window.h"

namespace kolu::app {

ui::kit::TextureRef ImageTextures::Get(const std::shared_ptr<const editor::DecodedImage>& image) {
  if (!image || image->width <= 0 || image->height <= 0) return {};
  auto it = entries_.find(image.get());
  if (it != entries_.end() && it->second.pixels.lock() != image) {
    // Another buffer now lives at the address of a released one.
    if (it->second.texture != nullptr) window::DestroyTexture(it->second.texture);
    entries_.erase(it);
    it = entries_.end();
  }
  if (it == entries_.end()) {
    void* tex = window::CreateTexture(image->width, image->height, window::TextureFormat::kRGBA);
    if (tex != nullptr) {
      window::UpdateTexture(tex, window::TextureFormat::kRGBA, 0, 0, image->width, image->height, image->rgba.data(),
                            image->width * 4);
    }
    // A null texture is stored too. A refused texture is then not retried on each later Get for
    // the same live buffer.
    it = entries_.emplace(image.get(), Entry{image, tex}).first;
  }
  return ui::kit::TextureRef{it->second.texture};
}

void ImageTextures::Sweep() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.pixels.expired()) {
      if (it->second.texture != nullptr) window::DestroyTexture(it->second.texture);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace kolu::app
