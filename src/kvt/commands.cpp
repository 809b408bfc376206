// The command table: every command becomes exactly one control call.

#include <unistd.h>
#include <cmath>
#include <cstdlib>
#include <ostream>

#include <nlohmann/json.hpp>

#include "kvt/kvt.h"

namespace kolu::kvt {

using nlohmann::json;
using Words = std::vector<std::string>;

namespace {

// Joins words from index from onward with single spaces; a from at or past the end yields an empty
// string. Example: {"send","s1","a","b"} from 2 gives "a b".
std::string Join(const Words& w, size_t from) {
  std::string out;
  for (size_t i = from; i < w.size(); ++i) {
    if (i > from) out += ' ';
    out += w[i];
  }
  return out;
}

// Prints the message and returns 2, the usage exit status.
int Usage(std::ostream& err, const std::string& msg) {
  err << msg << '\n';
  return 2;
}

// A whole number with an optional sign, nothing else.
bool ParseWhole(const std::string& s, int64_t& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  // errno is cleared first because strtoll sets it only on failure, such as ERANGE for values
  // beyond long long.
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  // strtoll skips leading whitespace, so that case is rejected explicitly, and trailing characters
  // also fail. " 5" and "5x" fail, while "+5" and "-3" pass.
  if (errno != 0 || end != s.c_str() + s.size() || std::isspace(static_cast<unsigned char>(s[0]))) return false;
  out = v;
  return true;
}

// Bundles the globals and output streams for the handlers. It holds references, so it must not
// outlive them. Call defaults params to an empty object and forwards failed unchanged.
struct Ctx {
  const Globals& g;
  std::ostream& out;
  std::ostream& err;
  int Call(const std::string& method, json params = json::object(),
           const std::function<bool(const json&)>& failed = {}) const {
    return kvt::Call(g, out, err, method, params, failed);
  }
};

int Workspace(const Ctx& c, const Words& w) {
  if (w.empty()) return Usage(c.err, "workspace requires list|create|select|focus|close");
  const std::string& sub = w[0];
  // n counts the words after the subcommand.
  size_t n = w.size() - 1;
  if (sub == "list") return c.Call("workspace.list");
  if (sub == "current") return c.Call("workspace.current");
  if (sub == "create") {
    if (n < 1) return Usage(c.err, "workspace create requires <name>");
    json p = {{"name", w[1]}};
    // create takes an optional path as its third word; any further words are ignored.
    if (n >= 2) p["path"] = w[2];
    return c.Call("workspace.create", p);
  }
  if (sub == "select" || sub == "focus" || sub == "close") {
    if (n != 1) return Usage(c.err, "workspace " + sub + " requires <workspace-id>");
    // The method name is built from the subcommand, so select, focus and close map to
    // workspace.select, workspace.focus and workspace.close.
    return c.Call("workspace." + sub, {{"workspace_id", w[1]}});
  }
  if (sub == "rename") {
    if (n < 2) return Usage(c.err, "workspace rename requires <workspace-id> <name>");
    // The name is the rest of the line, so "rename w1 my notes" sends the name "my notes".
    return c.Call("workspace.rename", {{"workspace_id", w[1]}, {"name", Join(w, 2)}});
  }
  return Usage(c.err, "unknown workspace command " + sub);
}

int Pane(const Ctx& c, const Words& w) {
  if (w.empty()) return Usage(c.err, "pane requires split|close|focus");
  const std::string& sub = w[0];
  // The direction defaults to right; any words after it are ignored.
  if (sub == "split") return c.Call("pane.split", {{"direction", w.size() > 1 ? w[1] : "right"}});
  if (sub == "close" || sub == "focus") {
    if (w.size() < 2) return Usage(c.err, "pane " + sub + " requires <pane-id>");
    return c.Call("pane." + sub, {{"pane_id", w[1]}});
  }
  return Usage(c.err, "unknown pane command " + sub);
}

int Surface(const Ctx& c, const Words& w) {
  if (w.empty()) return Usage(c.err, "surface requires focus|send-key");
  const std::string& sub = w[0];
  if (sub == "focus") {
    if (w.size() != 2) return Usage(c.err, "surface focus requires <surface-id>");
    return c.Call("surface.focus", {{"surface_id", w[1]}});
  }
  if (sub == "send-key") {
    if (w.size() < 3) return Usage(c.err, "surface send-key requires <surface-id> <key>");
    // The key is every remaining word joined, so a key given as several words arrives as one
    // string.
    return c.Call("surface.send_key", {{"surface_id", w[1]}, {"key", Join(w, 2)}});
  }
  return Usage(c.err, "unknown surface command " + sub);
}

int UI(const Ctx& c, const Words& w) {
  if (w.empty()) return Usage(c.err, "ui requires screenshot");
  if (w[0] == "screenshot") {
    json p = json::object();
    // The path is optional; without it the params stay an empty object.
    if (w.size() > 1) p["path"] = w[1];
    return c.Call("ui.screenshot", p);
  }
  return Usage(c.err, "unknown ui command " + w[0]);
}

int Terminal(const Ctx& c, const Words& w) {
  if (w.empty()) return Usage(c.err, "terminal requires list|spawn|kill|restart|profiles");
  const std::string& sub = w[0];
  if (sub == "list") return c.Call("terminal.list");
  if (sub == "profiles") return c.Call("terminal.profiles");
  // Without a profile word an empty string is sent, rather than leaving the field out.
  if (sub == "spawn") return c.Call("terminal.spawn", {{"profile", w.size() > 1 ? w[1] : ""}});
  if (sub == "kill" || sub == "restart") {
    if (w.size() != 2) return Usage(c.err, "terminal " + sub + " requires <surface-id>");
    return c.Call("terminal." + sub, {{"surface_id", w[1]}});
  }
  return Usage(c.err, "unknown terminal command " + sub);
}

int Browser(const Ctx& c, const Words& w) {
  if (w.empty()) return Usage(c.err, std::string("browser requires ") + kBrowserCommands);
  const std::string& sub = w[0];
  size_t n = w.size() - 1;
  if (sub == "open" || sub == "navigate") {
    if (n < 1) return Usage(c.err, "browser " + sub + " requires <url>");
    return c.Call("browser." + sub, {{"url", w[1]}});
  }
  if (sub == "tabs") return c.Call("browser.tabs");
  // These subcommands take no arguments; any extra words are ignored.
  for (const char* s : {"back", "forward", "reload", "screenshot", "snapshot", "console", "errors"})
    if (sub == s) return c.Call("browser." + sub);
  if (sub == "eval") {
    if (n < 1) return Usage(c.err, "browser eval requires <js>");
    std::string js = Join(w, 1);
    // The same text is sent under both the script and expression keys.
    return c.Call("browser.eval", {{"script", js}, {"expression", js}});
  }
  if (sub == "click") {
    if (n < 1) return Usage(c.err, "browser click requires <selector>");
    return c.Call("browser.click", {{"selector", Join(w, 1)}});
  }
  if (sub == "fill") {
    if (n < 2) return Usage(c.err, "browser fill requires <selector> <value>");
    // The selector is one word, and the value is the rest joined.
    return c.Call("browser.fill", {{"selector", w[1]}, {"value", Join(w, 2)}});
  }
  if (sub == "wait") {
    if (n < 1) return Usage(c.err, "browser wait requires <selector> [timeoutMs]");
    json p = {{"selector", w[1]}};
    int64_t ms = 0;
    // timeout_ms is sent only for a positive whole number: "5000" adds 5000, while "abc" or "0"
    // leave it out without an error.
    if (n >= 2 && ParseWhole(w[2], ms) && ms > 0) p["timeout_ms"] = ms;
    return c.Call("browser.wait", p);
  }
  return Usage(c.err, "unknown browser command " + sub);
}

int FS(const Ctx& c, const Words& w) {
  if (w.empty()) return Usage(c.err, "fs requires read|list");
  const std::string& sub = w[0];
  size_t n = w.size() - 1;
  if (sub == "read" || sub == "open") {
    // read and open each need exactly one path.
    if (n != 1) return Usage(c.err, "fs " + sub + " requires <path>");
    return c.Call("fs." + sub, {{"path", w[1]}});
  }
  if (sub == "write") {
    if (n < 2) return Usage(c.err, "fs write requires <path> <text>");
    // The content is the joined words, so "fs write a.txt hello world" writes "hello world".
    return c.Call("fs.write", {{"path", w[1]}, {"content", Join(w, 2)}});
  }
  // Without a path an empty string is sent.
  if (sub == "list" || sub == "tree") return c.Call("fs." + sub, {{"path", n >= 1 ? w[1] : ""}});
  if (sub == "active") return c.Call("fs.active_editor");
  return Usage(c.err, "unknown fs command " + sub);
}

int Search(const Ctx& c, const Words& w) {
  if (w.empty()) return Usage(c.err, "search requires query|files|symbols|problems or <query>");
  const std::string& sub = w[0];
  // A known subcommand sends the rest of the line, possibly empty, as the query under its own
  // method.
  for (const char* s : {"query", "files", "symbols", "problems"})
    if (sub == s) return c.Call("search." + sub, {{"query", Join(w, 1)}});
  // Any other first word is part of the query, so "search foo bar" calls search.query with "foo
  // bar".
  return c.Call("search.query", {{"query", Join(w, 0)}});
}

int Git(const Ctx& c, const Words& w) {
  if (w.empty()) return Usage(c.err, "git requires status|diff|commit|log|branches|worktrees");
  const std::string& sub = w[0];
  if (sub == "diff") {
    // git diff [--staged] <path>: the path as given, one word.
    json params = json::object();
    // --staged and --cached may come before or after the path, and either one sets staged. A
    // second non-flag word is a usage error.
    for (size_t i = 1; i < w.size(); ++i) {
      if (w[i] == "--staged" || w[i] == "--cached") {
        params["staged"] = true;
      } else if (!params.contains("path")) {
        params["path"] = w[i];
      } else {
        return Usage(c.err, "git diff takes one <path>");
      }
    }
    if (!params.contains("path")) return Usage(c.err, "git diff requires <path>");
    return c.Call("git.diff", params);
  }
  for (const char* s : {"status", "log", "branches", "worktrees"})
    if (sub == s) return c.Call("git." + sub);
  if (sub == "commit") {
    if (w.size() < 2) return Usage(c.err, "git commit requires <message>");
    // A commit git refused (nothing staged, a hook) or could not run is a failed command.
    return c.Call("git.commit", {{"message", Join(w, 1)}}, [](const json& r) {
      // A reply that is not an object is never treated as failed.
      if (!r.is_object()) return false;
      // Missing or non-boolean keys fall back to true, so only an explicit false counts as a
      // failure.
      auto flag = [&](const char* key, bool fallback) {
        auto it = r.find(key);
        return it != r.end() && it->is_boolean() ? it->get<bool>() : fallback;
      };
      auto code = r.find("exit_code");
      // The commit fails when available or ok is false, or when exit_code is a non-zero integer.
      // So {"ok":true,"exit_code":1} still counts as failed.
      return !flag("available", true) || !flag("ok", true) ||
             (code != r.end() && code->is_number_integer() && code->get<int64_t>() != 0);
    });
  }
  return Usage(c.err, "unknown git command " + sub);
}

int SSH(const Ctx& c, const Words& w) {
  if (w.empty()) return Usage(c.err, "ssh requires list|hosts|exec");
  const std::string& sub = w[0];
  if (sub == "list" || sub == "hosts") return c.Call("ssh.list");
  if (sub == "exec") {
    if (w.size() < 3) return Usage(c.err, "ssh exec requires <host> <command>");
    return c.Call("ssh.exec", {{"host", w[1]}, {"command", Join(w, 2)}});
  }
  return Usage(c.err, "unknown ssh command " + sub);
}

int Debug(const Ctx& c, const Words& w) {
  if (w.empty())
    return Usage(c.err, "debug requires configs|start|stop|restart|status|continue|step|snapshot|breakpoints");
  const std::string& sub = w[0];
  if (sub == "configs") return c.Call("debug.configs");
  if (sub == "start") {
    // The configuration name is sent under both the name and id keys.
    if (w.size() > 1) return c.Call("debug.start", {{"name", w[1]}, {"id", w[1]}});
    return c.Call("debug.start");
  }
  for (const char* s : {"stop", "status", "restart", "continue", "snapshot"}) {
    if (sub != s) continue;
    // The optional session id is sent under both id and session_id.
    if (w.size() > 1) return c.Call("debug." + sub, {{"id", w[1]}, {"session_id", w[1]}});
    return c.Call("debug." + sub);
  }
  // The step mode defaults to over.
  if (sub == "step") return c.Call("debug.step", {{"mode", w.size() > 1 ? w[1] : "over"}});
  if (sub == "breakpoints") {
    size_t i = 1;
    std::string method = "debug.breakpoints";
    if (i < w.size() && (w[i] == "set" || w[i] == "list" || w[i] == "clear" || w[i] == "toggle")) {
      method += "." + w[i];
      ++i;
    }
    json p = json::object();
    if (i < w.size()) p["path"] = w[i++];
    if (i < w.size()) {
      int64_t line = 0;
      // The line must parse as a whole number of at least 1; any words after the line are ignored.
      if (!ParseWhole(w[i], line) || line < 1) return Usage(c.err, "debug breakpoints line must be a positive integer");
      p["line"] = line;
    }
    return c.Call(method, p);
  }
  return Usage(c.err, "unknown debug command " + sub);
}

int Chat(const Ctx& c, const Words& w) {
  if (w.empty()) return Usage(c.err, "chat requires send|status|cancel|approve|conversations");
  const std::string& sub = w[0];
  // send gets the remaining words and the process's standard input, because it may read the prompt
  // from there and may keep the connection open to wait on the turn.
  if (sub == "send") return RunChatSend(c.g, Words(w.begin() + 1, w.end()), STDIN_FILENO, c.out, c.err);
  for (const char* s : {"status", "cancel", "approve", "conversations"}) {
    if (sub != s) continue;
    // The optional id is sent under id; any extra words are ignored.
    if (w.size() > 1) return c.Call("chat." + sub, {{"id", w[1]}});
    return c.Call("chat." + sub);
  }
  return Usage(c.err, "unknown chat command " + sub);
}

// Maps the subcommands onto three namespaces: extensions, skills and mcp.
int Ext(const Ctx& c, const Words& w) {
  if (w.empty()) return Usage(c.err, "ext requires list|status|skills|mcp");
  const std::string& sub = w[0];
  if (sub == "list") return c.Call("extensions.list");
  if (sub == "status") return c.Call("extensions.status");
  if (sub == "skills") return c.Call("skills.list");
  if (sub == "mcp") return c.Call("mcp.status");
  return Usage(c.err, "unknown ext command " + sub);
}

}  // namespace

// words must be non-empty, since words[0] is read unchecked. Top-level commands are handled
// inline, and grouped ones are dispatched with the remaining words. An unknown command gives exit
// status 2.
int RunCommand(const Globals& g, const Words& words, std::ostream& out, std::ostream& err) {
  Ctx c{g, out, err};
  const std::string& cmd = words[0];
  Words rest(words.begin() + 1, words.end());
  size_t n = rest.size();
  if (cmd == "ping") return c.Call("system.ping");
  if (cmd == "identify") return c.Call("system.identify");
  if (cmd == "capabilities") return c.Call("system.capabilities");
  if (cmd == "tree") return c.Call("system.tree");
  if (cmd == "send") {
    if (n < 2) return Usage(err, "send requires <surface-id> <text>");
    // The text is the rest of the line joined, so "send s1 ls -la" sends "ls -la".
    return c.Call("terminal.send", {{"surface_id", rest[0]}, {"text", Join(rest, 1)}});
  }
  if (cmd == "read-screen") {
    // read-screen takes exactly one surface id.
    if (n != 1) return Usage(err, "read-screen requires <surface-id>");
    return c.Call("terminal.read_screen", {{"surface_id", rest[0]}});
  }
  if (cmd == "notify") {
    if (n < 2) return Usage(err, "notify requires <title> <body>");
    // The title is one word, and the body is the rest joined.
    return c.Call("notify.send", {{"title", rest[0]}, {"body", Join(rest, 1)}});
  }
  if (cmd == "list-notifications") return c.Call("notify.list");
  if (cmd == "clear-notifications") return c.Call("notify.clear");
  if (cmd == "set-progress") {
    if (n != 2) return Usage(err, "set-progress requires <workspace-id> <0..1>");
    char* end = nullptr;
    const std::string& t = rest[1];
    // The whole text must parse, with no leading whitespace, to a finite value in [0, 1]. "0.5"
    // passes, while "1.2", "nan" and "inf" fail.
    double v = std::strtod(t.c_str(), &end);
    bool ok = !t.empty() && end == t.c_str() + t.size() && !std::isspace(static_cast<unsigned char>(t[0])) &&
              std::isfinite(v) && v >= 0 && v <= 1;
    if (!ok) return Usage(err, "progress must be a number between 0 and 1");
    return c.Call("workspace.set_progress", {{"workspace_id", rest[0]}, {"value", v}});
  }
  if (cmd == "clear-progress") {
    if (n != 1) return Usage(err, "clear-progress requires <workspace-id>");
    return c.Call("workspace.clear_progress", {{"workspace_id", rest[0]}});
  }
  // Each group receives only the words after its own name.
  if (cmd == "workspace") return Workspace(c, rest);
  if (cmd == "pane") return Pane(c, rest);
  if (cmd == "surface") return Surface(c, rest);
  if (cmd == "terminal") return Terminal(c, rest);
  if (cmd == "ui") return UI(c, rest);
  if (cmd == "browser") return Browser(c, rest);
  if (cmd == "fs") return FS(c, rest);
  if (cmd == "search") return Search(c, rest);
  if (cmd == "git") return Git(c, rest);
  if (cmd == "ssh") return SSH(c, rest);
  if (cmd == "debug") return Debug(c, rest);
  if (cmd == "chat") return Chat(c, rest);
  if (cmd == "ext") return Ext(c, rest);
  return Usage(err, "unknown command " + cmd);
}

}  // namespace kolu::kvt
