#include "agentchat/computer/frame.h"

#include <png.h>

#include <gtest/gtest.h>

#include "agentchat/computer/key_names.h"

namespace kolu::agentchat::computer {
namespace {

RGBAImage Solid(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  RGBAImage img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  for (size_t i = 0; i < img.Pix.size(); i += 4) {
    img.Pix[i] = r;
    img.Pix[i + 1] = g;
    img.Pix[i + 2] = b;
    img.Pix[i + 3] = 255;
  }
  return img;
}

void SetPixel(RGBAImage& img, int x, int y, uint8_t r, uint8_t g, uint8_t b) {
  uint8_t* p = img.Pix.data() + (static_cast<size_t>(y) * img.Width + x) * 4;
  p[0] = r;
  p[1] = g;
  p[2] = b;
}

RGBAImage DecodePNG(const std::string& data) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  RGBAImage out;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) return out;
  image.format = PNG_FORMAT_RGBA;
  out.Width = static_cast<int>(image.width);
  out.Height = static_cast<int>(image.height);
  out.Pix.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.Pix.data(), 0, nullptr)) return {};
  return out;
}

bool IsJPEG(const std::string& d) { return d.size() > 3 && d.substr(0, 3) == "\xff\xd8\xff"; }

TEST(Frame, EmptyFrameIsRefused) {
  FrameDiffCache cache;
  for (const RGBAImage& img : {RGBAImage{}, RGBAImage{0, 10, {}}, RGBAImage{4, 4, std::vector<uint8_t>(10)}}) {
    auto r = EncodeDesktopFrame(&cache, img, "png", 0, 0, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "computer use: empty frame");
  }
}

TEST(Frame, FormatSelectsEncoder) {
  const RGBAImage img = Solid(40, 30, 10, 200, 30);
  struct Case {
    const char* format;
    bool png;
  } cases[] = {{" PNG\t", true}, {"image/png", true}, {"Image/PNG\n", true}, {"jpeg", false},
               {"webp", false},  {"", false},         {"png8", false}};
  for (const auto& c : cases) {
    auto r = EncodeDesktopFrame(nullptr, img, c.format, 0, 0, false);
    ASSERT_TRUE(r) << c.format;
    EXPECT_EQ(r->MIME, c.png ? "image/png" : "image/jpeg") << c.format;
    EXPECT_EQ(IsJPEG(r->Data), !c.png) << c.format;
    EXPECT_TRUE(r->Changed);  // no cache: always a change
    EXPECT_EQ(r->DiffRatio, 1);
  }
}

TEST(Frame, PNGKeepsEveryPixel) {
  RGBAImage img = Solid(37, 19, 1, 2, 3);
  SetPixel(img, 36, 18, 250, 128, 7);
  auto r = EncodeDesktopFrame(nullptr, img, "png", 0, 0, false);
  ASSERT_TRUE(r);
  const RGBAImage back = DecodePNG(r->Data);
  EXPECT_EQ(back.Width, 37);
  EXPECT_EQ(back.Height, 19);
  EXPECT_EQ(back.Pix, img.Pix);
}

TEST(Frame, UnchangedScreenReusesTheEncodingOnlyWhenAskedWithTheSameSettings) {
  FrameDiffCache cache;
  const RGBAImage img = Solid(100, 60, 50, 60, 70);
  auto first = EncodeDesktopFrame(&cache, img, "jpeg", 0, 0, true);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Changed);
  EXPECT_EQ(first->DiffRatio, 1);
  EXPECT_FALSE(first->Reused);

  auto again = EncodeDesktopFrame(&cache, img, "jpeg", 82, 0, true);  // 0 and 82 are one quality
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Reused);
  EXPECT_FALSE(again->Changed);
  EXPECT_EQ(again->DiffRatio, 0);
  EXPECT_EQ(again->Data, first->Data);

  struct Case {
    const char* what;
    const char* format;
    int quality;
    bool skip;
  } cases[] = {{"without skip", "jpeg", 82, false},
               {"another quality", "jpeg", 150, true},
               {"quality 100 after 150", "jpeg", 100, true}};
  for (const auto& c : cases) {
    auto r = EncodeDesktopFrame(&cache, img, c.format, c.quality, 0, c.skip);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Reused, std::string_view(c.what) == "quality 100 after 150") << c.what;  // 150 is clamped to 100
    EXPECT_FALSE(r->Changed) << c.what;
    EXPECT_EQ(r->DiffRatio, 0) << c.what;
  }
  // The quality is part of the match even for PNG.
  ASSERT_TRUE(EncodeDesktopFrame(&cache, img, "png", 50, 0, true));
  EXPECT_FALSE(EncodeDesktopFrame(&cache, img, "png", 60, 0, true)->Reused);
  EXPECT_TRUE(EncodeDesktopFrame(&cache, img, "png", 60, 0, true)->Reused);
}

TEST(Frame, ChangeRatioCountsTiles) {
  FrameDiffCache cache;
  RGBAImage img = Solid(1920, 1080, 30, 30, 30);
  ASSERT_TRUE(EncodeDesktopFrame(&cache, img, "jpeg", 0, 640, false));
  EXPECT_EQ(cache.DiffRatio(img.Pix.data(), img.Pix.size(), 1920, 1080), 0);
  SetPixel(img, 1000, 500, 31, 30, 30);  // one pixel, not a sample point: only the FNV bits see it
  EXPECT_DOUBLE_EQ(cache.DiffRatio(img.Pix.data(), img.Pix.size(), 1920, 1080), 1.0 / 8160);
  EXPECT_TRUE(cache.Changed(img.Pix.data(), img.Pix.size(), 1920, 1080));
  EXPECT_EQ(cache.DiffRatio(img.Pix.data(), img.Pix.size() - 1, 1920, 1080), 1);  // short buffer
  const RGBAImage other = Solid(1920, 1088, 30, 30, 30);
  EXPECT_EQ(cache.DiffRatio(other.Pix.data(), other.Pix.size(), 1920, 1088), 1);  // another size
}

