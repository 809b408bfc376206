// Widget gallery (not shipped): a small SDL2 + OpenGL host that draws every toolkit widget in
// dark and light, English and Chinese, saves screenshots as PNG and checks that text came out
// as glyphs. Exit status 0 only when every check passed.
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "shot_host.h"
#include "theme/palette.h"
#include "ui/kit/fonts.h"
#include "ui/kit/theme_palette.h"
#include "ui/kit/ui.h"
#include "ui/kit/widgets.h"

namespace kit = kolu::ui::kit;
namespace theme = kolu::theme;

namespace {

// Window size in pixels. Each panel takes half of each side, so the four panels fill a 2×2 grid.
// InkRatio also uses these values as the row stride and row count of the captured pixel buffer, so
// a capture must be exactly this size.
constexpr int kWidth = 1280;
constexpr int kHeight = 900;

using kit::C;

// Every string a panel draws, so one Panel routine renders either language. menu feeds the three
// popover items and tabs feeds the six tabs of the overflow strip, whose loop counts to 6.
struct Texts {
  const char* title;
  const char* save;
  const char* remove;
  const char* input;
  const char* placeholder;
  const char* multiline;
  const char* long_line;
  const char* paragraph;
  const char* rich_a;
  const char* rich_b;
  const char* menu[3];
  const char* tabs[6];
  const char* row;
  const char* pill;
};

const Texts kEnglish = {
    "Workbench gallery",
    "Save",
    "Delete",
    "hello world",
    "Go to Workspace",
    "First line of a prompt\nthat wraps inside the composer and keeps growing",
    "A single line that is far too long for its box and gets cut",
    "Paragraph text wraps at spaces and stops after two lines, ending with an ellipsis when more remains.",
    "Open ",
    "matched",
    {"Rename", "Unavailable", "Close Workspace"},
    {"main.cpp", "README.md", "terminal", "build.log", "notes.txt", "config.json"},
    "Row",
    "new"};

// The paragraph ends in Japanese kana, which is where the U'の' that main checks in the glyph atlas
// comes from.
const Texts kChinese = {"工作台组件展示",
                        "保存",
                        "删除",
                        "你好，世界",
                        "转到工作区",
                        "提示词第一行\n在输入框内自动换行并继续增长，直到最大高度为止",
                        "这一行文字太长了，放不进它的框里，所以末尾被截断显示省略号",
                        "段落文字在字符之间换行，最多显示两行，剩余内容用省略号表示。日本語のテキストも表示できます。",
                        "打开",
                        "匹配",
                        {"重命名", "不可用", "关闭工作区"},
                        {"主程序.cpp", "说明.md", "终端", "构建日志", "笔记.txt", "配置.json"},
                        "行",
                        "新"};

// State that must survive between frames, because Panel rebuilds the whole panel on every frame.
// main seeds input and multiline from Texts. split starts at 160, the same value HSplit resets to.
struct PanelState {
  std::string input;
  std::string multiline;
  bool menu_open = false;
  float split = 160;
  kit::ListState list;
  kit::FocusHandle focus;
};

// Resolves the graphite-blue palette for dark or light and installs it on ui before any widget is
// built, so every widget below picks up those colours. Every key is prefixed with id, which keeps
// automation lookups such as "dark-en-title" distinct across the four panels. main always passes
// show_menu as true.
void Panel(kit::Ui& ui, const std::string& id, bool dark, const Texts& t, PanelState& st, bool show_menu) {
  theme::Resolved r = theme::Resolve(dark, theme::PaletteByName("graphite-blue"));
  kit::Palette pal = kit::PaletteFrom(r);
  ui.SetPalette(pal);

  kit::TextStyle body;
  body.color = pal.text;
  kit::TextStyle dim = body;
  dim.color = pal.text_secondary;
  dim.size = 12;

  kit::Style panel;
  panel.key = id;
  panel.role = "panel";
  // 1280/2 by 900/2 gives 640×450, so two panels fit per row of the wrapping outer box.
  panel.width = kWidth / 2.0f;
  panel.height = kHeight / 2.0f;
  panel.background = C(r.Canvas);
  panel.padding = kit::Edges::All(14);
  panel.gap = 10;
  panel.clip = true;
  ui.Box(panel, [&] {
    // Header: title, pill, spinner, icon buttons.
    ui.Box(kit::Style{}.Row().Gap(8).AlignItems(kit::Align::kCenter), [&] {
      kit::TextStyle title = body;
      title.size = 15;
      title.weight = kit::Weight::kBold;
      // This key is one main measures for ink.
      ui.Text(t.title, title, kit::Style{}.Key(id + "-title").Role("text"));
      kit::Pill(ui, t.pill, pal.on_accent, pal.accent);
      kit::Spinner(ui, 14, pal.accent);
      ui.Spacer();
      for (const char* icon : {"search", "terminal", "sparkles"})
        kit::IconButton(ui, id + "-icon-" + icon, icon, icon, 26, 16, pal.text, pal.hover);
    });
    kit::HairlineH(ui, kit::kAuto, pal.border);
    // Buttons and inputs.
    ui.Box(kit::Style{}.Row().Gap(8).AlignItems(kit::Align::kCenter), [&] {
      kit::ButtonOptions save;
      save.key = id + "-save";
      save.label = t.save;
      save.icon = "check";
      save.style.background = pal.accent;
      save.text.color = pal.on_accent;
      kit::Button(ui, save);
      kit::ButtonOptions del;
      del.key = id + "-delete";
      del.label = t.remove;
      del.enabled = false;
      del.style.border_width = 1;
      del.style.border_color = pal.border;
      kit::Button(ui, del);
      kit::ButtonOptions menu;
      menu.key = id + "-menu-btn";
      menu.label = "\xE2\x8B\xAF";
      menu.style.border_width = 1;
      menu.style.border_color = pal.border;
      // Toggling menu_open here changes what the Popover below shows, because it holds a pointer
      // to the same flag.
      if (kit::Button(ui, menu).clicked) st.menu_open = !st.menu_open;
      kit::InputOptions in;
      in.key = id + "-input";
      in.placeholder = t.placeholder;
      in.focus = &st.focus;
      in.text.color = pal.text;
      in.style.grow = 1;
      ui.TextInput(in, &st.input);
      // Copies the main input, then drops focus and grow and fixes the width at 150. Because it is
      // bound to an always-empty string, it shows its placeholder.
      kit::InputOptions empty = in;
      empty.key = id + "-empty";
      empty.focus = nullptr;
      empty.style.grow = 0;
      empty.style.width = 150;
      // Static, so the pointer given to TextInput stays valid across frames. All four panels share
      // this one string.
      static std::string nothing;
      ui.TextInput(empty, &nothing);
    });
    kit::InputOptions ml;
    ml.key = id + "-composer";
    ml.multiline = true;
    // The composer's height can range from 40 to 90 as its text wraps.
    ml.min_height = 40;
    ml.max_height = 90;
    ml.text.color = pal.text;
    ui.TextInput(ml, &st.multiline);
    // Text: cut, two-line limit, rich spans, monospace.
    ui.Text(t.long_line, body, kit::Style{}.Key(id + "-cut").Role("text").W(300));
    kit::TextStyle para = dim;
    // A two-line limit at width 360 forces the paragraph to wrap and stop early. main checks it as
    // "-para".
    para.max_lines = 2;
    ui.Text(t.paragraph, para, kit::Style{}.Key(id + "-para").Role("text").W(360));
    ui.Box(kit::Style{}.Row().Gap(12), [&] {
      kit::Span hi{t.rich_b};
      hi.color = pal.accent;
      hi.bold = true;
      hi.background = pal.selection.WithAlpha(0.5f);
      kit::Span tail{" \xE2\x86\x92 Ctrl+Shift+P"};
      tail.color = pal.text_secondary;
      ui.RichText({kit::Span{t.rich_a}, hi, tail}, body, kit::Style{}.Key(id + "-rich").Role("text"));
      kit::TextStyle mono = body;
      mono.mono = true;
      mono.selectable = true;
      ui.Text("int main() { return 0; }", mono, kit::Style{}.Key(id + "-mono"));
    });
    // A horizontal strip of tabs that overflows.
    ui.Box(kit::Style{}.Key(id + "-strip").Row().ScrollX().Gap(2).H(30).Role("strip"), [&] {
      for (int i = 0; i < 6; ++i) {
        kit::Style tab = kit::Style{}.Row().Pad(5, 10).Radius(6).NoShrink().AlignItems(kit::Align::kCenter).Gap(6);
        tab.key = id + "-tab-" + std::to_string(i);
        tab.role = "tab";
        // Only the first tab gets the pressed colour; the others keep a default-constructed Color.
        tab.background = i == 0 ? pal.pressed : kit::Color{};
        ui.Box(tab, [&] {
          ui.Icon(i == 2 ? "terminal" : "file", 14, pal.text_secondary);
          kit::TextStyle tt = body;
          tt.size = 12;
          ui.Text(t.tabs[i], tt);
        });
      }
    });
    // A split: virtual list on the left, a card on the right.
    kit::SplitOptions so;
    so.key = id + "-split";
    so.style = kit::Style{}.Grow().MinH(0).Border(1, pal.border).Radius(6);
    // Neither side of the split may go below 100.
    so.min_first = 100;
    so.min_second = 100;
    so.reset_value = 160;
    ui.HSplit(
        so, &st.split,
        [&] {
          kit::VirtualListOptions lo;
          lo.key = id + "-list";
          lo.style = kit::Style{}.Fill();
          lo.row_height = 24;
          // 200 rows, keyed by their index as a string. row_height 24 matches the H(24) each row
          // builder sets.
          ui.VirtualList(
              st.list, lo, 200, [](size_t i) { return std::to_string(i); },
              [&](size_t i) {
                kit::Style row = kit::Style{}.Row().FullWidth().H(24).Pad(0, 8).AlignItems(kit::Align::kCenter);
                // Row 1 gets the hover colour, so one highlighted row appears in the screenshot.
                row.background = i == 1 ? pal.hover : kit::Color{};
                ui.Box(row, [&] {
                  kit::TextStyle rt = body;
                  rt.size = 12;
                  ui.Text(std::string(t.row) + " " + std::to_string(i), rt);
                });
              });
        },
        [&] {
          ui.Box(kit::Style{}.Fill().Pad(10).Gap(4).Bg(pal.surface), [&] {
            ui.Text(t.menu[0], body);
            ui.Text(t.placeholder, dim);
          });
        });
    if (show_menu) {
      kit::PopoverOptions po;
      po.key = id + "-menu";
      // The popover anchors to the menu button by the key the button was given above.
      po.anchor_key = id + "-menu-btn";
      po.style = kit::Style{}.W(200).Pad(4).Bg(pal.surface_elevated).Border(1, pal.border).Radius(6);
      // Only panels 0 and 3 start with menu_open set, so only dark-en and light-zh show their
      // menus in the first capture. main checks exactly those two keys.
      ui.Popover(po, &st.menu_open, [&] {
        kit::MenuItemOptions a;
        a.key = id + "-m0";
        a.label = t.menu[0];
        a.shortcut = "F2";
        a.icon = "edit";
        ui.MenuItem(a);
        kit::MenuItemOptions b;
        b.key = id + "-m1";
        b.label = t.menu[1];
        b.disabled = true;
        ui.MenuItem(b);
        kit::MenuItemOptions c;
        c.key = id + "-m2";
        c.label = t.menu[2];
        c.danger = true;
        ui.MenuItem(c);
      });
    }
  });
}

// Share of pixels inside r that differ clearly from the colour at its top-left corner.
double InkRatio(const std::vector<unsigned char>& px, kit::Rect r) {
  // Clamps the right and bottom edges to the window. An empty or off-image rect gives 0.
  int x0 = static_cast<int>(r.x), y0 = static_cast<int>(r.y);
  int x1 = std::min(kWidth, static_cast<int>(r.Right())), y1 = std::min(kHeight, static_cast<int>(r.Bottom()));
  if (x1 <= x0 || y1 <= y0) return 0;
  // Rows are stored bottom-up as RGBA, so screen row y is buffer row kHeight-1-y. For example, y=0
  // reads buffer row 899.
  auto at = [&](int x, int y) { return &px[(static_cast<size_t>(kHeight - 1 - y) * kWidth + x) * 4]; };
  const unsigned char* bg = at(x0, y0);
  long ink = 0, total = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x, ++total) {
      const unsigned char* p = at(x, y);
      // A pixel counts as ink when its summed RGB distance from the corner colour exceeds 90. A
      // pixel 30 off in each channel sums to 90 and is not counted; 31 in each channel sums to 93
      // and is.
      if (std::abs(p[0] - bg[0]) + std::abs(p[1] - bg[1]) + std::abs(p[2] - bg[2]) > 90) ++ink;
    }
  return total > 0 ? static_cast<double>(ink) / static_cast<double>(total) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Only a --out-dir followed by a value is honoured; the loop bound keeps argv[i + 1] in range. A
  // later occurrence overrides an earlier one.
  std::filesystem::path out_dir = "artifacts";
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--out-dir") out_dir = argv[i + 1];
  std::filesystem::create_directories(out_dir);

