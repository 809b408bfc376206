// The toolkit's colours from the resolved theme: one conversion for every view package.
#pragma once

#include "theme/palette.h"
#include "ui/kit/ui.h"

namespace kolu::ui::kit {

inline Color C(theme::Color c) { return {c.R, c.G, c.B, c.A}; }

// The widget colours the toolkit draws its own controls with.
Palette PaletteFrom(const theme::Resolved& r);

}  // namespace kolu::ui::kit
