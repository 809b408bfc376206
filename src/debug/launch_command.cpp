/*
 * Turns a parsed launch configuration into what actually gets started. AdapterSpecFor picks a
 * debug adapter from the runtime executable or from type and mode, and AdapterCommand finds that
 * adapter through an optional injected lookup. UsesStdioDAP and DAPListenAddr then decide whether
 * to talk to it over stdio or over an announced address. LaunchArgs and AttachArgs build the JSON
 * for the debug protocol's launch and attach requests. CommandFromConfig builds a plain program
 * and argument list once SafeCommandFields has passed the text fields, and ManagedEnv builds the
 * child's environment.
 */
#include "debug/launch_command.h"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "base/look_path.h"
#include "base/text.h"
#include "netutil/url.h"
#include "procutil/child_env.h"

namespace kolu::debug {
namespace {

using nlohmann::json;

// Plain substring test; callers lower-case both sides first when case must not matter.
bool Contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Hands back a shared static empty vector when the list is absent, so callers can iterate an
// optional list without copying it, and the reference stays valid after return.
const std::vector<std::string>& ListOr(const std::optional<std::vector<std::string>>& list) {
  static const std::vector<std::string> kEmpty;
  return list ? *list : kEmpty;
}

// NUL, CR or LF in any command field makes SafeCommandFields reject the whole configuration.
bool HasBadChar(std::string_view s) {
  return s.find('\0') != std::string_view::npos || s.find('\r') != std::string_view::npos ||
         s.find('\n') != std::string_view::npos;
}

// Debian names lldb's adapter lldb-vscode (with the LLVM version); newer
// releases call it lldb-dap.
// Types whose configuration only names a page to open.
constexpr std::string_view kPageTypes[] = {"url", "chrome", "msedge", "browser", "firefox", "pwa-chrome", "pwa-msedge"};
// Exact match only, so the caller must pass a type that is already lower-cased (and trimmed where
// that matters).
bool IsPageType(std::string_view lower_type) {
  return std::find(std::begin(kPageTypes), std::end(kPageTypes), lower_type) != std::end(kPageTypes);
}

// Tried in this order by AdapterCommand; the first name the lookup finds wins.
constexpr const char* kLLDBAdapters[] = {"lldb-dap", "lldb-vscode", "lldb-vscode-14"};

}  // namespace

// An injected LookPath takes precedence over the real PATH search, which lets callers control
// which adapters appear installed.
Result<std::string> Look(const AdapterLauncher& launcher, std::string_view name) {
  if (launcher.LookPath) return launcher.LookPath(name);
  return base::LookPath(name);
}

bool Installed(const AdapterLauncher& launcher, std::string_view name) { return Look(launcher, name).has_value(); }

// Case-insensitive substring match anywhere in the text, so "/usr/bin/DLV" and "dlv-wrapper" both
// count as adapters.
bool IsDebugAdapter(std::string_view text) {
  const std::string lower = base::ToLowerASCII(text);
  return Contains(lower, "dlv") || Contains(lower, "debugpy") || Contains(lower, "lldb-dap") ||
         Contains(lower, "lldb-vscode");
}

std::optional<AdapterSpec> AdapterSpecFor(const LaunchConfig& c) {
  const std::string exe = base::ToLowerASCII(c.RuntimeExecutable);
  const std::string type = base::ToLowerASCII(c.Type);
  const std::string mode = base::ToLowerASCII(c.Mode);
  const auto& rargs = ListOr(c.RuntimeArgs);
  if (Contains(exe, "dlv") || (type == "go" && mode == "debug"))
    return AdapterSpec{"dlv", rargs.empty() ? std::vector<std::string>{"dap", "--listen=127.0.0.1:0"} : rargs};
  if (Contains(exe, "debugpy") || (type == "python" && mode == "debug"))
    return AdapterSpec{"python", rargs.empty() ? std::vector<std::string>{"-m", "debugpy.adapter"} : rargs};
  if (Contains(exe, "lldb-dap") || Contains(exe, "lldb-vscode") || type == "lldb" || type == "cppdbg")
    return AdapterSpec{"lldb-dap", rargs};
  return std::nullopt;
}

// The spec name becomes a list of candidate programs: python3 then python, the three lldb names,
// or the spec name alone. The first candidate found gives the path. If none is found the result is
// empty, not an error.
std::optional<AdapterProgram> AdapterCommand(const AdapterLauncher& launcher, const LaunchConfig& config) {
  auto spec = AdapterSpecFor(config);
  if (!spec) return std::nullopt;
  std::vector<std::string> names;
  if (spec->name == "python") {
    names = {"python3", "python"};
  } else if (spec->name == "lldb-dap") {
    names.assign(std::begin(kLLDBAdapters), std::end(kLLDBAdapters));
  } else {
    names = {spec->name};
  }
  for (const auto& n : names) {
    if (auto path = Look(launcher, n)) return AdapterProgram{*path, spec->args};
  }
  return std::nullopt;
}

// A port, or any runtime argument containing "listen" (for example "--listen=..."), means a socket
// connection and wins over everything else. Otherwise stdio applies only to the lldb, cppdbg,
// python and debugpy types or a matching executable, so type "go" falls through to false.
bool UsesStdioDAP(const LaunchConfig& c) {
  if (c.Port > 0) return false;
  for (const auto& a : ListOr(c.RuntimeArgs))
    if (Contains(base::ToLowerASCII(a), "listen")) return false;
  const std::string type = base::ToLowerASCII(c.Type);
  if (type == "lldb" || type == "cppdbg" || type == "python" || type == "debugpy") return true;
  const std::string exe = base::ToLowerASCII(c.RuntimeExecutable);
  return Contains(exe, "debugpy") || Contains(exe, "lldb-dap") || Contains(exe, "lldb-vscode");
}

std::string DAPListenAddr(std::string_view line) {
  const std::string lower = base::ToLowerASCII(line);
  size_t at = lower.find("listening at:");
  if (at == std::string::npos) at = lower.find("listening on:");
  if (at == std::string::npos) return {};
  // The position found in the lower-cased copy is used on the original line; ASCII lowering keeps
  // byte offsets the same.
  std::string_view rest = base::TrimSpace(line.substr(at));
  const size_t blank = rest.find_last_of(" \t");
  if (blank != std::string_view::npos) rest = base::TrimSpace(rest.substr(blank + 1));
  while (!rest.empty() && (rest.front() == '"' || rest.front() == '\'' || rest.front() == ' ')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == '"' || rest.back() == '\'' || rest.back() == ' ')) rest.remove_suffix(1);
  // A host:port has exactly one colon; a bracketed IPv6 form like "[::1]:5000" has several but
  // starts with "[". Anything else, such as a bare port, gives empty.
  if (std::count(rest.begin(), rest.end(), ':') == 1 || rest.starts_with("[")) return std::string(rest);
  return {};
}

