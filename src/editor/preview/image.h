#pragma once
// Images of the previews: the size a file declares, read from its header alone, and decoding
// into RGBA that refuses an image whose declared size passes the pixel bound before a single
// pixel buffer is allocated (a 60,000 x 60,000 PNG header costs nothing).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kolu::editor::preview {

// Longest side and pixel count a preview decodes (a texture of that size fits every GL driver
// we meet, and the RGBA copy stays below 160 MB).
inline constexpr int kMaxImageSide = 16384;
inline constexpr int64_t kMaxImagePixels = 40'000'000;

struct Image {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgba;  // width * height * 4, straight alpha
  bool has_alpha = false;           // some pixel is not fully opaque
};

struct ImageHeader {
  std::string format;  // "PNG", "JPEG", "GIF", "BMP", "WebP"; empty when not recognised
  int width = 0;
  int height = 0;
};

// The header's facts; format empty (and zero size) when the bytes are no image we read.
ImageHeader ReadImageHeader(std::string_view bytes);

// Decodes the first frame. Fails with "preview: image exceeds preview size limit" when the
// declared size passes the bounds, or with the decoder's reason.
Result<Image> DecodeImage(std::string_view bytes);

}  // namespace kolu::editor::preview
