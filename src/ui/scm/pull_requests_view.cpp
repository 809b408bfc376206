// The pull requests of the panel: the creation form above the scroll area, the list section after
// the stashes and the detail card of the one being inspected.
#include <fmt/format.h>

#include "base/text.h"
#include "i18n/i18n.h"
#include "ui/scm/parts.h"

namespace kolu::ui::scm {
namespace {

using kit::C;
using kit::Style;

// Row budget handed to DiffRows for the inspected pull request's diff.
constexpr int kMaxPRDiffRows = 30;

// Only records the number and raises the flag. The merge itself runs when the confirm-merge-pr
// alert in Confirms is accepted, using PRMergeMethod.
void RaiseMerge(git::SourceControl& sc, int64_t number) {
  sc.MergePRNumber = number;
  sc.MergePROpen = true;
}

}  // namespace

// The three inputs write straight into the record's PRTitle, PRBody and PRBase strings as the user
// types. Submit is passed disabled=false, so it stays clickable even while a job runs.
void PRForm(const Ctx& c) {
  git::SourceControl& sc = c.sc;
  c.ui.Box(Style{}.Key("pr-form").Column().FullWidth().Gap(4).Pad(4).Bg(C(c.r.PanelElevated)).NoShrink(), [&] {
    // The placeholder argument is an i18n key, translated here; every input spans the form's
    // width.
    auto input = [&](const char* key, const char* placeholder, std::string* text) {
      kit::InputOptions in = LineInput(c, key, i18n::T(placeholder));
      in.style.FullWidth();
      c.ui.TextInput(in, text);
    };
    input("pr-title", "git.prTitle", &sc.PRTitle);
    input("pr-body", "git.prBody", &sc.PRBody);
    input("pr-base", "git.prBase", &sc.PRBase);
    c.ui.Box(Style{}.Row().FullWidth().Gap(4).AlignItems(kit::Align::kCenter), [&] {
      Checkbox(c, "pr-draft", i18n::T("git.pr.draft"), &sc.PRDraft);
      c.ui.Spacer();
      if (FlatButton(c, "pr-submit", i18n::T("git.prSubmit"), false, true)) sc.PRCreate();
    });
  });
}

// Nothing at all is drawn when GHAvailable is false, including the header. A collapsed header
// skips the error and the rows.
void PRSection(const Ctx& c) {
  git::SourceControl& sc = c.sc;
  if (!sc.GHAvailable) return;
  c.ui.Box(Style{}.Column().FullWidth(), [&] {
    if (!SectionHeader(c, "prs", i18n::T("git.pullRequests"), sc.PRs.size(), false)) return;
    if (!sc.PRError.empty())
      c.ui.Text(sc.PRError, Txt(12, C(c.r.Danger)), Style{}.Key("pr-error").FullWidth().Role("note", sc.PRError));
    const auto prs = sc.PRs;  // a click in the direct mode replaces the list
    for (const auto& pr : prs) {
      // The PR number makes each row's keys unique, so clicks on one row never reach another.
      const std::string n = std::to_string(pr.Number);
      c.ui.Box(Style{}.Key("pr:" + n).Row().FullWidth().H(22).Gap(2).AlignItems(kit::Align::kCenter), [&] {
        const std::string open_id = "pr-open:" + n;
        std::string title = fmt::format("#{} {}", pr.Number, pr.Title);
        if (pr.IsDraft) title += " [Draft]";
        c.ui.Box(HoverRow(c, open_id).Grow().MinW(0).H(22).Pad(0, 2).Radius(4),
                 [&] { c.ui.Text(title, Txt(12, C(c.r.TextPrimary)), Style{}.MinW(0)); });
        // With an open-URL handler and a non-blank URL, the title opens the browser; otherwise it
        // falls back to inspecting in place. The details button below always inspects.
        if (c.ui.State(open_id).clicked) {
          if (sc.OnOpenURL && !base::IsBlank(pr.URL)) {
            sc.OnOpenURL(pr.URL);
          } else {
            sc.InspectPR(pr.Number);
          }
        }
        c.ui.Text(pr.State, Txt(10, C(c.r.TextTertiary)), Style{}.NoShrink());
        if (TextBtn(c, c.busy, "pr-detail:" + n, i18n::T("git.pr.details"))) sc.InspectPR(pr.Number);
        // Disabled while busy; it only raises the confirmation.
        if (TextBtn(c, c.busy, "merge-pr:" + n, i18n::T("git.mergePR"))) RaiseMerge(sc, pr.Number);
      });
    }
  });
}

void PRDetail(const Ctx& c) {
  git::SourceControl& sc = c.sc;
  if (!sc.ActivePR) return;
  // A copy, so the header and meta stay valid even if the record's ActivePR changes during this
  // frame.
  const git::PullRequest pr = *sc.ActivePR;
  bool close = false;  // after drawing: the rows below read the record's hunks
  c.ui.Box(Style{}
               .Key("pr-detail")
               .Column()
               .FullWidth()
               .Gap(4)
               .Pad(4)
               .Radius(8)
               .Bg(C(c.r.PanelElevated))
               .Border(1, C(c.r.Separator)),
           [&] {
             c.ui.Box(Style{}.Row().FullWidth().Gap(2).AlignItems(kit::Align::kCenter), [&] {
               c.ui.Text(fmt::format("#{} {}", pr.Number, pr.Title), Txt(12, C(c.r.TextPrimary), kit::Weight::kBold),
                         Style{}.Grow().MinW(0));
               // Never disabled, so the card can be closed while a job runs.
               close = TextBtn(c, false, "pr-detail-close", "×");
             });
             // With Author "x", Head "feat", Base "main" and State "OPEN", meta reads "@x · feat →
             // main · OPEN". Mergeable is appended only when non-empty, and the author part is
             // dropped when empty.
             std::string meta = pr.Author.empty() ? "" : "@" + pr.Author + " · ";
             meta += fmt::format("{} → {} · {}", pr.Head, pr.Base, pr.State);
             if (!pr.Mergeable.empty()) meta += " · " + pr.Mergeable;
             c.ui.Text(meta, Txt(10, C(c.r.TextSecondary)), Style{}.FullWidth().MinW(0));
             // The body is trimmed first, so a whitespace-only body draws nothing; otherwise at
             // most four lines show.
             if (const std::string body = base::TrimSpaceCopy(pr.Body); !body.empty()) {
               kit::TextStyle t = Txt(10, C(c.r.TextPrimary));
               t.max_lines = 4;
               c.ui.Text(body, t, Style{}.FullWidth().MinW(0));
             }
             c.ui.Box(Style{}.Row().Wrap().FullWidth().Gap(4).AlignItems(kit::Align::kCenter), [&] {
               // The segment index is stored in PRMergeMethod, and Confirms maps 1 to squash, 2 to
               // rebase and anything else to merge, so this label order must match.
               Segmented(
                   c, "pr-method",
                   {i18n::T("git.pr.method.merge"), i18n::T("git.pr.method.squash"), i18n::T("git.pr.method.rebase")},
                   &sc.PRMergeMethod);
               // Merge is disabled while busy. The browser button is drawn only when there is both
               // a handler and a non-blank URL.
               if (FlatButton(c, "pr-merge", i18n::T("git.mergePR"), c.busy, true, 22, 10)) RaiseMerge(sc, pr.Number);
               if (sc.OnOpenURL && !base::IsBlank(pr.URL) &&
                   FlatButton(c, "pr-browser", i18n::T("git.pr.openBrowser"), false, false, 22, 10)) {
                 sc.OnOpenURL(pr.URL);
               }
             });
             // Read-only diff: hunk_buttons is false, so no stage or discard actions appear here.
             DiffRows(c, sc.ActivePRHunks, kMaxPRDiffRows, false);
           });
  // All three are cleared together, so a later frame never shows hunks without their pull request.
  if (close) {
    sc.ActivePR.reset();
    sc.ActivePRDiff.clear();
    sc.ActivePRHunks.clear();
  }
}

}  // namespace kolu::ui::scm
