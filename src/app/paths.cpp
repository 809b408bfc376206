#include "app/paths.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>

#include "base/text.h"

namespace kolu::app {
namespace {

namespace fs = std::filesystem;

// Folders that are the system itself: never a project, and so are their subfolders.
constexpr std::array<std::string_view, 8> kSystemTrees = {"/usr", "/etc",  "/proc", "/sys",
                                                          "/dev", "/boot", "/bin",  "/sbin"};
// Folders that are system places themselves, though projects may live below them.
constexpr std::array<std::string_view, 9> kSystemRoots = {"/",    "/lib", "/lib32", "/lib64", "/var",
                                                          "/opt", "/run", "/tmp",   "/home"};

fs::path Clean(std::string_view folder) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(folder), ec);
  if (ec) p = fs::path(folder);
  fs::path canon = fs::weakly_canonical(p, ec);
  return (ec ? p : canon).lexically_normal();
}

bool Within(const fs::path& p, const fs::path& root) {
  auto rel = p.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

std::string ProgramDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return exe.parent_path().string();
}

}  // namespace

bool IsInstallOrSystemDir(std::string_view folder) {
  std::string_view trimmed = base::TrimSpace(folder);
  if (trimmed.empty()) return true;
  fs::path p = Clean(trimmed);
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  p = fs::path(s);
  for (auto root : kSystemRoots) {
    if (s == root) return true;
  }
  for (auto tree : kSystemTrees) {
    if (Within(p, fs::path(tree))) return true;
  }
  if (std::string prog = ProgramDir(); !prog.empty() && Within(p, Clean(prog))) return true;
  return false;
}

std::string SafeDefaultWorkspaceDir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec && !IsInstallOrSystemDir(cwd.string())) return cwd.string();
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0' && !IsInstallOrSystemDir(home)) return home;
  return "";
}

std::vector<std::string> OwnFolders(std::string_view data_dir) {
  std::vector<std::string> out;
  if (!data_dir.empty()) out.emplace_back(data_dir);
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    // The XDG rules ignore a relative value.
    return v != nullptr && v[0] == '/' ? std::string(v) : std::string();
  };
  const std::string home = env("HOME");
  std::string data = env("XDG_DATA_HOME");
  if (data.empty() && !home.empty()) data = home + "/.local/share";
  if (!data.empty()) out.push_back(data + "/kolu");
  std::string cache = env("XDG_CACHE_HOME");
  if (cache.empty() && !home.empty()) cache = home + "/.cache";
  if (!cache.empty()) out.push_back(cache + "/kolu");
  if (std::string local = env("LOCALAPPDATA"); !local.empty()) out.push_back(local + "/kolu");
  // The runtime folder holds the sockets of every instance (and the session's
  // other private sockets); no file method or tool lists or writes there.
  if (std::string runtime = env("XDG_RUNTIME_DIR"); !runtime.empty()) out.push_back(runtime);
  // The process's own entries (/proc/self leads here) hold its environment,
  // memory and open files.
  out.push_back("/proc/" + std::to_string(::getpid()));
  return out;
}

}  // namespace kolu::app
