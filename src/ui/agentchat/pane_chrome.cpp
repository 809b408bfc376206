// The pane's theme, width and chrome buttons.
#include <cmath>

#include "i18n/i18n.h"
#include "ui/agentchat/pane.h"

namespace kolu::ui::agentchat {
namespace {

// What PaneWidth gives when there is no ui or no earlier rect with a positive width.
constexpr float kDefaultPaneWidth = 380;
// Must match the key Pane gives its root box, since PaneWidth looks up last frame's rect by it.
constexpr std::string_view kPaneKey = "agentchat-pane";

// Base for every button here: a centred interactive row with a pointer cursor and role "button",
// whose label is the accessibility label.
kit::Style ButtonBox(std::string_view key, std::string_view label) {
  kit::Style s;
  s.key = std::string(key);
  s.axis = kit::Axis::kRow;
  s.align = kit::Align::kCenter;
  s.justify = kit::Justify::kCenter;
  s.cursor = kit::Cursor::kPointer;
  s.interactive = true;
  s.role = "button";
  s.label = std::string(label);
  return s;
}

}  // namespace

// A function-local static record with every hook unset, so a null pointer still yields a reference
// valid for the program's life.
const Callbacks& CallbacksOrNone(const Callbacks* callbacks) {
  static const Callbacks kNone;
  return callbacks != nullptr ? *callbacks : kNone;
}

kit::Color Alpha(theme::Color c, float f) { return C(c).WithAlpha(f); }

// A null state resolves light monochrome and leaves the ui alone; otherwise the state's Dark flag
// and palette name pick the palette, and a given ui gets the toolkit palette built from it.
theme::Resolved Paint(kit::Ui* ui, const PaneState* state) {
  if (state == nullptr) return theme::Resolve(false, theme::PaletteByName("monochrome"));
  theme::Resolved r = theme::Resolve(state->Dark, theme::PaletteByName(state->PaletteName));
  if (ui != nullptr) ui->SetPalette(kit::PaletteFrom(r));
  return r;
}

// PrevRect reads the box from the frame before, so the first frame, or one where the box had no
// positive width, gets 380.
float PaneWidth(kit::Ui* ui) {
  if (ui == nullptr) return kDefaultPaneWidth;
  if (auto rect = ui->PrevRect(kPaneKey); rect && rect->w > 0) return rect->w;
  return kDefaultPaneWidth;
}

// A visible resting colour wins over press and hover feedback, so an active button keeps its fill
// while held.
void HoverPill(kit::Style& style, const kit::Interaction& st, kit::Color resting, const theme::Resolved& r) {
  if (resting.Visible())
    style.background = resting;
  else if (st.held)
    style.background = C(r.SidebarSelected);
  else if (st.hovered)
    style.background = C(r.SidebarHover);
  else
    style.background = {};
}

bool IconButton(kit::Ui& ui, std::string_view key, std::string_view label, std::string_view icon, float size,
                theme::Color icon_color, kit::Color resting_fill, const theme::Resolved& r) {
  const kit::Interaction st = ui.State(key);
  kit::Style s = ButtonBox(key, label);
  s.width = size;
  s.height = size;
  // Shrink 0 keeps the square at its given size in a crowded row.
  s.shrink = 0;
  s.radius = 6;
  s.tooltip = std::string(label);
  HoverPill(s, st, resting_fill, r);
  ui.Box(s, [&] { ui.Icon(icon, 13, C(icon_color)); });
  return st.clicked;
}

bool FilledIconButton(kit::Ui& ui, std::string_view key, std::string_view label, std::string_view icon, bool disabled,
                      theme::Color background, theme::Color icon_color) {
  const kit::Interaction st = ui.State(key);
  kit::Style s = ButtonBox(key, label);
  s.width = 24;
  s.height = 24;
  s.radius = 12;
  s.shrink = 0;
  s.enabled = !disabled;
  if (disabled) s.cursor = kit::Cursor::kArrow;
  s.background = C(background);
  ui.Box(s, [&] { ui.Icon(icon, 12, C(icon_color)); });
  // A disabled button still draws its fill but shows an arrow cursor and never reports a click.
  return !disabled && st.clicked;
}

namespace {

// Shared body of TextButton and LabeledButton; an active box takes the accent fill as its resting
// colour and on-accent text, so HoverPill shows it no hover change.
bool TextBox(kit::Ui& ui, std::string_view key, std::string_view caption, std::string_view label, bool active,
             const theme::Resolved& r) {
  const kit::Interaction st = ui.State(key);
  kit::Style s = ButtonBox(key, label);
  s.height = 22;
  s.radius = 6;
  s.padding = kit::Edges::VH(0, 8);
  s.shrink = 0;
  HoverPill(s, st, active ? C(r.AccentFill) : kit::Color{}, r);
  kit::TextStyle t;
  t.size = 12;
  t.color = active ? C(r.OnAccent) : C(r.TextPrimary);
  ui.Box(s, [&] { ui.Text(caption, t, kit::Style{}.MinW(0)); });
  return st.clicked;
}

}  // namespace

bool TextButton(kit::Ui& ui, std::string_view key, std::string_view text, bool active, const theme::Resolved& r) {
  return TextBox(ui, key, text, text, active, r);
}

bool LabeledButton(kit::Ui& ui, std::string_view key, std::string_view caption, std::string_view label,
                   const theme::Resolved& r) {
  return TextBox(ui, key, caption, label, false, r);
}

kit::InputOptions DrawerField(std::string key, std::string placeholder, const theme::Resolved& r) {
  kit::InputOptions in;
  in.key = std::move(key);
  // Grow with MinW(0) lets the field take spare row width and shrink to nothing.
  in.style = kit::Style{}.Grow().MinW(0);
  in.text.size = 10;
  in.text.color = C(r.TextPrimary);
  in.placeholder = std::move(placeholder);
  return in;
}

// Matching is exact; "skipped" also has a label, and any other verdict yields an empty string.
std::string LintLabel(std::string_view verdict) {
  if (verdict == "clean") return i18n::T("chat.lint.clean");
  if (verdict == "warn") return i18n::T("chat.lint.warn");
  if (verdict == "error") return i18n::T("chat.lint.error");
  if (verdict == "not-installed") return i18n::T("chat.lint.missing");
  if (verdict == "skipped") return i18n::T("chat.lint.skipped");
  return {};
}

}  // namespace kolu::ui::agentchat
