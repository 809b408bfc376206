#include "ui/editor/previews.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/testing/temp_dir.h"
#include "editor/preview/fixtures_for_tests.h"
#include "editor/texts.h"
#include "i18n/i18n.h"
#include "ui/editor/editor_view.h"
#include "ui/kit/kit_test_fixture.h"

namespace kolu::ui::editor {
namespace {
namespace ed = kolu::editor;
namespace fx = kolu::editor::preview::testing;
using namespace kit::testing;
using namespace std::string_literals;

class PreviewTest : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    // A fixed window size gives the rectangle checks a known area to lay out in.
    size_ = {1200, 900};
    ed::RegisterEditorTexts();
    i18n::SetLocale("en");
  }
  ed::DocumentPtr Open(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.Join(name);
    std::ofstream(path, std::ios::binary) << bytes;
    auto doc = manager_.Open(path);
    EXPECT_TRUE(doc.has_value()) << name;
    return doc ? *doc : nullptr;
  }
  void Draw(const ed::DocumentPtr& doc, std::vector<kit::InputEvent> events = {}) {
    Frame([&] { ui_->Box(kit::Style{}.Column().Fill(), [&] { RenderCodeEditor(*ui_, doc, options_); }); },
          std::move(events));
  }
  void Click(const ed::DocumentPtr& doc, const std::string& key) {
    ASSERT_TRUE(Has(key)) << key;
    const kit::Vec2 p = CenterOf(key);
    Draw(doc, {MoveTo(p.x, p.y), Down(p.x, p.y), Up(p.x, p.y)});
    Draw(doc);
  }
  std::string Label(const std::string& key) {
    const kit::AutomationEntry* e = ui_->FindAutomation(key);
    return e != nullptr ? e->label : std::string("<none: " + key + ">");
  }
  bool HasRole(const std::string& role) {
    for (const auto& e : ui_->Automation())
      if (e.role == role) return true;
    return false;
  }
  testutil::TempDir dir_;
  ed::Manager manager_;
  EditorViewOptions options_;
};

TEST_F(PreviewTest, PDFCardShowsPagesSizeAndThumbnail) {
  const std::string path = dir_.Join("two.pdf");
  // The fixture reports failure when it cannot produce the PDF, and the test is then skipped
  // instead of failed.
  if (!fx::MakePDF(path, 2)) GTEST_SKIP() << "ghostscript is not installed";
  auto doc = manager_.Open(path);
  ASSERT_TRUE(doc);
  Draw(*doc);
  Draw(*doc);
  EXPECT_TRUE(HasRole("pdf-preview"));
  EXPECT_TRUE(Label("editor-pdf-meta").starts_with("PDF · 2 page(s) · ")) << Label("editor-pdf-meta");
  const kit::Rect thumb = RectOf("editor-pdf-thumb");
  // The thumbnail is 360 px high. Its width follows the page's 612 : 792 ratio, which gives about
  // 278 px.
  EXPECT_FLOAT_EQ(thumb.h, 360);
  EXPECT_NEAR(thumb.w, 360.0 * 612 / 792, 1);
}

