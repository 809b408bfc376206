/*
 * Finds or makes the user's cache folder for a subpath. It picks the root from the environment,
 * refuses any ".." in the subpath, then creates each missing folder from "/" down with owner-only
 * access.
 */
#include "perf/cache_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace kolu::perf {
namespace {

std::string AbsoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  // A relative or empty value counts as unset, so the caller falls back to HOME.
  if (v == nullptr || v[0] != '/') return {};
  return v;
}

}  // namespace

Result<std::string> UserCacheDir(std::string_view sub) {
  std::filesystem::path root = AbsoluteEnv("XDG_CACHE_HOME");
  if (root.empty()) {
    const std::string home = AbsoluteEnv("HOME");
    if (home.empty())
      return Fail("perf: no cache folder: neither XDG_CACHE_HOME nor HOME is set", std::string(base::kUnavailable));
    root = std::filesystem::path(home) / ".cache";
  }
  std::filesystem::path dir = root / "kolu";
  // relative_path drops a leading "/", so "/x" stays under the root. Any ".." part fails, even in
  // "a/../b".
  for (const auto& part : std::filesystem::path(sub).relative_path()) {
    if (part == "..")
      return Fail("perf: cache folder outside the cache root: " + std::string(sub), std::string(base::kOutsideRoot));
    dir /= part;
  }
  // Walk down from the root so that each folder made here gets 0700; folders
  // that already exist keep their mode.
  std::filesystem::path built;
  for (const auto& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
      return FailErrno("perf: mkdir " + built.string(), errno);
    }
  }
  std::error_code ec;
  // mkdir also reports EEXIST when a file has that name, so the final path is checked to be a
  // directory.
  if (!std::filesystem::is_directory(dir, ec)) {
    return FailErrno("perf: mkdir " + dir.string(), ENOTDIR);
  }
  return dir.string();
}

}  // namespace kolu::perf
