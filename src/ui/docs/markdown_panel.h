#pragma once
// A markdown document shown as source (the code-editor widget), source and preview side by
// side, or preview alone, with Save and Revert while it has unsaved changes, its own Ctrl+S,
// Ctrl+Shift+S, Ctrl+F, Ctrl+H and Ctrl+G, and a preview paused above 512 KiB until the user
// asks for it. The preview is the chat pane's markdown renderer. UI thread.

#include <cstddef>
#include <memory>

#include "editor/document.h"
#include "ui/editor/editor_view.h"
#include "ui/kit/ui.h"

namespace kolu::ui::agentchat {
class MarkdownCache;
}

namespace kolu::ui::docs {

inline constexpr int kMarkdownSource = 0;
inline constexpr int kMarkdownSplit = 1;
inline constexpr int kMarkdownPreview = 2;
inline constexpr size_t kMarkdownPreviewLimit = 524'288;

// What a panel keeps between frames: the mode when the caller holds none, the permission to
// render a large text, and the parsed preview.
struct MarkdownPanelState {
  MarkdownPanelState();
  ~MarkdownPanelState();
  int mode = kMarkdownPreview;
  bool allow_large = false;
  std::unique_ptr<agentchat::MarkdownCache> markdown;
};

// mode: the caller's holder (none: the state's); state: none keeps nothing past this frame.
void RenderMarkdownPanelOpts(kit::Ui& ui, const kolu::editor::DocumentPtr& doc, int* mode,
                             const editor::EditorViewOptions& options, MarkdownPanelState* state);

// Save: OnSave, else the manager's Save, else the document's direct write to its file.
void SaveMarkdownDoc(const kolu::editor::DocumentPtr& doc, const editor::EditorViewOptions& options);

}  // namespace kolu::ui::docs
