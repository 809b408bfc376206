/*
 * Identifies images by their leading bytes, reads their pixel size from the headers without
 * decoding, and decodes them to RGBA for the preview. ReadImageHeader tries SVG first, then WebP,
 * then the formats stb_image handles. DecodeImage goes through DecodePixels, which checks the
 * header size against the bounds before decoding any pixel; afterwards DecodeImage marks whether
 * any pixel is not fully opaque. SVG is rasterised by the theme code, WebP is decoded by libwebp
 * and the rest by stb_image into four channels.
 */
#include "editor/preview/image.h"

#include <webp/decode.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#define STBI_NO_STDIO
#define STBI_FAILURE_USERMSG
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

#include "theme/icons.h"

namespace kolu::editor::preview {
namespace {

constexpr std::string_view kPNGMagic = "\x89PNG\r\n\x1a\n";

bool Starts(std::string_view bytes, std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; }

bool IsWebP(std::string_view bytes) {
  // A RIFF container whose form type, at offset 8, is "WEBP".
  return bytes.size() >= 12 && Starts(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP";
}

bool WithinBounds(int w, int h) {
  // The product is taken in 64 bits: a 65536 x 65536 header would overflow int before being
  // compared with kMaxImagePixels.
  return w > 0 && h > 0 && w <= kMaxImageSide && h <= kMaxImageSide &&
         static_cast<int64_t>(w) * static_cast<int64_t>(h) <= kMaxImagePixels;
}

// Only the leading bytes decide the format; anything unrecognised gives an empty name, which
// callers treat as unknown.
std::string StbFormat(std::string_view bytes) {
  if (Starts(bytes, kPNGMagic)) return "PNG";
  if (Starts(bytes, "\xFF\xD8\xFF")) return "JPEG";
  if (Starts(bytes, "GIF87a") || Starts(bytes, "GIF89a")) return "GIF";
  if (Starts(bytes, "BM")) return "BMP";
  return {};
}

uint32_t BE16(std::string_view b, size_t at) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 8) | static_cast<unsigned char>(b[at + 1]);
}
uint32_t LE16(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8);
}

// The frame size of a JPEG from its first start-of-frame segment.
bool JPEGSize(std::string_view b, int& w, int& h) {
  // Scanning starts past the first two bytes. Every segment must begin with 0xFF, and any other
  // byte there ends the search with false.
  size_t at = 2;
  while (at + 4 <= b.size()) {
    if (static_cast<unsigned char>(b[at]) != 0xFF) return false;
    const auto marker = static_cast<unsigned char>(b[at + 1]);
    // Runs of 0xFF are skipped one byte at a time until a marker byte follows.
    if (marker == 0xFF) {
      ++at;
      continue;
    }
    // These markers carry no length field, so only their two bytes are skipped.
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      at += 2;
      continue;
    }
    // The length counts its own two bytes but not the marker, so the next segment starts at at + 2
    // + len. A length below 2 could not even cover itself.
    const uint32_t len = BE16(b, at + 2);
    if (len < 2) return false;
    const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      if (at + 9 > b.size()) return false;
      // Inside a frame segment the height sits 5 bytes and the width 7 bytes past the marker. For
      // a frame at offset 20 that means bytes 25 to 26 and 27 to 28, which is why at + 9 bytes
      // must exist.
      h = static_cast<int>(BE16(b, at + 5));
      w = static_cast<int>(BE16(b, at + 7));
      return true;
    }
    at += 2 + len;
  }
  return false;
}

// stb takes an int length; the previews never hand it more than their read limit.
int StbLength(std::string_view bytes) {
  return bytes.size() > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(bytes.size());
}

}  // namespace

// An SVG document: XML (after an optional byte-order mark, blanks, a declaration, comments or a
// doctype) whose first element is svg.
bool IsSVG(std::string_view bytes) {
  // Only the first 4,096 bytes are examined, so an svg tag found later does not count.
  std::string_view head = bytes.substr(0, 4096);
  if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
  const size_t at = head.find("<svg");
  if (at == std::string_view::npos) return false;
  const std::string_view before = head.substr(0, at);
  const size_t first = before.find_first_not_of(" \t\r\n");
  // Whatever precedes "<svg" must be blank or begin with '<'. "<?xml ...?>\n<svg" passes; "hello
  // <svg" fails.
  return first == std::string_view::npos || before[first] == '<';
}

// The pixels an SVG is drawn at: its own size, the longest side at most kSVGSide.
constexpr double kSVGSide = 4096;

std::pair<int, int> SVGPixels(std::string_view bytes) {
  auto size = theme::SvgIntrinsicSize(bytes);
  if (!size) return {0, 0};
  auto [w, h] = *size;
  // Only downscales. An 8192 x 2048 drawing gets s = 0.5 and becomes 4096 x 1024, while a 100 x 50
  // one keeps its size. Each side is at least 1 pixel.
  const double s = std::min(1.0, kSVGSide / std::max(w, h));
  return {std::max(1, static_cast<int>(std::lround(w * s))), std::max(1, static_cast<int>(std::lround(h * s)))};
}

