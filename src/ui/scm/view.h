// The source-control panel: a pure view over the SourceControl record, drawn once per frame on
// the UI thread. It applies the posted job result, draws the header, the commit composer, the
// banners, the four change sections (a list or a folder tree), the inline diff and the
// confirmation dialogs; every control either changes a record field or starts a panel action.
#pragma once

#include <string>
#include <string_view>

#include "git/source_control.h"
#include "ui/kit/ui.h"

namespace kolu::ui::scm {

inline constexpr std::string_view kKeyPanel = "scm-panel";

void SourceControlView(kit::Ui* ui, git::SourceControl* sc);

// The last segment of a path ("\" read as "/").
std::string PathBase(std::string_view path);
// Code points of the message's first line.
size_t SubjectLineLen(std::string_view message);

}  // namespace kolu::ui::scm