TEST(Frame, TileHashHasLumaGradientAndColourParts) {
  // Bright left half, dark right half: the pair between sample columns 3 and 4 falls in every row.
  RGBAImage img = Solid(16, 16, 200, 200, 200);
  for (int y = 0; y < 16; ++y)
    for (int x = 8; x < 16; ++x) SetPixel(img, x, y, 0, 0, 0);
  const uint64_t h = TilePerceptualHash(img.Pix.data(), 16, 16, 0, 0);
  EXPECT_EQ(h >> 56, 100u);  // mean of 200 and 0 luma over the samples
  const uint64_t gradient = (h >> 32) & 0xffffff;
  EXPECT_EQ(gradient, (1u << 3) | (1u << 10) | (1u << 17));  // rows 0 to 2; row 3's pair is the 25th
  SetPixel(img, 1, 1, 200, 200, 201);                        // not sampled
  const uint64_t h2 = TilePerceptualHash(img.Pix.data(), 16, 16, 0, 0);
  EXPECT_EQ(h2 >> 32, h >> 32);
  EXPECT_NE(h2 & 0xffffffff, h & 0xffffffff);
  EXPECT_EQ(ComputeTileHashes(img.Pix.data(), 17, 16).size(), 0u + 2);  // edge tiles are smaller
}

TEST(Frame, DownscaleMapsBackToTheScreen) {
  struct Case {
    int w, h, limit, want_w, want_h;
    double sx, sy;
  } cases[] = {{1920, 1080, 0, 1920, 1080, 1, 1},
               {1920, 1080, 1920, 1920, 1080, 1, 1},
               {1920, 1080, 4000, 1920, 1080, 1, 1},
               {1920, 1080, 1280, 1280, 720, 1.5, 1.5},
               {1000, 3, 100, 100, 1, 10, 3}};
  for (const auto& c : cases) {
    const ScaledImage s = DownscaleRGBA(Solid(c.w, c.h, 1, 2, 3), c.limit);
    EXPECT_EQ(s.Image.Width, c.want_w) << c.w << "x" << c.h << " to " << c.limit;
    EXPECT_EQ(s.Image.Height, c.want_h) << c.w << "x" << c.h << " to " << c.limit;
    EXPECT_DOUBLE_EQ(s.ScaleX, c.sx);
    EXPECT_DOUBLE_EQ(s.ScaleY, c.sy);
  }
  RGBAImage two = Solid(2, 1, 10, 0, 255);
  SetPixel(two, 1, 0, 21, 3, 0);
  const ScaledImage one = DownscaleRGBA(two, 1);
  EXPECT_EQ(one.Image.Pix, (std::vector<uint8_t>{15, 1, 127, 255}));  // box average, truncated
}

TEST(Frame, BGRAConversion) {
  const uint8_t px[] = {1, 2, 3, 0, 9, 8, 7, 77};
  EXPECT_EQ(ImageFromBGRA(px, sizeof px, 2, 1).Pix, (std::vector<uint8_t>{3, 2, 1, 255, 7, 8, 9, 255}));
  EXPECT_EQ(ImageFromBGRA(px, sizeof px, 3, 1).Pix, std::vector<uint8_t>(12, 0));  // short: blank, no overread
}

TEST(Frame, DragPath) {
  struct Case {
    int x1, y1, x2, y2;
    size_t points;
  } cases[] = {{5, 5, 5, 5, 1}, {0, 0, 10, 0, 9}, {0, 0, 1000, 0, 49}, {0, 0, 120, 160, 18}};
  for (const auto& c : cases) {
    const auto path = InterpolateDrag(c.x1, c.y1, c.x2, c.y2);
    ASSERT_EQ(path.size(), c.points) << c.x2 << "," << c.y2;
    EXPECT_EQ(path.front(), std::pair(c.x1, c.y1));
    EXPECT_EQ(path.back(), std::pair(c.x2, c.y2));
  }
}

TEST(KeyNames, Table) {
  struct Case {
    const char* name;
    uint32_t sym;  // 0: not a key
  } cases[] = {{"A", 'a'},          {"a", 'a'},       {"7", '7'},          {" Enter ", 0xff0d},
               {"return", 0xff0d},  {"CTRL", 0xffe3}, {"control", 0xffe3}, {"win", 0xffeb},
               {"command", 0xffeb}, {"f1", 0xffbe},   {"F12", 0xffc9},     {"page_down", 0xff56},
               {"del", 0xffff},     {"space", ' '},   {"insert", 0},       {"capslock", 0},
               {"f13", 0},          {";", 0},         {"ab", 0},           {"", 0}};
  for (const auto& c : cases) {
    const auto sym = KeysymForName(c.name);
    EXPECT_EQ(sym.value_or(0), c.sym) << c.name;
  }
}

TEST(ShouldPasteTextTest, LongCJKOrMultiLineTextIsPasted) {
  auto repeat = [](std::string_view unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
  };
  struct Case {
    std::string text;
    bool paste;
  } cases[] = {
      {repeat("中", 48), false},      {repeat("中", 49), true},
      {repeat("a", 48) + "\n", true}, {repeat("a", 48) + "ア", true},
      {repeat("a", 48) + "한", true}, {repeat("a", 200), false},
      {repeat("é", 60), false},       {"中\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ShouldPasteText(c.text), c.paste) << c.text;
}

}  // namespace
}  // namespace kolu::agentchat::computer
