// The workbench window drawn once per frame from the State and the Callbacks record.
#pragma once

#include "ui/shell/callbacks.h"
#include "ui/shell/state.h"

namespace kolu::ui::shell {

// Draws one frame; nothing without a frame, a toolkit or a state.
void Render(Frame* frame, State* state, Callbacks callbacks);

// Element keys of the chrome's areas (tests and the window's hit test read their rectangles).
inline constexpr std::string_view kKeyTitlebar = "titlebar";
inline constexpr std::string_view kKeyRail = "rail";
inline constexpr std::string_view kKeySidebar = "sidebar";
inline constexpr std::string_view kKeyDetail = "detail";
inline constexpr std::string_view kKeyCenter = "center";
inline constexpr std::string_view kKeyAgent = "agent";
inline constexpr std::string_view kKeyStatusStrip = "statusstrip";
inline constexpr std::string_view kKeyDragLeft = "tb-drag-left";
inline constexpr std::string_view kKeyDragRight = "tb-drag-right";

}  // namespace kolu::ui::shell
