#pragma once
// Where a file opened from outside (command line, a second instance, a drop) belongs: the
// deepest open local workspace whose root contains it, else the document center. Roots that
// contain everything (the file system root, the home folder) never receive a file.

#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"

namespace kolu::editor {

struct ExternalRoute {
  std::string WorkspaceID;  // empty when standalone
  bool Standalone = true;
};

ExternalRoute RouteExternalFileOpen(std::string_view path, const std::vector<model::Workspace>& workspaces);

// The user's home folder made canonical (empty when $HOME is not set).
std::string CanonicalHomeFolder();

// Empty, "/", the home folder, or a path that is its own parent.
bool IgnoredWorkspaceRoot(const std::string& canonical_root, const std::string& canonical_home);

}  // namespace kolu::editor
