// Answers from Markdown: what md4c's tree becomes, cutting a growing text into chunks, heights
// by width, and the drawn view (links, code copy, the visible band) through the automation
// registry.
#include "ui/agentchat/markdown.h"

#include <gtest/gtest.h>

#include <imgui.h>
#include <cmath>

#include "ui/kit/kit_test_fixture.h"

namespace kolu::ui::agentchat {
namespace {

// One line per block: kind, nesting, marker and text with its formatting, so two parses can
// be compared and a case states what it expects in one string.
std::string Describe(const MdInline& in) {
  std::string out;
  for (const MdRun& r : in.runs) {
    std::string f;
    if (r.flags & kMdStrong) f += "B";
    if (r.flags & kMdEm) f += "I";
    if (r.flags & kMdCode) f += "C";
    if (r.flags & kMdStrike) f += "S";
    if (r.flags & kMdLink) f += "L(" + in.links.at(static_cast<size_t>(r.link)) + ")";
    out += f.empty() ? r.text : "[" + f + ":" + r.text + "]";
  }
  return out;
}

std::string Describe(const MdBlock& b) {
  std::string out;
  switch (b.kind) {
    case MdBlockKind::kParagraph:
      out = "p";
      break;
    case MdBlockKind::kHeading:
      out = "h" + std::to_string(b.level);
      break;
    case MdBlockKind::kCode:
      out = "code(" + b.lang + ")";
      break;
    case MdBlockKind::kRule:
      out = "hr";
      break;
    case MdBlockKind::kTable:
      out = "table";
      break;
  }
  if (b.depth > 0) out += " d" + std::to_string(b.depth);
  if (b.quote > 0) out += " q" + std::to_string(b.quote);
  if (!b.marker.empty()) out += " " + b.marker;
  out += ": ";
  if (b.kind == MdBlockKind::kCode) out += b.CodeText();
  if (b.kind == MdBlockKind::kTable) {
    for (size_t r = 0; r < b.table.rows.size(); ++r) {
      out += r < b.table.head_rows ? "H|" : "|";
      for (const MdInline& c : b.table.rows[r]) out += Describe(c) + "|";
    }
  }
  return out + Describe(b.text);
}

std::string Describe(const std::vector<MdBlock>& blocks) {
  std::string out;
  for (const MdBlock& b : blocks) out += Describe(b) + "\n";
  return out;
}

std::string Describe(const MarkdownDocument& doc) {
  std::string out;
  for (const MdBlock* b : doc.Blocks()) out += Describe(*b) + "\n";
  return out;
}

TEST(MarkdownParse, BlocksAndInlines) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  } cases[] = {
      {"emphasis", "Some **bold**, *soft* and `code` ~~gone~~.", "p: Some [B:bold], [I:soft] and [C:code] [S:gone].\n"},
      {"headings", "# One\n\n### Three\ntext", "h1: One\nh3: Three\np: text\n"},
      {"fenced code keeps its lines", "```cpp\nint a;\n\nint b;\n```", "code(cpp): int a;\n\nint b;\n"},
      {"nested tight lists", "- a\n  - b\n    1. c\n- d",
       "p d1 \xE2\x80\xA2: a\np d2 \xE2\x97\xA6: b\np d3 1.: c\np d1 \xE2\x80\xA2: d\n"},
      {"ordered list start", "3. x\n4. y", "p d1 3.: x\np d1 4.: y\n"},
      {"task list", "- [ ] open\n- [x] done", "p d1 \xE2\x98\x90: open\np d1 \xE2\x98\x91: done\n"},
      {"links and autolinks", "See [docs](https://a.example/d) or https://b.example.",
       "p: See [L(https://a.example/d):docs] or [L(https://b.example):https://b.example].\n"},
      {"link with formatting inside", "[**x**](u)", "p: [BL(u):x]\n"},
      {"table with alignment", "| a | b |\n|:--|--:|\n| 1 | **2** |", "table: H|a|b||1|[B:2]|\n"},
      {"quote", "> said\n>\n> > deeper", "p q1: said\np q2: deeper\n"},
      {"rule", "a\n\n---\n\nb", "p: a\nhr: \np: b\n"},
      {"entities and breaks", "a &amp; b &#x4e2d;  \nc", "p: a & b \xE4\xB8\xAD\nc\n"},
      {"raw html is text", "<b>x</b>", "p: <b>x</b>\n"},
      {"unclosed fence runs to the end", "```\nstill\nstreaming", "code(): still\nstreaming\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(ParseMarkdown(c.text)), c.want) << c.name;
  }
}

TEST(MarkdownParse, LongCodeBlocksAreCutIntoPieces) {
  std::string code;
  for (int i = 0; i < 70; ++i) code += "line " + std::to_string(i) + "\n";
  auto blocks = ParseMarkdown("```\n" + code + "```");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].code_pieces.size(), 3u);  // 32 + 32 + 6 lines
  code.pop_back();
  EXPECT_EQ(blocks[0].CodeText(), code);
}

