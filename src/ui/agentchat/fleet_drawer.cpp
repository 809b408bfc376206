/*
 * Draws the fleet drawer from PaneState and turns clicks and entered text into Callbacks hooks.
 * RenderFleetDrawer stacks a header with refresh and stop-all, a wrapped row of target chips, the
 * task field with Launch, and a scrolling list that holds one RenderFleetWorkerCard per worker.
 * Cards get their status from FleetStatusStyle and FleetWorkerRunning and their detail line from
 * FleetMetaLine. All cards share one steer box: fleetSteerTarget names the worker it is open on
 * and fleetSteerDraft holds its text, so moving it to another worker empties the draft.
 */
#include "ui/agentchat/fleet_drawer.h"

#include <optional>
#include <vector>

#include "base/text.h"
#include "base/unicode.h"
#include "i18n/i18n.h"
#include "ui/agentchat/pane.h"
#include "ui/agentchat/text_style.h"

namespace kolu::ui::agentchat {
namespace {

using i18n::T;

constexpr std::string_view kMiddleDot = " \xC2\xB7 ";  // " · "

// A Font with a line cap. The cards pass 2 to keep errors and previews short, and the no-targets
// note passes 0.
kit::TextStyle FontLines(float size, kit::Color color, int lines) {
  kit::TextStyle t = Font(size, color);
  t.max_lines = lines;
  return t;
}

// The style is taken by value so a caller can supply key, role and label. This function then sets
// padding, corner, background and no-shrink on top.
void FleetChip(kit::Ui& ui, kit::Style style, std::string_view text, kit::Color color, const theme::Resolved& r) {
  style.padding = kit::Edges::VH(1, 6);
  style.radius = 6;
  style.background = C(r.SidebarHover);
  style.shrink = 0;
  ui.Box(style, [&] { ui.Text(text, Font(11, color)); });
}

// The field's key is also its accessibility label.
kit::InputOptions FleetField(const std::string& key, std::string placeholder, const theme::Resolved& r) {
  kit::InputOptions in = DrawerField(key, std::move(placeholder), r);
  in.label = key;
  return in;
}

// Enter and the button both send; blank guidance or no hook leaves the box as it is.
void WorkerSteerBox(kit::Ui& ui, PaneState& s, const Callbacks& cb, const theme::Resolved& r, const std::string& id) {
  ui.Box(kit::Style{}.Row().FullWidth().Gap(4).AlignItems(kit::Align::kCenter), [&] {
    const bool entered =
        ui.TextInput(FleetField("fleet-steer-input:" + id, T("chat.fleet.steerPh"), r), &s.fleetSteerDraft).submitted;
    const std::string send = "fleet-steer-send:" + id;
    const bool clicked = LabeledButton(ui, send, T("chat.fleet.steer"), send, r);
    // Both controls are drawn every frame before this check, so neither disappears because of the
    // other's result.
    if (!entered && !clicked) return;
    // The trimmed copy only decides whether to send and is what gets sent. When nothing is sent,
    // the draft keeps its blanks.
    const std::string text(base::TrimUnicodeSpace(s.fleetSteerDraft));
    if (text.empty() || !cb.OnSteerACPWorker) return;
    // Target and draft are cleared before the hook runs, so the box is closed next frame whatever
    // the hook does.
    s.fleetSteerTarget.clear();
    s.fleetSteerDraft.clear();
    cb.OnSteerACPWorker(id, text);
  });
}

}  // namespace

// Compares the trimmed, lower-cased word, so " COMPLETED " counts as completed. The label comes
// from i18n and the color from r.
FleetStatus FleetStatusStyle(std::string_view status, const theme::Resolved& r) {
  const std::string s = base::ToLowerASCII(base::TrimUnicodeSpace(status));
  if (s == "done" || s == "completed") return {T("chat.fleet.status.completed"), r.Success};
  if (s == "failed") return {T("chat.fleet.status.failed"), r.Danger};
  if (s == "running") return {T("chat.fleet.status.running"), r.Accent};
  if (s == "cancelled" || s == "canceled") return {T("chat.fleet.status.cancelled"), r.TextTertiary};
  return {T("chat.fleet.status.pending"), r.TextTertiary};
}

// Only lower-cases and does not trim. So " running" fails here even though FleetStatusStyle labels
// it Running, and that card shows Running without steer or stop buttons.
bool FleetWorkerRunning(const MultiACPWorkerItem& w) { return base::ToLowerASCII(w.Status) == "running"; }

// Parts are collected first and joined after, so a dot only ever sits between two present parts.
// Example: phase execute, 1200 prompt and 0 completion tokens, and 3 files give "execute · 1200/0
// tok · 3 files".
std::string FleetMetaLine(const MultiACPWorkerItem& w) {
  std::vector<std::string> parts;
  if (!w.Phase.empty()) parts.push_back(w.Phase);
  if (!w.ActiveTools.empty()) {
    std::string tools;
    // Tools are joined by commas into a single part, so all of them sit between the same pair of
    // dots.
    for (const std::string& t : w.ActiveTools) tools += (tools.empty() ? "" : ", ") + t;
    parts.push_back(tools);
  }
  // Shown when either count is positive, and always as the prompt/completion pair, e.g. "0/7 tok".
  if (w.PromptTokens > 0 || w.CompletionTokens > 0)
    parts.push_back(i18n::Sprintf("%d/%d tok", {w.PromptTokens, w.CompletionTokens}));
  if (w.FilesChanged > 0) parts.push_back(i18n::Sprintf("%d files", {w.FilesChanged}));
  std::string line;
  for (const std::string& p : parts) {
    if (!line.empty()) line += kMiddleDot;
    line += p;
  }
  return line;
}

void RenderFleetWorkerCard(kit::Ui& ui, PaneState& s, const Callbacks& cb, const theme::Resolved& r,
                           const MultiACPWorkerItem& w) {
  const FleetStatus status = FleetStatusStyle(w.Status, r);
  const bool running = FleetWorkerRunning(w);
  kit::Style card = kit::Style{}.Column().FullWidth().Gap(3).Pad(6, 8).Radius(6).Border(1, C(r.Separator));
  card.background = C(r.PanelElevated);
  ui.Box(card, [&] {
    ui.Box(kit::Style{}.Row().FullWidth().Gap(6).AlignItems(kit::Align::kCenter), [&] {
      // A 6 by 6 dot in the status color starts the row.
      ui.Box(kit::Style{}.W(6).H(6).Radius(3).NoShrink().Bg(C(status.color)), [] {});
      kit::TextStyle title = Font(12, C(r.TextPrimary));
      title.weight = kit::Weight::kBold;
      // The title takes the spare width and may narrow to nothing (MinW 0), and the status label
      // never shrinks, so the status stays readable on a narrow pane.
      ui.Text(w.Role.empty() ? w.ID : w.ID + std::string(kMiddleDot) + w.Role, title, kit::Style{}.Grow().MinW(0));
      if (!w.TargetName.empty()) FleetChip(ui, kit::Style{}, w.TargetName, C(r.TextSecondary), r);
      if (!w.Branch.empty()) ui.Text(w.Branch, Font(11, C(r.TextTertiary)), kit::Style{}.MinW(0).Shrink(2));
      ui.Text(status.label, Font(11, C(status.color)), kit::Style{}.NoShrink());
      // Workers that are not running stop here, so they get neither Steer nor Stop.
      if (!running) return;
      const std::string open = "fleet-steer-open:" + w.ID;
      // The steer button toggles. On the targeted worker it closes the box; on any other worker it
      // moves the box there and drops the draft written for the previous one.
      if (LabeledButton(ui, open, T("chat.fleet.steer"), open, r)) {
        if (s.fleetSteerTarget == w.ID) {
          s.fleetSteerTarget.clear();  // closes; the text stays for the next open
        } else {
          s.fleetSteerTarget = w.ID;
          s.fleetSteerDraft.clear();
        }
      }
      const std::string stop = "fleet-stop:" + w.ID;
      // Stop is drawn for each running worker, and the hook is called only when it is set.
      if (LabeledButton(ui, stop, T("chat.fleet.stop"), stop, r) && cb.OnCancelACPWorker) cb.OnCancelACPWorker(w.ID);
    });
    if (const std::string meta = FleetMetaLine(w); !meta.empty()) {
      ui.Text(meta, Font(11, C(r.TextTertiary)), kit::Style{}.MinW(0).Role("text", meta));
    }
    // An error takes the place of the output preview. Each is capped at two lines, and an error
    // gets the alert role.
    if (!w.Error.empty()) {
      ui.Text(w.Error, FontLines(11, C(r.Danger), 2), kit::Style{}.MinW(0).Role("alert", w.Error));
    } else if (!w.OutputPreview.empty()) {
      ui.Text(w.OutputPreview, FontLines(11, C(r.TextSecondary), 2),
              kit::Style{}.MinW(0).Role("text", w.OutputPreview));
    }
    // The box needs the worker to be running as well as targeted. The target is not cleared when
    // the worker stops, so the box comes back if a worker with this ID runs again.
    if (running && !s.fleetSteerTarget.empty() && s.fleetSteerTarget == w.ID) WorkerSteerBox(ui, s, cb, r, w.ID);
  });
}

void RenderFleetDrawer(kit::Ui* ui, PaneState* s, const Callbacks* callbacks, const theme::Resolved& r) {
  if (ui == nullptr || s == nullptr || !s->ShowFleetDrawer) return;
  const Callbacks& cb = CallbacksOrNone(callbacks);
  // Computed once before drawing, so stop-all follows the worker list as it was at the start of
  // the frame.
  const bool any_running = std::ranges::any_of(s->FleetWorkers, FleetWorkerRunning);
  // A separator line one pixel high above the drawer.
  ui->Spacer(kit::Style{}.FullWidth().H(1).NoShrink().Bg(C(r.Separator)));
  // Capped at 240 high and clipped. Inside it, only the worker list scrolls.
  kit::Style drawer = kit::Style{}.Key("fleet-drawer").Column().FullWidth().MaxH(240).Gap(6).Pad(6, 8).NoShrink();
  drawer.background = C(r.Sidebar);
  drawer.clip = true;
  drawer.role = "region";
  drawer.label = T("chat.fleet");
  ui->Box(drawer, [&] {
    ui->Box(kit::Style{}.Row().FullWidth().Gap(6).AlignItems(kit::Align::kCenter), [&] {
      kit::TextStyle title = Font(10, C(r.TextPrimary));
      title.weight = kit::Weight::kBold;
      ui->Text(T("chat.fleet.title"), title, kit::Style{}.Grow().MinW(0));
      // The button is evaluated before the hook check, so it is drawn even when the hook is unset.
      if (TextButton(*ui, "fleet-refresh", T("chat.fleet.refresh"), false, r) && cb.OnRefreshACPTargets)
        cb.OnRefreshACPTargets();
      // any_running is tested first, so stop-all is not drawn at all while no worker runs.
      if (any_running && TextButton(*ui, "fleet-stop-all", T("chat.fleet.stopAll"), false, r) &&
          cb.OnCancelAllACPWorkers)
        cb.OnCancelAllACPWorkers();
    });
    kit::Style targets = kit::Style{}.Key("fleet-targets").Row().Wrap().FullWidth().Gap(4);
    targets.align = kit::Align::kCenter;
    ui->Box(targets, [&] {
      // With no targets, a note replaces the chips. Launch still works and sends an empty target
      // list.
      if (s->FleetTargets.empty()) {
        ui->Text(T("chat.fleet.noTargets"), FontLines(11, C(r.TextTertiary), 0), kit::Style{}.MinW(0).Shrink(1));
        return;
      }
      ui->Text(T("chat.fleet.targets") + ":", Font(11, C(r.TextTertiary)), kit::Style{}.NoShrink());
      for (size_t i = 0; i < s->FleetTargets.size(); ++i) {
        const std::string& name = s->FleetTargets[i];
        // The index in the key keeps two targets with the same name apart. The chips are plain
        // boxes, not buttons.
        kit::Style chip = kit::Style{}.Key("fleet-target-" + name + "-" + std::to_string(i));
        chip.role = "listitem";
        chip.label = name;
        FleetChip(*ui, chip, name, C(r.TextPrimary), r);
      }
    });
    ui->Box(kit::Style{}.Row().FullWidth().Gap(4).AlignItems(kit::Align::kCenter), [&] {
      const bool entered =
          ui->TextInput(FleetField("fleet-prompt", T("chat.fleet.promptPh"), r), &s->fleetPromptDraft).submitted;
      const bool clicked = TextButton(*ui, "fleet-launch", T("chat.fleet.launch"), true, r);
      if (!entered && !clicked) return;
      // A blank task or a missing hook leaves the draft as typed.
      const std::string task(base::TrimUnicodeSpace(s->fleetPromptDraft));
      if (task.empty() || !cb.OnLaunchACPFleet) return;
      s->fleetPromptDraft.clear();
      // The draft is cleared and the targets copied before the hook runs, so the hook may change
      // FleetTargets without affecting the list it was handed.
      const std::vector<std::string> targets = s->FleetTargets;
      cb.OnLaunchACPFleet(task, targets);
    });
    // With no workers the drawer ends on a note and draws no list box.
    if (s->FleetWorkers.empty()) {
      ui->Text(T("chat.fleet.empty"), Font(12, C(r.TextTertiary)));
      return;
    }
    // Grow, MinH 0 and Shrink 1 let the list take the height left under the 240 cap and scroll
    // instead of pushing the drawer taller.
    kit::Style list = kit::Style{}.Key("fleet-workers").Column().FullWidth().Grow().MinH(0).Shrink(1).ScrollY();
    list.role = "list";
    ui->Box(list, [&] {
      // The inner column keeps its full height, so the content overflows and the outer box
      // scrolls.
      ui->Box(kit::Style{}.Column().FullWidth().Gap(4).NoShrink(), [&] {
        // A hook may replace the list while its cards are drawn.
        const std::vector<MultiACPWorkerItem> workers = s->FleetWorkers;
        for (size_t i = 0; i < workers.size(); ++i) {
          // The key pairs ID and index, so workers with the same ID still get separate rows.
          kit::Style item = kit::Style{}.Key("fleet-worker-" + workers[i].ID + "-" + std::to_string(i)).FullWidth();
          item.role = "listitem";
          item.label = workers[i].ID;
          ui->Box(item, [&] { RenderFleetWorkerCard(*ui, *s, cb, r, workers[i]); });
        }
      });
    });
  });
}

}  // namespace kolu::ui::agentchat
