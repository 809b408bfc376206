/*
 * Loads git status letters for the explorer tree by running git twice through procutil. The first
 * run, rev-parse, finds the repository top; the second gives a NUL-separated porcelain status,
 * which ParseGitPorcelain turns into a map from absolute path to two-letter code. Every run goes
 * through the local Git helper, which adds a fixed timeout and output cap and passes the options
 * to git::Harden first. A folder outside any repository gives an empty map, while a refused or
 * failed launch, a failing status or output cut at the cap gives an error.
 */
#include "explorer/git_status.h"

#include "base/text.h"
#include "explorer/fsread.h"
#include "git/safe_git.h"
#include "procutil/run.h"

namespace kolu::explorer {
namespace {

constexpr auto kGitTimeout = std::chrono::seconds(10);

procutil::Outcome Git(std::stop_token stop, const std::string& root, std::vector<std::string> args) {
  procutil::Options o;
  o.Path = "git";
  // A background read never takes the index lock: the user's own git beside it would fail.
  o.Args = {"--no-optional-locks", "-C", root};
  o.Args.insert(o.Args.end(), args.begin(), args.end());
  o.Timeout = kGitTimeout;
  o.MaxOutputBytes = kGitStatusMaxBytes;
  // The tree's badges never run a program the repository's configuration names.
  if (auto safe = git::Harden(stop, o, /*trusted=*/false); !safe) {
    // A refusal from Harden comes back as an Outcome whose status holds the error, so callers
    // handle it like a failed launch.
    procutil::Outcome refused;
    refused.status = std::unexpected(safe.error());
    return refused;
  }
  return procutil::Run(stop, o);
}

}  // namespace

GitMap ParseGitPorcelain(std::string_view out, const std::string& top) {
  GitMap map;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\0', pos);
    if (end == std::string_view::npos) end = out.size();
    std::string_view entry = out.substr(pos, end - pos);
    pos = end + 1;
    // Each entry is two code letters, a space, then a path of at least one byte; shorter or
    // differently shaped entries are skipped.
    if (entry.size() < 4 || entry[2] != ' ') continue;
    std::string code(entry.substr(0, 2));
    std::string path(entry.substr(3));
    if (code[0] == 'R' || code[0] == 'C') {
      // The source path follows as its own entry.
      size_t next = out.find('\0', pos);
      pos = next == std::string_view::npos ? out.size() : next + 1;
    }
    if (!path.empty() && path.back() == '/') path.pop_back();
    // A path listed twice keeps the later code.
    map[JoinPath(top, path)] = code;
  }
  return map;
}

Result<GitMap> LoadGitStatus(std::stop_token stop, const std::string& root) {
  if (root.empty()) return GitMap{};
  auto top = Git(stop, root, {"rev-parse", "--show-toplevel"});
  if (!top.status) return std::unexpected(top.status.error());
  if (top.result.ExitCode != 0) return GitMap{};  // not a repository
  // Trimmed of git's trailing newline before it is used as the key prefix.
  std::string top_dir(base::TrimSpace(top.result.Stdout));
  auto st = Git(stop, root, {"status", "--porcelain=v1", "-z", "--untracked-files=all"});
  if (!st.status) return std::unexpected(st.status.error());
  if (st.result.ExitCode != 0)
    return Fail("explorer: git status failed: " + std::string(base::TrimSpace(st.result.Stderr)));
  // A cut-off list would silently drop letters, so it is an error rather than a partial map.
  if (st.result.Truncated) return Fail("explorer: git status output too large");
  return ParseGitPorcelain(st.result.Stdout, top_dir);
}

}  // namespace kolu::explorer