std::string Repeat(std::string_view unit, size_t bytes) {
  std::string s;
  while (s.size() < bytes) s += unit;
  return s;
}

TEST(MarkdownParse, LongParagraphsAreCutIntoPiecesThatKeepTheirText) {
  const std::string words = Repeat("alpha beta gamma ", 3 * kTextPieceBytes);
  const std::string long_word(3 * kTextPieceBytes, 'x');
  const std::string chinese =
      Repeat("\xE4\xB8\xAD\xE6\x96\x87\xE6\xAE\xB5\xE8\x90\xBD", 3 * kTextPieceBytes);  // 中文段落
  const std::string link_words = Repeat("guide ", kTextPieceBytes);
  struct Case {
    const char* name;
    std::string text;
    std::string plain;   // the paragraph's text, all pieces joined
    std::string marker;  // of the first piece
  } cases[] = {
      {"words", words, words.substr(0, words.size() - 1), ""},
      {"one long word", long_word, long_word, ""},
      {"chinese", chinese, chinese, ""},
      {"list item", "- " + words, words.substr(0, words.size() - 1), "\xE2\x80\xA2"},
      {"link across a cut", "see [" + link_words + "](https://g.example/x) end", "see " + link_words + " end", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<MdBlock> blocks = ParseMarkdown(c.text);
    ASSERT_GE(blocks.size(), 2u);
    std::string joined;
    for (size_t i = 0; i < blocks.size(); ++i) {
      const MdBlock& b = blocks[i];
      EXPECT_EQ(b.kind, MdBlockKind::kParagraph);
      EXPECT_EQ(b.continued, i > 0);
      EXPECT_EQ(b.marker, i == 0 ? c.marker : "");
      EXPECT_EQ(b.depth, c.marker.empty() ? 0 : 1);
      const std::string piece = b.text.PlainText();
      EXPECT_LE(piece.size(), kTextPieceBytes + 256);
      // Cut between code points, after a space wherever the text has one nearby.
      EXPECT_NE(static_cast<unsigned char>(piece[0]) & 0xC0, 0x80);
      if (c.text.find(' ') != std::string::npos && i + 1 < blocks.size()) {
        EXPECT_EQ(piece.back(), ' ');
      }
      for (const MdRun& r : b.text.runs) {
        if (r.flags & kMdLink) {
          EXPECT_EQ(b.text.links.at(static_cast<size_t>(r.link)), "https://g.example/x");
        }
      }
      joined += piece;
    }
    EXPECT_EQ(joined, c.plain);
    // The pieces stay where they were while the text grows.
    const std::vector<MdBlock> part = ParseMarkdown(std::string_view(c.text).substr(0, c.text.size() * 2 / 3));
    for (size_t i = 0; i + 1 < part.size(); ++i) EXPECT_EQ(Describe(part[i]), Describe(blocks[i])) << i;
  }
  // A paragraph of a piece's length stays whole.
  EXPECT_EQ(ParseMarkdown(words.substr(0, kTextPieceBytes)).size(), 1u);
}

TEST(MarkdownStyle, CodeTakesTheEditorsSyntaxColoursAcrossPiecesAndEmphasisIsItalic) {
  theme::Resolved r = theme::Resolve(true, theme::Monochrome());
  const MarkdownTheme t = MarkdownThemeFrom(r);
  const kit::Color keyword = t.code_tokens[static_cast<size_t>(kolu::editor::syntax::Token::kKeyword)];
  const kit::Color comment = t.code_tokens[static_cast<size_t>(kolu::editor::syntax::Token::kComment)];
  ASSERT_GT(keyword.a, 0);
  // A block comment opened in the first piece is still a comment in the second.
  std::string code = "func count() int {\n/*\n";
  for (int i = 0; i < 40; ++i) code += "note " + std::to_string(i) + "\n";
  code += "*/\n\treturn 0\n}\n";
  auto blocks = ParseMarkdown("```go\n" + code + "```");
  ASSERT_EQ(blocks.size(), 1u);
  ASSERT_EQ(blocks[0].code_pieces.size(), 2u);
  const auto first = MdCodeSpans(blocks[0], 0, t);
  ASSERT_FALSE(first.empty());
  std::string joined;
  for (const kit::Span& s : first) joined += s.text;
  EXPECT_EQ(joined, blocks[0].code_pieces[0]) << "the runs keep every byte of the piece";
  auto colour_of = [](const std::vector<kit::Span>& runs, std::string_view text) {
    for (const kit::Span& s : runs)
      if (s.text == text) return s.color;
    return kit::Color{};
  };
  EXPECT_EQ(colour_of(first, "func"), keyword);
  const auto second = MdCodeSpans(blocks[0], 1, t);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.front().color, comment) << second.front().text;
  EXPECT_EQ(colour_of(second, "return"), keyword);

  // A block too big to colour on the UI thread every frame while it streams draws plain.
  std::string big = "```go\n";
  while (big.size() < 20 * 1024) big += "x := compute(values, weights) // one more line of it\n";
  auto huge = ParseMarkdown(big + "```");
  ASSERT_EQ(huge.size(), 1u);
  EXPECT_TRUE(MdCodeSpans(huge[0], 0, t).empty());

  // No grammar: no runs, the block draws as plain text.
  auto plain = ParseMarkdown("```nosuchlang\nx = 1\n```\n\n```\ny = 2\n```");
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_TRUE(MdCodeSpans(plain[0], 0, t).empty());
  EXPECT_TRUE(MdCodeSpans(plain[1], 0, t).empty());

  auto para = ParseMarkdown("plain *slanted* **bold**");
  ASSERT_EQ(para.size(), 1u);
  const auto spans = MdSpans(para[0].text, t);
  ASSERT_EQ(spans.size(), 4u);
  EXPECT_FALSE(spans[0].italic);
  EXPECT_TRUE(spans[1].italic);
  EXPECT_EQ(spans[1].color, kit::Color{}) << "emphasis keeps the text colour";
  EXPECT_FALSE(spans[3].italic);
  EXPECT_TRUE(spans[3].bold);
}

