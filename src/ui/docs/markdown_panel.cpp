/*
 * Draws a markdown document with a toolbar that switches between source, split and preview, and
 * saves it through the first available route. RenderMarkdownPanelOpts reads the buffer text and
 * version once, registers the save and find hotkeys, and draws the toolbar and the chosen layout.
 * The preview parses through the MarkdownCache in MarkdownPanelState, keyed by the editor key and
 * buffer version, and EndFrame runs after everything is drawn. When no state is passed, a
 * temporary one lives only for the call.
 */
#include "ui/docs/markdown_panel.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/file_read.h"
#include "i18n/i18n.h"
#include "ui/agentchat/markdown.h"
#include "ui/docs/parts.h"
#include "ui/editor/code_editor_view.h"
#include "ui/kit/theme_palette.h"
#include "ui/kit/widgets.h"

namespace kolu::ui::docs {
namespace ed = kolu::editor;
using kit::C;
using kit::Style;

MarkdownPanelState::MarkdownPanelState() : markdown(std::make_unique<agentchat::MarkdownCache>()) {}
MarkdownPanelState::~MarkdownPanelState() = default;

namespace {

// Only spaces, tabs, CR and LF count as blank; an empty string is blank.
bool BlankMarkdown(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

void RenderPreview(kit::Ui& ui, const std::string& key, const std::string& text, uint64_t revision,
                   MarkdownPanelState& st, const theme::Resolved& r) {
  if (BlankMarkdown(text)) {
    const theme::Resolved plain = theme::Resolve(r.Dark, theme::Monochrome());
    ui.Text(i18n::T("editor.md.empty"), DocText(13, C(plain.TextSecondary)),
            Style{}.Key(key + "-md-empty").Role("markdown-empty"));
    return;
  }
  // The preview is as wide as its scroller was in the last frame (less its padding).
  float width = ui.DisplaySize().x / 2;
  // Takes last frame's scroller width minus 12 padding on each side and 8 more, never below 80: a
  // scroller 600 wide gives 568. Before the scroller has been drawn once, half the window width is
  // used.
  if (auto prev = ui.PrevRect(key + "-md-scroll")) width = std::max(prev->w - 2 * 12 - 8, 80.0f);
  // The buffer version is passed as both revisions, so the cache can reuse the parsed entry while
  // the version stays the same.
  agentchat::MarkdownEntry& entry = st.markdown->Get(key, text, revision, revision);
  agentchat::MarkdownViewOptions o;
  o.key = key + "-md";
  o.width = width;
  ui.Box(Style{}.Key(key + "-md-preview").Column().FullWidth().Role("markdown-preview"),
         [&] { agentchat::DrawMarkdown(ui, *st.markdown, entry, agentchat::MarkdownThemeFrom(r), o); });
}

void RenderGuardedPreview(kit::Ui& ui, const std::string& key, const std::string& text, uint64_t revision,
                          MarkdownPanelState& st, const theme::Resolved& r) {
  // Text over kMarkdownPreviewLimit shows a warning with a render-anyway button. The button sets
  // allow_large in the state, so with a throwaway per-call state the choice lasts only for that
  // call.
  if (text.size() <= kMarkdownPreviewLimit || st.allow_large) {
    RenderPreview(ui, key, text, revision, st, r);
    return;
  }
  ui.Box(
      Style{}
          .Key(key + "-md-large")
          .Column()
          .FullWidth()
          .Gap(4)
          .Pad(8)
          .Radius(8)
          .Bg(C(r.PanelElevated))
          .Border(1, C(r.Separator))
          .Role("markdown-too-large"),
      [&] {
        ui.Text(i18n::T("editor.md.tooLarge"), DocText(13, C(r.Warning), kit::Weight::kRegular, 2));
        if (ToolButton(ui, key + "-md-render-anyway", i18n::T("editor.md.renderAnyway"), C(r.TextPrimary), r).clicked)
          st.allow_large = true;
      });
}

void RenderSource(kit::Ui& ui, const ed::DocumentPtr& doc, const editor::EditorViewOptions& o,
                  const std::function<bool(kit::Key, unsigned)>& keys, const theme::Resolved& r) {
  // A null document, or one with no editor widget, shows the empty note instead of the source
  // editor.
  editor::CodeEditor* w = doc ? editor::EnsureWidget(*doc) : nullptr;
  if (w == nullptr) {
    const theme::Resolved plain = theme::Resolve(r.Dark, theme::Monochrome());
    ui.Text(i18n::T("editor.md.empty"), DocText(13, C(plain.TextSecondary)));
    return;
  }
  editor::FlushLSP(*doc);
  editor::ViewOptions vo;
  vo.key = o.Key + "-md-source";
  vo.colors = editor::EditorColorsOf(r);
  vo.font_px = o.FontSize;
  vo.take_focus = o.TakeFocus;
  vo.get_clipboard = o.GetClipboard;
  vo.set_clipboard = o.SetClipboard;
  // Passing keys lets the save and find chords work while the source editor has focus.
  vo.on_key = keys;
  ui.Box(Style{}.Key(o.Key + "-md-source-box").Column().Grow().FullWidth().MinH(0).Role("markdown-source"),
         [&] { editor::DrawCodeEditor(ui, *w, vo); });
}

// The direct write: the buffer through the temporary-file write, then the document's stamp.
void WriteDirectly(const ed::DocumentPtr& doc) {
  // Skipped for unnamed, unloaded or binary documents; a failed write returns early and leaves the
  // buffer marked modified.
  if (doc->Path.empty() || !doc->Buffer || doc->Binary) return;
  const std::string text = doc->Buffer->Text();
  if (!ed::WriteDocumentFile(doc->Path, text)) return;
  (void)::chmod(doc->Path.c_str(), 0644);
  // After a successful write the buffer and the diff base take the written text as saved. The
  // stamp records mtime in nanoseconds, the size and the content hash.
  doc->Buffer->MarkSaved();
  if (doc->DiffBase) doc->DiffBase->ResetSaved(text);
  struct stat st {};
  if (::stat(doc->Path.c_str(), &st) == 0) {
    std::lock_guard lock(doc->mu);
    doc->Stamp = ed::FileStamp{static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                               static_cast<int64_t>(st.st_size), ed::ContentHash(text)};
  }
  editor::SetExternalConflict(doc, false);
  doc->Sync();
  if (doc->OnSaved) doc->OnSaved(*doc);
}

}  // namespace

// The first route that exists wins: the options' OnSave, then the manager, then the document's own
// save hook, then a direct write. A null document does nothing.
void SaveMarkdownDoc(const ed::DocumentPtr& doc, const editor::EditorViewOptions& o) {
  if (!doc) return;
  if (o.OnSave) {
    o.OnSave(*doc);
  } else if (o.Manager != nullptr) {
    (void)o.Manager->Save(doc->Path);
  } else if (doc->hooks.onSave) {
    doc->hooks.onSave(*doc);
  } else {
    WriteDirectly(doc);
  }
}

void RenderMarkdownPanelOpts(kit::Ui& ui, const ed::DocumentPtr& doc, int* mode_holder,
                             const editor::EditorViewOptions& options, MarkdownPanelState* state) {
  // Copied so the hotkey lambdas, which run at the end of the frame, hold their own options.
  const editor::EditorViewOptions o = options;  // what the actions of this frame see
  const theme::Resolved r = o.Theme != nullptr ? *o.Theme : editor::FrameColorsNamed(false, o.PaletteName);
  if (doc) doc->Sync();
  MarkdownPanelState frame_state;
  MarkdownPanelState& st = state != nullptr ? *state : frame_state;
  // The hotkeys run at the end of the frame: a mode that lives only in this frame is kept alive
  // by them.
  std::shared_ptr<int> own_mode;
  int* mode = mode_holder;
  if (mode == nullptr && state != nullptr) mode = &state->mode;
  if (mode == nullptr) {
    own_mode = std::make_shared<int>(kMarkdownPreview);
    mode = own_mode.get();
  }
  // A stored mode outside the source..preview range falls back to preview.
  if (*mode < kMarkdownSource || *mode > kMarkdownPreview) *mode = kMarkdownPreview;

  editor::CodeEditor* w = doc ? editor::EnsureWidget(*doc) : nullptr;
  // Capturing own_mode keeps a per-call mode alive until the hotkeys run. Find, replace and
  // go-to-line switch preview to split, so the editor they act on becomes visible.
  auto to_split = [mode, own_mode] {
    if (*mode == kMarkdownPreview) *mode = kMarkdownSplit;
  };
  auto keys = [doc, o, w, mode, to_split](kit::Key key, unsigned mods) {
    if (key == kit::Key::kS && mods == kit::kCtrl) {
      SaveMarkdownDoc(doc, o);
      return true;
    }
    if (key == kit::Key::kS && mods == (kit::kCtrl | kit::kShift)) {
      if (o.OnSaveAs && doc) o.OnSaveAs(*doc);
      return true;
    }
    if (key == kit::Key::kF && mods == kit::kCtrl) {
      to_split();
      if (w != nullptr) w->RunCommand(editor::Command::kFind);
      if (o.OnFind && doc) o.OnFind(*doc);
      return true;
    }
    if (key == kit::Key::kH && mods == kit::kCtrl) {
      to_split();
      if (w != nullptr) w->RunCommand(editor::Command::kFindReplace);
      return true;
    }
    if (key == kit::Key::kG && mods == kit::kCtrl) {
      to_split();
      if (w != nullptr) w->RunCommand(editor::Command::kGoToLine);
      if (o.OnGoToLine && doc) o.OnGoToLine(*doc);
      return true;
    }
    return false;
  };
  using Chord = std::pair<unsigned, kit::Key>;
  for (const Chord& chord :
       {Chord{kit::kCtrl, kit::Key::kS}, Chord{kit::kCtrl | kit::kShift, kit::Key::kS}, Chord{kit::kCtrl, kit::Key::kF},
        Chord{kit::kCtrl, kit::Key::kH}, Chord{kit::kCtrl, kit::Key::kG}}) {
    // Each chord is registered for this frame and later calls keys with the same key and
    // modifiers.
    ui.Hotkey(chord.first, chord.second, [keys, chord] { keys(chord.second, chord.first); });
  }

  const std::string text = doc && doc->Buffer ? doc->Buffer->Text() : std::string();
  const uint64_t revision = doc && doc->Buffer ? doc->Buffer->Version() : 0;
  const bool modified = doc && ((doc->Buffer && doc->Buffer->Modified()) || doc->Modified);

  ui.Begin(Style{}.Key(o.Key + "-markdown").Column().Fill().MinH(0).Bg(C(r.Canvas)).Role("markdown-panel"));
  if (doc) editor::RenderExternalBanner(ui, doc, o, r);
  ui.Box(Style{}
             .Key(o.Key + "-md-toolbar")
             .Row()
             .FullWidth()
             .H(28)
             .Pad(0, 4)
             .Gap(4)
             .AlignItems(kit::Align::kCenter)
             .Bg(C(r.Sidebar))
             .NoShrink(),
         [&] {
           Segmented(ui, o.Key + "-md-mode",
                     {i18n::T("editor.md.source"), i18n::T("editor.md.split"), i18n::T("editor.md.preview")}, mode, 24,
                     r);
           ui.Spacer();
           // Save and Revert appear only while the document has unsaved changes.
           if (modified) {
             ui.Text("\u25CF", DocText(12, C(r.Warning)), Style{}.NoShrink());
             if (ToolButton(ui, o.Key + "-md-save", i18n::T("editor.save"), C(r.TextPrimary), r).clicked)
               SaveMarkdownDoc(doc, o);
             if (ToolButton(ui, o.Key + "-md-revert", i18n::T("editor.revert"), C(r.TextTertiary), r).clicked)
               editor::RevertEditorDoc(doc, o);
           }
         });
  const std::string key = o.Key;
  switch (*mode) {
    case kMarkdownSource:
      RenderSource(ui, doc, o, keys, r);
      break;
    case kMarkdownSplit:
      ui.Box(Style{}.Row().Grow().FullWidth().MinH(0), [&] {
        // Both halves take half the width whatever their content measures.
        Style half = Style{}.Column().FullHeight().MinW(0).Shrink(1);
        half.width_pct = 50;
        ui.Box(half, [&] { RenderSource(ui, doc, o, keys, r); });
        kit::HairlineV(ui, kit::kAuto, C(r.Separator));
        Style preview = half;
        // Only the preview half scrolls, and it carries the -md-scroll key whose last rect sets
        // the preview width.
        preview.Key(key + "-md-scroll").ScrollY().Pad(8);
        ui.Box(preview, [&] { RenderGuardedPreview(ui, key, text, revision, st, r); });
      });
      break;
    default:
      ui.Box(Style{}.Key(key + "-md-scroll").Column().Grow().FullWidth().MinH(0).ScrollY().Pad(12),
             [&] { RenderGuardedPreview(ui, key, text, revision, st, r); });
      break;
  }
  ui.End();
  // Ends the cache's frame after the whole panel has been drawn.
  if (st.markdown) st.markdown->EndFrame();
}

}  // namespace kolu::ui::docs
