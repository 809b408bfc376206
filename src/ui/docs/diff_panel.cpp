/*
 * Draws the diff review panel and carries out its keep and revert decisions. RenderDiffPanel puts
 * a toolbar over the code editor's diff view; the layout and marking switches are copied into the
 * editor's DiffState each frame, and hunk navigation moves a wrapping index kept in
 * DiffPanelState. The four decision functions change the editor's buffer, pass the new text to
 * OnWriteContent where a revert changed it, and record the decision in the review store when one
 * is given. Keeping writes nothing, because it leaves the buffer's text as it is.
 */
#include "ui/docs/diff_panel.h"

#include <algorithm>

#include "i18n/i18n.h"
#include "theme/palette.h"
#include "ui/docs/parts.h"
#include "ui/editor/code_editor_view.h"
#include "ui/editor/editor_view.h"
#include "ui/kit/theme_palette.h"

namespace kolu::ui::docs {
using editor::CodeEditor;
using kit::C;
using kit::Style;

namespace {

// Hands the editor's full current text to OnWriteContent; does nothing without a callback or an
// editor.
void WriteNewSide(CodeEditor* diff, const DiffViewOptions& o) {
  if (o.OnWriteContent && diff != nullptr) o.OnWriteContent(diff->Text());
}

}  // namespace

void KeepDiffAll(CodeEditor* diff, const DiffViewOptions& o) {
  if (diff != nullptr) {
    // Hunk 0 is accepted again and again because each accept removes it and renumbers the rest, so
    // 3 hunks go to 2, then 1, then 0. The size check ends the loop if an accept leaves the count
    // unchanged.
    while (!diff->Diff().hunks.empty()) {
      const size_t before = diff->Diff().hunks.size();
      diff->AcceptHunk(0);
      if (diff->Diff().hunks.size() >= before) break;
    }
  }
  // The store records the whole file as accepted even without an editor, so a decision still
  // counts when the view has nothing to show.
  if (o.Review != nullptr) o.Review->SetAll(o.WorkspaceRoot, o.Path, true);
}

void RevertDiffAll(CodeEditor* diff, const DiffViewOptions& o) {
  // With no active diff the buffer is left alone, but the store is still told that everything was
  // reverted.
  if (diff != nullptr && diff->Diff().active) {
    // Hunks kept earlier are already part of the base, so replacing the whole text with it reverts
    // only the undecided hunks. In the tests, TWO stays while SIX and ELEVEN return to their old
    // lines.
    const std::string old = diff->Diff().base;
    const bool ro = diff->read_only;
    diff->read_only = false;  // a revert writes the new side even where the user may not type
    diff->Replace(0, diff->Text().size(), old);
    // The flag is restored because RenderDiffPanel resets read_only from Editable on every frame,
    // and the two must agree between frames.
    diff->read_only = ro;
    WriteNewSide(diff, o);
  }
  if (o.Review != nullptr) o.Review->SetAll(o.WorkspaceRoot, o.Path, false);
}

// A hunk index outside the editor's hunks skips the buffer but is still recorded, since the count
// may come from the store rather than from the editor.
void AcceptDiffHunk(CodeEditor* diff, const DiffViewOptions& o, int hunk) {
  if (diff != nullptr && hunk >= 0 && hunk < static_cast<int>(diff->Diff().hunks.size())) diff->AcceptHunk(hunk);
  if (o.Review != nullptr) o.Review->SetHunk(o.WorkspaceRoot, o.Path, hunk, true);
}

// Reverting one hunk changes the text, so unlike accepting it writes the new side.
void RejectDiffHunk(CodeEditor* diff, const DiffViewOptions& o, int hunk) {
  if (diff != nullptr && hunk >= 0 && hunk < static_cast<int>(diff->Diff().hunks.size())) {
    const bool ro = diff->read_only;
    diff->read_only = false;
    diff->RevertHunk(hunk);
    diff->read_only = ro;
    WriteNewSide(diff, o);
  }
  if (o.Review != nullptr) o.Review->SetHunk(o.WorkspaceRoot, o.Path, hunk, false);
}

void RenderDiffPanel(kit::Ui& ui, CodeEditor* diff, const DiffViewOptions& options, DiffPanelState* state) {
  // The Ctrl+S hotkey and the editor's key handler capture this copy by value and run after the
  // call returns.
  const DiffViewOptions o = options;
  // Without a theme for this frame, the palette named in the options is used in its light variant
  // (the false argument).
  const theme::Resolved r = o.Theme != nullptr ? *o.Theme : editor::FrameColorsNamed(false, o.PaletteName);
  ui.Begin(Style{}.Key(o.Key + "-diff").Column().Fill().MinH(0).Bg(C(r.Canvas)).Role("diff-panel"));
  if (o.Editable) {
    ui.Hotkey(kit::kCtrl, kit::Key::kS, [diff, o] {
      if (diff != nullptr) WriteNewSide(diff, o);
    });
  }
  // With no editor the panel shows only the "No diff" text; it still closes its Begin with End
  // before returning.
  if (diff == nullptr) {
    ui.Box(Style{}.Pad(12), [&] {
      ui.Text(i18n::T("editor.diff.empty"), DocText(13, C(r.TextSecondary)),
              Style{}.Key(o.Key + "-diff-empty").Role("diff-empty"));
    });
    ui.End();
    return;
  }
  DiffPanelState frame_state;
  // Without caller state a fresh DiffPanelState is used on each frame, so the switches start from
  // the editor again and navigation is lost after every frame.
  DiffPanelState& st = state != nullptr ? *state : frame_state;
  // On the first frame the editor's own layout and marking are copied in, so the switches start
  // where the diff view already is.
  if (!st.initialised) {
    st.initialised = true;
    st.layout = diff->Diff().layout == editor::DiffLayout::kUnified ? 1 : 0;
    st.inline_marking = diff->Diff().marking == editor::DiffMarking::kCharacter ? 1 : 0;
    st.active_hunk = 0;
  }
  // Caller-owned integers take precedence over the panel's own, which lets several panels share
  // one layout and one marking choice.
  int* layout = o.Layout != nullptr ? o.Layout : &st.layout;
  int* marking = o.Inline != nullptr ? o.Inline : &st.inline_marking;

  int count = static_cast<int>(diff->Diff().hunks.size());
  // An editor with no hunks (its text equal to its base) falls back to the store's count, so
  // decisions can still be made by index.
  if (count == 0 && o.Review != nullptr) count = o.Review->HunkCount(o.WorkspaceRoot, o.Path);
  if (count > 0) {
    const int at = diff->HunkAtCaret();
    if (at >= 0 && at < count) st.active_hunk = at;
    // The caret's hunk wins when the caret is inside one. The clamp keeps the index valid when
    // hunks disappear: for example, index 2 with two hunks left becomes 1.
    st.active_hunk = std::clamp(st.active_hunk, 0, count - 1);
  }
  // The toolbar's groups flow onto a second line in a narrow pane rather than being cut off.
  ui.Box(
      Style{}
          .Key(o.Key + "-diff-toolbar")
          .Row()
          .Wrap()
          .FullWidth()
          .MinH(28)
          .Pad(2, 4)
          .Gap(4)
          .AlignItems(kit::Align::kCenter)
          .Bg(C(r.Sidebar))
          .NoShrink(),
      [&] {
        const Style group = Style{}.Row().Gap(4).AlignItems(kit::Align::kCenter).NoShrink();
        ui.Box(group, [&] {
          Segmented(ui, o.Key + "-diff-layout", {i18n::T("editor.diff.split"), i18n::T("editor.diff.unified")}, layout,
                    24, r);
          Segmented(ui, o.Key + "-diff-inline", {i18n::T("editor.diff.word"), i18n::T("editor.diff.char")}, marking, 24,
                    r);
        });
        ui.Spacer();
        if (count > 0) {
          ui.Box(group, [&] {
            if (ToolButton(ui, o.Key + "-diff-prev", i18n::T("editor.diff.prevHunk"), C(r.TextPrimary), r, 6).clicked) {
              // Adding count before the modulo avoids a negative result: from hunk 0 of 3, (0 + 3
              // - 1) % 3 = 2, the last hunk.
              st.active_hunk = (st.active_hunk + count - 1) % count;
              diff->ScrollToHunk(st.active_hunk);
            }
            ui.Text(i18n::Tf("editor.diff.hunkOf", st.active_hunk + 1, count), DocText(12, C(r.TextSecondary)),
                    Style{}.Key(o.Key + "-diff-hunk-of").Role("diff-hunk-of").NoShrink());
            if (ToolButton(ui, o.Key + "-diff-next", i18n::T("editor.diff.nextHunk"), C(r.TextPrimary), r, 6).clicked) {
              // From the last hunk, (2 + 1) % 3 = 0 wraps to the first.
              st.active_hunk = (st.active_hunk + 1) % count;
              diff->ScrollToHunk(st.active_hunk);
            }
          });
        }
        if (o.Editable) {
          ui.Box(group, [&] {
            if (ToolButton(ui, o.Key + "-diff-keep", i18n::T("editor.diff.keep"), C(r.TextPrimary), r).clicked)
              KeepDiffAll(diff, o);
            if (ToolButton(ui, o.Key + "-diff-revert", i18n::T("editor.diff.revert"), C(r.TextPrimary), r).clicked)
              RevertDiffAll(diff, o);
            if (count > 0) {
              // The index is copied once so both buttons act on the same hunk; their labels show
              // it counted from 1.
              const int hunk = st.active_hunk;
              if (ToolButton(ui, o.Key + "-diff-keep-hunk", i18n::Tf("editor.diff.acceptHunk", hunk + 1), C(r.Success),
                             r, 6)
                      .clicked)
                AcceptDiffHunk(diff, o, hunk);
              if (ToolButton(ui, o.Key + "-diff-revert-hunk", i18n::Tf("editor.diff.rejectHunk", hunk + 1), C(r.Danger),
                             r, 6)
                      .clicked)
                RejectDiffHunk(diff, o, hunk);
            }
          });
        }
      });
  // The switches are applied after the toolbar and before the editor draws, so a click on a switch
  // shows in the same frame.
  editor::DiffState& ds = diff->MutableDiff();
  ds.layout = *layout == 1 ? editor::DiffLayout::kUnified : editor::DiffLayout::kSideBySide;
  ds.marking = *marking == 1 ? editor::DiffMarking::kCharacter : editor::DiffMarking::kWord;
  ds.new_side_editable = o.Editable;
  // read_only follows Editable on every frame, which is why the revert functions save and restore
  // it around their own edits.
  diff->read_only = !o.Editable;
  editor::ViewOptions vo;
  vo.key = o.Key + "-diff-view";
  vo.colors = editor::EditorColorsOf(r);
  vo.font_px = o.FontSize;
  // Ctrl+S is taken only with exactly the Ctrl modifier and only when editable; returning true
  // marks the key as handled, and any other key goes on to the editor.
  vo.on_key = [diff, o](kit::Key key, unsigned mods) {
    if (o.Editable && key == kit::Key::kS && mods == kit::kCtrl) {
      WriteNewSide(diff, o);
      return true;
    }
    return false;
  };
  ui.Box(Style{}.Column().Grow().FullWidth().MinH(0), [&] { editor::DrawCodeEditor(ui, *diff, vo); });
  ui.End();
}

}  // namespace kolu::ui::docs