  kolu::e2e::ShotHostOptions options;
  options.title = "kolu gallery";
  options.width = kWidth;
  options.height = kHeight;
  options.icons = true;
  auto host = kolu::e2e::ShotHost::New(options);
  if (!host) {
    std::fprintf(stderr, "gallery: %s\n", host.error().Message().c_str());
    return 2;
  }

  int failures = 0;
  PanelState states[4];
  // The order matches the ids used in draw: even indices are dark, odd are light, the first two
  // are English and the last two Chinese.
  const Texts* texts[4] = {&kEnglish, &kEnglish, &kChinese, &kChinese};
  for (int i = 0; i < 4; ++i) {
    states[i].input = texts[i]->input;
    states[i].multiline = texts[i]->multiline;
    states[i].menu_open = i == 0 || i == 3;
  }
  states[0].focus.Focus();
  // Off for the first capture; set true before the second one.
  bool modal = false;

  auto draw = [&](kit::Ui& ui) {
    ui.Box(kit::Style{}.Row().Wrap().Fill(), [&] {
      const char* ids[4] = {"dark-en", "light-en", "dark-zh", "light-zh"};
      // i % 2 == 0 selects dark for dark-en and dark-zh.
      for (int i = 0; i < 4; ++i) Panel(ui, ids[i], i % 2 == 0, *texts[i], states[i], true);
    });
    kit::ModalOptions mo;
    mo.card = kit::Style{}.W(420).Pad(16).Gap(10).Radius(8);
    ui.Modal("gallery-modal", &modal, mo, [&] {
      kit::TextStyle h;
      h.size = 15;
      h.weight = kit::Weight::kBold;
      h.color = ui.Colors().text;
      ui.Text("\xE7\xA1\xAE\xE8\xAE\xA4\xE5\x85\xB3\xE9\x97\xAD / Confirm close", h,
              kit::Style{}.Key("modal-title").Role("text"));
      kit::TextStyle b;
      b.max_lines = 0;
      b.color = ui.Colors().text_secondary;
      ui.Text(
          "Closing the workspace stops its terminals. \xE5\x85\xB3\xE9\x97\xAD\xE5\xB7\xA5\xE4\xBD\x9C"
          "\xE5\x8C\xBA\xE4\xBC\x9A\xE5\x81\x9C\xE6\xAD\xA2\xE5\x85\xB6\xE7\xBB\x88\xE7\xAB\xAF\xE3\x80\x82",
          b);
      ui.Box(kit::Style{}.Row().Gap(8).JustifyContent(kit::Justify::kEnd), [&] {
        kit::ButtonOptions cancel;
        cancel.key = "modal-cancel";
        cancel.label = "Cancel";
        cancel.text.color = ui.Colors().text;
        cancel.style.border_width = 1;
        cancel.style.border_color = ui.Colors().border;
        kit::Button(ui, cancel);
        kit::ButtonOptions ok;
        ok.key = "modal-ok";
        ok.label = "Close";
        ok.style.background = ui.Colors().danger;
        ok.text.color = kit::Color::RGB(0xffffff);
        kit::Button(ui, ok);
      });
    });
  };
  kolu::e2e::ShotView view;
  view.width = kWidth;
  view.height = kHeight;
  view.clear = {0.1f, 0.1f, 0.1f, 1};
  // One frame; a failed one counts and leaves no pixels to check.
  auto frame = [&](const std::filesystem::path& png) {
    // The draw callback builds the UI, and the host returns the frame's pixels and output. A
    // non-empty path is where the screenshot goes.
    auto f = (*host)->Frame(view, draw, png);
    if (!f) {
      std::fprintf(stderr, "gallery: %s\n", f.error().Message().c_str());
      ++failures;
      // An empty ShotFrame has no pixels, so check_ink skips measuring rather than reading an
      // empty buffer.
      return kolu::e2e::ShotFrame{};
    }
    return std::move(*f);
  };
  // These references stay valid across frames. FindAutomation reports what the most recent frame
  // drew.
  const kit::Ui& ui = (*host)->Ui();
  kit::FontSystem& fonts = (*host)->Fonts();

