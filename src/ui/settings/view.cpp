#include "ui/settings/view.h"

#include <fmt/format.h>
#include <algorithm>
#include <cctype>
#include <map>

#include "agentchat/providers/endpoints.h"
#include "base/text.h"
#include "i18n/i18n.h"
#include "theme/palette.h"
#include "ui/kit/theme_palette.h"
#include "ui/kit/widgets.h"

namespace kolu::ui::settings {

using i18n::T;
using kit::Align;
using kit::Justify;
using kit::Style;
using kit::TextStyle;

struct Colors {
  theme::Resolved r;
  kit::Color Canvas, Sidebar, Panel, Hover, Selected, Separator, Text, Text2, Text3, Accent, OnAccent, Success,
      SuccessFill, Danger, DangerFill, WarningFill, SelectionFill;
};

namespace {

using kit::C;

Colors ColorsOf(const State& s) {
  Colors c;
  c.r = theme::Resolve(s.Dark, theme::PaletteByName(s.Settings.Palette));
  c.Canvas = C(c.r.Canvas);
  c.Sidebar = C(c.r.Sidebar);
  c.Panel = C(c.r.PanelElevated);
  c.Hover = C(c.r.SidebarHover);
  c.Selected = C(c.r.SidebarSelected);
  c.Separator = C(c.r.Separator);
  c.Text = C(c.r.TextPrimary);
  c.Text2 = C(c.r.TextSecondary);
  c.Text3 = C(c.r.TextTertiary);
  c.Accent = C(c.r.AccentFill);
  c.OnAccent = C(theme::OnAccent(c.r.AccentFill));
  c.Success = C(c.r.Success);
  c.SuccessFill = C(c.r.SuccessFill);
  c.Danger = C(c.r.Danger);
  c.DangerFill = C(c.r.DangerFill);
  c.WarningFill = C(c.r.WarningFill);
  c.SelectionFill = C(c.r.SelectionFill);
  return c;
}

TextStyle Txt(float size, kit::Color color, int lines = 1) {
  TextStyle t;
  t.size = size;
  t.color = color;
  t.max_lines = lines;
  return t;
}

// --- small controls ---

bool Btn(kit::Ui& ui, const Colors& c, std::string key, std::string label, bool primary = false, float height = 26,
         std::string tooltip = {}) {
  kit::ButtonOptions o;
  o.key = std::move(key);
  o.label = std::move(label);
  o.tooltip = std::move(tooltip);
  o.style = Style{}
                .H(height)
                .Pad(0, 10)
                .Radius(6)
                .Border(1, primary ? c.Accent : c.Separator)
                .Bg(primary ? c.Accent : c.Sidebar);
  o.text = Txt(12, primary ? c.OnAccent : c.Text);
  o.hover_background = primary ? c.Accent.WithAlpha(0.85f) : c.Hover;
  return kit::Button(ui, o).clicked;
}

bool Segmented(kit::Ui& ui, const Colors& c, const std::string& key, const std::vector<std::string>& labels,
               int* index) {
  kit::SegmentedOptions o;
  o.key = key;
  o.labels = labels;
  // At least the width of the other controls, wider when the labels need it (a larger UI font).
  o.track = Style{}.MinW(208).H(26).Pad(2).Gap(2).Radius(6).Bg(c.Sidebar).Border(1, c.Separator);
  o.segment_padding = kit::Edges::VH(0, 6);
  o.segment_radius = 4;
  o.grow_segments = true;
  o.separator = ".";
  o.text = Txt(11, c.Text2);
  o.chosen_text = c.OnAccent;
  o.chosen_background = c.Accent;
  o.hover_background = c.Hover;
  return kit::Segmented(ui, o, index);
}

bool Switch(kit::Ui& ui, const Colors& c, const std::string& key, const std::string& label, bool* value) {
  kit::Interaction st = ui.State(key);
  bool changed = false;
  if (st.clicked) {
    *value = !*value;
    changed = true;
  }
  bool on = *value;
  ui.Box(Style{}
             .Key(key)
             .Role("switch", label + (on ? ": on" : ": off"))
             .Size(34, 18)
             .Radius(9)
             .Pad(2)
             .WithCursor(kit::Cursor::kPointer)
             .Row()
             .AlignItems(Align::kCenter)
             .JustifyContent(on ? Justify::kEnd : Justify::kStart)
             .Bg(on ? c.Accent : c.Hover)
             .Border(1, on ? c.Accent : c.Separator),
         [&] { ui.Spacer(Style{}.Size(14, 14).Radius(7).Bg(on ? c.OnAccent : c.Text2)); });
  return changed;
}

bool Stepper(kit::Ui& ui, const Colors& c, const std::string& key, double* value, double min, double max, double step,
             double fallback) {
  double v = std::isfinite(*value) ? std::clamp(*value, min, max) : fallback;
  bool changed = false;
  ui.Box(Style{}.Key(key).Row().AlignItems(Align::kCenter).Gap(4), [&] {
    if (Btn(ui, c, key + ".dec", "−", false, 24) && v - step >= min) {
      *value = v - step;
      changed = true;
    }
    std::string shown = v == std::floor(v) ? fmt::format("{}", static_cast<long long>(v)) : fmt::format("{:.2f}", v);
    ui.Text(shown, Txt(12, c.Text), Style{}.Key(key + ".value").Role("value", shown).W(44));
    if (Btn(ui, c, key + ".inc", "+", false, 24) && v + step <= max) {
      *value = v + step;
      changed = true;
    }
  });
  return changed;
}

// The closed drop-down: the chosen text and a caret; true when clicked.
bool SelectButton(kit::Ui& ui, const Colors& c, const std::string& key, const std::string& value, float width) {
  kit::Interaction st = ui.State(key);
  ui.Box(Style{}
             .Key(key)
             .Role("select", value)
             .W(width)
             .H(26)
             .Pad(0, 8)
             .Row()
             .AlignItems(Align::kCenter)
             .Radius(6)
             .Bg(st.hovered ? c.Hover : c.Sidebar)
             .Border(1, c.Separator)
             .WithCursor(kit::Cursor::kPointer),
         [&] {
           ui.Text(value, Txt(12, c.Text), Style{}.Grow().MinW(0));
           ui.Text("▾", Txt(11, c.Text2));
         });
  return st.clicked;
}

// The open drop-down of the frame; one at a time, drawn after its anchor.
struct SelectMenus {
  std::string open_key;
};

bool SelectWithMenu(kit::Ui& ui, const Colors& c, SelectMenus& menus, const std::string& key,
                    const std::vector<std::string>& options, std::string* value, float width = 208) {
  if (SelectButton(ui, c, key, *value, width)) menus.open_key = menus.open_key == key ? "" : key;
  bool changed = false;
  if (menus.open_key == key) {
    bool open = true;
    kit::PopoverOptions po;
    po.key = key + ".menu";
    po.anchor_key = key;
    po.style = Style{}.W(width).Pad(4).Radius(6).Bg(c.Panel).Border(1, c.Separator);
    ui.Popover(po, &open, [&] {
      for (const auto& opt : options) {
        kit::MenuItemOptions mi;
        mi.key = key + "." + opt;
        mi.label = opt;
        mi.checked = opt == *value;
        if (ui.MenuItem(mi)) {
          if (*value != opt) changed = true;
          *value = opt;
          open = false;
        }
      }
    });
    if (!open) menus.open_key.clear();
  }
  return changed;
}

kit::InputResult Field(kit::Ui& ui, const Colors& c, const std::string& key, std::string* text,
                       const std::string& placeholder, float width = kit::kAuto, bool multiline = false) {
  kit::InputOptions o;
  o.key = key;
  o.placeholder = placeholder;
  o.label = placeholder;
  o.style = Style{}.Pad(4, 8).Radius(6).Bg(c.Canvas).Border(1, c.Separator);
  if (std::isnan(width) || width == kit::kAuto) {
    o.style.Grow().MinW(0);
  } else {
    o.style.W(width);
  }
  o.text = Txt(12, c.Text, multiline ? 0 : 1);
  o.multiline = multiline;
  if (multiline) {
    o.min_height = 72;
    o.max_height = 320;
  }
  return ui.TextInput(o, text);
}

// --- chrome ---

void PageHeader(kit::Ui& ui, const Colors& c, const std::string& title, const std::string& blurb) {
  ui.Box(Style{}.Column().FullWidth().Pad(kit::Edges{16, 16, 8, 16}).Gap(2).AlignItems(Align::kStart), [&] {
    ui.Text(title, Txt(14, c.Text), Style{}.Key("settings.page.title").Role("heading", title));
    if (!blurb.empty()) ui.Text(blurb, Txt(12, c.Text2, 0));
  });
}

void Hairline(kit::Ui& ui, const Colors& c) { ui.Spacer(Style{}.FullWidth().H(1).NoShrink().Bg(c.Separator)); }

// A card of rows; rows are separated by hairlines.
class Rows {
 public:
  Rows(kit::Ui& ui, const Colors& c) : ui_(ui), c_(c) {}
  template <class F>
  void Row(const std::string& label, const std::string& desc, F&& controls) {
    Keyed("", label, desc, controls);
  }
  // A row whose identity survives reordering; label_color empty = primary text.
  template <class F>
  void Keyed(const std::string& key, const std::string& label, const std::string& desc, F&& controls,
             kit::Color label_color = {}) {
    if (!first_) Hairline(ui_, c_);
    first_ = false;
    Style row = Style{}.Row().FullWidth().Pad(8, 0).Gap(12).AlignItems(Align::kCenter);
    if (!key.empty()) row.Key(key).Role("row", label);
    ui_.Box(row, [&] {
      ui_.Box(Style{}.Column().Grow().MinW(0).Gap(2), [&] {
        ui_.Text(label, Txt(12, label_color.a > 0 ? label_color : c_.Text));
        if (!desc.empty()) ui_.Text(desc, Txt(10, c_.Text2, 2));
      });
      ui_.Box(Style{}.Row().MinW(208).NoShrink().JustifyContent(Justify::kEnd).AlignItems(Align::kCenter).Gap(4),
              controls);
    });
  }

