#pragma once
// When the built-in scanner's answer means what rg's would. rg reads ignore
// files (.gitignore, .ignore, .rgignore, git's excludes, also in the folders
// above the root) and searches folders the scanner always passes over; the
// scanner passes over files rg searches (binary, too large, .koluignore'd).
// A search may take the scanner's answer in place of rg's only where none of
// that touched the tree; these are the checks that tell.

#include <string>
#include <string_view>

namespace kolu::explorer {

// A file rg reads ignore rules from while it walks.
bool IsRGIgnoreFile(std::string_view name);

// A pattern list (split as SplitGlobs does) whose every pattern matches alike
// in rg's globs and the scanner's filter: "*.ext" and "**/*.ext".
bool GlobsAgree(std::string_view list);

// Whether an ignore file's text holds a rule (a line that is neither blank nor a comment).
bool HasIgnoreRules(std::string_view text);

// Git's excludes that apply in every repository for this user: the file
// core.excludesFile names, or the default one. True when one holds a rule, or
// a configuration names a file of its own (not read: assumed to hold rules).
bool GlobalGitExcludes();

// A repository folder whose info/exclude holds a rule, or global excludes apply.
bool GitExcludesApply(const std::string& git_dir, bool global_excludes);

// The root and the folders above it: an ignore file rg would read in any of
// them, or a repository whose excludes apply.
bool OutsideRulesApply(const std::string& root, bool global_excludes);

}  // namespace kolu::explorer
