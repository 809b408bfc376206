/*
 * Creates git worktrees for agents under a data folder's worktree area, then runs the project's
 * setup commands inside them. CreateAgentWorktree checks the name, runs `git worktree add` on a
 * new branch from HEAD, and hands the new folder to RunWorktreeSetup. RunWorktreeSetup loads the
 * first usable setup JSON file, picks one command list from it, and runs each command through
 * /bin/sh in the worktree with a time and output limit. Workspace trust is consulted twice: once
 * to decide how the git call is hardened, and once to decide whether setup commands run at all.
 */
#include "agentchat/tools/worktree.h"
#include "procutil/child_env.h"

#include <stdlib.h>

#include <fmt/format.h>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "agentchat/store/containment.h"
#include "agentchat/tools/trust.h"
#include "base/file_read.h"
#include "base/text.h"
#include "git/safe_git.h"
#include "git/service.h"
#include "procutil/run.h"

namespace kolu::agentchat {
namespace {

constexpr std::chrono::seconds kSetupCommandLimit{30};
constexpr std::chrono::seconds kGitLimit{60};
constexpr size_t kSetupFileCap = 256 * 1024;
constexpr int64_t kSetupOutputCap = 1 << 20;

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

struct SetupFile {
  std::string path;
  nlohmann::json doc;
};

std::optional<SetupFile> LoadSetupFile(const std::string& root, bool trusted) {
  if (base::TrimSpace(root).empty()) return std::nullopt;
  std::vector<std::string> candidates = {JoinPath(JoinPath(root, ".kolu"), kWorktreeSetupFile)};
  if (trusted) candidates.push_back(JoinPath(JoinPath(root, ".cursor"), kWorktreeSetupFile));
  for (const auto& path : candidates) {
    auto data = base::ReadRegularFile(path, kSetupFileCap, base::LastLink::kRefuse);
    if (!data) continue;
    std::string_view text = *data;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    // Parsing without exceptions: bad JSON yields a discarded value, which fails the object check
    // and moves on to the next candidate.
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_object()) return SetupFile{path, std::move(doc)};
  }
  return std::nullopt;
}

// The first member present decides; this system's own member comes first.
std::vector<std::string> SelectCommands(const nlohmann::json& doc) {
  std::vector<std::string> out;
  // Non-string entries and blank strings are skipped, yet the key still decides. For example
  // {"setup-worktree": ["npm ci", 3, " "], "setup": "make"} gives only ["npm ci"], and "make" is
  // never read.
  for (const char* key : {"setup-worktree-linux", "setup-worktree", "setup"}) {
    auto it = doc.find(key);
    if (it == doc.end()) continue;
    auto add = [&](const nlohmann::json& v) {
      if (!v.is_string()) return;
      std::string c = Trimmed(v.get_ref<const std::string&>());
      if (!c.empty()) out.push_back(std::move(c));
    };
    if (it->is_array()) {
      for (const auto& v : *it) add(v);
    } else {
      add(*it);
    }
    break;
  }
  return out;
}

// Splits on '/' and reports a segment that is exactly "..": "a/../b" and "../x" are true, "a..b"
// is false. Looping while start <= size still checks the part after the last slash, or the whole
// word when it has none.
bool HasDotDotSegment(std::string_view word) {
  size_t start = 0;
  while (start <= word.size()) {
    size_t end = word.find('/', start);
    if (end == std::string_view::npos) end = word.size();
    if (word.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

std::vector<std::string> SetupEnv(const std::string& root, const std::string& dir, const std::string& branch) {
  return procutil::ChildEnvironment(
      {{"ROOT_WORKTREE_PATH", root}, {"KOLU_WORKTREE_PATH", dir}, {"KOLU_WORKTREE_BRANCH", branch}});
}

// Only ASCII letters, digits, '-', '_' and '.' are allowed, and the first character may not be '-'
// or '.'. This keeps the name one path component that git cannot read as an option: "task-1"
// passes, "../x", "-b" and "a/b" fail.
bool SafeName(std::string_view name) {
  if (name.empty() || name.front() == '-' || name.front() == '.') return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.'))
      return false;
  return true;
}

}  // namespace

// Only the first word is judged, after surrounding quotes are stripped and backslashes are turned
// into slashes.
bool ValidSetupCommand(std::string_view command) {
  const std::string_view c = base::TrimSpace(command);
  if (c.empty()) return false;
  size_t end = 0;
  while (end < c.size() && c[end] != ' ' && c[end] != '\t' && c[end] != '\n') ++end;
  std::string word(c.substr(0, end));
  while (!word.empty() && (word.front() == '"' || word.front() == '\'')) word.erase(0, 1);
  while (!word.empty() && (word.back() == '"' || word.back() == '\'')) word.pop_back();
  for (char& ch : word)
    if (ch == '\\') ch = '/';
  if (word.empty()) return false;
  if (word.front() == '/' || (word.size() > 1 && word[1] == ':')) return !HasDotDotSegment(word);
  const std::string lower = base::ToLowerASCII(word);
  bool script = false;
  for (const char* ext : {".sh", ".bat", ".cmd", ".ps1", ".py", ".js"})
    if (lower.ends_with(ext)) script = true;
  // A bare program name such as "npm" passes here. A script name such as "setup.sh", or any word
  // with a slash, goes on to the segment check, so "./setup.sh" passes and "..\x.bat" (read as
  // "../x.bat") fails.
  if (word.find('/') == std::string::npos && !script) return true;
  return !HasDotDotSegment(word);
}

WorktreeSetupResult RunWorktreeSetup(std::stop_token stop, const std::string& root, const std::string& dir,
                                     const std::string& branch, bool trusted) {
  WorktreeSetupResult r;
  // With this variable set to 1 (blanks around it allowed) nothing runs, but the config path is
  // still reported when a file is found.
  const char* skip = std::getenv("KOLU_SKIP_WORKTREE_SETUP");
  if (skip != nullptr && base::TrimSpace(skip) == "1") {
    if (auto f = LoadSetupFile(root, trusted)) r.ConfigPath = f->path;
    r.Status = "skipped";
    return r;
  }
  auto file = LoadSetupFile(root, trusted);
  if (!file) {
    r.Status = "no_config";
    return r;
  }
  r.ConfigPath = file->path;
  if (!trusted) {
    r.Status = "skipped_untrusted";
    return r;
  }
  const auto env = SetupEnv(root, dir, branch);
  for (const auto& command : SelectCommands(file->doc)) {
    // A rejected command stops the run before it starts. Earlier commands have already run and
    // CommandsRun keeps their count, while their output is dropped.
    if (!ValidSetupCommand(command)) {
      r.Status = "failed";
      r.FailedCommand = command;
      r.Output.clear();
      return r;
    }
    procutil::Options opts;
    opts.Path = "/bin/sh";
    // One stream for both outputs, in the order they were written.
    opts.Args = {"-c", "exec 2>&1\n" + command};
    opts.Dir = dir;
    opts.Env = env;
    opts.Timeout = kSetupCommandLimit;
    opts.MaxOutputBytes = kSetupOutputCap;
    procutil::Outcome run = procutil::Run(stop, opts);
    const std::string out = Trimmed(run.result.Stdout);
    if (!out.empty()) {
      if (!r.Output.empty()) r.Output += '\n';
      r.Output += out;
    }
    // Counted before the status check, so a failing command is included in CommandsRun.
    ++r.CommandsRun;
    if (!run.status || run.result.TimedOut || run.result.ExitCode != 0) {
      r.Status = "failed";
      r.FailedCommand = command;
      return r;
    }
  }
  r.Status = "succeeded";
  return r;
}

std::string WorktreeArea(const std::string& data_dir) { return JoinPath(data_dir, "worktrees"); }

Result<CreatedWorktree> CreateAgentWorktree(std::stop_token stop, const std::string& repo_root, const std::string& area,
                                            const std::string& name, WorkspaceTrust* trust) {
  if (!SafeName(name)) return Fail("agentchat: unusable worktree name " + base::Quote(name), base::kInvalidArgument);
  if (base::TrimSpace(repo_root).empty()) return Fail("agentchat: no repository", base::kInvalidArgument);
  std::error_code ec;
  std::filesystem::create_directories(area, ec);
  if (ec) return Fail("agentchat: cannot make the worktree area " + area + ": " + ec.message());
  // With area "/d/worktrees" and name "t1" this is folder /d/worktrees/t1 on branch kolu/t1.
  CreatedWorktree wt{JoinPath(area, name), "kolu/" + name};
  procutil::Options opts;
  opts.Path = "git";
  opts.Args = {"-C", repo_root, "worktree", "add", "--quiet", "-b", wt.Branch, "--", wt.Dir, "HEAD"};
  opts.Env = git::ChildEnvironment();
  opts.Timeout = kGitLimit;
  opts.MaxOutputBytes = 65536;
  // The checkout runs the repository's filters only once the workspace is trusted.
  if (auto safe = git::Harden(stop, opts, trust != nullptr && trust->IsTrusted(repo_root)); !safe)
    return std::unexpected(safe.error());
  procutil::Outcome run = procutil::Run(stop, opts);
  if (!run.status) return std::unexpected(run.status.error());
  if (run.result.ExitCode != 0)
    return Fail("agentchat: git worktree add failed: " + Trimmed(run.result.Stderr + run.result.Stdout));
  // Setup trust goes through Allow, apart from the IsTrusted check made for the checkout. A null
  // trust means untrusted, so no setup command runs.
  const bool trusted = trust != nullptr && trust->Allow(repo_root);
  WorktreeSetupResult setup = RunWorktreeSetup(stop, repo_root, wt.Dir, wt.Branch, trusted);
  // Only "failed" fails the creation; skipped, no_config and skipped_untrusted still return the
  // worktree.
  if (setup.Status == "failed") {
    std::string what = setup.FailedCommand;
    if (!setup.Output.empty()) what += ": " + setup.Output;
    return Fail("worktree setup failed: " + what);
  }
  return wt;
}

WorktreeCreateFunc MakeWorktreeCreate(std::string repo_root, std::string data_dir, WorkspaceTrust* trust) {
  // area is computed once, when the function is made; trust is captured as a raw pointer.
  return [repo_root = std::move(repo_root), area = WorktreeArea(data_dir), trust](
             std::stop_token stop, const std::string& name) -> Result<CreatedWorktree> {
    return CreateAgentWorktree(std::move(stop), repo_root, area, name, trust);
  };
}

}  // namespace kolu::agentchat
