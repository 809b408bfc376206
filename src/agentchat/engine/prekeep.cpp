/*
 * Decides which of the project's linters apply to a set of changed files, finds their executables,
 * runs them one after another in the workspace and turns each linter's own output format into
 * LintFinding rows. PlanLinters maps file extensions and configuration files in the workspace root
 * to LintPlan entries, and records a LintSkip when no executable is found. RunPreKeep runs those
 * plans and hands the combined stdout and stderr to ParseLintOutput, which picks the parser by
 * tool name. Missing tools, failed runs and a stop request all become skips, never errors.
 */
#include "agentchat/engine/prekeep.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "base/file_read.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "procutil/run.h"

namespace kolu::agentchat::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kMaxLintOutput = 256 * 1024;
constexpr auto kLintTimeout = 30s;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The suffix from the last dot of the last path component, lowercased and with the dot:
// "src/App.TSX" gives ".tsx", while "a.d/Makefile" gives "" because only the part after the last
// slash or backslash is searched.
std::string Extension(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  return Lower(last.substr(dot));
}

// symlink_status does not follow links, so a dangling symlink with a config file's name still
// counts as present.
bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

const std::set<std::string>& EslintExts() {
  static const std::set<std::string> kExtensions = {".js", ".jsx", ".mjs", ".cjs", ".vue", ".svelte", ".ts", ".tsx"};
  return kExtensions;
}
const std::set<std::string>& RuffExts() {
  static const std::set<std::string> kExtensions = {".py", ".pyi"};
  return kExtensions;
}

// Only files with an extension in exts are kept. Absolute paths under the workspace become
// relative to it, so with workspace /w the path /w/src/a.py becomes src/a.py; paths outside it
// stay absolute.
std::vector<std::string> LintPaths(std::string_view workspace, const std::vector<std::string>& changed,
                                   const std::set<std::string>& exts) {
  std::vector<std::string> out;
  const fs::path root = fs::path(workspace).lexically_normal();
  for (const auto& p : changed) {
    if (!exts.contains(Extension(p))) continue;
    std::string arg = p;
    fs::path fp(p);
    if (fp.is_absolute() && !workspace.empty()) {
      const fs::path rel = fp.lexically_normal().lexically_relative(root);
      if (!rel.empty() && !rel.string().starts_with("..")) arg = rel.string();
    }
    // The linter would read a name starting with a dash as an option, so "-x.py" is passed as
    // "./-x.py".
    if (arg.starts_with("-")) arg = "./" + arg;
    out.push_back(std::move(arg));
  }
  // With no matching path the linter gets ".", the working directory, which RunPreKeep sets to the
  // workspace.
  if (out.empty()) out.push_back(".");
  return out;
}

// Reads at most 2 MiB. The substring test matches [tool.ruff] and also subtables such as
// [tool.ruff.lint]; a missing or unreadable file counts as no ruff configuration.
bool PyprojectHasRuff(const fs::path& root) {
  auto text = base::ReadRegularFile((root / "pyproject.toml").string(), 2 << 20);
  return text && text->find("[tool.ruff") != std::string::npos;
}

// stat follows symlinks and rejects directories. Any execute bit qualifies a file, and a .cmd name
// qualifies without one.
bool IsRunnable(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return (st.st_mode & 0111) != 0 || p.string().ends_with(".cmd");
}

// The ESLint of the main working tree when GIT_DIR names a linked one.
std::string RepositoryEslint() {
  const char* env = std::getenv("GIT_DIR");
  if (env == nullptr || *env == '\0') return "";
  const fs::path git_dir = fs::path(env).lexically_normal();
  fs::path look;
  std::error_code ec;
  // When GIT_DIR is a file, it must hold a "gitdir: <path>" line; a relative path is taken from
  // the file's directory. Three levels are stripped from the target, so gitdir:
  // /repo/.git/worktrees/feat leads to /repo.
  if (fs::is_regular_file(git_dir, ec)) {
    auto content = base::ReadRegularFile(git_dir.string(), 64 * 1024);
    if (!content) return "";
    const std::string text(base::TrimSpace(*content));
    if (text.size() < 7 || !text.starts_with("gitdir:")) return "";
    fs::path target(std::string(base::TrimSpace(std::string_view(text).substr(7))));
    if (target.is_relative()) target = git_dir.parent_path() / target;
    look = target.lexically_normal().parent_path().parent_path().parent_path();
  } else {
    // Otherwise GIT_DIR must be named worktrees or sit directly in a directory so named, and the
    // search starts two levels above it.
    const fs::path parent = git_dir.parent_path();
    if (git_dir.filename() != "worktrees" && parent.filename() != "worktrees") return "";
    look = git_dir.parent_path().parent_path();
  }
  for (const char* name : {"node_modules/.bin/eslint", "node_modules/.bin/eslint.cmd"}) {
    const fs::path candidate = look / name;
    if (IsRunnable(candidate)) return candidate.string();
  }
  return "";
}