TEST(MarkdownChunks, CutPoints) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<size_t> want;
  } cases[] = {
      {"paragraphs", "a\n\nb\n\nc", {3, 6}},
      {"not inside a fence", "```\nx\n\ny\n```\n\nz", {14}},
      {"not before a list item or an indented line", "- a\n\n- b\n\n  more\n\nend", {18}},
      {"link references keep one chunk", "a\n\n[x]: http://e\n\nb", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(MarkdownCutPoints(c.text), c.want) << c.name;
}

// However a text arrives, the chunked parse equals one parse of the whole text.
TEST(MarkdownChunks, GrowingTextParsesLikeTheWhole) {
  const std::string texts[] = {
      "# Title\n\nIntro with **bold**.\n\n```py\nprint(1)\n\nprint(2)\n```\n\nAfter the code.\n\n- a\n- b\n\n"
      "  still b\n\n1. one\n\n2. two\n\n| h | i |\n|---|---|\n| 1 | 2 |\n\n> quote\n\nend",
      "para one\n\n    indented code\n\n    more code\n\npara two\n\n~~~\nfence ``` inside\n\n~~~\n\nlast",
      "a\n\nb [ref]\n\n[ref]: http://x.example\n\nc",
      "中文段落，没有空格也要能换行。\n\n日本語の段落です。\n\n* 项目\n* 项目二",
  };
  for (const std::string& text : texts) {
    const std::string want = Describe(ParseMarkdown(text));
    for (size_t step : {1, 3, 7, 40}) {
      MarkdownDocument doc;
      size_t had = 0;
      for (size_t n = 0; n <= text.size(); n += step) {
        doc.Update(std::string_view(text).substr(0, n), had);
        had = n;
      }
      doc.Update(text, had);
      EXPECT_EQ(Describe(doc), want) << "step " << step << " of\n" << text;
    }
  }
}

TEST(MarkdownChunks, GrowthParsesOnlyTheTail) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "Paragraph " + std::to_string(i) + " with some words.\n\n";
  MarkdownDocument doc;
  doc.Update(text, 0);
  EXPECT_EQ(doc.ChunkCount(), 200u);
  uint64_t parsed = doc.ChunksParsed();
  text += "More text arrives";
  doc.Update(text, doc.TextSize());
  EXPECT_EQ(doc.ChunksParsed() - parsed, 1u);
  EXPECT_EQ(doc.BlockCount(), 201u);

  // Unchanged text parses nothing; a text not known to start the same parses everything again.
  parsed = doc.ChunksParsed();
  doc.Update(text, text.size());
  EXPECT_EQ(doc.ChunksParsed(), parsed);
  text[0] = 'p';
  doc.Update(text, 0);
  EXPECT_EQ(doc.ChunksParsed() - parsed, 201u);
  EXPECT_EQ(Describe(doc), Describe(ParseMarkdown(text)));
}

