// File tabs drawn as the code editor: the tab's document is opened on a task, then drawn each
// frame with the editor view, saving through this area (so the user hears how it went).
#include "app/core/window_host.h"
#include "app/editor/editor_area.h"
#include "config/settings.h"
#include "debug/manager.h"
#include "editor/syntax/syntax.h"
#include "model/model.h"
#include "ui/docs/markdown_panel.h"
#include "ui/editor/editor_view.h"
#include "ui/kit/theme_palette.h"

namespace kolu::app {

void EditorArea::RevealAt(const std::string& path, int line, int column) {
  if (line <= 0) return;
  auto canon = editor::CanonicalPath(path);
  reveal_[canon ? *canon : path] = {line, std::max(column, 1)};
}

void EditorArea::NoteVersion(const editor::DocumentPtr& doc) {
  if (!doc || !doc->Buffer) return;
  const uint64_t version = doc->Buffer->Version();
  auto [it, fresh] = seen_versions_.try_emplace(doc->Path, version);
  if (fresh || it->second == version) return;
  it->second = version;
  NoteEdit();
}

ui::editor::EditorViewOptions EditorArea::DocumentOptions(const editor::DocumentPtr& doc, const theme::Resolved& r) {
  NoteVersion(doc);  // the document center's frames: an edit of the last one
  ui::editor::EditorViewOptions o;
  o.Manager = &documents_;
  o.Theme = &r;
  o.FontSize = core_.settings.Get().EditorFontSize;
  o.OnSave = [this](editor::Document& d) { (void)SaveDocument(d.Path, false); };
  o.OnForceSave = [this](editor::Document& d) { (void)SaveDocument(d.Path, true); };
  // The document keeps these hooks: they hold it weakly, or it would own itself.
  o.OnRevert = [this, weak = std::weak_ptr<editor::Document>(doc)](editor::Document&) {
    if (const auto doc = weak.lock()) RevertDocument(doc);
  };
  o.OnSaveAs = [this, weak = std::weak_ptr<editor::Document>(doc)](editor::Document&) {
    if (const auto doc = weak.lock()) SaveAsDocument(doc);
  };
  o.OnToast = [this](const std::string& kind, const std::string& text) { Toast(kind, text, ""); };
  o.OnSaveWithEncoding = [this](editor::Document& d, const std::string& enc) {
    (void)SaveDocumentWithEncoding(d.Path, enc);
  };
  o.OnReopenWithEncoding = [this](editor::Document& d, const std::string& enc) {
    (void)ReopenDocumentWithEncoding(d.Path, enc);
  };
  o.OnInvalidate = [this] { core_.ui.Invalidate(); };
  // Ctrl+G or the line crumb opened the go-to bar: its input takes the keys on the next frame,
  // which comes now rather than with the next input event.
  o.OnGoToLine = [this](editor::Document&) { core_.ui.Invalidate(); };
  o.Inspector = &inspector_;
  if (core_.ui.Window() != nullptr) {
    textures_.Sweep();
    o.ImageTexture = [this](const std::shared_ptr<const editor::DecodedImage>& img) { return textures_.Get(img); };
  }
  o.GetClipboard = [this] {
    WindowHost* w = core_.ui.Window();
    return w != nullptr ? w->ClipboardText() : std::string();
  };
  o.SetClipboard = [this](const std::string& text) { core_.ui.QueueClipboard(text); };
  return o;
}

ui::editor::EditorViewOptions EditorArea::CenterDocumentOptions(const editor::DocumentPtr& doc,
                                                                const theme::Resolved& r) {
  ui::editor::EditorViewOptions o = DocumentOptions(doc, r);
  if (doc && !center_focus_.empty() && doc->Path == center_focus_) {
    o.TakeFocus = true;
    center_focus_.clear();
  }
  return o;
}

std::string EditorArea::BlameFooter(const editor::DocumentPtr& doc) {
  if (!doc || doc->Binary || !doc->Widget || !core_.settings.Get().Editor.GitBlame) return {};
  editor::BlameCache::Stamp stamp;
  {
    std::lock_guard lock(doc->mu);
    stamp = {doc->Stamp.Size, doc->Stamp.ModTime};
  }
  const std::string path = doc->Path;
  auto file = blame_.Get(path, stamp);
  if (!file) {
    const std::string key = path + '\n' + std::to_string(stamp.size) + '\n' + std::to_string(stamp.mtime);
    auto [it, fresh] = blame_asked_.try_emplace(key);
    if (!fresh) {
      return it->second.empty() ? std::string() : editor::FormatBlameUnavailable("failed", it->second);
    }
    core_.tasks.Post([this, path, stamp, key] {
      auto loaded = blame_.Load({}, path, stamp);
      std::string error = loaded ? std::string() : loaded.error().Message();
      core_.ui.Post([this, key, error = std::move(error)] {
        if (error.empty()) {
          blame_asked_.erase(key);  // the cache holds it now
        } else {
          blame_asked_[key] = error;
        }
        core_.ui.Invalidate();
      });
    });
    return {};
  }
  if (!file->Reason.empty()) return editor::FormatBlameUnavailable(file->Reason, file->Detail);
  if (const editor::BlameInfo* line = file->Line(doc->Widget->CaretLine() + 1))
    return editor::FormatBlame(base::Now(), *line);
  return {};
}

void EditorArea::RenderEditorSurface(ui::kit::Ui& ui, const model::Workspace& ws, const model::Pane& pane,
                                     const model::Surface& surf, const theme::Resolved& r) {
  TabDoc& tab = tab_docs_[surf.ID];
  if (!tab.doc && !tab.loading && tab.error.empty()) {
    tab.loading = true;
    const std::string id = surf.ID;
    OpenDocument(surf.FilePath, [this, id](Result<editor::DocumentPtr> doc) {
      TabDoc& t = tab_docs_[id];
      t.loading = false;
      if (doc) {
        t.doc = *doc;
        focus_next_ = id;
      } else {
        t.error = doc.error().Message();
      }
      core_.ui.Invalidate();
    });
  }
  const bool active = pane.ActiveSurfaceID == surf.ID && ws.FocusedPaneID == pane.ID;
  if (active && shown_active_ != surf.ID) {
    shown_active_ = surf.ID;  // a tab brought to the front takes the keys
    focus_next_ = surf.ID;
  }
  if (!tab.doc) {
    ui.Box(ui::kit::Style{}.Key(surf.ID).Column().Fill().Pad(12).Bg(ui::kit::C(r.Canvas)), [&] {
      ui::kit::TextStyle t;
      t.size = 13;
      t.color = ui::kit::C(r.TextSecondary);
      if (!tab.error.empty()) ui.Text(tab.error, t);
    });
    return;
  }
  editor::DocumentPtr doc = tab.doc;
  if (auto it = reveal_.find(doc->Path); it != reveal_.end() && doc->Widget) {
    ui::editor::GoTo(*doc, it->second.first, it->second.second);
    reveal_.erase(it);
  } else if (it != reveal_.end()) {
    ui::editor::EnsureWidget(*doc);
    ui::editor::GoTo(*doc, it->second.first, it->second.second);
    reveal_.erase(it);
  }
  ui::editor::EditorViewOptions o = DocumentOptions(doc, r);
  o.WorkspaceRoot = ws.RootPath;
  o.Key = surf.ID;
  o.TakeFocus = focus_next_ == surf.ID;
  if (o.TakeFocus) focus_next_.clear();
  if (debug::Manager* bp = breakpoints_ ? breakpoints_(ws.RootPath) : nullptr) {
    // The workspace's breakpoint store is the truth; the gutter shows its enabled lines.
    std::map<int, bool> marks;
    for (int64_t line : bp->BreakpointLines(doc->Path)) marks[static_cast<int>(line) - 1] = true;
    {
      std::lock_guard lock(doc->mu);
      if (doc->Breakpoints != marks) doc->Breakpoints = std::move(marks);
    }
    o.OnToggleBreakpoint = [this, root = ws.RootPath](const std::string& path, int line) {
      if (debug::Manager* m = breakpoints_(root)) m->ToggleBreakpoint(path, line);
      core_.ui.Invalidate();
    };
  }
  if (language_options_) language_options_(doc, o);
  if (tool_options_) tool_options_(doc, o, focused_surface_ && focused_surface_() == surf.ID);
  o.BlameText = BlameFooter(doc);
  o.ShowBlame = !o.BlameText.empty();
  if (editor::IsMarkdownPath(doc->Path)) {
    auto& md = markdown_[surf.ID];
    if (!md) md = std::make_unique<ui::docs::MarkdownPanelState>();
    ui::docs::RenderMarkdownPanelOpts(ui, doc, nullptr, o, md.get());
  } else {
    ui::editor::RenderCodeEditor(ui, doc, o);
  }
  NoteVersion(doc);
  // The tab's modified mark comes with the projection: a typed key or a save that flips it asks for one.
  if (IsDocDirty(doc->Path) != surf.Modified) {
    core_.ui.MarkDirty();
    core_.ui.Invalidate();
  }
  if (!editor::IsMarkdownPath(doc->Path) && doc->Widget && doc->Widget->Highlighting()) {
    // A finished background parse asks for a frame.
    doc->Widget->Highlighting()->SetOnParsed([this] { core_.ui.Invalidate(); });
  }
}

}  // namespace kolu::app
