#pragma once
// Small pieces shared by the document views: text styles, toolbar buttons and a segmented
// switch bound to an integer.

#include <string>
#include <vector>

#include "theme/palette.h"
#include "ui/kit/ui.h"

namespace kolu::ui::docs {

kit::TextStyle DocText(float size, kit::Color color, kit::Weight weight = kit::Weight::kRegular, int lines = 1);

// A 22 px toolbar button (pointer cursor, hover and pressed fills of the sidebar).
kit::Interaction ToolButton(kit::Ui& ui, const std::string& key, const std::string& label, kit::Color text,
                            const theme::Resolved& r, float pad_h = 8, bool enabled = true);

// Segments side by side, `height` high; a click sets *value to the segment's index.
void Segmented(kit::Ui& ui, const std::string& key, const std::vector<std::string>& labels, int* value, float height,
               const theme::Resolved& r);

}  // namespace kolu::ui::docs
