// The view of the active plug-in tab: a toolbar of the tab's actions above a body that follows
// its launch state (the hosted web view once ready, a spinner while starting, otherwise a card
// that says what is missing and offers the way back to the native chat).

#include "i18n/i18n.h"
#include "ui/agentchat/header.h"
#include "ui/agentchat/pane.h"
#include "ui/agentchat/text_style.h"
#include "ui/kit/widgets.h"

namespace kolu::ui::agentchat {

namespace {

using i18n::T;
using i18n::Tf;

// Centred text with max_lines set to 0, used for the longer messages in the ready, starting and
// diagnostic bodies.
kit::TextStyle Wrapped(float size, kit::Color color) {
  kit::TextStyle t = Font(size, color);
  t.max_lines = 0;
  t.align = kit::TextAlign::kCenter;
  return t;
}

// The tooltip of a button whose action nothing carries out in this program; empty when it works.
template <class F>
std::string Unavailable(const F& hook) {
  // The hook's own boolean test decides, so an empty std::function yields the translated reason
  // and PluginButton draws the button disabled.
  return hook ? std::string() : T("chat.pluginTab.unavailable");
}

// Ready, activating and failed take the success, warning and danger colours. Disabled,
// not-installed and any unmatched state keep the tertiary text colour, and unmatched states read
// as idle.
void RenderPluginStatusBadge(kit::Ui& ui, const PluginTabEntry& entry, const theme::Resolved& r) {
  std::string key = "chat.pluginTab.status.idle";
  theme::Color color = r.TextTertiary;
  if (entry.LaunchState == kLaunchReady) {
    key = "chat.pluginTab.status.ready";
    color = r.Success;
  } else if (entry.LaunchState == kLaunchActivating) {
    key = "chat.pluginTab.status.activating";
    color = r.Warning;
  } else if (entry.LaunchState == kLaunchFailed) {
    key = "chat.pluginTab.status.failed";
    color = r.Danger;
  } else if (entry.LaunchState == kLaunchDisabled) {
    key = "chat.pluginTab.status.disabled";
  } else if (entry.LaunchState == kLaunchNotInstalled) {
    key = "chat.pluginTab.status.notInstalled";
  }
  kit::Style badge = kit::Style{}.Key("plugin-status").Row().Radius(6).NoShrink().AlignItems(kit::Align::kCenter);
  badge.padding = kit::Edges::VH(1, 6);
  // The fill is the status colour at 14% opacity, so the badge tint always matches its text
  // colour.
  badge.background = Alpha(color, 0.14f);
  badge.role = "status";
  // The label is the same translated text that is drawn, which is what tests read through
  // LabelOf("plugin-status").
  badge.label = T(key);
  ui.Box(badge, [&] { ui.Text(T(key), Font(10, C(color)), kit::Style{}.MinW(0)); });
}

// Reads the kind before clearing ActivePluginTab so the hook still learns which tab was left; the
// tab itself stays in OpenPluginTabs.
void FallBackToNative(PaneState& s, const Callbacks& cb) {
  const PluginTabKind kind = s.ActivePluginTab;
  s.ActivePluginTab.clear();
  if (cb.OnFallbackNativeChat) cb.OnFallbackNativeChat(kind);
}

// Each hook-driven button is disabled when its hook is empty, so a true return guarantees the hook
// is set before it is called. Back-to-native and close act on the state alone and always stay
// enabled.
void RenderPluginToolbar(kit::Ui& ui, PaneState& s, const Callbacks& cb, const PluginTabEntry& entry,
                         const theme::Resolved& r) {
  const PluginTabKind kind = entry.Kind;
  kit::Style bar =
      kit::Style{}.Key("plugin-toolbar").Row().FullWidth().MinH(28).Gap(4).NoShrink().AlignItems(kit::Align::kCenter);
  // Wrapping lets the buttons flow onto further rows in a narrow column.
  bar.wrap = true;
  bar.padding = kit::Edges::VH(3, 8);
  bar.background = Alpha(r.SidebarHover, 0.6f);
  bar.role = "toolbar";
  bar.label = DisplayTitle(kind);
  ui.Box(bar, [&] {
    ui.Icon(Icon(kind), 13, C(r.Accent), kit::Style{}.NoShrink());
    kit::TextStyle title = Font(12, C(r.TextPrimary));
    title.weight = kit::Weight::kBold;
    ui.Text(DisplayTitle(kind), title, kit::Style{}.MinW(0));
    RenderPluginStatusBadge(ui, entry, r);
    ui.Spacer(kit::Style{}.Grow());
    if (PluginButton(ui, T("chat.pluginTab.newSession"), "plugin:new-session", false, r,
                     Unavailable(cb.OnNewPluginSession)))
      cb.OnNewPluginSession(kind);
    if (PluginButton(ui, T("chat.pluginTab.reload"), "plugin:reload", false, r, Unavailable(cb.OnReloadPluginTab)))
      cb.OnReloadPluginTab(kind);
    if (PluginButton(ui, T("chat.pluginTab.popOut"), "plugin:popout", false, r, Unavailable(cb.OnPopoutPluginTab)))
      cb.OnPopoutPluginTab(kind);
    if (PluginButton(ui, T("chat.pluginTab.backNative"), "plugin:back-native", false, r)) FallBackToNative(s, cb);
    if (PluginButton(ui, T("chat.pluginTab.closeView"), "plugin:close", false, r)) {
      // The state drops the tab first; the hook then hears of it.
      s.ClosePluginTab(kind);
      if (cb.OnClosePluginTab) cb.OnClosePluginTab(kind);
    }
  });
  // The toolbar's bottom edge.
  ui.Spacer(kit::Style{}.FullWidth().H(1).NoShrink().Bg(C(r.Separator)));
}

// A set RenderPluginWebView takes over the whole body and receives the tab's panel handle; without
// it, a placeholder says the plug-in is ready.
void RenderPluginReady(kit::Ui& ui, const Callbacks& cb, const PluginTabEntry& entry, const theme::Resolved& r) {
  ui.Box(kit::Style{}.Key("plugin-ready").Column().FullWidth().Grow().MinH(0).Clip(), [&] {
    if (cb.RenderPluginWebView) {
      cb.RenderPluginWebView(ui, entry.Kind, entry.PanelHandle);
      return;
    }
    kit::Style placeholder = kit::Style{}.Key("plugin-placeholder").Column().Fill().Center().Gap(8);
    placeholder.role = "group";
    placeholder.label = Tf("chat.pluginTab.readyPlaceholder", DisplayTitle(entry.Kind));
    ui.Box(placeholder, [&] {
      ui.Icon(Icon(entry.Kind), 28, C(r.TextTertiary));
      ui.Text(Tf("chat.pluginTab.readyPlaceholder", DisplayTitle(entry.Kind)), Wrapped(12, C(r.TextSecondary)));
    });
  });
}

void RenderPluginActivating(kit::Ui& ui, const PluginTabEntry& entry, const theme::Resolved& r) {
  ui.Box(kit::Style{}.Key("plugin-activating").Column().FullWidth().Grow().Center().Gap(8), [&] {
    kit::Spinner(ui, 16, C(r.TextSecondary), "plugin-spinner");
    ui.Text(Tf("chat.pluginTab.activatingMessage", DisplayTitle(entry.Kind)), Wrapped(12, C(r.TextSecondary)));
  });
}

// One card serves the failed, disabled, not-installed and idle states. Only the "plugin:start"
// action calls OnOpenPluginTab; retry and install both go to OnEnableOrInstallPlugin.
void RenderPluginDiagnostic(kit::Ui& ui, PaneState& s, const Callbacks& cb, const PluginTabEntry& entry,
                            const std::string& message, const std::string& caption, std::string_view action,
                            const theme::Resolved& r) {
  ui.Box(kit::Style{}.Key("plugin-diagnostic").Column().FullWidth().Grow().Center().Pad(16), [&] {
    kit::Style card = kit::Style{}
                          .Key("plugin-card")
                          .Column()
                          .FullWidth()
                          .MaxW(420)
                          .Gap(10)
                          .Radius(8)
                          .AlignItems(kit::Align::kCenter);
    card.padding = kit::Edges::VH(18, 16);
    card.background = Alpha(r.SidebarHover, 0.55f);
    card.Border(1, C(r.Separator));
    card.role = "group";
    card.label = message;
    ui.Box(card, [&] {
      ui.Icon(Icon(entry.Kind), 28, C(r.TextTertiary));
      ui.Text(message, Wrapped(13, C(r.TextSecondary)), kit::Style{}.FullWidth().MinW(0));
      const bool starts = action == "plugin:start";
      // hook refers to one of the two Callbacks members, and Unavailable disables the button when
      // that member is empty, so hook(entry.Kind) runs only when it is set.
      const auto& hook = starts ? cb.OnOpenPluginTab : cb.OnEnableOrInstallPlugin;
      if (PluginButton(ui, caption, action, true, r, Unavailable(hook))) hook(entry.Kind);
      kit::Style row = kit::Style{}.Row().Gap(8).JustifyContent(kit::Justify::kCenter).AlignItems(kit::Align::kCenter);
      row.wrap = true;
      ui.Box(row, [&] {
        if (PluginButton(ui, T("chat.pluginTab.useNative"), "plugin:use-native", false, r)) FallBackToNative(s, cb);
        if (PluginButton(ui, T("chat.pluginTab.openTerminal"), "plugin:terminal", false, r,
                         Unavailable(cb.OnFallbackTerminalCLI)))
          cb.OnFallbackTerminalCLI(entry.Kind);
      });
    });
  });
}

}  // namespace

// Returns true only for a click on an enabled button, and an empty action draws nothing and
// returns false. The action string is both the element key and its automation label. Enabled
// buttons get the hover pill, filled with the accent when active; disabled ones get a border, an
// arrow cursor and the reason as their tooltip.
bool PluginButton(kit::Ui& ui, std::string_view caption, std::string_view action, bool active, const theme::Resolved& r,
                  std::string_view unavailable_reason) {
  if (action.empty()) return false;
  const bool enabled = unavailable_reason.empty();
  const kit::Interaction st = ui.State(action);
  kit::Style b = kit::Style{}.Key(std::string(action)).Row().H(22).Radius(6).NoShrink().Center();
  b.padding = kit::Edges::VH(0, 8);
  b.cursor = enabled ? kit::Cursor::kPointer : kit::Cursor::kArrow;
  b.interactive = true;
  b.role = "button";
  b.label = std::string(action);
  b.enabled = enabled;
  if (enabled) {
    HoverPill(b, st, active ? C(r.AccentFill) : kit::Color{}, r);
  } else {
    b.tooltip = std::string(unavailable_reason);
    b.Border(1, C(r.Separator));
  }
  // Disabled wins over active, so a disabled active button still uses the tertiary text colour.
  const theme::Color text = !enabled ? r.TextTertiary : active ? r.OnAccent : r.TextPrimary;
  ui.Box(b, [&] { ui.Text(caption, Font(12, C(text)), kit::Style{}.MinW(0)); });
  return enabled && st.clicked;
}

// Draws nothing unless both pointers are set and the active kind is valid. The entry is a copy, so
// toolbar actions that clear or close the tab in s do not change what the rest of this frame
// draws.
void RenderPluginTabView(kit::Ui* ui, PaneState* s, const Callbacks& cb, const theme::Resolved& r) {
  if (ui == nullptr || s == nullptr || !ValidPluginKind(s->ActivePluginTab)) return;
  const PluginTabEntry entry = s->PluginEntry(s->ActivePluginTab);
  const std::string title = DisplayTitle(entry.Kind);
  kit::Style col = kit::Style{}.Key("plugin-tab-view").Column().FullWidth().Grow().MinH(0).Clip();
  col.role = "region";
  col.label = "plugin-tab:" + entry.Kind;
  ui->Box(col, [&] {
    RenderPluginToolbar(*ui, *s, cb, entry, r);
    // Any state not matched below, including an empty one, falls through to the idle card with its
    // Start button.
    const std::string& state = entry.LaunchState;
    if (state == kLaunchReady) {
      RenderPluginReady(*ui, cb, entry, r);
    } else if (state == kLaunchActivating) {
      RenderPluginActivating(*ui, entry, r);
    } else if (state == kLaunchFailed) {
      // Only the failed message carries the entry's error text.
      RenderPluginDiagnostic(*ui, *s, cb, entry, Tf("chat.pluginTab.failedMessage", title, entry.Error),
                             T("chat.pluginTab.retry"), "plugin:retry", r);
    } else if (state == kLaunchDisabled) {
      RenderPluginDiagnostic(*ui, *s, cb, entry, Tf("chat.pluginTab.disabledMessage", title),
                             T("chat.pluginTab.installOrEnable"), "plugin:install", r);
    } else if (state == kLaunchNotInstalled) {
      RenderPluginDiagnostic(*ui, *s, cb, entry, Tf("chat.pluginTab.notInstalledMessage", title),
                             T("chat.pluginTab.installOrEnable"), "plugin:install", r);
    } else {
      RenderPluginDiagnostic(*ui, *s, cb, entry, Tf("chat.pluginTab.idleMessage", title),
                             Tf("chat.pluginTab.start", title), "plugin:start", r);
    }
  });
}

}  // namespace kolu::ui::agentchat
