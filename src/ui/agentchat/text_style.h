// The one-line text style the chat view's chrome uses for its labels.
#pragma once

#include "ui/kit/text_layout.h"

namespace kolu::ui::agentchat {

inline kit::TextStyle Font(float size, kit::Color color) {
  kit::TextStyle t;
  t.size = size;
  t.color = color;
  return t;
}

}  // namespace kolu::ui::agentchat
