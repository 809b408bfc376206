// Provider quotas: their order, the width of a pill estimated without measuring text, how many
// pills fit (the rest fold into a "+n" chip), and the colour by status and fill.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/model.h"
#include "theme/palette.h"
#include "ui/shell/callbacks.h"
#include "ui/shell/state.h"

namespace kolu::ui::shell {

int ProviderRank(std::string_view provider);
bool LiveQuotaProvider(std::string_view provider);
std::string InlineQuotaLabel(const model::ProviderQuota& q);
float QuotaItemWidth(const model::ProviderQuota& q);
struct QuotaLayout {
  std::vector<model::ProviderQuota> placed;
  std::vector<model::ProviderQuota> overflow;
};
QuotaLayout QuotaClusterLayout(const std::vector<model::ProviderQuota>& quotas, float available);
theme::Color QuotaTint(const theme::Resolved& r, const model::ProviderQuota& q);
// The width the status strip gives the cluster in a window this wide.
float QuotaClusterWidth(float window_width);

void RenderQuotaCluster(Frame& f, State& s, const std::vector<model::ProviderQuota>& quotas, const Callbacks& cb,
                        const theme::Resolved& r);
void RenderQuotaBar(kit::Ui& ui, float width, const theme::Resolved& r, const model::ProviderQuota& q);

}  // namespace kolu::ui::shell
