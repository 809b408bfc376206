/*
 * Draws the pane's small drawers from PaneState: the plan checklist, external sessions, the
 * execution log with its filter, speculative edit previews, the model combo editor, and
 * checkpoints with a steer field. Each Render function accepts a nullable ui, state and callbacks
 * pointer. It returns early unless its flag or list calls for it, and wraps its content in a
 * region box from DrawerBox with a one-pixel separator beside it. Clicks that hand data to a
 * callback (opening an external session, rewinding a checkpoint) are recorded while drawing and
 * dispatched after the box closes. Typed text lives in PaneState (logFilter, steerDraft, the Combo
 * model fields), so it persists from frame to frame.
 */
#include "ui/agentchat/side_drawers.h"

#include "base/unicode.h"
#include "i18n/i18n.h"
#include "ui/agentchat/pane.h"
#include "ui/agentchat/text_style.h"

namespace kolu::ui::agentchat {
namespace {

using i18n::T;

kit::TextStyle BoldFont(float size, kit::Color color) {
  kit::TextStyle t = Font(size, color);
  t.weight = kit::Weight::kBold;
  return t;
}

// A one-pixel-high, full-width spacer that is not allowed to shrink, so it stays visible in a
// crowded column.
void SeparatorLine(kit::Ui& ui, kit::Color color) { ui.Spacer(kit::Style{}.FullWidth().H(1).NoShrink().Bg(color)); }

// Tags the box with role "region" and the given label, keyed so it keeps its identity across
// frames.
kit::Style DrawerBox(std::string key, std::string label) {
  kit::Style s = kit::Style{}.Key(std::move(key)).Column().FullWidth().NoShrink();
  s.role = "region";
  s.label = std::move(label);
  return s;
}

kit::Style DrawerHeaderRow() { return kit::Style{}.Row().FullWidth().Gap(6).AlignItems(kit::Align::kCenter); }

}  // namespace

// Only the two exact strings are recognised. Any other status, including an empty one or one cased
// differently, gets the pending mark.
PlanStepMark PlanMark(std::string_view status, const theme::Resolved& r) {
  if (status == "completed") return {"\xE2\x9C\x93", r.Success};   // ✓
  if (status == "in-progress") return {"\xE2\x97\x8F", r.Accent};  // ●
  return {"\xE2\x97\x8B", r.TextTertiary};                         // ○
}

// The filter is trimmed and lower-cased once, and each line is lower-cased before searching. For
// example, lines {"ok", "ERROR: x"} with filter " Err " give {1}. The result holds indices into
// `lines`, not copies.
std::vector<size_t> LogLinesShown(const std::vector<std::string>& lines, std::string_view filter) {
  const std::string needle = base::LowerUnicodeKeepingInvalid(base::TrimUnicodeSpace(filter));
  std::vector<size_t> shown;
  shown.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    if (needle.empty() || base::LowerUnicodeKeepingInvalid(lines[i]).find(needle) != std::string::npos)
      shown.push_back(i);
  }
  return shown;
}

// Fills the pattern with the hop's detail, slot and status in that order.
std::string ComboHopText(const ComboHopItem& hop) {
  return i18n::Sprintf("%s(%s): %s", {hop.Detail, hop.Slot, hop.Status});
}

void RenderPlan(kit::Ui* ui, PaneState* s, const Callbacks* callbacks, const theme::Resolved& r) {
  if (ui == nullptr || s == nullptr || s->PlanSteps.empty()) return;
  const Callbacks& cb = CallbacksOrNone(callbacks);
  ui->Box(DrawerBox("plan-drawer", T("chat.plan")).Pad(4, 8).Gap(2), [&] {
    ui->Box(DrawerHeaderRow(), [&] {
      // The glyph after the title flips with the collapsed state.
      const std::string title = T("chat.plan") + (s->PlanCollapsed ? " \xE2\x96\xB8" : " \xE2\x96\xBE");  // ▸ ▾
      if (TextButton(*ui, "plan-toggle", title, false, r)) s->PlanCollapsed = !s->PlanCollapsed;
      ui->Spacer();
      // Short-circuiting means the approve button is drawn only in plan mode, while not streaming,
      // and when the hook is set.
      if (s->Mode == "plan" && !s->IsStreaming && cb.OnApprovePlan &&
          TextButton(*ui, "plan-approve", T("chat.plan.approveExecute"), true, r))
        cb.OnApprovePlan();
    });
    // Collapsing hides the steps but keeps the header, and the separator below still draws.
    if (s->PlanCollapsed) return;
    for (size_t i = 0; i < s->PlanSteps.size(); ++i) {
      const PlanStep& step = s->PlanSteps[i];
      const PlanStepMark mark = PlanMark(step.Status, r);
      // A step with no ID is keyed by its position instead.
      kit::Style row = kit::Style{}.Key("plan-" + (step.ID.empty() ? std::to_string(i) : step.ID)).Row().Gap(6);
      row.align = kit::Align::kCenter;
      row.role = "listitem";
      row.label = step.Title;
      ui->Box(row, [&] {
        ui->Text(mark.glyph, Font(12, C(mark.color)), kit::Style{}.NoShrink());
        ui->Text(step.Title, Font(12, C(mark.color)), kit::Style{}.MinW(0));
      });
    }
  });
  SeparatorLine(*ui, C(r.Separator));
}

