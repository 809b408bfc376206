#include "ui/kit/text_layout.h"

#include <linebreak.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "base/text.h"

namespace kolu::ui::kit {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // …

struct Glyph {
  char32_t cp;
  uint32_t byte;   // offset in flat
  uint16_t span;
  float advance;
  char brk;        // break opportunity after this glyph
};

void InitLineBreakOnce() {
  static std::once_flag once;
  std::call_once(once, [] { init_linebreak(); });
}

bool IsSpace(char32_t c) { return c == ' ' || c == '\t' || c == 0x3000; }

}  // namespace

float TextPixelSize(const FontSystem& fonts, const TextStyle& style) {
  return style.fixed_size ? style.size : style.size * fonts.TextScale();
}

TextLayout LayoutText(FontSystem& fonts, const std::vector<Span>& spans, const TextStyle& style,
                      float max_width) {
  InitLineBreakOnce();
  TextLayout out;
  float px = TextPixelSize(fonts, style);
  std::vector<FontRef> span_fonts;
  span_fonts.reserve(spans.size());
  for (const Span& s : spans) {
    span_fonts.push_back(fonts.Get(s.mono || style.mono,
                                   s.bold ? Weight::kBold : style.weight, px));
    out.flat += s.text;
  }
  FontRef base_font = fonts.Get(style.mono, style.weight, px);
  out.line_height = fonts.LineHeight(base_font);

  std::vector<char> brks(out.flat.size());
  if (!out.flat.empty())
    set_linebreaks_utf8(reinterpret_cast<const utf8_t*>(out.flat.data()), out.flat.size(), "", brks.data());

  std::vector<Glyph> glyphs;
  glyphs.reserve(out.flat.size());
  {
    uint32_t offset = 0;
    for (size_t si = 0; si < spans.size(); ++si) {
      std::string_view t = spans[si].text;
      size_t i = 0;
      while (i < t.size()) {
        size_t len = 0;
        char32_t cp = base::DecodeUTF8(t, i, len);
        if (len == 0) len = 1;
        Glyph g{cp, offset + static_cast<uint32_t>(i), static_cast<uint16_t>(si), 0, LINEBREAK_NOBREAK};
        g.brk = brks[offset + i + len - 1];
        if (cp == '\n' || cp == '\r') {
          g.advance = 0;
        } else {
          g.advance = fonts.Advance(span_fonts[si], cp == '\t' ? ' ' : cp);
        }
        glyphs.push_back(g);
        i += len;
      }
      offset += static_cast<uint32_t>(t.size());
    }
  }
  for (const Glyph& g : glyphs) out.char_bytes.push_back(g.byte);
  out.char_bytes.push_back(static_cast<uint32_t>(out.flat.size()));

  const bool single = style.max_lines == 1;
  const float limit = max_width > 0 ? max_width : 0;

  // Line ranges [begin, end) of glyph indices, excluding the line break itself.
  struct Range { size_t begin, end, next; };
  std::vector<Range> ranges;
  size_t start = 0;
  while (start <= glyphs.size()) {
    float w = 0;
    size_t last_break = SIZE_MAX;  // glyph index after which we may break
    size_t i = start;
    bool hard = false;
    for (; i < glyphs.size(); ++i) {
      const Glyph& g = glyphs[i];
      if (g.cp == '\n' && !single) { hard = true; break; }
      if (!single && w + g.advance > limit && i > start && !IsSpace(g.cp)) {
        break;
      }
      w += g.advance;
      if (g.brk == LINEBREAK_ALLOWBREAK) last_break = i;
    }
    if (hard) {
      ranges.push_back({start, i, i + 1});
      start = i + 1;
      if (start == glyphs.size()) { ranges.push_back({start, start, start + 1}); break; }
      continue;
    }
    if (i >= glyphs.size()) { ranges.push_back({start, glyphs.size(), glyphs.size() + 1}); break; }
    size_t end = (last_break != SIZE_MAX && last_break >= start) ? last_break + 1 : i;
    ranges.push_back({start, end, end});
    start = end;
  }

  size_t max_lines = style.max_lines <= 0 ? SIZE_MAX : static_cast<size_t>(style.max_lines);
  bool truncated_lines = ranges.size() > max_lines;
  if (truncated_lines) ranges.resize(max_lines);

  auto width_of = [&](size_t b, size_t e) {
    float w = 0;
    for (size_t i = b; i < e; ++i) w += glyphs[i].advance;
    return w;
  };

  for (size_t li = 0; li < ranges.size(); ++li) {
    Range r = ranges[li];
    bool last = li + 1 == ranges.size();
    // Trailing blanks hang past the edge and do not count.
    size_t vis_end = r.end;
    while (vis_end > r.begin && (IsSpace(glyphs[vis_end - 1].cp) || glyphs[vis_end - 1].cp == '\n' ||
                                 glyphs[vis_end - 1].cp == '\r'))
      --vis_end;
    bool cut_here = false;
    size_t draw_end = r.end;
    if (last && style.ellipsis && (truncated_lines || limit < kInf)) {
      // The last allowed line takes the rest of the text when lines were dropped.
      size_t text_end = truncated_lines ? glyphs.size() : r.end;
      float full = width_of(r.begin, truncated_lines ? vis_end : text_end);
      if (truncated_lines || full > limit + 0.01f) {
        FontRef ef = span_fonts.empty() ? base_font : span_fonts[glyphs[std::min(r.begin, glyphs.size() - 1)].span];
        float ell = fonts.Advance(ef, 0x2026);
        float w = 0;
        size_t k = r.begin;
        while (k < text_end && glyphs[k].cp != '\n' && w + glyphs[k].advance <= limit - ell) w += glyphs[k++].advance;
        while (k > r.begin && IsSpace(glyphs[k - 1].cp)) --k;
        draw_end = k;
        cut_here = true;
      }
    }
    TextLine line;
    line.y = static_cast<float>(li) * out.line_height;
    line.char_begin = r.begin;
    float x = 0;
    GlyphRun* run = nullptr;
    for (size_t i = r.begin; i < draw_end; ++i) {
      const Glyph& g = glyphs[i];
      line.char_x.push_back(x);
      if (g.cp == '\n' || g.cp == '\r') continue;
      if (run == nullptr || glyphs[i - 1].span != g.span) {
        const Span& s = spans[g.span];
        line.runs.push_back(GlyphRun{span_fonts[g.span], s.color.Visible() ? s.color : style.color,
                                     s.background, s.underline || style.underline, {}, x, 0});
        run = &line.runs.back();
      }
      size_t len = (i + 1 < out.char_bytes.size() ? out.char_bytes[i + 1] : out.flat.size()) - g.byte;
      if (g.cp == '\t') run->text += ' ';
      else run->text.append(out.flat, g.byte, len);
      run->width += g.advance;
      x += g.advance;
    }
    line.char_x.push_back(x);
    line.char_end = draw_end;
    if (cut_here) {
      const Span* s = glyphs.empty() ? nullptr : &spans[glyphs[std::min(draw_end, glyphs.size() - 1)].span];
      FontRef ef = line.runs.empty() ? base_font : line.runs.back().font;
      float ell = fonts.Advance(ef, 0x2026);
      line.runs.push_back(GlyphRun{ef, s && s->color.Visible() ? s->color : style.color, {}, false,
                                   std::string(kEllipsis), x, ell});
      x += ell;
      out.cut = true;
    } else {
      x = width_of(r.begin, vis_end);
    }
    line.width = x;
    out.width = std::max(out.width, x);
    out.lines.push_back(std::move(line));
  }
  if (out.lines.empty()) {
    TextLine empty;
    empty.char_x.push_back(0);
    out.lines.push_back(std::move(empty));
  }
  out.height = static_cast<float>(out.lines.size()) * out.line_height;
  if (style.align != TextAlign::kStart && limit < kInf) {
    for (TextLine& l : out.lines) {
      float shift = (limit - l.width) * (style.align == TextAlign::kCenter ? 0.5f : 1.0f);
      shift = std::max(0.0f, shift);
      for (GlyphRun& r : l.runs) r.x += shift;
      for (float& cx : l.char_x) cx += shift;
    }
  }
  return out;
}