// Name, type and request are always present; every other key appears only when set, and port and
// processId only when positive.
json LaunchArgs(const LaunchConfig& c) {
  json o{{"name", c.Name}, {"type", c.Type}, {"request", c.Request}};
  if (!c.Program.empty()) o["program"] = c.Program;
  if (!c.Cwd.empty()) o["cwd"] = c.Cwd;
  if (c.Args && !c.Args->empty()) o["args"] = *c.Args;
  if (!c.Mode.empty()) o["mode"] = c.Mode;
  if (c.Port > 0) o["port"] = c.Port;
  if (c.ProcessID > 0) o["processId"] = c.ProcessID;
  if (!c.Env.empty()) o["env"] = c.Env;
  return o;
}

// The request is forced to "attach", and program, args and env are left out. cwd falls back to the
// workspace root when the configuration has none.
json AttachArgs(const LaunchConfig& c, std::string_view root) {
  json o{{"name", c.Name}, {"type", c.Type}, {"request", "attach"}};
  const std::string cwd = c.Cwd.empty() ? std::string(root) : c.Cwd;
  if (!cwd.empty()) o["cwd"] = cwd;
  if (!c.Mode.empty()) o["mode"] = c.Mode;
  if (c.Port > 0) o["port"] = c.Port;
  if (c.ProcessID > 0) o["processId"] = c.ProcessID;
  return o;
}

// Checks the executable, program, args and runtimeArgs only; cwd and env values are not checked
// here.
bool SafeCommandFields(const LaunchConfig& c) {
  if (HasBadChar(c.RuntimeExecutable) || HasBadChar(c.Program)) return false;
  for (const auto& a : ListOr(c.Args))
    if (HasBadChar(a)) return false;
  for (const auto& a : ListOr(c.RuntimeArgs))
    if (HasBadChar(a)) return false;
  return true;
}

