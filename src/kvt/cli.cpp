/*
 * Parses global flags from anywhere on the command line, then routes the remaining words to one of
 * several places: the version or help text, the sdk, setup or sidecar groups, or the command
 * table. Command handlers reach the server through Call, which dials with the environment timeout,
 * makes a single request and prints the reply through PrintResult. The exit status is 0 on
 * success, 1 on call or output failure, and 2 on usage errors.
 */
#include <ostream>

#include <nlohmann/json.hpp>

#include "base/json_write.h"
#include "base/text.h"
#include "kvt/kvt.h"
#include "sdk/client/client.h"
#include "sdk/wire/catalog.h"

namespace kolu::kvt {

using nlohmann::json;

namespace {

// Holds the Globals collected from flags, plus every word that was not a global flag, in its
// original order.
struct ParsedArgs {
  Globals g;
  std::vector<std::string> words;
};

// Returns an empty string when the value is acceptable, otherwise the error message. A blank or
// whitespace-only value is refused before the control-character check.
std::string ValidateFlagValue(const std::string& flag, const std::string& value) {
  if (base::TrimSpace(value).empty()) return flag + " requires a value";
  // Length 3 keeps the NUL in the searched set, which a plain C-string would drop.
  if (value.find_first_of(std::string("\0\r\n", 3)) != std::string::npos)
    return flag + " contains invalid control characters";
  return {};
}

// Flags are taken anywhere on the line; a later occurrence wins.
std::string ParseGlobal(const std::vector<std::string>& args, ParsedArgs& out) {
  // Any word equal to --json, --tag or --socket is consumed wherever it appears, even inside a
  // command's text, so it never reaches that command's words.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json") {
      out.g.json = true;
      continue;
    }
    bool handled = false;
    // Pairs each flag with the Globals field it writes, so both flags share one parsing path.
    for (auto [flag, field] : {std::pair{"--tag", &out.g.tag}, {"--socket", &out.g.socket}}) {
      std::string f = flag;
      if (a == f) {
        // The separate-word form refuses a following word that starts with -, so "--tag --json" is
        // an error rather than a tag named --json. The = form has no such check.
        if (i + 1 >= args.size() || (!args[i + 1].empty() && args[i + 1][0] == '-')) return f + " requires a value";
        std::string v = args[++i];
        if (auto e = ValidateFlagValue(f, v); !e.empty()) return e;
        *field = v;
        handled = true;
      } else if (a.starts_with(f + "=")) {
        std::string v = a.substr(f.size() + 1);
        if (auto e = ValidateFlagValue(f, v); !e.empty()) return e;
        *field = v;
        handled = true;
      }
    }
    if (!handled) out.words.push_back(a);
  }
  return {};
}

}  // namespace

std::string UsageText() {
  static constexpr const char* kLines[] = {
      "ping",
      "identify",
      "--version",
      "capabilities",
      "tree",
      "sdk manifest|doctor|prompt|mcp-serve",
      "workspace list|create|select|focus|close|rename|current",
      "pane split|close|focus",
      "surface focus|send-key",
      "terminal list|spawn|kill|restart|profiles",
      "ui screenshot [path]",
      "send <surface-id> <text>",
      "read-screen <surface-id>",
      nullptr,  // the browser's line, from kBrowserCommands
      "notify <title> <body>",
      "list-notifications",
      "clear-notifications",
      "set-progress <workspace-id> <0..1>",
      "clear-progress <workspace-id>",
      "fs read|write|list|tree|open|active",
      "search query|files|symbols|problems",
      "git status|diff [--staged] <path>|commit <message>|log|branches|worktrees",
      "ssh list|exec",
      "debug configs|start|stop|continue|step|snapshot|breakpoints",
      "chat send|status|cancel|approve|conversations",
      "ext list|status|skills|mcp",
      "sidecar list|env|status|prepare|launch <tool> [--observer-mode=true|1] [--isolate=true|0]"};
  std::string s =
      "kvt \xE2\x80\x94 kolu control plane client\n\nUsage:\n  kvt [--tag <tag>] [--socket <path>] [--json] "
      "<command>\n\nCommands:\n";
  for (const char* l : kLines) {
    s += "  ";
    // The null slot is filled from kBrowserCommands, so the listed browser subcommands match the
    // constant the browser command itself uses.
    s += l != nullptr ? std::string(l) : std::string("browser ") + kBrowserCommands;
    s += '\n';
  }
  return s;
}

