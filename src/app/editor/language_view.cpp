// The code editor view's language hooks: each frame an editor is drawn, its
// text changes go to the server, its diagnostics become the widget's
// squiggles, and definition, references, rename, quick fixes, format, hover
// and completion run through the area, their results queued on the document
// for the next frame.
#include <nlohmann/json.hpp>

#include "app/editor/language_area.h"
#include "editor/document_hooks.h"
#include "editor/lsp/workspace_edit.h"
#include "editor/syntax/syntax.h"
#include "ui/editor/editor_view.h"

namespace kolu::app {
namespace {

namespace lsp = editor::lsp;

std::vector<ui::editor::CompletionItem> WidgetItems(const std::vector<lsp::CompletionEntry>& in) {
  std::vector<ui::editor::CompletionItem> out;
  out.reserve(in.size());
  for (const auto& e : in) {
    ui::editor::CompletionItem item;
    item.label = e.Label;
    item.detail = e.Detail;
    item.insert_text = e.InsertText;
    out.push_back(std::move(item));
  }
  return out;
}

// (UI thread) Whether the character before offset lies in a comment or a string.
bool InCommentOrString(const editor::DocumentPtr& doc, size_t offset) {
  if (!doc || !doc->Widget || offset == 0) return false;
  editor::syntax::Highlighter* h = doc->Widget->Highlighting();
  if (h == nullptr) return false;
  const auto at = static_cast<uint32_t>(offset - 1);
  for (const editor::syntax::Span& sp : h->Spans(at, at + 1)) {
    if (sp.start <= at && at < sp.end &&
        (sp.token == editor::syntax::Token::kComment || sp.token == editor::syntax::Token::kString))
      return true;
  }
  return false;
}

}  // namespace

const std::vector<ui::editor::Diagnostic>& LanguageArea::WidgetDiagnostics(const editor::DocumentPtr& doc) {
  static const std::vector<ui::editor::Diagnostic> kNone;
  if (!manager_ || !doc || !doc->Buffer) return kNone;
  const uint64_t version = doc->Buffer->Version();
  const uint64_t generation = diag_generation_.load();
  ShownDiagnostics& shown = shown_[doc->Path];
  if (shown.version == version && shown.generation == generation) return shown.items;
  shown.version = version;
  shown.generation = generation;
  shown.items.clear();
  for (const auto& d : EditorDiagnostics(doc))
    shown.items.push_back(
        {.start = d.Start, .end = d.End, .severity = d.Level, .message = d.Message, .source = d.Source});
  return shown.items;
}

void LanguageArea::FillEditorOptions(const editor::DocumentPtr& doc, ui::editor::EditorViewOptions& o) {
  if (!doc) return;
  FollowEditUndo(doc);
  if (!manager_) return;
  // A tab restored from the last session, or opened before its file's server was known.
  bool announced = false;
  {
    std::lock_guard lock(mu_);
    announced = announced_.contains(doc->Path);
  }
  if (!announced && lsp::ServerForExt(lsp::ExtensionOf(doc->Path))) NoteEditorLSP(doc, o.WorkspaceRoot);
  SyncLSPChange(doc);
  o.ApplyDiagnostics = true;
  o.Diagnostics = WidgetDiagnostics(doc);
  auto invalidate = [this] { core_.ui.Invalidate(); };
  // The document keeps these hooks: they hold it weakly, or it would own itself.
  o.OnDefinition = [this, weak = std::weak_ptr<editor::Document>(doc)](editor::Document&, size_t offset) {
    const auto doc = weak.lock();
    if (!doc) return;
    if (!doc->Buffer) return;
    const lsp::Position pos = lsp::OffsetToPosition(doc->Buffer->Text(), offset);
    GotoDefinitionAt(doc, pos, [doc](int line, int column) { editor::QueueGoTo(doc.get(), line, column); });
  };
  o.OnPeek = [this, weak = std::weak_ptr<editor::Document>(doc), invalidate](editor::Document&) {
    const auto doc = weak.lock();
    if (!doc) return;
    PeekDefinition(doc, [weak, invalidate](editor::PeekPreview peek) {
      if (const auto doc = weak.lock()) {
        editor::QueuePeek(doc.get(), peek);
        invalidate();
      }
    });
  };
  o.OnReferences = [this, weak = std::weak_ptr<editor::Document>(doc)](editor::Document&) {
    const auto doc = weak.lock();
    if (!doc) return;
    ShowReferences(doc, [this](const std::string& word, std::vector<lsp::Location> locs) {
      if (deps_.show_references) deps_.show_references(word, ReferenceRows(locs));
    });
  };
  o.OnRenameSubmit = [this, weak = std::weak_ptr<editor::Document>(doc)](editor::Document&, const std::string& name) {
    if (const auto doc = weak.lock()) RenameSymbolTo(doc, name);
  };
  o.OnQuickFix = [this, weak = std::weak_ptr<editor::Document>(doc), invalidate](editor::Document&) {
    const auto doc = weak.lock();
    if (!doc) return;
    QuickFix(doc, [doc, invalidate](std::vector<lsp::CodeActionItem> actions) {
      std::vector<editor::CodeActionItem> items;
      for (auto& a : actions) {
        if (a.Title.empty()) continue;
        items.push_back({.Title = a.Title, .Kind = a.Kind, .IsPreferred = a.IsPreferred, .Payload = a.Raw});
      }
      editor::QueueQuickFixes(doc.get(), items);
      invalidate();
    });
  };
  o.OnApplyCodeAction = [this](editor::Document& from, const editor::CodeActionItem& item) {
    auto j = nlohmann::json::parse(item.Payload, nullptr, false);
    if (!j.is_object() || !j.contains("edit")) return;
    auto edit = lsp::ParseWorkspaceEdit(j["edit"].dump());
    if (!edit) return;
    ApplyCodeAction(from.Path, {.Title = item.Title, .Kind = item.Kind, .Edit = std::move(*edit)});
  };
  o.OnFormat = [this, weak = std::weak_ptr<editor::Document>(doc)](editor::Document&) {
    if (const auto doc = weak.lock()) FormatDocument(doc);
  };
  o.OnHover = [this, weak = std::weak_ptr<editor::Document>(doc)](const ui::editor::HoverRequest& req) {
    const auto doc = weak.lock();
    if (!doc) return;
    HoverAt(doc, req.offset, [doc](size_t start, size_t end, std::string text) {
      editor::QueueHover(doc.get(), start, end, std::move(text));
    });
  };
  o.OnCompletion = [this, weak = std::weak_ptr<editor::Document>(doc)](const ui::editor::CompletionRequest& req) {
    const auto doc = weak.lock();
    if (!doc) return;
    // Typing in a comment or a string asks nothing, unless the character is one the server
    // completes after (an include path's quote or slash); asking explicitly always asks.
    const bool prose = !req.explicit_request && InCommentOrString(doc, req.offset);
    CompleteAt(
        doc, req.offset, req.prefix.size(),
        [doc](size_t start, std::vector<lsp::CompletionEntry> items) {
          editor::QueueCompletions(doc.get(), start, WidgetItems(items));
        },
        prose);
  };
  if (!o.OnOpenLocation) o.OnOpenLocation = deps_.open_location;
}

}  // namespace kolu::app