// With the flag on but no sessions, the drawer still draws its title and an empty-list message.
void RenderExternal(kit::Ui* ui, PaneState* s, const Callbacks* callbacks, const theme::Resolved& r) {
  if (ui == nullptr || s == nullptr || !s->ShowExternalSessions) return;
  const Callbacks& cb = CallbacksOrNone(callbacks);
  // Holds a copy of the clicked item, so the callback after drawing does not depend on the list
  // staying unchanged.
  std::optional<ExternalSessionItem> opened;
  ui->Box(DrawerBox("external-drawer", T("chat.external")).MaxH(120).Pad(4, 8).Gap(2).Clip(), [&] {
    ui->Text(T("chat.external"), Font(10, C(r.TextTertiary)));
    if (s->ExternalSessions.empty()) {
      ui->Text(T("chat.externalEmpty"), Font(12, C(r.TextTertiary)));
      return;
    }
    // Past the drawer's height the list scrolls rather than cutting sessions off.
    kit::Style list = kit::Style{}.Key("external-list").Column().FullWidth().Gap(2).MinH(0).Shrink(1).ScrollY();
    list.role = "list";
    ui->Box(list, [&] {
      for (size_t i = 0; i < s->ExternalSessions.size(); ++i) {
        const ExternalSessionItem& item = s->ExternalSessions[i];
        // A session with no ID falls back to its index for both its key and its label.
        const std::string id = item.ID.empty() ? std::to_string(i) : item.ID;
        const std::string key = "external-" + id;
        const kit::Interaction st = ui->State(key);
        kit::Style b = kit::Style{}.Key(key).Row().FullWidth().Pad(2, 4).Radius(6).NoShrink();
        b.align = kit::Align::kCenter;
        b.cursor = kit::Cursor::kPointer;
        b.interactive = true;
        b.role = "button";
        b.label = "external:" + id;
        HoverPill(b, st, kit::Color{}, r);
        const std::string text = item.Source.empty() ? item.Title : item.Title + " \xC2\xB7 " + item.Source;
        ui->Box(b, [&] { ui->Text(text, Font(12, C(r.TextPrimary)), kit::Style{}.MinW(0)); });
        // If more than one row reports a click, the last one drawn wins.
        if (st.clicked) opened = item;
      }
    });
  });
  SeparatorLine(*ui, C(r.Separator));
  // After drawing: the wiring may replace the list it is handed.
  if (opened && cb.OnOpenExternalSession) cb.OnOpenExternalSession(*opened);
}

void RenderLogDrawer(kit::Ui* ui, PaneState* s, const theme::Resolved& r) {
  if (ui == nullptr || s == nullptr || !s->ShowLogDrawer) return;
  SeparatorLine(*ui, C(r.Separator));
  // The drawer has a fixed height of 112, so the virtual list below gets the space left after the
  // header.
  ui->Box(DrawerBox("log-drawer", T("chat.log")).H(112).Pad(6, 8).Gap(4).Bg(C(r.Sidebar)).Clip(), [&] {
    ui->Box(DrawerHeaderRow(), [&] {
      ui->Text(T("chat.log"), Font(10, C(r.TextTertiary)), kit::Style{}.NoShrink());
      ui->Spacer();
      kit::InputOptions in;
      in.key = "log-filter";
      in.style = kit::Style{}.W(140).NoShrink();
      in.text = Font(10, C(r.TextPrimary));
      in.placeholder = T("chat.log.filterPlaceholder");
      in.label = "log-filter";
      ui->TextInput(in, &s->logFilter);
    });
    // The filter runs over every log line on each frame the drawer is shown.
    const std::vector<size_t> shown = LogLinesShown(s->ExecutionLogs, s->logFilter);
    if (shown.empty()) {
      ui->Text(T("chat.log.empty"), Font(12, C(r.TextTertiary)));
      return;
    }
    // follow_end is set again on every frame the list is shown.
    s->logList.follow_end = true;
    kit::VirtualListOptions o;
    o.key = "log-list";
    o.style = kit::Style{}.FullWidth().Grow().MinH(0);
    o.estimated_row_height = 14;
    kit::TextStyle t = Font(10, C(r.TextSecondary));
    t.mono = true;
    t.max_lines = 0;
    t.selectable = true;
    // Row keys use the position in the filtered list, not the log index, so a line's key changes
    // when the filter changes.
    ui->VirtualList(
        s->logList, o, shown.size(), [](size_t i) { return "log-" + std::to_string(i); },
        [&](size_t i) {
          // shown[i] maps a row of the filtered list back to its line in ExecutionLogs.
          const std::string& line = s->ExecutionLogs[shown[i]];
          kit::Style row = kit::Style{}.Key("log-" + std::to_string(i)).FullWidth().MinW(0);
          row.role = "listitem";
          row.label = line;
          ui->Text(line, t, row);
        });
  });
}

