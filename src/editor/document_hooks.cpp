/*
 * Queues language-server results on a document for its next frame and keeps the document's
 * breakpoints. Every operation takes the document's lock. Each Queue call overwrites one slot of
 * `pending` and sets that slot's flag, so only the latest result of each kind survives.
 * TakePending moves the whole record out and leaves it empty, so a frame applies each result once.
 * A null document, and empty results, return before the lock is taken.
 */
#include "editor/document_hooks.h"

#include <mutex>

namespace kolu::editor {

void QueueHover(Document* doc, size_t start, size_t end, std::string text) {
  if (doc == nullptr || text.empty()) return;
  std::lock_guard lock(doc->mu);
  doc->pending.hoverSet = true;
  doc->pending.hoverStart = start;
  doc->pending.hoverEnd = end;
  doc->pending.hoverText = std::move(text);
}

void QueueCompletions(Document* doc, size_t start, const std::vector<ui::editor::CompletionItem>& items) {
  if (doc == nullptr || items.empty()) return;
  std::lock_guard lock(doc->mu);
  doc->pending.compSet = true;
  doc->pending.compStart = start;
  doc->pending.comps = items;
}

void QueueGoTo(Document* doc, int line, int column) {
  if (doc == nullptr) return;
  std::lock_guard lock(doc->mu);
  doc->pending.gotoSet = true;
  doc->pending.gotoLine = line;
  doc->pending.gotoCol = column;
}

void QueuePeek(Document* doc, const PeekPreview& peek) {
  if (doc == nullptr || (peek.Text.empty() && peek.Locations.empty())) return;
  // The copy is marked open and its state cleared before locking, so the lock covers only the
  // move.
  PeekPreview copy = peek;
  copy.Open = true;
  copy.state.reset();
  std::lock_guard lock(doc->mu);
  doc->pending.peek = std::move(copy);
}

void QueueQuickFixes(Document* doc, const std::vector<CodeActionItem>& items) {
  if (doc == nullptr || items.empty()) return;
  std::lock_guard lock(doc->mu);
  doc->pending.quickFixSet = true;
  doc->pending.quickFixes = items;
}

PendingLSP TakePending(Document* doc) {
  if (doc == nullptr) return {};
  std::lock_guard lock(doc->mu);
  PendingLSP out = std::move(doc->pending);
  // A moved-from record is left unspecified; assigning a fresh one clears every flag for the next
  // frame.
  doc->pending = PendingLSP{};
  return out;
}

void ToggleBreakpoint(Document* doc, int line) {
  if (doc == nullptr || line < 0) return;
  std::lock_guard lock(doc->mu);
  auto it = doc->Breakpoints.find(line);
  // An entry held as false counts as off, so toggling it sets it true rather than erasing it.
  if (it != doc->Breakpoints.end() && it->second) {
    doc->Breakpoints.erase(it);
  } else {
    doc->Breakpoints[line] = true;
  }
}

std::vector<ui::editor::GutterMark> GutterMarks(Document* doc, ui::kit::Color color) {
  std::vector<ui::editor::GutterMark> out;
  if (doc == nullptr) return out;
  std::lock_guard lock(doc->mu);
  for (const auto& [line, on] : doc->Breakpoints) {
    if (on) out.push_back({line, color});  // the map keeps them ascending
  }
  return out;
}

}  // namespace kolu::editor
