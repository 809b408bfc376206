/*
 * Draws the transcript's non-message views for the agent chat pane: the live status pill of a
 * streaming turn, the empty-timeline placeholder with its guest card, and the error banner of a
 * failed message. GetLiveStatusText turns the PaneState live fields into a localised class label,
 * a joined text and a warning flag, and RenderLiveStatus paints them in the warning or accent
 * colour. SanitizeBannerError turns raw transport errors into catalogue texts before
 * RenderErrorBanner shows them. User actions are passed out through Callbacks: OnOpenAccount from
 * the guest card, and OnRetry with the message ID from the banner, each called only when it is
 * set.
 */
#include "ui/agentchat/status.h"

#include <fmt/format.h>

#include "base/text.h"
#include "i18n/i18n.h"
#include "ui/agentchat/pane.h"
#include "ui/agentchat/text_style.h"

namespace kolu::ui::agentchat {
namespace {

// An empty list gives "", and a single part gives that part with no separator.
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// substr clamps to the string's length, so a string shorter than the prefix simply compares
// unequal.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The localised text of a key, or "" when the catalogue has none.
std::string KnownText(std::string_view key) {
  // An echoed key also counts as absent, so an entry whose text equals its key (such as
  // "kolu.repair") is treated as missing too.
  std::string text = i18n::T(key);
  return (text.empty() || text == key) ? std::string() : text;
}

}  // namespace

// Traced: 999 gives "999ms", 1000 gives "1.0s", 1500 gives "1.5s" and 61234 gives "61.2s". Longer
// times are never turned into minutes.
std::string FormatDurationMs(int64_t ms) {
  if (ms <= 0) return {};
  if (ms < 1000) return fmt::format("{}ms", ms);
  return fmt::format("{:.1f}s", static_cast<double>(ms) / 1000.0);
}

bool ShowsLiveStatus(const PaneState& s) {
  // The timing fields alone never show the pill; it needs a phase, a liveness value or active
  // tools while streaming.
  return s.IsStreaming && (!s.LivePhase.empty() || !s.LiveLiveness.empty() || !s.LiveActiveTools.empty());
}

LiveStatusText GetLiveStatusText(const PaneState& s) {
  // Liveness wins when it is set; otherwise the phase is used to pick the class.
  const std::string& liveness = s.LiveLiveness.empty() ? s.LivePhase : s.LiveLiveness;
  const std::string lower = base::ToLowerASCII(liveness);
  LiveStatusText out;
  // Matching uses lower-case ASCII. "idle" is treated as stalled, and any value not listed,
  // including an empty one, counts as active.
  if (lower == "idle" || lower == "stall" || lower == "stalled") {
    out.label = i18n::T("chat.liveness.stalled");
    out.warning = true;
  } else if (lower == "awaiting" || lower == "waiting-permission" || lower == "waiting_permission") {
    out.label = i18n::T("chat.liveness.waitingPerm");
    out.warning = true;
  } else {
    out.label = i18n::T("chat.liveness.active");
  }
  std::vector<std::string> parts{out.label};
  // The phase is added only when it differs from the value that chose the class. When liveness is
  // empty the phase was that value, so it is not repeated. Example: liveness "", phase "stalled",
  // tools {"read","grep"}, TTFB 420 and elapsed 3500 give "Stalled · read, grep · TTFB 420ms ·
  // 3.5s", with warning set.
  if (!s.LivePhase.empty() && base::ToLowerASCII(s.LivePhase) != lower) parts.push_back(s.LivePhase);
  if (!s.LiveActiveTools.empty()) parts.push_back(Join(s.LiveActiveTools, ", "));
  if (s.LiveTTFBMs > 0) parts.push_back("TTFB " + FormatDurationMs(s.LiveTTFBMs));
  if (s.LiveElapsedMs > 0) parts.push_back(FormatDurationMs(s.LiveElapsedMs));
  out.text = Join(parts, " · ");
  return out;
}

void RenderLiveStatus(kit::Ui* ui, const PaneState* s, const theme::Resolved& r) {
  // With a null ui or state, nothing is drawn.
  if (ui == nullptr || s == nullptr) return;
  const LiveStatusText live = GetLiveStatusText(*s);
  const theme::Color color = live.warning ? r.Warning : r.Accent;
  kit::Style row = kit::Style{}.Key("live-status-pill").Row().FullWidth().Gap(5).AlignItems(kit::Align::kCenter);
  row.radius = 10;
  row.padding = kit::Edges::VH(3, 8);
  // The background and the border are tints of the same colour at 12% and 40% alpha, so a warning
  // turns the whole pill into the warning colour.
  row.background = Alpha(color, 0.12f);
  row.border_width = 1;
  row.border_color = Alpha(color, 0.4f);
  row.role = "status";
  // The row's label carries the same joined text that is drawn inside it.
  row.label = live.text;
  // Space above and below; the transcript gives the sides.
  ui->Box(kit::Style{}.Column().FullWidth().NoShrink().Pad(4, 0), [&] {
    ui->Box(row, [&] {
      // A 6×6 box with radius 3 gives a round dot in the pill's colour.
      ui->Spacer(kit::Style{}.Size(6, 6).Radius(3).NoShrink().Bg(C(color)));
      // MinW(0) with Shrink(1) lets the text narrow inside a tight row instead of widening the
      // pill.
      ui->Text(live.text, Font(10, C(color)), kit::Style{}.MinW(0).Shrink(1));
    });
  });
}

void RenderGuestCard(kit::Ui* ui, PaneState* s, const Callbacks& cb, const theme::Resolved& r) {
  if (ui == nullptr || s == nullptr) return;
  // A signed-in account with no status line hides the card. A signed-in account with a status line
  // shows only that line, without the button.
  if (s->AccountSignedIn && s->AccountStatusLine.empty()) return;
  kit::Style card = kit::Style{}.Column().MaxW(320).Gap(4).AlignItems(kit::Align::kCenter).Radius(6);
  card.padding = kit::Edges::VH(8, 12);
  card.background = Alpha(r.SidebarHover, 0.55f);
  card.role = "card";
  card.label = "guest-card";
  ui->Spacer(kit::Style{}.H(8).NoShrink());
  ui->Box(card, [&] {
    if (!s->AccountStatusLine.empty()) {
      kit::TextStyle t = Font(10, C(r.TextSecondary));
      t.align = kit::TextAlign::kCenter;
      ui->Text(s->AccountStatusLine, t, kit::Style{}.MinW(0));
    }
    // The button is drawn whenever the user is signed out; the callback runs only when the button
    // reports a press and OnOpenAccount is set.
    if (!s->AccountSignedIn && TextButton(*ui, "guest-sign-in", i18n::T("chat.guest.signIn"), false, r) &&
        cb.OnOpenAccount) {
      cb.OnOpenAccount();
    }
  });
}

void RenderEmptyTimeline(kit::Ui* ui, PaneState* s, const Callbacks& cb, const theme::Resolved& r) {
  if (ui == nullptr || s == nullptr) return;
  // A blank or whitespace-only workspace title falls back to the brand text.
  std::string title(base::TrimSpace(s->WorkspaceTitle));
  if (title.empty()) title = i18n::T("chat.brand");
  const std::string subtitle(base::TrimSpace(s->WorkspaceSubtitle));
  kit::Style col = kit::Style{}.Key("empty-timeline").Column().FullWidth().Grow().MinH(160).Center().Gap(6);
  col.padding = kit::Edges::VH(16, 12);
  col.role = "group";
  col.label = "empty-timeline";
  ui->Box(col, [&] {
    kit::TextStyle t = Font(15, C(r.TextPrimary));
    t.weight = kit::Weight::kBold;
    ui->Text(title, t, kit::Style{}.MinW(0));
    // A subtitle that matches the title after trimming is dropped, so the same words are not shown
    // twice.
    if (!subtitle.empty() && subtitle != title) {
      kit::TextStyle st = Font(11, C(r.TextTertiary));
      st.align = kit::TextAlign::kCenter;
      ui->Text(subtitle, st, kit::Style{}.MinW(0));
    }
    ui->Box(kit::Style{}.Row().Gap(4).AlignItems(kit::Align::kCenter), [&] {
      ui->Icon("check", 12, C(r.TextTertiary));
      ui->Text(i18n::T("chat.rulesEnabled"), Font(10, C(r.TextTertiary)));
    });
    // The guest card sits inside the centred column and follows its own visibility rules.
    RenderGuestCard(ui, s, cb, r);
  });
}

std::string SanitizeBannerError(std::string_view error) {
  // The lower-case copy is used only for matching; any text returned unchanged keeps its original
  // case.
  const std::string trimmed(base::TrimSpace(error));
  if (trimmed.empty()) return {};
  const std::string lower = base::ToLowerASCII(trimmed);
  const bool request_error = StartsWith(lower, "post \"http") || StartsWith(lower, "get \"http");
  // A transport error is one that starts with an HTTP POST or GET prefix, or one that contains
  // "dial tcp:" anywhere. Anything else, such as "rate limited", comes back trimmed.
  if (!request_error && lower.find("dial tcp:") == std::string::npos) return trimmed;
  if (lower.find("no such host") != std::string::npos || lower.find("lookup ") != std::string::npos) {
    if (std::string dns = KnownText("agentchat.error.dns"); !dns.empty()) return dns;
  }
  if (std::string net = KnownText("agentchat.error.network"); !net.empty()) return net;
  return trimmed;
}

void RenderErrorBanner(kit::Ui* ui, const Callbacks& cb, const theme::Resolved& r, std::string_view message_id,
                       std::string_view error) {
  // Only ui is checked, because the banner reads nothing from the pane state.
  if (ui == nullptr) return;
  std::string text = SanitizeBannerError(error);
  // An error that is blank after trimming still produces a banner, using the Retry text as its
  // message.
  if (text.empty()) text = i18n::T("chat.retry");
  // The message ID in the key keeps the banners of different failed messages apart, as it does in
  // the retry button's ID below.
  kit::Style row = kit::Style{}.Key("error-banner-" + std::string(message_id)).Row().FullWidth().Gap(8);
  row.align = kit::Align::kCenter;
  row.radius = 6;
  row.padding = kit::Edges::VH(6, 10);
  row.background = Alpha(r.Danger, 0.12f);
  row.border_width = 1;
  row.border_color = Alpha(r.Danger, 0.4f);
  row.role = "alert";
  row.label = text;
  ui->Box(row, [&] {
    kit::TextStyle t = Font(12, C(r.Danger));
    t.max_lines = 0;
    ui->Text(text, t, kit::Style{}.Grow().MinW(0).Shrink(1));
    if (TextButton(*ui, "retry:" + std::string(message_id), i18n::T("chat.retry"), false, r) && cb.OnRetry) {
      // The ID is copied into a std::string for the callback.
      cb.OnRetry(std::string(message_id));
    }
  });
}

}  // namespace kolu::ui::agentchat
