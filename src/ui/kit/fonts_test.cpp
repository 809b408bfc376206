#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "ui/kit/fonts.h"
#include "ui/kit/text_layout.h"

namespace kolu::ui::kit {
namespace {

// A private ImGui atlas per test: each FontSystem below starts from nothing.
class FontsTest : public ::testing::Test {
 protected:
  std::unique_ptr<FontSystem> Make(FontFiles files = {}, GlyphTextures textures = {}) {
    atlases_.push_back(std::make_unique<ImFontAtlas>());
    auto made = FontSystem::New(atlases_.back().get(), std::move(files), std::move(textures));
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().Message());
    if (!made) return nullptr;
    // Whatever a test asks for is baked at once, however loaded the machine; the budget's own
    // tests set one.
    (*made)->SetBakeBudget(std::chrono::hours(1));
    return std::move(*made);
  }

  // Region of a page holding one glyph: its pixels as drawn into a fresh draw list.
  static std::vector<ImDrawVert> Quads(FontSystem& fonts, const FontRef& f, std::string_view text,
                                       ImU32 color = 0xFFFFFFFFu, ImTextureID* texture = nullptr) {
    ImDrawListSharedData shared;
    ImDrawList dl(&shared);
    dl._ResetForNewFrame();
    dl.PushClipRect(ImVec2(0, 0), ImVec2(4000, 4000));
    dl.PushTextureID(nullptr);
    fonts.DrawText(&dl, f, 10, 10, color, text);
    std::vector<ImDrawVert> out(dl.VtxBuffer.begin(), dl.VtxBuffer.end());
    if (texture != nullptr)
      for (const ImDrawCmd& c : dl.CmdBuffer)
        if (c.ElemCount > 0) *texture = c.TextureId;
    return out;
  }

  std::vector<std::unique_ptr<ImFontAtlas>> atlases_;
};

constexpr ImU32 kRed = 0xFF0000FFu;

std::string Utf8(char32_t cp) {
  std::string s;
  base::AppendUTF8(s, cp);
  return s;
}

TEST_F(FontsTest, NewGlyphsAreAddedBesideTheOldOnesWithoutARebuild) {
  struct Upload {
    int x, y, w, h;
  };
  std::vector<Upload> uploads;
  int created = 0;
  GlyphTextures tex;
  tex.create = [&](int, int, bool) {
    ++created;
    return reinterpret_cast<void*>(static_cast<intptr_t>(created));
  };
  tex.update = [&](void*, bool, int x, int y, int w, int h, const uint8_t*, int) { uploads.push_back({x, y, w, h}); };
  auto fonts = Make({}, tex);
  ASSERT_TRUE(fonts);
  FontRef f = fonts->Get(false, Weight::kRegular, 13);
  for (char32_t cp = U'一'; cp < U'一' + 200; ++cp) fonts->Advance(f, cp);
  EXPECT_TRUE(fonts->PrepareFrame());
  ASSERT_EQ(fonts->Stats().pages, 1);
  const FontSystem::PageView page = fonts->PageAt(0);
  std::vector<uint8_t> before(page.pixels, page.pixels + page.width * page.height * page.bytes_per_pixel);
  uint64_t bytes_before = fonts->Stats().uploaded_bytes;

  // One more character per frame, as a reply streams in: each frame uploads that glyph only.
  uploads.clear();
  for (char32_t cp = 0x5000; cp < 0x5000 + 30; ++cp) {
    fonts->Advance(f, cp);
    EXPECT_TRUE(fonts->PrepareFrame());
  }
  ASSERT_EQ(uploads.size(), 30u);
  for (const Upload& u : uploads) {
    EXPECT_LE(u.w, 20);
    EXPECT_LE(u.h, 20);
  }
  EXPECT_LT(fonts->Stats().uploaded_bytes - bytes_before, 30u * 20 * 20);
  EXPECT_EQ(created, 1);
  // What was there is untouched: every pixel that held ink before still holds the same.
  const FontSystem::PageView after = fonts->PageAt(0);
  size_t changed_ink = 0;
  for (size_t i = 0; i < before.size(); ++i)
    if (before[i] != 0 && after.pixels[i] != before[i]) ++changed_ink;
  EXPECT_EQ(changed_ink, 0u);
  // Nothing new: nothing uploaded.
  uploads.clear();
  fonts->Advance(f, U'一');
  EXPECT_FALSE(fonts->PrepareFrame());
  EXPECT_TRUE(uploads.empty());
}

TEST_F(FontsTest, FullPagesOpenANewPage) {
  auto fonts = Make();
  ASSERT_TRUE(fonts);
  FontRef big = fonts->Get(false, Weight::kRegular, 64);
  for (char32_t cp = U'一'; cp < U'一' + 400; ++cp) fonts->Advance(big, cp);
  while (fonts->HasPendingWork()) fonts->PrepareFrame();
  EXPECT_GE(fonts->Stats().pages, 2);
  // Glyphs on the second page still draw, from that page.
  ImTextureID first_tex = nullptr, last_tex = nullptr;
  EXPECT_EQ(Quads(*fonts, big, Utf8(U'一'), 0xFFFFFFFFu, &first_tex).size(), 4u);
  EXPECT_EQ(Quads(*fonts, big, Utf8(U'一' + 399), 0xFFFFFFFFu, &last_tex).size(), 4u);
  EXPECT_NE(first_tex, last_tex);
}

TEST_F(FontsTest, CharactersAboveTheBasicPlaneAreDrawn) {
  if (!std::filesystem::exists(FontFiles{}.emoji)) GTEST_SKIP() << "no emoji font installed";
  auto fonts = Make();
  ASSERT_TRUE(fonts);
  FontRef f = fonts->Get(false, Weight::kRegular, 13);
  for (char32_t cp : {U'\U0001F600', U'\U0001F680', U'\U0001F44D'}) {
    SCOPED_TRACE(static_cast<unsigned>(cp));
    EXPECT_TRUE(fonts->HasGlyph(f, cp));
    float adv = fonts->Advance(f, cp);
    EXPECT_GT(adv, 8);
    EXPECT_LT(adv, 20);
    EXPECT_EQ(Quads(*fonts, f, Utf8(cp)).size(), 4u);
  }
  // Between two letters an emoji takes its own room.
  EXPECT_EQ(Quads(*fonts, f, "a\U0001F600b").size(), 12u);
  // The colour glyph is drawn in its own colours: the vertex colour keeps only the text's
  // alpha, where a monochrome glyph takes the text colour.
  std::vector<ImDrawVert> v = Quads(*fonts, f, "\U0001F600", kRed);
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0].col, 0xFFFFFFFFu);
  v = Quads(*fonts, f, "a", kRed);
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0].col, kRed);
  // A character no face has is the missing-glyph box, not an emoji.
  EXPECT_FALSE(fonts->HasGlyph(f, U'\U000E0FFF'));
}

