/*
 * Finds a program by joining the name to each non-empty $PATH entry in order; the first regular
 * file the process may execute wins, otherwise a not-found error quotes the name.
 */
#include "base/look_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/text.h"

namespace kolu::base {

Result<std::string> LookPath(std::string_view name) {
  // A name containing a slash is returned without checking that it exists.
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (true) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // Empty entries, from "::" or a leading or trailing colon, are skipped.
    if (!dir.empty()) {
      std::string full = std::string(dir) + "/" + std::string(name);
      struct stat st {};
      if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) return full;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return Fail(Quote(name) + " not found on PATH", kNotFound);
}

}  // namespace kolu::base
