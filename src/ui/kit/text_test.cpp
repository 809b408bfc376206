/*
 * Tests text layout and the font system through the KitTest fixture, which supplies fonts_ and ui_
 * and appears to share font state between tests. Most tests lay a text out once so its glyphs are
 * requested, call PrepareFrame to bake them, and then lay it out again so widths come from real
 * glyph advances. The cases cover cutting a single line with an ellipsis, wrapping CJK between
 * characters and Latin at spaces, line limits, coloured spans, text size limits, glyph upload
 * within one frame, the layout cache's byte budget, and a title shrinking in a row.
 */
#include <gtest/gtest.h>

#include <string>

#include "ui/kit/kit_test_fixture.h"
#include "ui/kit/text_layout.h"

namespace kolu::ui::kit {
namespace {

using testing::KitTest;

// Three bytes long, which is why the cut test drops the last three bytes of a cut line to get the
// text that was kept.
constexpr const char* kEllipsis = "\xE2\x80\xA6";

// Joins the text of every run on the line, so the tests compare what is shown however the layout
// split it into runs.
std::string LineText(const TextLine& line) {
  std::string s;
  for (const GlyphRun& r : line.runs) s += r.text;
  return s;
}

// Concatenates n copies of unit, e.g. Repeat("ab", 3) gives "ababab"; a count of zero or less
// gives an empty string.
std::string Repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

TEST_F(KitTest, SingleLineCutWithEllipsisInEnglishAndChinese) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"english", "The quick brown fox jumps over the lazy dog"},
      {"chinese", Repeat("\xE8\xAF\xBB\xE5\x86\x99\xE6\x96\x87\xE4\xBB\xB6", 8)},   // 读写文件
      {"japanese", Repeat("\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB", 8)},  // ファイル
  };
  TextStyle ts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fonts_->PrepareFrame();  // bake the glyphs the text asked for
    TextLayout natural = LayoutText(*fonts_, {Span{c.text}}, ts, kInf);
    // The first layout only asked for this case's glyphs; baking them here lets the next layout
    // measure their real widths.
    fonts_->PrepareFrame();
    natural = LayoutText(*fonts_, {Span{c.text}}, ts, kInf);
    ASSERT_EQ(natural.lines.size(), 1u);
    EXPECT_FALSE(natural.cut);
    // Half the natural width always forces a cut on a single line.
    float limit = natural.width / 2;
    TextLayout cut = LayoutText(*fonts_, {Span{c.text}}, ts, limit);
    ASSERT_EQ(cut.lines.size(), 1u);
    EXPECT_TRUE(cut.cut);
    std::string shown = LineText(cut.lines[0]);
    EXPECT_TRUE(shown.ends_with(kEllipsis)) << shown;
    EXPECT_LE(cut.width, limit + 0.01f);
    // The cut must keep more than 60% of the limit, so it cannot cut much earlier than needed.
    EXPECT_GT(cut.width, limit * 0.6f);
    std::string kept = shown.substr(0, shown.size() - 3);
    // The kept part must be a prefix of the input: characters are only dropped at the end, never
    // changed.
    EXPECT_TRUE(c.text.starts_with(kept));
    // Text that fits is left alone.
    TextLayout fits = LayoutText(*fonts_, {Span{c.text}}, ts, natural.width + 1);
    EXPECT_FALSE(fits.cut);
    EXPECT_EQ(LineText(fits.lines[0]), c.text);
  }
}

TEST_F(KitTest, CJKWrapsBetweenCharactersAndLatinAtSpaces) {
  TextStyle ts;
  // With max_lines 0 the 40 characters below wrap into four lines, so zero puts no limit on the
  // line count here.
  ts.max_lines = 0;
  std::string zh = Repeat("\xE4\xB8\xAD\xE6\x96\x87", 20);  // 中文 × 20, no spaces
  fonts_->PrepareFrame();
  LayoutText(*fonts_, {Span{zh}}, ts, kInf);
  fonts_->PrepareFrame();
  float em = LayoutText(*fonts_, {Span{"\xE4\xB8\xAD"}}, ts, kInf).width;
  EXPECT_NEAR(em, TextPixelSize(*fonts_, ts) * 0.86f, 1.5f);  // ideographs keep the Latin face's em
  // A width of 10.5 em fits 10 ideographs: 40 characters give 4 lines of 10 characters each.
  TextLayout l = LayoutText(*fonts_, {Span{zh}}, ts, em * 10.5f);
  ASSERT_EQ(l.lines.size(), 4u);
  for (const TextLine& line : l.lines) EXPECT_EQ(line.char_end - line.char_begin, 10u);

  std::string en = "alpha beta gamma delta epsilon zeta";
  TextLayout w = LayoutText(*fonts_, {Span{en}}, ts, em * 8);
  ASSERT_GT(w.lines.size(), 1u);
  for (const TextLine& line : w.lines) {
    std::string s = LineText(line);
    EXPECT_FALSE(s.starts_with(" ")) << s;
    // Words stay whole.
    std::string trimmed = s.ends_with(" ") ? s.substr(0, s.size() - 1) : s;
    EXPECT_NE(en.find(trimmed), std::string::npos) << s;
    // Each line must start at the start of the text or right after a space, so no word is split
    // across lines.
    EXPECT_TRUE(en.find(trimmed) == 0 || en[en.find(trimmed) - 1] == ' ') << s;
  }
}

