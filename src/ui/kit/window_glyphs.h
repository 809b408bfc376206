#pragma once
// The kit's glyph pages as textures of the window's GL context: for programs
// that link both the kit and the window layer (the desktop program, test hosts).

#include "platform/window/window.h"
#include "ui/kit/fonts.h"

namespace kolu::ui::kit {

inline GlyphTextures GlyphTexturesOfWindow() {
  using window::TextureFormat;
  GlyphTextures t;
  t.create = [](int w, int h, bool color) {
    return window::CreateTexture(w, h, color ? TextureFormat::kRGBA : TextureFormat::kAlpha);
  };
  t.update = [](void* tex, bool color, int x, int y, int w, int h, const uint8_t* pixels, int row_bytes) {
    window::UpdateTexture(tex, color ? TextureFormat::kRGBA : TextureFormat::kAlpha, x, y, w, h, pixels, row_bytes);
  };
  t.destroy = [](void* tex) { window::DestroyTexture(tex); };
  t.create_opaque = [](int w, int h) { return window::CreateTexture(w, h, TextureFormat::kOpaque); };
  return t;
}

}  // namespace kolu::ui::kit