ImageHeader ReadImageHeader(std::string_view bytes) {
  ImageHeader h;
  if (IsSVG(bytes)) {
    auto [w, ht] = SVGPixels(bytes);
    if (w > 0) h = {"SVG", w, ht};
    return h;
  }
  if (IsWebP(bytes)) {
    int w = 0;
    int ht = 0;
    // WebPGetInfo returns nonzero when it could read the size; otherwise the header stays empty.
    if (WebPGetInfo(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &w, &ht) != 0) {
      h = {"WebP", w, ht};
    }
    return h;
  }
  std::string format = StbFormat(bytes);
  if (format.empty()) return h;
  // The sizes come from the headers themselves: stb refuses to report a size it would not
  // decode, and a refused size is exactly what the bound must see.
  if (format == "PNG") {
    // The header chunk must follow at offset 12; width and height are the big-endian 32-bit values
    // at bytes 16 and 20.
    if (bytes.size() >= 24 && bytes.substr(12, 4) == "IHDR") {
      const uint64_t w = (static_cast<uint64_t>(BE16(bytes, 16)) << 16) | BE16(bytes, 18);
      const uint64_t ht = (static_cast<uint64_t>(BE16(bytes, 20)) << 16) | BE16(bytes, 22);
      // Zero sizes and sizes that do not fit an int leave the header empty.
      if (w > 0 && ht > 0 && w <= INT32_MAX && ht <= INT32_MAX)
        h = {std::move(format), static_cast<int>(w), static_cast<int>(ht)};
    }
    return h;
  }
  if (format == "GIF") {
    // The little-endian screen size at bytes 6 and 8.
    if (bytes.size() >= 10) h = {std::move(format), static_cast<int>(LE16(bytes, 6)), static_cast<int>(LE16(bytes, 8))};
    return h;
  }
  if (format == "JPEG") {
    int w = 0;
    int ht = 0;
    if (JPEGSize(bytes, w, ht) && w > 0 && ht > 0) h = {std::move(format), w, ht};
    return h;
  }
  int w = 0;
  int ht = 0;
  int comp = 0;
  // Only BMP is left here, and its size comes from stb_image itself.
  if (stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), StbLength(bytes), &w, &ht, &comp) == 1) {
    h = {std::move(format), w, ht};
  }
  return h;
}

namespace {

Image WithAlphaNoted(Image img) {
  // Walks the alpha byte of each pixel at stride 4 and stops at the first one that is not 255.
  for (size_t i = 3; i < img.rgba.size() && !img.has_alpha; i += 4) img.has_alpha = img.rgba[i] != 255;
  return img;
}

Result<Image> DecodePixels(std::string_view bytes);

}  // namespace

Result<Image> DecodeImage(std::string_view bytes) {
  auto img = DecodePixels(bytes);
  if (!img) return img;
  return WithAlphaNoted(std::move(*img));
}

namespace {

Result<Image> DecodePixels(std::string_view bytes) {
  const ImageHeader header = ReadImageHeader(bytes);
  if (header.format.empty()) return Fail("preview: unknown image format");
  // Checked before any decoding, using the header's own size, so a header claiming a huge image is
  // refused without allocating for it.
  if (!WithinBounds(header.width, header.height)) return Fail("preview: image exceeds preview size limit");
  Image img;
  if (header.format == "SVG") {
    // The rasteriser is asked for the size SVGPixels chose, and the image takes the size it
    // reports back.
    auto raster = theme::RasterizeSvg(bytes, header.width, header.height);
    if (!raster) return Fail("preview: corrupt SVG image");
    img.width = raster->Width;
    img.height = raster->Height;
    img.rgba = std::move(raster->RGBA);
    return img;
  }
  if (header.format == "WebP") {
    int w = 0;
    int h = 0;
    uint8_t* px = WebPDecodeRGBA(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &w, &h);
    if (px == nullptr) return Fail("preview: corrupt WebP image");
    img.width = w;
    img.height = h;
    // Copies w * h * 4 bytes out of libwebp's buffer, then frees that buffer.
    img.rgba.assign(px, px + static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    WebPFree(px);
    return img;
  }
  int w = 0;
  int h = 0;
  stbi_uc* px =
      stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), StbLength(bytes), &w, &h, nullptr, 4);
  if (px == nullptr) {
    // With user messages enabled, stb_image's reason becomes part of the error; when it gives
    // none, a generic text is used.
    const char* why = stbi_failure_reason();
    return Fail(std::string("preview: ") + (why != nullptr ? why : "corrupt image"));
  }
  img.width = w;
  img.height = h;
  img.rgba.assign(px, px + static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  stbi_image_free(px);
  return img;
}

}  // namespace

}  // namespace kolu::editor::preview
