/*
 * Exercises the kit's Ui through the KitTest fixture. Each test writes its view as a lambda and
 * runs it through Frame with synthetic input events. It then checks rectangles from RectOf and
 * CenterOf, the automation record through Has and FindAutomation, the FrameOutput, and the
 * variables the view binds. Hit-testing works from the previous frame's layout, so most tests
 * render one or two frames before the pointer acts, and time moves only through the fixture's
 * now_. A few plain tests at the end cover EventsForOneFrame, ThemeIcons and AssignChanged
 * directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/kit/kit_test_fixture.h"
#include "ui/kit/text_diff.h"
#include "ui/kit/theme_icons.h"
#include "ui/kit/widgets.h"

namespace kolu::ui::kit {
namespace {

using testing::Down;
using testing::KeyDown;
using testing::KeyUp;
using testing::KitTest;
using testing::MoveTo;
using testing::TextIn;
using testing::Up;
using testing::Wheel;

// Gives an element the key that RectOf, CenterOf and Has look it up by, and sets the role string
// alongside it.
Style Named(std::string key) { return Style{}.Key(key).Role("box"); }

// Builds menu entry options. A disabled entry shows in the automation record as not enabled, and a
// danger entry still reports its choice like any other.
MenuItemOptions Item(std::string key, std::string label, bool disabled = false, bool danger = false) {
  MenuItemOptions o;
  o.key = std::move(key);
  o.label = std::move(label);
  o.disabled = disabled;
  o.danger = danger;
  return o;
}

// Checks each field with EXPECT_FLOAT_EQ, so a failure names the coordinate that is off and the
// test goes on to the others.
void ExpectRect(const Rect& r, float x, float y, float w, float h) {
  EXPECT_FLOAT_EQ(r.x, x);
  EXPECT_FLOAT_EQ(r.y, y);
  EXPECT_FLOAT_EQ(r.w, w);
  EXPECT_FLOAT_EQ(r.h, h);
}

// ---------------------------------------------------------------------------------------------
// Layout

TEST_F(KitTest, NestedRowsAndColumnsWithGrowFixedAndPadding) {
  // The fixture's root is 800 by 600, as the frame's own rectangle shows. Title and status keep
  // their heights through NoShrink, and body grows into 600 - 30 - 22 = 548.
  Frame([&] {
    ui_->Box(Named("frame").Fill(), [&] {
      ui_->Spacer(Named("title").H(30).NoShrink());
      ui_->Box(Named("body").Row().Grow().MinH(0).Pad(10).Gap(4), [&] {
        ui_->Spacer(Named("rail").W(48).NoShrink());
        ui_->Spacer(Named("center").Grow());
        ui_->Spacer(Named("chat").Grow(2).MaxW(200));
      });
      ui_->Spacer(Named("status").H(22).NoShrink());
    });
  });
  ExpectRect(RectOf("frame"), 0, 0, 800, 600);
  ExpectRect(RectOf("title"), 0, 0, 800, 30);
  ExpectRect(RectOf("body"), 0, 30, 800, 548);
  ExpectRect(RectOf("status"), 0, 578, 800, 22);
  // Inner width 780 - 48 - 8 gap = 724 free; chat wants 2/3 but stops at 200, centre takes the rest.
  ExpectRect(RectOf("rail"), 10, 40, 48, 528);
  ExpectRect(RectOf("center"), 62, 40, 524, 528);
  ExpectRect(RectOf("chat"), 590, 40, 200, 528);
}

TEST_F(KitTest, ShrinkRespectsNoShrinkAndMinimum) {
  struct Case {
    const char* name;
    float shrink_b;
    float min_a;
    float want_a, want_b;
  };
  // The row is 300 wide and the two 200-wide spacers overflow it by 100. In the first case both
  // shrink by 1 and each gives up 50. In the second, b's Shrink(0) leaves all 100 to a. In the
  // third, a stops at MinW 180 after giving up 20, and b gives up the remaining 80.
  const Case cases[] = {
      {"both shrink evenly", 1, 0, 150, 150},
      {"b does not shrink", 0, 0, 100, 200},
      {"a held at its minimum", 1, 180, 180, 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs SetUp again so each case starts from a fresh fixture, with no rectangles or state left
    // from the case before.
    SetUp();
    Frame([&] {
      ui_->Box(Style{}.Row().W(300).H(20), [&] {
        ui_->Spacer(Named("a").W(200).MinW(c.min_a));
        ui_->Spacer(Named("b").W(200).Shrink(c.shrink_b));
      });
    });
    EXPECT_FLOAT_EQ(RectOf("a").w, c.want_a);
    EXPECT_FLOAT_EQ(RectOf("b").w, c.want_b);
    // The row has no gap, so b starts right where a ends and its x equals a's width.
    EXPECT_FLOAT_EQ(RectOf("b").x, c.want_a);
  }
}

TEST_F(KitTest, AlignmentJustifyAbsoluteAndWrap) {
  Frame([&] {
    // With only dot in the flow, justify end puts it at 400 - 20 = 380, and centre alignment puts
    // it at (100 - 10) / 2 = 45. pinned is absolute, so it takes no room in the flow and does not
    // push dot.
    ui_->Box(Named("row").Row().W(400).H(100).AlignItems(Align::kCenter).JustifyContent(Justify::kEnd), [&] {
      ui_->Spacer(Named("dot").Size(20, 10));
      ui_->Spacer(Named("pinned").Size(30, 30).Absolute(kUnset, 46, 12, kUnset).Z(25));
    });
    // The chips are 40 wide with a gap of 10 in a width of 100. chip1 starts at 50, and chip2
    // would span 100 to 140, so it wraps to y 100 + 20 + 10 = 130. That makes flow 20 + 10 + 20 =
    // 50 high, and it starts at y 100 because the root stacks it under the row.
    ui_->Box(Named("flow").Row().Wrap().W(100).Gap(10), [&] {
      for (int i = 0; i < 3; ++i) ui_->Spacer(Named("chip" + std::to_string(i)).Size(40, 20));
    });
  });
  ExpectRect(RectOf("dot"), 380, 45, 20, 10);
  ExpectRect(RectOf("pinned"), 358, 46, 30, 30);  // 12 from the right, 46 from the top
  ExpectRect(RectOf("chip0"), 0, 100, 40, 20);
  ExpectRect(RectOf("chip1"), 50, 100, 40, 20);
  ExpectRect(RectOf("chip2"), 0, 130, 40, 20);  // next line
  EXPECT_FLOAT_EQ(RectOf("flow").h, 50);
}

TEST_F(KitTest, ColumnHeightFollowsWrappedTextWidth) {
  TextStyle ts;
  ts.max_lines = 0;
  // Sixty characters with a blank at every sixth place give ten five-letter words for the text to
  // wrap at.
  std::string long_text(60, 'x');
  for (size_t i = 5; i < long_text.size(); i += 6) long_text[i] = ' ';
  // view(width) returns a fresh closure that captures width by value, so each Frame call lays out
  // at its own width.
  auto view = [&](float width) {
    return [&, width] { ui_->Box(Named("card").W(width).Pad(4), [&] { ui_->Text(long_text, ts, Named("t")); }); };
  };
  Frame(view(400));
  float wide = RectOf("card").h;
  Frame(view(80));
  float narrow = RectOf("card").h;
  EXPECT_GT(narrow, wide * 2);
  // The text's height plus padding of 4 above and below equals the card's height, so the card is
  // sized by its wrapped text.
  EXPECT_FLOAT_EQ(RectOf("t").h + 8, narrow);
}

// ---------------------------------------------------------------------------------------------
// Keyed interaction

TEST_F(KitTest, HoverAndClickFollowTheKeyAcrossFrames) {
  std::vector<Interaction> seen;
  float offset = 0;
  auto view = [&] {
    ui_->Box(Style{}.Fill(), [&] {
      ui_->Spacer(Style{}.H(offset).NoShrink());
      // State is read before the spacer is built in this frame, so what it reports comes from the
      // hits of earlier frames, found by key.
      seen.push_back(ui_->State("btn"));
      ui_->Spacer(Named("btn").Size(100, 40).Interactive());
    });
  };
  Frame(view);
  // The first frame only lays out; the hover needs the rectangles that frame left behind.
  Frame(view, {MoveTo(50, 20)});
  EXPECT_TRUE(seen.back().hovered);
  // The button moves down; a click where it was last frame still reaches it by key.
  offset = 100;
  Frame(view, {Down(50, 20), Up(50, 20)});
  EXPECT_TRUE(seen.back().clicked);
  EXPECT_TRUE(seen.back().pressed);
  EXPECT_FALSE(seen.back().held);
  // Now it sits lower: the old spot is empty.
  Frame(view, {Down(50, 20), Up(50, 20)});
  EXPECT_FALSE(seen.back().clicked);
  // (50, 120) falls in the button's new span of 100 to 140, so the press makes it held.
  Frame(view, {Down(50, 120)});
  EXPECT_TRUE(seen.back().held);
  // drag_delta is the pointer's travel since the press: (80 - 50, 130 - 120) = (30, 10).
  Frame(view, {MoveTo(80, 130)});
  EXPECT_TRUE(seen.back().held);
  EXPECT_FLOAT_EQ(seen.back().drag_delta.x, 30);
  EXPECT_FLOAT_EQ(seen.back().drag_delta.y, 10);
  Frame(view, {Up(300, 300)});
  EXPECT_FALSE(seen.back().clicked);  // released elsewhere: no click
  EXPECT_FALSE(seen.back().held);
}

TEST_F(KitTest, HigherZTakesThePressWhereElementsOverlap) {
  bool low = false, high = false;
  auto view = [&] {
    ui_->Box(Style{}.Fill(), [&] {
      // The flags are OR-ed because clicked holds only in the frame of the click, and a later call
      // in the same view would clear it.
      high = ui_->State("high").clicked || high;
      low = ui_->State("low").clicked || low;
      // The two squares overlap from 50 to 100 on both axes. (75, 75) lies in both, so Z decides;
      // (140, 140) lies only in low.
      ui_->Spacer(Named("high").Size(100, 100).Absolute(0, 0).Z(30).Interactive());
      ui_->Spacer(Named("low").Size(100, 100).Absolute(50, 50).Interactive());
    });
  };
  Frame(view);
  Frame(view, {Down(75, 75), Up(75, 75)});
  EXPECT_TRUE(high);
  EXPECT_FALSE(low);
  Frame(view, {Down(140, 140), Up(140, 140)});
  EXPECT_TRUE(low);
}

TEST_F(KitTest, CursorAndTooltipDelay) {
  auto view = [&] {
    ButtonOptions b;
    b.key = "save";
    b.label = "Save";
    b.tooltip = "Save (Ctrl+S)";
    Button(*ui_, b);
  };
  Frame(view);
  Vec2 c = CenterOf("save");
  FrameOutput out = Frame(view, {MoveTo(c.x, c.y)});
  EXPECT_EQ(out.cursor, Cursor::kPointer);
  ASSERT_TRUE(out.next_redraw.has_value());  // the tooltip is due later; no busy redraw
  EXPECT_FALSE(Has("tooltip"));
  // Moves the clock to exactly the time the frame asked to be redrawn, which is when the tooltip's
  // delay ends, so the next frame shows it.
  now_ = *out.next_redraw;
  Frame(view);
  ASSERT_TRUE(Has("tooltip"));
  EXPECT_EQ(ui_->FindAutomation("tooltip")->label, "Save (Ctrl+S)");
  // With nothing hovered and nothing animating, the frame asks for no redraw at all.
  FrameOutput idle = Frame([&] { ui_->Spacer(Named("x").Size(1, 1)); });
  EXPECT_FALSE(idle.next_redraw.has_value());
  EXPECT_FALSE(idle.redraw_now);
}

// While a popover is open only what lies in it shows a tooltip; a press hides the tooltip of the
// pressed element until the pointer moves on.
TEST_F(KitTest, TooltipsNeverCoverAnOpenPopoverAndAPressHidesThem) {
  bool open = true;
  auto view = [&] {
    ui_->Box(Named("bar").Row().Gap(8).Pad(8), [&] {
      for (const char* k : {"bell", "gear"}) {
        ButtonOptions b;
        b.key = k;
        b.label = k;
        b.tooltip = std::string(k) + " tip";
        Button(*ui_, b);
      }
    });
    PopoverOptions po;
    po.key = "menu";
    po.anchor_key = "bell";
    po.style = Named("card").Pad(8);
    ui_->Popover(po, &open, [&] {
      ButtonOptions b;
      b.key = "inner";
      b.label = "Inner item";
      b.tooltip = "inner tip";
      Button(*ui_, b);
    });
  };
  // Moves the pointer in one frame, then advances the clock by a second and renders again, which
  // is long enough for the tooltip delay here.
  auto hover_long = [&](std::string_view key) {
    Vec2 c = CenterOf(key);
    Frame(view, {MoveTo(c.x, c.y)});
    now_ += std::chrono::seconds(1);
    Frame(view);
  };
  // Two frames first, so the open popover and the buttons have hit areas from a laid-out frame
  // before the pointer moves.
  Frame(view);
  Frame(view);
  hover_long("gear");
  EXPECT_FALSE(Has("tooltip")) << "the gear lies beneath the open popover's layer";
  hover_long("inner");
  ASSERT_TRUE(Has("tooltip"));
  EXPECT_EQ(ui_->FindAutomation("tooltip")->label, "inner tip");
  open = false;
  Frame(view);
  hover_long("gear");
  ASSERT_TRUE(Has("tooltip"));
  Vec2 c = CenterOf("gear");
  // Press and release on gear; the clock then passes without the pointer moving.
  Frame(view, {Down(c.x, c.y), Up(c.x, c.y)});
  now_ += std::chrono::seconds(1);
  Frame(view);
  EXPECT_FALSE(Has("tooltip")) << "pressed: the tooltip stays away while the pointer rests there";
  // Hovering bell, a different element, ends the dismissal, so tooltips show again.
  hover_long("bell");
  EXPECT_TRUE(Has("tooltip"));
}

TEST_F(KitTest, CursorFollowsTheElementAndGrabTurnsIntoGrabbing) {
  auto view = [&] {
    ui_->Box(Style{}.Row().Fill(), [&] {
      // WithCursor sets the cursor over the lane, and holding the press turns kGrab into
      // kGrabbing.
      ui_->Spacer(Named("drag-lane").Size(100, 40).WithCursor(Cursor::kGrab));
      ui_->Spacer(Named("plain").Size(100, 40).Interactive());
      // split is a local that is reset on every call, so the divider here is only hovered and
      // never keeps a dragged value.
      float split = 50;
      SplitOptions so;
      so.key = "split";
      so.style = Style{}.W(300).H(40);
      ui_->HSplit(
          so, &split, [] {}, [] {});
    });
  };
  Frame(view);
  Vec2 divider = CenterOf("split-divider");
  struct Case {
    const char* name;
    std::vector<InputEvent> events;
    Cursor want;
  };
  // The cases run in order against the same Ui, so the press from the second case is still held
  // when the third begins. Its release over plain, which is Interactive but sets no cursor, shows
  // the arrow.
  const Case cases[] = {
      {"grab lane", {MoveTo(50, 20)}, Cursor::kGrab},
      {"grab lane held", {Down(50, 20)}, Cursor::kGrabbing},
      {"released over plain box", {Up(150, 20), MoveTo(150, 20)}, Cursor::kArrow},
      {"divider", {MoveTo(divider.x, divider.y)}, Cursor::kResizeH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Frame(view, c.events).cursor, c.want);
  }
}

TEST_F(KitTest, SpinnerAsksForTimedFramesAndAnIdleTreeDoesNot) {
  // A spinner animates, so it asks for a timed frame within 50 ms rather than an immediate redraw.
  FrameOutput out = Frame([&] { Spinner(*ui_, 14, Color::RGB(0x3b82f6)); });
  ASSERT_TRUE(out.next_redraw.has_value());
  EXPECT_LE(*out.next_redraw - ui_->Now(), std::chrono::milliseconds(50));
  EXPECT_FALSE(out.redraw_now);
  auto idle = [&] { Pill(*ui_, "new", Color::RGB(0xffffff), Color::RGB(0x3b82f6)); };
  Frame(idle);  // may ask for one more frame while its text size is baked
  out = Frame(idle);
  EXPECT_FALSE(out.next_redraw.has_value());
  EXPECT_FALSE(out.redraw_now);
}

// ---------------------------------------------------------------------------------------------
// Popovers, menus, modals

struct PopoverView {
  // Holds the view's state so several tests can share it. The Ui pointer is set by aggregate
  // initialisation from ui_.get().
  Ui* ui;
  bool open = false;
  int chosen = 0;
  int danger_chosen = 0;
  void operator()() {
    ui->Box(Style{}.Fill(), [&] {
      ButtonOptions b;
      b.key = "menu-btn";
      b.label = "Menu";
      // The button toggles the flag, and the popover below is built from that flag in the same
      // call.
      if (Button(*ui, b).clicked) open = !open;
      ui->Spacer(Named("elsewhere").Size(50, 50).Interactive());
      PopoverOptions po;
      po.key = "menu";
      po.anchor_key = "menu-btn";
      po.style.width = 160;
      po.style.padding = Edges::All(4);
      ui->Popover(po, &open, [&] {
        if (ui->MenuItem(Item("item-rename", "Rename"))) {
          // This runs in the caller right after MenuItem returns true, so the popover has already
          // cleared open by then.
          EXPECT_FALSE(open) << "the flag is cleared before the entry acts";
          ++chosen;
        }
        ui->MenuItem(Item("item-off", "Unavailable", true));
        if (ui->MenuItem(Item("item-close", "Close", false, true))) ++danger_chosen;
      });
    });
  }
};

TEST_F(KitTest, PopoverIsOpenExactlyWhileTheFlagIsSet) {
  PopoverView v{ui_.get()};
  auto view = [&] { v(); };
  // With the flag off, building the view adds no menu at all.
  Frame(view);
  EXPECT_FALSE(Has("menu"));
  Vec2 b = CenterOf("menu-btn");
  // The click toggles open through the button; Has is checked only after a further frame.
  Frame(view, {Down(b.x, b.y), Up(b.x, b.y)});
  EXPECT_TRUE(v.open);
  Frame(view);
  ASSERT_TRUE(Has("menu"));
  Rect anchor = RectOf("menu-btn");
  // With the default placement, the menu's top is no higher than the anchor's bottom.
  EXPECT_GE(RectOf("menu").y, anchor.Bottom());  // hangs below its anchor
  // Pressing the anchor again toggles through the button, not through "outside".
  Frame(view, {Down(b.x, b.y), Up(b.x, b.y)});
  EXPECT_FALSE(v.open);
  v.open = true;  // the view opens it by setting the flag
  Frame(view);
  EXPECT_TRUE(Has("menu"));
  v.open = false;
  Frame(view);
  EXPECT_FALSE(Has("menu"));
}

TEST_F(KitTest, PopoverClosesOnEscapeAndOutsidePressButNotInside) {
  struct Case {
    const char* name;
    std::function<std::vector<InputEvent>(KitTest*)> events;
    bool stays_open;
  };
  PopoverView v{ui_.get()};
  auto view = [&] { v(); };
  // events is a function so that positions such as the disabled entry's centre are read when the
  // case runs, after two frames have laid out the menu.
  const Case cases[] = {
      {"escape", [](KitTest*) { return std::vector<InputEvent>{KeyDown(Key::kEscape)}; }, false},
      {"press outside",
       [](KitTest*) {
         return std::vector<InputEvent>{Down(400, 400), Up(400, 400)};
       },
       false},
      {"right press outside", [](KitTest*) { return std::vector<InputEvent>{Down(400, 400, 1, MouseButton::kRight)}; },
       false},
      {"press on a disabled entry",
       [this](KitTest*) {
         Vec2 c = CenterOf("item-off");
         return std::vector<InputEvent>{Down(c.x, c.y), Up(c.x, c.y)};
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case reopens the menu through the flag and renders twice before sending its events.
    v.open = true;
    Frame(view);
    Frame(view);
    ASSERT_TRUE(Has("menu"));
    Frame(view, c.events(this));
    EXPECT_EQ(v.open, c.stays_open);
    EXPECT_EQ(Has("menu"), c.stays_open);
  }
  // The disabled entry is still in the automation record, marked as not enabled.
  EXPECT_EQ(ui_->FindAutomation("item-off")->enabled, false);
}

TEST_F(KitTest, MenuEntryClearsFlagThenActs) {
  PopoverView v{ui_.get()};
  v.open = true;
  auto view = [&] { v(); };
  Frame(view);
  Frame(view);
  Vec2 c = CenterOf("item-rename");
  // Choosing Rename counts once and leaves the flag cleared, so reopening is up to the view.
  Frame(view, {Down(c.x, c.y), Up(c.x, c.y)});
  EXPECT_EQ(v.chosen, 1);
  EXPECT_FALSE(v.open);
  v.open = true;
  // Here a single frame after reopening is enough before pressing Close.
  Frame(view);
  c = CenterOf("item-close");
  Frame(view, {Down(c.x, c.y), Up(c.x, c.y)});
  EXPECT_EQ(v.danger_chosen, 1);
}

TEST_F(KitTest, ContextMenuOpensAtTheRightClick) {
  bool open = false;
  auto view = [&] {
    ui_->Box(Style{}.Fill(), [&] {
      ui_->Spacer(Named("tab-1").Size(300, 40).Interactive());
      if (ui_->State("tab-1").right_clicked) open = true;
      PopoverOptions po;
      po.key = "tab-menu";
      po.anchor_key = "tab-1";
      // at_mouse places the menu at the right-click point instead of against the anchor's edge.
      po.at_mouse = true;
      ui_->Popover(po, &open, [&] { ui_->MenuItem(Item("m1", "Close Tab")); });
    });
  };
  Frame(view);
  // Down takes x, y, a click count and the button. A right press and release over tab-1 sets
  // right_clicked, and the view opens the menu from it.
  Frame(view, {Down(200, 20, 1, MouseButton::kRight), Up(200, 20, MouseButton::kRight)});
  EXPECT_TRUE(open);
  Frame(view);
  Rect m = RectOf("tab-menu");
  // The menu's top-left corner is the press point, (200, 20).
  EXPECT_FLOAT_EQ(m.x, 200);
  EXPECT_FLOAT_EQ(m.y, 20);
}

TEST_F(KitTest, ModalReportsDismissalByBackdropAndEscape) {
  bool open = true;
  int dismissed = 0;
  std::string query;
  bool handler_eats_escape = false;
  auto view = [&] {
    // A full-size interactive spacer under the modal shows whether the backdrop catches presses
    // meant for what lies below.
    ui_->Box(Style{}.Fill(), [&] { ui_->Spacer(Named("under").Size(800, 600).Interactive()); });
    ModalOptions mo;
    mo.card = Style{}.W(300).Pad(12);
    // Modal returns true in the frame it is dismissed and clears open at the same time, so
    // dismissed counts dismissals.
    if (ui_->Modal("palette", &open, mo, [&] {
          InputOptions io;
          io.key = "palette-search";
          io.on_key = [&](InputKeyEvent& ev) { return handler_eats_escape && ev.key == Key::kEscape; };
          ui_->TextInput(io, &query);
        }))
      ++dismissed;
  };
  Frame(view);
  Rect card = RectOf("palette/card");
  // (800 - 300) / 2 = 250.
  EXPECT_FLOAT_EQ(card.x, 250);  // centred
  Vec2 in = CenterOf("palette-search");
  // The press lands on the field inside the card, so nothing is dismissed.
  Frame(view, {Down(in.x, in.y), Up(in.x, in.y)});
  EXPECT_TRUE(open);
  EXPECT_EQ(dismissed, 0);
  EXPECT_FALSE(ui_->State("under").clicked);  // the backdrop blocks what is below
  // The field's key handler sees Escape first and may keep the modal open.
  handler_eats_escape = true;
  Frame(view, {KeyDown(Key::kEscape)});
  EXPECT_TRUE(open);
  handler_eats_escape = false;
  Frame(view, {KeyDown(Key::kEscape)});
  EXPECT_FALSE(open);
  EXPECT_EQ(dismissed, 1);
  open = true;
  Frame(view);
  // (10, 10) is on the backdrop, outside the 300-wide centred card.
  Frame(view, {Down(10, 10), Up(10, 10)});
  EXPECT_FALSE(open);
  EXPECT_EQ(dismissed, 2);
  EXPECT_FALSE(Has("palette"));
}

// ---------------------------------------------------------------------------------------------
// Hotkeys

TEST_F(KitTest, HotkeyNeedsExactModifiersAndFirstMatchWins) {
  std::vector<std::string> fired;
  auto view = [&] {
    // Two entries share Ctrl+P. The first one registered wins and the other never fires, as the
    // second case checks.
    ui_->Hotkey(kCtrl | kShift, Key::kP, [&] { fired.push_back("palette"); });
    ui_->Hotkey(kCtrl, Key::kP, [&] { fired.push_back("quick-open"); });
    ui_->Hotkey(kCtrl, Key::kP, [&] { fired.push_back("second"); });
    ui_->Hotkey(kCtrl | kAlt, Key::kZ, [&] { fired.push_back("zen"); });
  };
  struct Case {
    const char* name;
    unsigned mods;
    Key key;
    std::vector<std::string> want;
  };
  // Each case presses and releases in one frame. An extra Alt or Meta matches no entry, because
  // the modifiers must be equal rather than a superset.
  const Case cases[] = {
      {"ctrl+shift+p", kCtrl | kShift, Key::kP, {"palette"}},
      {"ctrl+p goes to the first exact match", kCtrl, Key::kP, {"quick-open"}},
      {"extra modifier does not match", kCtrl | kShift | kAlt, Key::kP, {}},
      {"meta is a modifier too", kCtrl | kAlt | kMeta, Key::kZ, {}},
      {"ctrl+alt+z", kCtrl | kAlt, Key::kZ, {"zen"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fired.clear();
    Frame(view, {KeyDown(c.key, c.mods), KeyUp(c.key, c.mods)});  // press and release in one frame
    EXPECT_EQ(fired, c.want);
  }
}

TEST_F(KitTest, HotkeysOutsideAnOpenModalAreIgnored) {
  bool modal = true;
  int outside = 0, inside = 0;
  auto view = [&] {
    ui_->Hotkey(kCtrl, Key::kN, [&] { ++outside; });
    ui_->Modal("dlg", &modal, {}, [&] { ui_->Hotkey(kCtrl, Key::kEnter, [&] { ++inside; }); });
  };
  // The outside hotkey is registered before the modal is built, yet even in the first frame Ctrl+N
  // reaches nothing while Ctrl+Enter reaches the modal's entry.
  Frame(view, {KeyDown(Key::kN, kCtrl), KeyDown(Key::kEnter, kCtrl)});
  EXPECT_EQ(outside, 0);
  EXPECT_EQ(inside, 1);
  modal = false;
  // With the flag cleared the modal is not built, and Ctrl+N reaches the outside entry in that
  // same frame.
  Frame(view, {KeyDown(Key::kN, kCtrl)});
  EXPECT_EQ(outside, 1);
}

TEST_F(KitTest, FocusedInputSeesKeysBeforeHotkeys) {
  std::string text;
  FocusHandle focus;
  int hotkey = 0, handler_enter = 0;
  auto view = [&] {
    ui_->Hotkey(kModNone, Key::kA, [&] { ++hotkey; });
    ui_->Hotkey(kCtrl, Key::kP, [&] { ++hotkey; });
    InputOptions io;
    io.key = "search";
    io.focus = &focus;
    io.on_key = [&](InputKeyEvent& ev) {
      if (ev.key != Key::kEnter) return false;
      ++handler_enter;
      // SetText replaces the field's text from inside the key handler; the bound string and the
      // automation value both follow it.
      ev.SetText("replaced");
      return true;
    };
    ui_->TextInput(io, &text);
  };
  // The focus request is applied during the next frame, and focus.focused reports it after that
  // frame.
  focus.Focus();
  Frame(view);
  EXPECT_TRUE(focus.focused);
  // Typing "a" is the input's: the bare-key hotkey does not fire; Ctrl+P is not an edit key.
  Frame(view, {KeyDown(Key::kA), TextIn("a"), KeyDown(Key::kP, kCtrl)});
  EXPECT_EQ(text, "a");
  EXPECT_EQ(hotkey, 1);
  Frame(view, {KeyDown(Key::kEnter)});
  EXPECT_EQ(handler_enter, 1);
  EXPECT_EQ(text, "replaced");
  EXPECT_EQ(ui_->FindAutomation("search")->value, "replaced");
  // A press elsewhere blurs it; bare "a" then reaches the hotkey.
  Frame(view, {Down(700, 500), Up(700, 500)});
  EXPECT_FALSE(focus.focused);
  Frame(view, {KeyDown(Key::kA), TextIn("a")});
  EXPECT_EQ(hotkey, 2);
  EXPECT_EQ(text, "replaced");
}

// A Ctrl chord the field does not take goes to its shortcut, and the text some input methods send
// with it ("," for Ctrl+,) is not typed; AltGr (Ctrl+Alt) still types its character.
TEST_F(KitTest, TheTextOfAChordLeftToAShortcutIsNotTyped) {
  std::string text;
  FocusHandle focus;
  int settings = 0;
  auto view = [&] {
    ui_->Hotkey(kCtrl, Key::kComma, [&] { ++settings; });
    InputOptions io;
    io.key = "composer";
    io.focus = &focus;
    ui_->TextInput(io, &text);
  };
  focus.Focus();
  Frame(view);
  // Ctrl+, goes to the hotkey, and the "," text event that follows it in the same frame is dropped
  // rather than typed.
  Frame(view, {KeyDown(Key::kComma, kCtrl), TextIn(","), KeyUp(Key::kComma, kCtrl)});
  EXPECT_EQ(settings, 1);
  EXPECT_EQ(text, "");
  // Without Ctrl, the same pair of events types the comma.
  Frame(view, {KeyDown(Key::kComma), TextIn(",")});
  EXPECT_EQ(text, ",");
  // Ctrl+Alt is taken as AltGr, so the three-byte text that arrives with it goes into the field.
  Frame(view, {KeyDown(Key::kE, kCtrl | kAlt), TextIn("\xE2\x82\xAC")});
  EXPECT_EQ(text, ",\xE2\x82\xAC");
}

// ---------------------------------------------------------------------------------------------
// Inputs

TEST_F(KitTest, TextInputEditingAndComposition) {
  std::string text = "hello";
  FocusHandle focus;
  auto view = [&] {
    InputOptions io;
    io.key = "f";
    io.focus = &focus;
    io.style.width = 300;
    ui_->TextInput(io, &text);
  };
  focus.Focus();
  Frame(view);
  // Focus leaves the caret at the end. Two Lefts put it between "hel" and "lo", Backspace drops
  // the first l to give "he|lo", and L goes in there.
  Frame(view, {KeyDown(Key::kLeft), KeyDown(Key::kLeft), KeyDown(Key::kBackspace), TextIn("L")});
  EXPECT_EQ(text, "heLlo");
  // The text event replaces the range that Ctrl+A selected.
  Frame(view, {KeyDown(Key::kA, kCtrl), TextIn("\xE4\xBD\xA0\xE5\xA5\xBD\n!")});  // select all, type 你好
  EXPECT_EQ(text, "\xE4\xBD\xA0\xE5\xA5\xBD !");  // one line: the line feed became a blank
  // A composition event carries pre-edit text only.
  InputEvent pre;
  pre.type = InputEvent::Type::kComposition;
  pre.text = "ni";
  FrameOutput out = Frame(view, {pre});
  EXPECT_EQ(text, "\xE4\xBD\xA0\xE5\xA5\xBD !");  // pre-edit text is not in the field yet
  // While composing, the output reports text input as active and gives a caret rectangle inside
  // the field for the input method.
  EXPECT_TRUE(out.text_input_active);
  Rect field = RectOf("f");
  EXPECT_GT(out.ime_rect.x, field.x);
  EXPECT_LT(out.ime_rect.x, field.Right());
  EXPECT_GT(out.ime_rect.h, 0);
  // The view replaces the text while the field is active: the field shows it.
  text = "fresh";
  // The typed text lands at the end of the new text: the editor notices the replacement and moves
  // its caret there.
  Frame(view, {TextIn("!")});
  EXPECT_EQ(text, "fresh!");
}

// Under load one frame can carry keys and the click after them: each event goes to the field that
// had the focus when it came, so the last keys typed before clicking Send (or another field) are
// in the field the button reads, and keys after a click on another field go there.
TEST_F(KitTest, KeysTypedBeforeAClickInTheSameFrameStayInTheirField) {
  // guidance starts with the focus. other has no FocusHandle and can only get the focus through a
  // press.
  std::string guidance, other;
  FocusHandle focus;
  bool sent_with_text = false;
  auto view = [&] {
    ui_->Box(Style{}.Column().Gap(8), [&] {
      InputOptions a;
      a.key = "guidance";
      a.focus = &focus;
      a.style.width = 300;
      ui_->TextInput(a, &guidance);
      InputOptions b;
      b.key = "other";
      b.style.width = 300;
      ui_->TextInput(b, &other);
      ButtonOptions send;
      send.key = "send";
      send.label = "Send";
      if (Button(*ui_, send).clicked) sent_with_text = guidance == "take the left branch";
    });
  };
  focus.Focus();
  Frame(view);
  Frame(view);
  const Vec2 button = CenterOf("send");
  // FocusAt gives both text events to guidance, since they come before the click. The button reads
  // guidance when it is clicked in that same frame. The trailing "!" comes after the click on a
  // button that is no field, and it does not reach guidance.
  Frame(view,
        {TextIn("take the left"), TextIn(" branch"), Down(button.x, button.y), Up(button.x, button.y), TextIn("!")});
  EXPECT_EQ(guidance, "take the left branch");
  EXPECT_TRUE(sent_with_text);

  // A click on the other field within the frame: keys before it are the first field's, after it the other's.
  focus.Focus();
  Frame(view);
  const Vec2 field = CenterOf("other");
  // Event 0 goes to guidance; the press on other moves the focus, so event 3 goes to other.
  Frame(view, {TextIn(" now"), Down(field.x, field.y), Up(field.x, field.y), TextIn("later")});
  EXPECT_EQ(guidance, "take the left branch now");
  EXPECT_EQ(other, "later");
}

TEST_F(KitTest, MultilineInputGrowsBetweenMinAndMax) {
  std::string text;
  auto view = [&] {
    InputOptions io;
    io.key = "composer";
    io.multiline = true;
    io.min_height = 40;
    io.max_height = 120;
    io.style.width = 200;
    ui_->TextInput(io, &text);
  };
  Frame(view);
  // An empty field sits at min_height.
  EXPECT_FLOAT_EQ(RectOf("composer").h, 40);
  text = "line one\nline two\nline three";
  Frame(view);
  float three = RectOf("composer").h;
  EXPECT_GT(three, 40);
  EXPECT_LT(three, 120);
  text = std::string(2000, 'w');
  // 2000 characters with a blank at every fifth place wrap far past 120, so the height stops at
  // max_height.
  for (size_t i = 4; i < text.size(); i += 5) text[i] = ' ';
  Frame(view);
  EXPECT_FLOAT_EQ(RectOf("composer").h, 120);
}

TEST_F(KitTest, PickerOverlayLeavesTheInputFocused) {
  std::string text = "@ma";
  FocusHandle focus;
  bool picker = true, grabbing_popover = false;
  int picked = 0;
  auto view = [&] {
    ui_->Box(Style{}.Fill(), [&] {
      InputOptions io;
      io.key = "composer";
      io.focus = &focus;
      io.style.width = 300;
      ui_->TextInput(io, &text);
      PopoverOptions po;
      po.key = "mention-picker";
      po.anchor_key = "composer";
      // take_focus false: presses inside this popover leave the focus where it is.
      po.take_focus = false;
      ui_->Popover(po, &picker, [&] {
        if (ui_->MenuItem(Item("opt-main", "main.cpp"))) ++picked;
      });
      PopoverOptions other;
      other.key = "settings-pop";
      other.anchor_key = "composer";
      other.placement = Placement::kRightStart;
      ui_->Popover(other, &grabbing_popover, [&] { ui_->Spacer(Named("settings-body").Size(80, 80).Interactive()); });
    });
  };
  focus.Focus();
  // Two frames, so the popover has been placed against the composer's rectangle before the press.
  Frame(view);
  Frame(view);
  Vec2 c = CenterOf("opt-main");
  Frame(view, {Down(c.x, c.y), Up(c.x, c.y)});
  EXPECT_EQ(picked, 1);
  EXPECT_TRUE(focus.focused);  // the press inside the picker did not blur the field
  // The caret is still at the end, so "i" typed after picking turns "@ma" into "@mai".
  Frame(view, {TextIn("i")});
  EXPECT_EQ(text, "@mai");
  // An ordinary popover takes the focus when pressed.
  grabbing_popover = true;
  Frame(view);
  Frame(view);
  c = CenterOf("settings-body");
  Frame(view, {Down(c.x, c.y), Up(c.x, c.y)});
  EXPECT_FALSE(focus.focused);
}

TEST_F(KitTest, SelectableTextCopiesTheDraggedRange) {
  TextStyle ts;
  ts.selectable = true;
  auto view = [&] { ui_->Text("copy this text", ts, Style{}.Key("msg")); };
  Frame(view);
  Rect r = RectOf("msg");
  // Clears the clipboard first, so only text copied here can satisfy the check.
  ImGui::SetClipboardText("");
  // Press near the left edge, then drag to the right edge and release in the next frame. Ctrl+C
  // then copies the range between the two.
  Frame(view, {Down(r.x + 1, r.y + 4)});
  Frame(view, {MoveTo(r.Right() - 1, r.y + 4), Up(r.Right() - 1, r.y + 4)});
  Frame(view, {KeyDown(Key::kC, kCtrl)});
  EXPECT_STREQ(ImGui::GetClipboardText(), "copy this text");
}

TEST_F(KitTest, FocusRequestCanSelectAllSoTypingReplaces) {
  std::string draft = "old title";
  FocusHandle focus;
  auto view = [&] {
    InputOptions io;
    io.key = "tab-rename";
    io.focus = &focus;
    ui_->TextInput(io, &draft);
  };
  Frame(view);
  EXPECT_FALSE(focus.focused);
  // Focus(true) asks for the focus with all text selected. The request and the typing come in the
  // same frame, and the typing replaces the whole draft.
  focus.Focus(true);
  Frame(view, {TextIn("new")});
  EXPECT_EQ(draft, "new");
  EXPECT_TRUE(ui_->FindAutomation("tab-rename")->focused);
}

TEST_F(KitTest, MultilineUpDownMoveBetweenLinesAndEnterBreaksLines) {
  std::string text = "first\nsecond";
  FocusHandle focus;
  auto view = [&] {
    InputOptions io;
    io.key = "ml";
    io.multiline = true;
    io.focus = &focus;
    io.style.width = 300;
    ui_->TextInput(io, &text);
  };
  focus.Focus();
  Frame(view);
  // The caret starts at the end of "second"; Up moves to "first" and Home to its start.
  Frame(view, {KeyDown(Key::kUp), KeyDown(Key::kHome), TextIn(">")});
  EXPECT_EQ(text, ">first\nsecond");
  // End goes back to the end of ">first", and in this multi-line field Enter inserts a line break
  // before the x is typed.
  Frame(view, {KeyDown(Key::kEnd), KeyDown(Key::kEnter), TextIn("x")});
  EXPECT_EQ(text, ">first\nx\nsecond");
}

TEST_F(KitTest, WheelScrollsTheAreaUnderThePointerOnly) {
  auto view = [&] {
    ui_->Box(Style{}.Row().Fill(), [&] {
      ui_->Box(Named("left").ScrollY().W(200).H(300), [&] {
        for (int i = 0; i < 30; ++i) ui_->Spacer(Named("l" + std::to_string(i)).H(40).NoShrink());
      });
      ui_->Box(Named("right").ScrollY().W(200).H(300), [&] {
        for (int i = 0; i < 30; ++i) ui_->Spacer(Named("r" + std::to_string(i)).H(40).NoShrink());
      });
    });
  };
  Frame(view);
  // The pointer at (50, 50) is over left only. Two wheel steps move it by 80, 40 per step here,
  // while right stays at 0.
  Frame(view, {MoveTo(50, 50), Wheel(-2)});
  EXPECT_FLOAT_EQ(RectOf("l0").y, -80);
  EXPECT_FLOAT_EQ(RectOf("r0").y, 0);
  // A wheel event with no move uses the pointer kept from the last frame. The content is 30 × 40 =
  // 1200 high in a 300-high view, so the offset stops at 900 and l29's bottom lands at 1200 - 900
  // = 300.
  Frame(view, {Wheel(-100)});  // clamped at the end of the content
  EXPECT_FLOAT_EQ(RectOf("l29").Bottom(), 300);
}

// ---------------------------------------------------------------------------------------------
// Scrolling and lists

TEST_F(KitTest, VirtualListBuildsOnlyTheVisibleWindow) {
  ListState list;
  int built = 0;
  auto view = [&] {
    // Reset on each call, so built counts only the rows the last frame built.
    built = 0;
    ui_->Box(Style{}.Fill(), [&] {
      VirtualListOptions o;
      o.key = "list";
      o.style = Style{}.H(200).FullWidth();
      o.row_height = 20;
      o.overscan = 0;
      ui_->VirtualList(
          list, o, 10000, [](size_t i) { return std::to_string(i); },
          [&](size_t i) {
            ++built;
            ui_->Spacer(Named("row-" + std::to_string(i)).FullWidth().H(20));
          });
    });
  };
  Frame(view);
  Frame(view);
  // 200 / 20 = 10 rows fill the view; with overscan 0, at most one more partly shown row is built.
  EXPECT_LE(built, 11);
  EXPECT_EQ(list.first_visible, 0u);
  EXPECT_FLOAT_EQ(RectOf("row-3").y, 60);
  Frame(view, {MoveTo(100, 100), Wheel(-5)});  // 5 lines down
  // Five steps of 40 scroll by 200, which is 10 rows of 20, so row 10 is first and sits at the
  // top.
  EXPECT_FLOAT_EQ(list.scroll, 200);
  EXPECT_EQ(list.first_visible, 10u);
  EXPECT_FLOAT_EQ(RectOf("row-10").y, 0);
  EXPECT_FALSE(Has("row-0"));
  // ScrollTo asks for a row index. The next frame builds that row and keeps it within the 200-high
  // view.
  list.ScrollTo(5000);
  Frame(view);
  EXPECT_TRUE(Has("row-5000"));
  Rect r = RectOf("row-5000");
  EXPECT_GE(r.y, 0);
  EXPECT_LE(r.Bottom(), 200);
}

TEST_F(KitTest, VariableRowsAreMeasuredAndCachedByKeyAndWidth) {
  ListState list;
  std::vector<float> heights = {30, 50, 70, 90, 110, 130};
  size_t count = heights.size();
  auto view = [&](float width) {
    return [&, width] {
      ui_->Box(Style{}.Fill(), [&] {
        VirtualListOptions o;
        o.key = "timeline";
        o.style = Style{}.H(150).W(width);
        o.gap = 6;
        // The estimate of 10 is below every real height, so the first frame places rows at the
        // wrong offsets.
        o.estimated_row_height = 10;
        ui_->VirtualList(
            list, o, count, [](size_t i) { return "m" + std::to_string(i) + ":body"; },
            [&](size_t i) { ui_->Spacer(Named("r" + std::to_string(i)).H(heights[i])); });
      });
    };
  };
  FrameOutput out = Frame(view(300));
  EXPECT_TRUE(out.redraw_now);  // estimates were wrong: another frame is wanted
  Frame(view(300));
  Frame(view(300));
  // The height-cache key is the row key, a separator byte, then the width. The literal is split
  // because a hex escape takes every hex digit after it and would otherwise swallow "300".
  EXPECT_FLOAT_EQ(list.heights["m2:body\x1f"
                               "300"],
                  70);
  // r1 starts after r0's 30 and one gap of 6.
  EXPECT_FLOAT_EQ(RectOf("r1").y, 30 + 6);
  // Rows total 480, plus 5 gaps of 6, which gives 510.
  EXPECT_FLOAT_EQ(list.content_height, 30 + 50 + 70 + 90 + 110 + 130 + 5 * 6);
  // Follow the end: at the end, a new row keeps the newest in view.
  list.follow_end = true;
  // follow_end together with ScrollToEnd pins the view to the last row.
  list.ScrollToEnd();
  Frame(view(300));
  EXPECT_TRUE(list.at_end);
  // After a new 40-high row is added, two frames later it is built and the view still ends at it.
  heights.push_back(40);
  count = heights.size();
  Frame(view(300));
  Frame(view(300));
  EXPECT_TRUE(Has("r6"));
  EXPECT_TRUE(list.at_end);
  EXPECT_NEAR(RectOf("r6").Bottom(), RectOf("timeline").Bottom(), 0.5f);
}

TEST_F(KitTest, ScrollIntoViewMovesAHorizontalStrip) {
  auto view = [&] {
    ui_->Box(Named("strip").Row().ScrollX().W(200).H(30).Gap(2), [&] {
      for (int i = 0; i < 10; ++i) ui_->Spacer(Named("tab-" + std::to_string(i)).W(80).NoShrink());
    });
  };
  Frame(view);
  // tab-7 starts at 7 × (80 + 2) = 574, well past the 200-wide strip.
  EXPECT_GT(RectOf("tab-7").x, 200);
  ui_->ScrollIntoView("tab-7");
  Frame(view);  // the request is made during the frame in a real view; here before EndFrame
  Frame(view);
  Rect r = RectOf("tab-7");
  EXPECT_GE(r.x, 0);
  EXPECT_LE(r.Right(), 200.5f);
}

// ---------------------------------------------------------------------------------------------
// Split container

TEST_F(KitTest, SplitDividerDragClampAndReset) {
  float sidebar = 272;
  auto view = [&] {
    SplitOptions so;
    so.key = "sidebar-split";
    so.style = Style{}.Fill();
    // The divider stops where either pane would go below its minimum; a double click restores
    // reset_value.
    so.min_first = 150;
    so.min_second = 300;
    so.reset_value = 272;
    ui_->HSplit(
        so, &sidebar, [&] { ui_->Spacer(Named("side").Fill()); }, [&] { ui_->Spacer(Named("main").Fill()); });
  };
  Frame(view);
  EXPECT_FLOAT_EQ(RectOf("side").w, 272);
  Vec2 d = CenterOf("sidebar-split-divider");
  // Press on the divider in one frame and move in the next: the value follows the pointer's
  // travel, 272 + 50 = 322.
  Frame(view, {Down(d.x, d.y)});
  Frame(view, {MoveTo(d.x + 50, d.y)});
  EXPECT_FLOAT_EQ(sidebar, 322);
  // A move of 1000 to the right is clamped, because the second pane must keep its 300.
  Frame(view, {MoveTo(d.x + 1000, d.y), Up(d.x + 1000, d.y)});
  EXPECT_FLOAT_EQ(sidebar, 800 - 300 - 5);  // the second pane keeps its minimum
  Frame(view);
  // On the next frame the first pane's width equals the clamped value.
  EXPECT_FLOAT_EQ(RectOf("side").w, 495);
  d = CenterOf("sidebar-split-divider");
  // The second press has a click count of 2, which makes it a double click and resets the value.
  Frame(view, {Down(d.x, d.y, 1), Up(d.x, d.y), Down(d.x, d.y, 2), Up(d.x, d.y)});
  EXPECT_FLOAT_EQ(sidebar, 272);
}

TEST_F(KitTest, SplitInPercent) {
  float pct = 50;
  auto view = [&] {
    SplitOptions so;
    so.key = "s";
    so.style = Style{}.Fill();
    so.percent = true;
    ui_->HSplit(
        so, &pct, [&] { ui_->Spacer(Named("a").Fill()); }, [&] { ui_->Spacer(Named("b").Fill()); });
  };
  Frame(view);
  // With percent set, 50 of 800 gives 400.
  EXPECT_FLOAT_EQ(RectOf("a").w, 400);
  Vec2 d = CenterOf("s-divider");
  // Moving 80 to the left is 80 / 800 = 10 points, taking the value from 50 to 40.
  Frame(view, {Down(d.x, d.y), MoveTo(d.x - 80, d.y), Up(d.x - 80, d.y)});
  EXPECT_FLOAT_EQ(pct, 40);
}

// EventsForOneFrame returns how many leading events one frame takes. In "press then typing" the
// down is taken and the text waits, giving 1. In "click then Delete" the move, down and up are
// taken and Delete waits, giving 3. "a drag" also takes the move after the release, giving 5. In
// "keys before a click" Delete is taken and the down waits, giving 1.
TEST(EventsForOneFrame, AButtonEventEndsTheFrameBeforeKeysAndPresses) {
  const InputEvent down = Down(1, 1), up = Up(1, 1), move = MoveTo(2, 2), del = KeyDown(Key::kDelete),
                   text = TextIn("a"), wheel = Wheel(1);
  struct Case {
    const char* name;
    std::vector<InputEvent> events;
    size_t take;
  };
  const Case cases[] = {
      {"nothing", {}, 0},
      {"keys alone", {del, text, del}, 3},
      {"a drag", {down, move, move, up, move}, 5},
      {"click then Delete", {move, down, up, del}, 3},
      {"press then typing", {down, text, up}, 1},
      {"click then the next press", {down, up, move, down, up}, 3},
      {"keys before a click reach the focus of before it", {del, down, up, wheel}, 1},
      {"typing then a click", {text, text, move, down, up}, 3},
      {"keys, a move and a wheel", {text, move, wheel}, 3},
  };
  for (const Case& c : cases) EXPECT_EQ(EventsForOneFrame(c.events), c.take) << c.name;
}

TEST_F(KitTest, ADragEndsWhereTheButtonCameUpWhenLaterMotionSharesItsFrame) {
  // A loaded machine hands the window the release and the pointer's next moves in one frame.
  float width = 250;
  auto view = [&] {
    SplitOptions so;
    so.key = "s";
    so.style = Style{}.Fill();
    so.min_first = 100;
    so.min_second = 100;
    ui_->HSplit(
        so, &width, [&] { ui_->Spacer(Named("a").Fill()); }, [&] { ui_->Spacer(Named("b").Fill()); });
  };
  Frame(view);
  Vec2 d = CenterOf("s-divider");
  Frame(view, {Down(d.x, d.y)});
  // The release comes at +60, so width becomes 250 + 60 = 310. The later move in the same frame
  // does not belong to the drag.
  Frame(view, {MoveTo(d.x + 30, d.y), MoveTo(d.x + 60, d.y), Up(d.x + 60, d.y), MoveTo(d.x + 400, d.y + 200)});
  EXPECT_FLOAT_EQ(width, 310);
  // Once the button is up, motion no longer touches the value.
  Frame(view, {MoveTo(d.x + 500, d.y)});
  EXPECT_FLOAT_EQ(width, 310);
  // Press, drag and release all in one frame.
  d = CenterOf("s-divider");
  // Press, move and release all in one frame give 310 - 40 = 270; the move after the release is
  // again ignored.
  Frame(view, {Down(d.x, d.y), MoveTo(d.x - 40, d.y), Up(d.x - 40, d.y), MoveTo(d.x + 300, d.y)});
  EXPECT_FLOAT_EQ(width, 270);
}

TEST_F(KitTest, ThemeIconsAreUploadedOncePerNameAndSizeAndReleased) {
  std::vector<std::pair<int, int>> uploads;
  int released = 0;
  intptr_t next = 1;
  {
    // The upload callback records each size and hands back a texture whose id comes from a
    // counter. The release callback counts releases.
    ThemeIcons icons(
        [&](int w, int h, const uint8_t* rgba) {
          EXPECT_NE(rgba, nullptr);
          uploads.emplace_back(w, h);
          TextureRef t;
          t.id = reinterpret_cast<void*>(next++);
          return t;
        },
        [&](TextureRef) { ++released; });
    // The Ui keeps a pointer to icons, so it is reset before the block ends and goes before icons
    // does.
    ui_ = std::make_unique<Ui>(fonts_, &icons);
    auto view = [&] {
      // i1 and i2 differ only in colour and share one 16-pixel upload; i3 at 24 needs one of its
      // own.
      ui_->Icon("search", 16, Color::RGB(0xff0000), Style{}.Key("i1"));
      ui_->Icon("search", 16, Color::RGB(0x00ff00), Style{}.Key("i2"));
      ui_->Icon("search", 24, Color::RGB(0x00ff00), Style{}.Key("i3"));
    };
    Frame(view);
    Frame(view);
    EXPECT_EQ(uploads, (std::vector<std::pair<int, int>>{{16, 16}, {24, 24}}));
    EXPECT_EQ(ui_->FindAutomation("i1")->role, "icon");
    EXPECT_EQ(ui_->FindAutomation("i1")->label, "search");
    ui_.reset();
  }
  // Destroying icons at the end of the block releases both uploaded textures.
  EXPECT_EQ(released, 2);
}

}  // namespace
}  // namespace kolu::ui::kit

namespace kolu::ui::kit {
namespace {

using testing::KeyDown;
using testing::TextIn;

// A multi-line field keeps its text as paragraphs and lays out only the edited ones: edits that
// add or remove line breaks, and edits before later paragraphs, must leave every later
// paragraph's caret, line moves and drawing where a full layout puts them.
TEST_F(KitTest, MultilineEditsAcrossParagraphsKeepCaretAndLinesInStep) {
  std::string text = "alpha\nbeta\ngamma";
  FocusHandle focus;
  auto view = [&] {
    InputOptions io;
    io.key = "field";
    io.multiline = true;
    io.focus = &focus;
    io.max_height = 400;
    io.style.width = 300;
    ui_->TextInput(io, &text);
  };
  focus.Focus();
  Frame(view);
  Frame(view);
  // Caret at the end of "gamma"; Up twice lands in "alpha".
  Frame(view, {KeyDown(Key::kUp), KeyDown(Key::kUp), KeyDown(Key::kEnd), TextIn("!")});
  EXPECT_EQ(text, "alpha!\nbeta\ngamma");
  // A line break typed into the first paragraph shifts the others; Down still finds them.
  Frame(view, {KeyDown(Key::kEnter), TextIn("x")});
  EXPECT_EQ(text, "alpha!\nx\nbeta\ngamma");
  // From "x", two Downs reach "gamma"; Home moves to its start, where "<" goes in.
  Frame(view, {KeyDown(Key::kDown), KeyDown(Key::kDown), KeyDown(Key::kHome), TextIn("<")});
  EXPECT_EQ(text, "alpha!\nx\nbeta\n<gamma");
  // Joining two paragraphs with Backspace at a paragraph start.
  Frame(view, {KeyDown(Key::kLeft), KeyDown(Key::kBackspace), TextIn("|")});
  EXPECT_EQ(text, "alpha!\nx\nbeta|<gamma");
  Frame(view, {KeyDown(Key::kEnd), TextIn(">")});
  EXPECT_EQ(text, "alpha!\nx\nbeta|<gamma>");
  // The view replaces the whole text: caret to its end, with fewer paragraphs than before.
  text = "one\ntwo";
  Frame(view);
  // From the end of "two", Up goes to "one", and End then puts the "1" after it.
  Frame(view, {KeyDown(Key::kUp), KeyDown(Key::kEnd), TextIn("1")});
  EXPECT_EQ(text, "one1\ntwo");
  // The field's height follows the paragraph count.
  float two = RectOf("field").h;
  // Six paragraphs make the field taller than two did.
  text = "a\nb\nc\nd\ne\nf";
  Frame(view);
  Frame(view);
  EXPECT_GT(RectOf("field").h, two);
}

// Word moves and word deletes walk the bytes from the caret: over multi-byte text and across
// line breaks they must land where the field's code-point caret says, in one-line and
// multi-line fields alike. Each case ends by typing "|" at the caret; the reported byte offset
// of the caret must be where the "|" went.
TEST_F(KitTest, WordMovesAndDeletesOverMultiByteText) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<InputEvent> keys;
    std::string want;
    bool multiline_only = false;
  };
  // Each of these characters takes three bytes, so byte offsets and code-point caret indices
  // differ.
  const std::string san_si = "\xE4\xB8\x89\xE5\x9B\x9B", wu = "\xE4\xBA\x94", ni_hao = "\xE4\xBD\xA0\xE5\xA5\xBD",
                    shi = "\xE4\xB8\x96";
  // For example, in "one two " followed by san_si, Ctrl+Left from the end stops before san_si at
  // byte 8, which is where want has its "|".
  const std::vector<Case> cases = {
      {"ctrl+left to the last word", "one two " + san_si, {KeyDown(Key::kLeft, kCtrl)}, "one two |" + san_si},
      {"ctrl+left twice",
       "one two " + san_si,
       {KeyDown(Key::kLeft, kCtrl), KeyDown(Key::kLeft, kCtrl)},
       "one |two " + san_si},
      {"ctrl+right from the start",
       san_si + " " + wu,
       {KeyDown(Key::kHome), KeyDown(Key::kRight, kCtrl)},
       san_si + "| " + wu},
      {"ctrl+right skips the blanks, then the word",
       san_si + " \t" + wu + "x",
       {KeyDown(Key::kHome), KeyDown(Key::kRight, kCtrl), KeyDown(Key::kRight, kCtrl)},
       san_si + " \t" + wu + "x|"},
      {"ctrl+backspace takes the word", "a  \tb\xC3\xA9", {KeyDown(Key::kBackspace, kCtrl)}, "a  \t|"},
      {"ctrl+backspace twice takes the blanks and the word before",
       "a  \tb\xC3\xA9",
       {KeyDown(Key::kBackspace, kCtrl), KeyDown(Key::kBackspace, kCtrl)},
       "|"},
      {"ctrl+delete takes the next word",
       ni_hao + " " + shi,
       {KeyDown(Key::kHome), KeyDown(Key::kDelete, kCtrl)},
       "| " + shi},
      {"a line break ends a word", "ab\ncd", {KeyDown(Key::kLeft, kCtrl)}, "ab\n|cd", true},
      {"and is skipped like a blank",
       "ab\ncd",
       {KeyDown(Key::kLeft, kCtrl), KeyDown(Key::kLeft, kCtrl)},
       "|ab\ncd",
       true},
  };
  for (bool multiline : {false, true}) {
    for (const Case& c : cases) {
      if (c.multiline_only && !multiline) continue;
      SCOPED_TRACE(std::string(c.name) + (multiline ? " (multi-line)" : " (one line)"));
      // A fresh Ui for every case, so no caret, selection or scroll carries over from the case
      // before.
      ui_ = std::make_unique<Ui>(fonts_);
      std::string text = c.text;
      FocusHandle focus;
      InputResult res;
      auto view = [&] {
        InputOptions io;
        io.key = "words";
        io.focus = &focus;
        io.multiline = multiline;
        io.max_height = 300;
        io.style.width = 400;
        res = ui_->TextInput(io, &text);
      };
      focus.Focus();
      Frame(view);
      // Ctrl+End puts the caret at the end of the text before the case's own keys.
      Frame(view, {KeyDown(Key::kEnd, kCtrl)});
      Frame(view, c.keys);
      // find gives the byte offset of "|" in want, which must equal the caret's reported byte.
      EXPECT_EQ(res.caret_byte, c.want.find('|'));
      Frame(view, {TextIn("|")});
      EXPECT_EQ(text, c.want);
    }
  }
}

// A paragraph that gains wrapped lines pushes every later one down: a caret moved by lines from
// a later paragraph lands where the grown one now ends.
TEST_F(KitTest, MultilineParagraphThatWrapsMovesTheLaterOnes) {
  std::string text;
  // Forty short paragraphs, "p0" to "p39", and then "last", in a field only 120 wide.
  for (int i = 0; i < 40; ++i) text += "p" + std::to_string(i) + "\n";
  text += "last";
  FocusHandle focus;
  auto view = [&] {
    InputOptions io;
    io.key = "long";
    io.multiline = true;
    io.focus = &focus;
    io.max_height = 2000;
    io.style.width = 120;
    ui_->TextInput(io, &text);
  };
  focus.Focus();
  Frame(view);
  Frame(view);
  // Into the end of "p2": enough words to wrap it over several lines.
  Frame(view, {KeyDown(Key::kHome, kCtrl), KeyDown(Key::kDown), KeyDown(Key::kDown), KeyDown(Key::kEnd),
               TextIn(" more words that wrap in a narrow field")});
  // The first 9 bytes are "p0\n", "p1\n" and "p2 ".
  ASSERT_EQ(text.substr(0, 9), "p0\np1\np2 ");
  // From the start of "p3", Up lands on the wrapped paragraph's last line, not inside "p1".
  Frame(view, {KeyDown(Key::kDown), KeyDown(Key::kHome), KeyDown(Key::kUp), TextIn("|")});
  const size_t bar = text.find('|');
  EXPECT_GT(bar, text.find("wrap")) << text.substr(0, 80);
  EXPECT_LT(bar, text.find("\np3\n")) << text.substr(0, 80);
  // An edit far below leaves the earlier paragraphs where they are.
  Frame(view, {KeyDown(Key::kEnd, kCtrl), TextIn("!")});
  // From the start, Down reaches "p1", and End puts "<" after it.
  Frame(view, {KeyDown(Key::kHome, kCtrl), KeyDown(Key::kDown), KeyDown(Key::kEnd), TextIn("<")});
  EXPECT_EQ(text.substr(0, 6), "p0\np1<");
  EXPECT_EQ(ui_->FindAutomation("long")->value, text);
}

// Shadow copies of a long text are brought up to it by rewriting the bytes between the common
// prefix and suffix: overlapping repeats must not confuse where those end.
TEST(TextDiff, AssignChangedRewritesOnlyTheMiddleAndGetsTheTextRight) {
  // A long run of one character, so the prefix and suffix scans cross long stretches of equal
  // bytes.
  const std::string big(10000, 'x');
  struct Case {
    std::string to, from;
    bool changed;
  };
  // In "aa" to "aaa", the common prefix and the common suffix are each 2 and would overlap.
  // Together they must be capped at the shorter length, so only the one extra "a" is written.
  const std::vector<Case> cases = {
      {"", "", false},
      {"abc", "abc", false},
      {"", "abc", true},
      {"abc", "", true},
      {"aa", "aaa", true},
      {"aaa", "aa", true},
      {"abcabc", "abc", true},
      {"abc", "abXbc", true},
      {"abXbc", "abc", true},
      {big, big + "y", true},
      {big + "y", big, true},
      {big, big.substr(0, 5000) + "\xE5\xAD\x97" + big.substr(5000), true},
      {big.substr(0, 4096) + "a" + big.substr(4096), big.substr(0, 4096) + "b" + big.substr(4096), true},
  };
  for (const Case& c : cases) {
    std::string to = c.to;
    // Returns whether anything changed; in every case to ends up equal to from.
    EXPECT_EQ(AssignChanged(to, c.from), c.changed) << c.to.size() << " -> " << c.from.size();
    EXPECT_EQ(to, c.from);
  }
}

}  // namespace
}  // namespace kolu::ui::kit