TEST_F(KitTest, LineLimitCutsTheLastLine) {
  TextStyle ts;
  ts.max_lines = 2;
  // 60 characters at 10 per line would need 6 lines; max_lines 2 keeps two and ends the second
  // with the ellipsis.
  std::string zh = Repeat("\xE6\xB5\x8B\xE8\xAF\x95", 30);  // 测试
  fonts_->PrepareFrame();
  LayoutText(*fonts_, {Span{zh}}, ts, kInf);
  fonts_->PrepareFrame();
  float em = LayoutText(*fonts_, {Span{"\xE6\xB5\x8B"}}, ts, kInf).width;
  TextLayout l = LayoutText(*fonts_, {Span{zh}}, ts, em * 10.5f);
  ASSERT_EQ(l.lines.size(), 2u);
  EXPECT_TRUE(l.cut);
  EXPECT_TRUE(LineText(l.lines[1]).ends_with(kEllipsis));
  EXPECT_FALSE(LineText(l.lines[0]).ends_with(kEllipsis));
  // The height counts only the lines kept, not the ones cut off.
  EXPECT_FLOAT_EQ(l.height, 2 * l.line_height);

  // A copy of the same style, so max_lines is still 2 for the Latin text.
  TextStyle en = ts;
  TextLayout e = LayoutText(*fonts_, {Span{"one two three four five six seven eight nine ten"}}, en, em * 8);
  ASSERT_EQ(e.lines.size(), 2u);
  EXPECT_TRUE(LineText(e.lines[1]).ends_with(kEllipsis));
  // Hard line breaks count as lines.
  TextLayout hard = LayoutText(*fonts_, {Span{"a\nb\nc"}}, ts, kInf);
  ASSERT_EQ(hard.lines.size(), 2u);
  EXPECT_TRUE(hard.cut);
}

TEST_F(KitTest, RichTextSpansKeepTheirColours) {
  TextStyle ts;
  ts.color = Color::RGB(0x111111);
  Span hi{"Work"};
  hi.color = Color::RGB(0xff0000);
  hi.bold = true;
  // Only the middle span sets its own colour; the other two take the style's colour, and each span
  // becomes its own run.
  TextLayout l = LayoutText(*fonts_, {Span{"Open "}, hi, Span{"space"}}, ts, kInf);
  ASSERT_EQ(l.lines.size(), 1u);
  ASSERT_EQ(l.lines[0].runs.size(), 3u);
  EXPECT_EQ(l.lines[0].runs[0].color, Color::RGB(0x111111));
  EXPECT_EQ(l.lines[0].runs[1].color, Color::RGB(0xff0000));
  EXPECT_EQ(l.lines[0].runs[1].text, "Work");
  EXPECT_GT(l.lines[0].runs[2].x, l.lines[0].runs[1].x);
}

TEST_F(KitTest, TextSizeFollowsInterfaceFontSizeWithinLimits) {
  struct Case {
    float ui_size, want_px;
  };
  // With size 12 the pixel size scales with ui_size / 13 (26 gives 24), and here stays between 9
  // and 24: 52 gives 24 and 6 gives 9.
  const Case cases[] = {{13, 12}, {26, 24}, {52, 24}, {6, 9}};
  TextStyle ts;
  ts.size = 12;
  for (const Case& c : cases) {
    fonts_->SetUIFontSize(c.ui_size);
    EXPECT_FLOAT_EQ(TextPixelSize(*fonts_, ts), c.want_px) << c.ui_size;
  }
  // Puts the interface size back to 13 so later tests see the default scale.
  fonts_->SetUIFontSize(13);
}

