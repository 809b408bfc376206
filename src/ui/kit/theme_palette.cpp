/*
 * Maps the resolved theme's named colours onto the toolkit Palette, converting each with C; the
 * sidebar colours supply surface, hover and pressed, and the canvas supplies input backgrounds.
 */
#include "ui/kit/theme_palette.h"

namespace kolu::ui::kit {

Palette PaletteFrom(const theme::Resolved& r) {
  Palette p;
  p.text = C(r.TextPrimary);
  p.text_secondary = C(r.TextSecondary);
  p.text_disabled = C(r.TextTertiary);
  p.surface = C(r.Sidebar);
  p.surface_elevated = C(r.PanelElevated);
  p.border = C(r.Separator);
  p.hover = C(r.SidebarHover);
  p.pressed = C(r.SidebarSelected);
  p.accent = C(r.Accent);
  p.on_accent = C(r.OnAccent);
  p.danger = C(r.Danger);
  p.selection = C(r.SelectionFill);
  p.input_background = C(r.Canvas);
  return p;
}

}  // namespace kolu::ui::kit
