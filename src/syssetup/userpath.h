#pragma once
// The user's search path: on this system a marked block in the login
// profile of the user's shell (bash: ~/.bash_profile, ~/.bash_login or
// ~/.profile, the first that exists; zsh: ~/.zprofile; others: ~/.profile)
// that appends folders to PATH. Entries are compared case-sensitively after
// normalisation; the separator is ":".

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kolu::syssetup {

// An ASCII control character (below 32, or 127) anywhere in s.
bool HasControlChars(std::string_view s);

// The normalised form of one entry; false when unusable (empty, or holding an
// ASCII control character). Blanks, then double quotes, are trimmed from both
// ends, repeated "/" collapsed, the path cleaned and trailing "/" dropped.
bool NormalizePathEntry(std::string_view entry, std::string& out);

// The normalised folder when usable and absolute. Errors:
// "syssetup: empty install dir", "syssetup: install dir contains control
// characters", "syssetup: install dir must be absolute: %q".
Result<std::string> ValidatePathDir(std::string_view dir);

// Removes every entry equal to dir (normalised). When nothing was removed the
// value comes back unchanged and removed is false.
std::string RemovePathDir(std::string_view value, std::string_view dir, char sep, bool& removed);

// The user's login shell: $SHELL, else the password database's entry.
std::string LoginShell();

// The login profile a login shell reads, in home (zsh: in $ZDOTDIR when set).
std::string ProfilePathFor(std::string_view shell, const std::string& home);
// The file holding the managed block for the user's login shell.
Result<std::string> ProfilePath();

// Fails when the profile has a begin marker without its end marker after it:
// rewriting it would lose the user's lines that follow.
Status CheckUserPathBlock(std::string_view profile, const std::string& path);
// Reads the entries of the managed block from a profile text.
std::vector<std::string> ReadUserPathEntries(std::string_view profile);
// The profile text with the managed block replaced (or added, or removed
// when entries is empty). The profile must pass CheckUserPathBlock.
std::string WriteUserPathEntries(std::string_view profile, const std::vector<std::string>& entries);

// Adds dir at the end of the user path unless it is already on it.
Status AddDirToUserPath(std::string_view dir);
// Removes dir from the user path, from every login profile that holds a
// block; a missing profile or block is success.
Status RemoveDirFromUserPath(std::string_view dir);

}  // namespace kolu::syssetup
