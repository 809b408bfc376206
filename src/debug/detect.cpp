/*
 * Builds ready-made launch configurations by probing fixed files in a workspace root: go.mod,
 * package.json and its lockfiles, Python project markers, and Cargo.toml. The language probes run
 * in a fixed order: Go, then Node, then Python, then Rust. DetectProjectTargets then fills the
 * empty source, request and cwd fields with defaults, derives each ID from source, type and name,
 * and keeps only the first configuration for each ID. GenerateLaunchJSON uses the same list, or a
 * single shell configuration when nothing was found, and writes it atomically as
 * .kolu/launch.json.
 */
#include "debug/detect.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/json_read.h"
#include "base/json_write.h"
#include "base/text.h"

namespace kolu::debug {
namespace {

using nlohmann::json;

// stat follows symlinks, so a link to a file counts here. Any existing entry that is not a
// directory counts as a file.
bool FileExists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}
bool DirExists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Only the name and type are set. The remaining fields are filled by each detector and by the
// defaults in DetectProjectTargets.
LaunchConfig Target(std::string name, std::string type) {
  LaunchConfig c;
  c.Name = std::move(name);
  c.Type = std::move(type);
  return c;
}

// Any malformed field gives up on Node entirely: a scripts value that is not an object, a script
// that is not a string, or a main that is not a string. A null scripts or main counts as absent. A
// missing, oversized or non-object package.json also yields nothing.
std::vector<LaunchConfig> DetectNode(const std::string& root) {
  std::vector<LaunchConfig> out;
  auto data = ReadBoundedFile(root + "/package.json", kLaunchFileLimit);
  if (!data) return out;
  json doc;
  if (!base::ParseJSONBounded(*data, doc) || !doc.is_object()) return out;
  std::map<std::string, std::string> scripts;
  std::string main_entry;
  if (auto it = doc.find("scripts"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return out;
    for (auto s = it->begin(); s != it->end(); ++s) {
      if (!s.value().is_string()) return out;
      scripts[s.key()] = s.value().get<std::string>();
    }
  }
  if (auto it = doc.find("main"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return out;
    main_entry = it->get<std::string>();
  }
  // The first lockfile found picks the package manager, in the order pnpm, yarn, bun. A repository
  // holding both pnpm and yarn locks therefore uses pnpm, and npm is used when none exists.
  std::string manager = "npm";
  if (FileExists(root + "/pnpm-lock.yaml")) {
    manager = "pnpm";
  } else if (FileExists(root + "/yarn.lock")) {
    manager = "yarn";
  } else if (FileExists(root + "/bun.lock") || FileExists(root + "/bun.lockb")) {
    manager = "bun";
  }
  // The map already yields the names sorted. OrderedScriptNames then moves dev, start, test and
  // build to the front and keeps at most 8 names.
  std::vector<std::string> names;
  for (const auto& [k, v] : scripts) names.push_back(k);
  std::string first_url;
  for (const auto& script : OrderedScriptNames(names)) {
    LaunchConfig c = Target("Node: " + manager + " " + script, "node");
    c.RuntimeExecutable = manager;
    // Only npm runs its test script as "npm test". Every other script, including test under pnpm,
    // yarn or bun, runs as "<manager> run <script>".
    if (script == "test" && manager == "npm") {
      c.RuntimeArgs = std::vector<std::string>{"test"};
    } else {
      c.RuntimeArgs = std::vector<std::string>{"run", script};
    }
    c.URL = InferDevServerURL(script, scripts[script]);
    if (first_url.empty()) first_url = c.URL;
    out.push_back(std::move(c));
  }
  // The entry-file fallback applies only when there are no scripts. It takes main if set, else the
  // first existing file from the fixed list. Backslashes become slashes, so a main of "src\app.js"
  // gives ${workspaceFolder}/src/app.js.
  if (out.empty()) {
    std::string entry = main_entry;
    if (entry.empty()) {
      for (const char* candidate : {"index.js", "server.js", "app.js", "src/index.ts", "src/index.js"}) {
        if (FileExists(root + "/" + candidate)) {
          entry = candidate;
          break;
        }
      }
    }
    if (!entry.empty()) {
      LaunchConfig c = Target("Node: " + entry, "node");
      std::string slashed = entry;
      std::replace(slashed.begin(), slashed.end(), '\\', '/');
      c.Program = "${workspaceFolder}/" + slashed;
      c.RuntimeExecutable = "node";
      out.push_back(std::move(c));
    }
  }
  // These two targets are added whenever package.json parsed, even with no scripts and no entry
  // file. The page URL defaults to port 3000.
  LaunchConfig terminal = Target("JavaScript Debug Terminal", "js-debug-terminal");
  terminal.Env["NODE_OPTIONS"] = "--inspect";
  out.push_back(std::move(terminal));
  LaunchConfig page = Target("Debug URL", "chrome");
  page.URL = first_url.empty() ? "http://localhost:3000" : first_url;
  out.push_back(std::move(page));
  return out;
}

// A directory counts as a Python project only with pyproject.toml, requirements.txt, or one of the
// listed entry files. The interpreter is .venv's python, then venv's, and otherwise plain python.
std::vector<LaunchConfig> DetectPython(const std::string& root) {
  std::vector<LaunchConfig> out;
  const bool pyproject = FileExists(root + "/pyproject.toml");
  const bool requirements = FileExists(root + "/requirements.txt");
  std::vector<std::string> entries;
  for (const char* e : {"main.py", "app.py", "src/main.py"})
    if (FileExists(root + "/" + e)) entries.push_back(e);
  if (!pyproject && !requirements && entries.empty()) return out;
  std::string interpreter = "python";
  for (const char* venv : {".venv/bin/python", "venv/bin/python"}) {
    if (FileExists(root + "/" + venv)) {
      interpreter = std::string("${workspaceFolder}/") + venv;
      break;
    }
  }
  // manage.py adds a Django runserver target on port 8000, listed before the entry targets.
  // manage.py alone does not make the directory a Python project.
  if (FileExists(root + "/manage.py")) {
    LaunchConfig c = Target("Python: Django", "python");
    c.Program = "${workspaceFolder}/manage.py";
    c.Args = std::vector<std::string>{"runserver"};
    c.RuntimeExecutable = interpreter;
    c.URL = "http://127.0.0.1:8000";
    out.push_back(std::move(c));
  }
  for (const auto& e : entries) {
    LaunchConfig c = Target("Python: " + e, "python");
    c.Program = "${workspaceFolder}/" + e;
    c.RuntimeExecutable = interpreter;
    out.push_back(std::move(c));
  }
  // When there is neither a Django target nor an entry file, one generic target on the unexpanded
  // ${file} is added.
  if (out.empty()) {
    LaunchConfig c = Target("Python: Debug", "python");
    c.Program = "${file}";
    c.RuntimeExecutable = interpreter;
    out.push_back(std::move(c));
  }
  // The pytest target runs the chosen interpreter with -m pytest. It is added for pyproject.toml,
  // pytest.ini or a tests directory, independent of the targets above.
  if (pyproject || FileExists(root + "/pytest.ini") || DirExists(root + "/tests")) {
    LaunchConfig c = Target("Python: pytest", "python");
    c.RuntimeExecutable = interpreter;
    c.RuntimeArgs = std::vector<std::string>{"-m", "pytest"};
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

// Preferred names that are present come first, in the fixed order dev, start, test, build. The
// rest follow sorted, and the list is cut to 8. For example, {lint, build, dev, a} gives dev,
// build, a, lint.
std::vector<std::string> OrderedScriptNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string> taken;
  for (const char* preferred : {"dev", "start", "test", "build"}) {
    if (std::find(names.begin(), names.end(), preferred) != names.end()) {
      out.push_back(preferred);
      taken.insert(preferred);
    }
  }
  std::vector<std::string> rest;
  for (const auto& n : names)
    if (!taken.contains(n)) rest.push_back(n);
  std::sort(rest.begin(), rest.end());
  for (auto& n : rest) out.push_back(std::move(n));
  if (out.size() > 8) out.resize(8);
  return out;
}

std::string InferDevServerURL(std::string_view script, std::string_view command) {
  if (script != "dev" && script != "start") return {};
  static const RE2 kHostPort(R"((?i)(?:localhost|127\.0\.0\.1):(\d{2,5}))");
  static const RE2 kPortFlag(R"((?i)(?:--port|port)(?:=|\s+)(\d{2,5}))");
  std::string port;
  if (RE2::PartialMatch(command, kHostPort, &port) || RE2::PartialMatch(command, kPortFlag, &port))
    return "http://localhost:" + port;
  // These are plain substring tests on the lowercased command, checked in order. A command
  // mentioning both vite and next therefore gets 5173.
  const std::string lower = base::ToLowerASCII(command);
  if (lower.find("vite") != std::string::npos) return "http://localhost:5173";
  if (lower.find("astro") != std::string::npos) return "http://localhost:4321";
  for (const char* fw : {"next", "nuxt", "react-scripts"})
    if (lower.find(fw) != std::string::npos) return "http://localhost:3000";
  return {};
}

// An invalid or non-directory root gives an empty list rather than an error. The order of found
// decides which of two configurations with the same ID survives.
std::vector<LaunchConfig> DetectProjectTargets(std::string_view root_in) {
  std::vector<LaunchConfig> out;
  auto dir = StandardizeDir(root_in);
  if (!dir || !DirExists(*dir)) return out;
  const std::string& root = *dir;
  std::vector<LaunchConfig> found;
  if (FileExists(root + "/go.mod")) {
    LaunchConfig run = Target("Go: go run", "go");
    run.Program = "${workspaceFolder}";
    run.RuntimeExecutable = "go";
    run.RuntimeArgs = std::vector<std::string>{"run", "."};
    found.push_back(std::move(run));
    LaunchConfig dlv = Target("Go: Debug with dlv", "go");
    dlv.Mode = "debug";
    dlv.Program = "${workspaceFolder}";
    dlv.RuntimeExecutable = "dlv";
    dlv.RuntimeArgs = std::vector<std::string>{"dap", "--listen=127.0.0.1:0"};
    found.push_back(std::move(dlv));
  }
  for (auto& c : DetectNode(root)) found.push_back(std::move(c));
  for (auto& c : DetectPython(root)) found.push_back(std::move(c));
  // Rust gets one target each for cargo run and cargo test.
  if (FileExists(root + "/Cargo.toml")) {
    for (const char* verb : {"run", "test"}) {
      LaunchConfig c = Target(std::string("Rust: cargo ") + verb, "rust");
      c.RuntimeExecutable = "cargo";
      c.RuntimeArgs = std::vector<std::string>{verb};
      found.push_back(std::move(c));
    }
  }
  // Defaults fill only empty fields. When two configurations yield the same StableID, the later
  // one is dropped.
  std::set<std::string> ids;
  for (auto& c : found) {
    if (c.Source.empty()) c.Source = std::string(kSourceDetected);
    if (c.Request.empty()) c.Request = "launch";
    if (c.Cwd.empty()) c.Cwd = "${workspaceFolder}";
    c.ID = StableID(c.Source, c.Type, c.Name);
    if (!ids.insert(c.ID).second) continue;
    out.push_back(std::move(c));
  }
  return out;
}

// Unlike DetectProjectTargets, this reports a bad root as an error. It then writes and returns the
// text.
Result<std::string> GenerateLaunchJSON(std::string_view root_in) {
  auto dir = StandardizeDir(root_in);
  if (!dir) return Fail(dir.error());
  if (!DirExists(*dir)) return Fail("rundebug: workspace is not a directory");
  std::vector<LaunchConfig> configs = DetectProjectTargets(*dir);
  // The shell fallback keeps the configurations list from being empty.
  if (configs.empty()) {
    LaunchConfig shell = Target("Shell: Run", "shell");
    shell.Request = "launch";
    shell.Cwd = "${workspaceFolder}";
    shell.RuntimeExecutable = "sh";
    configs.push_back(std::move(shell));
  }
  nlohmann::ordered_json doc;
  doc["version"] = "0.2.0";
  doc["configurations"] = nlohmann::ordered_json::array();
  for (auto& c : configs) {
    // ID and Source are cleared before each configuration is serialized. Parsing into ordered_json
    // keeps the key order of the text LaunchConfigJSON produced.
    c.ID.clear();
    c.Source.clear();
    doc["configurations"].push_back(nlohmann::ordered_json::parse(LaunchConfigJSON(c)));
  }
  std::string text = base::EncodeJSON(doc, {.indent = 2, .escape_html = true, .trailing_newline = true});
  // This guarantees exactly one final newline, even if EncodeJSON did not add one.
  if (!text.ends_with('\n')) text.push_back('\n');
  // The atomic write replaces any existing launch.json as a whole. The same text is returned on
  // success.
  if (auto st = atomicfile::WriteFile(*dir + "/.kolu/launch.json", text, 0644); !st) return Fail(st.error());
  return text;
}

}  // namespace kolu::debug