TEST_F(FontsTest, MissingEmojiFontIsNoError) {
  FontFiles files;
  files.emoji = "/nonexistent/emoji.ttf";
  auto fonts = Make(files);
  ASSERT_TRUE(fonts);
  FontRef f = fonts->Get(false, Weight::kRegular, 13);
  // Whatever the text faces have draws in the text colour; the rest keeps its room as a box.
  EXPECT_GT(fonts->Advance(f, U'\U0001F600'), 0);
  for (const ImDrawVert& v : Quads(*fonts, f, "\U0001F600\U0001F680", kRed)) EXPECT_EQ(v.col, kRed);
}

TEST_F(FontsTest, LocaleChoosesTheRegionalForms) {
  struct Case {
    const char* locale;
    CjkRegion want;
  };
  const Case cases[] = {
      {"zh-Hans", CjkRegion::kSimplifiedChinese},
      {"zh_CN.UTF-8", CjkRegion::kSimplifiedChinese},
      {"zh", CjkRegion::kSimplifiedChinese},
      {"zh-SG", CjkRegion::kSimplifiedChinese},
      {"zh-Hant", CjkRegion::kTraditionalChinese},
      {"zh_TW.UTF-8", CjkRegion::kTraditionalChinese},
      {"zh-Hant-TW", CjkRegion::kTraditionalChinese},
      {"zh-HK", CjkRegion::kHongKong},
      {"zh-Hant-HK", CjkRegion::kHongKong},
      {"zh_MO", CjkRegion::kHongKong},
      {"ja", CjkRegion::kJapanese},
      {"ja_JP.UTF-8", CjkRegion::kJapanese},
      {"JA-jp", CjkRegion::kJapanese},
      {"ko-KR", CjkRegion::kKorean},
      {"en-US", CjkRegion::kSimplifiedChinese},
      {"", CjkRegion::kSimplifiedChinese},
  };
  for (const Case& c : cases) EXPECT_EQ(CjkRegionForLocale(c.locale), c.want) << c.locale;
}

// The pixels one glyph draws with, at a fixed size.
std::vector<uint8_t> GlyphPixels(FontSystem& fonts, char32_t cp) {
  FontRef f = fonts.Get(false, Weight::kRegular, 40);
  fonts.Advance(f, cp);
  FontSystem::PageView p = fonts.PageAt(0);
  return std::vector<uint8_t>(p.pixels, p.pixels + p.width * p.height * p.bytes_per_pixel);
}

