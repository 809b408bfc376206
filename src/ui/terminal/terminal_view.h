// The terminal view: draws one grid snapshot into its box in a single pass over the cells and
// hands what the user does back through callbacks. It holds no terminal; the caller reads the
// snapshot and applies the callbacks to its session.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "terminal/grid.h"
#include "terminal/input.h"
#include "ui/kit/ui.h"

namespace kolu::ui::termview {

class TerminalRaster;

struct ViewColors {
  kit::Color background = kit::Color::RGB(0x1e1e1e);
  kit::Color foreground = kit::Color::RGB(0xd4d4d4);
  kit::Color cursor = kit::Color::RGB(0xd4d4d4);
  kit::Color selection = kit::Color::RGB(0x264f78);
  bool dark = true;  // picks the 16 base colours
};

struct CellSize {
  float width = 8, height = 16;
};

// One colour of the snapshot as drawn: the theme default, the 256-colour palette or RGB.
kit::Color ResolveColor(terminal::GridColor c, bool foreground, const ViewColors& colors);

// What a frame draws, in the box's own coordinates (cell-aligned pixels).
struct DrawPlan {
  struct Fill {
    kit::Rect rect;
    kit::Color color;
  };
  struct Glyph {
    float x = 0, y = 0;
    std::u32string chars;
    kit::Color color;
    bool bold = false;
    bool italic = false;
    int width = 1;  // cells
  };
  std::vector<Fill> backgrounds;  // runs of equal colour on a row, merged
  std::vector<Fill> shapes;       // box-drawing and block characters, drawn as rectangles
  std::vector<Glyph> glyphs;
  std::vector<Fill> decorations;     // underlines, strike-through, the cursor
  std::vector<Glyph> cursor_glyphs;  // the character under a block cursor, drawn over it
};

// A box-drawing or block character as rectangles filling the cell (whole pixels, so rows and
// columns of them join without gaps); false for any other character.
bool AddCellShape(char32_t c, kit::Rect cell, kit::Color color, std::vector<DrawPlan::Fill>& out);

// cursor_on false leaves the cursor out (the dark half of a blink).
DrawPlan PlanFrame(const terminal::GridSnapshot& snap, const ViewColors& colors, CellSize cell, bool focused,
                   bool cursor_on = true);

// Whether a blinking cursor shows at now: on for the first half of each period from since (the
// last output or key, so the cursor is steady while things happen), and when the next change is
// due. After kBlinkFor without either it stays on and asks for no more frames.
inline constexpr auto kBlinkHalf = std::chrono::milliseconds(530);
inline constexpr auto kBlinkFor = std::chrono::seconds(5);  // as other terminals stop blinking
struct BlinkPhase {
  bool on = true;
  std::optional<kit::Clock::time_point> next;
};
BlinkPhase BlinkAt(kit::Clock::time_point since, kit::Clock::time_point now);

// The cell size of the monospace font at px.
CellSize MeasureCell(kit::FontSystem& fonts, float px);

// Where a glyph of face f goes in its cells: centred, since fallback faces (CJK, symbols) advance
// differently, and drawn smaller when wider than its cells (a colour emoji). line is the regular
// face's line height; dx and dy are offsets from the glyph's cell origin to its text box.
struct GlyphPlace {
  kit::FontRef font;
  float dx = 0, dy = 0;
};
GlyphPlace PlaceGlyph(kit::FontSystem& fonts, const kit::FontRef& f, float line, const DrawPlan::Glyph& g,
                      CellSize cell);

// kit keys as the terminal takes them; false for keys that reach the terminal as text (plain
// letters and digits) or that the window keeps (Ctrl+Shift chords).
bool TranslateKey(kit::Key key, unsigned mods, terminal::KeyEvent* out);

// Space between the box's edges and the grid, so text does not touch the pane's border.
inline constexpr float kTextInsetX = 8;
inline constexpr float kTextInsetY = 4;

struct CellPos {
  int row = 0, col = 0;
  bool operator==(const CellPos&) const = default;
};
// The cell under a point of the box (box coordinates), clamped into the grid of cols x rows.
CellPos CellAt(kit::Vec2 point_in_box, CellSize cell, int cols, int rows);
// The number of whole cells that fit in a box of that size, at least 1 x 1.
CellPos GridFit(kit::Vec2 box_size, CellSize cell);

// A chord of the view itself, taken before keys reach the program.
enum class ViewChord { kNone, kCopy, kPaste, kFind, kCopyMode };
ViewChord ChordOf(kit::Key key, unsigned mods);

struct MenuEntry {
  std::string key;
  std::string label;
  bool disabled = false;
  bool separator_before = false;
  std::function<void()> action;
};

struct ViewOptions {
  std::string key;  // element key of the view
  std::string label = "Terminal";
  float font_px = 13;
  ViewColors colors;
  bool focused = false;                     // keys and text of this frame go to the terminal
  std::span<const kit::InputEvent> events;  // this frame's input, in order
  std::function<void(const terminal::KeyEvent&)> on_key;
  std::function<void(int lines)> on_scroll;           // negative: up into the scrollback
  std::function<void(int cols, int rows)> on_resize;  // the box holds a new number of cells
  std::function<void()> on_focus;                     // clicked
  // Mouse selection: a press (clicks 1, 2 or 3: cells, words, lines) and a drag from the press.
  std::function<void(CellPos at, int clicks)> on_select_press;
  std::function<void(CellPos from, CellPos to)> on_select_drag;
  // A mouse event for the program, when it asked for reports (Shift keeps the mouse for selection).
  std::function<void(const terminal::MouseEvent&)> on_mouse;
  std::function<void()> on_select_done;    // a selection by the mouse ended (X11: PRIMARY takes it)
  std::function<void()> on_paste_primary;  // middle click
  std::function<void()> on_copy;           // Ctrl+Shift+C
  std::function<void()> on_paste;          // Ctrl+Shift+V
  std::function<void()> on_find;           // Ctrl+Shift+F
  std::function<void()> on_copy_mode;      // Ctrl+Shift+Space
  // Ctrl+= and Ctrl+- (steps of one), Ctrl+0 (reset: steps 0) and Ctrl+wheel (a step a notch).
  std::function<void(int steps, bool reset)> on_zoom;
  // Where the view composes its pixels into one image (kept by the caller from frame to frame, so
  // unchanged rows are not drawn again); none, or no renderer: the cells go out as draw-list quads.
  // Shared with the frame's painter, which runs after the whole frame is built: a tab closed later
  // in the same frame (a confirm dialog's answer) must not take the image from under it.
  std::shared_ptr<TerminalRaster> raster;
  // The cursor blinks (when the program asked for it) while this is set: the window is active and
  // the terminal has the keys.
  bool blink = false;
  // The context menu (secondary click), while *menu_open; no menu without the flag.
  bool* menu_open = nullptr;
  std::vector<MenuEntry> menu;
};

// The thumb of the scrollbar over a track of that height, or none when nothing is above the screen.
struct ScrollThumb {
  float y = 0, h = 0;
};
std::optional<ScrollThumb> ThumbOf(int rows, int64_t scrollback, int scroll_offset, float track);

void RenderTerminal(kit::Ui& ui, const terminal::GridSnapshot& snap, const ViewOptions& options);

}  // namespace kolu::ui::termview
