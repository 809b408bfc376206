/*
 * Orders provider quotas, estimates each pill's width from its label's characters, and decides how
 * many pills fit in the status strip, folding the rest into a "+n" chip. RenderQuotaCluster gets
 * its width from QuotaClusterWidth, passes it to QuotaClusterLayout and draws the placed pills. A
 * click flips s.QuotaPopoverOpen, and the popover lays out the same quotas again with a width of
 * 100000 to list them in full. Colour comes from QuotaTint, where an explicit status takes
 * precedence over the used percent.
 */
#include "ui/shell/quota.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "i18n/i18n.h"
#include "ui/shell/areas.h"
#include "ui/shell/keys.h"
#include "ui/shell/widgets.h"

namespace kolu::ui::shell {
namespace {

using kit::Style;

// Quotas with a percent come first, then lower ProviderRank; stable_sort keeps input order among
// ties.
std::vector<model::ProviderQuota> Sorted(const std::vector<model::ProviderQuota>& in) {
  std::vector<model::ProviderQuota> out = in;
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.HasPercent != b.HasPercent) return a.HasPercent;
    return ProviderRank(a.Provider) < ProviderRank(b.Provider);
  });
  return out;
}

// A pill is an optional live dot, the inline label, and a 32-wide bar when a percent is known.
void RenderQuotaPill(kit::Ui& ui, const State& s, const theme::Resolved& r, const model::ProviderQuota& q,
                     std::string key) {
  ui.Box(Style{}.Key(std::move(key)).Row().Gap(4).AlignItems(kit::Align::kCenter).Role("quota", InlineQuotaLabel(q)),
         [&] {
           if (LiveQuotaProvider(q.Provider)) ui.Spacer(Style{}.Size(7, 7).Radius(3.5f).NoShrink().Bg(C(r.Success)));
           ui.Text(InlineQuotaLabel(q), ShellText(s, 11, C(QuotaTint(r, q))));
           if (q.HasPercent) RenderQuotaBar(ui, 32, r, q);
         });
}

}  // namespace

// Known names, after NormalizedKey, rank 0–4. Any other ranks 50 plus the rune count of the raw
// string, so e.g. a seven-rune name gets 57 and shorter unknown names sort first.
int ProviderRank(std::string_view provider) {
  std::string p = NormalizedKey(provider);
  if (p == "claude") return 0;
  if (p == "codex") return 1;
  if (p == "grok") return 2;
  if (p == "agy" || p == "antigravity") return 3;
  if (p == "brisel") return 4;
  return 50 + static_cast<int>(base::RuneCount(provider));
}

bool LiveQuotaProvider(std::string_view provider) {
  std::string p = NormalizedKey(provider);
  return p == "guest" || p == "brisel";
}

// E.g. 42.6% gives "claude 43%". NaN becomes 0 and values are clamped to 0–100. Without a percent
// the label is the provider plus the trimmed remaining text, and a blank provider shows "—".
std::string InlineQuotaLabel(const model::ProviderQuota& q) {
  std::string provider(base::TrimSpace(q.Provider));
  if (provider.empty()) provider = "—";
  if (q.HasPercent) {
    double v = std::isnan(q.UsedPercent) ? 0 : std::round(q.UsedPercent);
    v = std::clamp(v, 0.0, 100.0);
    return provider + " " + std::to_string(static_cast<int>(v)) + "%";
  }
  std::string rest(base::TrimSpace(q.RemainingText));
  return rest.empty() ? provider : provider + " " + rest;
}

// Code points below U+2E80 count 6.2 and the rest 11.4, and the sum is rounded up. A ten-character
// narrow label with a bar comes to about 37 + 19 + 62 + 6 = 124.
float QuotaItemWidth(const model::ProviderQuota& q) {
  std::string label = InlineQuotaLabel(q);
  float sum = 0;
  for (size_t i = 0; i < label.size();) {
    size_t len = 1;
    char32_t cp = base::DecodeUTF8(label, i, len);
    i += len;
    sum += cp < 0x2E80 ? 6.2f : 11.4f;
  }
  return (q.HasPercent ? 37.0f : 0.0f) + 19 + std::ceil(sum) + 6;
}

