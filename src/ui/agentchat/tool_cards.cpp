/*
 * Draws the tool calls of one answer as a collapsible group. RenderToolSpine shows a summary
 * toggle built by SummarizeToolGroup, then calls RenderToolRow for each call it shows. Each row
 * has a status dot, name, argument preview, duration and status label, plus live output, approval
 * buttons, full output or a repair hint depending on status. Open and closed state lives in the
 * pane's lazily created toolExpanded map. It is keyed by the item key for a group and by
 * "message:tool" for a call's output, and it is toggled while drawing, so a click shows on the
 * next frame.
 */
#include "ui/agentchat/tool_cards.h"

#include <array>

#include "base/text.h"
#include "i18n/i18n.h"
#include "ui/agentchat/pane.h"
#include "ui/agentchat/status.h"

namespace kolu::ui::agentchat {
namespace {

// kGroups is the count of real groups, not a group. It sizes the counters and key table in
// SummarizeToolGroup, and the order here is the order of the summary's parts.
enum Group { kRead, kSearch, kEdit, kCommand, kOther, kGroups };

// Lists are checked in order and the first hit wins. Any unlisted name, the empty one included,
// counts as kOther.
Group GroupOf(std::string_view name) {
  static constexpr std::string_view kReadTools[] = {"list_dir",       "read_file",       "kolu_lsp",
                                                    "kolu_read_file", "kolu_list_files", "kolu_terminal_read"};
  static constexpr std::string_view kSearchTools[] = {"glob", "grep", "kolu_glob", "search_files", "kolu_search_files"};
  static constexpr std::string_view kEditTools[] = {"edit_file", "write_file", "kolu_edit_file", "kolu_write_file",
                                                    "kolu_apply_diff"};
  static constexpr std::string_view kCommandTools[] = {"git_diff",      "git_status",      "run_command",
                                                       "kolu_git_diff", "kolu_git_status", "kolu_terminal_exec"};
  auto in = [&](const auto& names) {
    for (std::string_view n : names)
      if (n == name) return true;
    return false;
  };
  if (in(kReadTools)) return kRead;
  if (in(kSearchTools)) return kSearch;
  if (in(kEditTools)) return kEdit;
  if (in(kCommandTools)) return kCommand;
  return kOther;
}

bool IsBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

kit::Color DotColor(std::string_view status, const theme::Resolved& r) {
  if (status == "done" || status == "complete" || status == "verified") return C(r.Success);
  if (status == "failed") return C(r.Danger);
  if (status == "running" || status == "awaiting") return C(r.Warning);
  return C(r.TextTertiary);
}

// The map is created on first use and then persists in the pane state across frames.
std::unordered_map<std::string, bool>& Expanded(PaneState& s) {
  if (!s.toolExpanded) s.toolExpanded = std::make_unique<std::unordered_map<std::string, bool>>();
  return *s.toolExpanded;
}

// Uses find rather than operator[], so asking never inserts an entry, and a missing key reads as
// closed.
bool Flag(PaneState& s, const std::string& key) {
  auto& m = Expanded(s);
  auto it = m.find(key);
  return it != m.end() && it->second;
}

kit::TextStyle Small(kit::Color color, bool mono = false) {
  kit::TextStyle t;
  t.size = 10;
  t.color = color;
  t.mono = mono;
  return t;
}

// A text button at the start of its column rather than stretched across it.
bool StartButton(kit::Ui& ui, const std::string& key, std::string_view caption, const theme::Resolved& r) {
  bool clicked = false;
  ui.Box(kit::Style{}.Row().FullWidth().MinW(0), [&] { clicked = TextButton(ui, key, caption, false, r); });
  return clicked;
}

// The first choice is the primary button. A click goes to the scope callback when it is set,
// otherwise to the boolean one with the choice's allow flag. With neither set, the click does
// nothing.
void ApprovalButtons(kit::Ui& ui, const Callbacks& cb, std::string_view message_id, const theme::Resolved& r,
                     const ToolEvent& tool) {
  struct Choice {
    const char* key_prefix;
    const char* caption;
    const char* scope;
    bool allow;
  };
  static constexpr Choice kChoices[] = {
      {"approve-once-", "chat.confirm", "once", true},
      {"approve-tool-", "chat.allowToolSession", "tool", true},
      {"approve-prefix-", "chat.allowPrefixSession", "prefix", true},
      {"deny-tool-", "chat.deny", "deny", false},
  };
  ui.Box(kit::Style{}.Row().Wrap().Gap(4).FullWidth(), [&] {
    for (const Choice& c : kChoices) {
      const bool primary = &c == &kChoices[0];
      if (!TextButton(ui, c.key_prefix + tool.ID, i18n::T(c.caption), primary, r)) continue;
      const std::string mid(message_id);
      if (cb.OnApproveToolScoped)
        cb.OnApproveToolScoped(mid, tool.ID, c.scope);
      else if (cb.OnApproveTool)
        cb.OnApproveTool(mid, tool.ID, c.allow);
    }
  });
}

}  // namespace

std::string SummarizeToolGroup(const std::vector<ToolEvent>& tools) {
  // The empty case needs its own caption, because the loop below would return an empty string.
  if (tools.empty()) return i18n::Sprintf("%s · %d", {i18n::T("chat.toolSpine"), 0});
  std::array<int64_t, kGroups> counts{};
  for (const ToolEvent& t : tools) ++counts[GroupOf(t.Name)];
  static constexpr const char* kKeys[kGroups] = {"chat.tools.readFiles", "chat.tools.searches", "chat.tools.edits",
                                                 "chat.tools.commands", "chat.tools.other"};
  std::string out;
  for (int g = 0; g < kGroups; ++g) {
    if (counts[g] == 0) continue;
    // Groups with no calls are skipped, so the separator only goes between present groups: two
    // reads and one command give two parts joined once.
    if (!out.empty()) out += " \xC2\xB7 ";
    out += i18n::Tf(kKeys[g], counts[g]);
  }
  return out;
}

std::string TruncatePreview(std::string_view text, int limit) {
  std::string flat(text);
  for (char& c : flat)
    if (c == '\n') c = ' ';
  std::string_view trimmed = base::TrimSpace(flat);
  // A limit of zero or below returns the whole trimmed text.
  if (trimmed.empty() || limit <= 0 || base::RuneCount(trimmed) <= static_cast<size_t>(limit))
    return std::string(trimmed);
  size_t i = 0;
  // Walks limit runes forward to find the cut's byte offset, and a zero decoded length still
  // advances one byte so the loop ends. For example, "ab\ncd" with limit 3 becomes "ab cd", five
  // runes, and keeps "ab " before the ellipsis mark.
  for (int n = 0; n < limit && i < trimmed.size(); ++n) {
    size_t len = 0;
    base::DecodeUTF8(trimmed, i, len);
    i += len == 0 ? 1 : len;
  }
  return std::string(trimmed.substr(0, i)) + "\xE2\x80\xA6";
}

// "verified" has no key here and passes through unchanged, although DotColor colours it as
// success.
std::string ToolStatusLabel(std::string_view status) {
  if (status == "done" || status == "complete") return "tool.status.done";
  if (status == "failed") return "tool.status.failed";
  if (status == "running") return "tool.status.running";
  if (status == "awaiting") return "tool.status.awaiting";
  return std::string(status);
}

void RenderToolSpine(kit::Ui& ui, PaneState& state, const Callbacks& cb, const theme::Resolved& r,
                     const TimelineItem& item) {
  bool awaiting = false;
  // A call waiting for approval forces the group open, so its buttons cannot be hidden.
  for (const ToolEvent& t : item.Tools) awaiting = awaiting || t.Status == "awaiting";
  const bool open = awaiting || Flag(state, item.Key);
  ui.Box(kit::Style{}.Column().FullWidth().Gap(4), [&] {
    std::string caption = (open ? "\xE2\x96\xBE " : "\xE2\x96\xB8 ") + SummarizeToolGroup(item.Tools);
    if (StartButton(ui, "tools-" + item.Key, caption, r)) {
      // operator[] inserts false for a new key before the flip, so the first click opens the
      // group.
      bool& flag = Expanded(state)[item.Key];
      flag = !flag;
    }
    for (size_t i = 0; i < item.Tools.size(); ++i) {
      const ToolEvent& t = item.Tools[i];
      // A closed group still shows running, awaiting and failed calls.
      if (!open && t.Status != "running" && t.Status != "awaiting" && t.Status != "failed") continue;
      // The index is part of the key, so two calls sharing an ID still get distinct rows.
      RenderToolRow(ui, state, cb, item.MessageID, r, t,
                    "tool-" + item.MessageID + "-" + t.ID + "-" + std::to_string(i));
    }
  });
}

void RenderToolRow(kit::Ui& ui, PaneState& state, const Callbacks& cb, std::string_view message_id,
                   const theme::Resolved& r, const ToolEvent& tool, std::string_view key) {
  // The same key is used by the name toggle and the output block, so clicking the name opens or
  // closes the output.
  const std::string output_key = std::string(message_id) + ":" + tool.ID;
  kit::Style card;
  card.Key(std::string(key)).Column().FullWidth().Gap(3).Radius(6).Bg(C(r.SidebarHover)).Pad(6, 8);
  card.Role("group", tool.Name);
  ui.Box(card, [&] {
    ui.Box(kit::Style{}.Row().FullWidth().Gap(6).AlignItems(kit::Align::kCenter), [&] {
      ui.Box(kit::Style{}.Size(7, 7).Radius(3.5f).NoShrink().Bg(DotColor(tool.Status, r)), [] {});
      ui.Box(kit::Style{}.Column().Grow().MinW(0).Gap(1), [&] {
        const std::string& name = tool.Name.empty() ? tool.ID : tool.Name;
        if (StartButton(ui, "tool-name-" + output_key, name, r)) {
          bool& flag = Expanded(state)[output_key];
          flag = !flag;
        }
        std::string preview = TruncatePreview(tool.ArgsPreview, 72);
        if (!preview.empty()) ui.Text(preview, Small(C(r.TextSecondary)), kit::Style{}.FullWidth().MinW(0));
      });
      std::string duration = FormatDurationMs(tool.DurationMs);
      if (!duration.empty()) ui.Text(duration, Small(C(r.TextTertiary)), kit::Style{}.NoShrink());
      ui.Text(i18n::T(ToolStatusLabel(tool.Status)), Small(C(r.TextTertiary)), kit::Style{}.NoShrink());
    });
    // The live tail is shown only while running and is capped at six lines.
    if (tool.Status == "running" && !IsBlank(tool.LiveTail)) {
      kit::TextStyle t = Small(C(r.TextSecondary), true);
      t.max_lines = 6;
      ui.Text(tool.LiveTail, t, kit::Style{}.FullWidth().Radius(6).Pad(4, 6).Bg(Alpha(r.Canvas, 0.55f)));
    }
    if (tool.Status == "awaiting") ApprovalButtons(ui, cb, message_id, r, tool);
    if (Flag(state, output_key) && !tool.OutputJSON.empty()) {
      kit::TextStyle t = Small(C(r.TextSecondary), true);
      t.max_lines = 0;
      t.ellipsis = false;
      t.selectable = true;
      std::string_view shown = tool.OutputJSON;
      std::string cut;
      // The loop backs end over UTF-8 continuation bytes (top bits 10) so no character is split.
      // If byte 32768 is the second byte of a two-byte character, end becomes 32767 and that
      // character is dropped whole.
      if (shown.size() > kToolOutputShown) {
        size_t end = kToolOutputShown;
        while (end > 0 && (static_cast<unsigned char>(shown[end]) & 0xC0) == 0x80) --end;
        cut = std::string(shown.substr(0, end)) + "\n\xE2\x80\xA6";
        shown = cut;
      }
      ui.Text(shown, t,
              kit::Style{}.Key("tool-output-" + output_key).FullWidth().Radius(6).Pad(4, 6).Bg(Alpha(r.Canvas, 0.45f)));
    }
    if (!tool.RepairHint.empty()) {
      kit::TextStyle t = Small(C(r.Warning));
      t.max_lines = 0;
      ui.Text(i18n::T("kolu.repair") + " \xC2\xB7 " + tool.RepairHint, t,
              kit::Style{}.FullWidth().Radius(6).Pad(3, 6).Bg(Alpha(r.Warning, 0.14f)));
    }
  });
}

}  // namespace kolu::ui::agentchat
