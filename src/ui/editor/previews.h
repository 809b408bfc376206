#pragma once
// The previews the code editor view shows for a document that is not text: the PDF card with
// its first-page thumbnail, the image with its zoom bar, and the binary inspector (kind, facts
// and a hexadecimal dump) with its media variant's zoom row. They read only what the loader
// put on the document: no file access and no decoding while drawing. UI thread.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "editor/document.h"
#include "editor/preview/inspector.h"
#include "theme/palette.h"
#include "ui/kit/ui.h"

namespace kolu::ui::editor {

// A texture of a document's decoded pixels, kept by the window while the pixels live; unset (or
// an invalid answer): the image is drawn as a frame of its size.
using ImageTextureFn = std::function<kit::TextureRef(const std::shared_ptr<const kolu::editor::DecodedImage>&)>;

struct PreviewContext {
  const theme::Resolved* theme = nullptr;
  std::string key = "editor";
  ImageTextureFn texture;
  kolu::editor::preview::InspectorCache* inspector = nullptr;  // none: facts are computed afresh
};

// The zoom state of one image in the media inspector.
struct MediaPreviewState {
  double Zoom = 1;
  bool Fit = false;
  bool Checkerboard = false;
};

void RenderPDFPreview(kit::Ui& ui, const kolu::editor::DocumentPtr& doc, const PreviewContext& pc);
void RenderImagePreview(kit::Ui& ui, const kolu::editor::DocumentPtr& doc, const PreviewContext& pc);
// 0: fit; otherwise 0.25 to 4 (a value at most 0.001, or not finite, is fit).
void SetImageZoom(kolu::editor::Document* doc, double zoom);

// bytes: the head of the file the inspector read; file_size: the whole file's size (below 0:
// the bytes are the whole file).
void RenderBinaryInspector(kit::Ui& ui, const PreviewContext& pc, bool dark, const std::string& key,
                           std::string_view bytes, int dump_limit, int64_t file_size = -1);
void RenderMediaInspector(kit::Ui& ui, const PreviewContext& pc, bool dark, const std::string& key,
                          std::string_view bytes, MediaPreviewState* state, int dump_limit, int64_t file_size = -1);

// The preview a non-text document gets, by its kind (the inspector for any other binary).
void RenderDocumentPreview(kit::Ui& ui, const kolu::editor::DocumentPtr& doc, const PreviewContext& pc);

}  // namespace kolu::ui::editor
