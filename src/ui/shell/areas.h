// The areas of the chrome that the frame places; each lives in its own file.
#pragma once

#include "theme/palette.h"
#include "ui/shell/callbacks.h"
#include "ui/shell/state.h"

namespace kolu::ui::shell {

void RenderTitlebar(Frame& f, State& s, const Callbacks& cb, const theme::Resolved& r);
void RenderActivityRail(Frame& f, State& s, const Callbacks& cb, const theme::Resolved& r);
void RenderWorkspaceSidebar(Frame& f, State& s, const Callbacks& cb, const theme::Resolved& r);
void RenderSplitStage(Frame& f, State& s, model::Workspace& ws, const Callbacks& cb, const theme::Resolved& r);
void RenderDashboard(Frame& f, State& s, const Callbacks& cb, const theme::Resolved& r);

void RenderNotifications(Frame& f, State& s, const Callbacks& cb, const theme::Resolved& r);
void RenderStatusStrip(Frame& f, State& s, const Callbacks& cb, const theme::Resolved& r);
void RenderCommandPalette(Frame& f, State& s, const Callbacks& cb, const theme::Resolved& r);

// The catalogue key of an activity's label and its icon name.
std::string_view ActivityLabelKey(std::string_view item);
std::string_view ActivityIcon(std::string_view item);
// The title of the detail pane for a selection (the label the rail shows).
std::string_view DetailTitleKey(std::string_view selection);

// The status strip's branch label: the branch, "*" when dirty, then behind and ahead counts.
std::string FormatStatusBranch(State& s, std::string_view branch);

// A text in the shell's usual form: size scaled by the user's font size, one line, cut with "…".
kit::TextStyle ShellText(const State& s, float size, kit::Color color);

}  // namespace kolu::ui::shell
