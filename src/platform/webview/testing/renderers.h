#pragma once
// The renderer processes of a test's browser, found in /proc: its process group's members started
// with --type=renderer. Killing them is how a test makes its pages crash for real.

#include <signal.h>
#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kolu::testutil {

inline std::vector<pid_t> RendererPIDs(pid_t browser) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid pgrp ...; the command name may hold spaces and parentheses.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (sscanf(line.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3 || pgrp != browser) continue;
    std::ifstream cmd(entry.path() / "cmdline", std::ios::binary);
    const std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    // A child forked from the zygote rewrites its arguments into one line with spaces.
    const std::string flag = "--type=renderer";
    const size_t at = args.find(flag);
    if (at == std::string::npos) continue;
    const size_t after = at + flag.size();
    if (after == args.size() || args[after] == '\0' || args[after] == ' ') out.push_back(pid_t(std::stoi(name)));
  }
  return out;
}

// Kills every renderer of the browser; how many it found.
inline size_t KillRenderers(pid_t browser) {
  const auto pids = RendererPIDs(browser);
  for (pid_t p : pids) kill(p, SIGKILL);
  return pids.size();
}

}  // namespace kolu::testutil
