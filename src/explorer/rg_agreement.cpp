/*
 * Decides whether ripgrep would apply ignore rules that the built-in scanner does not see. It
 * checks ignore files and .git folders in the root and every folder above it, git's global
 * excludes, and whether the glob filters are simple extension patterns. Files are read up to 1
 * MiB, and an existing file that cannot be read counts as holding rules.
 */
#include "explorer/rg_agreement.h"

#include <sys/stat.h>

#include <cstdlib>

#include "base/file_read.h"
#include "base/text.h"
#include "datadir/datadir.h"
#include "explorer/fsread.h"
#include "explorer/search.h"

namespace kolu::explorer {
namespace {

constexpr size_t kGitConfigMaxBytes = 1 << 20;

// lstat counts any entry at the path, including a dangling link or a folder.
bool AnyEntryAt(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool FileHasRules(const std::string& path) {
  auto text = base::ReadRegularFile(path, kGitConfigMaxBytes);
  // An unreadable file that exists is taken to hold rules: rg may read it.
  if (!text) return !base::IsNotExist(text.error());
  return HasIgnoreRules(*text);
}

bool NamesExcludesFile(const std::string& config_path) {
  auto text = base::ReadRegularFile(config_path, kGitConfigMaxBytes);
  if (!text) return !base::IsNotExist(text.error());
  // Any mention of excludesfile, in any case and even in a comment, counts as a named file.
  return base::ToLowerASCII(*text).find("excludesfile") != std::string::npos;
}

}  // namespace

bool IsRGIgnoreFile(std::string_view name) { return name == ".gitignore" || name == ".ignore" || name == ".rgignore"; }

bool GlobsAgree(std::string_view list) {
  for (const std::string& pattern : SplitGlobs(list)) {
    std::string_view ext = pattern;
    if (ext.starts_with("**/")) ext.remove_prefix(3);
    if (!ext.starts_with("*.")) return false;
    ext.remove_prefix(2);
    if (ext.empty() || ext.find_first_of("*?[]{}\\/!") != std::string_view::npos) return false;
  }
  return true;
}

bool HasIgnoreRules(std::string_view text) {
  for (const std::string_view line : base::SplitLines(text)) {
    const std::string_view rule = base::TrimSpace(line);
    if (!rule.empty() && rule.front() != '#') return true;
  }
  return false;
}

// Checks in order: ~/.gitconfig (skipped when HOME is unset), the user config folder's git/config,
// /etc/gitconfig, and finally git's default ignore file.
bool GlobalGitExcludes() {
  const char* home_env = std::getenv("HOME");
  const std::string home = home_env == nullptr ? "" : home_env;
  auto config = datadir::UserConfigDir();
  if (!home.empty() && NamesExcludesFile(JoinPath(home, ".gitconfig"))) return true;
  if (config && NamesExcludesFile(JoinPath(JoinPath(*config, "git"), "config"))) return true;
  if (NamesExcludesFile("/etc/gitconfig")) return true;
  return config && FileHasRules(JoinPath(JoinPath(*config, "git"), "ignore"));
}

bool GitExcludesApply(const std::string& git_dir, bool global_excludes) {
  return global_excludes || FileHasRules(JoinPath(JoinPath(git_dir, "info"), "exclude"));
}

// Trailing slashes are trimmed but "/" is kept. For example, "/a/b/" is checked at "/a/b", then
// "/a", then "/". Walking 256 levels without reaching the top is treated as if rules apply.
bool OutsideRulesApply(const std::string& root, bool global_excludes) {
  std::string dir = root;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  for (int depth = 0; depth < 256; ++depth) {
    for (const char* name : {".gitignore", ".ignore", ".rgignore"}) {
      if (AnyEntryAt(JoinPath(dir, name))) return true;
    }
    const std::string git = JoinPath(dir, ".git");
    // A .git entry matters only when its excludes, or global ones, hold rules.
    if (AnyEntryAt(git) && GitExcludesApply(git, global_excludes)) return true;
    if (dir == "/" || dir.empty()) return false;
    const size_t slash = dir.rfind('/');
    if (slash == std::string::npos) return false;  // a relative root: its folders above are not known
    dir = slash == 0 ? "/" : dir.substr(0, slash);
  }
  return true;
}

}  // namespace kolu::explorer