// The whole of s must be an integer: "12" passes, while "12a" and "" fail.
bool ParseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Splits on newlines and trims each piece. Text ending in a newline yields a final empty piece,
// and empty text yields one empty line; the parsers skip both.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    out.push_back(base::TrimSpace(text.substr(start, nl - start)));
    start = nl + 1;
  }
  return out;
}

std::vector<LintFinding> ParseGoVet(std::string_view output) {
  std::vector<LintFinding> out;
  for (std::string_view line : Lines(output)) {
    std::string drive;
    if (line.size() >= 2 && std::isalpha(static_cast<unsigned char>(line[0])) && line[1] == ':') {
      drive = std::string(line.substr(0, 2));
      line.remove_prefix(2);
    }
    std::vector<std::string_view> pieces;
    size_t start = 0;
    // Only the first three colons split the line; any later colons stay in the message. Lines with
    // fewer colons, or a non-numeric line or column, are dropped.
    while (pieces.size() < 3) {
      const size_t c = line.find(':', start);
      if (c == std::string_view::npos) break;
      pieces.push_back(line.substr(start, c - start));
      start = c + 1;
    }
    if (pieces.size() < 3) continue;
    pieces.push_back(line.substr(start));
    LintFinding f;
    if (!ParseInt(pieces[1], f.Line) || !ParseInt(pieces[2], f.Column)) continue;
    f.Tool = "go vet";
    f.File = drive + std::string(pieces[0]);
    f.Rule = "go vet";
    f.Message = std::string(base::TrimSpace(pieces[3]));
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<LintFinding> ParseTsc(std::string_view output) {
  std::vector<LintFinding> out;
  for (std::string_view line : Lines(output)) {
    const size_t open = line.find('(');
    const size_t close = line.find(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) continue;
    const std::string_view inner = line.substr(open + 1, close - open - 1);
    const size_t comma = inner.find(',');
    if (comma == std::string_view::npos || inner.find(',', comma + 1) != std::string_view::npos) continue;
    LintFinding f;
    if (!ParseInt(base::TrimSpace(inner.substr(0, comma)), f.Line) ||
        !ParseInt(base::TrimSpace(inner.substr(comma + 1)), f.Column))
      continue;
    std::string_view msg = line.substr(close + 1);
    if (msg.starts_with(":")) msg.remove_prefix(1);
    f.Tool = "tsc";
    f.File = std::string(line.substr(0, open));
    f.Rule = "tsc";
    f.Message = std::string(base::TrimSpace(msg));
    out.push_back(std::move(f));
  }
  return out;
}

// The JSON array from the first "[" to the end; nothing but white space may follow.
std::optional<nlohmann::json> JSONArrayFrom(std::string_view output) {
  const size_t at = output.find('[');
  if (at == std::string_view::npos) return std::nullopt;
  auto doc = nlohmann::json::parse(output.substr(at), nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
  return doc;
}

// A missing or non-integer value reads as 0.
int64_t Int(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// ESLint's JSON output holds one object per file, each with a messages array; every message
// becomes a finding that carries its file's filePath.
std::vector<LintFinding> ParseEslint(std::string_view output) {
  std::vector<LintFinding> out;
  auto doc = JSONArrayFrom(output);
  if (!doc) return out;
  for (const auto& file : *doc) {
    if (!file.is_object()) continue;
    auto msgs = file.find("messages");
    if (msgs == file.end() || !msgs->is_array()) continue;
    for (const auto& m : *msgs) {
      if (!m.is_object()) continue;
      LintFinding f{"eslint",         base::StringAt(file, "filePath"), Int(m, "line"),
                    Int(m, "column"), base::StringAt(m, "ruleId"),      base::StringAt(m, "message")};
      // A message without a rule ID gets the tool name as its rule.
      if (f.Rule.empty()) f.Rule = "eslint";
      out.push_back(std::move(f));
    }
  }
  return out;
}

std::vector<LintFinding> ParseRuff(std::string_view output) {
  std::vector<LintFinding> out;
  auto doc = JSONArrayFrom(output);
  if (!doc) return out;
  for (const auto& e : *doc) {
    if (!e.is_object()) continue;
    // A missing or non-object location gives row and column 0.
    nlohmann::json loc = e.contains("location") && e["location"].is_object() ? e["location"] : nlohmann::json::object();
    LintFinding f{"ruff",
                  base::StringAt(e, "filename"),
                  Int(loc, "row"),
                  Int(loc, "column"),
                  base::StringAt(e, "code"),
                  base::StringAt(e, "message")};
    if (f.Rule.empty()) f.Rule = "ruff";
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

// A name with a slash is checked as given. Otherwise each PATH entry is tried in order, and the
// first candidate that passes both access X_OK and IsRunnable wins. Empty entries are skipped
// rather than meaning the current directory, and an unset PATH finds nothing.
Result<std::string> LookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    if (IsRunnable(fs::path(name))) return std::string(name);
    return Fail("prekeep: " + std::string(name) + ": not found", base::kNotFound);
  }
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0 && IsRunnable(candidate)) return candidate.string();
  }
  return Fail("prekeep: " + std::string(name) + ": not found", base::kNotFound);
}

PlannedLinters PlanLinters(std::string_view workspace, const std::vector<std::string>& changed, const LookFunc& look) {
  PlannedLinters out;
  bool go = false, eslint = false, ruff = false, tsc = false;
  for (const auto& p : changed) {
    const std::string ext = Extension(p);
    if (ext == ".go") go = true;
    if (RuffExts().contains(ext)) ruff = true;
    // A .ts or .tsx file sets both tsc and eslint.
    if (ext == ".ts" || ext == ".tsx") tsc = true;
    if (EslintExts().contains(ext)) eslint = true;
  }
  const fs::path root(workspace);
  // Only look is asked, except that eslint falls back to RepositoryEslint. With no path the result
  // is a kNotInstalled skip, so an unset look skips every linter but such an eslint.
  auto resolve = [&](const std::string& tool, const std::string& bin, std::vector<std::string> args) {
    std::string path;
    if (look) {
      if (auto found = look(bin); found && !found->empty()) path = *found;
    }
    if (path.empty() && tool == "eslint") path = RepositoryEslint();
    if (path.empty()) {
      out.skips.push_back({tool, std::string(kNotInstalled)});
      return;
    }
    out.plans.push_back({tool, path, std::move(args)});
  };
  // Each linter is planned only when its configuration is in the workspace root; without it,
  // neither a plan nor a skip is recorded. go vet and tsc check the whole project, while eslint
  // and ruff get only the changed files. This order is also the run order.
  if (go && Exists(root / "go.mod")) resolve("go vet", "go", {"vet", "./..."});
  if (eslint) {
    bool configured = false;
    for (const char* name :
         {"eslint.config.js", "eslint.config.mjs", "eslint.config.cjs", "eslint.config.ts", ".eslintrc", ".eslintrc.js",
          ".eslintrc.cjs", ".eslintrc.json", ".eslintrc.yml", ".eslintrc.yaml"}) {
      if (Exists(root / name)) {
        configured = true;
        break;
      }
    }
    if (configured) {
      std::vector<std::string> args = {"-f", "json"};
      for (auto& p : LintPaths(workspace, changed, EslintExts())) args.push_back(std::move(p));
      resolve("eslint", "eslint", std::move(args));
    }
  }
  if (ruff && (Exists(root / "ruff.toml") || Exists(root / ".ruff.toml") || PyprojectHasRuff(root))) {
    std::vector<std::string> args = {"check", "--output-format", "json"};
    for (auto& p : LintPaths(workspace, changed, RuffExts())) args.push_back(std::move(p));
    resolve("ruff", "ruff", std::move(args));
  }
  if (tsc && Exists(root / "tsconfig.json")) resolve("tsc", "tsc", {"--noEmit", "--pretty", "false"});
  return out;
}

LintReport RunPreKeep(std::stop_token stop, std::string_view workspace, const std::vector<std::string>& changed,
                      const LookFunc& look) {
  PlannedLinters planned = PlanLinters(workspace, changed, look);
  LintReport report;
  report.Skips = std::move(planned.skips);
  for (const auto& plan : planned.plans) {
    // After a stop, the remaining plans are not started and are reported as kNotInstalled skips.
    if (stop.stop_requested()) {
      report.Skips.push_back({plan.Tool, std::string(kNotInstalled)});
      continue;
    }
    procutil::Options opts;
    opts.Path = plan.Bin;
    opts.Args = plan.Args;
    opts.Dir = std::string(workspace);
    opts.Timeout = kLintTimeout;
    opts.MaxOutputBytes = kMaxLintOutput;
    procutil::Outcome run = procutil::Run(stop, opts);
    // A failed run is a skip: it is not added to Ran and its output is not parsed.
    if (!run.status) {
      report.Skips.push_back({plan.Tool, std::string(kNotInstalled)});
      continue;
    }
    report.Ran.push_back(plan.Tool);
    // The newline keeps the last stdout line apart from the first stderr line.
    for (auto& f : ParseLintOutput(plan.Tool, run.result.Stdout + "\n" + run.result.Stderr))
      report.Findings.push_back(std::move(f));
  }
  return report;
}

// Any other tool name, including "go vet", is read in the go vet format.
std::vector<LintFinding> ParseLintOutput(std::string_view tool, std::string_view output) {
  if (tool == "ruff") return ParseRuff(output);
  if (tool == "eslint") return ParseEslint(output);
  if (tool == "tsc") return ParseTsc(output);
  return ParseGoVet(output);
}

}  // namespace kolu::agentchat::engine
