/*
 * Exercises the preview helpers with table-driven cases: hex dump layout, magic-number detection,
 * header-only image facts, decoding that refuses oversized headers, PDF inspection through
 * poppler, and the fingerprint cache. The PDF tests build their input with ghostscript and skip
 * when it is absent; the cache test registers editor texts first so metadata lines compare against
 * English strings.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/testing/temp_dir.h"
#include "editor/preview/fixtures_for_tests.h"
#include "editor/preview/image.h"
#include "editor/preview/inspector.h"
#include "editor/preview/pdf.h"
#include "editor/texts.h"

namespace kolu::editor::preview {
namespace {

using namespace std::string_literals;
using testing::MakeJPEG;
using testing::MakePDF;
using testing::MakePNG;
using testing::PNGHeaderClaiming;

// The classic one-pixel GIF, and the same with a second frame before the trailer.
const std::string kGIF1 =
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00,"
    "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02"
    "D\x01\x00;"s;
// Drops kGIF1's final byte and appends a second copy of its image block plus the same end byte, so
// the block walk counts two descriptors.
std::string TwoFrameGIF() {
  std::string g = kGIF1.substr(0, kGIF1.size() - 1);
  return g +
         ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02"
         "D\x01\x00;"s;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Six bytes leave ten cells of three spaces, hence 30; 'abc' capped at 2 leaves 14 cells, hence
// 42; a zero limit or empty input yields an empty string.
TEST(HexDump, RowsOffsetsAndLimits) {
  struct Case {
    std::string bytes;
    int limit;
    std::string want;
  } cases[] = {
      {"Hello\0"s, 4096, "00000000  48 65 6C 6C 6F 00 " + std::string(30, ' ') + " |Hello.|\n"},
      {"Hello\0"s, 0, ""},
      {"", 16, ""},
      {"abc", 2, "00000000  61 62 " + std::string(42, ' ') + " |ab|\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatHexASCII(c.bytes, c.limit), c.want) << c.bytes;

  // Twenty bytes make one full row of 16 and a second row of 4.
  const std::string twenty(20, 'x');
  const std::string dump = FormatHexASCII(twenty, 4096);
  ASSERT_EQ(std::count(dump.begin(), dump.end(), '\n'), 2);
  EXPECT_EQ(dump.find('\n'), 77u);  // a full row: 10 + 16 x 3 + 2 + 16 + 1
  EXPECT_EQ(dump.substr(78, 10), "00000010  ");
}

// Near-misses probe the boundaries: RIFF with another tag at byte 8 is not WebP, and the SQLite
// text without its NUL is one byte short of the 16-byte prefix.
TEST(BinaryKind, MagicNumbersInTableOrder) {
  const struct {
    std::string bytes, kind;
  } cases[] = {
      {MakePNG(2, 2), "PNG"},
      {MakeJPEG(2, 2), "JPEG"},
      {kGIF1, "GIF"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "WebP"},
      {"RIFF\x10\x00\x00\x00WAVE"s, ""},
      {"%PDF-1.7\n", "PDF"},
      {"PK\x03\x04rest"s, "ZIP"},
      {"PK\x05\x06"s, "ZIP"},
      {"MZ\x90\x00"s, "PE"},
      {"\x7f"
       "ELF\x02\x01"s,
       "ELF"},
      {"\xCF\xFA\xED\xFE"s, "Mach-O"},
      {"\xCA\xFE\xBA\xBE"s, "Mach-O"},
      {"SQLite format 3\0tail"s, "SQLite"},
      {"SQLite format 3"s, ""},
      {"\0asm\x01\0\0\0"s, "WASM"},
      {"\x1f\x8b\x08"s, "GZIP"},
      {"plain text", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectBinaryKind(c.bytes), c.kind) << c.kind;
}

TEST(ImageFacts, HeadersGiveSizeFramesAndAlpha) {
  // VP8L: width-1 = 99, height-1 = 49, alpha bit 28 set.
  const uint32_t v = 99u | (49u << 14) | (1u << 28);
  // Byte 20 carries the required 0x2F, v follows little-endian at bytes 21–24, and padding to 30
  // passes the length check.
  std::string vp8l = "RIFF\x00\x00\x00\x00WEBPVP8L\x00\x00\x00\x00\x2f"s;
  for (int i = 0; i < 4; ++i) vp8l.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  vp8l.resize(30, '\0');
  const WebPSize lossless = ParseWebPDimensions(vp8l);
  EXPECT_EQ(lossless.width, 100);
  EXPECT_EQ(lossless.height, 50);
  EXPECT_TRUE(lossless.alpha);
  std::string vp8x = "RIFF\x00\x00\x00\x00WEBPVP8X\x0a\x00\x00\x00\x10\x00\x00\x00\x1f\x03\x00\xdf\x01\x00"s;
  vp8x.resize(30, '\0');
  const WebPSize extended = ParseWebPDimensions(vp8x);
  EXPECT_EQ(extended.width, 800);
  EXPECT_EQ(extended.height, 480);
  EXPECT_TRUE(extended.alpha);
  EXPECT_EQ(ParseWebPDimensions(vp8x.substr(0, 29)).width, 0);

  const struct {
    std::string bytes, kind;
    int w, h, frames;
    bool alpha;
  } cases[] = {
      {MakePNG(640, 480), "PNG", 640, 480, 1, true},
      {MakeJPEG(33, 17), "JPEG", 33, 17, 1, false},
      {kGIF1, "GIF", 1, 1, 1, true},
      {TwoFrameGIF(), "GIF", 1, 1, 2, true},
      {vp8l, "WebP", 100, 50, 1, true},
  };
  for (const auto& c : cases) {
    const ImageMetadata m = InspectImageMetadata(c.bytes);
    ASSERT_TRUE(m.ok) << c.kind;
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.width, c.w) << c.kind;
    EXPECT_EQ(m.height, c.h) << c.kind;
    EXPECT_EQ(m.frames, c.frames) << c.kind;
    EXPECT_EQ(m.alpha, c.alpha) << c.kind;
  }
  EXPECT_FALSE(InspectImageMetadata("MZ\x90").ok);
  // Twenty bytes still carry the PNG prefix, so the failure comes from the header read giving no
  // positive size.
  EXPECT_FALSE(InspectImageMetadata(MakePNG(4, 4).substr(0, 20)).ok);
  // A JPEG header is read without stb's own size refusal.
  const ImageHeader big_jpeg = ReadImageHeader("\xFF\xD8\xFF\xC0\x00\x11\x08\xEA\x60\xEA\x60\x03"s);
  EXPECT_EQ(big_jpeg.format, "JPEG");
  EXPECT_EQ(big_jpeg.width, 60000);
  EXPECT_EQ(big_jpeg.height, 60000);
}

TEST(ImageDecode, BoundedBeforeAnyPixelIsAllocated) {
  const std::string png = MakePNG(64, 40);
  auto ok = DecodeImage(png);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->width, 64);
  EXPECT_EQ(ok->height, 40);
  EXPECT_EQ(ok->rgba.size(), 64u * 40u * 4u);
  auto jpeg = DecodeImage(MakeJPEG(20, 10));
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->width, 20);

  // A 60,000 x 60,000 header would be 14 GB of RGBA: refused from the header alone.
  const ImageHeader bomb = ReadImageHeader(PNGHeaderClaiming(60000, 60000));
  EXPECT_EQ(bomb.width, 60000);
  // One side of 16,385 is only 16,385 pixels, far under the pixel bound, so this case checks the
  // side bound on its own.
  const struct {
    std::string name, bytes, error;
  } bad[] = {
      {"bomb-sized header", PNGHeaderClaiming(60000, 60000), "preview: image exceeds preview size limit"},
      {"one side too long", PNGHeaderClaiming(kMaxImageSide + 1, 1), "preview: image exceeds preview size limit"},
      {"empty", "", "preview: unknown image format"},
      {"not an image", "hello", "preview: unknown image format"},
  };
  for (const auto& c : bad) {
    auto r = DecodeImage(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
  }
  // Damaged bodies fail with the decoder's reason, never a crash.
  for (size_t cut : {size_t{30}, png.size() / 2, png.size() - 12}) {
    auto r = DecodeImage(png.substr(0, cut));
    EXPECT_FALSE(r) << cut;
  }
}

TEST(PDFFacts, PagesSizeAndThumbnailFromARealPDF) {
  testutil::TempDir dir;
  const std::string path = dir.Join("two.pdf");
  if (!MakePDF(path, 2)) GTEST_SKIP() << "ghostscript is not installed";
  const std::string bytes = ReadFile(path);
  auto facts = InspectPDF(bytes);
  ASSERT_TRUE(facts) << facts.error().Message();
  EXPECT_EQ(facts->pages, 2);
  EXPECT_NEAR(facts->page_width, 612, 0.5);
  EXPECT_NEAR(facts->page_height, 792, 0.5);
  const Image& t = facts->thumbnail;
  // Thumbnail scales the longer 792-point side to kPDFThumbSide: dpi = 72 × 360 / 792 ≈ 32.7, so
  // the page renders 360 pixels tall.
  EXPECT_EQ(std::max(t.width, t.height), kPDFThumbSide);
  ASSERT_EQ(t.rgba.size(), static_cast<size_t>(t.width) * static_cast<size_t>(t.height) * 4);
  // The blue band is drawn: some pixel is far from the white paper.
  bool blue = false;
  // Index i is red and i + 2 blue, so this also checks Thumbnail's reordering of poppler's
  // in-memory B, G, R, A bytes; a missed swap would read the band as red.
  for (size_t i = 0; i + 3 < t.rgba.size() && !blue; i += 4) blue = t.rgba[i + 2] > 150 && t.rgba[i] < 90;
  EXPECT_TRUE(blue);
}

TEST(PDFFacts, DamagedFilesAreErrorsOrStillReadNeverACrash) {
  testutil::TempDir dir;
  const std::string path = dir.Join("two.pdf");
  if (!MakePDF(path, 2)) GTEST_SKIP() << "ghostscript is not installed";
  const std::string good = ReadFile(path);
  std::string broken_xref = good;
  // Every 'xref' becomes 'xqzf', which also turns the 'startxref' keyword into 'startxqzf'.
  for (size_t at = broken_xref.find("xref"); at != std::string::npos; at = broken_xref.find("xref", at + 1)) {
    broken_xref.replace(at, 4, "xqzf");
  }
  // at + 10 passes the nine letters and one following byte, then four bytes are overwritten with
  // 9999.
  if (size_t at = broken_xref.rfind("startxqzf"); at != std::string::npos) broken_xref.replace(at + 10, 4, "9999");
  const struct {
    std::string name, bytes;
    // may_read marks inputs poppler is allowed to recover; the others must come back as errors.
    bool may_read;
  } cases[] = {
      {"broken xref", broken_xref, true},
      {"cut in half", good.substr(0, good.size() / 2), true},
      {"header only", "%PDF-1.7\n", false},
      {"empty", "", false},
      {"garbage", std::string(4096, '\x07'), false},
  };
  for (const auto& c : cases) {
    auto r = InspectPDF(c.bytes);
    if (r) {
      EXPECT_TRUE(c.may_read) << c.name;
      EXPECT_GE(r->pages, 1) << c.name;
    } else {
      EXPECT_FALSE(r.error().Message().empty()) << c.name;
    }
  }
}

TEST(InspectorCacheTest, FactsFollowTheStampAndTrimming) {
  RegisterEditorTexts();
  i18n::SetLocale("en");
  InspectorCache cache;
  const std::string png = MakePNG(640, 480);
  InspectorFingerprint f = cache.Fingerprint("/a.png", png, 0, static_cast<int64_t>(png.size()));
  EXPECT_EQ(f.kind, "PNG");
  EXPECT_TRUE(f.found);
  EXPECT_EQ(f.metadata, "Image · 640 × 480");
  // inspected is min(length, 256), so 256 here means the generated PNG is at least that long.
  EXPECT_EQ(f.inspected, 256);
  // The same stamp answers the stored facts even for other bytes; another size computes anew.
  const std::string elf =
      "\x7f"
      "ELF" +
      std::string(600, '\0');
  EXPECT_EQ(cache.Fingerprint("/a.png", elf.substr(0, png.size()), 0, static_cast<int64_t>(png.size())).kind, "PNG");
  EXPECT_EQ(cache.Fingerprint("/a.png", elf, 0, static_cast<int64_t>(elf.size())).kind, "ELF");
  const InspectorFingerprint pdf = cache.Fingerprint("/p.pdf", "%PDF-1.4 /Type /Pages /Type /Page", 0, 33);
  EXPECT_EQ(pdf.pdfPages, 2);
  EXPECT_EQ(pdf.metadata, "PDF · 2 page(s)");

  // Each 'MZ' entry costs 2, so 300 of them stay far under 64 MiB and the 256-entry cap alone
  // bounds Len.
  for (int i = 0; i < 300; ++i) cache.Fingerprint("/f" + std::to_string(i), "MZ", 0, 2);
  EXPECT_EQ(cache.Len(), 256);
  cache.Trim(false);
  EXPECT_EQ(cache.Len(), 64);
  cache.Trim(true);
  EXPECT_EQ(cache.Len(), 0);
}

// 1,048,575 / 1024 is 1023.999, which rounds to 1024.0 KB because MB starts one byte later; -5
// takes the byte branch.
TEST(ByteSize, Boundaries) {
  const struct {
    int64_t n;
    const char* want;
  } cases[] = {{0, "0 B"},  {1023, "1023 B"}, {1024, "1.0 KB"}, {1'048'575, "1024.0 KB"}, {1'048'576, "1.0 MB"},
               {-5, "-5 B"}};
  for (const auto& c : cases) EXPECT_EQ(FormatByteSize(c.n), c.want) << c.n;
}

}  // namespace
}  // namespace kolu::editor::preview
