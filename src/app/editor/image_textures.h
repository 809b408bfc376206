#pragma once
// Textures of the previews' decoded pixels (images, PDF thumbnails) in the window's GL context:
// one per pixel buffer, made on its first draw and released on the first frame after the
// document that held the pixels let go of them. UI thread, with the context current.

#include <map>
#include <memory>

#include "editor/document.h"
#include "ui/kit/ui.h"

namespace kolu::app {

class ImageTextures {
 public:
  ImageTextures() = default;
  // Textures left at the end go with the window's context.
  ~ImageTextures() = default;
  ImageTextures(const ImageTextures&) = delete;
  ImageTextures& operator=(const ImageTextures&) = delete;

  // Invalid when GL refuses the texture.
  ui::kit::TextureRef Get(const std::shared_ptr<const editor::DecodedImage>& image);
  // Releases the textures of pixels no document holds any more.
  void Sweep();

 private:
  struct Entry {
    std::weak_ptr<const editor::DecodedImage> pixels;
    void* texture = nullptr;
  };
  std::map<const editor::DecodedImage*, Entry> entries_;
};

}  // namespace kolu::app
