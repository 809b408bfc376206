/*
 * Draws the remote-hosts sidebar as immediate-mode UI, rebuilt on every call. RemoteHostsView
 * takes one HostsSnapshot, resolves the theme and hands both to the section renderers through Ctx,
 * in order: quick connect, saved hosts, file explorer, host editor and the optional proxy traffic
 * list. Dialogs then runs after the panel box, so its modals are declared last. Inputs write
 * straight into HostsView fields through pointers, while clicks call HostsView methods or its
 * optional callbacks, each checked for being set before use. Two more entry points draw the
 * traffic sidebar and the VM section; when their state is null they fall back to a temporary
 * default.
 */
#include "ui/remote/view.h"

#include <fmt/format.h>

#include "base/text.h"
#include "browser/traffic.h"
#include "i18n/i18n.h"
#include "remote/quick_spec.h"
#include "remote/vm.h"
#include "theme/palette.h"
#include "ui/kit/theme_palette.h"
#include "ui/kit/widgets.h"

namespace kolu::ui::remote {
namespace {

using kit::C;
using kit::Style;

// Each preset becomes its own small button keyed "preset-" plus the name, and clicking one
// rewrites the user part of the quick spec.
constexpr const char* kUserPresets[] = {"root", "ubuntu", "ec2-user", "Administrator"};
constexpr std::string_view kBullet = "\xE2\x80\xA2";  // one code point per secret character

// Per-frame bundle of references passed to every section. snap is the snapshot taken at the start
// of RemoteHostsView, so state changed by a click in this frame is not seen through it until the
// next call; Dialogs takes a fresh snapshot for that reason.
struct Ctx {
  kit::Ui& ui;
  HostsView& v;
  const theme::Resolved& r;
  const HostsSnapshot& snap;
};

kit::TextStyle Txt(float size, kit::Color color, kit::Weight weight = kit::Weight::kRegular) {
  kit::TextStyle t;
  t.size = size;
  t.color = color;
  t.weight = weight;
  return t;
}

// Only bytes a–z are shifted, so multi-byte UTF-8 sequences pass through unchanged; for example
// "https" becomes "HTTPS".
std::string UpperASCII(std::string s) {
  for (char& ch : s)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return s;
}

// Returns true only in the frame the button is clicked. Accent buttons use the accent fill, wider
// padding and no border, with an empty hover color; plain buttons get a one-pixel separator border
// and the sidebar hover background.
bool Btn(kit::Ui& ui, const theme::Resolved& r, const std::string& key, const std::string& label, bool accent = false,
         float height = 24, float size = 12, const std::string& tooltip = {}) {
  kit::ButtonOptions o;
  o.key = key;
  o.label = label;
  o.tooltip = tooltip;
  o.text = Txt(size, C(accent ? r.OnAccent : r.TextPrimary));
  o.style =
      Style{}.H(height).Pad(0, accent ? 8 : 6).Radius(6).NoShrink().Bg(C(accent ? r.AccentFill : r.PanelElevated));
  if (!accent) o.style.Border(1, C(r.Separator));
  o.hover_background = accent ? kit::Color{} : C(r.SidebarHover);
  return kit::Button(ui, o).clicked;
}

// Builds the common single-line input style at full width; callers that place it in a row reset
// width_pct to kAuto and make it grow instead.
kit::InputOptions Line(const theme::Resolved& r, const std::string& key, const std::string& placeholder) {
  kit::InputOptions in;
  in.key = key;
  in.placeholder = placeholder;
  in.text = Txt(12, C(r.TextPrimary));
  in.style = Style{}.FullWidth().Pad(4, 6).Radius(5).Bg(C(r.Canvas)).Border(1, C(r.Separator));
  return in;
}

// Draws a checkbox row whose clickable area is the whole row keyed by key. It flips *value and
// returns true only on a click, and otherwise leaves *value untouched and returns false. The check
// icon is drawn only while *value is true.
bool Toggle(kit::Ui& ui, const theme::Resolved& r, const std::string& key, const std::string& label, bool* value) {
  const kit::Interaction st = ui.State(key);
  Style row = Style{}.Key(key).Row().Gap(6).AlignItems(kit::Align::kCenter).WithCursor(kit::Cursor::kPointer);
  row.role = "checkbox";
  row.label = label;
  ui.Box(row, [&] {
    Style box = Style{}.Size(12, 12).Radius(3).Border(1, C(r.TextSecondary)).NoShrink().Center();
    if (*value) box.Bg(C(r.AccentFill)).Border(1, C(r.AccentFill));
    ui.Box(box, [&] {
      if (*value) ui.Icon("check", 10, C(r.OnAccent));
    });
    ui.Text(label, Txt(12, C(st.hovered ? r.TextPrimary : r.TextSecondary)));
  });
  if (!st.clicked) return false;
  *value = !*value;
  return true;
}

// A field that shows one bullet per character and edits the secret behind it: the edit is read
// back as the bullets kept before and after the change and the new characters between them.
// The secret never reaches the screen, the automation record or the clipboard.
void MaskedInput(kit::Ui& ui, kit::InputOptions in, std::string* secret) {
  // Splits the secret into code points so the field shows one bullet per character, not per byte.
  // len is forced to at least 1 so an undecodable byte still advances the loop by one.
  std::vector<std::string> chars;
  for (size_t i = 0; i < secret->size();) {
    size_t len = 0;
    (void)base::DecodeUTF8(*secret, i, len);
    len = std::max<size_t>(len, 1);
    chars.push_back(secret->substr(i, len));
    i += len;
  }
  std::string shown;
  for (size_t i = 0; i < chars.size(); ++i) shown += kBullet;
  const std::string before = shown;
  ui.TextInput(in, &shown);
  // Nothing typed this frame: the secret stays as it was.
  if (shown == before) return;
  // Split the new text into code points; bullets at both ends are kept characters.
  std::vector<std::string> now;
  for (size_t i = 0; i < shown.size();) {
    size_t len = 0;
    (void)base::DecodeUTF8(shown, i, len);
    len = std::max<size_t>(len, 1);
    now.push_back(shown.substr(i, len));
    i += len;
  }
  // Counts leading bullets, capped at the old character count. Worked example: secret "abc" shows
  // three bullets; typing X after the second gives bullet, bullet, X, bullet, so prefix is 2.
  size_t prefix = 0;
  while (prefix < now.size() && prefix < chars.size() && now[prefix] == kBullet) ++prefix;
  // Counts trailing bullets. The caps keep prefix plus suffix within both lengths, so no kept
  // character is used twice and the middle range never runs backwards. In the example both caps
  // allow 1 more, so suffix is 1.
  size_t suffix = 0;
  while (suffix < now.size() - prefix && suffix < chars.size() - prefix && now[now.size() - 1 - suffix] == kBullet)
    ++suffix;
  // Rebuilds the secret as the kept front characters, then the new code points between the bullet
  // runs, then the kept back characters: "ab" + "X" + "c" gives "abXc". Deleting the last bullet
  // of "abc" leaves prefix 2 and suffix 0, giving "ab".
  std::string out;
  for (size_t i = 0; i < prefix; ++i) out += chars[i];
  for (size_t i = prefix; i < now.size() - suffix; ++i) out += now[i];
  for (size_t i = chars.size() - suffix; i < chars.size(); ++i) out += chars[i];
  *secret = std::move(out);
}

// Maps a host row status to its dot color; any value other than connected, failed or connecting,
// idle included, falls back to tertiary text.
kit::Color StatusColor(const theme::Resolved& r, int status) {
  switch (status) {
    case kConnected:
      return C(r.Success);
    case kFailed:
      return C(r.Danger);
    case kConnecting:
      return C(r.Warning);
    default:
      return C(r.TextTertiary);
  }
}

// Quick connect card: the spec text, user presets, an optional password field, the Test and
// Connect buttons, and the last test result or banner.
void QuickBox(const Ctx& c) {
  Style box = Style{}
                  .Key("remote-quick")
                  .Column()
                  .FullWidth()
                  .Gap(6)
                  .Pad(8)
                  .Radius(8)
                  .Bg(C(c.r.PanelElevated))
                  .Border(1, C(c.r.Separator));
  c.ui.Box(box, [&] {
    c.ui.Text(i18n::T("remote.quick.title"), Txt(14, C(c.r.TextPrimary), kit::Weight::kBold));
    auto spec_in = Line(c.r, "remote-quick-spec", i18n::T("remote.quick.placeholder"));
    c.ui.TextInput(spec_in, &c.v.QuickSpec);
    c.ui.Box(Style{}.Row().FullWidth().Wrap().Gap(4), [&] {
      for (const char* preset : kUserPresets) {
        if (!Btn(c.ui, c.r, std::string("preset-") + preset, preset, false, 20, 11)) continue;
        // ApplyUserPreset returns either the rewritten spec or an error; on an error the spec is
        // left unchanged and the message is reported as a failed test.
        auto applied = kolu::remote::ApplyUserPreset(c.v.QuickSpec, preset);
        if (applied) {
          c.v.QuickSpec = *applied;
        } else {
          c.v.SetTest(false, applied.error().Message());
        }
      }
    });
    Toggle(c.ui, c.r, "remote-quick-use-password", i18n::T("remote.quick.usePassword"), &c.v.UsePassword);
    // The masked password field is drawn only while the password toggle is on; turning it off
    // hides the field without clearing Password.
    if (c.v.UsePassword)
      MaskedInput(c.ui, Line(c.r, "remote-quick-password", i18n::T("remote.quick.password")), &c.v.Password);
    c.ui.Box(Style{}.Row().FullWidth().Gap(4), [&] {
      if (Btn(c.ui, c.r, "remote-quick-test", i18n::T("remote.quick.test"))) c.v.TestQuick();
      if (Btn(c.ui, c.r, "remote-quick-connect", i18n::T("remote.quick.connect"), true)) c.v.ConnectQuick();
    });
    // The result color follows TestOK from the frame's snapshot, so a test started by the button
    // above shows its outcome on a later frame.
    kit::TextStyle wrap = Txt(12, C(c.snap.TestOK ? c.r.Success : c.r.Danger));
    wrap.max_lines = 0;
    if (!c.snap.TestResult.empty())
      c.ui.Text(c.snap.TestResult, wrap, Style{}.Key("remote-test-result").Role("text", c.snap.TestResult).FullWidth());
    // The banner appears only while the last test is not OK, reusing the result's text style
    // recolored to danger.
    if (!c.snap.Banner.empty() && !c.snap.TestOK) {
      wrap.color = C(c.r.Danger);
      c.ui.Text(c.snap.Banner, wrap, Style{}.Key("remote-banner").Role("text", c.snap.Banner).FullWidth());
    }
  });
}

// One saved host: a status dot, the name and a detail line, then a Connect button and a "more"
// popover menu. Every widget key is built from HostName, so keys are unique only as long as host
// names are. i is the row's position in the snapshot and is what Activate and BrowseHost receive.
void HostRowView(const Ctx& c, size_t i, const HostRow& row) {
  const SSHSpec& t = row.Spec;
  const std::string n = HostName(t);
  Style box = Style{}.Key("host-" + n).Column().FullWidth().Gap(4).Pad(6).Radius(6).Bg(C(c.r.Sidebar));
  box.role = "group";
  box.label = n;
  if (c.ui.State(box.key).hovered) box.background = C(c.r.SidebarHover);
  c.ui.Box(box, [&] {
    c.ui.Box(Style{}.Row().FullWidth().Gap(6).AlignItems(kit::Align::kCenter), [&] {
      c.ui.Box(Style{}.Size(7, 7).Radius(7).NoShrink().Bg(StatusColor(c.r, row.Status)), [] {});
      c.ui.Text(n, Txt(13, C(c.r.TextPrimary)), Style{}.Grow().MinW(0));
      std::string detail = row.Detail;
      // With no detail from the model, a host reached through a jump host shows "via" and the jump
      // spec instead.
      if (detail.empty() && !t.ProxyJump.empty()) detail = "via " + t.ProxyJump;
      if (!detail.empty())
        c.ui.Text(detail, Txt(10, C(c.r.TextTertiary)), Style{}.Key("host-detail-" + n).Role("text", detail).MinW(0));
    });
    c.ui.Box(Style{}.Row().FullWidth().Wrap().Gap(4), [&] {
      const std::string label = i18n::Tf("remote.action.connect", n);
      kit::ButtonOptions o;
      o.key = "connect-" + n;
      o.label = label;
      o.tooltip = label;
      o.text = Txt(12, C(c.r.OnAccent));
      o.style = Style{}.H(22).Pad(0, 6).Radius(6).NoShrink().Bg(C(c.r.AccentFill)).WithCursor(kit::Cursor::kPointer);
      // Connect order: reset the host's attempt counters, mark the row connecting, record it as
      // the connected host, open the file tree, then hand the spec to OnConnect if one is set.
      if (kit::Button(c.ui, o).clicked) {
        c.v.ResetAttempts(t);
        c.v.Activate(i, kConnecting);
        c.v.SetConnected(n);
        c.v.ShowTree = true;
        if (c.v.OnConnect) c.v.OnConnect(t);
      }
      const std::string more_key = "more-" + n;
      Style more = Style{}
                       .Key(more_key)
                       .Size(28, 22)
                       .Radius(6)
                       .NoShrink()
                       .Center()
                       .Bg(C(c.r.PanelElevated))
                       .Border(1, C(c.r.Separator))
                       .WithCursor(kit::Cursor::kPointer)
                       .Tooltip(i18n::T("remote.action.more"));
      more.role = "button";
      more.label = i18n::T("remote.action.more");
      if (c.ui.State(more_key).hovered) more.background = C(c.r.SidebarHover);
      c.ui.Box(more, [&] { c.ui.Icon("moreHorizontal", 14, C(c.r.TextSecondary)); });
      // The open flag lives in OpenMenus under the button key; operator[] creates it as false on
      // first use, and each click flips it.
      if (c.ui.State(more_key).clicked) c.v.OpenMenus[more_key] = !c.v.OpenMenus[more_key];
      bool& open = c.v.OpenMenus[more_key];
      kit::PopoverOptions po;
      po.key = "menu-" + n;
      po.anchor_key = more_key;
      po.style = Style{}.Column().MinW(180).Pad(4).Radius(6).Bg(C(c.r.PanelElevated)).Border(1, C(c.r.Separator));
      c.ui.Popover(po, &open, [&] {
        // Each menu item key is its prefix plus the host name, and choosing any item closes the
        // popover through the shared open flag.
        auto item = [&](const std::string& key, const std::string& label, bool danger = false) {
          kit::MenuItemOptions mi;
          mi.key = key + n;
          mi.label = label;
          mi.danger = danger;
          const bool chosen = c.ui.MenuItem(mi);
          if (chosen) open = false;
          return chosen;
        };
        if (item("terminal-", i18n::Tf("remote.action.terminal", n))) {
          c.v.Activate(i, kConnecting);
          if (c.v.OnTerminal) c.v.OnTerminal(t);
        }
        if (item("browse-", i18n::Tf("remote.action.browse", n))) c.v.BrowseHost(i, t);
        if (item("edit-", i18n::T("remote.action.edit"))) c.v.StartEditHost(t);
        // Disconnect marks the row idle and clears the global connection only when the connected
        // id matches this host's alias or host name, so disconnecting another host leaves the
        // active one alone.
        if (item("disconnect-", i18n::T("remote.action.disconnect"))) {
          c.v.ResetAttempts(t);
          c.v.Activate(i, kIdle);
          const std::string id = c.v.ConnectedID();
          if (id == t.Alias || id == t.Host) c.v.ClearConnection();
          if (c.v.OnDisconnect) c.v.OnDisconnect(t);
        }
        if (item("delete-host-", i18n::T("remote.action.deleteHost"), true)) (void)c.v.DeleteHost(n);
      });
    });
  });
}

// Lists the saved hosts in a box capped at 160 pixels that scrolls, or a single empty-state line
// when there are none.
void SavedHosts(const Ctx& c) {
  c.ui.Box(Style{}.Column().FullWidth().Gap(2), [&] {
    c.ui.Text(i18n::T("remote.hosts.title"), Txt(12, C(c.r.TextSecondary), kit::Weight::kBold));
    if (c.snap.Hosts.empty()) {
      const std::string empty = i18n::T("remote.hosts.empty");
      c.ui.Text(empty, Txt(12, C(c.r.TextTertiary)), Style{}.Key("remote-hosts-empty").Role("text", empty));
      return;
    }
    c.ui.Box(Style{}.Key("remote-hosts").Column().FullWidth().MaxH(160).ScrollY(), [&] {
      c.ui.Box(Style{}.Column().FullWidth().Gap(2), [&] {
        for (size_t i = 0; i < c.snap.Hosts.size(); ++i) HostRowView(c, i, c.snap.Hosts[i]);
      });
    });
  });
}

// One explorer row: a 12-pixel guide column per depth level (depth 2 draws two), an icon, the
// clickable name and a Delete button. Guide keys combine path and level so each stays distinct.
void FileRow(const Ctx& c, const TreeNode& n) {
  c.ui.Box(Style{}.Row().FullWidth().H(22).Gap(2).AlignItems(kit::Align::kCenter), [&] {
    for (int level = 0; level < n.Depth; ++level)
      c.ui.Box(Style{}.Key(fmt::format("guide-{}-{}", n.Path, level)).Size(12, 22).NoShrink().Center(),
               [&] { c.ui.Box(Style{}.Size(1, 22).Bg(C(c.r.Separator)), [] {}); });
    c.ui.Icon(FileIcon(n.Name, n.IsDir), 14, C(n.IsDir ? c.r.Accent : c.r.TextSecondary));
    const std::string key = "tree-" + n.Path;
    Style name = Style{}
                     .Key(key)
                     .Row()
                     .Grow()
                     .MinW(0)
                     .H(20)
                     .Pad(0, 4)
                     .Radius(4)
                     .AlignItems(kit::Align::kCenter)
                     .WithCursor(kit::Cursor::kPointer);
    name.role = "button";
    name.label = n.Name;
    const kit::Interaction st = c.ui.State(key);
    if (st.hovered) name.background = C(c.r.SidebarHover);
    c.ui.Box(name, [&] { c.ui.Text(n.Name, Txt(12, C(c.r.TextPrimary)), Style{}.MinW(0)); });
    if (st.clicked) c.v.ActivateRow(n);
    const std::string del = "delete-" + n.Path;
    Style d = Style{}.Key(del).H(20).Pad(0, 4).Radius(4).NoShrink().Center().WithCursor(kit::Cursor::kPointer);
    d.role = "button";
    d.label = "delete:" + n.Path;
    if (c.ui.State(del).hovered) d.background = C(c.r.SidebarHover);
    c.ui.Box(d, [&] { c.ui.Text(i18n::T("remote.tree.delete"), Txt(12, C(c.r.Danger))); });
    // Delete only calls AskDelete here; removal runs in Dialogs after the delete alert answers 1.
    if (c.ui.State(del).clicked) c.v.AskDelete(n.Path);
  });
}

// File explorer: reconciles the tree first, then draws breadcrumbs, the filter, the create and
// rename controls and the bounded row list. When ShowTree is false, only the empty hint is drawn.
void Explorer(const Ctx& c) {
  c.v.ReconcileTree();
  c.ui.Box(Style{}.Key("remote-explorer").Column().FullWidth().Grow().MinH(120).Gap(4), [&] {
    c.ui.Text(i18n::T("remote.tree.title"), Txt(12, C(c.r.TextSecondary), kit::Weight::kBold));
    const std::string empty = i18n::T("remote.tree.empty");
    if (!c.v.ShowTree) {
      c.ui.Text(empty, Txt(12, C(c.r.TextTertiary)), Style{}.Key("remote-tree-empty").Role("text", empty));
      return;
    }
    const std::string dir = c.v.ActiveRemoteDir();
    const std::vector<Crumb> crumbs = Breadcrumbs(dir);
    c.ui.Box(Style{}.Key("remote-breadcrumbs").Row().FullWidth().Wrap().Gap(2).AlignItems(kit::Align::kCenter), [&] {
      for (size_t i = 0; i < crumbs.size(); ++i) {
        // The root crumb is a slash itself: no second one after it.
        if (i > 0 && !(i == 1 && crumbs[0].label == "/"))
          c.ui.Text("/", Txt(12, C(c.r.TextTertiary)), Style{}.Key(fmt::format("bc-sep-{}", i)));
        const std::string key = "bc-" + crumbs[i].path;
        Style b = Style{}.Key(key).H(20).Pad(0, 4).Radius(4).Center().WithCursor(kit::Cursor::kPointer);
        b.role = "button";
        b.label = crumbs[i].label;
        if (c.ui.State(key).hovered) b.background = C(c.r.SidebarHover);
        c.ui.Box(b, [&] { c.ui.Text(crumbs[i].label, Txt(12, C(c.r.Link))); });
        if (c.ui.State(key).clicked) c.v.NavigateToDir(crumbs[i].path);
      }
    });
    c.ui.TextInput(Line(c.r, "remote-tree-filter", i18n::T("remote.tree.filter")), &c.v.Filter);
    c.ui.Box(Style{}.Row().FullWidth().Gap(4).AlignItems(kit::Align::kCenter), [&] {
      auto in = Line(c.r, "remote-create-name", i18n::T("remote.tree.name"));
      in.style.width_pct = kit::kAuto;
      in.style.Grow().MinW(40);
      c.ui.TextInput(in, &c.v.CreateName);
      // Both create buttons overwrite CreateFolder before calling CreateNode, so the toggle below
      // only sets the default that is shown; the button clicked decides the kind.
      if (Btn(c.ui, c.r, "remote-create-file", i18n::T("remote.tree.create"), false, 22, 11)) {
        c.v.CreateFolder = false;
        c.v.CreateNode();
      }
      if (Btn(c.ui, c.r, "remote-create-folder", i18n::T("remote.tree.createFolder"), false, 22, 11)) {
        c.v.CreateFolder = true;
        c.v.CreateNode();
      }
    });
    Toggle(c.ui, c.r, "remote-create-folder-toggle", i18n::T("remote.tree.createFolder"), &c.v.CreateFolder);
    // The rename row exists only while RenameFrom is set; its placeholder shows the old name.
    if (!c.v.RenameFrom.empty()) {
      c.ui.Box(Style{}.Row().FullWidth().Gap(4).AlignItems(kit::Align::kCenter), [&] {
        auto in = Line(c.r, "remote-rename-to", c.v.RenameFrom);
        in.style.width_pct = kit::kAuto;
        in.style.Grow().MinW(40);
        c.ui.TextInput(in, &c.v.RenameTo);
        if (Btn(c.ui, c.r, "remote-rename", i18n::T("remote.tree.rename"), false, 22, 11)) c.v.RenameNode();
      });
    }
    const std::vector<TreeNode> rows = c.v.VisibleRows();
    const std::string parent = ParentTarget(dir);
    // Bounded, so a long listing scrolls under the wheel by itself and the host editor below it
    // stays in reach.
    c.ui.Box(Style{}.Key("remote-tree").Column().FullWidth().Grow().MinH(60).MaxH(360).ScrollY(), [&] {
      c.ui.Box(Style{}.Column().FullWidth(), [&] {
        // A ".." row appears whenever ParentTarget yields a directory, even if the listing itself
        // is empty.
        if (!parent.empty()) {
          c.ui.Box(Style{}.Key("tree-parent").Row().FullWidth().H(22).Gap(2).AlignItems(kit::Align::kCenter), [&] {
            c.ui.Icon("folder", 14, C(c.r.Accent));
            Style b = Style{}.Key("open-parent").H(20).Pad(0, 6).Radius(4).Center().WithCursor(kit::Cursor::kPointer);
            b.role = "button";
            b.label = i18n::T("remote.tree.parent");
            if (c.ui.State("open-parent").hovered) b.background = C(c.r.SidebarHover);
            c.ui.Box(b, [&] { c.ui.Text(i18n::T("remote.tree.parent"), Txt(12, C(c.r.TextPrimary))); });
            if (c.ui.State("open-parent").clicked) c.v.NavigateToDir(parent);
          });
        }
        for (const TreeNode& n : rows) FileRow(c, n);
        // The empty hint is shown only when there are neither rows nor a parent to go back to.
        if (rows.empty() && parent.empty())
          c.ui.Text(empty, Txt(12, C(c.r.TextTertiary)), Style{}.Key("remote-tree-empty").Role("text", empty));
      });
    });
  });
}

// Collapsible SSH config form toggled by its own button; the six inputs edit the HostsView config
// strings in place and are applied only by Save.
void HostEditor(const Ctx& c) {
  if (Btn(c.ui, c.r, "remote-config-edit", i18n::T("remote.config.edit"), false, 24, 12))
    c.v.ConfigOpen = !c.v.ConfigOpen;
  if (!c.v.ConfigOpen) return;
  c.ui.Box(
      Style{}
          .Key("remote-config")
          .Column()
          .FullWidth()
          .Gap(4)
          .Pad(8)
          .Radius(8)
          .Bg(C(c.r.PanelElevated))
          .Border(1, C(c.r.Separator)),
      [&] {
        struct Field {
          const char* key;
          const char* placeholder;
          std::string* value;
        };
        // Placeholders here are i18n keys, translated on every frame in the loop below; each value
        // pointer binds one input to a HostsView field.
        const Field fields[] = {
            {"config-alias", "remote.config.alias", &c.v.ConfigAlias},
            {"config-host", "remote.config.host", &c.v.ConfigHost},
            {"config-user", "remote.config.user", &c.v.ConfigUser},
            {"config-port", "remote.config.port", &c.v.ConfigPort},
            {"config-identity", "remote.config.identity", &c.v.ConfigIdentity},
            {"config-proxyjump", "remote.config.proxyJump", &c.v.ConfigProxyJump},
        };
        for (const Field& f : fields) c.ui.TextInput(Line(c.r, f.key, i18n::T(f.placeholder)), f.value);
        c.ui.Box(Style{}.Row().FullWidth().Gap(4), [&] {
          if (Btn(c.ui, c.r, "config-save", i18n::T("remote.config.save"), true)) c.v.SaveConfigForm();
          // Deleting from the form needs a non-blank alias, passes the trimmed alias, and closes
          // the form only when DeleteHost reports success.
          if (!base::IsBlank(c.v.ConfigAlias) &&
              Btn(c.ui, c.r, "config-delete-host", i18n::T("remote.action.deleteHost"))) {
            if (c.v.DeleteHost(base::TrimSpace(c.v.ConfigAlias))) c.v.ConfigOpen = false;
          }
          // The forget-password button exists only while a vault is attached.
          if (c.v.Vault != nullptr && Btn(c.ui, c.r, "config-forget-password", i18n::T("remote.config.forgetPassword")))
            c.v.ForgetPassword();
        });
      });
}

// Shared card style for every modal here: a 380-wide column with padding and a border.
kit::ModalOptions Card(const theme::Resolved& r) {
  kit::ModalOptions mo;
  mo.card = Style{}.Column().W(380).Pad(16).Gap(10).Radius(10).Bg(C(r.PanelElevated)).Border(1, C(r.Separator));
  return mo;
}

// A title, a text and two buttons: 0 cancel, 1 confirm, -1 no answer; a dismissal reads as -2.
int Alert(kit::Ui& ui, const theme::Resolved& r, const std::string& key, bool* open, const std::string& title,
          const std::string& body, const std::string& confirm) {
  // answer stays -1 while the modal remains open and unanswered. Any other value, dismissal
  // included, also clears *open.
  int answer = -1;
  const bool dismissed = ui.Modal(key, open, Card(r), [&] {
    ui.Text(title, Txt(14, C(r.TextPrimary), kit::Weight::kBold));
    kit::TextStyle t = Txt(12, C(r.TextSecondary));
    t.max_lines = 0;
    ui.Text(body, t, Style{}.Key(key + "-body").FullWidth().Role("text", body));
    ui.Box(Style{}.Row().FullWidth().Gap(8).JustifyContent(kit::Justify::kEnd), [&] {
      if (Btn(ui, r, key + "-cancel", i18n::T("common.cancel"), false, 26)) answer = 0;
      if (Btn(ui, r, key + "-confirm", confirm, true, 26)) answer = 1;
    });
  });
  if (dismissed && answer < 0) answer = -2;
  if (answer != -1) *open = false;
  return answer;
}

void Dialogs(const Ctx& c) {
  // The confirm click is only recorded inside the modal body; the dialog is closed first and
  // AcceptPassword runs after Modal returns, outside the modal body. Cancel just closes the
  // dialog.
  if (c.v.PasswordOpen) {
    bool confirm = false;
    c.ui.Modal("remote-password", &c.v.PasswordOpen, Card(c.r), [&] {
      c.ui.Text(i18n::T("remote.password.title"), Txt(14, C(c.r.TextPrimary), kit::Weight::kBold));
      c.ui.Text(i18n::T("remote.password.body"), Txt(12, C(c.r.TextSecondary)));
      MaskedInput(c.ui, Line(c.r, "remote-password-secret", i18n::T("remote.password.body")), &c.v.PromptSecret);
      c.ui.Box(Style{}.Row().FullWidth().Gap(8).JustifyContent(kit::Justify::kEnd), [&] {
        if (Btn(c.ui, c.r, "remote-password-cancel", i18n::T("common.cancel"), false, 26)) c.v.PasswordOpen = false;
        if (Btn(c.ui, c.r, "remote-password-confirm", i18n::T("remote.password.confirm"), true, 26)) confirm = true;
      });
    });
    if (confirm) {
      c.v.PasswordOpen = false;
      c.v.AcceptPassword();
    }
  }
  if (c.v.DeleteOpen) {
    const int answer = Alert(c.ui, c.r, "remote-delete", &c.v.DeleteOpen, i18n::T("remote.tree.deleteTitle"),
                             i18n::Tf("remote.tree.deleteBody", c.v.DeletePath), i18n::T("remote.tree.deleteConfirm"));
    if (answer == 1) {
      // std::exchange takes the pending path and host and clears both fields, so a confirmed
      // delete runs once. Nothing happens unless both the path and the host name are set.
      const std::string path = std::exchange(c.v.DeletePath, {});
      const SSHSpec host = std::exchange(c.v.DeleteSpec, {});
      if (!path.empty() && !host.Host.empty()) {
        c.v.RemoveTreePath(path);
        if (c.v.OnDelete) c.v.OnDelete(host, path);
      }
    }
  }
  // Fresh snapshot: actions taken earlier in this frame can open or change the host-key prompt,
  // which the frame's first snapshot would miss.
  const HostsSnapshot again = c.v.Snapshot();
  if (again.HostKeyOpen) {
    // The prompt's open state comes from the snapshot, not from a view field, so a local flag is
    // used and the prompt is closed through CloseHostKeyPrompt.
    bool open = true;
    const int answer =
        Alert(c.ui, c.r, "remote-hostkey", &open, i18n::T("remote.hostkey.title"),
              i18n::Tf("remote.hostkey.body", again.PendingHost, again.PendingFP), i18n::T("remote.hostkey.trust"));
    // Cancel and a dismissal refuse the key: the dial that asked fails.
    if (answer == 0 || answer == -2) {
      // The callbacks get the host and fingerprint from the copied snapshot, so clearing the
      // pending key right after does not affect them.
      if (c.v.OnRejectHostKey) c.v.OnRejectHostKey(again.PendingHost, again.PendingFP);
      c.v.SetPendingHostKey("", "");
    }
    if (answer == 1) {
      if (c.v.OnTrustHostKey) c.v.OnTrustHostKey(again.PendingHost, again.PendingFP);
      c.v.SetPendingHostKey("", "");
    }
    if (answer != -1) c.v.CloseHostKeyPrompt();
  }
}

}  // namespace

// Entry point for the whole hosts panel; it returns at once when either pointer is null.
void RemoteHostsView(kit::Ui* ui, HostsView* view) {
  if (ui == nullptr || view == nullptr) return;
  RegisterTexts();
  const HostsSnapshot snap = view->Snapshot();
  const theme::Resolved r = theme::Resolve(view->Dark, theme::PaletteByName(view->PaletteName));
  Ctx c{*ui, *view, r, snap};
  // Ctrl+Enter runs ConnectQuick; the lambda captures only the view pointer.
  ui->Hotkey(kit::kCtrl, kit::Key::kEnter, [view] { view->ConnectQuick(); });
  Style panel = Style{}.Key(std::string(kKeyPanel)).Column().Fill().Gap(8).Pad(8).Bg(C(r.Sidebar)).ScrollY();
  panel.role = "panel";
  panel.label = i18n::T("remote.tree.title");
  ui->Box(panel, [&] {
    QuickBox(c);
    SavedHosts(c);
    Explorer(c);
    HostEditor(c);
    // The traffic list is drawn only when a recorder is attached. Its state is created on first
    // use and takes the panel's theme settings on every frame.
    if (view->ProxyRecorder != nullptr) {
      if (!view->ProxyTraffic) view->ProxyTraffic = std::make_unique<ProxyTrafficSidebarState>();
      view->ProxyTraffic->Dark = view->Dark;
      view->ProxyTraffic->Palette = view->PaletteName;
      RenderProxyTrafficSidebar(ui, view->ProxyTraffic.get(), view->ProxyRecorder);
    }
  });
  // Modals are declared after the panel so they come last in the frame's UI.
  Dialogs(c);
}

void RenderProxyTrafficSidebar(kit::Ui* ui, ProxyTrafficSidebarState* state,
                               kolu::browser::ProxyTrafficRecorder* recorder) {
  if (ui == nullptr) return;
  RegisterTexts();
  // Without caller state, a default-constructed local is used, so filter and toggle edits last
  // only for this call.
  ProxyTrafficSidebarState fresh;
  ProxyTrafficSidebarState& s = state != nullptr ? *state : fresh;
  const theme::Resolved r = theme::Resolve(s.Dark, theme::PaletteByName(s.Palette));
  std::vector<kolu::browser::ProxyTrafficEntry> entries;
  // Entries are fetched before the filter input is drawn, so typing changes the list from the next
  // call on. The host filter is trimmed first.
  if (recorder != nullptr) entries = recorder->Filter(base::TrimSpaceCopy(s.HostFilter), s.OnlyErrors);
  ui->Box(Style{}.Key("px-panel").Column().FullWidth().Pad(4).Gap(4).Bg(C(r.Sidebar)), [&] {
    ui->Box(Style{}.Row().FullWidth().Gap(2).AlignItems(kit::Align::kCenter), [&] {
      ui->Text(i18n::T("remote.traffic.title"), Txt(12, C(r.TextPrimary), kit::Weight::kBold), Style{}.Grow().MinW(0));
      if (Btn(*ui, r, "px-clear", i18n::T("remote.traffic.clear"), false, 20, 10) && recorder != nullptr)
        recorder->Clear();
    });
    ui->Box(Style{}.Row().FullWidth().Gap(4).AlignItems(kit::Align::kCenter), [&] {
      auto in = Line(r, "px-filter", i18n::T("remote.traffic.filter"));
      in.style.width_pct = kit::kAuto;
      in.style.Grow().MinW(0);
      ui->TextInput(in, &s.HostFilter);
      Toggle(*ui, r, "px-errors", i18n::T("remote.traffic.errors"), &s.OnlyErrors);
    });
    if (entries.empty()) {
      ui->Text(i18n::T("remote.traffic.empty"), Txt(10, C(r.TextTertiary)));
      return;
    }
    // At most the first 50 matching entries are drawn.
    for (size_t i = 0; i < entries.size() && i < 50; ++i) {
      const auto& e = entries[i];
      const std::string label = e.StatusLabel();
      // A row counts as bad when its label is ERR or it has a status code of 400 or more. Bad rows
      // are red; rows whose label equals either of the two fixed labels compared next are
      // tertiary; all others are green.
      const bool bad = label == "ERR" || (e.StatusCode && *e.StatusCode >= 400);
      const bool open = label == "\xE2\x80\xA6" || label == "\xE2\x80\x94";
      const std::string target = fmt::format("{}:{}", e.Host, e.Port);
      Style row = Style{}.Key("px-row-" + e.ID).Row().FullWidth().H(22).Gap(4).AlignItems(kit::Align::kCenter);
      row.role = "listitem";
      row.label = target + " " + label;
      ui->Box(row, [&] {
        ui->Text(UpperASCII(e.Scheme), Txt(10, C(r.Accent)), Style{}.NoShrink());
        ui->Text(target, Txt(10, C(r.TextPrimary)), Style{}.Grow().MinW(0));
        ui->Text(label, Txt(10, C(bad ? r.Danger : open ? r.TextTertiary : r.Success)), Style{}.NoShrink());
        ui->Text(e.DurationLabel(), Txt(10, C(r.TextTertiary)), Style{}.NoShrink());
      });
    }
  });
}

// QEMU VM section: a name input with a Create button, an error line, and one row per VM with start
// or stop and delete buttons. A null manager draws nothing.
void RenderVMManagerSection(kit::Ui* ui, VMViewState* state, kolu::remote::VMManager* manager) {
  if (ui == nullptr || manager == nullptr) return;
  RegisterTexts();
  VMViewState fresh;
  VMViewState& s = state != nullptr ? *state : fresh;
  const theme::Resolved r = theme::Resolve(s.Dark, theme::PaletteByName(s.Palette));
  // The list is read once before drawing, so a VM created, started or deleted in this call is
  // reflected on the next call.
  const std::vector<kolu::remote::VMSpec> vms = manager->List();
  Style section = Style{}.Key("vm-section").Column().FullWidth().Pad(kit::Edges{8, 8, 8, 8}).Gap(6).Bg(C(r.Sidebar));
  ui->Box(section, [&] {
    kit::HairlineH(*ui, kit::kAuto, C(r.Separator));
    ui->Text(i18n::T("vm.section.title"), Txt(12, C(r.TextPrimary), kit::Weight::kBold));
    ui->Box(Style{}.Row().FullWidth().Gap(4).AlignItems(kit::Align::kCenter), [&] {
      auto in = Line(r, "vm-name", i18n::T("vm.name.ph"));
      in.style.width_pct = kit::kAuto;
      in.style.Grow().MinW(0);
      ui->TextInput(in, &s.NewName);
      if (Btn(*ui, r, "vm-create", i18n::T("vm.create"), true, 22, 10)) {
        std::string name = base::TrimSpaceCopy(s.NewName);
        // A blank name becomes "vm-" plus the current count plus one; with two VMs listed, the new
        // one is vm-3.
        if (name.empty()) name = fmt::format("vm-{}", vms.size() + 1);
        kolu::remote::VMSpec spec;
        spec.Name = name;
        spec.OS = "linux";
        spec.Arch = "x86_64";
        spec.Backend = "qemu";
        // On success the name field and any earlier error are cleared; on failure the error
        // message is kept and shown under the input.
        if (auto made = manager->Create(spec)) {
          s.NewName.clear();
          s.ErrorMsg.clear();
        } else {
          s.ErrorMsg = made.error().Message();
        }
      }
    });
    if (!s.ErrorMsg.empty()) {
      kit::TextStyle t = Txt(11, C(r.Danger));
      t.max_lines = 0;
      ui->Text(s.ErrorMsg, t, Style{}.Key("vm-error").Role("text", s.ErrorMsg).FullWidth());
    }
    if (vms.empty()) {
      ui->Text(i18n::T("vm.empty"), Txt(10, C(r.TextTertiary)));
      return;
    }
    for (const auto& vm : vms) {
      const std::string text = fmt::format("{} ({}/{})", vm.Name, vm.OS, vm.Arch);
      Style row = Style{}.Key("vm-row-" + vm.ID).Row().FullWidth().H(24).Gap(4).AlignItems(kit::Align::kCenter);
      row.role = "listitem";
      row.label = text + (vm.Running ? " running" : " stopped");
      ui->Box(row, [&] {
        ui->Box(Style{}.Size(6, 6).Radius(3).NoShrink().Bg(C(vm.Running ? r.Success : r.TextTertiary)), [] {});
        ui->Text(text, Txt(10, C(r.TextPrimary)), Style{}.Grow().MinW(0));
        // st keeps its default value unless one of the buttons was clicked; the error text is
        // taken only when st tests false.
        Status st;
        // A running VM offers only Stop and a stopped one only Start, while Delete is always
        // offered.
        if (vm.Running) {
          if (Btn(*ui, r, "vm-stop-" + vm.ID, i18n::T("vm.stop"), false, 20, 10)) st = manager->Stop(vm.ID);
        } else if (Btn(*ui, r, "vm-start-" + vm.ID, i18n::T("vm.start"), false, 20, 10)) {
          st = manager->Start(vm.ID);
        }
        if (Btn(*ui, r, "vm-del-" + vm.ID, i18n::T("vm.delete"), false, 20, 10)) st = manager->Delete(vm.ID);
        if (!st) s.ErrorMsg = st.error().Message();
      });
    }
  });
}

}  // namespace kolu::ui::remote
