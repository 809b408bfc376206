#pragma once
// The named line icons and the logo, rasterised once per name and size.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kolu::theme {

using IconName = std::string;

// Straight (not premultiplied) RGBA pixels, row by row, 4 bytes each.
struct Image {
  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> RGBA;
};

// The names of the icon table, in table order.
std::span<const std::string_view> IconNames();

// The icon's whole SVG document: its fragment inside a 24×24 root drawing
// 1.8-unit round strokes in currentColor. An unknown name gives "file".
std::string IconSvg(std::string_view name);

// The icon as a size×size alpha mask: white pixels whose alpha is the stroke
// coverage, so the view tints it by multiplying with its colour. Made once
// per name and size and shared; nullptr for a size outside 1..1024.
std::shared_ptr<const Image> Icon(std::string_view name, int size);

// The 128×128 application logo with transparency; made once; nullptr when
// it cannot be made.
std::shared_ptr<const Image> BrandLogo();

// Rasterises an SVG document into width×height pixels, scaled to fit.
Result<Image> RasterizeSvg(std::string_view svg, int width, int height);
// The size an SVG document declares (width and height, else its view box), in pixels; fails on
// a document that cannot be parsed or declares no size.
Result<std::pair<double, double>> SvgIntrinsicSize(std::string_view svg);

}  // namespace kolu::theme