class MarkdownViewTest : public kit::testing::KitTest {
 protected:
  MarkdownTheme theme_ = [] {
    MarkdownTheme t;
    t.text = kit::Color::RGB(0xeeeeee);
    t.link = kit::Color::RGB(0x3b82f6);
    return t;
  }();
  MarkdownCache cache_;

  // `append_since`: the revision since which the text only grew (0: this one).
  void Draw(std::string_view text, MarkdownViewOptions o, std::vector<kit::InputEvent> events = {},
            uint64_t revision = 1, uint64_t append_since = 0) {
    Frame(
        [&] {
          MarkdownEntry& e = cache_.Get(o.key, text, revision, append_since != 0 ? append_since : revision);
          ui_->Box(kit::Style{}.Column().Fill(), [&] { DrawMarkdown(*ui_, cache_, e, theme_, o); });
          cache_.EndFrame();
        },
        std::move(events));
  }
};

TEST_F(MarkdownViewTest, HeightsFollowWidthAndCjkWraps) {
  MarkdownDocument doc;
  doc.Update("中文段落没有空格也必须能够在字符之间换行，日本語の文章も同じように折り返されます。", 0);
  float wide = doc.Height(*fonts_, theme_, 2000);
  float narrow = doc.Height(*fonts_, theme_, 120);
  EXPECT_GT(narrow, wide * 3);  // one line wide, many lines narrow
  auto blocks = doc.Blocks();
  kit::TextLayout l = kit::LayoutText(*fonts_, MdSpans(blocks[0]->text, theme_), MdTextStyle(*blocks[0], theme_), 120);
  for (const kit::TextLine& line : l.lines) EXPECT_LE(line.width, 120.5f);

  // Measured once per width; growth measures only the tail chunk.
  uint64_t measured = doc.BlocksMeasured();
  EXPECT_EQ(doc.Height(*fonts_, theme_, 120), narrow);
  EXPECT_EQ(doc.BlocksMeasured(), measured);
}

TEST_F(MarkdownViewTest, StreamingGrowthMeasuresOnlyTheTail) {
  std::string text;
  for (int i = 0; i < 50; ++i) text += "Block " + std::to_string(i) + "\n\n";
  MarkdownDocument doc;
  doc.Update(text, 0);
  float before = doc.Height(*fonts_, theme_, 400);
  uint64_t measured = doc.BlocksMeasured();
  text += "tail words";
  doc.Update(text, doc.TextSize());
  float after = doc.Height(*fonts_, theme_, 400);
  EXPECT_EQ(doc.BlocksMeasured() - measured, 1u);
  EXPECT_GT(after, before);
}

TEST_F(MarkdownViewTest, LinkClickOpensItsTarget) {
  std::vector<std::string> opened;
  MarkdownViewOptions o;
  o.key = "m1";
  o.width = 500;
  o.on_link = [&](const std::string& url) { opened.push_back(url); };
  const char* text = "Read [the guide](https://g.example/x) first.";
  Draw(text, o);
  const std::string link_key = "md-link-m1-0-0-0";
  ASSERT_TRUE(Has(link_key));
  EXPECT_EQ(ui_->FindAutomation(link_key)->label, "https://g.example/x");
  // The target sits on the link's words, right of "Read ".
  EXPECT_GT(RectOf(link_key).x, RectOf("md-m1-0").x + 10);
  kit::Vec2 c = CenterOf(link_key);
  Draw(text, o, {kit::testing::MoveTo(c.x, c.y)});
  Draw(text, o, {kit::testing::Down(c.x, c.y), kit::testing::Up(c.x, c.y)});
  EXPECT_EQ(opened, std::vector<std::string>{"https://g.example/x"});
}

