/*
 * Draws the document center for one frame from a DocumentCenterStore and an optional editor
 * Manager, and turns clicks into store changes and callback calls. RenderDocumentCenter first
 * releases documents closed in the previous frame and opens any dropped files. It then lays out
 * the sidebar, the tab strip and the active document, and draws the tab menu popover and the
 * save-before-close modal last. Closing goes through RequestClose: a host callback takes over when
 * set, a clean document closes at once, and a modified one is parked in closePath/closeOpen for
 * the modal. FinishClose only updates the store and queues the path in closedInFrame;
 * ReleaseClosed tells the manager and OnClose at the start of the next frame.
 */
#include "ui/docs/doc_center.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/text.h"
#include "i18n/i18n.h"
#include "ui/docs/markdown_panel.h"
#include "ui/docs/parts.h"
#include "ui/kit/theme_palette.h"
#include "ui/kit/widgets.h"

namespace kolu::ui::docs {
namespace ed = kolu::editor;
using kit::C;
using kit::Style;

namespace {

// Returns the part after the last '/', or the whole path when it has none: "/a/b.txt" gives
// "b.txt" and "b.txt" stays "b.txt"; a trailing slash gives an empty name.
std::string NameOf(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Names the directory that holds the file, shown under a recent file's name: "/home/u/a.txt" gives
// "u". A path with no slash, or whose only slash comes first ("/a.txt"), gives an empty hint, and
// so does a parent named "." or "\\".
std::string ParentHint(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos || slash == 0) return {};
  const std::string parent = NameOf(path.substr(0, slash));
  return parent == "." || parent == "\\" ? std::string() : parent;
}

// Any successful stat counts, so a directory also exists here.
bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Only directories pass; used to keep a folder path from being handed to Manager::Open.
bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Bundles what every render helper needs for one frame. All members are references or pointers
// borrowed from RenderDocumentCenter's caller, so a Ctx must not outlive that call. manager may be
// null, and the helpers then skip the editor side.
struct Ctx {
  kit::Ui& ui;
  ed::DocumentCenterStore& store;
  ed::Manager* manager;
  const DocCenterCallbacks& cb;
  const theme::Resolved& r;
};

// A document is dirty when its text buffer reports unsaved edits or it carries its own Modified
// flag. With no manager, or no loaded document, nothing counts as dirty, so such a document closes
// without asking.
bool DocDirty(const Ctx& c, const std::string& path) {
  if (c.manager == nullptr) return false;
  ed::DocumentPtr doc = c.manager->Get(path);
  return doc && ((doc->Buffer && doc->Buffer->Modified()) || doc->Modified);
}

// Removes the path from the open set and drops its remembered markdown mode right away, but defers
// releasing the document. This frame may still draw it further down, so the manager close and
// OnClose wait for ReleaseClosed at the start of the next frame.
void FinishClose(const Ctx& c, const std::string& path) {
  c.store.Close(path);
  c.store.ForgetMarkdownMode(path);
  c.store.closedInFrame.push_back(path);
}

// The documents closed in the last frame go now that nothing draws them any more.
void ReleaseClosed(const Ctx& c) {
  // Swapping empties the queue first, so each queued path is handled exactly once.
  std::vector<std::string> closed;
  closed.swap(c.store.closedInFrame);
  if (closed.empty()) return;
  // The open set is read once after the swap; checking against it lets a document reopened before
  // its release keep its loaded manager document and report no close.
  const std::vector<std::string> open = c.store.OpenPaths();
  for (const std::string& path : closed) {
    if (std::find(open.begin(), open.end(), path) != open.end()) continue;  // opened again meanwhile
    if (c.manager != nullptr) (void)c.manager->Close(path);
    if (c.cb.OnClose) c.cb.OnClose(path);
  }
}

// A host OnRequestClose owns the whole decision, and nothing else changes here. Without one, a
// clean document closes now. A dirty one is parked in closePath with closeOpen set, and
// RenderCloseDialog asks about it; only one path can be parked, so a later dirty close replaces
// the earlier one.
void RequestClose(const Ctx& c, const std::string& path) {
  if (c.cb.OnRequestClose) {
    c.cb.OnRequestClose(path);
    return;
  }
  if (!DocDirty(c, path)) {
    FinishClose(c, path);
    return;
  }
  c.store.closePath = path;
  c.store.closeOpen = true;
}

// The store decides whether the path can be opened; if it refuses, neither the manager nor
// OnOpenFile hears of it.
void OpenRecent(const Ctx& c, const std::string& path) {
  if (!c.store.Open(path)) return;
  if (c.manager != nullptr) (void)c.manager->Open(path);
  if (c.cb.OnOpenFile) c.cb.OnOpenFile(path);
}

void OpenDropped(const Ctx& c, std::vector<std::string> paths) {
  ed::DocumentCenterStore* store = &c.store;
  ed::Manager* manager = c.manager;
  auto open_file = c.cb.OnOpenFile;
  // The task copies the store and manager pointers and the OnOpenFile function rather than
  // capturing the Ctx, because under RunTask it may run after this frame's Ctx is gone.
  auto work = [store, manager, open_file, paths = std::move(paths)] {
    for (const std::string& p : paths) {
      struct stat st {};
      // Only regular files open. Directories and paths that no longer exist are skipped without
      // notice, and the remaining drops keep their order.
      if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (!store->Open(p)) continue;
      if (manager != nullptr) (void)manager->Open(p);
      if (open_file) open_file(p);
    }
  };
  // Files open off the UI thread only when both RunTask and OnInvalidate are set, so the finished
  // task can ask for a redraw; otherwise they open synchronously in this frame.
  if (c.cb.OnInvalidate && c.cb.RunTask) {
    c.cb.RunTask([work = std::move(work), done = c.cb.OnInvalidate] {
      work();
      done();
    });
  } else {
    work();
  }
}

// One row of the sidebar lists.
void FlatRow(const Ctx& c, const std::string& key, const std::string& icon, const std::string& label,
             const std::string& hint, bool selected, bool dirty, const std::function<void()>& click,
             const std::function<void()>& remove, const std::function<void(const std::string& anchor)>& menu = {}) {
  // The key identifies the row; its inner button is key+":button" and its close icon "x:"+key, so
  // keys must be unique within the frame. A click on the button runs click and a click on the
  // close icon runs remove. A right click on the row or the button runs menu, with the key it
  // landed on as the popover anchor.
  kit::Ui& ui = c.ui;
  const kit::Interaction row_st = ui.State(key);
  Style row = Style{}.Key(key).Row().FullWidth().MinH(22).Radius(6).AlignItems(kit::Align::kCenter).Gap(2);
  if (selected) {
    row.background = C(c.r.SidebarSelected);
  } else if (row_st.hovered || ui.ContainsMouse(key)) {
    row.background = C(c.r.SidebarHover);
  }
  row.interactive = true;
  // Read before the box is laid out, so the close icon's visibility is known while the row is
  // drawn.
  const bool hovered = ui.ContainsMouse(key);
  bool clicked = false, right = row_st.right_clicked;
  std::string right_on = key;
  ui.Box(row, [&] {
    const std::string bkey = key + ":button";
    const kit::Interaction st = ui.State(bkey);
    // A right click on the inner button anchors the menu there instead of on the outer row.
    if (st.right_clicked) right_on = bkey;
    right = right || st.right_clicked;
    Style b = Style{}
                  .Key(bkey)
                  .Row()
                  .Grow()
                  .MinW(0)
                  .MinH(22)
                  .Pad(2, 4)
                  .Radius(6)
                  .Gap(4)
                  .AlignItems(kit::Align::kCenter)
                  .WithCursor(kit::Cursor::kPointer)
                  .Role("doc-row", label);
    // Pressed feedback, only for rows not already highlighted as selected.
    if (!selected && st.held) b.background = C(c.r.SidebarSelected);
    ui.Box(b, [&] {
      ui.Icon(icon, 14, C(c.r.TextSecondary), Style{}.NoShrink());
      ui.Box(Style{}.Column().Grow().MinW(0), [&] {
        ui.Text(label, DocText(12, C(c.r.TextPrimary)));
        if (!hint.empty()) ui.Text(hint, DocText(10, C(c.r.TextTertiary)));
      });
      if (dirty) ui.Box(Style{}.Size(6, 6).Radius(3).Bg(C(c.r.Warning)).NoShrink(), [] {});
    });
    clicked = st.clicked;
    // The close icon appears only on the selected or hovered row, and only when a remove action
    // exists.
    if (remove && (selected || hovered)) {
      const std::string xkey = "x:" + key;
      if (kit::IconButton(ui, xkey, "close", i18n::T("doccenter.close") + " " + label, 18, 11, C(c.r.TextTertiary),
                          C(c.r.SidebarHover))
              .clicked)
        remove();
    }
  });
  // Click and menu run after the box closes, so they change the store only once the row has been
  // drawn.
  if (clicked && click) click();
  if (right && menu) menu(right_on);
}

void SectionHeading(kit::Ui& ui, const std::string& title, const theme::Resolved& r) {
  ui.Text(title, DocText(12, C(r.TextSecondary), kit::Weight::kBold));
}

void Muted(kit::Ui& ui, const std::string& text, const theme::Resolved& r) {
  ui.Text(text, DocText(10, C(r.TextTertiary)));
}

// Stores the target and the anchor. RenderTabMenu draws the popover at the end of the frame and
// keeps it while menuOpen stays true.
void OpenMenu(const Ctx& c, const std::string& path, const std::string& anchor) {
  c.store.menuPath = path;
  c.store.menuAnchor = anchor;
  c.store.menuOpen = true;
}

// Three sections sit under a title row and the filter input: open documents (only when any are
// open), recent files with a Clear action, and recent projects. The filter applies to open
// documents and recent files but not to projects.
void RenderSidebar(const Ctx& c) {
  kit::Ui& ui = c.ui;
  const theme::Resolved& r = c.r;
  ui.Box(Style{}.Key("doccenter-sidebar").Column().W(240).FullHeight().NoShrink().Bg(C(r.Sidebar)), [&] {
    ui.Box(Style{}.Row().FullWidth().H(32).Pad(4).Gap(4).AlignItems(kit::Align::kCenter).NoShrink(), [&] {
      ui.Icon("documents", 14, C(r.Accent), Style{}.NoShrink());
      ui.Text(i18n::T("doccenter.title"), DocText(13, C(r.TextPrimary), kit::Weight::kBold), Style{}.Grow().MinW(0));
      if (kit::IconButton(ui, "doccenter-open-file", "plus", i18n::T("doccenter.openFile"), 22, 12, C(r.TextSecondary),
                          C(r.SidebarHover))
              .clicked &&
          c.cb.OnPickFile)
        c.cb.OnPickFile();
    });
    ui.Box(Style{}.Column().FullWidth().Pad(kit::Edges{0, 4, 4, 4}).NoShrink(), [&] {
      kit::InputOptions in;
      in.key = "doccenter-filter";
      in.placeholder = i18n::T("doccenter.filter");
      in.label = "doccenter-filter";
      in.style = Style{}.FullWidth().Radius(6);
      ui.TextInput(in, &c.store.Filter);
    });
    ui.Box(Style{}.Key("doccenter-lists").Column().Grow().FullWidth().MinH(0).ScrollY().Pad(4), [&] {
      ui.Box(Style{}.Column().FullWidth().Gap(8), [&] {
        const std::vector<std::string> open = c.store.OpenPaths();
        const std::string active = c.store.ActivePath();
        if (!open.empty()) {
          ui.Box(Style{}.Column().FullWidth().Gap(2), [&] {
            SectionHeading(ui, i18n::T("doccenter.openDocuments"), r);
            // Each open row selects its document, closes it through RequestClose, or opens the tab
            // menu. The row lambdas capture c by reference, which holds because FlatRow runs them
            // within this frame.
            for (const std::string& p : open) {
              if (!DocFilterMatches(c.store.Filter, p)) continue;
              FlatRow(
                  c, "open:" + p, "file", NameOf(p), "", p == active, DocDirty(c, p),
                  [&c, p] {
                    c.store.Activate(p);
                    if (c.cb.OnSelect) c.cb.OnSelect(p);
                  },
                  [&c, p] { RequestClose(c, p); }, [&c, p](const std::string& at) { OpenMenu(c, p, at); });
            }
          });
        }
        const std::vector<ed::RecentFile> recent = c.store.RecentFiles();
        ui.Box(Style{}.Column().FullWidth().Gap(2), [&] {
          ui.Box(Style{}.Row().FullWidth().Gap(4).AlignItems(kit::Align::kCenter), [&] {
            ui.Box(Style{}.Grow().MinW(0), [&] { SectionHeading(ui, i18n::T("doccenter.recentFiles"), r); });
            // Clear shows whenever recent files exist, even when the filter hides all of them; in
            // that case the empty notice below also appears, because any stays false.
            if (!recent.empty() &&
                ToolButton(ui, "doccenter-clear", i18n::T("doccenter.clear"), C(r.TextTertiary), r, 4).clicked)
              (void)c.store.ClearRecent();
          });
          bool any = false;
          for (const ed::RecentFile& f : recent) {
            if (!DocFilterMatches(c.store.Filter, f.Path)) continue;
            any = true;
            const std::string p = f.Path;
            FlatRow(
                c, "recent:" + p, "file", NameOf(p), ParentHint(p), false, false, [&c, p] { OpenRecent(c, p); },
                [&c, p] { (void)c.store.RemoveRecentFile(p); });
          }
          if (!any) Muted(ui, i18n::T("doccenter.emptyRecent"), r);
        });
        const std::vector<ed::RecentProject> projects = c.store.RecentProjects();
        ui.Box(Style{}.Column().FullWidth().Gap(2), [&] {
          SectionHeading(ui, i18n::T("doccenter.recentProjects"), r);
          for (const ed::RecentProject& pr : projects) {
            const std::string p = pr.Path;
            // A project shows its stored name when it has one, otherwise the last path part, with
            // the full path as its hint. Project rows get no context menu.
            FlatRow(
                c, "project:" + p, "folder", pr.Name.empty() ? NameOf(p) : pr.Name, p, false, false,
                [&c, p] {
                  if (c.cb.OnOpenProject) c.cb.OnOpenProject(p);
                },
                [&c, p] { (void)c.store.RemoveRecentProject(p); });
          }
          if (projects.empty()) Muted(ui, i18n::T("doccenter.emptyProjects"), r);
        });
      });
    });
  });
}

// Draws nothing when no documents are open; otherwise one tab per open path, in the store's order
// and never filtered.
void RenderTabs(const Ctx& c) {
  const std::vector<std::string> open = c.store.OpenPaths();
  if (open.empty()) return;
  kit::Ui& ui = c.ui;
  const theme::Resolved& r = c.r;
  const std::string active = c.store.ActivePath();
  ui.Box(Style{}.Key("doccenter-tabs").Row().FullWidth().H(28).NoShrink().ScrollX().Bg(C(r.PanelElevated)), [&] {
    ui.Box(Style{}.Row().H(28).Pad(2, 4).Gap(2).AlignItems(kit::Align::kCenter), [&] {
      for (const std::string& p : open) {
        const std::string name = NameOf(p);
        const std::string rkey = "tabrow:" + p;
        const kit::Interaction row_st = ui.State(rkey);
        Style row = Style{}
                        .Key(rkey)
                        .Row()
                        .H(22)
                        .Pad(0, 4)
                        .Gap(2)
                        .Radius(6)
                        .AlignItems(kit::Align::kCenter)
                        .NoShrink()
                        .Bg(C(p == active ? r.SidebarSelected : r.Sidebar))
                        .Interactive();
        bool select = false, close = false;
        ui.Box(row, [&] {
          // A dot before the label marks a modified document.
          if (DocDirty(c, p)) ui.Text("\u25CF", DocText(12, C(r.Warning)), Style{}.NoShrink());
          kit::ButtonOptions b;
          b.key = "tab:" + p;
          b.label = name;
          b.style = Style{}.H(20).Pad(0, 6).WithCursor(kit::Cursor::kPointer).Role("doc-tab", name);
          b.text = DocText(12, C(r.TextPrimary));
          b.hover_background = C(r.SidebarHover);
          b.pressed_background = C(r.SidebarSelected);
          const kit::Interaction t = kit::Button(ui, b);
          select = t.clicked;
          // A right click on the label anchors the menu at the button; a right click elsewhere on
          // the row anchors it at the row (checked after the box).
          if (t.right_clicked) OpenMenu(c, p, b.key);
          close = kit::IconButton(ui, "close:" + p, "close", i18n::T("doccenter.close") + " " + name, 18, 11,
                                  C(r.TextTertiary), C(r.SidebarHover))
                      .clicked;
        });
        if (row_st.right_clicked) OpenMenu(c, p, rkey);
        // Selection and close are applied after the row box finishes, so the store doesn't change
        // while the row is being drawn.
        if (select) {
          c.store.Activate(p);
          if (c.cb.OnSelect) c.cb.OnSelect(p);
        }
        if (close) RequestClose(c, p);
      }
    });
  });
}

// Acts on menuPath. The popover stays until an item or a dismissal clears menuOpen through the
// pointer handed to Popover.
void RenderTabMenu(const Ctx& c) {
  if (!c.store.menuOpen) return;
  kit::Ui& ui = c.ui;
  const std::string path = c.store.menuPath;
  const std::vector<std::string> open = c.store.OpenPaths();
  kit::PopoverOptions po;
  po.key = "doccenter-menu";
  // With no stored anchor, falls back to the tab row key that RenderTabs uses.
  po.anchor_key = c.store.menuAnchor.empty() ? "tabrow:" + path : c.store.menuAnchor;
  po.at_mouse = true;
  po.style = Style{}.W(220).Pad(4).Radius(8).Bg(C(c.r.PanelElevated)).Border(1, C(c.r.Separator));
  ui.Popover(po, &c.store.menuOpen, [&] {
    auto item = [&](const char* key, bool disabled = false) {
      kit::MenuItemOptions o;
      o.key = std::string("doccenter-menu:") + key;
      o.label = i18n::T(key);
      o.disabled = disabled;
      return ui.MenuItem(o);
    };
    // Closes several documents. A path goes through RequestClose on its own when a host close
    // callback exists or the document is dirty, so hosts get their per-document hook and dirty
    // ones reach the dialog. Only when no path needed that does the single store call one_step
    // run.
    auto group = [&](const std::vector<std::string>& paths, const std::function<void()>& one_step) {
      bool passed = false;
      for (const std::string& p : paths) {
        if (c.cb.OnRequestClose || c.cb.OnClose || DocDirty(c, p)) {
          RequestClose(c, p);
          passed = true;
        }
      }
      if (!passed) one_step();
    };
    // Save prefers the host OnSave, then the manager; with neither, the item does nothing.
    if (item("doccenter.menu.save")) {
      if (c.cb.OnSave) {
        c.cb.OnSave(path);
      } else if (c.manager != nullptr) {
        (void)c.manager->Save(path);
      }
    }
    // Save As is listed only when the host supplies it: the && order keeps the item from being
    // drawn at all otherwise.
    if (c.cb.OnSaveAs && item("doccenter.menu.saveAs")) c.cb.OnSaveAs(path);
    kit::HairlineH(ui, kit::kAuto, C(c.r.Separator));
    if (item("doccenter.menu.close")) RequestClose(c, path);
    // Disabled with fewer than two open documents, since there is nothing else to close.
    if (item("doccenter.menu.closeOthers", open.size() < 2)) {
      std::vector<std::string> others;
      for (const std::string& p : open)
        if (p != path) others.push_back(p);
      group(others, [&] { c.store.CloseOther(path); });
    }
    if (item("doccenter.menu.closeAll")) group(open, [&] { c.store.CloseAll(); });
    if (c.cb.OnReveal) {
      kit::HairlineH(ui, kit::kAuto, C(c.r.Separator));
      if (item("doccenter.menu.reveal")) c.cb.OnReveal(path);
    }
  });
}

void RenderEmpty(const Ctx& c) {
  kit::Ui& ui = c.ui;
  const theme::Resolved& r = c.r;
  ui.Box(Style{}.Key("doccenter-empty").Column().Grow().FullWidth().Center().Pad(24).Gap(8).Role("doccenter-empty"),
         [&] {
           ui.Icon("documents", 32, C(r.TextTertiary));
           ui.Text(i18n::T("doccenter.title"), DocText(16, C(r.TextPrimary), kit::Weight::kBold));
           kit::TextStyle sub = DocText(12, C(r.TextSecondary), kit::Weight::kRegular, 0);
           sub.align = kit::TextAlign::kCenter;
           ui.Text(i18n::T("doccenter.emptySubtitle"), sub, Style{}.MaxW(420));
           kit::ButtonOptions b;
           b.key = "doccenter-empty-open";
           b.label = i18n::T("doccenter.openFile");
           b.style = Style{}.H(32).Pad(0, 14).Radius(6).Bg(C(r.AccentFill)).WithCursor(kit::Cursor::kPointer);
           b.style.Role("button", b.label);
           b.text = DocText(12, C(r.OnAccent));
           if (kit::Button(ui, b).clicked && c.cb.OnPickFile) c.cb.OnPickFile();
         });
}

void RenderMissing(const Ctx& c, const std::string& path) {
  c.ui.Box(Style{}
               .Key("doccenter-missing")
               .Column()
               .Grow()
               .FullWidth()
               .Center()
               .Pad(24)
               .Gap(4)
               .Role("doccenter-missing", path),
           [&] {
             c.ui.Text(i18n::T("doccenter.missing"), DocText(13, C(c.r.Danger), kit::Weight::kBold));
             c.ui.Text(path, DocText(12, C(c.r.TextSecondary), kit::Weight::kRegular, 2));
           });
}

// Shows the modal for the document parked by RequestClose. The outcome is 0 for Don't Save (close
// without saving), 1 for Cancel (only hide the dialog), 2 for Save (save through the manager,
// close on success), and -1 when no button was pressed this frame.
void RenderCloseDialog(const Ctx& c) {
  if (!c.store.closeOpen) return;
  kit::Ui& ui = c.ui;
  const theme::Resolved& r = c.r;
  int outcome = -1;
  kit::ModalOptions mo;
  mo.card = Style{}.W(380).Pad(16).Gap(10).Radius(10).Bg(C(r.PanelElevated)).Border(1, C(r.Separator));
  const bool dismissed = ui.Modal("doccenter-save", &c.store.closeOpen, mo, [&] {
    ui.Text(i18n::T("doccenter.saveTitle"), DocText(14, C(r.TextPrimary), kit::Weight::kBold));
    ui.Text(i18n::T("doccenter.saveBody"), DocText(12, C(r.TextSecondary), kit::Weight::kRegular, 0));
    ui.Box(Style{}.Row().FullWidth().Gap(6).JustifyContent(kit::Justify::kEnd), [&] {
      if (ToolButton(ui, "doccenter-save:0", i18n::T("doccenter.dontSave"), C(r.TextPrimary), r).clicked) outcome = 0;
      if (ToolButton(ui, "doccenter-save:1", i18n::T("common.cancel"), C(r.TextPrimary), r).clicked) outcome = 1;
      if (ToolButton(ui, "doccenter-save:2", i18n::T("editor.save"), C(r.Accent), r).clicked) outcome = 2;
    });
  });
  // Any choice or a dismissal hides the dialog; the Save branch below may show it again.
  if (dismissed || outcome >= 0) c.store.closeOpen = false;
  const std::string path = c.store.closePath;
  if (outcome == 0) {
    FinishClose(c, path);
  } else if (outcome == 2) {
    // Without a manager there is nothing to save through, so the document just closes. A failed
    // save shows the dialog again and keeps the document open with its edits.
    if (c.manager == nullptr) {
      FinishClose(c, path);
    } else if (c.manager->Save(path)) {
      FinishClose(c, path);
    } else {
      c.store.closeOpen = true;
    }
  }
}

// Starts from the host's EditorOptions and fills each field the host left empty: the manager, the
// store's palette, the theme, and a workspace root taken from the file's directory ("/tmp/a/b.txt"
// gives "/tmp/a", a bare name gives ""). Key is always overwritten, so the editor view has one
// fixed key inside the document center.
editor::EditorViewOptions EditorOptionsFor(const Ctx& c, const ed::DocumentPtr& doc) {
  editor::EditorViewOptions o = c.cb.EditorOptions ? c.cb.EditorOptions(doc) : editor::EditorViewOptions{};
  if (o.Manager == nullptr) o.Manager = c.manager;
  if (o.PaletteName.empty()) o.PaletteName = c.store.PaletteName;
  if (o.WorkspaceRoot.empty()) {
    const size_t slash = doc->Path.find_last_of('/');
    o.WorkspaceRoot = slash == std::string::npos ? std::string() : doc->Path.substr(0, slash);
  }
  if (!o.OnSave) {
    ed::Manager* m = c.manager;
    // The default save checks for changes on disk first. When the manager reports that conflict by
    // this exact message, the document's ExternalConflict flag is set under its mutex instead of
    // overwriting the file.
    o.OnSave = [m](ed::Document& d) {
      if (m == nullptr) return;
      Status s = m->SaveWithConflictCheck(d.Path, false);
      if (!s && s.error().Message() == "editor: file modified externally on disk") {
        std::lock_guard lock(d.mu);
        d.ExternalConflict = true;
      }
    };
  }
  if (o.Theme == nullptr) o.Theme = c.cb.Theme;
  o.Key = "doccenter-editor";
  return o;
}

}  // namespace

// A blank or whitespace-only filter matches everything. Matching is case-insensitive on the
// trimmed filter: "  md " becomes "md" and matches ".../Readme.MD".
bool DocFilterMatches(std::string_view filter, std::string_view path) {
  const std::string f = base::ToLowerASCII(base::TrimSpace(filter));
  if (f.empty()) return true;
  return base::ToLowerASCII(NameOf(path)).find(f) != std::string::npos ||
         base::ToLowerASCII(path).find(f) != std::string::npos;
}

// Without a store only a placeholder is drawn. The theme comes from the host, or else from the
// light frame colours of the store's palette.
void RenderDocumentCenter(kit::Ui& ui, ed::DocumentCenterStore* store, ed::Manager* manager,
                          const DocCenterCallbacks& cb) {
  const theme::Resolved r =
      cb.Theme != nullptr ? *cb.Theme : editor::FrameColorsNamed(false, store ? store->PaletteName : "");
  if (store == nullptr) {
    ui.Box(Style{}.Column().Fill().Bg(C(r.Canvas)).Pad(12),
           [&] { ui.Text(i18n::T("doccenter.emptyOpen"), DocText(13, C(r.TextSecondary))); });
    return;
  }
  Ctx c{ui, *store, manager, cb, r};
  // Runs before anything is drawn, so last frame's closes are released while no widget of this
  // frame refers to them.
  ReleaseClosed(c);
  std::vector<std::string> dropped = ui.TakeDroppedFiles();
  if (!dropped.empty()) OpenDropped(c, std::move(dropped));
  ui.Box(Style{}.Key("doccenter").Row().Fill().MinH(0).Bg(C(r.Canvas)).Role("document-center"), [&] {
    RenderSidebar(c);
    kit::HairlineV(ui, kit::kAuto, C(r.Separator));
    ui.Box(Style{}.Key("doccenter-main").Column().Grow().FullHeight().MinW(0), [&] {
      RenderTabs(c);
      const std::string active = store->ActivePath();
      // An active path that has vanished from disk shows a notice instead of an editor; its tab
      // stays, and the editor returns once the file exists again.
      if (!active.empty() && !FileExists(active)) {
        RenderMissing(c, active);
        return;
      }
      ed::DocumentPtr doc;
      // A document that isn't loaded yet is opened through the manager on demand. Folders are kept
      // out, and a failed open falls through to the empty view.
      if (manager != nullptr && !active.empty()) {
        doc = manager->Get(active);
        if (!doc && !IsFolder(active)) {
          auto opened = manager->Open(active);
          if (opened) doc = *opened;
        }
      }
      if (!doc) {
        RenderEmpty(c);
        return;
      }
      editor::EditorViewOptions o = EditorOptionsFor(c, doc);
      // Markdown files get the preview panel, using the per-path mode kept by the store so the
      // mode survives switching tabs; other files get the plain code editor.
      if (ed::IsMarkdownPath(doc->Path)) {
        std::shared_ptr<int> mode = store->MarkdownMode(doc->Path);
        MarkdownPanelState* st = cb.MarkdownState ? cb.MarkdownState(doc->Path) : nullptr;
        RenderMarkdownPanelOpts(ui, doc, mode.get(), o, st);
      } else {
        editor::RenderCodeEditor(ui, doc, o);
      }
    });
  });
  // The menu and the dialog are drawn last so they sit above the main layout.
  RenderTabMenu(c);
  RenderCloseDialog(c);
}

}  // namespace kolu::ui::docs
