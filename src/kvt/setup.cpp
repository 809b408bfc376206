/*
 * Handles "setup path-add|path-remove <dir>": the directory is trimmed, refused if empty or if it
 * contains NUL, CR or LF, and then handed to the user PATH helpers. The command returns 2 for
 * usage errors, 1 when the helper fails and 0 after printing ok.
 */
#include <ostream>

#include "base/text.h"
#include "kvt/kvt.h"
#include "syssetup/userpath.h"

namespace kolu::kvt {

int RunSetup(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  if (words.size() < 2) {
    err << "setup requires path-add|path-remove <dir>\n";
    return 2;
  }
  const std::string& sub = words[0];
  std::string dir(base::TrimSpace(words[1]));
  if (dir.empty()) {
    err << "setup " << sub << " requires <dir>\n";
    return 2;
  }
  // The explicit length 3 keeps the NUL in the set; the untrimmed argument is checked, so a
  // trailing newline is refused too.
  if (words[1].find_first_of(std::string("\0\r\n", 3)) != std::string::npos) {
    err << "setup " << sub << " path contains invalid control characters\n";
    return 2;
  }
  Status st;
  if (sub == "path-add") {
    st = syssetup::AddDirToUserPath(dir);
  } else if (sub == "path-remove") {
    st = syssetup::RemoveDirFromUserPath(dir);
  } else {
    err << "setup requires path-add|path-remove <dir>\n";
    return 2;
  }
  if (!st) {
    err << st.error().Message() << '\n';
    return 1;
  }
  out << "ok\n";
  return 0;
}

}  // namespace kolu::kvt
