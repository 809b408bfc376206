// The dock row under the composer's text field: mode menu, model picker, context pill, mention
// and attach buttons, the more menu with Deep Think, and the send area.
#include <array>

#include "i18n/i18n.h"
#include "ui/agentchat/composer.h"
#include "ui/agentchat/composer_keys.h"
#include "ui/agentchat/history.h"
#include "ui/agentchat/pane.h"
#include "ui/agentchat/triggers.h"

namespace kolu::ui::agentchat {
namespace {

// A mode and the i18n key of its label; the order of kModes is the menu order and the index used
// by ModeFromIndex and modeIdx.
struct ModeEntry {
  std::string_view mode;
  std::string_view label_key;
};
constexpr std::array<ModeEntry, 4> kModes = {
    {{"ask", "chat.mode.ask"}, {"plan", "chat.mode.plan"}, {"agent", "chat.mode.agent"}, {"debug", "chat.mode.debug"}}};

// The model picker lists groups in this order; a model whose Group matches none of them, ignoring
// ASCII case, is never shown.
constexpr std::array<std::string_view, 3> kModelGroups = {"official", "byok", "acp"};

// Only A–Z are folded to lowercase, so "BYOK" matches "byok" while other bytes must match exactly;
// different lengths fail at once.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// A small square button with an icon; its background follows `selected`, else the hover look.
bool SquareButton(kit::Ui& ui, std::string_view key, std::string_view label, std::string_view tooltip,
                  std::string_view icon, float size, float radius, theme::Color icon_color, kit::Color selected_bg,
                  const theme::Resolved& r) {
  // The same interaction for this key drives both the hover look and the returned click.
  const kit::Interaction st = ui.State(key);
  kit::Style s;
  s.key = std::string(key);
  s.width = size;
  s.height = size;
  s.radius = radius;
  s.shrink = 0;
  s.align = kit::Align::kCenter;
  s.justify = kit::Justify::kCenter;
  s.cursor = kit::Cursor::kPointer;
  s.role = "button";
  s.label = std::string(label);
  s.tooltip = std::string(tooltip);
  HoverPill(s, st, selected_bg, r);
  ui.Box(s, [&] { ui.Icon(icon, 14, C(icon_color)); });
  return st.clicked;
}

// Every dock menu opens above its anchor's start edge on the opaque popover card. The model picker
// passes 0 for width and padding, so its content sets both.
kit::PopoverOptions Menu(std::string key, std::string anchor, float min_width, float pad, const theme::Resolved& r) {
  kit::PopoverOptions o;
  o.key = std::move(key);
  o.anchor_key = std::move(anchor);
  o.placement = kit::Placement::kAboveStart;
  o.style = ComposerPopoverCard(r);
  o.style.min_width = min_width;
  o.style.padding = kit::Edges::All(pad);
  o.style.gap = 2;
  return o;
}

void ContextPill(kit::Ui& ui, const PaneState& s, const theme::Resolved& r) {
  // Nothing is shown at 0% or below.
  if (s.ContextPercent <= 0) return;
  std::string text = std::to_string(s.ContextPercent) + "%";
  if (s.CachedTokens >= 1) text = i18n::T("chat.context.cached") + " " + text;
  kit::TextStyle t;
  t.size = 10;
  // Color steps with usage: above 91 is Danger, 80–91 is Warning, anything lower is tertiary. For
  // example, 85 with CachedTokens 1 shows the cached label before "85%" in Warning.
  t.color = C(s.ContextPercent > 91 ? r.Danger : s.ContextPercent > 79 ? r.Warning : r.TextTertiary);
  ui.Text(text, t, kit::Style{}.Key("composer-context").Pad(0, 4).NoShrink().Role("text", "context-percent"));
}

// While streaming, this shows the stop button and, with a payload, a steer button (for non-blank
// text) and an enqueue button. Otherwise it shows one send button, disabled and greyed when there
// is nothing to send.
void SendArea(kit::Ui& ui, PaneState& s, const Callbacks& cb, const theme::Resolved& r) {
  const bool payload = ComposerHasPayload(s);
  if (s.IsStreaming) {
    if (FilledIconButton(ui, "composer-stop", i18n::T("chat.stop"), "stop", false, r.DangerFill, r.OnAccent) &&
        cb.OnCancel)
      cb.OnCancel();
    // Without a payload, only the stop button shows.
    if (!payload) return;
    // Copied only when sent: the draft may be long, and this runs every frame.
    if (!TrimUnicodeSpace(s.ComposerText).empty() && cb.OnSteer &&
        TextButton(ui, "composer-steer", i18n::T("chat.steer"), false, r)) {
      // Steering sends the trimmed text, records it in the history, and clears the whole draft,
      // attachments included, which OnSteer never receives.
      const std::string trimmed(TrimUnicodeSpace(s.ComposerText));
      RememberPrompt(s, trimmed);
      cb.OnSteer(trimmed);
      ClearComposerDraft(s);
      return;
    }
    // Enqueueing goes through EnqueueComposer, so "!", "/steer " and "/interrupt " prefixes still
    // steer or interrupt from this button.
    if (FilledIconButton(ui, "composer-enqueue", i18n::T("chat.enqueue"), "arrowUp", false, r.AccentFill, r.OnAccent))
      EnqueueComposer(s, cb);
    return;
  }
  if (FilledIconButton(ui, "composer-send", i18n::T("chat.send"), "arrowUp", !payload,
                       payload ? r.AccentFill : r.SidebarSelected, payload ? r.OnAccent : r.TextTertiary))
    SendComposer(s, cb);
}

}  // namespace

// Only 1–3 map to plan, agent and debug; 0 and every out-of-range value give "ask", so kModes is
// never indexed outside its bounds.
std::string ModeFromIndex(int64_t index) {
  if (index >= 1 && index <= 3) return std::string(kModes[static_cast<size_t>(index)].mode);
  return "ask";
}

std::vector<ModelOption> ModelsInGroup(const std::vector<ModelOption>& models, std::string_view group) {
  std::vector<ModelOption> out;
  // Matches are copied in input order.
  for (const ModelOption& m : models)
    if (EqualFoldASCII(m.Group, group)) out.push_back(m);
  return out;
}

std::string ModelGroupLabel(std::string_view group) {
  if (group == "official") return i18n::T("chat.official");
  if (group == "byok") return i18n::T("chat.byok");
  if (group == "acp") return i18n::T("chat.acp");
  // An unknown group is shown by its raw name.
  return std::string(group);
}

// "see" becomes "see @", while "see " and "" just get "@". Clearing dismissPicker lets the next
// picker update open the mention list on the fresh "@".
void InsertMention(PaneState& s) {
  if (!s.ComposerText.empty() && s.ComposerText.back() != ' ' && s.ComposerText.back() != '\n')
    s.ComposerText.push_back(' ');
  s.ComposerText.push_back('@');
  s.dismissPicker = false;
}

void RenderModelPopover(kit::Ui& ui, PaneState& s, const Callbacks& cb, const theme::Resolved& r) {
  // Clicks are only noted while the list is built and are acted on afterwards, so at most one
  // action runs per frame. A model choice wins over account, which wins over manage.
  std::optional<ModelOption> chosen;
  bool account = false, manage = false;
  ui.Box(kit::Style{}.Key("model-popover").W(250).MaxH(360).Pad(6).Gap(2).ScrollY(), [&] {
    for (std::string_view group : kModelGroups) {
      const std::vector<ModelOption> models = ModelsInGroup(s.AvailableModels, group);
      if (models.empty()) continue;
      kit::TextStyle head;
      head.size = 10;
      head.color = C(r.TextTertiary);
      ui.Text(ModelGroupLabel(group), head,
              kit::Style{}.Key("model-group-" + std::string(group)).Pad(4).Role("text", std::string(group)));
      for (size_t j = 0; j < models.size(); ++j) {
        const ModelOption& m = models[j];
        // A row is marked only when both the model ID and the provider match the pane's current
        // pair.
        const bool selected = m.ModelID == s.ModelID && m.Provider == s.ProviderName;
        // The row index j keeps the key unique even if a group lists the same provider and model
        // twice.
        const std::string key =
            "model-" + std::string(group) + "-" + m.Provider + "-" + m.ModelID + "-" + std::to_string(j);
        if (TextButton(ui, key, m.Label.empty() ? m.ModelID : m.Label, selected, r)) chosen = m;
      }
    }
    // A one-pixel separator between the model rows and the two action rows.
    ui.Box(kit::Style{}.FullWidth().H(1).Bg(C(r.Separator)).Pad(0).NoShrink(), [] {});
    account = TextButton(ui, "model-account", i18n::T("chat.accountUsage"), false, r);
    manage = TextButton(ui, "model-manage", i18n::T("chat.manageModels"), false, r);
  });
  if (chosen) {
    // The pane state changes before OnSelectModel runs, so the button shows the new model even
    // when the hook is unset.
    s.ProviderName = chosen->Provider;
    s.ModelID = chosen->ModelID;
    s.ShowModelPopover = false;
    if (cb.OnSelectModel) cb.OnSelectModel(chosen->Provider, chosen->ModelID);
  } else if (account) {
    s.ShowModelPopover = false;
    if (cb.OnOpenAccount) cb.OnOpenAccount();
  } else if (manage) {
    s.ShowModelPopover = false;
    if (cb.OnOpenSettings) cb.OnOpenSettings();
  }
}

void RenderDock(kit::Ui& ui, PaneState& s, const Callbacks& cb, const theme::Resolved& r) {
  // An empty mode is stored and shown as "agent". modeIdx is recomputed from Mode every frame, so
  // the tooltip follows a Mode changed elsewhere.
  if (s.Mode.empty()) s.Mode = "agent";
  s.modeIdx = ModeIndex(s.Mode);
  kit::Style row;
  row.key = "composer-dock";
  row.axis = kit::Axis::kRow;
  row.width_pct = 100;
  row.min_width = 0;
  row.height = 28;
  row.gap = 4;
  row.align = kit::Align::kCenter;
  ui.Box(row, [&] {
    // Mode button and menu.
    const std::string mode_tip = i18n::T(kModes[static_cast<size_t>(s.modeIdx)].label_key);
    // The button toggles the flag that ui.Popover also holds by pointer, so either the button or
    // the popover can close the menu.
    if (SquareButton(ui, "composer-mode-btn", "mode-picker", mode_tip, "wrench", 24, 6, r.TextSecondary,
                     s.modeMenuOpen ? C(r.SidebarSelected) : kit::Color{}, r))
      s.modeMenuOpen = !s.modeMenuOpen;
    ui.Popover(Menu("composer-mode-menu", "composer-mode-btn", 132, 4, r), &s.modeMenuOpen, [&] {
      for (size_t i = 0; i < kModes.size(); ++i) {
        const std::string mode(kModes[i].mode);
        // Mode and modeIdx change together and the menu closes before OnModeChange hears the new
        // mode.
        if (TextButton(ui, "mode-opt-" + mode, i18n::T(kModes[i].label_key), s.Mode == mode, r)) {
          s.Mode = mode;
          s.modeIdx = static_cast<int64_t>(i);
          s.modeMenuOpen = false;
          if (cb.OnModeChange) cb.OnModeChange(mode);
        }
      }
    });

    // Model button and picker.
    {
      const kit::Interaction st = ui.State("composer-model-btn");
      kit::Style b;
      b.key = "composer-model-btn";
      b.axis = kit::Axis::kRow;
      // The width stays between 48 and 132 and the label may shrink to nothing, so a long model ID
      // is squeezed while the chevron keeps its size.
      b.min_width = 48;
      b.max_width = 132;
      b.height = 22;
      b.radius = 11;
      b.padding = kit::Edges::VH(0, 8);
      b.gap = 4;
      b.align = kit::Align::kCenter;
      b.justify = kit::Justify::kCenter;
      b.cursor = kit::Cursor::kPointer;
      b.role = "button";
      b.label = "model-picker";
      b.background = C(s.ShowModelPopover ? r.SidebarSelected : r.SidebarHover);
      ui.Box(b, [&] {
        kit::TextStyle t;
        t.size = 12;
        t.color = C(r.TextPrimary);
        ui.Text(s.ModelID.empty() ? i18n::T("chat.model") : s.ModelID, t, kit::Style{}.MinW(0).Shrink(1));
        ui.Icon("chevronDown", 10, C(r.TextTertiary), kit::Style{}.NoShrink());
      });
      // A click only opens the picker; closing is left to the popover through ShowModelPopover and
      // to the actions in RenderModelPopover.
      if (st.clicked) s.ShowModelPopover = true;
    }
    kit::PopoverOptions picker = Menu("composer-model-popover", "composer-model-btn", 0, 0, r);
    ui.Popover(picker, &s.ShowModelPopover, [&] { RenderModelPopover(ui, s, cb, r); });

    // The spacer pushes the context pill and every later button to the row's right end.
    ui.Spacer();
    ContextPill(ui, s, r);
    if (IconButton(ui, "composer-mention-btn", i18n::T("chat.mention"), "atSign", 22, r.TextSecondary, {}, r))
      InsertMention(s);
    if (IconButton(ui, "composer-attach-btn", i18n::T("chat.attach"), "plus", 22, r.TextSecondary, {}, r) &&
        cb.OnAttachFile)
      cb.OnAttachFile();

    // Voice button and menu; red while dictation listens or an answer is read aloud.
    const bool voice_busy = s.VoiceListening || s.VoiceSpeaking;
    // While busy, the icon turns Danger over a 15% Danger tint.
    if (SquareButton(ui, "composer-voice-btn", i18n::T("chat.voice"), i18n::T("chat.voice"), "mic", 22, 8,
                     voice_busy ? r.Danger : r.TextSecondary, voice_busy ? Alpha(r.Danger, 0.15f) : kit::Color{}, r))
      s.voiceMenuOpen = !s.voiceMenuOpen;
    ui.Popover(Menu("composer-voice-menu", "composer-voice-btn", 180, 2, r), &s.voiceMenuOpen, [&] {
      const auto entry = [&](const char* key, const char* label, const char* action) {
        // Each entry closes the menu first, then passes its action string to OnVoiceAction when
        // that hook is set.
        if (!TextButton(ui, key, i18n::T(label), false, r)) return;
        s.voiceMenuOpen = false;
        // The button drops its red look from the next frame on, whatever the wiring does.
        if (std::string_view(action) == "stop_speaking") s.VoiceSpeaking = false;
        if (cb.OnVoiceAction) cb.OnVoiceAction(action);
      };
      entry("voice-dictate", "chat.voice.dictate", "dictate");
      entry("voice-dictate-send", "chat.voice.dictateSend", "dictate_send");
      entry("voice-speak-last", "chat.voice.speakLast", "speak_last");
      entry("voice-stop-speak", "chat.voice.stopSpeaking", "stop_speaking");
    });

    // More menu with Deep Think.
    if (SquareButton(ui, "composer-more-btn", i18n::T("chat.settings"), i18n::T("chat.settings"), "more", 22, 8,
                     s.DeepThink ? r.Accent : r.TextSecondary, s.composerMoreOpen ? C(r.SidebarSelected) : kit::Color{},
                     r))
      s.composerMoreOpen = !s.composerMoreOpen;
    ui.Popover(Menu("composer-more-menu", "composer-more-btn", 160, 4, r), &s.composerMoreOpen, [&] {
      // Deep Think is only toggled locally, with no callback; SendComposer passes it with the next
      // turn, and the more button's icon turns Accent while it is on.
      if (TextButton(ui, "composer-more-think", i18n::T("chat.deepThink"), s.DeepThink, r)) {
        s.DeepThink = !s.DeepThink;
        s.composerMoreOpen = false;
      }
      if (TextButton(ui, "composer-more-settings", i18n::T("chat.settings"), false, r)) {
        s.composerMoreOpen = false;
        if (cb.OnOpenSettings) cb.OnOpenSettings();
      }
    });

    // The send area comes last in the row.
    SendArea(ui, s, cb, r);
  });
}

}  // namespace kolu::ui::agentchat