  // Frames until every glyph the gallery uses is baked.
  for (int i = 0; i < 10; ++i)
    if (!frame({}).out.fonts_pending && i >= 2) break;
  // The warm-up loop above draws at least three frames (i = 0, 1, 2). It stops early once a frame
  // no longer reports pending fonts, and draws at most ten. This capture then saves the first
  // screenshot.
  std::vector<unsigned char> pixels = frame(out_dir / "gallery.png").pixels;

  auto check_ink = [&](const std::string& key, double lo, double hi) {
    const kit::AutomationEntry* e = ui.FindAutomation(key);
    if (e == nullptr) {
      std::fprintf(stderr, "FAIL %s: not drawn\n", key.c_str());
      ++failures;
      return;
    }
    // Even when the pixels are missing, an undrawn key is still counted as a failure above.
    if (pixels.empty()) return;  // the failed capture is counted already
    double ink = InkRatio(pixels, e->rect);
    // Both bounds are inclusive. A ratio of 0.01 for a title fails as too little ink, and 0.7
    // fails as too much.
    bool ok = ink >= lo && ink <= hi;
    std::printf("%s %s: ink %.3f in [%g, %g] rect %.0fx%.0f at %.0f,%.0f\n", ok ? "ok" : "FAIL", key.c_str(), ink, lo,
                hi, e->rect.w, e->rect.h, e->rect.x, e->rect.y);
    if (!ok) ++failures;
  };
  for (const char* id : {"dark-en", "light-en", "dark-zh", "light-zh"}) {
    std::string p = id;
    check_ink(p + "-title", 0.05, 0.6);
    check_ink(p + "-cut", 0.03, 0.6);
    check_ink(p + "-para", 0.02, 0.6);
  }
  // Chinese glyphs are in the atlas, not replaced by the fallback box.
  kit::FontRef f = fonts.Get(false, kit::Weight::kRegular, 13);
  for (char32_t cp : {U'工', U'作', U'台', U'你', U'好', U'の'}) {
    if (!fonts.HasGlyph(f, cp)) {
      std::printf("FAIL glyph U+%04X not baked\n", static_cast<unsigned>(cp));
      ++failures;
    }
  }
  // These are the two panels whose menus started open.
  if (ui.FindAutomation("dark-en-menu") == nullptr || ui.FindAutomation("light-zh-menu") == nullptr) {
    std::printf("FAIL popover menus not drawn\n");
    ++failures;
  }

  modal = true;
  // Two frames are drawn without saving once modal is set, then the third is captured.
  frame({});
  frame({});
  pixels = frame(out_dir / "gallery-modal.png").pixels;
  // Only the modal title is measured. For the modal as a whole, the check is only that it was
  // drawn.
  check_ink("modal-title", 0.05, 0.6);
  if (ui.FindAutomation("gallery-modal") == nullptr) {
    std::printf("FAIL modal not drawn\n");
    ++failures;
  }

  std::printf("%s: %d failed check(s); screenshots in %s\n", failures == 0 ? "ok" : "FAIL", failures, out_dir.c_str());
  // Exits 1 if any check failed. Exit 2 is reserved for a host that could not start.
  return failures == 0 ? 0 : 1;
}