TEST_F(MarkdownViewTest, CodeCopyButtonCopiesOnceAndConfirms) {
  MarkdownViewOptions o;
  o.key = "m2";
  o.width = 500;
  o.copy_label = "Copy";
  o.copied_label = "Copied";
  const char* text = "Run:\n\n```sh\nmake all\nmake test\n```";
  Draw(text, o);
  const std::string copy = "md-copy-m2-1";
  ASSERT_TRUE(Has(copy));
  EXPECT_EQ(ui_->FindAutomation(copy)->label, "Copy");
  ImGui::SetClipboardText("");
  kit::Vec2 c = CenterOf(copy);
  Draw(text, o, {kit::testing::MoveTo(c.x, c.y)});
  Draw(text, o, {kit::testing::Down(c.x, c.y), kit::testing::Up(c.x, c.y)});
  EXPECT_STREQ(ImGui::GetClipboardText(), "make all\nmake test");
  Draw(text, o);
  EXPECT_EQ(ui_->FindAutomation(copy)->label, "\xE2\x9C\x93 Copied");
  // A second click while it says "Copied" copies nothing.
  ImGui::SetClipboardText("other");
  Draw(text, o, {kit::testing::Down(c.x, c.y), kit::testing::Up(c.x, c.y)});
  EXPECT_STREQ(ImGui::GetClipboardText(), "other");
  // The caption reverts once its time is up.
  now_ += std::chrono::seconds(2);
  Draw(text, o);
  EXPECT_EQ(ui_->FindAutomation(copy)->label, "Copy");
}

TEST_F(MarkdownViewTest, OnlyTheBandIsBuiltAndTheHeightStays) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "Paragraph number " + std::to_string(i) + ".\n\n";
  MarkdownViewOptions o;
  o.key = "m3";
  o.width = 400;
  Draw(text, o);
  const float full = RectOf("md-doc-m3").h;
  EXPECT_TRUE(Has("md-m3-0"));
  EXPECT_TRUE(Has("md-m3-299"));

  o.band_top = full / 2;
  o.band_bottom = full / 2 + 100;
  Draw(text, o);
  EXPECT_FALSE(Has("md-m3-0"));
  EXPECT_FALSE(Has("md-m3-299"));
  EXPECT_TRUE(Has("md-m3-150"));
  EXPECT_EQ(RectOf("md-doc-m3").h, full);
  // A block is where it was when everything was built.
  MarkdownViewOptions all;
  all.key = "m3";
  all.width = 400;
  Draw(text, all);
  float y_full = RectOf("md-m3-150").y;
  Draw(text, o);
  EXPECT_EQ(RectOf("md-m3-150").y, y_full);
}

// An answer that is one endless paragraph (what a model streaming a long text without blank
// lines sends) grows by many appends while the view follows its end: each append measures only
// the piece that grew, and what the toolkit keeps laid out stays that of the pieces on screen,
// not of every glyph of the whole answer.
TEST_F(MarkdownViewTest, AnEndlessStreamingParagraphIsMeasuredAndLaidOutByPieces) {
  MarkdownViewOptions o;
  o.key = "m5";
  o.width = 400;
  o.streaming = true;
  std::string text;
  float height = 0;
  uint64_t most_measured = 0;
  size_t most_layout_bytes = 0;
  for (int i = 0; i < 400; ++i) {
    std::string piece = "piece " + std::to_string(i) + " ";
    piece.resize(1000, static_cast<char>('a' + i % 26));
    text += piece;
    o.band_top = height - 900;
    o.band_bottom = height + 450;
    MarkdownEntry* e = cache_.Find("m5");
    const uint64_t measured = e != nullptr ? e->doc.BlocksMeasured() : 0;
    Draw(text, o, {}, static_cast<uint64_t>(i) + 1, 1);
    e = cache_.Find("m5");
    ASSERT_NE(e, nullptr);
    if (i > 0) most_measured = std::max(most_measured, e->doc.BlocksMeasured() - measured);
    most_layout_bytes = std::max(most_layout_bytes, ui_->KeptTextLayoutBytes() + cache_.Layouts().Bytes());
    height = RectOf("md-doc-m5").h;
  }
  MarkdownEntry* e = cache_.Find("m5");
  ASSERT_NE(e, nullptr);
  EXPECT_GT(e->doc.BlockCount(), text.size() / kTextPieceBytes);
  EXPECT_LE(most_measured, 2u);
  EXPECT_LT(most_layout_bytes, 1u << 20) << "text " << text.size() << " bytes";
  EXPECT_FALSE(Has("md-m5-0"));  // the start, far above, is a spacer
  EXPECT_TRUE(Has("md-m5-" + std::to_string(e->doc.BlockCount() - 1)));
  // What was kept from append to append measures as the whole text parsed afresh.
  MarkdownDocument fresh;
  fresh.Update(text, 0);
  EXPECT_EQ(e->doc.Height(*fonts_, theme_, 400), fresh.Height(*fonts_, theme_, 400));
}