void RenderSpeculativeDrafts(kit::Ui* ui, PaneState* s, const theme::Resolved& r) {
  if (ui == nullptr || s == nullptr || s->SpeculativeDrafts.empty()) return;
  // The accent colour at 35% alpha draws the separators on both sides of this drawer.
  const kit::Color edge = Alpha(r.Accent, 0.35f);
  SeparatorLine(*ui, edge);
  ui->Box(DrawerBox("spec-drafts", T("chat.speculative")).Pad(4, 8).Gap(4).Bg(C(r.PanelElevated)), [&] {
    ui->Text(T("chat.speculative"), BoldFont(10, C(r.Accent)));
    for (size_t i = 0; i < s->SpeculativeDrafts.size(); ++i) {
      const SpeculativeDraftItem& d = s->SpeculativeDrafts[i];
      // The key joins the path with the index, so two drafts for the same path stay distinct.
      kit::Style card = kit::Style{}.Key("spec-draft-" + d.Path + "-" + std::to_string(i)).Column().FullWidth();
      card.padding = kit::Edges::VH(4, 6);
      card.radius = 6;
      card.gap = 2;
      card.background = C(r.Canvas);
      card.role = "listitem";
      card.label = d.Path;
      ui->Box(card, [&] {
        // The header shows the path and line counts, e.g. "a.cc (+3 -1)".
        ui->Text(i18n::Sprintf("%s (+%d -%d)", {d.Path, d.AddedLines, d.RemovedLines}), Font(10, C(r.TextPrimary)),
                 kit::Style{}.MinW(0));
        kit::TextStyle diff = Font(11, C(r.TextSecondary));
        diff.mono = true;
        // Each diff is capped at eight lines.
        diff.max_lines = 8;
        ui->Text(d.UnifiedDiff, diff, kit::Style{}.Key("spec-diff-" + std::to_string(i)).MinW(0).Role("text"));
      });
    }
  });
  SeparatorLine(*ui, edge);
}

void RenderComboDrawer(kit::Ui* ui, PaneState* s, const Callbacks* callbacks, const theme::Resolved& r) {
  if (ui == nullptr || s == nullptr || !s->ShowComboDrawer) return;
  const Callbacks& cb = CallbacksOrNone(callbacks);
  SeparatorLine(*ui, C(r.Separator));
  ui->Box(DrawerBox("combo-drawer", T("chat.combo")).Pad(6, 8).Gap(4).Bg(C(r.Sidebar)), [&] {
    ui->Box(DrawerHeaderRow(), [&] {
      ui->Text(T("chat.combo"), BoldFont(10, C(r.TextPrimary)), kit::Style{}.Grow().MinW(0));
      // As typed: the wiring trims and stores them back.
      if (TextButton(*ui, "combo-apply", T("chat.combo.apply"), true, r) && cb.OnApplyComboConfig) {
        // Copies, as the wiring stores its trimmed models back into these fields.
        const std::string main = s->ComboMainModel, light = s->ComboLightModel, plan = s->ComboPlanModel,
                          review = s->ComboReviewModel;
        cb.OnApplyComboConfig(main, light, plan, review);
      }
    });
    // Lays out two labelled inputs side by side, each bound directly to a PaneState string.
    const auto pair = [&](const char* key_a, const char* text_a, std::string* a, const char* key_b, const char* text_b,
                          std::string* b) {
      ui->Box(kit::Style{}.Row().FullWidth().Gap(4), [&] {
        ui->TextInput(DrawerField(key_a, T(text_a), r), a);
        ui->TextInput(DrawerField(key_b, T(text_b), r), b);
      });
    };
    pair("combo-main", "chat.combo.main", &s->ComboMainModel, "combo-light", "chat.combo.light", &s->ComboLightModel);
    pair("combo-plan", "chat.combo.plan", &s->ComboPlanModel, "combo-review", "chat.combo.review",
         &s->ComboReviewModel);
    // The hop list is skipped when there are no hops; the inputs above are still drawn.
    if (s->ComboHops.empty()) return;
    kit::Style hops = kit::Style{}.Key("combo-hops").Row().Wrap().FullWidth().Gap(6);
    hops.align = kit::Align::kCenter;
    hops.role = "list";
    ui->Box(hops, [&] {
      for (size_t i = 0; i < s->ComboHops.size(); ++i) {
        const ComboHopItem& hop = s->ComboHops[i];
        const std::string text = ComboHopText(hop);
        // The key joins the slot with the index, so repeated slots stay distinct.
        kit::Style t = kit::Style{}.Key("hop-" + hop.Slot + "-" + std::to_string(i)).MinW(0);
        t.role = "listitem";
        t.label = text;
        ui->Text(text, Font(11, C(r.Accent)), t);
      }
    });
  });
}

