/*
 * Draws the explorer side panel afresh on each call and turns clicks and keys into State calls.
 * ExplorerView prepares the State, resolves the theme, shows an error banner, the tab strip and
 * the chosen tab, and then the row menu and the dialogs from menu.cpp. The Files tab has a
 * toolbar, a filter field, an inline draft for new entries, and the tree: RenderNode and
 * RenderChildren recurse through expanded folders, or the filter's results are listed flat.
 * ViewState holds only view data, such as tree focus, the inline input's focus and the menu's
 * target. It also defines the small controls declared in parts.h.
 */
#include "ui/explorer/view.h"

#include <algorithm>

#include "base/text.h"
#include "explorer/fsread.h"
#include "i18n/i18n.h"
#include "ui/explorer/parts.h"
#include "ui/kit/widgets.h"

namespace kolu::ui::explorer {

using kit::Style;
using kolu::explorer::Node;
using kolu::explorer::State;

kit::TextStyle Txt(float size, kit::Color color, kit::Weight weight) {
  kit::TextStyle t;
  t.size = size;
  t.color = color;
  t.weight = weight;
  return t;
}

bool TextButton(kit::Ui& ui, const std::string& key, const std::string& label, const theme::Resolved& r, bool enabled,
                float size) {
  kit::ButtonOptions o;
  o.key = key;
  o.label = label;
  o.enabled = enabled;
  o.text = Txt(size, C(r.TextPrimary));
  o.style = Style{}.Pad(3, 8).Radius(5).Bg(C(r.PanelElevated)).Border(1, C(r.Separator)).NoShrink();
  o.hover_background = C(r.SidebarHover);
  // The extra check means a disabled button reports no click, whatever kit::Button returns.
  return kit::Button(ui, o).clicked && enabled;
}

bool Checkbox(kit::Ui& ui, const std::string& key, const std::string& label, bool* value, const theme::Resolved& r) {
  // The click and hover state is looked up by the same key the row box uses.
  kit::Interaction st = ui.State(key);
  Style row = Style{}.Key(key).Row().Gap(4).AlignItems(kit::Align::kCenter).WithCursor(kit::Cursor::kPointer);
  row.role = "checkbox";
  row.label = label;
  ui.Box(row, [&] {
    Style box = Style{}.Size(12, 12).Radius(3).Border(1, C(r.TextSecondary)).NoShrink();
    // A checked box is filled with the accent colour; an unchecked one shows only its border.
    if (*value) box.background = C(r.Accent);
    ui.Box(box, [] {});
    ui.Text(label, Txt(12, C(st.hovered ? r.TextPrimary : r.TextSecondary)));
  });
  if (st.clicked) {
    *value = !*value;
    return true;
  }
  return false;
}

void Segmented(kit::Ui& ui, const std::string& key, const std::vector<std::string>& labels, int* value,
               const theme::Resolved& r) {
  kit::SegmentedOptions o;
  o.key = key;
  o.labels = labels;
  o.track = Style{}.FullWidth().Gap(2).Pad(2).Radius(6).Bg(C(r.Canvas)).NoShrink();
  o.segment_padding = kit::Edges::VH(3, 4);
  o.grow_segments = true;
  o.first_when_unset = true;
  o.text = Txt(12, C(r.TextSecondary));
  o.chosen_text = C(r.TextPrimary);
  o.chosen_background = C(r.SidebarSelected);
  o.hover_background = C(r.SidebarHover);
  (void)kit::Segmented(ui, o, value);
}

// One row type serves results, problems, tests and outline entries: the shown text is also its
// accessible label, and it fills only on hover.
bool FlatHit(kit::Ui& ui, const std::string& key, const std::string& text, kit::Color color, kit::Color hover) {
  kit::Interaction st = ui.State(key);
  Style row = Style{}
                  .Key(key)
                  .Row()
                  .FullWidth()
                  .MinW(0)
                  .AlignItems(kit::Align::kCenter)
                  .Pad(1, 4)
                  .WithCursor(kit::Cursor::kPointer);
  row.role = "row";
  row.label = text;
  if (st.hovered) row.background = hover;
  ui.Box(row, [&] { ui.Text(text, Txt(12, color), Style{}.MinW(0).Grow()); });
  return st.clicked;
}

bool IconBtn(kit::Ui& ui, const std::string& key, const std::string& label, const std::string& icon, bool disabled,
             const theme::Resolved& r) {
  kit::Interaction st = ui.State(key);
  Style b = Style{}.Key(key).Size(22, 22).Radius(6).Center().NoShrink();
  b.role = "button";
  b.label = label;
  b.tooltip = label;
  b.interactive = true;
  // A disabled button keeps its tooltip and label but gets no pointer, no hover fill and no click.
  b.enabled = !disabled;
  if (!disabled) {
    b.cursor = kit::Cursor::kPointer;
    if (st.hovered) b.background = C(r.SidebarHover);
  }
  ui.Box(b, [&] { ui.Icon(icon, 14, C(r.TextSecondary)); });
  return !disabled && st.clicked;
}

// Returns an icon name and a short badge. Matching uses the lowercased name after the last '/' or
// '\\'. The git dotfiles are checked before the extension, since ".gitignore" would otherwise
// yield the extension ".gitignore". For example, "src/App.TSX" becomes "app.tsx" with ext ".tsx",
// which gives {"file", "TS"}, and "Makefile" has no dot, which gives {"file", ""}.
std::pair<std::string, std::string> IconForFile(std::string_view name, bool is_dir) {
  if (is_dir) return {"folder", ""};
  size_t sep = name.find_last_of("/\\");
  std::string base = base::ToLowerASCII(sep == std::string_view::npos ? name : name.substr(sep + 1));
  if (base == ".gitignore" || base == ".gitattributes" || base == ".gitmodules") return {"gitBranch", "Git"};
  size_t dot = base.rfind('.');
  // The extension keeps its dot and comes from the last dot, so "x.tar.lock" counts as ".lock".
  std::string ext = dot == std::string::npos ? "" : base.substr(dot);
  if (ext == ".md" || ext == ".markdown") return {"documents", "MD"};
  if (ext == ".ts" || ext == ".tsx") return {"file", "TS"};
  if (ext == ".go") return {"file", "Go"};
  if (ext == ".js" || ext == ".mjs" || ext == ".cjs" || ext == ".jsx") return {"file", "JS"};
  if (ext == ".json") return {"settings", "JSON"};
  if (ext == ".lock") return {"shield", "Lock"};
  for (const char* img : {".png", ".jpg", ".jpeg", ".gif", ".webp", ".svg", ".ico"}) {
    if (ext == img) return {"file", "Img"};
  }
  return {"file", ""};
}

namespace {

// A folder missing from the map counts as collapsed, the same as one mapped to false.
bool Expanded(const kolu::explorer::Published& f, const std::string& path) {
  auto it = f.expanded.find(path);
  return it != f.expanded.end() && it->second;
}

// The one-line input of a draft: Enter commits, Escape cancels.
void InlineInput(kit::Ui& ui, State& s, ViewState& v, const std::string& placeholder, const theme::Resolved& r) {
  // focusInline is a one-shot request: focus is taken once and the flag cleared, so later clicks
  // elsewhere can move focus away.
  if (s.focusInline) {
    v.inlineFocus.Focus(true);
    s.focusInline = false;
  }
  kit::InputOptions o;
  o.key = "explorer-inline";
  o.label = "explorer-inline";
  o.placeholder = placeholder;
  o.focus = &v.inlineFocus;
  o.text = Txt(12, C(r.TextPrimary));
  o.style = Style{}.Grow().MinW(0).Pad(2, 4).Radius(4).Border(1, C(r.FocusRing));
  bool commit = false, cancel = false;
  // Only unmodified Enter and Escape set a flag, and the handler returns true just for those keys.
  o.on_key = [&](kit::InputKeyEvent& ev) {
    if (ev.mods != kit::kModNone) return false;
    if (ev.key == kit::Key::kEnter) commit = true;
    if (ev.key == kit::Key::kEscape) cancel = true;
    return commit || cancel;
  };
  ui.TextInput(o, &s.Draft);
  // The flags set by on_key are acted on once TextInput has returned.
  if (commit) s.CommitDraft();
  if (cancel) s.CancelDraft();
}

void DraftButtons(kit::Ui& ui, State& s, const theme::Resolved& r) {
  if (TextButton(ui, "explorer-draft-confirm", i18n::T("common.confirm"), r)) s.CommitDraft();
  if (TextButton(ui, "explorer-draft-cancel", i18n::T("common.cancel"), r)) s.CancelDraft();
}

// Selects the row as well, so the menu's target is highlighted, and copies its path, name and kind
// into ViewState for RenderNodeMenu to read.
void OpenMenu(State& s, ViewState& v, const Node& n) {
  s.SelectPath(n.Path, n.IsDir);
  v.menuOpen = true;
  v.menuPath = n.Path;
  v.menuName = n.Name;
  v.menuIsDir = n.IsDir;
}

// An open folder's rows below it.
void RenderChildren(kit::Ui& ui, State& s, ViewState& v, const Node& n, int depth, const kolu::explorer::Published& f,
                    const theme::Resolved& r);

void RenderNode(kit::Ui& ui, State& s, ViewState& v, const Node& n, int depth, bool flat,
                const kolu::explorer::Published& f, const theme::Resolved& r) {
  const std::string& key = n.Path;
  // The row being renamed is replaced by the inline input, indented one 12-wide step per level;
  // the early return also hides that folder's children while it is renamed.
  if (s.renaming == n.Path) {
    ui.Box(Style{}
               .Key(key)
               .Row()
               .FullWidth()
               .MinH(28)
               .AlignItems(kit::Align::kCenter)
               .Gap(2)
               .Pad(0, 4)
               .Bg(C(r.SidebarHover)),
           [&] {
             for (int i = 0; i < depth; ++i) ui.Spacer(Style{}.W(12).NoShrink());
             InlineInput(ui, s, v, i18n::T("explorer.menu.rename"), r);
             DraftButtons(ui, s, r);
           });
    return;
  }
  // The key is the node path, which is also what RenderNodeMenu anchors to.
  kit::Interaction st = ui.State(key);
  Style row = Style{}
                  .Key(key)
                  .Row()
                  .FullWidth()
                  .H(22)
                  .AlignItems(kit::Align::kCenter)
                  .Gap(2)
                  .Pad(0, 4)
                  .WithCursor(kit::Cursor::kPointer);
  row.role = "treeitem";
  // Flat filter rows are labelled by relative path, since rows with the same name can come from
  // different folders.
  row.label = flat ? n.RelPath : n.Name;
  // Selection colour wins over hover.
  if (s.Selected == n.Path) {
    row.background = C(r.SidebarSelected);
  } else if (st.hovered) {
    row.background = C(r.SidebarHover);
  }
  ui.Box(row, [&] {
    if (!flat) {
      for (int i = 0; i < depth; ++i) {
        ui.Box(Style{}.Key("guide:" + n.Path + ":" + std::to_string(i)).Size(12, 22).Center().NoShrink(),
               [&] { ui.Spacer(Style{}.Size(1, 22).Bg(C(r.Separator))); });
      }
    }
    auto [icon, label] = IconForFile(n.Name, n.IsDir);
    // Folders show a chevron for their expanded state instead of the folder icon.
    if (n.IsDir) icon = Expanded(f, n.Path) ? "chevronDown" : "chevronRight";
    ui.Icon(icon, 12, C(r.TextSecondary), Style{}.NoShrink());
    if (!n.IsDir && !label.empty()) ui.Text(label, Txt(10, C(r.TextTertiary)), Style{}.NoShrink());
    ui.Text(n.Name, Txt(12, C(r.TextPrimary)), Style{}.MinW(0));
    // The relative path appears beside the name only when it adds something; otherwise a spacer
    // pushes the git badge to the right edge.
    if (!n.RelPath.empty() && n.RelPath != n.Name) {
      ui.Text(n.RelPath, Txt(10, C(r.TextTertiary)), Style{}.Grow().MinW(0));
    } else {
      ui.Spacer(Style{}.Grow().H(1));
    }
    if (!n.GitLetter.empty()) {
      theme::Color c = r.TextSecondary;
      // Only M, U, A and D get their own colours; any other letter stays secondary.
      if (n.GitLetter == "M") c = r.GitModified;
      if (n.GitLetter == "U") c = r.GitUntracked;
      if (n.GitLetter == "A") c = r.GitAdded;
      if (n.GitLetter == "D") c = r.GitDeleted;
      ui.Text(n.GitLetter, Txt(10, C(c), kit::Weight::kBold),
              Style{}.Key("git:" + n.Path).Role("badge", n.GitLetter).NoShrink());
    }
  });
  if (st.clicked) {
    s.SelectPath(n.Path, n.IsDir);
    v.treeFocused = true;
    // In flat mode folders are opened through OpenFile instead of toggled, because flat rows never
    // draw children.
    if (!n.IsDir || flat) {
      s.OpenFile(n.Path);
    } else {
      s.ToggleDir(n.Path);
    }
  }
  // A right-click focuses the tree and, through OpenMenu, selects the row.
  if (st.right_clicked) {
    v.treeFocused = true;
    OpenMenu(s, v, n);
  }
  if (flat) return;
  if (n.IsDir && Expanded(f, n.Path)) RenderChildren(ui, s, v, n, depth, f, r);
  // MoreEntries of 40 shows the moreEntries message with 40 after this node and any children; the
  // key uses the parent folder.
  if (n.MoreEntries == 0) return;
  // Below the level's last row shown: the folder holds more entries than a level lists.
  const std::string more = i18n::Tf("explorer.moreEntries", n.MoreEntries);
  ui.Box(Style{}
             .Key("more:" + kolu::explorer::DirName(n.Path))
             .Role("note", more)
             .Row()
             .FullWidth()
             .H(22)
             .AlignItems(kit::Align::kCenter)
             .Pad(0, 4),
         [&] {
           for (int i = 0; i < depth; ++i) ui.Spacer(Style{}.W(12).NoShrink());
           ui.Text(more, Txt(11, C(r.TextSecondary)), Style{}.MinW(0));
         });
}

void RenderChildren(kit::Ui& ui, State& s, ViewState& v, const Node& n, int depth, const kolu::explorer::Published& f,
                    const theme::Resolved& r) {
  // An unreadable folder shows a warning instead of children, with depth + 1 spacers so it lines
  // up with where children would be.
  if (n.Unreadable) {
    ui.Box(Style{}.Key("unreadable:" + n.Path).Row().FullWidth().H(22).AlignItems(kit::Align::kCenter).Pad(0, 4), [&] {
      for (int i = 0; i <= depth; ++i) ui.Spacer(Style{}.W(12).NoShrink());
      ui.Text(i18n::T("explorer.unreadable"), Txt(11, C(r.Warning)), Style{}.MinW(0));
    });
    return;
  }
  // Each level adds one to depth, which drives the indent guides and spacers.
  for (const Node& child : n.Children) RenderNode(ui, s, v, child, depth + 1, false, f, r);
}

void TreeKeys(kit::Ui& ui, State& s, ViewState& v) {
  // Tree keys are ignored while the tree is unfocused, a draft or rename is open, or a modal is
  // showing, so typing and dialog keys never reach the tree.
  if (!v.treeFocused || s.creating || !s.renaming.empty() || ui.ModalOpen()) return;
  using kit::Key;
  if (ui.ConsumeKey(Key::kDown, kit::kModNone)) s.MoveSelection(1);
  if (ui.ConsumeKey(Key::kUp, kit::kModNone)) s.MoveSelection(-1);
  if (ui.ConsumeKey(Key::kRight, kit::kModNone)) s.ExpandOrAdvanceSelected();
  if (ui.ConsumeKey(Key::kLeft, kit::kModNone)) s.CollapseOrParentSelected();
  if (ui.ConsumeKey(Key::kEnter, kit::kModNone)) s.ActivateSelected();
  // F2 starts a rename of the selection, with its base name as the draft.
  if (ui.ConsumeKey(Key::kF2, kit::kModNone) && !s.Selected.empty())
    s.BeginRename(s.Selected, kolu::explorer::BaseName(s.Selected));
  // Plain Delete asks for confirmation, while Shift+Delete goes to PermanentDeleteSelected.
  if (ui.ConsumeKey(Key::kDelete, kit::kModNone)) s.RequestDelete(s.Selected, false);
  if (ui.ConsumeKey(Key::kDelete, kit::kShift)) s.PermanentDeleteSelected();
  // Each shortcut is checked with both Ctrl and Meta; adding Alt copies the absolute path, and
  // Alt+Shift copies the relative one.
  for (unsigned mod : {static_cast<unsigned>(kit::kCtrl), static_cast<unsigned>(kit::kMeta)}) {
    if (ui.ConsumeKey(Key::kC, mod)) s.CopySelected();
    if (ui.ConsumeKey(Key::kX, mod)) s.CutSelected();
    if (ui.ConsumeKey(Key::kV, mod)) s.PasteIntoSelected();
    if (ui.ConsumeKey(Key::kD, mod)) s.DuplicateSelected();
    if (ui.ConsumeKey(Key::kC, mod | kit::kAlt) && !s.Selected.empty()) s.CopyPath(s.Selected, false);
    if (ui.ConsumeKey(Key::kC, mod | kit::kAlt | kit::kShift) && !s.Selected.empty()) s.CopyPath(s.Selected, true);
  }
}

void RenderFiles(kit::Ui& ui, State& s, ViewState& v, const theme::Resolved& r) {
  const kolu::explorer::Published& f = s.Frame();
  ui.Box(Style{}.Row().FullWidth().Wrap().Gap(2).Pad(4).AlignItems(kit::Align::kCenter).NoShrink(), [&] {
    if (IconBtn(ui, "explorer-new-file", i18n::T("explorer.newFile"), "plus", false, r)) s.BeginCreate(false);
    if (IconBtn(ui, "explorer-new-folder", i18n::T("explorer.newFolder"), "folder", false, r)) s.BeginCreate(true);
    if (IconBtn(ui, "explorer-refresh", i18n::T("common.refresh"), "refresh", false, r)) s.Reload();
    ui.Spacer(Style{}.W(6));
    Checkbox(ui, "explorer-show-hidden", i18n::T("explorer.showHidden"), &s.ShowHidden, r);
  });
  ui.Box(Style{}.Row().FullWidth().Pad(kit::Edges{0, 4, 4, 4}).NoShrink(), [&] {
    kit::InputOptions o;
    o.key = "explorer-filter";
    o.label = "explorer-filter";
    o.placeholder = i18n::T("explorer.filter");
    o.text = Txt(12, C(r.TextPrimary));
    o.style = Style{}.Grow().MinW(0).Pad(3, 6).Radius(4).Bg(C(r.Canvas)).Border(1, C(r.Separator));
    kit::InputResult in = ui.TextInput(o, &s.Filter);
    // Focusing the filter takes focus from the tree, so arrows and Delete edit the text instead.
    if (in.focused) v.treeFocused = false;
  });
  if (s.creating) {
    ui.Box(Style{}.Row().FullWidth().Gap(4).Pad(kit::Edges{0, 4, 4, 4}).AlignItems(kit::Align::kCenter).NoShrink(),
           [&] {
             InlineInput(ui, s, v, i18n::T(s.createIsDir ? "explorer.newFolder" : "explorer.newFile"), r);
             DraftButtons(ui, s, r);
           });
  }
  if (f.filterBusy) {
    ui.Text(i18n::T("explorer.filtering"), Txt(10, C(r.TextSecondary)), Style{}.Pad(kit::Edges{0, 4, 2, 4}).NoShrink());
  }
  TreeKeys(ui, s, v);
  // A non-blank filter switches the list to the filter's flat results, drawn without depth or
  // children.
  bool flat = !base::TrimSpace(s.Filter).empty();
  const kolu::explorer::NodeList& rows = flat ? f.filter : f.nodes;
  Style area = Style{}.Key(std::string(kKeyTree)).Column().Grow().FullWidth().MinH(0).ScrollY();
  area.role = "tree";
  area.label = std::string(kKeyTree);
  ui.Box(area, [&] {
    // A missing list and an empty one both show the empty message.
    if (!rows || rows->empty()) {
      ui.Text(i18n::T("explorer.empty"), Txt(12, C(r.TextTertiary)), Style{}.Pad(8));
      return;
    }
    for (const Node& n : *rows) RenderNode(ui, s, v, n, 0, flat, f, r);
    // The outline filled by OutlineFile is listed under the tree; its entries jump to their line
    // at column 1.
    if (!f.outline.empty()) {
      ui.Text(i18n::T("explorer.outline"), Txt(12, C(r.TextSecondary)), Style{}.Pad(4));
      for (const auto& sym : f.outline) {
        if (FlatHit(ui, "sym:" + f.outlinePath + ":" + sym.Name, sym.Name, C(r.TextPrimary), C(r.SidebarHover))) {
          s.Jump(f.outlinePath, sym.Line, 1);
        }
      }
    }
  });
}

}  // namespace

// Does nothing if any pointer is null; Prepare runs before Frame() is read.
void ExplorerView(kit::Ui* ui_ptr, State* s, ViewState* v) {
  if (ui_ptr == nullptr || s == nullptr || v == nullptr) return;
  kit::Ui& ui = *ui_ptr;
  s->Prepare();
  // The theme is resolved on every call from Dark and PaletteName, so a change to either shows on
  // the next draw.
  theme::Resolved r = theme::Resolve(s->Dark, theme::PaletteByName(s->PaletteName));
  const kolu::explorer::Published& f = s->Frame();
  Style panel = Style{}.Key(std::string(kKeyPanel)).Column().Fill().Bg(C(r.Sidebar));
  panel.role = "region";
  panel.label = std::string(kKeyPanel);
  ui.Box(panel, [&] {
    if (f.lastErr) {
      Style banner = Style{}
                         .Key("explorer-error")
                         .Row()
                         .FullWidth()
                         .Pad(4)
                         .Gap(4)
                         .AlignItems(kit::Align::kCenter)
                         .Bg(C(r.DangerFill))
                         .NoShrink();
      banner.role = "alert";
      banner.label = f.lastErr->Message();
      ui.Box(banner, [&] {
        kit::TextStyle t = Txt(12, C(r.OnAccent));
        t.max_lines = 3;
        ui.Text(f.lastErr->Message(), t, Style{}.Grow().MinW(0));
        // Dismissing clears the error through SetLastError, the same path a successful reveal
        // uses.
        if (TextButton(ui, "explorer.error.dismiss", i18n::T("explorer.error.dismiss"), r)) {
          s->SetLastError(std::nullopt);
        }
      });
    }
    ui.Box(Style{}.Row().FullWidth().Pad(kit::Edges{4, 4, 0, 4}).NoShrink(), [&] {
      Segmented(ui, "explorer-tabs",
                {i18n::T("explorer.tab.files"), i18n::T("explorer.tab.search"), i18n::T("explorer.tab.problems"),
                 i18n::T("explorer.tab.tests")},
                &s->Tab, r);
    });
    if (f.working) {
      ui.Box(
          Style{}.Key("explorer-working").Row().FullWidth().Gap(6).Pad(2, 6).AlignItems(kit::Align::kCenter).NoShrink(),
          [&] {
            kit::Spinner(ui, 10, C(r.TextSecondary), "explorer-working-spin");
            ui.Text(i18n::T("explorer.working"), Txt(11, C(r.TextSecondary)));
          });
    }
    // Any tab value other than search, problems or tests draws the Files tab.
    switch (s->Tab) {
      case kolu::explorer::kTabSearch:
        RenderSearch(ui, *s, r);
        break;
      case kolu::explorer::kTabProblems:
        RenderProblems(ui, *s, r);
        break;
      case kolu::explorer::kTabTests:
        RenderTests(ui, *s, r);
        break;
      default:
        RenderFiles(ui, *s, *v, r);
        break;
    }
  });
  // The menu and dialogs are drawn outside the panel box on every call; each draws nothing while
  // closed.
  RenderNodeMenu(ui, *s, *v, r);
  RenderExplorerDialogs(ui, *s, r);
}

}  // namespace kolu::ui::explorer
