/*
 * Draws two kinds of answer cards in the chat timeline. The inline diff card has a header row with
 * a collapse toggle, the file's path, a decision badge and added and removed counts. Below it come
 * the hunks, each with Keep and Reject buttons until the file is decided. The generated-file row
 * shows a name and an Open button, or a Dropped badge in its place. Clicks report through optional
 * callbacks in Callbacks, each checked before it is called. Collapse state lives in PaneState,
 * keyed by path.
 */
#include "ui/agentchat/diff_cards.h"

#include "i18n/i18n.h"
#include "ui/agentchat/pane.h"

namespace kolu::ui::agentchat {
namespace {

// Base text style for diff lines and counts. Callers that need a single line set max_lines to 1 on
// their copy.
kit::TextStyle Mono10(kit::Color color) {
  kit::TextStyle t;
  t.size = 10;
  t.mono = true;
  t.color = color;
  t.max_lines = 0;
  t.ellipsis = false;
  return t;
}

}  // namespace

namespace {
// "Kept" or "Dropped" on a card the user has decided.
void DecisionBadge(kit::Ui& ui, const std::string& key, std::string_view decision, const theme::Resolved& r) {
  // Any decision other than "kept" is shown as Dropped, in the tertiary colour.
  const bool kept = decision == "kept";
  const kit::Color color = kept ? C(r.Success) : C(r.TextTertiary);
  kit::TextStyle t = Mono10(color);
  t.max_lines = 1;
  ui.Text(i18n::T(kept ? "chat.decision.kept" : "chat.decision.dropped"), t,
          kit::Style{}.Key(key).Role("status").NoShrink().Pad(1, 5).Radius(6).Bg(color.WithAlpha(0.14f)));
}
}  // namespace

int64_t HunkNumber(const DiffHunk& hunk, size_t position) {
  // Example: a hunk with Index 0 and no header at position 2 reports 2; with a header it reports
  // 0; a hunk with Index 5 reports 5.
  if (hunk.Index == 0 && hunk.Header.empty()) return static_cast<int64_t>(position);
  return hunk.Index;
}

void RenderInlineDiff(kit::Ui& ui, PaneState& state, const Callbacks& cb, const theme::Resolved& r,
                      const TimelineItem& item) {
  const InlineDiff& d = item.Diff;
  // Keyed by path, so every card of one file collapses and opens together.
  const bool collapsed = state.diffCollapsed[d.Path];
  int64_t added = 0, removed = 0;
  // Counts every hunk even when the card is collapsed, so the header shows the totals either way.
  for (const DiffHunk& h : d.Hunks)
    for (const DiffLine& l : h.Lines) {
      if (l.Kind == "+")
        ++added;
      else if (l.Kind == "-")
        ++removed;
    }
  kit::Style card;
  card.Column().FullWidth().Gap(3).Radius(8).Bg(C(r.PanelElevated)).Border(1, C(r.Separator)).Pad(6, 8);
  ui.Box(card, [&] {
    ui.Box(kit::Style{}.Row().FullWidth().Gap(6).AlignItems(kit::Align::kCenter), [&] {
      // A click flips the stored flag. This frame still uses the value read above, so the body
      // changes on the next frame.
      if (TextButton(ui, "diff-toggle-" + item.Key, collapsed ? "\xE2\x96\xB8" : "\xE2\x96\xBE", false, r))
        state.diffCollapsed[d.Path] = !collapsed;
      if (d.Decision == "dropped") {
        // The file is back as it was (or gone): nothing of this card is there to open.
        ui.Text(d.Path, Mono10(C(r.TextTertiary)), kit::Style{}.Key("diff-path-" + item.Key).MinW(0).Shrink(1));
      } else if (TextButton(ui, "diff-open-" + item.Key, d.Path, false, r) && cb.OnOpenFile) {
        cb.OnOpenFile(d.Path);
      }
      if (!d.Decision.empty()) DecisionBadge(ui, "diff-decision-" + item.Key, d.Decision, r);
      ui.Spacer();
      kit::TextStyle count = Mono10(C(r.GitAdded));
      count.max_lines = 1;
      if (added > 0) ui.Text(i18n::Sprintf("+%d", {added}), count, kit::Style{}.NoShrink());
      count.color = C(r.GitDeleted);
      if (removed > 0) ui.Text(i18n::Sprintf("-%d", {removed}), count, kit::Style{}.NoShrink());
    });
    // Returns from the card's lambda only, so the header row stays and the hunks are skipped.
    if (collapsed) return;
    for (size_t hi = 0; hi < d.Hunks.size(); ++hi) {
      const DiffHunk& h = d.Hunks[hi];
      const int64_t number = HunkNumber(h, hi);
      const std::string id = d.Path + "-" + std::to_string(number);
      // Buttons carry the message too: one file's cards in two answers have the same hunks.
      const std::string button = item.MessageID + "-" + id;
      if (!h.Header.empty())
        ui.Text(h.Header, Mono10(C(r.TextTertiary)), kit::Style{}.Key("hunk-" + id).FullWidth().Role("text"));
      for (size_t j = 0; j < h.Lines.size(); ++j) {
        const DiffLine& l = h.Lines[j];
        kit::Style line;
        line.Key("diffline-" + id + "-" + std::to_string(j)).FullWidth().Pad(0, 4).Role("text");
        kit::Color color = C(r.TextSecondary);
        if (l.Kind == "+") {
          color = C(r.GitAdded);
          line.Bg(Alpha(r.GitAdded, 0.1f));
        } else if (l.Kind == "-") {
          color = C(r.GitDeleted);
          line.Bg(Alpha(r.GitDeleted, 0.1f));
        }
        ui.Text(l.Kind + l.Text, Mono10(color), line);
      }
      // A decided file shows its hunks read-only.
      if (!d.Decision.empty()) continue;  // decided: no buttons left to press
      ui.Box(kit::Style{}.Row().Gap(4), [&] {
        // The callback gets HunkNumber, not the hunk's position in the vector.
        if (TextButton(ui, "keep-hunk-" + button, i18n::T("chat.keep"), true, r) && cb.OnAcceptHunk)
          cb.OnAcceptHunk(d.Path, number);
        if (TextButton(ui, "reject-hunk-" + button, i18n::T("chat.reject"), false, r) && cb.OnRejectHunk)
          cb.OnRejectHunk(d.Path, number);
      });
    }
  });
}

// Falls back to the path when the file has no name. A dropped file shows a badge instead of Open;
// a kept file shows no badge and keeps Open.
void RenderGeneratedFile(kit::Ui* ui, const Callbacks& cb, const theme::Resolved& r, const TimelineItem& item) {
  if (ui == nullptr) return;
  const GeneratedFile& f = item.File;
  const std::string& label = f.Name.empty() ? f.Path : f.Name;
  kit::Style row;
  row.Row().FullWidth().Gap(8).AlignItems(kit::Align::kCenter).Radius(6).Bg(C(r.SidebarHover)).Pad(4, 8);
  ui->Box(row, [&] {
    ui->Icon("file", 14, C(r.TextSecondary));
    kit::TextStyle t;
    t.size = 12;
    t.color = C(r.TextPrimary);
    ui->Text(label, t, kit::Style{}.Grow().MinW(0));
    if (f.Decision == "dropped") {
      DecisionBadge(*ui, "file-decision-" + item.Key, f.Decision, r);
    } else if (TextButton(*ui, "open-file-" + item.Key, i18n::T("chat.openFile"), true, r) && cb.OnOpenFile) {
      cb.OnOpenFile(f.Path);
    }
  });
}

}  // namespace kolu::ui::agentchat