void RenderCheckpointsDrawer(kit::Ui* ui, PaneState* s, const Callbacks* callbacks, const theme::Resolved& r) {
  if (ui == nullptr || s == nullptr || !s->ShowCheckpointsDrawer) return;
  const Callbacks& cb = CallbacksOrNone(callbacks);
  std::optional<std::string> rewind;
  SeparatorLine(*ui, C(r.Separator));
  ui->Box(
      DrawerBox("checkpoints-drawer", T("chat.acp2.checkpoints")).MaxH(150).Pad(6, 8).Gap(4).Bg(C(r.Sidebar)).Clip(),
      [&] {
        ui->Box(DrawerHeaderRow(), [&] {
          ui->Text(T("chat.acp2.checkpoints"), BoldFont(10, C(r.TextPrimary)), kit::Style{}.Grow().MinW(0));
          if (!s->TurnSummaryText.empty()) {
            kit::Style summary = kit::Style{}.Key("acp-turn-summary").MinW(0);
            summary.role = "status";
            summary.label = s->TurnSummaryText;
            ui->Text(s->TurnSummaryText, Font(11, C(r.Success)), summary);
          }
        });
        ui->Box(DrawerHeaderRow().Gap(4), [&] {
          kit::InputOptions in = DrawerField("acp-steer-input", T("chat.acp2.steerPh"), r);
          // Either submitting in the field or clicking the button sends the draft.
          const bool entered = ui->TextInput(in, &s->steerDraft).submitted;
          const bool clicked = TextButton(*ui, "acp-steer", T("chat.acp2.steer"), true, r);
          if (!entered && !clicked) return;
          const std::string text(base::TrimUnicodeSpace(s->steerDraft));
          if (text.empty() || !cb.OnSteerTurn) return;  // the field keeps what was typed
          // The draft is cleared before the callback runs, and only once a non-blank text and a
          // hook are both present.
          s->steerDraft.clear();
          cb.OnSteerTurn(text);
        });
        kit::Style list = kit::Style{}.Key("acp-cp-list").Column().FullWidth().Grow().MinH(0).Shrink(1).ScrollY();
        list.role = "list";
        ui->Box(list, [&] {
          for (size_t i = 0; i < s->ACPCheckpoints.size(); ++i) {
            const ACPCheckpointItem& cp = s->ACPCheckpoints[i];
            // The key joins the ID and the index, so checkpoints with empty or repeated IDs still
            // get distinct keys.
            const std::string key = "acp-cp-" + cp.ID + "-" + std::to_string(i);
            const std::string text = i18n::Sprintf("#%d %s", {cp.Turn, cp.Label});
            kit::Style row = DrawerHeaderRow().Key(key).NoShrink();
            row.role = "listitem";
            row.label = text;
            ui->Box(row, [&] {
              ui->Text(text, Font(10, C(r.TextPrimary)), kit::Style{}.Grow().MinW(0));
              // If several rewind buttons report a click, the last one drawn wins.
              if (TextButton(*ui, key + "-rewind", T("chat.acp2.rewind"), false, r)) rewind = cp.ID;
            });
          }
        });
      });
  // Dispatched after the drawer has finished drawing, like the external-session click.
  if (rewind && cb.OnRewindACPCheckpoint) cb.OnRewindACPCheckpoint(*rewind);
}

}  // namespace kolu::ui::agentchat