TEST_F(PreviewTest, ImageZoomBarFollowsItsRules) {
  auto doc = Open("pic.png", fx::MakePNG(640, 480));
  ASSERT_TRUE(doc && doc->ImageSrc);
  Draw(doc);
  Draw(doc);
  EXPECT_TRUE(Label("editor-image-meta").starts_with("PNG · 640 × 480 · ")) << Label("editor-image-meta");
  // Fit contains the image in the area, keeping its aspect ratio; the readout is the scale shown.
  const kit::Rect fit = RectOf("editor-image-pixels");
  EXPECT_NEAR(fit.w / fit.h, 640.0 / 480.0, 0.01);
  EXPECT_LE(fit.w, 960);
  const std::string fit_label = fmt::format("{}%", std::lround(100.0 * fit.w / 640));
  EXPECT_NE(fit_label, "100%");
  EXPECT_EQ(Label("editor-zoom-label"), fit_label);

  // From fit, four steps of 0.25 give exactly 1.0, which draws the image at its 640 px.
  for (int i = 0; i < 4; ++i) Click(doc, "editor-zoom-in");
  EXPECT_FLOAT_EQ(doc->ImageZoom, 1.0f);
  EXPECT_EQ(Label("editor-zoom-label"), "100%");
  EXPECT_FLOAT_EQ(RectOf("editor-image-pixels").w, 640);
  Click(doc, "editor-zoom-in");
  EXPECT_EQ(Label("editor-zoom-label"), "125%");
  Click(doc, "editor-zoom-fit");
  EXPECT_FLOAT_EQ(doc->ImageZoom, 0.0f);
  Click(doc, "editor-zoom-in");
  // From fit, zoom in gives 0.25, and zoom out then computes 0.0, which means fit again.
  Click(doc, "editor-zoom-out");  // 0.25 goes back to fit
  EXPECT_FLOAT_EQ(doc->ImageZoom, 0.0f);
  EXPECT_EQ(Label("editor-zoom-label"), fit_label);

  const struct {
    double in;
    float want;
  } cases[] = {{NAN, 0}, {INFINITY, 0}, {0.001, 0}, {-1, 0}, {0.1, 0.25f}, {4.25, 4}, {1.25, 1.25f}};
  for (const auto& c : cases) {
    SetImageZoom(doc.get(), c.in);
    EXPECT_FLOAT_EQ(doc->ImageZoom, c.want) << c.in;
  }
  SetImageZoom(nullptr, 1);
}

TEST_F(PreviewTest, BinaryInspectorKindsSummaryAndDump) {
  const struct {
    std::string name, bytes, kind;
    bool summary;
  } cases[] = {
      {"tool.exe", "MZ\x90\x00\x03\x00\x00\x00"s, "Type: PE", false},
      {"lib.so",
       "\x7f"
       "ELF\x02\x01\x01\x00"s +
           std::string(64, '\0'),
       "Type: ELF", false},
      {"blob.bin", "\x01\x02\x03\x00\xff\xfe"s, "Type: Unknown", false},
      {"pic.dat", fx::MakePNG(640, 480), "Type: PNG", true},
  };
  for (const auto& c : cases) {
    auto doc = Open(c.name, c.bytes);
    ASSERT_TRUE(doc);
    ASSERT_TRUE(doc->Binary) << c.name;
    Draw(doc);
    EXPECT_TRUE(HasRole("binary-inspector")) << c.name;
    EXPECT_EQ(Label("editor-inspector-kind"), c.kind) << c.name;
    EXPECT_EQ(Has("editor-inspector-summary"), c.summary) << c.name;
    EXPECT_TRUE(Label("editor-inspector-dump").starts_with("00000000  ")) << c.name;
    // Image bytes get the media zoom row, transparent grid included (PNG reports alpha).
    EXPECT_EQ(Has("editor-media-checker"), c.summary) << c.name;
  }
  // The last case drawn is the PNG, so its summary is the one still on screen.
  EXPECT_EQ(Label("editor-inspector-summary"), "PNG · Image · 640 × 480");
}

// Only the file's head is read and kept; the inspector still states the whole file's size.
TEST_F(PreviewTest, TheInspectorStatesTheFilesSizeNotTheHeadItRead) {
  const std::string path = dir_.Join("big.bin");
  std::ofstream(path, std::ios::binary) << "\x7f"
                                           "ELF"
                                        << std::string(60, '\0');
  constexpr int64_t kSize = 3'000'000'000;  // sparse: nothing of it is written
  // resize_file extends the 64 written bytes to 3,000,000,000 without writing them. 3,000,000,000
  // / 1,048,576 ≈ 2861.02, which prints as "2861.0 MB".
  std::filesystem::resize_file(path, kSize);
  auto doc = manager_.Open(path);
  ASSERT_TRUE(doc) << doc.error().Message();
  ASSERT_TRUE((*doc)->Binary);
  Draw(*doc);
  EXPECT_EQ(Label("editor-inspector-size"), "2861.0 MB · 3000000000 bytes");
}