size_t HitTestText(const TextLayout& layout, Vec2 p) {
  if (layout.lines.empty()) return 0;
  size_t li = 0;
  if (layout.line_height > 0)
    li = static_cast<size_t>(std::clamp(std::floor(p.y / layout.line_height), 0.0f,
                                        static_cast<float>(layout.lines.size() - 1)));
  const TextLine& line = layout.lines[li];
  size_t best = line.char_begin;
  for (size_t k = 0; k + 1 < line.char_x.size(); ++k) {
    float mid = (line.char_x[k] + line.char_x[k + 1]) / 2;
    if (p.x >= mid) best = line.char_begin + k + 1;
  }
  return std::min(best, line.char_end);
}

Vec2 CaretPosition(const TextLayout& layout, size_t index) {
  for (size_t li = 0; li < layout.lines.size(); ++li) {
    const TextLine& line = layout.lines[li];
    bool next_starts_here = li + 1 < layout.lines.size() && layout.lines[li + 1].char_begin <= index;
    if (index >= line.char_begin && (index <= line.char_end) && !next_starts_here) {
      size_t k = index - line.char_begin;
      float x = k < line.char_x.size() ? line.char_x[k] : line.width;
      return {x, line.y};
    }
  }
  const TextLine& last = layout.lines.back();
  return {last.char_x.empty() ? 0 : last.char_x.back(), last.y};
}

}  // namespace kolu::ui::kit
