#pragma once
// The bands and drawers stacked around the transcript: the pinned chrome stacks, the transcript's
// growing scroll body, the context strip (the active-file chip and the operator badge) and the
// changes drawer with its keep, drop and "Fix with Agent" actions.

#include <functional>
#include <string>
#include <vector>

#include "theme/palette.h"
#include "ui/agentchat/state.h"
#include "ui/kit/ui.h"

namespace kolu::ui::agentchat {

// A band that fills the width, never shrinks, clips and sits on z-layer z over the transcript.
void PinChromeStack(kit::Ui* ui, std::string_view key, int z, const std::function<void()>& children,
                    const theme::Resolved& r);
// The one piece that grows: takes the height the bands and drawers leave.
void PinScrollBody(kit::Ui* ui, const std::function<void()>& children);

// Nothing while there is neither a chip nor the operator view. A null callbacks record counts as one
// with every hook unset.
void RenderContextStrip(kit::Ui* ui, PaneState* state, const Callbacks* callbacks, const theme::Resolved& r);

// The stages of the turn as a line of pills (one under another below 540 px); nothing while
// ShowStatechart is off. An empty Statechart shows the six default stages.
void RenderStatechart(kit::Ui* ui, PaneState* state, float pane_width, const theme::Resolved& r);
void RenderStage(kit::Ui& ui, std::string_view id, std::string_view title, std::string_view status, bool verified,
                 const theme::Resolved& r);

// The files of the turn not yet kept or dropped; nothing while ShowChanges is off.
void RenderChanges(kit::Ui* ui, PaneState* state, const Callbacks* callbacks, const theme::Resolved& r);
// The changed files' paths as the drawer shows them: without the folder they
// all share, so the part that tells them apart stays in view (a lone file
// keeps its folder's name).
std::vector<std::string> ShownChangePaths(const std::vector<FileChangeItem>& items);
void RenderChangeFile(kit::Ui& ui, const Callbacks& cb, const theme::Resolved& r, const FileChangeItem& item,
                      std::string_view shown = {});
// The lint summaries of the files that have findings, one per line; empty: nothing to fix.
std::string LintPrompt(const std::vector<FileChangeItem>& items);

}  // namespace kolu::ui::agentchat
