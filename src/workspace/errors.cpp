/*
 * Builds each workspace error afresh, pairing a readable message with the matching code constant
 * declared in errors.h.
 */
#include "workspace/errors.h"

namespace kolu::workspace {

Error ErrNotFound() { return Error("workspace: not found", std::string(kNotFound)); }
Error ErrInvalidPath() { return Error("workspace: invalid path", std::string(kInvalidPath)); }
Error ErrEmptyTitle() { return Error("workspace: empty title", std::string(kEmptyTitle)); }
// The reason varies but the code does not: a why of "too long" reads "workspace: invalid title:
// too long" yet still carries kInvalidTitle.
Error ErrInvalidTitle(std::string_view why) {
  return Error("workspace: invalid title: " + std::string(why), std::string(kInvalidTitle));
}
Error ErrPaneNotFound() { return Error("workspace: pane not found", std::string(kPaneNotFound)); }
Error ErrSurfaceNotFound() { return Error("workspace: surface not found", std::string(kSurfaceNotFound)); }
Error ErrDuplicateSurface() { return Error("workspace: duplicate surface", std::string(kDuplicateSurface)); }
Error ErrSplitTooDeep() { return Error("workspace: split too deep", std::string(kSplitTooDeep)); }

}  // namespace kolu::workspace
