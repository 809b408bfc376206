// The tree rows' context menu and the delete and replace-all confirmations.
#include <set>

#include "explorer/fsread.h"
#include "i18n/i18n.h"
#include "ui/explorer/parts.h"

namespace kolu::ui::explorer {
namespace {

using kit::Style;
using kolu::explorer::State;

// A folder stands for itself, while a file yields its DirName, so New File, New Folder and Paste
// chosen on a file's row act on the folder that holds the file.
std::string FolderOf(const std::string& path, bool is_dir) { return is_dir ? path : kolu::explorer::DirName(path); }

// A confirmation with a title, a body and two buttons: 0 cancel, 1 confirm, -1 no answer yet
// (a dismissal reads as cancel).
int Confirm(kit::Ui& ui, const std::string& key, bool* open, const std::string& title, const std::string& body,
            const std::string& confirm, const theme::Resolved& r) {
  // Stays -1 unless a button click, a dismissal or Enter settles it in this call; callers act only
  // on 0 or 1.
  int answer = -1;
  kit::ModalOptions mo;
  mo.card = Style{}.Key(key).W(380).Pad(20).Gap(12).Radius(10).Bg(C(r.PanelElevated)).Border(1, C(r.Separator));
  bool dismissed = ui.Modal(key, open, mo, [&] {
    ui.Text(title, Txt(14, C(r.TextPrimary), kit::Weight::kBold));
    kit::TextStyle t = Txt(12, C(r.TextSecondary));
    t.max_lines = 0;
    ui.Text(body, t);
    ui.Box(Style{}.Row().FullWidth().Gap(8).JustifyContent(kit::Justify::kEnd), [&] {
      if (TextButton(ui, key + ".cancel", i18n::T("common.cancel"), r)) answer = 0;
      if (TextButton(ui, key + ".confirm", confirm, r)) answer = 1;
    });
  });
  // A dismissal counts as cancel only when no button answered first, so a click on confirm in the
  // same frame still wins.
  if (dismissed && answer < 0) answer = 0;
  // Enter confirms only while the dialog is still open and unanswered; consuming the key stops
  // later handlers in the frame from also acting on it.
  if (answer < 0 && *open && ui.ConsumeKey(kit::Key::kEnter, kit::kModNone)) answer = 1;
  // Any answer closes the dialog, and callers draw it only while the flag is set, so an answer is
  // acted on once.
  if (answer >= 0) *open = false;
  return answer;
}

}  // namespace

// Draws the row menu while v.menuOpen is set; OpenMenu in view.cpp fills in its target on a
// right-click.
void RenderNodeMenu(kit::Ui& ui, State& s, ViewState& v, const theme::Resolved& r) {
  if (!v.menuOpen) return;
  kit::PopoverOptions po;
  po.key = "explorer-menu";
  // RenderNode keys each row by its path, so this ties the popover to the clicked row, and
  // at_mouse places it at the pointer.
  po.anchor_key = v.menuPath;
  po.at_mouse = true;
  po.style = Style{}.W(240).Pad(4).Gap(0).Radius(8).Bg(C(r.PanelElevated)).Border(1, C(r.Separator));
  const std::string path = v.menuPath, name = v.menuName;
  const bool dir = v.menuIsDir;
  const std::string folder = FolderOf(path, dir);
  ui.Popover(po, &v.menuOpen, [&] {
    // The message key serves both as the label's translation key and as the widget key's suffix,
    // so each entry's key is distinct.
    auto item = [&](const char* key, bool disabled = false) {
      kit::MenuItemOptions o;
      o.key = std::string("explorer-menu:") + key;
      o.label = i18n::T(key);
      o.disabled = disabled;
      return ui.MenuItem(o);
    };
    if (item("explorer.menu.open")) s.OpenFile(path);
    if (item("explorer.menu.newFile")) s.BeginCreateIn(folder, false);
    if (item("explorer.menu.newFolder")) s.BeginCreateIn(folder, true);
    // Terminal and Mention are greyed out when the host has not set the matching callback on the
    // state.
    if (item("explorer.menu.terminal", !s.OnOpenTerminal)) s.OpenTerminal(path, dir);
    if (item("explorer.menu.mention", !s.OnMention)) s.Mention(path, dir);
    if (item("explorer.menu.copyPath")) {
      s.CopyPath(path, false);
      // CopyPath leaves the copied text in s.LastCopied, and the view passes it on only if
      // OnCopyText is set.
      if (v.OnCopyText) v.OnCopyText(s.LastCopied);
    }
    if (item("explorer.menu.copyRel")) {
      s.CopyPath(path, true);
      if (v.OnCopyText) v.OnCopyText(s.LastCopied);
    }
    if (item("explorer.menu.findInFolder")) s.FindInFolder(path, dir);
    if (item("explorer.menu.cut")) s.Clipboard.Cut({path});
    if (item("explorer.menu.copy")) s.Clipboard.Copy({path});
    if (item("explorer.menu.paste", s.Clipboard.Paths().empty())) s.PasteInto(folder);
    // Reveal is disabled without OnReveal, so the call below runs only when it is set; a failure
    // shows as the panel's error, and a success clears any earlier one.
    if (item("explorer.menu.reveal", !v.OnReveal)) {
      auto st = v.OnReveal(path);
      s.SetLastError(st ? std::nullopt : std::optional<Error>(st.error()));
    }
    // A folder's row passes an empty path to OutlineFile.
    if (item("explorer.menu.symbols")) s.OutlineFile(dir ? "" : path);
    if (item("explorer.menu.rename")) s.BeginRename(path, name);
    if (item("explorer.menu.duplicate")) s.DuplicatePath(path);
    // Nothing is deleted here; RenderExplorerDialogs shows the confirmation and then acts on the
    // answer.
    if (item("explorer.menu.delete")) s.RequestDelete(path, false);
  });
}

void RenderExplorerDialogs(kit::Ui& ui, State& s, const theme::Resolved& r) {
  if (s.confirmDeleteOpen) {
    int a = Confirm(ui, "explorer-delete-dialog", &s.confirmDeleteOpen, i18n::T("explorer.delete.title"),
                    i18n::Tf("explorer.delete.body", kolu::explorer::BaseName(s.ConfirmDeletePath)),
                    i18n::T("explorer.delete"), r);
    // On either answer, the pending path and permanence flag are saved and reset before acting, so
    // a cancel also clears them and the next request starts fresh.
    if (a >= 0) {
      std::string path = s.ConfirmDeletePath;
      bool perm = s.confirmDeletePerm;
      s.ConfirmDeletePath.clear();
      s.confirmDeletePerm = false;
      // Only confirm deletes; the saved flag picks DeletePathPermanent over DeletePath.
      if (a == 1) {
        if (perm) {
          s.DeletePathPermanent(path);
        } else {
          s.DeletePath(path);
        }
      }
    }
  }
  if (s.confirmReplaceOpen) {
    const auto& f = s.Frame();
    // Both counts come from the current content search; three hits in a.cpp and two in b.cpp give
    // matches 5 and files 2, since the set keeps each path once.
    size_t matches = f.search ? f.search->Hits.size() : 0;
    std::set<std::string> files;
    if (f.search) {
      for (const auto& h : f.search->Hits) files.insert(h.Path);
    }
    int a = Confirm(ui, "explorer-replace-dialog", &s.confirmReplaceOpen, i18n::T("explorer.replace.title"),
                    i18n::Tf("explorer.replace.body", matches, files.size()), i18n::T("explorer.search.replaceAll"), r);
    // Cancel needs no action; only confirm runs ReplaceAll over the current hits.
    if (a == 1) s.ReplaceAll();
  }
}

}  // namespace kolu::ui::explorer