// Each piece starts with the last line of the one before, so the paragraph wraps as one: no
// short line where a piece ends.
TEST_F(MarkdownViewTest, APieceCutParagraphWrapsAsTheWholeOne) {
  std::string words, chinese;
  while (words.size() < 3 * kTextPieceBytes) words += "The answer goes on in one paragraph, never stopping. ";
  while (chinese.size() < 3 * kTextPieceBytes)
    chinese += "\xE8\xBF\x99\xE6\xAE\xB5\xE6\x96\x87\xE5\xAD\x97\xEF\xBC\x8C";
  words.pop_back();
  for (const std::string* text : {&words, &chinese}) {
    MdBlock paragraph;
    const kit::TextStyle ts = MdTextStyle(paragraph, theme_);
    (void)kit::LayoutText(*fonts_, {kit::Span{*text}}, ts, 300);
    fonts_->PrepareFrame();  // glyphs baked: real advances for both layouts
    for (float width : {180.0f, 460.0f}) {
      SCOPED_TRACE(testing::Message() << (text == &words ? "words" : "chinese") << " at " << width);
      MarkdownDocument doc;
      doc.Update(*text, 0);
      ASSERT_GE(doc.BlockCount(), 3u);
      const float whole = std::ceil(kit::LayoutText(*fonts_, {kit::Span{*text}}, ts, width + 0.5f).height);
      EXPECT_NEAR(doc.Height(*fonts_, theme_, width), whole, static_cast<float>(doc.BlockCount()));
    }
  }
  // A line handed on carries the links of its own words alone, not those of the pieces before.
  std::string linked;
  for (int i = 0; linked.size() < 9 * kTextPieceBytes; ++i)
    linked += "[word " + std::to_string(i) + "](https://g.example/" + std::to_string(i) + ") ";
  MarkdownDocument doc;
  doc.Update(linked, 0);
  doc.Height(*fonts_, theme_, 300);
  ASSERT_EQ(doc.ChunkCount(), 1u);
  const MarkdownDocument::Chunk& c = doc.Chunks()[0];
  ASSERT_GE(c.blocks.size(), 3u);
  for (size_t i = 0; i + 1 < c.blocks.size(); ++i) {
    ASSERT_FALSE(c.carries[i].Empty()) << i;
    EXPECT_LE(c.carries[i].links.size(), c.carries[i].runs.size()) << i;
  }
}

TEST_F(MarkdownViewTest, TablesFitTheWidth) {
  MarkdownViewOptions o;
  o.key = "m4";
  o.width = 300;
  std::string long_cell(400, 'x');
  for (size_t i = 8; i < long_cell.size(); i += 9) long_cell[i] = ' ';
  std::string text = "| name | description |\n|---|---|\n| a | " + long_cell + " |";
  Draw(text, o);
  kit::Rect doc = RectOf("md-doc-m4");
  kit::Rect cell = RectOf("md-m4-0-1-1");
  EXPECT_LE(cell.Right(), doc.Right() + 0.5f);
  EXPECT_GT(cell.h, 40);  // the long cell wrapped onto several lines
  EXPECT_LT(RectOf("md-m4-0-1-0").x, cell.x);
}

}  // namespace
}  // namespace kolu::ui::agentchat
