// Shaping the activity rail from the rail itself: presets, the built-in list with move and
// visibility buttons, the extension slots and their policy, and a reset.
#include <algorithm>

#include "base/text.h"
#include "config/settings.h"
#include "i18n/i18n.h"
#include "ui/shell/areas.h"
#include "ui/shell/rail.h"
#include "ui/shell/widgets.h"

namespace kolu::ui::shell {
namespace {

using kit::Style;

// Drops every space, tab, newline and carriage return, including those inside the text, then
// lowercases ASCII, so " My.Ext\n" becomes "my.ext". Identities, pin keys and the policy name are
// all compared in this form.
std::string Squash(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return base::ToLowerASCII(out);
}

// Display name for an extension row: the trimmed title, or the squashed identity when the title is
// blank.
std::string ItemName(const ExtensionRailItem& item) {
  std::string t(base::TrimSpace(item.Title));
  if (!t.empty()) return t;
  return ExtensionRailIdentity(item);
}

// Icon name for an extension, falling back to "plugins" whenever the trimmed icon is blank.
std::string ExtensionGlyph(const ExtensionRailItem& item) {
  std::string icon(base::TrimSpace(item.Icon));
  return icon.empty() ? "plugins" : icon;
}

// Order matters twice here. It is the left-to-right order of the preset pills, and it is the order
// in which ActiveShellActivityPreset tests for a match, so the first preset whose item set equals
// the visible set wins.
constexpr std::string_view kPresets[] = {"focused", "standard", "all"};
// Display order of the extension policy pills. SetExtensionRailPolicy accepts exactly these three
// names and maps anything else to "curated".
constexpr std::string_view kPolicies[] = {"curated", "all", "collapsed"};

// Draws a selectable pill and calls click in the same frame it is clicked. When on, it marks the
// current choice with the selection fill, an accent border and accent text. When grow is set, the
// pill stretches to share its row and its text goes from 11 to 12.
void ChoicePill(kit::Ui& ui, const State& s, const std::string& key, const std::string& label, bool on, float height,
                bool grow, const std::function<void()>& click, const theme::Resolved& r) {
  kit::Interaction st = ui.State(key);
  Style b = Style{}.Key(key).Row().H(height).Pad(0, 8).Radius(6).Center();
  if (grow) b.grow = 1;
  b.cursor = kit::Cursor::kPointer;
  b.interactive = true;
  b.role = "button";
  b.label = label;
  if (on) {
    b.background = C(r.SelectionFill);
    b.border_width = 1;
    b.border_color = C(r.Accent).WithAlpha(0.45f);
  } else {
    // Hovering blends the selected colour over the hover colour, so a hovered pill differs from a
    // resting one.
    b.background = st.hovered ? kit::Over(C(r.SidebarSelected), C(r.SidebarHover)) : C(r.SidebarHover);
  }
  ui.Box(b, [&] { ui.Text(label, ShellText(s, grow ? 12 : 11, C(on ? r.Accent : r.TextPrimary))); });
  if (st.clicked && click) click();
}

// Fixed-width, 18-high button for the move and visibility controls. symbol is the glyph drawn,
// while label and tooltip carry the accessible name and the hover text.
void SmallButton(kit::Ui& ui, const State& s, const std::string& key, std::string_view symbol, const std::string& label,
                 const std::string& tooltip, float w, const std::function<void()>& click, const theme::Resolved& r) {
  kit::Interaction st = ui.State(key);
  Style b = Style{}.Key(key).Size(w, 18).NoShrink().Radius(6).Center();
  b.cursor = kit::Cursor::kPointer;
  b.interactive = true;
  b.role = "button";
  b.label = label;
  b.tooltip = tooltip;
  if (st.hovered) b.background = C(r.SidebarHover);
  ui.Box(b, [&] { ui.Text(symbol, ShellText(s, 11, C(r.TextSecondary))); });
  if (st.clicked && click) click();
}

void Caption(kit::Ui& ui, const State& s, std::string_view key, kit::Color color) {
  ui.Text(i18n::T(key), ShellText(s, 11, color));
}

// Builds the customisation popover. Every control only records what to do in act, and the change
// is applied once, after the whole popover is built, so every row of this frame is drawn from one
// unchanged state. If several controls report a click in one frame, the last assignment wins.
void RenderActivityBarCustomizePopover(kit::Ui& ui, State& s, const Callbacks& cb, const theme::Resolved& r) {
  Ensure(s);
  std::function<void()> act;  // runs after the popover is built
  ui.Box(Style{}.W(360).MaxH(520).Pad(8).Gap(8), [&] {
    ui.Box(Style{}.Row().FullWidth().AlignItems(kit::Align::kCenter).Gap(4), [&] {
      kit::TextStyle t;
      t.size = 14;
      t.fixed_size = true;
      t.color = C(r.TextPrimary);
      ui.Text(i18n::T("sidebar.rail.customize"), t, Style{}.Grow().MinW(0));
      kit::Interaction st = ui.State("rail-customize-done");
      Style b = Style{}.Key("rail-customize-done").Row().H(24).Pad(0, 8).Radius(6).Center();
      b.cursor = kit::Cursor::kPointer;
      b.interactive = true;
      b.role = "button";
      b.label = i18n::T("sidebar.rail.customize.done");
      if (st.hovered) b.background = C(r.SidebarHover);
      ui.Box(b, [&] { ui.Text(b.label, ShellText(s, 12, C(r.Accent))); });
      // Done only closes the popover; nothing else in the state changes.
      if (st.clicked) act = [&s] { s.CustomizeRailOpen = false; };
    });
    ui.Box(Style{}.Key("rail-customize-scroll").Grow().MinH(0).FullWidth().ScrollY(), [&] {
      ui.Box(Style{}.FullWidth().Gap(8), [&] {
        // Presets.
        Caption(ui, s, "sidebar.rail.customize.presets", C(r.TextSecondary));
        // Empty when the visible set matches no preset, so then no preset pill shows as selected.
        std::string active = ActiveShellActivityPreset(&s);
        ui.Box(Style{}.Row().FullWidth().Gap(4), [&] {
          for (auto p : kPresets) {
            std::string name(p);
            // Preset pills grow to split the row evenly and are 28 high.
            ChoicePill(
                ui, s, "rail-preset-" + name, i18n::T("sidebar.activityBar.preset." + name), active == name, 28, true,
                [&, name] { act = [&s, &cb, name] { ApplyShellActivityPreset(&s, name, cb); }; }, r);
          }
        });
        // Built-in activities.
        Caption(ui, s, "sidebar.rail.customize.builtIn", C(r.TextSecondary));
        // Lists every known activity in the effective order, hidden ones included, so hidden
        // entries can be shown again and still be moved.
        for (const auto& id : FullActivityOrder(s)) {
          std::string label = ActivityLabel(id);
          // Computed once per row, so the toggle's glyph shows the state from before any click in
          // this frame.
          bool visible = !s.ActivityHidden.contains(id);
          ui.Box(
              Style{}
                  .Key("rail-built-" + id)
                  .Row()
                  .FullWidth()
                  .AlignItems(kit::Align::kCenter)
                  .Gap(2)
                  .Pad(2, 4)
                  .Role("listitem", label),
              [&] {
                ui.Icon(ActivityIcon(id), 14, C(r.TextSecondary), Style{}.NoShrink());
                ui.Text(label, ShellText(s, 13, C(r.TextPrimary)), Style{}.Grow().MinW(0).Pad(kit::Edges{0, 0, 0, 4}));
                // The up and down actions move the id one step in the stored order and then report
                // the new order to the host.
                SmallButton(
                    ui, s, "rail-up-" + id, "↑", i18n::Tf("sidebar.rail.customize.moveUpItem", label),
                    i18n::T("sidebar.rail.customize.moveUp"), 20,
                    [&, id] {
                      act = [&s, &cb, id] {
                        MoveActivity(s, id, -1);
                        EmitActivityOrder(s, cb);
                      };
                    },
                    r);
                SmallButton(
                    ui, s, "rail-down-" + id, "↓", i18n::Tf("sidebar.rail.customize.moveDownItem", label),
                    i18n::T("sidebar.rail.customize.moveDown"), 20,
                    [&, id] {
                      act = [&s, &cb, id] {
                        MoveActivity(s, id, +1);
                        EmitActivityOrder(s, cb);
                      };
                    },
                    r);
                // The same localised text serves as both the accessible name and the tooltip of
                // the visibility toggle.
                std::string vis = i18n::Tf("sidebar.rail.customize.visibility", label);
                SmallButton(
                    ui, s, "rail-vis-" + id, visible ? "☑" : "☐", vis, vis, 22,
                    [&, id] { act = [&s, &cb, id] { ToggleActivityVisible(s, id, cb); }; }, r);
              });
        }
        // Extension views.
        Caption(ui, s, "sidebar.rail.extensions", C(r.TextSecondary));
        ui.Text(i18n::T("sidebar.rail.customize.extensionPolicy"), ShellText(s, 12, C(r.TextPrimary)));
        // Policy pills do not grow and are 26 high; the row wraps when the popover's width runs
        // out.
        ui.Box(Style{}.Row().Wrap().Gap(2), [&] {
          for (auto p : kPolicies) {
            std::string name(p);
            ChoicePill(
                ui, s, "rail-policy-" + name, i18n::T("sidebar.activityBar.extensionPolicy." + name),
                s.ExtensionRailPolicy == name, 26, false,
                [&, name] { act = [&s, &cb, name] { SetExtensionRailPolicy(s, name, cb); }; }, r);
          }
        });
        // Every extension view gets a row here whatever the policy, so items can be pinned even
        // while the policy is "all" or "collapsed".
        for (const auto& item : s.ExtensionRailItems) {
          std::string ident = ExtensionRailIdentity(item);
          std::string name = ItemName(item);
          ui.Box(Style{}
                     .Key("rail-ext-row-" + ident)
                     .Row()
                     .FullWidth()
                     .AlignItems(kit::Align::kCenter)
                     .Gap(4)
                     .Pad(2, 4)
                     .Role("listitem", name),
                 [&] {
                   ui.Icon(ExtensionGlyph(item), 14, C(r.TextSecondary), Style{}.NoShrink());
                   ui.Text(name, ShellText(s, 13, C(r.TextPrimary)), Style{}.Grow().MinW(0));
                   // Only a user pin lights this button. An item shown on the rail because it is
                   // curated by default, or because the policy is "all", still shows an unpinned
                   // button.
                   bool pinned = UserPinnedExtension(s, item);
                   std::string key = "rail-pin-" + ident;
                   kit::Interaction st = ui.State(key);
                   Style b = Style{}.Key(key).Size(22, 22).NoShrink().Radius(6).Center();
                   b.cursor = kit::Cursor::kPointer;
                   b.interactive = true;
                   b.role = "button";
                   b.label = i18n::Tf("sidebar.rail.customize.pinItem", name);
                   b.tooltip = i18n::T("sidebar.rail.customize.pin");
                   if (pinned)
                     b.background = C(r.Accent).WithAlpha(0.12f);
                   else if (st.hovered)
                     b.background = C(r.SidebarHover);
                   ui.Box(b, [&] { ui.Icon("pin", 12, C(pinned ? r.Accent : r.TextTertiary)); });
                   // The item is copied into the action, so the toggle does not depend on the
                   // loop's reference once the builder lambdas have returned.
                   if (st.clicked) act = [&s, &cb, item] { ToggleExtensionPin(s, item, cb); };
                 });
        }
        // Items the current policy keeps off the rail: none under "all", every item under
        // "collapsed", and under "curated" those neither pinned by the user nor curated by
        // default.
        std::vector<ExtensionRailItem> overflow = OverflowExtensionRailItems(s);
        if (!overflow.empty()) {
          Caption(ui, s, "sidebar.rail.customize.overflow", C(r.TextTertiary));
          for (const auto& item : overflow) {
            std::string text = i18n::Tf("sidebar.rail.openExtension", ItemName(item));
            std::string key = "rail-overflow-" + ExtensionRailIdentity(item);
            kit::Interaction st = ui.State(key);
            Style b = Style{}.Key(key).Row().FullWidth().H(26).Pad(0, 4).Radius(6).AlignItems(kit::Align::kCenter);
            b.cursor = kit::Cursor::kPointer;
            b.interactive = true;
            b.role = "button";
            b.label = text;
            if (st.hovered) b.background = C(r.SidebarHover);
            ui.Box(b, [&] { ui.Text(text, ShellText(s, 12, C(r.TextSecondary)), Style{}.MinW(0)); });
            // Choosing an overflow item makes it the active extension view, closes the popover and
            // notifies the host, all inside the deferred action.
            if (st.clicked) {
              // The id must be copied out: item refers into overflow, which is local to this
              // lambda and no longer exists when act runs.
              std::string id = item.ID;
              act = [&s, &cb, id] {
                s.ActiveExtensionRailID = id;
                s.CustomizeRailOpen = false;
                if (cb.OnSelectExtensionRail) cb.OnSelectExtensionRail(id);
              };
            }
          }
        }
      });
    });
    // Reset sits below the scroll area, so it stays visible however long the lists grow.
    HairlineH(ui, kit::kAuto, C(r.Separator));
    kit::Interaction st = ui.State("rail-customize-reset");
    Style b =
        Style{}.Key("rail-customize-reset").Row().FullWidth().H(28).Pad(0, 8).Radius(6).AlignItems(kit::Align::kCenter);
    b.cursor = kit::Cursor::kPointer;
    b.interactive = true;
    b.role = "button";
    b.label = i18n::T("sidebar.rail.reset");
    if (st.hovered) b.background = C(r.SidebarHover);
    ui.Box(b, [&] { ui.Text(b.label, ShellText(s, 13, C(r.TextPrimary))); });
    // Reset restores the default order, clears the hidden and pinned entries, sets the policy to
    // curated and reports both halves.
    if (st.clicked) act = [&s, &cb] { ResetShellActivityBar(s, cb); };
  });
  // The redraw request makes the next frame show the change applied here.
  if (act) {
    ui.RequestRedraw();
    act();
  }
}

}  // namespace

// Effective order: the user's ids come first, skipping empty ones and repeats, then each default
// id not yet listed. User ids that are not defaults are kept. Example: the user order ["b", "",
// "a", "b"] with defaults ["a", "b", "c"] gives ["b", "a", "c"].
std::vector<std::string> FullActivityOrder(const State& s) {
  std::vector<std::string> out;
  auto add = [&](std::string_view id) {
    if (id.empty() || std::find(out.begin(), out.end(), id) != out.end()) return;
    out.emplace_back(id);
  };
  // With no stored order, the result is the defaults alone.
  if (s.ActivityOrder) {
    for (const auto& id : *s.ActivityOrder) add(id);
  }
  for (auto id : model::kActivityBarItems) add(id);
  return out;
}

// Ids from the effective order that are not in the hidden set. A null state gives an empty set,
// and hidden ids absent from the order have no effect.
StringSet ShellVisibleSet(const State* s) {
  StringSet out;
  if (s == nullptr) return out;
  for (const auto& id : FullActivityOrder(*s)) {
    if (!s->ActivityHidden.contains(id)) out.insert(id);
  }
  return out;
}

// Name of the preset whose items are exactly the visible ids, compared as sets by size and
// membership. Example: visible {a, b} matches a preset listing [b, a] but not one listing [a, b,
// c]. Returns an empty string when no preset matches.
std::string ActiveShellActivityPreset(const State* s) {
  StringSet visible = ShellVisibleSet(s);
  for (auto p : kPresets) {
    std::vector<std::string> list = config::ActivityBarPresetItems(p);
    if (list.size() != visible.size()) continue;
    if (std::all_of(list.begin(), list.end(), [&](const std::string& id) { return visible.contains(id); })) {
      return std::string(p);
    }
  }
  return {};
}

// Makes only the preset's items visible and does not reorder anything. The effective order is
// stored first, so the hidden set can name every other id; preset items missing from that order
// are ignored. A preset with no items, or a null state, changes nothing and reports nothing.
void ApplyShellActivityPreset(State* s, std::string_view preset, const Callbacks& cb) {
  std::vector<std::string> list = config::ActivityBarPresetItems(preset);
  if (list.empty() || s == nullptr) return;
  Ensure(*s);
  s->ActivityOrder = FullActivityOrder(*s);
  StringSet keep(list.begin(), list.end());
  // The hidden set is rebuilt from scratch, so no earlier hide outside the preset survives.
  s->ActivityHidden.clear();
  for (const auto& id : *s->ActivityOrder) {
    if (!keep.contains(id)) s->ActivityHidden.insert(id);
  }
  // Only the activity order and hidden set are reported; the extension rail settings are
  // untouched.
  EmitActivityOrder(*s, cb);
}

// Restores both halves of the rail at once, so both reports are sent.
void ResetShellActivityBar(State& s, const Callbacks& cb) {
  Ensure(s);
  s.ActivityOrder = DefaultActivityOrder();
  s.ActivityHidden.clear();
  s.PinnedExtensionRailIDs.clear();
  s.ExtensionRailPolicy = "curated";
  EmitActivityOrder(s, cb);
  EmitExtensionRail(s, cb);
}

// The squashed ID, or the squashed extension id when the ID squashes to empty. The result is empty
// only if both are blank.
std::string ExtensionRailIdentity(const ExtensionRailItem& item) {
  std::string id = Squash(item.ID);
  return id.empty() ? Squash(item.ExtensionID) : id;
}

// True for two fixed extensions. It matches when the squashed extension id equals one of them, or
// when the squashed view ID starts with one, so views whose ID is prefixed with that name also
// count.
bool DefaultCuratedExtension(const ExtensionRailItem& item) {
  std::string ext = Squash(item.ExtensionID), id = Squash(item.ID);
  for (std::string_view c : {"brisel.brisel-code", "openai.chatgpt"}) {
    if (ext == c || id.starts_with(c)) return true;
  }
  return false;
}

// A pin matches either the squashed view ID or the squashed extension id, so a pin stored under
// the extension id covers every view of that extension. Empty keys never match.
bool UserPinnedExtension(const State& s, const ExtensionRailItem& item) {
  std::string id = Squash(item.ID), ext = Squash(item.ExtensionID);
  return (!id.empty() && s.PinnedExtensionRailIDs.contains(id)) ||
         (!ext.empty() && s.PinnedExtensionRailIDs.contains(ext));
}

// The policy decides first: "collapsed" shows nothing and "all" shows every item. Any other value
// acts as curated, where user pins and the default curated set appear. A null state shows nothing.
bool ExtensionPinnedOnRail(const State* s, const ExtensionRailItem& item) {
  if (s == nullptr) return false;
  if (s->ExtensionRailPolicy == "collapsed") return false;
  if (s->ExtensionRailPolicy == "all") return true;
  return UserPinnedExtension(*s, item) || DefaultCuratedExtension(item);
}

// Items on the rail, in the order of ExtensionRailItems. Together with OverflowExtensionRailItems,
// which uses the same test negated, each item lands in exactly one of the two lists.
std::vector<ExtensionRailItem> PinnedExtensionRailItems(const State& s) {
  std::vector<ExtensionRailItem> out;
  for (const auto& item : s.ExtensionRailItems) {
    if (ExtensionPinnedOnRail(&s, item)) out.push_back(item);
  }
  return out;
}

// The complement of PinnedExtensionRailItems, also in ExtensionRailItems order.
std::vector<ExtensionRailItem> OverflowExtensionRailItems(const State& s) {
  std::vector<ExtensionRailItem> out;
  for (const auto& item : s.ExtensionRailItems) {
    if (!ExtensionPinnedOnRail(&s, item)) out.push_back(item);
  }
  return out;
}

// Squashed, non-empty pins sorted in ascending order, so the reported list has the same order
// whatever order the set iterates in.
std::vector<std::string> PinnedExtensionIDList(const StringSet& pinned) {
  std::vector<std::string> out;
  for (const auto& id : pinned) {
    std::string k = Squash(id);
    if (!k.empty()) out.push_back(std::move(k));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Reports the policy and the pin list together; without a handler nothing happens.
void EmitExtensionRail(State& s, const Callbacks& cb) {
  if (cb.OnExtensionRailPolicyChanged) {
    cb.OnExtensionRailPolicyChanged(s.ExtensionRailPolicy, PinnedExtensionIDList(s.PinnedExtensionRailIDs));
  }
}

// Toggles the item's identity in the pin set. An item with no identity changes nothing and sends
// no report.
void ToggleExtensionPin(State& s, const ExtensionRailItem& item, const Callbacks& cb) {
  Ensure(s);
  std::string ident = ExtensionRailIdentity(item);
  if (ident.empty()) return;
  if (s.PinnedExtensionRailIDs.contains(ident)) {
    s.PinnedExtensionRailIDs.erase(ident);
  } else {
    s.PinnedExtensionRailIDs.insert(ident);
  }
  EmitExtensionRail(s, cb);
}

// Normalises the name first, so " All " becomes "all", and any unknown name such as "none" becomes
// "curated". The report is sent even when the value did not change.
void SetExtensionRailPolicy(State& s, std::string_view policy, const Callbacks& cb) {
  Ensure(s);
  std::string p = Squash(policy);
  s.ExtensionRailPolicy = p == "all" || p == "collapsed" ? p : "curated";
  EmitExtensionRail(s, cb);
}

// One rail slot for a pinned extension view: a 47×40 cell holding a centred 32×32 button. The
// offsets follow from that: x 7.5 is (47 − 32) / 2 and y 4 is (40 − 32) / 2.
void RenderExtensionRailSlot(kit::Ui& ui, State& s, const ExtensionRailItem& item, const Callbacks& cb,
                             const theme::Resolved& r) {
  std::string ident = ExtensionRailIdentity(item);
  std::string key = "rail-ext-" + (ident.empty() ? std::string("ext") : ident);
  std::string label(base::TrimSpace(item.Title));
  if (label.empty()) label = ident.empty() ? "ext" : ident;
  // Compares the raw IDs with ASCII case ignored, not their squashed forms. An empty active id
  // marks nothing as active.
  bool active =
      !s.ActiveExtensionRailID.empty() && base::ToLowerASCII(s.ActiveExtensionRailID) == base::ToLowerASCII(item.ID);
  kit::Interaction st = ui.State(key);
  ui.Box(Style{}.Size(47, 40).NoShrink(), [&] {
    // Accent bar on the left edge; 22 high at y 9, which centres it in the 40-high cell.
    if (active) ui.Spacer(Style{}.Absolute(0, 9).Size(2, 22).Radius(1).Bg(C(r.Accent)));
    Style b = Style{}.Key(key).Absolute(7.5f, 4).Size(32, 32).Radius(6).Center();
    b.cursor = kit::Cursor::kPointer;
    b.interactive = true;
    b.role = "button";
    b.label = label;
    b.tooltip = label;
    if (active)
      b.background = C(r.SidebarSelected);
    else if (st.hovered)
      b.background = C(r.SidebarHover);
    ui.Box(b, [&] { ui.Icon(ExtensionGlyph(item), 18, C(active ? r.TextPrimary : r.TextSecondary)); });
  });
  // A click selects this view and notifies the host. Clicking the active view again keeps it
  // selected.
  if (st.clicked) {
    ui.RequestRedraw();
    s.ActiveExtensionRailID = item.ID;
    if (cb.OnSelectExtensionRail) cb.OnSelectExtensionRail(item.ID);
  }
}

// The customise button toggles CustomizeRailOpen, stays highlighted while the popover is open, and
// opens the popover to its right.
void RenderRailCustomizeButton(kit::Ui& ui, State& s, const Callbacks& cb, const theme::Resolved& r) {
  std::string label = i18n::T("sidebar.rail.customize");
  kit::Interaction st = ui.State("rail-customize");
  ui.Box(Style{}.Size(47, 40).NoShrink(), [&] {
    Style b = Style{}.Key("rail-customize").Absolute(7.5f, 4).Size(32, 32).Radius(6).Center();
    b.cursor = kit::Cursor::kPointer;
    b.interactive = true;
    b.role = "button";
    b.label = label;
    b.tooltip = label;
    if (st.hovered || s.CustomizeRailOpen) b.background = C(r.SidebarHover);
    ui.Box(b, [&] { ui.Icon("moreHorizontal", 18, C(r.TextSecondary)); });
  });
  if (st.clicked) {
    s.CustomizeRailOpen = !s.CustomizeRailOpen;
    ui.RequestRedraw();
  }
  // The popover is anchored by the button's key and bound to the same open flag that the Done
  // button and the overflow rows clear.
  kit::PopoverOptions po;
  po.key = "rail-customize-popover";
  po.anchor_key = "rail-customize";
  po.placement = kit::Placement::kRightStart;
  po.style = Style{}.Radius(8).Border(1, C(r.Separator)).Bg(C(r.PanelElevated));
  ui.Popover(po, &s.CustomizeRailOpen, [&] { RenderActivityBarCustomizePopover(ui, s, cb, r); });
}

}  // namespace kolu::ui::shell
