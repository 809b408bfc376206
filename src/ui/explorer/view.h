// The explorer panel: a pure view over the explorer's State, drawn once per frame on the UI
// thread. It prepares the state's loads, draws from the frame copy, binds its controls to State
// fields and turns every action into a State operation or callback.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "explorer/state.h"
#include "theme/palette.h"
#include "ui/kit/ui.h"

namespace kolu::ui::explorer {

// What the toolkit needs kept between frames: focus handles and the open menu. Owned beside the
// explorer State by the application.
struct ViewState {
  kit::FocusHandle inlineFocus;
  // The tree takes the keys after a row was clicked, until a press lands elsewhere.
  bool treeFocused = false;
  bool menuOpen = false;
  std::string menuPath, menuName;
  bool menuIsDir = false;
  // The system clipboard (Copy Path, Copy Relative Path); absent: LastCopied only.
  std::function<void(const std::string& text)> OnCopyText;
  // Reveal in the desktop's file manager; absent: the menu entry is disabled.
  std::function<Status(const std::string& path)> OnReveal;
};

// Keys of the panel's parts (automation and tests).
inline constexpr std::string_view kKeyPanel = "explorer-panel";
inline constexpr std::string_view kKeyTree = "explorer-tree";

void ExplorerView(kit::Ui* ui, kolu::explorer::State* s, ViewState* v);

// The theme icon and the short type label of a file name.
std::pair<std::string, std::string> IconForFile(std::string_view name, bool is_dir);

}  // namespace kolu::ui::explorer
