#pragma once
// What the status cache's validity rule looks at.

#include <string>

namespace kolu::git {

// The repository's git folder: ".git", or where a ".git" file points.
std::string ResolveGitDir(const std::string& repo);
// Modification times and sizes of the metadata files that change with the
// index and the refs.
std::string GitMetaFingerprint(const std::string& repo);

}  // namespace kolu::git
