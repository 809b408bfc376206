/*
 * Turns spans into lines and answers point-to-index questions about the result. LayoutText joins
 * the spans into one flat string and decodes it into glyphs, each with its advance and a
 * line-break class from libunibreak. It splits the glyphs into line ranges, drops lines past
 * max_lines and builds each line's runs, caret stops and optional ellipsis, then shifts lines for
 * alignment. TextLayoutCache finds an earlier layout by hash and then by exact comparison, and
 * ages entries out in EndFrame. HitTestText and CaretPosition read only the lines' char_begin,
 * char_end and char_x.
 */
#include "ui/kit/text_layout.h"

#include <linebreak.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <mutex>

#include "base/text.h"

namespace kolu::ui::kit {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // …

// One decoded code point, tagged with the span it came from.
struct Glyph {
  char32_t cp;
  uint32_t byte;  // offset in flat
  uint16_t span;
  float advance;
  char brk;  // break opportunity after this glyph
};

// init_linebreak must run before set_linebreaks_utf8; call_once runs it once even when several
// threads lay out text.
void InitLineBreakOnce() {
  static std::once_flag once;
  std::call_once(once, [] { init_linebreak(); });
}

// 0x3000 is the ideographic space, so CJK blanks hang and trim the same way ASCII ones do.
bool IsSpace(char32_t c) { return c == ' ' || c == '\t' || c == 0x3000; }

// Order matters here, so the same values in another order give another key; key collisions are
// settled by the exact comparisons below.
uint64_t Mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h;
}
uint64_t ColorBits(Color c) { return c.ToImU32(); }
// Hashes the bit pattern, matching SameWidth's bitwise test rather than float equality.
uint64_t FloatBits(float f) { return std::bit_cast<uint32_t>(f); }

// Booleans take bits 0 to 4, weight starts at bit 5 and align at bit 8. max_lines goes through
// uint32_t so a negative value still hashes to a fixed key.
uint64_t HashStyle(const TextStyle& s) {
  uint64_t h = FloatBits(s.size);
  h = Mix(h, (s.fixed_size ? 1u : 0u) | (s.mono ? 2u : 0u) | (s.ellipsis ? 4u : 0u) | (s.selectable ? 8u : 0u) |
                 (s.underline ? 16u : 0u) | (static_cast<uint64_t>(s.weight) << 5) |
                 (static_cast<uint64_t>(s.align) << 8));
  h = Mix(h, ColorBits(s.color));
  return Mix(h, static_cast<uint64_t>(static_cast<uint32_t>(s.max_lines)));
}

bool SameStyle(const TextStyle& a, const TextStyle& b) {
  return a.size == b.size && a.fixed_size == b.fixed_size && a.weight == b.weight && a.mono == b.mono &&
         a.color == b.color && a.max_lines == b.max_lines && a.ellipsis == b.ellipsis && a.align == b.align &&
         a.selectable == b.selectable && a.underline == b.underline;
}

// Compares every field, text included, because an equal hash proves nothing.
bool SameSpans(const std::vector<Span>& a, const std::vector<Span>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const Span &x = a[i], &y = b[i];
    if (x.text != y.text || x.color != y.color || x.bold != y.bold || x.mono != y.mono || x.italic != y.italic ||
        x.underline != y.underline || x.background != y.background)
      return false;
  }
  return true;
}

// Same bits, same layout: widths compare exactly (kInf included).
bool SameWidth(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }

}  // namespace

// For example, size 13 at TextScale 1.5 gives 19.5 px, while fixed_size keeps 13.
float TextPixelSize(const FontSystem& fonts, const TextStyle& style) {
  return style.fixed_size ? style.size : style.size * fonts.TextScale();
}

