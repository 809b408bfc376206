// Text measurement and line breaking over the toolkit's fonts: wrapping at Unicode line-break
// opportunities (so Chinese and Japanese break between characters), line limits and "…" cuts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ui/kit/fonts.h"
#include "ui/kit/types.h"

namespace kolu::ui::kit {

enum class TextAlign { kStart, kCenter, kEnd };

struct TextStyle {
  float size = 13;  // base size; scaled by the interface font size unless fixed_size
  bool fixed_size = false;
  Weight weight = Weight::kRegular;
  bool mono = false;
  Color color;           // zero alpha: the palette's text colour (in Ui)
  int max_lines = 1;     // 1 = one line; 0 = no limit
  bool ellipsis = true;  // cut the last allowed line with "…" when text remains
  TextAlign align = TextAlign::kStart;
  bool selectable = false;
  bool underline = false;
};

// A run of rich text; zero-alpha colour, unset weight etc. inherit from the TextStyle.
struct Span {
  std::string text;
  Color color{};
  bool bold = false;
  bool mono = false;
  bool italic = false;
  bool underline = false;
  Color background{};  // highlight behind the run
};

struct GlyphRun {
  FontRef font;
  Color color;
  Color background;
  bool underline = false;
  std::string text;
  float x = 0, width = 0;
};

struct TextLine {
  std::vector<GlyphRun> runs;
  float width = 0;
  float y = 0;
  size_t char_begin = 0, char_end = 0;  // code point indices into the flattened text
  std::vector<float> char_x;            // x of each code point of [char_begin, char_end] (one more)
};

struct TextLayout {
  std::vector<TextLine> lines;
  float width = 0, height = 0, line_height = 0;
  bool cut = false;                  // text was dropped and "…" drawn
  std::string flat;                  // all spans joined
  std::vector<uint32_t> char_bytes;  // byte offset of each code point in flat (+ end)
};

// Lays out spans at most max_width wide (kInf = no limit).
TextLayout LayoutText(FontSystem& fonts, const std::vector<Span>& spans, const TextStyle& style, float max_width);

// Approximate heap bytes of a layout (its per-glyph offsets included).
size_t TextLayoutBytes(const TextLayout& layout);

// Layouts of the texts a view shows, kept while the view keeps showing them: the same spans
// in the same style at the same width (and interface font size) are laid out once, not every
// frame. A layout holding stand-in advances for glyphs still waiting is not kept. Past
// `max_bytes` only the layouts of the last frame are kept.
class TextLayoutCache {
 public:
  static constexpr size_t kMaxBytes = 32u << 20;
  explicit TextLayoutCache(size_t max_bytes = kMaxBytes) : max_bytes_(max_bytes) {}
  // Shared so an element can hold the layout it was drawn with without a copy.
  std::shared_ptr<const TextLayout> Layout(FontSystem& fonts, const std::vector<Span>& spans, const TextStyle& style,
                                           float max_width);
  // Once per frame: drops the layouts the last two frames did not ask for.
  void EndFrame();
  size_t size() const { return entries_.size(); }
  size_t Bytes() const { return bytes_; }  // of the layouts and spans kept
  uint64_t Hits() const { return hits_; }

 private:
  struct Entry {
    std::vector<Span> spans;
    TextStyle style;
    float max_width;
    float px;
    std::shared_ptr<const TextLayout> layout;
    uint64_t used_frame;
    size_t bytes;
  };
  template <class Drop>
  void DropIf(Drop&& drop);
  std::unordered_multimap<uint64_t, Entry> entries_;
  uint64_t frame_ = 0;
  uint64_t hits_ = 0;
  size_t bytes_ = 0;
  size_t max_bytes_;
};
// Pixel size a style draws at.
float TextPixelSize(const FontSystem& fonts, const TextStyle& style);
// Code point index nearest to a point relative to the layout's origin.
size_t HitTestText(const TextLayout& layout, Vec2 p);
// Position (top-left of the caret) of a code point index.
Vec2 CaretPosition(const TextLayout& layout, size_t index);

}  // namespace kolu::ui::kit
