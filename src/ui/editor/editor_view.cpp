/*
 * Draws the editor pane for one document each frame and routes its language actions to the host.
 * RenderCodeEditor is the entry point: it syncs the document, creates its CodeEditor on first use,
 * applies pending language-server results, copies the document's settings into the widget, then
 * stacks the bars above the text area (external-change, large-file and encoding banners,
 * breadcrumbs, encoding picker, merge banner, peek, quick fix, rename) before DrawCodeEditor draws
 * the text itself. Keys, context-menu items and strip buttons all end in EditorViewOptions
 * callbacks when present, and otherwise in the document manager or the document's own fields.
 * Between frames the state lives in the Document (part of it under doc.mu) and in a HostMemory
 * hung off the widget.
 */
#include "ui/editor/editor_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "base/text.h"
#include "editor/document_hooks.h"
#include "i18n/i18n.h"
#include "ui/kit/theme_palette.h"
#include "ui/kit/widgets.h"

namespace kolu::ui::editor {
namespace ed = kolu::editor;
using kit::C;
using kit::Color;
using kit::Style;
using kit::TextStyle;

namespace {

// What the view keeps between frames beside the document: the banner's own conflict index.
struct HostMemory {
  // Conflict position used when the caller passes no ActiveConflict; it is also kept in step when
  // the caller does pass one.
  int conflict_index = 0;
  // Focus of the rename input; OpenRenameStrip focuses it so typing goes straight into the strip.
  kit::FocusHandle rename_focus;
};

// Creates the memory on first use. host_memory must only ever hold a HostMemory, because it is
// read back with a static_cast and no type check.
HostMemory& HostOf(CodeEditor& w) {
  if (!w.host_memory) w.host_memory = std::make_shared<HostMemory>();
  return *static_cast<HostMemory*>(w.host_memory.get());
}

using kolu::editor::preview::FormatByteSize;

// Text style of a size, colour and weight; every other field keeps TextStyle's defaults.
TextStyle Txt(float size, Color color, kit::Weight w = kit::Weight::kRegular) {
  TextStyle t;
  t.size = size;
  t.color = color;
  t.weight = w;
  return t;
}

// A 22 px high pill button used by every strip and banner; its hover and pressed colours come from
// the sidebar palette, and an empty bg leaves it transparent until hovered.
kit::Interaction StripButton(kit::Ui& ui, const std::string& key, const std::string& label, const theme::Resolved& r,
                             Color text, Color bg = {}) {
  kit::ButtonOptions b;
  b.key = key;
  b.label = label;
  b.style = Style{}.H(22).Pad(0, 8).Radius(6).Bg(bg).WithCursor(kit::Cursor::kPointer);
  b.text = Txt(12, text);
  b.hover_background = C(r.SidebarHover);
  b.pressed_background = C(r.SidebarSelected);
  return kit::Button(ui, b);
}

// Copies the document's saved editor settings into the widget under doc.mu. A truncated large file
// is always read-only, a tab size of zero or less falls back to 4, a font size of zero or less
// keeps the widget's current one, and an empty label falls back to the document's title. Runs once
// when the widget is made and again on every frame.
void ApplyDocState(ed::Document& doc, CodeEditor& w) {
  std::lock_guard lock(doc.mu);
  w.read_only = doc.State.read_only || doc.TruncatedLargeFile;
  w.soft_wrap = doc.State.soft_wrap;
  w.tab_size = doc.State.tab_size > 0 ? doc.State.tab_size : 4;
  w.insert_spaces = doc.State.indent != ed::EditorState::Indent::kTabs;
  if (doc.State.font_size > 0) w.font_size = doc.State.font_size;
  w.label = doc.State.label.empty() ? doc.Title : doc.State.label;
  w.placeholder = doc.State.placeholder;
}

// Shows the path segments and, when a widget exists, an "L<n>" crumb for the caret line plus the
// symbol at the caret. Only those two extra crumbs react to a click: the symbol scrolls back to
// the caret line and the line crumb opens go-to-line. The right-hand side holds the encoding
// button and, for modified documents, a marker with save and revert.
void RenderBreadcrumbs(kit::Ui& ui, const ed::DocumentPtr& doc, const EditorViewOptions& o, const theme::Resolved& r) {
  CodeEditor* w = doc->Widget.get();
  std::vector<std::string> crumbs = ed::BreadcrumbSegments(doc->Path, o.WorkspaceRoot);
  std::string line_crumb, symbol;
  if (w != nullptr) {
    // CaretLine is zero-based, so a caret on line index 9 reads "L10".
    line_crumb = fmt::format("L{}", w->CaretLine() + 1);
    crumbs.push_back(line_crumb);
    symbol = ed::SymbolAt(w->Text(), w->CaretLine());
    if (!symbol.empty()) crumbs.push_back(symbol);
  }
  ui.Box(Style{}
             .Key(o.Key + "-crumbs")
             .Row()
             .FullWidth()
             .H(28)
             .Pad(0, 8)
             .Gap(4)
             .AlignItems(kit::Align::kCenter)
             .Bg(C(r.Sidebar))
             .NoShrink(),
         [&] {
           ui.Box(Style{}.Row().Grow().MinW(0).Gap(4).AlignItems(kit::Align::kCenter).Clip(), [&] {
             // Crumbs are empty only when the path gives no segments and there is no widget.
             if (crumbs.empty()) ui.Text(i18n::T("editor.noDocument"), Txt(12, C(r.TextTertiary)));
             for (size_t i = 0; i < crumbs.size(); ++i) {
               if (i > 0) ui.Text("\xE2\x80\xBA", Txt(12, C(r.TextTertiary)));
               // Index and text together keep each crumb's key distinct, even when two segments
               // share a name.
               const std::string key = o.Key + "-crumb:" + std::to_string(i) + ":" + crumbs[i];
               kit::ButtonOptions b;
               b.key = key;
               b.label = crumbs[i];
               b.style = Style{}.H(22).Pad(0, 4).Radius(6).WithCursor(kit::Cursor::kPointer).NoShrink();
               // The last crumb is drawn brighter than the rest.
               b.text = Txt(12, i + 1 == crumbs.size() ? C(r.TextPrimary) : C(r.TextSecondary));
               b.hover_background = C(r.SidebarHover);
               b.pressed_background = C(r.SidebarSelected);
               if (kit::Button(ui, b).clicked && w != nullptr) {
                 if (!symbol.empty() && crumbs[i] == symbol) {
                   w->ScrollToLine(w->CaretLine());
                 } else if (crumbs[i] == line_crumb) {
                   w->RunCommand(Command::kGoToLine);
                   if (o.OnGoToLine) o.OnGoToLine(*doc);
                 }
               }
             }
           });
           // Binary documents and documents without a buffer get no encoding button; an empty
           // detected encoding is shown as kUTF8.
           if (!doc->Binary && doc->Buffer) {
             // The file's encoding; a click opens the picker that reopens or saves in another.
             const std::string enc = doc->Telemetry.Encoding.empty() ? std::string(ed::kUTF8) : doc->Telemetry.Encoding;
             if (StripButton(ui, o.Key + "-encoding", enc, r, C(r.TextSecondary)).clicked) {
               // A click toggles the picker and always puts it in reopen mode.
               doc->EncodingPickerOpen = !doc->EncodingPickerOpen;
               doc->EncodingPickerSaves = false;
             }
           }
           // A document counts as modified when either its buffer or its own flag says so.
           const bool modified = (doc->Buffer && doc->Buffer->Modified()) || doc->Modified;
           if (modified) {
             ui.Text("\xE2\x97\x8F", Txt(12, C(r.Warning)));
             kit::ButtonOptions save;
             save.key = o.Key + "-save";
             save.label = i18n::T("editor.save");
             save.style = Style{}
                              .Row()
                              .H(22)
                              .Pad(0, 8)
                              .Gap(2)
                              .Radius(6)
                              .AlignItems(kit::Align::kCenter)
                              .WithCursor(kit::Cursor::kPointer)
                              .Role("button", save.label);
             // The save button is built by hand, not with StripButton, so it can hold two texts.
             // Its state is read by key before the box is laid out so the background can follow
             // hover and press.
             const kit::Interaction si = ui.State(save.key);
             ui.Box(save.style.Key(save.key).Bg(si.held      ? C(r.SidebarSelected)
                                                : si.hovered ? C(r.SidebarHover)
                                                             : Color{}),
                    [&] {
                      ui.Text(i18n::T("editor.save"), Txt(12, C(r.TextPrimary)));
                      ui.Text("Ctrl+S", Txt(10, C(r.TextTertiary)));
                    });
             if (si.clicked) SaveEditorDoc(doc, o);
             if (StripButton(ui, o.Key + "-revert", i18n::T("editor.revert"), r, C(r.TextTertiary)).clicked) {
               RevertEditorDoc(doc, o);
             }
           }
         });
}

// Parses merge conflicts in the widget's text, tints their lines, and shows either a banner with
// navigation and accept buttons or a resolved notice. Parsing is cached against doc->Revision, so
// it reruns only after the text changes, but line_backgrounds is rebuilt from that cache on every
// frame.
void RenderConflictBanner(kit::Ui& ui, const ed::DocumentPtr& doc, const EditorViewOptions& o,
                          const theme::Resolved& r) {
  CodeEditor* w = doc->Widget.get();
  if (w == nullptr) return;
  if (doc->Revision != doc->conflictRevision) {
    doc->conflictHunks = ed::ParseConflicts(w->Text());
    doc->conflictRevision = doc->Revision;
  }
  const int count = static_cast<int>(doc->conflictHunks.size());
  const Color white = Color::RGB(0xffffff);
  // The sides tinted in the text: current green, incoming blue, markers and base grey.
  w->line_backgrounds.clear();
  // Each hunk is walked line by line from its opening marker to its closing marker, with the side
  // tracked as the walk passes inner markers.
  for (const ed::ConflictHunk& h : doc->conflictHunks) {
    const Color current = C(r.Success).WithAlpha(0.16f), incoming = Color::RGB(0x3b82f6).WithAlpha(0.2f),
                marker = C(r.TextTertiary).WithAlpha(0.22f);
    enum { kOurs, kBase, kTheirs } side = kOurs;
    // Hunk lines are 1-based and widget lines zero-based; the walk also stops at the widget's last
    // line if a hunk runs past it.
    for (int line = h.StartLine - 1; line <= h.EndLine - 1 && line < w->LineCount(); ++line) {
      const std::string_view t = w->LineText(line);
      // The first and last lines are always markers. A "|||||||" or "=======" line counts as a
      // marker only before the incoming side starts, so such a line inside the incoming text is
      // tinted as incoming.
      const bool is_marker = line == h.StartLine - 1 || line == h.EndLine - 1 ||
                             (side != kTheirs && (t.starts_with("|||||||") || base::TrimSpace(t) == "======="));
      if (is_marker && line != h.StartLine - 1 && line != h.EndLine - 1) {
        // Example: opening marker, two current lines, "|||||||", one base line, "=======", one
        // incoming line, closing marker. The current lines are tinted green, the base line marker
        // grey, the incoming line blue, and all four markers grey.
        side = t.starts_with("|||||||") ? kBase : kTheirs;
      }
      w->line_backgrounds.push_back({line, is_marker         ? marker
                                           : side == kOurs   ? current
                                           : side == kTheirs ? incoming
                                                             : marker});
    }
  }
  // With no conflicts left, the resolved notice appears only if this document showed a conflict
  // earlier. sawConflict is never cleared here, so the notice stays for as long as the document
  // has none.
  if (count == 0) {
    if (!doc->sawConflict) return;
    ui.Box(Style{}
               .Key(o.Key + "-merge-resolved")
               .Row()
               .FullWidth()
               .H(28)
               .Pad(0, 8)
               .AlignItems(kit::Align::kCenter)
               .Bg(C(r.SuccessFill))
               .NoShrink()
               .Role("merge-resolved"),
           [&] { ui.Text(i18n::T("editor.merge.resolved"), Txt(12, white)); });
    return;
  }
  doc->sawConflict = true;
  // The banner's index is the caller's ActiveConflict when given, else the widget's own. It is
  // clamped to 0..count-1 on every frame; count is at least 1 here, so the range is valid.
  int& index = o.ActiveConflict != nullptr ? *o.ActiveConflict : HostOf(*w).conflict_index;
  index = std::clamp(index, 0, count - 1);
  if (o.ActiveConflict != nullptr) HostOf(*w).conflict_index = index;
  const std::string count_text =
      count == 1 ? i18n::T("editor.merge.count.one") : i18n::Tf("editor.merge.count.many", count);
  ui.Box(
      Style{}
          .Key(o.Key + "-merge")
          .Column()
          .FullWidth()
          .Pad(4, 8)
          .Gap(4)
          .Bg(C(r.WarningFill))
          .NoShrink()
          .Role("merge-banner", count_text),
      [&] {
        ui.Box(Style{}.Row().FullWidth().Gap(8).AlignItems(kit::Align::kCenter), [&] {
          ui.Text(count_text, Txt(12, white, kit::Weight::kBold));
          ui.Text(i18n::Tf("editor.merge.position", index + 1, count), Txt(12, white));
          ui.Spacer();
          // Moving sets both copies of the index and puts the caret at column 0 of the chosen
          // hunk's opening marker.
          auto move = [&](int to) {
            index = to;
            HostOf(*w).conflict_index = to;
            const ed::ConflictHunk& h = doc->conflictHunks[static_cast<size_t>(to)];
            w->GoTo(std::max(h.StartLine - 1, 0), 0);
          };
          // Previous is drawn only past the first hunk, and next only before the last one.
          if (index > 0 && StripButton(ui, o.Key + "-merge-prev", i18n::T("editor.merge.previous"), r, white).clicked) {
            move(index - 1);
          }
          if (index + 1 < count &&
              StripButton(ui, o.Key + "-merge-next", i18n::T("editor.merge.next"), r, white).clicked) {
            move(index + 1);
          }
        });
        ui.Box(Style{}.Row().Gap(4), [&] {
          // The choice number passed to ApplyConflict is the position in these arrays: 0 current,
          // 1 incoming, 2 both.
          const char* keys[] = {"editor.merge.acceptCurrent", "editor.merge.acceptIncoming", "editor.merge.acceptBoth"};
          const char* ids[] = {"current", "incoming", "both"};
          for (int choice = 0; choice < 3; ++choice) {
            if (StripButton(ui, o.Key + "-merge-" + ids[choice], i18n::T(keys[choice]), r, white,
                            Color::RGB(0xffffff, 36))
                    .clicked) {
              ApplyConflict(doc, index, choice);
            }
          }
        });
      });
}

// A file whose bytes fit no charset both ways is shown as its bytes, read-only, until the user
// names its encoding.
void RenderEncodingBanner(kit::Ui& ui, const ed::DocumentPtr& doc, const EditorViewOptions& o,
                          const theme::Resolved& r) {
  // The uncertain-encoding text is copied under doc.mu so the lock is not held while drawing.
  std::string uncertain;
  {
    std::lock_guard lock(doc->mu);
    uncertain = doc->EncodingUncertain;
  }
  // An empty string means the encoding was detected and no banner is shown.
  if (uncertain.empty()) return;
  const Color white = Color::RGB(0xffffff);
  ui.Box(Style{}
             .Key(o.Key + "-encoding-unknown")
             .Row()
             .FullWidth()
             .Pad(4, 8)
             .Gap(4)
             .AlignItems(kit::Align::kCenter)
             .Bg(C(r.WarningFill))
             .NoShrink()
             .Role("encoding-unknown", uncertain),
         [&] {
           kit::TextStyle t = Txt(12, C(r.OnAccent));
           // A long message is cut to two lines so the banner stays short.
           t.max_lines = 2;
           ui.Text(i18n::Tf("editor.encoding.unknown", uncertain), t, Style{}.Grow().MinW(0));
           if (StripButton(ui, o.Key + "-encoding-pick", i18n::T("editor.encoding.reopen"), r, white,
                           Color::RGB(0xffffff, 36))
                   .clicked) {
             // Unlike the breadcrumb button, this always opens the picker and never toggles it,
             // again in reopen mode.
             doc->EncodingPickerOpen = true;
             doc->EncodingPickerSaves = false;
           }
         });
}

// Lists every pickable encoding with the current one checked and lets the user choose between
// reopening the file in it or saving it in it. A click is only recorded while the list is drawn;
// PickEncoding runs after the whole picker is laid out, and it also closes the picker.
void RenderEncodingPicker(kit::Ui& ui, const ed::DocumentPtr& doc, const EditorViewOptions& o,
                          const theme::Resolved& r) {
  if (!doc->EncodingPickerOpen) return;
  const std::string current = doc->Telemetry.Encoding;
  std::optional<std::string> chosen;
  ui.Box(Style{}
             .Key(o.Key + "-encodings")
             .Column()
             .FullWidth()
             .NoShrink()
             .Pad(4, 8)
             .Gap(2)
             .Border(1, C(r.Separator))
             .Bg(C(r.PanelElevated))
             .Role("encoding-picker", doc->EncodingPickerSaves ? "save" : "reopen"),
         [&] {
           ui.Box(Style{}.Row().FullWidth().Gap(4).AlignItems(kit::Align::kCenter), [&] {
             // Two mode buttons, one per value of EncodingPickerSaves; the button matching the
             // current mode is highlighted.
             for (const bool saves : {false, true}) {
               const bool on = doc->EncodingPickerSaves == saves;
               const std::string label = i18n::T(saves ? "editor.encoding.save" : "editor.encoding.reopen");
               if (StripButton(ui, o.Key + (saves ? "-encodings-save" : "-encodings-reopen"), label, r,
                               on ? C(r.TextPrimary) : C(r.TextTertiary), on ? C(r.SidebarSelected) : Color{})
                       .clicked)
                 doc->EncodingPickerSaves = saves;
             }
             // An empty growing box that pushes the close button to the right edge.
             ui.Box(Style{}.Grow(), [] {});
             if (StripButton(ui, o.Key + "-encodings-close", i18n::T("editor.encoding.close"), r, C(r.TextSecondary))
                     .clicked)
               doc->EncodingPickerOpen = false;
           });
           // Every encoding at once, wrapped over as many rows as the width needs.
           ui.Box(Style{}.Key(o.Key + "-encodings-list").Row().Wrap().FullWidth().Gap(4), [&] {
             for (const ed::TextEncoding& enc : ed::PickableEncodings()) {
               // The match is by exact name, so a current encoding missing from the list checks
               // nothing.
               const bool on = enc == current;
               if (StripButton(ui, o.Key + "-encoding:" + enc, on ? "\xE2\x9C\x93 " + enc : enc, r,
                               on ? C(r.Accent) : C(r.TextPrimary), on ? C(r.SidebarSelected) : Color{})
                       .clicked)
                 chosen = enc;
             }
           });
         });
  if (chosen) PickEncoding(doc, o, *chosen);
}

void RenderLargeFileBanner(kit::Ui& ui, const ed::DocumentPtr& doc, const EditorViewOptions& o,
                           const theme::Resolved& r) {
  // Nothing is shown unless the file was cut at the read limit when it was loaded.
  if (!doc->TruncatedLargeFile) return;
  // What is shown is the load limit; the file's size is its size on disk.
  const std::string text = i18n::Tf("editor.largeFileNotice", FormatByteSize(static_cast<int64_t>(ed::kTextReadLimit)),
                                    FormatByteSize(doc->DiskByteCount));
  ui.Box(Style{}
             .Key(o.Key + "-large")
             .Row()
             .FullWidth()
             .Pad(4, 8)
             .Bg(C(r.WarningFill))
             .NoShrink()
             .Role("large-file", text),
         [&] { ui.Text(text, Txt(12, C(r.OnAccent))); });
}

// --- language actions ---

bool HasContent(const ed::PeekPreview& p) { return !p.Text.empty() || !p.Locations.empty(); }

// The peek on show: the caller's shared one when it has content and is open or asked for,
// else the document's own.
ed::PeekPreview* VisiblePeek(ed::Document& doc, const EditorViewOptions& o) {
  // A ShowPeek request is enough to open the caller's shared peek, but only one with text or
  // locations. Without that, the document's own inline peek is used under the same rule, and null
  // means no peek is on show.
  if (o.Peek && HasContent(*o.Peek) && (o.Peek->Open || doc.ShowPeek)) {
    if (doc.ShowPeek) o.Peek->Open = true;
    return o.Peek.get();
  }
  if (HasContent(doc.inlinePeek) && (doc.inlinePeek.Open || doc.ShowPeek)) {
    doc.inlinePeek.Open = true;
    return &doc.inlinePeek;
  }
  return nullptr;
}

// Closes whichever peek is visible and clears both the request flag and the inline peek, so
// neither reopens on the next frame.
void ClosePeek(ed::Document& doc, const EditorViewOptions& o) {
  if (ed::PeekPreview* p = VisiblePeek(doc, o)) p->Open = false;
  doc.ShowPeek = false;
  doc.inlinePeek.Open = false;
}

void OpenPeekTarget(ed::Document& doc, ed::PeekPreview& peek, const EditorViewOptions& o) {
  auto [cur, found] = peek.Current();
  if (!found || cur.Path.empty()) return;
  auto on_open = peek.OnOpen;
  ClosePeek(doc, o);
  const int line = std::max(cur.Line + 1, 1), col = std::max(cur.Col + 1, 1);
  if (on_open) {
    on_open(cur.Path, line, col);
  } else if (o.OnOpenLocation) {
    o.OnOpenLocation(cur.Path, line, col);
  }
}

}  // namespace

// Returns the ASCII identifier under or just before the caret. When the caret is at the end of the
// text or on a non-identifier character, it looks one character back. Example: in "foo bar" a head
// of 3 (the space) gives "foo" and a head of 4 gives "bar". Empty text or a caret between two
// non-identifier characters gives an empty string.
std::string IdentifierAt(const ed::Document& doc) {
  if (!doc.Widget) return {};
  const std::string text = doc.Widget->Text();
  auto ident = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  size_t at = std::min(doc.Widget->Primary().head, text.size());
  if (at > 0 && (at == text.size() || !ident(text[at]))) --at;
  if (at >= text.size() || !ident(text[at])) return {};
  size_t start = at, end = at;
  while (start > 0 && ident(text[start - 1])) --start;
  while (end < text.size() && ident(text[end])) ++end;
  return text.substr(start, end - start);
}

// Prefills the rename input with the identifier at the caret, which can be empty, and focuses it.
void OpenRenameStrip(ed::Document& doc) {
  if (!doc.Widget) return;
  doc.RenameDraft = IdentifierAt(doc);
  doc.RenameOpen = true;
  HostOf(*doc.Widget).rename_focus.Focus(true);
}

// The strip closes before any callback runs. The trimmed name, possibly empty, goes to
// OnRenameSubmit; the older OnRename gets only the document. With neither set, the rename is
// dropped.
void SubmitRename(ed::Document& doc, const EditorViewOptions& o) {
  const std::string name(base::TrimSpace(doc.RenameDraft));
  doc.RenameOpen = false;
  if (o.OnRenameSubmit) {
    o.OnRenameSubmit(doc, name);
  } else if (o.OnRename) {
    o.OnRename(doc);
  }
}

// A second trigger closes an open peek. Otherwise a peek is requested and served in this order:
// the caller's OnPeek, the caller's shared peek if it has content, then a preview built from this
// document's own text around the caret and queued on the document.
void TriggerPeek(ed::Document& doc, const EditorViewOptions& o) {
  if (ed::PeekPreview* p = VisiblePeek(doc, o); p != nullptr && p->Open) {
    ClosePeek(doc, o);
    return;
  }
  doc.ShowPeek = true;
  if (o.OnPeek) {
    o.OnPeek(doc);
    return;
  }
  if (o.Peek && HasContent(*o.Peek)) {
    o.Peek->Open = true;
    return;
  }
  // No search of its own here: the document's text around the caret.
  if (!doc.Widget) return;
  ed::PeekPreview own = ed::BuildPeekPreview(doc.Path, doc.Widget->Text(), doc.Widget->CaretLine());
  // An empty local preview queues nothing, but ShowPeek stays set.
  if (own.Text.empty()) return;
  ed::QueuePeek(&doc, own);
  if (o.OnInvalidate) o.OnInvalidate();
}

// Handles the language shortcuts before the editor sees a key and returns true when the key is
// used. Modifiers must match exactly, so Ctrl+Shift+F12 is not F12.
bool LanguageKey(ed::Document& doc, const EditorViewOptions& o, kit::Key key, unsigned mods) {
  using kit::Key;
  CodeEditor* w = doc.Widget.get();
  // Each Escape closes only one thing, in this order: an open peek, then the quick-fix list, then
  // the rename strip. It is passed on when none of them is open.
  if (key == Key::kEscape && mods == 0) {
    if (ed::PeekPreview* p = VisiblePeek(doc, o); p != nullptr && p->Open) {
      ClosePeek(doc, o);
      return true;
    }
    if (doc.QuickFixOpen) {
      doc.QuickFixOpen = false;
      return true;
    }
    if (doc.RenameOpen) {
      doc.RenameOpen = false;
      return true;
    }
    return false;
  }
  if (key == Key::kF12 && mods == 0) {
    // F12 is used even without a widget, so it never falls through to the editor; the widget's own
    // definition callback wins over the caller's.
    if (w == nullptr) return true;
    if (w->callbacks.on_definition) {
      w->callbacks.on_definition(w->Primary().head);
    } else if (o.OnDefinition) {
      o.OnDefinition(doc, w->Primary().head);
    }
    return true;
  }
  // Like F12, these shortcuts are used even when their callback is absent, so the editor never
  // gets them.
  if (key == Key::kF12 && mods == kit::kAlt) {
    TriggerPeek(doc, o);
    return true;
  }
  if (key == Key::kF12 && mods == kit::kShift) {
    if (o.OnReferences) o.OnReferences(doc);
    return true;
  }
  if (key == Key::kF2 && mods == 0) {
    OpenRenameStrip(doc);
    return true;
  }
  if (key == Key::kPeriod && mods == kit::kCtrl) {
    if (o.OnQuickFix) o.OnQuickFix(doc);
    return true;
  }
  if (key == Key::kF && mods == (kit::kShift | kit::kAlt)) {
    if (o.OnFormat) o.OnFormat(doc);
    return true;
  }
  return false;
}

// Adds the language actions to the widget's right-click menu. The actions capture raw pointers to
// the document and widget and a copy of the options, so the menu must not outlive the document.
// Definition and format are the only items whose fifth field is true.
void AddLanguageMenuItems(std::vector<ContextMenuItem>& items, ed::Document& doc, const EditorViewOptions& o) {
  CodeEditor* w = doc.Widget.get();
  if (w == nullptr) return;
  ed::Document* d = &doc;
  items.push_back({"definition", i18n::T("editor.ctx.definition"), "F12", false, true, [d, w, o] {
                     if (w->callbacks.on_definition) {
                       w->callbacks.on_definition(w->Primary().head);
                     } else if (o.OnDefinition) {
                       o.OnDefinition(*d, w->Primary().head);
                     }
                   }});
  items.push_back({"peek", i18n::T("editor.ctx.peek"), "Alt+F12", false, false, [d, o] { TriggerPeek(*d, o); }});
  items.push_back({"references", i18n::T("editor.ctx.references"), "Shift+F12", false, false, [d, o] {
                     if (o.OnReferences) o.OnReferences(*d);
                   }});
  items.push_back({"rename", i18n::T("editor.ctx.rename"), "F2", false, false, [d] { OpenRenameStrip(*d); }});
  items.push_back({"quickfix", i18n::T("editor.ctx.quickFix"), "Ctrl+.", false, false, [d, o] {
                     if (o.OnQuickFix) o.OnQuickFix(*d);
                   }});
  items.push_back({"format", i18n::T("editor.ctx.format"), "Shift+Alt+F", false, true, [d, o] {
                     if (o.OnFormat) o.OnFormat(*d);
                   }});
  if (o.OnSendToAgent) {
    // The selection is read when the menu is built, so the item sends the text that was selected
    // when the menu opened. The item's fourth field is true while that trimmed selection is empty.
    const std::string sel(base::TrimSpace(w->SelectedText()));
    auto send = o.OnSendToAgent;
    items.push_back({"send", i18n::T("editor.ctx.sendToAgent"), "", sel.empty(), false, [send, sel] { send(sel); }});
  }
}

namespace {

// Lists the code actions received for the document; nothing is drawn while the list is closed or
// empty.
void RenderQuickFixPicker(kit::Ui& ui, const ed::DocumentPtr& doc, const EditorViewOptions& o,
                          const theme::Resolved& r) {
  if (!doc->QuickFixOpen || doc->QuickFixItems.empty()) return;
  ui.Box(Style{}
             .Key(o.Key + "-quickfix")
             .Column()
             .FullWidth()
             .NoShrink()
             .Pad(4, 8)
             .Gap(2)
             .Border(1, C(r.Separator))
             .Bg(C(r.PanelElevated))
             .Role("quickfix", i18n::T("editor.quickfix.title")),
         [&] {
           ui.Box(Style{}.Row().FullWidth().Gap(4).AlignItems(kit::Align::kCenter), [&] {
             ui.Text(i18n::T("editor.quickfix.title"), Txt(12, C(r.TextPrimary), kit::Weight::kBold), Style{}.Grow());
             if (StripButton(ui, o.Key + "-quickfix-close", i18n::T("common.cancel"), r, C(r.TextSecondary)).clicked)
               doc->QuickFixOpen = false;
           });
           std::optional<ed::CodeActionItem> chosen;
           for (size_t i = 0; i < doc->QuickFixItems.size(); ++i) {
             const ed::CodeActionItem& item = doc->QuickFixItems[i];
             // Index and title together keep row keys distinct even when two actions share a
             // title.
             const std::string key = o.Key + fmt::format("-quickfix:{}:{}", i, item.Title);
             const kit::Interaction st = ui.State(key);
             ui.Box(Style{}
                        .Key(key)
                        .Row()
                        .FullWidth()
                        .H(24)
                        .Pad(0, 4)
                        .Gap(8)
                        .Radius(6)
                        .AlignItems(kit::Align::kCenter)
                        .WithCursor(kit::Cursor::kPointer)
                        .Bg(st.hovered ? C(r.SidebarHover) : kit::Color{})
                        .Role("button", item.Title),
                    [&] {
                      ui.Text(item.Title, Txt(12, C(r.TextPrimary)), Style{}.Grow().MinW(0).Clip());
                      if (!item.Kind.empty()) ui.Text(item.Kind, Txt(10, C(r.TextTertiary)));
                    });
             // The pick is applied after the loop, and the list closes before OnApplyCodeAction
             // runs.
             if (st.clicked) chosen = item;
           }
           if (chosen) {
             doc->QuickFixOpen = false;
             if (o.OnApplyCodeAction) o.OnApplyCodeAction(*doc, *chosen);
           }
         });
}

// Edits the new name in a text input. Enter (by the key hook or the input's own submit) and the
// confirm button submit, while Escape and cancel close. Submission is checked last against
// RenameOpen, so a cancel in the same frame wins over a submit.
void RenderRenameStrip(kit::Ui& ui, const ed::DocumentPtr& doc, const EditorViewOptions& o, const theme::Resolved& r) {
  if (!doc->RenameOpen || !doc->Widget) return;
  HostMemory& mem = HostOf(*doc->Widget);
  bool submit = false;
  ui.Box(
      Style{}
          .Key(o.Key + "-rename")
          .Row()
          .FullWidth()
          .H(28)
          .Pad(0, 8)
          .Gap(4)
          .AlignItems(kit::Align::kCenter)
          .Bg(C(r.PanelElevated))
          .NoShrink()
          .Role("rename-strip"),
      [&] {
        kit::InputOptions in;
        in.key = o.Key + "-rename-input";
        in.label = "editor-rename";
        in.placeholder = i18n::T("editor.rename.placeholder");
        in.style = Style{}.Grow().H(22).Pad(0, 6).Radius(4).Bg(C(r.Canvas)).Border(1, C(r.Separator));
        in.text = Txt(12, C(r.TextPrimary));
        in.focus = &mem.rename_focus;
        in.on_key = [&](kit::InputKeyEvent& ev) {
          // Only Enter and Escape without modifiers are handled here; every other key goes to the
          // input.
          if (ev.mods != 0) return false;
          if (ev.key == kit::Key::kEnter) {
            submit = true;
            return true;
          }
          if (ev.key == kit::Key::kEscape) {
            doc->RenameOpen = false;
            return true;
          }
          return false;
        };
        if (ui.TextInput(in, &doc->RenameDraft).submitted) submit = true;
        if (StripButton(ui, o.Key + "-rename-confirm", i18n::T("editor.rename.confirm"), r, C(r.TextPrimary)).clicked)
          submit = true;
        if (StripButton(ui, o.Key + "-rename-cancel", i18n::T("common.cancel"), r, C(r.TextSecondary)).clicked)
          doc->RenameOpen = false;
      });
  if (submit && doc->RenameOpen) SubmitRename(*doc, o);
}

// A 220 px panel with a header (title, file name, position among locations, previous and next,
// open and close) above a read-only nested editor showing the peeked text. The nested editor has
// its own key and no get_clipboard, so it can copy but not paste.
void RenderPeek(kit::Ui& ui, const ed::DocumentPtr& doc, ed::PeekPreview& peek, const EditorViewOptions& o,
                const theme::Resolved& r) {
  std::shared_ptr<CodeEditor> state = EnsurePeekState(peek);
  ui.Box(Style{}
             .Key(o.Key + "-peek")
             .Column()
             .FullWidth()
             .H(220)
             .NoShrink()
             .Border(1, C(r.Separator))
             .Bg(C(r.PanelElevated))
             .Role("peek", i18n::T("editor.peek.title")),
         [&] {
           ui.Box(Style{}.Row().FullWidth().H(26).Pad(0, 8).Gap(6).AlignItems(kit::Align::kCenter).NoShrink(), [&] {
             ui.Text(i18n::T("editor.peek.title"), Txt(12, C(r.TextPrimary), kit::Weight::kBold));
             const auto segs = ed::BreadcrumbSegments(peek.Path, o.WorkspaceRoot);
             // Only the last path segment is shown, or nothing when the path gives no segments.
             ui.Text(segs.empty() ? std::string() : segs.back(), Txt(12, C(r.TextSecondary)), Style{}.Grow().MinW(0));
             if (peek.Count() > 1) {
               // Index is zero-based, so the first of three locations reads "1/3".
               ui.Text(fmt::format("{}/{}", peek.Index + 1, peek.Count()), Txt(11, C(r.TextTertiary)));
               if (StripButton(ui, o.Key + "-peek-prev", i18n::T("editor.peek.prev"), r, C(r.TextPrimary)).clicked)
                 peek.Prev();
               if (StripButton(ui, o.Key + "-peek-next", i18n::T("editor.peek.next"), r, C(r.TextPrimary)).clicked)
                 peek.Next();
             }
             if ((peek.OnOpen || o.OnOpenLocation) &&
                 StripButton(ui, o.Key + "-peek-open", i18n::T("editor.peek.open"), r, C(r.TextPrimary)).clicked)
               OpenPeekTarget(*doc, peek, o);
             if (StripButton(ui, o.Key + "-peek-close", i18n::T("editor.peek.close"), r, C(r.TextPrimary)).clicked)
               ClosePeek(*doc, o);
           });
           if (state) {
             ViewOptions vo;
             vo.key = o.Key + "-peek-editor";
             vo.colors = EditorColorsOf(r);
             vo.colors.background = C(r.PanelElevated);
             vo.font_px = o.FontSize;
             vo.set_clipboard = o.SetClipboard;
             DrawCodeEditor(ui, *state, vo);
           }
         });
}

}  // namespace

// Builds the frame colours for a light or dark window from a palette name.
theme::Resolved FrameColorsNamed(bool dark, const std::string& palette_name) {
  return theme::Resolve(dark, theme::PaletteByName(palette_name));
}

// Only these fields follow the theme; selection, find highlight, token colours and the rest keep
// DefaultColors for the theme's dark or light mode.
EditorColors EditorColorsOf(const theme::Resolved& r) {
  EditorColors c = DefaultColors(r.Dark);
  c.background = C(r.Canvas);
  c.text = C(r.TextPrimary);
  c.gutter_text_active = C(r.TextSecondary);
  c.caret = C(r.Accent);
  c.popup = C(r.PanelElevated);
  c.popup_border = C(r.Separator);
  c.error = C(r.Danger);
  c.warning = C(r.Warning);
  c.added = C(r.GitAdded);
  c.modified = C(r.GitModified);
  c.deleted = C(r.GitDeleted);
  return c;
}

// Both accessors go through doc.mu, and a null document reads as no conflict.
bool ExternalConflict(const ed::DocumentPtr& doc) {
  if (!doc) return false;
  std::lock_guard lock(doc->mu);
  return doc->ExternalConflict;
}

void SetExternalConflict(const ed::DocumentPtr& doc, bool on) {
  if (!doc) return;
  std::lock_guard lock(doc->mu);
  doc->ExternalConflict = on;
}

// OnSave replaces the manager's save entirely. Without either, saving does nothing; a failed
// manager save is reported as a "danger" toast only when OnToast is set.
void SaveEditorDoc(const ed::DocumentPtr& doc, const EditorViewOptions& o) {
  if (!doc) return;
  if (o.OnSave) {
    o.OnSave(*doc);
    return;
  }
  if (o.Manager == nullptr) return;
  if (Status s = o.Manager->Save(doc->Path); !s && o.OnToast) o.OnToast("danger", s.error().Message());
}

// Same order as saving: OnRevert, else the manager, with failures toasted.
void RevertEditorDoc(const ed::DocumentPtr& doc, const EditorViewOptions& o) {
  if (!doc) return;
  if (o.OnRevert) {
    o.OnRevert(*doc);
    return;
  }
  if (o.Manager == nullptr) return;
  if (Status s = o.Manager->Revert(doc->Path); !s && o.OnToast) o.OnToast("danger", s.error().Message());
}

// Saves over a file that changed on disk. With OnForceSave the conflict flag is left for that
// callback to clear. Through the manager it is cleared only when the checked save succeeds. In the
// fallback it is cleared after SaveEditorDoc whether or not that save worked.
void OverwriteExternal(const ed::DocumentPtr& doc, const EditorViewOptions& o) {
  if (!doc) return;
  if (o.OnForceSave) {
    o.OnForceSave(*doc);
  } else if (o.Manager != nullptr) {
    if (Status s = o.Manager->SaveWithConflictCheck(doc->Path, true); s) {
      SetExternalConflict(doc, false);
    } else if (o.OnToast) {
      o.OnToast("danger", s.error().Message());
    }
  } else {
    SaveEditorDoc(doc, o);
    SetExternalConflict(doc, false);
  }
}

void RenderExternalBanner(kit::Ui& ui, const ed::DocumentPtr& doc, const EditorViewOptions& o,
                          const theme::Resolved& r) {
  // Shown only while the external-change flag is set; dismiss clears the flag without saving or
  // reloading.
  if (!ExternalConflict(doc)) return;
  ui.Box(Style{}
             .Key(o.Key + "-external")
             .Row()
             .FullWidth()
             .Pad(4, 8)
             .Gap(4)
             .AlignItems(kit::Align::kCenter)
             .Bg(C(r.WarningFill))
             .NoShrink()
             .Role("external-banner"),
         [&] {
           ui.Text(i18n::T("editor.conflict.banner"), Txt(12, Color::RGB(0xffffff), kit::Weight::kBold),
                   Style{}.Grow());
           const Color white = Color::RGB(0xffffff);
           if (StripButton(ui, o.Key + "-overwrite", i18n::T("editor.conflict.overwrite"), r, white).clicked) {
             OverwriteExternal(doc, o);
           }
           if (StripButton(ui, o.Key + "-reload", i18n::T("editor.conflict.reload"), r, white).clicked) {
             RevertEditorDoc(doc, o);
           }
           if (StripButton(ui, o.Key + "-dismiss", i18n::T("editor.conflict.dismiss"), r, white).clicked) {
             SetExternalConflict(doc, false);
           }
         });
}

// Replaces the text with conflict index resolved by choice, then syncs the widget to the new text.
// The caret then moves to the hunk that now has the same index, which is the next one: with 3
// hunks, resolving index 1 leaves 2, and left[1] is the former third hunk. With none left at that
// index the caret goes to the top; a negative index stops after the sync.
void ApplyConflict(const ed::DocumentPtr& doc, int index, int choice) {
  if (!doc || !doc->Widget) return;
  auto [text, ok] = ed::ResolveConflict(doc->Widget->Text(), index, choice);
  if (!ok) return;
  doc->ApplyText(text);
  CodeEditor& w = *doc->Widget;
  w.Sync();
  if (index < 0) return;
  const auto left = ed::ParseConflicts(text);
  if (index < static_cast<int>(left.size())) {
    w.GoTo(std::max(left[static_cast<size_t>(index)].StartLine - 1, 0), 0);
  } else {
    w.GoTo(0, 0);
  }
}

// --- the document's widget ---

CodeEditor* EnsureWidget(ed::Document& doc) {
  // The widget is made once per document and only when it has a text buffer, so previews and empty
  // documents return null.
  if (doc.Widget) return doc.Widget.get();
  if (!doc.Buffer) return nullptr;
  doc.Widget = std::make_shared<CodeEditor>(doc.Buffer);
  doc.Widget->SetLanguage(doc.Path);
  ApplyDocState(doc, *doc.Widget);
  int line = 0, col = 0;
  {
    std::lock_guard lock(doc.mu);
    line = doc.State.caret_line;
    col = doc.State.caret_column;
  }
  // A saved caret of 0,0 is the widget's start position anyway, so no GoTo is needed.
  if (line > 0 || col > 0) doc.Widget->GoTo(line, col);
  InstallCallbacks(doc);
  return doc.Widget.get();
}

// Connects the widget to the document. The lambdas go through the document's hooks, which
// RenderCodeEditor replaces every frame, so they always reach the current options.
// RenderCodeEditor also replaces on_gutter_click with a version that notifies the host.
void InstallCallbacks(ed::Document& doc) {
  if (!doc.Widget) return;
  ed::Document* d = &doc;  // the widget lives and dies with its document
  Callbacks& cb = doc.Widget->callbacks;
  cb.on_gutter_click = [d](int line) { ed::ToggleBreakpoint(d, line); };
  cb.on_definition = [d](size_t offset) {
    if (d->hooks.onDefinition) d->hooks.onDefinition(*d, offset);
  };
  cb.on_hover = [d](const HoverRequest& r) {
    if (d->hooks.onHover) d->hooks.onHover(r);
  };
  cb.on_complete = [d](const CompletionRequest& r) {
    if (d->hooks.onComplete) d->hooks.onComplete(r);
  };
  cb.on_raw_input = [d](const kit::InputEvent& ev) {
    // Typed text makes a running background reload stale, so it cannot replace it.
    if (ev.type == kit::InputEvent::Type::kText) d->InvalidateLoads();
  };
}

// The mode is read before the picker closes. The matching hook wins over the manager, a manager
// failure is toasted, and OnInvalidate runs in all cases except a null document.
void PickEncoding(const ed::DocumentPtr& doc, const EditorViewOptions& o, const std::string& encoding) {
  if (!doc) return;
  const bool saves = doc->EncodingPickerSaves;
  doc->EncodingPickerOpen = false;
  // A reference to whichever of the two option callbacks matches the mode.
  auto& hook = saves ? o.OnSaveWithEncoding : o.OnReopenWithEncoding;
  if (hook) {
    hook(*doc, encoding);
  } else if (o.Manager != nullptr) {
    Status st =
        saves ? o.Manager->SaveWithEncoding(doc->Path, encoding) : o.Manager->ReopenWithEncoding(doc->Path, encoding);
    if (!st && o.OnToast) o.OnToast("danger", st.error().Message());
  }
  if (o.OnInvalidate) o.OnInvalidate();
}

// Takes a 1-based line and column and clamps zero or negative values to the first one: 12, 5 goes
// to index 11, 4 and 0, 0 goes to 0, 0.
void GoTo(ed::Document& doc, int line, int column) {
  if (!doc.Widget) return;
  doc.Widget->GoTo(line <= 0 ? 0 : line - 1, column <= 0 ? 0 : column - 1);
}

// Takes everything queued for the document since the last frame and applies each part only if it
// was set. A peek replaces the inline peek only when it has content. A quick-fix list always
// replaces the old one but opens only when not empty.
void FlushLSP(ed::Document& doc) {
  if (!doc.Widget) return;
  ed::PendingLSP p = ed::TakePending(&doc);
  CodeEditor& w = *doc.Widget;
  if (p.hoverSet) w.ShowHover(p.hoverStart, p.hoverEnd, std::move(p.hoverText));
  if (p.compSet) w.ShowCompletions(p.compStart, std::move(p.comps));
  if (p.gotoSet) GoTo(doc, p.gotoLine, p.gotoCol);
  if (p.peek && (!p.peek->Text.empty() || !p.peek->Locations.empty())) {
    doc.inlinePeek = std::move(*p.peek);
    doc.ShowPeek = true;
  }
  if (p.quickFixSet) {
    doc.QuickFixItems = std::move(p.quickFixes);
    doc.QuickFixOpen = !doc.QuickFixItems.empty();
  }
}

std::shared_ptr<CodeEditor> EnsurePeekState(ed::PeekPreview& peek) {
  const int n = static_cast<int>(peek.Locations.size());
  if (n > 0) {
    if (peek.Index < 0 || peek.Index >= n) {
      peek.Index = 0;
      peek.Show(peek.Locations.front());
    } else if (peek.Locations[static_cast<size_t>(peek.Index)].Text != peek.Text) {
      peek.Show(peek.Locations[static_cast<size_t>(peek.Index)]);
    }
  }
  if (peek.state && peek.state->Text() == peek.Text) return peek.state;
  auto state = std::make_shared<CodeEditor>(std::make_shared<textbuffer::Buffer>(peek.Text));
  state->SetLanguage(peek.Path);
  state->read_only = true;
  state->fit_content = true;
  state->placeholder = i18n::T("editor.peek.empty");
  state->label = i18n::T("editor.peek.title");
  state->GoTo(std::max(peek.FocusLine - peek.FirstLine, 0), std::max(peek.FocusCol, 0));
  peek.state = state;
  return state;
}

// Per-frame entry point for one document's pane. Order matters: Sync first, then the widget, then
// pending language results, so all of them see the current text before anything is drawn.
void RenderCodeEditor(kit::Ui& ui, const ed::DocumentPtr& doc, const EditorViewOptions& o) {
  // Without a resolved theme, the named palette is used in its light form.
  const theme::Resolved r = o.Theme != nullptr ? *o.Theme : FrameColorsNamed(false, o.PaletteName);
  if (!doc || !doc->Buffer) {
    ui.Box(Style{}.Key(o.Key).Column().Fill().Pad(12).Bg(C(r.Canvas)),
           [&] { ui.Text(i18n::T("editor.noDocument"), Txt(13, C(r.TextSecondary))); });
    return;
  }
  doc->Sync();
  CodeEditor* w = EnsureWidget(*doc);
  FlushLSP(*doc);
  ui.Begin(Style{}.Key(o.Key + "-column").Column().Fill().MinH(0).Bg(C(r.Canvas)));
  // PDFs, images, binary files and documents without a widget get breadcrumbs and a preview
  // instead of the editor; End closes the column opened by Begin on this path too.
  if (doc->IsPDF || doc->IsImage || doc->Binary || w == nullptr) {
    RenderBreadcrumbs(ui, doc, o, r);
    PreviewContext pc;
    pc.theme = &r;
    pc.key = o.Key;
    pc.texture = o.ImageTexture;
    pc.inspector = o.Inspector;
    RenderDocumentPreview(ui, doc, pc);
    ui.End();
    return;
  }
  ApplyDocState(*doc, *w);
  {
    std::lock_guard lock(doc->mu);  // the status strip's line and column
    doc->State.caret_line = w->CaretLine();
    doc->State.caret_column = w->CaretColumn();
  }
  // Hooks of this frame.
  ed::EditorHooks h;
  // The document's hooks are rebuilt from this frame's options, which is what the callbacks
  // installed by InstallCallbacks call.
  h.onSave = o.OnSave;
  h.onFind = o.OnFind;
  h.onGoTo = o.OnGoToLine;
  h.onDefinition = o.OnDefinition;
  h.onPeek = o.OnPeek;
  h.onRefs = o.OnReferences;
  h.onRename = o.OnRename;
  h.onQuickFix = o.OnQuickFix;
  h.onFormat = o.OnFormat;
  h.onHover = o.OnHover;
  h.onComplete = o.OnCompletion;
  doc->hooks = std::move(h);
  ed::Document* d = doc.get();
  auto toggle = o.OnToggleBreakpoint;
  // Replaces the gutter handler from InstallCallbacks so the host also hears of breakpoint
  // toggles, with a 1-based line.
  w->callbacks.on_gutter_click = [d, toggle](int line) {
    ed::ToggleBreakpoint(d, line);
    if (toggle) toggle(d->Path, line + 1);
  };
  // The menu callback holds this frame's copy of the options until the next frame replaces it.
  w->callbacks.context_menu = [d, o](std::vector<ContextMenuItem>& items) { AddLanguageMenuItems(items, *d, o); };
  w->SetGutterMarks(ed::GutterMarks(d, C(r.Danger)));
  // Diagnostics are taken only when the caller flags them, and are tagged with the widget's
  // current version.
  if (o.ApplyDiagnostics) w->SetDiagnostics(w->Version(), o.Diagnostics);
  // The inline suggestion is placed at the primary caret on every frame, including when
  // o.Suggestion is empty.
  w->SetSuggestion(w->Primary().head, o.Suggestion);

  // The call order is the order of the bars from top to bottom, above the text area.
  RenderExternalBanner(ui, doc, o, r);
  RenderLargeFileBanner(ui, doc, o, r);
  RenderEncodingBanner(ui, doc, o, r);
  RenderBreadcrumbs(ui, doc, o, r);
  RenderEncodingPicker(ui, doc, o, r);
  RenderConflictBanner(ui, doc, o, r);
  if (ed::PeekPreview* peek = VisiblePeek(*doc, o); peek != nullptr && peek->Open) RenderPeek(ui, doc, *peek, o, r);
  RenderQuickFixPicker(ui, doc, o, r);
  RenderRenameStrip(ui, doc, o, r);
  ViewOptions vo;
  vo.key = o.Key;
  vo.colors = EditorColorsOf(r);
  vo.font_px = o.FontSize;
  vo.take_focus = o.TakeFocus;
  vo.get_clipboard = o.GetClipboard;
  vo.set_clipboard = o.SetClipboard;
  // Keys the widget does not handle itself: language shortcuts first, then save, save as, find and
  // go-to-line. Each one listed is used even without its callback. The lambda holds its own
  // reference to the document and a copy of the options.
  vo.on_key = [doc, o, w](kit::Key key, unsigned mods) {
    if (LanguageKey(*doc, o, key, mods)) return true;
    if (key == kit::Key::kS && mods == kit::kCtrl) {
      SaveEditorDoc(doc, o);
      return true;
    }
    if (key == kit::Key::kS && mods == (kit::kCtrl | kit::kShift)) {
      if (o.OnSaveAs) o.OnSaveAs(*doc);
      return true;
    }
    if (key == kit::Key::kF && mods == kit::kCtrl) {
      // Ctrl+F and Ctrl+G open the widget's own bar and then tell the host.
      w->RunCommand(Command::kFind);
      if (o.OnFind) o.OnFind(*doc);
      return true;
    }
    if (key == kit::Key::kG && mods == kit::kCtrl) {
      w->RunCommand(Command::kGoToLine);
      if (o.OnGoToLine) o.OnGoToLine(*doc);
      return true;
    }
    return false;
  };
  DrawCodeEditor(ui, *w, vo);
  // The blame line sits below the text area and only appears when the caller supplies text.
  if (!o.BlameText.empty()) {
    ui.Box(Style{}.Row().FullWidth().H(22).Pad(0, 8).AlignItems(kit::Align::kCenter).Bg(C(r.Sidebar)).NoShrink(),
           [&] { ui.Text(o.BlameText, Txt(10, C(r.TextTertiary))); });
  }
  ui.End();
}

}  // namespace kolu::ui::editor
