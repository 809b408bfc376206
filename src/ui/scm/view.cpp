/*
 * SourceControlView draws the whole source-control panel once per frame from the SourceControl
 * record. It first applies pending mail, resolves the palette, and packs both into a Ctx with busy
 * and working flags. Then it draws the header, composer, banners and optional PR form, followed by
 * a scrolling region of file sections, the inline diff and the other sections. The working pill
 * and branch picker come after that, and Confirms runs last, outside the panel box. Row buttons
 * mostly raise flags such as DiscardOpen on the record; Confirms turns an accepted alert into a
 * job through RunOpt. ViewState, when present, caches each section's tree and virtual-list state
 * across frames.
 */
#include "ui/scm/view.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "base/text.h"
#include "git/changed_tree.h"
#include "git/worktree.h"
#include "i18n/i18n.h"
#include "theme/palette.h"
#include "ui/kit/theme_palette.h"
#include "ui/kit/widgets.h"
#include "ui/scm/parts.h"

namespace kolu::ui::scm {
namespace {

using kit::C;
using kit::Style;
using std::chrono::seconds;

// Timeout for fetch, pull and push.
constexpr auto kRemoteTimeout = seconds(120);
// Row budget for the inline diff of the selected file.
constexpr int kMaxDiffRows = 40;

// A detached head shows the translated prefix before the branch text; an empty branch name shows
// "HEAD".
std::string BranchLabel(const git::RepoStatus& st) {
  if (st.Detached) return i18n::T("git.detached") + " " + st.Branch;
  return st.Branch.empty() ? "HEAD" : st.Branch;
}

// The branch pill only raises BranchOpen; BranchPicker, drawn later in the frame, acts on it.
// Ahead and behind counts are shown only when above zero.
void Header(const Ctx& c) {
  git::SourceControl& sc = c.sc;
  c.ui.Box(Style{}.Row().Wrap().FullWidth().MinH(28).Pad(2, 4).Gap(2).AlignItems(kit::Align::kCenter).NoShrink(), [&] {
    c.ui.Box(HoverRow(c, "branch-pill").H(22).Pad(0, 6).Radius(6).Gap(4).Bg(C(c.r.SidebarHover)).MaxW(120), [&] {
      c.ui.Icon("gitBranch", 12, C(c.r.TextSecondary));
      c.ui.Text(BranchLabel(sc.Status), Txt(12, C(c.r.TextPrimary)), Style{}.MaxW(88).MinW(0));
    });
    if (c.ui.State("branch-pill").clicked) sc.BranchOpen = true;
    if (sc.Status.Ahead > 0) c.ui.Text(i18n::Tf("git.ahead", sc.Status.Ahead), Txt(10, C(c.r.Success)));
    if (sc.Status.Behind > 0) c.ui.Text(i18n::Tf("git.behind", sc.Status.Behind), Txt(10, C(c.r.Warning)));
    c.ui.Spacer();
    if (IconBtn(c, i18n::T("git.refresh"), "refresh", c.busy)) sc.RefreshFromPanel();
    // Each remote button runs its operation through RunOpt with the remote timeout and a
    // translated toast key, and is disabled while busy.
    auto remote = [&](const char* label, const char* icon, const char* toast, auto op) {
      if (IconBtn(c, i18n::T(label), icon, c.busy)) sc.RunOpt(kRemoteTimeout, op, i18n::T(toast), {});
    };
    remote("git.fetch", "globe", "git.toast.fetch",
           [](const git::Context& ctx, const git::Service& s) { return s.Fetch(ctx); });
    remote("git.pull", "update", "git.toast.pull",
           [](const git::Context& ctx, const git::Service& s) { return s.Pull(ctx); });
    remote("git.push", "send", "git.toast.push",
           [](const git::Context& ctx, const git::Service& s) { return s.Push(ctx, true); });
    // The label key is git.list while Tree is set and git.tree otherwise; a click flips Tree for
    // every section.
    if (FlatButton(c, "scm-layout", i18n::T(sc.Tree ? "git.list" : "git.tree"), false, false, 22)) sc.Tree = !sc.Tree;
  });
}

// While a job runs: a pill over the panel's foot, so the header never re-wraps under the pointer
// (a click aimed at a row would land on whatever moved into its place). A slow remote or a hung
// git need not be waited out: Cancel stops it.
void WorkingPill(const Ctx& c) {
  // working is true for any job, a refresh included, unlike busy. The Cancel button is passed
  // disabled=false, so it stays usable during the job it cancels.
  if (!c.working) return;
  c.ui.Box(Style{}
               .Key("scm-working")
               .Absolute(kit::kUnset, kit::kUnset, 8, 8)
               .Row()
               .Gap(6)
               .Pad(3, 8)
               .Radius(6)
               .AlignItems(kit::Align::kCenter)
               .Bg(C(c.r.PanelElevated))
               .Border(1, C(c.r.Separator))
               .Shadow(6),
           [&] {
             kit::Spinner(c.ui, 10, C(c.r.Warning), "scm-working-spinner");
             c.ui.Text(i18n::T("git.busy"), Txt(10, C(c.r.Warning)));
             if (TextBtn(c, false, "scm-cancel-job", i18n::T("common.cancel"))) c.sc.CancelJob();
           });
}

void Composer(const Ctx& c) {
  git::SourceControl& sc = c.sc;
  // Never shrunk by long lists below: those scroll in their own region, and the composer's
  // controls keep the places (and the hit areas) they are drawn at.
  c.ui.Box(Style{}.Column().FullWidth().Gap(4).Pad(4).NoShrink(), [&] {
    // Equal minimum and maximum heights fix the message box at 72 whatever its content.
    kit::InputOptions in;
    in.key = "scm-message";
    in.multiline = true;
    in.min_height = 72;
    in.max_height = 72;
    in.placeholder = i18n::T("git.commitPlaceholder");
    in.style = Style{}.FullWidth();
    // The commit runs from here on: what this frame draws after it is already disabled.
    auto commit = [&] {
      sc.Commit();
      c.busy = true;
    };
    // Ctrl+Enter is reported as handled even when busy, though it commits only when idle; every
    // other key is passed on with false.
    in.on_key = [&](kit::InputKeyEvent& ev) {
      if (ev.key == kit::Key::kEnter && (ev.mods & kit::kCtrl) != 0) {
        if (!c.busy) commit();
        return true;
      }
      return false;
    };
    c.ui.TextInput(in, &sc.Message);
    c.ui.Box(Style{}.Row().Wrap().FullWidth().Gap(4).AlignItems(kit::Align::kCenter), [&] {
      if (FlatButton(c, "scm-commit", i18n::T("git.commit"), c.busy, true)) commit();
      // Captured before the switch can flip Amend, so the check after it sees a change made by
      // this frame's click.
      const bool was = sc.Amend;
      const std::string amend_key = "scm-amend";
      Style sw = Style{}
                     .Key(amend_key)
                     .Row()
                     .Gap(4)
                     .AlignItems(kit::Align::kCenter)
                     .WithCursor(kit::Cursor::kPointer)
                     .Enabled(!c.busy);
      sw.role = "switch";
      sw.label = i18n::T("git.amend");
      c.ui.Box(sw, [&] {
        Style track = Style{}.Size(26, 14).Radius(7).Pad(2).Bg(C(sc.Amend ? c.r.AccentFill : c.r.Separator));
        if (sc.Amend) track.JustifyContent(kit::Justify::kEnd);
        c.ui.Box(track, [&] { c.ui.Box(Style{}.Size(10, 10).Radius(5).Bg(kit::Color::RGB(0xffffff)), [] {}); });
        c.ui.Text(i18n::T("git.amend"), Txt(12, C(c.r.TextSecondary)));
      });
      // The click is ignored while busy, matching Enabled(!c.busy) on the switch.
      if (!c.busy && c.ui.State(amend_key).clicked) sc.Amend = !sc.Amend;
      // Loads the last commit only when amend has just been switched on and the message is blank,
      // so typed text is never overwritten.
      if (sc.Amend != was && sc.Amend && base::IsBlank(sc.Message)) sc.PreloadLastCommit();
      if (FlatButton(c, "scm-draft", i18n::T("git.aiDraft"), c.busy)) sc.Draft();
      if (FlatButton(c, "scm-discard-all", i18n::T("git.discardAll"), c.busy)) sc.DiscardAllOpen = true;
      c.ui.Spacer();
      // Counts code points of the first line. At 60 the tint is the warning colour and the counter
      // reads "60/50"; above 72 it turns to danger.
      const size_t len = SubjectLineLen(sc.Message);
      const theme::Color tint = len > 72 ? c.r.Danger : len > 50 ? c.r.Warning : c.r.TextTertiary;
      // Growing and right-aligned: where the narrow panel wraps it, it still ends the row.
      kit::TextStyle counter = Txt(10, C(tint));
      counter.align = kit::TextAlign::kEnd;
      c.ui.Text(fmt::format("{}/50", len), counter, Style{}.Grow());
    });
    c.ui.Box(Style{}.Row().Wrap().FullWidth().Gap(4).AlignItems(kit::Align::kCenter), [&] {
      kit::InputOptions ref = LineInput(c, "scm-merge-ref", i18n::T("git.mergeRef"));
      ref.style.Grow().MinW(100);
      c.ui.TextInput(ref, &sc.MergeRef);
      // A blank ref opens no confirmation. Instead the placeholder text becomes the banner, and an
      // error toast goes out if a handler is set.
      if (FlatButton(c, "scm-merge", i18n::T("git.mergeBranch"), c.busy)) {
        if (base::IsBlank(sc.MergeRef)) {
          sc.Banner = i18n::T("git.mergeRef");
          if (sc.OnToast) sc.OnToast("error", sc.Banner);
        } else {
          sc.MergeOpen = true;
        }
      }
      // Toggles PROpen, which decides whether SourceControlView draws PRForm above the scroll
      // area.
      if (FlatButton(c, "scm-pr-create", i18n::T("git.prCreate"), c.busy)) sc.PROpen = !sc.PROpen;
    });
  });
}

// Drawn only during a rebase or merge; when both flags are set, the rebase wording and actions
// win.
void StateBanner(const Ctx& c) {
  git::SourceControl& sc = c.sc;
  if (!sc.Status.Rebasing && !sc.Status.Merging) return;
  const bool rebasing = sc.Status.Rebasing;
  c.ui.Box(Style{}.Row().FullWidth().Pad(4, 6).Gap(4).AlignItems(kit::Align::kCenter).Bg(C(c.r.WarningFill)).NoShrink(),
           [&] {
             c.ui.Text(i18n::T(rebasing ? "git.rebaseBanner" : "git.mergeBanner"),
                       Txt(12, kit::Color::RGB(0xffffff), kit::Weight::kBold), Style{}.Grow().MinW(0));
             if (FlatButton(c, "scm-continue", i18n::T("git.continue"), c.busy, false, 22, 10)) {
               // Continue runs at once with the panel job timeout and an empty toast, with no
               // confirmation.
               sc.RunOpt(git::kPanelJobTimeout,
                         [rebasing](const git::Context& ctx, const git::Service& s) {
                           return rebasing ? s.RebaseContinue(ctx) : s.MergeContinue(ctx);
                         },
                         "", {});
             }
             const char* abort_key = rebasing ? "git.abortRebase" : "git.abortMerge";
             // Abort only raises AbortRebaseOpen or AbortOpen; the matching alert in Confirms runs
             // it.
             if (FlatButton(c, "scm-abort", i18n::T(abort_key), c.busy, false, 22, 10)) {
               (rebasing ? sc.AbortRebaseOpen : sc.AbortOpen) = true;
             }
           });
}

// Nothing is drawn while Banner is empty. The dismiss button clears it, and with it the row on the
// next frame.
void BannerRow(const Ctx& c) {
  if (c.sc.Banner.empty()) return;
  c.ui.Box(Style{}.Row().FullWidth().Gap(4).Pad(2, 8).AlignItems(kit::Align::kStart).NoShrink(), [&] {
    kit::TextStyle t = Txt(12, C(c.r.Danger));
    t.max_lines = 0;
    c.ui.Text(c.sc.Banner, t, Style{}.Grow().MinW(0));
    if (TextBtn(c, false, "scm-banner-dismiss", "×")) c.sc.Banner.clear();
  });
}

// Deleted, added, copied, renamed, untracked and unmerged codes get their own colours; any other
// code, such as "M", falls to modified.
kit::Color CodeColor(const Ctx& c, const std::string& code) {
  if (code == "D") return C(c.r.GitDeleted);
  if (code == "A" || code == "C" || code == "R") return C(c.r.GitAdded);
  if (code == "?") return C(c.r.GitUntracked);
  if (code == "U") return C(c.r.Danger);
  return C(c.r.GitModified);
}

// The id joins kind and path, so the same path in two sections keeps separate keys. The left
// padding is depth*12+8, so depth 2 indents by 32.
void FileRow(const Ctx& c, const git::FileChange& f, const std::string& kind, int depth, const std::string& label) {
  git::SourceControl& sc = c.sc;
  const std::string id = "file:" + kind + ":" + f.Path;
  c.ui.Box(Style{}
               .Key(id + "#row")
               .Row()
               .FullWidth()
               .H(22)
               .Gap(2)
               .AlignItems(kit::Align::kCenter)
               .Pad(kit::Edges{0, 4, 0, static_cast<float>(depth * 12 + 8)}),
           [&] {
             c.ui.Text(f.Code, Txt(10, CodeColor(c, f.Code)), Style{}.W(14).NoShrink());
             c.ui.Box(HoverRow(c, id).Grow().H(22).MinW(0).Radius(4),
                      [&] { c.ui.Text(label, Txt(13, C(c.r.TextPrimary)), Style{}.FullWidth().MinW(0)); });
             // A click opens the diff, with the staged flag set only for the staged kind.
             if (c.ui.State(id).clicked) sc.OpenDiff(f.Path, kind == "staged");
             if (kind == "conflict") {
               if (TextBtn(c, c.busy, "ours:" + f.Path, i18n::T("git.ours"))) sc.ResolveConflict(f.Path, "ours");
               if (TextBtn(c, c.busy, "theirs:" + f.Path, i18n::T("git.theirs"))) sc.ResolveConflict(f.Path, "theirs");
               if (TextBtn(c, c.busy, "both:" + f.Path, i18n::T("git.both"))) sc.ResolveConflict(f.Path, "both");
             } else if (kind == "unstaged" || kind == "untracked") {
               if (TextBtn(c, c.busy, "stage:" + f.Path, "+")) sc.StageFile(f.Path);
               // Before opening the confirmation, the path is matched against Status.Untracked;
               // DiscardUntracked then picks which body text Confirms shows.
               if (TextBtn(c, c.busy, "discard:" + f.Path, "↩")) {
                 sc.DiscardPath = f.Path;
                 sc.DiscardUntracked = false;
                 for (const auto& u : sc.Status.Untracked)
                   sc.DiscardUntracked = sc.DiscardUntracked || u.Path == f.Path;
                 sc.DiscardOpen = true;
               }
             } else if (kind == "staged") {
               if (TextBtn(c, c.busy, "unstage:" + f.Path, "−")) sc.UnstageFile(f.Path, f.OriginalPath);
             }
           });
}

// A long section builds only the rows in view, in a box of its own that scrolls; a short one
// (and a view without state) builds every row in the panel's list.
constexpr size_t kVirtualRows = 200;
// Fixed height every virtual row must keep, since the virtual list is told this height.
constexpr float kRowHeight = 22;
// The scroll box of a virtualised section shows 20 rows: 22 * 20 = 440.
constexpr float kVirtualHeight = kRowHeight * 20;

// Without ViewState, or with at most 200 rows, every row is built inline. At 201 or more, a
// fixed-height VirtualList whose state lives in vs->lists[section] builds only the rows in view,
// using key_of for their keys.
void Rows(const Ctx& c, const std::string& section, size_t n, const std::function<std::string(size_t)>& key_of,
          const std::function<void(size_t)>& row) {
  if (c.vs == nullptr || n <= kVirtualRows) {
    for (size_t i = 0; i < n; ++i) row(i);
    return;
  }
  kit::VirtualListOptions o;
  o.key = "scm-rows:" + section;
  o.row_height = kRowHeight;
  o.style = Style{}.FullWidth().H(kVirtualHeight).NoShrink();
  c.ui.VirtualList(c.vs->lists[section], o, n, key_of, row);
}

// With ViewState, the tree for a section is cached and rebuilt only when the path count or any
// path differs. Without it, a local cache is rebuilt on every call. Visible rows are recomputed
// each frame from the collapsed folders.
void Tree(const Ctx& c, const std::string& section, const std::vector<git::FileChange>& list, const std::string& kind) {
  ViewState::Tree local;
  ViewState::Tree& cache = c.vs != nullptr ? c.vs->trees[section] : local;
  const bool same = cache.paths.size() == list.size() &&
                    std::equal(list.begin(), list.end(), cache.paths.begin(),
                               [](const git::FileChange& f, const std::string& p) { return f.Path == p; });
  if (!same || c.vs == nullptr) {
    cache.paths.clear();
    cache.index.clear();
    for (size_t i = 0; i < list.size(); ++i) {
      cache.paths.push_back(list[i].Path);
      // index maps each normalised path to its position in list, so a tree file row finds its
      // FileChange in one lookup.
      cache.index.emplace(git::NormalizeRelativePath(list[i].Path), i);
    }
    cache.nodes = git::BuildTree(cache.paths);
  }
  const auto collapsed = git::FolderCollapsed(&c.sc.CollapsedFolders, section);
  std::vector<git::TreeRow> rows;
  git::AppendVisibleRows(rows, cache.nodes, &collapsed, 0);
  // Folder and file keys carry different prefixes, so a folder and a file with the same path never
  // share a key in the virtual list.
  auto key_of = [&](size_t i) { return rows[i].Folder ? "dir:" + rows[i].Folder->Path : "file:" + rows[i].File->Path; };
  Rows(c, section, rows.size(), key_of, [&](size_t i) {
    const git::TreeRow& row = rows[i];
    if (row.Folder) {
      const std::string id = "dir:" + section + ":" + row.Folder->Path;
      c.ui.Box(Style{}
                   .Key(id + "#row")
                   .Row()
                   .FullWidth()
                   .H(22)
                   .AlignItems(kit::Align::kCenter)
                   .Pad(kit::Edges{0, 4, 0, static_cast<float>(row.Depth * 12 + 8)}),
               [&] {
                 c.ui.Box(HoverRow(c, id).Grow().H(22).Gap(4).Radius(4), [&] {
                   c.ui.Icon("folder", 12, C(c.r.TextTertiary));
                   c.ui.Text(row.Folder->Label, Txt(13, C(c.r.TextPrimary)), Style{}.Grow().MinW(0));
                   c.ui.Text(std::to_string(row.Folder->FileCount), Txt(10, C(c.r.TextTertiary)));
                 });
               });
      // operator[] creates a missing entry as false, so the first click on a folder stores true.
      if (c.ui.State(id).clicked) {
        bool& v = c.sc.CollapsedFolders[git::CollapsedFolderKey(section, row.Folder->Path)];
        v = !v;
      }
    } else if (row.File) {
      // A file row with no entry in index draws nothing.
      if (auto it = cache.index.find(row.File->Path); it != cache.index.end()) {
        FileRow(c, list[it->second], kind, row.Depth, PathBase(row.File->Path));
      }
    }
  });
}

// The list is the frame's copy of the status (SourceControlView): a row's button may apply a
// new status at once, which replaces the record's vectors while the rows are drawn.
void Section(const Ctx& c, const std::string& id, const char* title_key, const std::string& kind,
             const std::vector<git::FileChange>& list) {
  // An empty list draws nothing, not even its header.
  if (list.empty()) return;
  git::SourceControl& sc = c.sc;
  c.ui.Box(Style{}.Column().FullWidth(), [&] {
    if (!SectionHeader(c, id, i18n::T(title_key), list.size(), true)) return;
    // Bulk buttons sit under the staged, changes and untracked headers only; conflicts get none.
    // Both stage-all buttons make the same StageAll call, keyed per section.
    if (id == "staged") {
      c.ui.Box(Style{}.Row().Pad(kit::Edges{0, 0, 2, 20}), [&] {
        if (TextBtn(c, c.busy, "unstage-all", i18n::T("git.unstageAll"))) sc.UnstageAll();
      });
    } else if (id == "changes" || id == "untracked") {
      c.ui.Box(Style{}.Row().Pad(kit::Edges{0, 0, 2, 20}), [&] {
        if (TextBtn(c, c.busy, "stage-all:" + id, i18n::T("git.stageAll"))) sc.StageAll();
      });
    }
    if (sc.Tree) {
      Tree(c, id, list, kind);
    } else {
      // The flat layout keys and labels each row by its full path at depth 0; the tree shows only
      // the base name.
      Rows(
          c, id, list.size(), [&](size_t i) { return list[i].Path; },
          [&](size_t i) { FileRow(c, list[i], kind, 0, list[i].Path); });
    }
  });
}

// Drawn only while a file or hunk source is selected. Its header close button clears the
// selection, the diff text and the hunks together.
void InlineDiff(const Ctx& c) {
  git::SourceControl& sc = c.sc;
  if (sc.Selected.empty()) return;
  c.ui.Box(Style{}.Column().FullWidth().Gap(2).Pad(6).Radius(8).Bg(C(c.r.PanelElevated)), [&] {
    c.ui.Box(Style{}.Row().FullWidth().Gap(2).AlignItems(kit::Align::kCenter), [&] {
      c.ui.Text(i18n::T("git.hunks") + " " + sc.Selected, Txt(12, C(c.r.TextSecondary)), Style{}.Grow().MinW(0));
      if (TextBtn(c, false, "diff-close", "×")) {
        sc.Selected.clear();
        sc.DiffText.clear();
        sc.Hunks.clear();
      }
    });
    // Checked again because the close button above may have just cleared the selection in this
    // frame.
    if (sc.Selected.empty()) return;
    const auto hunks = sc.Hunks;  // a button may replace the list
    // Hunk buttons appear only when SelectedIsFile is set.
    DiffRows(c, hunks, kMaxDiffRows, sc.SelectedIsFile);
  });
}

// An alert bound to its flag: the chosen button (0 = Cancel), or -1.
int Alert(const Ctx& c, const std::string& key, bool* open, const std::string& title, const std::string& body,
          const std::vector<std::string>& buttons) {
  // A closed alert returns -1 without drawing. Button keys are key plus ":index", and the first
  // extra button is the accented one.
  if (!*open) return -1;
  int answer = -1;
  kit::ModalOptions mo;
  mo.card = Style{}.Key(key).W(380).Pad(20).Gap(12).Radius(10).Bg(C(c.r.PanelElevated)).Border(1, C(c.r.Separator));
  c.ui.Modal(key, open, mo, [&] {
    c.ui.Text(title, Txt(14, C(c.r.TextPrimary), kit::Weight::kBold));
    kit::TextStyle t = Txt(12, C(c.r.TextSecondary));
    t.max_lines = 0;
    c.ui.Text(body, t, Style{}.FullWidth());
    c.ui.Box(Style{}.Row().FullWidth().Gap(8).JustifyContent(kit::Justify::kEnd), [&] {
      if (FlatButton(c, key + ":0", i18n::T("common.cancel"), false)) answer = 0;
      for (size_t i = 0; i < buttons.size(); ++i) {
        if (FlatButton(c, key + ":" + std::to_string(i + 1), buttons[i], false, i == 0))
          answer = static_cast<int>(i + 1);
      }
    });
  });
  // Clears the flag only when a button was pressed; Modal also receives the flag and may clear it
  // itself.
  if (answer >= 0) *open = false;
  return answer;
}

// Each alert consumes its own flag and starts its action only on answer 1, or 1 or 2 for branch
// deletion. The lambdas copy the ref, name, path or number when the job is created, so later edits
// to the record do not change a queued job.
void Confirms(const Ctx& c) {
  git::SourceControl& sc = c.sc;
  const auto no_opts = git::RunOpts{};
  if (Alert(c, "confirm-discard", &sc.DiscardOpen, i18n::T("git.discardTitle"),
            i18n::Tf(sc.DiscardUntracked ? "git.discardUntracked" : "git.discardBody", sc.DiscardPath),
            {i18n::T("git.discardConfirm")}) == 1) {
    sc.DiscardNow(sc.DiscardPath);
  }
  if (Alert(c, "confirm-discard-all", &sc.DiscardAllOpen, i18n::T("git.discardAllTitle"), i18n::T("git.discardAllBody"),
            {i18n::T("git.discardConfirm")}) == 1) {
    sc.DiscardAllNow();
  }
  if (Alert(c, "confirm-drop", &sc.DropOpen, i18n::T("git.stashDropTitle"), i18n::Tf("git.stashDropBody", sc.DropRef),
            {i18n::T("git.stashDrop")}) == 1) {
    sc.RunOpt(
        git::kPanelJobTimeout,
        [ref = sc.DropRef](const git::Context& ctx, const git::Service& s) { return s.StashDrop(ctx, ref); }, "",
        no_opts);
  }
  if (Alert(c, "confirm-abort-merge", &sc.AbortOpen, i18n::T("git.abortMergeTitle"), i18n::T("git.abortMergeBody"),
            {i18n::T("git.abortMerge")}) == 1) {
    sc.MergeAbort();
  }
  if (Alert(c, "confirm-abort-rebase", &sc.AbortRebaseOpen, i18n::T("git.abortRebaseTitle"),
            i18n::T("git.abortRebaseBody"), {i18n::T("git.abortRebase")}) == 1) {
    sc.RunOpt(
        git::kPanelJobTimeout, [](const git::Context& ctx, const git::Service& s) { return s.RebaseAbort(ctx); }, "",
        no_opts);
  }
  if (Alert(c, "confirm-merge", &sc.MergeOpen, i18n::T("git.mergeBranchTitle"),
            i18n::Tf("git.mergeBranchBody", base::TrimSpaceCopy(sc.MergeRef)), {i18n::T("git.mergeBranch")}) == 1) {
    sc.Merge();
  }
  if (Alert(c, "confirm-merge-pr", &sc.MergePROpen, i18n::T("git.mergePRTitle"),
            i18n::Tf("git.mergePRBody", sc.MergePRNumber), {i18n::T("git.mergePR")}) == 1) {
    // 1 maps to squash, 2 to rebase and anything else to merge, in the segment order PRDetail
    // draws.
    const std::string method = sc.PRMergeMethod == 1 ? "squash" : sc.PRMergeMethod == 2 ? "rebase" : "merge";
    sc.RunOpt(
        std::chrono::seconds(120),
        [n = sc.MergePRNumber, method](const git::Context& ctx, const git::Service& s) {
          return s.PRMerge(ctx, n, method);
        },
        i18n::T("git.toast.merge"), no_opts);
  }
  if (Alert(c, "confirm-stage-commit", &sc.StageCommitOpen, i18n::T("git.stageCommitTitle"),
            i18n::T("git.stageCommitBody"), {i18n::T("git.stageCommit")}) == 1) {
    sc.CommitNow(true);
  }
  const int del = Alert(c, "confirm-delete-branch", &sc.DeleteBranchOpen, i18n::T("git.deleteBranchTitle"),
                        i18n::Tf("git.deleteBranchBody", sc.DeleteBranchName),
                        {i18n::T("git.deleteBranchConfirm"), i18n::T("git.deleteBranchForce")});
  // Answer 1 deletes normally, and 2 passes force as true.
  if (del == 1 || del == 2) {
    sc.RunOpt(
        git::kPanelJobTimeout,
        [name = sc.DeleteBranchName, force = del == 2](const git::Context& ctx, const git::Service& s) {
          return s.DeleteBranch(ctx, name, force);
        },
        "", no_opts);
  }
  if (Alert(c, "confirm-remove-worktree", &sc.RemoveWTOpen, i18n::T("git.worktrees.removeTitle"),
            i18n::Tf("git.worktrees.removeBody", sc.RemoveWTPath), {i18n::T("git.worktrees.remove")}) == 1) {
    sc.RunOpt(
        git::kPanelJobTimeout,
        [path = sc.RemoveWTPath](const git::Context& ctx, const git::Service& s) {
          return git::WorktreeManager(s).Remove(ctx, path);
        },
        "", no_opts);
  }
}

}  // namespace

// Backslashes become slashes before the search. "a\\b/c.txt" gives "c.txt", a path without a slash
// comes back whole, and a trailing slash gives an empty string.
std::string PathBase(std::string_view path) {
  std::string p(path);
  for (char& ch : p) {
    if (ch == '\\') ch = '/';
  }
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The message is cut at the first CR or LF, then every byte that is not a UTF-8 continuation byte
// (top bits 10) is counted. "héllo" is six bytes but counts 5.
size_t SubjectLineLen(std::string_view message) {
  message = message.substr(0, message.find_first_of("\r\n"));
  size_t n = 0;
  for (char ch : message) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Returns without drawing if either pointer is null. Mail is applied before the Ctx is built, so
// busy, working and the status reflect it.
void SourceControlView(kit::Ui* ui, git::SourceControl* sc, ViewState* state) {
  if (ui == nullptr || sc == nullptr) return;
  sc->ApplyMail();
  const theme::Resolved r = theme::Resolve(sc->Dark, theme::PaletteByName(sc->PaletteName));
  // busy comes from IsActing and disables mutating controls; working comes from IsBusy and shows
  // the pill.
  Ctx c{*ui, *sc, r, sc->IsActing(), sc->IsBusy(), state};
  Style panel = Style{}.Key(std::string(kKeyPanel)).Column().Fill().Bg(C(r.Sidebar));
  panel.role = "panel";
  panel.label = i18n::T("rail.sourceControl");
  ui->Box(panel, [&] {
    Header(c);
    Composer(c);
    StateBanner(c);
    BannerRow(c);
    if (sc->PROpen) PRForm(c);
    ui->Box(Style{}
                .Key("scm-scroll")
                .Role("list")
                .Column()
                .FullWidth()
                .Grow()
                .MinH(0)
                .ScrollY()
                .Gap(4)
                .Pad(kit::Edges{4, 10, 4, 4}),
            [&] {
              // A copy: a click in the direct mode replaces the status at once.
              const git::RepoStatus status = sc->Status;
              Section(c, "conflicts", "git.conflicts", "conflict", status.Conflicts);
              Section(c, "staged", "git.staged", "staged", status.Staged);
              Section(c, "changes", "git.changes", "unstaged", status.Unstaged);
              Section(c, "untracked", "git.untracked", "untracked", status.Untracked);
              // Reads the live status, not the copy, so a click earlier in this frame can change
              // whether the note appears.
              if (sc->Status.Clean) ui->Text(i18n::T("git.noChanges"), Txt(12, C(r.TextTertiary)));
              InlineDiff(c);
              HistorySection(c);
              WorktreeSection(c);
              SubmoduleSection(c);
              StashSection(c);
              PRSection(c);
              PRDetail(c);
            });
    // Drawn after the scroll region so both sit above the panel's content.
    WorkingPill(c);
    BranchPicker(c);
  });
  // Runs after the panel box, so flags raised anywhere in this frame already show their alert in
  // it.
  Confirms(c);
}

}  // namespace kolu::ui::scm
