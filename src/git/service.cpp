/*
 * Gives the Service its common run path and checks the values that callers pass in. Raw builds one
 * git run: the repository folder, a prompt-free environment, an output cap and a time limit from
 * RunTimeout. It passes the run through Harden, shows it to OnRun and starts it. Run and
 * RunWithStdin turn Raw's result into output or a CommandError through Finish. Changing actions go
 * through Locked, which holds the repository's ActionGate from the Registry, and Note then drops
 * the status cache and announces the change. Git screens raw caller arguments with CheckGitArgs,
 * and CleanRel, CheckedRel and AbsInRepo keep paths inside the repository.
 */
#include "git/service.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "base/text.h"
#include "eventbus/eventbus.h"
#include "git/registry.h"
#include "git/safe_git.h"
#include "procutil/child_env.h"
#include "procutil/run.h"

namespace kolu::git {
namespace fs = std::filesystem;

namespace {

constexpr size_t kErrorTextCap = 500;

// This trims the text and keeps at most kErrorTextCap bytes. Finish uses it on both streams of a
// failed run.
std::string Cut(std::string_view s) {
  s = base::TrimSpace(s);
  return std::string(s.substr(0, std::min(s.size(), kErrorTextCap)));
}

// This joins with single spaces and no quoting, so the result is only fit for messages.
std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

}  // namespace

// The inherited environment with terminal prompts turned off, so a git that
// wants credentials fails instead of waiting on a terminal nobody watches.
// No optional index lock either: a read of the panel's must never make the
// user's own git fail with "index.lock: File exists".
std::vector<std::string> ChildEnvironment() {
  return procutil::ChildEnvironmentWith({"GIT_TERMINAL_PROMPT=0", "GIT_OPTIONAL_LOCKS=0"});
}

// Stop is checked before the deadline, so a context that is both canceled and expired reports
// canceled.
Status Context::Ended() const {
  if (stop.stop_requested()) return Fail("context canceled", base::kCanceled);
  if (deadline && std::chrono::steady_clock::now() >= *deadline)
    return Fail("context deadline exceeded", base::kTimeout);
  return {};
}

// The detail falls back from stderr to stdout to the exit code, for example "git push: exit 1".
std::string CommandError::Message() const {
  std::string detail = base::TrimSpaceCopy(Stderr);
  if (detail.empty()) detail = base::TrimSpaceCopy(Stdout);
  if (detail.empty()) detail = "exit " + std::to_string(ExitCode);
  return Tool + " " + JoinArgs(Args) + ": " + detail;
}

// A non-reentrant caller is refused whenever the gate is busy. A reentrant caller nests, and
// depth_ counts the nesting so the gate frees only at the matching last Leave.
bool ActionGate::TryEnter(bool reentrant) {
  std::lock_guard lock(mu_);
  if (!busy_) {
    busy_ = true;
    depth_ = 1;
    return true;
  }
  if (reentrant && depth_ > 0) {
    ++depth_;
    return true;
  }
  return false;
}

void ActionGate::Leave() {
  std::lock_guard lock(mu_);
  // An unmatched Leave at depth zero is ignored instead of driving the depth negative.
  if (depth_ <= 0) return;
  if (--depth_ == 0) busy_ = false;
}

bool ActionGate::Busy() const {
  std::lock_guard lock(mu_);
  return busy_;
}

Error TimedOutError(std::string_view tool, const std::vector<std::string>& args) {
  return Error(std::string(tool) + " " + JoinArgs(args) + ": timed out", base::kTimeout);
}

// The order matters: a start failure comes first, then a time-out even if git exited 0, then the
// exit code. A successful run returns its kept stdout even when it was truncated.
Result<std::string> Finish(std::string_view tool, const std::vector<std::string>& args, Result<RunResult> run) {
  if (!run) return Fail(run.error());
  if (run->TimedOut) return Fail(TimedOutError(tool, args));
  if (run->ExitCode == 0) return std::move(run->Stdout);
  CommandError e{std::string(tool), args, run->ExitCode, Cut(run->Stderr), Cut(run->Stdout)};
  return Fail(e.ToError());
}

// ---------------------------------------------------------------------------
// Service

Service Service::New(std::string_view repo, std::shared_ptr<Registry> registry) {
  Service s;
  s.registry_ = registry ? std::move(registry) : Registry::Shared();
  s.Repo = Canonical(repo);
  // The gate is fetched at construction, so every Service on the same canonical path shares one
  // gate from the registry.
  s.gate_ = s.registry_->GateFor(s.Repo);
  return s;
}

std::shared_ptr<ActionGate> Service::Gate() const {
  // Fills the gate lazily for a Service that did not come from New. registry_ must be set.
  if (!gate_) gate_ = registry_->GateFor(Repo);
  return gate_;
}

// The copy keeps every other field (Bus, Trusted, OnRun, Timeout). A blank repo keeps the current
// repository.
Service Service::At(std::string_view repo) const {
  Service copy = *this;
  if (!base::IsBlank(repo)) {
    copy.Repo = Canonical(repo);
    copy.gate_ = registry_->GateFor(copy.Repo);
  }
  if (!copy.gate_) copy.gate_ = registry_->GateFor(copy.Repo);
  return copy;
}

Result<RunResult> Service::Raw(const Context& ctx, std::chrono::nanoseconds timeout, const std::string& input,
                               const std::vector<std::string>& args) const {
  if (Repo.empty()) return Fail("git: repository path required");
  // The context is checked before anything runs, including Harden's configuration scan.
  if (auto ended = ctx.Ended(); !ended) return Fail(ended.error());
  bool deadline_bounds = false;
  timeout = RunTimeout(ctx, timeout, &deadline_bounds);
  procutil::Options o;
  o.Path = "git";
  o.Args = args;
  o.Dir = Repo;
  o.Env = ChildEnvironment();
  // Stdin is attached only for non-empty input.
  if (!input.empty()) o.Stdin = input;
  o.Timeout = timeout;
  o.MaxOutputBytes = kMaxOutputBytes;
  // Harden may itself run git (the configuration scan) under the same stop token. A refusal here
  // means OnRun never sees the run.
  if (auto safe = Harden(ctx.stop, o, Trusted); !safe) return Fail(safe.error());
  // OnRun receives the caller's arguments, not the hardened list.
  if (OnRun) OnRun(args);
  procutil::Outcome out = procutil::Run(ctx.stop, o);
  if (!out.status) {
    if (out.status.error().Is(base::kCanceled)) return Fail("context canceled", base::kCanceled);
    return Fail(out.status.error());
  }
  // A time-out cut short by the context's deadline is reported as the deadline. Any other time-out
  // stays in the result for Finish to report.
  if (out.result.TimedOut && deadline_bounds) return Fail("context deadline exceeded", base::kTimeout);
  return RunResult{out.result.ExitCode, std::move(out.result.Stdout), std::move(out.result.Stderr), out.result.TimedOut,
                   out.result.Truncated};
}

// For example, with Timeout 0 and timeout 0 the limit is 30 s. With a deadline 5 s away it becomes
// 5 s and *by_deadline is set. With a past deadline it floors at 1 ms so the run still starts and
// ends at once. by_deadline must not be null.
std::chrono::nanoseconds Service::RunTimeout(const Context& ctx, std::chrono::nanoseconds timeout,
                                             bool* by_deadline) const {
  if (Timeout > std::chrono::nanoseconds::zero()) timeout = Timeout;
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = kDefaultTimeout;
  *by_deadline = false;
  if (ctx.deadline) {
    auto left = *ctx.deadline - std::chrono::steady_clock::now();
    if (left < timeout) {
      timeout = std::max<std::chrono::nanoseconds>(left, std::chrono::milliseconds(1));
      *by_deadline = true;
    }
  }
  return timeout;
}

Result<std::string> Service::Run(const Context& ctx, const std::vector<std::string>& args,
                                 std::chrono::nanoseconds timeout) const {
  return Finish("git", args, Raw(ctx, timeout, {}, args));
}

Result<std::string> Service::RunWithStdin(const Context& ctx, const std::string& input,
                                          const std::vector<std::string>& args) const {
  // A zero timeout selects the service's rule, which is Timeout or kDefaultTimeout.
  return Finish("git", args, Raw(ctx, {}, input, args));
}

Result<std::string> Service::Git(const Context& ctx, const std::vector<std::string>& args) const {
  if (auto ok = CheckGitArgs(args); !ok) return Fail(ok.error());
  return Run(ctx, args);
}

// A busy gate refuses instead of waiting. The Leave guard releases the gate on every exit from
// action, and the local shared_ptr keeps the gate alive meanwhile.
Status Service::Locked(const Context& ctx, const std::function<Status()>& action) const {
  if (Repo.empty()) return Fail("git: repository path required");
  if (auto ended = ctx.Ended(); !ended) return ended;
  auto gate = Gate();
  if (!gate->TryEnter(false)) return Fail("git: another git action is in progress");
  struct Leave {
    ActionGate& g;
    ~Leave() { g.Leave(); }
  } leave{*gate};
  return action();
}

Status Service::Note(Status result) const {
  // The cache is dropped whatever the result, and the event is published only on success.
  InvalidateStatusCache();
  if (result && Bus) Bus->Publish(eventbus::kGitStatusChanged, Repo);
  return result;
}

// Any failure to run, time-out or non-zero exit reads as false, so callers cannot tell "no" from
// "could not ask". want_output also requires non-blank stdout.
bool Service::Probe(const Context& ctx, const std::vector<std::string>& args, bool want_output) const {
  auto r = Raw(ctx, {}, {}, args);
  if (!r || r->TimedOut || r->ExitCode != 0) return false;
  return !want_output || !base::IsBlank(r->Stdout);
}

bool Service::HasHeadCommit(const Context& ctx) const {
  return Probe(ctx, {"rev-parse", "--verify", "--quiet", "HEAD"});
}
bool Service::RefExists(const Context& ctx, const std::string& ref) const {
  return Probe(ctx, {"rev-parse", "-q", "--verify", ref});
}
bool Service::PathInHEAD(const Context& ctx, const std::string& path) const {
  return Probe(ctx, {"cat-file", "-e", "HEAD:" + path});
}
bool Service::PathInIndex(const Context& ctx, const std::string& path) const {
  return Probe(ctx, {"ls-files", "--error-unmatch", "--", path});
}
bool Service::HasUpstream(const Context& ctx) const {
  return Probe(ctx, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"}, true);
}

// A lexically clean path inside the repository can still leave it through a
// symbolic link on the way: every existing step is resolved and must stay
// below the repository's own resolved folder.
Result<std::string> Service::CheckedRel(std::string_view path) const {
  // The walk starts at Repo and stops at the first component that does not exist. Only symbolic
  // links are resolved. For example, with Repo /r and rel "a/b" where /r/a links to /etc, the link
  // resolves to "../etc" relative to /r and is refused. If the repository itself cannot be
  // resolved, the cleaned path is returned unchecked.
  auto rel = CleanRel(path);
  if (!rel) return rel;
  if (Repo.empty()) return rel;
  std::error_code ec;
  fs::path root = fs::weakly_canonical(Repo, ec);
  if (ec) return rel;
  fs::path cur = Repo;
  for (const auto& part : fs::path(*rel)) {
    cur /= part;
    struct stat st;
    if (::lstat(cur.c_str(), &st) != 0) break;  // nothing further exists to follow
    if (!S_ISLNK(st.st_mode)) continue;
    fs::path target = fs::weakly_canonical(cur, ec);
    if (ec) return Fail("git: path escapes repository", kRefused);
    auto r = target.lexically_relative(root);
    // An empty result means no relative form exists, for example on another root.
    if (r.empty() || *r.begin() == "..") return Fail("git: path escapes repository", kRefused);
  }
  return rel;
}

// The check is lexical only. With Repo /r, "a/../b" gives "/r/b" and "../x" is refused. A trailing
// "/" is dropped, so "." gives "/r".
Result<std::string> Service::AbsInRepo(std::string_view rel) const {
  fs::path joined = (fs::path(Repo) / std::string(rel)).lexically_normal();
  auto r = joined.lexically_relative(fs::path(Repo));
  if (r.empty() || *r.begin() == "..") return Fail("git: path escapes repository", kRefused);
  std::string out = joined.string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// ---------------------------------------------------------------------------
// Checks

std::string Canonical(std::string_view path_in) {
  // A blank path gives "", which means no repository. If absolute() fails, the given path is used
  // as is. For example " /a/b/../c/ " becomes "/a/c", while "/" stays "/".
  std::string_view t = base::TrimSpace(path_in);
  if (t.empty()) return {};
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(std::string(t)), ec);
  if (ec) p = fs::path(std::string(t));
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// A name reaches git exactly as git gave it: never trimmed, "\\" and line
// breaks kept (they are legal in names, and every run is argv with literal
// pathspecs, so none of them can change what git matches).
Result<std::string> CleanRel(std::string_view path_in) {
  // This refuses empty text, NUL, a leading "/" and a "X:/" drive form. Empty and "." segments are
  // dropped and ".." is refused anywhere, even in "a/../b". So "./a//b/" gives "a/b", and "./"
  // becomes empty and is refused.
  if (path_in.empty() || path_in.find('\0') != std::string_view::npos) return Fail("git: invalid path", kRefused);
  std::string p(path_in);
  if (p.front() == '/' || (p.size() > 2 && p[1] == ':' && p[2] == '/'))
    return Fail("git: path escapes repository", kRefused);
  std::string out;
  size_t pos = 0;
  while (pos <= p.size()) {
    size_t end = p.find('/', pos);
    if (end == std::string::npos) end = p.size();
    std::string_view seg(p.data() + pos, end - pos);
    pos = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") return Fail("git: path escapes repository", kRefused);
    if (!out.empty()) out += '/';
    out += seg;
  }
  if (out.empty()) return Fail("git: invalid path", kRefused);
  return out;
}

// Bytes below 33 (controls and space) and 127 count as unsafe. Bytes of 128 and above pass.
bool UnsafeGitToken(std::string_view text) {
  if (text.starts_with("-")) return true;
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 33 || u == 127;
  });
}

// The trimmed name is checked only for these characters and sequences. The caller still passes its
// own value on.
Status ValidateBranch(std::string_view name_in) {
  std::string_view name = base::TrimSpace(name_in);
  if (name.empty()) return Fail("git: branch name required", kRefused);
  if (name.starts_with("-") || name.find_first_of(" ~^:\\") != std::string_view::npos ||
      name.find("..") != std::string_view::npos || name.find("@{") != std::string_view::npos)
    return Fail("git: invalid branch name", kRefused);
  return {};
}

namespace {

// Commands a caller may name. Anything else (an alias, which the
// repository's configuration could point at a shell command, or an option
// before the command) is refused; so are the commands that exist to run
// other programs.
constexpr std::string_view kKnownCommands[] = {
    "add",          "am",          "apply",       "blame",       "branch",        "cat-file",   "checkout",
    "cherry",       "cherry-pick", "clean",       "commit",      "count-objects", "describe",   "diff",
    "diff-files",   "diff-index",  "diff-tree",   "fetch",       "for-each-ref",  "grep",       "init",
    "log",          "ls-files",    "ls-remote",   "ls-tree",     "merge",         "merge-base", "mv",
    "name-rev",     "notes",       "pull",        "push",        "range-diff",    "rebase",     "reflog",
    "remote",       "reset",       "restore",     "rev-list",    "rev-parse",     "revert",     "rm",
    "shortlog",     "show",        "show-branch", "show-ref",    "stash",         "status",     "switch",
    "symbolic-ref", "tag",         "worktree",    "whatchanged", "version"};

// Options that start a program, read configuration from the caller, or
// write wherever the caller says.
constexpr std::string_view kRefusedOptions[] = {"--upload-pack",
                                                "--receive-pack",
                                                "--exec",
                                                "--config-env",
                                                "--config",
                                                "--output",
                                                "--ext-diff",
                                                "--textconv",
                                                "--exec-path",
                                                "--git-dir",
                                                "--work-tree",
                                                "--template",
                                                "--open-files-in-pager",
                                                "--run-command"};

// The exact option or its "=value" form matches. "--output-directory" does not match "--output"
// because the next character must be "=".
bool RefusedOption(std::string_view a) {
  for (std::string_view o : kRefusedOptions) {
    if (a == o || (a.starts_with(o) && a.size() > o.size() && a[o.size()] == '=')) return true;
  }
  return false;
}

}  // namespace

Status CheckGitArgs(const std::vector<std::string>& args) {
  if (args.empty()) return Fail("git: command required", kRefused);
  // The command must be args[0] itself, so any global option placed before it makes the lookup
  // fail.
  const std::string& cmd = args[0];
  if (std::find(std::begin(kKnownCommands), std::end(kKnownCommands), cmd) == std::end(kKnownCommands))
    return Fail("git: command not allowed: " + base::Quote(cmd), kRefused);
  bool after_dashes = false;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.find('\0') != std::string_view::npos) return Fail("git: invalid argument", kRefused);
    // After "--" every value is a path, so only the NUL check applies.
    if (after_dashes) continue;
    if (a == "--") {
      after_dashes = true;
      continue;
    }
    if (RefusedOption(a)) return Fail("git: option not allowed: " + base::Quote(a), kRefused);
    // The short forms that run programs: upload-pack of fetch/clone/ls-remote
    // (-u), rebase's exec (-x) and a configuration value (-c).
    bool short_opt = a.size() >= 2 && a[0] == '-' && a[1] != '-';
    if (short_opt) {
      // Any short token holding the letter anywhere counts, so bundled forms such as "-qu" or
      // "-vx" are caught.
      if ((cmd == "fetch" || cmd == "pull" || cmd == "ls-remote") && a.find('u') != std::string_view::npos)
        return Fail("git: option not allowed: " + base::Quote(a), kRefused);
      if (cmd == "rebase" && a.find('x') != std::string_view::npos)
        return Fail("git: option not allowed: " + base::Quote(a), kRefused);
      // Grep, commit and merge-base have their own -c options, so -c is allowed for them.
      if (a.starts_with("-c") && cmd != "grep" && cmd != "commit" && cmd != "merge-base")
        return Fail("git: option not allowed: " + base::Quote(a), kRefused);
    }
    if (cmd == "rebase" && (a == "-i" || a == "--interactive" || a.starts_with("--exec")))
      return Fail("git: option not allowed: " + base::Quote(a), kRefused);
  }
  return {};
}

// ---------------------------------------------------------------------------
// Text functions

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  auto lines = base::SplitLines(text);
  // Git's listings end with a newline: no empty line after it.
  if (lines.back().empty()) lines.pop_back();
  out.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // A CR before the newline belongs to the line break.
    const bool broken = i + 1 < lines.size() || text.ends_with('\n');
    if (broken && line.ends_with('\r')) line.remove_suffix(1);
    out.emplace_back(line);
  }
  return out;
}

// Folding covers ASCII letters only. Equal folds order shorter first and then by plain bytes, so
// "Readme" sorts before "readme", which keeps the order strict.
bool LessFold(std::string_view a, std::string_view b) {
  // Compared in place: status listings sort thousands of paths with this.
  auto lower = [](char c) { return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char la = lower(a[i]);
    const unsigned char lb = lower(b[i]);
    if (la != lb) return la < lb;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

}  // namespace kolu::git
