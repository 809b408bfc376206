/*
 * Renders the chat pane's chrome: containers for the pinned stack and the scrolling body, a
 * context strip with the active-file chip and the operator badge, a statechart band of stages, and
 * a drawer of pending file changes. Functions that take pointers do nothing when ui or state is
 * null. Callbacks come through CallbacksOrNone and are checked before each call. Clicks change
 * PaneState while drawing, in the same frame, and only then tell the callback. This covers the
 * active-file toggle, the drop-all confirm flag and the fix-with-agent draft.
 */
#include "ui/agentchat/drawers.h"

#include "base/unicode.h"
#include "i18n/i18n.h"
#include "ui/agentchat/pane.h"

namespace kolu::ui::agentchat {
namespace {

using i18n::T;

// Single-line text style used for every label in this file.
kit::TextStyle Sized(float size, theme::Color c) {
  kit::TextStyle t;
  t.size = size;
  t.color = C(c);
  t.max_lines = 1;
  return t;
}

// Any other value, including "skipped", gets the tertiary colour.
kit::Color LintColor(std::string_view lint, const theme::Resolved& r) {
  if (lint == "clean") return C(r.Success);
  if (lint == "warn") return C(r.Warning);
  if (lint == "error") return C(r.Danger);
  return C(r.TextTertiary);
}

// A small tinted pill whose fill is the text colour at 14% alpha.
void Badge(kit::Ui& ui, std::string_view text, kit::Color color) {
  kit::Style s = kit::Style{}.Pad(1, 5).Radius(6).NoShrink();
  s.background = color.WithAlpha(0.14f);
  kit::TextStyle t;
  t.size = 10;
  t.color = color;
  t.max_lines = 1;
  ui.Box(s, [&] { ui.Text(text, t); });
}

}  // namespace

void PinChromeStack(kit::Ui* ui, std::string_view key, int z, const std::function<void()>& children,
                    const theme::Resolved& r) {
  // Does nothing without children. The box keeps its full height and clips, with the z layer
  // chosen by the caller.
  if (ui == nullptr || !children) return;
  kit::Style s = kit::Style{}.Key(std::string(key)).Column().FullWidth().NoShrink().Z(z).Clip();
  s.background = C(r.Sidebar);
  ui->Box(s, children);
}

void PinScrollBody(kit::Ui* ui, const std::function<void()>& children) {
  if (ui == nullptr || !children) return;
  // The rows keep clear of the column's edges.
  kit::Style body = kit::Style{}.Key("chat-scroll-body").Column().FullWidth().Grow().MinH(0).Shrink(1).Z(0).Clip();
  body.padding = kit::Edges{6, 10, 4, 10};
  ui->Box(body, children);
}

void RenderContextStrip(kit::Ui* ui, PaneState* s, const Callbacks* callbacks, const theme::Resolved& r) {
  if (ui == nullptr || s == nullptr) return;
  // The strip appears only when there is an active file chip or an operator snapshot.
  if (s->ActiveFileChip.empty() && !s->OperatorSnapshotActive) return;
  const Callbacks& cb = CallbacksOrNone(callbacks);
  kit::Style row = kit::Style{}.Key("chat-context-strip").Row().FullWidth().H(22).Gap(8).Pad(0, 8).NoShrink();
  row.align = kit::Align::kCenter;
  row.background = C(r.Canvas);
  row.role = "toolbar";
  ui->Box(row, [&] {
    if (!s->ActiveFileChip.empty()) {
      constexpr std::string_view kChip = "active-file-chip";
      const kit::Interaction st = ui->State(kChip);
      const bool excluded = s->ActiveFileDisabled;
      kit::Style chip = kit::Style{}.Key(std::string(kChip)).Row().Pad(1, 6).Radius(6).MinW(0).Shrink(1);
      chip.align = kit::Align::kCenter;
      chip.justify = kit::Justify::kCenter;
      chip.cursor = kit::Cursor::kPointer;
      chip.interactive = true;
      chip.role = "button";
      chip.label = std::string(kChip);
      // An excluded chip gets no hover fill and an "(excluded)" suffix, in the dimmer text colour.
      HoverPill(chip, st, excluded ? kit::Color{} : Alpha(r.SidebarHover, 0.55f), r);
      const std::string text =
          excluded ? s->ActiveFileChip + " (" + T("chat.activeFileExcluded") + ")" : s->ActiveFileChip;
      ui->Box(chip,
              [&] { ui->Text(text, Sized(10, excluded ? r.TextTertiary : r.TextSecondary), kit::Style{}.MinW(0)); });
      if (st.clicked) {
        // Flips first, then reports whether the file is now included. Example: ActiveFileDisabled
        // false, then a click makes it true, and the callback gets false.
        s->ActiveFileDisabled = !s->ActiveFileDisabled;
        if (cb.OnToggleActiveFile) cb.OnToggleActiveFile(!s->ActiveFileDisabled);
      }
    }
    // Pushes the operator badge to the strip's right edge.
    ui->Spacer();
    if (s->OperatorSnapshotActive) {
      kit::Style badge = kit::Style{}.Key("operator-badge").Pad(1, 6).Radius(6).NoShrink();
      badge.background = Alpha(r.Warning, 0.14f);
      badge.role = "status";
      badge.label = T("chat.operator");
      ui->Box(badge, [&] { ui->Text(T("chat.operator"), Sized(10, r.Warning)); });
    }
  });
}

void RenderStage(kit::Ui& ui, std::string_view id, std::string_view title, std::string_view status, bool verified,
                 const theme::Resolved& r) {
  // Any status other than active, failed or verified keeps secondary text, a tertiary dot and no
  // fill.
  theme::Color text = r.TextSecondary, dot = r.TextTertiary;
  kit::Weight weight = kit::Weight::kRegular;
  kit::Color fill;
  if (status == "active") {
    text = r.TextPrimary;
    dot = r.Accent;
    weight = kit::Weight::kBold;
    fill = Alpha(r.Accent, 0.14f);
  } else if (status == "failed") {
    text = dot = r.Danger;
  } else if (status == "verified") {
    text = dot = r.Success;
  }
  kit::Style pill = kit::Style{}.Row().Gap(3).Pad(2, 5).Radius(10).NoShrink().AlignItems(kit::Align::kCenter);
  pill.background = fill;
  ui.Box(pill, [&] {
    ui.Box(kit::Style{}.W(6).H(6).Radius(3).NoShrink().Bg(C(dot)), [] {});
    kit::TextStyle t = Sized(10, text);
    t.weight = weight;
    ui.Text(title, t);
    // The check shows for either the Verified flag or the "verified" status.
    if (verified || status == "verified") ui.Icon("check", 10, C(r.Success));
  });
}

void RenderStatechart(kit::Ui* ui, PaneState* s, float pane_width, const theme::Resolved& r) {
  if (ui == nullptr || s == nullptr || !s->ShowStatechart) return;
  // Falls back to DefaultStages when the state holds no stages.
  const std::vector<StageNode> stages = s->Statechart.empty() ? DefaultStages() : s->Statechart;
  kit::Style band = kit::Style{}.Key("chat-statechart").Column().FullWidth().NoShrink().Clip();
  band.background = Alpha(r.SidebarHover, 0.45f);
  band.role = "region";
  ui->Box(band, [&] {
    const auto stage = [&](size_t i) {
      const StageNode& n = stages[i];
      kit::Style key = kit::Style{}.Key("stage-" + n.ID + "-" + std::to_string(i)).NoShrink();
      key.role = "listitem";
      // The accessible label reads like "Build: active, verified", using the same verified rule as
      // the check icon.
      key.label = StageTitle(n) + ": " + n.Status + (n.Verified || n.Status == "verified" ? ", verified" : "");
      ui->Box(key, [&] { RenderStage(*ui, n.ID, StageTitle(n), n.Status, n.Verified, r); });
    };
    // Below 540 pixels the stages stack in a column. Otherwise they form one 28-pixel row that
    // scrolls sideways, with chevrons between them.
    if (pane_width < 540) {
      ui->Box(kit::Style{}.Column().FullWidth().Pad(4, 8).Gap(4), [&] {
        for (size_t i = 0; i < stages.size(); ++i) stage(i);
      });
    } else {
      kit::Style line = kit::Style{}.Key("chat-statechart-line").Row().FullWidth().H(28).ScrollX();
      line.role = "list";
      ui->Box(line, [&] {
        ui->Box(kit::Style{}.Row().Gap(4).Pad(4, 8).AlignItems(kit::Align::kCenter), [&] {
          for (size_t i = 0; i < stages.size(); ++i) {
            if (i > 0) ui->Icon("chevronRight", 8, C(r.TextTertiary));
            stage(i);
          }
        });
      });
    }
  });
  // Separator line under the band, drawn only when the band is shown.
  ui->Spacer(kit::Style{}.FullWidth().H(1).NoShrink().Bg(C(r.Separator)));
}

// Joins the summaries of files whose lint is set and is neither clean nor skipped, skipping blank
// summaries. Example: warn "x unused", error "bad y" and a clean file give "x unused\nbad y". The
// result is empty when nothing qualifies.
std::string LintPrompt(const std::vector<FileChangeItem>& items) {
  std::string out;
  for (const FileChangeItem& f : items) {
    if (f.Lint.empty() || f.Lint == "clean" || f.Lint == "skipped") continue;
    if (base::TrimUnicodeSpace(f.LintSummary).empty()) continue;
    if (!out.empty()) out += '\n';
    out += f.LintSummary;
  }
  return out;
}

// Returns one display path per item, in the same order, with the shared leading folder removed.
std::vector<std::string> ShownChangePaths(const std::vector<FileChangeItem>& items) {
  const auto dir_of = [](std::string_view p) {
    const size_t slash = p.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1);
  };
  // The longest folder every path starts with, ending in "/".
  std::string common = items.empty() ? std::string() : std::string(dir_of(items.front().Path));
  // Drops one folder from the end of the prefix each step until every path starts with it.
  // Example: "src/ui/a.cc" and "src/ui/kit/b.cc" keep "src/ui/" and show "a.cc" and "kit/b.cc".
  // Adding "lib/c.cc" cuts the prefix to empty, so full paths show.
  for (const FileChangeItem& item : items) {
    while (!common.empty() && !item.Path.starts_with(common))
      common = std::string(dir_of(common.substr(0, common.size() - 1)));
  }
  // A lone file keeps its folder's name, which tells it from a namesake elsewhere.
  if (items.size() == 1 && !common.empty()) common = std::string(dir_of(common.substr(0, common.size() - 1)));
  std::vector<std::string> out;
  for (const FileChangeItem& item : items) {
    std::string shown = item.Path.substr(common.size());
    // A path equal to the prefix would show as empty, so the full path is used instead.
    out.push_back(shown.empty() ? item.Path : shown);
  }
  return out;
}

