#pragma once
// The error values of the workspace package. Each carries its own code, so
// callers recognise it with Error::Is also through wrappings.

#include <string_view>

#include "base/error.h"

namespace kolu::workspace {

inline constexpr std::string_view kNotFound = "workspace.not_found";
inline constexpr std::string_view kInvalidPath = "workspace.invalid_path";
inline constexpr std::string_view kEmptyTitle = "workspace.empty_title";
inline constexpr std::string_view kInvalidTitle = "workspace.invalid_title";
inline constexpr std::string_view kPaneNotFound = "workspace.pane_not_found";
inline constexpr std::string_view kSurfaceNotFound = "workspace.surface_not_found";
inline constexpr std::string_view kDuplicateSurface = "workspace.duplicate_surface";
inline constexpr std::string_view kSplitTooDeep = "workspace.split_too_deep";

// "workspace: not found"
Error ErrNotFound();
// "workspace: invalid path"
Error ErrInvalidPath();
// "workspace: empty title"
Error ErrEmptyTitle();
// "workspace: invalid title: <why>"
Error ErrInvalidTitle(std::string_view why);
// "workspace: pane not found"
Error ErrPaneNotFound();
// "workspace: surface not found"
Error ErrSurfaceNotFound();
// "workspace: duplicate surface"
Error ErrDuplicateSurface();
// "workspace: split too deep"
Error ErrSplitTooDeep();

}  // namespace kolu::workspace
