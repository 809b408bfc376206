/*
 * Turns a terminal grid snapshot into a draw plan and a custom UI element, and routes the frame's
 * mouse and key events to the view's callbacks. RenderTerminal measures the cell, asks for a
 * resize and hit-tests against the previous frame's rectangle, handles the mouse, then the keys,
 * then plans the frame with PlanFrame. The plan is drawn as one texture through TerminalRaster
 * when it can make one, otherwise as rectangles and text straight into the draw list. PlanFrame
 * resolves colours, merges background runs, turns block and box-drawing characters into rectangles
 * through AddCellShape and queues other characters as glyphs, plus underlines, strikes and the
 * cursor.
 */
#include "ui/terminal/terminal_view.h"

#include <imgui.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "base/text.h"
#include "ui/kit/widgets.h"
#include "ui/terminal/terminal_raster.h"

namespace kolu::ui::termview {
namespace {

using terminal::GridCell;
using terminal::GridColor;

// The sixteen base colours per theme, packed as 0xRRGGBB like the cube and grey values PaletteRGB
// builds.
constexpr std::array<uint32_t, 16> kDarkBase = {0x000000, 0xcd3131, 0x0dbc79, 0xe5e510, 0x2472c8, 0xbc3fbc,
                                                0x11a8cd, 0xe5e5e5, 0x666666, 0xf14c4c, 0x23d18b, 0xf5f543,
                                                0x3b8eea, 0xd670d6, 0x29b8db, 0xffffff};
constexpr std::array<uint32_t, 16> kLightBase = {0x000000, 0xcd3131, 0x00bc00, 0x949800, 0x0451a5, 0xbc05bc,
                                                 0x0598bc, 0x555555, 0x666666, 0xcd3131, 0x14ce14, 0xb5ba00,
                                                 0x0451a5, 0xbc05bc, 0x0598bc, 0xa5a5a5};

// Indices 0-15 come from the theme's table; 16-231 form a 6x6x6 cube whose levels are 0 or 55 +
// 40v; 232-255 are greys of 8 + 10n. Index 196 gives i = 180, levels (5, 0, 0), so 0xff0000; index
// 255 gives grey 238.
uint32_t PaletteRGB(uint8_t index, bool dark) {
  if (index < 16) return (dark ? kDarkBase : kLightBase)[index];
  if (index < 232) {
    int i = index - 16;
    auto level = [](int v) { return v == 0 ? 0u : static_cast<uint32_t>(55 + v * 40); };
    return level(i / 36) << 16 | level(i / 6 % 6) << 8 | level(i % 6);
  }
  uint32_t grey = 8 + (index - 232) * 10u;
  return grey << 16 | grey << 8 | grey;
}

// Halves round up: 2.5 becomes 3 and -2.5 becomes -2.
float RoundPx(float v) { return std::floor(v + 0.5f); }

// Box-drawing lines U+2500..U+257F: per character the weight of its left, right, up and down
// arm (0 none, 1 light, 2 heavy, 3 double), four digits each from U+2500 on; "----" where the
// font draws it (the diagonals).
constexpr std::string_view kBoxArms =
    "1100220000110022110022000011002211002200001100220101020101020202"
    "1001200110022002011002100120022010102010102020200111021101210112"
    "0122022102120222101120111021101210222021201220221101210112012201"
    "1102210212022202111021101210221011202120122022201111211112112211"
    "1121111211222121122121121212222122122122122222221100220000110022"
    "3300003303010103030330011003300303100130033030101030303003110133"
    "0333301110333033330111033303331011303330331111333333010110011010"
    "0110------------100000100100000120000020020000021200001221000021";

// The arms of a box-drawing character, or false when it is not one drawn as a shape.
bool BoxArms(char32_t c, std::array<int, 4>& arms) {
  if (c < 0x2500 || c > 0x257F) return false;
  // Four digits per character; the bounds check keeps a table shorter than the range from being
  // read past its end.
  const size_t at = static_cast<size_t>(c - 0x2500) * 4;
  if (at + 4 > kBoxArms.size() || kBoxArms[at] == '-') return false;
  // Each digit becomes a weight 0-3 in the order left, right, up, down.
  for (size_t i = 0; i < 4; ++i) arms[i] = kBoxArms[at + i] - '0';
  return true;
}

}  // namespace

// Appends rectangles for the block elements U+2580..U+259F and the box-drawing lines, and returns
// false for anything else so the caller draws a glyph instead. Rectangles are in the plan's
// coordinates, with the cell snapped to whole pixels first.
bool AddCellShape(char32_t c, kit::Rect cell, kit::Color color, std::vector<DrawPlan::Fill>& out) {
  // Cell edges on whole pixels: neighbouring cells meet without a gap or an overlap.
  const float x0 = RoundPx(cell.x), x1 = RoundPx(cell.x + cell.w);
  const float y0 = RoundPx(cell.y), y1 = RoundPx(cell.y + cell.h);
  const float w = x1 - x0, h = y1 - y0;
  auto box = [&](float ax, float ay, float bx, float by, kit::Color col) {
    // Empty or inverted rectangles are dropped, as when rounding collapses a thin part of a small
    // cell.
    if (bx > ax && by > ay) out.push_back({{ax, ay, bx - ax, by - ay}, col});
  };
  if (c >= 0x2580 && c <= 0x259F) {
    // With a 16 px tall cell, eighths_y(3) is y0 + 6.
    auto eighths_y = [&](int n) { return RoundPx(y0 + h * n / 8); };
    auto eighths_x = [&](int n) { return RoundPx(x0 + w * n / 8); };
    const float mx = RoundPx(x0 + w / 2), my = RoundPx(y0 + h / 2);
    if (c == 0x2580) {
      box(x0, y0, x1, my, color);
    } else if (c <= 0x2588) {
      // U+2581 starts at seven eighths down, filling the bottom eighth; U+2588 starts at y0 and
      // fills the whole cell.
      box(x0, eighths_y(8 - static_cast<int>(c - 0x2580)), x1, y1, color);  // lower eighths, full block
    } else if (c <= 0x258F) {
      // U+2589 ends at seven eighths across; U+258F at one eighth.
      box(x0, y0, eighths_x(8 - static_cast<int>(c - 0x2588)), y1, color);  // left eighths
    } else if (c == 0x2590) {
      box(mx, y0, x1, y1, color);
    } else if (c <= 0x2593) {
      // The three shades take alpha factors 0.25, 0.5 and 0.75 over the whole cell.
      box(x0, y0, x1, y1, color.WithAlpha(0.25f * static_cast<float>(c - 0x2590)));  // shades
    } else if (c == 0x2594) {
      box(x0, y0, x1, eighths_y(1), color);
    } else if (c == 0x2595) {
      box(eighths_x(7), y0, x1, y1, color);
    } else {
      // Quadrants: upper left, upper right, lower left, lower right.
      static constexpr uint8_t kQuadrants[] = {0b0010, 0b0001, 0b1000, 0b1011, 0b1001,
                                               0b1110, 0b1101, 0b0100, 0b0110, 0b0111};
      // U+2596..U+259F map to indices 0-9, the table's ten entries.
      const uint8_t q = kQuadrants[c - 0x2596];
      if (q & 0b1000) box(x0, y0, mx, my, color);
      if (q & 0b0100) box(mx, y0, x1, my, color);
      if (q & 0b0010) box(x0, my, mx, y1, color);
      if (q & 0b0001) box(mx, my, x1, y1, color);
    }
    return true;
  }
  std::array<int, 4> arms{};
  if (!BoxArms(c, arms)) return false;
  // A light stroke is an eighth of the cell's smaller side, rounded, and never under one pixel; an
  // 8 x 17 cell gives 1 px light and 2 px heavy.
  const float light = std::max(1.0f, RoundPx(std::min(w, h) / 8));
  const float heavy = light * 2;
  auto thickness = [&](int weight) { return weight == 2 ? heavy : light; };
  float widest = 0;
  // A double arm counts as three light widths: two strokes with a gap between.
  for (int a : arms) widest = std::max(widest, a == 0 ? 0 : a == 3 ? light * 3 : thickness(a));
  const float cx = RoundPx(x0 + w / 2), cy = RoundPx(y0 + h / 2);
  // Each arm runs from the cell's edge to past the centre, so corners and crossings close.
  const float reach = std::floor(widest / 2 + 0.5f);
  auto horizontal = [&](float from, float to, int weight) {
    if (weight == 3) {
      // Two light strokes with a light gap between, centred on cy; with light = 1 they cover
      // cy-1..cy and cy+1..cy+2.
      box(from, cy - light - std::floor(light / 2), to, cy - std::floor(light / 2), color);
      box(from, cy + light - std::floor(light / 2), to, cy + 2 * light - std::floor(light / 2), color);
      return;
    }
    const float t = thickness(weight);
    box(from, cy - std::floor(t / 2), to, cy - std::floor(t / 2) + t, color);
  };
  auto vertical = [&](float from, float to, int weight) {
    if (weight == 3) {
      box(cx - light - std::floor(light / 2), from, cx - std::floor(light / 2), to, color);
      box(cx + light - std::floor(light / 2), from, cx + 2 * light - std::floor(light / 2), to, color);
      return;
    }
    const float t = thickness(weight);
    box(cx - std::floor(t / 2), from, cx - std::floor(t / 2) + t, to, color);
  };
  // The two strokes of a double line, or the one stroke (twice) of a single line, across the centre.
  struct Band {
    float a0, a1, b0, b1;
  };
  auto band = [&](float centre, int weight) {
    const float half = std::floor(light / 2);
    if (weight == 3)
      return Band{centre - light - half, centre - half, centre + light - half, centre + 2 * light - half};
    const float t = thickness(weight);
    const float from = centre - std::floor(t / 2);
    return Band{from, from + t, from, from + t};
  };
  // across is the weight of the vertical line (up and down arms) and along that of the horizontal;
  // each gives the band the other direction's strokes stop against.
  const int across = std::max(arms[2], arms[3]), along = std::max(arms[0], arms[1]);
  const Band v = band(cx, across), hz = band(cy, along);
  const bool left = arms[0] != 0, right = arms[1] != 0, up = arms[2] != 0, down = arms[3] != 0;
  // A double arm's two strokes stop where they meet the lines across them, so corners and
  // junctions nest (the inner stroke turns first) instead of crossing.
  if (arms[0] == 3) {
    // With an up arm, the upper stroke (the inner one) ends at the far edge of the vertical line's
    // left stroke and the lower one at the far edge of its right stroke; with neither up nor down
    // both run to cx + reach.
    box(x0, hz.a0, up ? v.a1 : down ? v.b1 : cx + reach, hz.a1, color);
    box(x0, hz.b0, down ? v.a1 : up ? v.b1 : cx + reach, hz.b1, color);
  } else if (arms[0]) {
    horizontal(x0, cx + reach, arms[0]);
  }
  if (arms[1] == 3) {
    // The right arm mirrors the left: its strokes start at the vertical line's near edges instead.
    box(up ? v.b0 : down ? v.a0 : cx - reach, hz.a0, x1, hz.a1, color);
    box(down ? v.b0 : up ? v.a0 : cx - reach, hz.b0, x1, hz.b1, color);
  } else if (arms[1]) {
    horizontal(cx - reach, x1, arms[1]);
  }
  if (arms[2] == 3) {
    // The vertical double arms nest the same way, turning on the horizontal band's strokes.
    box(v.a0, y0, v.a1, left ? hz.a1 : right ? hz.b1 : cy + reach, color);
    box(v.b0, y0, v.b1, right ? hz.a1 : left ? hz.b1 : cy + reach, color);
  } else if (arms[2]) {
    vertical(y0, cy + reach, arms[2]);
  }
  if (arms[3] == 3) {
    box(v.a0, left ? hz.b0 : right ? hz.a0 : cy - reach, v.a1, y1, color);
    box(v.b0, right ? hz.b0 : left ? hz.a0 : cy - reach, v.b1, y1, color);
  } else if (arms[3]) {
    vertical(cy - reach, y1, arms[3]);
  }
  return true;
}

namespace {

constexpr int kWheelLines = 3;  // lines a wheel notch scrolls
constexpr float kMinThumb = 12;
constexpr float kBarWidth = 4;
constexpr float kBarZone = 10;  // px from the right edge where a press moves the scrollbar

// Shift+PageUp/PageDown page through the scrollback (lines, negative up); 0 for keys the
// program gets. The alternate screen has no scrollback, so there they reach the program.
int PageScroll(kit::Key key, unsigned mods, const terminal::GridSnapshot& snap) {
  // Only Shift on its own qualifies. A page is one row less than the screen, at least 1: 24 rows
  // page by 23 lines.
  if ((mods & (kit::kShift | kit::kCtrl | kit::kAlt | kit::kMeta)) != kit::kShift || snap.alt_screen) return 0;
  const int page = std::max(1, snap.rows - 1);
  if (key == kit::Key::kPageUp) return -page;
  if (key == kit::Key::kPageDown) return page;
  return 0;
}

// Meta has no terminal modifier and is dropped.
uint8_t TermMods(unsigned kit_mods) {
  uint8_t m = terminal::kModNone;
  if (kit_mods & kit::kShift) m |= terminal::kModShift;
  if (kit_mods & kit::kCtrl) m |= terminal::kModCtrl;
  if (kit_mods & kit::kAlt) m |= terminal::kModAlt;
  return m;
}

}  // namespace

// Any other kind of colour takes the theme's foreground or background, by the role asked for.
kit::Color ResolveColor(GridColor c, bool foreground, const ViewColors& colors) {
  switch (c.GetKind()) {
    case GridColor::kIndexed:
      return kit::Color::RGB(PaletteRGB(c.Index(), colors.dark));
    case GridColor::kRGB:
      return kit::Color::RGB(c.Rgb());
    default:
      return foreground ? colors.foreground : colors.background;
  }
}

// Before since (a clock step back) the cursor is on and the next change one half later. Past
// kBlinkFor it stays on with no further frame. Otherwise even halves are on: at 1.1 half periods,
// halves is 1, so off until since + 2 halves.
BlinkPhase BlinkAt(kit::Clock::time_point since, kit::Clock::time_point now) {
  if (now < since) return {true, since + kBlinkHalf};
  if (now - since >= kBlinkFor) return {true, std::nullopt};
  const auto halves = (now - since) / kBlinkHalf;
  return {halves % 2 == 0, since + (halves + 1) * kBlinkHalf};
}

DrawPlan PlanFrame(const terminal::GridSnapshot& snap, const ViewColors& colors, CellSize cell, bool focused,
                   bool cursor_on) {
  DrawPlan plan;
  // A grid with no size or too few cells plans nothing, and nothing but the background is drawn.
  if (snap.cols <= 0 || snap.rows <= 0 || snap.cells.size() < static_cast<size_t>(snap.cols) * snap.rows) {
    return plan;
  }
  const float cw = cell.width, ch = cell.height;
  for (int row = 0; row < snap.rows; ++row) {
    const float y = row * ch;
    // Colours of the row's cells; equal neighbours become one rectangle.
    int run_start = 0;
    kit::Color run_color;
    bool run_open = false;
    auto close_run = [&](int end) {
      // Runs in the theme background are not emitted: the element and the raster fill that colour
      // already.
      if (run_open && run_color != colors.background) {
        plan.backgrounds.push_back({{run_start * cw, y, (end - run_start) * cw, ch}, run_color});
      }
      run_open = false;
    };
    for (int col = 0; col < snap.cols; ++col) {
      const GridCell& c = snap.at(row, col);
      // Cell reverse and screen reverse video cancel each other when both are set.
      bool inverse = ((c.attrs & terminal::kAttrReverse) != 0) != snap.reverse_video;
      kit::Color fg = ResolveColor(c.fg, true, colors);
      kit::Color bg = ResolveColor(c.bg, false, colors);
      if (inverse) std::swap(fg, bg);
      // Selection replaces the background after any inversion; the foreground stays.
      if (snap.IsSelected(row, col)) bg = colors.selection;
      if (!run_open || bg != run_color) {
        close_run(col);
        run_start = col;
        run_color = bg;
        run_open = true;
      }
      // The right half still took part in the background run above, but draws no glyph or line of
      // its own.
      if (c.width == 0) continue;  // the right half of a wide character
      const float x = col * cw;
      // A wide character in the last column is clamped to span one cell.
      const int span = std::clamp<int>(c.width, 1, snap.cols - col);
      // Combined cells always become glyphs, since a shape covers only one character.
      if (c.ch != 0 && c.ch != U' ' && !c.combined && AddCellShape(c.ch, {x, y, cw, ch}, fg, plan.shapes)) {
        // drawn as a shape filling the cell
      } else if (c.ch != 0 && c.ch != U' ') {
        DrawPlan::Glyph g;
        g.x = x;
        g.y = y;
        g.chars = c.combined ? snap.CharsAt(row, col) : std::u32string(1, c.ch);
        g.color = fg;
        g.bold = (c.attrs & terminal::kAttrBold) != 0;
        g.italic = (c.attrs & terminal::kAttrItalic) != 0;
        g.width = span;
        plan.glyphs.push_back(std::move(g));
      }
      // Line thickness is a sixteenth of the cell height, at least 1 px: 17 px gives 1, 32 px
      // gives 2. Underlines sit two lines above the cell's bottom, the second of a double four
      // lines above.
      const float line = std::max(1.0f, RoundPx(ch / 16));
      if (c.attrs & (terminal::kAttrUnderline | terminal::kAttrDoubleUnderline | terminal::kAttrCurlyUnderline)) {
        plan.decorations.push_back({{x, y + ch - 2 * line, span * cw, line}, fg});
        if (c.attrs & terminal::kAttrDoubleUnderline) {
          plan.decorations.push_back({{x, y + ch - 4 * line, span * cw, line}, fg});
        }
      }
      if (c.attrs & terminal::kAttrStrike) {
        plan.decorations.push_back({{x, y + RoundPx(ch / 2), span * cw, line}, fg});
      }
    }
    close_run(snap.cols);
  }

  const terminal::GridCursor& cur = snap.cursor;
  // The cursor is drawn only in its on phase, when visible and inside the grid.
  if (cursor_on && cur.visible && cur.row >= 0 && cur.row < snap.rows && cur.col >= 0 && cur.col < snap.cols) {
    const GridCell& c = snap.at(cur.row, cur.col);
    const int span = std::clamp<int>(c.width, 1, snap.cols - cur.col);
    kit::Rect r{cur.col * cw, cur.row * ch, span * cw, ch};
    // Bar and underline thickness is a twelfth of the height: 17 px gives 1, 24 px gives 2.
    const float line = std::max(1.0f, RoundPx(ch / 12));
    if (!focused) {
      // Hollow box: the terminal does not take keys.
      plan.decorations.push_back({{r.x, r.y, r.w, 1}, colors.cursor});
      plan.decorations.push_back({{r.x, r.Bottom() - 1, r.w, 1}, colors.cursor});
      plan.decorations.push_back({{r.x, r.y, 1, r.h}, colors.cursor});
      plan.decorations.push_back({{r.Right() - 1, r.y, 1, r.h}, colors.cursor});
    } else if (cur.shape == terminal::GridCursor::kUnderline) {
      plan.decorations.push_back({{r.x, r.Bottom() - line, r.w, line}, colors.cursor});
    } else if (cur.shape == terminal::GridCursor::kBar) {
      plan.decorations.push_back({{r.x, r.y, line, r.h}, colors.cursor});
    } else {
      // The block covers the cell, then its character is queued again in the background colour
      // among cursor_glyphs, which are drawn after the decorations so it shows on the block.
      plan.decorations.push_back({r, colors.cursor});
      if (c.ch != 0 && c.ch != U' ') {
        DrawPlan::Glyph g;
        g.x = r.x;
        g.y = r.y;
        g.chars = c.combined ? snap.CharsAt(cur.row, cur.col) : std::u32string(1, c.ch);
        g.color = colors.background;
        g.bold = (c.attrs & terminal::kAttrBold) != 0;
        g.italic = (c.attrs & terminal::kAttrItalic) != 0;
        g.width = span;
        plan.cursor_glyphs.push_back(std::move(g));
      }
    }
  }
  return plan;
}

// Only the first character's advance is measured. When it exceeds the room by more than half a
// pixel the font shrinks to fit: room 16 and advance 20 give k = 0.8, so 13 px becomes 10.4. The
// glyph is then centred across its cells and its line height centred in the cell.
GlyphPlace PlaceGlyph(kit::FontSystem& fonts, const kit::FontRef& f, float line, const DrawPlan::Glyph& g,
                      CellSize cell) {
  GlyphPlace at{.font = f};
  float adv = fonts.Advance(f, g.chars.front());
  float height = line;
  const float room = g.width * cell.width;
  if (adv > room + 0.5f) {
    const float k = room / adv;
    at.font.px = f.px * k;
    height = line * k;
    adv = room;
  }
  at.dx = std::max(0.0f, (room - adv) / 2);
  at.dy = (cell.height - height) / 2;
  return at;
}

// Width is the advance of 'M' in the regular face, height its line height rounded up; both are at
// least 1 so later divisions by them never divide by zero.
CellSize MeasureCell(kit::FontSystem& fonts, float px) {
  kit::FontRef f = fonts.Get(true, kit::Weight::kRegular, px);
  CellSize cell;
  cell.width = std::max(1.0f, fonts.Advance(f, U'M'));
  cell.height = std::max(1.0f, std::ceil(fonts.LineHeight(f)));
  return cell;
}

// Named keys and F1-F12 always map, carrying their modifiers. Letters, digits, space and a few
// punctuation keys map only with Ctrl and without Shift; anything else returns false and is
// expected to arrive as text. The arithmetic relies on kA..kZ, k0..k9 and kF1..kF12 each being
// contiguous in the enum.
bool TranslateKey(kit::Key key, unsigned mods, terminal::KeyEvent* out) {
  using K = kit::Key;
  using T = terminal::Key;
  const uint8_t m = TermMods(mods);
  const bool ctrl = (mods & kit::kCtrl) != 0;
  auto special = [&](T k) {
    *out = terminal::KeyEvent::Special(k, m);
    return true;
  };
  switch (key) {
    case K::kEnter:
      return special(T::kEnter);
    case K::kEscape:
      return special(T::kEscape);
    case K::kBackspace:
      return special(T::kBackspace);
    case K::kTab:
      return special(T::kTab);
    case K::kDelete:
      return special(T::kDelete);
    case K::kInsert:
      return special(T::kInsert);
    case K::kHome:
      return special(T::kHome);
    case K::kEnd:
      return special(T::kEnd);
    case K::kPageUp:
      return special(T::kPageUp);
    case K::kPageDown:
      return special(T::kPageDown);
    case K::kLeft:
      return special(T::kLeft);
    case K::kRight:
      return special(T::kRight);
    case K::kUp:
      return special(T::kUp);
    case K::kDown:
      return special(T::kDown);
    default:
      break;
  }
  const int k = static_cast<int>(key);
  if (k >= static_cast<int>(K::kF1) && k <= static_cast<int>(K::kF12)) {
    *out = terminal::KeyEvent::F(k - static_cast<int>(K::kF1) + 1, m);
    return true;
  }
  // Without Ctrl, characters arrive as text. Ctrl+Shift chords belong to the window.
  if (!ctrl || (mods & kit::kShift) != 0) return false;
  char32_t ch = 0;
  if (k >= static_cast<int>(K::kA) && k <= static_cast<int>(K::kZ))
    ch = U'a' + (k - static_cast<int>(K::kA));
  else if (k >= static_cast<int>(K::k0) && k <= static_cast<int>(K::k9))
    ch = U'0' + (k - static_cast<int>(K::k0));
  else {
    switch (key) {
      case K::kSpace:
        ch = U' ';
        break;
      case K::kLeftBracket:
        ch = U'[';
        break;
      case K::kRightBracket:
        ch = U']';
        break;
      case K::kBackslash:
        ch = U'\\';
        break;
      case K::kSlash:
        ch = U'/';
        break;
      case K::kMinus:
        ch = U'-';
        break;
      default:
        return false;
    }
  }
  *out = terminal::KeyEvent::Char(ch, m);
  return true;
}

// Points left of or above the grid land in cell 0; with cols or rows of 0 the clamp still yields
// 0.
CellPos CellAt(kit::Vec2 p, CellSize cell, int cols, int rows) {
  CellPos out;
  out.col = static_cast<int>(std::floor((p.x - kTextInsetX) / cell.width));
  out.row = static_cast<int>(std::floor((p.y - kTextInsetY) / cell.height));
  out.col = std::clamp(out.col, 0, std::max(0, cols - 1));
  out.row = std::clamp(out.row, 0, std::max(0, rows - 1));
  return out;
}

// Counts whole cells that fit after the insets, truncating, and never less than one in each
// direction.
CellPos GridFit(kit::Vec2 size, CellSize cell) {
  CellPos out;
  out.col = std::max(1, static_cast<int>((size.x - kTextInsetX) / cell.width));
  out.row = std::max(1, static_cast<int>((size.y - kTextInsetY) / cell.height));
  return out;
}

// No thumb without scrollback. The thumb's height is the visible share of all lines, at least
// kMinThumb; first is the top visible line. With 24 rows, 76 lines of scrollback and a 200 px
// track the thumb is 48 px, at y 152 when offset is 0 and at y 0 when offset is 76.
std::optional<ScrollThumb> ThumbOf(int rows, int64_t scrollback, int scroll_offset, float track) {
  if (rows <= 0 || scrollback <= 0 || track <= 0) return std::nullopt;
  const double total = static_cast<double>(scrollback) + rows;
  const double first = static_cast<double>(scrollback - std::clamp<int64_t>(scroll_offset, 0, scrollback));
  ScrollThumb t;
  t.h = std::max(kMinThumb, static_cast<float>(track * rows / total));
  t.y = static_cast<float>((track - t.h) * first / scrollback);
  return t;
}

ViewChord ChordOf(kit::Key key, unsigned mods) {
  // Exactly Ctrl and Shift, without Alt; Meta is not checked.
  if ((mods & (kit::kCtrl | kit::kShift | kit::kAlt)) != (kit::kCtrl | kit::kShift)) return ViewChord::kNone;
  if (key == kit::Key::kC) return ViewChord::kCopy;
  if (key == kit::Key::kV) return ViewChord::kPaste;
  if (key == kit::Key::kF) return ViewChord::kFind;
  if (key == kit::Key::kSpace) return ViewChord::kCopyMode;
  return ViewChord::kNone;
}

namespace {

// The font-size chords: Ctrl+= (also with Shift, the "+" of most layouts), Ctrl+- and Ctrl+0.
constexpr int kNoZoom = 99;
int ZoomChord(kit::Key key, unsigned mods) {
  // Ctrl without Alt or Meta; Shift is allowed only with the equals key.
  if ((mods & (kit::kCtrl | kit::kAlt | kit::kMeta)) != kit::kCtrl) return kNoZoom;
  if (key == kit::Key::kEqual) return 1;
  if (key == kit::Key::kMinus && (mods & kit::kShift) == 0) return -1;
  if (key == kit::Key::k0 && (mods & kit::kShift) == 0) return 0;
  return kNoZoom;
}

// Mouse over the grid: a selection of the view's own, or reports to the program that asked for
// them. A drag continues past the box's edges (clamped to the grid).
void HandleMouse(kit::Ui& ui, const terminal::GridSnapshot& snap, const ViewOptions& o, const kit::Rect& box,
                 CellSize cell) {
  const kit::Interaction st = ui.State(o.key);
  // At least one row and column, so cell lookups stay in range even for an empty snapshot.
  const int cols = std::max(1, snap.cols), rows = std::max(1, snap.rows);
  auto cell_of = [&](kit::Vec2 p) { return CellAt({p.x - box.x, p.y - box.y}, cell, cols, rows); };
  // Reports go to the program only when it asked for them and a handler exists; holding Shift
  // keeps each event for the view.
  const bool reporting = snap.mouse != terminal::MouseReporting::kNone && o.on_mouse;
  const std::optional<ScrollThumb> thumb = ThumbOf(rows, snap.scrollback_lines, snap.scroll_offset, box.h);
  auto in_bar = [&](kit::Vec2 p) { return box.Contains(p) && p.x >= box.Right() - kBarZone; };
  // Tracks the scroll position as this frame's events move it, since the snapshot does not change
  // during the loop.
  int offset = snap.scroll_offset;
  for (const kit::InputEvent& ev : o.events) {
    const bool shift = (ev.mods & kit::kShift) != 0;
    const bool to_program = reporting && !shift;
    if (ev.type == kit::InputEvent::Type::kWheel) {
      if (ev.wheel.y == 0 || !st.hovered || !box.Contains(ev.pos)) continue;
      // Rounded magnitude, at least one, so small trackpad deltas still count as a notch.
      const int notches = std::max(1, static_cast<int>(std::lround(std::abs(ev.wheel.y))));
      const bool up = ev.wheel.y > 0;
      if ((ev.mods & (kit::kCtrl | kit::kAlt)) == kit::kCtrl && o.on_zoom) {
        o.on_zoom(up ? notches : -notches, false);
        continue;
      }
      if (to_program) {
        // As xterm: one button 4/5 report per notch, at the cell under the pointer.
        const CellPos at = cell_of(ev.pos);
        terminal::MouseEvent me;
        me.kind = up ? terminal::MouseEvent::kWheelUp : terminal::MouseEvent::kWheelDown;
        me.row = at.row;
        me.col = at.col;
        for (int i = 0; i < notches; ++i) o.on_mouse(me);
      } else if (snap.alt_screen && !shift) {
        // The alternate screen has no scrollback: a full-screen program (less, man, vim) gets
        // the arrow keys instead, as xterm's alternateScroll does.
        if (!o.on_key) continue;
        const auto arrow = terminal::KeyEvent::Special(up ? terminal::Key::kUp : terminal::Key::kDown);
        for (int i = 0; i < notches * kWheelLines; ++i) o.on_key(arrow);
      } else if (o.on_scroll) {
        // Uses the unrounded delta: 0.4 gives lround(-1.2) = -1 line, up being negative.
        o.on_scroll(static_cast<int>(std::lround(-ev.wheel.y * kWheelLines)));
      }
      continue;
    }
    // The scrollbar's strip: a press or a drag from it moves the view to that point.
    if (thumb && ev.button == kit::MouseButton::kLeft &&
        ((ev.type == kit::InputEvent::Type::kMouseDown && st.pressed && in_bar(ev.pos)) ||
         (ev.type == kit::InputEvent::Type::kMouseMove && st.held && in_bar(st.press_pos)))) {
      if (o.on_scroll) {
        const float span = std::max(1.0f, box.h - thumb->h);
        // The pointer's place on the track, with the thumb centred on it, as a fraction of
        // scrollback lines; the top gives target = scrollback, the oldest lines. offset - target
        // is negative when moving up, as with PageScroll.
        const double first = std::clamp((ev.pos.y - box.y - thumb->h / 2) / span, 0.0f, 1.0f) * snap.scrollback_lines;
        const int target = static_cast<int>(snap.scrollback_lines - std::llround(first));
        if (target != offset) o.on_scroll(offset - target);
        offset = target;  // the snapshot is this frame's; later events move on from here
      }
      continue;
    }
    // The release that ends a scrollbar drag ends nothing else: no selection done and no report.
    if (thumb && ev.type == kit::InputEvent::Type::kMouseUp && in_bar(st.press_pos)) continue;
    if (ev.type == kit::InputEvent::Type::kMouseDown && ev.button == kit::MouseButton::kMiddle && !to_program &&
        st.hovered && box.Contains(ev.pos)) {
      if (o.on_paste_primary) o.on_paste_primary();
      continue;
    }
    // Presses count only where the terminal is the topmost element (not under a menu or dialog).
    const bool ours = ev.button == kit::MouseButton::kLeft ? st.pressed : st.hovered;
    if (ev.type == kit::InputEvent::Type::kMouseDown && ours && box.Contains(ev.pos)) {
      // A right press with a menu is left to RenderMenu, which opens on the element's right click.
      if (ev.button == kit::MouseButton::kRight && !to_program && o.menu_open != nullptr) continue;
      CellPos at = cell_of(ev.pos);
      if (to_program) {
        terminal::MouseEvent me;
        me.kind = terminal::MouseEvent::kPress;
        // Left is 1, middle 2, any other button 3.
        me.button = ev.button == kit::MouseButton::kLeft ? 1 : ev.button == kit::MouseButton::kMiddle ? 2 : 3;
        me.row = at.row;
        me.col = at.col;
        o.on_mouse(me);
      } else if (ev.button == kit::MouseButton::kLeft && o.on_select_press) {
        // Clicks are clamped to 1-3: single, double and triple click.
        o.on_select_press(at, std::clamp(ev.clicks, 1, 3));
      }
    } else if (ev.type == kit::InputEvent::Type::kMouseMove && st.held) {
      CellPos from = cell_of(st.press_pos);
      CellPos to = cell_of(ev.pos);
      if (to_program) {
        // Motion goes to the program only in the drag or move modes.
        if (snap.mouse == terminal::MouseReporting::kDrag || snap.mouse == terminal::MouseReporting::kMove) {
          terminal::MouseEvent me;
          me.kind = terminal::MouseEvent::kMove;
          me.row = to.row;
          me.col = to.col;
          o.on_mouse(me);
        }
      } else if (o.on_select_drag) {
        o.on_select_drag(from, to);
      }
    } else if (ev.type == kit::InputEvent::Type::kMouseUp && !to_program && ev.button == kit::MouseButton::kLeft &&
               (st.held || st.released)) {
      if (o.on_select_done) o.on_select_done();
    } else if (ev.type == kit::InputEvent::Type::kMouseUp && to_program && (st.held || st.released)) {
      CellPos at = cell_of(ev.pos);
      terminal::MouseEvent me;
      me.kind = terminal::MouseEvent::kRelease;
      me.row = at.row;
      me.col = at.col;
      o.on_mouse(me);
    }
  }
}

// The chosen action is stored and run after the popover closes its content, so it never runs while
// the menu is being built.
void RenderMenu(kit::Ui& ui, const ViewOptions& o) {
  if (o.menu_open == nullptr) return;
  if (ui.State(o.key).right_clicked) *o.menu_open = true;
  if (!*o.menu_open) return;
  kit::PopoverOptions po;
  po.key = o.key + "-menu";
  po.anchor_key = o.key;
  po.at_mouse = true;
  po.style = kit::Style{}.W(200).Pad(4).Gap(1).Radius(8).Border(1, ui.Colors().border).Bg(ui.Colors().surface_elevated);
  std::function<void()> chosen;
  ui.Popover(po, o.menu_open, [&] {
    for (const MenuEntry& e : o.menu) {
      if (e.separator_before) kit::HairlineH(ui, kit::kAuto, ui.Colors().border);
      kit::MenuItemOptions mi;
      mi.key = o.key + "-menu-" + e.key;
      mi.label = e.label;
      mi.disabled = e.disabled;
      if (ui.MenuItem(mi) && !e.disabled) chosen = e.action;
    }
  });
  if (chosen) chosen();
}

}  // namespace

// The previous frame's rectangle is used for the resize and hit tests, since this frame's layout
// is not known until the element is placed.
void RenderTerminal(kit::Ui& ui, const terminal::GridSnapshot& snap, const ViewOptions& o) {
  kit::FontSystem& fonts = ui.Fonts();
  const CellSize cell = MeasureCell(fonts, o.font_px);
  const std::optional<kit::Rect> prev = ui.PrevRect(o.key);

  if (prev && o.on_resize) {
    CellPos fit = GridFit({prev->w, prev->h}, cell);
    // Tiny rectangles (under 2 px) are ignored, so a collapsing layout does not shrink the grid to
    // one cell.
    if (prev->w >= 2 && prev->h >= 2) o.on_resize(fit.col, fit.row);
  }
  if (prev) HandleMouse(ui, snap, o, *prev, cell);
  // The click that gives this terminal the keys, and what is typed right after it: under load
  // both arrive in one frame, and those keys are this terminal's, not lost to the focus of before.
  const bool pressed = ui.State(o.key).pressed;
  size_t keys_from = 0;
  bool takes_keys = o.focused;
  // The last left press inside the rectangle wins; only events after it are treated as keys for
  // this terminal.
  if (!takes_keys && pressed && prev && o.on_focus) {
    for (size_t i = 0; i < o.events.size(); ++i) {
      const kit::InputEvent& ev = o.events[i];
      if (ev.type == kit::InputEvent::Type::kMouseDown && ev.button == kit::MouseButton::kLeft &&
          prev->Contains(ev.pos)) {
        keys_from = i + 1;
        takes_keys = true;
      }
    }
  }
  if (takes_keys && o.on_key) {
    // The text a chord's key press also typed (Ctrl+, types ",") is not the shell's either.
    bool chord_text = false;
    bool alt_text = false;
    for (const kit::InputEvent& ev : o.events.subspan(keys_from)) {
      if (ev.type == kit::InputEvent::Type::kKeyDown) {
        chord_text = true;
        const ViewChord chord = ChordOf(ev.key, ev.mods);
        if (chord == ViewChord::kCopy && o.on_copy && ui.ConsumeKey(ev.key, ev.mods)) {
          o.on_copy();
          continue;
        }
        if (chord == ViewChord::kPaste && o.on_paste && ui.ConsumeKey(ev.key, ev.mods)) {
          o.on_paste();
          continue;
        }
        if (chord == ViewChord::kFind && o.on_find && ui.ConsumeKey(ev.key, ev.mods)) {
          o.on_find();
          continue;
        }
        if (chord == ViewChord::kCopyMode && o.on_copy_mode && ui.ConsumeKey(ev.key, ev.mods)) {
          o.on_copy_mode();
          continue;
        }
        // Zoom yields to any window hotkey bound to the same chord.
        if (const int zoom = ZoomChord(ev.key, ev.mods);
            zoom != kNoZoom && o.on_zoom && !ui.HasHotkey(ev.key, ev.mods) && ui.ConsumeKey(ev.key, ev.mods)) {
          o.on_zoom(zoom, zoom == 0);
          continue;
        }
        terminal::KeyEvent k;
        // Leaving chord_text set here drops the hotkey's text as well.
        if (ui.HasHotkey(ev.key, ev.mods)) continue;  // the workbench's chord, not the shell's
        chord_text = false;
        alt_text = false;
        const int page = PageScroll(ev.key, ev.mods, snap);
        // Shift+PageUp/PageDown scroll only when a scroll handler takes them; otherwise they reach
        // the program as keys.
        if (page != 0 && o.on_scroll && ui.ConsumeKey(ev.key, ev.mods)) {
          o.on_scroll(page);
          continue;
        }
        if (TranslateKey(ev.key, ev.mods, &k)) {
          if (ui.ConsumeKey(ev.key, ev.mods)) o.on_key(k);
        } else {
          // Alt with a character key: its text goes out ESC-prefixed (xterm's metaSendsEscape).
          alt_text = (ev.mods & (kit::kAlt | kit::kCtrl)) == kit::kAlt;
        }
      } else if (ev.type == kit::InputEvent::Type::kText) {
        // Only the one text event right after the key down is dropped; the flag resets.
        if (std::exchange(chord_text, false)) continue;
        const uint8_t mods = std::exchange(alt_text, false) ? terminal::kModAlt : terminal::kModNone;
        // Decodes one code point at a time and sends each as its own key event.
        for (size_t i = 0; i < ev.text.size();) {
          size_t len = 1;
          char32_t cp = base::DecodeUTF8(ev.text, i, len);
          i += len;
          o.on_key(terminal::KeyEvent::Char(cp, mods));
        }
      }
    }
  }

  kit::Style box;
  box.key = o.key;
  box.width_pct = 100;
  box.height_pct = 100;
  box.grow = 1;
  box.min_width = 0;
  box.min_height = 0;
  box.clip = true;
  box.background = o.colors.background;
  box.interactive = true;
  box.cursor = kit::Cursor::kText;
  box.role = "terminal";
  box.label = o.label;
  // Called on every press, including when the terminal already has the keys.
  if (pressed && o.on_focus) o.on_focus();

  // A blinking cursor: a frame at each change of its phase, and only while it may blink (the
  // window is active and the terminal has the keys), so an idle unfocused window draws nothing.
  bool cursor_on = true;
  if (o.raster != nullptr) {
    o.raster->NoteContent(snap.version, ui.Now());
    // Blinks only when enabled, focused, the cursor is visible and asks to blink, and the view
    // shows the newest output; otherwise cursor_on stays true.
    if (o.blink && o.focused && snap.cursor.visible && snap.cursor.blink && snap.scroll_offset == 0) {
      const BlinkPhase phase = BlinkAt(o.raster->BlinkSince(), ui.Now());
      cursor_on = phase.on;
      if (phase.next) ui.RequestRedrawAt(*phase.next);
    }
  }
  DrawPlan plan = PlanFrame(snap, o.colors, cell, o.focused, cursor_on);
  const float px = o.font_px;
  // The scrollbar: faint at the newest output, plainer while scrolled up.
  kit::Color bar = o.colors.foreground;
  // Alpha out of 255: 110 while scrolled back, 40 at the bottom.
  bar.a = snap.scroll_offset > 0 ? 110 : 40;
  const int rows = snap.rows, offset = snap.scroll_offset;
  const int64_t scrollback = snap.scrollback_lines;
  ui.Custom(
      box,
      [](float) {
        // The element asks for no size of its own; the box style's percentages and grow set it.
        return kit::Vec2{0, 0};
      },
      [plan = std::move(plan), &fonts, px, cell, bar, rows, offset, scrollback, raster = o.raster, cols = snap.cols,
       background = o.colors.background](ImDrawList* dl, kit::Rect r) {
        // The origin snaps to whole pixels so the plan's pixel-snapped edges land on pixels on
        // screen.
        const float ox = RoundPx(r.x + kTextInsetX), oy = RoundPx(r.y + kTextInsetY);
        dl->PushClipRect(ImVec2(r.x, r.y), ImVec2(r.Right(), r.Bottom()), true);
        auto scrollbar = [&] {
          if (auto t = ThumbOf(rows, scrollback, offset, r.h)) {
            const float x = RoundPx(r.Right() - kBarWidth - 2), y = RoundPx(r.y + t->y);
            dl->AddRectFilled(ImVec2(x, y), ImVec2(x + kBarWidth, RoundPx(y + t->h)), bar.ToImU32(), kBarWidth / 2);
          }
        };
        // The raster draws the whole plan as one image; when Update fails, the code below draws
        // the same plan item by item.
        if (raster != nullptr && raster->Update(fonts, plan, cols, rows, cell, px, background)) {
          dl->AddImage(raster->Texture(), ImVec2(ox, oy),
                       ImVec2(ox + static_cast<float>(raster->Width()), oy + static_cast<float>(raster->Height())));
          scrollbar();
          dl->PopClipRect();
          return;
        }
        auto fill = [&](const DrawPlan::Fill& f) {
          dl->AddRectFilled(ImVec2(ox + f.rect.x, oy + f.rect.y), ImVec2(ox + f.rect.Right(), oy + f.rect.Bottom()),
                            f.color.ToImU32());
        };
        kit::FontRef regular = fonts.Get(true, kit::Weight::kRegular, px);
        kit::FontRef bold = fonts.Get(true, kit::Weight::kBold, px);
        kit::FontRef italic = fonts.Get(true, kit::Weight::kRegular, px, true);
        kit::FontRef bold_italic = fonts.Get(true, kit::Weight::kBold, px, true);
        // The regular face's line height places glyphs of all four faces, so bold and italic sit
        // at the same height.
        const float line = fonts.LineHeight(regular);
        std::string utf8;
        auto glyph = [&](const DrawPlan::Glyph& g) {
          utf8.clear();
          for (char32_t c : g.chars) base::AppendUTF8(utf8, c);
          const kit::FontRef& f = g.italic ? (g.bold ? bold_italic : italic) : (g.bold ? bold : regular);
          const GlyphPlace at = PlaceGlyph(fonts, f, line, g, cell);
          fonts.DrawText(dl, at.font, ox + g.x + at.dx, oy + g.y + at.dy, g.color.ToImU32(), utf8);
        };
        // Order matters: backgrounds, shapes, glyphs, then decorations (lines and the cursor), and
        // last the cursor's own glyphs so a block cursor shows its character.
        for (const auto& f : plan.backgrounds) fill(f);
        for (const auto& f : plan.shapes) fill(f);
        for (const auto& g : plan.glyphs) glyph(g);
        for (const auto& f : plan.decorations) fill(f);
        for (const auto& g : plan.cursor_glyphs) glyph(g);
        scrollbar();
        dl->PopClipRect();
      });
  // After the element, so the popover can anchor to its key and see this frame's right click.
  RenderMenu(ui, o);
}

}  // namespace kolu::ui::termview
