#pragma once
// What a PDF preview shows: the page count, the first page's size and a small rendering of it,
// read with poppler from the file's bytes. A damaged file is an error, never a crash.

#include <string_view>

#include "base/error.h"
#include "editor/preview/image.h"

namespace kolu::editor::preview {

// The thumbnail's longer side in pixels.
inline constexpr int kPDFThumbSide = 360;

struct PDFFacts {
  int pages = 0;
  double page_width = 0, page_height = 0;  // first page, in points
  Image thumbnail;                         // empty when the page could not be drawn
};

// Fails with "preview: not a readable PDF" when poppler cannot open the bytes, and with
// "preview: PDF is password protected" for a locked document.
Result<PDFFacts> InspectPDF(std::string_view bytes);

}  // namespace kolu::editor::preview