TEST_F(FontsTest, JapaneseAndTraditionalChineseAreNotDrawnWithSimplifiedForms) {
  // 骨 is written differently in mainland, Taiwan and Japanese typography.
  for (char32_t cp : {U'骨'}) {
    SCOPED_TRACE(static_cast<unsigned>(cp));
    std::vector<uint8_t> by_region[3];
    CjkRegion regions[3] = {CjkRegion::kSimplifiedChinese, CjkRegion::kTraditionalChinese, CjkRegion::kJapanese};
    for (int i = 0; i < 3; ++i) {
      FontFiles files;
      files.cjk_region = regions[i];
      auto fonts = Make(files);
      ASSERT_TRUE(fonts);
      by_region[i] = GlyphPixels(*fonts, cp);
    }
    EXPECT_NE(by_region[0], by_region[1]);
    EXPECT_NE(by_region[0], by_region[2]);
    // The same region twice draws the same.
    FontFiles files;
    auto again = Make(files);
    EXPECT_EQ(GlyphPixels(*again, cp), by_region[0]);
  }
}

TEST_F(FontsTest, FacesOpenOnlyWhenACharacterNeedsThem) {
  auto fonts = Make();
  ASSERT_TRUE(fonts);
  EXPECT_EQ(fonts->Stats().faces_open, 0);
  FontRef sans = fonts->Get(false, Weight::kRegular, 13);
  for (char c : std::string_view("Latin text only")) fonts->Advance(sans, static_cast<unsigned char>(c));
  EXPECT_EQ(fonts->Stats().faces_open, 1);
  fonts->Advance(sans, U'中');
  EXPECT_EQ(fonts->Stats().faces_open, 2);
  // The bold style shares no face with the regular one, the mono style falls back through sans.
  FontRef mono = fonts->Get(true, Weight::kRegular, 13);
  fonts->Advance(mono, U'文');
  EXPECT_EQ(fonts->Stats().faces_open, 3);
  // Another size of an open face opens nothing.
  fonts->Advance(fonts->Get(false, Weight::kRegular, 20), U'字');
  EXPECT_EQ(fonts->Stats().faces_open, 3);
  // Italic prose has a slanted face of its own; its ideographs come from the upright CJK face.
  FontRef italic = fonts->Get(false, Weight::kRegular, 13, true);
  fonts->Advance(italic, U'a');
  EXPECT_EQ(fonts->Stats().faces_open, 4);
  fonts->Advance(italic, U'字');
  EXPECT_EQ(fonts->Stats().faces_open, 4);
}

TEST_F(FontsTest, UnusableFontFilesAreRefusedWithoutBlocking) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kolu-fonts-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dir = tmpl;
  struct Cleanup {
    std::filesystem::path p;
    ~Cleanup() { std::filesystem::remove_all(p); }
  } cleanup{dir};
  std::string fifo = (dir / "fifo.ttf").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string empty = (dir / "empty.ttf").string();
  std::ofstream(empty).close();
  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {
      {"missing", (dir / "none.ttf").string()},
      {"folder", dir.string()},
      {"fifo", fifo},
      {"empty", empty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FontFiles files;
    files.sans = c.path;
    ImFontAtlas atlas;
    auto made = FontSystem::New(&atlas, files);
    EXPECT_FALSE(made.has_value());
  }
}

TEST_F(FontsTest, AFrameBakesWithinItsBudgetAndTheRestFollows) {
  auto fonts = Make();
  ASSERT_TRUE(fonts);
  fonts->SetBakeBudget(std::chrono::milliseconds(5));
  FontRef f = fonts->Get(false, Weight::kRegular, 13);
  // Far more glyphs than one frame's budget can rasterise.
  uint64_t stand_ins = fonts->StandInCount();
  for (char32_t cp = 0x4E00; cp < 0x9FA5; ++cp) fonts->Advance(f, cp);
  EXPECT_TRUE(fonts->HasPendingWork());
  EXPECT_GT(fonts->StandInCount(), stand_ins);
  int frames = 0;
  while (fonts->HasPendingWork() && frames < 1000) {
    fonts->PrepareFrame();
    ++frames;
  }
  EXPECT_FALSE(fonts->HasPendingWork());
  EXPECT_GT(frames, 1);
  for (char32_t cp : {U'一', U'龤', U'字'}) EXPECT_TRUE(fonts->HasGlyph(f, cp)) << static_cast<unsigned>(cp);
}