void RenderChangeFile(kit::Ui& ui, const Callbacks& cb, const theme::Resolved& r, const FileChangeItem& item,
                      std::string_view shown) {
  // Every key here is built from the full path, so two rows of one path share hover and click
  // state.
  ui.Box(kit::Style{}.Row().FullWidth().Gap(6).AlignItems(kit::Align::kCenter), [&] {
    const std::string path_key = "change-path:" + item.Path;
    const kit::Interaction st = ui.State(path_key);
    kit::Style path = kit::Style{}.Key(path_key).Row().Grow().MinW(0).Shrink(1).Radius(6);
    path.align = kit::Align::kCenter;
    path.cursor = kit::Cursor::kPointer;
    path.interactive = true;
    path.role = "button";
    path.label = path_key;
    HoverPill(path, st, kit::Color{}, r);
    ui.Box(path, [&] {
      kit::TextStyle t = Sized(12, r.TextPrimary);
      t.ellipsis = true;
      ui.Text(shown.empty() ? std::string_view(item.Path) : shown, t, kit::Style{}.Grow().MinW(0));
    });
    if (st.clicked && cb.OnOpenFile) cb.OnOpenFile(item.Path);
    ui.Text(i18n::Sprintf("+%d -%d", {item.Added, item.Removed}), Sized(10, r.TextSecondary),
            kit::Style{}.Key("change-counts:" + item.Path).Role("text").NoShrink());
    // LintLabel decides whether a badge shows at all. The summary is appended, after a separator,
    // only for skipped lint with non-blank text.
    if (std::string lint = LintLabel(item.Lint); !lint.empty()) {
      // Why no linter ran ("untrusted workspace") goes with the badge.
      if (item.Lint == "skipped" && !base::TrimUnicodeSpace(item.LintSummary).empty())
        lint += " \xC2\xB7 " + item.LintSummary;
      Badge(ui, lint, LintColor(item.Lint, r));
    }
    if (LabeledButton(ui, "keep-file:" + item.Path, T("chat.keep"), "keep-file:" + item.Path, r) && cb.OnKeepFile)
      cb.OnKeepFile(item.Path);
    if (LabeledButton(ui, "drop-file:" + item.Path, T("chat.drop"), "drop-file:" + item.Path, r) && cb.OnDropFile)
      cb.OnDropFile(item.Path);
  });
}