// Outside --json mode, two object shapes print as plain text. A true pong prints pong, and a
// string screen prints the raw screen with a final newline added when missing; pong is checked
// first. Everything else prints as indented JSON, with status 1 only when the stream went bad. The
// plain-text paths always return 0.
int PrintResult(const Globals& g, std::ostream& out, const json& value) {
  if (!g.json && value.is_object()) {
    if (auto p = value.find("pong"); p != value.end() && p->is_boolean() && p->get<bool>()) {
      out << "pong\n";
      out.flush();
      return 0;
    }
    if (auto s = value.find("screen"); s != value.end() && s->is_string()) {
      std::string text = s->get<std::string>();
      out << text;
      if (text.empty() || text.back() != '\n') out << '\n';
      out.flush();
      return 0;
    }
  }
  out << base::EncodeJSON(value, base::JsonStyle{.indent = 2, .escape_html = true, .trailing_newline = true});
  out.flush();
  return out.good() ? 0 : 1;
}

int Call(const Globals& g, std::ostream& out, std::ostream& err, const std::string& method, const json& params,
         const std::function<bool(const json&)>& failed) {
  // The timeout comes from the environment and serves both dialing and the call deadline.
  auto timeout = sdk::wire::TimeoutFromEnv();
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  sdk::client::DialOptions opts;
  opts.socket = g.socket;
  opts.tag = g.tag;
  opts.timeout = timeout;
  // One command, one call: the token and the request go out together.
  auto result = sdk::client::Client::CallOnce(opts, method, sdk::wire::Encode(params), deadline);
  if (!result) {
    const auto& e = result.error();
    // Errors from the server show their message and code; other errors show only their text.
    if (e.rpc) {
      err << e.rpc->message << " (" << e.rpc->code << ")\n";
    } else {
      err << e.text << '\n';
    }
    return 1;
  }
  int status = PrintResult(g, out, *result);
  // The failed predicate is consulted only after a successful print, and it turns 0 into 1. For
  // example, a commit reply with ok false is printed and then exits 1.
  return status == 0 && failed && failed(*result) ? 1 : status;
}

int RunSDK(const Globals& g, const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  std::string sub = words.empty() ? "" : words[0];
  if (sub == "manifest") return Call(g, out, err, "sdk.manifest", json::object());
  if (sub == "doctor") return Call(g, out, err, "system.capabilities", json::object());
  // prompt prints fixed text and needs no connection.
  if (sub == "prompt") {
    out << "You are connected to kolu.sdk.v1. Call JSON-RPC methods on the local socket. Focus changes are limited "
           "to window.focus, workspace.focus, pane.focus, and surface.focus.\n";
    return 0;
  }
  // The MCP server runs on descriptors 0 and 1, the process's stdin and stdout.
  if (sub == "mcp-serve") return MCPServe(g, 0, 1, err);
  err << "sdk requires manifest|doctor|prompt|mcp-serve\n";
  return 2;
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  ParsedArgs p;
  if (std::string e = ParseGlobal(args, p); !e.empty()) {
    err << e << '\n';
    return 2;
  }
  // The version is checked before help and before the empty case, and it accepts both the flag and
  // the bare word.
  if (!p.words.empty() && (p.words[0] == "--version" || p.words[0] == "version")) {
    out << sdk::wire::kProductVersion << '\n';
    return 0;
  }
  // No command at all prints usage on out but exits 2, unlike explicit help, which exits 0.
  if (p.words.empty()) {
    out << UsageText();
    return 2;
  }
  const std::string& first = p.words[0];
  if (first == "help" || first == "-h" || first == "--help") {
    out << UsageText();
    return 0;
  }
  std::vector<std::string> rest(p.words.begin() + 1, p.words.end());
  if (first == "sdk") return RunSDK(p.g, rest, out, err);
  if (first == "setup") return RunSetup(rest, out, err);
  if (first == "sidecar") return RunSidecar(p.g, rest, out, err);
  // The command table receives the full word list, including the command name it reads from
  // words[0]. The checks above guarantee at least one word.
  return RunCommand(p.g, p.words, out, err);
}

}  // namespace kolu::kvt