// Zoomed past its box the image can be scrolled to every edge; see-through pixels lie over a
// checkerboard; an SVG file is drawn as an image.
TEST_F(PreviewTest, ALargeImagePansTransparencyShowsAndSVGIsAnImage) {
  auto doc = Open("big.png", fx::MakePNG(1600, 1200));
  ASSERT_TRUE(doc && doc->ImageSrc);
  // At zoom 2 the 1600 × 1200 image becomes 3200 × 2400, larger than the area, so the area pans.
  SetImageZoom(doc.get(), 2);
  Draw(doc);
  Draw(doc);
  const kit::Rect area = RectOf("editor-image"), px = RectOf("editor-image-pixels");
  // It begins at the box's top left corner (centred, its left and top would lie out of reach).
  EXPECT_NEAR(px.x, area.x + 12, 1);
  EXPECT_NEAR(px.y, area.y + 12, 1);
  // Dragged by hand: the picture follows the pointer, a press on it is the area's, and the
  // far edge stops it.
  const float x0 = area.x + area.w / 2, y0 = area.y + area.h / 2;
  Draw(doc, {MoveTo(x0, y0), Down(x0, y0)});
  // Two moves in one frame add up to 150 × 90 px, and the picture moves by exactly that.
  Draw(doc, {MoveTo(x0 - 60, y0 - 40), MoveTo(x0 - 150, y0 - 90)});
  Draw(doc);
  kit::Rect moved = RectOf("editor-image-pixels");
  EXPECT_NEAR(moved.x, px.x - 150, 1);
  EXPECT_NEAR(moved.y, px.y - 90, 1);
  // A very large drag stops with the image's far edges at the area's padded edges, 12 px inside.
  Draw(doc, {MoveTo(x0 - 100000, y0 - 100000)});
  Draw(doc, {Up(x0 - 100000, y0 - 100000)});
  Draw(doc);
  moved = RectOf("editor-image-pixels");
  EXPECT_NEAR(moved.Right(), area.Right() - 12, 1) << "dragged past its right edge";
  EXPECT_NEAR(moved.Bottom(), area.Bottom() - 12, 1) << "dragged past its bottom edge";
  // Released, the pointer moves without moving the picture; a drag back returns it.
  Draw(doc, {MoveTo(x0, y0)});
  Draw(doc);
  EXPECT_NEAR(RectOf("editor-image-pixels").x, moved.x, 1);
  // Dragging far in the opposite direction brings the image back to its starting corner.
  Draw(doc, {MoveTo(x0, y0), Down(x0, y0)});
  Draw(doc, {MoveTo(x0 + 100000, y0 + 100000), Up(x0 + 100000, y0 + 100000)});
  Draw(doc);
  EXPECT_NEAR(RectOf("editor-image-pixels").x, px.x, 1);
  EXPECT_NEAR(RectOf("editor-image-pixels").y, px.y, 1);

  // Twenty wheel steps scroll the area down by more than 100 px.
  for (int i = 0; i < 20; ++i) Draw(doc, {MoveTo(area.x + 50, area.y + 50), Wheel(-5)});
  EXPECT_LT(RectOf("editor-image-pixels").y, px.y - 100) << "the wheel does not move the image";

  const std::string svg =
      "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"120\" height=\"80\">"
      "<circle cx=\"40\" cy=\"40\" r=\"30\" fill=\"red\"/></svg>";
  auto pic = Open("pic.svg", svg);
  ASSERT_TRUE(pic);
  ASSERT_TRUE(pic->IsImage);
  ASSERT_TRUE(pic->ImageSrc) << pic->ImageErr;
  EXPECT_EQ(pic->ImageWidth, 120);
  EXPECT_EQ(pic->ImageHeight, 80);
  EXPECT_TRUE(pic->ImageSrc->has_alpha);
  const auto& rgba = pic->ImageSrc->rgba;
  // RGBA rows are 120 px wide. Pixel (40, 40) is the circle's centre at (40 × 120 + 40) × 4 =
  // 19,840. Pixel (115, 5) lies 75 px right of and 35 px above the centre, beyond the radius of
  // 30, at (5 × 120 + 115) × 4 = 2,860.
  const size_t centre = (40 * 120 + 40) * 4, corner = (5 * 120 + 115) * 4;
  EXPECT_EQ(rgba[centre], 255);
  EXPECT_EQ(rgba[centre + 3], 255);
  EXPECT_EQ(rgba[corner + 3], 0);
  // A window that gives textures: the see-through picture lies on the checkerboard.
  static int fake_texture = 0;
  options_.ImageTexture = [](const std::shared_ptr<const ed::DecodedImage>&) { return kit::TextureRef{&fake_texture}; };
  Draw(pic);
  EXPECT_TRUE(HasRole("preview-checkerboard"));
  Draw(doc);
  // The PNG fixture drawn with the same callback shows no checkerboard.
  EXPECT_FALSE(HasRole("preview-checkerboard"));  // an opaque one does not
  options_.ImageTexture = nullptr;
}