// The full width is 32 plus every pill plus 10 per gap; if it fits, everything is placed.
// Otherwise 76 is held back, and pills are taken greedily in sorted order. After the first one
// that does not fit, every later one overflows even if smaller, and a budget of zero or less
// overflows them all.
QuotaLayout QuotaClusterLayout(const std::vector<model::ProviderQuota>& quotas, float available) {
  QuotaLayout out;
  if (quotas.empty()) return out;
  std::vector<model::ProviderQuota> sorted = Sorted(quotas);
  float all = 32;
  for (const auto& q : sorted) all += QuotaItemWidth(q);
  if (sorted.size() >= 2) all += 10 * static_cast<float>(sorted.size() - 1);
  if (available >= all) {
    out.placed = std::move(sorted);
    return out;
  }
  float budget = available - 22 - 34 - 20;
  float used = 0;
  bool overflowed = budget <= 0;
  for (auto& q : sorted) {
    float gap = out.placed.empty() ? 0 : 10;
    float w = QuotaItemWidth(q);
    if (!overflowed && budget >= used + gap + w) {
      used += gap + w;
      out.placed.push_back(std::move(q));
    } else {
      overflowed = true;
      out.overflow.push_back(std::move(q));
    }
  }
  return out;
}

theme::Color QuotaTint(const theme::Resolved& r, const model::ProviderQuota& q) {
  std::string st = NormalizedKey(q.Status);
  if (st == "warn" || st == "warning") return r.Warning;
  if (st == "urgent" || st == "exhausted") return r.Danger;
  if (st == "offline" || st == "unconfigured") return r.TextTertiary;
  // Reached only when the status is none of the above, e.g. an empty status at 92% gives Danger
  // and at 80% gives Warning.
  if (q.HasPercent && q.UsedPercent >= 90) return r.Danger;
  if (q.HasPercent && q.UsedPercent >= 75) return r.Warning;
  return r.TextSecondary;
}

float QuotaClusterWidth(float w) {
  // Below 860, the cluster gets 40% of the width, at least 36 but never more than 46%: 600 gives
  // 240, and 50 gives 23. From 860 up it gets w − 860, at least 48, so 860 gives 48 and 1000 gives
  // 140.
  if (w < 860) return std::min(std::max(0.4f * w, 36.0f), 0.46f * w);
  return std::max(w - 860, 48.0f);
}

void RenderQuotaBar(kit::Ui& ui, float width, const theme::Resolved& r, const model::ProviderQuota& q) {
  float fill = std::clamp(static_cast<float>(q.UsedPercent) / 100.0f * width, 0.0f, width);
  // std::clamp passes a NaN through unchanged, so this check after it is what turns NaN into an
  // empty bar.
  if (std::isnan(fill)) fill = 0;
  ui.Box(Style{}.Size(width, 3).NoShrink().Radius(1).Bg(C(r.Separator)).Row(), [&] {
    if (fill > 0) ui.Spacer(Style{}.Size(fill, 3).NoShrink().Radius(1).Bg(C(QuotaTint(r, q))));
  });
}

