// The branch picker: a modal over the panel listing the local and remote-tracking branches of the
// last refresh, narrowed by a filter, with a field and a button for a new branch.
#include "base/text.h"
#include "base/unicode.h"
#include "i18n/i18n.h"
#include "ui/scm/parts.h"

namespace kolu::ui::scm {
namespace {

using kit::C;
using kit::Style;

// Substring match on the lowercased name; the caller passes the filter already trimmed and
// lowercased, and an empty filter lets every branch through.
bool Passes(const std::string& name, const std::string& filter) {
  return filter.empty() || base::LowerUnicode(name).find(filter) != std::string::npos;
}

// The outer row gets the key id plus "#row" so that its key differs from the hover row's; the
// hover row carries the plain id whose click checks out.
void LocalRow(const Ctx& c, const git::Branch& b) {
  git::SourceControl& sc = c.sc;
  const std::string id = "checkout:" + b.Name;
  c.ui.Box(Style{}.Key(id + "#row").Row().FullWidth().H(22).Gap(2).AlignItems(kit::Align::kCenter), [&] {
    c.ui.Box(HoverRow(c, id).Grow().MinW(0).H(22).Pad(0, 4).Radius(4).Gap(6), [&] {
      // The current branch is drawn bold.
      c.ui.Text(b.Name, Txt(13, C(c.r.TextPrimary), b.Current ? kit::Weight::kBold : kit::Weight::kRegular),
                Style{}.MinW(0));
    });
    if (c.ui.State(id).clicked) {
      git::RunOpts close;
      close.closeBranch = true;
      // The branch name is captured by value, so the job holds its own copy of the name;
      // closeBranch is set and the toast text is empty.
      sc.RunOpt(
          git::kPanelJobTimeout,
          [name = b.Name](const git::Context& ctx, const git::Service& s) { return s.Checkout(ctx, name); }, "", close);
    }
    // No delete button on the current branch; the button only fills the confirmation state, and
    // the dialog reading it runs the deletion.
    if (!b.Current && TextBtn(c, c.busy, "delete-branch:" + b.Name, "×")) {
      sc.DeleteBranchName = b.Name;
      sc.DeleteBranchOpen = true;
    }
  });
}

// Remote-tracking rows are smaller, secondary-coloured, have no delete button, and check out
// through CheckoutRemote.
void RemoteRow(const Ctx& c, const git::Branch& b) {
  git::SourceControl& sc = c.sc;
  const std::string id = "checkout-remote:" + b.Name;
  c.ui.Box(HoverRow(c, id).FullWidth().H(22).Pad(0, 4).Radius(4),
           [&] { c.ui.Text(b.Name, Txt(12, C(c.r.TextSecondary)), Style{}.MinW(0)); });
  if (c.ui.State(id).clicked) {
    git::RunOpts close;
    close.closeBranch = true;
    sc.RunOpt(
        git::kPanelJobTimeout,
        [name = b.Name](const git::Context& ctx, const git::Service& s) { return s.CheckoutRemote(ctx, name); }, "",
        close);
  }
}

}  // namespace

void BranchPicker(const Ctx& c) {
  git::SourceControl& sc = c.sc;
  // Nothing is drawn while the picker is closed; the modal is bound to BranchOpen, so closing it
  // clears the flag.
  if (!sc.BranchOpen) return;
  // The filter is trimmed and lowercased once per frame, and Passes compares each branch against
  // this form.
  const std::string filter = base::LowerUnicode(base::TrimSpaceCopy(sc.BranchFilter));
  kit::ModalOptions mo;
  mo.card = Style{}
                .Key("branch-picker")
                .Column()
                .W(320)
                .MaxH(420)
                .Pad(12)
                .Gap(4)
                .Radius(8)
                .Bg(C(c.r.PanelElevated))
                .Border(1, C(c.r.Separator));
  c.ui.Modal("branch-picker", &sc.BranchOpen, mo, [&] {
    c.ui.Text(i18n::T("git.branches"), Txt(14, C(c.r.TextPrimary), kit::Weight::kBold));
    kit::InputOptions in = LineInput(c, "branch-filter", i18n::T("git.branchFilter"));
    in.style.FullWidth();
    c.ui.TextInput(in, &sc.BranchFilter);
    // Copies: a click in the direct mode refreshes the lists at once.
    const auto local = sc.Branches;
    const auto remote = sc.RemoteBranches;
    c.ui.Box(Style{}.Key("branch-list").Column().FullWidth().H(180).ScrollY(), [&] {
      for (const auto& b : local) {
        if (Passes(b.Name, filter)) LocalRow(c, b);
      }
      // The remote heading depends only on the list being non-empty, so it stays even when the
      // filter hides every remote row.
      if (!remote.empty()) {
        c.ui.Text(i18n::T("git.remoteBranches"), Txt(10, C(c.r.TextTertiary)), Style{}.Pad(kit::Edges{4, 4, 2, 4}));
      }
      for (const auto& b : remote) {
        if (Passes(b.Name, filter)) RemoteRow(c, b);
      }
    });
    kit::InputOptions name = LineInput(c, "new-branch", i18n::T("git.newBranch"));
    name.label = "new-branch";
    name.style.FullWidth();
    c.ui.TextInput(name, &sc.NewBranch);
    if (FlatButton(c, "create-branch", i18n::T("git.createBranch"), c.busy, true)) {
      git::RunOpts opts;
      opts.closeBranch = true;
      opts.clearBranch = true;
      // The name is trimmed when the button is pressed and passed with base "HEAD"; the options
      // close the picker and clear the new-branch field.
      sc.RunOpt(
          git::kPanelJobTimeout,
          [name = base::TrimSpaceCopy(sc.NewBranch)](const git::Context& ctx, const git::Service& s) {
            return s.CreateBranch(ctx, name, "HEAD", true);
          },
          i18n::T("git.toast.branch"), opts);
    }
  });
}

}  // namespace kolu::ui::scm