TEST_F(PreviewTest, MediaZoomRowClampsBetweenTenAndEightHundredPercent) {
  const std::string png = fx::MakePNG(64, 64);
  PreviewContext pc;
  auto draw = [&](MediaPreviewState& st, std::vector<kit::InputEvent> ev = {}) {
    Frame(
        [&] {
          // Called directly, with a default context whose key is "editor", so the row's keys begin
          // with "editor-media". The flag true selects the dark palette.
          ui_->Box(kit::Style{}.Column().Fill(), [&] { RenderMediaInspector(*ui_, pc, true, "k", png, &st, 64); });
        },
        std::move(ev));
  };
  const struct {
    double zoom;
    std::string button, label;
  } cases[] = {{8, "editor-media-zoom-in", "800%"},
               {0.1, "editor-media-zoom-out", "10%"},
               {0, "", "100%"},
               {1, "editor-media-zoom-in", "125%"}};
  for (const auto& c : cases) {
    // A fresh state per case, so one case's zoom never carries into the next.
    MediaPreviewState st;
    st.Zoom = c.zoom;
    draw(st);
    if (!c.button.empty()) {
      const kit::Vec2 p = CenterOf(c.button);
      draw(st, {MoveTo(p.x, p.y), Down(p.x, p.y), Up(p.x, p.y)});
      draw(st);
    }
    EXPECT_EQ(Label("editor-media-zoom-label"), c.label) << c.zoom;
  }
}

// Damaged and empty files open and draw a preview or the inspector, never a crash.
TEST_F(PreviewTest, MalformedFilesShowAPreviewCardNeverACrash) {
  const std::string png = fx::MakePNG(32, 32);
  std::string broken_pdf =
      "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\nxref\n0 9\nbroken\n"
      "trailer << /Root 1 0 R >>\nstartxref\n99999\n%%EOF\n";
  const struct {
    std::string name, bytes, role, label_key, label_prefix;
  } cases[] = {
      {"truncated.png", png.substr(0, png.size() / 2), "preview-error", "editor-image-error",
       "Unable to preview image: "},
      {"bomb.png", fx::PNGHeaderClaiming(60000, 60000), "preview-error", "editor-image-error",
       "Unable to preview image: image exceeds preview size limit"},
      {"broken-xref.pdf", broken_pdf, "pdf-preview", "editor-pdf-meta", "PDF · 1 page(s) · "},
      {"empty.pdf", "", "pdf-preview", "editor-pdf-meta", "PDF · 1 page(s) · 0 B"},
      {"empty.png", "", "preview-error", "editor-image-error", "Unable to preview image: "},
      {"garbage.jpg", std::string(300, '\x07'), "preview-error", "editor-image-error", "Unable to preview image: "},
      {"empty.bin", "\0"s, "binary-inspector", "editor-inspector-kind", "Type: Unknown"},
  };
  for (const auto& c : cases) {
    auto doc = Open(c.name, c.bytes);
    ASSERT_TRUE(doc) << c.name;
    Draw(doc);
    Draw(doc);
    EXPECT_TRUE(HasRole(c.role)) << c.name;
    EXPECT_TRUE(Label(c.label_key).starts_with(c.label_prefix)) << c.name << ": " << Label(c.label_key);
  }
}

}  // namespace
}  // namespace kolu::ui::editor
