#pragma once
// The records a document keeps for the code editor: the hooks the editor view binds, the
// language results queued for the next frame, quick fixes (document_hooks.h has the operations).

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "editor/conflicts.h"
#include "editor/peek.h"
#include "ui/editor/hooks.h"

namespace kolu::editor {

class Document;

// A quick fix as the picker shows it; Payload is the server's action as it sent it (JSON),
// for the code that applies it.
struct CodeActionItem {
  std::string Title;
  std::string Kind;
  bool IsPreferred = false;
  std::string Payload;
};

struct EditorHooks {
  std::function<void(Document&)> onSave, onFind, onGoTo;
  std::function<void(Document&, size_t offset)> onDefinition;
  std::function<void(Document&)> onPeek, onRefs, onRename, onQuickFix, onFormat;
  std::function<void(const ui::editor::HoverRequest&)> onHover;
  std::function<void(const ui::editor::CompletionRequest&)> onComplete;
};

struct PendingLSP {
  bool hoverSet = false;
  size_t hoverStart = 0, hoverEnd = 0;
  std::string hoverText;
  bool compSet = false;
  size_t compStart = 0;
  std::vector<ui::editor::CompletionItem> comps;
  bool gotoSet = false;
  int gotoLine = 0, gotoCol = 0;  // 1-based
  std::optional<PeekPreview> peek;
  bool quickFixSet = false;
  std::vector<CodeActionItem> quickFixes;
};

}  // namespace kolu::editor
