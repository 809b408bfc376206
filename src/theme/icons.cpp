/*
 * Turns the named icon fragments and the logo into pixel images. A name is looked up in the icon
 * table and wrapped in a 24×24 SVG root. librsvg renders that root onto a cairo ARGB32 surface,
 * and the premultiplied pixels are converted to straight RGBA. Icons go into a process-wide cache
 * keyed by name and size, guarded by a shared mutex, and their colour channels are turned white so
 * only alpha remains. The logo is rasterised once, at 128 pixels, into a function-local static.
 */
#include "theme/icons.h"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <map>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "theme/icon_table.h"

namespace kolu::theme {
namespace {

// Icon rejects sizes above this before reaching the cache, while RasterizeSvg on its own accepts
// up to 8192.
constexpr int kMaxIconSize = 1024;
constexpr int kLogoSize = 128;

// A stateless unique_ptr deleter that calls a C free function; the null check keeps an empty
// pointer from ever reaching that function.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const {
    if (p) Free(p);
  }
};
// RsvgHandle is a GObject. This wrapper gives g_object_unref the exact void(RsvgHandle*) signature
// that the Deleter template parameter needs.
void UnrefObject(RsvgHandle* h) { g_object_unref(h); }
using HandlePtr = std::unique_ptr<RsvgHandle, Deleter<RsvgHandle, UnrefObject>>;
using SurfacePtr = std::unique_ptr<cairo_surface_t, Deleter<cairo_surface_t, cairo_surface_destroy>>;
using CairoPtr = std::unique_ptr<cairo_t, Deleter<cairo_t, cairo_destroy>>;
using GErrorPtr = std::unique_ptr<GError, Deleter<GError, g_error_free>>;

// Remembers the "file" fragment while scanning, so an unknown name falls back to it in the same
// single pass. A name that matches before "file" is reached returns at once.
std::string_view FragmentFor(std::string_view name) {
  std::string_view file;
  for (const auto& e : IconTable()) {
    if (e.name == name) return e.fragment;
    if (e.name == "file") file = e.fragment;
  }
  return file;
}

// Process-wide: icons are drawn by every view, made once per name and size.
class IconCache {
 public:
  // Lookups take only a shared lock, so concurrent hits do not block each other. The key holds the
  // name as requested, so each unknown name gets its own entry holding the "file" raster.
  std::shared_ptr<const Image> Get(std::string_view name, int size) {
    const Key key{std::string(name), size};
    {
      std::shared_lock lock(mu_);
      if (auto it = images_.find(key); it != images_.end()) return it->second;
    }
    // Rasterise without the lock; a racing thread may do the same, the later store wins.
    auto raster = RasterizeSvg(IconSvg(name), size, size);
    // A failed raster is not stored, so a later call for the same key tries again.
    if (!raster) return nullptr;
    // Image pixels are straight alpha, so forcing R, G and B to 255 leaves the stroke coverage in
    // alpha alone.
    for (size_t i = 0; i < raster->RGBA.size(); i += 4) {
      raster->RGBA[i] = raster->RGBA[i + 1] = raster->RGBA[i + 2] = 255;  // a mask for tinting
    }
    auto image = std::make_shared<const Image>(std::move(*raster));
    // The exclusive lock is held only for the insert. operator[] overwrites whatever a racing
    // thread stored, and each caller still gets a complete image.
    std::unique_lock lock(mu_);
    images_[key] = image;
    return image;
  }

 private:
  using Key = std::pair<std::string, int>;
  std::shared_mutex mu_;
  std::map<Key, std::shared_ptr<const Image>, std::less<>> images_;
};

// The function-local static is built on first use, and C++ guarantees that construction happens
// once even when threads race.
IconCache& Icons() {
  static IconCache cache;
  return cache;
}

}  // namespace

std::span<const std::string_view> IconNames() {
  // The views point into the table's constant literals, so they outlive this vector, and the
  // returned span stays valid for the whole program.
  static const std::vector<std::string_view> kNames = [] {
    std::vector<std::string_view> out;
    for (const auto& e : IconTable()) out.push_back(e.name);
    return out;
  }();
  return kNames;
}

std::string IconSvg(std::string_view name) {
  // The fragment is passed as a format argument rather than spliced into the format string, so any
  // braces it contains are copied literally.
  return fmt::format(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="currentColor" )"
                     R"(stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round">{}</svg>)",
                     FragmentFor(name));
}

