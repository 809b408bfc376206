#pragma once
// A stand-in program for tests of launch sites: it notes its process id and
// then becomes `sleep`, so a test can read what the launch handed it
// (/proc/<pid>/environ, /proc/<pid>/fd) while it runs. The test process holds
// a secret variable and a descriptor without close-on-exec meanwhile, as a
// program with keys in its environment and a leaked descriptor would.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.h"

namespace kolu::procutil::testing {

class ChildProbe {
 public:
  static constexpr const char* kSecretName = "KOLU_PROBE_API_KEY";
  static constexpr const char* kSecretValue = "probe-secret-value";

  explicit ChildProbe(const std::string& program_name = "probe") : dir_("kolu-child-probe") {
    script_ = dir_.Join(program_name);
    pid_file_ = dir_.Join("pid");
    {
      std::ofstream out(script_);
      out << "#!/bin/sh\necho $$ > '" << pid_file_ << ".part'\nmv '" << pid_file_ << ".part' '" << pid_file_
          << "'\nexec /bin/sleep 60\n";
    }
    ::chmod(script_.c_str(), 0755);
    ::setenv(kSecretName, kSecretValue, 1);
    leaked_fd_ = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  }
  ~ChildProbe() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    if (leaked_fd_ >= 0) ::close(leaked_fd_);
    ::unsetenv(kSecretName);
  }
  ChildProbe(const ChildProbe&) = delete;
  ChildProbe& operator=(const ChildProbe&) = delete;

  const std::string& Program() const { return script_; }
  const std::string& Folder() const { return dir_.Path(); }
  int LeakedFd() const { return leaked_fd_; }

  // The probe's process id once it has started (nullopt after the deadline).
  std::optional<pid_t> WaitStarted(std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      std::ifstream in(pid_file_);
      long pid = 0;
      // Read once it has become sleep and sleeps: the shell's own descriptors are gone then, and
      // so are the ones the loader and the locale set-up hold open for a moment after the exec.
      std::string comm;
      if (in >> pid && pid > 0) {
        std::ifstream c("/proc/" + std::to_string(pid) + "/comm");
        if (std::getline(c, comm) && comm == "sleep" && Sleeping(static_cast<pid_t>(pid))) {
          pid_ = static_cast<pid_t>(pid);
          return pid_;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  // Blocked in a sleep ("S" in its stat line), not still starting up.
  static bool Sleeping(pid_t pid) {
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(st, line)) return false;
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
  }

  // The environment the probe was started with, "NAME=value" entries.
  static std::vector<std::string> Environment(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::vector<std::string> out;
    std::string entry;
    while (std::getline(in, entry, '\0')) out.push_back(entry);
    return out;
  }
  // The descriptors the probe holds open.
  static std::vector<int> Descriptors(pid_t pid) {
    std::vector<int> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
      out.push_back(std::stoi(e.path().filename().string()));
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  testutil::TempDir dir_;
  std::string script_;
  std::string pid_file_;
  int leaked_fd_ = -1;
  pid_t pid_ = -1;
};

}  // namespace kolu::procutil::testing
