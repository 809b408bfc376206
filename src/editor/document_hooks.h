#pragma once
// What joins a document to the code-editor widget and the language servers: the hooks the
// editor view binds each frame, the language results that background requests queue for the
// next frame (each kind keeps only its latest), and the document's breakpoints. The queue
// operations are the only ones here that may run on any thread; they take the document's lock.
// Applying the queue (FlushLSP) and the widget's callbacks are in ui/editor/document_widget.h.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "editor/document.h"

namespace kolu::editor {

// Any thread. Each replaces the latest of its kind; empty results are ignored.
void QueueHover(Document* doc, size_t start, size_t end, std::string text);
void QueueCompletions(Document* doc, size_t start, const std::vector<ui::editor::CompletionItem>& items);
void QueueGoTo(Document* doc, int line, int column);
void QueuePeek(Document* doc, const PeekPreview& peek);
void QueueQuickFixes(Document* doc, const std::vector<CodeActionItem>& items);
// Takes what is queued and leaves nothing (FlushLSP applies it).
PendingLSP TakePending(Document* doc);

// UI thread.
void ToggleBreakpoint(Document* doc, int line);  // 0-based; negative lines are ignored
std::vector<ui::editor::GutterMark> GutterMarks(Document* doc, ui::kit::Color color);

}  // namespace kolu::editor