 private:
  kit::Ui& ui_;
  const Colors& c_;
  bool first_ = true;
};

template <class F>
void Card(kit::Ui& ui, const Colors& c, F&& body) {
  ui.Box(Style{}.Column().FullWidth().NoShrink().Bg(c.Panel).Radius(8).Border(1, c.Separator).Pad(4, 16), [&] {
    Rows rows(ui, c);
    body(rows);
  });
}

template <class F>
void SectionCard(kit::Ui& ui, const Colors& c, const std::string& title, const std::string& subtitle,
                 const std::function<void()>& trailing, F&& body) {
  ui.Box(Style{}.Column().FullWidth().NoShrink().Bg(c.Panel).Radius(8).Border(1, c.Separator), [&] {
    ui.Box(Style{}.Row().FullWidth().Pad(8, 16).Gap(8).AlignItems(Align::kCenter), [&] {
      ui.Box(Style{}.Column().Grow().MinW(0).Gap(2).AlignItems(Align::kStart), [&] {
        ui.Text(title, Txt(13, c.Text));
        if (!subtitle.empty()) ui.Text(subtitle, Txt(10, c.Text2, 2));
      });
      if (trailing) ui.Box(Style{}.Row().NoShrink().AlignItems(Align::kCenter).Gap(4), trailing);
    });
    Hairline(ui, c);
    ui.Box(Style{}.Column().FullWidth().Pad(8, 16).Gap(8), body);
  });
}

void Collapsible(kit::Ui& ui, const Colors& c, const std::string& key, const std::string& title, bool* open,
                 const std::function<void()>& body) {
  kit::Interaction st = ui.State(key);
  if (st.clicked) *open = !*open;
  ui.Box(Style{}
             .Key(key)
             .Role("button", title)
             .Row()
             .FullWidth()
             .H(28)
             .Gap(6)
             .AlignItems(Align::kCenter)
             .WithCursor(kit::Cursor::kPointer),
         [&] {
           ui.Text(*open ? "▾" : "▸", Txt(11, c.Text2));
           ui.Text(title, Txt(12, st.hovered ? c.Text : c.Text2));
         });
  if (*open) body();
}

struct Alert {
  std::string title, body;
  std::vector<std::string> buttons;
};

// A modal alert; the index of the button pressed in this frame, or -1.
int AlertDialog(kit::Ui& ui, const Colors& c, const std::string& key, bool* open, const Alert& a) {
  int pressed = -1;
  kit::ModalOptions mo;
  mo.card = Style{}.Key(key).W(380).Pad(20).Gap(12).Radius(10).Bg(c.Panel).Border(1, c.Separator);
  ui.Modal(key, open, mo, [&] {
    ui.Text(a.title, Txt(14, c.Text));
    ui.Text(a.body, Txt(12, c.Text2, 0));
    ui.Box(Style{}.Row().FullWidth().Gap(8).JustifyContent(Justify::kEnd), [&] {
      for (size_t i = 0; i < a.buttons.size(); ++i) {
        if (Btn(ui, c, key + ".button." + std::to_string(i), a.buttons[i], i + 1 == a.buttons.size())) {
          pressed = static_cast<int>(i);
        }
      }
    });
  });
  if (pressed >= 0) *open = false;
  if (*open && ui.ConsumeKey(kit::Key::kEnter)) {
    pressed = static_cast<int>(a.buttons.size()) - 1;
    *open = false;
  }
  return pressed;
}

std::string PillText(kit::Ui& ui, const std::string& key, const std::string& text, kit::Color fg, kit::Color bg) {
  ui.Box(Style{}.Key(key).Role("pill", text).Pad(2, 8).Radius(999).Bg(bg).NoShrink(),
         [&] { ui.Text(text, Txt(10, fg)); });
  return text;
}

// --- masked key input ---

constexpr std::string_view kBullet = "•";

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
  return n;
}

std::string Bullets(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += kBullet;
  return out;
}

// The code points of s, each as its own string.
std::vector<std::string_view> CodePointList(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    while (i + len < s.size() && (static_cast<unsigned char>(s[i + len]) & 0xC0) == 0x80) ++len;
    out.push_back(s.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace

std::string UnmaskKey(std::string_view mask, std::string_view old_key, size_t caret) {
  auto m = CodePointList(mask);
  auto k = CodePointList(old_key);
  caret = std::min(caret, m.size());
  // The edit sits before the caret: what follows it is untouched old key,
  // and so are the bullets before the first typed character.
  size_t suffix = 0;
  while (suffix < m.size() - caret && m[m.size() - 1 - suffix] == kBullet) ++suffix;
  size_t prefix = 0;
  while (prefix < caret && m[prefix] == kBullet) ++prefix;
  suffix = std::min(suffix, k.size());
  prefix = std::min(prefix, k.size() - suffix);
  std::string out;
  for (size_t i = 0; i < prefix; ++i) out += k[i];
  for (size_t i = prefix; i + suffix < m.size(); ++i) {
    if (m[i] != kBullet) out += m[i];  // a bullet here stands for no known character
  }
  for (size_t i = k.size() - suffix; i < k.size(); ++i) out += k[i];
  return out;
}

namespace {

// --- pages ---

struct Page {
  kit::Ui& ui;
  State& s;
  const Callbacks& cb;
  const Colors& c;
  SelectMenus& menus;
};

std::string VersionText(const config::Settings& d) {
  std::string v(base::TrimSpace(d.Version));
  if (v.starts_with("v")) v.erase(0, 1);
  if (v.starts_with("V")) v.erase(0, 1);
  return "v" + (v.empty() ? std::string("5.7.26") : v);
}

void RenderApp(Page& p) {
  auto& ui = p.ui;
  auto& s = p.s;
  auto& c = p.c;
  auto& d = s.Settings;
  ui.Box(Style{}
             .Row()
             .FullWidth()
             .NoShrink()
             .Bg(c.Panel)
             .Radius(8)
             .Border(1, c.Separator)
             .Pad(12, 16)
             .Gap(12)
             .AlignItems(Align::kCenter),
         [&] {
           ui.Box(Style{}.Column().Grow().MinW(0).Gap(2), [&] {
             ui.Box(Style{}.Row().Gap(6).AlignItems(Align::kCenter), [&] {
               ui.Text("kolu", Txt(14, c.Text));
               ui.Box(Style{}.Pad(1, 6).Radius(4).Bg(c.Sidebar).Border(1, c.Separator),
                      [&] { ui.Text(VersionText(d), Txt(11, c.Text2)); });
             });
             ui.Text(T("settings.app.brandSub"), Txt(12, c.Text2));
           });
           if (p.cb.OnOpenWizard && Btn(ui, c, "settings.app.openWizard", T("settings.app.openWizard"))) {
             p.cb.OnOpenWizard();
           }
         });
  Card(ui, c, [&](Rows& rows) {
    rows.Row(T("settings.app.palette"), T("settings.app.palette.hint"), [&] {
      Segmented(ui, c, "settings.app.palette",
                {T("settings.palette.monochrome"), T("settings.palette.graphiteBlue"), T("settings.palette.brandCyan")},
                &s.PaletteIndex);
    });
    rows.Row(T("settings.app.appearance"), T("settings.app.appearance.hint"), [&] {
      Segmented(
          ui, c, "settings.app.appearance",
          {T("settings.app.appearance.dark"), T("settings.app.appearance.light"), T("settings.app.appearance.system")},
          &s.AppearanceIndex);
    });
    rows.Row(T("settings.app.language"), T("settings.app.language.hint"), [&] {
      SelectWithMenu(ui, c, p.menus, "settings.app.language", {"zh-Hans", "zh-Hant", "en", "ja"}, &s.Locale);
    });
    rows.Row(T("settings.app.hidesIdleNoise"), "", [&] {
      Switch(ui, c, "settings.app.hidesIdleNoise", T("settings.app.hidesIdleNoise"), &d.HidesIdleNoise);
    });
    rows.Row(T("settings.app.reduceMotion"), "",
             [&] { Switch(ui, c, "settings.app.reduceMotion", T("settings.app.reduceMotion"), &d.ReduceMotion); });
    rows.Row(T("settings.app.uiFont"), "", [&] { Stepper(ui, c, "settings.app.uiFont", &s.UIFont, 11, 18, 1, 13); });
    rows.Row(T("settings.app.editorFont"), "",
             [&] { Stepper(ui, c, "settings.app.editorFont", &s.EditorFont, 11, 22, 1, 13); });
    rows.Row(T("settings.app.termFont"), "",
             [&] { Stepper(ui, c, "settings.app.termFont", &s.TermFont, 11, 22, 1, 13); });
    rows.Row(T("settings.app.shellProfile"), "", [&] {
      std::vector<std::string> profiles = s.ShellProfiles;
      if (profiles.empty()) profiles = {d.TerminalShellProfile};
      // A stored name this machine has no shell for starts the default one
      // (the first found), so that is the one shown until the user picks.
      std::string shown = d.TerminalShellProfile;
      if (std::find(profiles.begin(), profiles.end(), shown) == profiles.end()) shown = profiles.front();
      if (SelectWithMenu(ui, c, p.menus, "settings.app.shellProfile", profiles, &shown)) d.TerminalShellProfile = shown;
    });
    rows.Row(T("settings.app.termTheme"), "", [&] {
      SelectWithMenu(ui, c, p.menus, "settings.app.termTheme", {"auto", "dark", "light", "monochrome"},
                     &d.TerminalTheme);
    });
  });
  Card(ui, c, [&](Rows& rows) {
    rows.Row(T("settings.editor.autoSave"), T("settings.editor.autoSaveHint"), [&] {
      SelectWithMenu(ui, c, p.menus, "settings.editor.autoSave", {"off", "afterDelay", "onFocusChange"},
                     &d.Editor.AutoSave);
    });
    rows.Row(T("settings.editor.autoSaveDelay"), "",
             [&] { Stepper(ui, c, "settings.editor.autoSaveDelay", &s.AutoSaveDelay, 200, 5000, 100, 1000); });
    rows.Row(T("settings.editor.confirmClose"), "", [&] {
      Switch(ui, c, "settings.editor.confirmClose", T("settings.editor.confirmClose"), &d.Editor.ConfirmBeforeClose);
    });
    rows.Row(T("settings.editor.softWrap"), "",
             [&] { Switch(ui, c, "settings.editor.softWrap", T("settings.editor.softWrap"), &d.Editor.SoftWrap); });
    rows.Row(T("settings.editor.formatOnSave"), "", [&] {
      Switch(ui, c, "settings.editor.formatOnSave", T("settings.editor.formatOnSave"), &d.Editor.FormatOnSave);
    });
    rows.Row(T("settings.editor.gitBlame"), "",
             [&] { Switch(ui, c, "settings.editor.gitBlame", T("settings.editor.gitBlame"), &d.Editor.GitBlame); });
    rows.Row(T("settings.editor.tabSize"), "",
             [&] { Stepper(ui, c, "settings.editor.tabSize", &s.TabSize, 1, 8, 1, 4); });
    rows.Row(T("settings.editor.insertSpaces"), "", [&] {
      Switch(ui, c, "settings.editor.insertSpaces", T("settings.editor.insertSpaces"), &d.Editor.InsertSpaces);
    });
  });
}

struct Preset {
  std::string id, title_key, starter;
};

const std::vector<Preset>& Presets() {
  static const std::vector<Preset> kPresets = {
      {"official", "settings.models.preset.official", "auto"},
      {"openai", "settings.models.preset.openai", "gpt-5"},
      {"anthropic", "settings.models.preset.anthropic", "claude-sonnet-4"},
      {"grok", "settings.models.preset.grok", "grok-4"},
      {"deepseek", "settings.models.preset.deepseek", "deepseek-chat"},
      {"openrouter", "settings.models.preset.openrouter", "anthropic/claude-sonnet-4"},
      {"custom", "settings.models.preset.custom", ""},
      {"acp", "settings.models.preset.acp", "brisel-acp"},
  };
  return kPresets;
}

std::string PageProvider(const State& s) {
  std::string p = base::ToLowerASCII(base::TrimSpace(s.Settings.Agent.DefaultProvider));
  return p.empty() ? "official" : p;
}

bool IsOfficial(std::string_view p) { return p == "official" || p == "brisel"; }

std::string DefaultBaseURL(std::string_view provider) {
  if (IsOfficial(provider)) return {};
  return agentchat::providers::DefaultProviderBaseURL(provider);
}

bool IsKnownDefaultBaseURL(std::string_view url) {
  std::string u = base::ToLowerASCII(base::TrimSpace(url));
  if (u.empty()) return true;
  for (const char* p : {"openai", "anthropic", "grok", "deepseek", "openrouter"}) {
    if (u == base::ToLowerASCII(DefaultBaseURL(p))) return true;
  }
  return false;
}

bool IsKnownStarterModel(std::string_view model) {
  std::string m = base::ToLowerASCII(base::TrimSpace(model));
  if (m.empty()) return true;
  for (const auto& preset : Presets()) {
    if (!preset.starter.empty() && m == base::ToLowerASCII(preset.starter)) return true;
  }
  return false;
}

std::string ProviderTitle(std::string_view id) {
  std::string k = base::ToLowerASCII(base::TrimSpace(id));
  if (k.empty() || IsOfficial(k)) return T("settings.models.preset.official");
  for (const auto& preset : Presets()) {
    if (preset.id == k) return T(preset.title_key);
  }
  return std::string(id);
}

std::string ListProvider(const State& s) {
  std::string p = PageProvider(s);
  return IsOfficial(p) || p == "acp" ? "openai" : p;
}

bool HasCustomModel(const State& s, std::string_view provider, std::string_view id) {
  const std::string want_provider = base::ToLowerASCII(provider), want_id = base::ToLowerASCII(id);
  return std::any_of(s.Settings.Agent.CustomModels.begin(), s.Settings.Agent.CustomModels.end(),
                     [&](const config::CustomModelConfig& m) {
                       return base::ToLowerASCII(m.Provider) == want_provider &&
                              base::ToLowerASCII(m.ModelID) == want_id;
                     });
}

// What the last fetch found: one chip per model (the first 24); a click adds
// the model for the list provider and makes it the default.
void RenderFetchedModels(Page& p) {
  auto& ui = p.ui;
  auto& s = p.s;
  auto& c = p.c;
  constexpr size_t kShownChips = 24;
  ui.Box(Style{}
             .Key("settings.models.fetchedBox")
             .Column()
             .FullWidth()
             .Bg(c.Sidebar)
             .Border(1, c.Separator)
             .Radius(6)
             .Pad(4, 8)
             .Gap(4),
         [&] {
           ui.Box(Style{}.Row().FullWidth().Gap(6).AlignItems(Align::kCenter), [&] {
             ui.Text(CountText("settings.models.fetchedTitle", s.FetchedModels.size()), Txt(10, c.Text2),
                     Style{}.Grow().MinW(0));
             if (Btn(ui, c, "settings.models.clearFetched", T("settings.models.clearFetched"), false, 22)) {
               s.FetchedModels.clear();
             }
           });
           std::string picked;
           ui.Box(Style{}.Row().FullWidth().Wrap().Gap(2), [&] {
             const std::string provider = ListProvider(s);
             for (size_t i = 0; i < s.FetchedModels.size() && i < kShownChips; ++i) {
               const std::string& id = s.FetchedModels[i];
               const std::string key = "settings.models.fetched." + id;
               const bool added = HasCustomModel(s, provider, id);
               kit::Interaction st = ui.State(key);
               kit::Color bg = added ? c.Selected : (st.hovered ? c.Hover : c.Canvas);
               ui.Box(Style{}
                          .Key(key)
                          .Role("button", id)
                          .H(24)
                          .Pad(0, 4)
                          .Radius(6)
                          .Row()
                          .AlignItems(Align::kCenter)
                          .WithCursor(kit::Cursor::kPointer)
                          .Bg(bg)
                          .Border(1, added ? c.SuccessFill : c.Separator),
                      [&] { ui.Text((added ? "✓ " : "+ ") + id, Txt(10, added ? c.Success : c.Text)); });
               if (st.clicked) picked = id;
             }
           });
           if (!picked.empty()) {
             AddModelEntry(s, picked, "");
             SelectDefaultModel(s, ListProvider(s), picked);
           }
         });
}

void RenderModels(Page& p) {
  auto& ui = p.ui;
  auto& s = p.s;
  auto& c = p.c;
  auto& agent = s.Settings.Agent;
  std::string provider = PageProvider(s);

  SectionCard(ui, c, T("settings.models.preset"), T("settings.models.presetHint"), {}, [&] {
    ui.Box(Style{}.Row().FullWidth().Wrap().Gap(4), [&] {
      for (const auto& preset : Presets()) {
        std::string key = "settings.models.preset." + preset.id;
        bool selected = preset.id == provider || (preset.id == "official" && provider == "brisel");
        kit::Interaction st = ui.State(key);
        kit::Color bg = selected ? c.Accent : (st.hovered ? c.Hover : c.Sidebar);
        ui.Box(Style{}
                   .Key(key)
                   .Role("button", T(preset.title_key))
                   .H(30)
                   .Pad(0, 8)
                   .Radius(6)
                   .Row()
                   .Gap(6)
                   .AlignItems(Align::kCenter)
                   .WithCursor(kit::Cursor::kPointer)
                   .Bg(bg)
                   .Border(1, selected ? c.Accent : c.Separator),
               [&] {
                 auto saved = s.APIKeySaved.find(preset.id);
                 if (!selected && saved != s.APIKeySaved.end() && saved->second) {
                   ui.Spacer(Style{}.Size(6, 6).Radius(3).Bg(c.SuccessFill));
                 }
                 ui.Text(T(preset.title_key), Txt(12, selected ? c.OnAccent : c.Text));
               });
        if (st.clicked) ApplyProviderPreset(s, preset.id);
      }
    });
  });

  auto pill = [&] {
    auto saved = s.APIKeySaved.find(provider);
    if (provider == "acp") {
      PillText(ui, "settings.models.status", T("settings.models.acpValue"), c.Text2, c.Hover);
    } else if (IsOfficial(provider)) {
      PillText(ui, "settings.models.status", T("settings.models.officialReady"), C(theme::OnAccent(c.r.SuccessFill)),
               c.SuccessFill);
    } else if (saved != s.APIKeySaved.end() && saved->second) {
      PillText(ui, "settings.models.status", T("settings.models.savedBadge"), C(theme::OnAccent(c.r.SuccessFill)),
               c.SuccessFill);
    } else {
      PillText(ui, "settings.models.status", T("settings.models.keyMissing"), c.Text2, c.Hover);
    }
  };
  SectionCard(ui, c, ProviderTitle(provider), T("settings.models.connectionHint"), pill, [&] {
    ui.Box(Style{}.Row().FullWidth().Gap(12), [&] {
      ui.Box(Style{}.Column().W(180).NoShrink().Gap(4), [&] {
        ui.Text(T("settings.models.provider"), Txt(10, c.Text2));
        std::vector<std::string> ids;
        for (const auto& preset : Presets()) ids.push_back(preset.id);
        SelectWithMenu(ui, c, p.menus, "settings.models.provider", ids, &agent.DefaultProvider, 180);
      });
      ui.Box(Style{}.Column().Grow().MinW(0).Gap(4), [&] {
        ui.Text(T("settings.models.model"), Txt(10, c.Text2));
        ui.Box(Style{}.Row().FullWidth(), [&] { Field(ui, c, "settings.models.model", &agent.DefaultModel, "auto"); });
      });
    });
    auto framed = [&](const std::function<void()>& body) {
      ui.Box(Style{}.Column().FullWidth().Bg(c.Sidebar).Border(1, c.Separator).Radius(6).Pad(4, 8).Gap(2), body);
    };
    if (provider == "acp") {
      framed([&] {
        ui.Text(T("settings.models.acp") + " · " + T("settings.models.acpValue"), Txt(12, c.Text));
        ui.Text(T("settings.models.acpHint"), Txt(10, c.Text2));
      });
    } else if (IsOfficial(provider)) {
      framed([&] { ui.Text(T("settings.models.officialNote"), Txt(12, c.Text2, 0)); });
    } else {
      bool anthropic = provider == "anthropic";
      std::string& url_field = anthropic ? agent.AnthropicBaseURL : agent.OpenAIBaseURL;
      // The endpoint is edited in a page copy; only a URL that may carry the
      // key reaches the draft.
      if (s.baseURLFor != provider) {
        s.baseURLFor = provider;
        s.BaseURLEdit = url_field;
      }
      ui.Box(Style{}.Row().FullWidth().Gap(4), [&] {
        ui.Text(T(anthropic ? "settings.models.anthropic" : "settings.models.openai"), Txt(10, c.Text2));
        ui.Text("· " + T(anthropic ? "settings.models.anthropicHint" : "settings.models.openaiHint"), Txt(11, c.Text3),
                Style{}.MinW(0).Shrink(1));
      });
      ui.Box(Style{}.Row().FullWidth().Gap(6).AlignItems(Align::kCenter), [&] {
        const std::string preset_url = DefaultBaseURL(provider);
        const std::string placeholder = preset_url.empty() ? DefaultBaseURL("openai") : preset_url;
        if (Field(ui, c, "settings.models.baseURL." + provider, &s.BaseURLEdit, placeholder).changed) {
          s.BaseURLError = CheckBaseURL(s.BaseURLEdit);
          if (s.BaseURLError.empty()) url_field = std::string(base::TrimSpace(s.BaseURLEdit));
        }
        if (!preset_url.empty() && base::TrimSpace(s.BaseURLEdit) != preset_url &&
            Btn(ui, c, "settings.models.resetURL", T("settings.models.resetURL"))) {
          s.BaseURLEdit = preset_url;
          s.BaseURLError.clear();
          url_field = preset_url;
        }
      });
      if (!s.BaseURLError.empty()) {
        ui.Text(s.BaseURLError, Txt(11, c.Danger, 0),
                Style{}.Key("settings.models.baseURLError").Role("text", s.BaseURLError));
      }
      ui.Text(T("settings.models.apiKey"), Txt(10, c.Text2));
      ui.Box(Style{}.Row().FullWidth().Gap(6).AlignItems(Align::kCenter), [&] {
        std::string placeholder = anthropic ? "sk-ant-..." : "sk-...";
        if (s.ShowAPIKey) {
          Field(ui, c, "settings.models.apiKey", &s.APIKey, placeholder);
        } else {
          std::string mask = Bullets(CodePoints(s.APIKey));
          kit::InputResult r = Field(ui, c, "settings.models.apiKey", &mask, placeholder);
          if (r.changed) s.APIKey = UnmaskKey(mask, s.APIKey, r.caret);
        }
        if (Btn(ui, c, "settings.models.toggleKey",
                T(s.ShowAPIKey ? "settings.models.hideKey" : "settings.models.showKey"))) {
          s.ShowAPIKey = !s.ShowAPIKey;
        }
      });
      ui.Box(Style{}.Row().Gap(6), [&] {
        if (Btn(ui, c, "settings.models.saveKey", T("settings.models.saveKey"), true)) {
          std::string refused = CheckBaseURL(ProviderBaseURL(s));
          if (!s.BaseURLError.empty()) refused = s.BaseURLError;
          if (!refused.empty()) {
            s.ModelStatusNote = refused;
            s.ModelStatusIsError = true;
          } else if (p.cb.OnSaveAPIKey) {
            std::string err = p.cb.OnSaveAPIKey(agent.DefaultProvider, s.APIKey);
            s.ModelStatusIsError = !err.empty();
            s.ModelStatusNote = err.empty() ? T("settings.models.keySaved") : err;
          }
        }
        if (p.cb.OnFetchModels && Btn(ui, c, "settings.models.fetch", T("settings.models.fetch"))) {
          std::string refused = s.BaseURLError.empty() ? CheckBaseURL(ProviderBaseURL(s)) : s.BaseURLError;
          if (!refused.empty()) {
            s.ModelStatusNote = refused;
            s.ModelStatusIsError = true;
          } else {
            p.cb.OnFetchModels(agent.DefaultProvider, ProviderBaseURL(s), s.APIKey);
          }
        }
      });
    }
    if (!s.ModelStatusNote.empty()) {
      ui.Text(s.ModelStatusNote, Txt(12, s.ModelStatusIsError ? c.Danger : c.Success, 0),
              Style{}.Key("settings.models.note").Role("text", s.ModelStatusNote));
    }
  });

  auto count = [&] {
    PillText(ui, "settings.models.count", CountText("settings.models.countBadge", agent.CustomModels.size()), c.Text2,
             c.Hover);
  };
  SectionCard(ui, c, T("settings.models.manageTitle"), T("settings.models.manageHint"), count, [&] {
    ui.Box(Style{}.Row().FullWidth().Gap(6).AlignItems(Align::kCenter), [&] {
      ui.Box(Style{}.Row().Grow(2).MinW(0),
             [&] { Field(ui, c, "settings.models.newId", &s.NewModelID, T("settings.models.newIdPlaceholder")); });
      ui.Box(Style{}.Row().Grow(1).MinW(0), [&] {
        Field(ui, c, "settings.models.newLabel", &s.NewModelLabel, T("settings.models.newLabelPlaceholder"));
      });
      if (Btn(ui, c, "settings.models.addBtn", T("settings.models.addBtn"), true)) AddCustomModel(s);
    });
    if (!s.FetchedModels.empty()) RenderFetchedModels(p);
    if (agent.CustomModels.empty()) {
      ui.Box(Style{}.Column().FullWidth().Bg(c.Sidebar).Border(1, c.Separator).Radius(6).Pad(8),
             [&] { ui.Text(T("settings.models.emptyCustom"), Txt(12, c.Text3, 0)); });
      return;
    }
    ui.Box(Style{}.Column().FullWidth().Bg(c.Canvas).Border(1, c.Separator).Radius(6), [&] {
      std::optional<std::pair<std::string, std::string>> remove, use;
      for (size_t i = 0; i < agent.CustomModels.size(); ++i) {
        const auto& m = agent.CustomModels[i];
        if (i > 0) Hairline(ui, c);
        std::string id = m.Provider + "." + m.ModelID;
        ui.Box(Style{}.Key("settings.models.row." + id).Row().FullWidth().Pad(4, 8).Gap(4).AlignItems(Align::kCenter),
               [&] {
                 PillText(ui, "settings.models.provider." + id, m.Provider, c.Text2, c.Hover);
                 std::string name(base::TrimSpace(m.Label));
                 if (name.empty()) name = m.ModelID;
                 ui.Box(Style{}.Column().Grow().MinW(0), [&] {
                   ui.Text(name, Txt(12, c.Text));
                   if (name != m.ModelID) {
                     TextStyle mono = Txt(11, c.Text3);
                     mono.mono = true;
                     ui.Text(m.ModelID, mono);
                   }
                 });
                 bool is_default = base::ToLowerASCII(m.Provider) == base::ToLowerASCII(agent.DefaultProvider) &&
                                   base::ToLowerASCII(m.ModelID) == base::ToLowerASCII(agent.DefaultModel);
                 if (is_default) {
                   PillText(ui, "settings.models.active." + id, T("settings.models.activeBadge"),
                            C(theme::OnAccent(c.r.SuccessFill)), c.SuccessFill);
                 } else if (Btn(ui, c, "settings.models.use." + id, T("settings.models.useBtn"), false, 24)) {
                   use = std::pair{m.Provider, m.ModelID};
                 }
                 if (Btn(ui, c, "settings.models.rm." + id, T("settings.models.removeBtn"), false, 24)) {
                   remove = std::pair{m.Provider, m.ModelID};
                 }
               });
      }
      if (use) SelectDefaultModel(s, use->first, use->second);
      if (remove) RemoveCustomModel(s, remove->first, remove->second);
    });
  });
}

void RenderAgent(Page& p) {
  auto& ui = p.ui;
  auto& c = p.c;
  auto& a = p.s.Settings.Agent;
  Card(ui, c, [&](Rows& rows) {
    rows.Row(T("settings.agent.mode"), "", [&] {
      SelectWithMenu(ui, c, p.menus, "settings.agent.mode", {"ask", "plan", "agent", "debug"}, &p.s.AgentMode);
    });
    rows.Row(T("settings.agent.deep"), "",
             [&] { Switch(ui, c, "settings.agent.deep", T("settings.agent.deep"), &a.DeepThinkEnabled); });
    rows.Row(T("settings.agent.verify"), "",
             [&] { Switch(ui, c, "settings.agent.verify", T("settings.agent.verify"), &a.AutoVerifyEnabled); });
    rows.Row(T("settings.agent.confirm"), "",
             [&] { Switch(ui, c, "settings.agent.confirm", T("settings.agent.confirm"), &a.ConfirmDangerousTool); });
  });
  Collapsible(ui, c, "settings.agent.advanced", T("settings.agent.advanced"), &p.s.AgentAdvanced, [&] {
    Card(ui, c, [&](Rows& rows) {
      rows.Row(T("settings.agent.lint"), "",
               [&] { Switch(ui, c, "settings.agent.lint", T("settings.agent.lint"), &a.PreKeepLintEnabled); });
      rows.Row(T("settings.agent.operator"), "", [&] {
        Switch(ui, c, "settings.agent.operator", T("settings.agent.operator"), &a.OperatorViewSnapshot);
      });
      rows.Row(T("settings.agent.embed"), "",
               [&] { Field(ui, c, "settings.agent.embed", &a.EmbeddingBaseURL, "https://", 208); });
    });
  });
}

void RenderAutomation(Page& p) {
  auto& ui = p.ui;
  auto& c = p.c;
  auto& a = p.s.Settings.Automation;
  Card(ui, c, [&](Rows& rows) {
    rows.Row(T("settings.automation.enable"), T("settings.automation.enableHint"),
             [&] { Switch(ui, c, "settings.automation.enable", T("settings.automation.enable"), &a.DaemonEnabled); });
    rows.Row(T("settings.automation.heartbeat"), T("settings.automation.heartHint"), [&] {
      bool fresh = p.s.KoludFresh;
      theme::Color fill = fresh ? c.r.SuccessFill : c.r.DangerFill;
      PillText(ui, "settings.automation.heartbeat",
               T(fresh ? "settings.automation.online" : "settings.automation.offline"), C(theme::OnAccent(fill)),
               C(fill));
    });
    rows.Row(T("settings.automation.quiet"), "", [&] {
      Switch(ui, c, "settings.automation.quiet", T("settings.automation.quiet"), &a.QuietReviewEnabled);
    });
  });
}

void RenderBrowser(Page& p) {
  auto& ui = p.ui;
  auto& c = p.c;
  auto& s = p.s;
  Card(ui, c, [&](Rows& rows) {
    rows.Row(T("settings.browser.mode"), T("settings.browser.modeHint"), [&] {
      Segmented(ui, c, "settings.browser.mode", {T("settings.browser.builtin"), T("settings.browser.external")},
                &s.BrowserMode);
    });
    rows.Row(T("settings.browser.externalRow"), T("settings.browser.detected"), [&] {
      std::vector<std::string> names;
      for (const auto& b : s.DetectedBrowsers) names.push_back(b.Name);
      if (names.empty()) names.push_back("System Default");
      SelectWithMenu(ui, c, p.menus, "settings.browser.externalRow", names, &s.ExternalBrowser);
    });
    rows.Row(T("settings.browser.search"), T("settings.browser.searchHint"), [&] {
      SelectWithMenu(ui, c, p.menus, "settings.browser.search",
                     {"baidu", "google", "bing", "duckduckgo", "kagi", "startpage"}, &s.SearchEngine);
    });
    rows.Row(T("settings.browser.suggestions"), "", [&] {
      Switch(ui, c, "settings.browser.suggestions", T("settings.browser.suggestions"),
             &s.Settings.Browser.LiveSuggestions);
    });
  });
  Collapsible(ui, c, "settings.browser.advanced", T("settings.browser.advanced"), &s.BrowserAdvanced, [&] {
    ui.Box(Style{}.Column().FullWidth().Gap(6), [&] {
      ui.Text(T("settings.browser.rules"), Txt(12, c.Text2));
      ui.Box(Style{}.Row().FullWidth(),
             [&] { Field(ui, c, "settings.browser.rules", &s.LinkRules, "", kit::kAuto, true); });
      ui.Text(T("settings.browser.allow"), Txt(12, c.Text2));
      ui.Box(Style{}.Row().FullWidth(),
             [&] { Field(ui, c, "settings.browser.allow", &s.HTTPAllow, "", kit::kAuto, true); });
    });
  });
}

// A row of plain buttons, one per word; the highlighted one has the selection fill.
void Choices(kit::Ui& ui, const Colors& c, const std::string& key, const std::vector<std::string>& words,
             const std::string& label_prefix, std::string_view highlighted,
             const std::function<void(const std::string&)>& pick) {
  ui.Box(Style{}.Row().Gap(4).AlignItems(Align::kCenter), [&] {
    for (const std::string& word : words) {
      const bool on = base::ToLowerASCII(word) == base::ToLowerASCII(highlighted);
      kit::ButtonOptions o;
      o.key = key + "." + word;
      o.label = T(label_prefix + word);
      o.style = Style{}
                    .H(26)
                    .Pad(0, 10)
                    .Radius(6)
                    .Border(1, on ? c.Accent : c.Separator)
                    .Bg(on ? c.SelectionFill : c.Sidebar);
      o.text = Txt(12, c.Text);
      o.hover_background = on ? c.SelectionFill : c.Hover;
      if (kit::Button(ui, o).clicked) pick(word);
    }
  });
}

void RenderSidebarSettings(Page& p) {
  auto& ui = p.ui;
  auto& s = p.s;
  auto& c = p.c;
  auto& sb = s.Settings.Sidebar;
  Card(ui, c, [&](Rows& rows) {
    const std::pair<const char*, bool*> switches[] = {
        {"settings.sidebar.git", &sb.ShowGitBranch},  {"settings.sidebar.directory", &sb.ShowBranchDirectory},
        {"settings.sidebar.pr", &sb.ShowPullRequest}, {"settings.sidebar.ssh", &sb.ShowSSH},
        {"settings.sidebar.ports", &sb.ShowPorts},    {"settings.sidebar.hosts", &sb.AlwaysShowHostHeaders},
    };
    for (const auto& [key, value] : switches) {
      rows.Row(T(key), "", [&] { Switch(ui, c, key, T(key), value); });
    }
  });
  Card(ui, c, [&](Rows& rows) {
    rows.Row(T("settings.sidebar.hostScope"), "", [&] {
      Choices(ui, c, "settings.sidebar.host", {"all", "local", "remote"}, "settings.sidebar.host.", sb.HostScope,
              [&](const std::string& w) { sb.HostScope = w; });
    });
    rows.Row(T("settings.sidebar.presets"), "", [&] {
      Choices(ui, c, "settings.sidebar.preset", {"focused", "standard", "all"}, "settings.sidebar.preset.",
              s.ActiveActivityPreset(), [&](const std::string& w) { s.ApplyActivityPreset(w); });
    });
    rows.Row(T("settings.sidebar.extensionPolicy"), "", [&] {
      const std::string policy =
          base::TrimSpace(s.Settings.ExtensionRailPolicy).empty() ? "curated" : s.Settings.ExtensionRailPolicy;
      Choices(ui, c, "settings.sidebar.policy", {"curated", "all", "collapsed"}, "settings.sidebar.policy.", policy,
              [&](const std::string& w) { s.SetExtensionRailPolicy(w); });
    });
    rows.Row(T("settings.sidebar.resetActivity"), "", [&] {
      if (Btn(ui, c, "settings.sidebar.resetActivity", T("settings.sidebar.resetActivity"))) {
        s.ResetActivityBarCustomization();
      }
    });
  });
  // Moves and flips are applied after the card is drawn: the rows come from the order.
  std::string move_item, flip_item;
  int move_step = 0;
  Card(ui, c, [&](Rows& rows) {
    for (const std::string& id : s.ActivityOrderForSettings()) {
      const std::string title = ActivityItemTitle(id);
      const bool hidden = !s.ActivityVisible(id);
      const std::string key = "settings-activity-" + id;
      rows.Keyed(
          key, title, "",
          [&] {
            if (Btn(ui, c, key + ".up", "↑", false, 24, i18n::Tf("settings.sidebar.moveUpItem", title))) {
              move_item = id;
              move_step = -1;
            }
            if (Btn(ui, c, key + ".down", "↓", false, 24, i18n::Tf("settings.sidebar.moveDownItem", title))) {
              move_item = id;
              move_step = 1;
            }
            const std::string flip =
                i18n::Tf(hidden ? "settings.sidebar.showItem" : "settings.sidebar.hideItem", title);
            if (Btn(ui, c, key + ".toggle", flip, false, 24)) flip_item = id;
          },
          hidden ? c.Text3 : kit::Color{});
    }
  });
  if (!move_item.empty()) s.MoveActivity(move_item, move_step);
  // Each click flips what the draft holds now.
  if (!flip_item.empty()) s.SetActivityVisible(flip_item, !s.ActivityVisible(flip_item));
}

void RenderNotifications(Page& p) {
  auto& n = p.s.Settings.Notifications;
  Card(p.ui, p.c, [&](Rows& rows) {
    const std::pair<const char*, bool*> switches[] = {
        {"settings.notify.enabled", &n.Enabled},           {"settings.notify.sound", &n.SoundEnabled},
        {"settings.notify.renewal", &n.RenewalAlerts},     {"settings.notify.bell", &n.TerminalBellNotify},
        {"settings.notify.agent", &n.AgentCompleteNotify},
    };
    for (const auto& [key, value] : switches) {
      rows.Row(T(key), "", [&] { Switch(p.ui, p.c, key, T(key), value); });
    }
  });
}

void RenderShortcuts(Page& p) {
  auto& ui = p.ui;
  auto& s = p.s;
  auto& c = p.c;
  ui.Box(Style{}.Row().FullWidth().Gap(6).AlignItems(Align::kCenter), [&] {
    Field(ui, c, "settings.shortcuts.search", &s.ShortcutQuery, T("settings.shortcuts.search"));
    if (Btn(ui, c, "settings.shortcuts.export", T("settings.shortcuts.export"))) ExportShortcuts(s);
    if (Btn(ui, c, "settings.shortcuts.reset", T("settings.shortcuts.reset"))) ResetShortcuts(s);
  });
  if (!s.ShortcutExport.empty()) {
    TextStyle mono = Txt(11, c.Text2, 0);
    mono.mono = true;
    ui.Text(s.ShortcutExport, mono, Style{}.Key("settings.shortcuts.exported").Role("text", s.ShortcutExport));
  }
  // Counted over every row before any is drawn: an edit shows its conflict from the next frame.
  const std::map<std::string, int> counts = ShortcutBindingCounts(s.Shortcuts);
  Card(ui, c, [&](Rows& rows) {
    for (ShortcutRow& row : s.Shortcuts) {
      if (!ShortcutMatches(row, s.ShortcutQuery)) continue;
      const auto n = counts.find(base::ToLowerASCII(base::TrimSpace(row.Binding)));
      const bool conflict = n != counts.end() && n->second >= 2;
      const bool invalid = !ShortcutValid(row.Binding);
      rows.Keyed("shortcut-row:" + row.Action, row.Action, "", [&] {
        Field(ui, c, "shortcut:" + row.Action, &row.Binding, "", 208);
        // A slot of its own, so the inputs line up whether or not a row conflicts.
        ui.Box(Style{}.W(invalid ? 120 : 64).NoShrink().Row().AlignItems(Align::kCenter), [&] {
          if (invalid) {
            ui.Text(T("settings.shortcuts.invalid"), Txt(11, c.Danger),
                    Style{}.Key("shortcut-invalid:" + row.Action).Role("text", T("settings.shortcuts.invalid")));
            return;
          }
          if (!conflict) return;
          ui.Text(T("settings.shortcuts.conflict"), Txt(11, c.Danger),
                  Style{}.Key("shortcut-conflict:" + row.Action).Role("text", T("settings.shortcuts.conflict")));
        });
      });
    }
  });
}

void RenderPermissionRow(Page& p, Rows& rows, const PermissionItem& item) {
  auto& ui = p.ui;
  auto& c = p.c;
  const auto [title, detail] = LocalizedPerm(item);
  rows.Keyed("perm:" + item.ID, title, detail, [&] {
    std::string pill = "settings.perm.unset";
    kit::Color fg = c.Text2, bg = c.Hover;
    if (item.Status == "granted") {
      pill = "settings.perm.granted";
      bg = c.SuccessFill;
      fg = C(theme::OnAccent(c.r.SuccessFill));
    } else if (item.Status == "needsRelaunch") {
      pill = "settings.perm.relaunch";
      bg = c.WarningFill;
      fg = C(theme::OnAccent(c.r.WarningFill));
    } else if (item.Status == "denied") {
      pill = "settings.perm.denied";
      bg = c.DangerFill;
      fg = C(theme::OnAccent(c.r.DangerFill));
    } else if (item.Status == "manual") {
      pill = "settings.perm.manual";
    } else if (item.Status == "unsupported") {
      pill = "settings.perm.unsupported";
    }
    PillText(ui, "perm-status:" + item.ID, T(pill), fg, bg);
    const auto [label, action] = PermissionAction(item);
    if (Btn(ui, c, "perm-action:" + item.ID, label, false, 24)) {
      p.s.LastPermission = item.ID + ":" + action;
      if (p.cb.OnPermission) p.cb.OnPermission(item.ID, action);
    }
  });
}

void RenderPermissions(Page& p) {
  auto& ui = p.ui;
  auto& s = p.s;
  auto& c = p.c;
  int core = 0, granted = 0;
  for (const PermissionItem& item : s.Permissions) {
    if (item.Tier != "core") continue;
    ++core;
    if (item.Status == "granted" || item.Status == "needsRelaunch") ++granted;
  }
  const bool ready = core > 0 && granted == core;
  ui.Box(Style{}
             .Row()
             .FullWidth()
             .NoShrink()
             .Bg(c.Panel)
             .Radius(8)
             .Border(1, c.Separator)
             .Pad(12, 16)
             .Gap(12)
             .AlignItems(Align::kCenter),
         [&] {
           const theme::Color fill = ready ? c.r.SuccessFill : c.r.WarningFill;
           PillText(ui, "settings.permissions.summary",
                    T(ready ? "settings.permissions.coreReady" : "settings.permissions.coreWait"),
                    C(theme::OnAccent(fill)), C(fill));
           const std::string count = i18n::Tf("settings.permissions.ready", granted, core);
           ui.Text(count, Txt(13, c.Text),
                   Style{}.Grow().MinW(0).Key("settings.permissions.count").Role("text", count));
         });
  ui.Text(T("settings.permissions.essential"), Txt(12, c.Text2));
  Card(ui, c, [&](Rows& rows) {
    for (const PermissionItem& item : s.Permissions) {
      if (item.Tier == "core") RenderPermissionRow(p, rows, item);
    }
  });
  Collapsible(ui, c, "settings.permissions.optional", T("settings.permissions.optional"), &s.OptionalPerms, [&] {
    Card(ui, c, [&](Rows& rows) {
      for (const PermissionItem& item : s.Permissions) {
        if (item.Tier != "core") RenderPermissionRow(p, rows, item);
      }
    });
  });
}

// The environment doctor's checks and the desktop integrations, each integration with the one
// action this desktop has for it.
void RenderSystem(Page& p) {
  auto& ui = p.ui;
  auto& s = p.s;
  auto& c = p.c;
  // The first visit asks the doctor; later ones show its last answer until asked again.
  if (s.SystemChecks.empty() && !s.SystemBusy && p.cb.OnRunDoctor) {
    s.SystemBusy = true;
    p.cb.OnRunDoctor();
  }
  auto status_pill = [&](const std::string& key, const std::string& status) {
    if (status == "ready") {
      PillText(ui, key, T("settings.system.ready"), C(theme::OnAccent(c.r.SuccessFill)), c.SuccessFill);
    } else if (status == "missing") {
      PillText(ui, key, T("settings.system.missing"), C(theme::OnAccent(c.r.DangerFill)), c.DangerFill);
    } else {
      PillText(ui, key, T("settings.system.optional"), c.Text2, c.Hover);
    }
  };
  ui.Box(Style{}.Row().FullWidth().NoShrink().Gap(12).AlignItems(Align::kCenter), [&] {
    const std::string summary = s.SystemBusy ? T("settings.system.checking") : s.SystemSummary;
    ui.Text(summary, Txt(13, c.Text), Style{}.Grow().MinW(0).Key("settings.system.summary").Role("text", summary));
    if (p.cb.OnRunDoctor && Btn(ui, c, "settings.system.recheck", T("settings.system.recheck"))) {
      s.SystemBusy = true;
      p.cb.OnRunDoctor();
    }
  });
  if (!s.SystemNote.empty()) {
    ui.Text(s.SystemNote, Txt(12, s.SystemNoteIsError ? c.Danger : c.Success, 0),
            Style{}.Key("settings.system.note").Role("text", s.SystemNote));
  }
  ui.Text(T("settings.system.integrations"), Txt(12, c.Text2));
  Card(ui, c, [&](Rows& rows) {
    for (const SystemRow& row : s.SystemIntegrations) {
      rows.Keyed("system-int:" + row.ID, row.Title, row.Detail, [&] {
        status_pill("system-status:" + row.ID, row.Status);
        if (row.Action.empty()) return;
        const std::string label = T("settings.system.act." + row.Action);
        if (Btn(ui, c, "system-action:" + row.ID, label, false, 24) && !s.SystemBusy && p.cb.OnIntegration) {
          s.SystemBusy = true;
          p.cb.OnIntegration(row.ID, row.Action);
        }
      });
    }
  });
  ui.Text(T("settings.system.checks"), Txt(12, c.Text2));
  Card(ui, c, [&](Rows& rows) {
    for (const SystemRow& row : s.SystemChecks) {
      rows.Keyed("system-check:" + row.ID, row.Title, row.Detail,
                 [&] { status_pill("system-status:" + row.ID, row.Status); });
    }
  });
}

void RenderAssociations(Page& p) {
  auto& s = p.s;
  Card(p.ui, p.c, [&](Rows& rows) {
    for (Association& row : s.Associations) {
      rows.Keyed("assoc-row:" + row.Ext, row.Ext, T("settings.assoc.viewer"), [&] {
        if (!SelectWithMenu(p.ui, p.c, p.menus, "assoc:" + row.Ext, {"kolu", "System"}, &row.OpenWith)) return;
        if (!p.cb.OnAssociation) return;
        const std::string err = p.cb.OnAssociation(std::string(base::TrimSpace(row.Ext)), row.OpenWith);
        s.AssociationNoteIsError = !err.empty();
        // What the desktop really does: kolu only ever joins "Open with"; the default stays.
        s.AssociationNote =
            !err.empty()
                ? err
                : i18n::Tf(row.OpenWith == "kolu" ? "settings.assoc.registered" : "settings.assoc.system", row.Ext);
      });
    }
  });
  if (!s.AssociationNote.empty()) {
    p.ui.Text(s.AssociationNote, Txt(12, s.AssociationNoteIsError ? p.c.Danger : p.c.Success, 0),
              Style{}.Key("settings.assoc.note").Role("text", s.AssociationNote));
  }
}

void RenderBackup(Page& p) {
  Card(p.ui, p.c, [&](Rows& rows) {
    rows.Row(T("settings.backup"), T("settings.backup.hint"), [&] {
      if (Btn(p.ui, p.c, "settings.backup.now", T("settings.backup.now"), true)) {
        p.s.BackupNote = T("settings.backup.note");
        if (p.cb.OnBackup) p.cb.OnBackup();
      }
    });
  });
  if (!p.s.BackupNote.empty()) {
    p.ui.Text(p.s.BackupNote, Txt(12, p.c.Success),
              Style{}.Key("settings.backup.noteText").Role("text", p.s.BackupNote));
  }
}

void RenderJSON(Page& p) {
  auto& ui = p.ui;
  auto& c = p.c;
  auto& s = p.s;
  if (base::TrimSpace(s.JSONDraft).empty() && !s.jsonTouched) SeedJSON(s);
  ui.Box(Style{}.Row().Gap(6), [&] {
    if (Btn(ui, c, "settings.json.format", T("settings.json.format"))) FormatJSON(s);
    if (Btn(ui, c, "settings.json.apply", T("settings.json.apply"), true)) ApplyJSON(s, p.cb);
  });
  ui.Box(Style{}.Row().FullWidth(), [&] {
    kit::InputOptions o;
    o.key = "settings.json.editor";
    o.label = T("settings.settingsJSON");
    o.multiline = true;
    o.min_height = 360;
    o.max_height = 520;
    o.style = Style{}.Grow().MinW(0).Pad(8).Radius(6).Bg(c.Canvas).Border(1, c.Separator);
    o.text = Txt(12, c.Text, 0);
    o.text.mono = true;
    ui.TextInput(o, &s.JSONDraft);
  });
  if (!s.JSONError.empty()) {
    ui.Text(s.JSONError, Txt(12, c.Danger, 0), Style{}.Key("settings.json.error").Role("text", s.JSONError));
  }
}

void RenderReset(Page& p) {
  Card(p.ui, p.c, [&](Rows& rows) {
    rows.Row(T("settings.reset"), T("settings.reset.body"), [&] {
      if (Btn(p.ui, p.c, "settings.reset.open", T("settings.reset.action"))) p.s.ResetOpen = true;
    });
  });
}

void RenderSidebar(Page& p) {
  auto& ui = p.ui;
  auto& s = p.s;
  auto& c = p.c;
  ui.Box(Style{}.Key("settings.sidebar").Column().W(216).NoShrink().FullHeight().Bg(c.Sidebar), [&] {
    ui.Text(T("rail.settings"), Txt(14, c.Text), Style{}.NoShrink().Pad(kit::Edges{16, 16, 4, 16}));
    ui.Box(Style{}.Row().FullWidth().NoShrink().Pad(4, 12),
           [&] { Field(ui, c, "settings.sidebar.search", &s.SidebarQuery, T("settings.sidebar.searchPlaceholder")); });
    std::string query = base::ToLowerASCII(base::TrimSpace(s.SidebarQuery));
    ui.Box(Style{}.Key("settings.nav").Column().FullWidth().Grow().ScrollY().Pad(kit::Edges{0, 4, 12, 4}).Gap(4), [&] {
      for (const auto& g : NavGroups()) {
        auto matches = FilterSections(g.title, g.sections, query);
        if (matches.empty()) continue;
        ui.Text(g.title, Txt(11, c.Text3),
                Style{}.Pad(kit::Edges{8, 8, 0, 8}).Role("group", g.title).Key("settings.group." + g.sections.front()));
        for (const auto& id : matches) {
          std::string key = "settings.nav." + id;
          bool selected = id == s.Section;
          kit::Interaction st = ui.State(key);
          ui.Box(Style{}
                     .Key(key)
                     .Role("button", SectionTitle(id))
                     .FullWidth()
                     .H(30)
                     .Pad(0, 4)
                     .Radius(4)
                     .Row()
                     .Gap(4)
                     .AlignItems(Align::kCenter)
                     .WithCursor(kit::Cursor::kPointer)
                     .Bg(selected ? c.Selected : (st.hovered ? c.Hover : kit::Color{})),
                 [&] {
                   ui.Spacer(Style{}.Size(3, 14).NoShrink().Radius(2).Bg(selected ? c.Accent : kit::Color{}));
                   ui.Text(SectionTitle(id), Txt(12, selected || st.hovered ? c.Text : c.Text2), Style{}.MinW(0));
                 });
          if (st.clicked) GoSection(s, id);
        }
      }
    });
  });
}

void RenderSection(Page& p) {
  auto& ui = p.ui;
  auto& s = p.s;
  auto& c = p.c;
  ui.Box(Style{}.Column().Grow().MinW(0).FullHeight(), [&] {
    ui.Box(Style{}.Row().FullWidth().NoShrink().AlignItems(Align::kStart), [&] {
      ui.Box(Style{}.Column().Grow().MinW(0),
             [&] { PageHeader(ui, c, SectionTitle(s.Section), SectionBlurb(s.Section)); });
      ui.Box(Style{}.NoShrink().Pad(kit::Edges{12, 12, 0, 4}), [&] {
        kit::Interaction st = ui.State("settings.close");
        ui.Box(Style{}
                   .Key("settings.close")
                   .Role("button", T("common.close"))
                   .Size(28, 28)
                   .Radius(6)
                   .Center()
                   .WithCursor(kit::Cursor::kPointer)
                   .Bg(st.hovered ? c.Hover : kit::Color{}),
               [&] { ui.Text("×", Txt(14, c.Text2)); });
        if (st.clicked) RequestClose(s, p.cb);
      });
    });
    Hairline(ui, c);
    ui.Box(Style{}
               .Key("settings.body." + s.Section)
               .Column()
               .FullWidth()
               .Grow()
               .ScrollY()
               .Pad(kit::Edges{12, 16, 24, 16})
               .Gap(12),
           [&] {
             const std::string& id = s.Section;
             if (id == "app")
               RenderApp(p);
             else if (id == "models")
               RenderModels(p);
             else if (id == "agent")
               RenderAgent(p);
             else if (id == "automation")
               RenderAutomation(p);
             else if (id == "browser")
               RenderBrowser(p);
             else if (id == "sidebar")
               RenderSidebarSettings(p);
             else if (id == "notifications")
               RenderNotifications(p);
             else if (id == "shortcuts")
               RenderShortcuts(p);
             else if (id == "permissions")
               RenderPermissions(p);
             else if (id == "system")
               RenderSystem(p);
             else if (id == "fileAssociations")
               RenderAssociations(p);
             else if (id == "backup")
               RenderBackup(p);
             else if (id == "settingsJSON")
               RenderJSON(p);
             else if (id == "reset")
               RenderReset(p);
           });
  });
}

}  // namespace

std::string ActivityItemTitle(std::string_view id) {
  static const std::map<std::string, std::string, std::less<>> kKeys = {
      {"files", "rail.files"},         {"backup", "rail.backup"},           {"remote", "rail.remote"},
      {"plugins", "rail.plugins"},     {"notebook", "rail.notebook"},       {"runDebug", "rail.runDebug"},
      {"agentChat", "rail.agentChat"}, {"documents", "rail.documents"},     {"supervisor", "rail.supervisor"},
      {"workspaces", "rail.appHub"},   {"workConsole", "rail.workConsole"}, {"sourceControl", "rail.sourceControl"},
  };
  auto it = kKeys.find(id);
  return it == kKeys.end() ? std::string(id) : T(it->second);
}

std::string ProviderBaseURL(const State& s) {
  std::string provider = PageProvider(s);
  const auto& a = s.Settings.Agent;
  if (provider == "anthropic") {
    std::string u(base::TrimSpace(a.AnthropicBaseURL));
    return u.empty() ? DefaultBaseURL("anthropic") : u;
  }
  std::string u(base::TrimSpace(a.OpenAIBaseURL));
  return u.empty() ? DefaultBaseURL(base::ToLowerASCII(base::TrimSpace(a.DefaultProvider))) : u;
}

void ApplyProviderPreset(State& s, const std::string& id) {
  auto& a = s.Settings.Agent;
  a.DefaultProvider = id;
  s.ModelStatusNote.clear();
  s.ModelStatusIsError = false;
  if (id == "openai" || id == "grok" || id == "deepseek" || id == "openrouter") {
    if (IsKnownDefaultBaseURL(a.OpenAIBaseURL)) a.OpenAIBaseURL = DefaultBaseURL(id);
  } else if (id == "anthropic") {
    if (IsKnownDefaultBaseURL(a.AnthropicBaseURL)) a.AnthropicBaseURL = DefaultBaseURL(id);
  }
  for (const auto& preset : Presets()) {
    if (preset.id == id && !preset.starter.empty() && IsKnownStarterModel(a.DefaultModel))
      a.DefaultModel = preset.starter;
  }
  s.baseURLFor.clear();
  s.BaseURLError.clear();
}

bool AddCustomModel(State& s) {
  if (!AddModelEntry(s, s.NewModelID, s.NewModelLabel)) return false;
  s.NewModelID.clear();
  s.NewModelLabel.clear();
  return true;
}

bool AddModelEntry(State& s, std::string_view model_id, std::string_view label) {
  std::string id(base::TrimSpace(model_id));
  if (id.empty()) {
    s.ModelStatusNote = T("settings.models.addEmptyError");
    s.ModelStatusIsError = true;
    return false;
  }
  std::string provider = ListProvider(s);
  auto& list = s.Settings.Agent.CustomModels;
  auto same = [&](const config::CustomModelConfig& m) {
    return base::ToLowerASCII(m.Provider) == provider && base::ToLowerASCII(m.ModelID) == base::ToLowerASCII(id);
  };
  auto it = std::find_if(list.begin(), list.end(), same);
  config::CustomModelConfig m{provider, id, std::string(base::TrimSpace(label)), ProviderBaseURL(s), true};
  if (it != list.end()) {
    *it = m;
  } else {
    list.push_back(m);
  }
  s.ModelStatusNote = i18n::Tf("settings.models.addedNote", id);
  s.ModelStatusIsError = false;
  return true;
}

void RemoveCustomModel(State& s, const std::string& provider, const std::string& model) {
  auto& list = s.Settings.Agent.CustomModels;
  std::erase_if(list, [&](const config::CustomModelConfig& m) {
    return base::ToLowerASCII(m.Provider) == base::ToLowerASCII(provider) &&
           base::ToLowerASCII(m.ModelID) == base::ToLowerASCII(model);
  });
  s.ModelStatusNote = i18n::Tf("settings.models.removedNote", model);
  s.ModelStatusIsError = false;
}

void SelectDefaultModel(State& s, const std::string& provider, const std::string& model) {
  if (!base::TrimSpace(provider).empty()) s.Settings.Agent.DefaultProvider = std::string(base::TrimSpace(provider));
  if (!base::TrimSpace(model).empty()) s.Settings.Agent.DefaultModel = std::string(base::TrimSpace(model));
  s.baseURLFor.clear();
}

void RenderSettings(kit::Ui* ui, State* s, const Callbacks* cb_in) {
  if (ui == nullptr || s == nullptr) return;
  static const Callbacks kNone;
  const Callbacks& cb = cb_in != nullptr ? *cb_in : kNone;
  RegisterTexts();
  Prepare(*s);
  Colors c = ColorsOf(*s);
  SelectMenus menus{s->openSelect};
  Page page{*ui, *s, cb, c, menus};
  ui->Box(Style{}.Key("settings.window").Row().Fill().Bg(c.Canvas), [&] {
    RenderSidebar(page);
    ui->Spacer(Style{}.W(1).FullHeight().NoShrink().Bg(c.Separator));
    RenderSection(page);
  });
  s->openSelect = menus.open_key;
  if (s->ResetOpen) {
    int b = AlertDialog(
        *ui, c, "settings.resetDialog", &s->ResetOpen,
        {T("settings.resetConfirmTitle"), T("settings.reset.body"), {T("common.cancel"), T("settings.reset.button")}});
    if (b == 1) ResetDefaults(*s, cb);
  }
  if (s->jsonLeaveOpen) {
    int b = AlertDialog(*ui, c, "settings.leaveDialog", &s->jsonLeaveOpen,
                        {T("settings.json.leaveTitle"),
                         T("settings.json.leaveBody"),
                         {T("common.cancel"), T("settings.json.leaveConfirm")}});
    if (b == 0) {
      s->pendingClose = false;
      s->pendingSection.clear();
    } else if (b == 1) {
      ConfirmJSONLeave(*s, cb);
    }
  }
  Flush(*s);
  NotifyChange(*s, cb);
}

}  // namespace kolu::ui::settings
