// The source-control panel: a pure view over the SourceControl record, drawn once per frame on
// the UI thread. It applies the posted job result, draws the header, the commit composer, the
// banners, the four change sections (a list or a folder tree), the inline diff and the
// confirmation dialogs; every control either changes a record field or starts a panel action.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "git/changed_tree.h"
#include "git/source_control.h"
#include "ui/kit/ui.h"

namespace kolu::ui::scm {

inline constexpr std::string_view kKeyPanel = "scm-panel";

// What the view keeps across frames: the scroll of each long section, which
// builds only the rows in view.
struct ViewState {
  std::map<std::string, kit::ListState> lists;
  // Each section's folder tree, built again only when its paths change.
  struct Tree {
    std::vector<std::string> paths;
    std::vector<git::TreeNode> nodes;
    std::map<std::string, size_t> index;  // normalised path -> position in paths
  };
  std::map<std::string, Tree> trees;
};

void SourceControlView(kit::Ui* ui, git::SourceControl* sc, ViewState* state = nullptr);

// The last segment of a path ("\" read as "/").
std::string PathBase(std::string_view path);
// Code points of the message's first line.
size_t SubjectLineLen(std::string_view message);

}  // namespace kolu::ui::scm