TEST_F(KitTest, NewGlyphsAreDrawnInTheFrameThatShowsThem) {
  fonts_->PrepareFrame();  // what earlier tests baked
  int changed = 0;
  fonts_->SetAtlasChangedCallback([&] { ++changed; });
  TextStyle ts;
  ts.size = 17;                                       // a size nobody used yet
  // Two characters that no earlier test laid out, so both must be baked in this frame.
  std::string rare = "\xE9\xBE\x98\xF0\x9F\x98\x80";  // 龘😀
  auto view = [&] { ui_->Text(rare, ts, Style{}.Key("rare").Role("text")); };
  FrameOutput out = Frame(view);
  // Baked while the frame was laid out: no second frame needed, the upload goes before drawing.
  EXPECT_FALSE(out.fonts_pending);
  EXPECT_FALSE(out.redraw_now);
  // There is new glyph data, so the upload reports work done and the atlas-changed callback runs
  // exactly once.
  EXPECT_TRUE(fonts_->UploadGlyphs());
  EXPECT_EQ(changed, 1);
  const ImDrawList* dl = ImGui::GetDrawData()->CmdLists[0];
  int glyph_vertices = 0;
  // Counts vertices of the draw commands that do not use the ImGui font atlas: each quad takes 6
  // indices and 4 vertices, so 8 vertices mean two glyph quads.
  for (const ImDrawCmd& c : dl->CmdBuffer)
    if (c.TextureId != ImGui::GetIO().Fonts->TexID) glyph_vertices += static_cast<int>(c.ElemCount) / 6 * 4;
  EXPECT_EQ(glyph_vertices, 8);  // both characters have their quad
  out = Frame(view);
  // A second frame asks for nothing new: no baking, no upload, and the callback count stays at 1.
  EXPECT_FALSE(fonts_->PrepareFrame());
  EXPECT_FALSE(fonts_->UploadGlyphs());
  EXPECT_EQ(changed, 1);
  // Clears the callback because it captures the local counter, which goes out of scope.
  fonts_->SetAtlasChangedCallback(nullptr);
}

TEST_F(KitTest, LayoutCacheCountsItsBytesAndPastItsBudgetKeepsOnlyTheLastFrame) {
  TextStyle ts;
  ts.max_lines = 0;
  // Each layout holds 200 copies of "word<i> ", well over a thousand bytes of text.
  auto spans = [](int i) { return std::vector<Span>{Span{Repeat("word" + std::to_string(i) + " ", 200)}}; };
  for (int i = 0; i < 4; ++i) (void)LayoutText(*fonts_, spans(i), ts, 300);
  fonts_->PrepareFrame();  // glyphs baked, so the layouts are kept
  // tight gets a budget of 1, which every one of these layouts exceeds.
  TextLayoutCache roomy, tight(1);
  for (TextLayoutCache* c : {&roomy, &tight}) {
    c->Layout(*fonts_, spans(0), ts, 300);
    c->Layout(*fonts_, spans(1), ts, 300);
    c->EndFrame();
    c->Layout(*fonts_, spans(2), ts, 300);
    c->Layout(*fonts_, spans(3), ts, 300);
    c->EndFrame();
  }
  EXPECT_EQ(roomy.size(), 4u);  // a layout lives two frames past its last use
  EXPECT_EQ(tight.size(), 2u);  // over budget: the last frame's alone
  EXPECT_GT(roomy.Bytes(), 4 * 1000u);
  EXPECT_LT(tight.Bytes(), roomy.Bytes());
  // Asked again, a kept layout is a hit and adds nothing.
  const size_t bytes = tight.Bytes();
  const uint64_t hits = tight.Hits();
  tight.Layout(*fonts_, spans(3), ts, 300);
  EXPECT_EQ(tight.Hits(), hits + 1);
  EXPECT_EQ(tight.Bytes(), bytes);
  for (TextLayoutCache* c : {&roomy, &tight})
    for (int i = 0; i < 3; ++i) c->EndFrame();
  EXPECT_EQ(roomy.size(), 0u);
  EXPECT_EQ(roomy.Bytes(), 0u);
  EXPECT_EQ(tight.Bytes(), 0u);
}

TEST_F(KitTest, SingleLineTextInARowShrinksAndCuts) {
  TextStyle ts;
  std::string title = "A rather long tab title that will not fit";
  Frame([&] {
    ui_->Box(Style{}.Row().W(120).H(20), [&] {
      ui_->Text(title, ts, Style{}.Key("title").Role("text").MinW(0));
      ui_->Spacer(Style{}.Key("close").Role("box").Size(16, 16).NoShrink());
    });
  });
  Rect t = RectOf("title");
  // The 120-wide row minus the 16-wide close box that never shrinks leaves 104; MinW(0) lets the
  // title shrink to that.
  EXPECT_FLOAT_EQ(t.w, 104);
  EXPECT_FLOAT_EQ(RectOf("close").x, 104);
}

}  // namespace
}  // namespace kolu::ui::kit
