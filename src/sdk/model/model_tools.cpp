// Git, SSH, debug and browser methods of the built-in model. Git runs the real program inside
// the root and SSH hosts come from ~/.ssh/config; debugging, browsing and SSH commands are
// unavailable here and say so.

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/json_read.h"
#include "base/text.h"
#include "git/safe_git.h"
#include "git/service.h"
#include "procutil/run.h"
#include "sdk/model/model_state.h"
#include "sdk/pathguard/pathguard.h"

namespace kolu::sdk::model {

using wire::InvalidParams;
using wire::NotFound;
using wire::ParamBinder;

namespace {

// Upper bound on one git run; RunGit shrinks it further when the request has less time left.
constexpr auto kGitTimeout = std::chrono::seconds(10);
// Cap on the bytes the child may produce, handed to procutil as MaxOutputBytes (1 MiB).
constexpr int64_t kGitOutputCap = 1'048'576;

// Parameters shared by every git.* method; each method reads only the fields it needs, and an
// absent field stays empty or false.
struct GitParams {
  std::string directory, path, message;
  bool staged = false;
};

// Outcome of one git run: ok is false when hardening refused the run, when procutil gave no
// status, or when the request's own time ran out; truncated says whether either stream was cut to
// fit the reply.
struct GitRun {
  bool ok = false;
  bool truncated = false;
  procutil::Result result;
};

GitRun RunGit(const wire::CallContext& ctx, const std::string& dir, std::vector<std::string> args) {
  procutil::Options o;
  o.Path = "git";
  o.Args = std::move(args);
  o.Env = git::ChildEnvironment();
  o.Dir = dir;
  // The timeout is the smaller of the request's remaining time and 10 s, never under 1 ms. With 3
  // ms left the run gets 3 ms and ctx_bounds is true; with 30 s left it gets 10 s and ctx_bounds
  // is false; a request already past its end still gets 1 ms rather than zero.
  auto left = ctx.Remaining();
  bool ctx_bounds = left < kGitTimeout;
  o.Timeout = ctx_bounds ? std::max<std::chrono::nanoseconds>(left, std::chrono::milliseconds(1))
                         : std::chrono::nanoseconds(kGitTimeout);
  o.MaxOutputBytes = kGitOutputCap;
  // This model has no trust record of its own: the repository's configuration never names a program here.
  GitRun r;
  // When hardening refuses, git is never started: exit code -1 and the refusal message go back as
  // stderr, and ok stays false.
  if (auto safe = git::Harden(ctx.stop, o, /*trusted=*/false); !safe) {
    r.result.ExitCode = -1;
    r.result.Stderr = safe.error().Message();
    return r;
  }
  procutil::Outcome out = procutil::Run(ctx.stop, o);
  r.result = std::move(out.result);
  // Both streams together stay inside one reply frame.
  bool cut_out = false, cut_err = false;
  // Stdout gets three quarters of the budget and stderr one quarter, 576 KiB and 192 KiB of
  // encoded JSON with the 768 KiB budget. FitText returns a view into the field itself, so the
  // prefix is copied into a new string before the field is replaced.
  r.result.Stdout = std::string(FitText(r.result.Stdout, kReplyBudget * 3 / 4, cut_out));
  r.result.Stderr = std::string(FitText(r.result.Stderr, kReplyBudget / 4, cut_err));
  r.truncated = cut_out || cut_err;
  // The request's own end (not git's 10 s limit) counts as a failed run.
  r.ok = out.status.has_value() && !(ctx_bounds && r.result.TimedOut);
  return r;
}

// An empty directory parameter means the root itself; a path that resolves outside the root comes
// back as the resolver's error.
std::expected<std::string, wire::RpcError> GitDir(AppState::State& s, const GitParams& p) {
  return pathguard::ResolveContained(s.Root(), p.directory.empty() ? "." : p.directory);
}

Reply GitReply(AppState::State& s, const wire::CallContext& ctx, std::string_view method, std::string_view params,
               bool& truncated);

// Entry for every git.* method: builds the reply, then adds "truncated": true to object replies
// when either git stream was cut. Error replies pass through unmarked.
Reply Git(AppState::State& s, const wire::CallContext& ctx, std::string_view method, std::string_view params) {
  bool truncated = false;
  Reply r = GitReply(s, ctx, method, params, truncated);
  if (r && truncated && r->is_object()) (*r)["truncated"] = true;
  return r;
}

Reply GitReply(AppState::State& s, const wire::CallContext& ctx, std::string_view method, std::string_view params,
               bool& truncated) {
  GitParams p;
  ParamBinder b(params);
  // All four keys are bound whatever the method, and a binding failure ends the call before any
  // directory is resolved or git runs.
  b.Str("directory", p.directory).Str("path", p.path).Bool("staged", p.staged).Str("message", p.message);
  if (b.Failed()) return Err(*b.Error());
  // Checked before the directory is resolved, so a blank or whitespace-only message never reaches
  // git commit.
  if (method == "git.commit" && Blank(p.message)) return Err(InvalidParams("message is required"));
  auto dir = GitDir(s, p);
  if (!dir) return Err(dir.error());
  // A failed run reports git as unavailable. A nonzero exit, as outside a repository, reports
  // is_repo false together with git's stderr. Otherwise the porcelain v1 text, with its branch
  // header line from -b, is returned as is.
  if (method == "git.status") {
    GitRun r = RunGit(ctx, *dir, {"status", "--porcelain=v1", "-b"});
    truncated = r.truncated;
    if (!r.ok) return json{{"available", false}, {"is_repo", false}, {"directory", *dir}};
    if (r.result.ExitCode != 0)
      return json{{"available", true},
                  {"is_repo", false},
                  {"directory", *dir},
                  {"exit_code", r.result.ExitCode},
                  {"stderr", r.result.Stderr}};
    return json{{"available", true}, {"is_repo", true}, {"directory", *dir}, {"status", r.result.Stdout}};
  }
  if (method == "git.diff") {
    std::vector<std::string> args = {"diff"};
    if (p.staged) args.push_back("--cached");
    if (!p.path.empty()) {
      // The path is resolved against the root, not against directory, and passed after "--" so git
      // reads it as a path even when it begins with a dash.
      auto file = pathguard::ResolveContained(s.Root(), p.path);
      if (!file) return Err(file.error());
      args.push_back("--");
      args.push_back(*file);
    }
    GitRun r = RunGit(ctx, *dir, args);
    truncated = r.truncated;
    if (!r.ok) return json{{"available", false}, {"directory", *dir}};
    return json{{"available", true}, {"directory", *dir}, {"diff", r.result.Stdout}, {"exit_code", r.result.ExitCode}};
  }
  if (method == "git.commit") {
    // The message goes as its own argument rather than through a shell, so its contents reach git
    // unchanged. Exit code, stdout and stderr are all returned for the caller to judge; a nonzero
    // exit such as nothing to commit is not turned into an error here.
    GitRun r = RunGit(ctx, *dir, {"commit", "-m", p.message});
    truncated = r.truncated;
    if (!r.ok) return json{{"available", false}, {"directory", *dir}};
    return json{{"available", true},
                {"directory", *dir},
                {"exit_code", r.result.ExitCode},
                {"stdout", r.result.Stdout},
                {"stderr", r.result.Stderr}};
  }
  // Only git.log, git.branches or git.worktrees can reach this point, since ToolMethod admits just
  // the six listed names; the final else is git.worktrees.
  std::vector<std::string> args;
  if (method == "git.log")
    args = {"log", "-n", "20", "--oneline"};
  else if (method == "git.branches")
    args = {"branch", "--list"};
  else
    args = {"worktree", "list", "--porcelain"};
  GitRun r = RunGit(ctx, *dir, args);
  truncated = r.truncated;
  if (!r.ok) return json{{"available", false}, {"directory", *dir}, {"text", ""}};
  // Here available follows the exit code, so a directory that is not a repository answers
  // available false, with the exit code and whatever stdout git gave.
  return json{{"available", r.result.ExitCode == 0},
              {"directory", *dir},
              {"text", r.result.Stdout},
              {"exit_code", r.result.ExitCode}};
}

// Lists host aliases from $HOME/.ssh/config. A missing or empty HOME, or a file that cannot be
// opened, gives an empty list rather than an error.
Reply SSHList() {
  json hosts = json::array();
  const char* home = std::getenv("HOME");
  if (!home || !*home) return json{{"hosts", hosts}};
  std::ifstream in(std::string(home) + "/.ssh/config", std::ios::binary);
  if (!in) return json{{"hosts", hosts}};
  std::string line;
  while (std::getline(in, line)) {
    // Reading stops at the first line of 4 MiB or more, keeping the hosts collected before it.
    if (line.size() + 1 > 4'194'304) break;
    std::string t = Trimmed(line);
    if (t.empty() || t[0] == '#') continue;
    // The line is split on whitespace and the keyword is compared ignoring ASCII case, so "Host"
    // and "HOST" both match; a "Host=name" form stays one token and is skipped.
    std::istringstream fields(t);
    std::string key, f;
    fields >> key;
    std::vector<std::string> rest;
    while (fields >> f) rest.push_back(f);
    if (rest.empty() || base::ToLowerASCII(key) != "host") continue;
    // Patterns containing *, ? or ! are left out, as they name no single host: "Host web db*"
    // yields only "web". A host named in several blocks appears once per occurrence.
    for (const auto& h : rest)
      if (h.find_first_of("*?!") == std::string::npos) hosts.push_back(h);
  }
  return json{{"hosts", hosts}};
}

// Turns the breakpoints into path and line objects, in stored order.
json BreakpointList(const std::vector<Breakpoint>& bps) {
  json list = json::array();
  for (const auto& bp : bps) list.push_back({{"path", bp.path}, {"line", bp.line}});
  return list;
}

// No debugger and no browser stand behind the built-in model: what would start, move or read
// one fails as unavailable instead of answering for something that did not happen.
wire::RpcError Unavailable(std::string_view what) {
  // Every missing feature shares the internal-error code, with the message "<what> unavailable":
  // Unavailable("browser") reads "browser unavailable".
  return wire::RpcError{wire::kCodeInternalError, std::string(what) + " unavailable", {}};
}

// Configs come back as an empty list, and status as a fixed idle state with the stored breakpoint
// count. The breakpoint methods edit the list, and every other listed debug method fails as
// unavailable.
Reply Debug(AppState::State& s, std::string_view method, std::string_view params) {
  if (method == "debug.configs" || method == "debug.configs.list") return json{{"configs", json::array()}};
  if (method == "debug.status") {
    // The lock guards s.breakpoints while its size is read.
    std::lock_guard lock(s.mu);
    return json{{"session_id", ""},
                {"name", ""},
                {"running", false},
                {"state", "unavailable"},
                {"breakpoints", s.breakpoints.size()}};
  }
  const bool breakpoints = method.starts_with("debug.breakpoints");
  if (!breakpoints) return Err(Unavailable("debugger"));
  // Breakpoints are the model's own list: kept for the session that may start later.
  std::string path, line_raw;
  ParamBinder b(params);
  // Line is taken raw so that a JSON number, a numeric string or null all work: 12, "12" and "+12"
  // give 12, anything else 0, which every branch below treats as no line.
  b.Str("path", path).Raw("line", line_raw);
  std::lock_guard lock(s.mu);
  int64_t line = ParseFlexInt(line_raw);
  auto& bps = s.breakpoints;
  // Two breakpoints are the same only when both path and line match.
  auto same = [&](const Breakpoint& bp) { return bp.path == path && bp.line == line; };
  if (method == "debug.breakpoints.set") {
    // Adds only a new pair with a path and a positive line, so setting it twice leaves one entry.
    if (!path.empty() && line > 0 && std::none_of(bps.begin(), bps.end(), same)) bps.push_back({path, line});
  } else if (method == "debug.breakpoints" || method == "debug.breakpoints.toggle") {
    if (!path.empty() && line > 0) {
      size_t before = bps.size();
      std::erase_if(bps, same);
      if (bps.size() == before) bps.push_back({path, line});
    }
  } else if (method == "debug.breakpoints.clear") {
    // With no path, every breakpoint goes; with a path but no positive line, all in that file go;
    // with both, just that one. debug.breakpoints.list matches no branch and only returns the
    // list.
    if (Blank(path)) {
      bps.clear();
    } else {
      std::erase_if(bps, [&](const Breakpoint& bp) { return bp.path == path && (line <= 0 || bp.line == line); });
    }
  }
  return json{{"breakpoints", BreakpointList(bps)}};
}

// The browser methods, all answered here: no browser stands behind the model.
constexpr std::string_view kBrowserMethods[] = {"browser.navigate",
                                                "browser.open",
                                                "browser.tabs",
                                                "browser.eval",
                                                "browser.back",
                                                "browser.forward",
                                                "browser.reload",
                                                "browser.snapshot",
                                                "browser.screenshot",
                                                "browser.click",
                                                "browser.fill",
                                                "browser.wait",
                                                "browser.assert",
                                                "browser.console",
                                                "browser.errors",
                                                "browser.wait_text",
                                                "browser.viewport.preset",
                                                "browser.network.failures"};

// Only browser.tabs answers, with no tabs; every other browser method fails as unavailable.
Reply BrowserMethod(std::string_view method) {
  if (method == "browser.tabs") return json{{"tabs", json::array()}};
  return Err(Unavailable("browser"));
}

}  // namespace

// Reads an integer given either as a JSON integer or as a decimal string. Empty text, null,
// unparseable JSON, a float, a bool, or a string with any other text all give 0: " +7 " inside
// quotes gives 7, 7.5 gives 0, "7x" gives 0.
int64_t ParseFlexInt(const std::string& raw) {
  std::string t = Trimmed(raw);
  if (t.empty() || t == "null") return 0;
  json v;
  if (!base::ParseJSONBounded(t, v)) return 0;
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_string()) {
    std::string s = Trimmed(v.get<std::string>());
    const char* b = s.data();
    const char* e = s.data() + s.size();
    // A leading plus is skipped because from_chars accepts only a minus sign; the b != e test then
    // rejects a lone "+".
    if (b != e && *b == '+') ++b;
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(b, e, n);
    if (ec == std::errc() && ptr == e && b != e) return n;
  }
  return 0;
}

