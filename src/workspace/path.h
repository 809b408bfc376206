#pragma once
// Canonical workspace paths. One folder reaches the program in many
// spellings (trailing separators, "." and ".." segments, a leading "~", a
// "file://" link, a symbolic link, or a remote Windows host's drive path);
// all of them become one text with forward slashes, no "." or ".." segments,
// no doubled or trailing separators (except at a root) and, for drive
// paths, an upper-case drive letter.
//
// Local paths are POSIX paths: case-sensitive, and "\" is an ordinary file
// name character. Backslashes are separators only in drive paths ("C:\x")
// and network paths ("\\server\share") of Windows hosts.

#include <string>
#include <string_view>

namespace kolu::workspace {

struct PathValidation {
  bool OK = false;
  // The canonical path; also set for "not_found" and "not_directory".
  std::string Path;
  // "empty", "invalid", "not_found", "not_directory"; empty when OK.
  std::string Reason;
};

// Lexical, apart from making a relative path absolute and looking up the
// home folder; empty for a blank input.
std::string CanonicalPath(std::string_view path);

// CanonicalPath with symbolic links resolved for the part that exists; the
// missing tail is kept. Accepts "file://" links. Empty when the input is
// blank, holds NUL, CR or LF, or cannot be made canonical.
std::string CanonicalWorkspaceDirectory(std::string_view path);

// Whether the text names an existing folder, and its canonical, link-resolved form.
PathValidation ValidatePath(std::string_view path);

struct FileURI {
  std::string Path;
  bool IsFileURI = false;
};
// "file://host/path" with percent-decoding; hosts other than "localhost"
// become a drive ("C:") or a "//host" prefix; "/C:/x" becomes "C:/x". A
// link whose decoding yields NUL, CR or LF answers an empty path.
FileURI ParseFileURI(std::string_view text);

// Equal texts; Windows-style drive paths compare without regard to case.
bool EqualPath(std::string_view a, std::string_view b);

// At least two characters, the second ":" and the first an ASCII letter.
bool IsWindowsStyle(std::string_view path);
// NUL, CR or LF.
bool HasInvalidPathChars(std::string_view path);
// "~" alone or "~/..." becomes the home folder; anything else is unchanged,
// as is everything when there is no home folder.
std::string ExpandTilde(std::string_view path);

// Slash-separated lexical cleaning: "." dropped, ".." removes the segment
// before it (and is dropped right after the root), runs of "/" become one, no
// trailing "/" except the root; an empty result becomes ".".
std::string CleanSlashPath(std::string_view path);

}  // namespace kolu::workspace