void RenderChanges(kit::Ui* ui, PaneState* s, const Callbacks* callbacks, const theme::Resolved& r) {
  // Nothing is drawn unless ShowChanges is set. The drawer is capped at 220 pixels, and the list
  // inside it scrolls.
  if (ui == nullptr || s == nullptr || !s->ShowChanges) return;
  const Callbacks& cb = CallbacksOrNone(callbacks);
  kit::Style drawer = kit::Style{}.Key("changes-drawer").Column().FullWidth().MaxH(220).Pad(6, 8).Gap(4).NoShrink();
  drawer.role = "region";
  drawer.label = T("chat.changes");
  ui->Box(drawer, [&] {
    ui->Box(kit::Style{}.Row().FullWidth().Gap(6).AlignItems(kit::Align::kCenter), [&] {
      ui->Text(T("chat.changes"), Sized(12, r.TextPrimary), kit::Style{}.Grow().MinW(0));
      if (TextButton(*ui, "changes-keep-all", T("chat.keepAll"), true, r) && cb.OnKeepAll) cb.OnKeepAll();
      // Drop all only raises confirmDrop and calls no callback here.
      if (TextButton(*ui, "changes-drop-all", T("chat.dropAll"), false, r)) s->confirmDrop = true;
    });
    if (const std::string prompt = LintPrompt(s->PendingChanges); !prompt.empty()) {
      ui->Box(kit::Style{}.Row().FullWidth(), [&] {
        if (TextButton(*ui, "changes-fix-with-agent", T("chat.fixWithAgent"), true, r)) {
          // Puts the lint prompt into the composer draft and stores the same text in seenComposer.
          // dismissPicker keeps the pickers shut for it before the callback is told.
          s->ComposerText = prompt;
          s->seenComposer = prompt;
          s->dismissPicker = true;
          if (cb.OnFixWithAgent) cb.OnFixWithAgent(prompt);
        }
      });
    }
    // With no pending changes the drawer shows a note and skips the list. LintPrompt is then
    // empty, so no fix button appears above it.
    if (s->PendingChanges.empty()) {
      ui->Text(T("chat.changes.empty"), Sized(12, r.TextTertiary));
      return;
    }
    kit::Style list = kit::Style{}.Key("changes-list").Column().FullWidth().Gap(4).MinH(0).Shrink(1).Clip();
    list.scroll_y = true;
    list.role = "list";
    // Computed once per frame and read by index, so shown[i] matches PendingChanges[i].
    const std::vector<std::string> shown = ShownChangePaths(s->PendingChanges);
    ui->Box(list, [&] {
      for (size_t i = 0; i < s->PendingChanges.size(); ++i) {
        const FileChangeItem& item = s->PendingChanges[i];
        // The index in the key keeps rows apart even when two items share a path.
        kit::Style row = kit::Style{}.Key("change-" + item.Path + "-" + std::to_string(i)).FullWidth();
        row.role = "listitem";
        row.label = item.Path;
        ui->Box(row, [&] { RenderChangeFile(*ui, cb, r, item, shown[i]); });
      }
    });
  });
  // Separator under the drawer, drawn only when the drawer is shown.
  ui->Spacer(kit::Style{}.FullWidth().H(1).NoShrink().Bg(C(r.Separator)));
}

}  // namespace kolu::ui::agentchat