std::optional<Command> JSDebugTerminalCommand(const LaunchConfig& c) {
  if (!SafeCommandFields(c)) return std::nullopt;
  // Each part is one word for the shell: a launch file's text never becomes shell syntax.
  std::string line;
  // Parts are joined with single spaces, each quoted by ShellWord.
  auto add = [&](std::string_view part) { line += (line.empty() ? "" : " ") + base::ShellWord(part); };
  if (!base::IsBlank(c.Program)) add(c.Program);
  for (const auto& a : ListOr(c.Args)) add(a);
  // With no program and no args, this unquoted fallback lets the shell expand $NODE_OPTIONS,
  // showing the inspect flag ManagedEnv set.
  if (line.empty()) line = "echo NODE_OPTIONS=$NODE_OPTIONS";
  return Command{"/bin/sh", {"-c", line}};
}

// A runtime executable that is not a debug adapter wins first. Example: runtimeExecutable "npm",
// runtimeArgs ["run","dev"], program "x.js", args ["--a"] gives npm run dev --a; the program is
// appended only when runtimeArgs is empty. Otherwise the choice goes by type. Page types give
// nothing, and any other type runs the program itself.
std::optional<Command> CommandFromConfig(const LaunchConfig& c) {
  if (!SafeCommandFields(c)) return std::nullopt;
  const auto& args = ListOr(c.Args);
  const auto& rargs = ListOr(c.RuntimeArgs);
  auto with_args = [&](Command cmd) {
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    return cmd;
  };
  if (!c.RuntimeExecutable.empty() && !IsDebugAdapter(c.RuntimeExecutable)) {
    Command cmd{c.RuntimeExecutable, rargs};
    if (!c.Program.empty() && rargs.empty()) cmd.args.push_back(c.Program);
    return with_args(std::move(cmd));
  }
  const std::string type = base::ToLowerASCII(c.Type);
  if (type == "go") {
    // A program still holding an unexpanded "${" is replaced by ".", so go run builds the current
    // directory.
    const bool dot = c.Program.empty() || Contains(c.Program, "${");
    return with_args(Command{"go", {"run", dot ? std::string(".") : c.Program}});
  }
  if (type == "node" || type == "pwa-node" || type == "javascript") {
    if (base::IsBlank(c.Program)) return std::nullopt;
    return with_args(Command{"node", {c.Program}});
  }
  if (type == "python" || type == "debugpy") {
    if (base::IsBlank(c.Program)) return std::nullopt;
    return with_args(Command{"python3", {c.Program}});
  }
  // Rust ignores the program field; only args are appended after "cargo run".
  if (type == "rust") return with_args(Command{"cargo", {"run"}});
  if (type == "node-terminal" || type == "js-debug-terminal") return JSDebugTerminalCommand(c);
  if (IsPageType(type)) return std::nullopt;
  if (base::IsBlank(c.Program)) return std::nullopt;
  return with_args(Command{c.Program, {}});
}

bool IsBrowserDebugTarget(const LaunchConfig& c) {
  // The type is trimmed and lower-cased here, so " Chrome " counts as a page type.
  const std::string type = base::ToLowerASCII(base::TrimSpace(c.Type));
  if (IsPageType(type)) return true;
  // Without a page type, a configuration is a browser target only when it has a URL and neither a
  // program nor a runtime executable.
  return !base::IsBlank(c.URL) && base::IsBlank(c.Program) && base::IsBlank(c.RuntimeExecutable);
}

bool ValidDebugURL(std::string_view url) {
  // Rejects empty text and any leading or trailing whitespace, since trimming must not change the
  // length.
  if (url.empty() || base::TrimSpace(url).size() != url.size()) return false;
  for (unsigned char ch : url)
    if (ch < 32 || ch == 127) return false;
  auto parsed = netutil::ParseURL(url);
  if (!parsed || parsed->host.empty() || parsed->scheme.empty()) return false;
  return parsed->scheme == "http" || parsed->scheme == "https";
}

std::optional<std::vector<std::string>> ManagedEnv(std::string_view root, std::string_view active_file,
                                                   const LaunchConfig& c) {
  const std::string type = base::ToLowerASCII(c.Type);
  const bool terminal = type == "js-debug-terminal" || type == "node-terminal";
  // Returns empty when there is no env and the type is not a terminal type, which tells the caller
  // the child inherits the environment.
  if (c.Env.empty() && !terminal) return std::nullopt;
  std::map<std::string, std::string> extra;
  // ${env:...} inside a value is looked up in the configuration's own env map, not in the process
  // environment.
  for (const auto& [k, v] : c.Env) extra[k] = ExpandVariables(v, root, active_file, &c.Env);
  // Terminal types get --inspect unless the configuration sets NODE_OPTIONS itself.
  if (terminal && !extra.contains("NODE_OPTIONS")) extra["NODE_OPTIONS"] = "--inspect";
  return procutil::ChildEnvironment(extra);
}

}  // namespace kolu::debug
