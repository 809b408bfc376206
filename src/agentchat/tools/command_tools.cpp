// The command, git and terminal tools. A command runs through /bin/sh -c in
// its own process group (time-out, grace, output caps, live output); the full
// output of a long run goes to an owner-only spill file. Git runs fixed
// argument lists in which nothing from the model can become an option, with
// the repository's fsmonitor and hooks switched off.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "agentchat/store/containment.h"
#include "agentchat/tools/json_text.h"
#include "agentchat/tools/runner.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "git/safe_git.h"
#include "git/service.h"
#include "perf/cache_dir.h"
#include "procutil/child_env.h"
#include "procutil/run.h"

namespace kolu::agentchat {
namespace {

constexpr std::chrono::seconds kDefaultCommandTimeout{30};
constexpr std::chrono::seconds kMinCommandTimeout{1};
constexpr std::chrono::seconds kMaxCommandTimeout{180};
// Passed as MaxOutputBytes to both command runs and git runs (262144 bytes, 256 KiB).
constexpr int64_t kStreamCap = 262144;
// When stdout and stderr together exceed this, the full text goes to a spill file and each stream
// is cut to kKeptPerStream.
constexpr size_t kSpillThreshold = 24576;
constexpr size_t kKeptPerStream = 12288;
// Once the live buffer grows past 8 KiB it is trimmed to its last 4 KiB, so the work per chunk
// stays bounded.
constexpr size_t kLiveBufferMax = 8192;
constexpr size_t kLiveBufferKeep = 4096;
constexpr int kLiveLines = 8;
constexpr std::chrono::seconds kGitTimeout{30};
constexpr long kDefaultLogLength = 20;

// Zero or a negative value means the 30 s default. Anything else is clamped to 1 to 180 s, so 500
// ms becomes 1 s and 600000 ms becomes 180 s.
std::chrono::nanoseconds CommandTimeout(long ms) {
  if (ms <= 0) return kDefaultCommandTimeout;
  return std::clamp<std::chrono::nanoseconds>(std::chrono::milliseconds(ms), kMinCommandTimeout, kMaxCommandTimeout);
}

// Keeps letters, digits, - and _ and turns every other byte into _, then cuts the result to 64
// characters. An empty ID gives cmd.
std::string SpillName(std::string_view tool_id) {
  if (tool_id.empty()) return "cmd";
  std::string out;
  for (char c : tool_id) {
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    out += plain ? c : '_';
  }
  return out.substr(0, 64);
}

// The spill folder, made owner-only; refuses a folder that is a link or
// belongs to someone else.
Result<std::string> SpillFolder(const std::string& configured) {
  std::string dir = configured;
  if (dir.empty()) {
    auto d = perf::UserCacheDir("tool-outputs");
    if (!d) return std::unexpected(d.error());
    dir = *d;
  } else if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return FailErrno("agentchat: mkdir " + dir, errno);
  }
  struct stat st {};
  // lstat looks at a link itself rather than its target, so a symbolic link is not a directory and
  // is refused on the next line.
  if (::lstat(dir.c_str(), &st) != 0) return FailErrno("agentchat: stat " + dir, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return Fail("agentchat: unsafe spill folder " + dir);
  // An existing folder whose permission bits differ in either direction is reset to 0700.
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return FailErrno("agentchat: chmod " + dir, errno);
  return dir;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    // An interrupted write is retried. A zero-byte write counts as failure, so the loop cannot
    // spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The spill file's path, or empty when it cannot be written. Names are
// unpredictable (mkstemp) so that nobody can plant a file or link there first.
std::string SpillCommandOutput(const std::string& configured_dir, std::string_view tool_id, std::string_view out,
                               std::string_view err) {
  auto dir = SpillFolder(configured_dir);
  if (!dir) return {};
  // The suffix length 4 given to mkostemps is the length of .log, so only the six X characters are
  // replaced.
  std::string path = *dir + "/" + SpillName(tool_id) + "-XXXXXX.log";
  base::UniqueFd fd(::mkostemps(path.data(), 4, O_CLOEXEC));
  if (fd.get() < 0) return {};
  std::string body;
  if (!out.empty()) body.append("=== STDOUT ===\n").append(out).append("\n");
  if (!err.empty()) body.append("=== STDERR ===\n").append(err).append("\n");
  // On a failed write or flush the partial file is removed. The descriptor closes when fd goes out
  // of scope.
  if (!WriteAll(fd.get(), body) || ::fsync(fd.get()) != 0) {
    ::unlink(path.c_str());
    return {};
  }
  return path;
}

// Text at or under the limit, and any limit below 64, comes back whole. Otherwise 35% of the limit
// is kept from the head and the rest from the tail. For limit 12288 that is 4300 plus 7988 bytes,
// and a 30000-byte text reports 17712 bytes spilled. The marker line comes on top of the limit.
std::string HeadTailString(std::string_view text, size_t limit) {
  if (limit < 64 || limit >= text.size()) return std::string(text);
  const size_t head = limit * 35 / 100, tail = limit - head;
  return fmt::format("{}\n... [spilled {} bytes; see outputFile] ...\n{}", text.substr(0, head), text.size() - limit,
                     text.substr(text.size() - tail));
}

std::string LastNonEmptyLines(std::string_view text, int n) {
  while (text.ends_with('\n')) text.remove_suffix(1);
  std::vector<std::string_view> kept;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (!base::TrimSpace(line).empty()) kept.push_back(line);
    start = end + 1;
  }
  // Keeps the last n non-blank lines in their original order, joined by single newlines.
  const size_t from = kept.size() > static_cast<size_t>(n) ? kept.size() - static_cast<size_t>(n) : 0;
  std::string out;
  for (size_t i = from; i < kept.size(); ++i) {
    if (!out.empty()) out += '\n';
    out += kept[i];
  }
  return out;
}

// The recent output of one command run, for the chat's live view.
struct LiveTail {
  // Guards buffer, which the chunk callback both appends to and trims.
  std::mutex mu;
  std::string buffer;
};

}  // namespace

std::string Runner::RunCommand(std::stop_token stop, const std::string& tool_id, const std::string& command_in,
                               long timeout_ms) {
  // Surrounding whitespace is trimmed, and a blank command is refused before any process starts.
  const std::string command(base::TrimSpace(command_in));
  if (command.empty()) return ToolError("bad_args", "command required");
  procutil::Options opts;
  opts.Path = "/bin/sh";
  opts.Args = {"-c", command};
  opts.Dir = Root();
  // These two variables keep git and its credential manager from prompting for input that a
  // command without a terminal could not give.
  opts.Env = procutil::ChildEnvironmentWith({"GIT_TERMINAL_PROMPT=0", "GCM_INTERACTIVE=never"});
  opts.Timeout = CommandTimeout(timeout_ms);
  opts.MaxOutputBytes = kStreamCap;
  opts.KeepTail = true;
  opts.Groups = ProcessGroups.get();
  auto live_fn = OnToolLive;
  // Live output is wired up only when a listener exists and the call has an ID to report under.
  if (live_fn && !tool_id.empty()) {
    // The callback shares ownership of the tail, so the tail lives as long as the callback does.
    auto live = std::make_shared<LiveTail>();
    opts.OnChunk = [live, live_fn, tool_id](std::string_view, std::string_view chunk) {
      if (chunk.empty()) return;
      std::string tail;
      {
        std::lock_guard lock(live->mu);
        for (size_t i = 0; i < chunk.size(); ++i) {
          // A carriage return directly before a newline in the same chunk is dropped. A pair split
          // across two chunks keeps its carriage return.
          if (chunk[i] == '\r' && i + 1 < chunk.size() && chunk[i + 1] == '\n') continue;
          live->buffer += chunk[i];
        }
        // Past 8192 bytes, only the last 4096 are kept.
        if (live->buffer.size() > kLiveBufferMax) live->buffer.erase(0, live->buffer.size() - kLiveBufferKeep);
        tail = LastNonEmptyLines(live->buffer, kLiveLines);
      }
      // The listener is called after the lock is released, with at most the last eight non-blank
      // lines.
      if (!tail.empty()) live_fn(tool_id, tail);
    };
  }
  procutil::Outcome run = procutil::Run(stop, opts);
  // A start failure is reported as cmd_missing only for the runner's missing-executable message;
  // every other start failure is runner_unavailable.
  if (!run.status) {
    const std::string& msg = run.status.error().Message();
    return MustJSON({{"ok", false},
                     {"error", msg == "procutil: executable path required" ? "cmd_missing" : "runner_unavailable"},
                     {"message", msg}});
  }
  std::string out = std::move(run.result.Stdout), err = std::move(run.result.Stderr);
  nlohmann::json result = {{"exitCode", run.result.ExitCode}, {"timedOut", run.result.TimedOut}};
  // Spilling is all or nothing: if the file cannot be written, both streams are returned uncut and
  // no outputFile is set.
  if (out.size() + err.size() > kSpillThreshold) {
    const std::string file = SpillCommandOutput(SpillDir, tool_id, out, err);
    if (!file.empty()) {
      out = HeadTailString(out, kKeptPerStream);
      err = HeadTailString(err, kKeptPerStream);
      result["outputFile"] = file;
    }
  }
  result["stdout"] = base::ToValidUTF8(out);
  result["stderr"] = base::ToValidUTF8(err);
  // A run is ok only with exit code 0 and no timeout. A timed-out run is labelled timeout rather
  // than run_failure.
  const bool ok = run.result.ExitCode == 0 && !run.result.TimedOut;
  result["ok"] = ok;
  if (run.result.TimedOut) {
    result["error"] = "timeout";
  } else if (!ok) {
    result["error"] = "run_failure";
  }
  return MustJSON(result);
}

std::string Runner::RunGit(std::stop_token stop, const std::vector<std::string>& args) {
  // An injected git function takes the place of a process. Its result carries only stdout and the
  // arguments, with no stderr or exit code.
  if (Git) {
    auto out = Git(stop, args);
    if (!out) return MustJSON({{"ok", false}, {"error", "run_failure"}, {"message", out.error().Message()}});
    return MustJSON({{"ok", true}, {"stdout", base::ToValidUTF8(*out)}, {"args", args}});
  }
  const std::string r = Root();
  procutil::Options opts;
  opts.Path = "git";
  // -C names the root as the repository explicitly, in addition to running git in that folder.
  opts.Args = {"-C", r};
  opts.Args.insert(opts.Args.end(), args.begin(), args.end());
  opts.Dir = r;
  opts.Env = git::ChildEnvironment();
  opts.Timeout = kGitTimeout;
  opts.MaxOutputBytes = kStreamCap;
  // The repository's own configuration must not turn an agent's git call into a program run.
  if (auto safe = git::Harden(stop, opts, /*trusted=*/false); !safe)
    return MustJSON({{"ok", false}, {"error", "run_failure"}, {"message", safe.error().Message()}});
  procutil::Outcome run = procutil::Run(stop, opts);
  // Any failure to start git is reported as cmd_missing, whatever the cause.
  if (!run.status)
    return MustJSON({{"ok", false}, {"error", "cmd_missing"}, {"message", run.status.error().Message()}});
  nlohmann::json result = {{"ok", run.result.ExitCode == 0},
                           {"stdout", base::ToValidUTF8(run.result.Stdout)},
                           {"stderr", base::ToValidUTF8(run.result.Stderr)},
                           {"exitCode", run.result.ExitCode}};
  if (run.result.ExitCode != 0) result["error"] = "run_failure";
  return MustJSON(result);
}

std::string Runner::GitDiff(std::stop_token stop, const std::string& scope_in, const std::string& path_in) {
  // External diff programs and text conversions come from configuration.
  std::vector<std::string> args = {"diff", "--no-ext-diff", "--no-textconv"};
  // all or head diffs the working tree against HEAD, and cached or staged diffs the index against
  // HEAD. Any other scope, empty included, gives git's default: working tree against index.
  const std::string scope = base::ToLowerASCII(base::TrimSpace(scope_in));
  if (scope == "all" || scope == "head") args.push_back("HEAD");
  if (scope == "cached" || scope == "staged") args.push_back("--cached");
  const std::string_view path = base::TrimSpace(path_in);
  if (!path.empty()) {
    const std::string r = Root();
    // The path must resolve inside the root; otherwise no git call is made.
    auto abs = ResolveInRoot(r, path);
    if (!abs) return ToolError("path_outside_workspace", abs.error().Message());
    std::string use(path_in);
    auto root_abs = AbsolutePath(r);
    if (!r.empty() && root_abs && LexicallyInside(*root_abs, *abs)) {
      // A path inside the root is passed relative to it, or as . for the root itself. Otherwise
      // the text is used as given.
      use = *abs == *root_abs ? "." : abs->substr(root_abs->size() + 1);
    }
    // The -- makes git read what follows as a path, never as an option or a revision.
    args.insert(args.end(), {"--", use});
  }
  return RunGit(stop, args);
}

std::string Runner::GitPaths(std::stop_token stop, bool add, std::vector<std::string> paths) {
  // No paths means the whole root.
  if (paths.empty()) paths.push_back(".");
  const std::string r = Root();
  for (const auto& p : paths) {
    // Every path is checked before any git call, so one bad path means nothing is staged or
    // unstaged.
    if (auto abs = ResolveInRoot(r, p); !abs) return ToolError("path_outside_workspace", abs.error().Message());
  }
  std::vector<std::string> args =
      add ? std::vector<std::string>{"add", "--"} : std::vector<std::string>{"reset", "-q", "HEAD", "--"};
  args.insert(args.end(), paths.begin(), paths.end());
  return RunGit(stop, args);
}

std::string Runner::GitCommit(std::stop_token stop, const std::string& message, const std::vector<std::string>& paths) {
  if (base::TrimSpace(message).empty()) return ToolError("bad_args", "message required");
  if (!paths.empty()) {
    // Staging runs first, and its result is returned unchanged if it classifies as a failure, so
    // no commit happens. With no paths, the commit takes whatever is already staged.
    std::string staged = GitPaths(stop, true, paths);
    if (ClassifyToolFailure("kolu_git_stage", staged).Code != "ok") return staged;
  }
  // The message follows -m as its value, so even text that starts with - is not read as an option.
  return RunGit(stop, {"commit", "-m", message});
}

std::string Runner::TerminalRead(const std::string& id) {
  // Each terminal call copies the shared pointer, so the bridge stays alive for the duration of
  // the call.
  auto t = Terminal;
  if (!t) return ToolError("not_attached", "no terminal bridge");
  auto text = t->Read(id);
  if (!text) return ToolError("terminal_read_failed", text.error().Message());
  return MustJSON({{"ok", true}, {"id", id}, {"text", base::ToValidUTF8(*text)}});
}

std::string Runner::TerminalSend(const std::string& id, const std::string& text) {
  auto t = Terminal;
  if (!t) return ToolError("not_attached", "no terminal bridge");
  if (auto st = t->Send(id, text); !st) return ToolError("terminal_send_failed", st.error().Message());
  return MustJSON({{"ok", true}, {"id", id}});
}

std::string Runner::TerminalList() {
  auto t = Terminal;
  // Listing needs the optional lister face; a bridge without it, or no bridge at all, gives
  // not_attached.
  auto* lister = dynamic_cast<TerminalLister*>(t.get());
  if (lister == nullptr) return ToolError("not_attached", "no terminal bridge");
  auto ids = lister->List();
  if (!ids) return ToolError("terminal_read_failed", ids.error().Message());
  return MustJSON({{"ok", true}, {"terminals", *ids}});
}

std::string Runner::TerminalSendKey(const std::string& id, const std::string& key) {
  auto t = Terminal;
  auto* sender = dynamic_cast<TerminalKeySender*>(t.get());
  if (sender == nullptr) return ToolError("not_attached", "no terminal bridge");
  if (auto st = sender->SendKey(id, key); !st) return ToolError("terminal_send_failed", st.error().Message());
  return MustJSON({{"ok", true}, {"id", id}, {"key", key}});
}

// Maps named keys to the bytes a terminal expects. Names are matched after trimming and
// lowercasing.
std::string TranslateTerminalKey(std::string_view key) {
  static const std::map<std::string, std::string, std::less<>> kKeys = {
      {"enter", "\r"},
      {"return", "\r"},
      {"cr", "\r"},
      {"tab", "\t"},
      {"shift+tab", "\x1b[Z"},
      {"backtab", "\x1b[Z"},
      {"escape", "\x1b"},
      {"esc", "\x1b"},
      {"backspace", "\x7f"},
      {"bs", "\x7f"},
      {"delete", "\x1b[3~"},
      {"del", "\x1b[3~"},
      {"space", " "},
      {"up", "\x1b[A"},
      {"arrowup", "\x1b[A"},
      {"down", "\x1b[B"},
      {"arrowdown", "\x1b[B"},
      {"right", "\x1b[C"},
      {"arrowright", "\x1b[C"},
      {"left", "\x1b[D"},
      {"arrowleft", "\x1b[D"},
      {"home", "\x1b[H"},
      {"end", "\x1b[F"},
      {"pageup", "\x1b[5~"},
      {"pgup", "\x1b[5~"},
      {"pagedown", "\x1b[6~"},
      {"pgdn", "\x1b[6~"},
  };
  const std::string name = base::ToLowerASCII(base::TrimSpace(key));
  if (auto it = kKeys.find(name); it != kKeys.end()) return it->second;
  std::string_view chord = name;
  // Each listed prefix is stripped in turn when present, so ctrl+a, control+a and c-a all reduce
  // to a.
  for (std::string_view prefix : {"ctrl+", "control+", "c-"})
    if (chord.starts_with(prefix)) chord.remove_prefix(prefix.size());
  // chord != name ensures that a prefix was actually removed, so a bare a is not taken as a
  // control key. A letter maps to its control code by subtracting 0x60, so ctrl+c gives 0x03;
  // ctrl+[ gives escape.
  if (chord.size() == 1 && chord != name) {
    const char c = chord[0];
    if (c >= 'a' && c <= 'z') return std::string(1, static_cast<char>(c - 0x60));
    if (c == '[') return "\x1b";
  }
  // Anything else is sent exactly as given, without the trimming and lowercasing used for
  // matching.
  return std::string(key);
}

}  // namespace kolu::agentchat
