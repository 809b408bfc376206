#pragma once
// The user's search path: on this system a marked block in ~/.profile that
// appends folders to PATH. Entries are compared case-sensitively after
// normalisation; the separator is ":".

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kolu::syssetup {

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

// The file holding the managed block: $HOME/.profile.
Result<std::string> ProfilePath();

// Reads the entries of the managed block from a profile text.
std::vector<std::string> ReadUserPathEntries(std::string_view profile);
// The profile text with the managed block replaced (or added, or removed
// when entries is empty).
std::string WriteUserPathEntries(std::string_view profile, const std::vector<std::string>& entries);

// Adds dir at the end of the user path unless it is already on it.
Status AddDirToUserPath(std::string_view dir);
// Removes dir from the user path; a missing profile or block is success.
Status RemoveDirFromUserPath(std::string_view dir);

}  // namespace kolu::syssetup
