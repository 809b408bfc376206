// Faults of the toolkit found in review: each case fails on the code before its fix.
#include <SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <cmath>
#include <string>
#include <vector>

#include "ui/kit/kit_test_fixture.h"
#include "ui/kit/row_offsets.h"
#include "ui/kit/sdl_input.h"
#include "ui/kit/widgets.h"

namespace kolu::ui::kit {
namespace {

using testing::Down;
using testing::KeyDown;
using testing::KitTest;
using testing::MoveTo;
using testing::TextIn;
using testing::Up;

// True only when all four of x, y, w and h are finite; a NaN or an infinity in any of them fails,
// as an unbounded width passed into a wrapping layout could produce.
bool Finite(const Rect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.w) && std::isfinite(r.h);
}

// ---------------------------------------------------------------------------------------------
// Modals own the keyboard

TEST_F(KitTest, InputBehindAnOpenModalGetsNoTypingAndNoEnter) {
  // `behind` is bound to the field under the modal and `inside` to the modal's own field;
  // `submitted` counts Enter submits from the field behind, `modal_enter` counts Enter presses
  // seen by the modal field's handler.
  std::string behind, inside;
  FocusHandle focus;
  bool modal = false;
  int submitted = 0, modal_enter = 0;
  auto view = [&] {
    InputOptions io;
    io.key = "behind";
    io.focus = &focus;
    if (ui_->TextInput(io, &behind).submitted) ++submitted;
    ui_->Modal("dlg", &modal, {}, [&] {
      InputOptions mi;
      mi.key = "dlg-field";
      // The handler claims Enter only: `++modal_enter > 0` both counts the press and yields true,
      // so the modal field never submits and never acts on Enter itself.
      mi.on_key = [&](InputKeyEvent& ev) { return ev.key == Key::kEnter && ++modal_enter > 0; };
      ui_->TextInput(mi, &inside);
    });
  };
  // The focus request is applied by the next frame's TextInput, so the text arriving in the frame
  // after it goes to "behind" and makes it "a".
  focus.Focus();
  Frame(view);
  Frame(view, {TextIn("a")});
  ASSERT_EQ(behind, "a");
  modal = true;  // opened by a command or another view's hotkey
  // With keys blocked, TextInput clears the focus of a field that held it, so the frame after the
  // modal opens no longer asks for text input for the field behind.
  FrameOutput out = Frame(view);
  EXPECT_FALSE(out.text_input_active) << "the field behind keeps the IME";
  // Typing and Enter are sent in two frames in a row, checking that the field stays shut out while
  // the modal stays open and not just in the frame where it opened.
  Frame(view, {TextIn("b"), KeyDown(Key::kEnter)});
  EXPECT_EQ(behind, "a") << "typing reached the field behind the modal";
  EXPECT_EQ(submitted, 0);
  EXPECT_FALSE(focus.focused);
  EXPECT_FALSE(ui_->FindAutomation("behind")->focused);
  Frame(view, {TextIn("c"), KeyDown(Key::kEnter)});
  EXPECT_EQ(behind, "a");
  EXPECT_EQ(submitted, 0);
  // The modal's own field works as usual.
  Vec2 c = CenterOf("dlg-field");
  // A press on the modal's field focuses it and puts the caret at the hit point, so the next
  // frame's text goes there.
  Frame(view, {Down(c.x, c.y), Up(c.x, c.y)});
  // "x" is inserted as text, while Enter goes to the handler, which uses it; `modal_enter` becomes
  // 1 and `inside` holds "x" only.
  out = Frame(view, {TextIn("x"), KeyDown(Key::kEnter)});
  EXPECT_EQ(inside, "x");
  EXPECT_EQ(modal_enter, 1);
  EXPECT_TRUE(out.text_input_active);
  // Closed again: the field behind can be focused and typed into.
  modal = false;
  Frame(view);
  focus.Focus();
  Frame(view);
  // The focus request put the caret at the end of "a", so the typed "d" is appended, giving "ad".
  Frame(view, {TextIn("d")});
  EXPECT_EQ(behind, "ad");
}

// ConsumeKey is called by the view outside the modal body; while the modal is open the Down press
// must not reach it, and once closed the same press counts once.
TEST_F(KitTest, KeysConsumedByViewsBehindAModalStayWithTheModal) {
  bool modal = true;
  int behind = 0;
  auto view = [&] {
    if (ui_->ConsumeKey(Key::kDown)) ++behind;
    ui_->Modal("dlg", &modal, {}, [&] { ui_->Spacer(Style{}.Size(100, 100)); });
  };
  // One frame opens the modal before the key arrives; after closing, another key-free frame comes
  // before the next Down.
  Frame(view);
  Frame(view, {KeyDown(Key::kDown)});
  EXPECT_EQ(behind, 0);
  modal = false;
  Frame(view);
  Frame(view, {KeyDown(Key::kDown)});
  EXPECT_EQ(behind, 1);
}

// ---------------------------------------------------------------------------------------------
// Layout

TEST_F(KitTest, GrowingMultilineInputInARowHasFiniteSizesAndTakesPresses) {
  // A growing multi-line field sits in a row beside a Send button, bottom-aligned in a full-window
  // column; its height is bounded to 36 through 160.
  std::string text;
  int sent = 0;
  auto view = [&] {
    ui_->Box(Style{}.Fill().Column().JustifyContent(Justify::kEnd), [&] {
      ui_->Box(Style{}.Key("composer").Role("box").Row().Gap(6).Pad(8).AlignItems(Align::kEnd), [&] {
        InputOptions io;
        io.key = "prompt";
        io.multiline = true;
        io.min_height = 36;
        io.max_height = 160;
        io.style = Style{}.Grow().MinW(0);
        ui_->TextInput(io, &text);
        ButtonOptions b;
        b.key = "send";
        b.label = "Send";
        if (Button(*ui_, b).clicked) ++sent;
      });
    });
  };
  struct Case {
    const char* name;
    std::string text;
  };
  // Empty text, a short line, 3000 unbroken characters that must wrap, and five paragraphs cover
  // each sizing path of the field.
  const Case cases[] = {
      {"empty", ""},
      {"one line", "hello"},
      {"long wrapped text", std::string(3000, 'w')},
      {"several lines", "a\nb\nc\nd\ne"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    text = c.text;
    // Two frames run with each new text before its rectangles are checked.
    Frame(view);
    Frame(view);
    for (const char* key : {"composer", "prompt", "send"}) {
      Rect r = RectOf(key);
      EXPECT_TRUE(Finite(r)) << key << " " << r.x << "," << r.y << " " << r.w << "x" << r.h;
    }
    Rect prompt = RectOf("prompt"), send = RectOf("send");
    EXPECT_GE(prompt.h, 36);
    EXPECT_LE(prompt.h, 160);
    // The field ends before the button starts and the button stays within the 800-pixel-wide
    // window; a field wider than 600 shows it took the free space.
    EXPECT_LE(prompt.Right(), send.x);
    EXPECT_LE(send.Right(), 800);
    EXPECT_GT(prompt.w, 600);  // the field takes the row, the button keeps its size
  }
  // After the last case (five paragraphs) a press and release on Send must still count as exactly
  // one click.
  int before = sent;
  Vec2 s = CenterOf("send");
  Frame(view, {Down(s.x, s.y), Up(s.x, s.y)});
  EXPECT_EQ(sent, before + 1);
}

// ---------------------------------------------------------------------------------------------
// Virtual lists

TEST(RowOffsets, PrefixFindAppendAndSetAgreeWithARunningSum) {
  // The first 20 heights go in through Assign, the other 17 through Append, so both ways of
  // filling are checked against one running sum.
  RowOffsets offsets;
  std::vector<double> naive;
  for (int i = 0; i < 37; ++i) {
    // Heights stay in 10 through 32: for example i = 3 gives 10 + 21 = 31 and i = 4 gives 10 + 28
    // % 23 = 15.
    double v = 10 + (i * 7) % 23;
    if (i < 20)
      naive.push_back(v);
    else {
      // Assign runs once, at i = 20, while `naive` still holds only the first 20 heights.
      if (i == 20) offsets.Assign(naive);
      naive.push_back(v);
      offsets.Append(v);
    }
  }
  // Set is checked both inside the assigned part (row 5) and at the last appended row (row 36).
  naive[5] = 100;
  offsets.Set(5, 100);
  naive[36] = 1;
  offsets.Set(36, 1);
  ASSERT_EQ(offsets.size(), naive.size());
  double sum = 0;
  // The loop runs to size inclusive, so Prefix(size) must equal the total of all heights.
  for (size_t i = 0; i <= naive.size(); ++i) {
    EXPECT_DOUBLE_EQ(offsets.Prefix(i), sum) << i;
    if (i < naive.size()) {
      EXPECT_EQ(offsets.Find(sum), i) << "top of row " << i;
      // A point half a pixel above a row's bottom still belongs to that row.
      EXPECT_EQ(offsets.Find(sum + naive[i] - 0.5), i) << "bottom of row " << i;
      sum += naive[i];
    }
  }
  // Positions above the first row clamp to row 0 and positions past the end clamp to the last row.
  EXPECT_EQ(offsets.Find(-5), 0u);
  EXPECT_EQ(offsets.Find(sum + 1000), naive.size() - 1);
}

class VirtualListTest : public KitTest {
 protected:
  // The list is 300 tall with a 2-pixel gap and a 20-pixel estimate; each key request is counted
  // in `keys_asked_`, and each row is a spacer keyed "row-" plus its key.
  void View(size_t count, const std::function<float(size_t)>& height) {
    ui_->Box(Style{}.Fill(), [&] {
      VirtualListOptions o;
      o.key = "list";
      o.style = Style{}.H(300).FullWidth();
      o.gap = 2;
      o.estimated_row_height = 20;
      ui_->VirtualList(
          list_, o, count,
          [&](size_t i) {
            ++keys_asked_;
            return key_of_(i);
          },
          [&](size_t i) { ui_->Spacer(Style{}.Key("row-" + key_of_(i)).Role("row").FullWidth().H(height(i))); });
    });
  }
  ListState list_;
  size_t keys_asked_ = 0;
  std::function<std::string(size_t)> key_of_ = [](size_t i) { return std::to_string(i); };
};

// 200,000 rows alternate 50 and 30 pixels; after warm-up frames and a jump to a 3,000,000 scroll
// offset, a settled frame must ask fewer than 100 keys.
TEST_F(VirtualListTest, AFrameAsksOnlyForTheRowsItShows) {
  const size_t count = 200'000;
  auto view = [&] { View(count, [](size_t i) { return i % 2 ? 30.0f : 50.0f; }); };
  for (int i = 0; i < 4; ++i) Frame(view);
  list_.scroll = 3'000'000;
  Frame(view);
  Frame(view);
  keys_asked_ = 0;
  Frame(view);
  EXPECT_LT(keys_asked_, 100u) << "a steady frame walked every row";
  // Rows shown are placed by their measured heights.
  size_t first = list_.first_visible;
  Rect a = RectOf("row-" + std::to_string(first + 1)), b = RectOf("row-" + std::to_string(first + 2));
  // Two shown neighbours are spaced by the first one's height plus the 2-pixel gap.
  EXPECT_FLOAT_EQ(b.y - a.y, a.h + 2);
}

TEST_F(VirtualListTest, AppendedRowsAndAReplacedRowKeepOffsetsRight) {
  size_t count = 10;
  auto height = [](size_t i) { return 20.0f + static_cast<float>(i); };
  auto view = [&] { View(count, height); };
  Frame(view);
  Frame(view);
  // Rows are 20 + i high: 10 rows give 200 + (0 + … + 9 = 45) + 9 gaps of 2, that is 263.
  EXPECT_FLOAT_EQ(list_.content_height, 10 * 20 + 45 + 9 * 2);
  count = 12;  // new messages at the end
  Frame(view);
  Frame(view);
  // Twelve rows give 240 + 66 + 22 = 328; row 11 starts after rows 0 to 10, at 220 + 55 + 11 gaps
  // of 2, that is 297.
  EXPECT_FLOAT_EQ(list_.content_height, 12 * 20 + 66 + 11 * 2);
  EXPECT_FLOAT_EQ(RectOf("row-11").y, 11 * 20 + 55 + 11 * 2);
  // A row inserted at the front shifts every key by one: the index is rebuilt.
  key_of_ = [](size_t i) { return i == 0 ? std::string("new") : std::to_string(i - 1); };
  count = 13;
  // The new front row is 100 high and every old row keeps its height under its old key, so "row-0"
  // starts at 100 + 2 = 102.
  auto shifted = [](size_t i) { return i == 0 ? 100.0f : 20.0f + static_cast<float>(i - 1); };
  auto view2 = [&] { View(count, shifted); };
  Frame(view2);
  Frame(view2);
  Frame(view2);
  EXPECT_FLOAT_EQ(RectOf("row-new").h, 100);
  EXPECT_FLOAT_EQ(RectOf("row-0").y, 102);
  // The total is the front row plus the 12 old heights (240 + 66) plus 12 gaps, that is 430.
  EXPECT_FLOAT_EQ(list_.content_height, 100 + 12 * 20 + 66 + 12 * 2);
}

// ---------------------------------------------------------------------------------------------
// SDL input

TEST_F(KitTest, LongImePreEditArrivesWhole) {
  // 16 Chinese characters: 48 bytes, more than SDL's short editing event holds.
  std::string pre;
  // Each repetition appends three bytes, making 48 bytes for 16 code points.
  for (int i = 0; i < 16; ++i) pre += "\xE4\xB8\xAD";
  SDL_Event ev{};
  ev.type = SDL_TEXTEDITING_EXT;
  ev.editExt.text = SDL_strdup(pre.c_str());
  // start 16 puts the pre-edit cursor after the last of the 16 code points; it must arrive as
  // composition_cursor.
  ev.editExt.start = 16;
  ev.editExt.length = 0;
  auto got = TranslateSDLEvent(ev);
  // The SDL copy is freed before the checks, so `got->text` can match only if the event holds its
  // own copy.
  SDL_free(ev.editExt.text);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->type, InputEvent::Type::kComposition);
  EXPECT_EQ(got->text, pre);
  EXPECT_EQ(got->composition_cursor, 16);

  std::string text;
  FocusHandle focus;
  auto view = [&] {
    InputOptions io;
    io.key = "f";
    io.focus = &focus;
    io.style.width = 700;
    ui_->TextInput(io, &text);
  };
  focus.Focus();
  Frame(view);
  FrameOutput start = Frame(view);
  FrameOutput composing = Frame(view, {*got});
  // The caret sits after all 16 characters of the pre-edit text.
  float em = composing.ime_rect.h * 0.6f;
  EXPECT_GT(composing.ime_rect.x - start.ime_rect.x, 16 * em);
}

TEST_F(KitTest, TrackpadScrollingMovesByThePreciseDelta) {
  struct Case {
    const char* name;
    int y;
    float precise_y;
    float want_offset;
  };
  // Offsets are 40 pixels per unit of precise delta: -0.25 gives 10 and -1.0 gives 40, while the
  // second case's whole-line y of -1 must be ignored in favour of its -0.3, giving 12.
  const Case cases[] = {
      {"small trackpad step", 0, -0.25f, 10},
      {"trackpad step SDL rounded to a line", -1, -0.3f, 12},
      {"wheel notch", -1, -1.0f, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh kit, so no scroll offset carries over from the case before.
    SetUp();
    auto view = [&] {
      ui_->Box(Style{}.Key("area").Role("box").ScrollY().W(300).H(200),
               [&] { ui_->Spacer(Style{}.Key("content").Role("box").H(2000).NoShrink()); });
    };
    Frame(view);
    SDL_Event ev{};
    ev.type = SDL_MOUSEWHEEL;
    ev.wheel.y = c.y;
    ev.wheel.preciseY = c.precise_y;
    ev.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
    ev.wheel.mouseX = 100;
    ev.wheel.mouseY = 100;
    auto got = TranslateSDLEvent(ev);
    ASSERT_TRUE(got.has_value());
    // The pointer is moved over the scroll area in the same frame, since the wheel is routed by
    // where the pointer is.
    Frame(view, {MoveTo(100, 100), *got});
    EXPECT_NEAR(RectOf("content").y, -c.want_offset, 0.01f);
  }
}

// ---------------------------------------------------------------------------------------------
// Overlays

// Vertices painted outside rect (within reach), and the largest alpha among them.
struct Outside {
  int count = 0;
  int max_alpha = 0;
};
// Counts the background draw list's vertices lying within `reach` of the rect but outside it (with
// half a pixel of slack), and keeps the largest alpha, read from the top byte of the packed
// colour.
Outside PaintedAround(const Rect& r, float reach) {
  Outside o;
  const ImDrawList* dl = ImGui::GetBackgroundDrawList();
  for (const ImDrawVert& v : dl->VtxBuffer) {
    bool inside =
        v.pos.x >= r.x - 0.5f && v.pos.y >= r.y - 0.5f && v.pos.x <= r.Right() + 0.5f && v.pos.y <= r.Bottom() + 0.5f;
    bool near = v.pos.x >= r.x - reach && v.pos.y >= r.y - reach && v.pos.x <= r.Right() + reach &&
                v.pos.y <= r.Bottom() + reach;
    if (inside || !near) continue;
    ++o.count;
    o.max_alpha = std::max(o.max_alpha, static_cast<int>(v.col >> 24));
  }
  return o;
}

TEST_F(KitTest, PopoversAndModalCardsCastASoftShadow) {
  bool pop = true, modal = false;
  auto view = [&] {
    ui_->Box(Style{}.Fill().Bg(Color::RGB(0xffffff)), [&] {
      ui_->Spacer(Style{}.Key("anchor").Role("box").Size(80, 24).Interactive());
      PopoverOptions po;
      po.key = "pop";
      po.anchor_key = "anchor";
      po.style = Style{}.Pad(6).Bg(Color::RGB(0xffffff));
      ui_->Popover(po, &pop, [&] { ui_->Spacer(Style{}.Size(160, 80)); });
      ModalOptions mo;
      mo.card = Style{}.W(300).H(200);
      ui_->Modal("dlg", &modal, mo, [&] {});
    });
  };
  Frame(view);
  Frame(view);
  Outside around = PaintedAround(RectOf("pop"), 24);
  EXPECT_GT(around.count, 0) << "nothing painted around the popover";
  EXPECT_GT(around.max_alpha, 0);
  // A peak alpha under 128 tells a faded shadow from an opaque border.
  EXPECT_LT(around.max_alpha, 128) << "a shadow is soft, not a solid edge";
  pop = false;
  modal = true;
  Frame(view);
  Frame(view);
  // Inside the backdrop (which covers the window) the card's shadow darkens its surroundings.
  Outside card_around = PaintedAround(RectOf("dlg/card"), 24);
  EXPECT_GT(card_around.count, 0) << "nothing painted around the card";
  EXPECT_GT(card_around.max_alpha, 0);
}

TEST_F(KitTest, MenuEntriesWithoutAnIconLineUpWithThoseThatHaveOne) {
  bool open = true;
  auto view = [&] {
    ui_->Spacer(Style{}.Key("anchor").Role("box").Size(80, 24).Interactive());
    PopoverOptions po;
    po.key = "menu";
    po.anchor_key = "anchor";
    ui_->Popover(po, &open, [&] {
      MenuItemOptions plain;
      plain.key = "plain";
      plain.label = "Rename";
      ui_->MenuItem(plain);
      MenuItemOptions with_icon;
      with_icon.key = "iconic";
      with_icon.label = "Delete";
      with_icon.icon = "trash";
      ui_->MenuItem(with_icon);
    });
  };
  FrameOutput out = Frame(view);
  // The first frame cannot know that a later entry has an icon, so it asks for an immediate redraw
  // to place the labels again.
  EXPECT_TRUE(out.redraw_now);  // the first frame learns that the menu has icons
  Frame(view);
  Frame(view);
  auto plain = ui_->PrevRect("plain/label"), iconic = ui_->PrevRect("iconic/label");
  ASSERT_TRUE(plain && iconic);
  EXPECT_FLOAT_EQ(plain->x, iconic->x);
  // A menu with no icons at all keeps its labels at the start.
  open = false;
  Frame(view);
  bool other = true;
  auto view2 = [&] {
    ui_->Spacer(Style{}.Key("anchor").Role("box").Size(80, 24).Interactive());
    PopoverOptions po;
    po.key = "menu2";
    po.anchor_key = "anchor";
    ui_->Popover(po, &other, [&] {
      MenuItemOptions a;
      a.key = "a";
      a.label = "Copy";
      ui_->MenuItem(a);
    });
  };
  Frame(view2);
  Frame(view2);
  auto a = ui_->PrevRect("a/label"), row = ui_->PrevRect("a");
  ASSERT_TRUE(a && row);
  // With no icons in the menu, the label sits 10 pixels in from its row's left edge.
  EXPECT_FLOAT_EQ(a->x, row->x + 10);
}

}  // namespace
}  // namespace kolu::ui::kit