std::shared_ptr<const Image> Icon(std::string_view name, int size) {
  // Checking the size here keeps out-of-range requests from creating cache entries or large
  // surfaces.
  if (size < 1 || size > kMaxIconSize) return nullptr;
  return Icons().Get(name, size);
}

std::shared_ptr<const Image> BrandLogo() {
  // The lambda runs once. A nullptr result is kept as well, so a logo that fails to render is
  // never retried.
  static const std::shared_ptr<const Image> kLogo = []() -> std::shared_ptr<const Image> {
    auto raster = RasterizeSvg(LogoSvg(), kLogoSize, kLogoSize);
    if (!raster) return nullptr;
    return std::make_shared<const Image>(std::move(*raster));
  }();
  return kLogo;
}

Result<std::pair<double, double>> SvgIntrinsicSize(std::string_view svg) {
  GError* raw_error = nullptr;
  HandlePtr handle(rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &raw_error));
  // Wrapping the GError right away frees it on every return path below.
  GErrorPtr error(raw_error);
  if (!handle) {
    return Fail(fmt::format("theme: parse svg: {}", error ? error->message : "unknown error"),
                std::string(base::kCorrupt));
  }
  double w = 0, h = 0;
  // Falls back to the view box when the pixel query fails or gives a size that is not positive.
  // The !(w > 0) form also rejects NaN.
  if (!rsvg_handle_get_intrinsic_size_in_pixels(handle.get(), &w, &h) || !(w > 0) || !(h > 0)) {
    gboolean has_w = FALSE, has_h = FALSE, has_box = FALSE;
    RsvgLength lw{}, lh{};
    RsvgRectangle box{};
    rsvg_handle_get_intrinsic_dimensions(handle.get(), &has_w, &lw, &has_h, &lh, &has_box, &box);
    if (!has_box || !(box.width > 0) || !(box.height > 0)) return Fail("theme: svg declares no size");
    w = box.width;
    h = box.height;
  }
  return std::pair{w, h};
}

Result<Image> RasterizeSvg(std::string_view svg, int width, int height) {
  // The 8192 cap bounds the pixel buffer: at 8192×8192 it is 268,435,456 bytes.
  if (width < 1 || height < 1 || width > 8192 || height > 8192) {
    return Fail("theme: image size out of range", std::string(base::kInvalidArgument));
  }
  GError* raw_error = nullptr;
  HandlePtr handle(rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &raw_error));
  GErrorPtr error(raw_error);
  if (!handle) {
    return Fail(fmt::format("theme: parse svg: {}", error ? error->message : "unknown error"),
                std::string(base::kCorrupt));
  }
  SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
  // A cairo surface that cannot be created is returned as an error object rather than null, so the
  // status must be checked before drawing.
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return Fail("theme: cairo surface");
  CairoPtr cr(cairo_create(surface.get()));
  // The viewport spans the whole surface, so the document is scaled to width×height.
  const RsvgRectangle viewport{0, 0, static_cast<double>(width), static_cast<double>(height)};
  // GLib requires the error slot to be NULL before a call that may set it.
  raw_error = nullptr;
  const bool drawn = rsvg_handle_render_document(handle.get(), cr.get(), &viewport, &raw_error);
  error.reset(raw_error);
  if (!drawn) {
    return Fail(fmt::format("theme: render svg: {}", error ? error->message : "unknown error"));
  }
  // Flushing makes pending drawing visible in the raw data read below.
  cairo_surface_flush(surface.get());

  // Cairo keeps premultiplied ARGB in native-endian 32-bit words.
  Image img{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  for (int y = 0; y < height; ++y) {
    // Each row starts at a stride offset, which may exceed width×4, so rows are addressed by
    // stride rather than packed.
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < width; ++x) {
      const uint32_t px = row[x];
      // Reading whole native-endian 32-bit words places alpha in the top byte, then red, green and
      // blue, on any byte order.
      const uint32_t a = px >> 24;
      uint8_t* out = &img.RGBA[(static_cast<size_t>(y) * width + x) * 4];
      // Divides with rounding: for a = 128 and c = 64, (64·255 + 64)/128 gives 128. Fully
      // transparent pixels get zero colour instead of a division by zero.
      auto unpremultiply = [a](uint32_t c) { return static_cast<uint8_t>(a == 0 ? 0 : (c * 255 + a / 2) / a); };
      out[0] = unpremultiply((px >> 16) & 0xFF);
      out[1] = unpremultiply((px >> 8) & 0xFF);
      out[2] = unpremultiply(px & 0xFF);
      out[3] = static_cast<uint8_t>(a);
    }
  }
  return img;
}

}  // namespace kolu::theme