// Claims any git. or debug. name, the three ssh names and the listed browser names. Unknown git.
// and debug. names are claimed too, and ToolMethod then answers them as method-not-found.
bool IsToolMethod(std::string_view m) {
  return m.starts_with("git.") || m == "ssh.list" || m == "ssh.hosts" || m == "ssh.exec" || m.starts_with("debug.") ||
         std::ranges::find(kBrowserMethods, m) != std::end(kBrowserMethods);
}

// Anything not git, ssh or debug falls through to BrowserMethod, so a name that IsToolMethod
// rejects would come back as browser unavailable.
Reply ToolMethod(AppState::State& s, const wire::CallContext& ctx, std::string_view method, std::string_view params) {
  if (method.starts_with("git.")) {
    static constexpr std::string_view kGit[] = {"git.status", "git.diff",     "git.commit",
                                                "git.log",    "git.branches", "git.worktrees"};
    if (std::find(std::begin(kGit), std::end(kGit), method) == std::end(kGit)) return Err(wire::MethodNotFound());
    return Git(s, ctx, method, params);
  }
  if (method == "ssh.list" || method == "ssh.hosts") return SSHList();
  if (method == "ssh.exec") {
    std::string command, host, alias;
    ParamBinder b(params);
    b.Str("command", command).Str("host", host).Str("alias", alias);
    if (b.Failed()) return Err(*b.Error());
    // Either host or alias may name the target. A malformed call gets invalid-params before the
    // unavailable answer.
    if (Blank(command) || (Blank(host) && Blank(alias))) return Err(InvalidParams("host and command are required"));
    return Err(Unavailable("ssh exec"));
  }
  if (method.starts_with("debug.")) {
    static constexpr std::string_view kDebug[] = {"debug.start",
                                                  "debug.stop",
                                                  "debug.snapshot",
                                                  "debug.step",
                                                  "debug.status",
                                                  "debug.configs",
                                                  "debug.configs.list",
                                                  "debug.continue",
                                                  "debug.restart",
                                                  "debug.breakpoints",
                                                  "debug.breakpoints.toggle",
                                                  "debug.breakpoints.set",
                                                  "debug.breakpoints.list",
                                                  "debug.breakpoints.clear"};
    if (std::find(std::begin(kDebug), std::end(kDebug), method) == std::end(kDebug)) return Err(wire::MethodNotFound());
    return Debug(s, method, params);
  }
  return BrowserMethod(method);
}

}  // namespace kolu::sdk::model
