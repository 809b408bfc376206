/*
 * Draws the views shown for a document that is not text, with kit::Ui boxes rebuilt every frame.
 * RenderDocumentPreview picks the PDF card, the image view, or otherwise the media/binary
 * inspector, depending on the document's flags. The image view sizes itself from the area's
 * rectangle in the previous frame and reads its zoom from Document::ImageZoom. The zoom buttons
 * write that value through SetImageZoom while the frame is drawing, so a new zoom takes effect on
 * the next frame. The inspectors take their facts from an InspectorCache: the context's cache if
 * it has one, otherwise a local cache that lives for a single call.
 */
#include "ui/editor/previews.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "i18n/i18n.h"
#include "ui/kit/theme_palette.h"
#include "ui/kit/widgets.h"

namespace kolu::ui::editor {
namespace ed = kolu::editor;
namespace pv = kolu::editor::preview;
using kit::C;
using kit::Color;
using kit::Style;
using kit::TextStyle;

namespace {

// The room assumed before the area has a rectangle from a previous frame, and also the most a
// fitted image grows to.
constexpr float kBoxW = 960;
constexpr float kBoxH = 680;

TextStyle PreviewText(float size, Color color, kit::Weight w = kit::Weight::kRegular, int lines = 1) {
  TextStyle t;
  t.size = size;
  t.color = color;
  t.weight = w;
  t.max_lines = lines;
  return t;
}

// With no '/', the whole path is returned; a path ending in '/' yields an empty name.
std::string PreviewFileName(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Without a theme in the context, the light monochrome palette is used.
theme::Resolved PreviewTheme(const PreviewContext& pc) {
  return pc.theme != nullptr ? *pc.theme : theme::Resolve(false, theme::Monochrome());
}

kit::Interaction ZoomButton(kit::Ui& ui, const std::string& key, const std::string& label, const theme::Resolved& r,
                            float pad = 6) {
  kit::ButtonOptions b;
  b.key = key;
  b.label = label;
  // A 24 px high button whose horizontal padding is pad. Its role carries the label so automation
  // can find the button by it.
  b.style = Style{}.H(24).Pad(0, pad).Radius(6).WithCursor(kit::Cursor::kPointer).NoShrink();
  b.style.Role("button", label);
  b.text = PreviewText(12, C(r.TextPrimary));
  b.hover_background = C(r.SidebarHover);
  b.pressed_background = C(r.SidebarSelected);
  return kit::Button(ui, b);
}

// The pixels as a texture, or a frame of their size when the window gives none. Pixels with
// transparency lie over a checkerboard, so what is see-through shows as such.
void DrawPixels(kit::Ui& ui, const std::shared_ptr<const ed::DecodedImage>& img, float w, float h,
                const PreviewContext& pc, const theme::Resolved& r, const std::string& key, const std::string& label) {
  kit::TextureRef tex = pc.texture ? pc.texture(img) : kit::TextureRef{};
  Style s = Style{}.Key(key).Size(w, h).NoShrink().Role("preview-image", label);
  // With no texture callback, or an invalid texture, a bordered box the size of the image stands
  // in for the pixels.
  if (!tex.Valid()) {
    ui.Box(s.Bg(C(r.PanelElevated)).Border(1, C(r.Separator)), [] {});
    return;
  }
  if (!img->has_alpha) {
    ui.Image(tex, s);
    return;
  }
  // At most 24 cells a side, at least 8 px each: a few hundred boxes, whatever the image.
  const float cell = std::max(8.0f, std::max(w, h) / 24);
  const Color light = Color::RGB(r.Dark ? 0x3a3a3a : 0xffffff), dark = Color::RGB(r.Dark ? 0x2a2a2a : 0xd9d9d9);
  ui.Box(Style{}.Key(key + "-checker").Size(w, h).NoShrink().Clip().Bg(light).Role("preview-checkerboard"), [&] {
    ui.Box(Style{}.Absolute(0, 0).Size(w, h), [&] {
      // The light background fills the whole box. Each row draws dark cells starting at column y %
      // 2 and stepping by 2, so the dark cells alternate like a chessboard.
      const int cols = static_cast<int>(std::ceil(w / cell)), rows = static_cast<int>(std::ceil(h / cell));
      for (int y = 0; y < rows; ++y)
        for (int x = (y % 2); x < cols; x += 2)
          ui.Box(Style{}.Absolute(x * cell, y * cell).Size(cell, cell).Bg(dark), [] {});
    });
    // The image is laid over the cells at the same origin and keeps its own key and role.
    ui.Image(tex, s.Absolute(0, 0));
  });
}

// A zero or negative zoom counts as unset and becomes 100%; otherwise the zoom is held between 10%
// and 800%.
double ClampMediaZoom(double z) {
  if (z <= 0) return 1;
  if (z < 0.1) return 0.1;
  if (z > 8) return 8;
  return z;
}

}  // namespace

// Zoom 0 means fit. For example, NaN or -1 becomes 0, 0.1 becomes 0.25, and 4.25 becomes 4.
// Zooming out from 0.25 computes 0.0, which is below 0.001 and so returns to fit.
void SetImageZoom(ed::Document* doc, double zoom) {
  if (doc == nullptr) return;
  if (!std::isfinite(zoom) || zoom <= 0.001) {
    zoom = 0;
  } else if (zoom < 0.25) {
    zoom = 0.25;
  } else if (zoom > 4) {
    zoom = 4;
  }
  doc->ImageZoom = static_cast<float>(zoom);
}

void RenderPDFPreview(kit::Ui& ui, const ed::DocumentPtr& doc, const PreviewContext& pc) {
  if (!doc) return;
  const theme::Resolved r = PreviewTheme(pc);
  ui.Box(Style{}.Key(pc.key + "-pdf").Column().Grow().FullWidth().MinH(0).Center().Pad(12).Gap(8).Role("pdf-preview"),
         [&] {
           if (doc->PDFThumb) {
             const auto& t = *doc->PDFThumb;
             ui.Box(Style{}.Pad(1).Bg(C(r.Separator)).Radius(2).Shadow(8).NoShrink(), [&] {
               DrawPixels(ui, doc->PDFThumb, static_cast<float>(t.width), static_cast<float>(t.height), pc, r,
                          pc.key + "-pdf-thumb", fmt::format("{}x{}", t.width, t.height));
             });
           } else {
             ui.Icon("file", 20, C(r.TextTertiary));
           }
           ui.Text(PreviewFileName(doc->Path), PreviewText(13, C(r.TextPrimary)));
           // A page count that is not positive is shown as 1.
           const int pages = doc->PDFPages > 0 ? doc->PDFPages : 1;
           const std::string meta = i18n::Tf("editor.pdf.meta", pages, pv::FormatByteSize(doc->PDFBytes));
           ui.Text(meta, PreviewText(12, C(r.TextSecondary)), Style{}.Key(pc.key + "-pdf-meta").Role("preview-meta"));
           // The page size is shown only when both dimensions are known and positive.
           if (doc->PDFPageWidth > 0 && doc->PDFPageHeight > 0) {
             ui.Text(fmt::format("{:.0f} × {:.0f} pt", doc->PDFPageWidth, doc->PDFPageHeight),
                     PreviewText(10, C(r.TextTertiary)));
           }
         });
}

void RenderImagePreview(kit::Ui& ui, const ed::DocumentPtr& doc, const PreviewContext& pc) {
  if (!doc || !doc->IsImage) return;
  const theme::Resolved r = PreviewTheme(pc);
  // Read once, so a button clicked later in this frame cannot change the size already laid out for
  // it.
  const double zoom = doc->ImageZoom;  // as the bar began to draw this frame
  const std::string area_key = pc.key + "-image";
  // The room the image has (last frame's box less its padding).
  float room_w = kBoxW, room_h = kBoxH;
  // The area has Pad(12) on each side, hence the 24 taken off. Before the first frame there is no
  // previous rectangle, and the 960 × 680 defaults are used.
  if (auto prev = ui.PrevRect(area_key)) {
    room_w = std::max(prev->w - 24, 1.0f);
    room_h = std::max(prev->h - 24, 1.0f);
  }
  float w = 0, h = 0;
  // At fit, shown is replaced by the fitted scale, so the readout never shows 0%.
  double shown = zoom > 0 ? zoom : 1;  // the scale the pixels are drawn at
  if (doc->ImageSrc) {
    const float iw = static_cast<float>(doc->ImageSrc->width);
    const float ih = static_cast<float>(doc->ImageSrc->height);
    if (zoom > 0) {
      w = static_cast<float>(iw * zoom);
      h = static_cast<float>(ih * zoom);
    } else {
      // Contained in the box (scaled up or down), the box at most 960 x 680.
      const float s =
          std::min(std::min(kBoxW, room_w) / std::max(iw, 1.0f), std::min(kBoxH, room_h) / std::max(ih, 1.0f));
      w = std::max(1.0f, iw * s);
      h = std::max(1.0f, ih * s);
      shown = s;
    }
  }
  // Larger than its box, the image starts at the top left and scrolls both ways (the wheel,
  // Shift with the wheel, or dragged by hand); centred, the parts beyond the box could not be
  // reached.
  const bool pans = zoom > 0 && (w > room_w || h > room_h);
  Style area = Style{}.Key(area_key).Column().Grow().FullWidth().MinH(0).Pad(12).Role("image-preview");
  if (pans) {
    area.ScrollY();
    area.scroll_x = true;
    area.DragScroll();
  } else {
    area.Center().Clip();
  }
  ui.Box(area, [&] {
    if (doc->ImageSrc) {
      DrawPixels(ui, doc->ImageSrc, w, h, pc, r, pc.key + "-image-pixels",
                 fmt::format("{}x{}", doc->ImageSrc->width, doc->ImageSrc->height));
    } else {
      // The loader's error message, if it left one, is appended to the translated heading.
      std::string text = i18n::T("editor.image.decodeError");
      if (!doc->ImageErr.empty()) text += ": " + doc->ImageErr;
      ui.Text(text, PreviewText(13, C(r.TextSecondary), kit::Weight::kRegular, 3),
              Style{}.Key(pc.key + "-image-error").Role("preview-error"));
    }
  });
  ed::Document* d = doc.get();
  ui.Box(Style{}
             .Key(pc.key + "-zoom-bar")
             .Row()
             .FullWidth()
             .H(22)
             .Pad(0, 8)
             .Gap(4)
             .AlignItems(kit::Align::kCenter)
             .JustifyContent(kit::Justify::kCenter)
             .Bg(C(r.Sidebar))
             .NoShrink(),
         [&] {
           // The steps are 0.25 in absolute scale and do not start from the fitted scale. From fit
           // (0), zoom in gives 0.25, and four clicks give 1.0; zoom out from fit gives -0.25,
           // which SetImageZoom turns back into fit.
           if (ZoomButton(ui, pc.key + "-zoom-out", i18n::T("editor.image.zoomOut"), r).clicked)
             SetImageZoom(d, zoom - 0.25);
           // The readout is the scale on screen, also when the image is fitted to its box.
           const int pct = static_cast<int>(std::lround(100 * shown));
           ui.Text(fmt::format("{}%", pct), PreviewText(12, C(r.TextSecondary)),
                   Style{}.Key(pc.key + "-zoom-label").Role("zoom-label"));
           // Reset and fit both store 0, so on this bar they have the same effect.
           if (ZoomButton(ui, pc.key + "-zoom-reset", i18n::T("editor.image.zoomReset"), r).clicked) SetImageZoom(d, 0);
           if (ZoomButton(ui, pc.key + "-zoom-in", i18n::T("editor.image.zoomIn"), r).clicked)
             SetImageZoom(d, zoom + 0.25);
           if (ZoomButton(ui, pc.key + "-zoom-fit", i18n::T("editor.image.zoomFit"), r).clicked) SetImageZoom(d, 0);
           ui.Text(i18n::Tf("editor.image.meta", doc->ImageFormat, doc->ImageWidth, doc->ImageHeight,
                            pv::FormatByteSize(doc->ImageBytes)),
                   PreviewText(10, C(r.TextTertiary)), Style{}.Key(pc.key + "-image-meta").Role("preview-meta"));
         });
}

void RenderBinaryInspector(kit::Ui& ui, const PreviewContext& pc, bool dark, const std::string& key,
                           std::string_view bytes, int dump_limit, int64_t file_size) {
  // The palette comes from the dark flag, not from pc.theme.
  const theme::Resolved r = theme::Resolve(dark, theme::Monochrome());
  pv::InspectorCache local;
  // Without a shared cache, the facts are computed again on every call.
  pv::InspectorCache& cache = pc.inspector != nullptr ? *pc.inspector : local;
  // The file's size, not the size of the head that was read of it.
  const int64_t n =
      file_size >= 0 ? std::max(file_size, static_cast<int64_t>(bytes.size())) : static_cast<int64_t>(bytes.size());
  const pv::InspectorFingerprint f = cache.Fingerprint(key, bytes, 0, n);
  const std::string k = pc.key + "-inspector";
  ui.Text(i18n::T("editor.binary.title"), PreviewText(14, C(r.TextPrimary), kit::Weight::kBold));
  ui.Text(i18n::Tf("editor.binary.size", pv::FormatByteSize(n), n), PreviewText(12, C(r.TextSecondary)),
          Style{}.Key(k + "-size").Role("inspector-size"));
  // An empty kind falls back to the translated "unknown" text.
  const std::string kind = i18n::Tf("editor.binary.kind", f.kind.empty() ? i18n::T("editor.binary.unknown") : f.kind);
  ui.Text(kind, PreviewText(13, C(r.TextPrimary)), Style{}.Key(k + "-kind").Role("inspector-kind"));
  ui.Text(i18n::T("editor.binary.notText"), PreviewText(12, C(r.TextSecondary), kit::Weight::kRegular, 2));
  // The summary line appears only when the fingerprint reports a known format.
  if (f.found) {
    ui.Text(i18n::Tf("editor.binary.summary", f.kind, f.metadata), PreviewText(12, C(r.Success)),
            Style{}.Key(k + "-summary").Role("inspector-summary"));
  }
  ui.Text(i18n::T("editor.binary.hexdump"), PreviewText(12, C(r.TextTertiary)));
  // A negative dump limit is treated as 0.
  std::string dump = pv::FormatHexASCII(bytes, std::max(dump_limit, 0));
  if (dump.empty()) dump = i18n::T("editor.binary.empty");
  // The dump is monospaced and selectable, with no ellipsis, and max_lines is 0.
  TextStyle mono = PreviewText(10, C(r.TextPrimary), kit::Weight::kRegular, 0);
  mono.mono = true;
  mono.ellipsis = false;
  mono.selectable = true;
  ui.Text(dump, mono, Style{}.Key(k + "-dump").Role("inspector-dump"));
}

void RenderMediaInspector(kit::Ui& ui, const PreviewContext& pc, bool dark, const std::string& key,
                          std::string_view bytes, MediaPreviewState* state, int dump_limit, int64_t file_size) {
  pv::InspectorCache local;
  pv::InspectorCache& cache = pc.inspector != nullptr ? *pc.inspector : local;
  // Unlike the binary inspector, this fingerprint covers only the bytes held, not the file's full
  // size.
  const pv::InspectorFingerprint f = cache.Fingerprint(key, bytes, 0, static_cast<int64_t>(bytes.size()));
  // The zoom row appears only when there is state to keep it in and the bytes report both image
  // dimensions.
  if (state != nullptr && f.imageW > 0 && f.imageH > 0) {
    const theme::Resolved r = theme::Resolve(dark, theme::Monochrome());
    if (state->Zoom <= 0) state->Zoom = 1;
    const std::string k = pc.key + "-media";
    ui.Box(Style{}.Row().FullWidth().Gap(4).AlignItems(kit::Align::kCenter), [&] {
      if (ZoomButton(ui, k + "-zoom-out", "\u2212", r).clicked) {
        state->Fit = false;
        // The zoom is clamped before and after scaling. For example, 8 × 1.25 = 10 is held at 8,
        // and 0.1 × 0.8 = 0.08 is raised to 0.1.
        state->Zoom = ClampMediaZoom(ClampMediaZoom(state->Zoom) * 0.8);
      }
      // Adding 0.5 before the floor rounds to the nearest percent: a zoom of 1.25 prints as 125%.
      ui.Text(fmt::format("{}%", static_cast<int>(std::floor(ClampMediaZoom(state->Zoom) * 100 + 0.5))),
              PreviewText(12, C(r.TextPrimary)), Style{}.Key(k + "-zoom-label").Role("zoom-label"));
      if (ZoomButton(ui, k + "-zoom-in", "+", r).clicked) {
        state->Fit = false;
        state->Zoom = ClampMediaZoom(ClampMediaZoom(state->Zoom) * 1.25);
      }
      if (ZoomButton(ui, k + "-zoom-fit", i18n::T("editor.media.zoomFit"), r).clicked) {
        state->Fit = true;
        // Fit puts the stored zoom back to 1.
        state->Zoom = 1;
      }
      // The checkerboard toggle is offered only for images with an alpha channel.
      if (f.hasAlpha && ZoomButton(ui, k + "-checker", i18n::T("editor.media.checker"), r).clicked)
        state->Checkerboard = !state->Checkerboard;
    });
  }
  // The binary facts and the dump always follow the zoom row, whether or not the row was drawn.
  RenderBinaryInspector(ui, pc, dark, key, bytes, dump_limit, file_size);
}

void RenderDocumentPreview(kit::Ui& ui, const ed::DocumentPtr& doc, const PreviewContext& pc) {
  if (!doc) return;
  if (doc->IsPDF) {
    RenderPDFPreview(ui, doc, pc);
    return;
  }
  if (doc->IsImage) {
    RenderImagePreview(ui, doc, pc);
    return;
  }
  const theme::Resolved r = PreviewTheme(pc);
  // The inspector works on the raw bytes; when there are none, the buffer's text is used instead.
  std::string bytes(doc->RawBytes.begin(), doc->RawBytes.end());
  if (bytes.empty() && doc->Buffer) bytes = doc->Buffer->Text();
  // A fresh state each frame: the inspector's zoom row does not outlive the frame.
  MediaPreviewState state;
  ui.Box(Style{}
             .Key(pc.key + "-binary")
             .Column()
             .Grow()
             .FullWidth()
             .MinH(0)
             .ScrollY()
             .Pad(16)
             .Gap(6)
             .Role("binary-inspector"),
         [&] { RenderMediaInspector(ui, pc, r.Dark, doc->Path, bytes, &state, 4096, doc->DiskByteCount); });
}

}  // namespace kolu::ui::editor
