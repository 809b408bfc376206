// The lists below the changed files: commit history (with its context menu and further pages),
// worktrees, submodules and stashes.
#include <ctime>

#include "base/text.h"
#include "git/worktree.h"
#include "i18n/i18n.h"
#include "ui/scm/parts.h"
#include "ui/scm/view.h"

namespace kolu::ui::scm {
namespace {

using kit::C;
using kit::Style;

// The load-more button shows only when the history length is a non-zero multiple of this page: 50
// entries show it, 37 do not.
constexpr size_t kHistoryPage = 25;

// The menu is keyed to the full hash stored by a right-click; the anchor becomes "commit:" plus
// the matching entry's short hash, the same key as that history row.
void CommitMenu(const Ctx& c) {
  git::SourceControl& sc = c.sc;
  if (!sc.CommitMenuOpen) return;
  const std::string hash = sc.CommitMenuHash;
  kit::PopoverOptions po;
  po.key = "commit-menu";
  po.anchor_key = "commit:";
  for (const auto& e : sc.History) {
    if (e.Hash == hash) po.anchor_key += e.ShortHash;
  }
  po.at_mouse = true;
  po.style = Style{}.W(200).Pad(4).Gap(0).Radius(8).Bg(C(c.r.PanelElevated)).Border(1, C(c.r.Separator));
  c.ui.Popover(po, &sc.CommitMenuOpen, [&] {
    // The catalogue key doubles as the item's key suffix and its label lookup.
    auto item = [&](const char* key, bool disabled) {
      kit::MenuItemOptions o;
      o.key = std::string("commit-menu:") + key;
      o.label = i18n::T(key);
      o.disabled = disabled;
      return c.ui.MenuItem(o);
    };
    if (item("git.history.viewDiff", false)) sc.OpenCommitDiff(hash);
    // Cherry-pick and revert are disabled while busy; viewing the diff and copying the hash are
    // not.
    if (item("git.history.cherryPick", c.busy)) {
      sc.RunOpt(git::kPanelJobTimeout,
                [hash](const git::Context& ctx, const git::Service& s) { return s.CherryPick(ctx, hash); },
                i18n::T("git.toast.cherryPick"), {});
    }
    if (item("git.history.revert", c.busy)) {
      sc.RunOpt(git::kPanelJobTimeout,
                [hash](const git::Context& ctx, const git::Service& s) { return s.RevertCommit(ctx, hash); },
                i18n::T("git.toast.revertCommit"), {});
    }
    c.ui.Box(Style{}.FullWidth().H(1).Bg(C(c.r.Separator)), [] {});
    // Copying does nothing unless a copy hook is set.
    if (item("git.history.copyHash", false) && sc.OnCopyText) sc.OnCopyText(hash);
  });
}

// "wt-" and the Unix time's last four digits when no key was typed.
std::string WorktreeKey(const std::string& typed) {
  // Trimmed input wins; otherwise the current Unix time modulo 10000, unpadded, e.g. 123456789
  // gives "wt-6789" and 120003 gives "wt-3".
  std::string key = base::TrimSpaceCopy(typed);
  if (!key.empty()) return key;
  return "wt-" + std::to_string(static_cast<long long>(std::time(nullptr)) % 10000);
}

}  // namespace

void HistorySection(const Ctx& c) {
  git::SourceControl& sc = c.sc;
  c.ui.Box(Style{}.Column().FullWidth(), [&] {
    // A collapsed header returns false and skips the rows and the load-more button.
    if (!SectionHeader(c, "history", i18n::T("git.history"), sc.History.size(), false)) return;
    const auto history = sc.History;  // a click in the direct mode replaces the list
    for (const auto& e : history) {
      const std::string id = "commit:" + e.ShortHash;
      c.ui.Box(HoverRow(c, id).FullWidth().MinH(22).Pad(2, 2).Gap(6).Radius(4), [&] {
        c.ui.Text(e.ShortHash, Txt(10, C(c.r.Accent)), Style{}.NoShrink());
        c.ui.Text(e.Subject, Txt(12, C(c.r.TextPrimary)), Style{}.Grow().MinW(0));
        if (!e.RelativeDate.empty()) c.ui.Text(e.RelativeDate, Txt(10, C(c.r.TextTertiary)), Style{}.NoShrink());
      });
      const kit::Interaction st = c.ui.State(id);
      // A left click opens the commit's diff; a right click stores the full hash and opens the
      // context menu.
      if (st.clicked) sc.OpenCommitDiff(e.Hash);
      if (st.right_clicked) {
        sc.CommitMenuHash = e.Hash;
        sc.CommitMenuOpen = true;
      }
    }
    if (!sc.History.empty() && sc.History.size() % kHistoryPage == 0) {
      if (FlatButton(c, "history-load-more", i18n::T("git.history.loadMore"), c.busy, false, 22, 10)) {
        sc.LoadMoreHistory();
      }
    }
  });
  // Drawn after the section's box, so an open menu is drawn whether or not the header returned
  // early.
  CommitMenu(c);
}

void WorktreeSection(const Ctx& c) {
  git::SourceControl& sc = c.sc;
  c.ui.Box(Style{}.Column().FullWidth(), [&] {
    if (!SectionHeader(c, "worktrees", i18n::T("git.worktrees"), sc.Worktrees.size(), false)) return;
    c.ui.Box(Style{}.Row().FullWidth().Gap(4).AlignItems(kit::Align::kCenter).Pad(2, 0), [&] {
      kit::InputOptions in = LineInput(c, "new-worktree-key", i18n::T("git.worktrees.placeholder"));
      in.label = "new-worktree-key";
      in.style.Grow().MinW(0);
      c.ui.TextInput(in, &sc.NewWorktreeKey);
      if (FlatButton(c, "worktree-create", i18n::T("git.worktrees.create"), c.busy, false, 22, 10)) {
        git::RunOpts opts;
        opts.clearWorktree = true;
        sc.RunOpt(
            git::kPanelJobTimeout,
            [key = WorktreeKey(sc.NewWorktreeKey)](const git::Context& ctx, const git::Service& s) -> kolu::Status {
              auto made = git::WorktreeManager(s).Create(ctx, key);
              return made ? kolu::Status{} : Fail(made.error());
            },
            i18n::T("git.toast.worktree"), opts);
      }
    });
    // The repository path is only looked up when there are worktrees; with no current service it
    // stays empty and no remove button appears.
    std::string repo;
    if (!sc.Worktrees.empty()) {
      if (auto svc = sc.CurrentService()) repo = svc->Repo;
    }
    const auto worktrees = sc.Worktrees;
    for (const auto& w : worktrees) {
      c.ui.Box(Style{}.Key("wt:" + w.Path).Row().FullWidth().H(22).Gap(4).AlignItems(kit::Align::kCenter), [&] {
        c.ui.Icon("gitBranch", 12, C(c.r.TextSecondary));
        // A worktree without a branch is labelled by the base name of its path.
        c.ui.Text(w.Branch.empty() ? PathBase(w.Path) : w.Branch, Txt(12, C(c.r.TextPrimary)), Style{}.Grow().MinW(0));
        if (sc.OnOpenWorkspace && TextBtn(c, c.busy, "wt-open:" + w.Path, i18n::T("git.worktrees.open"))) {
          sc.OnOpenWorkspace(w.Path);
        }
        // Removal is offered only for worktrees ManagedWorktree accepts for this repository, and
        // only opens the confirmation.
        if (!repo.empty() && git::ManagedWorktree(repo, w.Path) &&
            TextBtn(c, c.busy, "wt-remove:" + w.Path, i18n::T("git.worktrees.remove"))) {
          sc.RemoveWTPath = w.Path;
          sc.RemoveWTOpen = true;
        }
      });
    }
  });
}

void SubmoduleSection(const Ctx& c) {
  git::SourceControl& sc = c.sc;
  const auto subs = sc.Status.Submodules;
  // The whole section, header included, is hidden when there are no submodules.
  if (subs.empty()) return;
  c.ui.Box(Style{}.Column().FullWidth(), [&] {
    if (!SectionHeader(c, "submodules", i18n::T("git.submodules"), subs.size(), false)) return;
    for (const auto& m : subs) {
      const char* state = "git.submodule.clean";
      theme::Color tint = c.r.TextTertiary;
      // Prefix "+" is modified in the accent colour, "-" uninitialised, "U" dirty as a warning;
      // any other prefix reads as clean.
      if (m.Prefix == "+") {
        state = "git.submodule.modified";
        tint = c.r.Accent;
      } else if (m.Prefix == "-") {
        state = "git.submodule.uninit";
      } else if (m.Prefix == "U") {
        state = "git.submodule.dirty";
        tint = c.r.Warning;
      }
      c.ui.Box(Style{}.Key("sm:" + m.Path).Row().FullWidth().H(22).Gap(4).Pad(0, 4).AlignItems(kit::Align::kCenter),
               [&] {
                 c.ui.Icon("folder", 12, C(c.r.TextSecondary));
                 c.ui.Text(m.Path, Txt(12, C(c.r.TextPrimary)), Style{}.Grow().MinW(0));
                 if (!m.Commit.empty()) {
                   // The first seven characters of the commit; a shorter commit is shown whole.
                   c.ui.Text(m.Commit.substr(0, 7), Txt(10, C(c.r.TextTertiary)), Style{}.NoShrink());
                 }
                 c.ui.Text(i18n::T(state), Txt(10, C(tint)), Style{}.NoShrink());
                 // Uninitialised submodules get no open button; the path is made absolute within
                 // the repository, and nothing opens when there is no service or the path does not
                 // resolve.
                 if (sc.OnOpenWorkspace && m.Prefix != "-" &&
                     TextBtn(c, c.busy, "sm-open:" + m.Path, i18n::T("git.worktrees.open"))) {
                   if (auto svc = sc.CurrentService()) {
                     if (auto abs = svc->AbsInRepo(m.Path)) sc.OnOpenWorkspace(*abs);
                   }
                 }
               });
    }
  });
}

void StashSection(const Ctx& c) {
  git::SourceControl& sc = c.sc;
  c.ui.Box(Style{}.Column().FullWidth(), [&] {
    if (!SectionHeader(c, "stashes", i18n::T("git.stashes"), sc.Stashes.size(), false)) return;
    c.ui.Box(Style{}.Row().FullWidth().Gap(4).AlignItems(kit::Align::kCenter).Pad(2, 0), [&] {
      kit::InputOptions in = LineInput(c, "stash-note", i18n::T("git.stashMessage"));
      in.style.Grow().MinW(0);
      c.ui.TextInput(in, &sc.StashNote);
      if (FlatButton(c, "stash-push", i18n::T("git.stashPush"), c.busy, false, 22)) {
        git::RunOpts opts;
        opts.clearStash = true;
        sc.RunOpt(
            git::kPanelJobTimeout,
            [note = sc.StashNote, untracked = sc.IncludeUntracked](const git::Context& ctx, const git::Service& s) {
              return s.StashPush(ctx, note, untracked);
            },
            i18n::T("git.toast.stash"), opts);
      }
    });
    c.ui.Box(Style{}.Row().Pad(2, 2),
             [&] { Checkbox(c, "stash-untracked", i18n::T("git.stash.untracked"), &sc.IncludeUntracked, 10); });
    const auto stashes = sc.Stashes;
    for (const auto& st : stashes) {
      const std::string ref = st.Ref;
      c.ui.Box(Style{}.Key("stash:" + ref).Row().FullWidth().H(22).Gap(2).AlignItems(kit::Align::kCenter), [&] {
        const std::string diff_id = "stash-diff:" + ref;
        c.ui.Box(HoverRow(c, diff_id).Grow().MinW(0).H(22).Pad(0, 2).Gap(6).Radius(4), [&] {
          c.ui.Text(st.Message, Txt(12, C(c.r.TextPrimary)), Style{}.Grow().MinW(0));
          if (!st.RelativeDate.empty()) c.ui.Text(st.RelativeDate, Txt(10, C(c.r.TextTertiary)), Style{}.NoShrink());
        });
        // Clicking the message area opens the stash's diff; apply and pop run at once with no
        // toast, while drop only opens a confirmation.
        if (c.ui.State(diff_id).clicked) sc.OpenStashDiff(ref);
        if (TextBtn(c, c.busy, "apply:" + ref, i18n::T("git.stashApply"))) {
          sc.RunOpt(git::kPanelJobTimeout,
                    [ref](const git::Context& ctx, const git::Service& s) { return s.StashApply(ctx, ref); }, "", {});
        }
        if (TextBtn(c, c.busy, "pop:" + ref, i18n::T("git.stashPop"))) {
          sc.RunOpt(git::kPanelJobTimeout,
                    [ref](const git::Context& ctx, const git::Service& s) { return s.StashPop(ctx, ref); }, "", {});
        }
        if (TextBtn(c, c.busy, "drop:" + ref, i18n::T("git.stashDrop"))) {
          sc.DropRef = ref;
          sc.DropOpen = true;
        }
      });
    }
  });
}

}  // namespace kolu::ui::scm
