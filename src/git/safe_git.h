#pragma once
// The one way kolu starts git. Every run takes paths literally (no pathspec
// magic), never starts a pager or the repository's fsmonitor, and in a
// workspace the user has not trusted runs no program that the repository's
// own configuration names: its hooks are switched off, and each key of its
// configuration files (includes too) that names a program is overridden on
// the command line with the safe value. The few that cannot be overridden
// refuse the operations that would start them.

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kolu::procutil {
struct Options;
}

namespace kolu::git {

// Error code of an operation refused until the workspace is trusted.
inline constexpr std::string_view kUntrusted = "git_untrusted";

// What the repository's configuration asks git to start, and how to stop it.
struct RepoPrograms {
  // "-c", "key=value" pairs that replace each program the repository names.
  std::vector<std::string> Overrides;
  // Keys no override can neutralise; operations that reach a remote are refused.
  std::vector<std::string> RemoteBlockers;
  // A remote's own upload-pack or receive-pack: the first value git reads
  // wins, so only the command's own option replaces it.
  bool UploadPack = false;
  bool ReceivePack = false;
};

// Reads the output of `git config --list --show-scope -z`. Only the
// repository's own scopes ("local", "worktree") are acted on; the user's and
// the system's values are the safe values where the repository overrides them.
RepoPrograms ScanRepoConfig(std::string_view listing);

// Rewrites a run of git (o.Path the program, o.Args the git arguments, which
// may begin with global options such as "-C dir") into its safe form. For an
// untrusted workspace this reads the repository's configuration with one
// extra git run first; an unreadable configuration fails the run, and so does
// an operation the configuration makes unsafe (code kUntrusted).
Status Harden(std::stop_token stop, procutil::Options& o, bool trusted);

// The position of the subcommand in a git argument list (after the global options); size() when none.
size_t SubcommandIndex(const std::vector<std::string>& args);

}  // namespace kolu::git
