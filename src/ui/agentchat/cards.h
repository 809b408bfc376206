// The cards the composer draws above its box: the agent's open question, the quota or key
// warning with its ways out, and the prompts queued while a turn runs.
#pragma once

#include "theme/palette.h"
#include "ui/agentchat/state.h"
#include "ui/kit/ui.h"

namespace kolu::ui::agentchat {

void RenderQuestionCard(kit::Ui& ui, PaneState& s, const Callbacks& cb, const theme::Resolved& r);
void RenderQuotaRecovery(kit::Ui& ui, PaneState& s, const Callbacks& cb, const theme::Resolved& r);
// The untrusted workspace whose repository code was held back, with Trust and Keep restricted.
void RenderTrustNotice(kit::Ui& ui, PaneState& s, const Callbacks& cb, const theme::Resolved& r);
// The verdict of an answer that was not delivered, its lint findings and Retry.
void RenderDeliveryNotice(kit::Ui& ui, PaneState& s, const Callbacks& cb, const theme::Resolved& r);
void RenderQueued(kit::Ui& ui, PaneState& s, const Callbacks& cb, const theme::Resolved& r);

// Answers the pending question with the trimmed text; a blank answer does nothing.
void AnswerQuestion(PaneState& s, const Callbacks& cb, std::string_view answer);

}  // namespace kolu::ui::agentchat