TEST_F(FontsTest, DrawTextSkipsWhatTheClipHides) {
  auto fonts = Make();
  ASSERT_TRUE(fonts);
  FontRef f = fonts->Get(false, Weight::kRegular, 13);
  ImDrawListSharedData shared;
  ImDrawList dl(&shared);
  dl._ResetForNewFrame();
  dl.PushClipRect(ImVec2(0, 0), ImVec2(100, 100));
  fonts->DrawText(&dl, f, 0, 500, 0xFFFFFFFFu, "below the clip");
  fonts->DrawText(&dl, f, 0, -500, 0xFFFFFFFFu, "above the clip");
  EXPECT_EQ(dl.VtxBuffer.Size, 0);
  fonts->DrawText(&dl, f, 60, 10, 0xFFFFFFFFu, "abcdefghijklmnopqrstuvwxyz");
  EXPECT_GT(dl.VtxBuffer.Size, 0);
  EXPECT_LT(dl.VtxBuffer.Size, 26 * 4);  // letters past the right edge are not emitted
}

// --- text layout cache ---

TEST_F(FontsTest, LayoutCacheReusesOnlyIdenticalRequests) {
  auto fonts = Make();
  ASSERT_TRUE(fonts);
  TextLayoutCache cache;
  TextStyle ts;
  ts.max_lines = 0;
  std::vector<Span> spans = {Span{"Workspace settings"}, Span{" and more"}};
  auto a = cache.Layout(*fonts, spans, ts, 200);
  EXPECT_EQ(cache.Layout(*fonts, spans, ts, 200), a);

  struct Change {
    const char* name;
    std::function<void(std::vector<Span>&, TextStyle&, float&)> apply;
  };
  const Change changes[] = {
      {"width", [](auto&, auto&, float& w) { w = 60; }},
      {"text", [](auto& s, auto&, float&) { s[1].text = " and less"; }},
      {"span colour", [](auto& s, auto&, float&) { s[0].color = Color::RGB(0xff0000); }},
      {"span weight", [](auto& s, auto&, float&) { s[0].bold = true; }},
      {"span italic", [](auto& s, auto&, float&) { s[0].italic = true; }},
      {"style size", [](auto&, auto& t, float&) { t.size = 15; }},
      {"style lines", [](auto&, auto& t, float&) { t.max_lines = 1; }},
      {"style colour", [](auto&, auto& t, float&) { t.color = Color::RGB(0x00ff00); }},
      {"split spans", [](auto& s, auto&, float&) { s = {Span{"Workspace settings and more"}}; }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    std::vector<Span> s = spans;
    TextStyle t = ts;
    float w = 200;
    c.apply(s, t, w);
    auto b = cache.Layout(*fonts, s, t, w);
    EXPECT_NE(b, a);
    EXPECT_EQ(cache.Layout(*fonts, s, t, w), b);
  }
  // The interface font size is part of the request too.
  fonts->SetUIFontSize(20);
  auto bigger = cache.Layout(*fonts, spans, ts, 200);
  EXPECT_NE(bigger, a);
  EXPECT_GT(bigger->line_height, a->line_height);
  fonts->SetUIFontSize(13);
  EXPECT_EQ(cache.Layout(*fonts, spans, ts, 200), a);
}

TEST_F(FontsTest, LayoutCacheForgetsTextsNoLongerShown) {
  auto fonts = Make();
  ASSERT_TRUE(fonts);
  TextLayoutCache cache;
  TextStyle ts;
  auto kept = cache.Layout(*fonts, {Span{"kept"}}, ts, kInf);
  cache.Layout(*fonts, {Span{"gone"}}, ts, kInf);
  for (int frame = 0; frame < 4; ++frame) {
    cache.Layout(*fonts, {Span{"kept"}}, ts, kInf);
    cache.EndFrame();
  }
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.Layout(*fonts, {Span{"kept"}}, ts, kInf), kept);
}

TEST_F(FontsTest, LayoutWithStandInAdvancesIsNotKept) {
  auto fonts = Make();
  ASSERT_TRUE(fonts);
  fonts->SetBakeBudget(std::chrono::milliseconds(5));
  FontRef f = fonts->Get(false, Weight::kRegular, 13);
  // Spend this frame's budget so the text below waits for its glyphs.
  for (char32_t cp = 0x4E00; !fonts->HasPendingWork() && cp < 0x9FA5; ++cp) fonts->Advance(f, cp);
  ASSERT_TRUE(fonts->HasPendingWork());
  TextLayoutCache cache;
  TextStyle ts;
  std::string text = "\xE9\xBE\x98\xE9\xBD\x89";  // 龘齉, not baked yet
  auto provisional = cache.Layout(*fonts, {Span{text}}, ts, kInf);
  EXPECT_EQ(cache.size(), 0u);
  while (fonts->HasPendingWork()) fonts->PrepareFrame();
  auto real = cache.Layout(*fonts, {Span{text}}, ts, kInf);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(real->width, LayoutText(*fonts, {Span{text}}, ts, kInf).width);
}

}  // namespace
}  // namespace kolu::ui::kit
