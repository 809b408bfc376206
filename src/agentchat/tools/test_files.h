#pragma once
// Small file and shell helpers shared by the tool tests.

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace kolu::agentchat::testing {

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Permission bits of what sits at the path (a final link is not followed).
inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Runs cmd through the shell; the wait status.
inline int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

}  // namespace kolu::agentchat::testing