namespace kolu::ui::kit {
namespace {

// Views that take the wheel by where the pointer is (a terminal) read it from the event itself.
TEST(SdlWheelTest, AWheelEventCarriesThePointer) {
  SDL_Event ev{};
  ev.type = SDL_MOUSEWHEEL;
  // preciseY of 1 must come through as a wheel delta of 1, together with the pointer position
  // taken from the event.
  ev.wheel.preciseY = 1;
  ev.wheel.mouseX = 321;
  ev.wheel.mouseY = 45;
  ev.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
  auto got = TranslateSDLEvent(ev);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->pos.x, 321);
  EXPECT_EQ(got->pos.y, 45);
  EXPECT_EQ(got->wheel.y, 1);
}

TEST(SdlDropTest, ADroppedFileBecomesAnEventWithItsPath) {
  SDL_Event ev{};
  ev.type = SDL_DROPFILE;
  // The path lives in a local array, so the event's text must be a copy; a null file pointer must
  // yield no event at all.
  char path[] = "/home/me/shot.png";
  ev.drop.file = path;
  auto got = TranslateSDLEvent(ev);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->type, InputEvent::Type::kDropFile);
  EXPECT_EQ(got->text, "/home/me/shot.png");
  ev.drop.file = nullptr;
  EXPECT_FALSE(TranslateSDLEvent(ev).has_value());
}

}  // namespace
}  // namespace kolu::ui::kit
