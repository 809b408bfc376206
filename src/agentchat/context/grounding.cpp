/*
 * Checks a model's final answer against its prompt and the workspace, and picks a project's test
 * command. ChatRecoveryIssue combines two private checks. The first requires a concrete repair
 * when the prompt asks to fix code it supplies. The second, used only when the turn has no tools,
 * flags an answer that says a named file is absent. UnresolvedPaths checks backticked file tokens
 * from an answer against the disk under a root. DetectVerifyMarkers probes marker files and reads
 * package.json and pyproject.toml, and VerifyCommand turns those flags into one command by a fixed
 * priority.
 */
#include "agentchat/context/grounding.h"

#include <re2/re2.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "agentchat/context/text_util.h"
#include "agentchat/store/containment.h"
#include "agentchat/store/store.h"
#include "base/text.h"

namespace kolu::agentchat::context {
namespace {

namespace fs = std::filesystem;
// Byte cap passed to RootDir::ReadFile for each manifest read, 2 MiB.
constexpr int64_t kManifestCap = 2 * 1024 * 1024;

const RE2& CodeSpan() {
  // The first alternative is a triple-backtick fence with an optional info string, whose body goes
  // lazily into group 1 up to the next fence. The second is a single-backtick span on one line,
  // captured in group 2.
  static const RE2 kRe(R"((?s)```[^\n`]*\n?(.*?)```|`([^`\n]+)`)");
  return kRe;
}

std::vector<std::string> InlineCode(std::string_view text) {
  std::vector<std::string> out;
  re2::StringPiece input(text.data(), text.size());
  std::string fenced, inline_span;
  // FindAndConsume advances input past each match, and the group that did not take part comes back
  // empty, so the non-empty one tells which kind matched. Spans that are blank after trimming are
  // dropped.
  while (RE2::FindAndConsume(&input, CodeSpan(), &fenced, &inline_span)) {
    std::string span(base::TrimSpace(fenced.empty() ? inline_span : fenced));
    if (!span.empty()) out.push_back(std::move(span));
  }
  return out;
}

// Drops all whitespace and lowercases, so "FOO( x )" and "foo(x)" compare equal.
std::string NormalizeCode(std::string_view span) {
  std::string out;
  for (char c : span)
    if (!std::isspace(static_cast<unsigned char>(c)))
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

// True only if the prompt asks for a fix and supplies code. A fix request is a keyword found as a
// substring, or "correcting"/"correction" as whole words, so a bare "correct" does not count.
// Supplied code is a span containing '(', '=' or a newline, so "fix `foo`" supplies none.
bool RequestsSuppliedCodeRepair(std::string_view prompt) {
  static const RE2 kCorrection(R"(\bcorrect(?:ing|ion)\b)");
  const std::string lower = base::ToLowerASCII(prompt);
  if (!text::ContainsAny(lower, {"fix", "repair", "修复", "改正", "修正"}) && !RE2::PartialMatch(lower, kCorrection))
    return false;
  for (const auto& span : InlineCode(prompt))
    if (span.find_first_of("(=\n") != std::string::npos) return true;
  return false;
}

// Any edit verb anywhere in the answer counts as a repair. Otherwise an answer span counts only
// if, after NormalizeCode, it is not one of the prompt's spans and it is multi-line, has '(' or
// holds a code keyword. Echoing `foo(x)` back as `FOO( x )` is therefore skipped.
bool ContainsConcreteRepair(std::string_view answer, std::string_view prompt) {
  const std::string lower = base::ToLowerASCII(answer);
  if (text::ContainsAny(lower, {"return", "change", "replace", "use ", "call ", "add ", "guard ", "返回", "改成",
                                "改为", "替换", "调用", "增加", "添加", "判断"}))
    return true;
  std::set<std::string> supplied;
  for (const auto& s : InlineCode(prompt)) supplied.insert(NormalizeCode(s));
  for (const auto& s : InlineCode(answer)) {
    const std::string n = NormalizeCode(s);
    if (n.empty() || supplied.count(n)) continue;
    if (s.find_first_of("\n(") != std::string::npos) return true;
    if (text::ContainsAny(base::ToLowerASCII(s), {"return", "=>", "def ", "func ", "if ", "guard ", "strip(", "=="}))
      return true;
  }
  return false;
}

constexpr std::string_view kAbsence[] = {"not in the working directory",
                                         "does not exist",
                                         "doesn't exist",
                                         "not present in",
                                         "不在工作目录",
                                         "不存在",
                                         "未找到",
                                         "没有找到"};

bool ContainsAbsence(std::string_view text) {
  for (auto p : kAbsence)
    if (text.find(p) != std::string_view::npos) return true;
  return false;
}

// Applies only when the prompt says something was not supplied or there are no tools. For each
// file token, an absence phrase must appear within the 180 bytes starting at the token's first
// occurrence in the lowercased answer. A phrase farther away does not count.
bool ClaimsUnverifiedFileAbsence(std::string_view prompt, std::string_view answer) {
  if (!text::ContainsAny(base::ToLowerASCII(prompt),
                         {"not supplied", "not provided", "no tools", "未提供", "没有提供", "无工具"}))
    return false;
  const std::string lower = base::ToLowerASCII(answer);
  if (!ContainsAbsence(lower)) return false;
  for (const auto& token : FileLikeTokens(answer)) {
    auto at = lower.find(base::ToLowerASCII(token));
    if (at == std::string::npos) continue;
    if (ContainsAbsence(std::string_view(lower).substr(at, 180))) return true;
  }
  return false;
}

// symlink_status does not follow links, so a dangling symlink still counts as existing, while any
// error counts as absent.
bool Exists(const std::string& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  return !ec && fs::exists(status);
}

}  // namespace

// The answer is passed through StripThinkingTags before any check. The repair check runs whether
// or not tools are available and returns the disclaimer issue when the answer also uses refusal
// wording. The file-absence check runs only without tools. An empty string means no issue.
std::string ChatRecoveryIssue(std::string_view prompt, std::string_view raw_answer, bool tools_available) {
  const std::string answer = agentchat::StripThinkingTags(raw_answer);
  if (RequestsSuppliedCodeRepair(prompt) && !ContainsConcreteRepair(answer, prompt)) {
    const std::string lower = base::ToLowerASCII(answer);
    if (text::ContainsAny(lower, {"i can't", "i cannot", "cannot access", "as an ai", "i'm unable", "i am unable",
                                  "don't have access", "do not have access", "无法", "不能修改", "无法访问"}))
      return std::string(kIssueCapabilityDisclaimer);
    return std::string(kIssueMissingRepair);
  }
  if (tools_available) return {};
  if (ClaimsUnverifiedFileAbsence(prompt, answer)) return std::string(kIssueUnverifiedFile);
  return {};
}

// Rejects empty tokens, tokens with a space, '(' or '{', control characters, URLs, "kolu_" names
// and a leading '-'. A remaining token with '/' or '\' is accepted even without an extension
// ("src/app"). Otherwise it must be a bare name ending in a listed extension, case-insensitively,
// so "Makefile" fails.
bool LooksLikeFileToken(std::string_view t) {
  static const RE2 kBare(
      R"((?i)^[\w-][\w.\-]*\.(rs|swift|ts|tsx|js|jsx|mjs|cjs|py|go|java|kt|rb|md|json|toml|yaml|yml|sh|c|h|cpp|css|html|txt|lock|xml|sql)$)");
  if (t.empty() || t.find_first_of(" ({") != std::string_view::npos) return false;
  for (char c : t)
    if (static_cast<unsigned char>(c) < 32 || c == 127) return false;
  const std::string lower = base::ToLowerASCII(t);
  if (lower.starts_with("http://") || lower.starts_with("https://")) return false;
  if (t.starts_with("kolu_") || t.starts_with("-")) return false;
  if (t.find_first_of("/\\") != std::string_view::npos) return true;
  return RE2::FullMatch(re2::StringPiece(t.data(), t.size()), kBare);
}

// Scans only single-backtick spans of 1 to 200 characters on one line. A trailing period is
// dropped before the check, so `a.md.` and `a.md` give one token, and duplicates keep the first
// occurrence's position.
std::vector<std::string> FileLikeTokens(std::string_view text) {
  static const RE2 kToken(R"(`([^`\n]{1,200})`)");
  std::vector<std::string> out;
  re2::StringPiece input(text.data(), text.size());
  std::string inner;
  while (RE2::FindAndConsume(&input, kToken, &inner)) {
    std::string t(base::TrimSpace(inner));
    if (t.ends_with(".")) t.pop_back();
    if (LooksLikeFileToken(t) && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  return out;
}

std::vector<std::string> UnresolvedPaths(std::string_view answer, std::string_view root_text) {
  auto tokens = FileLikeTokens(answer);
  // Needs at least two file tokens and no wording about creating or proposing files.
  if (tokens.size() < 2) return {};
  if (text::ContainsAny(base::ToLowerASCII(answer), {"新建", "创建", "新增", "create ", "add a new", "add new",
                                                     "will add", "should add", "proposed"}))
    return {};
  const std::string root(root_text);
  std::error_code ec;
  // is_directory with an error_code does not throw, and a missing or unreadable root yields no
  // report.
  if (root.empty() || !fs::is_directory(root, ec)) return {};
  std::vector<std::string> missing;
  for (const auto& t : tokens) {
    std::string path = t;
    // Backslashes become '/'. Only tokens starting with '/' are taken as absolute; every other
    // token is joined to root.
    std::replace(path.begin(), path.end(), '\\', '/');
    if (!path.starts_with("/")) path = JoinPath(root, path);
    if (!Exists(path)) missing.push_back(t);
  }
  // At least two must be missing, and the missing ones must be at least half the tokens. With
  // three tokens and one missing nothing is returned; with four tokens and two missing both are
  // returned.
  if (missing.size() >= 2 && missing.size() * 2 >= tokens.size()) return missing;
  return {};
}

VerifyMarkers DetectVerifyMarkers(std::string_view root_text) {
  VerifyMarkers m;
  // An empty root after trimming leaves every flag false.
  const std::string root(base::TrimSpace(root_text));
  if (root.empty()) return m;
  auto at = [&](const char* rel) { return JoinPath(root, rel); };
  m.UnitScript = Exists(at("scripts/test-unit.sh"));
  m.SwiftPackage = Exists(at("Package.swift"));
  m.Cargo = Exists(at("Cargo.toml"));
  m.GoModule = Exists(at("go.mod"));
  m.PackageJSON = Exists(at("package.json"));
  // read returns nullopt when the root could not be opened or ReadFile fails, so an existing but
  // unreadable manifest sets nothing.
  auto dir = RootDir::Open(root);
  auto read = [&](const char* rel) -> std::optional<std::string> {
    if (!dir) return std::nullopt;
    auto data = dir->ReadFile(at(rel), kManifestCap);
    if (!data) return std::nullopt;
    return std::move(*data);
  };
  if (m.PackageJSON)
    if (auto text = read("package.json")) {
      // Parsing without exceptions yields a discarded value on bad JSON, which fails is_object.
      // Input such as "not json" therefore leaves NPMTest false and NPMScript empty.
      auto doc = nlohmann::json::parse(*text, nullptr, false);
      if (doc.is_object() && doc.contains("scripts") && doc["scripts"].is_object()) {
        const auto& scripts = doc["scripts"];
        // A script is usable only if it is a string that is not blank after trimming, so {"test":"
        // "} does not count.
        auto usable = [&](const char* name) {
          auto it = scripts.find(name);
          return it != scripts.end() && it->is_string() && !base::TrimSpace(it->get_ref<const std::string&>()).empty();
        };
        m.NPMTest = usable("test") || usable("tests");
        // Without a test script, the first usable name in this order wins, so with lint and build
        // present NPMScript is "lint".
        if (!m.NPMTest)
          for (const char* name : {"typecheck", "type-check", "check", "lint", "build"})
            if (usable(name)) {
              m.NPMScript = name;
              break;
            }
      }
    }
  m.Pytest = Exists(at("pytest.ini")) || Exists(at("conftest.py"));
  // A pyproject.toml on its own enables pytest only if it contains a "[tool.pytest" table header.
  if (!m.Pytest && Exists(at("pyproject.toml")))
    if (auto text = read("pyproject.toml")) m.Pytest = text->find("[tool.pytest") != std::string::npos;
  return m;
}

// The first matching marker wins in this order, so a Go module outranks a package.json with a test
// script. Returns empty when nothing matches.
std::string VerifyCommand(const VerifyMarkers& m) {
  if (m.UnitScript) return "./scripts/test-unit.sh";
  if (m.SwiftPackage) return "swift test";
  if (m.Cargo) return "cargo test";
  if (m.GoModule) return "go test ./...";
  if (m.PackageJSON && m.NPMTest) return "npm test";
  if (m.PackageJSON && !m.NPMScript.empty()) return "npm run " + m.NPMScript;
  if (m.Pytest) return "pytest -q";
  return {};
}

std::string DetectVerifyCommand(std::string_view root) { return VerifyCommand(DetectVerifyMarkers(root)); }

}  // namespace kolu::agentchat::context
