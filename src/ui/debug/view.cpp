/*
 * Draws the Run & Debug sidebar each frame from one snapshot taken from the debug manager. At the
 * top is a header with the configuration picker, the run, generate and edit actions, the debug URL
 * field, the stepping toolbar and the status lines. Below it is a scrolling column of collapsible
 * sections for the call stack, variables, watches, breakpoints and console, followed by the
 * launch.json overwrite modal. Every helper receives one Ctx, so all parts see the same frame's
 * snapshot, theme and state. Opening a location, editing launch.json and most stepping commands go
 * to a host callback when one is set, and to the manager otherwise.
 */
#include "ui/debug/view.h"

#include <filesystem>

#include <fmt/format.h>

#include "base/text.h"
#include "i18n/i18n.h"
#include "theme/palette.h"
#include "ui/kit/theme_palette.h"
#include "ui/kit/widgets.h"

namespace kolu::ui::debug {
namespace {

using kit::C;
using kit::Style;
namespace dbg = kolu::debug;

// Ctx holds only references. It is built inside RenderRunDebugSidebar and must not outlive the
// snapshot and theme made there.
struct Ctx {
  kit::Ui& ui;
  dbg::Manager& m;
  SidebarState& s;
  const Callbacks& cb;
  const theme::Resolved& r;
  const dbg::DebugSnapshot& snap;
};

kit::TextStyle Txt(float size, kit::Color color) {
  kit::TextStyle t;
  t.size = size;
  t.color = color;
  return t;
}

// The most lines one console entry may wrap to; Console sets this as the entry's max_lines.
constexpr int kConsoleLineRows = 40;

// Sets max_lines to 0 on a copy of the style; the header's error message is drawn with it.
kit::TextStyle Wrapped(kit::TextStyle t) {
  t.max_lines = 0;
  return t;
}

// One 22 x 22 toolbar-style button; true when clicked while enabled.
bool IconBtn(const Ctx& c, const std::string& key, const std::string& label, const std::string& icon,
             bool enabled = true) {
  Style s = Style{}
                .Key(key)
                .Size(22, 22)
                .Radius(6)
                .Center()
                .NoShrink()
                .WithCursor(kit::Cursor::kPointer)
                .Tooltip(label)
                .Enabled(enabled);
  s.role = "button";
  s.label = label;
  // Hover and click come from the toolkit's record for this key. A disabled button neither
  // highlights on hover nor reports a click.
  const kit::Interaction st = c.ui.State(key);
  if (st.hovered && enabled) s.background = C(c.r.SidebarHover);
  c.ui.Box(s, [&] { c.ui.Icon(icon, 14, C(enabled ? c.r.TextSecondary : c.r.TextTertiary)); });
  return enabled && st.clicked;
}

// Rows of a list span the width; small actions keep to their text.
bool TextBtn(const Ctx& c, const std::string& key, const std::string& text, bool selected = false, float size = 12,
             bool full = true) {
  Style s = Style{}
                .Key(key)
                .Row()
                .MinH(20)
                .Pad(1, 4)
                .Radius(4)
                .AlignItems(kit::Align::kCenter)
                .WithCursor(kit::Cursor::kPointer);
  if (full) {
    s.FullWidth();
  } else {
    s.NoShrink();
  }
  s.role = "button";
  s.label = text;
  const kit::Interaction st = c.ui.State(key);
  // Selection wins over hover, so a selected row keeps its colour while the pointer is over it.
  if (selected) {
    s.background = C(c.r.SidebarSelected);
  } else if (st.hovered) {
    s.background = C(c.r.SidebarHover);
  }
  c.ui.Box(s, [&] { c.ui.Text(text, Txt(size, C(c.r.TextPrimary)), Style{}.MinW(0)); });
  // Unlike IconBtn there is no enabled state here; any click on the key is reported.
  return st.clicked;
}

// The localized "None" line that each section shows when its list is empty.
void EmptyLine(const Ctx& c) { c.ui.Text(i18n::T("runDebug.empty"), Txt(12, C(c.r.TextTertiary))); }

void OpenLocation(const Ctx& c, const std::string& file, int64_t line) {
  // Frames and breakpoints with no file are ignored. The callbacks' opener is tried first and the
  // manager's hook second; with neither set, nothing happens.
  if (file.empty()) return;
  if (c.cb.OnOpenLocation) {
    c.cb.OnOpenLocation(file, line);
  } else if (auto hook = c.m.Hooks().OnOpenLocation) {
    hook(file, line);
  }
}

void Section(const Ctx& c, const std::string& key, const std::string& title, bool* open,
             const std::function<void()>& body) {
  Style head = Style{}
                   .Key("section:" + key)
                   .Row()
                   .FullWidth()
                   .H(22)
                   .Gap(4)
                   .Pad(0, 4)
                   .Radius(4)
                   .AlignItems(kit::Align::kCenter)
                   .WithCursor(kit::Cursor::kPointer);
  head.role = "button";
  head.label = title;
  // The open flag lives in SidebarState, so a section stays open or closed across frames. The
  // click is read after the header is drawn, so the body appears or disappears in that same frame.
  const kit::Interaction st = c.ui.State(head.key);
  if (st.hovered) head.background = C(c.r.SidebarHover);
  c.ui.Box(head, [&] {
    c.ui.Icon(*open ? "chevronDown" : "chevronRight", 12, C(c.r.TextSecondary));
    c.ui.Text(title, Txt(11, C(c.r.TextSecondary)));
  });
  if (st.clicked) *open = !*open;
  if (*open)
    c.ui.Box(Style{}.Key("body:" + key).Role("group", title).Column().FullWidth().Gap(1).Pad(kit::Edges{0, 0, 4, 8}),
             body);
}

void Picker(const Ctx& c) {
  const std::vector<std::string> labels = c.m.Labels();
  std::string selected = c.m.SelectedName();
  // When the manager's selected name is not one of the labels, the first label is shown and
  // checked instead. The manager's own selection changes only once an item is picked; with no
  // labels at all, the name is shown as returned.
  if (std::find(labels.begin(), labels.end(), selected) == labels.end() && !labels.empty()) selected = labels.front();
  Style pick = Style{}
                   .Key("rundebug-picker")
                   .Row()
                   .FullWidth()
                   .H(24)
                   .Pad(0, 6)
                   .Radius(6)
                   .Gap(4)
                   .AlignItems(kit::Align::kCenter)
                   .Bg(C(c.r.SidebarHover))
                   .WithCursor(kit::Cursor::kPointer);
  pick.role = "combobox";
  pick.label = selected;
  c.ui.Box(pick, [&] {
    c.ui.Text(selected, Txt(12, C(c.r.TextPrimary)), Style{}.Grow().MinW(0));
    c.ui.Icon("chevronDown", 12, C(c.r.TextSecondary));
  });
  // Clicking the picker flips PickerOpen, which the popover also uses as its open flag. Menu item
  // keys use each label's index.
  if (c.ui.State("rundebug-picker").clicked) c.s.PickerOpen = !c.s.PickerOpen;
  kit::PopoverOptions po;
  po.key = "rundebug-picker-menu";
  po.anchor_key = "rundebug-picker";
  po.style = Style{}.Column().MinW(200).Pad(4).Radius(6).Bg(C(c.r.PanelElevated)).Border(1, C(c.r.Separator));
  c.ui.Popover(po, &c.s.PickerOpen, [&] {
    for (size_t i = 0; i < labels.size(); ++i) {
      kit::MenuItemOptions item;
      item.key = "config:" + std::to_string(i);
      item.label = labels[i];
      item.checked = labels[i] == selected;
      if (c.ui.MenuItem(item)) c.m.SetSelectedName(labels[i]);
    }
  });
}

void ActionRow(const Ctx& c) {
  c.ui.Box(Style{}.Row().FullWidth().Gap(2).AlignItems(kit::Align::kCenter), [&] {
    if (IconBtn(c, "rundebug-run", i18n::T("runDebug.run"), "play")) {
      dbg::LaunchConfig started = c.m.RunSelected();
      if (c.cb.OnRun) c.cb.OnRun(started);
    }
    if (IconBtn(c, "rundebug-generate", i18n::T("runDebug.generate"), "sparkles")) {
      // The manager may answer an existing launch.json by raising ConfirmLaunch. In that case
      // OnGenerate is not called now, and OverwriteDialog takes over from the next frame.
      // Otherwise OnGenerate gets the result text with an empty error, or an empty text with the
      // error message.
      auto made = c.m.Generate();
      // An existing file: the manager asks first, from the next frame on.
      if (!c.m.ConfirmLaunch() && c.cb.OnGenerate)
        c.cb.OnGenerate(made ? *made : std::string(), made ? std::string() : made.error().Message());
    }
    if (IconBtn(c, "rundebug-edit", i18n::T("runDebug.editLaunch"), "edit")) {
      const std::string path = c.m.LaunchJSONPath();
      if (c.cb.OnEditLaunchJSON) {
        c.cb.OnEditLaunchJSON(path);
      } else if (auto hook = c.m.Hooks().OnEditLaunchJSON) {
        hook(path);
      }
    }
  });
}

void DebugURLField(const Ctx& c) {
  std::string url = c.m.DebugURL();
  kit::InputOptions in;
  in.key = "rundebug-url";
  in.placeholder = "http://localhost:3000";
  in.text = Txt(12, C(c.r.TextPrimary));
  in.style = Style{}.FullWidth().Pad(3, 6);
  in.style.label = i18n::T("runDebug.debugURL");
  // The field edits a local copy, and the manager is updated only when the text actually changed,
  // not on every frame.
  const std::string before = url;
  c.ui.TextInput(in, &url);
  if (url != before) c.m.SetDebugURL(url);
}

void Toolbar(const Ctx& c) {
  // Buttons follow the session state. Pause is enabled while running or "starting", and the
  // continue and step buttons while paused. Stop is enabled in any of these states, and Restart
  // whenever a session exists. With no session the state is "idle", so every button except none of
  // these is enabled — all are disabled.
  const std::string state = ToolbarState(c.snap);
  const bool paused = state == dbg::kStatePaused;
  const bool live = state == dbg::kStateRunning || state == "starting";
  // Runs the host callback if it is set, otherwise the manager's own step. Pause does not use this
  // and always goes straight to the manager.
  auto run = [](const std::function<void()>& cb, auto own) {
    if (cb) {
      cb();
    } else {
      own();
    }
  };
  c.ui.Box(Style{}.Key("rundebug-toolbar").Column().FullWidth().Gap(2), [&] {
    c.ui.Box(Style{}.Row().FullWidth().Gap(2), [&] {
      if (IconBtn(c, "rundebug-pause", i18n::T("runDebug.pause"), "pause", live)) c.m.Pause();
      if (IconBtn(c, "rundebug-continue", i18n::T("runDebug.continue"), "play", paused))
        run(c.cb.OnContinue, [&] { c.m.Continue(); });
      if (IconBtn(c, "rundebug-stepover", i18n::T("runDebug.stepOver"), "stepOver", paused))
        run(c.cb.OnStepOver, [&] { c.m.StepOver(); });
      if (IconBtn(c, "rundebug-stepinto", i18n::T("runDebug.stepInto"), "stepInto", paused))
        run(c.cb.OnStepInto, [&] { c.m.StepInto(); });
    });
    c.ui.Box(Style{}.Row().FullWidth().Gap(2), [&] {
      if (IconBtn(c, "rundebug-stepout", i18n::T("runDebug.stepOut"), "stepOut", paused))
        run(c.cb.OnStepOut, [&] { c.m.StepOut(); });
      if (IconBtn(c, "rundebug-restart", i18n::T("runDebug.restart"), "refresh", c.snap.Session.has_value()))
        run(c.cb.OnRestart, [&] { c.m.Restart(); });
      if (IconBtn(c, "rundebug-stop", i18n::T("runDebug.stop"), "stop", live || paused))
        run(c.cb.OnStop, [&] { c.m.Stop(); });
    });
  });
}

void Header(const Ctx& c) {
  c.ui.Box(Style{}.Key("rundebug-header").Column().FullWidth().Pad(4).Gap(4), [&] {
    Picker(c);
    ActionRow(c);
    DebugURLField(c);
    Toolbar(c);
    // The status and error lines are drawn only when non-empty. The error uses the style without a
    // line limit so long messages wrap across the sidebar.
    if (!c.snap.StatusMessage.empty())
      c.ui.Text(c.snap.StatusMessage, Txt(12, C(c.r.TextSecondary)),
                Style{}.Key("rundebug-status").Role("status", c.snap.StatusMessage).MinW(0));
    if (!c.snap.LastError.empty())
      c.ui.Text(c.snap.LastError, Wrapped(Txt(12, C(c.r.Danger))),
                Style{}.Key("rundebug-error").Role("text", c.snap.LastError).FullWidth().MinW(0));
    kit::ButtonOptions send;
    send.key = "rundebug-send-snapshot";
    send.label = i18n::T("runDebug.sendSnapshotToChat");
    send.text = Txt(12, C(c.r.TextPrimary));
    send.style = Style{}.FullWidth().H(24).Radius(6).Bg(C(c.r.SidebarHover));
    if (kit::Button(c.ui, send).clicked) {
      // The manager builds the snapshot text, which is then handed to OnSendSnapshot when the host
      // has set it.
      const std::string text = c.m.SendSnapshot();
      if (c.cb.OnSendSnapshot) c.cb.OnSendSnapshot(text);
    }
  });
}

std::string Location(const dbg::StackFrame& f) {
  if (f.File.empty()) return i18n::Tf("runDebug.line", f.Line);
  return fmt::format("{}:{}", std::filesystem::path(f.File).filename().string(), f.Line);
}

void CallStack(const Ctx& c) {
  if (c.snap.Stack.empty()) return EmptyLine(c);
  for (size_t i = 0; i < c.snap.Stack.size(); ++i) {
    const dbg::StackFrame& f = c.snap.Stack[i];
    // A frame is highlighted only when SelectedFrameID is positive and equals its ID, so an ID of
    // 0 never marks a row. A click first selects the frame in the manager and then opens its
    // location.
    const bool selected = c.snap.SelectedFrameID > 0 && f.ID == c.snap.SelectedFrameID;
    if (TextBtn(c, fmt::format("frame:{}", i), fmt::format("{} ({})", f.Name, Location(f)), selected)) {
      c.m.SelectFrame(f.ID);
      OpenLocation(c, f.File, f.Line);
    }
  }
}

void Vars(const Ctx& c, const std::vector<dbg::Variable>& vars, int depth) {
  // Each depth indents by two spaces. Rows with a reference below 1 or of type "scope" are plain
  // text, and their children are always drawn. Other rows are toggles whose children show only
  // when expanded and already loaded. For example, at depth 1 an expanded entry x of type int with
  // value 3 reads "▾   x: int = 3". Keys combine depth, index and either the name or the
  // reference, so rows on different levels do not collide.
  const std::string indent(static_cast<size_t>(depth) * 2, ' ');
  for (size_t i = 0; i < vars.size(); ++i) {
    const dbg::Variable& v = vars[i];
    const std::string text = fmt::format("{}{}: {} = {}", indent, v.Name, v.Type, v.Value);
    if (v.VariablesReference < 1 || v.Type == "scope") {
      const std::string key = fmt::format("varlbl-{}-{}-{}", depth, i, v.Name);
      c.ui.Text(text, Txt(12, C(c.r.TextPrimary)), Style{}.Key(key).Role("text", text).MinW(0));
      if (!v.Children.empty()) Vars(c, v.Children, depth + 1);
      continue;
    }
    const bool expanded = c.m.IsVariableExpanded(v.VariablesReference);
    const std::string key = fmt::format("var-{}-{}-{}", depth, i, v.VariablesReference);
    if (TextBtn(c, key, (expanded ? "▾ " : "▸ ") + text)) c.m.ToggleVariable(v.VariablesReference);
    if (expanded && !v.Children.empty()) Vars(c, v.Children, depth + 1);
  }
}

void Watches(const Ctx& c) {
  auto add = [&] {
    // Blank drafts are ignored, and the draft is cleared only after a successful add. Both Enter
    // in the field and the Add Watch button come through this lambda.
    if (base::IsBlank(c.s.WatchDraft)) return;
    c.m.AddWatch(c.s.WatchDraft);
    c.s.WatchDraft.clear();
  };
  kit::InputOptions in;
  in.key = "rundebug-watch-draft";
  in.placeholder = i18n::T("runDebug.watchPh");
  in.text = Txt(12, C(c.r.TextPrimary));
  in.style = Style{}.FullWidth().Pad(3, 6);
  in.on_key = [&](kit::InputKeyEvent& ev) {
    if (ev.key != kit::Key::kEnter) return false;
    add();
    return true;
  };
  c.ui.TextInput(in, &c.s.WatchDraft);
  if (TextBtn(c, "rundebug-add-watch", i18n::T("runDebug.addWatch"), false, 12, false)) add();
  if (c.snap.Watches.empty()) return EmptyLine(c);
  for (const auto& w : c.snap.Watches) {
    // A watch with an empty result shows "…" in its place, and one with an error is drawn in the
    // danger colour.
    const std::string text = w.Expression + " = " + (w.Result.empty() ? "…" : w.Result);
    Style row = Style{}.Key("watch:" + w.Expression).Role("listitem", text).Row().FullWidth().Gap(2);
    c.ui.Box(row.AlignItems(kit::Align::kCenter), [&] {
      c.ui.Text(text, Txt(12, C(w.Error ? c.r.Danger : c.r.TextPrimary)), Style{}.Grow().MinW(0));
      if (TextBtn(c, "unwatch:" + w.Expression, i18n::T("runDebug.removeWatch"), false, 12, false))
        c.m.RemoveWatch(w.Expression);
    });
  }
}

// The editor learns the file's enabled lines, an empty list included.
void ReportBreakpoints(const Ctx& c, const std::string& file) {
  // Lines are read from the manager after the change, so the editor gets the new state rather than
  // the snapshot's older one.
  if (c.cb.OnBreakpointsChanged) c.cb.OnBreakpointsChanged(file, c.m.BreakpointLines(file));
}

void BreakpointRows(const Ctx& c) {
  if (c.snap.Breakpoints.empty()) return EmptyLine(c);
  // The snapshot's bp fields predate this frame's clicks. For this reason, the toggle uses the
  // snapshot's Enabled value to pick the new state, and each change reports the file at once.
  for (const auto& bp : c.snap.Breakpoints) {
    const std::string where = fmt::format("{}:{}", std::filesystem::path(bp.File).filename().string(), bp.Line);
    c.ui.Box(Style{}.Key("bprow:" + bp.ID).Row().FullWidth().Gap(2).AlignItems(kit::Align::kCenter), [&] {
      Style en = Style{}.Key("bpen:" + bp.ID).Size(20, 20).Center().NoShrink().WithCursor(kit::Cursor::kPointer);
      en.role = "checkbox";
      en.label = where;
      c.ui.Box(en, [&] { c.ui.Text(bp.Enabled ? "☑" : "☐", Txt(13, C(c.r.TextSecondary))); });
      if (c.ui.State(en.key).clicked) {
        c.m.SetBreakpointEnabled(bp.ID, !bp.Enabled);
        ReportBreakpoints(c, bp.File);
      }
      c.ui.Box(Style{}.Grow().MinW(0), [&] {
        if (TextBtn(c, "bpgo:" + bp.ID, where + (bp.Condition.empty() ? "" : " if " + bp.Condition)))
          OpenLocation(c, bp.File, bp.Line);
      });
      if (TextBtn(c, "bpx:" + bp.ID, i18n::T("runDebug.removeBp"), false, 13, false)) {
        c.m.RemoveBreakpoint(bp.ID);
        ReportBreakpoints(c, bp.File);
      }
    });
  }
}

std::string ConsoleText(const std::vector<dbg::ConsoleLine>& lines) {
  std::string out;
  // A line with category stdout and text hi becomes "stdout: hi\n"; with an empty category it
  // becomes just "hi\n".
  for (const auto& l : lines) out += (l.Category.empty() ? "" : l.Category + ": ") + l.Text + "\n";
  return out;
}

void Console(const Ctx& c) {
  c.ui.Box(Style{}.Row().FullWidth().Gap(2), [&] {
    if (TextBtn(c, "rundebug-clear-console", i18n::T("runDebug.clearConsole"), false, 12, false)) c.m.ClearConsole();
    if (TextBtn(c, "rundebug-copy-output", i18n::T("runDebug.copyOutput"), false, 12, false) && c.cb.OnCopyText)
      c.cb.OnCopyText(ConsoleText(c.snap.Console));
  });
  std::string input = c.m.ConsoleInput();
  // Enter and the Eval button only set this flag. Submission waits until after the row is drawn,
  // so any edit made in this frame has already reached the manager through SetConsoleInput.
  bool submit = false;
  c.ui.Box(Style{}.Row().FullWidth().Gap(2).AlignItems(kit::Align::kCenter), [&] {
    kit::InputOptions in;
    in.key = "rundebug-console-input";
    in.placeholder = i18n::T("runDebug.replPh");
    in.text = Txt(12, C(c.r.TextPrimary));
    in.style = Style{}.Grow().MinW(0).Pad(3, 6);
    in.on_key = [&](kit::InputKeyEvent& ev) {
      if (ev.key != kit::Key::kEnter) return false;
      submit = true;
      return true;
    };
    const std::string before = input;
    c.ui.TextInput(in, &input);
    if (input != before) c.m.SetConsoleInput(input);
    Style eval = Style{}.NoShrink();
    c.ui.Box(eval, [&] {
      if (TextBtn(c, "rundebug-eval", i18n::T("runDebug.replEval"), false, 12, false)) submit = true;
    });
  });
  if (submit) c.m.SubmitConsoleInput();
  const auto& lines = c.snap.Console;
  if (lines.empty()) return EmptyLine(c);
  c.ui.Box(Style{}.Key("rundebug-console").Column().FullWidth().MaxH(160).ScrollY(), [&] {
    for (size_t i = 0; i < lines.size(); ++i) {
      const auto& l = lines[i];
      const bool err = l.Category == "stderr";
      const std::string text = err ? "[stderr] " + l.Text : l.Text;
      // Long lines wrap (up to a screenful each) instead of running out of the sidebar.
      kit::TextStyle ts = Txt(12, C(err ? c.r.Danger : c.r.TextPrimary));
      // Each console entry is capped at kConsoleLineRows wrapped lines. The list scrolls within
      // 160 of height, and stderr lines are prefixed and drawn in red.
      ts.max_lines = kConsoleLineRows;
      c.ui.Text(text, ts, Style{}.Key(fmt::format("con:{}", i)).Role("text", text).FullWidth().MinW(0));
    }
  });
}

void OverwriteDialog(const Ctx& c) {
  bool open = c.m.ConfirmLaunch();
  if (!open) return;
  kit::ModalOptions mo;
  mo.card = Style{}.Column().W(360).Pad(16).Gap(12).Radius(8).Bg(C(c.r.PanelElevated)).Border(1, C(c.r.Separator));
  // Cancel and a true return from Modal both count as closing. A modal that clears open by itself
  // is handled the same way as cancel.
  bool overwrite = false, closed = false;
  if (c.ui.Modal("rundebug-overwrite", &open, mo, [&] {
        c.ui.Text(i18n::T("runDebug.overwriteLaunch"), Txt(14, C(c.r.TextPrimary)));
        c.ui.Text(i18n::T("runDebug.overwriteBody"), Txt(12, C(c.r.TextSecondary)), Style{}.FullWidth());
        c.ui.Box(Style{}.Row().FullWidth().Gap(8).JustifyContent(kit::Justify::kEnd), [&] {
          kit::ButtonOptions cancel;
          cancel.key = "rundebug-overwrite-cancel";
          cancel.label = i18n::T("common.cancel");
          cancel.text = Txt(12, C(c.r.TextPrimary));
          cancel.style = Style{}.H(26).Pad(0, 10).Radius(6).Bg(C(c.r.SidebarHover));
          if (kit::Button(c.ui, cancel).clicked) closed = true;
          kit::ButtonOptions ok;
          ok.key = "rundebug-overwrite-ok";
          ok.label = i18n::T("runDebug.overwriteLaunch");
          ok.text = Txt(12, C(c.r.OnAccent));
          ok.style = Style{}.H(26).Pad(0, 10).Radius(6).Bg(C(c.r.AccentFill));
          if (kit::Button(c.ui, ok).clicked) overwrite = true;
        });
      }))
    closed = true;
  // With no answer the confirmation stays raised, and the modal is drawn again next frame. Any
  // answer clears it.
  if (!overwrite && !closed && open) return;
  c.m.ClearConfirmLaunch();
  if (!overwrite) return;
  // Overwriting is allowed only around this single Generate call and reset right after. Later
  // generate clicks will therefore ask again before replacing the file.
  c.m.SetAllowOverwriteLaunch(true);
  auto made = c.m.Generate();
  c.m.SetAllowOverwriteLaunch(false);
  if (c.cb.OnGenerate) c.cb.OnGenerate(made ? *made : std::string(), made ? std::string() : made.error().Message());
}

}  // namespace

std::string ToolbarState(const dbg::DebugSnapshot& snap) {
  // With no session, or a session whose state is empty, the state reads as "idle".
  if (!snap.Session || snap.Session->State.empty()) return "idle";
  return snap.Session->State;
}

void RenderRunDebugSidebar(kit::Ui* ui, dbg::Manager* m, SidebarState* state, const Callbacks& cb) {
  // A null argument draws nothing. Before drawing, texts are registered, the manager loads once,
  // and a single snapshot is taken, so all sections show one consistent state.
  if (ui == nullptr || m == nullptr || state == nullptr) return;
  RegisterSidebarTexts();
  m->EnsureLoaded();
  const dbg::DebugSnapshot snap = m->Snapshot();
  const theme::Resolved r = theme::Resolve(state->Dark, theme::PaletteByName(state->PaletteName));
  Ctx c{*ui, *m, *state, cb, r, snap};
  Style panel = Style{}.Key(std::string(kKeyPanel)).Column().Fill().Bg(C(r.Sidebar));
  panel.role = "panel";
  panel.label = i18n::T("runDebug.title");
  ui->Box(panel, [&] {
    Header(c);
    ui->Box(
        Style{}.Key("rundebug-scroll").Column().FullWidth().Grow().MinH(0).ScrollY().Gap(4).Pad(kit::Edges{0, 4, 8, 4}),
        [&] {
          Section(c, "callstack", i18n::T("runDebug.callStack"), &state->CallStackOpen, [&] { CallStack(c); });
          Section(c, "variables", i18n::T("runDebug.variables"), &state->VariablesOpen, [&] {
            if (snap.Variables.empty()) return EmptyLine(c);
            Vars(c, snap.Variables, 0);
          });
          Section(c, "watch", i18n::T("runDebug.watch"), &state->WatchOpen, [&] { Watches(c); });
          Section(c, "breakpoints", i18n::T("runDebug.breakpoints"), &state->BreakpointsOpen,
                  [&] { BreakpointRows(c); });
          Section(c, "console", i18n::T("runDebug.console"), &state->ConsoleOpen, [&] { Console(c); });
        });
  });
  // The overwrite modal is drawn after the panel and only while the manager is asking for
  // confirmation.
  OverwriteDialog(c);
}

}  // namespace kolu::ui::debug
