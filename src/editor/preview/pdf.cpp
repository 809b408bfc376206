#include "editor/preview/pdf.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

namespace kolu::editor::preview {
namespace {

// poppler keeps process-wide parser state (its global parameters and font caches) and is not
// safe to enter from two loader tasks at once; the lock is the library's, not ours.
std::mutex& PopplerMutex() {
  static std::mutex mu;
  return mu;
}

void QuietPoppler() {
  // Its default prints every syntax complaint of a damaged file to stderr.
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

Image Thumbnail(const poppler::page& page, double w_pt, double h_pt) {
  Image out;
  const double longest = std::max(w_pt, h_pt);
  if (!(longest > 0) || !std::isfinite(longest)) return out;
  const double dpi = 72.0 * kPDFThumbSide / longest;
  poppler::page_renderer renderer;
  renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
  renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
  renderer.set_image_format(poppler::image::format_argb32);
  renderer.set_paper_color(0xffffffff);
  poppler::image img = renderer.render_page(&page, dpi, dpi);
  if (!img.is_valid() || img.width() <= 0 || img.height() <= 0) return out;
  const int w = img.width();
  const int h = img.height();
  if (w > kMaxImageSide || h > kMaxImageSide) return out;
  out.width = w;
  out.height = h;
  out.rgba.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  const char* data = img.const_data();
  const int stride = img.bytes_per_row();
  for (int y = 0; y < h; ++y) {
    // argb32 is a native-endian 0xAARRGGBB word: B, G, R, A in memory on this machine.
    const auto* row = reinterpret_cast<const unsigned char*>(data + static_cast<ptrdiff_t>(y) * stride);
    unsigned char* dst = out.rgba.data() + static_cast<size_t>(y) * static_cast<size_t>(w) * 4;
    for (int x = 0; x < w; ++x) {
      dst[x * 4 + 0] = row[x * 4 + 2];
      dst[x * 4 + 1] = row[x * 4 + 1];
      dst[x * 4 + 2] = row[x * 4 + 0];
      dst[x * 4 + 3] = row[x * 4 + 3];
    }
  }
  return out;
}

}  // namespace

Result<PDFFacts> InspectPDF(std::string_view bytes) try {
  if (bytes.empty() || bytes.size() > static_cast<size_t>(INT32_MAX)) return Fail("preview: not a readable PDF");
  QuietPoppler();
  std::lock_guard lock(PopplerMutex());
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc) return Fail("preview: not a readable PDF");
  if (doc->is_locked()) return Fail("preview: PDF is password protected");
  PDFFacts facts;
  facts.pages = doc->pages();
  if (facts.pages <= 0) return Fail("preview: not a readable PDF");
  std::unique_ptr<poppler::page> first(doc->create_page(0));
  if (first) {
    const poppler::rectf box = first->page_rect(poppler::media_box);
    facts.page_width = box.width();
    facts.page_height = box.height();
    facts.thumbnail = Thumbnail(*first, facts.page_width, facts.page_height);
  }
  return facts;
} catch (const std::exception& e) {
  return Fail(std::string("preview: not a readable PDF: ") + e.what());
}

}  // namespace kolu::editor::preview