void RenderQuotaCluster(Frame& f, State& s, const std::vector<model::ProviderQuota>& quotas, const Callbacks& cb,
                        const theme::Resolved& r) {
  if (f.ui == nullptr) return;
  kit::Ui& ui = *f.ui;
  // A non-positive frame width counts as 0, which QuotaClusterWidth turns into 0 as well.
  QuotaLayout lay = QuotaClusterLayout(quotas, QuotaClusterWidth(f.width > 0 ? f.width : 0));
  kit::Interaction st = ui.State("st-quotas");
  Style b;
  b.key = "st-quotas";
  b.axis = kit::Axis::kRow;
  b.height = 18;
  b.padding = kit::Edges::VH(0, 4);
  b.radius = 8;
  b.gap = 10;
  b.min_width = 0;
  b.align = kit::Align::kCenter;
  b.role = "button";
  b.label = i18n::T("status.quotas");
  b.cursor = kit::Cursor::kPointer;
  b.interactive = true;
  if (st.hovered) b.background = C(r.SidebarHover);
  ui.Box(b, [&] {
    if (quotas.empty()) {
      ui.Box(Style{}.Row().Gap(4).AlignItems(kit::Align::kCenter), [&] {
        ui.Icon("sparkles", 12, C(r.TextTertiary), Style{}.NoShrink());
        ui.Text(i18n::T("shell.quota.empty"), ShellText(s, 11, C(r.TextTertiary)));
      });
      return;
    }
    for (size_t i = 0; i < lay.placed.size(); ++i) {
      RenderQuotaPill(ui, s, r, lay.placed[i], "quota-" + lay.placed[i].Provider + "-" + std::to_string(i));
    }
    if (!lay.overflow.empty()) {
      std::string chip = i18n::Tf("shell.quota.overflow", static_cast<int>(lay.overflow.size()));
      ui.Box(Style{}.Key("quota-overflow").Row().Pad(0, 6).Radius(8).Bg(C(r.SidebarHover)).Role("text", chip),
             [&] { ui.Text(chip, ShellText(s, 11, C(r.TextSecondary))); });
    }
  });
  // The click toggles the popover and asks for a redraw so it shows in the next frame.
  if (st.clicked) {
    s.QuotaPopoverOpen = !s.QuotaPopoverOpen;
    ui.RequestRedraw();
  }
  kit::PopoverOptions po;
  po.key = "quota-popover";
  po.anchor_key = "st-quotas";
  po.placement = kit::Placement::kAboveStart;
  po.style = Style{}.MinW(260).Pad(8).Gap(4).Radius(8).Border(1, C(r.Separator)).Bg(C(r.PanelElevated));
  ui.Popover(po, &s.QuotaPopoverOpen, [&] {
    kit::TextStyle title;
    title.size = 14;
    title.fixed_size = true;
    title.color = C(r.TextPrimary);
    ui.Text(i18n::T("status.quotas"), title);
    if (quotas.empty()) {
      kit::TextStyle t;
      t.size = 12;
      t.fixed_size = true;
      t.color = C(r.TextSecondary);
      ui.Text(i18n::T("shell.quota.empty"), t);
    } else {
      // The huge width places every quota unless their widths add up to more, so the popover lists
      // all of them in the same sorted order as the strip.
      QuotaLayout all = QuotaClusterLayout(quotas, 100000);
      for (size_t i = 0; i < all.placed.size(); ++i) {
        const auto& q = all.placed[i];
        ui.Box(Style{}.Key("quota-pop-" + std::to_string(i)).FullWidth().Gap(2), [&] {
          ui.Text(InlineQuotaLabel(q), ShellText(s, 12, C(r.TextPrimary)));
          // The remaining text gets its own line only for percent quotas; without a percent,
          // InlineQuotaLabel already contains it.
          if (q.HasPercent && !q.RemainingText.empty()) ui.Text(q.RemainingText, ShellText(s, 11, C(r.TextTertiary)));
          if (q.HasPercent) RenderQuotaBar(ui, 180, r, q);
        });
      }
    }
    TextButton(
        ui, "quota-accounts", i18n::T("shell.quota.openAccounts"),
        [&] {
          // The popover is closed before OnOpenAccounts runs.
          s.QuotaPopoverOpen = false;
          if (cb.OnOpenAccounts) cb.OnOpenAccounts();
        },
        r);
  });
}

}  // namespace kolu::ui::shell
