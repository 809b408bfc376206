#pragma once
// The diff review panel: the code editor's diff view (old text as the diff base, new text in the
// buffer) under a toolbar with the layout and marking switches, wrapping hunk navigation, and
// keep and revert, hunk by hunk or whole. Decisions go to the review store (which announces them
// on the event bus). UI thread.

#include <functional>
#include <string>

#include "editor/diffreview/diff_review.h"
#include "ui/editor/code_editor.h"
#include "ui/kit/ui.h"

namespace kolu::theme {
struct Resolved;
}

namespace kolu::ui::docs {

struct DiffViewOptions {
  int* Layout = nullptr;  // 0 side by side, 1 unified; none: the panel's own
  int* Inline = nullptr;  // 0 by word, 1 by character; none: the panel's own
  bool Editable = false;
  std::string PaletteName;
  kolu::editor::DiffReviewStore* Review = nullptr;
  std::string WorkspaceRoot, Path;
  std::function<void(const std::string& text)> OnWriteContent;
  // Of the window: the theme of this frame (none: the palette by name, light), the element key.
  const theme::Resolved* Theme = nullptr;
  std::string Key = "diff";
  float FontSize = 13;
};

// The panel's own values between frames.
struct DiffPanelState {
  bool initialised = false;
  int layout = 0;
  int inline_marking = 0;
  int active_hunk = 0;
};

// diff: the old text is its diff base; none shows "No diff". state: none keeps nothing.
void RenderDiffPanel(kit::Ui& ui, editor::CodeEditor* diff, const DiffViewOptions& options, DiffPanelState* state);

void KeepDiffAll(editor::CodeEditor* diff, const DiffViewOptions& options);
void RevertDiffAll(editor::CodeEditor* diff, const DiffViewOptions& options);
void AcceptDiffHunk(editor::CodeEditor* diff, const DiffViewOptions& options, int hunk);
void RejectDiffHunk(editor::CodeEditor* diff, const DiffViewOptions& options, int hunk);

}  // namespace kolu::ui::docs
