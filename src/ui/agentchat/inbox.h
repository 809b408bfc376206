#pragma once
// The proposals that wait for the user's decision, right above the composer: Approve, Dismiss or
// Defer each. The pane never changes a proposal's status; the wiring's next list does.

#include <vector>

#include "theme/palette.h"
#include "ui/agentchat/state.h"
#include "ui/kit/ui.h"

namespace kolu::ui::agentchat {

// Narrower panes draw each proposal as one line with its buttons.
inline constexpr float kInboxCardWidth = 520;

// Open: the status is empty or exactly "pending".
bool ProposalOpen(const ProposedAction& p);

// Nothing while no proposal is open. A null callbacks record counts as one with every hook unset.
void RenderInbox(kit::Ui* ui, PaneState* state, const Callbacks* callbacks, float pane_width, const theme::Resolved& r);
void RenderProposal(kit::Ui& ui, const Callbacks& cb, bool compact, const theme::Resolved& r,
                    const ProposedAction& proposal);

}  // namespace kolu::ui::agentchat