TextLayout LayoutText(FontSystem& fonts, const std::vector<Span>& spans, const TextStyle& style, float max_width) {
  InitLineBreakOnce();
  TextLayout out;
  float px = TextPixelSize(fonts, style);
  // A span's own mono or bold overrides the style; otherwise the style decides.
  std::vector<FontRef> span_fonts;
  span_fonts.reserve(spans.size());
  for (const Span& s : spans) {
    span_fonts.push_back(fonts.Get(s.mono || style.mono, s.bold ? Weight::kBold : style.weight, px, s.italic));
    out.flat += s.text;
  }
  FontRef base_font = fonts.Get(style.mono, style.weight, px);
  out.line_height = fonts.LineHeight(base_font);

  // One break class per byte. The glyph loop reads the entry at each code point's last byte.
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
        // Forces at least one byte of progress, so undecodable bytes cannot stall the loop.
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
  // One offset per glyph plus flat.size(), so char_bytes[i+1] - char_bytes[i] is glyph i's byte
  // length.
  for (const Glyph& g : glyphs) out.char_bytes.push_back(g.byte);
  out.char_bytes.push_back(static_cast<uint32_t>(out.flat.size()));

  // A limit of 0 or less becomes 0; each line still holds at least one glyph, because an overflow
  // break needs i > start.
  const bool single = style.max_lines == 1;
  const float limit = max_width > 0 ? max_width : 0;

  // Line ranges [begin, end) of glyph indices, excluding the line break itself.
  struct Range {
    size_t begin, end, next;
  };
  std::vector<Range> ranges;
  size_t start = 0;
  // The <= lets empty text still yield one empty range. A newline that ends the text adds an empty
  // last line for the caret after it.
  while (start <= glyphs.size()) {
    float w = 0;
    size_t last_break = SIZE_MAX;  // glyph index after which we may break
    size_t i = start;
    bool hard = false;
    for (; i < glyphs.size(); ++i) {
      const Glyph& g = glyphs[i];
      if (g.cp == '\n' && !single) {
        hard = true;
        break;
      }
      // A blank past the edge stays on the line and hangs. For example, with limit 100, w 95 and a
      // next 'a' of advance 8, the line breaks before 'a'.
      if (!single && w + g.advance > limit && i > start && !IsSpace(g.cp)) {
        break;
      }
      w += g.advance;
      if (g.brk == LINEBREAK_ALLOWBREAK) last_break = i;
    }
    if (hard) {
      ranges.push_back({start, i, i + 1});
      start = i + 1;
      if (start == glyphs.size()) {
        ranges.push_back({start, start, start + 1});
        break;
      }
      continue;
    }
    if (i >= glyphs.size()) {
      ranges.push_back({start, glyphs.size(), glyphs.size() + 1});
      break;
    }
    // Breaks after the last allowed opportunity, or mid-word at the overflowing glyph when there
    // is none. In "hello world", an overflow at 'r' gives end 6, and the next line starts at
    // "world".
    size_t end = (last_break != SIZE_MAX && last_break >= start) ? last_break + 1 : i;
    ranges.push_back({start, end, end});
    start = end;
  }

  // A max_lines of 0 or below means no limit.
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
    while (vis_end > r.begin &&
           (IsSpace(glyphs[vis_end - 1].cp) || glyphs[vis_end - 1].cp == '\n' || glyphs[vis_end - 1].cp == '\r'))
      --vis_end;
    bool cut_here = false;
    size_t draw_end = r.end;
    // Only the last kept line can take an ellipsis. It does so when lines were dropped or its text
    // is wider than a finite limit.
    if (last && style.ellipsis && (truncated_lines || limit < kInf)) {
      // The last allowed line takes the rest of the text when lines were dropped.
      size_t text_end = truncated_lines ? glyphs.size() : r.end;
      float full = width_of(r.begin, truncated_lines ? vis_end : text_end);
      if (truncated_lines || full > limit + 0.01f) {
        // The ellipsis is measured in the font of the line's first glyph.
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
    // Every glyph gets a caret stop, newlines included, and one more stop follows the loop, giving
    // char_end - char_begin + 1 stops.
    for (size_t i = r.begin; i < draw_end; ++i) {
      const Glyph& g = glyphs[i];
      line.char_x.push_back(x);
      if (g.cp == '\n' || g.cp == '\r') continue;
      // A new run starts at the line's first drawn glyph or where the span changes. A zero-alpha
      // span colour falls back to the style colour.
      if (run == nullptr || glyphs[i - 1].span != g.span) {
        const Span& s = spans[g.span];
        line.runs.push_back(GlyphRun{span_fonts[g.span],
                                     s.color.Visible() ? s.color : style.color,
                                     s.background,
                                     s.underline || style.underline,
                                     {},
                                     x,
                                     0});
        run = &line.runs.back();
      }
      size_t len = (i + 1 < out.char_bytes.size() ? out.char_bytes[i + 1] : out.flat.size()) - g.byte;
      if (g.cp == '\t')
        run->text += ' ';
      else
        run->text.append(out.flat, g.byte, len);
      run->width += g.advance;
      x += g.advance;
    }
    line.char_x.push_back(x);
    line.char_end = draw_end;
    // The ellipsis run's colour comes from the span of the first dropped glyph, and the line width
    // includes it. Otherwise the width ignores trailing blanks.
    if (cut_here) {
      const Span* s = glyphs.empty() ? nullptr : &spans[glyphs[std::min(draw_end, glyphs.size() - 1)].span];
      FontRef ef = line.runs.empty() ? base_font : line.runs.back().font;
      float ell = fonts.Advance(ef, 0x2026);
      line.runs.push_back(
          GlyphRun{ef, s && s->color.Visible() ? s->color : style.color, {}, false, std::string(kEllipsis), x, ell});
      x += ell;
      out.cut = true;
    } else {
      x = width_of(r.begin, vis_end);
    }
    line.width = x;
    out.width = std::max(out.width, x);
    out.lines.push_back(std::move(line));
  }
  // Gives callers at least one line with one caret stop.
  if (out.lines.empty()) {
    TextLine empty;
    empty.char_x.push_back(0);
    out.lines.push_back(std::move(empty));
  }
  out.height = static_cast<float>(out.lines.size()) * out.line_height;
  // Aligns only against a finite limit. At limit 200 and width 120, centring shifts by 40; lines
  // wider than the limit are not shifted.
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

size_t TextLayoutBytes(const TextLayout& layout) {
  // Strings of capacity 15 or less count nothing, taken to live inside the object itself.
  auto str = [](const std::string& x) { return x.capacity() > 15 ? x.capacity() : 0; };
  size_t n = sizeof(TextLayout) + str(layout.flat) + layout.char_bytes.capacity() * sizeof(uint32_t) +
             layout.lines.capacity() * sizeof(TextLine);
  for (const TextLine& line : layout.lines) {
    n += line.char_x.capacity() * sizeof(float) + line.runs.capacity() * sizeof(GlyphRun);
    for (const GlyphRun& run : line.runs) n += str(run.text);
  }
  return n;
}

namespace {

size_t SpanBytes(const std::vector<Span>& spans) {
  size_t n = spans.capacity() * sizeof(Span);
  for (const Span& s : spans) n += s.text.capacity() > 15 ? s.text.capacity() : 0;
  return n;
}

}  // namespace

std::shared_ptr<const TextLayout> TextLayoutCache::Layout(FontSystem& fonts, const std::vector<Span>& spans,
                                                          const TextStyle& style, float max_width) {
  const float px = TextPixelSize(fonts, style);
  // The key covers every input that changes the result: style, width, pixel size and each span's
  // text and attributes.
  uint64_t key = Mix(HashStyle(style), FloatBits(max_width));
  key = Mix(key, FloatBits(px));
  for (const Span& s : spans) {
    key = Mix(key, std::hash<std::string_view>{}(s.text));
    key = Mix(key, ColorBits(s.color) ^ (ColorBits(s.background) << 32));
    key = Mix(key, (s.bold ? 1u : 0u) | (s.mono ? 2u : 0u) | (s.underline ? 4u : 0u) | (s.italic ? 8u : 0u));
  }
  auto [first, last] = entries_.equal_range(key);
  for (auto it = first; it != last; ++it) {
    Entry& e = it->second;
    if (e.px == px && SameWidth(e.max_width, max_width) && SameStyle(e.style, style) && SameSpans(e.spans, spans)) {
      e.used_frame = frame_;
      ++hits_;
      return e.layout;
    }
  }
  // If laying out raised StandInCount, the layout is returned but not stored, so a later call lays
  // the text out again.
  const uint64_t stand_ins = fonts.StandInCount();
  auto layout = std::make_shared<const TextLayout>(LayoutText(fonts, spans, style, max_width));
  if (fonts.StandInCount() == stand_ins) {
    const size_t bytes = TextLayoutBytes(*layout) + SpanBytes(spans) + sizeof(Entry);
    // A multimap, so spans whose keys collide can be kept side by side.
    entries_.emplace(key, Entry{spans, style, max_width, px, layout, frame_, bytes});
    bytes_ += bytes;
  }
  return layout;
}

template <class Drop>
void TextLayoutCache::DropIf(Drop&& drop) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (drop(it->second)) {
      bytes_ -= it->second.bytes;
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

// An entry survives while used_frame + 2 >= frame_; one last used at frame 10 is dropped by the
// EndFrame that reaches 13. Over budget, the stricter test keeps only entries used at frame_ - 1.
void TextLayoutCache::EndFrame() {
  ++frame_;
  DropIf([&](const Entry& e) { return e.used_frame + 2 < frame_; });
  if (bytes_ > max_bytes_) DropIf([&](const Entry& e) { return e.used_frame + 1 < frame_; });
}

size_t HitTestText(const TextLayout& layout, Vec2 p) {
  if (layout.lines.empty()) return 0;
  size_t li = 0;
  // Picks the line by floor(y / line_height), clamped, so points above or below land on the first
  // or last line.
  if (layout.line_height > 0)
    li = static_cast<size_t>(
        std::clamp(std::floor(p.y / layout.line_height), 0.0f, static_cast<float>(layout.lines.size() - 1)));
  const TextLine& line = layout.lines[li];
  size_t best = line.char_begin;
  for (size_t k = 0; k + 1 < line.char_x.size(); ++k) {
    float mid = (line.char_x[k] + line.char_x[k + 1]) / 2;
    // Passing a glyph's midpoint puts the index after it. Capping at char_end keeps indices inside
    // the drawn text of an ellipsis-cut line.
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
  // Indices past every line go to the last caret stop of the last line.
  const TextLine& last = layout.lines.back();
  return {last.char_x.empty() ? 0 : last.char_x.back(), last.y};
}

}  // namespace kolu::ui::kit
